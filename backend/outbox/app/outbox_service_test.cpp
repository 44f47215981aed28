/*
 * Runs the outbox service against an in-memory store, a counting transaction manager and a clock
 * that stands still until a test moves it. Tests add rows straight to the store, call the service,
 * then compare the stored rows, the number of transactions begun or rolled back and the captured
 * log records. Because time is fixed, due times are checked as exact offsets from one start. Log
 * messages, levels and field names are part of what is asserted, so rewording an audit record
 * breaks tests here.
 */
#include "backend/outbox/app/outbox_service.h"

#include <gtest/gtest.h>

#include "backend/platform/http/httpx.h"
#include "backend/outbox/testing/memory_store_fixture.h"
#include "testing/refusal.h"

namespace norva::shared::outbox_service_test {

using namespace norva::shared::testsupport;
using namespace std::chrono_literals;

// The start time of the clock and the creation time of the rows; expected times below are written
// as offsets from it.
const Time kT0 = At(2026, 2, 1, 12, 0, 0);

// Wires one service to a store, a transaction manager and a clock that the tests can inspect and
// change directly. After each test it also demands that the store saw no write outside a
// transaction, so a service method that skips WithinTx fails even where the test itself does not
// look.
class OutboxServiceTest : public ::testing::Test {
 protected:
  // The operator starts with both permissions; the test of a denied retry overwrites the role to
  // take one away.
  void SetUp() override { SeedOperator(store_, R"({"pos.sync.view":true,"pos.sync.retry_failed":true})"); }
  void TearDown() override { EXPECT_TRUE(store_.writes_outside_tx.empty()); }

  // Returns the stored row so that a test can adjust further fields. Use the reference in the same
  // statement, as the tests do, because adding another row may move the stored ones.
  exchange::OutboxMessage& AddRow(std::string id, std::int64_t sequence, std::string status = "pending",
                                  std::string direction = exchange::kDirectionEdgeToCloud) {
    exchange::OutboxMessage row;
    row.ID = std::move(id);
    row.EventID = "ev-" + row.ID;
    row.CommandID = "cmd-" + row.ID;
    row.SequenceNo = sequence;
    row.ProducerID = kNode;
    row.ProducerEpochID = "epoch-1";
    // Follows the row's sequence number, and producer and epoch are the same throughout, so claims
    // come back in ascending sequence.
    row.ProducerSequence = sequence;
    row.Origin = exchange::kOriginEdgeDevice;
    row.SyncDirection = std::move(direction);
    row.Status = std::move(status);
    row.CreatedAt = kT0;
    row.UpdatedAt = kT0;
    store_.state.outbox.push_back(row);
    return store_.state.outbox.back();
  }

  Context ctx_ = Context::Background();
  MemoryStore store_;
  // Declaration order matters: tx_ is built on store_, and service_ borrows store_, tx_ and
  // clock_, so these must be constructed before it and outlive it.
  MemoryTx tx_{store_};
  clock::FixedClock clock_{kT0};
  OutboxService service_{{.Repo = Borrowed(store_), .TX = Borrowed(tx_), .Clock = Borrowed(clock_)},
                         SiteTestSessions(Borrowed(clock_))};
  LogCapture log_;
};

// Walks one row through 21 failures, checking the back-off, the last retry still allowed, the
// suspension and the fresh start after an operator retry.
TEST_F(OutboxServiceTest, RetryableFailuresBackOffThenSuspendAtThe21st) {
  AddRow("m1", 1);
  struct Step {
    int attempts;
    Duration delay;
  } steps[] = {{1, 60s}, {2, 120s}, {3, 240s}, {4, 480s}, {5, 960s}, {6, 1800s}, {7, 1800s}};
  // The sixth delay is the first one capped: 960 s doubled would be 1920 s, and the seventh shows
  // that it stays at 1800 s.
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.attempts);
    // The padded id finds the row "m1" only if the service trims it.
    ASSERT_TRUE(service_.MarkOutboxRetryableFailure(ctx_, " m1 ", "cloud unreachable").has_value());
    ++n;
    const exchange::OutboxMessage& row = *store_.Row("m1");
    EXPECT_EQ(row.Attempts, step.attempts);
    EXPECT_EQ(row.Status, "pending");
    // The clock does not move between the calls, so each delay is measured from kT0 and they do
    // not add up.
    EXPECT_EQ(row.NextRetryAt, kT0 + step.delay);
    EXPECT_EQ(row.LastError, "cloud unreachable");
  }
  // Seven failures are recorded by now; thirteen more bring the row to 20, the highest count that
  // still gets a retry.
  while (n < 20) {
    ASSERT_TRUE(service_.MarkOutboxRetryableFailure(ctx_, "m1", "cloud unreachable").has_value());
    ++n;
  }
  EXPECT_EQ(store_.Row("m1")->Status, "pending");
  EXPECT_EQ(store_.Row("m1")->NextRetryAt, kT0 + 1800s);

  ASSERT_TRUE(service_.MarkOutboxRetryableFailure(ctx_, "m1", "cloud unreachable").has_value());
  EXPECT_EQ(store_.Row("m1")->Status, "suspended");
  EXPECT_EQ(store_.Row("m1")->Attempts, 21);
  // The old retry time has to be cleared, not merely ignored, when the row is suspended.
  EXPECT_EQ(store_.Row("m1")->NextRetryAt, std::nullopt);

  // The success records name the status actually stored.
  auto records = log_.WithMessage("outbox retryable failure completed");
  ASSERT_EQ(records.size(), 21u);
  // Index 19 is the 20th call and index 20 the 21st, so these two records lie on either side of
  // the limit.
  EXPECT_EQ(records[19]["outbox_status"], "pending");
  EXPECT_EQ(records[19]["attempts"], 20);
  EXPECT_EQ(records[20]["outbox_status"], "suspended");
  EXPECT_EQ(records[20]["attempts"], 21);
  EXPECT_EQ(records[20]["max_attempts"], 20);
  EXPECT_EQ(records[20]["level"], "INFO");
  EXPECT_EQ(records[20]["operation"], "edge.outbox");
  EXPECT_EQ(records[20]["action"], "outbox.mark_retryable_failure");
  EXPECT_EQ(records[20]["data_object_id"], "m1");
  EXPECT_EQ(log_.WithMessage("outbox retryable failure requested")[0]["reason_provided"], true);

  // An operator retry starts the row afresh: the next failure waits 60 seconds again.
  auto retried = service_.RetryFailedOutboxAsOperator(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(*retried, 1);
  const exchange::OutboxMessage& row = *store_.Row("m1");
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.Attempts, 0);
  EXPECT_EQ(row.LastError, std::nullopt);
  // With the clock moved, the expected 1 h + 60 s shows both that the back-off began again at its
  // first step and that it counts from the present time.
  clock_.Advance(1h);
  ASSERT_TRUE(service_.MarkOutboxRetryableFailure(ctx_, "m1", "cloud unreachable").has_value());
  EXPECT_EQ(store_.Row("m1")->NextRetryAt, kT0 + 1h + 60s);
}

// A cloud that cannot be reached uses up no attempt, however long it stays away: the row keeps
// coming back to "pending", due when the sender's back-off says.
TEST_F(OutboxServiceTest, TransientFailuresNeverCountTowardSuspension) {
  AddRow("m1", 1, "processing");
  // The row starts out locked, so the test also sees that a transient failure gives up the lock.
  store_.Row("m1")->LockedBy = "sender";
  store_.Row("m1")->LockedAt = kT0;
  // Forty rounds are twice the limit of 20, enough to suspend the row if these failures were
  // counted.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(service_.MarkOutboxTransientFailure(ctx_, " m1 ", "cloud exchange returned HTTP 503", 300s));
  }
  const exchange::OutboxMessage& row = *store_.Row("m1");
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.Attempts, 0);
  EXPECT_EQ(row.NextRetryAt, kT0 + 300s);
  EXPECT_EQ(row.LastError, "cloud exchange returned HTTP 503");
  EXPECT_EQ(row.LockedBy, std::nullopt);
  // Counted failures stay as they were; a negative wait means at once.
  ASSERT_TRUE(service_.MarkOutboxRetryableFailure(ctx_, "m1", "cloud retryable sync event item failure"));
  ASSERT_TRUE(service_.MarkOutboxTransientFailure(ctx_, "m1", "timeout", -5s));
  // The 1 comes from the retryable failure just before; the transient one neither adds to it nor
  // resets it.
  EXPECT_EQ(store_.Row("m1")->Attempts, 1);
  // The wait of -5 s is raised to zero, so the row is due at kT0 itself and not before it.
  EXPECT_EQ(store_.Row("m1")->NextRetryAt, kT0);

  EXPECT_EQ(testkit::RefusalOf(service_.MarkOutboxTransientFailure(ctx_, "m1", " ", 1s)).message(),
            "invalid domain operation: outbox id and error are required");
  // The id is well formed but unknown, so this refusal comes from reading the row and not from the
  // input check.
  EXPECT_TRUE(Is(testkit::RefusalOf(service_.MarkOutboxTransientFailure(ctx_, "nope", "timeout", 1s)),
                 domainerror::kErrNotFound));
}

TEST_F(OutboxServiceTest, ManyRowsAreMarkedSentInOneTransactionOrNotAtAll) {
  AddRow("m1", 1, "processing");
  AddRow("m2", 2, "processing");
  AddRow("m3", 3, "processing");
  // One id that does not exist: nothing is marked.
  auto missing = service_.MarkOutboxSentMany(ctx_, {"m1", "nope", "m2"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), domainerror::kErrNotFound));
  // "m1" exists and stood first in the list, yet it is unchanged: the mismatch of 2 changed rows
  // against 3 ids undid it.
  EXPECT_EQ(store_.Row("m1")->Status, "processing");
  EXPECT_EQ(tx_.rolled_back, 1);

  // Taken after the failed call, so that the comparisons below count only the transactions that
  // follow.
  const int begun = tx_.begun;
  ASSERT_TRUE(service_.MarkOutboxSentMany(ctx_, {" m1", "m2 "}));
  EXPECT_EQ(tx_.begun, begun + 1);
  EXPECT_EQ(store_.Row("m1")->Status, "sent");
  EXPECT_EQ(store_.Row("m2")->SentAt, kT0);
  EXPECT_EQ(store_.Row("m3")->Status, "processing");
  EXPECT_EQ(log_.WithMessage("outbox mark sent completed").back()["sent_count"], 2);
  // "m3" is valid, but the blank id after it refuses the whole list.
  EXPECT_EQ(testkit::RefusalOf(service_.MarkOutboxSentMany(ctx_, {"m3", " "})).message(),
            "invalid domain operation: outbox id is required");
  ASSERT_TRUE(service_.MarkOutboxSentMany(ctx_, {}));
  // Still one transaction more than before: neither the refused list nor the empty one opened
  // another.
  EXPECT_EQ(tx_.begun, begun + 1);
}

TEST_F(OutboxServiceTest, FailuresAndSuspension) {
  // Starting at 19 puts the first failure on the limit, 20, and the second past it, 21, without a
  // loop.
  AddRow("m1", 1, "processing").Attempts = 19;
  store_.Row("m1")->LockedBy = "sender";
  store_.Row("m1")->LockedAt = kT0;
  ASSERT_TRUE(service_.MarkOutboxFailed(ctx_, "m1", "payload refused").has_value());
  EXPECT_EQ(store_.Row("m1")->Status, "failed");
  EXPECT_EQ(store_.Row("m1")->Attempts, 20);
  // The wait is 60 s even at the 20th attempt, where a retryable failure would wait 1800 s.
  EXPECT_EQ(store_.Row("m1")->NextRetryAt, kT0 + 60s);
  EXPECT_EQ(store_.Row("m1")->LockedBy, std::nullopt);
  ASSERT_TRUE(service_.MarkOutboxFailed(ctx_, "m1", "payload refused").has_value());
  EXPECT_EQ(store_.Row("m1")->Status, "suspended");
  EXPECT_EQ(log_.WithMessage("outbox failure completed").back()["max_attempts"], 20);

  AddRow("m2", 2).Attempts = 3;
  ASSERT_TRUE(service_.SuspendOutboxMessage(ctx_, "m2", "operator hold").has_value());
  EXPECT_EQ(store_.Row("m2")->Status, "suspended");
  // Suspending by hand is not a failure, so the three attempts remain; the reason given takes the
  // place of the last error.
  EXPECT_EQ(store_.Row("m2")->Attempts, 3);
  EXPECT_EQ(store_.Row("m2")->LastError, "operator hold");
  EXPECT_EQ(log_.One("outbox suspend completed")["outbox_status"], "suspended");
}

// Gives each settling method for a single row, except the transient one, a blank input and checks
// the error, the audit record and that nothing was stored.
TEST_F(OutboxServiceTest, SettleInputsAreRefusedAndAudited) {
  struct Case {
    const char* name;
    std::function<Status(OutboxService&)> call;
    const char* message;
    const char* audited_as;
  } cases[] = {
      {"sent without id", [](OutboxService& s) { return s.MarkOutboxSent(Context::Background(), " "); },
       "invalid domain operation: outbox id is required", "outbox mark sent rejected"},
      {"retryable failure without error",
       [](OutboxService& s) { return s.MarkOutboxRetryableFailure(Context::Background(), "m1", " \n"); },
       "invalid domain operation: outbox id and error are required", "outbox retryable failure rejected"},
      {"failure without id", [](OutboxService& s) { return s.MarkOutboxFailed(Context::Background(), "", "boom"); },
       "invalid domain operation: outbox id and error are required", "outbox failure rejected"},
      {"suspend without reason", [](OutboxService& s) { return s.SuspendOutboxMessage(Context::Background(), "m1", ""); },
       "invalid domain operation: outbox id and reason are required", "outbox suspend rejected"},
  };
  // The row exists, so the cases that name "m1" are refused for their blank text and not for a
  // missing row.
  AddRow("m1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for each round keeps the records of earlier cases out of the lookup
    // below.
    LogCapture log;
    Status status = c.call(service_);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.message);
    auto r = log.One(c.audited_as);
    EXPECT_EQ(r["result"], "rejected");
    EXPECT_EQ(r["error_code"], "VALIDATION_FAILED");
  }
  // The refusals come before WithinTx, so the four cases together began no transaction.
  EXPECT_EQ(tx_.begun, 0);
  EXPECT_EQ(store_.Row("m1")->Status, "pending");
}

TEST_F(OutboxServiceTest, MarkingAnUnknownIdSentFailsNotFoundAndRollsBack) {
  Status status = service_.MarkOutboxSent(ctx_, "nope");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(httpx::ClassifyError(status.error()).second.Code, "NOT_FOUND");
  // The id passes the input check, so a transaction is begun and has to be rolled back once the
  // store finds no such row.
  EXPECT_EQ(tx_.rolled_back, 1);
  auto r = log_.One("outbox mark sent completed");
  // A rejected outcome is logged at WARN, while the success under the same message further down is
  // at INFO.
  EXPECT_EQ(r["level"], "WARN");
  EXPECT_EQ(r["result"], "rejected");
  EXPECT_EQ(r["error_code"], "NOT_FOUND");

  // A suspended row may still be marked sent; the service sets no condition on the state it
  // leaves.
  AddRow("m1", 1, "suspended");
  ASSERT_TRUE(service_.MarkOutboxSent(ctx_, "m1").has_value());
  EXPECT_EQ(store_.Row("m1")->Status, "sent");
  EXPECT_EQ(store_.Row("m1")->SentAt, kT0);
  EXPECT_EQ(log_.WithMessage("outbox mark sent completed").back()["level"], "INFO");
}

TEST_F(OutboxServiceTest, ClaimLimits) {
  // Six hundred due rows exceed the highest limit of 500, so the number claimed depends on the
  // limit and not on how many rows there are.
  for (int i = 1; i <= 600; ++i) AddRow(std::to_string(i), i);
  const MemoryStore::State fresh = store_.state;
  struct Case {
    int limit;
    std::size_t claimed;
  } cases[] = {{0, 100}, {-5, 100}, {501, 100}, {500, 500}, {7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Claimed rows leave "pending", so the store is reset for each case. Without this the first
    // three cases would use up 300 rows and the limit of 500 would find only 300.
    store_.state = fresh;
    auto claimed = service_.ClaimPendingOutbox(ctx_, c.limit, "sender-1");
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->size(), c.claimed);
    EXPECT_EQ(claimed->front().ProducerSequence, 1);
  }
}

TEST_F(OutboxServiceTest, ClaimTakesDueEdgeRowsForTheTrimmedHolder) {
  // Three of the four rows must be passed over, each for a different reason: not due yet, not
  // meant for the cloud, or not pending.
  AddRow("later", 2).NextRetryAt = kT0 + 30s;
  AddRow("due", 1);
  AddRow("local", 3, "pending", exchange::kDirectionLocalOnly);
  AddRow("failed", 4, "failed");
  auto claimed = service_.ClaimPendingOutbox(ctx_, 10, " sender-1 ");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->at(0).ID, "due");
  EXPECT_EQ(store_.Row("due")->LockedBy, "sender-1");
  EXPECT_EQ(store_.Row("due")->LockedAt, kT0);
  auto r = log_.One("outbox claim completed");
  EXPECT_EQ(r["level"], "DEBUG");
  EXPECT_EQ(r["locked_by"], "sender-1");
  EXPECT_EQ(r["claimed_count"], 1);

  // At its very retry time the row is due.
  clock_.Set(kT0 + 30s);
  claimed = service_.ClaimPendingOutbox(ctx_, 10, "sender-1");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->at(0).ID, "later");

  // Nothing due: an empty answer, written only at TRACE.
  LogCapture idle;
  // "due" and "later" are both held by now, and the local-only and the failed row are still not
  // eligible, so the claim comes back empty.
  claimed = service_.ClaimPendingOutbox(ctx_, 10, "sender-1");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(claimed->empty());
  auto quiet = idle.One("outbox claim completed");
  EXPECT_EQ(quiet["level"], "TRACE");
  EXPECT_EQ(quiet["claimed_count"], 0);
}

TEST_F(OutboxServiceTest, BlankHolderIsRefusedBeforeAnyTransaction) {
  AddRow("m1", 1, "processing").LockedBy = "sender-1";
  auto claim = service_.ClaimPendingOutbox(ctx_, 10, "  ");
  auto release = service_.ReleaseProcessingOutbox(ctx_, "\t");
  ASSERT_FALSE(claim.has_value());
  ASSERT_FALSE(release.has_value());
  for (const Error& err : {claim.error(), release.error()}) {
    EXPECT_EQ(err.message(), "invalid domain operation: locked_by is required");
  }
  // The zero time is refused in the same way as a blank holder, before the store is asked.
  auto reclaim = service_.ReclaimStaleProcessingOutbox(ctx_, Time{});
  ASSERT_FALSE(reclaim.has_value());
  EXPECT_EQ(reclaim.error().message(), "invalid domain operation: stale_before is required");
  EXPECT_EQ(tx_.begun, 0);
  EXPECT_TRUE(store_.calls.empty());
  // These refusals leave no audit record, in contrast to the settling methods, which record a
  // rejection.
  EXPECT_TRUE(log_.Records().empty());
}

TEST_F(OutboxServiceTest, ReleaseAndReclaimAuditOnlyWhenTheyChangeSomething) {
  // The two locks differ in holder and in age, 10 and 5 minutes, so release and reclaim can each
  // pick out a single row.
  AddRow("a", 1, "processing").LockedBy = "sender-a";
  store_.Row("a")->LockedAt = kT0 - 10min;
  AddRow("b", 2, "processing").LockedBy = "sender-b";
  store_.Row("b")->LockedAt = kT0 - 5min;

  auto released = service_.ReleaseProcessingOutbox(ctx_, "sender-x");
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, 0);
  // The cut-off of 11 minutes is older than both locks, so nothing is stale yet.
  auto reclaimed = service_.ReclaimStaleProcessingOutbox(ctx_, kT0 - 11min);
  ASSERT_TRUE(reclaimed.has_value());
  EXPECT_EQ(*reclaimed, 0);
  // Two successful calls that changed nothing have written no record between them.
  EXPECT_TRUE(log_.Records().empty());

  released = service_.ReleaseProcessingOutbox(ctx_, " sender-a ");
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(store_.Row("a")->Status, "pending");
  // Release goes by holder, so the other sender's row stays locked.
  EXPECT_EQ(store_.Row("b")->Status, "processing");
  EXPECT_EQ(log_.One("outbox processing release completed")["released_count"], 1);

  // A lock taken exactly at the cut-off is stale.
  reclaimed = service_.ReclaimStaleProcessingOutbox(ctx_, kT0 - 5min);
  ASSERT_TRUE(reclaimed.has_value());
  EXPECT_EQ(*reclaimed, 1);
  EXPECT_EQ(store_.Row("b")->Status, "pending");
  EXPECT_EQ(store_.Row("b")->LockedBy, std::nullopt);
  EXPECT_EQ(log_.One("outbox stale reclaim completed")["reclaimed_count"], 1);
}

TEST_F(OutboxServiceTest, OperatorViews) {
  // Rows are added out of sequence so that the ascending order of the list is seen to come from
  // the query and not from insertion.
  AddRow("m2", 2, "failed");
  AddRow("m1", 1, "sent");
  AddRow("m3", 3, "suspended", exchange::kDirectionLocalOnly);
  store_.state.last_cloud_version = 42;

  // The limit of 2 cuts off "m3", the highest sequence number.
  auto rows = service_.ListOutboxAsOperator(ctx_, testkit::SiteTestOperator(), 2);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).ID, "m1");
  EXPECT_EQ(rows->at(1).ID, "m2");
  EXPECT_EQ(log_.One("outbox list requested")["level"], "TRACE");
  EXPECT_EQ(log_.One("outbox list requested")["limit"], 2);
  auto listed = log_.One("outbox list completed");
  EXPECT_EQ(listed["message_count"], 2);
  EXPECT_EQ(listed["actor_employee_id"], "emp-1");
  EXPECT_EQ(listed["data_object"], "outbox_message");

  auto status = service_.GetSyncStatusAsOperator(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->Total, 2);
  EXPECT_EQ(status->Failed, 1);
  auto read = log_.One("sync status read completed");
  std::vector<std::string> keys;
  for (auto it = read.begin(); it != read.end(); ++it) keys.push_back(it.key());
  // Compares the last six keys in order, so the counters must close the record just as the service
  // lists them.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"total_count", "pending_count", "processing_count", "failed_count",
                                      "suspended_count", "last_cloud_version"}));
  EXPECT_EQ(read["action"], "sync_status.read");
  EXPECT_EQ(read["last_cloud_version"], 42);

  // Every direction is retried; the store is written in one transaction.
  auto retried = service_.RetryFailedOutboxAsOperator(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(retried.has_value());
  // The failed "m2" and the suspended, local-only "m3" are both put back; the sent "m1" is not.
  EXPECT_EQ(*retried, 2);
  // The one transaction belongs to the retry, as the two views before it opened none.
  EXPECT_EQ(tx_.begun, 1);
  auto done = log_.One("outbox retry failed completed");
  EXPECT_EQ(done["level"], "INFO");
  EXPECT_EQ(done["retried_count"], 2);
}

TEST_F(OutboxServiceTest, PermissionDeniedChangesNothing) {
  // Keeps the view permission and drops the retry one, so the refusal can only concern the retry.
  store_.state.roles["role-1"].PermissionsJSON = R"({"pos.sync.view":true})";
  AddRow("m1", 1, "failed");
  const MemoryStore::State before = store_.state;
  auto retried = service_.RetryFailedOutboxAsOperator(ctx_, testkit::SiteTestOperator());
  ASSERT_FALSE(retried.has_value());
  auto [http, body] = httpx::ClassifyError(retried.error());
  EXPECT_EQ(http, 403);
  EXPECT_EQ(body.Code, "PERMISSION_DENIED");
  EXPECT_EQ(store_.Row("m1")->Status, "failed");
  EXPECT_EQ(store_.state.outbox.size(), before.outbox.size());
  EXPECT_EQ(tx_.begun, 0);
  auto denied = log_.One("outbox retry failed denied");
  EXPECT_EQ(denied["result"], "rejected");
  EXPECT_EQ(denied["error_code"], "PERMISSION_DENIED");
  EXPECT_EQ(denied["reason"], "forbidden: permission pos.sync.retry_failed is required");
  // A denied call ends with its own record, and the completed one is not written as well.
  EXPECT_TRUE(log_.WithMessage("outbox retry failed completed").empty());

  // The views refuse the same way.
  CommandMeta no_session = testkit::SiteTestOperator();
  // The operator may still view, so the refusals below are due to the missing session and not to a
  // permission.
  no_session.SessionID = "";
  EXPECT_EQ(httpx::ClassifyError(testkit::RefusalOf(service_.ListOutboxAsOperator(ctx_, no_session, 10))).second.Code,
            "SESSION_REQUIRED");
  EXPECT_EQ(httpx::ClassifyError(testkit::RefusalOf(service_.GetSyncStatusAsOperator(ctx_, no_session))).second.Code,
            "SESSION_REQUIRED");
  EXPECT_EQ(log_.One("sync status read denied")["error_code"], "SESSION_REQUIRED");
}

// The forms for internal callers are run without an operator, and the log and the list of store
// calls show what they leave out.
TEST_F(OutboxServiceTest, UncheckedFormsNeitherCheckNorAudit) {
  AddRow("m1", 1, "failed");
  auto rows = service_.ListOutbox(ctx_, 0);
  ASSERT_TRUE(rows.has_value());
  // The limit fallback also applies without the session check: the 0 passed in reached the store
  // as 100.
  EXPECT_EQ(store_.last_list_limit, 100);
  ASSERT_TRUE(service_.GetSyncStatus(ctx_).has_value());
  auto retried = service_.RetryFailedOutbox(ctx_);
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(*retried, 1);
  EXPECT_TRUE(log_.Records().empty());
  // The session check would read the session from the store, so the absence of that call shows it
  // did not run.
  for (const std::string& call : store_.calls) EXPECT_NE(call, "GetAuthSession");
}

}  // namespace norva::shared::outbox_service_test
