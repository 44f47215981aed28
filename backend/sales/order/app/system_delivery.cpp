// Orders created by delivery integrations: the creation in one replayable step, one integration line
// at approved prices, and the payload hash that binds a delivery order to the basket it was created
// from.

#include "backend/sales/order/app/system_delivery.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backend/commandkit/audit.h"
#include "backend/delivery/domain/schedule_json.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/sales/order/app/context_capture.h"
#include "backend/sales/order/app/line_checks.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"
#include "common/pricing/external.h"

namespace norva::order::app {

namespace system_delivery {

using namespace domainerror;

// The record the payload hash is taken over: the creating payload without the command id and node.
struct PayloadRecord {
  // The command id stays out of the hash because the replay compares it on its own. The node is
  // not compared at all, so the same order sent again under another node id still counts as the
  // same payload.
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string RestaurantID;
  std::string FulfillmentMode;
  std::vector<SystemDeliveryOrderLine> Lines;
  std::optional<delivery::ScheduleRequest> Schedule;
  std::optional<pricing::ExternalPricingSnapshot> ExternalPricing;
};
// These names, their order and the rule for empty members fix the text that is hashed. Changing
// any of them changes the hash of the same basket, and a repeat of an order created before the
// change would then be refused as a different payload. An absent schedule or external pricing
// leaves no member in the text.
NORVA_JSON_RECORD(PayloadRecord, (DeliveryOrderID, "delivery_order_id"), (IntegrationID, "integration_id"),
                  (RestaurantID, "restaurant_id"), (FulfillmentMode, "fulfillment_mode"), (Lines, "lines"),
                  (Schedule, "schedule", kOmitEmpty), (ExternalPricing, "external_pricing", kOmitEmpty));

}  // namespace system_delivery

// Takes its own copy, so clearing the ids does not touch the caller's modifiers. The snapshot
// describes what was chosen and at what price, without the ids of stored rows. A line without
// modifiers gets the JSON value null, not an empty array.
RawJSON systemDeliveryModifierSnapshot(std::vector<LineModifier> modifiers) {
  if (modifiers.empty()) return RawJSON{"null"};
  for (LineModifier& m : modifiers) {
    m.ID.clear();
    m.OrderLineID.clear();
  }
  return shared::EncodePayload(modifiers);
}

// Computes unit price times quantity plus modifiers, or nothing when an input is negative or the
// result would pass the maximum. The modifier total is added once and not multiplied by the
// quantity: 500 x 2 with modifiers of 30 gives 1030.
std::optional<std::int64_t> BoundedLineTotal(std::int64_t unit_price, std::int64_t quantity,
                                             std::int64_t modifier_total) {
  if (unit_price < 0 || quantity < 0 || modifier_total < 0 || modifier_total > kMaxSystemDeliveryAmount) {
    return std::nullopt;
  }
  // The product fits when quantity <= max / unit price; the sum when product <= max - modifiers.
  if (unit_price != 0 && quantity > kMaxSystemDeliveryAmount / unit_price) return std::nullopt;
  // Both checks divide or subtract before anything is multiplied or added, so no step can
  // overflow. If the maximum were 1000 and the price 300, 1000 / 300 = 3 would allow a quantity of
  // 3, giving 900, and leave room for modifiers of up to 100.
  const std::int64_t product = unit_price * quantity;
  if (product > kMaxSystemDeliveryAmount - modifier_total) return std::nullopt;
  return product + modifier_total;
}

// Writes the approved prices into the modifiers in place and returns the unit price with the
// modifier sum. On an error some modifiers may already carry new prices, so the caller must drop
// them, as line creation does by returning at once.
Result<ApprovedLineTotals> applyApprovedLinePrice(const ApprovedLinePrice& approved,
                                                  std::vector<LineModifier>& modifiers) {
  using namespace domainerror;
  if (approved.UnitPriceMinor < 0 || approved.Modifiers.size() != modifiers.size()) {
    return Fail(kErrInvalidDomainOperation, "approved line price does not match line modifiers");
  }
  std::map<std::string, std::int64_t, std::less<>> prices;
  for (const ApprovedModifierPrice& price : approved.Modifiers) {
    // The price is looked up by group and option together, so the same option may have different
    // prices in two groups. A second price for the same pair makes emplace report false and is
    // refused, instead of one of them winning silently.
    if (price.UnitPriceMinor < 0 ||
        !prices.emplace(price.ModifierGroupID + "/" + price.ModifierOptionID, price.UnitPriceMinor).second) {
      return Fail(kErrInvalidDomainOperation, "approved modifier price is invalid");
    }
  }
  std::int64_t total = 0;
  for (LineModifier& modifier : modifiers) {
    auto found = prices.find(modifier.ModifierGroupID + "/" + modifier.ModifierOptionID);
    if (found == prices.end()) return Fail(kErrInvalidDomainOperation, "approved price is missing for line modifier");
    auto modifier_total = BoundedLineTotal(found->second, modifier.Quantity, 0);
    // The running total never exceeds the maximum, so the subtraction cannot go below zero.
    // Modifiers of 50 x 2 and 30 x 1 give 100 and then 130.
    if (!modifier_total || *modifier_total > kMaxSystemDeliveryAmount - total) {
      return Fail(kErrInvalidDomainOperation, "modifier total overflow");
    }
    modifier.UnitPrice = found->second;
    modifier.TotalPrice = *modifier_total;
    total += *modifier_total;
  }
  return ApprovedLineTotals{.UnitPrice = approved.UnitPriceMinor, .ModifierTotal = total};
}

// Must run before validation, hashing and the search for an earlier creation: all three then see
// the same ids, and a repeat that differs only in blanks around an id gives the same hash. The
// fulfilment mode is not trimmed, so validation refuses one with blanks around it.
CreateSystemDeliveryOrderCommand normalizeSystemDeliveryCommand(const CreateSystemDeliveryOrderCommand& cmd) {
  CreateSystemDeliveryOrderCommand out = cmd;
  for (std::string* id : {&out.CommandID, &out.DeliveryOrderID, &out.IntegrationID, &out.RestaurantID,
                          &out.NodeDeviceID}) {
    *id = std::string(TrimSpace(*id));
  }
  for (SystemDeliveryOrderLine& line : out.Lines) {
    line.MenuItemID = std::string(TrimSpace(line.MenuItemID));
    for (SelectedModifierCommand& m : line.SelectedModifiers) {
      m.ModifierGroupID = std::string(TrimSpace(m.ModifierGroupID));
      m.ModifierOptionID = std::string(TrimSpace(m.ModifierOptionID));
    }
  }
  return out;
}

// Expects a normalised command, since an id of blanks counts as missing only once it is trimmed.
// It needs no database. The schedule is not checked here but inside the transaction, after the
// search for an earlier creation.
Status validateSystemDeliveryCommand(const CreateSystemDeliveryOrderCommand& cmd) {
  using namespace domainerror;
  if (cmd.CommandID.empty() || cmd.DeliveryOrderID.empty() || cmd.IntegrationID.empty() ||
      cmd.RestaurantID.empty() || cmd.NodeDeviceID.empty()) {
    return Fail(kErrInvalidDomainOperation,
                "command_id, delivery_order_id, integration_id, restaurant_id and node_device_id are required");
  }
  if (cmd.FulfillmentMode != kFulfillmentDelivery && cmd.FulfillmentMode != kFulfillmentPickup) {
    return Fail(kErrInvalidDomainOperation, "system order requires delivery or pickup fulfillment_mode");
  }
  if (cmd.Lines.empty() || cmd.Lines.size() > kMaxSystemDeliveryLines) {
    return Fail(kErrInvalidDomainOperation, fmt::format("system order requires 1..{} lines", kMaxSystemDeliveryLines));
  }
  for (const SystemDeliveryOrderLine& line : cmd.Lines) {
    if (line.MenuItemID.empty() || line.Quantity < 1) {
      return Fail(kErrInvalidDomainOperation, "line menu_item_id and positive quantity are required");
    }
  }
  // The source is compared first, so pricing from another connection is refused before its
  // contents are validated. A command without external pricing passes.
  if (cmd.ExternalPricing && (cmd.ExternalPricing->SourceConnectionID != cmd.IntegrationID ||
                              !pricing::ValidateExternalPricingSnapshot(*cmd.ExternalPricing))) {
    return Fail(kErrInvalidDomainOperation, "external pricing does not belong to integration");
  }
  return Ok();
}

std::string systemDeliveryPayloadText(const CreateSystemDeliveryOrderCommand& cmd) {
  return json::EncodeScriptSafeText(system_delivery::PayloadRecord{.DeliveryOrderID = cmd.DeliveryOrderID,
                                                                   .IntegrationID = cmd.IntegrationID,
                                                                   .RestaurantID = cmd.RestaurantID,
                                                                   .FulfillmentMode = cmd.FulfillmentMode,
                                                                   .Lines = cmd.Lines,
                                                                   .Schedule = cmd.Schedule,
                                                                   .ExternalPricing = cmd.ExternalPricing});
}

// The lines are hashed in the order given, so the same basket with its lines rearranged counts as
// a different payload.
std::string systemDeliveryPayloadHash(const CreateSystemDeliveryOrderCommand& cmd) {
  return shared::SHA256Hex(systemDeliveryPayloadText(cmd));
}

// Two copies of the item are read: the one frozen on the order supplies name, price and taxes,
// while the live one only decides whether it may still be sold. Must run inside the caller's
// transaction, because the line and its modifiers are stored one after another.
Result<OrderLine> Service::createSystemDeliveryLine(const Context& ctx, const Order& order,
                                                    std::string_view integration_id, Time at,
                                                    std::string_view menu_item_id, std::int64_t quantity,
                                                    const std::vector<SelectedModifierCommand>& selected,
                                                    const std::optional<ApprovedLinePrice>& approved) {
  using namespace domainerror;
  NORVA_TRY(menu::MenuItem item, MenuItemFromOrderContext(order, menu_item_id));
  NORVA_TRY(menu::MenuItem live, repo_->GetMenuItem(ctx, menu_item_id));
  // Both copies must belong to the integration, so an item that moved to another source after the
  // order froze its menu is refused too.
  if (item.SourceConnectionID != integration_id || live.SourceConnectionID != integration_id) {
    return Fail(Error(kErrMenuItemOfAnotherSource));
  }
  // Only a difference between the two copies is refused here; an item quarantined in both goes on
  // to the checks below.
  if (item.Quarantined != live.Quarantined) return Fail(Error(kErrQuarantinedItemRequiresExternalOrder));
  if (!live.Active || live.RuntimeStatus != menu::kRuntimeAvailable) {
    return Fail(kErrSaleUnavailable, "menu item is excluded from current menu");
  }
  NORVA_TRY_VOID(ensureSaleAvailable(ctx, *repo_, order.RestaurantID, item.CatalogItemID));
  NORVA_TRY(catalog::CatalogItem catalog_item, repo_->GetCatalogItem(ctx, item.CatalogItemID));
  if (catalog_item.SingleUnitPerLine && quantity > 1) {
    return Fail(kErrInvalidDomainOperation, "quantity cannot exceed 1 for single-unit-per-line item");
  }
  NORVA_TRY(SelectedModifiers modifiers, BuildSelectedModifiersFromContext(item, selected));
  std::int64_t unit_price = item.Price;
  std::int64_t modifier_total = modifiers.Total;
  // An approved price replaces the menu price of the unit and of every modifier together. It has
  // to be applied before the line is built, because the stored modifiers and their snapshot are
  // taken from the same list.
  if (approved) {
    NORVA_TRY(ApprovedLineTotals totals, applyApprovedLinePrice(*approved, modifiers.Modifiers));
    unit_price = totals.UnitPrice;
    modifier_total = totals.ModifierTotal;
  }
  NORVA_TRY(RawJSON taxes, LineTaxSnapshot(order, item.TaxProfileID));
  const std::optional<std::int64_t> total = BoundedLineTotal(unit_price, quantity, modifier_total);
  if (!total) return Fail(kErrInvalidDomainOperation, "line total overflow");
  // Members are initialised in the order written, so the snapshot copies the modifiers before the
  // next member but one moves them away. Swapping the two would take the snapshot of an emptied
  // list.
  OrderLine line{.ID = ids_->NewID(),
                 .OrderID = order.ID,
                 .MenuItemID = item.ID,
                 .CatalogItemID = item.CatalogItemID,
                 .CategoryID = item.CategoryID,
                 .TagID = item.TagID,
                 .Name = item.Name,
                 .Quantity = quantity,
                 .UnitPrice = unit_price,
                 .TotalPrice = *total,
                 .CurrencyCode = item.Currency,
                 .TaxProfileID = item.TaxProfileID,
                 .ProductRevision = item.Revision,
                 .ModifierSnapshotJSON = systemDeliveryModifierSnapshot(modifiers.Modifiers),
                 .TaxSnapshotJSON = std::move(taxes),
                 .Modifiers = std::move(modifiers.Modifiers),
                 .Status = kLineActive,
                 .CreatedAt = at,
                 .UpdatedAt = at};
  // The ids are given only now, as the modifiers need the id of the finished line. The line is
  // stored before them because they refer to it.
  for (LineModifier& modifier : line.Modifiers) {
    modifier.ID = ids_->NewID();
    modifier.OrderLineID = line.ID;
  }
  NORVA_TRY_VOID(repo_->CreateOrderLine(ctx, line));
  for (const LineModifier& modifier : line.Modifiers) {
    NORVA_TRY_VOID(repo_->CreateOrderLineModifier(ctx, modifier));
  }
  return line;
}

Result<SystemDeliveryOrderResult> Service::replaySystemDeliveryOrder(const Context& ctx,
                                                                     const SystemOrderCreation& creation,
                                                                     const CreateSystemDeliveryOrderCommand& cmd,
                                                                     std::string_view payload_hash) {
  using namespace domainerror;
  // All of the command id, the delivery order id and the payload hash must match. The same
  // delivery order sent under a new command id is therefore refused, and so is a known command id
  // with a changed basket.
  if (creation.CommandID != cmd.CommandID || creation.DeliveryOrderID != cmd.DeliveryOrderID ||
      creation.PayloadHash != payload_hash) {
    return Fail(kErrDomainInvariantViolation, "system delivery order key was used with a different payload");
  }
  // The order is loaded by its id and not rebuilt from the command. Nothing is written on this
  // path, so a replay adds no second event.
  NORVA_TRY(Order order, hydrateOrder(ctx, creation.OrderID));
  return SystemDeliveryOrderResult{.Order = std::move(order), .Creation = creation, .Replayed = true};
}

Result<SystemDeliveryOrderResult> Service::CreateSystemDeliveryOrder(const Context& ctx,
                                                                     CreateSystemDeliveryOrderCommand raw) {
  using namespace domainerror;
  const CreateSystemDeliveryOrderCommand cmd = normalizeSystemDeliveryCommand(raw);
  NORVA_TRY_VOID(validateSystemDeliveryCommand(cmd));
  const std::string payload_hash = systemDeliveryPayloadHash(cmd);
  const shared::CommandMeta meta{.CommandID = cmd.CommandID,
                                 .NodeDeviceID = cmd.NodeDeviceID,
                                 .DeviceID = cmd.NodeDeviceID,
                                 .Origin = shared::kOriginEdgeDevice};
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));

  // Read once and used for the order, the guest, the lines, the fee, the schedule and the creation
  // record, so they all carry the same time.
  const Time now = clock_->Now();
  const bool audited = !shared::IsTrialWrite(ctx);
  shared::Audit audit = orderAudit("order.system_delivery_create", "write", meta);
  // The attempt is recorded before the transaction starts, so it stands even if the creation
  // fails. Trial writes leave out both this entry and the outcome below. The ids are masked before
  // they reach the log.
  if (audited) {
    shared::AuditAttempt(ctx, audit, "system delivery order create requested",
                         {{"restaurant_id", logging::MaskID(cmd.RestaurantID)},
                          {"delivery_order_id", logging::MaskID(cmd.DeliveryOrderID)},
                          {"fulfillment_mode", cmd.FulfillmentMode},
                          {"line_count", static_cast<std::int64_t>(cmd.Lines.size())}});
  }

  // The order, guest, lines, fee, creation record and events share one transaction. Any error
  // returned from this function ends it as failed, so a bad third line does not leave an order
  // with two.
  Result<SystemDeliveryOrderResult> result =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<SystemDeliveryOrderResult> {
        // The search comes before all business checks, so a repeat still gets its order after the
        // restaurant was closed or its time zone changed. Only "not found" means a new order; any
        // other error stops here, since going on could create a second one.
        auto earlier = repo_->FindSystemOrderCreation(tx_ctx, cmd.CommandID, cmd.DeliveryOrderID);
        if (earlier) return replaySystemDeliveryOrder(tx_ctx, *earlier, cmd, payload_hash);
        if (!Is(earlier.error(), kErrNotFound)) return Fail(earlier.error());

        NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(tx_ctx, cmd.RestaurantID));
        if (!restaurant.Active) return Fail(kErrDomainInvariantViolation, "restaurant is not active");
        if (!cmd.Schedule) return Fail(kErrInvalidDomainOperation, "delivery schedule is required");
        if (cmd.Schedule->Configuration.Timezone != restaurant.Timezone) {
          return Fail(kErrDomainInvariantViolation, "delivery schedule timezone differs from restaurant");
        }
        NORVA_TRY(delivery::AcceptedSchedule accepted,
                  delivery::AcceptSchedule(restaurant.ID, cmd.FulfillmentMode, now, *cmd.Schedule));
        NORVA_TRY(CapturedContext captured, captureOrderContext(tx_ctx, *repo_, cmd.NodeDeviceID));
        Order order = newFulfillmentOrder(std::move(captured), cmd.NodeDeviceID, restaurant, cmd.FulfillmentMode, now);
        // Set before the order is stored, because the row is written from this object on the next
        // line.
        if (cmd.ExternalPricing) order.ExternalPricingJSON = RawJSON{json::EncodeText(*cmd.ExternalPricing)};
        NORVA_TRY_VOID(repo_->CreateOrder(tx_ctx, order));
        NORVA_TRY_VOID(createDefaultOrderGuest(tx_ctx, order.ID, now));
        std::vector<OrderLine> lines;
        lines.reserve(cmd.Lines.size());
        for (const SystemDeliveryOrderLine& l : cmd.Lines) {
          NORVA_TRY(OrderLine line, createSystemDeliveryLine(tx_ctx, order, cmd.IntegrationID, now, l.MenuItemID,
                                                             l.Quantity, l.SelectedModifiers, l.ApprovedPrice));
          lines.push_back(std::move(line));
        }
        // Pickup orders get no automatic delivery fee. The fee comes after the lines, so they are
        // already stored when it is worked out.
        if (order.FulfillmentMode == kFulfillmentDelivery) {
          NORVA_TRY_VOID(createDeliveryAutoFeeWithSource(tx_ctx, order, cmd.DeliveryOrderID, now));
        }
        // Neither the guest nor the lines are on the order object yet, as they were stored
        // separately. They are filled in here so that the event and the result carry them. The
        // lines are copied, not moved, because the loop below still reads them.
        NORVA_TRY(order.Guests, repo_->ListOrderGuests(tx_ctx, order.ID));
        order.Lines = lines;
        const SystemOrderCreation creation{.DeliveryOrderID = cmd.DeliveryOrderID,
                                           .CommandID = cmd.CommandID,
                                           .IntegrationID = cmd.IntegrationID,
                                           .RestaurantID = order.RestaurantID,
                                           .PayloadHash = payload_hash,
                                           .OrderID = order.ID,
                                           .CreatedAt = now,
                                           .Schedule = RawJSON{json::EncodeText(accepted)}};
        // This record is what a later repeat finds, and its hash is the one computed from the
        // normalised command. It belongs to the same transaction as the order, so neither can
        // exist without the other.
        NORVA_TRY_VOID(repo_->CreateSystemOrderCreation(tx_ctx, creation));
        // The order's event is written before those of its lines, so that a reader following the
        // sequence knows the order before the first line arrives.
        NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderCreated", EncodeOrderEvent(order)));
        for (const OrderLine& line : lines) {
          NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderLineAdded", shared::EncodePayload(line)));
        }
        return SystemDeliveryOrderResult{.Order = std::move(order), .Creation = creation, .Replayed = false};
      });

  // Runs after the transaction has ended, so the entry tells the final outcome, failures included.
  // The order id and the replay mark are read only on success, because a failed result holds
  // neither.
  if (audited) {
    std::vector<logging::Attr> attrs{{"delivery_order_id", logging::MaskID(cmd.DeliveryOrderID)}};
    if (result) {
      audit.DataObjectID = result->Order.ID;
      attrs.push_back({"replayed", result->Replayed});
    }
    shared::AuditOutcome(ctx, audit, "system delivery order create completed", result, std::move(attrs));
  }
  return result;
}

}  // namespace norva::order::app
