#include "backend/exchange/outbound/worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/exchange/testing/worker_fixture.h"

namespace norva::exchange::outbound::worker_test {

using namespace worker_test_support;
using shared::testsupport::LogCapture;

class WorkerTest : public ::testing::Test {
 protected:
  const Context ctx_ = Context::Background();
  TestOutbox outbox_;
  LogCapture log_;
};

TEST_F(WorkerTest, APassWithNothingClaimedAndNoExchangeSucceeds) {
  auto worker = MakeWorker(outbox_, std::make_shared<SingleSender>());
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_EQ(outbox_.claims.load(), 1);
}

// Without exchange credentials a single row goes by Send, two or more by SendBatch.
TEST_F(WorkerTest, OneRowGoesAloneSeveralInOneBatch) {
  auto sender = std::make_shared<BatchingSender>();
  auto worker = MakeWorker(outbox_, sender);
  outbox_.AddRow("r1", 1);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_EQ(sender->sent, std::vector<std::string>{"r1"});
  EXPECT_TRUE(sender->batches.empty());
  outbox_.AddRow("r2", 2);
  outbox_.AddRow("r3", 3);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_EQ(sender->batches, std::vector<std::size_t>{2});
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxSent), (std::vector<std::string>{"r1", "r2", "r3"}));
  // The batch's accepted rows were marked in one transaction.
  EXPECT_EQ(outbox_.sent_batches, 1);
}

TEST_F(WorkerTest, SingleSendsStopAtTheFirstRetryableError) {
  struct Case {
    const char* name;
    Error second;
    const char* second_status;
    int second_attempts;
    const char* third_status;
    bool pass_fails;
  } cases[] = {
      // The cloud could not be reached: no attempt counted, the rest of the claim released.
      {"transient", Error::New("cloud receiver returned HTTP 503: busy"), kOutboxPending, 0, kOutboxPending, true},
      // The cloud refused the row for good: suspended, and the third is still sent.
      {"non-retryable", NewNonRetryableError("cloud ack status \"bad\" is not accepted"), kOutboxSuspended, 0,
       kOutboxSent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOutbox outbox;
    for (int i = 1; i <= 3; ++i) outbox.AddRow("r" + std::to_string(i), i);
    auto sender = std::make_shared<SingleSender>();
    sender->outcomes = {Ok(), Fail(c.second)};
    Status pass = MakeWorker(outbox, sender)->RunOnce(ctx_);
    EXPECT_EQ(outbox.Row("r1").Status, kOutboxSent);
    EXPECT_EQ(outbox.Row("r2").Status, c.second_status);
    EXPECT_EQ(outbox.Row("r2").Attempts, c.second_attempts);
    EXPECT_EQ(outbox.Row("r2").LastError, c.second.message());
    EXPECT_EQ(outbox.Row("r3").Status, c.third_status);
    EXPECT_EQ(outbox.Row("r3").Attempts, 0);
    EXPECT_EQ(outbox.Row("r3").NextRetryAt, std::nullopt);
    ASSERT_EQ(!pass, c.pass_fails);
    if (c.pass_fails) {
      EXPECT_EQ(pass.error().message(), "retryable send failure for outbox r2: " + c.second.message());
      EXPECT_EQ(outbox.Row("r2").NextRetryAt, kT0 + 60s);
    }
  }
}

TEST_F(WorkerTest, BatchResultsSettleEachRow) {
  for (int i = 1; i <= 6; ++i) outbox_.AddRow("r" + std::to_string(i), i);
  auto sender = std::make_shared<BatchingSender>();
  sender->answers.push_back(std::vector<BatchSendResult>{
      {"r1", kBatchAccepted, ""},
      {" r2 ", kBatchRejected, " refused "},
      {"r3", kBatchRetryable, ""},
      {"r4", "Accepted", ""},  // differs only in letter case: an unknown status
      {"r5", kBatchRejected, ""},
      {"", kBatchAccepted, ""},
      {"other", kBatchAccepted, ""},
      {"r1", kBatchAccepted, "the last result of an id counts"},
  });
  Status pass = MakeWorker(outbox_, sender)->RunOnce(ctx_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "batch send returned retryable item failures");
  struct Want {
    const char* id;
    const char* status;
    int attempts;
    std::optional<std::string> error;
  } wants[] = {
      {"r1", kOutboxSent, 0, std::nullopt},
      {"r2", kOutboxSuspended, 0, "refused"},
      {"r3", kOutboxPending, 1, "cloud retryable sync event item failure"},
      {"r4", kOutboxPending, 1, "cloud returned unknown batch item status"},
      {"r5", kOutboxSuspended, 0, "cloud rejected sync event item"},
      // No result is no verdict: not counted.
      {"r6", kOutboxPending, 0, "cloud batch ack did not include outbox item result"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(outbox_.Row(w.id).Status, w.status) << w.id;
    EXPECT_EQ(outbox_.Row(w.id).Attempts, w.attempts) << w.id;
    EXPECT_EQ(outbox_.Row(w.id).LastError, w.error) << w.id;
  }
}

TEST_F(WorkerTest, AFailedBatchCountsOnlyWhatTheCloudCouldNotCure) {
  struct Case {
    Error err;
    int attempts;
  } cases[] = {{Error::New("cloud request failed: Connection refused"), 0},
               {NewNonRetryableError("cloud batch request is not valid JSON: x"), 1}};
  for (const Case& c : cases) {
    TestOutbox outbox;
    outbox.AddRow("r1", 1);
    outbox.AddRow("r2", 2);
    auto sender = std::make_shared<BatchingSender>();
    sender->answers.push_back(Fail(c.err));
    Status pass = MakeWorker(outbox, sender)->RunOnce(ctx_);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(), "batch send failure: " + c.err.message());
    for (const char* id : {"r1", "r2"}) {
      EXPECT_EQ(outbox.Row(id).Status, kOutboxPending) << c.err.message();
      EXPECT_EQ(outbox.Row(id).Attempts, c.attempts) << c.err.message();
    }
  }
}

TEST_F(WorkerTest, TheDirectionGuardSuspendsARowAndTheOthersGo) {
  outbox_.AddRow("r1", 1);
  outbox_.AddRow("r2", 2, kOriginCloudSync);
  outbox_.AddRow("r3", 3);
  auto sender = std::make_shared<BatchingSender>();
  ASSERT_TRUE(MakeWorker(outbox_, sender)->RunOnce(ctx_));
  EXPECT_EQ(outbox_.Row("r2").Status, kOutboxSuspended);
  EXPECT_EQ(outbox_.Row("r2").LastError, "sync direction blocked: origin \"cloud_sync\" is not Edge runtime origin");
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxSent), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(log_.One("POS sync sender suspended outbox message")["error_code"], "SYNC_DIRECTION_BLOCKED");
}

TEST_F(WorkerTest, PassErrorsBeforeSending) {
  struct Case {
    const char* fault;
    const char* want;
  } cases[] = {{"ReclaimStaleProcessingOutbox", "reclaim stale outbox: disk I/O error"},
               {"ClaimPendingOutbox", "claim pending outbox: disk I/O error"}};
  for (const Case& c : cases) {
    TestOutbox outbox;
    outbox.AddRow("r1", 1);
    outbox.store.faults.emplace(c.fault, Error::New("disk I/O error"));
    Status pass = MakeWorker(outbox, std::make_shared<SingleSender>())->RunOnce(ctx_);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(), c.want);
  }
  // A failed exchange state read keeps the claimed rows leased until the stale reclaim.
  outbox_.AddRow("r1", 1);
  outbox_.state_error = Error::New("database is locked");
  Status pass = MakeWorker(outbox_, std::make_shared<ExchangingSender>())->RunOnce(ctx_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "get sync exchange state: database is locked");
  EXPECT_EQ(outbox_.Row("r1").Status, kOutboxProcessing);
}

TEST(WorkerBackoff, WaitsDoubleUpToTheCapAndResetAfterRecovery) {
  struct Case {
    const char* name;
    Duration interval;
    Duration cap;
    std::vector<Duration> waits;  // after 1, 2, ... failed passes
    Duration after_recovery;
  } cases[] = {
      {"runtime settings", 30s, 5min, {60s, 120s, 240s, 300s, 300s}, 30s},
      {"worker defaults", 2s, 300s, {4s, 8s, 16s, 32s, 64s, 128s, 128s, 128s}, 2s},
      {"huge interval stays at the cap", Duration(std::numeric_limits<Duration::rep>::max() / 4), 5min,
       {5min, 5min, 5min}, Duration(std::numeric_limits<Duration::rep>::max() / 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOutbox outbox;
    LogCapture log;
    auto sender = std::make_shared<SingleSender>();
    auto worker = MakeWorker(outbox, sender, {.PollInterval = c.interval, .MaxBackoff = c.cap});
    for (Duration want : c.waits) {
      outbox.store.faults.emplace("ClaimPendingOutbox", Error::New("busy"));
      // Run a single pass through the loop's bookkeeping: a cancelled context ends it after one pass.
      auto [ctx, cancel] = Context::Background().WithCancel();
      cancel();
      worker->Run(ctx);
      EXPECT_EQ(worker->nextPollDelay(), want);
    }
    EXPECT_EQ(log.WithMessage("POS sync sender iteration failed").front()["level"], "WARN");
    EXPECT_EQ(log.WithMessage("POS sync sender iteration failed")[1]["level"], "TRACE");
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    worker->Run(ctx);
    EXPECT_EQ(worker->consecutiveFailures(), 0);
    EXPECT_EQ(worker->nextPollDelay(), c.after_recovery);
    EXPECT_EQ(log.One("POS sync sender iteration recovered")["recovered_after_failures"],
              static_cast<int>(c.waits.size()));
  }
}

TEST(WorkerBackoff, JitterIsAddedOnlyAfterFailures) {
  TestOutbox outbox;
  Config config{.PollInterval = 30s, .PollJitter = 3s, .MaxBackoff = 5min};
  config.Clock = Borrowed(outbox.clock);
  std::vector<Duration> bounds;
  config.Jitter = [&](Duration bound) {
    bounds.push_back(bound);
    return 1500ms;
  };
  auto worker = NewWorker(Borrowed(outbox), std::make_shared<SingleSender>(), nullptr, config);
  EXPECT_EQ(worker->nextPollDelay(), 30s);
  EXPECT_TRUE(bounds.empty());
  outbox.store.faults.emplace("ClaimPendingOutbox", Error::New("busy"));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  worker->Run(ctx);
  EXPECT_EQ(worker->nextPollDelay(), 60s + 1500ms);
  EXPECT_EQ(bounds, std::vector<Duration>{3s});
}

TEST_F(WorkerTest, ACancelledPassIsNoFailure) {
  std::vector<std::optional<Error>> outcomes;
  auto worker = MakeWorker(outbox_, std::make_shared<SingleSender>(),
                           {.OnIterationResult = [&](const std::optional<Error>& e) { outcomes.push_back(e); }});
  outbox_.AddRow("r1", 1);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  worker->Run(ctx);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].has_value());
  EXPECT_TRUE(Is(*outcomes[0], kErrCanceled));
  EXPECT_EQ(worker->consecutiveFailures(), 0);
  // The claimed row went back to pending, attempts unchanged.
  EXPECT_EQ(outbox_.Row("r1").Status, kOutboxPending);
  EXPECT_EQ(outbox_.Row("r1").Attempts, 0);
}

TEST_F(WorkerTest, ShutdownReleasesLeasesBeforeTheStopRecord) {
  outbox_.AddRow("r1", 1);
  outbox_.AddRow("r2", 2);
  // The exchange state cannot be read: the pass fails and leaves both rows leased.
  outbox_.state_error = Error::New("database is locked");
  EndedPasses passes;
  auto worker = MakeWorker(outbox_, std::make_shared<ExchangingSender>(), {.PollInterval = 1h, .OnIterationResult = passes.Hook()});
  // Stopped once the failed pass is over, with both rows still leased.
  RunUntil(*worker, [&] { return passes.count.load() > 0; }, 0ms);
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxPending), (std::vector<std::string>{"r1", "r2"}));
  const auto messages = log_.Messages();
  auto released = std::find(messages.begin(), messages.end(), "POS sync sender released processing locks during shutdown");
  auto stopped = std::find(messages.begin(), messages.end(), "POS sync sender stopped");
  ASSERT_NE(released, messages.end());
  ASSERT_NE(stopped, messages.end());
  EXPECT_LT(released, stopped);
  EXPECT_EQ(log_.One("POS sync sender released processing locks during shutdown")["released"], 2);
}

// A run starts by giving back the leases its own name holds from a run that died: those rows go first
// again, in producer order, instead of waiting for the stale reclaim while later rows are sent.
TEST_F(WorkerTest, ARunTakesBackTheLeasesOfADeadRunFirst) {
  for (int i = 1; i <= 4; ++i) outbox_.AddRow("r" + std::to_string(i), i);
  ASSERT_TRUE(outbox_.service.ClaimPendingOutbox(ctx_, 2, "sender-1"));  // r1 and r2, then the process died
  auto sender = std::make_shared<BatchingSender>();
  EndedPasses passes;
  auto worker = MakeWorker(outbox_, sender, {.BatchSize = 2, .PollInterval = 1h, .OnIterationResult = passes.Hook()});
  RunUntil(*worker, [&] { return passes.count.load() > 0; }, 0ms);
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxSent), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(log_.One("POS sync sender released processing locks of an earlier run")["released"], 2);
}

// With 150 due rows, threshold 100 and batch 25, passes follow one another while at least 100 rows
// are still pending; then the normal wait applies.
TEST_F(WorkerTest, ALongQueueRunsPassesBackToBack) {
  for (int i = 1; i <= 150; ++i) outbox_.AddRow("r" + std::to_string(i), i);
  EndedPasses passes;
  auto worker = MakeWorker(outbox_, std::make_shared<BatchingSender>(),
                           {.BatchSize = 25, .PollInterval = 1h, .EmergencyPendingThreshold = 100,
                            .OnIterationResult = passes.Hook()});
  // Three passes over (the third after the second request), then a while in which a fourth would start.
  RunUntil(*worker, [&] { return passes.count.load() >= 3; });
  EXPECT_EQ(outbox_.claims.load(), 3);
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxSent).size(), 75u);
  const auto requested = log_.WithMessage("POS sync sender emergency iteration requested");
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0]["pending_count"], 125);
  EXPECT_EQ(requested[1]["pending_count"], 100);
}

// A failed pass waits out its back-off even when the queue is long: an outage never turns into
// back-to-back calls.
TEST_F(WorkerTest, NoBackToBackPassesAfterAFailure) {
  for (int i = 1; i <= 150; ++i) outbox_.AddRow("r" + std::to_string(i), i);
  auto sender = std::make_shared<BatchingSender>();
  for (int i = 0; i < 10; ++i) sender->answers.push_back(Fail(Error::New("cloud request failed: Timeout was reached")));
  EndedPasses passes;
  auto worker = MakeWorker(outbox_, sender, {.BatchSize = 25, .PollInterval = 1h, .EmergencyPendingThreshold = 100,
                                             .OnIterationResult = passes.Hook()});
  // Once the failed pass is over, half a second in which a back-to-back pass would start (a window in which nothing
  // must happen: a loaded machine can make it miss a fault, never fail a right worker).
  RunUntil(*worker, [&] { return passes.count.load() > 0; }, 500ms);
  EXPECT_EQ(outbox_.claims.load(), 1);
  EXPECT_TRUE(log_.WithMessage("POS sync sender emergency iteration requested").empty());
}

}  // namespace norva::exchange::outbound::worker_test
