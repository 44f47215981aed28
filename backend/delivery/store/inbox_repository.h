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
// The store keeps no state and takes no locks of its own. It is the inbox of every view the delivery
// executors and the sync channel declare (backend/delivery/app/ports.h), and the sync sender's fence
// barrier and assignment discovery.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/app/ports.h"
#include "backend/delivery/domain/inbox.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/outbound/delivery_ports.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::delivery::store {

class InboxRepository final : public app::paymentFactInbox,
                              public app::fulfillmentFactJournal,
                              public app::amendmentJournal,
                              public app::outcomeJournal,
                              public app::ExternalFactReader,
                              public exchange::outbound::DeliveryFenceBarrier,
                              public exchange::outbound::DeliveryAssignmentDiscovery {
 public:
  explicit InboxRepository(std::shared_ptr<sqldb::Db> db);

  // ---- Command inbox ----
  // Own or joined. Validates the envelope for the restaurant, node and generation and stores it
  // once per command id; a replay must be byte for byte the stored compact envelope (else the
  // idempotency error). A new command of a fenced generation is a domain invariant violation.
  Result<inbox::PersistedCommand> Persist(const Context& ctx, std::string_view envelope, std::string_view restaurant_id,
                                          std::string_view target_node_id, std::int64_t assignment_generation,
                                          Time received_at) override;
  // In the context's transaction or on the handle.
  Result<inbox::DeliveryCommand> Get(const Context& ctx, std::string_view command_id) override;
  // On the handle. Commands still waiting for execution (limit 1..50), in receipt order, each
  // validated again: those not yet decided, and those waiting for an order that has been made since,
  // or that never will be (DeliveryOrderArrival refused or never came). A generation whose fence is
  // still required keeps them listed, so that their final results can close it; a confirmed fence
  // drops them.
  Result<std::vector<inbox::DeliveryCommand>> PendingPaymentCommands(const Context& ctx, std::string_view restaurant_id,
                                                                     std::string_view target_node_id,
                                                                     std::int64_t assignment_generation,
                                                                     int limit) override;
  Result<std::vector<inbox::DeliveryCommand>> PendingFulfillmentCommands(const Context& ctx,
                                                                         std::string_view restaurant_id,
                                                                         std::string_view target_node_id,
                                                                         std::int64_t assignment_generation, int limit,
                                                                         int offset) override;
  // In the context's transaction or on the handle. The intake status of the order's first create
  // command's current result; "pending_edge" when there is none.
  Result<std::string> PaymentIntakeStatus(const Context& ctx, std::string_view delivery_order_id) override;
  // In the context's transaction or on the handle. Where the delivery order of the stored command
  // stands (inbox::OrderArrival); not found for a command not in the inbox.
  Result<inbox::OrderArrival> DeliveryOrderArrival(const Context& ctx, std::string_view command_id) override;

  // ---- Provider fulfilment journal ----
  // In the caller's transaction only.
  Status BindExternalShipment(const Context& ctx, const inbox::ExternalFulfillmentFact& fact) override;
  Status RecordExternalFulfillmentFact(const Context& ctx, const inbox::ExternalFulfillmentFact& fact) override;
  // In the context's transaction or on the handle.
  Result<inbox::ExternalFulfillmentFact> FindExternalFulfillmentEvent(
      const Context& ctx, const inbox::ExternalFulfillmentFact& fact) override;
  Result<std::string> LatestAppliedExternalShipment(const Context& ctx, std::string_view delivery_order_id) override;
  Result<bool> HasUnresolvedExternalFulfillment(const Context& ctx, std::string_view delivery_order_id) override;
  // On the handle. Newest first, at most 100.
  Result<std::vector<inbox::ExternalFulfillmentStatus>> ListExternalFulfillmentStatuses(
      const Context& ctx, std::string_view restaurant_id, std::string_view delivery_order_id) override;

  // ---- Results and projections ----
  // In the caller's transaction only.
  Result<exchange::DeliveryResult> RecordResult(const Context& ctx, std::string_view document) override;
  Result<exchange::DeliveryProjection> RecordProjection(const Context& ctx, std::string_view document) override;
  // In the context's transaction or on the handle.
  Result<exchange::DeliveryResult> LatestResult(const Context& ctx, std::string_view command_id) override;
  Result<std::vector<exchange::DeliveryResult>> PendingResults(const Context& ctx, int limit);
  Result<exchange::DeliveryProjection> LatestProjectionForDeliveryOrder(const Context& ctx,
                                                                        std::string_view delivery_order_id) override;
  // On the handle.
  Result<std::vector<exchange::DeliveryResult>> PendingResultsForAssignment(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            std::string_view target_node_id,
                                                                            std::int64_t assignment_generation,
                                                                            int limit) override;
  Result<std::vector<exchange::DeliveryProjection>> PendingProjectionsForAssignment(const Context& ctx,
                                                                                    std::string_view restaurant_id,
                                                                                    std::string_view target_node_id,
                                                                                    std::int64_t assignment_generation,
                                                                                    int limit) override;
  Result<std::vector<exchange::DeliveryProjection>> PendingProjections(const Context& ctx, int limit);
  Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view target_node_id,
                                                              std::int64_t cursor_generation, int limit) override;
  // Own or joined.
  Status AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t result_revision,
                           std::string_view result_hash, Time acked_at) override;
  Status AcknowledgeProjection(const Context& ctx, std::string_view projection_id, std::int64_t edge_revision,
                               std::string_view projection_hash, Time acked_at) override;

  // ---- Assignments and fences ----
  // Own or joined.
  Status RecordAssignmentHint(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                              const exchange::DeliveryAssignmentHint& hint, Time observed_at) override;
  // On the handle.
  Result<exchange::DeliveryAssignmentHint> CurrentAssignment(const Context& ctx, std::string_view restaurant_id,
                                                             std::string_view node_id) override;
  // Own or joined.
  Status ObserveFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                      std::int64_t assignment_generation, Time observed_at) override;
  // In the context's transaction or on the handle.
  Result<bool> AssignmentFenced(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                std::int64_t assignment_generation) override;
  Result<bool> FenceReceiptReady(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                 std::int64_t assignment_generation) override;
  // On the handle. The generation's commands whose current result waits ("awaiting_action"), the
  // receipt time of the oldest of them, and the state of its fence ("" without one).
  Result<exchange::outbound::DeliveryGenerationBacklog> GenerationBacklog(const Context& ctx, std::string_view restaurant_id,
                                                                std::string_view node_id,
                                                                std::int64_t assignment_generation) override;
  // Own or joined.
  Status ConfirmFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                      std::int64_t assignment_generation, Time confirmed_at) override;
  // On the handle. The lowest generation whose fence is still required, 0 when none.
  Result<std::int64_t> PendingFenceRecovery(const Context& ctx, std::string_view restaurant_id,
                                            std::string_view node_id) override;

  // ---- Amendment price approvals ----
  // In the caller's transaction only.
  Status RecordPendingPriceApproval(const Context& ctx, std::string_view command_id,
                                    const exchange::DeliveryProjection& base, std::string_view comparison_json,
                                    Time created_at) override;
  // In the context's transaction or on the handle.
  Result<inbox::AmendmentPriceApproval> GetPriceApproval(const Context& ctx, std::string_view command_id) override;
  Result<std::vector<inbox::AmendmentPriceApproval>> ListPendingPriceApprovals(const Context& ctx,
                                                                               std::string_view restaurant_id,
                                                                               int limit) override;
  // In the caller's transaction only.
  Status DecidePriceApproval(const Context& ctx, std::string_view command_id, std::string_view comparison_hash,
                             std::string_view decision, std::string_view employee_id, std::string_view reason,
                             Time decided_at) override;
  Result<exchange::DeliveryProjection> GetAcknowledgedAmendmentBase(const Context& ctx,
                                                                    std::string_view command_id) override;

 private:
  sqldb::Runner& runner(const Context& ctx) const;
  Result<inbox::DeliveryCommand> getCommand(const Context& ctx, std::string_view command_id);
  Result<std::vector<inbox::DeliveryCommand>> pendingCommands(const Context& ctx, std::string_view command_type,
                                                              std::string_view restaurant_id,
                                                              std::string_view target_node_id,
                                                              std::int64_t assignment_generation, int limit,
                                                              int offset);
  Result<bool> fenceReceiptReady(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                 std::int64_t assignment_generation);

  std::shared_ptr<sqldb::Db> db_;
  sqlite::TxManager tx_;
};

}  // namespace norva::delivery::store
