/*
 * Turns the present state of a manual order into one self-contained outbox event: the order is
 * priced afresh, its payload built as JSON and handed to the outbox writer. Opening writes its
 * event and then creates the revision state; a change demands that the opening event exists, adds
 * the priced settlement children, advances the revision and writes the event with the number it
 * got back. Entry points that get only an order id load the order first, and those for sales let
 * system orders pass untouched before they join the change path. Closing a settlement child writes
 * no event and only queues a checkpoint of its source order.
 */
#include "backend/delivery/app/manual_projection.h"

#include "backend/delivery/app/manual_projection_json.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"

namespace norva::delivery::app {

namespace manual_projection {

using namespace domainerror;

// Answers unusable arguments and missing ports; records that contradict each other get Violation
// instead.
std::unexpected<Error> Invalid() { return Fail(kErrInvalidDomainOperation); }
std::unexpected<Error> Violation() { return Fail(kErrDomainInvariantViolation); }

// The match is exact, so an empty mode or any other one is refused by RecordManualChange.
bool ManualMode(std::string_view mode) { return mode == "delivery" || mode == "pickup"; }

// Writes one manual event of the order through the outbox writer with the caller's metadata.
Status Write(const Context& ctx, Repository& repo, idgen::Generator& ids, const clock::Clock& clock,
             const order::Order& order, const shared::CommandMeta& meta, const char* event_type,
             const json::OrderedJson& payload) {
  return shared::WriteOutbox(ctx, repo, ids, clock,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = order.RestaurantID,
                                                 .AggregateType = kAggregateDeliveryOrder,
                                                 .AggregateID = order.EdgeOrderID,
                                                 .EventType = event_type,
                                                 .Payload = shared::EncodePayload(payload)});
}

}  // namespace manual_projection

Result<std::pair<order::Order, pricing::CalculationResult>> DeliveryManualProjectionSink::withPricing(
    const Context& ctx, const order::Order& order) {
  using namespace manual_projection;
  // The port is tested here and not in the entry points, so a sink without pricing fails at its
  // first event.
  if (!pricing_) return Invalid();
  NORVA_TRY(pricing::CalculationResult result, pricing_->CalculateOrderPricing(ctx, order.ID));
  // The totals are bare minor-unit amounts, so a result in another currency would be relabelled
  // without notice: 1250 calculated in EUR would go out as 1250 in USD.
  if (result.CurrencyCode != order.CurrencyCode) return Violation();
  order::Order priced = order;
  // All the totals come from one result, so the "order" and "pricing" parts of an event agree even
  // if the stored order carries older amounts.
  priced.Subtotal = result.SubtotalMinor;
  priced.DiscountTotal = result.DiscountTotalMinor;
  priced.SurchargeTotal = result.SurchargeTotalMinor;
  priced.TaxTotal = result.TaxTotalMinor;
  priced.Total = result.GrandTotalMinor;
  return std::pair{std::move(priced), std::move(result)};
}

Result<std::vector<manualSettlementChild>> DeliveryManualProjectionSink::settlementChildren(
    const Context& ctx, const order::Order& order) {
  using namespace manual_projection;
  if (!orders_) return Invalid();
  NORVA_TRY(std::vector<std::string> ids, repo_->ListSettlementChildOrderIDs(ctx, order.ID));
  std::vector<manualSettlementChild> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    NORVA_TRY(order::Order child, orders_->HydrateOrder(ctx, id));
    // SourceOrderID is optional and an absent one compares unequal, so a child without a source is
    // refused too. One bad child fails the whole list, which keeps a snapshot from going out with
    // part of its children.
    if (child.Purpose != order::kPurposeGuestSettlement || child.SourceOrderID != order.ID ||
        child.RestaurantID != order.RestaurantID || child.FulfillmentMode != order.FulfillmentMode) {
      return Violation();
    }
    // Each child is priced on its own and passes the currency check against its own currency code.
    NORVA_TRY(auto priced, withPricing(ctx, child));
    out.push_back(manualSettlementChild{.Order = std::move(priced.first), .Pricing = std::move(priced.second)});
  }
  return out;
}

Status DeliveryManualProjectionSink::requireManualOpen(const Context& ctx, const order::Order& order,
                                                       const Fulfillment& fulfillment) {
  // The lookup takes the device and edge order id from the order, so the opening counts only for
  // the same fulfilment, restaurant and device.
  NORVA_TRY(bool opened,
            repo_->HasManualOpenEvent(ctx, fulfillment.ID, order.RestaurantID, order.DeviceID, order.EdgeOrderID));
  if (!opened) return manual_projection::Violation();
  return Ok();
}

Status DeliveryManualProjectionSink::RecordManualOpen(const Context& ctx, const order::Order& order,
                                                      const Fulfillment& f, const shared::CommandMeta& meta,
                                                      Time at) {
  using namespace manual_projection;
  // A set DeliveryOrderID marks a provider's order, and Time{} stands for a time that was not
  // given.
  if (!repo_ || f.Origin != kOriginManual || f.OrderID != order.ID || f.RestaurantID != order.RestaurantID ||
      f.DeliveryOrderID || order.ID.empty() || order.EdgeOrderID.empty() || at == Time{}) {
    return Invalid();
  }
  NORVA_TRY(auto priced, withPricing(ctx, order));
  // Keys in ascending byte order.
  json::OrderedJson payload = json::OrderedJson::object();
  payload["edge_order_id"] = order.EdgeOrderID;
  payload["fulfillment"] = json::Encode(f);
  payload["occurred_at"] = FormatRFC3339(at);
  payload["order"] = json::Encode(priced.first);
  payload["order_id"] = order.EdgeOrderID;
  payload["pricing"] = json::Encode(priced.second);
  payload["restaurant_id"] = order.RestaurantID;
  payload["revision"] = 1;
  // The event and the state below are two writes. An error from the second must make the caller
  // roll back, or an opening would remain with no revision to advance.
  NORVA_TRY_VOID(Write(ctx, *repo_, *ids_, *clock_, order, meta, kEventManualOpened, payload));
  return repo_->CreateManualProjectionState(ctx, order.ID, order.EdgeOrderID, at);
}

Status DeliveryManualProjectionSink::EnsureManualOpen(const Context& ctx, const order::Order& order,
                                                      const Fulfillment& f, Time at) {
  // Writes nothing; the time is only checked for being set. Callers use this before an edit to
  // learn early that the later change could be recorded.
  if (!repo_ || f.Origin != kOriginManual || f.OrderID != order.ID || f.RestaurantID != order.RestaurantID ||
      order.ID.empty() || at == Time{}) {
    return manual_projection::Invalid();
  }
  return requireManualOpen(ctx, order, f);
}

Status DeliveryManualProjectionSink::RecordManualChange(const Context& ctx, const order::Order& order,
                                                        const shared::CommandMeta& meta, Time at) {
  using namespace manual_projection;
  // The order must belong to the device the command names, so one node cannot record changes of
  // another node's order.
  if (!repo_ || order.ID.empty() || order.EdgeOrderID.empty() || order.DeviceID != meta.NodeDeviceID ||
      at == Time{} || !ManualMode(order.FulfillmentMode)) {
    return Invalid();
  }
  // The fulfilment is read from the store and not taken from the caller, so the caller has to save
  // its edit before calling or the event would carry the old state.
  NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(ctx, order.ID));
  if (f.Origin != kOriginManual || f.DeliveryOrderID || f.RestaurantID != order.RestaurantID ||
      f.Mode != order.FulfillmentMode) {
    return Violation();
  }
  NORVA_TRY_VOID(requireManualOpen(ctx, order, f));
  NORVA_TRY(auto priced, withPricing(ctx, order));
  NORVA_TRY(std::vector<manualSettlementChild> children, settlementChildren(ctx, order));
  // The revision is advanced after the opening check, the pricing and the children, so a failure
  // in those never touches the counter.
  NORVA_TRY(std::int64_t revision, repo_->AdvanceManualProjectionRevision(ctx, order.ID, order.EdgeOrderID, at));

  std::string reason_code, reason_comment;
  // Both reasons stay empty for an order that is not cancelled, and their keys are written all the
  // same.
  if (f.State == kStateCancelled) {
    NORVA_TRY(std::vector<FulfillmentEvent> events, repo_->ListFulfillmentEvents(ctx, f.ID));
    // Walks from the end of the list and stops at the first cancel it meets, so the last one
    // listed supplies the reason.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->Action != kActionCancel) continue;
      reason_code = it->ReasonCode.value_or("");
      reason_comment = it->Reason.value_or("");
      break;
    }
  }
  // Keys in ascending byte order.
  json::OrderedJson payload = json::OrderedJson::object();
  payload["cancel_reason_code"] = reason_code;
  payload["cancel_reason_comment"] = reason_comment;
  payload["edge_order_id"] = order.EdgeOrderID;
  payload["fulfillment"] = json::Encode(f);
  payload["occurred_at"] = FormatRFC3339(at);
  payload["order"] = json::Encode(priced.first);
  payload["order_id"] = order.EdgeOrderID;
  // If the advance returned 4, the event says 4 after 3, and a reader that last saw 2 can tell
  // that one is missing.
  payload["previous_revision"] = revision - 1;
  payload["pricing"] = json::Encode(priced.second);
  payload["restaurant_id"] = order.RestaurantID;
  payload["revision"] = revision;
  payload["settlement_children"] = manualChildrenJSON(children);
  NORVA_TRY_VOID(Write(ctx, *repo_, *ids_, *clock_, order, meta, kEventManualChanged, payload));

  bool queue = order.CloseReason == order::kCloseReasonAllGuestsTransferred;
  if (!queue) {
    // The store is asked only when the close reason has not decided already; the macro assigns to
    // the existing variable here.
    NORVA_TRY(queue, repo_->HasManualCurrentCheckpointState(ctx, order.ID));
  }
  if (!queue) return Ok();
  return repo_->EnqueueManualCurrentCheckpoint(ctx, order.ID, meta.CommandID, at);
}

Status DeliveryManualProjectionSink::RecordManualPricingChange(const Context& ctx, std::string_view order_id,
                                                               const shared::CommandMeta& meta, Time at) {
  if (!repo_ || !orders_) return manual_projection::Invalid();
  // No origin filter applies on this path: a system fulfilment is refused by RecordManualChange,
  // while recordManualSaleChange skips it.
  NORVA_TRY(order::Order order, orders_->HydrateOrder(ctx, order_id));
  return RecordManualChange(ctx, order, meta, at);
}

Status DeliveryManualProjectionSink::recordManualSaleChange(const Context& ctx, std::string_view order_id,
                                                            const shared::CommandMeta& meta, Time at) {
  if (!repo_ || !orders_) return manual_projection::Invalid();
  NORVA_TRY(bool system, repo_->IsSystemDeliveryOrder(ctx, order_id));
  if (system) return Ok();
  NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(ctx, order_id));
  // A second test for system orders, by the fulfilment's own origin. An origin that is neither
  // system nor manual is an error and is not skipped.
  if (f.Origin == kOriginSystem) return Ok();
  if (f.Origin != kOriginManual) return manual_projection::Violation();
  return RecordManualPricingChange(ctx, order_id, meta, at);
}

Status DeliveryManualProjectionSink::RecordManualFinancialClose(const Context& ctx, std::string_view order_id,
                                                                const shared::CommandMeta& meta, Time at) {
  // Nothing about the payment is passed on: the change path reads the stored order again and
  // publishes its full state.
  return recordManualSaleChange(ctx, order_id, meta, at);
}

Status DeliveryManualProjectionSink::RecordManualPrecheckChange(const Context& ctx, std::string_view order_id,
                                                                const shared::CommandMeta& meta, Time at) {
  return recordManualSaleChange(ctx, order_id, meta, at);
}

Status DeliveryManualProjectionSink::RecordManualChildFinancialClose(const Context& ctx,
                                                                     std::string_view child_order_id,
                                                                     const shared::CommandMeta& meta, Time at) {
  using namespace manual_projection;
  if (!repo_ || !orders_ || child_order_id.empty() || at == Time{}) return Invalid();
  NORVA_TRY(order::Order child, orders_->HydrateOrder(ctx, child_order_id));
  // This check must come before the source is loaded, because the next line dereferences
  // SourceOrderID.
  if (child.Purpose != order::kPurposeGuestSettlement || !child.SourceOrderID) return Violation();
  NORVA_TRY(order::Order source, orders_->HydrateOrder(ctx, *child.SourceOrderID));
  // The source must itself be a sale, so a settlement child cannot hang below another one.
  if (source.RestaurantID != child.RestaurantID || source.DeviceID != meta.NodeDeviceID ||
      source.Purpose != order::kPurposeSale || source.EdgeOrderID.empty() ||
      source.FulfillmentMode != child.FulfillmentMode) {
    return Violation();
  }
  NORVA_TRY(bool system, repo_->IsSystemDeliveryOrder(ctx, source.ID));
  if (system) return Ok();
  NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(ctx, source.ID));
  if (f.Origin != kOriginManual || f.DeliveryOrderID || f.RestaurantID != source.RestaurantID) return Violation();
  // The source's id is queued, not the child's, and the source's revision does not move.
  return repo_->EnqueueManualCurrentCheckpoint(ctx, source.ID, meta.CommandID, at);
}

}  // namespace norva::delivery::app
