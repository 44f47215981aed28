#pragma once
// The delivery service's ports to other subsystems and its optional sinks. The ports are filled by the
// composition; an optional sink left unset is skipped by the operations that would use it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/domain/fulfillment.h"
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

// One provider fulfilment fact as operators see it.
struct ExternalFulfillmentStatus {
  std::string CommandID;
  std::string Kind;
  std::string State;
  std::string ReasonCode;
  std::string ReceiptState;
  Time OccurredAt{};
  Time RecordedAt{};

  bool operator==(const ExternalFulfillmentStatus&) const = default;
};
NORVA_JSON_RECORD(ExternalFulfillmentStatus, (CommandID, "command_id"), (Kind, "kind"), (State, "state"),
                  (ReasonCode, "reason_code", kOmitEmpty), (ReceiptState, "receipt_state", kOmitEmpty),
                  (OccurredAt, "occurred_at"), (RecordedAt, "recorded_at"));

// The provider's fulfilment facts of one delivery order.
class ExternalFactReader {
 public:
  virtual ~ExternalFactReader() = default;
  virtual Result<std::vector<ExternalFulfillmentStatus>> ListExternalFacts(const Context& ctx,
                                                                          std::string_view restaurant_id,
                                                                          std::string_view delivery_order_id) = 0;
};

}  // namespace norva::delivery::app
