// The print worker on a migrated database with a loopback printer: one step claims, renders with the
// default template and sends; failures are retried 2 s and 5 s later and fail on the third attempt;
// outcomes are recorded even when a send uses up the step; stale claims are reclaimed.

#include "backend/printing/app/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/store_support.h"
#include "testing/migrated_db.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/joined_thread.h"
#include "testing/site_repository.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "backend/printing/app/print_contexts.h"
#include "backend/printing/testing/print_contexts_fixture.h"
#include "backend/printing/app/print_failure.h"
#include "backend/printing/app/senders.h"
#include "backend/printing/app/service.h"
#include "backend/printing/app/test_page.h"
#include "backend/printing/testing/print_service_fixture.h"
#include "backend/printing/testing/print_site_fixture.h"
#include "backend/printing/store/repository.h"
#include "backend/topology/store/repository.h"
#include "common/platform/base/notifier.h"
#include "common/platform/base/strings.h"
#include "common/platform/netresolve/testing/fake_resolver.h"
#include "common/platform/receipt/escpos/escpos.h"
#include "common/platform/receipt/escpos/raw.h"

namespace norva::printing::app::worker_test {

using namespace std::chrono_literals;
using namespace domainerror;
using namespace print_test_site;
using testkit::kRestaurant;
using receipt::escpos::testsupport::LoopbackPrinter;

const Time kT0 = At("2024-05-01T10:00:00Z");

// Waits until the condition holds, at most a bound a loaded machine meets; true when it held.
template <class F>
bool Eventually(F done, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The port of a printer that is gone: a connect to it is refused.
int ClosedPort() {
  LoopbackPrinter gone;
  return gone.port();
}

constexpr char kCheckTemplate[] =
    "{a:center}{f:double}**{{.restaurant_name}}**\n"
    "{a:left,right}Check {{.precheck_number}}\tShift {{.shift_number}}\n"
    "{each:lines}\n"
    "{a:left,right}{{.name}}\t{{.total_minor | money}}\n"
    "{/each}\n"
    "{a:left,right}TOTAL\t{{.total_minor | money}}\n"
    "{cut}\n";

// Records the checks whose print the worker asked checkout to confirm.
class RecordingConfirmer final : public CheckPrintConfirmer {
 public:
  Result<bool> MarkCheckPrintConfirmedIfReady(const Context&, std::string_view check_id, Time) override {
    checks.emplace_back(check_id);
    return true;
  }
  std::vector<std::string> checks;
};

// A printer that takes the bytes only when the caller's context ends: a send that uses up its step.
class HangingSender final : public Sender {
 public:
  Status Send(const Context& ctx, const PrinterConfig&, std::string_view) override {
    ctx.WaitFor(30s);
    return Fail(NewPrintFailure("PRINT_TCP_TIMEOUT", "TCP_TIMEOUT"));
  }
};

class PrintWorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    previous_logger_ =
        logging::SetDefault(logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(printer_.port()) + " WHERE id = 'p-a'");
    db_.Exec("INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, created_at, "
             "updated_at) VALUES ('r-sp', 'rest-1', 'sales_point', 'sp-1', 'p-a', 'edge_override', 't', 't')");
    documents_->SeedSite();
    ASSERT_TRUE(repo_->ReplaceMasterReceiptTemplates(
        ctx_,
        {Template{.ID = "tpl-check", .DocumentType = "check_nonfiscal", .Name = "Check", .Content = kCheckTemplate,
                  .Level = 1, .CPL = 48, .PrinterClass = "", .IsDefault = true, .Version = 1}},
        "s"));
    service_ = Build({});
  }
  void TearDown() override { logging::SetDefault(previous_logger_); }

  std::shared_ptr<Service> Build(ServiceSettings settings) {
    if (!settings.PrintSender) {
      settings.PrintSender = NewDefaultSender(repo_, nullptr, [clock = clock_] { return clock->Now(); });
    }
    if (!settings.Documents) settings.Documents = documents_;
    return site_.Build(std::move(settings));
  }
  void EnqueueCheck() {
    ASSERT_TRUE(service_->EnqueueForClosedCheck(
        ctx_, PrintInput{.RestaurantID = kRestaurant, .CheckID = "chk-1", .SalesPointID = kSalesPoint}));
  }
  PrintJobTarget OnlyTarget() {
    const std::string job_id = db_.Text("SELECT id FROM print_jobs");
    auto targets = repo_->ListPrintJobTargets(ctx_, job_id);
    EXPECT_TRUE(targets.has_value() && targets->size() == 1u);
    return targets && !targets->empty() ? targets->front() : PrintJobTarget{};
  }
  std::string JobStatus() { return db_.Text("SELECT status FROM print_jobs"); }
  // The bytes the check prints with on p-a (48 characters, partial cut, code page 437).
  std::string ExpectedCheckBytes() {
    ContextBuilder builder(documents_, clock_);
    auto context = builder.BuildPrintContext(ctx_, DocumentRef{"check_nonfiscal", "check", "chk-1"});
    EXPECT_TRUE(context.has_value());
    auto blocks = RenderPrintContext(kCheckTemplate, *context);
    EXPECT_TRUE(blocks.has_value());
    auto bytes = receipt::escpos::Render(*blocks, {.CPL = 48, .PaperCutType = "partial", .Codepage = ""});
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
  bool Step() {
    auto processed = service_->ProcessNextPrintJob(ctx_, "worker-1");
    EXPECT_TRUE(processed.has_value()) << processed.error().message();
    return processed.value_or(false);
  }

  LoopbackPrinter printer_;
  testsupport::PrintServiceSite site_{kT0};
  testkit::MigratedDb& db_ = site_.db;
  std::shared_ptr<sqlite::TxManager>& tx_ = site_.tx;
  std::shared_ptr<posstore::Repository>& repo_ = site_.repo;
  std::shared_ptr<clock::FixedClock>& clock_ = site_.clock;
  std::shared_ptr<testsupport::FakeContextRepository> documents_ = std::make_shared<testsupport::FakeContextRepository>();
  std::shared_ptr<Service> service_;
  Context ctx_ = Context::Background();
  std::shared_ptr<logging::Logger> previous_logger_;
};

TEST_F(PrintWorkerTest, AQueuedCheckPrintsWithTheDefaultTemplate) {
  EXPECT_FALSE(Step());  // an empty queue
  ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
  auto confirmer = std::make_shared<RecordingConfirmer>();
  service_ = Build({.CheckPrints = confirmer});
  EXPECT_TRUE(Step());
  const std::string payload = printer_.AcceptAndReadAll(5s);
  EXPECT_EQ(payload, ExpectedCheckBytes());
  EXPECT_NE(payload.find("TOTAL"), std::string::npos);
  const PrintJobTarget t = OnlyTarget();
  EXPECT_EQ(t.Status, kPrintSucceeded);
  EXPECT_EQ(t.Attempts, 1);
  EXPECT_EQ(t.PrintedAt, kT0);
  EXPECT_EQ(JobStatus(), kPrintSucceeded);
  EXPECT_EQ(confirmer->checks, std::vector<std::string>{"chk-1"});
  EXPECT_FALSE(Step());
}

// What waits for a check's print (the closing payment) sleeps on the outcome signal: each handled
// step wakes it once the step's outcome, and the check's confirmation, are written; a failed attempt
// wakes it as a print does, and a step with nothing due wakes nobody.
TEST_F(PrintWorkerTest, EachHandledStepWakesWhatWaitsForThePrintAfterItsOutcome) {
  auto confirmer = std::make_shared<RecordingConfirmer>();
  service_ = Build({.CheckPrints = confirmer});
  const std::shared_ptr<Notifier> outcomes = service_->OutcomeSignal();
  const std::uint64_t before = outcomes->Generation();
  EXPECT_FALSE(Step());
  EXPECT_EQ(outcomes->Generation(), before) << "a step with nothing due woke the waits";

  struct Case {
    const char* name;
    bool printer_up;
    std::string status;
    std::vector<std::string> confirmed;  // the checks confirmed when the wait wakes
  } cases[] = {
      {"a print", true, kPrintSucceeded, {"chk-1"}},
      {"a failed attempt", false, kPrintPending, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM print_job_targets; DELETE FROM print_jobs;");
    confirmer->checks.clear();
    db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(c.printer_up ? printer_.port() : ClosedPort()) +
             " WHERE id = 'p-a'");
    ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
    // The wait reads the generation before it looks at the check, as the payment's wait does.
    const std::uint64_t seen = outcomes->Generation();
    auto [wait_ctx, stop_wait] = Context::Background().WithCancel();
    auto woken = std::async(std::launch::async, [&, seen, wait_ctx = wait_ctx] {
      const bool notified = outcomes->WaitFor(wait_ctx, seen, 60s);
      return std::pair{notified, confirmer->checks};
    });
    EXPECT_TRUE(Step());
    if (c.printer_up) { EXPECT_NE(printer_.AcceptAndReadAll(5s), "<no connection>"); }
    // A step that woke nobody would leave the wait to sleep out its bound.
    if (outcomes->Generation() == seen) stop_wait();
    const auto [notified, confirmed] = woken.get();
    EXPECT_TRUE(notified) << "the step did not wake the wait";
    EXPECT_EQ(confirmed, c.confirmed) << "woken before the check's confirmation was asked";
    EXPECT_EQ(outcomes->Generation(), seen + 1);
    EXPECT_EQ(OnlyTarget().Status, c.status);
  }
}

TEST_F(PrintWorkerTest, AStoppedPrinterIsRetriedTwiceThenFails) {
  ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
  db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(ClosedPort()) + " WHERE id = 'p-a'");
  struct Attempt {
    std::chrono::seconds at;  // from the start
    std::string status;
    std::optional<std::chrono::seconds> next;
  };
  const Attempt attempts[] = {{0s, "pending", 2s}, {2s, "pending", 7s}, {7s, "failed", std::nullopt}};
  int n = 0;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(++n);
    clock_->Set(kT0 + a.at - 1s);
    if (n > 1) {
      EXPECT_FALSE(Step());  // not due before its time
    }
    clock_->Set(kT0 + a.at);
    EXPECT_TRUE(Step());
    const PrintJobTarget t = OnlyTarget();
    EXPECT_EQ(t.Status, a.status);
    EXPECT_EQ(t.Attempts, n);
    EXPECT_EQ(t.LastError.value_or(""), "PRINT_TCP_CONNECT_FAILED");
    EXPECT_EQ(t.ReasonCode.value_or(""), "TCP_CONNECT_FAILED");
    EXPECT_EQ(t.NextAttemptAt, a.next ? std::optional<Time>(kT0 + *a.next) : std::nullopt);
  }
  EXPECT_EQ(JobStatus(), kPrintFailed);
  EXPECT_EQ(db_.Text("SELECT last_error FROM print_jobs"), "PRINT_TCP_CONNECT_FAILED");

  // The operator's retry makes it pending again, due at once.
  db_.Exec(std::string("UPDATE roles SET permissions_json = '{\"pos.print.retry\":true}'"));
  const PrintJobTarget failed = OnlyTarget();
  auto retried = service_->RetryPrintJobTargetAsOperator(ctx_, failed.PrintJobID, failed.ID, testkit::SiteTestOperator());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(OnlyTarget().Status, kPrintPending);
  EXPECT_EQ(OnlyTarget().Attempts, 0);
  EXPECT_EQ(JobStatus(), kPrintPending);
}

TEST_F(PrintWorkerTest, FiveAttemptsWaitFifteenSecondsFromTheThird) {
  service_ = Build({.MaxAttempts = 5});
  ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
  db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(ClosedPort()) + " WHERE id = 'p-a'");
  const std::chrono::seconds delays[] = {2s, 5s, 15s, 15s};
  Time at = kT0;
  for (std::chrono::seconds delay : delays) {
    clock_->Set(at);
    ASSERT_TRUE(Step());
    EXPECT_EQ(OnlyTarget().NextAttemptAt, at + delay);
    at += delay;
  }
  clock_->Set(at);
  ASSERT_TRUE(Step());
  EXPECT_EQ(OnlyTarget().Status, kPrintFailed);
  EXPECT_EQ(OnlyTarget().Attempts, 5);
}

TEST_F(PrintWorkerTest, FailuresOfTheRoadBeforeTheSend) {
  struct Case {
    const char* name;
    std::function<void(PrintWorkerTest&)> arrange;
    std::string last_error;
    std::string reason;
    std::string status = "pending";
  };
  const Case cases[] = {
      {"an inactive printer", [](PrintWorkerTest& t) { t.db_.Exec("UPDATE receipt_printers SET is_active = 0 WHERE id = 'p-a'"); },
       "PRINT_ROUTING_INVALID", "PRINTER_NOT_FOUND"},
      {"a printer of another restaurant",
       [](PrintWorkerTest& t) { t.db_.Exec("UPDATE receipt_printers SET restaurant_id = 'rest-2' WHERE id = 'p-a'"); },
       "PRINT_ROUTING_INVALID", "PRINTER_NOT_FOUND"},
      {"no default template",
       [](PrintWorkerTest& t) { t.db_.Exec("UPDATE receipt_templates SET is_default = 0"); },
       "PRINT_TEMPLATE_NOT_CONFIGURED", "TEMPLATE_FAILED"},
      {"a document that cannot be read",
       [](PrintWorkerTest& t) { t.documents_->failures.emplace("GetCheck", Error::New("checkout repository is not configured")); },
       "PRINT_PAYLOAD_RENDER_FAILED", "RENDER_FAILED"},
      {"a template that does not parse",
       [](PrintWorkerTest& t) { t.db_.Exec("UPDATE receipt_templates SET content = '{each:lines}\nno end'"); },
       "PRINT_TEMPLATE_RENDER_FAILED", "TEMPLATE_FAILED"},
      {"a character the code page lacks",
       [](PrintWorkerTest& t) { t.db_.Exec("UPDATE receipt_templates SET content = '{qr:Привет}'"); },
       "PRINT_CODEPAGE_FAILED", "CODEPAGE_FAILED"},
      {"an expired target",
       [](PrintWorkerTest& t) { t.db_.Exec("UPDATE print_job_targets SET expires_at = '2024-05-01T10:00:00Z'"); },
       "PRINT_DELIVERY_FAILED", "expired", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM print_job_targets; DELETE FROM print_jobs;");
    db_.Exec("UPDATE receipt_printers SET is_active = 1, restaurant_id = 'rest-1' WHERE id = 'p-a'");
    db_.Exec(std::string("UPDATE receipt_templates SET is_default = 1, content = '") + kCheckTemplate + "'");
    documents_->failures.clear();
    ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
    c.arrange(*this);
    EXPECT_TRUE(Step());
    const PrintJobTarget t = OnlyTarget();
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Attempts, 1);
    EXPECT_EQ(t.LastError.value_or(""), c.last_error);
    EXPECT_EQ(t.ReasonCode.value_or(""), c.reason);
  }
  EXPECT_EQ(printer_.AcceptAndReadAll(50ms), "<no connection>");  // none of them reached the printer
}

TEST_F(PrintWorkerTest, ASendThatUsesUpTheStepStillRecordsItsOutcome) {
  service_ = Build({.PrintSender = std::make_shared<HangingSender>()});
  ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
  auto worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1", .SendTimeout = 300ms});
  const auto started = std::chrono::steady_clock::now();
  Status step = worker->RunOnce(ctx_);
  EXPECT_TRUE(step.has_value()) << step.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const PrintJobTarget t = OnlyTarget();
  EXPECT_EQ(t.Status, kPrintPending);  // not left in processing
  EXPECT_EQ(t.Attempts, 1);
  EXPECT_EQ(t.LastError.value_or(""), "PRINT_TCP_TIMEOUT");
}

TEST_F(PrintWorkerTest, AClaimLeftBehindIsReclaimedAsAFailedAttempt) {
  ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
  // The claim of a worker that stopped before recording its outcome.
  ASSERT_TRUE(repo_->ClaimDuePrintJobTarget(ctx_, "gone-worker", kT0).has_value());

  auto worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1", .SendTimeout = 10s});
  clock_->Set(kT0 + 11s);  // within a step and its outcome write: not stale yet
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_EQ(OnlyTarget().Status, kPrintProcessing);
  clock_->Set(kT0 + 13s);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  const PrintJobTarget t = OnlyTarget();
  EXPECT_EQ(t.Status, kPrintPending);
  EXPECT_EQ(t.Attempts, 1);
  EXPECT_EQ(t.LastError.value_or(""), kPrintLeaseExpired);
  EXPECT_EQ(t.ReasonCode.value_or(""), kReasonLeaseExpired);
  EXPECT_EQ(t.NextAttemptAt, kT0 + 15s);
}

TEST_F(PrintWorkerTest, ConfirmationIsAskedOnlyForTheChecksOwnPrints) {
  auto confirmer = std::make_shared<RecordingConfirmer>();
  service_ = Build({.CheckPrints = confirmer});
  db_.Exec("INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) VALUES "
           "('tpl-ticket', 'ticket', 'T', '{{.service_name}}', 48, 1, 's'),"
           "('tpl-kitchen', 'kitchen_service', 'K', '{{.table_name}}', 48, 1, 's')");
  db_.Exec("INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, created_at, "
           "updated_at) VALUES ('r-k', 'rest-1', 'section', 'sec-kitchen', 'p-a', 'edge_override', 't', 't')");
  // The ticket unit tu-1 of check chk-1, past the foreign keys of stores not built here.
  db_.Exec("INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
           "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, "
           "updated_at, sales_point_sequence) VALUES ('cs-1', 'cs-1', 'rest-1', 'node-1', 'sp-1', 'sh-1', 'emp-1', "
           "'open', '2024-05-01', 0, 't', 't', 't', 1);"
           "PRAGMA foreign_keys = OFF;"
           "INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, check_id, "
           "order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, validity_mode, "
           "cash_shift_sequence, qr_payload, print_status, snapshot, created_at, updated_at) VALUES ('tu-1', 'tu-1', "
           "'rest-1', 'node-1', 'cs-1', 'sh-1', 'chk-1', 'o-1', 'ol-1', 'ci-1', 'mi-1', 'Sauna', '2024-05-01', 'UTC', "
           "'cash_session', 1, 'NVT1:tu-1', 'pending', '{}', 't', 't');"
           "PRAGMA foreign_keys = ON;");
  ASSERT_TRUE(service_->EnqueueTicketReprint(
      ctx_, {.RestaurantID = kRestaurant, .TicketID = "tu-1", .SalesPointID = kSalesPoint, .CommandID = "cmd-1", .Now = kT0}));
  ASSERT_TRUE(service_->EnqueueKitchenService(
      ctx_, {.RestaurantID = kRestaurant, .KitchenTicketID = "kt-1", .SectionID = kKitchen, .Now = kT0 - 5s}));
  ASSERT_TRUE(service_->EnqueueForClosedCheck(
      ctx_, {.RestaurantID = kRestaurant, .CheckID = "chk-1", .SalesPointID = kSalesPoint, .TicketIDs = {"tu-1"}}));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Step());
  for (int i = 0; i < 4; ++i) EXPECT_NE(printer_.AcceptAndReadAll(5s), "<no connection>");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_jobs WHERE status = 'succeeded'"), 4);
  // The ticket's own print and the check's; neither the reprint nor the kitchen ticket.
  EXPECT_EQ(confirmer->checks, (std::vector<std::string>{"chk-1", "chk-1"}));
}

TEST_F(PrintWorkerTest, ATestPrintDeliversTheTestPageOutsideTheQueue) {
  db_.Exec("UPDATE roles SET permissions_json = '{\"pos.print_routing.manage\":true}'");
  const auto meta = testkit::SiteTestOperator();
  struct Case {
    const char* codepage;
    const char* heading;  // as the printer's code page encodes it
  };
  const Case cases[] = {{"", "PRINT TEST CP437"}, {" CP866 ", "\x92\x85\x91\x92 \x8F\x85\x97\x80\x92\x88 CP866"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codepage);
    db_.Exec(std::string("UPDATE receipt_printers SET codepage = lower(trim('") + c.codepage + "')) WHERE id = 'p-a'");
    ASSERT_TRUE(service_->TestPrintPrinterAsOperator(ctx_, kPrinterA, meta));
    const std::string page = printer_.AcceptAndReadAll(5s);
    auto expected = receipt::escpos::Render(
        TestPrintBlocks(c.codepage), {.CPL = 48, .PaperCutType = "partial", .Codepage = ToLowerASCII(TrimSpace(c.codepage))});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(page, *expected);
    EXPECT_NE(page.find(c.heading), std::string::npos);
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_jobs"), 0);

  db_.Exec("UPDATE receipt_printers SET is_active = 0 WHERE id = 'p-a'");
  auto refused = service_->TestPrintPrinterAsOperator(ctx_, kPrinterA, meta);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid domain operation: printer is inactive");
  EXPECT_EQ(printer_.AcceptAndReadAll(50ms), "<no connection>");
  EXPECT_TRUE(Is(Refused(service_->TestPrintPrinterAsOperator(ctx_, kOtherPrinter, meta)), kErrForbidden));
}

// ---------------------------------------------------------------------------------------------
// a queue drained at the printers' pace

// Takes every document at once and remembers it; the printers in dead refuse the connection.
class RecordingSender final : public Sender {
 public:
  struct Sent {
    std::string PrinterID;
    std::string TargetID;
    std::string Bytes;
  };
  explicit RecordingSender(std::set<std::string> dead = {}) : dead_(std::move(dead)) {}

  Status Send(const Context&, const PrinterConfig& config, std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (dead_.contains(config.PrinterID)) {
      refused_.push_back(config.TargetID);
      return Fail(NewPrintFailure("PRINT_TCP_CONNECT_FAILED", "TCP_CONNECT_FAILED"));
    }
    sent_.push_back({config.PrinterID, config.TargetID, std::string(bytes)});
    return Ok();
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  std::size_t SentTo(std::string_view printer_id) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.PrinterID == printer_id; }));
  }
  // Waits until at least n documents were taken.
  bool WaitForSent(std::size_t n) const {
    return Eventually([&] { return sent().size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> dead_;
  std::vector<Sent> sent_;
  std::vector<std::string> refused_;
};

class PrintQueueDrainTest : public PrintWorkerTest {
 protected:
  // A check job of its own (the document a copy of chk-1) with one due target on the printer.
  void QueueCheck(int n, const std::string& printer_id, Time created) {
    const std::string check_id = "chk-q" + std::to_string(n);
    documents_->checks[check_id] = documents_->checks.at("chk-1");
    documents_->checks[check_id].ID = check_id;
    const std::string job_id = "job-q" + std::to_string(n);
    ASSERT_TRUE(repo_->EnqueuePrintJobWithTargets(
        ctx_, print_test_site::Job(job_id, "check_nonfiscal", "check", check_id, created),
        {print_test_site::Target("t-q" + std::to_string(n), job_id, printer_id, created)}));
  }
  // The worker running on a thread of its own until the test ends.
  void Start(WorkerConfig config) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    auto worker = NewWorker(service_, std::move(config));
    run_ = std::thread([worker, ctx = ctx] { worker->Run(ctx); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    PrintWorkerTest::TearDown();
  }

  CancelFunc cancel_;
  std::thread run_;
  std::atomic<int> steps_{0};
};

// Twenty due checks on two printers, and a poll interval of an hour: every one prints within the
// wait, because a step that handled a target is followed by the next at once, not by the next poll.
TEST_F(PrintQueueDrainTest, ADueQueueDrainsAtThePrintersPaceNotOneTargetAPoll) {
  auto sender = std::make_shared<RecordingSender>();
  service_ = Build({.PrintSender = sender});
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(QueueCheck(i, i % 2 == 0 ? kPrinterA : kPrinterB, kT0 - 1s));
  Start(WorkerConfig{.WorkerID = "worker-1", .PollInterval = 1h});
  ASSERT_TRUE(sender->WaitForSent(20)) << sender->sent().size() << " of 20 printed";
  EXPECT_EQ(sender->SentTo(kPrinterA), 10u);
  EXPECT_EQ(sender->SentTo(kPrinterB), 10u);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE status = 'succeeded' AND attempts = 1"), 20);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_jobs WHERE status = 'succeeded'"), 20);
}

// An idle worker (an hour to its next poll) takes a check as soon as the transaction that queued it
// commits, and waits again for the next; a transaction that rolls its job back leaves nothing to print.
TEST_F(PrintQueueDrainTest, ACommittedJobWakesTheIdleWorker) {
  auto sender = std::make_shared<RecordingSender>();
  service_ = Build({.PrintSender = sender});
  Start(WorkerConfig{.WorkerID = "worker-1",
                     .PollInterval = 1h,
                     .OnIterationResult = [this](const std::optional<Error>&) { ++steps_; },
                     .Wake = service_->QueueSignal()});
  ASSERT_TRUE(Eventually([&] { return steps_ >= 1; }));
  ASSERT_EQ(steps_.load(), 1) << "the first step found the queue empty";

  Status rolled_back = tx_->WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
    NORVA_TRY_VOID(service_->EnqueueForClosedCheck(
        tx_ctx, PrintInput{.RestaurantID = kRestaurant, .CheckID = "chk-1", .SalesPointID = kSalesPoint}));
    return Fail(Error::New("payment refused"));
  });
  ASSERT_FALSE(rolled_back.has_value());
  documents_->checks["chk-2"] = documents_->checks.at("chk-1");
  for (const char* check_id : {"chk-1", "chk-2"}) {
    SCOPED_TRACE(check_id);
    const std::size_t printed = sender->sent().size();
    ASSERT_TRUE(tx_->WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
      return service_->EnqueueForClosedCheck(
          tx_ctx, PrintInput{.RestaurantID = kRestaurant, .CheckID = check_id, .SalesPointID = kSalesPoint});
    }));
    ASSERT_TRUE(sender->WaitForSent(printed + 1)) << "not printed";
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE status = 'succeeded'"), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_jobs"), 2) << "the rolled-back job left nothing";
}

// Printer p-a, whose id sorts first and whose documents the claim therefore serves first, refuses
// every connection. Its first failure moves its other due documents to the same back-off, so the
// next steps print the live printer's queue instead of spending a step on each of the dead one's;
// at the end of the back-off its documents are tried again, oldest first.
TEST_F(PrintQueueDrainTest, AFailingPrinterDoesNotHoldALivePrintersTargets) {
  auto sender = std::make_shared<RecordingSender>(std::set<std::string>{kPrinterA});
  service_ = Build({.PrintSender = sender});
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(QueueCheck(i, kPrinterA, kT0 - 10s + std::chrono::seconds(i)));
  for (int i = 5; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(QueueCheck(i, kPrinterB, kT0 - 5s + std::chrono::seconds(i)));
  auto worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1"});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_EQ(sender->refused(), std::vector<std::string>{"t-q0"});
  EXPECT_EQ(sender->SentTo(kPrinterB), 5u);
  // The failed one keeps its own schedule; the others wait out the same back-off, attempts untouched.
  EXPECT_EQ(db_.Text("SELECT attempts || ' ' || next_attempt_at FROM print_job_targets WHERE id = 't-q0'"),
            "1 " + sqlite::DBTime(kT0 + 2s));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE printer_id = 'p-a' AND id <> 't-q0' AND "
                      "status = 'pending' AND attempts = 0 AND next_attempt_at = ?",
                      {sqlite::DBTime(kT0 + 2s)}),
            4);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_jobs WHERE id <> 'job-q0' AND next_attempt_at = ?",
                      {sqlite::DBTime(kT0 + 2s)}),
            4)
      << "their jobs show the next attempt";

  clock_->Set(kT0 + 2s);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_EQ(sender->refused(), (std::vector<std::string>{"t-q0", "t-q0"}));
  EXPECT_EQ(db_.Text("SELECT attempts || ' ' || next_attempt_at FROM print_job_targets WHERE id = 't-q0'"),
            "2 " + sqlite::DBTime(kT0 + 7s));
}

// ---------------------------------------------------------------------------------------------
// a printer named by a host name while the name server never answers

// p-a is named "kitchen.lan" and reached through the raw sender over a resolver that hangs (for 30 s,
// far beyond a step) whenever the test says so; p-b is a live printer at an address literal.
class PrintByNameTest : public PrintQueueDrainTest {
 protected:
  void SetUp() override {
    PrintQueueDrainTest::SetUp();
    db_.Exec("UPDATE receipt_printers SET address = 'kitchen.lan' WHERE id = 'p-a'");
    db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(live_.port()) + " WHERE id = 'p-b'");
    service_ = Build({.PrintSender = std::make_shared<AdapterSender>(
                          repo_, nullptr, std::make_shared<RawSender>(lookup_),
                          [clock = clock_] { return clock->Now(); })});
  }
  void TearDown() override {
    resolver_->Release();
    EXPECT_TRUE(resolver_->WaitIdle(10s)) << "a lookup thread outlived the test";
    PrintQueueDrainTest::TearDown();
  }

  LoopbackPrinter live_;
  std::shared_ptr<netresolve::testsupport::FakeResolver> resolver_ =
      std::make_shared<netresolve::testsupport::FakeResolver>();
  std::shared_ptr<netresolve::HostLookup> lookup_ = std::make_shared<netresolve::HostLookup>(resolver_);
};

// The test print answers while the lookup still hangs: a time-out when the name never resolved, the
// page printed at the last good address when it did a moment ago.
TEST_F(PrintByNameTest, ATestPrintAnswersWhileTheLookupHangs) {
  db_.Exec("UPDATE roles SET permissions_json = '{\"pos.print_routing.manage\":true}'");
  const auto meta = testkit::SiteTestOperator();
  resolver_->Hang();
  Status timed_out = service_->TestPrintPrinterAsOperator(ctx_, kPrinterA, meta);
  ASSERT_FALSE(timed_out.has_value());
  const PrintFailure* failure = As<PrintFailure>(timed_out.error());
  ASSERT_NE(failure, nullptr) << timed_out.error().message();
  EXPECT_EQ(failure->Code, "PRINT_TCP_TIMEOUT");
  EXPECT_EQ(failure->Reason, kReasonHostLookupFailed);
  EXPECT_EQ(resolver_->running(), 1) << "the test print waited for the resolver";

  // The late answer is kept as soon as the lookup has ended (until then a test print fails at once).
  resolver_->Answer("kitchen.lan", {"127.0.0.1"});
  resolver_->Release();
  ASSERT_TRUE(resolver_->WaitIdle(10s));
  db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(printer_.port()) + " WHERE id = 'p-a'");
  Status printed = Fail(Error::New("not tried"));
  Eventually([&] {
    printed = service_->TestPrintPrinterAsOperator(ctx_, kPrinterA, meta);
    return printed.has_value();
  });
  ASSERT_TRUE(printed.has_value()) << printed.error().message();
  EXPECT_NE(printer_.AcceptAndReadAll(5s).find("PRINT TEST"), std::string::npos);
  resolver_->Hang();
  Status kept = service_->TestPrintPrinterAsOperator(ctx_, kPrinterA, meta);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_NE(printer_.AcceptAndReadAll(5s).find("PRINT TEST"), std::string::npos);
  EXPECT_EQ(resolver_->running(), 1) << "the test print waited for the resolver";
}

// p-a, whose documents the claim serves first, cannot be looked up: its first attempt ends at the
// lookup limit as a time-out and its other documents wait out the back-off, so the next steps print
// the live printer's documents; the one lookup still hangs behind them.
TEST_F(PrintByNameTest, AnUnresolvablePrinterDoesNotHoldALivePrintersDocuments) {
  resolver_->Hang();
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(QueueCheck(i, kPrinterA, kT0 - 10s + std::chrono::seconds(i)));
  for (int i = 3; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(QueueCheck(i, kPrinterB, kT0 - 5s + std::chrono::seconds(i)));
  auto worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1"});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(worker->RunOnce(ctx_));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(live_.AcceptAndReadAll(5s), ExpectedCheckBytes());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE printer_id = 'p-b' AND status = 'succeeded'"), 3);
  EXPECT_EQ(db_.Text("SELECT status || ' ' || attempts || ' ' || last_error || ' ' || reason_code || ' ' || "
                     "next_attempt_at FROM print_job_targets WHERE id = 't-q0'"),
            "pending 1 PRINT_TCP_TIMEOUT HOST_LOOKUP_FAILED " + sqlite::DBTime(kT0 + 2s));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE printer_id = 'p-a' AND id <> 't-q0' AND "
                      "status = 'pending' AND attempts = 0 AND next_attempt_at = ?",
                      {sqlite::DBTime(kT0 + 2s)}),
            2);
  EXPECT_EQ(resolver_->calls(), 1);
  EXPECT_EQ(resolver_->running(), 1) << "the step waited for the resolver";
}

// The kitchen printer's name was resolved once; then the name server goes silent. A kitchen check
// with three tickets is followed by a bar check for the printer at an address literal, which the
// claim serves after the kitchen printer's documents. The first kitchen ticket waits out the lookup
// limit once and goes to the kept address; the others, and the bar check, go at once instead of each
// kitchen ticket waiting the limit again (which put the bar check on paper some 6 s after payment).
TEST_F(PrintByNameTest, ASilentNameServerCostsOneLookupLimitNotOneADocument) {
  using SteadyClock = std::chrono::steady_clock;
  db_.Exec("INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) VALUES "
           "('tpl-kitchen', 'kitchen_service', 'K', 'Table {{.table_name}}', 48, 1, 's')");
  db_.Exec("INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, created_at, "
           "updated_at) VALUES ('r-k', 'rest-1', 'section', 'sec-kitchen', 'p-a', 'edge_override', 't', 't')");
  db_.Exec("UPDATE print_routes SET printer_id = 'p-b' WHERE id = 'r-sp'");
  const std::vector<std::string> tickets = {"kt-1", "kt-2", "kt-3"};
  for (const std::string& id : tickets) {
    documents_->kitchen_tickets[id] = documents_->kitchen_tickets.at("kt-1");
    documents_->kitchen_tickets[id].ID = id;
  }
  resolver_->Answer("kitchen.lan", {"127.0.0.1"});
  ASSERT_TRUE(lookup_->Lookup(ctx_, "kitchen.lan", SteadyClock::now() + 5s)) << "the one answer";
  resolver_->Hang();

  // What each printer receives, and when.
  auto receive = [](const LoopbackPrinter& printer, int documents) {
    return std::async(std::launch::async, [&printer, documents] {
      std::vector<std::pair<std::string, SteadyClock::time_point>> got;
      for (int i = 0; i < documents; ++i) {
        // The time is read once the document is in (in one call's arguments it may be read first).
        std::string bytes = printer.AcceptAndReadAll(10s);
        got.emplace_back(std::move(bytes), SteadyClock::now());
      }
      return got;
    });
  };
  auto kitchen = receive(printer_, 3);
  auto bar = receive(live_, 1);
  Start(WorkerConfig{.WorkerID = "worker-1", .PollInterval = 1h, .Wake = service_->QueueSignal()});

  ASSERT_TRUE(tx_->WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
    for (const std::string& id : tickets) {
      // Due at once: kitchen tickets are due two seconds after the time they are queued for.
      NORVA_TRY_VOID(service_->EnqueueKitchenService(
          tx_ctx, {.RestaurantID = kRestaurant, .KitchenTicketID = id, .SectionID = kKitchen, .Now = kT0 - 2s}));
    }
    return Ok();
  }));
  ASSERT_TRUE(tx_->WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
    return service_->EnqueueForClosedCheck(
        tx_ctx, PrintInput{.RestaurantID = kRestaurant, .CheckID = "chk-1", .SalesPointID = kSalesPoint});
  }));

  const auto bar_got = bar.get();
  const auto kitchen_got = kitchen.get();
  ASSERT_EQ(bar_got.size(), 1u);
  EXPECT_EQ(bar_got[0].first, ExpectedCheckBytes());
  ASSERT_EQ(kitchen_got.size(), 3u);
  for (const auto& [bytes, at] : kitchen_got) EXPECT_NE(bytes.find("Table T1"), std::string::npos) << bytes;
  // Told by what the lookup limit would add, not by the machine's pace: the first kitchen ticket
  // waits the whole limit for the silent name server; nothing after it waits again, where a wait
  // each would put a whole limit between one kitchen ticket and the next, and the bar check behind
  // them.
  const auto first_lookup_over = kitchen_got[0].second;
  EXPECT_LT(bar_got[0].second - first_lookup_over, receipt::escpos::kHostLookupLimit / 2)
      << "the bar check waited behind the kitchen's lookups";
  EXPECT_LT(kitchen_got[2].second - first_lookup_over, receipt::escpos::kHostLookupLimit / 2)
      << "each kitchen ticket waited for the lookup";
  Eventually([&] { return db_.Count("SELECT COUNT(*) FROM print_jobs WHERE status = 'succeeded'") >= 4; });
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE status = 'succeeded' AND attempts = 1"), 4);
  EXPECT_EQ(resolver_->calls(), 2) << "the kept address was not looked up once for all";
  EXPECT_EQ(resolver_->running(), 1);
}

// Lookups fail: the name server stays silent (after one document waited for it, the next attempts
// fail at once), or answers that it does not know the name. The job fails after its three attempts,
// and its status names the lookup as the reason, beside the connect's failure code.
TEST_F(PrintByNameTest, AFailedLookupIsNamedInTheJobsStatus) {
  db_.Exec("UPDATE roles SET permissions_json = '{\"pos.print.status\":true}'");
  const struct {
    const char* name;
    bool silent;
    const char* last_error;
  } cases[] = {
      {"a silent name server", true, "PRINT_TCP_TIMEOUT"},
      {"an unknown name", false, "PRINT_TCP_CONNECT_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_->Release();
    ASSERT_TRUE(resolver_->WaitIdle(10s));
    db_.Exec("DELETE FROM print_job_targets; DELETE FROM print_jobs;");
    clock_->Set(kT0);
    auto lookup = std::make_shared<netresolve::HostLookup>(resolver_);
    service_ = Build({.PrintSender = std::make_shared<AdapterSender>(repo_, nullptr, std::make_shared<RawSender>(lookup),
                                                                     [clock = clock_] { return clock->Now(); })});
    if (c.silent) {
      resolver_->Hang();
    } else {
      resolver_->Refuse("kitchen.lan", Wrap(netresolve::kErrLookupFailed, "Name or service not known"));
    }
    const int calls_before = resolver_->calls();
    ASSERT_NO_FATAL_FAILURE(QueueCheck(0, kPrinterA, kT0 - 1s));
    auto worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1"});
    for (Time at : {kT0, kT0 + 2s, kT0 + 7s}) {
      clock_->Set(at);
      ASSERT_TRUE(worker->RunOnce(ctx_));
    }
    auto job = service_->GetPrintJobAsOperator(ctx_, "job-q0", testkit::SiteTestOperator());
    ASSERT_TRUE(job.has_value()) << job.error().message();
    EXPECT_EQ(job->Status, kPrintFailed);
    EXPECT_EQ(job->LastError.value_or(""), c.last_error);
    ASSERT_EQ(job->Targets.size(), 1u);
    EXPECT_EQ(job->Targets[0].Attempts, 3);
    EXPECT_EQ(job->Targets[0].LastError.value_or(""), c.last_error);
    EXPECT_EQ(job->Targets[0].ReasonCode.value_or(""), kReasonHostLookupFailed);
    if (c.silent) {
      EXPECT_EQ(resolver_->calls() - calls_before, 1) << "each attempt asked the silent name server";
    }
  }
}

// A claim that expired before its outcome was recorded (the back-end stopped mid-send): the document
// may have printed, so its next send carries the copy marker; a first send of the same kind does not.
TEST_F(PrintWorkerTest, ATargetSentAgainAfterItsClaimExpiredCarriesTheCopyMarker) {
  ASSERT_TRUE(repo_->ReplaceMasterReceiptTemplates(
      ctx_,
      {Template{.ID = "tpl-check", .DocumentType = "check_nonfiscal", .Name = "Check",
                .Content = "{{.copy_marker}}|Check {{.precheck_number}}\n", .Level = 1, .CPL = 48, .IsDefault = true,
                .Version = 1},
       Template{.ID = "tpl-kitchen", .DocumentType = "kitchen_service", .Name = "Kitchen",
                .Content = "{{.copy_marker}}|Table {{.table_name}}\n", .Level = 1, .CPL = 48, .IsDefault = true,
                .Version = 1}},
      "s"));
  db_.Exec("INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, created_at, "
           "updated_at) VALUES ('r-k', 'rest-1', 'section', 'sec-kitchen', 'p-b', 'edge_override', 't', 't')");
  documents_->kitchen_tickets["kt-2"] = documents_->kitchen_tickets.at("kt-1");
  documents_->kitchen_tickets["kt-2"].ID = "kt-2";
  auto sender = std::make_shared<RecordingSender>();
  service_ = Build({.PrintSender = sender});
  auto worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1", .SendTimeout = 10s});

  const struct {
    const char* name;
    std::function<Status()> enqueue_first;
    std::function<Status()> enqueue_second;
  } cases[] = {
      {"check",
       [&] { return service_->EnqueueForClosedCheck(ctx_, {.RestaurantID = kRestaurant, .CheckID = "chk-1",
                                                            .SalesPointID = kSalesPoint, .Now = clock_->Now()}); },
       [&] {
         documents_->checks["chk-2"] = documents_->checks.at("chk-1");
         return service_->EnqueueForClosedCheck(ctx_, {.RestaurantID = kRestaurant, .CheckID = "chk-2",
                                                       .SalesPointID = kSalesPoint, .Now = clock_->Now()});
       }},
      {"kitchen ticket",
       [&] { return service_->EnqueueKitchenService(ctx_, {.RestaurantID = kRestaurant, .KitchenTicketID = "kt-1",
                                                            .SectionID = kKitchen, .Now = clock_->Now() - 2s}); },
       [&] { return service_->EnqueueKitchenService(ctx_, {.RestaurantID = kRestaurant, .KitchenTicketID = "kt-2",
                                                            .SectionID = kKitchen, .Now = clock_->Now() - 2s}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Time start = clock_->Now();
    ASSERT_TRUE(c.enqueue_first());
    // The claim of a worker that stopped mid-send; once stale, the step gives it back for a retry.
    auto gone = repo_->ClaimDuePrintJobTarget(ctx_, "gone-worker", start);
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    clock_->Set(start + 13s);
    ASSERT_TRUE(worker->RunOnce(ctx_));
    EXPECT_EQ(sender->sent().size(), 0u) << "not due before its back-off";
    clock_->Set(start + 15s);
    ASSERT_TRUE(worker->RunOnce(ctx_));
    ASSERT_EQ(sender->sent().size(), 1u);
    EXPECT_EQ(sender->sent()[0].TargetID, gone->Target.ID);
    EXPECT_NE(sender->sent()[0].Bytes.find("COPY|"), std::string::npos);

    ASSERT_TRUE(c.enqueue_second());
    ASSERT_TRUE(worker->RunOnce(ctx_));
    ASSERT_EQ(sender->sent().size(), 2u);
    EXPECT_EQ(sender->sent()[1].Bytes.find("COPY"), std::string::npos) << "a first send is no copy";
    EXPECT_NE(sender->sent()[1].Bytes.find("|"), std::string::npos);
    sender = std::make_shared<RecordingSender>();
    service_ = Build({.PrintSender = sender});
    worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1", .SendTimeout = 10s});
  }
}

// Answers each send with the next outcome of its script (success once the script is spent) and
// remembers what it was given.
class ScriptedSender final : public Sender {
 public:
  struct Sent {
    std::string Bytes;
    bool CopyMarked = false;
  };
  explicit ScriptedSender(std::vector<Status> outcomes) : outcomes_(std::move(outcomes)) {}
  Status Send(const Context&, const PrinterConfig& config, std::string_view bytes) override {
    sent.push_back({std::string(bytes), config.CopyMarked});
    if (next_ < outcomes_.size()) return outcomes_[next_++];
    return Ok();
  }
  std::vector<Sent> sent;

 private:
  std::vector<Status> outcomes_;
  std::size_t next_ = 0;
};

std::size_t Occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// A document whose earlier attempt may have put bytes on paper prints every later attempt with exactly
// one copy mark, however many attempts fail in between, and says so to the sender (which then adds no
// mark of its own); one whose earlier attempts wrote nothing prints plain. The fact is the target's
// dispatch time in the database, so a back-end built anew on the same database (a restart) keeps it.
TEST_F(PrintWorkerTest, OnlyADocumentThatMayBeOnPaperPrintsAgainAsACopy) {
  ASSERT_TRUE(repo_->ReplaceMasterReceiptTemplates(
      ctx_,
      {Template{.ID = "tpl-check", .DocumentType = "check_nonfiscal", .Name = "Check",
                .Content = "{{.copy_marker}}|Check {{.precheck_number}}\n", .Level = 1, .CPL = 48, .IsDefault = true,
                .Version = 1}},
      "s"));
  const Status refused = Fail(NewPrintFailure("PRINT_TCP_CONNECT_FAILED", "TCP_CONNECT_FAILED"));
  const Status partial = Fail(NewPrintFailure("PRINT_TCP_TIMEOUT", "TCP_TIMEOUT", true));
  const Status offline = Fail(NewPrintFailure("agent_offline", "ADAPTER_UNAVAILABLE"));
  const Status begun = Fail(NewPrintFailure("io_error", "", true));
  struct Case {
    const char* name;
    bool claim_expires;              // the first attempt's claim expires unrecorded
    std::vector<Status> outcomes;    // of the sends, in order (then success)
    std::vector<bool> marked;        // whether each send was marked
  };
  const Case cases[] = {
      {"connect refused, then printed", false, {refused}, {false, false}},
      {"no session, then printed", false, {offline}, {false, false}},
      {"timed out after 1 KiB, then printed", false, {partial}, {false, true}},
      {"the adapter began the write, then printed", false, {begun}, {false, true}},
      {"timed out after 1 KiB, refused twice, then printed", false, {partial, refused, offline}, {false, true, true, true}},
      {"the claim expired, then printed", true, {}, {true}},
      {"the claim expired, the copy found no session, then printed", true, {offline}, {true, true}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM print_job_targets; DELETE FROM print_jobs;");
    const std::string check_id = "chk-" + std::to_string(++n);
    documents_->checks[check_id] = documents_->checks.at("chk-1");
    documents_->checks[check_id].ID = check_id;
    auto sender = std::make_shared<ScriptedSender>(c.outcomes);
    service_ = Build({.MaxAttempts = 10, .PrintSender = sender});
    Time at = clock_->Now();
    ASSERT_TRUE(service_->EnqueueForClosedCheck(
        ctx_, PrintInput{.RestaurantID = kRestaurant, .CheckID = check_id, .SalesPointID = kSalesPoint, .Now = at}));
    if (c.claim_expires) {
      ASSERT_TRUE(repo_->ClaimDuePrintJobTarget(ctx_, "gone-worker", at).has_value());
      at += 13s;  // stale now: the next step gives it back, due 2 s later
      clock_->Set(at);
      ASSERT_TRUE(NewWorker(service_, WorkerConfig{.WorkerID = "worker-1", .SendTimeout = 10s})->RunOnce(ctx_));
      ASSERT_EQ(OnlyTarget().Status, kPrintPending);
      at += 2s;
    }
    for (std::size_t i = 0; i < c.marked.size(); ++i) {
      SCOPED_TRACE(i);
      // Each attempt on a service built anew over the same database, as after a restart.
      service_ = Build({.MaxAttempts = 10, .PrintSender = sender});
      clock_->Set(at);
      ASSERT_TRUE(Step());
      ASSERT_EQ(sender->sent.size(), i + 1);
      const ScriptedSender::Sent& sent = sender->sent.back();
      EXPECT_EQ(Occurrences(sent.Bytes, "COPY"), c.marked[i] ? 1u : 0u);
      EXPECT_EQ(sent.CopyMarked, c.marked[i]);
      at = OnlyTarget().NextAttemptAt.value_or(at);
    }
    EXPECT_EQ(OnlyTarget().Status, kPrintSucceeded);
  }
}

// The default sender with the printer's write limit set: the limit runs from the connect on, so the
// time the step takes to render a large document before it (long on a loaded machine or under a
// sanitizer) does not count against it.
class WriteLimitedSender final : public Sender {
 public:
  WriteLimitedSender(std::shared_ptr<Sender> inner, int write_timeout_ms)
      : inner_(std::move(inner)), write_timeout_ms_(write_timeout_ms) {}
  Status Send(const Context& ctx, const PrinterConfig& config, std::string_view bytes) override {
    PrinterConfig limited = config;
    limited.WriteTimeoutMs = write_timeout_ms_;
    return inner_->Send(ctx, limited, bytes);
  }

 private:
  std::shared_ptr<Sender> inner_;
  int write_timeout_ms_;
};

// A network printer that takes 1 KiB of a large document and stops reading: the raw send times out,
// the document may be on paper, and the next send, on a back-end built anew over the same database,
// prints it whole with one copy mark. The first write is sent into an empty connection whatever the
// load, so bytes always leave before the write limit can end the send; the printer then reads nothing
// more, so the limit always ends it. The steps' own bounds are only there to end a send that hangs.
TEST_F(PrintWorkerTest, AWriteThatStoppedAfterOneKiBIsPrintedAgainWholeAsACopy) {
  std::string content = "{{.copy_marker}}|Check {{.precheck_number}}\n";
  // Well beyond what the connection's buffers hold while the printer does not read.
  for (int i = 0; i < 130000; ++i) content += "Line " + std::to_string(i) + " of a long receipt............................\n";
  ASSERT_TRUE(repo_->ReplaceMasterReceiptTemplates(
      ctx_,
      {Template{.ID = "tpl-check", .DocumentType = "check_nonfiscal", .Name = "Check", .Content = content, .Level = 1,
                .CPL = 48, .IsDefault = true, .Version = 1}},
      "s"));
  auto rendered = [&](bool copy) {
    ContextBuilder builder(documents_, clock_);
    auto context = builder.BuildPrintContext(ctx_, DocumentRef{"check_nonfiscal", "check", "chk-1", copy});
    EXPECT_TRUE(context.has_value());
    auto blocks = RenderPrintContext(content, *context);
    EXPECT_TRUE(blocks.has_value());
    return receipt::escpos::Render(*blocks, {.CPL = 48, .PaperCutType = "partial", .Codepage = ""}).value_or("");
  };
  const std::string plain = rendered(false);
  ASSERT_GT(plain.size(), 8u << 20);
  ASSERT_NO_FATAL_FAILURE(EnqueueCheck());
  auto raw = NewDefaultSender(repo_, nullptr, [clock = clock_] { return clock->Now(); });
  service_ = Build({.PrintSender = std::make_shared<WriteLimitedSender>(raw, 500)});

  // The first connection: 1 KiB read, then nothing until the send has given up.
  std::string partial;
  std::atomic<bool> gave_up{false};
  testkit::JoinedThread stalled(
      [&] {
        pollfd p{printer_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) return;
        const int conn = ::accept(printer_.fd(), nullptr, nullptr);
        char buf[1024];
        while (partial.size() < sizeof(buf)) {
          const ssize_t n = ::read(conn, buf, sizeof(buf) - partial.size());
          if (n <= 0) break;
          partial.append(buf, static_cast<std::size_t>(n));
        }
        for (int i = 0; i < 12000 && !gave_up; ++i) std::this_thread::sleep_for(10ms);
        ::close(conn);
      },
      [&] { gave_up = true; });
  auto worker = NewWorker(service_, WorkerConfig{.WorkerID = "worker-1", .SendTimeout = 120s});
  ASSERT_TRUE(worker->RunOnce(ctx_));
  gave_up = true;
  stalled.join();
  EXPECT_EQ(partial, plain.substr(0, 1024));
  PrintJobTarget t = OnlyTarget();
  EXPECT_EQ(t.Status, kPrintPending);
  EXPECT_EQ(t.ReasonCode.value_or(""), "TCP_TIMEOUT");
  EXPECT_EQ(t.DispatchedAt, kT0) << "the document may be on paper";

  // The next attempt, on a back-end started anew over the same database.
  // Its write limit is one a loaded machine meets for the whole document.
  service_ = Build({.PrintSender = std::make_shared<WriteLimitedSender>(raw, 60000)});
  clock_->Set(*t.NextAttemptAt);
  std::string whole;
  testkit::JoinedThread reading([&] { whole = printer_.AcceptAndReadAll(120s); });
  ASSERT_TRUE(NewWorker(service_, WorkerConfig{.WorkerID = "worker-1", .SendTimeout = 240s})->RunOnce(ctx_));
  reading.join();
  EXPECT_EQ(OnlyTarget().Status, kPrintSucceeded);
  EXPECT_EQ(Occurrences(partial, "COPY"), 0u);
  EXPECT_EQ(Occurrences(whole, "COPY"), 1u);
  EXPECT_TRUE(whole == rendered(true)) << "one whole copy, " << whole.size() << " bytes";
}

// ---------------------------------------------------------------------------------------------
// the worker loop

class ScriptedProcessor final : public PrintJobProcessor {
 public:
  Result<bool> ProcessNextPrintJob(const Context&, std::string_view) override {
    if (++steps <= failing_steps) return Fail(Error::New("store is gone"));
    return false;
  }
  Result<std::int64_t> ReclaimStalePrintJobTargets(const Context&, Time) override { return 0; }
  Time Now() const override { return kT0; }
  std::atomic<int> steps{0};
  std::atomic<int> failing_steps{0};  // the first steps that fail
};

TEST(PrintWorkerLoop, StepsAtOnceReportsEachStepAndStopsOnCancellation) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  auto logger = logging::NewJSONLogger(capture, logging::kLevelDebug);
  auto processor = std::make_shared<ScriptedProcessor>();
  processor->failing_steps = 1;
  std::mutex mu;
  std::vector<std::string> results;
  auto worker = NewWorker(processor,
                          WorkerConfig{.WorkerID = "w-1",
                                       .PollInterval = 20ms,
                                       .OnIterationResult =
                                           [&](const std::optional<Error>& err) {
                                             std::lock_guard lock(mu);
                                             results.push_back(err ? err->message() : "ok");
                                           }},
                          logger);
  auto [ctx, cancel] = Context::Background().WithCancel();
  testkit::JoinedThread run([&, ctx = ctx] { worker->Run(ctx); }, cancel);
  ASSERT_TRUE(Eventually([&] { return processor->steps >= 3; }));
  cancel();
  run.join();
  {
    std::lock_guard lock(mu);
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results[0], "store is gone");
    EXPECT_EQ(results[1], "ok");
  }
  const std::string log = capture->Text();
  EXPECT_NE(log.find("\"msg\":\"print worker started\""), std::string::npos);
  EXPECT_NE(log.find("\"error_code\":\"PRINT_WORKER_STEP_FAILED\""), std::string::npos);
  // Cancelled while waiting for the next tick: no stop record on that road.
  EXPECT_EQ(log.find("print worker stopped"), std::string::npos);

  // Cancelled before its first step: the stop record, and no step.
  auto idle = std::make_shared<ScriptedProcessor>();
  auto [done, cancel_done] = Context::Background().WithCancel();
  cancel_done();
  NewWorker(idle, WorkerConfig{.WorkerID = "w-2"}, logger)->Run(done);
  EXPECT_EQ(idle->steps, 0);
  EXPECT_NE(capture->Text().find("print worker stopped"), std::string::npos);
}

TEST(PrintWorkerLoop, Defaults) {
  auto worker = NewWorker(std::make_shared<ScriptedProcessor>(), WorkerConfig{});
  EXPECT_TRUE(worker->config().WorkerID.starts_with("pos-print-worker-"));
  EXPECT_EQ(worker->config().PollInterval, 2s);
  EXPECT_EQ(worker->config().SendTimeout, 10s);
  EXPECT_EQ(NewWorker(std::make_shared<ScriptedProcessor>(), WorkerConfig{.WorkerID = " w "})->config().WorkerID, " w ");
}

}  // namespace norva::printing::app::worker_test
