/*
 * Checks the auth store against a migrated database that SeedSite fills before each test. The
 * seeded rows include the session kSession, which the tests use as an existing row to update,
 * revoke or collide with. New sessions come from one helper, and a test changes just the field it
 * is about.
 */
#include "backend/auth/store/repository.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::auth::store::repository_test {

using namespace testkit;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

class AuthStoreTest : public ::testing::Test {
 protected:
  // The restaurant, node and employee that Session() names must exist before an insert, since an
  // unknown employee is refused.
  void SetUp() override { fixture_.SeedSite(); }

  AuthSession Session(std::string id) const {
    AuthSession s;
    s.ID = std::move(id);
    s.RestaurantID = kRestaurant;
    s.NodeDeviceID = kNode;
    s.ClientDeviceID = "pos-2";
    s.EmployeeID = kEmployee;
    s.Status = kAuthSessionActive;
    s.ProcessEpoch = "epoch-2";
    // The quarter second is there to show that fractions survive the trip through the database
    // text.
    s.StartedAt = s.LastSeenAt = s.CreatedAt = s.UpdatedAt = At("2024-05-01T10:00:00.25Z");
    return s;
  }

  // Declared before repo_, which takes its database handle while being constructed.
  MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(AuthStoreTest, CreateAndReadBack) {
  ASSERT_TRUE(repo_.CreateAuthSession(ctx_, Session("s-2")));
  auto got = repo_.GetAuthSession(ctx_, "s-2");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->NodeDeviceID, kNode);
  EXPECT_EQ(got->ClientDeviceID, "pos-2");
  EXPECT_EQ(got->ProcessEpoch, "epoch-2");
  EXPECT_EQ(got->StartedAt, At("2024-05-01T10:00:00.25Z"));
  EXPECT_EQ(got->ExpiresAt, std::nullopt);
  EXPECT_EQ(got->RevokedAt, std::nullopt);
  // Reads the raw columns, because GetAuthSession does not return device_id and would hide the
  // stored form of the time.
  std::string device_id, stored_at;
  ASSERT_TRUE(fixture_.db()
                  ->QueryRowContext(ctx_, "SELECT device_id, started_at FROM auth_sessions WHERE id = 's-2'")
                  .Scan(device_id, stored_at));
  EXPECT_EQ(device_id, kNode);
  EXPECT_EQ(stored_at, "2024-05-01T10:00:00.25Z");
}

TEST_F(AuthStoreTest, ErrorsBecomeKinds) {
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetAuthSession(ctx_, "missing")), domainerror::kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.RevokeAuthSession(ctx_, "missing", "2024-05-01T11:00:00Z")),
                 domainerror::kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.UpdateAuthSessionSeen(ctx_, "missing", "2024-05-01T11:00:00Z")),
                 domainerror::kErrNotFound));
  // kSession is already seeded, so its id collides.
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_.CreateAuthSession(ctx_, Session(kSession))), domainerror::kErrDuplicateResource));
  // The id is new and just the employee is unknown, so the refusal can't come from a duplicate.
  AuthSession stranger = Session("s-3");
  stranger.EmployeeID = "nobody";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.CreateAuthSession(ctx_, stranger)), domainerror::kErrInvalidDomainOperation));
}

TEST_F(AuthStoreTest, RevokeAndSeenUpdateTheRow) {
  ASSERT_TRUE(repo_.UpdateAuthSessionSeen(ctx_, kSession, "2024-05-01T10:30:00Z"));
  ASSERT_TRUE(repo_.RevokeAuthSession(ctx_, kSession, "2024-05-01T11:00:00Z"));
  // Revoking again still touches the row.
  ASSERT_TRUE(repo_.RevokeAuthSession(ctx_, kSession, "2024-05-01T11:05:00Z"));
  auto got = repo_.GetAuthSession(ctx_, kSession).value();
  EXPECT_EQ(got.Status, kAuthSessionRevoked);
  EXPECT_EQ(got.LastSeenAt, At("2024-05-01T10:30:00Z"));
  // The second revocation's time wins: 11:05 replaces 11:00, while LastSeenAt keeps its 10:30.
  EXPECT_EQ(got.RevokedAt, At("2024-05-01T11:05:00Z"));
  EXPECT_EQ(got.UpdatedAt, At("2024-05-01T11:05:00Z"));
}

}  // namespace norva::auth::store::repository_test
