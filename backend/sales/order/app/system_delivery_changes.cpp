// The provider's changes of an integration order inside the delivery command's transaction: lines
// added and voided, new approved prices, new quantities. Each change is one order event; the
// operations write no audit line and refuse with the bare shared errors.

#include <set>
#include <string>

#include "backend/outbox/envelope_json.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/tx/tx.h"
#include "backend/sales/order/app/line_checks.h"
#include "backend/sales/order/app/service.h"
#include "common/platform/json/codec.h"

namespace norva::order::app {

namespace system_delivery_changes {

using namespace domainerror;

// The payload of "OrderLineVoided" of a provider's void: the line alone.
struct VoidedLine {
  // Wrapped in a member so that the payload reads {"line": {...}}, while the added, price and
  // quantity events encode the order line itself at the top level.
  OrderLine Line;
};
NORVA_JSON_RECORD(VoidedLine, (Line, "line"));

// Modifiers are compared by position. That holds because the caller passes a copy of this line's
// own modifiers with prices replaced in place, so both vectors keep one order. Totals are not
// compared, only the unit prices.
bool SamePrices(const OrderLine& line, std::int64_t unit_price, const std::vector<LineModifier>& modifiers) {
  if (line.UnitPrice != unit_price || line.Modifiers.size() != modifiers.size()) return false;
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    if (line.Modifiers[i].UnitPrice != modifiers[i].UnitPrice) return false;
  }
  return true;
}

// The sum of the stored modifier totals within 0..2^53 - 1, or none.
std::optional<std::int64_t> StoredModifierTotal(const std::vector<LineModifier>& modifiers) {
  std::int64_t sum = 0;
  for (const LineModifier& m : modifiers) {
    // The room left is tested before the addition. Because sum stays within
    // 0..kMaxSystemDeliveryAmount, the subtraction cannot overflow: with sum 5 below the bound, a
    // total of 6 is refused and 5 is taken.
    if (m.TotalPrice < 0 || m.TotalPrice > kMaxSystemDeliveryAmount - sum) return std::nullopt;
    sum += m.TotalPrice;
  }
  return sum;
}

// An id seen for the first time in this call; blank ids are refused by the caller first.
bool FirstSighting(std::set<std::string, std::less<>>& seen, std::string_view id) {
  return seen.emplace(id).second;
}

}  // namespace system_delivery_changes

// The common gate of the three provider changes. It loads the order, proves that a provider may
// change it now, and hands back the order, the metadata for its events and one time for the whole
// call.
Result<Service::SystemDeliveryTarget> Service::systemDeliveryChangeTarget(const Context& ctx,
                                                                          std::string_view order_id,
                                                                          std::string_view node_device_id,
                                                                          std::string_view command_id) {
  using namespace domainerror;
  // The changes write line by line and may refuse halfway, so they demand a transaction already
  // open in the context. The caller's rollback is what undoes the earlier lines.
  if (tx::RunnerFromContext(ctx) == nullptr) return Fail(kErrInvalidDomainOperation);
  NORVA_TRY(Order order, repo_->GetOrder(ctx, order_id));
  // The order must belong to the calling node, still be open, and be a delivery or pickup order.
  // Orders with a guest settlement or compensation reopen purpose are refused even when the mode
  // fits.
  if (order.DeviceID != node_device_id || order.Status != kOrderOpen ||
      (order.FulfillmentMode != kFulfillmentDelivery && order.FulfillmentMode != kFulfillmentPickup) ||
      order.Purpose == kPurposeGuestSettlement || order.Purpose == kPurposeCompensationReopen) {
    return Fail(kErrDomainInvariantViolation);
  }
  // The mode alone is not enough, because an order an operator opens by hand has the same modes.
  // Only an order recorded as an integration's creation passes.
  NORVA_TRY(bool integration, repo_->IsSystemDeliveryOrder(ctx, order.ID));
  if (!integration) return Fail(kErrDomainInvariantViolation);
  // Here success is the refusal: a precheck that was found means the order's amounts are already
  // presented. Only "not found" lets the change go on, and another read error is returned as it
  // is.
  auto precheck = repo_->GetActivePrecheckByOrder(ctx, order.ID);
  if (precheck) return Fail(kErrDomainInvariantViolation);
  if (!Is(precheck.error(), kErrNotFound)) return Fail(precheck.error());
  // The node stands for both the node and the device of the command. Each event of the call is
  // written with this one metadata, so they share the provider's command id.
  shared::CommandMeta meta{.CommandID = std::string(command_id),
                           .NodeDeviceID = std::string(node_device_id),
                           .DeviceID = std::string(node_device_id),
                           .Origin = shared::kOriginEdgeDevice};
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  return SystemDeliveryTarget{.Order = std::move(order), .Meta = std::move(meta), .Now = clock_->Now()};
}

// Voids run before additions, and both happen in the order given. The result holds only the added
// lines, so a call that only voids returns an empty vector.
Result<std::vector<OrderLine>> Service::ChangeSystemDeliveryBasketLines(
    const Context& ctx, std::string_view order_id, std::string_view node_device_id, std::string_view command_id,
    std::string_view integration_id, const std::vector<SystemDeliveryOrderLine>& add,
    const std::vector<std::string>& void_line_ids) {
  using namespace domainerror;
  // The limit applies to each list separately, so one call may void 100 lines and add 100 more.
  // Both lists empty is refused as a call without a change.
  if (order_id.empty() || node_device_id.empty() || command_id.empty() || integration_id.empty() ||
      (add.empty() && void_line_ids.empty()) || add.size() > kMaxSystemDeliveryLines ||
      void_line_ids.size() > kMaxSystemDeliveryLines) {
    return Fail(kErrInvalidDomainOperation);
  }
  NORVA_TRY(SystemDeliveryTarget target, systemDeliveryChangeTarget(ctx, order_id, node_device_id, command_id));
  const Order& order = target.Order;

  std::set<std::string, std::less<>> seen;
  for (const std::string& line_id : void_line_ids) {
    // The repeat is caught before the line is read, so an id given twice is refused as an invalid
    // operation and not as a line that is no longer active.
    if (line_id.empty() || !system_delivery_changes::FirstSighting(seen, line_id)) {
      return Fail(kErrInvalidDomainOperation);
    }
    NORVA_TRY(OrderLine line, repo_->GetOrderLine(ctx, line_id));
    // The line is read by its id alone, so its order has to be compared here. Otherwise a line of
    // another order could be voided through this one.
    if (line.OrderID != order.ID || line.Status != kLineActive) return Fail(kErrDomainInvariantViolation);
    line.Status = kLineVoided;
    line.UpdatedAt = target.Now;
    NORVA_TRY_VOID(repo_->UpdateOrderLine(ctx, line));
    NORVA_TRY_VOID(writeOrderEvent(ctx, order, target.Meta, "OrderLineVoided",
                                   shared::EncodePayload(system_delivery_changes::VoidedLine{.Line = line})));
  }

  std::vector<OrderLine> added;
  added.reserve(add.size());
  for (const SystemDeliveryOrderLine& l : add) {
    // Each addition is checked when its turn comes, after the voids were written. A refusal here
    // therefore counts on the caller rolling back.
    if (l.MenuItemID.empty() || l.Quantity < 1) return Fail(kErrInvalidDomainOperation);
    NORVA_TRY(OrderLine line, createSystemDeliveryLine(ctx, order, integration_id, target.Now, l.MenuItemID,
                                                       l.Quantity, l.SelectedModifiers, l.ApprovedPrice));
    NORVA_TRY_VOID(writeOrderEvent(ctx, order, target.Meta, "OrderLineAdded", shared::EncodePayload(line)));
    added.push_back(std::move(line));
  }
  return added;
}

// Replaces approved prices and keeps each line's quantity. Lines whose prices are already the
// approved ones are passed over without a write or an event.
Status Service::ChangeSystemDeliveryLinePrices(const Context& ctx, std::string_view order_id,
                                               std::string_view node_device_id, std::string_view command_id,
                                               const std::vector<SystemDeliveryPriceChange>& changes) {
  using namespace domainerror;
  if (order_id.empty() || node_device_id.empty() || command_id.empty() || changes.empty() ||
      changes.size() > kMaxSystemDeliveryLines) {
    return Fail(kErrInvalidDomainOperation);
  }
  NORVA_TRY(SystemDeliveryTarget target, systemDeliveryChangeTarget(ctx, order_id, node_device_id, command_id));
  std::set<std::string, std::less<>> seen;
  for (const SystemDeliveryPriceChange& change : changes) {
    if (change.LocalLineID.empty() || change.MenuItemID.empty() ||
        !system_delivery_changes::FirstSighting(seen, change.LocalLineID)) {
      return Fail(kErrInvalidDomainOperation);
    }
    NORVA_TRY(OrderLine line, repo_->GetOrderLine(ctx, change.LocalLineID));
    if (line.OrderID != target.Order.ID || line.MenuItemID != change.MenuItemID || line.Status != kLineActive) {
      return Fail(kErrDomainInvariantViolation);
    }
    // Prices are put on a copy, since applyApprovedLinePrice edits its argument and the stored
    // prices are still needed for the comparison below.
    std::vector<LineModifier> modifiers = line.Modifiers;
    NORVA_TRY(ApprovedLineTotals totals, applyApprovedLinePrice(change.ApprovedPrice, modifiers));
    // Two units at 450 with modifier totals of 40 and 25 give 2 x 450 + 65 = 965. The modifier
    // total is added once, not per unit.
    const std::optional<std::int64_t> total = BoundedLineTotal(totals.UnitPrice, line.Quantity, totals.ModifierTotal);
    if (!total) return Fail(kErrInvalidDomainOperation);
    // This stands after the checks, so a repeated price still has to be valid for the line before
    // it is skipped.
    if (system_delivery_changes::SamePrices(line, totals.UnitPrice, modifiers)) continue;
    // The snapshot is taken while the modifiers are still in place; after the move below the
    // vector no longer holds them. Columns and snapshot must tell the same prices.
    line.ModifierSnapshotJSON = systemDeliveryModifierSnapshot(modifiers);
    line.UnitPrice = totals.UnitPrice;
    line.TotalPrice = *total;
    line.Modifiers = std::move(modifiers);
    line.UpdatedAt = target.Now;
    NORVA_TRY_VOID(repo_->UpdateSystemDeliveryLinePrice(ctx, line));
    NORVA_TRY_VOID(
        writeOrderEvent(ctx, target.Order, target.Meta, "OrderLinePriceChanged", shared::EncodePayload(line)));
  }
  return Ok();
}

// Changes only the count of units. The unit price and the stored modifier totals stay, so 3 units
// at 100 with modifiers of 50 become 5 x 100 + 50 = 550.
Status Service::ChangeSystemDeliveryQuantities(const Context& ctx, std::string_view order_id,
                                               std::string_view node_device_id, std::string_view command_id,
                                               const std::vector<SystemDeliveryQuantityChange>& changes) {
  using namespace domainerror;
  if (order_id.empty() || node_device_id.empty() || command_id.empty() || changes.empty() ||
      changes.size() > kMaxSystemDeliveryLines) {
    return Fail(kErrInvalidDomainOperation);
  }
  NORVA_TRY(SystemDeliveryTarget target, systemDeliveryChangeTarget(ctx, order_id, node_device_id, command_id));
  std::set<std::string, std::less<>> seen;
  for (const SystemDeliveryQuantityChange& change : changes) {
    if (change.LocalLineID.empty() || change.MenuItemID.empty() || change.Quantity < 1 ||
        !system_delivery_changes::FirstSighting(seen, change.LocalLineID)) {
      return Fail(kErrInvalidDomainOperation);
    }
    NORVA_TRY(OrderLine line, repo_->GetOrderLine(ctx, change.LocalLineID));
    if (line.OrderID != target.Order.ID || line.MenuItemID != change.MenuItemID || line.Status != kLineActive) {
      return Fail(kErrDomainInvariantViolation);
    }
    NORVA_TRY(catalog::CatalogItem item, repo_->GetCatalogItem(ctx, line.CatalogItemID));
    if (item.SingleUnitPerLine && change.Quantity > 1) return Fail(kErrInvalidDomainOperation);
    // Only a raise needs the item to be on sale. A provider can still lower or repeat the quantity
    // of an item that has since been stopped.
    if (change.Quantity > line.Quantity) {
      NORVA_TRY_VOID(ensureSaleAvailable(ctx, *repo_, target.Order.RestaurantID, line.CatalogItemID));
    }
    // A modifier sum out of bounds gives none, which carries through to an empty total and the
    // same refusal as a line total that is too large.
    const std::optional<std::int64_t> modifiers = system_delivery_changes::StoredModifierTotal(line.Modifiers);
    const std::optional<std::int64_t> total =
        modifiers ? BoundedLineTotal(line.UnitPrice, change.Quantity, *modifiers) : std::nullopt;
    if (!total) return Fail(kErrInvalidDomainOperation);
    line.Quantity = change.Quantity;
    line.TotalPrice = *total;
    line.UpdatedAt = target.Now;
    // There is no shortcut for an equal quantity: the line gets a new update time and an event
    // even when the number is the one it had.
    NORVA_TRY_VOID(repo_->UpdateOrderLine(ctx, line));
    NORVA_TRY_VOID(
        writeOrderEvent(ctx, target.Order, target.Meta, "OrderLineQuantityChanged", shared::EncodePayload(line)));
  }
  return Ok();
}

}  // namespace norva::order::app
