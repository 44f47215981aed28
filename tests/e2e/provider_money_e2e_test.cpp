// Provider money end to end: the real runtime over a paired site where the delivery order d-1 became
// the local order o-d (1000). In the delivery payment executor's role, the test hands provider facts to
// the checkout service over the runtime's own database file, inside a transaction of its own: 400 is
// paid in cash at the restaurant, a provider payment of 600 completes the order. Over HTTP the operator
// reads the external financial state, requests the full refund against its hash and gives back the
// restaurant's part after the provider refunded its own. A child process killed in the middle of an
// application leaves nothing of it, and the retried fact applies once.

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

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
  explicit Executor(std::shared_ptr<sqldb::Db> opened) : db(std::move(opened)) {
    s.Prechecks->WithManualOrderProjectionSink(projection);
    s.Checks->WithManualOrderProjectionSink(projection);
    s.Checks->WithSystemPrecheckIssuer(std::make_shared<app::SystemPrecheckPort>(s.Prechecks));
  }
  Result<app::ExternalSettlementResult> Settle(const app::ExternalSettlementCommand& cmd) {
    return tx->WithinTx(ctx, [&](const Context& c) { return s.Checks->RecordExternalSettlement(c, cmd); });
  }
  Result<app::ExternalSettlementResult> Reverse(const app::ExternalCompensationCommand& cmd) {
    return tx->WithinTx(ctx, [&](const Context& c) { return s.Checks->RecordExternalCompensation(c, cmd); });
  }
  // The order's system precheck and a cash payment on it at the restaurant (cs-1), by the site's operator.
  Status PayCash(const std::string& order_id, std::int64_t amount) {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.CommandID = "issue-" + order_id;
    NORVA_TRY(Precheck issued, s.Prechecks->IssueSystemPrecheck(ctx, meta, order_id));
    app::CapturePaymentCommand pay;
    static_cast<shared::CommandMeta&>(pay) = testkit::SiteTestOperator();
    pay.PrecheckID = issued.ID;
    pay.Method = "cash";
    pay.Amount = amount;
    pay.Currency = "RUB";
    NORVA_TRY_VOID(s.Checks->CapturePayment(ctx, pay));
    return Ok();
  }

  std::shared_ptr<sqldb::Db> db;
  Context ctx = Context::Background();
  std::shared_ptr<clock::FixedClock> clock =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo = posstore::NewRepository(db, test_site::Slots(db));
  std::shared_ptr<tx::Manager> tx = std::make_shared<sqlite::TxManager>(db);
  test_site::Services s = test_site::NewServices(db, repo, clock, tx, std::make_shared<idgen::UUIDGenerator>());
  std::shared_ptr<test_site::RecordingManualProjection> projection =
      std::make_shared<test_site::RecordingManualProjection>();
};

inline std::string SiteSQL() {
  return std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + test_site::SiteSeedSQL() +
         test_site::DeliveryOrderSQL("o-d", "d-1") + test_site::DeliveryOrderSQL("o-e", "d-2") +
         "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';" +
         testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual", "pos.payment.refund",
                            "pos.order.view"}) +
         ";";
}

class ProviderMoneyEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(SiteSQL(), R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 0)");
    session_ = Login();
    ASSERT_FALSE(session_.empty());
    auto opened = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(opened) << opened.error().message();
    executor_ = std::make_unique<Executor>(*opened);
  }
  void TearDown() override {
    if (executor_) (void)executor_->db->Close();
    BackendTest::TearDown();
  }
  httplib::Result Post(const std::string& path, const std::string& body, const std::string& session) {
    return Client().Post(("/api/v1" + path).c_str(), Operator(session), body, "application/json");
  }
  nlohmann::json PostAs(const std::string& path, const std::string& body, int status) {
    auto r = Post(path, body, session_);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << body << " → " << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json FinancialState(const std::string& delivery = "d-1") {
    auto r = Client().Get(("/api/v1/delivery/orders/" + delivery + "/financial-state").c_str(), Operator(session_));
    return Body(r, 200);
  }
  std::string session_;
  std::unique_ptr<Executor> executor_;
};

TEST_F(ProviderMoneyEndToEndTest, ProviderFactsSettleTheOrderAndTheOperatorCompensatesItInFull) {
  ASSERT_TRUE(executor_->PayCash("o-d", 400));
  auto applied = executor_->Settle(PaymentFact("tx-1", 600));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Evidence.State, "applied");
  EXPECT_EQ(TextDb("SELECT settlement_scope || '|' || evidence_id FROM payments WHERE id = ?", {applied->PaymentID}),
            "external|" + applied->Evidence.ID);
  EXPECT_EQ(TextDb("SELECT numbering_scope || '|' || cash_session_id FROM checks WHERE id = ?", {applied->CheckID}),
            "restaurant|cs-1");
  const std::int64_t evidence_rows = CountDb("SELECT COUNT(*) FROM payment_evidence");
  auto replay = executor_->Settle(PaymentFact("tx-1", 600));
  ASSERT_TRUE(replay) << replay.error().message();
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
  EXPECT_EQ(late->Evidence.ID, early->Evidence.ID);
  EXPECT_EQ(late->Evidence.State, "applied");

  // Over HTTP on the first order.
  nlohmann::json state = FinancialState();
  ASSERT_TRUE(state.is_object());
  const std::string hash = state["order_hash"];
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(state["paid_minor"], 1000);
  EXPECT_FALSE(state.contains("compensation"));
  nlohmann::json opened = PostAs("/delivery/orders/d-1/compensations",
                                 R"({"command_id":"comp-1","expected_order_hash":")" + hash +
                                     R"(","operation_type":"refund","reason":"the guest never got it"})",
                                 201);
  EXPECT_EQ(opened["state"], "pending");
  EXPECT_EQ(opened["restaurant_remaining_minor"], 400);
  EXPECT_EQ(opened["external_remaining_minor"], 600);
  const std::string compensation_id = opened["id"];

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
  EXPECT_EQ(done["state"], "completed");
  ASSERT_TRUE(done.contains("reopened_order_id"));
  EXPECT_EQ(TextDb("SELECT purpose FROM orders WHERE id = ?", {done["reopened_order_id"].get<std::string>()}),
            "compensation_reopen");
  EXPECT_EQ(TextDb("SELECT created_by_employee_id FROM financial_operations WHERE settlement_scope = 'restaurant'"),
            "emp-1");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'RefundRecorded'"), 2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderCreated' AND aggregate_id = ?",
                    {done["reopened_order_id"].get<std::string>()}),
            1);
  nlohmann::json again = PostAs(confirm, R"({"command_id":"comp-2","reason":"cash back at the desk"})", 201);
  EXPECT_EQ(again, done);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_operations"), 2);
}

TEST_F(ProviderMoneyEndToEndTest, CompensationRequestsAreRefusedWithTheirStatus) {
  ASSERT_TRUE(executor_->PayCash("o-d", 400));
  ASSERT_TRUE(executor_->Settle(PaymentFact("tx-1", 600)));
  const std::string hash = FinancialState()["order_hash"];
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
    const char* code;
  };
  const std::string ok_path = "/delivery/orders/d-1/compensations";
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
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_compensations"), 0);

  ExecDb(testkit::GrantSQL({"pos.order.view"}));
  auto denied = Post(ok_path, body("c-1", hash, "refund", "late"), session_);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->get_header_value("X-Error-Code"), "PERMISSION_DENIED");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_compensations"), 0);
}

// ---------------------------------------------------------------------------------------------
// kill -9 in the middle of an application

constexpr char kDirVariable[] = "NORVA_PROVIDER_MONEY_CRASH_DIR";

// The child's part: the executor's application of a provider payment that completes o-d, killed
// inside its transaction once the check is written and the order closed. Never returns.
[[noreturn]] void ApplyUntilKilled(const std::string& dir) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/money.db", nullptr);
  if (!opened) std::_Exit(1);
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!baseline) std::_Exit(1);
  const std::string seed = std::string(*baseline) + testkit::kSiteSeedSQL + testkit::kPairedNodeSQL +
                           testkit::kSyncProducerSQL + test_site::SiteSeedSQL() +
                           test_site::DeliveryOrderSQL("o-d", "d-1");
  if (!(*opened)->ExecContext(Context::Background(), seed)) std::_Exit(1);
  Executor executor(*opened);
  executor.projection->OnClose = [] { std::raise(SIGKILL); };
  (void)executor.Settle(PaymentFact("tx-1", 1000));
  std::_Exit(2);
}

TEST(ProviderMoneyCrash, AKillDuringAnApplicationLeavesNothingAndTheRetryAppliesOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(ApplyUntilKilled(dir), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  auto opened = sqlite::OpenWithDriver(dir + "/money.db", nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  sqldb::Db& db = **opened;
  const char* written =
      "SELECT (SELECT COUNT(*) FROM payment_evidence) || '|' || (SELECT COUNT(*) FROM payments) || '|' || "
      "(SELECT COUNT(*) FROM checks) || '|' || (SELECT COUNT(*) FROM prechecks) || '|' || "
      "(SELECT COUNT(*) FROM pos_sync_outbox) || '|' || (SELECT status FROM orders WHERE id = 'o-d')";
  EXPECT_EQ(testkit::Text(db, written), "0|0|0|0|0|open");

  Executor executor(*opened);
  auto applied = executor.Settle(PaymentFact("tx-1", 1000));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(applied->Replayed);
  auto again = executor.Settle(PaymentFact("tx-1", 1000));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(testkit::Text(db, "SELECT (SELECT COUNT(*) FROM payment_evidence) || '|' || (SELECT COUNT(*) FROM "
                              "payments) || '|' || (SELECT COUNT(*) FROM checks) || '|' || (SELECT status FROM orders "
                              "WHERE id = 'o-d')"),
            "1|1|1|closed");
  EXPECT_GT(testkit::Count(db, "SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'CheckClosed'"), 0);
}

}  // namespace norva::edgeruntime::provider_money_e2e_test
