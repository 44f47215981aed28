// The printing service on a migrated database: enqueueing inside a caller's transaction with routing,
// the operator reads and retries of the queue, the site's printers and the print routes.

#include "backend/printing/app/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/store_support.h"
#include "testing/migrated_db.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/site_repository.h"
#include "backend/printing/testing/print_service_fixture.h"
#include "backend/printing/testing/print_site_fixture.h"
#include "backend/printing/store/repository.h"
#include "backend/topology/store/repository.h"
#include "common/platform/json/codec.h"

namespace norva::printing::app::service_test {

using namespace std::chrono_literals;
using namespace domainerror;
using namespace print_test_site;
using testkit::kRestaurant;

// The instant the site's fixed clock starts at. Tests pass offsets such as kT0 + 1s as their own
// time, so a stored time shows whether it came from the input or from the clock.
const Time kT0 = At("2024-05-01T10:00:00Z");

// The statement has no WHERE, so it overwrites the permissions of every role, whichever one the
// test operator holds. Tests about refusals replace this set through SetPermissions.
constexpr char kAllPermissions[] =
    "UPDATE roles SET permissions_json = '{\"pos.print.status\":true,\"pos.print.retry\":true,"
    "\"pos.print_routing.view\":true,\"pos.print_routing.manage\":true}'";

// The kitchen store's read, as the kitchen subsystem will give it.
class FixedKitchen final : public KitchenTicketSections {
 public:
  // Takes the map by value and moves it in, so a test can pass a temporary and the object keeps
  // its own copy for as long as the service holds it.
  explicit FixedKitchen(KitchenTicketSectionMap tickets) : tickets_(std::move(tickets)) {}
  // Ignores the order id and gives the same map on each call, so what the service does with a
  // ticket depends only on the section stored beside it.
  Result<KitchenTicketSectionMap> ListNewKitchenTicketSectionsByOrderID(const Context&, std::string_view) override {
    return tickets_;
  }

 private:
  // Kitchen ticket id to section id, as in {"kt-1", kKitchen}. The section is what a kitchen job
  // is routed by.
  KitchenTicketSectionMap tickets_;
};

// Shared ground of the tests. GoogleTest builds a new object for each test, so each one starts
// with its own site, clock and service, and rows left by one test cannot change the counts in
// another. Jobs and routes go in through the service or the repository, and JobOf and Count read
// back what was stored.
class PrintServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refusals log their lines; keep them out of the test output.
    previous_logger_ = logging::SetDefault(logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    // The operator calls check the role's permissions, so they have to be in place before a test
    // makes its first call.
    db_.Exec(kAllPermissions);
    // Default settings carry no kitchen store. Tests that need one build a second service over the
    // same site.
    service_ = Build({});
  }
  // The default logger outlives a single test, so the one found in SetUp has to be put back or
  // later tests would write into the capture logger.
  void TearDown() override { logging::SetDefault(previous_logger_); }

  // Every service built here works on the same site, so jobs queued through one can be read
  // through db_ and repo_ or through another service.
  std::shared_ptr<Service> Build(ServiceSettings settings) { return site_.Build(std::move(settings)); }
  static shared::CommandMeta Operator() { return testkit::SiteTestOperator(); }

  // Creates a route through the service itself, so it passes the same checks as an operator's. An
  // ASSERT in a helper leaves only the helper, which is why callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop the test too.
  void Route(const std::string& scope_type, const std::string& scope_id, const std::string& printer = kPrinterA) {
    PrintRouteCommand cmd;
    // The cast assigns just the CommandMeta base of the command, the operator's identity, and
    // leaves the route's own fields alone.
    static_cast<shared::CommandMeta&>(cmd) = Operator();
    cmd.ScopeType = scope_type;
    cmd.ScopeID = scope_id;
    cmd.PrinterID = printer;
    auto route = service_->CreatePrintRouteAsOperator(ctx_, cmd);
    ASSERT_TRUE(route.has_value()) << route.error().message();
  }
  // Finds a job by what was printed instead of by its generated id. It returns a value, so it
  // cannot use ASSERT; on a failed read it records the failure and returns an empty job. Callers
  // therefore check the size of Targets before indexing it.
  PrintJob JobOf(const std::string& document_type, const std::string& source_id) {
    // There is no filter on restaurant or source kind, so a test has to keep the pair of document
    // type and source id unique among its jobs.
    const std::string id =
        db_.Text("SELECT id FROM print_jobs WHERE document_type = '" + document_type + "' AND source_id = '" + source_id + "'");
    auto job = repo_->GetPrintJob(ctx_, id);
    if (!job) {
      ADD_FAILURE() << job.error().message();
      return {};
    }
    // The targets come from a second read and are attached here, so that tests can look at the job
    // and its targets as one value.
    job->Targets = repo_->ListPrintJobTargets(ctx_, id).value();
    return *job;
  }
  // Replaces the permissions of every role instead of adding to them. The text goes straight into
  // a quoted SQL literal, so it must not contain a single quote.
  void SetPermissions(const std::string& json) { db_.Exec("UPDATE roles SET permissions_json = '" + json + "'"); }
  std::int64_t Count(const std::string& sql) { return db_.Count(sql); }

  // Has to stay the first member: the references below bind to its parts, and members are
  // initialised in the order they are declared.
  testsupport::PrintServiceSite site_{kT0};
  testkit::MigratedDb& db_ = site_.db;
  std::shared_ptr<sqlite::TxManager>& tx_ = site_.tx;
  std::shared_ptr<posstore::Repository>& repo_ = site_.repo;
  std::shared_ptr<clock::FixedClock>& clock_ = site_.clock;
  // Empty until SetUp assigns it, since building it in the initialiser would come before the
  // permissions are written.
  std::shared_ptr<Service> service_;
  Context ctx_ = Context::Background();
  std::shared_ptr<logging::Logger> previous_logger_;
};

// ---------------------------------------------------------------------------------------------
// enqueueing

TEST_F(PrintServiceTest, AClosedCheckQueuesItsCheckAndTicketsInTheCallersTransaction) {
  // The route has to exist before the enqueue, because targets are chosen at that moment. A job
  // queued first would be stored as failed.
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSalesPoint, kSalesPoint));
  Status committed = tx_->WithinTx(ctx_, [&](const Context& c) -> Status {
    // An unrelated write made with the transaction's context stands for the caller's own work.
    // Finding both it and the jobs afterwards shows that the enqueue joined the transaction and
    // did not end it.
    NORVA_TRY_VOID(tx::RunnerOr(c, *db_.db()).ExecContext(c, "UPDATE restaurants SET name = 'Closed a check' WHERE id = 'rest-1'"));
    // The blank ticket id is skipped without an error, so three ids in the list give two ticket
    // jobs.
    return service_->EnqueueForClosedCheck(
        c, PrintInput{.RestaurantID = kRestaurant, .CheckID = "chk-1", .SalesPointID = kSalesPoint,
                      .TicketIDs = {"tu-1", " ", "tu-2"}, .Now = kT0 + 1s});
  });
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(db_.Text("SELECT name FROM restaurants WHERE id = 'rest-1'"), "Closed a check");
  // One check and two tickets all take the same sales point route, so the same expectations hold
  // for the three jobs.
  for (const auto& [type, source] : {std::pair{kDocumentCheckNonfiscal, "chk-1"}, std::pair{kDocumentTicket, "tu-1"},
                                     std::pair{kDocumentTicket, "tu-2"}}) {
    SCOPED_TRACE(source);
    PrintJob job = JobOf(type, source);
    EXPECT_EQ(job.Status, kPrintPending);
    EXPECT_EQ(job.ScopeID.value_or(""), kSalesPoint);
    EXPECT_EQ(job.MaxAttempts, 3);
    // The clock still stands at kT0, so the extra second proves that the time given in the input
    // wins over the clock.
    EXPECT_EQ(job.CreatedAt, kT0 + 1s);
    ASSERT_EQ(job.Targets.size(), 1u);
    EXPECT_EQ(job.Targets[0].PrinterID, kPrinterA);
    EXPECT_EQ(job.Targets[0].ScopeType, kScopeSalesPoint);
    // No waiting time is set for these documents, unlike kitchen tickets, whose targets get one
    // two seconds ahead.
    EXPECT_FALSE(job.Targets[0].NextAttemptAt.has_value());
  }
  // One check plus tu-1 and tu-2 makes 3. A job for the blank id would make it 4.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs"), 3);
}

// A missing route is a fault of the setup, not of the sale. The service records it on the job and
// still returns success, so the caller's transaction commits.
TEST_F(PrintServiceTest, ADocumentWithoutARouteFailsItsJobButNotTheCaller) {
  Status committed = tx_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY_VOID(tx::RunnerOr(c, *db_.db()).ExecContext(c, "UPDATE restaurants SET name = 'Still sold' WHERE id = 'rest-1'"));
    // The hall section is named but no route exists yet, which makes the missing route the reason
    // for the failed job.
    return service_->EnqueuePrecheck(c, PrecheckPrintInput{.RestaurantID = kRestaurant, .PrecheckID = "pre-1",
                                                           .SectionID = kHall});
  });
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(db_.Text("SELECT name FROM restaurants WHERE id = 'rest-1'"), "Still sold");
  PrintJob job = JobOf(kDocumentPrecheck, "pre-1");
  EXPECT_EQ(job.Status, kPrintFailed);
  EXPECT_EQ(job.LastError.value_or(""), kPrintRoutingNotConfigured);
  // Without a route there is no printer to address, so the job is stored with no target rows. An
  // operator can retry it once a route exists.
  EXPECT_TRUE(job.Targets.empty());
  EXPECT_EQ(job.CreatedAt, kT0);  // no time given: the clock's

  // A precheck without a section has no route either, whatever section routes exist.
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSection, kHall));
  // This call passes the plain context with no transaction around it, and the enqueue works that
  // way too.
  ASSERT_TRUE(service_->EnqueuePrecheck(ctx_, PrecheckPrintInput{.RestaurantID = kRestaurant, .PrecheckID = "pre-2"}));
  EXPECT_EQ(JobOf(kDocumentPrecheck, "pre-2").LastError.value_or(""), kPrintRoutingNotConfigured);
}

// The enqueue must not commit by itself. If it did, a check whose payment failed would still come
// out of the printer.
TEST_F(PrintServiceTest, ACallersRollbackTakesTheJobWithIt) {
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSalesPoint, kSalesPoint));
  Status rolled_back = tx_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY_VOID(service_->EnqueueForClosedCheck(
        c, PrintInput{.RestaurantID = kRestaurant, .CheckID = "chk-1", .SalesPointID = kSalesPoint}));
    // Returning an error after the enqueue has succeeded makes the transaction roll back rows that
    // were already written.
    return Fail(Error::New("payment failed after the check"));
  });
  ASSERT_FALSE(rolled_back.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs"), 0);
  // Targets live in a table of their own, so they are counted apart from the jobs to show that no
  // orphan rows remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_job_targets"), 0);
}

// Two routes with different printers exist at once, so the printer and scope on each target show
// which route was picked.
TEST_F(PrintServiceTest, DocumentsAreRoutedByTheirScope) {
  ASSERT_NO_FATAL_FAILURE(Route(kScopeRestaurant, ""));
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSection, kKitchen, kPrinterB));
  ASSERT_TRUE(service_->EnqueueCashSessionReport(
      ctx_, CashSessionReportPrintInput{.RestaurantID = kRestaurant, .CashSessionID = "cs-1", .Now = kT0 + 1s}));
  PrintJob report = JobOf(kDocumentReport, "cs-1");
  // A restaurant-wide document has no narrower place to name, so the scope id is absent, not an
  // empty string.
  EXPECT_FALSE(report.ScopeID.has_value());
  ASSERT_EQ(report.Targets.size(), 1u);
  EXPECT_EQ(report.Targets[0].ScopeType, kScopeRestaurant);

  // Kitchen tickets print two seconds after they are queued, target and job alike.
  ASSERT_TRUE(service_->EnqueueKitchenService(
      ctx_, KitchenPrintInput{.RestaurantID = kRestaurant, .KitchenTicketID = "kt-1", .SectionID = kKitchen, .Now = kT0}));
  PrintJob kitchen = JobOf(kDocumentKitchenService, "kt-1");
  ASSERT_EQ(kitchen.Targets.size(), 1u);
  EXPECT_EQ(kitchen.Targets[0].PrinterID, kPrinterB);
  // With Now at 10:00:00 the first attempt falls at 10:00:02. The job carries the same time as its
  // target.
  EXPECT_EQ(kitchen.Targets[0].NextAttemptAt, kT0 + 2s);
  EXPECT_EQ(kitchen.NextAttemptAt, kT0 + 2s);
}

// A reprint's source id joins the document id and the command id, as in "pre-1|cmd-1". Different
// commands therefore give separate jobs, and the original job under "pre-1" stays untouched.
TEST_F(PrintServiceTest, ReprintsMakeAJobPerCommand) {
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSection, kHall));
  ASSERT_TRUE(service_->EnqueuePrecheck(
      ctx_, PrecheckPrintInput{.RestaurantID = kRestaurant, .PrecheckID = "pre-1", .SectionID = kHall}));
  // No CommandID is given here. It is part of the job's source id, so without it one reprint could
  // not be told from the next.
  auto refused = service_->EnqueuePrecheckReprint(
      ctx_, PrecheckReprintPrintInput{.RestaurantID = kRestaurant, .PrecheckID = "pre-1", .SectionID = kHall});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid domain operation: reprint source id and command id are required");
  // Two commands for the same precheck at the same time must both print; only the command id
  // differs between them.
  for (const char* command : {"cmd-1", "cmd-2"}) {
    ASSERT_TRUE(service_->EnqueuePrecheckReprint(
        ctx_, PrecheckReprintPrintInput{.RestaurantID = kRestaurant, .PrecheckID = "pre-1", .SectionID = kHall,
                                        .CommandID = command, .Now = kT0 + 5s}));
  }
  EXPECT_EQ(JobOf(kDocumentPrecheck, "pre-1|cmd-1").SourceKind, kSourcePrecheckReprint);
  EXPECT_EQ(JobOf(kDocumentPrecheck, "pre-1|cmd-2").Targets.size(), 1u);
  EXPECT_EQ(JobOf(kDocumentPrecheck, "pre-1").SourceKind, kSourcePrecheck);
  // The original and two reprints make 3. The refused reprint added nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs"), 3);
}

// Each call leaves out at least one id that its document needs. These are mistakes of the caller
// and come back as errors, unlike a missing route, which is stored on the job.
TEST_F(PrintServiceTest, EnqueueArgumentsAreChecked) {
  struct Case {
    const char* name;
    // Every enqueue method takes a different input type, so the cases wrap them as one callable
    // that returns a Status.
    std::function<Status(Service&, const Context&)> call;
    std::string message;
  };
  const std::string k = "invalid domain operation: ";
  const Case cases[] = {
      {"precheck", [](Service& s, const Context& c) { return s.EnqueuePrecheck(c, {.RestaurantID = " "}); },
       k + "restaurant_id and precheck_id are required for print enqueue"},
      {"check", [](Service& s, const Context& c) { return s.EnqueueForClosedCheck(c, {.RestaurantID = "rest-1"}); },
       k + "restaurant_id and check_id are required for print enqueue"},
      {"kitchen",
       [](Service& s, const Context& c) {
         // The section id is missing. A kitchen ticket is refused for that, while a precheck
         // without a section is accepted and stored as a failed job.
         return s.EnqueueKitchenService(c, {.RestaurantID = "rest-1", .KitchenTicketID = "kt"});
       },
       k + "restaurant_id, kitchen_ticket_id and section_id are required for kitchen print enqueue"},
      {"report", [](Service& s, const Context& c) { return s.EnqueueCashSessionReport(c, {.CashSessionID = "cs"}); },
       k + "restaurant_id and cash_session_id are required for report print enqueue"},
      {"check reprint",
       [](Service& s, const Context& c) { return s.EnqueueCheckReprint(c, {.RestaurantID = "rest-1", .CommandID = "c"}); },
       k + "reprint source id and command id are required"},
      {"ticket reprint",
       [](Service& s, const Context& c) { return s.EnqueueTicketReprint(c, {.RestaurantID = "rest-1", .TicketID = "t"}); },
       k + "reprint source id and command id are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call(*service_, ctx_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Arguments are checked before anything is written, so not even a failed job is left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_jobs"), 0);
}

// Only this call needs the kitchen store, because the caller knows the order but not its tickets
// or their sections. Enqueueing a single kitchen ticket works without the store.
TEST_F(PrintServiceTest, AnOrdersNewKitchenTicketsNeedTheKitchenStore) {
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSection, kKitchen));
  // A blank order id succeeds and does nothing, even though service_ has no kitchen store, so that
  // test comes before the check for the store.
  ASSERT_TRUE(service_->EnqueueKitchenServiceForOrder(ctx_, kRestaurant, " ", kT0));
  auto unattached = service_->EnqueueKitchenServiceForOrder(ctx_, kRestaurant, "o-1", kT0);
  ASSERT_FALSE(unattached.has_value());
  EXPECT_EQ(unattached.error().message(), "kitchen repository is not configured");

  // The kitchen section has a route and the hall has none. The call still succeeds as a whole,
  // with kt-1 pending and kt-2 stored as a failed job.
  auto service = Build({.Kitchen = std::make_shared<FixedKitchen>(KitchenTicketSectionMap{{"kt-1", kKitchen}, {"kt-2", kHall}})});
  ASSERT_TRUE(service->EnqueueKitchenServiceForOrder(ctx_, kRestaurant, "o-1", kT0));
  EXPECT_EQ(JobOf(kDocumentKitchenService, "kt-1").Status, kPrintPending);
  EXPECT_EQ(JobOf(kDocumentKitchenService, "kt-2").LastError.value_or(""), kPrintRoutingNotConfigured);
}

// ---------------------------------------------------------------------------------------------
// the queue for operators

TEST_F(PrintServiceTest, OperatorsSeeOnlyTheirRestaurantsJobs) {
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSalesPoint, kSalesPoint));
  ASSERT_TRUE(service_->EnqueueForClosedCheck(
      ctx_, PrintInput{.RestaurantID = kRestaurant, .CheckID = "chk-1", .SalesPointID = kSalesPoint}));
  // This job needs no route, as only its restaurant matters: a job is stored, and can be looked
  // up, whether or not it has targets.
  ASSERT_TRUE(service_->EnqueueCashSessionReport(ctx_, {.RestaurantID = kOtherRestaurant, .CashSessionID = "cs-9"}));
  const PrintJob mine = JobOf(kDocumentCheckNonfiscal, "chk-1");
  const PrintJob theirs = JobOf(kDocumentReport, "cs-9");

  auto read = service_->GetPrintJobAsOperator(ctx_, mine.ID, Operator());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->Targets.size(), 1u);
  // A job of another restaurant is answered with forbidden and an unknown id with not found, so
  // the job is read first and its restaurant compared afterwards.
  auto foreign = service_->GetPrintJobAsOperator(ctx_, theirs.ID, Operator());
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(Is(foreign.error(), kErrForbidden));
  EXPECT_EQ(foreign.error().message(), "forbidden: print job is outside operator restaurant");
  EXPECT_TRUE(Is(Refused(service_->GetPrintJobAsOperator(ctx_, "no-job", Operator())), kErrNotFound));
  // No target called "x" was created, yet the answer is forbidden and not a missing target: the
  // job's restaurant is checked before the target is looked up.
  for (const auto& retry : {service_->RetryPrintJobAsOperator(ctx_, theirs.ID, Operator()),
                            service_->RetryPrintJobTargetAsOperator(ctx_, theirs.ID, "x", Operator())}) {
    ASSERT_FALSE(retry.has_value());
    EXPECT_TRUE(Is(retry.error(), kErrForbidden));
  }

  // The filter asks for the other restaurant, but the operator's own restaurant decides. The
  // result is the operator's single job, not an error and not the other restaurant's report.
  auto listed = service_->ListPrintJobsAsOperator(ctx_, Operator(), {.RestaurantID = kOtherRestaurant});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).ID, mine.ID);
}

// Takes away one permission at a time and leaves the other three, so a refusal naming that
// permission shows which one guards the operation.
TEST_F(PrintServiceTest, EachOperationNeedsItsPermission) {
  struct Case {
    const char* permission;  // the one permission the role lacks
    std::function<Status(Service&, const Context&)> call;
  };
  // The lambdas below capture this by reference, so it has to be declared before the cases and
  // live as long as they do.
  const auto meta = Operator();
  // The operations return results of different types. This keeps only success or the error, so all
  // of them fit one Case.
  auto status = [](auto result) -> Status {
    if (result) return Ok();
    return Fail(result.error());
  };
  // The ids "j", "t" and "r" belong to nothing. If a lookup came before the permission check,
  // these calls would answer not found instead of forbidden.
  const Case cases[] = {
      {"pos.print.status", [&](Service& s, const Context& c) { return status(s.GetPrintJobAsOperator(c, "j", meta)); }},
      {"pos.print.status", [&](Service& s, const Context& c) { return status(s.ListPrintJobsAsOperator(c, meta, {})); }},
      {"pos.print.retry", [&](Service& s, const Context& c) { return status(s.RetryPrintJobAsOperator(c, "j", meta)); }},
      {"pos.print.retry",
       [&](Service& s, const Context& c) { return status(s.RetryPrintJobTargetAsOperator(c, "j", "t", meta)); }},
      {"pos.print_routing.view", [&](Service& s, const Context& c) { return status(s.ListRoutingPrintersAsOperator(c, meta)); }},
      {"pos.print_routing.view", [&](Service& s, const Context& c) { return status(s.ListRoutingSectionsAsOperator(c, meta)); }},
      {"pos.print_routing.view", [&](Service& s, const Context& c) { return status(s.ListPrintRoutesAsOperator(c, meta)); }},
      {"pos.print_routing.view",
       [&](Service& s, const Context& c) { return status(s.ListRoutingSalesPointsAsOperator(c, meta)); }},
      {"pos.print_routing.manage",
       [&](Service& s, const Context& c) {
         // The command is filled in completely as a tcp printer, so nothing but the missing
         // permission can refuse it.
         EdgePrinterCommand cmd;
         static_cast<shared::CommandMeta&>(cmd) = meta;
         cmd.Name = "X";
         cmd.Type = "tcp";
         cmd.Address = "h";
         cmd.Port = 9100;
         return status(s.CreateEdgePrinterAsOperator(c, cmd));
       }},
      {"pos.print_routing.manage",
       [&](Service& s, const Context& c) { return status(s.DeactivateEdgePrinterAsOperator(c, kPrinterA, meta)); }},
      {"pos.print_routing.manage",
       [&](Service& s, const Context& c) { return status(s.DeactivatePrintRouteAsOperator(c, "r", meta)); }},
  };
  const std::vector<std::string> all = {"pos.print.status", "pos.print.retry", "pos.print_routing.view",
                                        "pos.print_routing.manage"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission);
    // The set is built anew for each case. For "pos.print.retry", for example, the role gets
    // status, view and manage.
    nlohmann::json perms = nlohmann::json::object();
    for (const std::string& p : all) {
      if (p != c.permission) perms[p] = true;
    }
    // Permissions are changed after service_ was built and still take effect, so the service must
    // not hold on to a set it read earlier.
    SetPermissions(perms.dump());
    Status s = c.call(*service_, ctx_);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), kErrForbidden)) << s.error().message();
    EXPECT_EQ(s.error().message(), std::string("forbidden: permission ") + c.permission + " is required");
  }
  // Both a create and a deactivate were tried. A created printer would raise the count to 4 and a
  // deactivated one would lower it to 2, so 3 means that neither got through.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipt_printers WHERE origin = 'edge' AND is_active = 1"), 3);
}

// Opening a cash session is enough to list sales points, though the routing view permission is
// missing. Sections and printers still need that permission.
TEST_F(PrintServiceTest, SalesPointsAreListedForCashiersToo) {
  SetPermissions("{\"pos.cash_session.open\":true}");
  auto points = service_->ListRoutingSalesPointsAsOperator(ctx_, Operator());
  ASSERT_TRUE(points.has_value()) << points.error().message();
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ(points->at(0).ID, kSalesPoint);
  EXPECT_TRUE(Is(Refused(service_->ListRoutingSectionsAsOperator(ctx_, Operator())), kErrForbidden));
  EXPECT_TRUE(Is(Refused(service_->ListRoutingPrintersAsOperator(ctx_, Operator())), kErrForbidden));
}

// A retry does not reuse the targets of the first attempt; it looks up the routes again. An
// operator can thus add the missing route or change the printer and then retry the same job.
TEST_F(PrintServiceTest, AJobRetryUsesTheRoutesOfNow) {
  ASSERT_TRUE(service_->EnqueuePrecheck(
      ctx_, PrecheckPrintInput{.RestaurantID = kRestaurant, .PrecheckID = "pre-1", .SectionID = kHall}));
  const PrintJob failed = JobOf(kDocumentPrecheck, "pre-1");
  ASSERT_EQ(failed.Status, kPrintFailed);

  // Still no route: pending without targets; then with a route: one new target.
  auto without = service_->RetryPrintJobAsOperator(ctx_, failed.ID, Operator());
  ASSERT_TRUE(without.has_value()) << without.error().message();
  // A retry without a route leaves the job pending, while the first enqueue without one stored it
  // as failed.
  EXPECT_EQ(without->Status, kPrintPending);
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSection, kHall, kPrinterB));
  // The job is already pending from the first retry and has no targets. Retrying it again is
  // allowed, and this time the route gives it one.
  auto retried = service_->RetryPrintJobAsOperator(ctx_, failed.ID, Operator());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->Status, kPrintPending);
  // The answer's JSON leaves the targets out altogether, so the new target is checked on a fresh
  // read of the job.
  EXPECT_EQ(json::EncodeText(*retried).find("\"targets\""), std::string::npos);
  const PrintJob now = JobOf(kDocumentPrecheck, "pre-1");
  ASSERT_EQ(now.Targets.size(), 1u);
  EXPECT_EQ(now.Targets[0].PrinterID, kPrinterB);

  // A cancelled kitchen job cannot be retried, and stays as it was.
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSection, kKitchen));
  ASSERT_TRUE(service_->EnqueueKitchenService(
      ctx_, KitchenPrintInput{.RestaurantID = kRestaurant, .KitchenTicketID = "kt-1", .SectionID = kKitchen}));
  // The cancel goes through the repository, which takes the document type and a list of source
  // ids, here the single ticket kt-1.
  ASSERT_TRUE(repo_->CancelPendingPrintJobsBySource(ctx_, kDocumentKitchenService, {"kt-1"}, kT0));
  const PrintJob cancelled = JobOf(kDocumentKitchenService, "kt-1");
  auto refused = service_->RetryPrintJobAsOperator(ctx_, cancelled.ID, Operator());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrDomainInvariantViolation));
  // The refusal must come before any change, so the target is read again to show that it was not
  // reopened.
  EXPECT_EQ(JobOf(kDocumentKitchenService, "kt-1").Targets[0].Status, kPrintCancelled);
}

TEST_F(PrintServiceTest, ATargetRetryReopensItsJob) {
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSalesPoint, kSalesPoint));
  // The targets are stored directly in their final states, because nothing in this test prints.
  // The pair is one target that succeeded and one that used three attempts and failed.
  PrintJobTarget ok = Target("t-ok", "job-1", kPrinterA, kT0, kScopeRestaurant);
  ok.Status = kPrintSucceeded;
  ok.Attempts = 1;
  PrintJobTarget bad = Target("t-bad", "job-1", kPrinterB, kT0, kScopeRestaurant);
  bad.Status = kPrintFailed;
  bad.Attempts = 3;
  bad.LastError = "PRINT_TCP_CONNECT_FAILED";
  ASSERT_TRUE(repo_->EnqueuePrintJobWithTargets(ctx_, Job("job-1", kDocumentReport, kSourceCashSession, "cs-1", kT0), {ok, bad}));
  // One success does not outweigh a failed target: the job as a whole reads as failed. This is the
  // state the retry has to lift it out of.
  ASSERT_EQ(JobOf(kDocumentReport, "cs-1").Status, kPrintFailed);

  auto retried = service_->RetryPrintJobTargetAsOperator(ctx_, "job-1", "t-bad", Operator());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->Status, kPrintPending);
  // The failed target is reopened in place, so the job still has two targets and not a third.
  ASSERT_EQ(retried->Targets.size(), 2u);
  // Both targets were created at kT0, so the ids decide the order, and "t-bad" sorts before
  // "t-ok".
  EXPECT_EQ(retried->Targets[0].ID, "t-bad");  // creation order, then id
  EXPECT_EQ(retried->Targets[0].Status, kPrintPending);
  // Attempts go from 3 back to 0. Without the reset the reopened target would start with its
  // earlier attempts already counted against it.
  EXPECT_EQ(retried->Targets[0].Attempts, 0);
  EXPECT_EQ(retried->Targets[1].Status, kPrintSucceeded);
  // A target that has printed cannot be reopened, since that would put the same document on paper
  // twice. The sibling's retry does not change this.
  auto again = service_->RetryPrintJobTargetAsOperator(ctx_, "job-1", "t-ok", Operator());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kErrDomainInvariantViolation));
}

// ---------------------------------------------------------------------------------------------
// the site's printers

EdgePrinterCommand NewPrinter(std::string name, std::string type, std::string address, std::optional<std::int64_t> port) {
  // Fills the fields that the checks look at and leaves the rest, such as cpl and paper cut type,
  // to the service's defaults. An empty port means that none was given, which is what a usb
  // printer needs.
  EdgePrinterCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.Name = std::move(name);
  cmd.Type = std::move(type);
  cmd.Address = std::move(address);
  cmd.Port = port;
  return cmd;
}

// The printer row and its outbox event must stand or fall together; otherwise the cloud could miss
// a printer that the site uses, or hear of one that it does not have.
TEST_F(PrintServiceTest, AnEdgePrinterAndItsEventAreOneWrite) {
  // Outer spaces and the capital letters in the type are there on purpose. The service trims name
  // and address and lowers the type before it stores them.
  auto created = service_->CreateEdgePrinterAsOperator(ctx_, NewPrinter(" Bar ", "TCP", " 10.0.0.8 ", 9100));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->Name, "Bar");
  EXPECT_EQ(created->Type, "tcp");
  EXPECT_EQ(created->Address, "10.0.0.8");
  // The command named no cpl and no cut type, so 48 and "partial" are the service's own defaults.
  EXPECT_EQ(created->CPL, 48);
  EXPECT_EQ(created->PaperCutType, "partial");
  EXPECT_EQ(created->Codepage, "");
  EXPECT_EQ(created->Origin, "edge");
  EXPECT_TRUE(created->IsActive);

  auto payload = nlohmann::json::parse(db_.Text(
      "SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'EdgePrinterUpserted' AND aggregate_id = '" +
      created->ID + "'"));
  // The envelope nests the printer's fields two levels down, under payload and then data. This is
  // a reference into the parsed document, which has to stay alive while it is used.
  const auto& data = payload["payload"]["data"];
  EXPECT_EQ(data["id"], created->ID);
  EXPECT_EQ(data["node_device_id"], "node-1");
  EXPECT_EQ(data["address"], "10.0.0.8");
  EXPECT_EQ(data["port"], 9100);
  // A printer just created at the site has no cloud version yet, so the change is based on
  // revision 0.
  EXPECT_EQ(data["base_revision"], 0);
  EXPECT_FALSE(data["mutation_id"].get<std::string>().empty());
  EXPECT_EQ(payload["aggregate_type"], "ReceiptPrinter");
  EXPECT_EQ(db_.Text("SELECT sync_direction FROM pos_sync_outbox WHERE aggregate_id = '" + created->ID + "'"),
            "edge_to_cloud");

  // The event cannot be written (no producer for the node): the printer is not stored either.
  db_.Exec("DELETE FROM edge_sync_producer");
  // The command itself is valid, so the failure comes from the event. The printer insert has to be
  // undone with it.
  auto unsent = service_->CreateEdgePrinterAsOperator(ctx_, NewPrinter("Grill", "tcp", "10.0.0.9", 9100));
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipt_printers WHERE name = 'Grill'"), 0);
}

// The threads race on the same command id. Exactly one may win, and the others must be told that
// the command is a duplicate instead of getting some general database error.
TEST_F(PrintServiceTest, ARepeatedCreateCommandNeverMakesASecondPrinter) {
  EdgePrinterCommand cmd = NewPrinter("Bar", "tcp", "10.0.0.8", 9100);
  // The shared id is what makes these calls repeats of one command.
  cmd.CommandID = "cmd-create-1";
  // Client retries sent at once: one printer, the others refused as the same command.
  constexpr int kAttempts = 6;
  std::vector<std::thread> threads;
  // All slots exist before the threads start and each thread writes its own, so no lock is needed.
  // A slot that was never filled would show up below as "not run".
  std::vector<Result<Printer>> results(kAttempts, Fail(Error::New("not run")));
  for (int i = 0; i < kAttempts; ++i) {
    // The index is copied because the loop goes on changing it. The command and the results are
    // shared by reference, which holds because the threads are joined before either goes out of
    // scope.
    threads.emplace_back([&, i] { results[i] = service_->CreateEdgePrinterAsOperator(Context::Background(), cmd); });
  }
  // Joining first makes every result complete and visible to this thread before it is read.
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : results) {
    if (r) {
      ++created;
    } else {
      EXPECT_TRUE(Is(r.error(), kErrDuplicateCommand)) << r.error().message();
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipt_printers WHERE name = 'Bar'"), 1);
  // The refused calls wrote no event either, so the cloud hears of the printer once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-create-1'"), 1);
}

// Each refused command has a single thing wrong with it, and the exact message shows which check
// caught it.
TEST_F(PrintServiceTest, EdgePrinterChecks) {
  struct Case {
    const char* name;
    EdgePrinterCommand cmd;
    std::string refusal;
  };
  const std::string k = "invalid domain operation: ";
  const std::string kBadAddress = k + "receipt printer address must be a host name, an IPv4 or an IPv6 address";
  // Plain outer spaces in an address are trimmed, but the no-break, next line and ideographic
  // characters and the delete byte are refused wherever they stand, even at the end where a wider
  // trim would have removed them.
  const Case cases[] = {
      {"usb with an address", NewPrinter("U", "usb", "10.0.0.1", std::nullopt),
       k + "usb printer must not carry manual address/port; use physical binding"},
      {"usb with a port", NewPrinter("U", "usb", "", 9100),
       k + "usb printer must not carry manual address/port; use physical binding"},
      {"no name", NewPrinter(" ", "tcp", "h", 9100), k + "printer name is required"},
      {"port out of range", NewPrinter("P", "tcp", "h", 70000), k + "receipt printer port must be between 1 and 65535"},
      {"tcp without a port", NewPrinter("P", "tcp", "h", std::nullopt), k + "tcp receipt printer port is required"},
      {"a no-break space in the address", NewPrinter("P", "tcp", "printer\u00a0bar", 9100),
       kBadAddress},
      {"a next line in the address", NewPrinter("P", "tcp", "10.0.0.1\u0085", 9100),
       kBadAddress},
      {"an ideographic space after the address", NewPrinter("P", "tcp", "printer.local\u3000", 9100),
       kBadAddress},
      {"a delete byte in the address", NewPrinter("P", "tcp", "printer\x7f", 9100),
       kBadAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = service_->CreateEdgePrinterAsOperator(ctx_, c.cmd);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), c.refusal);
  }
  // Refused commands must leave no trace for the cloud, so the outbox is still empty before the
  // accepted printer below adds its event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);
  // The counterpart of the first two cases: with neither an address nor a port the same usb
  // printer is accepted.
  auto usb = service_->CreateEdgePrinterAsOperator(ctx_, NewPrinter("U", "usb", "", std::nullopt));
  ASSERT_TRUE(usb.has_value()) << usb.error().message();
}

// A printer's address is a host name or an IP address on a create and on a change; anything else is
// refused naming the field, nothing is stored and nothing goes to the cloud.
TEST_F(PrintServiceTest, APrinterAddressIsAHostNameOrAnIPAddress) {
  // A label may have at most 63 characters and a whole host name 253, so this is the longest label
  // allowed.
  const std::string label63(63, 'p');
  // Three labels of 63 with a dot after each make 192, and 61 more make 253. One further character
  // keeps the last label legal at 62, so the 254 case is refused for its total length alone.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'q');  // 253
  struct Case {
    const char* name;
    std::string address;
    bool taken;
  };
  // The accepted addresses come first and the refused ones after them; the check after the loop
  // relies on that order. An IPv4 address out of range is refused and does not slip through as a
  // host name made of digits.
  const Case cases[] = {
      {"IPv4", "192.168.0.10", true},
      {"IPv6", "2001:db8::10", true},
      {"IPv6 link-local with its interface", "fe80::1%eth0", true},
      {"host name", "kitchen-printer.local", true},
      {"one label", "EPSON1A2B3C", true},
      {"253 characters", longest, true},
      {"254 characters", longest + "q", false},
      {"300 characters", std::string(300, 'p'), false},
      {"a 64-character label", std::string(64, 'p') + ".local", false},
      {"a leading hyphen", "-printer.local", false},
      {"a trailing hyphen", "printer-.local", false},
      {"an underscore", "printer_bar.local", false},
      {"an empty label", "printer..local", false},
      {"a space inside", "printer bar", false},
      {"a port", "10.0.0.5:9100", false},
      {"brackets", "[2001:db8::10]", false},
      {"an IPv4 address out of range", "10.0.0.256", false},
  };
  const std::string refusal =
      "invalid domain operation: receipt printer address must be a host name, an IPv4 or an IPv6 address";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events of accepted cases pile up in the outbox, so each case compares with the count at its
    // own start.
    const std::int64_t events = Count("SELECT COUNT(*) FROM pos_sync_outbox");
    auto created = service_->CreateEdgePrinterAsOperator(ctx_, NewPrinter("New", "tcp", c.address, 9100));
    // Only the address is set, which leaves the printer's other fields as they are.
    UpdateEdgePrinterCommand change;
    static_cast<shared::CommandMeta&>(change) = Operator();
    change.Address = c.address;
    // All cases change the same printer, so it keeps the address of the last accepted change.
    auto changed = service_->UpdateEdgePrinterAsOperator(ctx_, kPrinterB, change);
    if (c.taken) {
      ASSERT_TRUE(created.has_value()) << created.error().message();
      EXPECT_EQ(created->Address, c.address);
      ASSERT_TRUE(changed.has_value()) << changed.error().message();
      EXPECT_EQ(changed->Address, c.address);
      // One event for the create and one for the change.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox") - events, 2);
      // The row has to go because the refused cases further down expect no printer named New at
      // all.
      db_.Exec("DELETE FROM receipt_printers WHERE id = '" + created->ID + "'");
      continue;
    }
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), refusal);
    EXPECT_EQ(Refused(changed).message(), refusal);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM receipt_printers WHERE name = 'New'"), 0);
    // Neither refusal may send anything, so the difference is 0 where an accepted pair gives 2.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox") - events, 0);
  }
  EXPECT_EQ(db_.Text("SELECT address FROM receipt_printers WHERE id = 'p-b'"), longest)
      << "the last address taken; no refused change wrote its own";
}

TEST_F(PrintServiceTest, PrinterChanges) {
  UpdateEdgePrinterCommand to_usb;
  static_cast<shared::CommandMeta&>(to_usb) = Operator();
  // Only the type is changed. The printer loses its stored address and port with it, since a usb
  // printer may not have them.
  to_usb.Type = "usb";
  auto usb = service_->UpdateEdgePrinterAsOperator(ctx_, kPrinterA, to_usb);
  ASSERT_TRUE(usb.has_value()) << usb.error().message();
  EXPECT_EQ(usb->Type, "usb");
  EXPECT_EQ(usb->Address, "");
  EXPECT_FALSE(usb->Port.has_value());
  // A USB printer given an address keeps none.
  UpdateEdgePrinterCommand address;
  static_cast<shared::CommandMeta&>(address) = Operator();
  address.Address = "10.0.0.3";
  address.Port = 9100;
  // A create refuses a usb printer that carries an address, but a change accepts the command and
  // drops the address.
  EXPECT_EQ(service_->UpdateEdgePrinterAsOperator(ctx_, kPrinterA, address)->Address, "");

  UpdateEdgePrinterCommand cpl_zero;
  static_cast<shared::CommandMeta&>(cpl_zero) = Operator();
  // Zero counts as a value that was given and is checked against the list. It is not read as a
  // request to leave the width as it is or to use the default.
  cpl_zero.CPL = 0;
  EXPECT_EQ(Refused(service_->UpdateEdgePrinterAsOperator(ctx_, kPrinterB, cpl_zero)).message(),
            "invalid domain operation: receipt printer cpl must be one of 32, 42, 48, 56, 80");
  // An empty paper cut type passes validation and is refused by the table.
  UpdateEdgePrinterCommand no_cut;
  static_cast<shared::CommandMeta&>(no_cut) = Operator();
  // An empty string is a value to store, which differs from leaving the field unset. The refusal
  // still reaches the caller as an invalid operation, not as a raw database error.
  no_cut.PaperCutType = "";
  EXPECT_TRUE(Is(Refused(service_->UpdateEdgePrinterAsOperator(ctx_, kPrinterB, no_cut)), kErrInvalidDomainOperation));

  UpdateEdgePrinterCommand empty;
  static_cast<shared::CommandMeta&>(empty) = Operator();
  // The same command without changes meets two refusals: forbidden for a printer of another
  // restaurant, not found for an id that does not exist.
  EXPECT_TRUE(Is(Refused(service_->UpdateEdgePrinterAsOperator(ctx_, kOtherPrinter, empty)), kErrForbidden));
  EXPECT_TRUE(Is(Refused(service_->UpdateEdgePrinterAsOperator(ctx_, "no-printer", empty)), kErrNotFound));

  // A cloud printer keeps its origin and reports its cloud version as the base revision.
  db_.Exec("UPDATE receipt_printers SET origin = 'cloud', cloud_version = 7 WHERE id = 'p-b'");
  // A command that changes nothing is still accepted and still writes an event, which the next
  // check reads.
  auto cloud = service_->UpdateEdgePrinterAsOperator(ctx_, kPrinterB, empty);
  ASSERT_TRUE(cloud.has_value()) << cloud.error().message();
  EXPECT_EQ(cloud->Origin, "cloud");
  // Takes the newest event by sequence number, so an earlier event for this printer could not be
  // picked up by mistake.
  auto payload = nlohmann::json::parse(db_.Text(
      "SELECT payload_json FROM pos_sync_outbox WHERE aggregate_id = 'p-b' ORDER BY sequence_no DESC LIMIT 1"));
  EXPECT_EQ(payload["payload"]["data"]["base_revision"], 7);
}

// Deactivating a printer that a route still uses would leave documents routed to a printer that is
// off, so the routes have to be switched off first.
TEST_F(PrintServiceTest, APrinterWithAnActiveRouteStaysActive) {
  ASSERT_NO_FATAL_FAILURE(Route(kScopeSalesPoint, kSalesPoint, kPrinterA));
  auto refused = service_->DeactivateEdgePrinterAsOperator(ctx_, kPrinterA, Operator());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrDomainInvariantViolation));
  EXPECT_EQ(refused.error().message(), "domain invariant violation: printer has active print routes; disable routes first");
  // Switching the printer off through a general update is the second way in, and it has to meet
  // the same rule as the deactivate call.
  UpdateEdgePrinterCommand off;
  static_cast<shared::CommandMeta&>(off) = Operator();
  off.IsActive = false;
  EXPECT_TRUE(Is(Refused(service_->UpdateEdgePrinterAsOperator(ctx_, kPrinterA, off)), kErrDomainInvariantViolation));
  // Read from the store after both refusals to show that neither one changed the row.
  EXPECT_TRUE(repo_->GetReceiptPrinter(ctx_, kPrinterA)->IsActive);

  // With its route inactive the printer can go; the event says so.
  const std::string route_id = db_.Text("SELECT id FROM print_routes");
  // The route is only made inactive. That is enough to release the printer, as the rule counts
  // active routes.
  ASSERT_TRUE(service_->DeactivatePrintRouteAsOperator(ctx_, route_id, Operator()));
  auto deactivated = service_->DeactivateEdgePrinterAsOperator(ctx_, kPrinterA, Operator());
  ASSERT_TRUE(deactivated.has_value()) << deactivated.error().message();
  EXPECT_FALSE(deactivated->IsActive);
  auto payload = nlohmann::json::parse(db_.Text(
      "SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'EdgePrinterUpserted' AND aggregate_id = 'p-a'"));
  EXPECT_EQ(payload["payload"]["data"]["is_active"], false);
  // The list leaves out the printer just switched off, and the other restaurant's printer as well,
  // so one remains.
  auto listed = service_->ListRoutingPrintersAsOperator(ctx_, Operator()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, kPrinterB);
}

// ---------------------------------------------------------------------------------------------
// print routes

PrintRouteCommand RouteCommand(std::string scope_type, std::string scope_id, std::string printer) {
  // Only builds the command and sends nothing, so the cases below can hold invalid ones. For a
  // restaurant-wide route the scope id is passed as an empty string.
  PrintRouteCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.ScopeType = std::move(scope_type);
  cmd.ScopeID = std::move(scope_id);
  cmd.PrinterID = std::move(printer);
  return cmd;
}

TEST_F(PrintServiceTest, RouteChecks) {
  struct Case {
    const char* name;
    PrintRouteCommand cmd;
    std::string refusal;
  };
  const std::string k = "invalid domain operation: ";
  // Adds inactive rows to the operator's own restaurant and active rows to the other one, so each
  // case has a single reason to be refused. Section, table and sales point go in that order
  // because each refers to the one before.
  db_.Exec("INSERT INTO restaurant_sections (id, restaurant_id, name, mode, is_active, created_at, updated_at) "
           "VALUES ('sec-off', 'rest-1', 'Closed', 'kitchen_workshop', 0, 't', 't');"
           "INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, is_active, origin, "
           "synced_at) VALUES ('p-off', 'rest-1', 'Off', 'tcp', '127.0.0.1', 9102, 48, 0, 'edge', 't');"
           "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) VALUES "
           "('sec-far', 'rest-2', 'Far hall', 'hall_section', 't', 't');"
           "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) VALUES "
           "('tab-far', 'rest-2', 'sec-far', 'F1', 2, 1, 't', 't');"
           "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, is_active, "
           "created_at, updated_at) VALUES ('sp-off', 'rest-1', 'Shut', 'shut', 'tab-1', 0, 't', 't'), "
           "('sp-far', 'rest-2', 'Far', 'far', 'tab-far', 1, 't', 't')");
  // An inactive target and one of another restaurant get the same message, so the expected texts
  // repeat on purpose.
  const Case cases[] = {
      {"inactive printer", RouteCommand("restaurant", "", "p-off"),
       k + "printer is inactive or belongs to another restaurant"},
      {"inactive sales point", RouteCommand("sales_point", "sp-off", kPrinterA),
       k + "sales point is inactive or belongs to another restaurant"},
      {"another restaurant's sales point", RouteCommand("sales_point", "sp-far", kPrinterA),
       k + "sales point is inactive or belongs to another restaurant"},
      {"entrance section", RouteCommand("section", kEntrance, kPrinterA),
       k + "print route section must be hall_section or kitchen_workshop"},
      {"inactive section", RouteCommand("section", "sec-off", kPrinterA),
       k + "section is inactive or belongs to another restaurant"},
      {"blank sales point", RouteCommand("sales_point", " ", kPrinterA), k + "sales_point scope_id is required"},
      {"no printer", RouteCommand("restaurant", "", ""), k + "printer_id is required"},
      {"another restaurant's printer", RouteCommand("restaurant", "", kOtherPrinter),
       k + "printer is inactive or belongs to another restaurant"},
      {"unknown scope", RouteCommand("table", "tab-1", kPrinterA), k + "unsupported print route scope_type table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = service_->CreatePrintRouteAsOperator(ctx_, c.cmd);
    EXPECT_FALSE(route.has_value()) << "accepted";
    // A wrongly accepted route has no error to read, so the case stops here. EXPECT with continue
    // lets the remaining cases still run.
    if (route) continue;
    EXPECT_EQ(route.error().message(), c.refusal);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_routes"), 0);

  // A restaurant-wide route drops a scope id it was given.
  auto wide = service_->CreatePrintRouteAsOperator(ctx_, RouteCommand("restaurant", "sp-1", kPrinterA));
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  EXPECT_FALSE(wide->ScopeID.has_value());
  EXPECT_TRUE(wide->IsRequired);
  // Routes made at the site are marked "edge_override", not "edge" as printers are.
  EXPECT_EQ(wide->Origin, "edge_override");
}

TEST_F(PrintServiceTest, OneActiveRoutePerScope) {
  ASSERT_TRUE(service_->CreatePrintRouteAsOperator(ctx_, RouteCommand("sales_point", kSalesPoint, kPrinterA)));
  // The printer differs from the first route's. The refusal shows that the rule counts routes per
  // scope and not per pair of scope and printer.
  auto second = service_->CreatePrintRouteAsOperator(ctx_, RouteCommand("sales_point", kSalesPoint, kPrinterB));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), kErrDuplicateResource)) << second.error().message();
  // The second route was refused, so the table holds a single row and the query needs no
  // condition.
  const std::string first = db_.Text("SELECT id FROM print_routes");
  // An inactive route no longer takes up its scope, which lets the next create succeed with the
  // other printer.
  ASSERT_TRUE(service_->DeactivatePrintRouteAsOperator(ctx_, first, Operator()));
  ASSERT_TRUE(service_->CreatePrintRouteAsOperator(ctx_, RouteCommand("sales_point", kSalesPoint, kPrinterB)));
  // Reactivating the first while the second is active is refused the same way.
  UpdatePrintRouteCommand on;
  static_cast<shared::CommandMeta&>(on) = Operator();
  on.IsActive = true;
  EXPECT_TRUE(Is(Refused(service_->UpdatePrintRouteAsOperator(ctx_, first, on)), kErrDuplicateResource));
  // Another restaurant's route is not found.
  db_.Exec("UPDATE print_routes SET restaurant_id = 'rest-2' WHERE id = '" + first + "'");
  // Routes differ from printers here: a printer of another restaurant is answered with forbidden,
  // a route with not found.
  EXPECT_TRUE(Is(Refused(service_->DeactivatePrintRouteAsOperator(ctx_, first, Operator())), kErrNotFound));
}

TEST_F(PrintServiceTest, SectionRoutesAreReportedToTheCloud) {
  auto route = service_->CreatePrintRouteAsOperator(ctx_, RouteCommand("section", kHall, kPrinterA));
  ASSERT_TRUE(route.has_value()) << route.error().message();
  // Reads the outbox anew on each call, oldest event first, so index 0 is the create and index 1
  // the move. If the query fails the list is empty and the size checks report it.
  auto events = [&] {
    std::vector<nlohmann::json> out;
    auto rows = db_.db()->QueryContext(ctx_, "SELECT payload_json FROM pos_sync_outbox WHERE command_type = "
                                             "'SectionPrintRouteUpserted' ORDER BY sequence_no");
    while (rows && rows->Next()) {
      std::string text;
      EXPECT_TRUE(rows->Scan(text));
      out.push_back(nlohmann::json::parse(text)["payload"]["data"]);
    }
    if (rows) rows->Close();
    return out;
  };
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["section_id"], kHall);
  EXPECT_EQ(events()[0]["is_active"], true);

  // Moved to a sales point: one event for the old section, inactive, at the change's time.
  clock_->Advance(5s);
  UpdatePrintRouteCommand move;
  static_cast<shared::CommandMeta&>(move) = Operator();
  // Type and id are given together, because the old id names a section and means nothing for a
  // sales point.
  move.ScopeType = "sales_point";
  move.ScopeID = kSalesPoint;
  auto moved = service_->UpdatePrintRouteAsOperator(ctx_, route->ID, move);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // The move adds one event, not two: the section's loss of its route is reported, and the sales
  // point route it turned into is not.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1]["section_id"], kHall);
  EXPECT_EQ(events()[1]["is_active"], false);
  // Five seconds after kT0, so the event carries the time of the move and not that of the route's
  // creation.
  EXPECT_EQ(events()[1]["updated_at"], "2024-05-01T10:00:05Z");
  // The audit row of an update records the scope after the change, not the section the route came
  // from.
  EXPECT_EQ(db_.Text("SELECT scope_type FROM printer_route_override_audit WHERE action = 'update'"), "sales_point");

  // A sales point route changes nothing in the cloud; the event's command id is its own.
  ASSERT_TRUE(service_->DeactivatePrintRouteAsOperator(ctx_, route->ID, Operator()));
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT command_id) FROM pos_sync_outbox"), 2);
}

// The route, its audit row, the outbox event and the local log entry belong to one transaction, so
// a failure in the last step must undo the earlier ones.
TEST_F(PrintServiceTest, AFailedRouteWriteLeavesNoRouteAuditOrEvent) {
  // The event cannot be written (no producer for the node): route, audit row and event go together.
  db_.Exec("DELETE FROM edge_sync_producer");
  // A section route is used because it is the kind reported to the cloud. A sales point route
  // sends no such event, so the missing producer would not be met in the same way.
  auto route = service_->CreatePrintRouteAsOperator(ctx_, RouteCommand("section", kHall, kPrinterA));
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM print_routes"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM printer_route_override_audit"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_event_log"), 0);
}

}  // namespace norva::printing::app::service_test
