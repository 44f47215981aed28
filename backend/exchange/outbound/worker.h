#pragma once
// The outbound sync sender ("sync-sender"): the one background task that moves the outbox to the
// cloud. It works in passes. Each pass returns leases a crashed or stuck pass left behind, claims a
// batch of due outbox rows in producer order, suspends rows that must not go up, and sends the rest:
// in one sync exchange when the node is provisioned (the request carries the master-data cursors and
// package acknowledgements too, and its answer brings packages down), else in one batch, else row by
// row. Between passes it waits the poll interval, or a doubling back-off with jitter after failed
// passes, or not at all while the cloud still has packages to give or the queue is long.
//
// Failures of the way to the cloud (transport failures and time-outs, 429 and 5xx answers, answers
// that did not arrive whole), an exchange answer refused as a whole (over its size limit, a 4xx such
// as a refused credential, another protocol, a malformed answer) and an answer that says nothing of
// a row put the rows back after their back-off without counting an attempt, so a cloud that stays
// away or keeps refusing for any length of time never suspends the outbox; only the cloud's verdicts
// on a row count toward suspension. Every row ends a pass sent, pending with a retry time,
// suspended, released, or leased until the stale reclaim of a later pass: never lost.
//
// All of the worker's state is touched only by its own task; it takes no locks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/outbox/outbox.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/outbound/delivery_ports.h"
#include "backend/exchange/outbound/ports.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::exchange::outbound {

// The stage error of the delivery exchange: its message is "delivery sync <stage> failed" and it wraps
// the failed step's error, so the cause's kind stays testable while the message names only the stage.
// The stage name is the error's payload.
struct DeliverySyncStage {
  std::string Stage;
};
Error deliverySyncStageError(std::string_view stage, const Error& cause);

// What a failure line of the delivery channel names: the stage (empty when the error carries none),
// the error code of the failed step's error and that error's message. The step's error is the cause
// under the stage error, or the error itself without one.
struct DeliveryFailureCause {
  std::string Stage;
  std::string Code;
  std::string Message;
};
DeliveryFailureCause deliveryFailureCause(const Error& err);

struct Config {
  // Told after every exchange call that was not cancelled whether it succeeded.
  std::function<void(bool connected, Time observed_at)> OnCloudConnection;
  // Told when the cloud refuses this release.
  std::function<void(Time observed_at)> OnUpdateRequired;
  std::string WorkerID;  // lease owner written to claimed rows
  int BatchSize = 0;
  Duration PollInterval{0};
  Duration PollJitter{0};
  Duration CloudPullInterval{0};
  Duration ReclaimAfter{0};
  Duration SendTimeout{0};
  Duration MaxBackoff{0};
  int EmergencyPendingThreshold = 0;
  int CloudPackageBurstThreshold = 0;
  std::string AppVersion;
  std::function<void(std::string_view version)> OnCloudAppVersion;
  std::function<void(const std::optional<Error>& err)> OnIterationResult;
  // Told after every delivery exchange how it left the delivery channel.
  std::function<void(const DeliveryChannelStatus& status)> OnDeliveryChannel;
  // The delivery channel with the cloud, run after each good main exchange: the discovery of the
  // node's delivery assignment (at most every 30 s, with AssignmentDiscovery) and the delivery
  // exchange (with DeliveryExchange, which also needs the other two of the first three). The last
  // four are optional: what the exchange advertises and accepts follows from which are set.
  std::shared_ptr<outbound::DeliveryFenceBarrier> FenceBarrier;
  std::shared_ptr<outbound::DeliveryAssignmentDiscovery> AssignmentDiscovery;
  std::shared_ptr<outbound::DeliveryExchange> DeliveryExchange;
  std::shared_ptr<outbound::DeliveryAmendment> DeliveryAmendment;
  std::shared_ptr<outbound::DeliveryPaymentFacts> DeliveryPaymentFacts;
  std::shared_ptr<outbound::DeliveryFulfillmentFacts> DeliveryFulfillmentFacts;
  std::shared_ptr<outbound::DeliverySyncDiagnostics> DeliverySyncDiagnostics;
  // The time source and the back-off jitter (a duration drawn uniformly from [0, bound)); tests fix
  // them. Absent: the system clock and a pseudo-random draw.
  std::shared_ptr<const clock::Clock> Clock;
  std::function<Duration(Duration bound)> Jitter;
};

inline constexpr char kComponentName[] = "sync-sender";
inline constexpr char kSyncExchangeProtocol[] = "sync_exchange.v2";
inline constexpr std::size_t kMaxExchangeEvents = 100;
inline constexpr std::size_t kMaxEnvelopeBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxExchangeRequestBytes = 8 * 1024 * 1024 - 1;
inline constexpr std::chrono::seconds kDeliveryDiscoveryInterval{30};
inline constexpr std::chrono::seconds kHistoricalDeliveryPollInterval{5};
// Per delivery request: results and projections, their documents' total, offered commands.
inline constexpr int kMaxDeliveryOutcomes = 50;
inline constexpr std::size_t kMaxDeliveryOutcomeBytes = 4 * 1024 * 1024;
inline constexpr int kMaxDeliveryCommands = 5;
inline constexpr std::size_t kMaxDeliveryCommandBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kReleaseTimeout{5};

class Worker {
 public:
  // Use NewWorker, which fills the settings left empty.
  Worker(std::shared_ptr<OutboxService> outbox, std::shared_ptr<Sender> sender, std::shared_ptr<logging::Logger> logger,
         Config config);

  // Passes until the context ends, then gives back every lease the worker holds.
  void Run(const Context& ctx);
  // One pass.
  Status RunOnce(const Context& ctx);

  const Config& config() const { return config_; }
  // The wait before the next pass after the failures so far.
  Duration nextPollDelay();
  // The back-off after this many failed passes in a row, without jitter.
  Duration backoffAfter(int failures) const;
  int consecutiveFailures() const { return consecutive_failures_; }
  bool forceCloudPull() const { return force_cloud_pull_; }

 private:
  // ---- The pass (worker.cpp) ----
  Status sendBatch(const Context& ctx, const std::vector<OutboxMessage>& rows);
  Status sendOneByOne(const Context& ctx, const std::vector<OutboxMessage>& rows);
  Status processBatchResults(const Context& ctx, const std::vector<OutboxMessage>& rows,
                             const std::vector<BatchSendResult>& results);
  // The failure of a call for one row: counted when the cloud answered, not when it could not be
  // reached.
  Status markFailed(const Context& ctx, const OutboxMessage& row, const Error& err);
  // A row the cloud gave no verdict on: pending again after the back-off, its attempts unchanged.
  Status markUnanswered(const Context& ctx, const OutboxMessage& row, std::string_view reason);
  void recordIterationResult(const std::optional<Error>& err);
  bool shouldRunEmergency(const Context& ctx);
  Status releaseAll(const Context& ctx, std::string_view prefix);

  // ---- The exchange pass (exchange_pass.cpp) ----
  Status exchangePass(const Context& ctx, const std::vector<OutboxMessage>& rows, const SyncExchangeState& state);
  bool allowEmptyExchangePull(Time now);
  // An error, a refusal text for the first row, or the prefix (empty for a pull) with its payloads
  // compacted.
  struct Prefix {
    std::string refusal;
    std::vector<SyncExchangeEdgeEvent> events;
  };
  Result<Prefix> exchangeBatchPrefix(const std::vector<OutboxMessage>& rows, const SyncExchangeState& state) const;
  SyncExchangeRequest exchangeRequest(std::vector<SyncExchangeEdgeEvent> events, const SyncExchangeState& state) const;
  Status sendExchange(const Context& ctx, const std::vector<OutboxMessage>& prefix, SyncExchangeRequest request,
                      const SyncExchangeState& state);
  Result<SyncExchangeResponse> exchange(const Context& ctx, const SyncExchangeRequest& request);
  Status releaseExchangeTail(const Context& ctx);
  Status finishExchangeResponse(const Context& ctx, const std::vector<OutboxMessage>& prefix,
                                const SyncExchangeResponse& response, const SyncExchangeState& state);

  // ---- The delivery stage (delivery_stage.cpp) ----
  // What one delivery request reports: results and projections within the budget, and the diagnostic
  // acknowledgements (none without the diagnostics port).
  struct DeliveryBatch {
    std::vector<DeliveryResult> results;
    std::vector<DeliveryProjection> projections;
    std::optional<std::vector<DeliverySyncDiagnosticACK>> diagnostic_acks;
  };
  Status discoverDeliveryAssignment(const Context& ctx, const SyncExchangeState& state);
  Status syncDeliveryExchange(const Context& ctx, const SyncExchangeState& state);
  Status syncCurrentDeliveryExchange(const Context& ctx, const SyncExchangeState& state,
                                     const DeliveryAssignmentHint& hint);
  Status syncHistoricalDeliveryOutcomes(const Context& ctx, const SyncExchangeState& state,
                                        std::int64_t current_generation);
  Status runOfferedDeliveryCommands(const Context& ctx, const SyncExchangeState& state, std::int64_t generation,
                                    const std::vector<std::string>& commands);
  Status runOfferedDeliveryCommand(const Context& ctx, const SyncExchangeState& state, std::int64_t generation,
                                   std::string_view envelope);
  // Logs and counts a command refused for good; the pass goes on.
  void refuseDeliveryCommand(const Context& ctx, std::string_view envelope, const Error& cause);
  // Hands the delivery channel's state after a delivery exchange of the generation (0 when the node
  // holds none) to OnDeliveryChannel.
  void reportDeliveryChannel(const Context& ctx, const SyncExchangeState& state, std::int64_t generation,
                             const std::optional<Error>& failure);
  Status storeDeliverySyncDiagnostics(const Context& ctx, const SyncExchangeState& state, std::int64_t generation,
                                      const SyncExchangeResponse& response);
  Status confirmDeliveryACKs(const Context& ctx, const DeliveryBatch& batch, const SyncExchangeResponse& response);
  Status confirmDiagnosticACKs(const Context& ctx, const SyncExchangeState& state, std::int64_t generation,
                               const DeliveryBatch& batch);
  // Reads the generation's outcomes within the budget and its diagnostic acknowledgements; the stage
  // names of the three reads are given.
  Result<DeliveryBatch> readDeliveryBatch(const Context& ctx, const SyncExchangeState& state,
                                          std::int64_t generation, std::string_view results_stage,
                                          std::string_view projections_stage, std::string_view acks_stage);
  SyncExchangeRequest deliveryRequest(const SyncExchangeState& state, std::int64_t generation,
                                      std::vector<std::int64_t> schema_versions, std::vector<std::string> capabilities,
                                      int max_commands, const DeliveryBatch* batch) const;
  Result<SyncExchangeResponse> exchangeDelivery(const Context& ctx, const SyncExchangeRequest& request);

  // ---- Log records ----
  void logWorker(const Context& ctx, logging::Level level, std::string_view msg, std::string_view action,
                 std::string_view result, std::string_view error_code, std::vector<logging::Attr> attrs = {}) const;
  // A record about one row; a data record of "pos_sync_outbox" when direction is given.
  void logRow(const Context& ctx, logging::Level level, std::string_view msg, std::string_view action,
              std::string_view result, std::string_view error_code, const OutboxMessage& row,
              std::string_view direction, std::vector<logging::Attr> attrs = {}) const;

  Time now() const { return config_.Clock->Now(); }

  std::shared_ptr<OutboxService> outbox_;
  std::shared_ptr<Sender> sender_;
  BatchSender* batch_sender_ = nullptr;
  ExchangeSender* exchange_sender_ = nullptr;
  std::shared_ptr<logging::Logger> logger_;
  Config config_;

  Time last_cloud_pull_at_{};
  bool force_cloud_pull_ = false;
  int last_claimed_count_ = 0;
  int consecutive_failures_ = 0;
  Time last_delivery_discovery_at_{};
  // The delivery stage's own, in memory only: when a historical-outcomes request last started and the
  // generation it was for.
  Time last_historical_delivery_poll_at_{};
  std::int64_t historical_diagnostic_cursor_ = 0;
  // The delivery channel as the latest delivery exchange left it, with that exchange's counts: the
  // commands offered, those settled (run or refused), those run, and the ids refused (each logged
  // once a pass).
  DeliveryChannelStatus delivery_channel_;
  std::size_t delivery_offered_ = 0;
  std::size_t delivery_settled_ = 0;
  std::size_t delivery_ran_ = 0;
  std::vector<std::string> delivery_refused_ids_;
  // The generation whose fence the cloud asked for and found not ready, once told so.
  std::int64_t delivery_fence_waiting_generation_ = 0;
  // Whether the last pass made an exchange call: a forced pull that cannot reach the exchange waits.
  bool reached_exchange_ = false;
};

// Fills what is missing: a blank worker id "pos-sync-sender-<unix nanoseconds>", batch size 25, poll
// interval 2 s, no jitter, cloud pull interval 30 s, back-off cap, reclaim age and send timeout 300 s,
// 300 s and 10 s, no emergency threshold, burst threshold 1, the process logger, the system clock.
std::shared_ptr<Worker> NewWorker(std::shared_ptr<OutboxService> outbox, std::shared_ptr<Sender> sender,
                                  std::shared_ptr<logging::Logger> logger, Config config);

}  // namespace norva::exchange::outbound
