// Provider money end to end: the real runtime over a paired site where the delivery order d-1 became
// the local order o-d (1000). In the delivery payment executor's role, the test hands provider facts to
// the checkout service over the runtime's own database file, inside a transaction of its own: 400 is
// paid in cash at the restaurant, a provider payment of 600 completes the order. Over HTTP the operator
// reads the external financial state, requests the full refund against its hash and gives back the
// restaurant's part after the provider refunded its own. Operators confirm provider payments and voids
// by hand, resolve parked facts, read provider commissions and the settlement report. A child process
// killed in the middle of an application, or of an operator's confirmation, leaves nothing of it, and
// the retry applies once.

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "backend/delivery/store/repository.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/sales/checkout/app/system_precheck_port.h"
#include "backend/sales/checkout/testing/provider_money_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::provider_money_e2e_test {

using namespace checkout;
using checkout::test_site::PaymentFact;
using checkout::test_site::ReversalFact;

// The checkout services of the delivery payment executor over a database file.
struct Executor {
  // The fields are already built from their initialisers when this body runs, so it only has to
  // connect the services with one another.
  explicit Executor(std::shared_ptr<sqldb::Db> opened) : db(std::move(opened)) {
    // Both services report to the same recording object, so a test that hooks projection->OnClose
    // catches a close whichever of the two reports it.
    s.Prechecks->WithManualOrderProjectionSink(projection);
    s.Checks->WithManualOrderProjectionSink(projection);
    // A provider fact can arrive for an order nobody has issued a precheck for, such as d-2 in the
    // tests below, where PayCash never ran. Through this port Checks can ask Prechecks for one.
    s.Checks->WithSystemPrecheckIssuer(std::make_shared<app::SystemPrecheckPort>(s.Prechecks));
  }
  Result<app::ExternalSettlementResult> Settle(const app::ExternalSettlementCommand& cmd) {
    // The service gets c, the context WithinTx hands in, and not the outer ctx, so that its writes
    // belong to this transaction and commit or vanish together.
    return tx->WithinTx(ctx, [&](const Context& c) { return s.Checks->RecordExternalSettlement(c, cmd); });
  }
  // The counterpart of Settle for money going back, refunds and voids alike, with the same
  // transaction rule.
  Result<app::ExternalSettlementResult> Reverse(const app::ExternalCompensationCommand& cmd) {
    return tx->WithinTx(ctx, [&](const Context& c) { return s.Checks->RecordExternalCompensation(c, cmd); });
  }
  // The order's system precheck and a cash payment on it at the restaurant (cs-1), by the site's operator.
  Status PayCash(const std::string& order_id, std::int64_t amount) {
    // The id is derived from the order, "issue-o-d" for o-d, so issues for two orders never share
    // a command id, while a second call for the same order repeats the first one's.
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.CommandID = "issue-" + order_id;
    // The payment needs the issued precheck's id, so a failure here ends the method before any
    // money is captured. Unlike Settle, both steps are called without a transaction around them.
    NORVA_TRY(Precheck issued, s.Prechecks->IssueSystemPrecheck(ctx, meta, order_id));
    app::CapturePaymentCommand pay;
    // Assigning through the base reference fills in the operator's identity and leaves the
    // payment's own fields to be set below.
    static_cast<shared::CommandMeta&>(pay) = testkit::SiteTestOperator();
    pay.PrecheckID = issued.ID;
    pay.Method = "cash";
    pay.Amount = amount;
    pay.Currency = "RUB";
    NORVA_TRY_VOID(s.Checks->CapturePayment(ctx, pay));
    return Ok();
  }

  // The order of the fields matters: C++ initialises them from top to bottom, and repo, tx and s
  // read the fields above them. Moving db or clock below a field that uses it would hand over an
  // object not yet built.
  std::shared_ptr<sqldb::Db> db;
  Context ctx = Context::Background();
  // Time stands still at 10:00 on 2024-05-01, which keeps dates in the assertions fixed.
  // ConfirmationOf places its payment ten minutes earlier.
  std::shared_ptr<clock::FixedClock> clock =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo = posstore::NewRepository(db, test_site::Slots(db));
  std::shared_ptr<tx::Manager> tx = std::make_shared<sqlite::TxManager>(db);
  // The services share repo and tx with this struct, so the transaction Settle opens is managed by
  // the same object the services were given.
  test_site::Services s = test_site::NewServices(db, repo, clock, tx, std::make_shared<idgen::UUIDGenerator>());
  // Held here as well as by the services, so that the crash tests can set its OnClose hook after
  // construction.
  std::shared_ptr<test_site::RecordingManualProjection> projection =
      std::make_shared<test_site::RecordingManualProjection>();
};

// emp-1's confirmation of a provider payment of 1000 on d-1 (command "conf-k").
inline app::ConfirmExternalPaymentCommand ConfirmationOf(const std::string& hash) {
  app::ConfirmExternalPaymentCommand cmd;
  // The whole base part is assigned first; done after the next line, it would overwrite "conf-k".
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.CommandID = "conf-k";
  // The one value that varies, since the order's hash is known only at run time. Two calls with
  // the same hash build the same command, which is what the retry and the replay in the crash test
  // depend on.
  cmd.ExpectedOrderHash = hash;
  cmd.DeliveryOrderID = "d-1";
  cmd.ProviderID = "prov";
  cmd.MerchantAccountID = "merch";
  cmd.TransactionID = "tx-k";
  cmd.MethodCode = "card";
  cmd.Amount = 1000;
  cmd.Currency = "RUB";
  cmd.OccurredAt = ParseRFC3339("2024-05-01T09:50:00Z").value();
  cmd.Reason = "provider statement";
  return cmd;
}

inline std::string SiteSQL() {
  // The order of the statements counts. The employee's UPDATE has to follow the seed that brings
  // in emp-1, because an UPDATE that matches no row does nothing and reports no error.
  return std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + test_site::SiteSeedSQL() +
         test_site::DeliveryOrderSQL("o-d", "d-1") + test_site::DeliveryOrderSQL("o-e", "d-2") +
         "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';" +
         testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual", "pos.payment.refund",
                            "pos.order.view"}) +
         ";";
}

// Two ways into one database: HTTP requests go to the running runtime as the logged-in operator,
// while executor_ calls the checkout services directly in the test process. A test usually moves
// money through executor_ and then reads or acts on it over HTTP.
class ProviderMoneyEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(SiteSQL(), R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 0)");
    session_ = Login();
    ASSERT_FALSE(session_.empty());
    // A second handle on the file the runtime already uses, so what the executor commits is what
    // the routes read. It comes after StartSeeded because Executor expects the schema and the
    // seeded orders to be there.
    auto opened = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(opened) << opened.error().message();
    executor_ = std::make_unique<Executor>(*opened);
  }
  void TearDown() override {
    // executor_ is null when SetUp stopped at a failed assertion. The test's own handle is closed
    // before the fixture is taken down.
    if (executor_) (void)executor_->db->Close();
    BackendTest::TearDown();
  }
  // Hands back the raw response, for tests that check a refusal's status and headers. The session
  // is a parameter so that a test can send one the runtime does not know.
  httplib::Result Post(const std::string& path, const std::string& body, const std::string& session) {
    return Client().Post(("/api/v1" + path).c_str(), Operator(session), body, "application/json");
  }
  // For requests whose JSON answer the test goes on to use. No response gives a null value and a
  // body that is not JSON gives a discarded one, neither throwing, so callers check is_object()
  // where they depend on the shape. EXPECT is used because ASSERT cannot leave a function that
  // returns a value.
  nlohmann::json PostAs(const std::string& path, const std::string& body, int status) {
    auto r = Post(path, body, session_);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << body << " → " << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // The answer's order_hash is what a compensation or confirmation must quote as
  // expected_order_hash. It has to be read again after the order's money changes, or the request
  // is refused as stale.
  nlohmann::json FinancialState(const std::string& delivery = "d-1") {
    auto r = Client().Get(("/api/v1/delivery/orders/" + delivery + "/financial-state").c_str(), Operator(session_));
    return Body(r, 200);
  }
  std::string session_;
  std::unique_ptr<Executor> executor_;
};

TEST_F(ProviderMoneyEndToEndTest, ProviderFactsSettleTheOrderAndTheOperatorCompensatesItInFull) {
  // The cash comes first and leaves 600 of 1000 open, so the provider's 600 below completes the
  // order exactly.
  ASSERT_TRUE(executor_->PayCash("o-d", 400));
  auto applied = executor_->Settle(PaymentFact("tx-1", 600));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Evidence.State, "applied");
  // The payment row carries the id of the evidence it came from, which ties money on the order to
  // the provider's fact.
  EXPECT_EQ(TextDb("SELECT settlement_scope || '|' || evidence_id FROM payments WHERE id = ?", {applied->PaymentID}),
            "external|" + applied->Evidence.ID);
  // With cash from the desk in it, the check takes a restaurant number and belongs to cash session
  // cs-1. The order d-2 below, paid by the provider alone, is numbered externally instead.
  EXPECT_EQ(TextDb("SELECT numbering_scope || '|' || cash_session_id FROM checks WHERE id = ?", {applied->CheckID}),
            "restaurant|cs-1");
  // Counted before the replay, so the comparison holds whatever number of rows the steps above
  // have written.
  const std::int64_t evidence_rows = CountDb("SELECT COUNT(*) FROM payment_evidence");
  auto replay = executor_->Settle(PaymentFact("tx-1", 600));
  ASSERT_TRUE(replay) << replay.error().message();
  // The same fact again succeeds rather than failing as a duplicate: it is marked as replayed and
  // names the payment and check of the first application.
  EXPECT_TRUE(replay->Replayed);
  EXPECT_EQ(replay->PaymentID, applied->PaymentID);
  EXPECT_EQ(replay->CheckID, applied->CheckID);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM payment_evidence"), evidence_rows);

  // A provider-only order: external numbering, the first of the evidence's business day.
  auto alone = executor_->Settle(PaymentFact("tx-2", 1000, "d-2"));
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(TextDb("SELECT numbering_scope || '|' || external_sequence || '|' || business_date_local FROM checks "
                   "WHERE id = ?",
                   {alone->CheckID}),
            "external|1|2024-05-01");
  // A fact before its order waits, and applies on the same row once the order exists.
  auto early = executor_->Settle(PaymentFact("tx-3", 1000, "d-3"));
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->Evidence.State, "pending_order");
  ExecDb(test_site::DeliveryOrderSQL("o-f", "d-3"));
  auto late = executor_->Settle(PaymentFact("tx-3", 1000, "d-3"));
  ASSERT_TRUE(late) << late.error().message();
  // The same evidence id shows that the waiting row moved from pending_order to applied, and that
  // no second row was made for tx-3.
  EXPECT_EQ(late->Evidence.ID, early->Evidence.ID);
  EXPECT_EQ(late->Evidence.State, "applied");

  // Over HTTP on the first order.
  nlohmann::json state = FinancialState();
  ASSERT_TRUE(state.is_object());
  const std::string hash = state["order_hash"];
  EXPECT_EQ(hash.size(), 64u);
  // The 400 in cash and the provider's 600 together.
  EXPECT_EQ(state["paid_minor"], 1000);
  EXPECT_FALSE(state.contains("compensation"));
  nlohmann::json opened = PostAs("/delivery/orders/d-1/compensations",
                                 R"({"command_id":"comp-1","expected_order_hash":")" + hash +
                                     R"(","operation_type":"refund","reason":"the guest never got it"})",
                                 201);
  EXPECT_EQ(opened["state"], "pending");
  // The refund of 1000 is split by who took the money: 400 to be returned at the restaurant, 600
  // by the provider. The compensation stays pending until both parts are back.
  EXPECT_EQ(opened["restaurant_remaining_minor"], 400);
  EXPECT_EQ(opened["external_remaining_minor"], 600);
  const std::string compensation_id = opened["id"];

  // Returns the external 600 in full. The state is still pending afterwards because the
  // restaurant's 400 has not been given back.
  auto refunded = executor_->Reverse(ReversalFact("tx-r", "tx-1", 600));
  ASSERT_TRUE(refunded) << refunded.error().message();
  EXPECT_EQ(refunded->Evidence.State, "applied");
  EXPECT_EQ(refunded->Compensation->State, "pending");

  const std::string confirm = "/delivery/compensations/" + compensation_id + "/confirm-restaurant";
  // The body's identity is not the request's: the request's headers act.
  nlohmann::json done = PostAs(confirm,
                               R"({"command_id":"comp-2","reason":"cash back at the desk","actor_employee_id":)"
                               R"("emp-mgr","session_id":"sess-other","compensation_id":"other"})",
                               201);
  // The restaurant's 400 was the last open part, so this confirmation completes the compensation
  // and reopens the sale as a new order, whose id is in the answer.
  EXPECT_EQ(done["state"], "completed");
  ASSERT_TRUE(done.contains("reopened_order_id"));
  EXPECT_EQ(TextDb("SELECT purpose FROM orders WHERE id = ?", {done["reopened_order_id"].get<std::string>()}),
            "compensation_reopen");
  // The operator behind the request's session is recorded, although the body named emp-mgr.
  EXPECT_EQ(TextDb("SELECT created_by_employee_id FROM financial_operations WHERE settlement_scope = 'restaurant'"),
            "emp-1");
  // One for the provider's 600 and one for the restaurant's 400.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'RefundRecorded'"), 2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderCreated' AND aggregate_id = ?",
                    {done["reopened_order_id"].get<std::string>()}),
            1);
  // The repeat leaves out the foreign identity fields and still gets the first answer word for
  // word, so those fields play no part in recognising the command. The count below stays at two
  // operations, one per part.
  nlohmann::json again = PostAs(confirm, R"({"command_id":"comp-2","reason":"cash back at the desk"})", 201);
  EXPECT_EQ(again, done);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_operations"), 2);
}

TEST_F(ProviderMoneyEndToEndTest, CompensationRequestsAreRefusedWithTheirStatus) {
  // The order is fully paid first, so that a refund would be possible and each refusal below comes
  // from the request itself.
  ASSERT_TRUE(executor_->PayCash("o-d", 400));
  ASSERT_TRUE(executor_->Settle(PaymentFact("tx-1", 600)));
  const std::string hash = FinancialState()["order_hash"];
  // Builds the request by joining text, with no escaping, so the values must not contain quotes or
  // backslashes. What goes into extra lands just before the closing brace and has to begin with a
  // comma.
  auto body = [&](const std::string& command, const std::string& h, const std::string& type,
                  const std::string& reason, const std::string& extra = "") {
    return R"({"command_id":")" + command + R"(","expected_order_hash":")" + h + R"(","operation_type":")" + type +
           R"(","reason":")" + reason + "\"" + extra + "}";
  };
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string session;
    int status;
    // Null where the test checks the status alone and not the X-Error-Code header.
    const char* code;
  };
  const std::string ok_path = "/delivery/orders/d-1/compensations";
  // Apart from the last case, which uses another route, each one changes a single thing in a good
  // request, so its status can be put down to that change. A hash of the right length that is not
  // the order's is a conflict, 409, while one a byte short is malformed, 400. They can share the
  // id c-1 because none of them is accepted.
  const Case cases[] = {
      {"stale hash", ok_path, body("c-1", std::string(64, '0'), "refund", "late"), session_, 409, "CONFLICT"},
      {"63-byte hash", ok_path, body("c-1", hash.substr(1), "refund", "late"), session_, 400, nullptr},
      {"empty reason", ok_path, body("c-1", hash, "refund", ""), session_, 400, nullptr},
      {"1001-byte reason", ok_path, body("c-1", hash, "refund", std::string(1001, 'r')), session_, 400, nullptr},
      {"unknown type", ok_path, body("c-1", hash, "x", "late"), session_, 400, nullptr},
      {"blank command id", ok_path, body(" ", hash, "refund", "late"), session_, 400, nullptr},
      {"unknown body key", ok_path, body("c-1", hash, "refund", "late", R"(,"amount":1)"), session_, 400, nullptr},
      {"unknown delivery order", "/delivery/orders/d-none/compensations", body("c-1", hash, "refund", "late"),
       session_, 404, nullptr},
      {"no session", ok_path, body("c-1", hash, "refund", "late"), "sess-none", 401, nullptr},
      {"unknown compensation", "/delivery/compensations/none/confirm-restaurant",
       R"({"command_id":"c-1","reason":"late"})", session_, 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.path, c.body, c.session);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.code) {
      EXPECT_EQ(r->get_header_value("X-Error-Code"), c.code);
    }
  }
  // A refusal must leave no half-opened compensation behind.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_compensations"), 0);

  // Kept for the end because it takes the refund permission away from the operator. The request
  // that follows is otherwise a good one, with the order's real hash, so the 403 comes from the
  // missing permission.
  ExecDb(testkit::GrantSQL({"pos.order.view"}));
  auto denied = Post(ok_path, body("c-1", hash, "refund", "late"), session_);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->get_header_value("X-Error-Code"), "PERMISSION_DENIED");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_compensations"), 0);
}

// ---------------------------------------------------------------------------------------------
// operators settle provider money over HTTP

inline const std::string kOperatorPermissions =
    testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual", "pos.payment.refund",
                       "pos.order.view", "pos.payments.external.confirm"}) +
    ";";

// Adds the right to confirm provider payments by hand and the helpers for those routes; the
// runtime, the session and the executor come from the base fixture.
class OperatorMoneyEndToEndTest : public ProviderMoneyEndToEndTest {
 protected:
  void SetUp() override {
    // The base has to run first, since it starts the runtime and seeds the database that the grant
    // changes. The operator is already logged in when the grant is written, so the tests also rely
    // on it taking effect without a new login.
    ProviderMoneyEndToEndTest::SetUp();
    ExecDb(kOperatorPermissions);
  }
  nlohmann::json Get(const std::string& path, int status) {
    return Body(Client().Get(("/api/v1" + path).c_str(), Operator(session_)), status);
  }
  // Serves payments and refunds alike: a refund or void adds its fact_type and
  // original_transaction_id through extra, which begins with a comma. Provider, merchant and time
  // are fixed, so the same arguments build the same body, as a replay needs. Values are joined in
  // unescaped.
  static std::string PaymentBody(const std::string& command, const std::string& hash, const std::string& tx,
                                 std::int64_t amount, const std::string& extra = "") {
    return R"({"command_id":")" + command + R"(","expected_order_hash":")" + hash +
           R"(","provider_id":"prov","merchant_account_id":"merch","external_transaction_id":")" + tx +
           R"(","method_code":"card","amount_minor":)" + std::to_string(amount) +
           R"(,"currency":"RUB","occurred_at":"2024-05-01T09:50:00Z","reason":"provider statement")" + extra + "}";
  }
};

// The runtime attaches no delivery projection yet, so no delivery order's check can close over HTTP
// (see the README): 400 is paid at the restaurant in the executor's role, which also issues the system
// precheck, and the operator confirms a provider payment of 300 of the remaining 600 (the closing
// confirmation is tested on the service, with the projection attached).
TEST_F(OperatorMoneyEndToEndTest, AnOperatorConfirmsAProviderPaymentAndItsVoidAgainstTheOrderHash) {
  ASSERT_TRUE(executor_->PayCash("o-d", 400));
  // Read after the cash payment, because the confirmation is checked against the state the order
  // has at that moment.
  const std::string hash = FinancialState()["order_hash"];
  // The body's identity and delivery order are not the request's: the request's act, on the path's order.
  nlohmann::json paid = PostAs("/delivery/orders/d-1/external-payments/confirm",
                               PaymentBody("conf-1", hash, "tx-op", 300,
                                           R"(,"actor_employee_id":"emp-mgr","session_id":"sess-x",)"
                                           R"("delivery_order_id":"d-2")"),
                               201);
  ASSERT_TRUE(paid.is_object());
  EXPECT_EQ(paid["replayed"], false);
  EXPECT_FALSE(paid.contains("compensation"));
  // No check yet: 400 and 300 make 700 of 1000, so the order stays open.
  EXPECT_EQ(paid["check_id"], "");
  EXPECT_EQ(paid["evidence"]["source_kind"], "operator");
  EXPECT_EQ(paid["evidence"]["application_state"], "applied");
  EXPECT_EQ(paid["evidence"]["delivery_order_id"], "d-1");
  EXPECT_EQ(paid["evidence"]["operator_reason"], "provider statement");
  // The answer's shape is part of the contract: resolution is absent as a key, while the two
  // fields checked next are present with a null value.
  EXPECT_FALSE(paid["evidence"].contains("resolution"));
  EXPECT_TRUE(paid["evidence"]["reconciliation_code"].is_null());
  EXPECT_TRUE(paid["evidence"]["original_transaction_id"].is_null());
  EXPECT_EQ(TextDb("SELECT actor_employee_id FROM external_operator_confirmations"), "emp-1");
  EXPECT_EQ(TextDb("SELECT amount FROM payments WHERE settlement_scope = 'external'"), "300");

  // The order has changed since hash was read, yet conf-1 is still answered, because a known
  // command is replayed and not judged again by its old hash. The new command conf-2 with that
  // same hash is refused below with 409.
  nlohmann::json again =
      PostAs("/delivery/orders/d-1/external-payments/confirm", PaymentBody("conf-1", hash, "tx-op", 300), 201);
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["evidence"]["id"], paid["evidence"]["id"]);
  auto stale = Post("/delivery/orders/d-1/external-payments/confirm", PaymentBody("conf-2", hash, "tx-2", 10),
                    session_);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409) << stale->body;
  EXPECT_EQ(stale->get_header_value("X-Error-Code"), "CONFLICT");

  // The evidence list, newest first; its paging refusals.
  nlohmann::json listed = Get("/delivery/financial-evidence", 200);
  ASSERT_TRUE(listed.is_array());
  // Provider facts are what this list holds: the 400 in cash is not in it, and the replay added
  // nothing.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], paid["evidence"]["id"]);
  // A negative limit and an offset that is not a number are refused rather than replaced by a
  // default.
  for (const char* query : {"?limit=-1", "?offset=x"}) {
    auto r = Client().Get((std::string("/api/v1/delivery/financial-evidence") + query).c_str(), Operator(session_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query << " " << r->body;
  }

  // The provider voided it: the void confirmed by hand, against the state after the payment; one
  // piece of the order's compensation, which still waits for the restaurant's 400.
  const std::string after = FinancialState()["order_hash"];
  // The void takes back the whole 300 of tx-op, which it names as its original transaction.
  nlohmann::json voided =
      PostAs("/delivery/orders/d-1/external-refunds/confirm",
             PaymentBody("back-1", after, "tx-back", 300, R"(,"fact_type":"void","original_transaction_id":"tx-op")"),
             201);
  ASSERT_TRUE(voided.contains("compensation"));
  EXPECT_EQ(voided["compensation"]["state"], "pending");
  EXPECT_EQ(voided["compensation"]["restaurant_remaining_minor"], 400);
  EXPECT_EQ(voided["evidence"]["fact_type"], "void");
  EXPECT_EQ(voided["evidence"]["original_transaction_id"], "tx-op");
  // With a limit of 1 the list gives just the void, now the newest fact.
  EXPECT_EQ(Get("/delivery/financial-evidence?limit=1", 200)[0]["id"], voided["evidence"]["id"]);
}

TEST_F(OperatorMoneyEndToEndTest, AParkedPaymentIsResolvedAsReturnedAndAnotherIsAppliedAfterAll) {
  // In the executor's role: a payment in EUR on the RUB order parks, so do its refund and void.
  app::ExternalSettlementCommand fact = PaymentFact("tx-p", 1000);
  // The amount fits the order, so the currency is the one thing that keeps this payment from being
  // applied.
  fact.Currency = "EUR";
  auto parked = executor_->Settle(fact);
  ASSERT_TRUE(parked) << parked.error().message();
  // Asserted rather than expected, since the rest of the test makes sense only for a parked
  // payment. value_or turns a missing code into an empty string, which fails the comparison
  // instead of reading an empty optional.
  ASSERT_EQ(parked->Evidence.ReconciliationCode.value_or(""), "currency_mismatch");
  std::vector<std::string> related;
  // Together 600 and 400 return the whole 1000 of tx-p. The first element spells out its tuple
  // type, and the bare braces of the second are converted to it.
  for (auto [tx, type, amount] : {std::tuple<const char*, const char*, std::int64_t>{"tx-p-r", "refund", 600},
                                  {"tx-p-v", "void", 400}}) {
    app::ExternalCompensationCommand back = ReversalFact(tx, "tx-p", amount, type);
    back.Currency = "EUR";
    auto stored = executor_->Reverse(back);
    ASSERT_TRUE(stored) << stored.error().message();
    // Kept in the order refund, void, for the request that has to name both.
    related.push_back(stored->Evidence.ID);
  }
  const std::string id = parked->Evidence.ID;
  nlohmann::json state = Get("/delivery/financial-evidence/" + id + "/resolution", 200);
  ASSERT_TRUE(state.is_object());
  // The two returns are found through the transaction they refer to, tx-p, even though none of the
  // three facts was applied.
  EXPECT_EQ(state["related"].size(), 2u);
  EXPECT_TRUE(state["resolution"].is_null());
  // This hash covers the evidence's resolution state and is not the order_hash used for
  // confirmations. It goes back to the runtime as expected_state_hash.
  const std::string state_hash = state["state_hash"];
  ASSERT_EQ(state_hash.size(), 64u);

  const std::string path = "/delivery/financial-evidence/" + id + "/resolution";
  // The ids argument is a ready-made piece of JSON that brings its own trailing comma, or nothing.
  // The other values are joined in unescaped.
  auto body = [&](const std::string& command, const std::string& action, const std::string& reason,
                  const std::string& ids) {
    return R"({"command_id":")" + command + R"(","expected_state_hash":")" + state_hash + R"(","action":")" + action +
           R"(",)" + ids + R"("document_reference":"statement 7","reason":")" + reason + R"("})";
  };
  const std::string both = R"("related_evidence_ids":[")" + related[0] + R"(",")" + related[1] + R"("],)";
  nlohmann::json resolved = PostAs(path, body("res-1", "external_return_completed", "returned", both), 201);
  EXPECT_EQ(resolved["action"], "external_return_completed");
  // The parked payment itself and its two returns are settled by this one resolution.
  EXPECT_EQ(resolved["evidence_ids"].size(), 3u);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'ExternalEvidenceResolved'"), 1);
  // Sent with the old state hash after the resolution exists, the same command gets the same
  // answer and the outbox still holds one message.
  nlohmann::json replay = PostAs(path, body("res-1", "external_return_completed", "returned", both), 201);
  EXPECT_EQ(replay, resolved);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'ExternalEvidenceResolved'"), 1);
  // Reusing a command id with different content is a conflict and not a replay; here the reason
  // alone differs.
  auto other = Post(path, body("res-1", "external_return_completed", "another reason", both), session_);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 409) << other->body;
  // The delivery order has three facts, so offset 2 with limit 1 gives the last one listed, and it
  // now carries the resolution.
  EXPECT_EQ(Get("/delivery/financial-evidence?delivery_order_id=d-1&limit=1&offset=2", 200)[0]["resolution"]["id"],
            resolved["id"]);

  // Another parked fact, applied after all: it pays the order, whose check closes through the
  // projection of hand-entered delivery orders.
  app::ExternalSettlementCommand waiting = PaymentFact("tx-w", 1000, "d-2");
  // Nothing in the fact itself is wrong: the amount and currency fit d-2. The code set by the
  // caller is what makes it park.
  waiting.ReconciliationCode = "order_not_payable";
  auto parked_w = executor_->Settle(waiting);
  ASSERT_TRUE(parked_w) << parked_w.error().message();
  const std::string w_path = "/delivery/financial-evidence/" + parked_w->Evidence.ID + "/resolution";
  // A state hash belongs to one piece of evidence, so the one read for tx-p cannot be used here.
  const std::string w_hash = Get(w_path, 200)["state_hash"];
  // Applying a payment names no related evidence, unlike the return above, as this fact has no
  // refund or void to account for.
  auto apply = Post(w_path,
                    R"({"command_id":"res-2","expected_state_hash":")" + w_hash +
                        R"(","action":"apply_payment","document_reference":"statement 8","reason":"paid after all"})",
                    session_);
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->status, 201) << apply->body;
  // The one payment is tx-w's. The EUR payment was resolved as returned and never became a payment
  // row.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM payments"), 1);
}

TEST_F(OperatorMoneyEndToEndTest, AProviderCommissionTheDeliveryProjectionRefusesWritesNothingAndTheReportsRead) {
  // The commission view needs the order's external pricing and its fulfilment. Both are written
  // straight into the database, the second through the delivery repository, instead of through a
  // route.
  ExecDb(test_site::ExternalPricingSQL("o-d", "d-1"));
  ASSERT_TRUE(delivery::store::NewRepository(executor_->db)
                  ->CreateFulfillment(Context::Background(), test_site::SystemFulfillment("o-d", "d-1")));
  nlohmann::json state = Get("/delivery/orders/d-1/provider-commission", 200);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["guest_total_minor"], 1000);
  // An estimate of 100 on a guest total of 1000. The confirmation below gives 80, as a provider's
  // statement may differ from the estimate.
  EXPECT_EQ(state["estimated_provider_commission_minor"], 100);
  EXPECT_TRUE(state.contains("net_after_extraction_minor"));
  EXPECT_TRUE(state["confirmation"].is_null());
  // Quotes the state hash just read, so the request is current and the refusal cannot be blamed on
  // a stale state.
  auto confirm = Post("/delivery/orders/d-1/provider-commission/confirm",
                      R"({"command_id":"pc-1","expected_state_hash":")" + state["state_hash"].get<std::string>() +
                          R"(","amount_minor":80,"currency":"RUB","provider_id":"prov","merchant_account_id":"merch",)"
                          R"("document_reference":"statement","confirmed_at":"2024-05-02T08:00:00Z","reason":"monthly"})",
                      session_);
  // The runtime's delivery projection records the confirmed commission in the same transaction; it
  // refuses this seeded order, whose id the delivery inbox cannot hold, so nothing is written.
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->status, 400) << confirm->body;
  EXPECT_EQ(confirm->get_header_value("X-Error-Code"), "VALIDATION_FAILED");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM provider_commission_confirmations"), 0);

  // The order is listed although its commission has no confirmation.
  nlohmann::json listed = Get("/reports/provider-commissions?limit=200", 200);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["order_id"], "o-d");
  // This report insists on a limit from 1 to 200: 200 was accepted just above, while a missing
  // limit, 0 and 201 are refused. The evidence list, in contrast, answers without one.
  for (const char* query : {"", "?limit=0", "?limit=201"}) {
    auto r = Client().Get((std::string("/api/v1/reports/provider-commissions") + query).c_str(), Operator(session_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query << " " << r->body;
  }

  // A provider payment of 600 and 400 in cash close o-d's check: the day's settlement report.
  ASSERT_TRUE(executor_->PayCash("o-d", 400));
  ASSERT_TRUE(executor_->Settle(PaymentFact("tx-1", 600)));
  // The same day at both ends still finds that day's check, so the range includes both of its
  // dates.
  nlohmann::json report = Get("/reports/settlements?business_date_from=2024-05-01&business_date_to=2024-05-01", 200);
  ASSERT_TRUE(report.is_object());
  // The sale counts once, with its full 1000, however many payments made it up.
  EXPECT_EQ(report["sales"], nlohmann::json::parse(R"([{"currency":"RUB","check_count":1,"gross_minor":1000}])"));
  // The same 1000 seen by where the money went: the provider's part first, then the cash.
  EXPECT_EQ(report["settlements"].size(), 2u);
  EXPECT_EQ(report["settlements"][0]["settlement_scope"], "external");
  EXPECT_EQ(report["settlements"][1]["method"], "cash");
  EXPECT_EQ(report["pending_compensations_count"], 0);
  // Refused are a span from one January 1st to the next, a range that runs backwards, and a range
  // with no end date.
  for (const char* query : {"?business_date_from=2024-01-01&business_date_to=2025-01-01",
                            "?business_date_from=2024-05-02&business_date_to=2024-05-01",
                            "?business_date_from=2024-05-01"}) {
    auto r = Client().Get((std::string("/api/v1/reports/settlements") + query).c_str(), Operator(session_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query << " " << r->body;
  }
}

TEST_F(OperatorMoneyEndToEndTest, WithoutASessionEveryOperatorMoneyRouteAnswers401) {
  // A hash of the expected length keeps the bodies well formed, so a 401 cannot be confused with a
  // complaint about the format.
  const std::string hash(64, 'a');
  struct Route {
    const char* method;
    std::string path;
    std::string body;
  };
  // Ids such as ev-1 name nothing in the seed. Getting 401 and not 404 for them shows that the
  // session is checked before anything is looked up, so a caller without one cannot learn which
  // ids exist.
  const Route routes[] = {
      {"GET", "/delivery/financial-evidence?limit=10", ""},
      {"GET", "/delivery/financial-evidence/ev-1/resolution", ""},
      {"POST", "/delivery/financial-evidence/ev-1/resolution",
       R"({"command_id":"c","expected_state_hash":")" + hash +
           R"(","action":"external_return_completed","related_evidence_ids":["ev-2"],"document_reference":"d",)"
           R"("reason":"r"})"},
      {"POST", "/delivery/orders/d-1/external-payments/confirm", PaymentBody("c", hash, "tx", 100)},
      {"POST", "/delivery/orders/d-1/external-refunds/confirm",
       PaymentBody("c", hash, "tx", 100, R"(,"fact_type":"refund","original_transaction_id":"tx-0")")},
      {"GET", "/delivery/orders/d-1/provider-commission", ""},
      {"POST", "/delivery/orders/d-1/provider-commission/confirm",
       R"({"command_id":"c","expected_state_hash":")" + hash +
           R"(","amount_minor":1,"currency":"RUB","provider_id":"p","merchant_account_id":"m",)"
           R"("document_reference":"d","confirmed_at":"2024-05-02T08:00:00Z","reason":"r"})"},
      {"GET", "/reports/provider-commissions?limit=20", ""},
      {"GET", "/reports/settlements?business_date_from=2024-05-01&business_date_to=2024-05-01", ""},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    const std::string url = "/api/v1" + route.path;
    // The session id is sent but belongs to nobody; the headers are otherwise built as for the
    // real operator.
    auto r = std::string(route.method) == "GET"
                 ? Client().Get(url.c_str(), Operator("sess-none"))
                 : Client().Post(url.c_str(), Operator("sess-none"), route.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
  }
  // The two confirmation requests among the routes would each have stored evidence had they been
  // let through.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM payment_evidence"), 0);
}

// ---------------------------------------------------------------------------------------------
// kill -9 in the middle of an application

constexpr char kDirVariable[] = "NORVA_PROVIDER_MONEY_CRASH_DIR";

// The child's part: the executor's application of a provider payment that completes o-d, killed
// inside its transaction once the check is written and the order closed. Never returns.
[[noreturn]] void ApplyUntilKilled(const std::string& dir) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/money.db", nullptr);
  // Exit status 1 stands for a failed preparation and 2, at the end, for a call that returned
  // without the kill. The parent expects death by SIGKILL, so either one fails its test. _Exit
  // leaves at once, without running destructors or exit handlers.
  if (!opened) std::_Exit(1);
  // No runtime is started here, so the schema is put in by hand before the seed rows that need its
  // tables.
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!baseline) std::_Exit(1);
  const std::string seed = std::string(*baseline) + testkit::kSiteSeedSQL + testkit::kPairedNodeSQL +
                           testkit::kSyncProducerSQL + test_site::SiteSeedSQL() +
                           test_site::DeliveryOrderSQL("o-d", "d-1");
  // The seed is finished before Settle opens its transaction, so it outlives the kill and the
  // parent finds the order still there.
  if (!(*opened)->ExecContext(Context::Background(), seed)) std::_Exit(1);
  Executor executor(*opened);
  // SIGKILL cannot be caught, so no destructor or rollback code runs and SQLite has to recover
  // from what is on disk. The hook fires only when the order closes, which is why the fact below
  // pays the full 1000.
  executor.projection->OnClose = [] { std::raise(SIGKILL); };
  (void)executor.Settle(PaymentFact("tx-1", 1000));
  std::_Exit(2);
}

TEST(ProviderMoneyCrash, AKillDuringAnApplicationLeavesNothingAndTheRetryAppliesOnce) {
  // In this style the child is the test binary started again, running this test from its top up to
  // EXPECT_EXIT. Without the directory shared through kDirVariable, it would work on a different
  // money.db from the one the parent opens afterwards.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(ApplyUntilKilled(dir), ::testing::KilledBySignal(SIGKILL), "");
  // The child has ended by now, and the parent alone goes on with the directory.
  shared.Unshare();

  auto opened = sqlite::OpenWithDriver(dir + "/money.db", nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  sqldb::Db& db = **opened;
  // Joining the counts and the order's status into one string lets a single comparison show the
  // whole picture, and a failure print it.
  const char* written =
      "SELECT (SELECT COUNT(*) FROM payment_evidence) || '|' || (SELECT COUNT(*) FROM payments) || '|' || "
      "(SELECT COUNT(*) FROM checks) || '|' || (SELECT COUNT(*) FROM prechecks) || '|' || "
      "(SELECT COUNT(*) FROM pos_sync_outbox) || '|' || (SELECT status FROM orders WHERE id = 'o-d')";
  // In order: evidence, payments, checks, prechecks, outbox messages and the order's status. The
  // child had got as far as closing the order, and none of it may remain.
  EXPECT_EQ(testkit::Text(db, written), "0|0|0|0|0|open");

  // A fresh set of services whose projection has no kill hook, so the retry can run to its end.
  Executor executor(*opened);
  auto applied = executor.Settle(PaymentFact("tx-1", 1000));
  ASSERT_TRUE(applied) << applied.error().message();
  // A first application, not a replay: the killed attempt left no trace by which the fact could be
  // recognised.
  EXPECT_FALSE(applied->Replayed);
  auto again = executor.Settle(PaymentFact("tx-1", 1000));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(testkit::Text(db, "SELECT (SELECT COUNT(*) FROM payment_evidence) || '|' || (SELECT COUNT(*) FROM "
                              "payments) || '|' || (SELECT COUNT(*) FROM checks) || '|' || (SELECT status FROM orders "
                              "WHERE id = 'o-d')"),
            "1|1|1|closed");
  // Asks for at least one message and not for an exact number; the outbox was empty after the
  // kill, so it comes from the retry.
  EXPECT_GT(testkit::Count(db, "SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'CheckClosed'"), 0);
}

// The child's part: an operator's confirmation of a provider payment that completes o-d, killed
// inside its transaction once the check is written and the order closed. Never returns.
[[noreturn]] void ConfirmUntilKilled(const std::string& dir) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/money.db", nullptr);
  if (!opened) std::_Exit(1);
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!baseline) std::_Exit(1);
  // Besides the seed of the other crash test this adds the operator's permissions, since the
  // confirmation acts as an employee and not as the executor.
  const std::string seed = std::string(*baseline) + testkit::kSiteSeedSQL + testkit::kPairedNodeSQL +
                           testkit::kSyncProducerSQL + test_site::SiteSeedSQL() +
                           test_site::DeliveryOrderSQL("o-d", "d-1") + kOperatorPermissions;
  if (!(*opened)->ExecContext(Context::Background(), seed)) std::_Exit(1);
  Executor executor(*opened);
  // Read before the transaction, as the confirmation has to quote the order's current hash.
  auto state = executor.s.Checks->ExternalFinancialStateAsOperator(executor.ctx, "d-1", testkit::SiteTestOperator());
  if (!state) std::_Exit(1);
  // A killed child cannot hand a value back, so it leaves the hash in the database file. The row
  // is written before the confirmation's transaction begins and therefore survives the kill, which
  // lets the parent repeat exactly the same command.
  testkit::Exec(**opened, "CREATE TABLE seen_hash (hash TEXT); INSERT INTO seen_hash VALUES (?)", {state->OrderHash});
  // Set once the preparation is over, so the kill can only come from the confirmation that
  // follows.
  executor.projection->OnClose = [] { std::raise(SIGKILL); };
  (void)executor.s.Checks->ConfirmExternalPaymentAsOperator(executor.ctx, ConfirmationOf(state->OrderHash));
  std::_Exit(2);
}

TEST(ProviderMoneyCrash, AKillDuringAConfirmationLeavesNeitherRowAndTheRetryReplaysOnceApplied) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(ConfirmUntilKilled(dir), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  auto opened = sqlite::OpenWithDriver(dir + "/money.db", nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  sqldb::Db& db = **opened;
  // Read three times below: after the kill, after the retry and after the replay. It counts
  // operator confirmations too, because a confirmation and its evidence have to appear together or
  // not at all.
  const char* written =
      "SELECT (SELECT COUNT(*) FROM external_operator_confirmations) || '|' || (SELECT COUNT(*) FROM "
      "payment_evidence) || '|' || (SELECT COUNT(*) FROM payments) || '|' || (SELECT COUNT(*) FROM checks) || '|' || "
      "(SELECT status FROM orders WHERE id = 'o-d')";
  EXPECT_EQ(testkit::Text(db, written), "0|0|0|0|open");

  Executor executor(*opened);
  // The hash the killed attempt used. It is still accepted because the rollback returned the order
  // to the state it describes.
  const std::string hash = testkit::Text(db, "SELECT hash FROM seen_hash");
  auto applied = executor.s.Checks->ConfirmExternalPaymentAsOperator(executor.ctx, ConfirmationOf(hash));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(applied->Replayed);
  // One confirmation, one piece of evidence, one payment and one check, with the order closed.
  EXPECT_EQ(testkit::Text(db, written), "1|1|1|1|closed");
  // Gives 1 when the confirmation points to an existing piece of evidence that was applied. If the
  // link were broken, the join would find no row.
  EXPECT_EQ(testkit::Text(db, "SELECT c.evidence_id = e.id AND e.application_state = 'applied' FROM "
                              "external_operator_confirmations c JOIN payment_evidence e ON e.id = c.evidence_id"),
            "1");
  // The order is closed by now and the hash is out of date, yet the same command is answered as a
  // replay with the check of the first run, and the counts do not move.
  auto again = executor.s.Checks->ConfirmExternalPaymentAsOperator(executor.ctx, ConfirmationOf(hash));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->CheckID, applied->CheckID);
  EXPECT_EQ(testkit::Text(db, written), "1|1|1|1|closed");
}

}  // namespace norva::edgeruntime::provider_money_e2e_test
