// The checkout store's provider-money rows on a migrated database: an operator confirmation and a
// provider commission confirmation written and read back, their immutability and binding triggers,
// and the settlement report of an empty range (its figures are tested through the service).

#include <gtest/gtest.h>

#include "backend/payment/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/store/repository.h"
#include "backend/sales/checkout/testing/provider_money_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"

namespace norva::checkout::store::provider_money_test {

using namespace domainerror;

// GoogleTest builds a new fixture object for each test, so SetUp seeds again before each one. The
// commission tests use order o-d with its delivery order d-1, and the confirmation test uses the
// payment evidence ev-1.
class ProviderMoneyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seeds run from parent to child: the site rows name rest-1, and the evidence below names
    // d-1 and emp-1.
    db_.SeedPairedSite();
    db_.Exec(test_site::SiteSeedSQL());
    db_.Exec(test_site::DeliveryOrderSQL("o-d", "d-1"));
    const Time at = ParseRFC3339("2024-05-01T09:45:00Z").value();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without ev-1.
    ASSERT_TRUE(payments_->CreatePaymentEvidence(
        ctx_, payment::PaymentEvidence{.ID = "ev-1",
                                       .RestaurantID = "rest-1",
                                       .DeliveryOrderID = "d-1",
                                       .ProviderID = "prov",
                                       .MerchantAccountID = "merch",
                                       .ExternalTransactionID = "tx-1",
                                       .FactType = "payment",
                                       .Amount = 1000,
                                       .Currency = "RUB",
                                       .MethodCode = "card",
                                       .OccurredAt = at,
                                       .ReceivedAt = at,
                                       .BusinessDateLocal = "2024-05-01",
                                       .PayloadHash = test_site::kFactHash,
                                       .SourceKind = "operator",
                                       .ActorEmployeeID = "emp-1",
                                       .OperatorReason = "statement",
                                       .State = "received",
                                       .CreatedAt = at,
                                       .UpdatedAt = at}));
  }

  // Builds a commission that the store accepts as it stands. Callers vary the id, the command and
  // the order, so a refusal can be traced to what they changed. Source stays unset because the
  // stored row supplies it.
  static ProviderCommissionConfirmation Commission(const std::string& id, const std::string& command,
                                                   const std::string& order = "o-d") {
    ProviderCommissionConfirmation c;
    c.ID = id;
    c.Amount = 150;
    c.Currency = "RUB";
    c.ProviderID = "prov";
    c.MerchantAccountID = "merch";
    c.DocumentReference = "statement 7";
    // The half second has to survive the trip through the stored text, since the test compares
    // whole structs.
    c.ConfirmedAt = ParseRFC3339("2024-05-02T08:00:00.5Z").value();
    c.RecordedAt = ParseRFC3339("2024-05-02T09:00:00Z").value();
    c.ActorEmployeeID = "emp-1";
    c.RestaurantID = "rest-1";
    c.IntegrationID = "int-1";
    c.DeliveryOrderID = "d-1";
    c.OrderID = order;
    c.CommandID = command;
    c.RequestHash = std::string(64, 'b');
    c.Reason = "statement arrived";
    return c;
  }

  // Members are initialised in declaration order, so db_ must stay above the two repositories that
  // call db_.db().
  testkit::MigratedDb db_;
  std::shared_ptr<Repository> store_ = NewRepository(db_.db());
  std::shared_ptr<payment::store::Repository> payments_ = payment::store::NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

// The steps share one stored row: the duplicate and both immutability checks need the first insert
// to have succeeded.
TEST_F(ProviderMoneyStoreTest, AnOperatorConfirmationReadsBackWholeAndNeverChanges) {
  const ExternalConfirmation written{.CommandID = "cmd-1",
                                     .RestaurantID = "rest-1",
                                     .ActorEmployeeID = "emp-1",
                                     .DeliveryOrderID = "d-1",
                                     .RequestHash = std::string(64, 'c'),
                                     .EvidenceID = "ev-1",
                                     .Reason = "provider statement",
                                     .CreatedAt = ParseRFC3339("2024-05-01T10:00:00.25Z").value()};
  ASSERT_TRUE(store_->CreateExternalConfirmation(ctx_, written));
  auto read = store_->GetExternalConfirmation(ctx_, "cmd-1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, written);

  auto missing = store_->GetExternalConfirmation(ctx_, "cmd-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  // Every field repeats, so this shows that a second write is refused as a duplicate, not which
  // key caught it.
  auto twice = store_->CreateExternalConfirmation(ctx_, written);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), kErrDuplicateResource)) << twice.error().message();
  // A fresh command id rules out the duplicate refusal, which leaves the unknown evidence id as
  // the cause.
  ExternalConfirmation dangling = written;
  dangling.CommandID = "cmd-2";
  dangling.EvidenceID = "ev-none";
  EXPECT_FALSE(store_->CreateExternalConfirmation(ctx_, dangling));

  // Raw SQL goes around the repository, so the refusal has to come from the database. SQLite
  // triggers fire per row, so on an empty table both statements would succeed.
  for (const char* sql : {"UPDATE external_operator_confirmations SET reason = 'x'",
                          "DELETE FROM external_operator_confirmations"}) {
    auto changed = db_.db()->ExecContext(ctx_, sql);
    ASSERT_FALSE(changed) << sql;
    // Matching the trigger's own text keeps an unrelated failure, such as a misspelt column, from
    // passing.
    EXPECT_NE(changed.error().message().find("external operator confirmation is immutable"), std::string::npos);
  }
}

TEST_F(ProviderMoneyStoreTest, ACommissionConfirmationIsBoundToItsSystemOrderOncePerOrder) {
  const ProviderCommissionConfirmation written = Commission("pc-1", "cmd-1");
  ASSERT_TRUE(store_->CreateProviderCommission(ctx_, written));
  // Both lookups, by order and by command, must return the same row.
  for (auto read : {store_->GetProviderCommissionByOrder(ctx_, "o-d"),
                    store_->GetProviderCommissionByCommand(ctx_, "cmd-1")}) {
    ASSERT_TRUE(read) << read.error().message();
    ProviderCommissionConfirmation expected = written;
    // The written struct has no Source, yet the row reads back with this one, so it is set on a
    // copy before comparing.
    expected.Source = "operator_verified_provider";
    EXPECT_EQ(*read, expected);
  }
  EXPECT_TRUE(Is(testkit::RefusalOf(store_->GetProviderCommissionByOrder(ctx_, "o-1")), kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(store_->GetProviderCommissionByCommand(ctx_, "cmd-2")), kErrNotFound));

  // A second one of the same order, and one of an order without a system creation.
  auto again = store_->CreateProviderCommission(ctx_, Commission("pc-2", "cmd-2"));
  // The id and the command are new here, so what repeats is the order o-d with its d-1.
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDuplicateResource)) << again.error().message();
  // This one keeps d-1 but names o-1, so the two ids do not belong together.
  auto unbound = store_->CreateProviderCommission(ctx_, Commission("pc-3", "cmd-3", "o-1"));
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().message().find("commission confirmation binding mismatch"), std::string::npos);
  // The negative amount gets an order and a delivery order of its own. With o-d it could be
  // refused as a duplicate, and with a mismatched pair by the binding trigger, before the amount
  // mattered.
  ProviderCommissionConfirmation negative = Commission("pc-4", "cmd-4");
  negative.OrderID = "o-x";
  db_.Exec(test_site::DeliveryOrderSQL("o-x", "d-x"));
  negative.DeliveryOrderID = "d-x";
  negative.Amount = -1;
  auto refused = store_->CreateProviderCommission(ctx_, negative);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation)) << refused.error().message();

  // These need the row pc-1 from above, because a row trigger does not fire on an empty table.
  for (const char* sql : {"UPDATE provider_commission_confirmations SET amount_minor = 1",
                          "DELETE FROM provider_commission_confirmations"}) {
    auto changed = db_.db()->ExecContext(ctx_, sql);
    ASSERT_FALSE(changed) << sql;
    EXPECT_NE(changed.error().message().find("commission confirmation is immutable"), std::string::npos);
  }
}

TEST_F(ProviderMoneyStoreTest, AnEmptyRangeReadsAsEmptyLists) {
  // The range includes 2024-05-01, the business date of ev-1, so payment evidence alone adds
  // nothing to the report.
  auto empty = store_->ReadSettlementReport(ctx_, SettlementReportQuery{"rest-1", "2024-05-01", "2024-05-31"});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, SettlementReport{});
  // Empty lists must be encoded as [] and the zero count must stay present, rather than becoming
  // null or being left out.
  EXPECT_EQ(json::EncodeText(*empty), R"({"sales":[],"settlements":[],"pending_compensations_count":0})");
}

}  // namespace norva::checkout::store::provider_money_test
