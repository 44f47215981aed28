/*
 * Runs the print store's repository against a migrated, seeded database and checks what is stored
 * after each call. The usual path is an enqueue of a job with its targets, a claim that puts one
 * due target into processing under a worker's lease, and a result that counts under that same
 * lease; the job's own status follows from its targets. Cancels, stale leases, retries, lists,
 * printers, templates, routes and bindings are checked around that path. Raw SQL on the same
 * database prepares states that the repository's calls would not produce and counts rows that they
 * do not return.
 */
#include "backend/printing/store/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "testing/migrated_db.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/printing/testing/print_site_fixture.h"

namespace norva::printing::store::repository_test {

using namespace std::chrono_literals;
using namespace print_test_site;
using testkit::kRestaurant;

// Base for the offsets in the tests. Since each call is handed its time, a due time can be met to
// the millisecond and a claim's lease can be rebuilt by hand.
const Time kT0 = At("2024-05-01T10:00:00Z");

// GoogleTest builds a new fixture for each test, which is why ids such as job-1 and t-1 can be
// used again from test to test. Within one test the database is shared, so looped cases need ids
// of their own or must clear the tables first.
class PrintStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(testkit::kDiningSeedSQL);
    db_.Exec(kPrintSiteSQL);
    // Manager and repository must work on the same database handle: writes of several statements
    // go through the manager, single ones straight to the handle, and both have to see the same
    // rows.
    tx_ = std::make_shared<sqlite::TxManager>(db_.db());
    repo_ = NewRepository(db_.db(), tx_);
  }

  // Passes a context without a transaction, so an enqueue that must store all or nothing has to
  // open its own.
  Status Enqueue(const PrintJob& job, const std::vector<PrintJobTarget>& targets) {
    return repo_->EnqueuePrintJobWithTargets(ctx_, job, targets);
  }
  // For a job that is known to exist, as the result is unwrapped unchecked. Where a job may be
  // absent, the tests call GetPrintJob themselves and look at has_value().
  PrintJob Stored(const std::string& id) { return repo_->GetPrintJob(ctx_, id).value(); }
  PrintJobTarget StoredTarget(const std::string& job_id, const std::string& target_id) {
    // The list is held in a local on purpose: looping directly over value() of a temporary result
    // could leave the loop with a dangling reference before C++23.
    const std::vector<PrintJobTarget> targets = repo_->ListPrintJobTargets(ctx_, job_id).value();
    for (const PrintJobTarget& t : targets) {
      if (t.ID == target_id) return t;
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and so cannot be used in
    // a function that returns one. The default target returned next lets the caller's comparisons
    // go on and fail in their turn.
    ADD_FAILURE() << "no target " << target_id;
    return {};
  }
  // Claims as worker-1 and gives back the target's id, or an empty string when nothing was
  // claimed. The lease of such a claim is the pair of worker-1 and the time passed here, which
  // callers rebuild to report a result.
  std::string Claimed(Time now) {
    auto claimed = repo_->ClaimDuePrintJobTarget(ctx_, "worker-1", now);
    if (!claimed) {
      // An empty queue is reported as a not-found error. Any other error must not pass for an
      // empty queue, so it fails the test here even though the caller still gets the empty string.
      EXPECT_TRUE(Is(claimed.error(), domainerror::kErrNotFound)) << claimed.error().message();
      return "";
    }
    EXPECT_EQ(claimed->Target.Status, kPrintProcessing);
    EXPECT_EQ(claimed->Target.LockedBy.value_or(""), "worker-1");
    EXPECT_EQ(claimed->Job.ID, claimed->Target.PrintJobID);
    return claimed->Target.ID;
  }
  // A ticket unit of the check, written past the foreign keys: the checks, order lines and menu items
  // it names belong to stores this test does not build.
  void TicketUnit(const std::string& id, const std::string& check_id, int sequence) {
    // The units share one cash session. NOT EXISTS makes the insert do nothing from the second
    // call on, and it runs while foreign keys have not yet been switched off by this method.
    db_.Exec("INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
             "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, "
             "updated_at, sales_point_sequence) SELECT 'cs-1', 'cs-1', 'rest-1', 'node-1', 'sp-1', 'sh-1', 'emp-1', "
             "'open', '2024-05-01', 0, 't', 't', 't', 1 WHERE NOT EXISTS (SELECT 1 FROM cash_sessions WHERE id = 'cs-1')");
    db_.Exec("PRAGMA foreign_keys = OFF;"
             "INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, check_id, "
             "order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, validity_mode, "
             "cash_shift_sequence, qr_payload, print_status, snapshot, created_at, updated_at) VALUES ('" +
             id + "', '" + id + "', 'rest-1', 'node-1', 'cs-1', 'sh-1', '" + check_id + "', 'o-1', 'ol-" + id +
             "', 'ci-1', 'mi-1', 'Entry', '2024-05-01', 'UTC', 'cash_session', " + std::to_string(sequence) +
             ", 'NVT1:" + id + "', 'pending', '{}', 't', 't');"
             "PRAGMA foreign_keys = ON;");
  }

  // Declared first and so destroyed last, after the repository and the transaction manager that
  // were built on its handle.
  testkit::MigratedDb db_;
  std::shared_ptr<sqlite::TxManager> tx_;
  std::shared_ptr<Repository> repo_;
  Context ctx_ = Context::Background();
};

// ---------------------------------------------------------------------------------------------
// the job's status from its targets

TEST_F(PrintStoreTest, JobStatusAggregatesTheRequiredTargets) {
  // Has two uses below: as the later update time when two targets have failed, and as the earlier
  // of two next attempts, being four seconds before due.
  const Time t1 = kT0 + 1s;
  const Time due = kT0 + 5s;
  // The state a target is enqueued with. An enqueue takes finished states as they are, so a case
  // can start from a failed or succeeded target without any claim.
  struct TargetState {
    const char* printer;
    const char* status;
    int attempts;
    bool required;
    std::optional<Time> next;
    // Null leaves the target without an error.
    const char* last_error;
    Time updated;
  };
  // The job expected from those targets; printed tells whether a print time must be set.
  struct Case {
    const char* name;
    std::vector<TargetState> targets;
    std::string status;
    std::int64_t attempts;
    std::optional<std::string> last_error;
    std::optional<Time> next;
    bool printed;
  };
  // Together the cases give the rule. A required target that failed with its attempts used up (3
  // and 4 here, but not 1) fails the job; if all required targets succeeded, and there is at least
  // one, the job succeeded; otherwise it is pending. Attempts reach the job only with a final
  // status: a target that succeeded after 2 attempts beside a waiting one still gives 0. The next
  // attempt is the earliest of the pending targets, optional ones included.
  const Case cases[] = {
      {"one pending", {{kPrinterA, "pending", 0, true, {}, nullptr, kT0}}, "pending", 0, {}, {}, false},
      {"only an optional target, succeeded", {{kPrinterA, "succeeded", 1, false, {}, nullptr, kT0}}, "pending", 0, {}, {},
       false},
      {"a required target out of attempts",
       {{kPrinterA, "failed", 3, true, {}, "PRINT_TCP_CONNECT_FAILED", kT0}},
       "failed", 3, "PRINT_TCP_CONNECT_FAILED", {}, false},
      {"a failed target with attempts left (expired) decides nothing",
       {{kPrinterA, "failed", 1, true, {}, "PRINT_DELIVERY_FAILED", kT0}},
       "pending", 0, "PRINT_DELIVERY_FAILED", {}, false},
      {"one succeeded, one waiting for its next attempt",
       {{kPrinterA, "succeeded", 2, true, {}, nullptr, kT0}, {kPrinterB, "pending", 1, true, due, nullptr, kT0}},
       "pending", 0, {}, due, false},
      {"all required succeeded: the most attempts",
       {{kPrinterA, "succeeded", 1, true, {}, nullptr, kT0}, {kPrinterB, "succeeded", 2, true, {}, nullptr, kT0}},
       "succeeded", 2, {}, {}, true},
      {"an optional failure does not spoil a success",
       {{kPrinterA, "succeeded", 1, true, {}, nullptr, kT0}, {kPrinterB, "failed", 3, false, {}, "PRINT_TCP_TIMEOUT", kT0}},
       "succeeded", 1, {}, {}, true},
      {"the failed target updated last gives attempts and error",
       {{kPrinterA, "failed", 3, true, {}, "PRINT_TCP_TIMEOUT", kT0},
        {kPrinterB, "failed", 4, true, {}, "PRINT_TCP_WRITE_FAILED", t1}},
       "failed", 4, "PRINT_TCP_WRITE_FAILED", {}, false},
      {"the earliest next attempt of any pending target",
       {{kPrinterA, "pending", 1, true, due, nullptr, kT0}, {kPrinterB, "pending", 1, false, t1, nullptr, kT0}},
       "pending", 0, {}, t1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job_id = "job-" + std::to_string(++n);
    // The source id contains the job id because a second enqueue of a document adds to the job
    // already stored instead of creating another.
    PrintJob job = Job(job_id, kDocumentCheckNonfiscal, kSourceCheck, "chk-" + job_id, kT0);
    std::vector<PrintJobTarget> targets;
    for (const TargetState& s : c.targets) {
      PrintJobTarget t = Target(job_id + "-" + s.printer, job_id, s.printer, kT0);
      t.Status = s.status;
      t.Attempts = s.attempts;
      t.IsRequired = s.required;
      t.NextAttemptAt = s.next;
      // The check is needed: building a string from a null pointer is undefined.
      if (s.last_error) t.LastError = s.last_error;
      t.UpdatedAt = s.updated;
      targets.push_back(t);
    }
    // Lies apart from the targets' times, which are the base and one second after it. The print
    // time checked below, base plus ten seconds, therefore shows that the enqueue computes with
    // the job's update time and not with a target's.
    job.UpdatedAt = kT0 + 10s;
    ASSERT_TRUE(Enqueue(job, targets));
    PrintJob stored = Stored(job_id);
    EXPECT_EQ(stored.Status, c.status);
    EXPECT_EQ(stored.Attempts, c.attempts);
    // Compared as optionals, so a case without an expected error also checks that none is stored,
    // as when an optional target failed and the job succeeded.
    EXPECT_EQ(stored.LastError, c.last_error);
    EXPECT_EQ(stored.NextAttemptAt, c.next);
    EXPECT_EQ(stored.PrintedAt.has_value(), c.printed);
    if (c.printed) {
      EXPECT_EQ(*stored.PrintedAt, kT0 + 10s);
    }
  }
}

// Covers the repeat of a document, which is recognised by its type and source and not by the job
// id the caller chose.
TEST_F(PrintStoreTest, TheSameDocumentTwiceAddsOnlyNewTargets) {
  PrintJob first = Job("job-1", kDocumentCheckNonfiscal, kSourceCheck, "chk-1", kT0);
  // The second target names the same printer and scope as the first and is dropped without an
  // error. A job reset treats the same input differently and reports a duplicate, as
  // JobRetryByState shows.
  ASSERT_TRUE(Enqueue(first, {Target("t-1", "job-1", kPrinterA, kT0), Target("t-dup", "job-1", kPrinterA, kT0)}));
  ASSERT_EQ(repo_->ListPrintJobTargets(ctx_, "job-1")->size(), 1u);  // one per printer and scope

  // The same document under a new job id: the stored job keeps its id and gets the new printer only.
  PrintJob again = Job("job-again", kDocumentCheckNonfiscal, kSourceCheck, "chk-1", kT0 + 1s);
  // Of these two, t-2 repeats the printer of t-1 and is dropped. t-3 is stored under job-1
  // although it names job-again, so the enqueue has to put the stored job's id into the targets it
  // adds.
  ASSERT_TRUE(Enqueue(again, {Target("t-2", "job-again", kPrinterA, kT0 + 1s), Target("t-3", "job-again", kPrinterB, kT0 + 1s)}));
  // The new id is not stored at all: after a successful enqueue a caller cannot count on finding
  // the job under the id it passed.
  EXPECT_FALSE(repo_->GetPrintJob(ctx_, "job-again").has_value());
  auto targets = repo_->ListPrintJobTargets(ctx_, "job-1").value();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].ID, "t-1");
  EXPECT_EQ(targets[1].ID, "t-3");
  EXPECT_EQ(Stored("job-1").Status, kPrintPending);

  // Without targets a repeat changes nothing; a job without targets is stored as given.
  PrintJob unrouted = Job("job-u", kDocumentPrecheck, kSourcePrecheck, "pre-1", kT0);
  // Without targets there is nothing to work a status out from, so the failure and its reason have
  // to survive exactly as the caller set them.
  unrouted.Status = kPrintFailed;
  unrouted.LastError = kPrintRoutingNotConfigured;
  ASSERT_TRUE(Enqueue(unrouted, {}));
  // A repeat with no targets succeeds as a call but must not touch the stored job: its failed
  // status and its reason stay.
  ASSERT_TRUE(Enqueue(Job("job-u2", kDocumentPrecheck, kSourcePrecheck, "pre-1", kT0 + 1s), {}));
  EXPECT_EQ(Stored("job-u").Status, kPrintFailed);
  EXPECT_EQ(Stored("job-u").LastError.value_or(""), kPrintRoutingNotConfigured);
}

TEST_F(PrintStoreTest, AFailedTargetInsertStoresNothingOfTheEnqueue) {
  // The second target names a printer that does not exist: the foreign key refuses it, and the job
  // that was inserted first goes with it even without a caller's transaction.
  Status s = Enqueue(Job("job-1", kDocumentReport, kSourceCashSession, "cs-1", kT0),
                     {Target("t-1", "job-1", kPrinterA, kT0, kScopeRestaurant),
                      Target("t-2", "job-1", "no-such-printer", kT0, kScopeRestaurant)});
  ASSERT_FALSE(s.has_value());
  // A row that refers to something absent is reported as an invalid operation, which sets it apart
  // from a duplicate row.
  EXPECT_TRUE(Is(s.error(), domainerror::kErrInvalidDomainOperation)) << s.error().message();
  // Both counts are needed. t-1 was valid by itself and was listed before the failing target, so
  // it has to disappear along with the job.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_jobs"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets"), 0);
}

// ---------------------------------------------------------------------------------------------
// claims and results

TEST_F(PrintStoreTest, ClaimOrder) {
  // One queue and the printer whose target a single claim must pick from it.
  struct Case {
    const char* name;
    // a target: printer, creation offset in seconds, next attempt offset in milliseconds (none: no
    // next time), status
    struct T {
      const char* printer;
      int created;
      // Milliseconds, since one case needs an attempt half a second after the claim; creation
      // offsets are whole seconds.
      std::optional<int> next_ms;
      const char* status;
    };
    std::vector<T> targets;
    std::string claimed;  // printer of the claimed target; empty: nothing due
  };
  // Each claim is made 20 seconds after the base, so an attempt at 20000 ms is just due, while
  // those at 20500 and 30000 ms are not. Printer order comes before age: printer A's target,
  // created at second 5, beats printer B's from second 0. One target in processing blocks the
  // other targets of its printer, but not those of another printer.
  const Case cases[] = {
      {"the printer id sorting first wins over an older target",
       {{kPrinterB, 0, {}, "pending"}, {kPrinterA, 5, {}, "pending"}}, kPrinterA},
      {"a printer with a target in processing is skipped",
       {{kPrinterA, 0, {}, "processing"}, {kPrinterA, 1, {}, "pending"}, {kPrinterB, 5, {}, "pending"}}, kPrinterB},
      {"a future attempt is not due", {{kPrinterA, 0, 30000, "pending"}, {kPrinterB, 5, {}, "pending"}}, kPrinterB},
      {"an attempt due now is claimed", {{kPrinterA, 0, 20000, "pending"}}, kPrinterA},
      // Half a second ahead: its stored text ("...:20.5Z") sorts before now's ("...:20Z") as text,
      // though it is later.
      {"half a second ahead is not due yet", {{kPrinterA, 0, 20500, "pending"}}, ""},
      {"nothing pending", {{kPrinterA, 0, {}, "succeeded"}, {kPrinterB, 0, {}, "failed"}}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A claim looks at the targets of every job, so what an earlier case left behind could be
    // claimed in this one. Targets go first because they refer to their jobs.
    db_.Exec("DELETE FROM print_job_targets; DELETE FROM print_jobs;");
    const std::string job_id = "job-" + std::to_string(++n);
    std::vector<PrintJobTarget> targets;
    int i = 0;
    for (const auto& spec : c.targets) {
      PrintJobTarget t = Target(job_id + "-" + std::to_string(++i), job_id, spec.printer, kT0 + std::chrono::seconds(spec.created));
      if (spec.next_ms) t.NextAttemptAt = kT0 + std::chrono::milliseconds(*spec.next_ms);
      t.Status = spec.status;
      // Two targets of one printer need distinct scopes.
      t.ScopeType = kScopeSection;
      // Without its own scope, a second target of the same printer would be dropped by the
      // enqueue, and the case with one in processing and one pending would lose its pending
      // target.
      t.ScopeID = "scope-" + std::to_string(i);
      targets.push_back(t);
    }
    ASSERT_TRUE(Enqueue(Job(job_id, kDocumentPrecheck, kSourcePrecheck, "pre-" + job_id, kT0), targets));
    const std::string claimed = Claimed(kT0 + 20s);
    if (c.claimed.empty()) {
      EXPECT_EQ(claimed, "");
    } else {
      // Stops before the lookup, which would otherwise search for an empty id and add a second,
      // misleading failure.
      ASSERT_FALSE(claimed.empty());
      EXPECT_EQ(StoredTarget(job_id, claimed).PrinterID, c.claimed);
    }
  }
}

TEST_F(PrintStoreTest, ConcurrentClaimsNeverTakeTwoTargetsOfOnePrinter) {
  // Six targets on each of two printers, claimed by eight workers at once.
  std::vector<PrintJobTarget> targets;
  for (int i = 0; i < 6; ++i) {
    for (const char* printer : {kPrinterA, kPrinterB}) {
      // Both printers get their targets at the same creation times, and their ids join printer and
      // number to stay distinct.
      PrintJobTarget t = Target(std::string(printer) + "-" + std::to_string(i), "job-1", printer, kT0 + std::chrono::seconds(i));
      t.ScopeType = kScopeSection;
      t.ScopeID = "scope-" + std::to_string(i);
      targets.push_back(t);
    }
  }
  ASSERT_TRUE(Enqueue(Job("job-1", kDocumentPrecheck, kSourcePrecheck, "pre-1", kT0), targets));
  std::vector<std::thread> workers;
  // Sized before a thread starts and not resized until all have ended. Each worker writes its own
  // element only, so the vector needs no lock.
  std::vector<std::string> claimed(8);
  for (int w = 0; w < 8; ++w) {
    // The worker number is captured by value since the loop goes on changing it; the rest is
    // captured by reference, which holds because the threads are joined before the test returns.
    workers.emplace_back([&, w] {
      // An hour after the base all twelve targets are old enough, so what limits the claims is the
      // rule of one target in processing per printer.
      auto c = repo_->ClaimDuePrintJobTarget(Context::Background(), "worker-" + std::to_string(w), kT0 + 1h);
      // A worker that got nothing leaves its element empty, and its error is not examined. With
      // two printers, six of the eight are expected to end this way.
      if (c) claimed[w] = c->Target.PrinterID;
    });
  }
  // Must come before the results are read, and a std::thread destroyed while still joinable would
  // end the program.
  for (auto& t : workers) t.join();
  // Which workers win is up to the scheduler, so the printers are sorted and the blanks removed.
  // What remains must be each printer exactly once.
  std::sort(claimed.begin(), claimed.end());
  claimed.erase(std::remove(claimed.begin(), claimed.end(), std::string()), claimed.end());
  EXPECT_EQ(claimed, (std::vector<std::string>{kPrinterA, kPrinterB}));
  // Checks the rows as well as the return values: two in processing over two distinct printers
  // means no printer has two.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE status = 'processing'"), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(DISTINCT printer_id) FROM print_job_targets WHERE status = 'processing'"), 2);
}

TEST_F(PrintStoreTest, ResultsApplyOnlyUnderTheClaimsOwnLease) {
  ASSERT_TRUE(Enqueue(Job("job-1", kDocumentCheckNonfiscal, kSourceCheck, "chk-1", kT0),
                      {Target("t-1", "job-1", kPrinterA, kT0)}));
  auto claim = repo_->ClaimDuePrintJobTarget(ctx_, "worker-1", kT0 + 1s).value();
  // A lease is the worker's name together with the instant of its claim. The name alone is not
  // enough, as the same worker may claim the same target again later.
  const PrintLease lease{"worker-1", kT0 + 1s};

  // Another lease (another worker, or an earlier claim of the same target) changes nothing.
  EXPECT_EQ(repo_->MarkPrintJobTargetSucceeded(ctx_, "t-1", PrintLease{"worker-2", kT0 + 1s}, 1, kT0 + 2s), false);
  // The right worker with the wrong instant, one second before the claim. The answer is false and
  // not an error: the call worked but the result was not applied.
  EXPECT_EQ(repo_->MarkPrintJobTargetSucceeded(ctx_, "t-1", PrintLease{"worker-1", kT0}, 1, kT0 + 2s), false);
  EXPECT_EQ(StoredTarget("job-1", "t-1").Status, kPrintProcessing);
  auto missing = repo_->MarkPrintJobTargetSucceeded(ctx_, "t-none", lease, 1, kT0 + 2s);
  // A target that does not exist is an error, unlike a lease that does not match.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), domainerror::kErrNotFound));

  // The failed attempt under the lease: safe error, next time, lease released, job recomputed.
  ASSERT_TRUE(repo_->SetPrintJobTargetReasonCode(ctx_, "t-1", lease, std::string("TCP_TIMEOUT"), kT0 + 2s));
  EXPECT_EQ(repo_->MarkPrintJobTargetFailedAttempt(ctx_, "t-1", lease, 1, kPrintPending, kT0 + 4s,
                                                   "escpos: printer operation timed out", kT0 + 2s),
            true);
  PrintJobTarget t = StoredTarget("job-1", "t-1");
  EXPECT_EQ(t.Status, kPrintPending);
  EXPECT_EQ(t.Attempts, 1);
  // The text handed over with the failure was a driver message. It is not stored as given: the
  // target gets the general delivery error instead, while the detail stays in the reason code.
  EXPECT_EQ(t.LastError.value_or(""), kPrintDeliveryFailed);
  EXPECT_EQ(t.ReasonCode.value_or(""), "TCP_TIMEOUT");
  EXPECT_EQ(t.NextAttemptAt, kT0 + 4s);
  EXPECT_FALSE(t.LockedBy.has_value());
  // The job follows its one pending target: the next attempt at second 4 is copied up when the
  // result is applied.
  EXPECT_EQ(Stored("job-1").NextAttemptAt, kT0 + 4s);
  // The lease is spent: the same result again changes nothing, nor does a late reason code.
  EXPECT_EQ(repo_->MarkPrintJobTargetSucceeded(ctx_, "t-1", lease, 2, kT0 + 3s), false);
  // The call reports success though it changes nothing, so a caller cannot tell from it that the
  // lease was gone. Had it been applied, the empty code would have cleared TCP_TIMEOUT.
  ASSERT_TRUE(repo_->SetPrintJobTargetReasonCode(ctx_, "t-1", lease, std::nullopt, kT0 + 3s));
  EXPECT_EQ(StoredTarget("job-1", "t-1").ReasonCode.value_or(""), "TCP_TIMEOUT");

  // The second claim and its success.
  ASSERT_EQ(Claimed(kT0 + 4s), "t-1");
  EXPECT_EQ(repo_->MarkPrintJobTargetSucceeded(ctx_, "t-1", PrintLease{"worker-1", kT0 + 4s}, 2, kT0 + 5s), true);
  PrintJob job = Stored("job-1");
  EXPECT_EQ(job.Status, kPrintSucceeded);
  // The attempt number is the one the caller passed with the result, carried over to the job now
  // that it is final.
  EXPECT_EQ(job.Attempts, 2);
  EXPECT_EQ(job.PrintedAt, kT0 + 5s);
  (void)claim;
}

TEST_F(PrintStoreTest, ACancelledPrintStaysCancelled) {
  ASSERT_TRUE(Enqueue(Job("job-k", kDocumentKitchenService, kSourceKitchenTicket, "kt-1", kT0),
                      {Target("t-1", "job-k", kPrinterA, kT0, kScopeSection, kKitchen)}));
  // The claim comes before the cancel, so that the cancel meets a target already in processing and
  // has to take it away from its worker.
  ASSERT_EQ(Claimed(kT0 + 1s), "t-1");
  ASSERT_TRUE(repo_->CancelPendingPrintJobsBySource(ctx_, kDocumentKitchenService, {"kt-1"}, kT0 + 2s));
  EXPECT_EQ(Stored("job-k").Status, kPrintCancelled);

  // The send that was under way ends: its result finds the target no longer in processing.
  const PrintLease lease{"worker-1", kT0 + 1s};
  // The lease is the one the claim wrote, so it is the cancelled status that makes this result,
  // and the failed attempt after it, count for nothing.
  EXPECT_EQ(repo_->MarkPrintJobTargetSucceeded(ctx_, "t-1", lease, 1, kT0 + 3s), false);
  EXPECT_EQ(repo_->MarkPrintJobTargetFailedAttempt(ctx_, "t-1", lease, 1, kPrintPending, kT0 + 5s, "PRINT_TCP_TIMEOUT",
                                                   kT0 + 3s),
            false);
  EXPECT_EQ(StoredTarget("job-k", "t-1").Status, kPrintCancelled);
  EXPECT_EQ(Stored("job-k").Status, kPrintCancelled);

  // Enqueueing the document again adds nothing to print, and a recomputation never revives the job.
  ASSERT_TRUE(Enqueue(Job("job-k2", kDocumentKitchenService, kSourceKitchenTicket, "kt-1", kT0 + 4s),
                      {Target("t-2", "job-k2", kPrinterB, kT0 + 4s, kScopeSection, kKitchen)}));
  // Printer B would have been a new target for a live job, as in the test of the repeated
  // document. For a cancelled job even a new printer is not added.
  EXPECT_EQ(repo_->ListPrintJobTargets(ctx_, "job-k")->size(), 1u);
  // Puts the cancelled target back into processing by hand, to get a result accepted under a
  // cancelled job. The lock time 'x' is no time at all, and the lease with a default time on the
  // next line must not match it.
  db_.Exec("UPDATE print_job_targets SET status = 'processing', locked_by = 'w', locked_at = 'x' WHERE id = 't-1'");
  EXPECT_EQ(repo_->MarkPrintJobTargetSucceeded(ctx_, "t-1", PrintLease{"w", Time{}}, 1, kT0 + 5s), false);
  // Writes the lock time in the form the database uses for times, so the lease built from the same
  // instant now matches.
  db_.Exec("UPDATE print_job_targets SET locked_at = '" + sqlite::DBTime(kT0 + 5s) + "' WHERE id = 't-1'");
  // The target does take the result, which makes the job's status be worked out again. One
  // required target succeeded would give a succeeded job, yet the next check finds it still
  // cancelled.
  EXPECT_EQ(repo_->MarkPrintJobTargetSucceeded(ctx_, "t-1", PrintLease{"w", kT0 + 5s}, 1, kT0 + 6s), true);
  EXPECT_EQ(Stored("job-k").Status, kPrintCancelled);
  // Long after both enqueues nothing can be claimed: t-1 is finished and t-2 was not stored.
  EXPECT_EQ(Claimed(kT0 + 10s), "");
}

TEST_F(PrintStoreTest, CancelBySource) {
  ASSERT_TRUE(Enqueue(Job("job-1", kDocumentKitchenService, kSourceKitchenTicket, "kt-1", kT0),
                      {Target("t-1", "job-1", kPrinterA, kT0, kScopeSection, kKitchen)}));
  PrintJobTarget done = Target("t-2", "job-2", kPrinterA, kT0, kScopeSection, kKitchen);
  // Enqueued as already succeeded, which makes job-2 succeeded from the start without a claim.
  done.Status = kPrintSucceeded;
  done.Attempts = 1;
  ASSERT_TRUE(Enqueue(Job("job-2", kDocumentKitchenService, kSourceKitchenTicket, "kt-2", kT0), {done}));
  ASSERT_EQ(Stored("job-2").Status, kPrintSucceeded);

  // An empty list of sources cancels nothing; it does not stand for all jobs of the document type.
  ASSERT_TRUE(repo_->CancelPendingPrintJobsBySource(ctx_, kDocumentKitchenService, {}, kT0 + 1s));
  EXPECT_EQ(Stored("job-1").Status, kPrintPending);
  // A succeeded job is left alone; the source id is compared untrimmed.
  ASSERT_TRUE(repo_->CancelPendingPrintJobsBySource(ctx_, kDocumentKitchenService, {"kt-2", " kt-1"}, kT0 + 1s));
  EXPECT_EQ(Stored("job-2").Status, kPrintSucceeded);
  EXPECT_EQ(Stored("job-1").Status, kPrintPending);
  ASSERT_TRUE(repo_->CancelPendingPrintJobsBySource(ctx_, kDocumentKitchenService, {"kt-1"}, kT0 + 1s));
  EXPECT_EQ(Stored("job-1").Status, kPrintCancelled);
  // The cancel reaches the targets too; otherwise a pending target of a cancelled job could still
  // be claimed.
  EXPECT_EQ(StoredTarget("job-1", "t-1").Status, kPrintCancelled);
}

TEST_F(PrintStoreTest, StaleLeasesAreListed) {
  ASSERT_TRUE(Enqueue(Job("job-1", kDocumentCheckNonfiscal, kSourceCheck, "chk-1", kT0),
                      {Target("t-a", "job-1", kPrinterA, kT0), Target("t-b", "job-1", kPrinterB, kT0)}));
  ASSERT_EQ(Claimed(kT0 + 1s), "t-a");
  // Possible while t-a is still in processing because t-b belongs to the other printer.
  ASSERT_EQ(Claimed(kT0 + 9500ms), "t-b");
  // The time passed is the cut-off for the lock time. A lock at 1 s is before 9 s and is listed,
  // one at 9.5 s is not. Compared as stored text, the 9.5 would sort before the 9, so this also
  // checks that times are compared as instants.
  auto stale = repo_->ListStaleProcessingPrintJobTargets(ctx_, kT0 + 9s).value();
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].ID, "t-a");
  EXPECT_EQ(stale[0].LockedAt, kT0 + 1s);
  EXPECT_EQ(repo_->ListStaleProcessingPrintJobTargets(ctx_, kT0 + 10s)->size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// retries

TEST_F(PrintStoreTest, TargetRetryByStatus) {
  // The status a target has when its retry is asked for, and whether the retry is allowed.
  struct Case {
    const char* status;
    bool reset;
  };
  // A target in processing may be retried, which takes the lease from its worker. One that
  // succeeded or was cancelled is refused.
  const Case cases[] = {{"pending", true}, {"failed", true}, {"processing", true}, {"succeeded", false}, {"cancelled", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string job_id = "job-" + std::to_string(++n);
    PrintJobTarget t = Target(job_id + "-t", job_id, kPrinterA, kT0);
    t.Status = c.status;
    // Attempts, error, reason and lock are filled for every status, so a reset has something to
    // clear and the checks below cannot pass on fields that were empty all along.
    t.Attempts = 3;
    t.LastError = "PRINT_TCP_TIMEOUT";
    t.ReasonCode = "TCP_TIMEOUT";
    t.LockedBy = "w";
    ASSERT_TRUE(Enqueue(Job(job_id, kDocumentCheckNonfiscal, kSourceCheck, "chk-" + job_id, kT0), {t}));
    auto retried = repo_->RetryPrintJobTarget(ctx_, job_id, t.ID, kT0 + 1s);
    if (!c.reset) {
      ASSERT_FALSE(retried.has_value());
      EXPECT_TRUE(Is(retried.error(), domainerror::kErrDomainInvariantViolation)) << retried.error().message();
      // A refusal must leave the target as it was, not merely return an error.
      EXPECT_EQ(StoredTarget(job_id, t.ID).Status, c.status);
      continue;
    }
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(retried->Status, kPrintPending);
    PrintJobTarget after = StoredTarget(job_id, t.ID);
    EXPECT_EQ(after.Status, kPrintPending);
    // Back to zero, so the target gets its full number of attempts again.
    EXPECT_EQ(after.Attempts, 0);
    EXPECT_FALSE(after.LastError.has_value());
    EXPECT_FALSE(after.LockedBy.has_value());
    EXPECT_EQ(after.ReasonCode.value_or(""), "TCP_TIMEOUT");  // kept
  }
  // job-2-t exists, but under job-2. Job and target ids have to belong together, else the target
  // counts as not found.
  auto unknown = repo_->RetryPrintJobTarget(ctx_, "job-1", "job-2-t", kT0);  // a target of another job
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), domainerror::kErrNotFound));
}

TEST_F(PrintStoreTest, JobRetryByState) {
  struct Case {
    const char* name;
    const char* target_status;
    bool cancel;
    bool reset;
  };
  // The rules differ from those for a single target: a whole job may be retried after it
  // succeeded, but not while a target is in processing. A cancelled job cannot be retried,
  // whatever its target was before.
  const Case cases[] = {
      {"failed job", "failed", false, true},
      {"succeeded job", "succeeded", false, true},
      {"pending job", "pending", false, true},
      {"a target in processing", "processing", false, false},
      {"cancelled job", "pending", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job_id = "job-" + std::to_string(++n);
    PrintJobTarget t = Target(job_id + "-old", job_id, kPrinterA, kT0);
    t.Status = c.target_status;
    // Three attempts make the failed target final and so the job failed. With one attempt the job
    // would still be pending and the first case would repeat the third.
    t.Attempts = std::string(c.target_status) == "failed" ? 3 : 1;
    ASSERT_TRUE(Enqueue(Job(job_id, kDocumentCheckNonfiscal, kSourceCheck, "chk-" + job_id, kT0), {t}));
    if (c.cancel) {
      ASSERT_TRUE(repo_->CancelPendingPrintJobsBySource(ctx_, kDocumentCheckNonfiscal, {"chk-" + job_id}, kT0));
    }
    // Read after the possible cancel, so a refused reset can be compared with the state it
    // actually met.
    const std::string before = Stored(job_id).Status;
    auto retried =
        repo_->ResetPrintJobForRetryWithTargets(ctx_, job_id, {Target(job_id + "-new", job_id, kPrinterB, kT0 + 1s)}, kT0 + 1s);
    auto targets = repo_->ListPrintJobTargets(ctx_, job_id).value();
    // One target in both outcomes: a reset replaces the old targets instead of adding to them, and
    // a refusal keeps the old one and stores none of the new.
    ASSERT_EQ(targets.size(), 1u);
    if (!c.reset) {
      ASSERT_FALSE(retried.has_value());
      EXPECT_TRUE(Is(retried.error(), domainerror::kErrDomainInvariantViolation)) << retried.error().message();
      EXPECT_EQ(targets[0].ID, job_id + "-old");
      EXPECT_EQ(Stored(job_id).Status, before);
      continue;
    }
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(retried->Status, kPrintPending);
    EXPECT_EQ(retried->Attempts, 0);
    // Matters for the succeeded job, which had a print time before the reset.
    EXPECT_FALSE(retried->PrintedAt.has_value());
    // The returned job does not carry its new targets; they have to be listed separately, as
    // above.
    EXPECT_TRUE(retried->Targets.empty());
    EXPECT_EQ(targets[0].ID, job_id + "-new");
  }
  auto missing = repo_->ResetPrintJobForRetryWithTargets(ctx_, "no-job", {}, kT0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), domainerror::kErrNotFound));

  // Two new targets for one printer and scope: a duplicate, and the whole reset is undone.
  auto twice = repo_->ResetPrintJobForRetryWithTargets(
      ctx_, "job-1", {Target("dup-1", "job-1", kPrinterB, kT0), Target("dup-2", "job-1", kPrinterB, kT0)}, kT0 + 2s);
  ASSERT_FALSE(twice.has_value());
  // Unlike an enqueue, which drops the second target for a printer and scope, the reset refuses
  // the list.
  EXPECT_TRUE(Is(twice.error(), domainerror::kErrDuplicateResource)) << twice.error().message();
  // By the time the duplicate is met, the old targets are to be replaced, so finding job-1-new
  // still there shows that the reset is all or nothing.
  EXPECT_EQ(repo_->ListPrintJobTargets(ctx_, "job-1")->at(0).ID, "job-1-new");
}

// ---------------------------------------------------------------------------------------------
// reads

TEST_F(PrintStoreTest, JobListLimitsAndFilters) {
  for (int i = 0; i < 120; ++i) {
    const std::string id = "job-" + std::to_string(1000 + i);
    // The jobs are 10 ms apart and stored without targets. Their times mix whole and fractional
    // seconds, whose stored text does not sort in time order.
    ASSERT_TRUE(Enqueue(Job(id, kDocumentReport, kSourceCashSession, id, kT0 + std::chrono::milliseconds(i * 10)), {}));
  }
  PrintJob other = Job("job-other", kDocumentReport, kSourceCashSession, "x", kT0 + 1h);
  // Newer than all the others, so it would head the list if the restaurant filter let it through.
  other.RestaurantID = kOtherRestaurant;
  ASSERT_TRUE(Enqueue(other, {}));
  // No limit and one that is too large both end at 100 rows; 200, used below, is taken as given.
  for (std::int64_t limit : {0, 500}) {
    auto jobs = repo_->ListPrintJobs(ctx_, {.RestaurantID = kRestaurant, .Limit = limit}).value();
    ASSERT_EQ(jobs.size(), 100u);
    EXPECT_EQ(jobs.front().ID, "job-1119");  // newest first, ordered as instants
    // The newest hundred of 1000 to 1119 run from 1119 down to 1020.
    EXPECT_EQ(jobs.back().ID, "job-1020");
  }
  EXPECT_EQ(repo_->ListPrintJobs(ctx_, {.RestaurantID = kRestaurant, .Limit = 200})->size(), 120u);
  // With no restaurant given the list covers all of them: 120 jobs and the one of the other
  // restaurant.
  EXPECT_EQ(repo_->ListPrintJobs(ctx_, {.Limit = 200})->size(), 121u);
  EXPECT_EQ(repo_->ListPrintJobs(ctx_, {.RestaurantID = kRestaurant, .Status = "failed", .Limit = 200})->size(), 0u);
  EXPECT_EQ(repo_->ListPrintJobs(ctx_, {.RestaurantID = kRestaurant, .DocumentType = "ticket", .Limit = 200})->size(), 0u);
}

TEST_F(PrintStoreTest, TargetsOfACheckAreItsOwnAndItsTicketsButNoReprints) {
  // Links the ticket to the check: a ticket's print job names only the unit, and the unit names
  // the check.
  TicketUnit("tu-1", "chk-1", 1);
  TicketUnit("tu-2", "chk-other", 2);
  ASSERT_TRUE(Enqueue(Job("j-check", kDocumentCheckNonfiscal, kSourceCheck, "chk-1", kT0), {Target("t-check", "j-check", kPrinterA, kT0)}));
  ASSERT_TRUE(Enqueue(Job("j-ticket", kDocumentTicket, kSourceTicket, "tu-1", kT0 + 1s),
                      {Target("t-ticket", "j-ticket", kPrinterA, kT0 + 1s)}));
  ASSERT_TRUE(Enqueue(Job("j-other", kDocumentTicket, kSourceTicket, "tu-2", kT0 + 2s),
                      {Target("t-other", "j-other", kPrinterA, kT0 + 2s)}));
  // A reprint has a source type of its own, and its source id starts with the original's id
  // followed by a bar and a second part.
  ASSERT_TRUE(Enqueue(Job("j-reprint", kDocumentCheckNonfiscal, kSourceCheckReprint, "chk-1|cmd-1", kT0 + 3s),
                      {Target("t-reprint", "j-reprint", kPrinterA, kT0 + 3s)}));
  ASSERT_TRUE(Enqueue(Job("j-treprint", kDocumentTicket, kSourceTicketReprint, "tu-1|cmd-2", kT0 + 4s),
                      {Target("t-treprint", "j-treprint", kPrinterA, kT0 + 4s)}));
  // Two of the five targets belong here: the check's own and the one reached through tu-1. t-other
  // hangs on another check, and the two reprints stay out although their source ids begin with
  // chk-1 and tu-1.
  auto targets = repo_->ListPrintJobTargetsForCheck(ctx_, "chk-1").value();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].ID, "t-check");
  EXPECT_EQ(targets[1].ID, "t-ticket");
}

// ---------------------------------------------------------------------------------------------
// printers and templates

Printer CloudPrinter(std::string id, std::string name, std::int64_t version) {
  // A printer that passes the checks on storing, used as the base that tests alter. Its origin is
  // left unset because the call that stores it decides: a master replacement makes it a cloud
  // printer, an edge creation an edge printer.
  Printer p;
  p.ID = std::move(id);
  p.RestaurantID = kRestaurant;
  p.Name = std::move(name);
  p.Type = "tcp";
  p.Address = "10.0.0.7";
  p.Port = 9100;
  p.PaperCutType = "partial";
  p.CPL = 48;
  p.IsActive = true;
  p.CloudVersion = version;
  return p;
}

TEST_F(PrintStoreTest, CloudPrinterReplacement) {
  ASSERT_TRUE(repo_->ReplaceMasterReceiptPrinters(ctx_, kRestaurant,
                                                  {CloudPrinter("c-1", "Cloud 1", 3), CloudPrinter("c-2", "Cloud 2", 3),
                                                   CloudPrinter("c-used", "Used", 3)},
                                                  "2024-05-01T10:00:00Z"));
  // Gives c-1 a binding, to show that a binding does not keep a dropped printer alive.
  ASSERT_TRUE(repo_->CreatePrinterPhysicalBinding(
      ctx_, PrinterPhysicalBinding{.PrinterID = "c-1", .AdapterKind = "windows-printers", .BindingRef = "winq:Kitchen",
                                   .Transport = "windows_queue", .BoundAt = kT0}));
  // c-used has printed: a target of a finished job names it.
  PrintJobTarget printed = Target("t-used", "job-used", "c-used", kT0);
  printed.Status = kPrintSucceeded;
  ASSERT_TRUE(Enqueue(Job("job-used", kDocumentCheckNonfiscal, kSourceCheck, "chk-used", kT0), {printed}));

  // The list names c-2 (new values) and the edge printer p-a, and drops c-1 and c-used.
  Printer renamed = CloudPrinter("c-2", "Cloud two", 4);
  // Takes the id of a stored edge printer, so the replacement has to turn that row into a cloud
  // printer instead of adding one.
  Printer adopted = CloudPrinter(kPrinterA, "Alpha from cloud", 7);
  ASSERT_TRUE(repo_->ReplaceMasterReceiptPrinters(ctx_, kRestaurant, {renamed, adopted}, "2024-05-02T10:00:00Z"));
  EXPECT_FALSE(repo_->GetReceiptPrinter(ctx_, "c-1").has_value());
  // The binding goes with its printer, which leaves nothing pointing at a printer that no longer
  // exists.
  EXPECT_TRUE(Is(Refused(repo_->GetPrinterPhysicalBinding(ctx_, "c-1")), domainerror::kErrNotFound));
  Printer used = repo_->GetReceiptPrinter(ctx_, "c-used").value();
  EXPECT_FALSE(used.IsActive);  // kept for what it printed, no longer offered
  // The finished target still names its printer, and that reference is what kept c-used from being
  // deleted.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM print_job_targets WHERE printer_id = 'c-used'"), 1);
  EXPECT_EQ(repo_->GetReceiptPrinter(ctx_, "c-2")->Name, "Cloud two");
  Printer a = repo_->GetReceiptPrinter(ctx_, kPrinterA).value();
  EXPECT_EQ(a.Origin, kPrinterOriginCloud);
  EXPECT_EQ(a.CloudVersion, 7);
  EXPECT_EQ(a.Name, "Alpha from cloud");

  // An empty list: every cloud printer goes or is deactivated; edge printers and other restaurants stay.
  ASSERT_TRUE(repo_->ReplaceMasterReceiptPrinters(ctx_, " rest-1 ", {}, "2024-05-03T10:00:00Z"));
  // The restaurant id passed above has spaces around it and still has to be taken as rest-1;
  // untrimmed, it would match no printers and c-2 would stay.
  EXPECT_FALSE(repo_->GetReceiptPrinter(ctx_, "c-2").has_value());
  EXPECT_FALSE(repo_->GetReceiptPrinter(ctx_, kPrinterA).has_value());  // now a cloud printer, unreferenced
  EXPECT_TRUE(repo_->GetReceiptPrinter(ctx_, kPrinterB).has_value());
  EXPECT_TRUE(repo_->GetReceiptPrinter(ctx_, kOtherPrinter).has_value());
  EXPECT_TRUE(repo_->GetReceiptPrinter(ctx_, "c-used").has_value());
  auto listed = repo_->ListAllReceiptPrinters(ctx_, kRestaurant).value();
  // Only p-b is left to list: c-used is still stored but inactive, and the printer of the other
  // restaurant is filtered out.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, kPrinterB);
}

TEST_F(PrintStoreTest, PrinterRowsAreCheckedWhenStored) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing. Each alters a
    // single rule of an otherwise valid printer.
    void (*change)(Printer&);
    bool stored;
  };
  // Both ends of the port range are tried: 65535 is stored, 65536 and 0 are refused. Address and
  // port are demanded of a tcp printer, while a usb printer is stored with neither.
  const Case cases[] = {
      {"tcp on port 9100", [](Printer&) {}, true},
      {"port 65535", [](Printer& p) { p.Port = 65535; }, true},
      {"port 65536", [](Printer& p) { p.Port = 65536; }, false},
      {"port 0", [](Printer& p) { p.Port = 0; }, false},
      {"tcp without address", [](Printer& p) { p.Address = ""; }, false},
      {"usb with no address or port", [](Printer& p) { p.Type = "usb"; p.Address = ""; p.Port.reset(); }, true},
      {"empty paper cut", [](Printer& p) { p.PaperCutType = ""; }, false},
      {"cpl 40", [](Printer& p) { p.CPL = 40; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, so that a refusal comes from the altered field and not from an id
    // already taken.
    Printer p = CloudPrinter("e-" + std::to_string(++n), "Edge", 0);
    c.change(p);
    auto created = repo_->CreateEdgeReceiptPrinter(ctx_, p, "2024-05-01T10:00:00Z");
    EXPECT_EQ(created.has_value(), c.stored);
    if (!created) {
      EXPECT_TRUE(Is(created.error(), domainerror::kErrInvalidDomainOperation)) << created.error().message();
    }
  }
}

TEST_F(PrintStoreTest, EdgePrinterWritesAndReads) {
  Printer p = CloudPrinter("e-1", "Zeta", 9);
  p.RestaurantID = kRestaurant;
  Printer created = repo_->CreateEdgeReceiptPrinter(ctx_, p, "2024-05-01T10:00:00Z").value();
  // Origin and version are set by the creation: the version 9 passed in comes back as 0.
  EXPECT_EQ(created.Origin, kPrinterOriginEdge);
  EXPECT_EQ(created.CloudVersion, 0);

  // An update keeps restaurant, origin and cloud version, also of a cloud printer.
  ASSERT_TRUE(repo_->ReplaceMasterReceiptPrinters(ctx_, kRestaurant, {CloudPrinter("c-1", "Cloud", 5)}, "s"));
  // Starts from the stored row and then alters the name along with three fields that an update
  // must ignore, so the checks below can tell kept values from written ones.
  Printer change = repo_->GetReceiptPrinter(ctx_, "c-1").value();
  change.Name = "Alpha";  // the same name as p-a
  change.RestaurantID = kOtherRestaurant;
  change.Origin = kPrinterOriginEdge;
  change.CloudVersion = 0;
  Printer updated = repo_->UpdateEdgeReceiptPrinter(ctx_, change, "s2").value();
  EXPECT_EQ(updated.RestaurantID, kRestaurant);
  EXPECT_EQ(updated.Origin, kPrinterOriginCloud);
  EXPECT_EQ(updated.CloudVersion, 5);
  change.ID = "missing";
  EXPECT_TRUE(Is(Refused(repo_->UpdateEdgeReceiptPrinter(ctx_, change, "s3")), domainerror::kErrNotFound));

  // Equal names are listed in id order; inactive printers never.
  db_.Exec("UPDATE receipt_printers SET is_active = 0 WHERE id = 'p-b'");
  std::vector<std::string> ids;
  const std::vector<Printer> listed = repo_->ListAllReceiptPrinters(ctx_, kRestaurant).value();
  for (const Printer& p : listed) ids.push_back(p.ID);
  // Sorted by name, then id: the two named Alpha come first with c-1 before p-a, then Zeta. p-b is
  // missing because it was made inactive.
  EXPECT_EQ(ids, (std::vector<std::string>{"c-1", kPrinterA, "e-1"}));
}

TEST_F(PrintStoreTest, TemplateReplacementReplacesEveryRestaurantsTemplates) {
  Template mine{.ID = "t-2", .RestaurantID = " rest-1 ", .DocumentType = "report", .Name = "R", .Content = "x",
                .Level = 1, .CPL = 48, .PrinterClass = "generic", .IsDefault = true, .Version = 1};
  Template shared{.ID = "t-1", .RestaurantID = "", .DocumentType = "report", .Name = "S", .Content = "y", .Level = 2,
                  .CPL = 32, .PrinterClass = "generic", .IsDefault = false, .Version = 2};
  // Same content as the shared template but for another restaurant, so one replacement covers all
  // three kinds of owner: own, none and other.
  Template theirs = shared;
  theirs.ID = "t-3";
  theirs.RestaurantID = kOtherRestaurant;
  // The call takes no restaurant: the list replaces the whole table, so it has to hold the
  // templates of every restaurant that are to remain.
  ASSERT_TRUE(repo_->ReplaceMasterReceiptTemplates(ctx_, {mine, shared, theirs}, "s"));
  auto templates = repo_->ListReceiptTemplates(ctx_).value();
  ASSERT_EQ(templates.size(), 3u);
  EXPECT_EQ(templates[0].ID, "t-1");
  EXPECT_EQ(templates[0].RestaurantID, "");
  // The id was passed with spaces around it and is stored trimmed.
  EXPECT_EQ(templates[1].RestaurantID, kRestaurant);
  EXPECT_TRUE(templates[1].IsDefault);
  // A template for no particular restaurant is stored as NULL and read back as an empty string, so
  // callers do not see the difference.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM receipt_templates WHERE restaurant_id IS NULL"), 1);

  ASSERT_TRUE(repo_->ReplaceMasterReceiptTemplates(ctx_, {mine}, "s2"));
  EXPECT_EQ(repo_->ListReceiptTemplates(ctx_)->size(), 1u);
  auto twice = repo_->ReplaceMasterReceiptTemplates(ctx_, {mine, mine}, "s3");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(Is(twice.error(), domainerror::kErrDuplicateResource));
  EXPECT_EQ(repo_->ListReceiptTemplates(ctx_)->size(), 1u);  // the failed replacement is undone
}

// ---------------------------------------------------------------------------------------------
// routes and bindings

PrintRoute Route(std::string id, std::string scope_type, std::optional<std::string> scope_id, std::string printer,
                 std::int64_t sort_order = 0) {
  // An active, required route that overrides at the edge. Tests alter only what the parameters
  // name, and a left-out sort order is 0.
  return PrintRoute{.ID = std::move(id), .RestaurantID = kRestaurant, .ScopeType = std::move(scope_type),
                    .ScopeID = std::move(scope_id), .PrinterID = std::move(printer), .IsRequired = true,
                    .SortOrder = sort_order, .Origin = kRouteOriginEdgeOverride, .IsActive = true};
}

TEST_F(PrintStoreTest, OneActiveRoutePerScope) {
  ASSERT_TRUE(repo_->CreatePrintRoute(ctx_, Route("r-1", kScopeSalesPoint, kSalesPoint, kPrinterA), "a-1", "emp-1", kT0));
  auto second = repo_->CreatePrintRoute(ctx_, Route("r-2", kScopeSalesPoint, kSalesPoint, kPrinterB), "a-2", "emp-1", kT0);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), domainerror::kErrDuplicateResource)) << second.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM printer_route_override_audit"), 1);  // the refused one left none

  // The change returns the route before and after, which lets a caller see what was switched off
  // without a read of its own. The empty employee id stands for no known actor.
  auto off = repo_->DeactivatePrintRoute(ctx_, "r-1", "a-3", "", kT0 + 1s).value();
  EXPECT_TRUE(off.Previous->IsActive);
  EXPECT_FALSE(off.Stored.IsActive);
  // Accepted now since only active routes count towards the limit of one per scope. The id r-2 is
  // free because the refused attempt stored nothing.
  ASSERT_TRUE(repo_->CreatePrintRoute(ctx_, Route("r-2", kScopeSalesPoint, kSalesPoint, kPrinterB), "a-4", "emp-1", kT0 + 2s));
  // Expected text: action delete, a state before (1) but none after (0), and a dash as the empty
  // employee id is stored as NULL.
  EXPECT_EQ(db_.Text("SELECT action || ':' || (before_json IS NOT NULL) || (after_json IS NOT NULL) || ':' || "
                     "COALESCE(actor_employee_id, '-') FROM printer_route_override_audit WHERE id = 'a-3'"),
            "delete:10:-");
  // The three audit rows are those of the first creation, the deactivation and the second
  // creation.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM printer_route_override_audit WHERE outbox_command_id IS NULL "
                      "AND occurred_at = created_at"),
            3);
}

TEST_F(PrintStoreTest, SectionRoutesNeedAnActiveHallOrKitchenSection) {
  struct Case {
    const char* section;
    bool stored;
  };
  // Being an existing section is not enough: the entrance is refused just like an unknown id.
  const Case cases[] = {{kHall, true}, {kKitchen, true}, {kEntrance, false}, {"no-such-section", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // The cases reuse the ids r and a, so both tables are emptied first, the audit rows before the
    // routes they describe.
    db_.Exec("DELETE FROM printer_route_override_audit; DELETE FROM print_routes;");
    auto created = repo_->CreatePrintRoute(ctx_, Route("r", kScopeSection, std::string(c.section), kPrinterA), "a", "", kT0);
    EXPECT_EQ(created.has_value(), c.stored);
    if (!created) {
      // Checks the message as well, to be sure that the section rule refused the route and not
      // some other constraint.
      EXPECT_NE(created.error().message().find("print route section must be an active floor_plan or kitchen section"),
                std::string::npos);
    }
  }
  // Moving a stored route onto the entrance is refused as well.
  auto moved = Route("r", kScopeSection, std::string(kEntrance), kPrinterA);
  EXPECT_FALSE(repo_->UpdatePrintRoute(ctx_, moved, "a2", "", kT0 + 1s).has_value());
  EXPECT_EQ(repo_->ListPrintRoutes(ctx_, kRestaurant)->size(), 0u);
}

TEST_F(PrintStoreTest, ActiveRoutesOfAScope) {
  ASSERT_TRUE(repo_->CreatePrintRoute(ctx_, Route("r-rest", kScopeRestaurant, std::nullopt, kPrinterA), "a1", "", kT0));
  ASSERT_TRUE(repo_->CreatePrintRoute(ctx_, Route("r-sp", kScopeSalesPoint, kSalesPoint, kPrinterB), "a2", "", kT0));
  // The read looks at the routes alone: a route whose printer became inactive is still returned.
  db_.Exec("UPDATE receipt_printers SET is_active = 0 WHERE id = 'p-a'");
  auto restaurant_wide = repo_->ListActivePrintRoutes(ctx_, kRestaurant, kScopeRestaurant, std::nullopt).value();
  ASSERT_EQ(restaurant_wide.size(), 1u);
  EXPECT_EQ(restaurant_wide[0].ID, "r-rest");
  EXPECT_FALSE(restaurant_wide[0].ScopeID.has_value());
  // A missing scope id is not a wildcard: it finds routes stored without one, and the sales
  // point's route has one.
  EXPECT_TRUE(repo_->ListActivePrintRoutes(ctx_, kRestaurant, kScopeSalesPoint, std::nullopt)->empty());
  // The scope id is trimmed before it is compared, unlike the source id of a cancel.
  EXPECT_EQ(repo_->ListActivePrintRoutes(ctx_, kRestaurant, kScopeSalesPoint, std::string(" sp-1 "))->size(), 1u);
  EXPECT_TRUE(repo_->ListActivePrintRoutes(ctx_, kOtherRestaurant, kScopeSalesPoint, std::string("sp-1"))->empty());
}

TEST_F(PrintStoreTest, Bindings) {
  // Display label and employee are left out, and the checks below expect them back as unset, not
  // as empty strings.
  PrinterPhysicalBinding b{.PrinterID = kPrinterA, .AdapterKind = "windows-printers",
                           .BindingRef = "usb:04b8:0202:0123456789abcdef", .Transport = "usb", .BoundAt = kT0};
  PrinterPhysicalBinding stored = repo_->CreatePrinterPhysicalBinding(ctx_, b).value();
  EXPECT_FALSE(stored.DisplayLabel.has_value());
  EXPECT_FALSE(stored.BoundByEmployeeID.has_value());
  EXPECT_EQ(stored.BoundAt, kT0);
  auto twice = repo_->CreatePrinterPhysicalBinding(ctx_, b);
  // A printer has one physical binding at a time; a second is refused and does not overwrite the
  // first.
  EXPECT_TRUE(Is(Refused(twice), domainerror::kErrDuplicateResource));
  b.PrinterID = "no-printer";
  EXPECT_TRUE(Is(Refused(repo_->CreatePrinterPhysicalBinding(ctx_, b)), domainerror::kErrInvalidDomainOperation));
  ASSERT_TRUE(repo_->DeletePrinterPhysicalBinding(ctx_, kPrinterA));
  // Deleting a binding that is already gone succeeds, so a caller may repeat the call without
  // checking first.
  ASSERT_TRUE(repo_->DeletePrinterPhysicalBinding(ctx_, kPrinterA));
  EXPECT_TRUE(Is(Refused(repo_->GetPrinterPhysicalBinding(ctx_, kPrinterA)), domainerror::kErrNotFound));
}

}  // namespace norva::printing::store::repository_test
