// The effective currency profile of the operator's restaurant on a migrated database.

#include "backend/reference/app/service.h"

#include <gtest/gtest.h>

#include "backend/auth/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::reference::app::service_test {

using namespace testkit;
using namespace domainerror;

class ReferenceServiceTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the service already exists when the site's rows are
  // written. It finds them because it reads the repository on each call.
  void SetUp() override { db_.SeedSite(); }

  static shared::CommandMeta Operator() { return testkit::SiteTestOperator(); }

  // Members are initialised in the order they are declared: repo_ is built from db_ and service_
  // from repo_, so this order must be kept.
  MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ =
      testkit::NewSiteTestRepository(db_.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())));
  Service service_{{.Repo = repo_}, testkit::SiteTestSessions(std::make_shared<clock::SystemClock>())};
  Context ctx_ = Context::Background();
};

TEST_F(ReferenceServiceTest, EffectiveProfileIsTheSyncedProfileOfTheRestaurantsCurrency) {
  // Without a synced profile there is no answer, and no fallback to the built-in catalogue.
  auto unsynced = service_.GetEffectiveCurrencyProfileAsOperator(ctx_, Operator());
  ASSERT_FALSE(unsynced);
  EXPECT_TRUE(Is(unsynced.error(), kErrDomainInvariantViolation));
  EXPECT_EQ(unsynced.error().message(),
            "domain invariant violation: currency profile is not synced for restaurant currency \"RUB\"");

  // The USD row is a decoy: with two profiles stored, a lookup that ignored the restaurant's own
  // currency could return the wrong one. A failed insert stops the test here, since the
  // expectations below depend on it.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(
      "INSERT INTO currencies (currency_alpha_code, currency_code, minor_unit_digits, display_name, symbol, locale, "
      "synced_at) VALUES ('RUB', 643, 2, 'Russian ruble', '₽', 'ru-RU', '2024-05-01T09:00:00Z'),"
      "('USD', 840, 2, 'US dollar', '$', 'en-US', '2024-05-01T09:00:00Z')"));
  // Any live session reads it; the role needs no permission.
  auto profile = service_.GetEffectiveCurrencyProfileAsOperator(ctx_, Operator());
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->AlphaCode, "RUB");
  EXPECT_EQ(profile->Symbol, "₽");
  EXPECT_EQ(profile->MinorUnitDigits, 2);
  EXPECT_EQ(profile->Locale, "ru-RU");
  EXPECT_EQ(profile->DisplayName, "Russian ruble");
}

TEST_F(ReferenceServiceTest, RefusalsWithoutALiveOperator) {
  shared::CommandMeta system = Operator();
  // Only the origin differs from the operator who succeeds in the test above. The session check
  // raises no error for it, so the refusal comes from the service's own test for a missing
  // operator.
  system.Origin = "system_seed";
  auto seeded = service_.GetEffectiveCurrencyProfileAsOperator(ctx_, system);
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().message(), "invalid domain operation: operator session is required");

  shared::CommandMeta unknown = Operator();
  // The refusal for an unknown session id is raised by the session check, and the service passes
  // it on unchanged.
  unknown.SessionID = "sess-9";
  auto missing = service_.GetEffectiveCurrencyProfileAsOperator(ctx_, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "forbidden: session is not active");  // a dead session, not "not found"

  // The update has no WHERE clause and revokes every session, so this case must stay last: a later
  // call with Operator() would be refused too.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE auth_sessions SET status = 'revoked'"));
  auto revoked = service_.GetEffectiveCurrencyProfileAsOperator(ctx_, Operator());
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "forbidden: session is not active");
}

}  // namespace norva::reference::app::service_test
