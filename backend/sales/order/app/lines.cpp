// The order service's line commands: adding a line priced from the order's frozen menu and taxes, with
// its kitchen ticket and print job, or merged into an identical line the kitchen has not taken yet.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/sales/order/app/line_checks.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "common/platform/base/strings.h"

namespace norva::order::app {

namespace lines {

using namespace domainerror;

// Lines of this item type get no kitchen ticket: adding skips creating one, and merging skips both
// the ticket check and the ticket update.
constexpr char kServiceItemType[] = "service";

// Decides two things that exclude each other: these orders have the manual projection record each
// line change, while lines of other orders can get a kitchen ticket.
bool DeliveryOrPickup(const Order& order) {
  return order.FulfillmentMode == kFulfillmentDelivery || order.FulfillmentMode == kFulfillmentPickup;
}

// The modifier snapshot of a line: the selection before its ids are given, or null without one.
RawJSON ModifierSnapshot(const std::vector<LineModifier>& selection) {
  if (selection.empty()) return RawJSON{"null"};
  return shared::EncodePayload(selection);
}

}  // namespace lines

// An add does not know its line id yet when the audit record is built, so AddOrderLine fills
// DataObjectID in once the line exists.
shared::Audit Service::lineAudit(std::string_view action, const shared::CommandMeta& meta,
                                std::string_view line_id) {
  return shared::Audit{.Operation = "edge.order",
                       .Action = std::string(action),
                       .DataObject = "order_line",
                       .DataObjectID = std::string(line_id),
                       .DataDirection = "write",
                       .Meta = meta};
}

// Keeps operators from changing the lines of an order that came from a delivery system. A lookup
// that finds nothing passes, and the caller's own read of the order then has to deal with a
// missing one.
Status Service::ensureOperatorEditableComposition(const Context& ctx, std::string_view order_id) {
  using namespace domainerror;
  auto integration = repo_->IsSystemDeliveryOrder(ctx, TrimSpace(order_id));
  if (!integration) {
    if (Is(integration.error(), kErrNotFound)) return Ok();
    return Fail(integration.error());
  }
  if (*integration) {
    return Fail(kErrDomainInvariantViolation, "external delivery order composition changes require an amendment");
  }
  return Ok();
}

// The lookup's success is the refusal here: a precheck that is found blocks the change, "not
// found" allows it, and another read error is returned so that a failed read never counts as no
// precheck.
Status Service::ensureNoActivePrecheck(const Context& ctx, std::string_view order_id) {
  using namespace domainerror;
  auto precheck = repo_->GetActivePrecheckByOrder(ctx, order_id);
  if (precheck) return Fail(kErrDomainInvariantViolation, "cannot change order with active precheck");
  if (Is(precheck.error(), kErrNotFound)) return Ok();
  return Fail(precheck.error());
}

// Hands the projection the whole order, loaded again by id. That load knows nothing of a line held
// only in memory, so callers must store their changes first and pass the same transaction context.
Status Service::writeManualSnapshot(const Context& ctx, const Order& order, Time now,
                                    const shared::CommandMeta& meta) {
  using namespace domainerror;
  if (!lines::DeliveryOrPickup(order)) return Ok();
  // Without a projection the change to a delivery or pickup order is refused rather than made with
  // no record of it.
  if (!manual_order_projection_) {
    return Fail(kErrDomainInvariantViolation, "manual delivery projection is unavailable");
  }
  NORVA_TRY(Order full, hydrateOrder(ctx, order.ID));
  return manual_order_projection_->RecordManualChange(ctx, full, now, meta);
}

// Queues an event about the order or, when aggregate_id is given, about something else that
// belongs to it; an empty aggregate_id falls back to the order's id. Restaurant and shift come
// from the order, not from the command.
Status Service::writeOrderEvent(const Context& ctx, const Order& order, const shared::CommandMeta& meta,
                                std::string_view event_type, RawJSON payload, std::string_view aggregate_type,
                                std::string_view aggregate_id) {
  return shared::WriteOutbox(
      ctx, *repo_, *ids_, *clock_,
      shared::OutboxWrite{.Meta = meta,
                          .RestaurantID = order.RestaurantID,
                          .ShiftID = order.ShiftID,
                          .AggregateType = std::string(aggregate_type),
                          .AggregateID = aggregate_id.empty() ? order.ID : std::string(aggregate_id),
                          .EventType = std::string(event_type),
                          .Payload = std::move(payload)});
}

// This overload is chosen by the payload's type. It carries a full and a lean payload side by side
// and is fixed to the order itself as the aggregate.
Status Service::writeOrderEvent(const Context& ctx, const Order& order, const shared::CommandMeta& meta,
                                std::string_view event_type, OrderEventPayload payload) {
  return shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = order.RestaurantID,
                                                 .ShiftID = order.ShiftID,
                                                 .AggregateType = "Order",
                                                 .AggregateID = order.ID,
                                                 .EventType = std::string(event_type),
                                                 .Payload = std::move(payload.Payload),
                                                 .LeanPayload = std::move(payload.LeanPayload)});
}

// Last step of a line change, for a new line and a merged one alike. The event carries just the
// line, the snapshot the whole order, so the line and its modifiers must be stored before this is
// called.
Status Service::writeLineOutboxAndManualSnapshot(const Context& ctx, const Order& order, Time now,
                                                 std::string_view event_type, const shared::CommandMeta& meta,
                                                 const OrderLine& line) {
  NORVA_TRY_VOID(writeOrderEvent(ctx, order, meta, event_type, shared::EncodePayload(line)));
  return writeManualSnapshot(ctx, order, now, meta);
}

// Adds the quantity to the first line that fits and returns that line as stored. An empty optional
// means none fits and the caller should create a line; an error means the add must stop, not that
// a new line should be tried.
Result<std::optional<OrderLine>> Service::mergeIntoExistingLine(const Context& ctx, const Order& order,
                                                               const menu::MenuItem& item,
                                                               const std::vector<LineModifier>& selection,
                                                               std::int64_t quantity, Time now) {
  using namespace domainerror;
  // Only active lines of the item can take the quantity: those are read, in the order's line order.
  NORVA_TRY(std::vector<OrderLine> existing, repo_->ListActiveOrderLinesByMenuItem(ctx, order.ID, item.ID));
  // A line with a discount of its own is passed over, so the added units do not slip under that
  // discount. Discounts that name no line concern the order and do not prevent a merge.
  NORVA_TRY(std::vector<pricing::OrderDiscount> discounts, repo_->ListOrderDiscounts(ctx, order.ID));
  std::set<std::string, std::less<>> discounted;
  for (const pricing::OrderDiscount& d : discounts) {
    if (d.OrderLineID) discounted.insert(*d.OrderLineID);
  }
  const bool service_item = item.ItemType == lines::kServiceItemType;
  for (OrderLine& line : existing) {
    // Units share a line only when their modifier selection is the same too, because the line
    // keeps a single selection for its whole quantity.
    if (line.Status != kLineActive || line.MenuItemID != item.ID || discounted.contains(line.ID) ||
        !SameModifierSelection(line.Modifiers, selection)) {
      continue;
    }
    if (!service_item) {
      auto ticket = repo_->GetKitchenTicketByOrderLineID(ctx, line.ID);
      if (ticket && ticket->Status != kitchen::kTicketNew) continue;  // the kitchen has taken it
      // A missing ticket does not rule the line out: delivery and pickup lines are created without
      // one. Another read error stops the add, since the kitchen's progress is then unknown.
      if (!ticket && !Is(ticket.error(), kErrNotFound)) return Fail(ticket.error());
    }
    // The sum is checked before anything is stored, so a quantity past the 64-bit range ends in an
    // error instead of wrapping round to a negative one.
    NORVA_TRY(std::int64_t quantity_now, [&]() -> Result<std::int64_t> {
      std::int64_t sum = 0;
      if (__builtin_add_overflow(line.Quantity, quantity, &sum)) {
        return Fail(kErrInvalidDomainOperation, "line total overflow");
      }
      return sum;
    }());
    // The total is worked out anew for the whole quantity, not by adding a price for the new
    // units. A line of 2 that takes 3 more is totalled for 5, at the line's own stored unit price
    // and with its own modifiers.
    NORVA_TRY(std::int64_t modifiers, ModifierTotal(line.Modifiers));
    NORVA_TRY(line.TotalPrice, LineTotal(line.UnitPrice, quantity_now, modifiers));
    line.Quantity = quantity_now;
    line.UpdatedAt = now;
    NORVA_TRY_VOID(repo_->UpdateOrderLine(ctx, line));
    if (!service_item) {
      // The ticket must show the line's new full quantity, 5 in that example, not the 3 added. No
      // ticket to update is accepted for the same reason as above.
      Status followed = repo_->UpdateKitchenTicketQuantity(ctx, line.ID, line.Quantity, FormatRFC3339(now));
      if (!followed && !Is(followed.error(), kErrNotFound)) return Fail(followed.error());
    }
    return std::optional<OrderLine>(std::move(line));
  }
  return std::optional<OrderLine>();
}

// Adds units of a menu item to an open order and returns the line that holds them, new or merged.
// The request itself is checked first; all that depends on the order, the menu or the stock runs
// inside one transaction, checks before writes. Errors raised before the audit record is built
// return at once, while later ones still reach the closing audit call.
Result<OrderLine> Service::AddOrderLine(const Context& ctx, AddOrderLineCommand cmd) {
  using namespace domainerror;
  // A separate copy: the defaults filled in below go into meta and leave cmd as it was sent. Later
  // steps take the ids and quantity from cmd and everything about the command from meta.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // An empty origin counts as the edge device, so only a caller that names a different origin is
  // refused.
  if (meta.Origin.empty()) meta.Origin = shared::kOriginEdgeDevice;
  if (meta.Origin != shared::kOriginEdgeDevice) {
    return Fail(kErrForbidden, "manual order line mutation requires edge operator origin");
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  if (TrimSpace(cmd.OrderID).empty() || TrimSpace(cmd.MenuItemID).empty() || cmd.Quantity <= 0) {
    return Fail(kErrInvalidDomainOperation, "order_id, menu_item_id and positive quantity are required");
  }
  // The id is needed for the repeat check and the outbox. One made here is new on each call, so a
  // caller who wants a repeated request recognised has to send its own.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();

  // Read once, so the line, its ticket, the print job and the snapshot all carry the same time.
  const Time now = clock_->Now();
  shared::Audit audit = lineAudit("order_line.add", meta);
  shared::AuditAttempt(ctx, audit, "order line add requested",
                       {{"order_id", logging::MaskID(cmd.OrderID)},
                        {"menu_item_id", logging::MaskID(cmd.MenuItemID)},
                        {"quantity", cmd.Quantity},
                        {"selected_modifier_count", static_cast<std::int64_t>(cmd.SelectedModifiers.size())}});

  // Every repository call inside takes tx_ctx, not ctx, to stay within this transaction. The
  // NORVA_TRY macros return from the lambda, not from AddOrderLine, so a failure lands in result
  // and is still audited below.
  Result<OrderLine> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderLine> {
    NORVA_TRY_VOID(ensureOperatorEditableComposition(tx_ctx, cmd.OrderID));
    // Comes before anything is written, so a command id that was already processed cannot add its
    // quantity a second time.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.order.add_line"));
    NORVA_TRY(Order order, repo_->GetOrder(tx_ctx, cmd.OrderID));
    if (order.Status != kOrderOpen) return Fail(kErrDomainInvariantViolation, "cannot add line to non-open order");
    // These orders are refused even while open, so the status check above is not enough by itself.
    if (order.Purpose == kPurposeGuestSettlement || order.Purpose == kPurposeCompensationReopen) {
      return Fail(kErrDomainInvariantViolation, "guest settlement order cannot receive new lines");
    }
    NORVA_TRY_VOID(ensureNoActivePrecheck(tx_ctx, order.ID));

    // Priced from the frozen menu; sold only while the live menu, the catalog and the stop list allow.
    NORVA_TRY(menu::MenuItem item, MenuItemFromOrderContext(order, cmd.MenuItemID));
    NORVA_TRY(menu::MenuItem live, repo_->GetMenuItem(tx_ctx, cmd.MenuItemID));
    // A mark on either copy is enough: the frozen one may predate a change to the live item, and
    // the live one may have lost what the order was opened with.
    if (item.Quarantined || live.Quarantined) return Fail(Error(kErrQuarantinedItemRequiresExternalOrder));
    if (!item.SourceConnectionID.empty() || !live.SourceConnectionID.empty()) {
      return Fail(Error(kErrSourceMenuItemRequiresExternalOrder));
    }
    if (!live.Active || live.RuntimeStatus != menu::kRuntimeAvailable) {
      return Fail(kErrSaleUnavailable, "menu item is excluded from current menu");
    }
    NORVA_TRY_VOID(ensureSaleAvailable(tx_ctx, *repo_, order.RestaurantID, item.CatalogItemID));
    NORVA_TRY(catalog::CatalogItem catalog_item, repo_->GetCatalogItem(tx_ctx, item.CatalogItemID));
    // For such items 2 is refused, while 1 passes and then skips the merge below, so asking twice
    // for one gives two lines of 1.
    if (catalog_item.SingleUnitPerLine && cmd.Quantity > 1) {
      return Fail(kErrInvalidDomainOperation, "quantity cannot exceed 1 for single-unit-per-line item");
    }
    NORVA_TRY(SelectedModifiers selected, BuildSelectedModifiersFromContext(item, cmd.SelectedModifiers));

    if (!catalog_item.SingleUnitPerLine) {
      NORVA_TRY(std::optional<OrderLine> merged,
                mergeIntoExistingLine(tx_ctx, order, item, selected.Modifiers, cmd.Quantity, now));
      if (merged) {
        // The merge has already stored the line and brought its ticket up to date, so this path
        // only reports the change. It returns before the code that would create a second ticket
        // and print it.
        NORVA_TRY_VOID(
            writeLineOutboxAndManualSnapshot(tx_ctx, order, now, "OrderLineQuantityChanged", meta, *merged));
        return std::move(*merged);
      }
    }

    // Tax and total are settled before the first insert, so a failure in either leaves no
    // half-built line behind.
    NORVA_TRY(RawJSON taxes, LineTaxSnapshot(order, item.TaxProfileID));
    NORVA_TRY(std::int64_t total, LineTotal(item.Price, cmd.Quantity, selected.Total));
    // Designated initialisers are evaluated in the order written. The snapshot reads
    // selected.Modifiers before the later field moves it away, so these two must not change
    // places.
    OrderLine line{.ID = ids_->NewID(),
                   .OrderID = order.ID,
                   .MenuItemID = item.ID,
                   .CatalogItemID = item.CatalogItemID,
                   .CategoryID = item.CategoryID,
                   .TagID = item.TagID,
                   .Name = item.Name,
                   .Quantity = cmd.Quantity,
                   .UnitPrice = item.Price,
                   .TotalPrice = total,
                   .CurrencyCode = item.Currency,
                   .TaxProfileID = item.TaxProfileID,
                   .ProductRevision = item.Revision,
                   .ModifierSnapshotJSON = lines::ModifierSnapshot(selected.Modifiers),
                   .TaxSnapshotJSON = std::move(taxes),
                   .Modifiers = std::move(selected.Modifiers),
                   .Status = kLineActive,
                   .CreatedAt = now,
                   .UpdatedAt = now};
    // The ids are given only now, after the snapshot was taken, which keeps them out of the
    // snapshot. Each modifier needs the line's id to point back to it.
    for (LineModifier& modifier : line.Modifiers) {
      modifier.ID = ids_->NewID();
      modifier.OrderLineID = line.ID;
    }
    // The line is stored ahead of its modifiers because they refer to it.
    NORVA_TRY_VOID(repo_->CreateOrderLine(tx_ctx, line));
    for (const LineModifier& modifier : line.Modifiers) {
      NORVA_TRY_VOID(repo_->CreateOrderLineModifier(tx_ctx, modifier));
    }

    // A dine-in line of goods goes to the kitchen, printed there at once when the restaurant says so.
    if (item.ItemType != lines::kServiceItemType && !lines::DeliveryOrPickup(order)) {
      // Finding no station is not an error: the ticket is still created, with an empty section,
      // and is merely not printed below.
      NORVA_TRY(KitchenStation station,
                resolveKitchenStation(tx_ctx, *repo_, order.RestaurantID, catalog_item.ID));
      const kitchen::Ticket ticket{.ID = ids_->NewID(),
                                   .RestaurantID = order.RestaurantID,
                                   .DeviceID = order.DeviceID,
                                   .ShiftID = order.ShiftID,
                                   .OrderID = order.ID,
                                   .OrderLineID = line.ID,
                                   .TableName = order.TableName,
                                   .MenuItemID = line.MenuItemID,
                                   .CatalogItemID = line.CatalogItemID,
                                   .Name = line.Name,
                                   .Quantity = line.Quantity,
                                   .UnitCode = catalog_item.BaseUnit,
                                   .StationRoutingKey = station.SectionName,
                                   .RestaurantSectionID = station.SectionID,
                                   .Course = line.Course,
                                   .Comment = line.Comment,
                                   .Status = kitchen::kTicketNew,
                                   .CreatedAt = now,
                                   .UpdatedAt = now};
      NORVA_TRY_VOID(repo_->CreateKitchenTicket(tx_ctx, ticket));
      NORVA_TRY(reference::POSBehaviorSettings settings, repo_->GetPOSBehaviorSettings(tx_ctx, order.RestaurantID));
      // Both arms are views: a character array against a string would make the result a temporary
      // string, and the view would outlive it.
      const std::string_view timing = settings.KitchenPrintTiming.empty() ? std::string_view(reference::kKitchenPrintOnAdd)
                                                                          : std::string_view(settings.KitchenPrintTiming);
      // Printing now takes three things: a print service, a section to print for, and the on-add
      // timing, which an empty setting also means. If one is missing the ticket stands without a
      // print job; if queueing the job fails, the whole add fails.
      if (prints_ && !TrimSpace(ticket.RestaurantSectionID).empty() && timing == reference::kKitchenPrintOnAdd) {
        NORVA_TRY_VOID(prints_->EnqueueKitchenService(
            tx_ctx, KitchenPrintInput{.RestaurantID = ticket.RestaurantID,
                                      .KitchenTicketID = ticket.ID,
                                      .SectionID = ticket.RestaurantSectionID,
                                      .Now = now}));
      }
    }
    // Comes last because the snapshot loads the order again and must find the line and its
    // modifiers stored.
    NORVA_TRY_VOID(writeLineOutboxAndManualSnapshot(tx_ctx, order, now, "OrderLineAdded", meta, line));
    return line;
  });

  // On success this is the id of the new line or of the line merged into; a failed add has no line
  // to name.
  if (result) audit.DataObjectID = result->ID;
  // The quantity logged is the one asked for, which can differ from the result: adding 3 to a line
  // of 2 logs 3, while the returned line holds 5.
  shared::AuditOutcome(ctx, audit, "order line add completed", result,
                       {{"order_id", logging::MaskID(cmd.OrderID)},
                        {"menu_item_id", logging::MaskID(cmd.MenuItemID)},
                        {"quantity", cmd.Quantity}});
  return result;
}

}  // namespace norva::order::app
