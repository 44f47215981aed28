#pragma once
// The delivery inbox: every delivery command the cloud sent, stored once as validated; the journal of
// each command's results and of each delivery order's projections; the provider fulfilment journal;
// the node's assignment record per restaurant, the fences of assignment generations, and the
// amendment price approvals.
//
// Operations are of three kinds, each named at its declaration:
//   - in the caller's transaction only: refused (kErrInvalidDomainOperation) without one;
//   - own or joined: runs in the context's transaction, else opens an immediate one;
//   - on the handle: refused (kErrInvalidDomainOperation) when the context carries a transaction,
//     since the back-end's handle has one connection and the caller's transaction holds it;
// and reads that run in the context's transaction when there is one, else on the handle.
// The store keeps no state and takes no locks of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/delivery_inbox.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/outbound/delivery_ports.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::exchange::store {

// What Persist stored: the entry as read back and whether this call inserted it.
struct PersistedCommand {
  DeliveryCommand Command;
  bool Inserted = false;
};

// The fence and assignment operations are also the sync sender's fence barrier and assignment
// discovery ports.
class DeliveryInboxRepository : public outbound::DeliveryFenceBarrier, public outbound::DeliveryAssignmentDiscovery {
 public:
  explicit DeliveryInboxRepository(std::shared_ptr<sqldb::Db> db);

  // ---- Command inbox ----
  // Own or joined. Validates the envelope for the restaurant, node and generation and stores it
  // once per command id; a replay must be byte for byte the stored compact envelope (else the
  // idempotency error). A new command of a fenced generation is a domain invariant violation.
  Result<PersistedCommand> Persist(const Context& ctx, std::string_view envelope, std::string_view restaurant_id,
                                   std::string_view target_node_id, std::int64_t assignment_generation,
                                   Time received_at);
  // In the context's transaction or on the handle.
  Result<DeliveryCommand> Get(const Context& ctx, std::string_view command_id);
  // On the handle. Commands still waiting for execution (limit 1..50), in receipt order, each
  // validated again. A generation whose fence is still required keeps them listed, so that their
  // final results can close it; a confirmed fence drops them.
  Result<std::vector<DeliveryCommand>> PendingPaymentCommands(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view target_node_id,
                                                              std::int64_t assignment_generation, int limit);
  Result<std::vector<DeliveryCommand>> PendingFulfillmentCommands(const Context& ctx, std::string_view restaurant_id,
                                                                  std::string_view target_node_id,
                                                                  std::int64_t assignment_generation, int limit,
                                                                  int offset);
  // In the context's transaction or on the handle. The intake status of the order's first create
  // command's current result; "pending_edge" when there is none.
  Result<std::string> PaymentIntakeStatus(const Context& ctx, std::string_view delivery_order_id);

  // ---- Provider fulfilment journal ----
  // In the caller's transaction only.
  Status BindExternalShipment(const Context& ctx, const ExternalFulfillmentFact& fact);
  Status RecordExternalFulfillmentFact(const Context& ctx, const ExternalFulfillmentFact& fact);
  // In the context's transaction or on the handle.
  Result<ExternalFulfillmentFact> FindExternalFulfillmentEvent(const Context& ctx, const ExternalFulfillmentFact& fact);
  Result<std::string> LatestAppliedExternalShipment(const Context& ctx, std::string_view delivery_order_id);
  Result<bool> HasUnresolvedExternalFulfillment(const Context& ctx, std::string_view delivery_order_id);
  // On the handle. Newest first, at most 100.
  Result<std::vector<ExternalFulfillmentStatus>> ListExternalFulfillmentStatuses(const Context& ctx,
                                                                                 std::string_view restaurant_id,
                                                                                 std::string_view delivery_order_id);

  // ---- Results and projections ----
  // In the caller's transaction only.
  Result<DeliveryResult> RecordResult(const Context& ctx, std::string_view document);
  Result<DeliveryProjection> RecordProjection(const Context& ctx, std::string_view document);
  // In the context's transaction or on the handle.
  Result<DeliveryResult> LatestResult(const Context& ctx, std::string_view command_id);
  Result<std::vector<DeliveryResult>> PendingResults(const Context& ctx, int limit);
  Result<DeliveryProjection> LatestProjectionForDeliveryOrder(const Context& ctx, std::string_view delivery_order_id);
  // On the handle.
  Result<std::vector<DeliveryResult>> PendingResultsForAssignment(const Context& ctx, std::string_view restaurant_id,
                                                                  std::string_view target_node_id,
                                                                  std::int64_t assignment_generation, int limit);
  Result<std::vector<DeliveryProjection>> PendingProjectionsForAssignment(const Context& ctx,
                                                                          std::string_view restaurant_id,
                                                                          std::string_view target_node_id,
                                                                          std::int64_t assignment_generation,
                                                                          int limit);
  Result<std::vector<DeliveryProjection>> PendingProjections(const Context& ctx, int limit);
  Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view target_node_id,
                                                              std::int64_t cursor_generation, int limit);
  // Own or joined.
  Status AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t result_revision,
                           std::string_view result_hash, Time acked_at);
  Status AcknowledgeProjection(const Context& ctx, std::string_view projection_id, std::int64_t edge_revision,
                               std::string_view projection_hash, Time acked_at);

  // ---- Assignments and fences ----
  // Own or joined.
  Status RecordAssignmentHint(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                              const DeliveryAssignmentHint& hint, Time observed_at);
  // On the handle.
  Result<DeliveryAssignmentHint> CurrentAssignment(const Context& ctx, std::string_view restaurant_id,
                                                   std::string_view node_id);
  // Own or joined.
  Status ObserveFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                      std::int64_t assignment_generation, Time observed_at);
  // In the context's transaction or on the handle.
  Result<bool> AssignmentFenced(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                std::int64_t assignment_generation);
  Result<bool> FenceReceiptReady(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                 std::int64_t assignment_generation);
  // Own or joined.
  Status ConfirmFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                      std::int64_t assignment_generation, Time confirmed_at);
  // On the handle. The lowest generation whose fence is still required, 0 when none.
  Result<std::int64_t> PendingFenceRecovery(const Context& ctx, std::string_view restaurant_id,
                                            std::string_view node_id);

  // ---- Amendment price approvals ----
  // In the caller's transaction only.
  Status RecordPendingPriceApproval(const Context& ctx, std::string_view command_id, const DeliveryProjection& base,
                                    std::string_view comparison_json, Time created_at);
  // In the context's transaction or on the handle.
  Result<AmendmentPriceApproval> GetPriceApproval(const Context& ctx, std::string_view command_id);
  Result<std::vector<AmendmentPriceApproval>> ListPendingPriceApprovals(const Context& ctx,
                                                                        std::string_view restaurant_id, int limit);
  // In the caller's transaction only.
  Status DecidePriceApproval(const Context& ctx, std::string_view command_id, std::string_view comparison_hash,
                             std::string_view decision, std::string_view employee_id, std::string_view reason,
                             Time decided_at);
  Result<DeliveryProjection> GetAcknowledgedAmendmentBase(const Context& ctx, std::string_view command_id);

 private:
  sqldb::Runner& runner(const Context& ctx) const;
  Result<DeliveryCommand> getCommand(const Context& ctx, std::string_view command_id);
  Result<std::vector<DeliveryCommand>> pendingCommands(const Context& ctx, std::string_view command_type,
                                                       std::string_view restaurant_id, std::string_view target_node_id,
                                                       std::int64_t assignment_generation, int limit, int offset);
  Result<bool> fenceReceiptReady(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                 std::int64_t assignment_generation);

  std::shared_ptr<sqldb::Db> db_;
  sqlite::TxManager tx_;
};

}  // namespace norva::exchange::store
