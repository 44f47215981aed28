// Provider money on a migrated database, the checkout service called in the delivery payment
// executor's role (inside a transaction of its own): the delivery order d-1 became the local order o-d
// (five teas, 1000, delivery, on node-1) through integration int-1; payment facts, refund and void
// facts, compensations and the operator commands on them.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/app/system_precheck_port.h"
#include "backend/sales/checkout/testing/provider_money_fixture.h"
#include "testing/refusal.h"

namespace norva::checkout::app::external_money_test {

using namespace ::norva::testkit;
using namespace domainerror;

using test_site::DeliveryOrderSQL;
using test_site::RecordingManualProjection;
// Used below as the payload_hash of evidence rows that are built or inserted by hand, so they
// carry the same fingerprint as the facts made by the fixture.
inline const std::string& kHash = test_site::kFactHash;

// The database, the services and the helpers of every case here.
class ExternalMoney {
 public:
  // Brings the database to the starting point of a case: site, sync producer, operator grants,
  // then the delivery order and the service wiring. It is separate from SetUp so that a case can
  // build a second, independent world of its own and seed it by hand.
  void Seed() {
    db_.SeedPairedSite();
    db_.Exec(kSyncProducerSQL);
    db_.Exec(test_site::SiteSeedSQL());
    // These grants cover the operator commands used below. A later GrantSQL with a shorter list
    // takes rights away again, which is how the permission cases get their refusals.
    db_.Exec(GrantSQL({"pos.precheck.view", "pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual",
                       "pos.payment.refund", "pos.precheck.cancel", "pos.order.view", "pos.check.view"}));
    db_.Exec(DeliveryOrderSQL("o-d", "d-1"));
    // Both services report to the same recorder, so a case can read the issuing of a precheck and
    // the closing of an order from one list of calls.
    s_.Prechecks->WithManualOrderProjectionSink(projection_);
    s_.Checks->WithManualOrderProjectionSink(projection_);
    // The checkout service refuses provider facts until it has an issuer. The port hands it the
    // precheck service built beside it, so both work on the same repository and clock.
    s_.Checks->WithSystemPrecheckIssuer(std::make_shared<SystemPrecheckPort>(s_.Prechecks));
  }

  // Static, so the tables of parameterised cases can build a fact before a fixture object exists.
  static ExternalSettlementCommand Fact(const std::string& transaction, std::int64_t amount,
                                        const std::string& delivery = "d-1") {
    return test_site::PaymentFact(transaction, amount, delivery);
  }
  // The original transaction names the payment being given back, while the first argument is the
  // reversal's own transaction. Swapping the two would look like a refund of an unknown payment.
  static ExternalCompensationCommand Reversal(const std::string& transaction, const std::string& original,
                                              std::int64_t amount, const std::string& type = "refund") {
    return test_site::ReversalFact(transaction, original, amount, type);
  }
  // The executor's way: its own transaction around the call.
  Result<ExternalSettlementResult> Settle(const ExternalSettlementCommand& cmd) {
    // The service gets the context of the transaction and not ctx_, so that what it reads and
    // writes belongs to the transaction opened here.
    return tx_->WithinTx(ctx_, [&](const Context& tx_ctx) { return s_.Checks->RecordExternalSettlement(tx_ctx, cmd); });
  }
  Result<ExternalSettlementResult> Reverse(const ExternalCompensationCommand& cmd) {
    return tx_->WithinTx(ctx_,
                         [&](const Context& tx_ctx) { return s_.Checks->RecordExternalCompensation(tx_ctx, cmd); });
  }
  shared::CommandMeta Meta(const std::string& command_id = "") {
    // An empty command id is enough for reads and for the cash capture. Commands that must be
    // recognised when repeated get an id from the caller.
    shared::CommandMeta meta = SiteTestOperator();
    meta.CommandID = command_id;
    return meta;
  }
  // The order's system precheck and a cash payment of `amount` on it at the restaurant (cs-1).
  void PayCashAtRestaurant(std::int64_t amount, const std::string& order_id = "o-d") {
    // The capture needs a precheck id, so the precheck comes first. The command id is derived from
    // the order id, which keeps the calls for two orders in one case apart.
    auto issued = s_.Prechecks->IssueSystemPrecheck(ctx_, Meta("issue-" + order_id), order_id);
    ASSERT_TRUE(issued) << issued.error().message();
    CapturePaymentCommand pay;
    // Assigns just the CommandMeta part of the command, so device, actor and session are copied in
    // one step and the command's own fields stay as they were. The ASSERT lines here leave only
    // this helper; the calling case runs on after a failure.
    static_cast<shared::CommandMeta&>(pay) = Meta();
    pay.PrecheckID = issued->ID;
    pay.Method = "cash";
    pay.Amount = amount;
    pay.Currency = "RUB";
    auto paid = s_.Checks->CapturePayment(ctx_, pay);
    ASSERT_TRUE(paid) << paid.error().message();
  }
  // Gives state and code as one text: "applied|" when there is no code,
  // "reconciliation_required|original_payment_missing" when the row is parked. The fact type is
  // part of the lookup because it belongs to the identity of a fact together with the transaction
  // id.
  std::string EvidenceState(const std::string& transaction, const std::string& type = "payment") {
    return db_.NullableText("SELECT application_state || '|' || COALESCE(reconciliation_code, '') FROM "
                            "payment_evidence WHERE external_transaction_id = ? AND fact_type = ?",
                            {transaction, type});
  }
  // Rows of everything an application writes besides the evidence.
  std::int64_t Applied() {
    // One sum over six tables. An unchanged value before and after a call shows that no payment,
    // precheck, check, operation, compensation or outbox row was added. Evidence is left out since
    // parking a fact does write its evidence row, and updates of existing rows do not show here.
    return db_.Count("SELECT (SELECT COUNT(*) FROM payments) + (SELECT COUNT(*) FROM prechecks) + "
                     "(SELECT COUNT(*) FROM checks) + (SELECT COUNT(*) FROM financial_operations) + "
                     "(SELECT COUNT(*) FROM financial_compensations) + (SELECT COUNT(*) FROM pos_sync_outbox)");
  }
  // Builds a request that passes as it stands if the hash is current; refusal cases then spoil one
  // field at a time.
  RequestFullCompensationCommand Request(const std::string& command_id, const std::string& hash,
                                         const std::string& type = "refund", const std::string& reason = "late") {
    RequestFullCompensationCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta(command_id);
    cmd.DeliveryOrderID = "d-1";
    cmd.ExpectedOrderHash = hash;
    cmd.Type = type;
    cmd.Reason = reason;
    return cmd;
  }
  // The compensation id comes from the answer to the request, so a compensation must have been
  // opened before this can succeed.
  ConfirmRestaurantCompensationCommand Confirm(const std::string& command_id, const std::string& compensation_id,
                                               const std::string& reason = "returned at the desk") {
    ConfirmRestaurantCompensationCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta(command_id);
    cmd.CompensationID = compensation_id;
    cmd.Reason = reason;
    return cmd;
  }
  // Reads the hash as it is at the moment of the call. It moves when the order's money moves, so
  // take it after the payments of a case and not before. On failure the case is marked failed and
  // an empty text is returned instead of dereferencing the error.
  std::string OrderHash() {
    auto state = s_.Checks->ExternalFinancialStateAsOperator(ctx_, "d-1", Meta());
    EXPECT_TRUE(state) << state.error().message();
    return state ? state->OrderHash : std::string();
  }

  // Declared first because the members below are initialised from db_.db() in declaration order.
  // Destruction runs the other way round, so the database outlives the repository, the transaction
  // manager and the services that use it.
  MigratedDb db_;
  // Time stands still until a case moves it. The business date 2024-05-01 expected in the rows
  // below comes from this start, and rows written without an Advance in between share their
  // timestamps.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo_ = posstore::NewRepository(db_.db(), test_site::Slots(db_.db()));
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  // The services share the repository, clock and transaction manager above, so a case that moves
  // clock_ or writes through db_ changes what they see.
  test_site::Services s_ =
      test_site::NewServices(db_.db(), repo_, clock_, tx_, std::make_shared<idgen::SequenceGenerator>());
  std::shared_ptr<RecordingManualProjection> projection_ = std::make_shared<RecordingManualProjection>();
  Context ctx_ = Context::Background();
};

// The gtest side is kept apart from ExternalMoney, which lets the parameterised suite reuse the
// same helpers with another gtest base class.
class ExternalMoneyTest : public ::testing::Test, public ExternalMoney {
 public:
  void SetUp() override { Seed(); }
};

// ---------------------------------------------------------------------------------------------
// payment facts

TEST_F(ExternalMoneyTest, AProviderPaymentCompletesAnOrderPaidPartlyInCashAndReplaysUnchanged) {
  // 400 in cash leaves 600 of the order's 1000, exactly the provider's amount, so the fact below
  // both applies and closes the order.
  PayCashAtRestaurant(400);
  auto applied = Settle(Fact("tx-1", 600));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Evidence.State, "applied");
  EXPECT_FALSE(applied->Replayed);
  ASSERT_FALSE(applied->PaymentID.empty());
  ASSERT_FALSE(applied->CheckID.empty());
  // The payment row points back to its evidence, and the evidence points to the payment further
  // down. The scope "external" is what separates provider money from restaurant money in a later
  // compensation.
  EXPECT_EQ(db_.Text("SELECT settlement_scope || '|' || evidence_id || '|' || amount FROM payments WHERE id = ?",
                     {applied->PaymentID}),
            "external|" + applied->Evidence.ID + "|600");
  // The cash part decides the numbering: although the last money came from the provider, the check
  // is numbered by the restaurant and tied to cash session cs-1.
  EXPECT_EQ(db_.Text("SELECT numbering_scope || '|' || cash_session_id || '|' || cash_shift_sequence FROM checks "
                     "WHERE id = ?",
                     {applied->CheckID}),
            "restaurant|cs-1|1");
  EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = 'o-d'"), "closed");
  EXPECT_EQ(db_.Text("SELECT order_id || '|' || applied_payment_id FROM payment_evidence WHERE id = ?",
                     {applied->Evidence.ID}),
            "o-d|" + applied->PaymentID);

  // Counted after the first application, so any row added by the repeat would show.
  const std::int64_t rows = Applied();
  auto again = Settle(Fact("tx-1", 600));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  // A replay answers with the ids of the first application, so a reporter that lost the first
  // answer can still learn them.
  EXPECT_EQ(again->PaymentID, applied->PaymentID);
  EXPECT_EQ(again->CheckID, applied->CheckID);
  EXPECT_EQ(Applied(), rows);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payment_evidence"), 1);
}

// With no restaurant money there is no cash session to take a number or a day from. The check uses
// the external sequence, the business date of the evidence, and leaves the session empty.
TEST_F(ExternalMoneyTest, AProviderOnlyOrderClosesWithExternalNumberingOfTheEvidenceDay) {
  db_.Exec(DeliveryOrderSQL("o-e", "d-2"));
  auto applied = Settle(Fact("tx-2", 1000, "d-2"));
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_FALSE(applied->CheckID.empty());
  EXPECT_EQ(db_.NullableText("SELECT numbering_scope || '|' || external_sequence || '|' || business_date_local || "
                             "'|' || COALESCE(cash_session_id, '-') FROM checks WHERE id = ?",
                             {applied->CheckID}),
            "external|1|2024-05-01|-");
  // The system precheck was issued for the fact; the order's projection was told of it and of the close.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM prechecks WHERE order_id = 'o-e' AND status = 'closed'"), 1);
  EXPECT_NE(std::find(projection_->calls.begin(), projection_->calls.end(), "close:o-e"), projection_->calls.end());
}

// A fact may arrive before its order. It is stored as pending_order without a reconciliation code,
// since nothing is wrong with it yet, and the same report sent again later picks up the order.
TEST_F(ExternalMoneyTest, AFactBeforeItsOrderWaitsAndAppliesOnTheSameRowWhenRetried) {
  auto pending = Settle(Fact("tx-3", 1000, "d-9"));
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->Evidence.State, "pending_order");
  EXPECT_FALSE(pending->Evidence.ReconciliationCode);
  const std::string id = pending->Evidence.ID;
  // The local order appears between the two reports. Nothing else changes, so the second result is
  // due to the order alone.
  db_.Exec(DeliveryOrderSQL("o-9", "d-9"));
  auto applied = Settle(Fact("tx-3", 1000, "d-9"));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Evidence.ID, id);
  EXPECT_EQ(applied->Evidence.State, "applied");
  // Replayed stays false although the evidence row already existed: this call is the one that
  // applied the money. A caller must not take a false value to mean that the row is new.
  EXPECT_FALSE(applied->Replayed);
  EXPECT_EQ(db_.Text("SELECT application_state || '|' || order_id FROM payment_evidence WHERE id = ?", {id}),
            "applied|o-9");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payment_evidence"), 1);
}

// The identity of a fact is restaurant, provider, merchant account, transaction and fact type. The
// fields changed below lie outside it, so the stored row is found and its content is compared with
// the new report.
TEST_F(ExternalMoneyTest, ARepeatedIdentityWithOtherContentConflictsAndBlanksAroundTheIntegrationReplay) {
  ASSERT_TRUE(Settle(Fact("tx-4", 300)));
  struct Case {
    const char* name;
    std::function<void(ExternalSettlementCommand&)> change;
    bool conflict;
  };
  // Texts are compared without surrounding blanks, so "  int-1 " still equals "int-1" and replays.
  // A difference of one minor unit or one second is already a conflict.
  const Case cases[] = {
      {"amount", [](auto& c) { c.Amount = 301; }, true},
      {"method", [](auto& c) { c.MethodCode = "other"; }, true},
      {"payload hash", [](auto& c) { c.PayloadHash = std::string(64, 'b'); }, true},
      {"delivery order", [](auto& c) { c.DeliveryOrderID = "d-2"; }, true},
      {"integration", [](auto& c) { c.IntegrationID = "int-2"; }, true},
      {"currency", [](auto& c) { c.Currency = "EUR"; }, true},
      {"time", [](auto& c) { c.OccurredAt += std::chrono::seconds(1); }, true},
      {"integration with blanks", [](auto& c) { c.IntegrationID = "  int-1 "; }, false},
      {"method with blanks", [](auto& c) { c.MethodCode = " card "; }, false},
  };
  const std::int64_t rows = Applied();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalSettlementCommand cmd = Fact("tx-4", 300);
    c.change(cmd);
    auto result = Settle(cmd);
    if (c.conflict) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(Is(result.error(), kErrExternalEvidenceIdentityConflict)) << result.error().message();
      // The conflict kind refines the invariant violation, so code that knows just the general
      // kind still recognises it in the chain.
      EXPECT_TRUE(Is(result.error(), kErrDomainInvariantViolation));
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(result->Replayed);
    }
    // Neither a conflict nor a replay may move money, so the count is checked for both outcomes.
    EXPECT_EQ(Applied(), rows);
  }
  // The stored integration id is the trimmed one of the first report; the repeats did not rewrite
  // it.
  EXPECT_EQ(db_.Text("SELECT integration_id FROM payment_evidence"), "int-1");
}

TEST_F(ExternalMoneyTest, ARefundOrVoidReportedAgainWithOtherContentConflictsInsteadOfReplaying) {
  // The payment of 300 has room for both reversals of 100 made in this case, one refund and one
  // void, so neither is parked for exceeding it.
  ASSERT_TRUE(Settle(Fact("tx-4", 300)));
  for (const char* type : {"refund", "void"}) {
    SCOPED_TRACE(type);
    // Each type gets its own transaction id, such as "tx-back-refund", so that the rows of the two
    // rounds are easy to tell apart.
    const std::string transaction = std::string("tx-back-") + type;
    auto first = Reverse(Reversal(transaction, "tx-4", 100, type));
    ASSERT_TRUE(first) << first.error().message();
    struct Case {
      const char* name;
      std::function<void(ExternalCompensationCommand&)> change;
      bool conflict;
    };
    // The original transaction is content and not identity. Naming tx-5 on a known refund is
    // therefore a conflict, and not a new refund whose payment is missing.
    const Case cases[] = {
        {"amount", [](auto& c) { c.Amount = 99; }, true},
        {"payload hash", [](auto& c) { c.PayloadHash = std::string(64, 'b'); }, true},
        {"original transaction", [](auto& c) { c.OriginalTransactionID = "tx-5"; }, true},
        {"time", [](auto& c) { c.OccurredAt += std::chrono::seconds(1); }, true},
        {"currency", [](auto& c) { c.Currency = "EUR"; }, true},
        {"same content", [](auto&) {}, false},
    };
    const std::int64_t rows = Applied();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ExternalCompensationCommand cmd = Reversal(transaction, "tx-4", 100, type);
      c.change(cmd);
      auto result = Reverse(cmd);
      if (c.conflict) {
        // A replay here would hide a changed refund from the reporter, who would take the new
        // content as accepted.
        ASSERT_FALSE(result) << "replayed";
        EXPECT_TRUE(Is(result.error(), kErrExternalEvidenceIdentityConflict)) << result.error().message();
      } else {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(result->Replayed);
      }
      EXPECT_EQ(Applied(), rows);
    }
  }
}

// Malformed facts are errors and leave no evidence, in contrast to the parking cases below, where
// a well-formed fact that does not fit the order is stored with a code.
TEST_F(ExternalMoneyTest, AFactThatIsNotValidIsRefusedBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    std::function<void(ExternalSettlementCommand&)> change;
    const char* message;
  };
  // The short hash has 63 characters instead of 64. The message for the unknown currency shows
  // "XYZ" for the input "xyz", so the code is put in upper case before it is looked up.
  const Case cases[] = {
      {"blank merchant", [](auto& c) { c.MerchantAccountID = " "; }, "merchant_account_id is required"},
      {"zero amount", [](auto& c) { c.Amount = 0; }, "positive amount, occurred_at and payload hash are required"},
      {"short hash", [](auto& c) { c.PayloadHash.pop_back(); },
       "positive amount, occurred_at and payload hash are required"},
      {"unknown currency", [](auto& c) { c.Currency = "xyz"; }, "unsupported currency code \"XYZ\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalSettlementCommand cmd = Fact("tx-v", 100);
    c.change(cmd);
    auto result = Settle(cmd);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), kErrInvalidDomainOperation));
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
  }
  // Checked once after the loop: a row left by any of the refused facts would make the count
  // differ from zero.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payment_evidence"), 0);
  // A lower-case code is the catalogue's code in upper case.
  ExternalSettlementCommand lower = Fact("tx-l", 100);
  // The same normalisation seen from the good side: "rub" is accepted and the row holds "RUB", so
  // later comparisons with the order's currency work on one spelling.
  lower.Currency = "rub";
  auto stored = Settle(lower);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(db_.Text("SELECT currency FROM payment_evidence"), "RUB");
}

// Built from the same repository and clock as the other services but without the issuer, so the
// missing issuer is the one difference that matters. The call fails with an error instead of
// parking the fact.
TEST_F(ExternalMoneyTest, WithoutTheSystemPrecheckIssuerEveryFactIsRefused) {
  test_site::Services bare =
      test_site::NewServices(db_.db(), repo_, clock_, tx_, std::make_shared<idgen::SequenceGenerator>());
  auto result = bare.Checks->RecordExternalSettlement(ctx_, Fact("tx-n", 100));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("system precheck issuer is not configured"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// parking: the command succeeds, only the evidence row changes

struct ParkCase {
  // One way of parking a fact. The setup may be null when the seeded order is enough; report makes
  // the call under test, and transaction with fact_type names the evidence row in which the code
  // is then looked up. The name also becomes part of the test's name.
  const char* name;
  std::function<void(ExternalMoney&)> setup;
  std::function<Result<ExternalSettlementResult>(ExternalMoney&)> report;
  const char* transaction;
  const char* fact_type;
  const char* code;
  // Found by gtest through the argument's type when it prints a parameter. Without it the output
  // would be a dump of the object's bytes.
  friend void PrintTo(const ParkCase& c, std::ostream* os) { *os << c.name; }
};

// A fixture object is built per parameter, so each case starts from its own freshly seeded
// database and no parked row reaches the next one.
class Parking : public ::testing::TestWithParam<ParkCase>, public ExternalMoney {
 public:
  void SetUp() override { Seed(); }
};

TEST_P(Parking, ParksTheEvidenceWithItsCode) {
  const ParkCase& c = GetParam();
  if (c.setup) c.setup(*this);
  // An ASSERT inside a setup lambda returns from the lambda alone. This stops the case here, so
  // that a failed setup is not reported as wrong parking.
  ASSERT_FALSE(HasFatalFailure());
  // Taken after the setup, which may itself add payments, prechecks and operations.
  const std::int64_t rows = Applied();
  auto result = c.report(*this);
  // Parking is a success for the caller: the result has a value, and the reason is found in the
  // evidence and not in an error.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Evidence.State, "reconciliation_required");
  // The code is checked in the answer and again in the stored row, as the two could drift apart if
  // the state were changed without being saved.
  EXPECT_EQ(result->Evidence.ReconciliationCode, std::optional<std::string>(c.code));
  EXPECT_EQ(EvidenceState(c.transaction, c.fact_type), std::string("reconciliation_required|") + c.code);
  EXPECT_EQ(Applied(), rows);
}

// The amounts sit right at the limits. One unit paid in cash leaves 999, so a fact of 1000 is one
// too much; before a precheck exists the order total of 1000 is the limit and 1001 is parked.
INSTANTIATE_TEST_SUITE_P(
    ExternalMoney, Parking,
    ::testing::Values(
        ParkCase{"order_has_final_check",
                 [](ExternalMoney& t) { t.db_.Exec("UPDATE orders SET status = 'closed' WHERE id = 'o-d'"); },
                 [](ExternalMoney& t) { return t.Settle(ExternalMoney::Fact("tx-p", 100)); }, "tx-p",
                 "payment", "order_has_final_check"},
        ParkCase{"amount_exceeds_remaining", [](ExternalMoney& t) { t.PayCashAtRestaurant(1); },
                 [](ExternalMoney& t) { return t.Settle(ExternalMoney::Fact("tx-p", 1000)); }, "tx-p",
                 "payment", "amount_exceeds_remaining"},
        ParkCase{"amount_exceeds_remaining before a precheck", nullptr,
                 [](ExternalMoney& t) { return t.Settle(ExternalMoney::Fact("tx-p", 1001)); }, "tx-p",
                 "payment", "amount_exceeds_remaining"},
        ParkCase{"compensation_started",
                 [](ExternalMoney& t) {
                   // After 600 paid and 100 given back, a new payment of 100 would still fit the
                   // unpaid 400. It is parked all the same, because once a compensation has begun
                   // no further payment may join the money it was counted from.
                   ASSERT_TRUE(t.Settle(ExternalMoney::Fact("tx-a", 600)));
                   ASSERT_TRUE(t.Reverse(ExternalMoney::Reversal("tx-r", "tx-a", 100)));
                 },
                 [](ExternalMoney& t) { return t.Settle(ExternalMoney::Fact("tx-p", 100)); }, "tx-p",
                 "payment", "compensation_started"},
        ParkCase{"refund_awaiting_resolution",
                 [](ExternalMoney& t) {
                   // The refund arrives before its payment and is parked. When tx-p is reported
                   // afterwards, it is held back too: applying it would leave the order paid with
                   // money the provider has already returned in part.
                   auto early = t.Reverse(ExternalMoney::Reversal("tx-r", "tx-p", 100));
                   ASSERT_TRUE(early) << early.error().message();
                   // Confirms that the early refund is waiting, so the code expected for the
                   // payment cannot come from some other state.
                   ASSERT_EQ(t.EvidenceState("tx-r", "refund"), "reconciliation_required|original_payment_missing");
                 },
                 [](ExternalMoney& t) { return t.Settle(ExternalMoney::Fact("tx-p", 100)); }, "tx-p",
                 "payment", "refund_awaiting_resolution"},
        ParkCase{"method_unavailable", nullptr,
                 [](ExternalMoney& t) {
                   // A method unknown to the site is parked with a code and not refused, so the
                   // provider's report is kept for an operator.
                   auto cmd = ExternalMoney::Fact("tx-p", 100);
                   cmd.MethodCode = "barter";
                   return t.Settle(cmd);
                 },
                 "tx-p", "payment", "method_unavailable"},
        ParkCase{"currency_mismatch", nullptr,
                 [](ExternalMoney& t) {
                   // EUR passes the validation that stops "xyz", as it is a known currency. It is
                   // parked because the order is in RUB.
                   auto cmd = ExternalMoney::Fact("tx-p", 100);
                   cmd.Currency = "EUR";
                   return t.Settle(cmd);
                 },
                 "tx-p", "payment", "currency_mismatch"},
        ParkCase{"order_binding_mismatch", nullptr,
                 [](ExternalMoney& t) {
                   // The order d-1 came through int-1. A fact that names the same delivery order
                   // through another integration is not applied to it.
                   auto cmd = ExternalMoney::Fact("tx-p", 100);
                   cmd.IntegrationID = "int-2";
                   return t.Settle(cmd);
                 },
                 "tx-p", "payment", "order_binding_mismatch"},
        ParkCase{"code handed in", nullptr,
                 [](ExternalMoney& t) {
                   auto cmd = ExternalMoney::Fact("tx-p", 100);
                   // The amount would fit, so the code alone parks the fact. The blanks around it
                   // are cut off, as the expected code has none.
                   cmd.ReconciliationCode = " order_not_payable ";
                   return t.Settle(cmd);
                 },
                 "tx-p", "payment", "order_not_payable"},
        ParkCase{"original_payment_missing", nullptr,
                 [](ExternalMoney& t) { return t.Reverse(ExternalMoney::Reversal("tx-p", "tx-none", 100)); },
                 "tx-p", "refund", "original_payment_missing"},
        ParkCase{"refund_exceeds_payment",
                 [](ExternalMoney& t) { ASSERT_TRUE(t.Settle(ExternalMoney::Fact("tx-a", 600))); },
                 [](ExternalMoney& t) { return t.Reverse(ExternalMoney::Reversal("tx-p", "tx-a", 601)); },
                 "tx-p", "refund", "refund_exceeds_payment"},
        ParkCase{"refund over what earlier refunds left",
                 [](ExternalMoney& t) {
                   // Earlier refunds count against the payment: 600 less 400 leaves 200, and the
                   // refund of 201 that follows is one over.
                   ASSERT_TRUE(t.Settle(ExternalMoney::Fact("tx-a", 600)));
                   ASSERT_TRUE(t.Reverse(ExternalMoney::Reversal("tx-r1", "tx-a", 400)));
                   ASSERT_EQ(t.EvidenceState("tx-r1", "refund"), "applied|");
                 },
                 [](ExternalMoney& t) { return t.Reverse(ExternalMoney::Reversal("tx-p", "tx-a", 201)); },
                 "tx-p", "refund", "refund_exceeds_payment"},
        ParkCase{"refund in another currency",
                 [](ExternalMoney& t) { ASSERT_TRUE(t.Settle(ExternalMoney::Fact("tx-a", 600))); },
                 [](ExternalMoney& t) {
                   // A reversal must be in the currency of the payment it gives back, even when
                   // its amount is within what is left.
                   auto cmd = ExternalMoney::Reversal("tx-p", "tx-a", 100);
                   cmd.Currency = "EUR";
                   return t.Reverse(cmd);
                 },
                 "tx-p", "refund", "currency_mismatch"},
        ParkCase{"refund by another method",
                 [](ExternalMoney& t) { ASSERT_TRUE(t.Settle(ExternalMoney::Fact("tx-a", 600))); },
                 [](ExternalMoney& t) {
                   // The same holds for the method: the payment was made by card, so a refund by
                   // "other" does not match it.
                   auto cmd = ExternalMoney::Reversal("tx-p", "tx-a", 100);
                   cmd.MethodCode = "other";
                   return t.Reverse(cmd);
                 },
                 "tx-p", "refund", "method_unavailable"}),
    [](const ::testing::TestParamInfo<ParkCase>& info) {
      // gtest accepts letters, digits and underscores in a test name, so blanks are replaced:
      // "refund by another method" becomes "refund_by_another_method". Two names that differ just
      // in such characters would collide.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // may hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---------------------------------------------------------------------------------------------
// the evidence store's rules

TEST_F(ExternalMoneyTest, TheEvidenceTableKeepsItsFactsAndItsBinding) {
  // A complete integration fact except for its delivery order, so the missing binding is the
  // reason for the refusal that follows.
  payment::PaymentEvidence e{.ID = "ev-1",
                             .RestaurantID = "rest-1",
                             .IntegrationID = "int-1",
                             .DeliveryOrderID = std::nullopt,
                             .ProviderID = "prov",
                             .MerchantAccountID = "merch",
                             .ExternalTransactionID = "tx-s",
                             .FactType = "payment",
                             .Amount = 100,
                             .Currency = "RUB",
                             .MethodCode = "card",
                             .OccurredAt = clock_->Now(),
                             .ReceivedAt = clock_->Now(),
                             .BusinessDateLocal = "2024-05-01",
                             .PayloadHash = kHash,
                             .SourceKind = "integration",
                             .State = "received",
                             .CreatedAt = clock_->Now(),
                             .UpdatedAt = clock_->Now()};
  auto unbound = repo_->CreatePaymentEvidence(ctx_, e);
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().message().find("payment evidence binding required"), std::string::npos);
  // Blanks do not count as a binding; a text of three spaces is refused like an absent one.
  e.DeliveryOrderID = "   ";
  EXPECT_FALSE(repo_->CreatePaymentEvidence(ctx_, e));
  // Operator evidence needs no delivery binding.
  payment::PaymentEvidence by_operator = e;
  // Drops the blank delivery order copied from e as well as the integration. An operator's fact
  // carries an employee and a reason in their place.
  by_operator.DeliveryOrderID.reset();
  by_operator.IntegrationID.reset();
  by_operator.SourceKind = "operator";
  by_operator.ActorEmployeeID = "emp-1";
  by_operator.OperatorReason = "read from the provider's report";
  // A row id and transaction id of its own keep this row from clashing with e, which is stored
  // next.
  by_operator.ID = "ev-op";
  by_operator.ExternalTransactionID = "tx-op";
  ASSERT_TRUE(repo_->CreatePaymentEvidence(ctx_, by_operator));

  e.DeliveryOrderID = "d-1";
  ASSERT_TRUE(repo_->CreatePaymentEvidence(ctx_, e));
  auto read = repo_->GetPaymentEvidence(ctx_, "ev-1");
  ASSERT_TRUE(read) << read.error().message();
  // Compares the whole record, so a column that is not written or read back, an absent value
  // turned into an empty text or a shifted time would show here.
  EXPECT_EQ(*read, e);

  // Application columns move while the row waits; fact columns never.
  auto changed = db_.db()->ExecContext(ctx_, "UPDATE payment_evidence SET amount_minor = 200 WHERE id = 'ev-1'", {});
  ASSERT_FALSE(changed);
  // The statement goes past the repository, so the refusal comes from the database itself and
  // holds for any code that writes to the table.
  EXPECT_NE(changed.error().message().find("payment evidence fact is immutable"), std::string::npos);
  // The one change of state that passes here, from received to applied, with the order and the
  // time of application filled in together.
  e.State = "applied";
  e.OrderID = "o-d";
  e.AppliedAt = clock_->Now();
  ASSERT_TRUE(repo_->UpdatePaymentEvidenceState(ctx_, e));
  // An applied row is final. Moving it back to reconciliation would let money that is already
  // booked be treated as open.
  e.State = "reconciliation_required";
  e.ReconciliationCode = "order_unsupported";
  auto again = repo_->UpdatePaymentEvidenceState(ctx_, e);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDomainInvariantViolation));
  // The refused update left the stored state as it was, although e in memory already says
  // otherwise.
  EXPECT_EQ(db_.Text("SELECT application_state FROM payment_evidence WHERE id = 'ev-1'"), "applied");
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpdatePaymentEvidenceState(ctx_, payment::PaymentEvidence{.ID = "ev-none"})),
                 kErrDomainInvariantViolation));
}

// The list stops at 101 rows. A reader can thus tell "a hundred" from "more than a hundred"
// without loading everything.
TEST_F(ExternalMoneyTest, RelatedReversalsAreListedUpToOneMoreThanAHundredAndTheOpenOnesAreSeen) {
  ASSERT_TRUE(Settle(Fact("tx-a", 600)));
  // The parts stand in the order restaurant, provider, merchant account, transaction, fact type;
  // the payment is found by the provider's own terms, without its row id.
  auto payment = repo_->GetPaymentEvidenceByIdentity(ctx_, {"rest-1", "prov", "merch", "tx-a", "payment"});
  ASSERT_TRUE(payment) << payment.error().message();
  EXPECT_FALSE(repo_->HasUnappliedCompensationEvidence(ctx_, payment::IdentityOf(*payment)).value());
  // One applied refund alone leaves nothing open.
  ASSERT_TRUE(Reverse(Reversal("tx-r0", "tx-a", 10)));
  EXPECT_FALSE(repo_->HasUnappliedCompensationEvidence(ctx_, payment::IdentityOf(*payment)).value());
  // Adds 149 parked voids to the one applied refund, 150 related rows in all, which is well over
  // the limit of the list.
  for (int i = 1; i < 150; ++i) {
    char id[16];
    // The zero padding makes the order of the texts equal to the order of the numbers. Without it
    // "ev-10" would sort before "ev-2" and the expected last row would be another one.
    std::snprintf(id, sizeof id, "ev-%03d", i);
    db_.Exec("INSERT INTO payment_evidence (id, restaurant_id, integration_id, provider_id, merchant_account_id, "
             "external_transaction_id, fact_type, original_transaction_id, amount_minor, currency, method_code, "
             "occurred_at, received_at, business_date_local, payload_hash, source_kind, application_state, "
             "reconciliation_code, created_at, updated_at, delivery_order_id) VALUES (?, 'rest-1', 'int-1', 'prov', "
             "'merch', ?, 'void', 'tx-a', 1, 'RUB', 'card', 't', 't', '2024-05-01', ?, 'integration', "
             "'reconciliation_required', 'refund_exceeds_payment', 't', 't', 'd-1')",
             {std::string(id), "tx-v" + std::string(id), kHash});
  }
  auto related = repo_->ListRelatedCompensationEvidence(ctx_, *payment);
  ASSERT_TRUE(related) << related.error().message();
  // The lowest 101 ids: the applied refund's (from the generator, below "ev-"), then ev-001 to ev-100.
  ASSERT_EQ(related->size(), 101u);
  // The refund takes the first place, so the voids begin at index 1 and the hundredth of them is
  // the last row.
  EXPECT_EQ((*related)[1].ID, "ev-001");
  EXPECT_EQ(related->back().ID, "ev-100");
  EXPECT_TRUE(std::is_sorted(related->begin(), related->end(),
                             [](const auto& a, const auto& b) { return a.ID < b.ID; }));
  // The same question as above now has the other answer: the applied refund leaves nothing open,
  // the parked voids do.
  EXPECT_TRUE(repo_->HasUnappliedCompensationEvidence(ctx_, payment::IdentityOf(*payment)).value());
}

TEST_F(ExternalMoneyTest, TheEvidenceListIsNewestFirstWithTiesByTheLargerID) {
  // The rows differ in created_at: ev-b and ev-a at nine o'clock, ev-c at eight. They go in as b,
  // a, c, but other times such as received_at are equal, so the order must come from created_at
  // and then the id.
  for (const char* id : {"ev-b", "ev-a", "ev-c"}) {
    db_.Exec("INSERT INTO payment_evidence (id, restaurant_id, integration_id, provider_id, merchant_account_id, "
             "external_transaction_id, fact_type, amount_minor, currency, method_code, occurred_at, received_at, "
             "business_date_local, payload_hash, source_kind, application_state, created_at, updated_at, "
             "delivery_order_id) VALUES (?, 'rest-1', 'int-1', 'prov', 'merch', ?, 'payment', 1, 'RUB', 'card', 't', "
             "'t', '2024-05-01', ?, 'integration', 'pending_order', ?, 't', ?)",
             {std::string(id), std::string("tx-") + id, kHash,
              std::string(id) == "ev-c" ? "2024-05-01T08:00:00Z" : "2024-05-01T09:00:00Z",
              std::string(id) == "ev-a" ? "d-2" : "d-1"});
  }
  // An empty delivery order id means no filter, so the row of d-2 is listed as well.
  auto all = repo_->ListPaymentEvidence(ctx_, "rest-1", "", 10, 0);
  ASSERT_TRUE(all) << all.error().message();
  std::string ids;
  for (const auto& e : *all) ids += e.ID + ",";
  EXPECT_EQ(ids, "ev-b,ev-a,ev-c,");
  // The filter works before the paging: d-1 has ev-b and ev-c, and skipping one leaves ev-c.
  // Paging first over b, a, c would have met ev-a of d-2.
  auto of_d1 = repo_->ListPaymentEvidence(ctx_, "rest-1", "d-1", 1, 1);
  ASSERT_TRUE(of_d1);
  ASSERT_EQ(of_d1->size(), 1u);
  EXPECT_EQ(of_d1->front().ID, "ev-c");
}

// ---------------------------------------------------------------------------------------------
// compensations

TEST(CompensationRatio, RoundsHalfUpExactlyBeyondSixtyFourBits) {
  // 10 × 100 / 300 is 3.33 and gives 3, 10 × 200 / 300 is 6.67 and gives 7, and 5 × 1 / 2 is
  // exactly 2.5 and goes up to 3.
  EXPECT_EQ(compensationRatio(10, 100, 300), 3);
  EXPECT_EQ(compensationRatio(10, 200, 300), 7);
  EXPECT_EQ(compensationRatio(5, 1, 2), 3);
  // The product is about 8.1 × 10^31, while a signed 64-bit integer ends near 9.2 × 10^18. An
  // intermediate result in 64 bits would overflow although the answer fits easily.
  EXPECT_EQ(compensationRatio(9007199254740991, 9007199254740991, 9007199254740991), 9007199254740991);
}

// Payment of 1000, given back as 300 and then 700. The first reversal opens the compensation over
// the full 1000, and the one that brings the remainder to zero completes it and creates the
// replacement order.
TEST_F(ExternalMoneyTest, ProviderReversalsSettleTheCompensationPieceByPieceAndTheLastReopensTheOrder) {
  ASSERT_TRUE(Settle(Fact("tx-a", 1000)));
  auto partial = Reverse(Reversal("tx-r1", "tx-a", 300));
  ASSERT_TRUE(partial) << partial.error().message();
  ASSERT_TRUE(partial->Compensation);
  EXPECT_EQ(partial->Compensation->State, "pending");
  EXPECT_EQ(partial->Compensation->Type, "refund");
  EXPECT_EQ(partial->Compensation->Amount, 1000);
  // 1000 less the 300 just confirmed. The whole remainder is external because the order has no
  // restaurant payment.
  EXPECT_EQ(partial->Compensation->ExternalRemaining, 700);
  EXPECT_TRUE(partial->PaymentID.empty());
  EXPECT_EQ(db_.Text("SELECT operation_kind || '|' || settlement_scope FROM financial_operations"), "partial|external");
  // A capture on the precheck now meets the trigger.
  const std::string precheck = db_.Text("SELECT id FROM prechecks WHERE order_id = 'o-d'");
  // Inserted with plain SQL to reach the trigger directly; the service would already have parked
  // such a fact as compensation_started.
  auto capture = db_.db()->ExecContext(
      ctx_,
      "INSERT INTO payments (id, edge_payment_id, restaurant_id, precheck_id, method, amount, currency, status, "
      "business_date_local, created_at, updated_at, settlement_scope) VALUES ('p-x', 'e-p-x', 'rest-1', ?, 'card', "
      "1, 'RUB', 'captured', '2024-05-01', 't', 't', 'external')",
      {precheck});
  ASSERT_FALSE(capture);
  EXPECT_NE(capture.error().message().find("compensation already started"), std::string::npos);

  // A void may finish what a refund began. The compensation keeps the type of the reversal that
  // opened it, while the single operation is recorded by its own fact, here as a cancellation.
  auto last = Reverse(Reversal("tx-r2", "tx-a", 700, "void"));
  ASSERT_TRUE(last) << last.error().message();
  ASSERT_TRUE(last->Compensation);
  EXPECT_EQ(last->Compensation->State, "completed");
  EXPECT_EQ(last->Compensation->Type, "refund");
  ASSERT_FALSE(last->Compensation->ReopenedOrderID.empty());
  // The reopened order stays a delivery order and belongs to no shift and no table, like an order
  // that did not start at the desk.
  EXPECT_EQ(db_.Text("SELECT purpose || '|' || fulfillment_mode || '|' || COALESCE(shift_id, '-') || '|' || "
                     "COALESCE(table_id, '-') FROM orders WHERE id = ?",
                     {last->Compensation->ReopenedOrderID}),
            "compensation_reopen|delivery|-|-");
  // The clock has not moved, so both operations have the same created_at and the amount decides:
  // 300 before 700.
  EXPECT_EQ(db_.Text("SELECT group_concat(operation_type || ':' || operation_kind, ',') FROM (SELECT * FROM "
                     "financial_operations ORDER BY created_at, amount)"),
            "refund:partial,cancellation:full");
  // Reported again: the compensation's state as it is now, nothing new.
  const std::int64_t rows = Applied();
  // The first answer for tx-r1 said pending. The replay gives completed, so callers must not
  // expect a repeated reversal to return the same compensation state as before.
  auto replay = Reverse(Reversal("tx-r1", "tx-a", 300));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Replayed);
  ASSERT_TRUE(replay->Compensation);
  EXPECT_EQ(replay->Compensation->State, "completed");
  EXPECT_EQ(Applied(), rows);
}

TEST_F(ExternalMoneyTest, ADiscountOfTenOverThreePaymentsGivesThreeFourThreeAndTwoPiecesOfFiftyTwoAndTwo) {
  // Set before the payments, so that the order is worth 3 × 100 = 300 and three facts of 100 close
  // it.
  db_.Exec("UPDATE order_lines SET quantity = 3, unit_price = 100, total_price = 300 WHERE id = 'l-o-d'");
  for (const char* tx : {"tx-1", "tx-2", "tx-3"}) {
    auto r = Settle(Fact(tx, 100));
    ASSERT_TRUE(r) << r.error().message();
    // Gives the payments distinct times and thereby a fixed order among them, on which the
    // division of the discount depends.
    clock_->Advance(std::chrono::seconds(1));
  }
  const std::string check_id = db_.Text("SELECT id FROM checks WHERE order_id = 'o-d'");
  // Written into the closed check by hand. The total stays 300, which the payments must match for
  // a compensation to open.
  db_.Exec("UPDATE checks SET discount_total = 10 WHERE id = ?", {check_id});
  // The running shares of the discount are 3, 7 and 10 after 100, 200 and 300, so the payments
  // carry 3, 4 and 3. Rounding each third alone would give 3 + 3 + 3 and lose one unit.
  ASSERT_TRUE(Reverse(Reversal("tx-r1", "tx-1", 100)));
  ASSERT_TRUE(Reverse(Reversal("tx-r2a", "tx-2", 50)));
  // The two halves of the second payment split its share of 4 into 2 and 2. Together the four
  // pieces make 10 again, so nothing of the discount is lost or given back twice.
  ASSERT_TRUE(Reverse(Reversal("tx-r2b", "tx-2", 50)));
  ASSERT_TRUE(Reverse(Reversal("tx-r3", "tx-3", 100)));
  EXPECT_EQ(db_.Text("SELECT group_concat(json_extract(snapshot, '$.discount_total'), ',') FROM (SELECT snapshot FROM "
                     "financial_operations ORDER BY created_at, id)"),
            "3,2,2,3");
}

// ---------------------------------------------------------------------------------------------
// operator commands and the external financial state

TEST_F(ExternalMoneyTest, TheFinancialStateFollowsTheOrderAndItsHashMovesWithIt) {
  // Nothing is paid yet, so the total and the remainder agree, and the absent compensation shows
  // that none has been opened.
  auto fresh = s_.Checks->ExternalFinancialStateAsOperator(ctx_, "d-1", Meta());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->Total, 1000);
  EXPECT_EQ(fresh->Remaining, 1000);
  EXPECT_EQ(fresh->Paid, 0);
  EXPECT_EQ(fresh->OrderHash.size(), 64u);
  EXPECT_FALSE(fresh->Compensation);
  // Reading twice without a change gives the same hash. Otherwise an operator could never confirm
  // what the screen has just shown.
  EXPECT_EQ(OrderHash(), fresh->OrderHash);
  PayCashAtRestaurant(400);
  auto paid = s_.Checks->ExternalFinancialStateAsOperator(ctx_, "d-1", Meta());
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->Paid, 400);
  EXPECT_EQ(paid->Remaining, 600);
  // The cash payment changes the hash, so a command prepared on the earlier picture is recognised
  // as stale.
  EXPECT_NE(paid->OrderHash, fresh->OrderHash);
  auto unknown = s_.Checks->ExternalFinancialStateAsOperator(ctx_, "d-none", Meta());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrNotFound));
}

TEST_F(ExternalMoneyTest, AFullCompensationIsRequestedSettledByProviderAndRestaurantAndReplayedByCommandID) {
  PayCashAtRestaurant(400);
  auto applied = Settle(Fact("tx-1", 600));
  ASSERT_TRUE(applied) << applied.error().message();
  // The hash is read just before the request and so describes the closed order with both payments.
  auto opened = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-1", OrderHash()));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->State, "pending");
  EXPECT_EQ(opened->Amount, 1000);
  // The 1000 is split by who took the money: 400 is for the restaurant to return and 600 for the
  // provider to report.
  EXPECT_EQ(opened->RestaurantRemaining, 400);
  EXPECT_EQ(opened->ExternalRemaining, 600);

  // Settles the external part alone. The 400 in cash is still owed, so the compensation stays
  // pending.
  auto provider = Reverse(Reversal("tx-r", "tx-1", 600));
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ(provider->Evidence.State, "applied");
  EXPECT_EQ(provider->Compensation->State, "pending");

  // The restaurant's part needs no amount: the confirmation covers the 400 still open on its side
  // and, being the last part, completes the compensation.
  auto confirmed = s_.Checks->ConfirmRestaurantCompensationAsOperator(ctx_, Confirm("c-2", opened->ID));
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(confirmed->State, "completed");
  EXPECT_EQ(confirmed->Confirmed, 1000);
  // Read in the order of sending. Each side's refund is recorded first and the replacement order
  // follows, so a receiver sees the money returned before the new order.
  EXPECT_EQ(db_.Text("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox WHERE "
                     "command_type IN ('RefundRecorded', 'OrderCreated') ORDER BY producer_sequence)"),
            "RefundRecorded,RefundRecorded,OrderCreated");

  const std::int64_t rows = Applied();
  auto replay = s_.Checks->ConfirmRestaurantCompensationAsOperator(ctx_, Confirm("c-2", opened->ID));
  ASSERT_TRUE(replay) << replay.error().message();
  // The repeated command returns an equal state, and the unchanged count shows that the cash was
  // not returned twice.
  EXPECT_EQ(*replay, *confirmed);
  EXPECT_EQ(Applied(), rows);
}

TEST_F(ExternalMoneyTest, OperatorCompensationCommandsRefuseWhatTheyMust) {
  PayCashAtRestaurant(400);
  ASSERT_TRUE(Settle(Fact("tx-1", 600)));
  const std::string hash = OrderHash();
  struct Case {
    const char* name;
    std::function<void(RequestFullCompensationCommand&)> change;
    std::function<void(ExternalMoney&)> setup;
    // Tells the kinds of refusal apart: a malformed request is an invalid operation, while a
    // well-formed one that no longer fits the order is an invariant violation. That is why the
    // stale hash of 64 zeros and the hash with 63 digits expect different kinds.
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"stale hash", [](auto& c) { c.ExpectedOrderHash = std::string(64, '0'); }, nullptr,
       &kErrDomainInvariantViolation},
      {"short hash", [](auto& c) { c.ExpectedOrderHash.pop_back(); }, nullptr, &kErrInvalidDomainOperation},
      {"empty reason", [](auto& c) { c.Reason = "   "; }, nullptr, &kErrInvalidDomainOperation},
      {"long reason", [](auto& c) { c.Reason = std::string(1001, 'r'); }, nullptr, &kErrInvalidDomainOperation},
      {"unknown type", [](auto& c) { c.Type = "x"; }, nullptr, &kErrInvalidDomainOperation},
      {"blank command id", [](auto& c) { c.CommandID = " "; }, nullptr, &kErrInvalidDomainOperation},
      {"unknown delivery order", [](auto& c) { c.DeliveryOrderID = "d-none"; }, nullptr, &kErrNotFound},
      {"another restaurant's order", nullptr,
       [](ExternalMoney& t) {
         t.db_.Exec("INSERT OR IGNORE INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
                    "UPDATE system_delivery_order_creations SET restaurant_id = 'rest-2'");
       },
       &kErrForbidden},
      {"missing permission", nullptr,
       [](ExternalMoney& t) { t.db_.Exec(GrantSQL({"pos.order.view"})); }, &kErrForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set-ups are not undone between cases, so a case added at the end runs on a database already
    // changed by those before it.
    if (c.setup) c.setup(*this);
    // Each case has its own command id, so a refusal cannot come from an id that was used with
    // other content.
    RequestFullCompensationCommand cmd = Request("c-" + std::string(c.name), hash);
    if (c.change) c.change(cmd);
    auto result = s_.Checks->RequestFullCompensationAsOperator(ctx_, cmd);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), *c.kind)) << result.error().message();
    // Checked after each case: a refused request leaves neither a compensation nor a record of the
    // command, so its id stays free for a corrected attempt.
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensations"), 0);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensation_commands"), 0);
  }
}

TEST_F(ExternalMoneyTest, ACompensationCommandIDAnswersOnlyTheSameRequest) {
  PayCashAtRestaurant(400);
  ASSERT_TRUE(Settle(Fact("tx-1", 600)));
  const std::string hash = OrderHash();
  auto opened = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-1", hash));
  ASSERT_TRUE(opened) << opened.error().message();
  // The hash was read before the compensation was opened. The repeat is still accepted with it,
  // because a known command id with the same content is answered from the first run.
  auto same = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-1", hash));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *opened);
  // The id is bound to the content of the request. Changing the reason alone makes it a different
  // request under a used id, which is refused instead of being answered with the first result.
  auto other_reason = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-1", hash, "refund", "other"));
  ASSERT_FALSE(other_reason);
  EXPECT_TRUE(Is(other_reason.error(), kErrDomainInvariantViolation));
  // The order has a refund compensation now: a cancellation request for it is refused.
  auto other_type = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-3", OrderHash(), "cancellation"));
  ASSERT_FALSE(other_type);
  EXPECT_TRUE(Is(other_type.error(), kErrDomainInvariantViolation)) << other_type.error().message();
  // The one row is c-1; neither its repeat nor the two refused requests added another.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensation_commands"), 1);
}

TEST_F(ExternalMoneyTest, RestaurantPartsNeedTheOpenCashSessionAndTheBoundaryOfACancellation) {
  PayCashAtRestaurant(400);
  ASSERT_TRUE(Settle(Fact("tx-1", 600)));
  // A cancellation, unlike a refund, is tied to the original shift and business day, which the
  // first refusal below depends on.
  auto opened = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-1", OrderHash(), "cancellation"));
  ASSERT_TRUE(opened) << opened.error().message();
  // The next business day: a cancellation no longer passes.
  clock_->Set(ParseRFC3339("2024-05-02T10:00:00Z").value());
  auto late = s_.Checks->ConfirmRestaurantCompensationAsOperator(ctx_, Confirm("c-2", opened->ID));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("cancellation requires original open shift and same business day"),
            std::string::npos)
      << late.error().message();
  // Back to the original day, so the next refusal can come from the closed cash session alone.
  clock_->Set(ParseRFC3339("2024-05-01T10:00:00Z").value());
  db_.Exec("UPDATE cash_sessions SET status = 'closed' WHERE id = 'cs-1'");
  auto closed = s_.Checks->ConfirmRestaurantCompensationAsOperator(ctx_, Confirm("c-2", opened->ID));
  ASSERT_FALSE(closed);
  // Cash is returned out of an open session; with cs-1 closed there is none to be found, hence the
  // not-found kind.
  EXPECT_TRUE(Is(closed.error(), kErrNotFound)) << closed.error().message();
  // Opened again before the employee is moved to another restaurant, so that the third refusal is
  // about the employee and not about the session.
  db_.Exec("UPDATE cash_sessions SET status = 'open' WHERE id = 'cs-1'");
  db_.Exec("INSERT OR IGNORE INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
           "UPDATE employees SET restaurant_id = 'rest-2' WHERE id = 'emp-1'");
  // The id c-2 is used for the third time. That works because the refused attempts left no command
  // behind.
  auto foreign = s_.Checks->ConfirmRestaurantCompensationAsOperator(ctx_, Confirm("c-2", opened->ID));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), kErrForbidden)) << foreign.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations"), 0);
  // The one command is the request c-1, which opened the compensation.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensation_commands"), 1);
}

TEST_F(ExternalMoneyTest, TheRestaurantPartNeedsThePermissionOfTheCompensationsType) {
  struct Case {
    const char* type;
    std::string grants;  // every grant of the set-up but the type's own
  };
  // Each list leaves out one right: pos.payment.refund for the refund and pos.precheck.cancel for
  // the cancellation. The other type's right stays granted, so holding the wrong one of the two is
  // shown to be insufficient.
  const Case cases[] = {
      {"refund", GrantSQL({"pos.precheck.view", "pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual",
                           "pos.precheck.cancel", "pos.order.view", "pos.check.view"})},
      {"cancellation", GrantSQL({"pos.precheck.view", "pos.precheck.issue", "pos.payment.cash",
                                 "pos.payment.card.manual", "pos.payment.refund", "pos.order.view", "pos.check.view"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A world of its own for each type, since an order that has a compensation of one type refuses
    // a request for the other. The fixture's own database is not used here.
    ExternalMoney t;
    t.Seed();
    t.PayCashAtRestaurant(400);
    ASSERT_TRUE(t.Settle(Fact("tx-1", 600)));
    auto opened = t.s_.Checks->RequestFullCompensationAsOperator(t.ctx_, t.Request("c-1", t.OrderHash(), c.type));
    ASSERT_TRUE(opened) << opened.error().message();
    // The rights are reduced after the request has passed with the full set, so the refusal
    // belongs to the confirmation.
    t.db_.Exec(c.grants);
    auto denied = t.s_.Checks->ConfirmRestaurantCompensationAsOperator(t.ctx_, t.Confirm("c-2", opened->ID));
    ASSERT_FALSE(denied) << "confirmed";
    EXPECT_TRUE(Is(denied.error(), kErrForbidden)) << denied.error().message();
    EXPECT_EQ(t.db_.Count("SELECT COUNT(*) FROM financial_operations"), 0);
    EXPECT_EQ(t.db_.Count("SELECT COUNT(*) FROM financial_compensation_commands"), 1);
  }
}

TEST_F(ExternalMoneyTest, NoCompensationOpensOverPaymentsThatDifferFromTheCheck) {
  PayCashAtRestaurant(400);
  ASSERT_TRUE(Settle(Fact("tx-1", 600)));
  // Puts the check one unit above the 400 + 600 that were captured.
  db_.Exec("UPDATE checks SET total = 1001 WHERE order_id = 'o-d'");
  // The hash is read after the change to the check, so the request is not turned away as stale
  // before the amounts are compared.
  auto opened = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-1", OrderHash()));
  ASSERT_FALSE(opened) << "opened";
  // Compares the full text because a stale hash is an invariant violation too, and the kind alone
  // would not tell the two apart.
  EXPECT_EQ(opened.error().message(), "domain invariant violation: captured payments do not match the order");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensations"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensation_commands"), 0);
}

// ---------------------------------------------------------------------------------------------
// concurrency

TEST_F(ExternalMoneyTest, ParallelReportsOfOneFactApplyItOnceAndParallelRequestsOpenOneCompensation) {
  PayCashAtRestaurant(400);
  constexpr int kThreads = 8;
  // Counters shared by the threads and therefore atomic. Results are judged after the join, on the
  // main thread.
  std::atomic<int> failures{0}, fresh{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Each thread runs its own transaction. One applies the fact and the other seven must find
        // it applied and report a replay; a lost race must not surface as an error.
        auto r = Settle(Fact("tx-1", 600));
        if (!r) {
          ++failures;
        } else if (!r->Replayed) {
          ++fresh;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fresh.load(), 1);
  // The counters show what callers were told, and the rows show what was stored: one external
  // payment and one check.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payments WHERE settlement_scope = 'external'"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM checks"), 1);

  // Read once before the threads start, so all eight requests have the same content. A hash read
  // inside a thread could already include the new compensation and turn the repeat into a
  // conflict.
  const std::string hash = OrderHash();
  // One slot per thread, written by that thread alone, so no lock is needed.
  std::vector<std::string> ids(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto r = s_.Checks->RequestFullCompensationAsOperator(ctx_, Request("c-same", hash));
        // A refused request leaves its slot empty. It then differs from the filled slots, and if
        // all were refused the counts below would be zero.
        if (r) ids[i] = r->ID;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensations"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensation_commands"), 1);
  for (const std::string& id : ids) EXPECT_EQ(id, ids.front());
}

}  // namespace norva::checkout::app::external_money_test
