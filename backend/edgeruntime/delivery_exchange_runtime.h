#pragma once
// The runtime's side of the sync sender's delivery channel: the DeliveryExchange port over the
// delivery inbox and the create executor, and the filling of the sender's delivery ports.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "backend/exchange/outbound/worker.h"
#include "backend/exchange/store/delivery_inbox_repository.h"
#include "backend/exchange/store/delivery_sync_diagnostic_repository.h"

namespace norva::edgeruntime {

// The create executor's ExecuteCreate (context, envelope, restaurant id, node id, generation).
using DeliveryCreateExecution = std::function<Result<exchange::DeliveryResult>(
    const Context&, std::string_view, std::string_view, std::string_view, std::int64_t)>;

// The inbox's operations of the same names, and the create executor.
class deliveryExchangeRuntime final : public exchange::outbound::DeliveryExchange {
 public:
  deliveryExchangeRuntime(std::shared_ptr<exchange::store::DeliveryInboxRepository> inbox,
                          DeliveryCreateExecution create);

  Result<exchange::DeliveryAssignmentHint> CurrentAssignment(const Context& ctx, std::string_view restaurant_id,
                                                             std::string_view node_id) override;
  Result<std::vector<exchange::DeliveryResult>> PendingResultsForAssignment(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            std::string_view node_id,
                                                                            std::int64_t generation,
                                                                            int limit) override;
  Result<std::vector<exchange::DeliveryProjection>> PendingProjectionsForAssignment(const Context& ctx,
                                                                                    std::string_view restaurant_id,
                                                                                    std::string_view node_id,
                                                                                    std::int64_t generation,
                                                                                    int limit) override;
  Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view node_id, std::int64_t cursor,
                                                              int limit) override;
  Status AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t revision,
                           std::string_view hash, Time committed_at) override;
  Status AcknowledgeProjection(const Context& ctx, std::string_view projection_id, std::int64_t revision,
                               std::string_view hash, Time committed_at) override;
  Result<exchange::DeliveryResult> ExecuteCreate(const Context& ctx, std::string_view envelope,
                                                 std::string_view restaurant_id, std::string_view node_id,
                                                 std::int64_t generation) override;

 private:
  std::shared_ptr<exchange::store::DeliveryInboxRepository> inbox_;
  DeliveryCreateExecution create_;
};

// What the runtime gives every sync sender it starts for its delivery channel.
struct deliveryChannel {
  std::shared_ptr<exchange::store::DeliveryInboxRepository> inbox;
  std::shared_ptr<exchange::store::DeliverySyncDiagnosticRepository> diagnostics;
  // Unset: the sender runs no delivery exchange (its discovery still records the assignment), so it
  // never advertises commands it could not execute.
  DeliveryCreateExecution create;
  // The executors of the other command kinds; each one unset is neither advertised nor accepted.
  std::shared_ptr<exchange::outbound::DeliveryAmendment> amendment;
  std::shared_ptr<exchange::outbound::DeliveryPaymentFacts> payment_facts;
  std::shared_ptr<exchange::outbound::DeliveryFulfillmentFacts> fulfillment_facts;

  // The fence barrier and assignment discovery (the inbox), the diagnostics store, the delivery
  // exchange when a create executor is attached, and the executors of the other kinds with it.
  void fill(exchange::outbound::Config& config) const;
};

}  // namespace norva::edgeruntime
