/*
 * Connects the sync sender's delivery ports to the local inbox and to an injected create function.
 * Reads of pending outcomes and their acknowledgements pass to the inbox with arguments and
 * results unchanged, while a create command goes to the function given at construction. How much
 * of this a sender gets is decided when its configuration is filled: nothing without an inbox,
 * discovery and diagnostics with an inbox alone, and the exchange with the other command ports
 * once a create function is present too.
 */
#include "backend/edgeruntime/delivery_exchange_runtime.h"

#include "backend/platform/domainerror/domainerror.h"

namespace norva::edgeruntime {

// The inbox must not be null, because the forwarding methods dereference it directly; fill keeps
// this rule by returning early without one. An empty create function is accepted here and reported
// by ExecuteCreate.
deliveryExchangeRuntime::deliveryExchangeRuntime(std::shared_ptr<exchange::store::DeliveryInboxRepository> inbox,
                                                 DeliveryCreateExecution create)
    : inbox_(std::move(inbox)), create_(std::move(create)) {}

Result<exchange::DeliveryAssignmentHint> deliveryExchangeRuntime::CurrentAssignment(const Context& ctx,
                                                                                    std::string_view restaurant_id,
                                                                                    std::string_view node_id) {
  return inbox_->CurrentAssignment(ctx, restaurant_id, node_id);
}

Result<std::vector<exchange::DeliveryResult>> deliveryExchangeRuntime::PendingResultsForAssignment(
    const Context& ctx, std::string_view restaurant_id, std::string_view node_id, std::int64_t generation, int limit) {
  return inbox_->PendingResultsForAssignment(ctx, restaurant_id, node_id, generation, limit);
}

Result<std::vector<exchange::DeliveryProjection>> deliveryExchangeRuntime::PendingProjectionsForAssignment(
    const Context& ctx, std::string_view restaurant_id, std::string_view node_id, std::int64_t generation, int limit) {
  return inbox_->PendingProjectionsForAssignment(ctx, restaurant_id, node_id, generation, limit);
}

Result<std::vector<std::int64_t>> deliveryExchangeRuntime::PendingOutcomeAssignments(const Context& ctx,
                                                                                    std::string_view restaurant_id,
                                                                                    std::string_view node_id,
                                                                                    std::int64_t cursor, int limit) {
  return inbox_->PendingOutcomeAssignments(ctx, restaurant_id, node_id, cursor, limit);
}

Status deliveryExchangeRuntime::AcknowledgeResult(const Context& ctx, std::string_view command_id,
                                                  std::int64_t revision, std::string_view hash, Time committed_at) {
  return inbox_->AcknowledgeResult(ctx, command_id, revision, hash, committed_at);
}

Status deliveryExchangeRuntime::AcknowledgeProjection(const Context& ctx, std::string_view projection_id,
                                                      std::int64_t revision, std::string_view hash,
                                                      Time committed_at) {
  return inbox_->AcknowledgeProjection(ctx, projection_id, revision, hash, committed_at);
}

Result<exchange::DeliveryResult> deliveryExchangeRuntime::ExecuteCreate(const Context& ctx, std::string_view envelope,
                                                                        std::string_view restaurant_id,
                                                                        std::string_view node_id,
                                                                        std::int64_t generation) {
  // Calling an empty std::function throws std::bad_function_call, so a missing executor is turned
  // into an ordinary error value before the call.
  if (!create_) return Fail(Wrap(domainerror::kErrInvalidDomainOperation, "delivery create executor is not attached"));
  return create_(ctx, envelope, restaurant_id, node_id, generation);
}

void deliveryChannel::fill(exchange::outbound::Config& config) const {
  // Without an inbox the configuration is left exactly as it came in; ports set earlier are not
  // cleared.
  if (!inbox) return;
  config.FenceBarrier = inbox;
  config.AssignmentDiscovery = inbox;
  config.DeliverySyncDiagnostics = diagnostics;
  // An inbox alone stops here, so amendment, payment and fulfilment executors are not handed over
  // without a create function, even when they are set.
  if (!create) return;
  // Each call builds a new exchange object with its own copy of the create function, but all of
  // them share the one inbox, so several senders can be filled from the same channel.
  config.DeliveryExchange = std::make_shared<deliveryExchangeRuntime>(inbox, create);
  config.DeliveryAmendment = amendment;
  config.DeliveryPaymentFacts = payment_facts;
  config.DeliveryFulfillmentFacts = fulfillment_facts;
}

}  // namespace norva::edgeruntime
