#include <gtest/gtest.h>

#include "backend/exchange/outbound/worker.h"
#include "backend/exchange/testing/worker_fixture.h"

namespace norva::exchange::outbound::exchange_pass_test {

using namespace worker_test_support;
using shared::testsupport::LogCapture;

// The delivery ports of a node whose delivery exchange never gets an answer it can use.
class CountingDiscovery final : public DeliveryAssignmentDiscovery, public DeliveryFenceBarrier {
 public:
  Status RecordAssignmentHint(const Context&, std::string_view, std::string_view, const DeliveryAssignmentHint&,
                              Time) override {
    ++hints;
    return Ok();
  }
  Result<std::int64_t> PendingFenceRecovery(const Context&, std::string_view, std::string_view) override { return 0; }
  Status ObserveFence(const Context&, std::string_view, std::string_view, std::int64_t, Time) override { return Ok(); }
  Result<bool> FenceReceiptReady(const Context&, std::string_view, std::string_view, std::int64_t) override {
    return false;
  }
  Status ConfirmFence(const Context&, std::string_view, std::string_view, std::int64_t, Time) override { return Ok(); }
  Result<DeliveryGenerationBacklog> GenerationBacklog(const Context&, std::string_view, std::string_view,
                                                      std::int64_t) override {
    return DeliveryGenerationBacklog{};
  }
  int hints = 0;
};

class ActiveDeliveryExchange final : public DeliveryExchange {
 public:
  Result<DeliveryAssignmentHint> CurrentAssignment(const Context&, std::string_view, std::string_view node) override {
    return DeliveryAssignmentHint{"active", std::string(node), 1};
  }
  Result<std::vector<DeliveryResult>> PendingResultsForAssignment(const Context&, std::string_view, std::string_view,
                                                                  std::int64_t, int) override {
    return std::vector<DeliveryResult>{};
  }
  Result<std::vector<DeliveryProjection>> PendingProjectionsForAssignment(const Context&, std::string_view,
                                                                          std::string_view, std::int64_t,
                                                                          int) override {
    return std::vector<DeliveryProjection>{};
  }
  Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context&, std::string_view, std::string_view,
                                                              std::int64_t, int) override {
    return std::vector<std::int64_t>{};
  }
  Status AcknowledgeResult(const Context&, std::string_view, std::int64_t, std::string_view, Time) override {
    return Ok();
  }
  Status AcknowledgeProjection(const Context&, std::string_view, std::int64_t, std::string_view, Time) override {
    return Ok();
  }
  Result<DeliveryResult> ExecuteCreate(const Context&, std::string_view, std::string_view, std::string_view,
                                       std::int64_t) override {
    return Fail(Error::New("no executor"));
  }
};

class ExchangePassTest : public ::testing::Test {
 protected:
  std::shared_ptr<Worker> Make(Config config = {}) {
    config.OnCloudConnection = [this](bool connected, Time) { connection_.push_back(connected ? "online" : "offline"); };
    config.OnUpdateRequired = [this](Time) { connection_.push_back("update_required"); };
    config.OnCloudAppVersion = [this](std::string_view v) { app_versions_.emplace_back(v); };
    return MakeWorker(outbox_, sender_, std::move(config));
  }
  void AddRows(int n) {
    for (int i = 1; i <= n; ++i) outbox_.AddRow("r" + std::to_string(i), i);
  }

  const Context ctx_ = Context::Background();
  TestOutbox outbox_;
  std::shared_ptr<ExchangingSender> sender_ = std::make_shared<ExchangingSender>();
  std::vector<std::string> connection_;
  std::vector<std::string> app_versions_;
  LogCapture log_;
};

TEST_F(ExchangePassTest, TheRequestCarriesTheEventsInClaimOrderAndTheNodesCursors) {
  outbox_.AddRow("r2", 2);
  outbox_.AddRow("r1", 1);
  outbox_.Row("r1").PayloadJSON = " {\"event_id\" : \"ev-r1\"} ";
  outbox_.state.PackageACKs = {MasterDataPackageACK{.PackageID = "pkg-1"}};
  ASSERT_TRUE(Make({.AppVersion = "0.2.33"})->RunOnce(ctx_));
  ASSERT_EQ(sender_->requests.size(), 1u);
  const SyncExchangeRequest& r = sender_->requests[0];
  EXPECT_EQ(r.ProtocolVersion, "sync_exchange.v2");
  EXPECT_EQ(r.NodeDeviceID, "node-1");
  EXPECT_EQ(r.RestaurantID, "rest-1");
  EXPECT_EQ(r.AuthToken, "tok-1");
  EXPECT_EQ(r.EdgeAppVersion, "0.2.33");
  ASSERT_EQ(r.EdgeEvents.size(), 2u);
  EXPECT_EQ(r.EdgeEvents[0].ClientItemID, "r1");
  EXPECT_EQ(r.EdgeEvents[0].Payload, R"({"event_id":"ev-r1"})");
  EXPECT_EQ(r.EdgeEvents[1].ClientItemID, "r2");
  EXPECT_EQ(r.Streams.size(), 17u);
  EXPECT_EQ(r.PackageACKs.size(), 1u);
  EXPECT_FALSE(r.CommandExchange.has_value());
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxSent), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(connection_, std::vector<std::string>{"online"});
}

TEST_F(ExchangePassTest, EmptyPullsAtMostEveryPullInterval) {
  auto worker = Make({.CloudPullInterval = 30s});
  ASSERT_TRUE(worker->RunOnce(ctx_));  // the first pull
  outbox_.clock.Advance(10s);
  ASSERT_TRUE(worker->RunOnce(ctx_));  // 10 s later: none
  EXPECT_EQ(sender_->requests.size(), 1u);
  outbox_.clock.Advance(20s);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_EQ(sender_->requests.size(), 2u);
  EXPECT_TRUE(sender_->requests[1].EdgeEvents.empty());

  // An answer with two packages (the burst threshold) forces the next pull at once; one does not.
  SyncExchangeResponse burst;
  burst.CloudPackages = {CloudPackage{.PackageID = "p1"}, CloudPackage{.PackageID = "p2"}};
  sender_->answers.push_back(burst);
  outbox_.clock.Advance(30s);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_TRUE(worker->forceCloudPull());
  EXPECT_EQ(outbox_.applied_packages.size(), 2u);
  SyncExchangeResponse one;
  one.CloudPackages = {CloudPackage{.PackageID = "p3"}};
  sender_->answers.push_back(one);
  ASSERT_TRUE(worker->RunOnce(ctx_));  // no wait for the interval: the flag was set
  EXPECT_EQ(sender_->requests.size(), 4u);
  EXPECT_FALSE(worker->forceCloudPull());

  // Where packages are not applied, a burst does not pull again at once.
  outbox_.applies_packages = false;
  sender_->answers.push_back(burst);
  outbox_.clock.Advance(30s);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  EXPECT_FALSE(worker->forceCloudPull());
}

TEST_F(ExchangePassTest, AtMostAHundredEventsAndTheRestReleased) {
  AddRows(130);
  ASSERT_TRUE(Make({.BatchSize = 130})->RunOnce(ctx_));
  ASSERT_EQ(sender_->requests.size(), 1u);
  EXPECT_EQ(sender_->requests[0].EdgeEvents.size(), 100u);
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxSent).size(), 100u);
  const auto pending = outbox_.IDsWithStatus(kOutboxPending);
  ASSERT_EQ(pending.size(), 30u);
  for (const std::string& id : pending) {
    EXPECT_EQ(outbox_.Row(id).Attempts, 0);
    EXPECT_EQ(outbox_.Row(id).NextRetryAt, std::nullopt);
  }
}

TEST_F(ExchangePassTest, AnEnvelopeThatCannotGoIsSuspendedWhenItComesFirst) {
  struct Case {
    const char* name;
    std::string payload;
    const char* refusal;
  } cases[] = {
      {"invalid JSON", "{\"event_id\":", "sync exchange envelope is invalid JSON"},
      {"over 2 MiB", "\"" + std::string(2 * 1024 * 1024, 'x') + "\"", "sync exchange envelope exceeds 2 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOutbox outbox;
    auto sender = std::make_shared<ExchangingSender>();
    for (int i = 1; i <= 7; ++i) outbox.AddRow("r" + std::to_string(i), i);
    outbox.Row("r5").PayloadJSON = c.payload;
    auto worker = MakeWorker(outbox, sender);
    // Rows one to four go; the rest are released.
    ASSERT_TRUE(worker->RunOnce(ctx_));
    EXPECT_EQ(sender->requests.at(0).EdgeEvents.size(), 4u);
    EXPECT_EQ(outbox.IDsWithStatus(kOutboxPending), (std::vector<std::string>{"r5", "r6", "r7"}));
    // Next pass: the row comes first and is suspended, the others released, the pass fails.
    Status pass = worker->RunOnce(ctx_);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(), std::string("exchange event cannot be sent: ") + c.refusal);
    EXPECT_EQ(outbox.Row("r5").Status, kOutboxSuspended);
    EXPECT_EQ(outbox.Row("r5").LastError, c.refusal);
    EXPECT_EQ(outbox.IDsWithStatus(kOutboxPending), (std::vector<std::string>{"r6", "r7"}));
    EXPECT_EQ(sender->requests.size(), 1u);
  }
}

TEST_F(ExchangePassTest, TheRequestStaysBelowEightMiBByBisection) {
  // Four envelopes of 1.9 MiB fit, a fifth does not.
  AddRows(6);
  for (int i = 1; i <= 6; ++i) {
    outbox_.Row("r" + std::to_string(i)).PayloadJSON = "\"" + std::string(1900 * 1024, 'a' + i) + "\"";
  }
  ASSERT_TRUE(Make()->RunOnce(ctx_));
  ASSERT_EQ(sender_->requests.size(), 1u);
  EXPECT_EQ(sender_->requests[0].EdgeEvents.size(), 4u);
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxPending), (std::vector<std::string>{"r5", "r6"}));

  // When even one event does not fit beside the rest of the request, nothing is sent or marked.
  TestOutbox outbox;
  auto sender = std::make_shared<ExchangingSender>();
  outbox.AddRow("r1", 1).PayloadJSON = "\"" + std::string(1900 * 1024, 'a') + "\"";
  Status pass = MakeWorker(outbox, sender, {.AppVersion = std::string(7 * 1024 * 1024, 'v')})->RunOnce(ctx_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "sync exchange request with one event exceeds 8 MiB");
  EXPECT_TRUE(sender->requests.empty());
  EXPECT_EQ(outbox.Row("r1").Status, kOutboxPending);
  EXPECT_EQ(outbox.Row("r1").Attempts, 0);
}

// No exchange failure is a verdict on a row: whether the cloud was out of reach or its whole answer
// was refused, the rows keep their attempts, so a row one attempt short of suspension (20 used) stays
// pending; only an answer's item results count (see TheAnswerIsHandledInOrder).
TEST_F(ExchangePassTest, FailedExchangesSettleTheRowsByTheirClass) {
  constexpr int kUsedAttempts = 20;
  struct Case {
    const char* name;
    Error err;
    bool retry_time;
    std::vector<std::string> connection;
  } cases[] = {
      // The cloud refuses this release: every row waits, attempts unchanged, no retry time.
      {"update required", Error(kErrEdgeUpdateRequired), false, {"offline", "update_required"}},
      {"time-out", Error(kErrDeadlineExceeded), true, {"offline"}},
      {"503", Error::New("cloud exchange returned HTTP 503"), true, {"offline"}},
      // Answers refused as a whole. The connection states are "online", "offline" and
      // "update_required"; a refusal other than the release's is reported as not connected.
      {"400", NewNonRetryableError("cloud exchange returned HTTP 400"), true, {"offline"}},
      {"401", NewNonRetryableError("cloud exchange returned HTTP 401"), true, {"offline"}},
      {"403", NewNonRetryableError("cloud exchange returned HTTP 403"), true, {"offline"}},
      {"over 512 KiB", NewNonRetryableError("cloud exchange response exceeds size limit"), true, {"offline"}},
      {"protocol", NewNonRetryableError("cloud exchange protocol_version is unsupported"), true, {"offline"}},
      // A shutdown leaves the connection state as it was.
      {"cancelled", Error(kErrCanceled), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOutbox outbox;
    std::vector<std::string> connection;
    auto sender = std::make_shared<ExchangingSender>();
    sender->answers.push_back(Fail(c.err));
    for (int i = 1; i <= 3; ++i) outbox.AddRow("r" + std::to_string(i), i).Attempts = kUsedAttempts;
    Config config{.EmergencyPendingThreshold = 1};
    config.OnCloudConnection = [&](bool on, Time) { connection.push_back(on ? "online" : "offline"); };
    config.OnUpdateRequired = [&](Time) { connection.push_back("update_required"); };
    auto worker = MakeWorker(outbox, sender, config);
    Status pass = worker->RunOnce(ctx_);
    ASSERT_FALSE(pass);
    EXPECT_EQ(connection, c.connection);
    for (const char* id : {"r1", "r2", "r3"}) {
      EXPECT_EQ(outbox.Row(id).Status, kOutboxPending) << id;
      EXPECT_EQ(outbox.Row(id).Attempts, kUsedAttempts) << id;
      EXPECT_EQ(outbox.Row(id).NextRetryAt.has_value(), c.retry_time) << id;
      if (c.retry_time) {
        EXPECT_EQ(outbox.Row(id).LastError, c.err.message()) << id;
      }
    }
    if (Is(c.err, kErrEdgeUpdateRequired)) {
      EXPECT_TRUE(Is(pass.error(), kErrEdgeUpdateRequired));
    } else {
      EXPECT_EQ(pass.error().message(), "exchange send failure: " + c.err.message());
    }
  }
}

TEST_F(ExchangePassTest, AnUpdateRequiredAnswerStopsTheImmediatePasses) {
  AddRows(3);
  sender_->answers.push_back(Fail(Error(kErrEdgeUpdateRequired)));
  EndedPasses passes;
  auto worker = Make({.PollInterval = 1h, .EmergencyPendingThreshold = 1, .OnIterationResult = passes.Hook()});
  // Once the refused pass is over, half a second in which an immediate pass would start (nothing
  // must happen in it).
  RunUntil(*worker, [&] { return passes.count.load() > 0; }, 500ms);
  EXPECT_EQ(sender_->requests.size(), 1u);
  EXPECT_EQ(connection_, (std::vector<std::string>{"offline", "update_required"}));
}

TEST_F(ExchangePassTest, TheAnswerIsHandledInOrder) {
  AddRows(4);
  outbox_.Row("r2").Attempts = 20;
  outbox_.Row("r4").Attempts = 20;
  SyncExchangeResponse answer;
  answer.CloudAppVersion = " 2.4.0 ";
  answer.TerminalIdentity = TerminalIdentity{"Bar", 2, "active"};
  answer.ConfirmedPackageACKs = {"pkg-1"};
  answer.EdgeAcks = {{"r1", kBatchAccepted, ""},
                     {"stranger", kBatchAccepted, ""},
                     {"r3", kBatchAccepted, ""},
                     {"r4", kBatchRetryable, "cloud busy with this item"}};
  sender_->answers.push_back(answer);
  Status pass = Make()->RunOnce(ctx_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "batch send returned retryable item failures");
  EXPECT_EQ(app_versions_, std::vector<std::string>{"2.4.0"});
  ASSERT_EQ(outbox_.identities.size(), 1u);
  EXPECT_EQ(outbox_.confirmed, std::vector<std::string>{"pkg-1"});
  EXPECT_EQ(outbox_.IDsWithStatus(kOutboxSent), (std::vector<std::string>{"r1", "r3"}));
  // The answer holds no result for r2: no verdict, so it is due again after the back-off with its
  // attempts unchanged, even at the last one.
  EXPECT_EQ(outbox_.Row("r2").Status, kOutboxPending);
  EXPECT_EQ(outbox_.Row("r2").LastError, "cloud batch ack did not include outbox item result");
  EXPECT_EQ(outbox_.Row("r2").Attempts, 20);
  EXPECT_TRUE(outbox_.Row("r2").NextRetryAt.has_value());
  // A retryable verdict on an item counts, and the twenty-first suspends the row.
  EXPECT_EQ(outbox_.Row("r4").Status, kOutboxSuspended);
  EXPECT_EQ(outbox_.Row("r4").Attempts, 21);
}

TEST_F(ExchangePassTest, AFenceOrAFailedConfirmationLeavesTheRowsLeased) {
  struct Case {
    const char* name;
    bool fence;
    const char* want;
  } cases[] = {{"fence", true, "cloud fence directive does not match Edge assignment"},
               {"confirmation", false, "confirm exchange package ACKs: database is locked"}};
  for (const Case& c : cases) {
    TestOutbox outbox;
    auto sender = std::make_shared<ExchangingSender>();
    outbox.AddRow("r1", 1);
    SyncExchangeResponse answer;
    answer.EdgeAcks = {{"r1", kBatchAccepted, ""}};
    answer.ConfirmedPackageACKs = {"pkg-1"};
    if (c.fence) answer.Fence = SyncExchangeV3FenceDirective{"node-2", 1, "required"};
    outbox.confirm_error = Error::New("database is locked");
    sender->answers.push_back(answer);
    Status pass = MakeWorker(outbox, sender)->RunOnce(ctx_);
    ASSERT_FALSE(pass) << c.name;
    EXPECT_EQ(pass.error().message(), c.want);
    EXPECT_EQ(outbox.Row("r1").Status, kOutboxProcessing) << c.name;
  }
}

TEST_F(ExchangePassTest, TheDeliveryChannelRunsAfterAGoodExchange) {
  // The scripted sender's answers carry no assignment hint: every discovery fails.
  auto discovery = std::make_shared<CountingDiscovery>();
  auto worker = Make({.CloudPullInterval = 1s, .AssignmentDiscovery = discovery});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(worker->RunOnce(ctx_));  // a failed discovery is only logged
    outbox_.clock.Advance(10s);
  }
  // Passes every 10 s: the discovery ran at 0, 30 s.
  EXPECT_EQ(log_.WithMessage("POS delivery assignment discovery pending").size(), 2u);
  EXPECT_EQ(log_.WithMessage("POS delivery assignment discovery pending")[0]["error"],
            "delivery assignment discovery response is missing");
  EXPECT_EQ(discovery->hints, 0);

  auto delivery = Make({.FenceBarrier = discovery,
                        .AssignmentDiscovery = discovery,
                        .DeliveryExchange = std::make_shared<ActiveDeliveryExchange>()});
  outbox_.clock.Advance(1min);
  const std::size_t before = sender_->requests.size();
  Status pass = delivery->RunOnce(ctx_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "sync delivery commands: delivery exchange assignment hint is missing");
  EXPECT_TRUE(delivery->forceCloudPull());
  // The delivery channel's own exchanges went through the same call: discovery, then the current one.
  ASSERT_EQ(sender_->requests.size(), before + 3);
  EXPECT_EQ(sender_->requests.back().ProtocolVersion, "sync_exchange.v3");
  EXPECT_EQ(sender_->requests.back().CommandExchange->Capabilities.AssignmentGeneration, 1);
}

}  // namespace norva::exchange::outbound::exchange_pass_test
