// Operators on provider money, on a migrated database: the delivery order d-1 became o-d (five teas,
// 1000) through int-1. Resolutions of parked payment facts, hand-entered provider payments, refunds
// and voids, the provider commission of an externally priced order, and the settlement report.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/delivery/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/app/system_precheck_port.h"
#include "backend/sales/checkout/testing/provider_money_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/refusal.h"

namespace norva::checkout::app::operator_money_test {

using namespace ::norva::testkit;
using namespace domainerror;

// OR IGNORE makes the statement harmless where the row already exists. The tests that need a
// second restaurant run it themselves, so the others see only the seeded site.
inline constexpr char kOtherRestaurantSQL[] =
    "INSERT OR IGNORE INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't')";

// Fixture of all the tests here. GoogleTest builds a new object for each test, so each one starts
// from its own migrated database, clock and recorders, and rows or hashes left by one test can't
// reach the next. Failures are provoked by leaving something out, such as the fulfilment
// projection, or by changing rows directly through db_.
class OperatorMoneyTest : public ::testing::Test {
 public:
  // Seeds from the outside in: the site first, then its rights, then the delivery order that needs
  // the site. The fulfilment projection is deliberately not attached here, because two tests first
  // prove the refusal without it and call AttachProjection afterwards.
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Exec(kSyncProducerSQL);
    db_.Exec(test_site::SiteSeedSQL());
    // Rights of the operator whom Meta() names. Tests that want a denial run GrantSQL again with a
    // shorter list, so the last list counts and rights don't add up. Resolutions and confirmations
    // need "pos.payments.external.confirm".
    db_.Exec(GrantSQL({"pos.precheck.view", "pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual",
                       "pos.payment.refund", "pos.precheck.cancel", "pos.order.view", "pos.check.view",
                       "pos.payments.external.confirm"}));
    db_.Exec(test_site::DeliveryOrderSQL("o-d", "d-1"));
    s_.Prechecks->WithManualOrderProjectionSink(manual_);
    s_.Checks->WithManualOrderProjectionSink(manual_);
    // A provider payment reaches an order for which no test has issued a precheck. Checks gets one
    // through this port, which wraps the same Prechecks service, so s_.Prechecks must exist before
    // this line.
    s_.Checks->WithSystemPrecheckIssuer(std::make_shared<SystemPrecheckPort>(s_.Prechecks));
  }
  // The delivery fulfilment projection attached, as the runtime will once it is built.
  void AttachProjection() {
    // One recorder serves as both sinks, so order states and commissions land in the same calls
    // list, as "state:o-d:paid" and "commission:o-d:80". Its Answer decides whether either of them
    // fails.
    s_.Checks->WithSystemFinancialProjectionSink(projection_);
    s_.Checks->WithProviderCommissionProjectionSink(projection_);
  }

  // The command id is the replay key: a repeated id with the same content gives back the stored
  // result, and with other content it is refused. Reads and the cash desk helpers leave it empty.
  shared::CommandMeta Meta(const std::string& command_id = "") {
    shared::CommandMeta meta = SiteTestOperator();
    meta.CommandID = command_id;
    return meta;
  }
  // A provider fact in the delivery payment executor's role, in a transaction of its own.
  Result<ExternalSettlementResult> Settle(ExternalSettlementCommand cmd) {
    // The callback must hand on c, the transaction's context, and not ctx_, so that what the
    // settlement writes belongs to this transaction.
    return tx_->WithinTx(ctx_, [&](const Context& c) { return s_.Checks->RecordExternalSettlement(c, cmd); });
  }
  Result<ExternalSettlementResult> Reverse(ExternalCompensationCommand cmd) {
    return tx_->WithinTx(ctx_, [&](const Context& c) { return s_.Checks->RecordExternalCompensation(c, cmd); });
  }
  // A payment fact in EUR on the RUB order: parked with "currency_mismatch"; its refund and void facts
  // park as "original_payment_missing". The payment evidence's id.
  std::string ParkedInEuro(const std::string& tx, std::int64_t amount,
                           const std::vector<std::pair<std::string, std::int64_t>>& reversals) {
    ExternalSettlementCommand fact = test_site::PaymentFact(tx, amount);
    fact.Currency = "EUR";
    auto parked = Settle(fact);
    // EXPECT with an early return, since ASSERT works only in functions returning void. The
    // message after << is evaluated only on failure, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(parked) << parked.error().message();
    if (!parked) return {};
    EXPECT_EQ(parked->Evidence.ReconciliationCode.value_or(""), "currency_mismatch");
    int n = 0;
    for (const auto& [type, value] : reversals) {
      ExternalCompensationCommand r = test_site::ReversalFact(tx + "-" + std::to_string(++n), tx, value, type);
      r.Currency = "EUR";
      auto stored = Reverse(r);
      EXPECT_TRUE(stored) << stored.error().message();
    }
    return parked->Evidence.ID;
  }
  // Expects the transaction id to be unique in the table. A test that copies an evidence row must
  // therefore give the copy another transaction id.
  std::string EvidenceID(const std::string& tx) {
    return db_.Text("SELECT id FROM payment_evidence WHERE external_transaction_id = ?", {tx});
  }
  // Reads what an operator sees before deciding. The StateHash in the answer is what a resolution
  // has to quote, so it must be read after the last change to the evidence. An empty delivery
  // order leaves the order open.
  Result<EvidenceResolutionState> State(const std::string& evidence_id, const std::string& delivery = "") {
    return s_.Checks->EvidenceResolutionAsOperator(ctx_, evidence_id, delivery, Meta());
  }
  // A command that passes unless the caller breaks it. Related ids are optional because absent and
  // empty differ: apply_payment is sent without a list, while external_return_completed has to
  // name the refunds and voids.
  ResolveExternalEvidenceCommand Resolution(const std::string& command_id, const std::string& evidence_id,
                                            const std::string& state_hash,
                                            std::optional<std::vector<std::string>> related,
                                            const std::string& action = "external_return_completed") {
    ResolveExternalEvidenceCommand cmd;
    // Assigns only the CommandMeta part of the command through its base class; the command's own
    // fields are filled one by one below. The other builders do the same.
    static_cast<shared::CommandMeta&>(cmd) = Meta(command_id);
    cmd.EvidenceID = evidence_id;
    cmd.ExpectedStateHash = state_hash;
    cmd.Action = action;
    cmd.RelatedEvidenceIDs = std::move(related);
    // 200 bytes is the longest reference accepted, so each successful resolution also tests the
    // limit; 201 is refused further down.
    cmd.DocumentReference = std::string(200, 'd');
    // The blanks around the reason are intended: the stored resolution must carry it trimmed.
    cmd.Reason = "  the provider returned it  ";
    return cmd;
  }
  // Reads the order's present hash, which a confirmation or a compensation request must quote. A
  // payment changes it, so tests call this again after each step that moves money and keep the
  // older value to provoke a stale hash.
  std::string OrderHash(const std::string& delivery = "d-1") {
    auto state = s_.Checks->ExternalFinancialStateAsOperator(ctx_, delivery, Meta());
    EXPECT_TRUE(state) << state.error().message();
    return state ? state->OrderHash : std::string();
  }
  // A valid payment on o-d; the refusal tests change one field of it. The defaults pay the order's
  // whole 1000 in transaction "tx-op", to which Return() refers.
  ConfirmExternalPaymentCommand Payment(const std::string& command_id, const std::string& hash,
                                        const std::string& tx = "tx-op", std::int64_t amount = 1000) {
    ConfirmExternalPaymentCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta(command_id);
    cmd.ExpectedOrderHash = hash;
    cmd.DeliveryOrderID = "d-1";
    cmd.ProviderID = "prov";
    cmd.MerchantAccountID = "merch";
    cmd.TransactionID = tx;
    cmd.MethodCode = "card";
    cmd.Amount = amount;
    cmd.Currency = "RUB";
    // 09:50 at +03:00 is 06:50 UTC, before the fixed clock's 10:00 UTC. The offset lets a test see
    // that the time is stored in UTC.
    cmd.OccurredAt = ParseRFC3339("2024-05-01T09:50:00+03:00").value();
    cmd.Reason = " provider statement 12 ";
    return cmd;
  }
  // A refund or void of the payment that Payment() describes. It has its own transaction "tx-back"
  // and names "tx-op" as the original, so it can only succeed after a payment confirmed with the
  // default transaction id.
  ConfirmExternalCompensationCommand Return(const std::string& command_id, const std::string& hash,
                                            const std::string& type, std::int64_t amount) {
    ConfirmExternalCompensationCommand cmd;
    // The compensation command extends the payment command, so this one assignment fills the meta,
    // order, provider, amount and reason. Only the two fields that a payment lacks remain.
    static_cast<ConfirmExternalPaymentCommand&>(cmd) = Payment(command_id, hash, "tx-back", amount);
    cmd.FactType = type;
    cmd.OriginalTransactionID = "tx-op";
    return cmd;
  }
  // o-d priced by the provider with its system fulfilment.
  void ExternallyPriced(const std::string& order_id = "o-d", const std::string& delivery = "d-1") {
    // Pricing alone is not enough: a commission is read from an order together with its
    // fulfilment, and an order without one fails with kErrNotFound. A failed ASSERT here ends only
    // this helper and not the calling test, though the test is still marked as failed.
    db_.Exec(test_site::ExternalPricingSQL(order_id, delivery));
    ASSERT_TRUE(delivery::store::NewRepository(db_.db())->CreateFulfillment(
        ctx_, test_site::SystemFulfillment(order_id, delivery)));
  }
  // The default of 80 differs from the estimate of 100, so a confirmed commission can be told from
  // an estimated one. The amount is optional because 0 is a valid commission while an absent
  // amount is refused.
  ConfirmProviderCommissionCommand Commission(const std::string& command_id, const std::string& hash,
                                              std::optional<std::int64_t> amount = 80) {
    ConfirmProviderCommissionCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta(command_id);
    cmd.DeliveryOrderID = "d-1";
    cmd.ExpectedStateHash = hash;
    cmd.Amount = amount;
    cmd.Currency = "RUB";
    cmd.ProviderID = "prov";
    cmd.MerchantAccountID = "merch";
    cmd.DocumentReference = "statement 2024-05";
    // The provider's time lies a day after the fixed clock, so it can't be mistaken for
    // RecordedAt, which has to equal the clock's time.
    cmd.ConfirmedAt = ParseRFC3339("2024-05-02T08:00:00Z").value();
    cmd.Reason = "monthly statement";
    return cmd;
  }
  // Counts the outbox rows of one command type. Tests use it to show that a resolution is queued
  // once, and not again on a replay or after a refusal.
  std::int64_t Outbox(const std::string& type) {
    return db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = ?", {type});
  }

  // Must stay the first member. Members are built in the order of declaration, and the repository,
  // the transaction manager and the services below take db_.db() in their initializers; in
  // reverse, the database is destroyed last.
  MigratedDb db_;
  // Time moves only when a test sets it, which gives the rows the business day 2024-05-01 that the
  // settlement reports ask for.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo_ = posstore::NewRepository(db_.db(), test_site::Slots(db_.db()));
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  // Built from the members above it, so repo_, clock_ and tx_ have to be declared earlier. Tests
  // compare evidence ids with std::min and std::max and do not count on a particular id.
  test_site::Services s_ =
      test_site::NewServices(db_.db(), repo_, clock_, tx_, std::make_shared<idgen::SequenceGenerator>());
  std::shared_ptr<test_site::RecordingManualProjection> manual_ =
      std::make_shared<test_site::RecordingManualProjection>();
  // Created for each test but connected only by AttachProjection. Tests can thus read calls, or
  // set Answer, without the services knowing the recorder.
  std::shared_ptr<test_site::RecordingFulfillmentProjection> projection_ =
      std::make_shared<test_site::RecordingFulfillmentProjection>();
  Context ctx_ = Context::Background();
};

// ---------------------------------------------------------------------------------------------
// compensations

// A provider order has no shift, so no operation at the cash desk can compensate its check: a manager's
// cancellation of its unconfirmed check is refused as an operation without cash ownership, and the
// order's full compensation asked for afterwards is opened as usual (compensations.cpp names this).
TEST_F(OperatorMoneyTest, AProviderOrdersCheckIsCompensatedOnlyByItsCompensation) {
  // The manager is given exactly the rights a cancellation asks for, so the refusal below has to
  // come from the missing cash ownership and not from a missing permission.
  db_.Exec("UPDATE roles SET permissions_json = '{\"pos.precheck.cancel\":true,\"pos.order.cancel_unconfirmed\":true}' "
           "WHERE id = 'role-mgr'");
  auto paid = Settle(test_site::PaymentFact("tx-1", 1000));
  ASSERT_TRUE(paid) << paid.error().message();
  // Makes sure that the check is in the state the cancellation is meant for, with its print
  // unconfirmed. Otherwise the refusal could have another cause.
  ASSERT_EQ(db_.Count("SELECT COUNT(*) FROM checks WHERE order_id = 'o-d' AND print_confirmed_at IS NULL"), 1);

  CancelUnconfirmedOrderCommand cancel;
  static_cast<shared::CommandMeta&>(cancel) = Meta("cancel-1");
  cancel.OrderID = "o-d";
  cancel.ManagerPIN = "9999";
  cancel.Reason = "the receipt never printed";
  auto cancelled = s_.Checks->CancelUnconfirmedOrder(ctx_, cancel);
  ASSERT_FALSE(cancelled);
  // Compares the whole message, because the kind "invalid domain operation" covers many other
  // faults and would not prove this one.
  EXPECT_EQ(cancelled.error().message(), "invalid domain operation: restaurant compensation requires cash ownership");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations"), 0);

  RequestFullCompensationCommand request;
  static_cast<shared::CommandMeta&>(request) = Meta("comp-1");
  request.DeliveryOrderID = "d-1";
  // The hash is read after the payment and the refused cancellation. The request goes through
  // because the refusal left nothing behind that stands in its way.
  request.ExpectedOrderHash = OrderHash();
  request.Type = "refund";
  request.Reason = "the guest never got it";
  auto requested = s_.Checks->RequestFullCompensationAsOperator(ctx_, request);
  ASSERT_TRUE(requested) << requested.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_compensations"), 1);
}

// ---------------------------------------------------------------------------------------------
// evidence resolution

TEST_F(OperatorMoneyTest, APaymentReturnedInFullByARefundAndAVoidIsResolvedOnceAndReplayed) {
  // 600 refunded and 400 voided make up the 1000 exactly, as external_return_completed demands.
  // Refund and void count alike towards the sum.
  const std::string payment = ParkedInEuro("tx-p", 1000, {{"refund", 600}, {"void", 400}});
  const std::string refund = EvidenceID("tx-p-1"), voided = EvidenceID("tx-p-2");
  auto state = State(payment);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->Related.size(), 2u);
  EXPECT_EQ(state->DeliveryOrderID, "d-1");
  EXPECT_EQ(state->IntegrationID, "int-1");
  ASSERT_TRUE(state->Financial);
  EXPECT_EQ(state->Financial->OrderID, "o-d");
  EXPECT_FALSE(state->Resolution);
  EXPECT_EQ(state->StateHash.size(), 64u);
  // Naming the delivery order only narrows the read. The hash must stay the same, since it
  // describes the state and not the question.
  auto again = State(payment, "d-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->StateHash, state->StateHash);

  // The related ids in any order; the resolution lists them ascending after the payment.
  std::vector<std::string> related{std::max(refund, voided), std::min(refund, voided)};
  // The larger id goes first on purpose. The answer must list the payment and then the related ids
  // ascending, whatever order the caller chose.
  auto resolved = s_.Checks->ResolveExternalEvidenceAsOperator(ctx_, Resolution("res-1", payment, state->StateHash,
                                                                                related));
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->Action, "external_return_completed");
  EXPECT_EQ(resolved->EvidenceIDs,
            (std::vector<std::string>{payment, std::min(refund, voided), std::max(refund, voided)}));
  EXPECT_EQ(resolved->Reason, "the provider returned it");
  EXPECT_EQ(resolved->OrderID, "o-d");
  // A completed return records that the money went back at the provider. No payment is made on the
  // order, so the id stays empty.
  EXPECT_TRUE(resolved->PaymentID.empty());
  EXPECT_EQ(Outbox("ExternalEvidenceResolved"), 1);
  const std::string payload = db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = "
                                       "'ExternalEvidenceResolved'");
  EXPECT_NE(payload.find("\"facts\""), std::string::npos) << payload;
  // The stored rows keep their parked state; the evidence reads effective through the resolution.
  EXPECT_EQ(db_.Text("SELECT group_concat(application_state, ',') FROM payment_evidence"),
            "reconciliation_required,reconciliation_required,reconciliation_required");
  auto shown = State(payment);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->Resolution);
  EXPECT_EQ(shown->Resolution->ID, resolved->ID);

  // The same command again: the stored resolution (its ids ascending), no new row, also after the
  // state moved; with another reason it is refused.
  auto replay = s_.Checks->ResolveExternalEvidenceAsOperator(ctx_, Resolution("res-1", payment, state->StateHash,
                                                                              related));
  // The quoted hash is from before the resolution and no longer fits. The replay succeeds all the
  // same, so a known command id has to be recognized before the hash is compared; otherwise a
  // client that lost the first answer could not repeat its command.
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->ID, resolved->ID);
  EXPECT_EQ(Outbox("ExternalEvidenceResolved"), 1);
  ResolveExternalEvidenceCommand other = Resolution("res-1", payment, state->StateHash, related);
  // Only the reason differs. A command id stands for its whole content, so the stored result must
  // not be returned for a changed command.
  other.Reason = "another reason";
  auto refused = s_.Checks->ResolveExternalEvidenceAsOperator(ctx_, other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrDomainInvariantViolation)) << refused.error().message();
  // A resolved fact cannot be resolved again.
  auto twice = s_.Checks->ResolveExternalEvidenceAsOperator(ctx_, Resolution("res-2", payment, shown->StateHash,
                                                                             related));
  ASSERT_FALSE(twice);
  // res-2 quotes the current hash from shown, so a stale hash can't be the reason. The exact
  // message pins the refusal to the existing resolution.
  EXPECT_EQ(twice.error().message(), "domain invariant violation: evidence is already resolved");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payment_evidence_resolutions"), 1);
}

TEST_F(OperatorMoneyTest, AResolutionIsRefusedWithTheKindOfItsFault) {
  // Three parked payments: p is returned exactly (600 + 400), short_of lacks 100 (600 + 300 =
  // 900), and over has 200 too much in a single refund of 1200. Most cases below start from p, so
  // that only their own fault is left to refuse.
  const std::string p = ParkedInEuro("tx-p", 1000, {{"refund", 600}, {"void", 400}});
  const std::string short_of = ParkedInEuro("tx-q", 1000, {{"refund", 600}, {"void", 300}});
  const std::string over = ParkedInEuro("tx-s", 1000, {{"refund", 1200}});
  const std::string r1 = EvidenceID("tx-p-1"), r2 = EvidenceID("tx-p-2");
  db_.Exec(kOtherRestaurantSQL);
  const std::string columns =
      "integration_id, provider_id, merchant_account_id, fact_type, original_transaction_id, amount_minor, currency, "
      "method_code, occurred_at, received_at, business_date_local, order_id, payload_hash, source_kind, "
      "actor_employee_id, operator_reason, application_state, reconciliation_code, applied_payment_id, applied_at, "
      "created_at, updated_at, delivery_order_id";
  // Copies p into rest-2 under a new id. The transaction id becomes "tx-f", so that EvidenceID
  // still finds one row for "tx-p". All other columns are taken over, which leaves the restaurant
  // as the difference that matters.
  db_.Exec("INSERT INTO payment_evidence (id, restaurant_id, external_transaction_id, " + columns +
               ") SELECT 'ev-foreign', 'rest-2', 'tx-f', " + columns + " FROM payment_evidence WHERE id = ?",
           {p});
  // Falls back to 64 zeros if the state can't be read: a hash of the right length that matches
  // nothing, so the command still has a valid form.
  auto hash_of = [&](const std::string& id) {
    auto state = State(id);
    return state ? state->StateHash : std::string(64, '0');
  };
  std::vector<std::string> many;
  // The 101 ids run from "x-1000" to "x-1100" and are all different, so the refusal can't come
  // from a repeated id.
  for (int i = 0; i < 101; ++i) many.push_back("x-" + std::to_string(1000 + i));
  struct Case {
    const char* name;
    // A function and not a finished command, so that evidence ids and the state hash are read when
    // the case runs.
    std::function<ResolveExternalEvidenceCommand()> make;
    const ErrorKind* kind;
  };
  // The kind tells the caller what to do. Malformed input is kErrInvalidDomainOperation whatever
  // the database holds; a well-formed command that does not fit the present state, such as a wrong
  // sum or a stale hash, is kErrDomainInvariantViolation. Another restaurant's evidence is
  // kErrForbidden and an unknown id kErrNotFound.
  const Case cases[] = {
      {"600 + 300 against 1000",
       [&] { return Resolution("c", short_of, hash_of(short_of), {{EvidenceID("tx-q-1"), EvidenceID("tx-q-2")}}); },
       &kErrDomainInvariantViolation},
      {"a single 1200", [&] { return Resolution("c", over, hash_of(over), {{EvidenceID("tx-s-1")}}); },
       &kErrDomainInvariantViolation},
      {"one evidence id only", [&] { return Resolution("c", p, hash_of(p), std::nullopt); },
       &kErrInvalidDomainOperation},
      {"an empty related list", [&] { return Resolution("c", p, hash_of(p), std::vector<std::string>{}); },
       &kErrInvalidDomainOperation},
      {"a related id twice", [&] { return Resolution("c", p, hash_of(p), {{r1, r2, r1}}); },
       &kErrInvalidDomainOperation},
      {"a related id equal to the evidence", [&] { return Resolution("c", p, hash_of(p), {{r1, p}}); },
       &kErrInvalidDomainOperation},
      {"an empty related id", [&] { return Resolution("c", p, hash_of(p), {{r1, ""}}); },
       &kErrInvalidDomainOperation},
      {"101 related ids", [&] { return Resolution("c", p, hash_of(p), many); }, &kErrInvalidDomainOperation},
      {"apply_payment with a related id", [&] { return Resolution("c", p, hash_of(p), {{r1}}, "apply_payment"); },
       &kErrInvalidDomainOperation},
      {"an unknown action", [&] { return Resolution("c", p, hash_of(p), {{r1, r2}}, "forget"); },
       &kErrInvalidDomainOperation},
      {"a 201-byte document reference",
       [&] {
         auto cmd = Resolution("c", p, hash_of(p), {{r1, r2}});
         cmd.DocumentReference = std::string(201, 'd');
         return cmd;
       },
       &kErrInvalidDomainOperation},
      {"a blank document reference",
       [&] {
         auto cmd = Resolution("c", p, hash_of(p), {{r1, r2}});
         // Three blanks are not empty as text, so this case shows that a reference is judged by
         // what remains without blanks.
         cmd.DocumentReference = "   ";
         return cmd;
       },
       &kErrInvalidDomainOperation},
      {"a blank reason",
       [&] {
         auto cmd = Resolution("c", p, hash_of(p), {{r1, r2}});
         cmd.Reason = "  ";
         return cmd;
       },
       &kErrInvalidDomainOperation},
      {"a 63-character state hash", [&] { return Resolution("c", p, std::string(63, 'a'), {{r1, r2}}); },
       &kErrInvalidDomainOperation},
      {"a stale state hash", [&] { return Resolution("c", p, std::string(64, '0'), {{r1, r2}}); },
       &kErrDomainInvariantViolation},
      {"another delivery order", [&] {
         // The hash is the current one of p, which belongs to d-1. Only the delivery order is
         // wrong, and it has to be compared even when the hash fits.
         auto cmd = Resolution("c", p, hash_of(p), {{r1, r2}});
         cmd.DeliveryOrderID = "d-2";
         return cmd;
       },
       &kErrDomainInvariantViolation},
      {"another restaurant's evidence", [&] { return Resolution("c", "ev-foreign", std::string(64, '0'), {{r1, r2}}); },
       &kErrForbidden},
      {"a refund as the subject", [&] { return Resolution("c", r1, std::string(64, '0'), {{r2, p}}); },
       &kErrInvalidDomainOperation},
      {"an unknown evidence", [&] { return Resolution("c", "ev-none", std::string(64, '0'), {{r1, r2}}); },
       &kErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the command id "c". A refusal must not use up the id, or a later case would
    // meet a replay mismatch and not its own fault.
    auto result = s_.Checks->ResolveExternalEvidenceAsOperator(ctx_, c.make());
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), *c.kind)) << result.error().message();
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payment_evidence_resolutions"), 0);
  EXPECT_EQ(Outbox("ExternalEvidenceResolved"), 0);

  // Without the resolving permission; and the first case again, as it passes.
  db_.Exec(GrantSQL({"pos.order.view"}));
  // Whatever hash_of returns under the reduced rights, the answer has to be kErrForbidden and not
  // a complaint about the hash.
  auto denied = s_.Checks->ResolveExternalEvidenceAsOperator(ctx_, Resolution("c", p, hash_of(p), {{r1, r2}}));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrForbidden)) << denied.error().message();
  db_.Exec(GrantSQL({"pos.order.view", "pos.payments.external.confirm"}));
  // The same id "c" now succeeds with the payment and its two reversals. This proves both that the
  // earlier refusals stored nothing and that the base command had no hidden fault of its own.
  EXPECT_TRUE(s_.Checks->ResolveExternalEvidenceAsOperator(ctx_, Resolution("c", p, hash_of(p), {{r1, r2}})));
}

TEST_F(OperatorMoneyTest, ApplyingAParkedPaymentNeedsTheProjectionAndThenAppliesAndTellsItOnce) {
  ExternalSettlementCommand fact = test_site::PaymentFact("tx-a", 1000);
  // Amount and currency fit the order; it is the code handed in with the fact that parks it. The
  // payment can therefore be applied later without changing anything.
  fact.ReconciliationCode = "financial_snapshot_mismatch";
  auto parked = Settle(fact);
  ASSERT_TRUE(parked) << parked.error().message();
  ASSERT_EQ(parked->Evidence.State, "reconciliation_required");
  auto state = State(parked->Evidence.ID);
  ASSERT_TRUE(state) << state.error().message();
  // No projection is attached yet. Applying would close the order without the fulfilment hearing
  // of it, so the command is refused before a payment is written.
  auto refused = s_.Checks->ResolveExternalEvidenceAsOperator(
      ctx_, Resolution("apply-1", parked->Evidence.ID, state->StateHash, std::nullopt, "apply_payment"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrDomainInvariantViolation)) << refused.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payments"), 0);

  AttachProjection();
  // The identical command, with its id and hash, passes once the projection is there. The refused
  // attempt neither moved the state nor took the id.
  auto applied = s_.Checks->ResolveExternalEvidenceAsOperator(
      ctx_, Resolution("apply-1", parked->Evidence.ID, state->StateHash, std::nullopt, "apply_payment"));
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_FALSE(applied->PaymentID.empty());
  ASSERT_FALSE(applied->CheckID.empty());
  EXPECT_EQ(applied->EvidenceIDs, std::vector<std::string>{parked->Evidence.ID});
  EXPECT_EQ(projection_->calls, std::vector<std::string>{"state:o-d:paid"});
  EXPECT_EQ(db_.Text("SELECT settlement_scope || '|' || evidence_id FROM payments WHERE id = ?", {applied->PaymentID}),
            "external|" + parked->Evidence.ID);
  // The evidence row keeps what was first recorded. That it now counts as applied follows from the
  // resolution, so code that reads application_state alone would still take it for parked.
  EXPECT_EQ(db_.Text("SELECT application_state FROM payment_evidence"), "reconciliation_required");
  EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = 'o-d'"), "closed");
  // The provider reporting the same fact again now meets the applied effective evidence: a replay.
  auto reported = Settle(test_site::PaymentFact("tx-a", 1000));
  ASSERT_TRUE(reported) << reported.error().message();
  EXPECT_TRUE(reported->Replayed);
  EXPECT_EQ(reported->PaymentID, applied->PaymentID);

  // A failing projection rolls the whole application back.
  ExternalSettlementCommand second = test_site::PaymentFact("tx-b", 500, "d-2");
  db_.Exec(test_site::DeliveryOrderSQL("o-e", "d-2"));
  second.ReconciliationCode = "order_not_payable";
  auto parked_b = Settle(second);
  ASSERT_TRUE(parked_b);
  auto state_b = State(parked_b->Evidence.ID);
  ASSERT_TRUE(state_b);
  projection_->Answer = Fail(kErrDomainInvariantViolation, "projection refused");
  // Counted beforehand, because the payment of the first half is still there; the rollback is
  // proved by an unchanged number and not by zero.
  const std::int64_t payments = db_.Count("SELECT COUNT(*) FROM payments");
  auto failed = s_.Checks->ResolveExternalEvidenceAsOperator(
      ctx_, Resolution("apply-2", parked_b->Evidence.ID, state_b->StateHash, std::nullopt, "apply_payment"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payments"), payments);
  // By the time the projection answers, a precheck and a payment may already have been written.
  // Both must go together with the resolution; the one resolution counted below is that of
  // apply-1.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM prechecks WHERE order_id = 'o-e'"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payment_evidence_resolutions"), 1);
}

TEST_F(OperatorMoneyTest, AnAppliedPaymentIsNotParkedAndCannotBeAppliedAgain) {
  AttachProjection();
  // Ten teas at 200 come to 2000, so a payment of 1000 covers half the order. The second attempt
  // therefore can't be refused just because the order is already fully paid.
  db_.Exec("UPDATE order_lines SET quantity = 10, total_price = unit_price * 10 WHERE id = 'l-o-d'");
  auto applied = Settle(test_site::PaymentFact("tx-a", 1000));
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->Evidence.State, "applied");
  auto state = State(applied->Evidence.ID);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->Resolution);
  auto again = s_.Checks->ResolveExternalEvidenceAsOperator(
      ctx_, Resolution("apply-1", applied->Evidence.ID, state->StateHash, std::nullopt, "apply_payment"));
  ASSERT_FALSE(again) << "applied a second time";
  // The hash is current and the projection attached, which leaves the evidence itself as the
  // reason: apply_payment is only for parked evidence, and this one was applied directly.
  EXPECT_EQ(again.error().message(), "domain invariant violation: evidence is not parked");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payment_evidence_resolutions"), 0);
}

// ---------------------------------------------------------------------------------------------
// operator confirmations

TEST_F(OperatorMoneyTest, AnOperatorPaymentAppliesAsOperatorEvidenceReplaysAndGuardsTheOrderHash) {
  // Taken before any payment and used again below as the outdated hash.
  const std::string hash = OrderHash();
  auto confirmed = s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, Payment("conf-1", hash));
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_FALSE(confirmed->Replayed);
  EXPECT_EQ(confirmed->Evidence.State, "applied");
  EXPECT_EQ(confirmed->Evidence.SourceKind, "operator");
  EXPECT_EQ(confirmed->Evidence.OperatorReason.value_or(""), "provider statement 12");
  EXPECT_EQ(confirmed->Evidence.ActorEmployeeID.value_or(""), "emp-1");
  EXPECT_FALSE(confirmed->CheckID.empty());
  EXPECT_FALSE(confirmed->Compensation);
  // The confirmation row links the command id to the evidence it led to. Command and fact are
  // stored apart, so several commands can point to the same evidence.
  EXPECT_EQ(db_.Text("SELECT evidence_id || '|' || delivery_order_id || '|' || reason FROM "
                     "external_operator_confirmations WHERE command_id = 'conf-1'"),
            confirmed->Evidence.ID + "|d-1|provider statement 12");
  EXPECT_EQ(db_.Text("SELECT occurred_at FROM payment_evidence"), "2024-05-01T06:50:00Z");

  // The first payment has moved the order's hash, yet the old one is accepted here, because a
  // repeated command is answered from its stored result.
  auto replay = s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, Payment("conf-1", hash));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Replayed);
  EXPECT_EQ(replay->PaymentID, confirmed->PaymentID);
  EXPECT_EQ(replay->CheckID, confirmed->CheckID);
  ConfirmExternalPaymentCommand changed = Payment("conf-1", hash);
  changed.Reason = "another";
  auto mismatch = s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, changed);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), kErrDomainInvariantViolation)) << mismatch.error().message();
  // Another fact against the hash of the state before the payment.
  auto stale = s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, Payment("conf-2", hash, "tx-other", 10));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrDomainInvariantViolation)) << stale.error().message();
  // The same fact under a new command id skips the hash: the fact's replay, with its own row.
  auto same_fact = s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, Payment("conf-3", std::string(64, '0')));
  ASSERT_TRUE(same_fact) << same_fact.error().message();
  EXPECT_TRUE(same_fact->Replayed);
  // Two rows for one evidence, from conf-1 and conf-3; conf-2 was refused and left none. There is
  // still a single payment.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM external_operator_confirmations WHERE evidence_id = ?",
                      {confirmed->Evidence.ID}),
            2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payments"), 1);

  // The void of that payment: a compensation piece.
  const std::string void_hash = OrderHash();
  auto voided = s_.Checks->ConfirmExternalCompensationAsOperator(ctx_, Return("back-1", void_hash, "void", 1000));
  ASSERT_TRUE(voided) << voided.error().message();
  ASSERT_TRUE(voided->Compensation);
  // The void gives back 1000 of 1000, so the compensation is completed with this one piece.
  EXPECT_EQ(voided->Compensation->State, "completed");
  EXPECT_EQ(voided->Evidence.FactType, "void");
  auto voided_again = s_.Checks->ConfirmExternalCompensationAsOperator(ctx_, Return("back-1", void_hash, "void", 1000));
  ASSERT_TRUE(voided_again) << voided_again.error().message();
  EXPECT_TRUE(voided_again->Replayed);
  ASSERT_TRUE(voided_again->Compensation);
  // Compares the whole compensation and not just its id, so a replay may not return a changed or
  // half-filled one.
  EXPECT_EQ(*voided_again->Compensation, *voided->Compensation);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations"), 1);
}

TEST_F(OperatorMoneyTest, OperatorConfirmationsRefuseTheirFaultsBeforeWritingAnything) {
  const std::string hash = OrderHash();
  struct Case {
    const char* name;
    // Spoils one field of an otherwise valid command, which keeps the cause of each refusal clear.
    std::function<void(ConfirmExternalPaymentCommand&)> change;
    const ErrorKind* kind;
  };
  // 2^53 is 9007199254740992, from where a double no longer tells neighbouring integers apart, so
  // a JSON reader using doubles could change the amount. "ZZZ" has the form of a currency code but
  // is refused as well. "RUB " and "card " show that codes are not trimmed, unlike the reason.
  const Case cases[] = {
      {"currency usd", [](auto& c) { c.Currency = "usd"; }, &kErrInvalidDomainOperation},
      {"currency ZZZ", [](auto& c) { c.Currency = "ZZZ"; }, &kErrInvalidDomainOperation},
      {"currency with a blank", [](auto& c) { c.Currency = "RUB "; }, &kErrInvalidDomainOperation},
      {"method with a trailing space", [](auto& c) { c.MethodCode = "card "; }, &kErrInvalidDomainOperation},
      {"amount 2^53", [](auto& c) { c.Amount = 9007199254740992; }, &kErrInvalidDomainOperation},
      {"amount 0", [](auto& c) { c.Amount = 0; }, &kErrInvalidDomainOperation},
      {"blank reason", [](auto& c) { c.Reason = "   "; }, &kErrInvalidDomainOperation},
      {"1001-byte reason", [](auto& c) { c.Reason = std::string(1001, 'r'); }, &kErrInvalidDomainOperation},
      {"63-byte hash", [](auto& c) { c.ExpectedOrderHash.pop_back(); }, &kErrInvalidDomainOperation},
      {"blank command id", [](auto& c) { c.CommandID = " "; }, &kErrInvalidDomainOperation},
      {"unknown delivery order", [](auto& c) { c.DeliveryOrderID = "d-none"; }, &kErrNotFound},
      {"stale hash", [](auto& c) { c.ExpectedOrderHash = std::string(64, '0'); }, &kErrDomainInvariantViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmExternalPaymentCommand cmd = Payment("conf-x", hash);
    c.change(cmd);
    auto result = s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, cmd);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), *c.kind)) << result.error().message();
  }
  ConfirmExternalPaymentCommand blank = Payment(" ", hash);
  // The table checks only the kind; here the text is compared too, to show that a blank command id
  // is reported as a missing identity.
  EXPECT_EQ(testkit::RefusalOf(s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, blank)).message(),
            "invalid domain operation: command identity and reason are required");
  ConfirmExternalCompensationCommand long_reason = Return("back-x", hash, "refund", 100);
  long_reason.Reason = std::string(1001, 'r');
  EXPECT_TRUE(Is(testkit::RefusalOf(s_.Checks->ConfirmExternalCompensationAsOperator(ctx_, long_reason)),
                 kErrInvalidDomainOperation));
  // "gift" is neither a refund nor a void, the two types that a compensation fact is given
  // elsewhere in these tests.
  EXPECT_TRUE(Is(
      testkit::RefusalOf(s_.Checks->ConfirmExternalCompensationAsOperator(ctx_, Return("back-x", hash, "gift", 100))),
      kErrInvalidDomainOperation));

  db_.Exec(GrantSQL({"pos.order.view"}));
  // Both commands run while the list is built, before the first check, so the loop only looks at
  // finished results.
  for (auto result : {s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, Payment("conf-x", hash)),
                      s_.Checks->ConfirmExternalCompensationAsOperator(ctx_, Return("back-x", hash, "refund", 100))}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), kErrForbidden)) << result.error().message();
  }
  // Counts can't be negative, so a sum of zero proves both tables empty with one query.
  EXPECT_EQ(db_.Count("SELECT (SELECT COUNT(*) FROM payment_evidence) + (SELECT COUNT(*) FROM "
                      "external_operator_confirmations)"),
            0);
}

TEST_F(OperatorMoneyTest, AnotherRestaurantsDeliveryOrderTakesNoConfirmation) {
  ExternallyPriced();
  AttachProjection();
  // Both states are read while the order still belongs to the operator's restaurant. Their hashes
  // stay usable below, so a refusal can't be put down to an outdated one.
  const std::string hash = OrderHash();
  auto commission = s_.Checks->ProviderCommissionAsOperator(ctx_, "d-1", Meta());
  ASSERT_TRUE(commission) << commission.error().message();
  // The delivery order is bound to rest-2's order now; the states read above are otherwise current.
  db_.Exec(kOtherRestaurantSQL);
  // Changes only the row that ties the delivery order to a restaurant. The confirmations must go
  // by this binding, even though the order's own row is left alone.
  db_.Exec("UPDATE system_delivery_order_creations SET restaurant_id = 'rest-2'");
  // The refusal of a confirmation, or nothing when it went through.
  const auto refusal = [](const auto& result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> confirm;
  };
  const Case cases[] = {
      {"payment", [&] { return refusal(s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, Payment("conf-f", hash))); }},
      {"refund",
       [&] {
         return refusal(s_.Checks->ConfirmExternalCompensationAsOperator(ctx_, Return("back-f", hash, "refund", 100)));
       }},
      {"provider commission",
       [&] {
         return refusal(
             s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, Commission("pc-f", commission->StateHash)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> refused = c.confirm();
    // EXPECT and continue, so that one confirmation that wrongly goes through does not hide how
    // the others behave.
    EXPECT_TRUE(refused) << "confirmed";
    if (!refused) continue;
    EXPECT_EQ(refused->message(), "forbidden: delivery order is outside operator restaurant");
  }
  EXPECT_EQ(db_.Count("SELECT (SELECT COUNT(*) FROM payment_evidence) + (SELECT COUNT(*) FROM "
                      "external_operator_confirmations) + (SELECT COUNT(*) FROM provider_commission_confirmations) + "
                      "(SELECT COUNT(*) FROM payments)"),
            0);
  // The projection is attached and would have recorded any call, so an empty list shows that the
  // refusals come before the sinks are told.
  EXPECT_TRUE(projection_->calls.empty());
}

TEST_F(OperatorMoneyTest, ParallelRepeatsOfOneConfirmationApplyItOnceAndReplayTheRest) {
  // All threads quote this one hash. Whichever comes second finds the order already moved on and
  // must be answered as a replay, not refused for a stale hash.
  const std::string hash = OrderHash();
  constexpr int kThreads = 6;
  std::atomic<int> replayed{0}, applied{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The lambda captures by reference. hash and the counters outlive the threads because they are
    // all joined before the test returns. Results go into atomics and are checked afterwards in
    // the main thread.
    threads.emplace_back([&] {
      auto r = s_.Checks->ConfirmExternalPaymentAsOperator(ctx_, Payment("conf-par", hash));
      if (!r) {
        ++failed;
      } else if (r->Replayed) {
        ++replayed;
      } else {
        ++applied;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Exactly one of the six applies the payment and the other five replay it. A failure through a
  // busy database or a duplicate key would show up in failed.
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(replayed.load(), kThreads - 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM external_operator_confirmations"), 1);
}

TEST_F(OperatorMoneyTest, TheEvidenceListPagesNewestFirstWithResolutionsFilled) {
  const std::string payment = ParkedInEuro("tx-p", 1000, {{"refund", 600}, {"void", 400}});
  auto state = State(payment);
  ASSERT_TRUE(state);
  ASSERT_TRUE(s_.Checks->ResolveExternalEvidenceAsOperator(
      ctx_, Resolution("res-1", payment, state->StateHash, {{EvidenceID("tx-p-1"), EvidenceID("tx-p-2")}})));
  // Limit 0 does not mean no rows: all three evidences come back. Negative limits are refused
  // below.
  auto all = s_.Checks->ListExternalEvidenceAsOperator(ctx_, "", 0, 0, Meta());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  // The payment was recorded before its refund and void, so with the newest first it comes last.
  EXPECT_EQ(all->back().ID, payment);
  // One resolution covers all its evidences, so the refund and the void show it as well as the
  // payment.
  for (const ExternalEvidenceView& view : *all) EXPECT_TRUE(view.Resolution) << view.ID;
  // Limit 1 after skipping 2 of the three rows leaves just the last one, the payment.
  auto page = s_.Checks->ListExternalEvidenceAsOperator(ctx_, "d-1", 1, 2, Meta());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().ID, payment);
  auto none = s_.Checks->ListExternalEvidenceAsOperator(ctx_, "d-2", 0, 0, Meta());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The view's JSON: nulls where the row has nothing, "resolution" only when resolved.
  const json::Json view = json::Json::parse(json::EncodeText(all->back()));
  EXPECT_TRUE(view.contains("resolution"));
  // state was read before the resolution, so its evidence gives the unresolved form of the same
  // row to compare with. The missing "resolution" key differs from the fields below, which are
  // present and null.
  const json::Json bare = json::Json::parse(json::EncodeText(state->Evidence));
  EXPECT_FALSE(bare.contains("resolution"));
  EXPECT_TRUE(bare["order_id"].is_null());
  EXPECT_TRUE(bare["payment_id"].is_null());
  EXPECT_TRUE(bare["operator_reason"].is_null());
  // 101 lies above the largest page, and neither a limit nor an offset may be negative. Such
  // values are refused and not cut down to something valid.
  for (auto [limit, offset] : {std::pair<std::int64_t, std::int64_t>{101, 0}, {-1, 0}, {10, -1}}) {
    auto refused = s_.Checks->ListExternalEvidenceAsOperator(ctx_, "", limit, offset, Meta());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  }
}

// ---------------------------------------------------------------------------------------------
// provider commission

TEST_F(OperatorMoneyTest, TheProviderCommissionIsConfirmedOnceThroughTheSink) {
  ExternallyPriced();
  auto state = s_.Checks->ProviderCommissionAsOperator(ctx_, "d-1", Meta());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->OrderID, "o-d");
  EXPECT_EQ(state->DeliveryOrderID, "d-1");
  EXPECT_EQ(state->SourceConnectionID, "conn-1");
  EXPECT_EQ(state->GuestTotalMinor, 1000);
  EXPECT_EQ(state->EstimatedProviderCommissionMinor, 100);
  // Until someone confirms a commission, the estimate of 100 stands in for it.
  EXPECT_EQ(state->ProviderCommissionMinor, 100);
  // Kept to compare with the net after the confirmation.
  const std::int64_t net = state->NetAfterExtractionMinor;
  EXPECT_FALSE(state->Confirmation);

  // No sink attached: refused after every other check, amount 0 included.
  auto no_sink = s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, Commission("pc-1", state->StateHash, 0));
  ASSERT_FALSE(no_sink);
  EXPECT_TRUE(Is(no_sink.error(), kErrDomainInvariantViolation)) << no_sink.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM provider_commission_confirmations"), 0);

  AttachProjection();
  // Uses pc-1 again with 80 in place of 0. If the refused attempt had stored its id, this would
  // fail as a changed command.
  auto proof = s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, Commission("pc-1", state->StateHash));
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_EQ(proof->Amount, 80);
  EXPECT_EQ(proof->Source, "operator_verified_provider");
  EXPECT_EQ(proof->RecordedAt, clock_->Now());
  EXPECT_EQ(projection_->calls, std::vector<std::string>{"commission:o-d:80"});
  auto confirmed = s_.Checks->ProviderCommissionAsOperator(ctx_, "d-1", Meta());
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->ProviderCommissionMinor, 80);
  // The commission falls from the estimated 100 to 80, so the 20 saved are added to the net.
  EXPECT_EQ(confirmed->NetAfterExtractionMinor, net + 20);
  ASSERT_TRUE(confirmed->Confirmation);
  EXPECT_EQ(*confirmed->Confirmation, *proof);
  EXPECT_NE(confirmed->StateHash, state->StateHash);

  // Quotes the hash from before the confirmation, which has changed since. The repeat is
  // recognized by its id and returns the stored proof, equal in every field.
  auto replay = s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, Commission("pc-1", state->StateHash));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(*replay, *proof);
  ConfirmProviderCommissionCommand changed = Commission("pc-1", state->StateHash);
  changed.Reason = "another statement";
  auto mismatch = s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, changed);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), kErrDomainInvariantViolation)) << mismatch.error().message();
  // A new id with the current hash has no fault but the existing confirmation: a commission is
  // confirmed once and can't be replaced this way.
  auto second = s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, Commission("pc-2", confirmed->StateHash));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrDomainInvariantViolation)) << second.error().message();
  // The replay, the changed command and the second confirmation have all run by now, and the sink
  // still knows only the first call.
  EXPECT_EQ(projection_->calls.size(), 1u);
}

TEST_F(OperatorMoneyTest, ACommissionConfirmationRefusesItsFaults) {
  ExternallyPriced();
  // Attached from the start, so that a missing sink can't be the reason for any of the refusals
  // below.
  AttachProjection();
  auto state = s_.Checks->ProviderCommissionAsOperator(ctx_, "d-1", Meta());
  ASSERT_TRUE(state) << state.error().message();
  struct Case {
    const char* name;
    std::function<void(ConfirmProviderCommissionCommand&)> change;
    const ErrorKind* kind;
  };
  // "EUR" is a valid currency and so passes the check of form; it fails only against the order's
  // RUB and is therefore an invariant violation. An absent amount and a default Time{} count as
  // missing input.
  const Case cases[] = {
      {"negative amount", [](auto& c) { c.Amount = -1; }, &kErrInvalidDomainOperation},
      {"absent amount", [](auto& c) { c.Amount.reset(); }, &kErrInvalidDomainOperation},
      {"amount 2^53", [](auto& c) { c.Amount = 9007199254740992; }, &kErrInvalidDomainOperation},
      {"201-byte document", [](auto& c) { c.DocumentReference = std::string(201, 'd'); }, &kErrInvalidDomainOperation},
      {"blank provider", [](auto& c) { c.ProviderID = " "; }, &kErrInvalidDomainOperation},
      {"no confirmed time", [](auto& c) { c.ConfirmedAt = Time{}; }, &kErrInvalidDomainOperation},
      {"blank reason", [](auto& c) { c.Reason = " "; }, &kErrInvalidDomainOperation},
      {"63-byte hash", [](auto& c) { c.ExpectedStateHash.pop_back(); }, &kErrInvalidDomainOperation},
      {"stale hash", [](auto& c) { c.ExpectedStateHash = std::string(64, '0'); }, &kErrDomainInvariantViolation},
      {"another currency", [](auto& c) { c.Currency = "EUR"; }, &kErrDomainInvariantViolation},
      {"unknown delivery order", [](auto& c) { c.DeliveryOrderID = "d-none"; }, &kErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmProviderCommissionCommand cmd = Commission("pc-x", state->StateHash);
    c.change(cmd);
    auto result = s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, cmd);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), *c.kind)) << result.error().message();
  }
  // A failing sink rolls the confirmation back.
  projection_->Answer = Fail(kErrDomainInvariantViolation, "projection refused");
  EXPECT_FALSE(s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, Commission("pc-y", state->StateHash)));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM provider_commission_confirmations"), 0);
  // The recorder keeps its Answer until it is set again, so without this line the valid
  // confirmation below would fail too.
  projection_->Answer = Ok();
  // A 200-byte document reference passes.
  ConfirmProviderCommissionCommand long_reference = Commission("pc-z", state->StateHash);
  long_reference.DocumentReference = std::string(200, 'd');
  EXPECT_TRUE(s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, long_reference));

  db_.Exec(GrantSQL({"pos.order.view"}));
  // The commission is confirmed by now, so this command would be refused in any case.
  // kErrForbidden shows that the missing right is what the operator is told.
  auto denied = s_.Checks->ConfirmProviderCommissionAsOperator(ctx_, Commission("pc-w", state->StateHash));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrForbidden));
}

TEST_F(OperatorMoneyTest, TheCommissionListPagesExternallyPricedOrdersAndRefusesItsLimits) {
  ExternallyPriced();
  db_.Exec(test_site::DeliveryOrderSQL("o-e", "d-2"));
  ExternallyPriced("o-e", "d-2");
  // 200 is the largest limit accepted; 201 is refused below.
  auto all = s_.Checks->ListProviderCommissionsAsOperator(ctx_, 200, 0, Meta());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].OrderID, "o-d");
  EXPECT_EQ((*all)[1].OrderID, "o-e");
  // An offset equal to the number of rows is past the end and gives an empty page, not an error.
  auto past = s_.Checks->ListProviderCommissionsAsOperator(ctx_, 20, 2, Meta());
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  // Unlike the evidence list, this one refuses limit 0, so a caller has to state the page size.
  for (auto [limit, offset] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {201, 0}, {-1, 0}, {20, -1}}) {
    auto refused = s_.Checks->ListProviderCommissionsAsOperator(ctx_, limit, offset, Meta());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  }
  // An externally priced order without a fulfilment fails the page that holds it.
  db_.Exec(test_site::DeliveryOrderSQL("o-f", "d-3"));
  // Copies the pricing of o-d but creates no fulfilment, which ExternallyPriced would have done.
  // The list then picks the order up and can't work out its commission.
  db_.Exec("UPDATE orders SET external_pricing_json = (SELECT external_pricing_json FROM orders WHERE id = 'o-d') "
           "WHERE id = 'o-f'");
  // The whole page fails, and the two sound orders are not returned without the broken one. An
  // incomplete list would look like a complete one.
  auto broken = s_.Checks->ListProviderCommissionsAsOperator(ctx_, 20, 0, Meta());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), kErrNotFound)) << broken.error().message();
}

// ---------------------------------------------------------------------------------------------
// settlement report

class SettlementReportTest : public OperatorMoneyTest {
 public:
  // The blank argument is where a later test passes "rest-1". Left empty, the report covers the
  // operator's own restaurant.
  Result<SettlementReport> Report(const std::string& from, const std::string& to) {
    return s_.Checks->SettlementReportAsOperator(ctx_, "", from, to, Meta());
  }
  // o-1 (five teas, 1000) paid 600 by card and 400 in cash: its check.
  std::string PaidSplit() {
    db_.Exec(test_site::TeaLineSQL("o-1", "l-1", 5));
    precheck::IssuePrecheckCommand issue;
    static_cast<shared::CommandMeta&>(issue) = Meta();
    issue.OrderID = "o-1";
    auto issued = s_.Prechecks->IssuePrecheck(ctx_, issue);
    EXPECT_TRUE(issued) << issued.error().message();
    if (!issued) return {};
    // Neither payment covers the 1000 alone; 600 and 400 do together. The check is therefore
    // looked up only after both have been captured.
    for (auto [method, amount] : {std::pair<const char*, std::int64_t>{"card", 600}, {"cash", 400}}) {
      CapturePaymentCommand pay;
      static_cast<shared::CommandMeta&>(pay) = Meta();
      pay.PrecheckID = issued->ID;
      pay.Method = method;
      pay.Amount = amount;
      pay.Currency = "RUB";
      auto paid = s_.Checks->CapturePayment(ctx_, pay);
      EXPECT_TRUE(paid) << paid.error().message();
    }
    return db_.Text("SELECT id FROM checks WHERE order_id = 'o-1'");
  }
  // Names the check but no amount, so the cancellation or refund takes back the whole of it, split
  // over its payments.
  FinancialOperationCommand Correction(const std::string& check_id) {
    FinancialOperationCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.CheckID = check_id;
    cmd.Reason = "wrong dish";
    return cmd;
  }
  // Writes each total as scope/method/currency:captured,refunded,voided,net; so that a test can
  // compare the report as one text. The order of the rows is kept, which means the tests also fix
  // the sorting.
  static std::string Rows(const SettlementReport& report) {
    std::string out;
    for (const SettlementTotal& t : report.Settlements) {
      out += t.SettlementScope + "/" + t.Method + "/" + t.Currency + ":" + std::to_string(t.CapturedMinor) + "," +
             std::to_string(t.RefundedMinor) + "," + std::to_string(t.VoidedMinor) + "," +
             std::to_string(t.NetMinor) + ";";
    }
    return out;
  }
};

TEST_F(SettlementReportTest, ACancelledSplitCheckNetsZeroPerMethodAndSellsOnce) {
  const std::string check = PaidSplit();
  ASSERT_TRUE(s_.Checks->RecordCancellation(ctx_, Correction(check)));
  auto report = Report("2024-05-01", "2024-05-01");
  ASSERT_TRUE(report) << report.error().message();
  // Two payments on one check are one sale of 1000. The cancellation does not take the sale out of
  // the count; it shows only in the settlement rows.
  EXPECT_EQ(report->Sales, (std::vector<SalesTotal>{{"RUB", 1, 1000}}));
  // A cancellation goes into the voided column: 600 - 0 - 600 = 0 for the card and 400 - 0 - 400 =
  // 0 for cash.
  EXPECT_EQ(Rows(*report), "restaurant/card/RUB:600,0,600,0;restaurant/cash/RUB:400,0,400,0;");
  EXPECT_EQ(report->PendingCompensationsCount, 0);
}

TEST_F(SettlementReportTest, ARefundCountsOnItsOwnBusinessDay) {
  const std::string check = PaidSplit();
  // Closes the shift of May 1, opens one with the business date May 2 and moves the cash session
  // to it. The later assertion on BusinessDateLocal confirms that the refund lands on the new day.
  db_.Exec("UPDATE shifts SET status = 'closed' WHERE id = 'sh-1';"
           "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
           "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-2', 'rest-1', 'node-1', 'emp-mgr', "
           "'open', '2024-05-02', 't', 0, 't', 't');"
           "UPDATE cash_sessions SET shift_id = 'sh-2' WHERE id = 'cs-1'");
  clock_->Set(ParseRFC3339("2024-05-02T10:00:00Z").value());
  auto refunded = s_.Checks->RecordRefund(ctx_, Correction(check));
  ASSERT_TRUE(refunded) << refunded.error().message();
  ASSERT_EQ(refunded->BusinessDateLocal, "2024-05-02");
  auto first = Report("2024-05-01", "2024-05-01");
  ASSERT_TRUE(first);
  // The first day still shows its full net after the refund, so a report for a past day does not
  // change later.
  EXPECT_EQ(Rows(*first), "restaurant/card/RUB:600,0,0,600;restaurant/cash/RUB:400,0,0,400;");
  auto second = Report("2024-05-02", "2024-05-02");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Sales.empty());
  // Nothing was captured on the second day, so the net is 0 - 600 = -600 and 0 - 400 = -400.
  // Negative totals are valid and must not be cut to zero.
  EXPECT_EQ(Rows(*second), "restaurant/card/RUB:0,600,0,-600;restaurant/cash/RUB:0,400,0,-400;");
  auto both = Report("2024-05-01", "2024-05-02");
  ASSERT_TRUE(both);
  // Over both days the two sides meet, 600 - 600 = 0, and each method has one row, not one per
  // day.
  EXPECT_EQ(Rows(*both), "restaurant/card/RUB:600,600,0,0;restaurant/cash/RUB:400,400,0,0;");
}

TEST_F(SettlementReportTest, ProviderMoneyCountsByScopeAndAnotherRestaurantSeesNone) {
  // A provider payment applied (external capture) on o-e and a parked one on o-d returned in full.
  db_.Exec(test_site::DeliveryOrderSQL("o-e", "d-2"));
  ASSERT_TRUE(Settle(test_site::PaymentFact("tx-1", 1000, "d-2")));
  const std::string payment = ParkedInEuro("tx-p", 1000, {{"refund", 600}, {"void", 400}});
  auto state = State(payment);
  ASSERT_TRUE(state);
  ASSERT_TRUE(s_.Checks->ResolveExternalEvidenceAsOperator(
      ctx_, Resolution("res-1", payment, state->StateHash, {{EvidenceID("tx-p-1"), EvidenceID("tx-p-2")}})));
  // A compensation still pending.
  RequestFullCompensationCommand request;
  static_cast<shared::CommandMeta&>(request) = Meta("comp-1");
  request.DeliveryOrderID = "d-2";
  // The hash belongs to d-2, whose payment was applied above; that of d-1 would not fit.
  request.ExpectedOrderHash = OrderHash("d-2");
  request.Type = "refund";
  request.Reason = "late";
  ASSERT_TRUE(s_.Checks->RequestFullCompensationAsOperator(ctx_, request));

  auto report = Report("2024-05-01", "2024-05-01");
  ASSERT_TRUE(report) << report.error().message();
  // Only the applied payment on o-e made a check. The EUR payment was returned without being
  // applied and adds no sale, though its money shows in the rows.
  EXPECT_EQ(report->Sales, (std::vector<SalesTotal>{{"RUB", 1, 1000}}));
  // The resolved return counts in full: 1000 captured, 600 refunded, 400 voided, net 0. In the RUB
  // row the requested compensation changes nothing yet and appears only in the pending count.
  EXPECT_EQ(Rows(*report), "external/card/EUR:1000,600,400,0;external/card/RUB:1000,0,0,1000;");
  EXPECT_EQ(report->PendingCompensationsCount, 1);
  // Fixes the names, types and sorted order of the keys as clients receive them. Index 0 is the
  // EUR row because EUR sorts before RUB.
  EXPECT_EQ(json::Json::parse(json::EncodeText(*report))["settlements"][0].dump(),
            R"({"captured_minor":1000,"currency":"EUR","method":"card","net_minor":0,"refunded_minor":600,)"
            R"("settlement_scope":"external","voided_minor":400})");

  // An operator of another restaurant sees none of it.
  db_.Exec(kOtherRestaurantSQL);
  // The employee of rest-2 gets a role and an active session of her own, so that the request is
  // accepted and the empty report can only come from the restaurant.
  db_.Exec("INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
           "VALUES ('emp-2', 'rest-2', 'role-1', 'Olga', '', 1, 't', 't');"
           "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
           "status, started_at, last_seen_at, created_at, updated_at, process_epoch) VALUES ('sess-2', 'rest-2', "
           "'node-1', 'node-1', 'pos-2', 'emp-2', 'active', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', "
           "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', 'epoch-1')");
  shared::CommandMeta other_operator = Meta();
  // Employee, session and client device have to agree with the session row just inserted, so all
  // three are replaced together.
  other_operator.ActorEmployeeID = "emp-2";
  other_operator.SessionID = "sess-2";
  other_operator.ClientDeviceID = "pos-2";
  // Asks for rest-1 by name and still gets nothing: the operator's own restaurant limits the
  // report, and the answer is an empty report, not an error.
  auto other = s_.Checks->SettlementReportAsOperator(ctx_, "rest-1", "2024-05-01", "2024-05-01", other_operator);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, SettlementReport{});
}

TEST_F(SettlementReportTest, TheRangeIsOneToThreeHundredSixtySixDaysOfValidDates) {
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  };
  // Both ends count. 2023-01-01 to 2024-01-01 is 365 + 1 = 366 days and just fits; 2024 is a leap
  // year, so 2024-01-01 to 2025-01-01 is 366 + 1 = 367 and fails. February 30 does not exist, and
  // dates with a leading blank or without padding zeros are refused, not repaired.
  const Case cases[] = {
      {"2023-01-01", "2024-01-01", true},  {"2024-01-01", "2025-01-01", false}, {"2024-05-02", "2024-05-01", false},
      {"2024-05-01", "2024-05-01", true},  {"2024-05-01", "", false},           {"2024-02-30", "2024-03-01", false},
      {" 2024-05-01", "2024-05-01", false}, {"2024-5-1", "2024-05-01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ".." + c.to);
    auto report = Report(c.from, c.to);
    EXPECT_EQ(report.has_value(), c.ok);
    if (!report) {
      // All faults of the range share this bare message, so a caller can't tell from it which of
      // the two dates was wrong.
      EXPECT_EQ(report.error().message(), "invalid domain operation");
    }
  }
  // The right to see checks alone does not open the settlement report.
  db_.Exec(GrantSQL({"pos.check.view"}));
  auto denied = Report("2024-05-01", "2024-05-01");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrForbidden));
}

}  // namespace norva::checkout::app::operator_money_test
