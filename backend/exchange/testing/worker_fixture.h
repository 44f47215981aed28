#pragma once
// For the sender's tests: the real outbox service over the in-memory store of the shared tests, with
// the exchange state, the package step and the confirmations scripted; and senders whose answers the
// test scripts call by call. Include only in test files.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/exchange/outbound/worker.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/outbox/testing/memory_store_fixture.h"

namespace norva::exchange::outbound::worker_test_support {

using namespace std::chrono_literals;
using shared::testsupport::Borrowed;

inline const Time kT0 = shared::testsupport::At(2026, 3, 2, 9, 0, 0);

class TestOutbox final : public OutboxService {
 public:
  TestOutbox() {
    state.NodeDeviceID = "node-1";
    state.RestaurantID = "rest-1";
    state.AuthToken = "tok-1";
    for (std::string_view s : kExchangeStreams) state.Streams.push_back({std::string(s), 0, ""});
  }

  // An "edge_to_cloud" row of node-1, pending, with an envelope naming its event id.
  OutboxMessage& AddRow(const std::string& id, std::int64_t sequence, std::string origin = kOriginEdgeDevice) {
    OutboxMessage row;
    row.ID = id;
    row.EventID = "ev-" + id;
    row.CommandID = "cmd-" + id;
    row.SequenceNo = sequence;
    row.ProducerID = "node-1";
    row.ProducerEpochID = "epoch-1";
    row.ProducerSequence = sequence;
    row.Origin = std::move(origin);
    row.NodeDeviceID = row.DeviceID = "node-1";
    row.AggregateType = "Order";
    row.AggregateID = "order-" + id;
    row.CommandType = "OrderCreated";
    row.SyncDirection = kDirectionEdgeToCloud;
    row.PayloadJSON = nlohmann::json{{"version", "1"}, {"event_id", row.EventID}, {"producer_sequence", sequence}}.dump();
    row.Status = kOutboxPending;
    row.CreatedAt = row.UpdatedAt = kT0;
    store.state.outbox.push_back(std::move(row));
    return store.state.outbox.back();
  }
  OutboxMessage& Row(std::string_view id) { return *store.Row(id); }
  std::vector<std::string> IDsWithStatus(std::string_view status) const {
    std::vector<std::string> ids;
    for (const auto& r : store.state.outbox) {
      if (r.Status == status) ids.push_back(r.ID);
    }
    return ids;
  }

  // ---- outbound::OutboxService ----
  Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context& ctx, const ReclaimStaleOutboxCommand& cmd) override {
    return service.ReclaimStaleProcessingOutbox(ctx, cmd.StaleBefore);
  }
  Result<std::vector<OutboxMessage>> ClaimPendingOutbox(const Context& ctx, const ClaimPendingOutboxCommand& cmd) override {
    ++claims;
    return service.ClaimPendingOutbox(ctx, cmd.Limit, cmd.LockedBy);
  }
  Result<std::int64_t> ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by) override {
    return service.ReleaseProcessingOutbox(ctx, locked_by);
  }
  Status MarkOutboxSent(const Context& ctx, std::string_view id) override { return service.MarkOutboxSent(ctx, id); }
  Status MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids) override {
    ++sent_batches;
    return service.MarkOutboxSentMany(ctx, ids);
  }
  Status MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view reason) override {
    return service.MarkOutboxRetryableFailure(ctx, id, reason);
  }
  Status MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view reason,
                                    Duration retry_after) override {
    return service.MarkOutboxTransientFailure(ctx, id, reason, retry_after);
  }
  Status SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason) override {
    return service.SuspendOutboxMessage(ctx, id, reason);
  }
  Result<SyncStatus> GetSyncStatus(const Context& ctx) override { return service.GetSyncStatus(ctx); }
  Result<SyncExchangeState> GetSyncExchangeState(const Context&) override {
    if (state_error) return Fail(*state_error);
    return state;
  }
  Status ApplySyncExchangeCloudPackages(const Context&, const std::vector<CloudPackage>& packages) override {
    applied_packages.insert(applied_packages.end(), packages.begin(), packages.end());
    return Ok();
  }
  bool AppliesSyncExchangeCloudPackages() const override { return applies_packages; }
  Status ApplySyncExchangeTerminalIdentity(const Context&, const TerminalIdentity& identity) override {
    identities.push_back(identity);
    return Ok();
  }
  Status ConfirmSyncExchangePackageACKs(const Context&, const std::vector<std::string>& ids) override {
    if (confirm_error) return Fail(*confirm_error);
    confirmed.insert(confirmed.end(), ids.begin(), ids.end());
    return Ok();
  }

  clock::FixedClock clock{kT0};
  shared::testsupport::MemoryStore store;
  shared::testsupport::MemoryTx tx{store};
  shared::OutboxService service{{.Repo = Borrowed(store), .TX = Borrowed(tx), .Clock = Borrowed(clock)},
                                shared::testsupport::SiteTestSessions(Borrowed(clock))};
  SyncExchangeState state;
  std::optional<Error> state_error, confirm_error;
  bool applies_packages = true;
  std::vector<CloudPackage> applied_packages;
  std::vector<TerminalIdentity> identities;
  std::vector<std::string> confirmed;
  std::atomic<int> claims{0};  // read by the test while the worker's thread runs
  int sent_batches = 0;
};

// A sender that offers only the single send; each call takes the next scripted outcome (success when
// none is left).
class SingleSender : public Sender {
 public:
  Status Send(const Context&, const OutboxMessage& row) override {
    sent.push_back(row.ID);
    if (outcomes.empty()) return Ok();
    Status next = outcomes.front();
    outcomes.pop_front();
    return next;
  }
  std::deque<Status> outcomes;
  std::vector<std::string> sent;
};

// Also sends batches: each batch takes the next scripted answer (every row accepted when none is left).
class BatchingSender final : public SingleSender, public BatchSender {
 public:
  Result<std::vector<BatchSendResult>> SendBatch(const Context&, const std::vector<OutboxMessage>& rows) override {
    batches.push_back(rows.size());
    if (!answers.empty()) {
      auto next = answers.front();
      answers.pop_front();
      return next;
    }
    std::vector<BatchSendResult> results;
    for (const auto& r : rows) results.push_back({r.ID, kBatchAccepted, ""});
    return results;
  }
  std::deque<Result<std::vector<BatchSendResult>>> answers;
  std::vector<std::size_t> batches;
};

// Also exchanges: each exchange takes the next scripted answer, or answers every event accepted.
class ExchangingSender final : public SingleSender, public ExchangeSender {
 public:
  Result<SyncExchangeResponse> Exchange(const Context& ctx, const SyncExchangeRequest& request) override {
    requests.push_back(request);
    ++exchanges;
    if (on_exchange) on_exchange(ctx);
    if (!answers.empty()) {
      auto next = answers.front();
      answers.pop_front();
      return next;
    }
    SyncExchangeResponse response;
    for (const auto& e : request.EdgeEvents) response.EdgeAcks.push_back({e.ClientItemID, kBatchAccepted, ""});
    return response;
  }
  std::deque<Result<SyncExchangeResponse>> answers;
  std::vector<SyncExchangeRequest> requests;
  std::atomic<int> exchanges{0};  // read by the test while the worker's thread runs
  std::function<void(const Context&)> on_exchange;
};

// A worker over the outbox and sender with the runtime's timings, no jitter and the outbox's clock.
inline std::shared_ptr<Worker> MakeWorker(TestOutbox& outbox, std::shared_ptr<Sender> sender, Config config = {}) {
  if (config.WorkerID.empty()) config.WorkerID = "sender-1";
  if (config.PollInterval == Duration::zero()) config.PollInterval = 30s;
  if (config.MaxBackoff == Duration::zero()) config.MaxBackoff = 5min;
  if (config.CloudPackageBurstThreshold == 0) config.CloudPackageBurstThreshold = 2;
  config.Clock = Borrowed(outbox.clock);
  config.Jitter = [](Duration) { return Duration::zero(); };
  return NewWorker(Borrowed(outbox), std::move(sender), nullptr, std::move(config));
}

// Counts the passes of a worker's loop that have ended (its OnIterationResult): what a pass leaves is
// there to look at once the count has moved, however slowly the worker's thread runs.
struct EndedPasses {
  std::atomic<int> count{0};
  std::function<void(const std::optional<Error>&)> Hook() {
    return [this](const std::optional<Error>&) { ++count; };
  }
};

// Runs the worker's loop on a thread of its own until the condition holds (at most 30 s), lets it go
// on a little longer (a window in which a pass that should not come would start), then ends it; the
// loop has returned when this does.
template <class Pred>
void RunUntil(Worker& worker, Pred done, std::chrono::milliseconds settle = 50ms) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&worker, ctx = ctx] { worker.Run(ctx); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(settle);
  cancel();
  run.join();
}

}  // namespace norva::exchange::outbound::worker_test_support
