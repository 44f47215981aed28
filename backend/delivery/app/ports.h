#pragma once
// The delivery service's ports to other subsystems and its optional sinks, and the views of the
// delivery inbox that the command executors use (the inbox store implements them). The ports are
// filled by the composition; an optional sink left unset is skipped by the operations that would use
// it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/domain/fulfillment.h"
#include "backend/delivery/domain/inbox.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/sales/order/app/guest_commands.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/app/system_delivery.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"
#include "common/pricing/types.h"

namespace norva::delivery::app {

// The order service as delivery uses it. None of these checks an operator session: the delivery
// command that calls them has, and they run in its transaction.
class OrderPort {
 public:
  virtual ~OrderPort() = default;
  // An integration's delivery or pickup order with its creation record; the same command again
  // answers the order it created, marked replayed.
  virtual Result<order::app::SystemDeliveryOrderResult> CreateSystemDeliveryOrder(
      const Context& ctx, order::app::CreateSystemDeliveryOrderCommand cmd) = 0;
  // An empty open "delivery" or "pickup" order of the restaurant on the metadata's node.
  virtual Result<order::Order> OpenFulfillmentOrder(const Context& ctx, order::app::OpenFulfillmentOrderInput input) = 0;
  // A line of a manual order, added or merged into an equal one.
  virtual Result<order::OrderLine> AddOrderLine(const Context& ctx, order::app::AddOrderLineCommand cmd) = 0;
  // The profile or label of an order's guest.
  virtual Result<order::OrderGuest> SetOrderGuestProfile(const Context& ctx,
                                                        order::app::SetOrderGuestProfileCommand cmd) = 0;
  // The order with its lines, guests and check.
  virtual Result<order::Order> HydrateOrder(const Context& ctx, std::string_view order_id) = 0;
  // The provider's changes of an integration order of the node: quantities, approved prices, and
  // lines voided and added (the added lines answered in order).
  virtual Status ChangeSystemDeliveryQuantities(const Context& ctx, std::string_view order_id,
                                                std::string_view node_device_id, std::string_view command_id,
                                                const std::vector<order::app::SystemDeliveryQuantityChange>& changes) = 0;
  virtual Status ChangeSystemDeliveryLinePrices(const Context& ctx, std::string_view order_id,
                                                std::string_view node_device_id, std::string_view command_id,
                                                const std::vector<order::app::SystemDeliveryPriceChange>& changes) = 0;
  virtual Result<std::vector<order::OrderLine>> ChangeSystemDeliveryBasketLines(
      const Context& ctx, std::string_view order_id, std::string_view node_device_id, std::string_view command_id,
      std::string_view integration_id, const std::vector<order::app::SystemDeliveryOrderLine>& add,
      const std::vector<std::string>& remove_line_ids) = 0;
};

// The pricing service as delivery uses it.
class PricingPort {
 public:
  virtual ~PricingPort() = default;
  virtual Result<pricing::CalculationResult> CalculateOrderPricing(const Context& ctx, std::string_view order_id) = 0;
};

// Records fulfilment and recipient projections of provider orders for the cloud, inside the caller's
// transaction.
class FulfillmentProjectionSink {
 public:
  virtual ~FulfillmentProjectionSink() = default;
  virtual Status RecordFulfillment(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                                   Time at) = 0;
  virtual Status RecordRecipient(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                                 Time at) = 0;
};

// Projections of manual delivery and pickup orders for the cloud, inside the caller's transaction.
class ManualOrderProjectionSink {
 public:
  virtual ~ManualOrderProjectionSink() = default;
  virtual Status RecordManualChange(const Context& ctx, const order::Order& order, const shared::CommandMeta& meta,
                                    Time at) = 0;
  // The opening of a manual order: its "DeliveryManualOpened" event and projection revision 1.
  virtual Status RecordManualOpen(const Context& ctx, const order::Order& order, const Fulfillment& fulfillment,
                                  const shared::CommandMeta& meta, Time at) = 0;
  // Refuses a manual order whose opening event is not in the journal; writes nothing.
  virtual Status EnsureManualOpen(const Context& ctx, const order::Order& order, const Fulfillment& fulfillment,
                                  Time at) = 0;
};

// The provider's fulfilment facts of one delivery order (the delivery inbox).
class ExternalFactReader {
 public:
  virtual ~ExternalFactReader() = default;
  // On the handle. Newest first, at most 100.
  virtual Result<std::vector<inbox::ExternalFulfillmentStatus>> ListExternalFulfillmentStatuses(
      const Context& ctx, std::string_view restaurant_id, std::string_view delivery_order_id) = 0;
};

// ---- The delivery inbox as the command executors use it ----
// Each view names the operations of the inbox (backend/delivery/store/inbox_repository.h, where each
// operation's transaction rule is documented) that one executor or sink calls.

// The delivery inbox as the create executor uses it.
class deliveryCommandInbox {
 public:
  virtual ~deliveryCommandInbox() = default;
  virtual Result<inbox::PersistedCommand> Persist(const Context& ctx, std::string_view envelope,
                                                  std::string_view restaurant_id, std::string_view target_node_id,
                                                  std::int64_t assignment_generation, Time received_at) = 0;
  virtual Result<exchange::DeliveryResult> LatestResult(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<exchange::DeliveryResult> RecordResult(const Context& ctx, std::string_view document) = 0;
  virtual Result<exchange::DeliveryProjection> RecordProjection(const Context& ctx, std::string_view document) = 0;
};

// The delivery inbox as the decision-outcome sink uses it.
class decisionJournal {
 public:
  virtual ~decisionJournal() = default;
  virtual Result<inbox::DeliveryCommand> Get(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<exchange::DeliveryResult> LatestResult(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<exchange::DeliveryResult> RecordResult(const Context& ctx, std::string_view document) = 0;
  virtual Result<exchange::DeliveryProjection> RecordProjection(const Context& ctx, std::string_view document) = 0;
};

// The projection journal of the inbox as the projection sink uses it.
class projectionJournal {
 public:
  virtual ~projectionJournal() = default;
  virtual Result<exchange::DeliveryProjection> LatestProjectionForDeliveryOrder(const Context& ctx,
                                                                                std::string_view delivery_order_id) = 0;
  virtual Result<exchange::DeliveryProjection> RecordProjection(const Context& ctx, std::string_view document) = 0;
};

// What the payment-fact, fulfilment-fact and amend executors all use: the commands, their results
// and the orders' projections.
class commandJournal : public virtual deliveryCommandInbox,
                       public virtual decisionJournal,
                       public virtual projectionJournal {
 public:
  // Declared by more than one view; one operation of the inbox.
  using deliveryCommandInbox::LatestResult;
  using deliveryCommandInbox::RecordProjection;
  using deliveryCommandInbox::RecordResult;
};

// The delivery inbox as every executor of a fact that can wait for its order asks whether that order
// can still come (order_wait.h).
class orderArrivalJournal {
 public:
  virtual ~orderArrivalJournal() = default;
  virtual Result<inbox::OrderArrival> DeliveryOrderArrival(const Context& ctx, std::string_view command_id) = 0;
};

// The delivery inbox as the payment-fact executor uses it.
class paymentFactInbox : public virtual commandJournal, public virtual orderArrivalJournal {
 public:
  virtual Result<std::vector<inbox::DeliveryCommand>> PendingPaymentCommands(const Context& ctx,
                                                                             std::string_view restaurant_id,
                                                                             std::string_view target_node_id,
                                                                             std::int64_t assignment_generation,
                                                                             int limit) = 0;
  virtual Result<std::string> PaymentIntakeStatus(const Context& ctx, std::string_view delivery_order_id) = 0;
};

// The delivery inbox as the fulfilment-fact executor uses it: the commands and the provider
// fulfilment journal.
class fulfillmentFactJournal : public virtual commandJournal, public virtual orderArrivalJournal {
 public:
  virtual Result<std::vector<inbox::DeliveryCommand>> PendingFulfillmentCommands(const Context& ctx,
                                                                                 std::string_view restaurant_id,
                                                                                 std::string_view target_node_id,
                                                                                 std::int64_t assignment_generation,
                                                                                 int limit, int offset) = 0;
  virtual Status BindExternalShipment(const Context& ctx, const inbox::ExternalFulfillmentFact& fact) = 0;
  virtual Status RecordExternalFulfillmentFact(const Context& ctx, const inbox::ExternalFulfillmentFact& fact) = 0;
  virtual Result<inbox::ExternalFulfillmentFact> FindExternalFulfillmentEvent(
      const Context& ctx, const inbox::ExternalFulfillmentFact& fact) = 0;
  virtual Result<std::string> LatestAppliedExternalShipment(const Context& ctx, std::string_view delivery_order_id) = 0;
  virtual Result<bool> HasUnresolvedExternalFulfillment(const Context& ctx, std::string_view delivery_order_id) = 0;
  virtual Result<bool> AssignmentFenced(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                        std::int64_t assignment_generation) = 0;
};

// The delivery inbox as the amend executor uses it: the commands and the amendment price approvals.
class amendmentJournal : public virtual commandJournal {
 public:
  virtual Status RecordPendingPriceApproval(const Context& ctx, std::string_view command_id,
                                            const exchange::DeliveryProjection& base, std::string_view comparison_json,
                                            Time created_at) = 0;
  virtual Result<inbox::AmendmentPriceApproval> GetPriceApproval(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<std::vector<inbox::AmendmentPriceApproval>> ListPendingPriceApprovals(const Context& ctx,
                                                                                       std::string_view restaurant_id,
                                                                                       int limit) = 0;
  virtual Status DecidePriceApproval(const Context& ctx, std::string_view command_id, std::string_view comparison_hash,
                                     std::string_view decision, std::string_view employee_id, std::string_view reason,
                                     Time decided_at) = 0;
  virtual Result<exchange::DeliveryProjection> GetAcknowledgedAmendmentBase(const Context& ctx,
                                                                            std::string_view command_id) = 0;
};

// The delivery inbox as the sync channel reports outcomes to the cloud: the node's current
// assignment, the results and projections still waiting for the cloud, and their acknowledgements.
class outcomeJournal {
 public:
  virtual ~outcomeJournal() = default;
  virtual Result<exchange::DeliveryAssignmentHint> CurrentAssignment(const Context& ctx, std::string_view restaurant_id,
                                                                     std::string_view node_id) = 0;
  virtual Result<std::vector<exchange::DeliveryResult>> PendingResultsForAssignment(const Context& ctx,
                                                                                    std::string_view restaurant_id,
                                                                                    std::string_view target_node_id,
                                                                                    std::int64_t assignment_generation,
                                                                                    int limit) = 0;
  virtual Result<std::vector<exchange::DeliveryProjection>> PendingProjectionsForAssignment(
      const Context& ctx, std::string_view restaurant_id, std::string_view target_node_id,
      std::int64_t assignment_generation, int limit) = 0;
  virtual Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& ctx,
                                                                      std::string_view restaurant_id,
                                                                      std::string_view target_node_id,
                                                                      std::int64_t cursor_generation, int limit) = 0;
  virtual Status AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t result_revision,
                                   std::string_view result_hash, Time acked_at) = 0;
  virtual Status AcknowledgeProjection(const Context& ctx, std::string_view projection_id, std::int64_t edge_revision,
                                       std::string_view projection_hash, Time acked_at) = 0;
};

}  // namespace norva::delivery::app
