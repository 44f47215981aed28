#pragma once
// The delivery side of the sync sender's delivery stage: the exchange's delivery port and its command
// ports over the delivery inbox and the command executors. The stage asks it for the node's
// assignment and the outcomes waiting for the cloud, hands it their acknowledgements, and gives it
// each command the cloud offers; every command kind is run by its executor, in the executor's own
// transaction. The runtime attaches one channel to every sync sender it starts.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/delivery/app/amend_executor.h"
#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/fulfillment_executor.h"
#include "backend/delivery/app/payment_executor.h"
#include "backend/delivery/app/ports.h"
#include "backend/exchange/outbound/delivery_ports.h"

namespace norva::delivery::app {

// The executors of the four command kinds; all of them are needed.
struct ChannelExecutors {
  std::shared_ptr<DeliveryCreateExecutor> Create;
  std::shared_ptr<DeliveryAmendExecutor> Amend;
  std::shared_ptr<DeliveryPaymentExecutor> PaymentFacts;
  std::shared_ptr<DeliveryFulfillmentExecutor> FulfillmentFacts;
};

class Channel final : public exchange::outbound::DeliveryExchange,
                      public exchange::outbound::DeliveryAmendment,
                      public exchange::outbound::DeliveryPaymentFacts,
                      public exchange::outbound::DeliveryFulfillmentFacts {
 public:
  Channel(std::shared_ptr<outcomeJournal> outcomes, ChannelExecutors executors)
      : outcomes_(std::move(outcomes)), executors_(std::move(executors)) {}

  // The inbox's operations of the same names.
  Result<exchange::DeliveryAssignmentHint> CurrentAssignment(const Context& ctx, std::string_view restaurant_id,
                                                             std::string_view node_id) override;
  Result<std::vector<exchange::DeliveryResult>> PendingResultsForAssignment(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            std::string_view node_id,
                                                                            std::int64_t assignment_generation,
                                                                            int limit) override;
  Result<std::vector<exchange::DeliveryProjection>> PendingProjectionsForAssignment(const Context& ctx,
                                                                                    std::string_view restaurant_id,
                                                                                    std::string_view node_id,
                                                                                    std::int64_t assignment_generation,
                                                                                    int limit) override;
  Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view node_id, std::int64_t cursor_generation,
                                                              int limit) override;
  Status AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t result_revision,
                           std::string_view result_hash, Time committed_at) override;
  Status AcknowledgeProjection(const Context& ctx, std::string_view projection_id, std::int64_t edge_revision,
                               std::string_view projection_hash, Time committed_at) override;

  // The executors' operations of the same names.
  Result<exchange::DeliveryResult> ExecuteCreate(const Context& ctx, std::string_view envelope,
                                                 std::string_view restaurant_id, std::string_view node_id,
                                                 std::int64_t assignment_generation) override;
  Result<exchange::DeliveryResult> ExecuteAmendment(const Context& ctx, std::string_view envelope,
                                                    std::string_view restaurant_id, std::string_view node_id,
                                                    std::int64_t assignment_generation) override;
  Result<exchange::DeliveryResult> ExecutePaymentFact(const Context& ctx, std::string_view envelope,
                                                      std::string_view restaurant_id, std::string_view node_id,
                                                      std::int64_t assignment_generation) override;
  Status RetryPendingPaymentFacts(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                  std::int64_t assignment_generation) override;
  Result<exchange::DeliveryResult> ExecuteFulfillmentFact(const Context& ctx, std::string_view envelope,
                                                          std::string_view restaurant_id, std::string_view node_id,
                                                          std::int64_t assignment_generation) override;
  Status RetryPendingFulfillmentFacts(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                      std::int64_t assignment_generation) override;

 private:
  std::shared_ptr<outcomeJournal> outcomes_;
  ChannelExecutors executors_;
};

}  // namespace norva::delivery::app
