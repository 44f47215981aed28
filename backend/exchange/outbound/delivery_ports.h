#pragma once
// The ports of the sync sender's delivery stage: what it needs of the delivery inbox (assignments,
// fences, results and projections), of the delivery command executors and of the diagnostics store,
// in the wire records of the sync exchange. The runtime fills them from the delivery area; the last
// four are optional, and what the stage advertises to the cloud and which commands it accepts follow
// from which are present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/sync_exchange.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::exchange::outbound {

// What holds a generation back from its fence receipt, as the delivery channel's state shows it: its
// commands whose current result waits ("awaiting_action"), when the oldest of them was received, and
// the state of the generation's fence ("required", "confirmed", or "" without one).
struct DeliveryGenerationBacklog {
  std::int64_t WaitingCommands = 0;
  std::optional<Time> OldestWaitingReceivedAt;
  std::string FenceState;
};

// The fences of assignment generations (the delivery inbox).
class DeliveryFenceBarrier {
 public:
  virtual ~DeliveryFenceBarrier() = default;
  virtual Result<DeliveryGenerationBacklog> GenerationBacklog(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view node_id,
                                                              std::int64_t assignment_generation) = 0;
  virtual Status ObserveFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                              std::int64_t assignment_generation, Time observed_at) = 0;
  virtual Result<bool> FenceReceiptReady(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                         std::int64_t assignment_generation) = 0;
  virtual Status ConfirmFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                              std::int64_t assignment_generation, Time confirmed_at) = 0;
};

// The node's assignment record (the delivery inbox).
class DeliveryAssignmentDiscovery {
 public:
  virtual ~DeliveryAssignmentDiscovery() = default;
  virtual Status RecordAssignmentHint(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                      const DeliveryAssignmentHint& hint, Time observed_at) = 0;
  // The generation whose fence confirmation is outstanding, 0 for none.
  virtual Result<std::int64_t> PendingFenceRecovery(const Context& ctx, std::string_view restaurant_id,
                                                    std::string_view node_id) = 0;
};

// The delivery inbox's results and projections with the create executor.
class DeliveryExchange {
 public:
  virtual ~DeliveryExchange() = default;
  virtual Result<DeliveryAssignmentHint> CurrentAssignment(const Context& ctx, std::string_view restaurant_id,
                                                           std::string_view node_id) = 0;
  virtual Result<std::vector<DeliveryResult>> PendingResultsForAssignment(const Context& ctx,
                                                                          std::string_view restaurant_id,
                                                                          std::string_view node_id,
                                                                          std::int64_t assignment_generation,
                                                                          int limit) = 0;
  virtual Result<std::vector<DeliveryProjection>> PendingProjectionsForAssignment(const Context& ctx,
                                                                                  std::string_view restaurant_id,
                                                                                  std::string_view node_id,
                                                                                  std::int64_t assignment_generation,
                                                                                  int limit) = 0;
  // Up to limit generations above the cursor, ascending, with unacknowledged results or projections.
  virtual Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& ctx,
                                                                      std::string_view restaurant_id,
                                                                      std::string_view node_id,
                                                                      std::int64_t cursor_generation, int limit) = 0;
  virtual Status AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t result_revision,
                                   std::string_view result_hash, Time committed_at) = 0;
  virtual Status AcknowledgeProjection(const Context& ctx, std::string_view projection_id, std::int64_t edge_revision,
                                       std::string_view projection_hash, Time committed_at) = 0;
  // Stores the "delivery.create" envelope in the inbox, decides it and records its result and any
  // projection, in one transaction.
  virtual Result<DeliveryResult> ExecuteCreate(const Context& ctx, std::string_view envelope,
                                               std::string_view restaurant_id, std::string_view node_id,
                                               std::int64_t assignment_generation) = 0;
};

// The executors of the other command kinds; each has the contract of ExecuteCreate for its kind.
class DeliveryAmendment {
 public:
  virtual ~DeliveryAmendment() = default;
  virtual Result<DeliveryResult> ExecuteAmendment(const Context& ctx, std::string_view envelope,
                                                  std::string_view restaurant_id, std::string_view node_id,
                                                  std::int64_t assignment_generation) = 0;
};

class DeliveryPaymentFacts {
 public:
  virtual ~DeliveryPaymentFacts() = default;
  virtual Result<DeliveryResult> ExecutePaymentFact(const Context& ctx, std::string_view envelope,
                                                    std::string_view restaurant_id, std::string_view node_id,
                                                    std::int64_t assignment_generation) = 0;
  // Runs the generation's payment-fact commands that still wait for execution again.
  virtual Status RetryPendingPaymentFacts(const Context& ctx, std::string_view restaurant_id,
                                          std::string_view node_id, std::int64_t assignment_generation) = 0;
};

class DeliveryFulfillmentFacts {
 public:
  virtual ~DeliveryFulfillmentFacts() = default;
  virtual Result<DeliveryResult> ExecuteFulfillmentFact(const Context& ctx, std::string_view envelope,
                                                        std::string_view restaurant_id, std::string_view node_id,
                                                        std::int64_t assignment_generation) = 0;
  virtual Status RetryPendingFulfillmentFacts(const Context& ctx, std::string_view restaurant_id,
                                              std::string_view node_id, std::int64_t assignment_generation) = 0;
};

// The stored sync diagnostics of the cloud.
class DeliverySyncDiagnostics {
 public:
  virtual ~DeliverySyncDiagnostics() = default;
  virtual Result<std::vector<DeliverySyncDiagnosticACK>> PendingDiagnosticACKs(const Context& ctx,
                                                                             std::string_view restaurant_id,
                                                                             std::string_view node_id,
                                                                             std::int64_t assignment_generation,
                                                                             int limit) = 0;
  virtual Status PersistDiagnostic(const Context& ctx, std::string_view document, std::string_view restaurant_id,
                                   std::string_view node_id, std::int64_t assignment_generation,
                                   Time received_at) = 0;
  virtual Status AcknowledgeDiagnosticACKs(const Context& ctx, std::string_view restaurant_id,
                                           std::string_view node_id, std::int64_t assignment_generation,
                                           const std::vector<DeliverySyncDiagnosticACK>& acks,
                                           Time acknowledged_at) = 0;
  // Up to limit generations above the start, ascending, known from create commands or diagnostics.
  virtual Result<std::vector<std::int64_t>> KnownDiagnosticAssignments(const Context& ctx,
                                                                       std::string_view restaurant_id,
                                                                       std::string_view node_id,
                                                                       std::int64_t after_generation, int limit) = 0;
};

}  // namespace norva::exchange::outbound
