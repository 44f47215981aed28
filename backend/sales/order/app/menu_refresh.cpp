// The menu refresh of an open order: what replacing its frozen menu and tax context by the current one
// would change (a dry run that writes nothing), and the replacement itself. Existing lines keep their
// names, prices, modifiers and snapshots; only lines added afterwards are built from the new context.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/sales/order/app/context_capture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::order::app {

namespace menu_refresh {

using namespace domainerror;

bool Sold(const menu::MenuItem& item) { return item.Active && item.RuntimeStatus == menu::kRuntimeAvailable; }

// The stored menu context (none when the order has none) and the captured one.
Result<MenuContext> StoredMenu(const RawJSON& document) {
  if (document.Text.empty()) return MenuContext{};
  auto context = json::DecodeText<MenuContext>(document.Text);
  if (!context) return Fail(kErrDomainInvariantViolation, "stored order menu context is invalid");
  return std::move(*context);
}

// The items the refresh changes: first those of the current menu (added, price changed,
// deactivated), then those it no longer holds (removed).
Result<std::vector<MenuRefreshItemChange>> diffMenuContext(const RawJSON& stored_document,
                                                           const RawJSON& current_document) {
  NORVA_TRY(MenuContext stored, StoredMenu(stored_document));
  NORVA_TRY(MenuContext current, json::DecodeText<MenuContext>(current_document.Text));
  std::vector<MenuRefreshItemChange> changes;
  for (const auto& [id, item] : current.Items) {
    auto before = stored.Items.find(id);
    if (before == stored.Items.end()) {
      changes.push_back({.MenuItemID = id, .Name = item.Name, .Change = "added", .NewPrice = item.Price});
    } else if (!Sold(item)) {
      changes.push_back({.MenuItemID = id, .Name = item.Name, .Change = "deactivated"});
    } else if (before->second.Price != item.Price) {
      changes.push_back({.MenuItemID = id,
                         .Name = item.Name,
                         .Change = "price_changed",
                         .OldPrice = before->second.Price,
                         .NewPrice = item.Price});
    }
  }
  for (const auto& [id, item] : stored.Items) {
    if (!current.Items.contains(id)) changes.push_back({.MenuItemID = id, .Name = item.Name, .Change = "removed"});
  }
  return changes;
}

// The current tax context with the profiles (and their rules) that active lines still use but the
// current tax data no longer holds, carried over from the stored context.
Result<RawJSON> mergeTaxContext(const RawJSON& stored_document, const RawJSON& current_document,
                                const std::vector<OrderLine>& lines) {
  TaxContext stored;
  if (!stored_document.Text.empty()) {
    NORVA_TRY(stored, DecodeTaxContext(stored_document));
  }
  NORVA_TRY(TaxContext merged, json::DecodeText<TaxContext>(current_document.Text));
  for (const OrderLine& line : lines) {
    if (line.Status != kLineActive || !line.TaxProfileID) continue;
    const std::string id(TrimSpace(*line.TaxProfileID));
    if (id.empty() || merged.Profiles.contains(id)) continue;
    auto profile = stored.Profiles.find(id);
    if (profile == stored.Profiles.end()) continue;
    merged.Profiles.insert_or_assign(id, profile->second);
    // A profile without stored rules is carried without a rule list, which reads back as none.
    if (auto rules = stored.Rules.find(id); rules != stored.Rules.end()) merged.Rules.insert_or_assign(id, rules->second);
  }
  return EncodeTaxContext(merged);
}

// The active lines whose item the current menu no longer sells, in line order.
std::vector<MenuRefreshConflictLine> Conflicts(const Order& hydrated) {
  std::vector<MenuRefreshConflictLine> conflicts;
  for (const OrderLine& line : hydrated.Lines) {
    if (line.Status == kLineActive && line.ProblemCode == kProblemExcludedItem) {
      conflicts.push_back({.OrderLineID = line.ID,
                           .MenuItemID = line.MenuItemID,
                           .Name = line.Name,
                           .Reason = kProblemExcludedItem});
    }
  }
  return conflicts;
}

// The metadata of both operations, normalised and validated, and the trimmed order id.
Status CommonStart(const Context& ctx, shared::OperatorRepository& repo, shared::CommandMeta& meta,
                   std::string_view order_id) {
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, &repo, meta));
  if (TrimSpace(order_id).empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");
  return Ok();
}

}  // namespace menu_refresh

Status Service::ensureMenuRefreshAllowed(const Context& ctx, const Order& order) {
  using namespace domainerror;
  if (order.Purpose == kPurposeGuestSettlement || order.Purpose == kPurposeCompensationReopen) {
    return Fail(kErrDomainInvariantViolation, "guest settlement menu context cannot be refreshed");
  }
  NORVA_TRY(reference::POSBehaviorSettings settings, repo_->GetPOSBehaviorSettings(ctx, order.RestaurantID));
  if (!settings.AllowLiveMenuRefreshForOpenOrders) {
    return Fail(kErrDomainInvariantViolation, "live menu refresh is disabled for this restaurant");
  }
  if (order.Status != kOrderOpen) {
    return Fail(kErrDomainInvariantViolation, "menu refresh is only available for an open order");
  }
  return Ok();
}

Result<Order> Service::menuRefreshOrder(const Context& ctx, const shared::CommandMeta& meta,
                                        std::string_view order_id) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.menu_refresh"));
  NORVA_TRY(Order order, repo_->GetOrder(ctx, TrimSpace(order_id)));
  if (op && order.RestaurantID != op->Employee.RestaurantID) {
    return Fail(kErrForbidden, "order is outside operator restaurant");
  }
  NORVA_TRY_VOID(ensureMenuRefreshAllowed(ctx, order));
  return order;
}

Result<MenuRefreshDiff> Service::DryRunOrderMenuRefresh(const Context& ctx, shared::CommandMeta meta,
                                                        std::string_view order_id) {
  NORVA_TRY_VOID(menu_refresh::CommonStart(ctx, *repo_, meta, order_id));
  NORVA_TRY(Order order, menuRefreshOrder(ctx, meta, order_id));
  NORVA_TRY(Order hydrated, hydrateOrder(ctx, order.ID));
  NORVA_TRY(CapturedContext captured, captureOrderContext(ctx, *repo_, meta.NodeDeviceID));
  MenuRefreshDiff diff{.OrderID = order.ID};
  NORVA_TRY(diff.Changes, menu_refresh::diffMenuContext(order.MenuContextJSON, captured.MenuContextJSON));
  diff.Conflicts = menu_refresh::Conflicts(hydrated);
  diff.CanApply = diff.Conflicts.empty();
  return diff;
}

Result<Order> Service::ApplyOrderMenuRefresh(const Context& ctx, shared::CommandMeta meta,
                                             std::string_view order_id) {
  using namespace domainerror;
  NORVA_TRY_VOID(menu_refresh::CommonStart(ctx, *repo_, meta, order_id));
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();
  const shared::Audit audit = orderAudit("order.menu_refresh.apply", "write", meta, order_id);
  shared::AuditAttempt(ctx, audit, "order menu refresh apply requested");
  Result<Order> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Order> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(Order order, menuRefreshOrder(tx_ctx, meta, order_id));
    NORVA_TRY(Order hydrated, hydrateOrder(tx_ctx, order.ID));
    if (!menu_refresh::Conflicts(hydrated).empty()) {
      return Fail(kErrDomainInvariantViolation,
                  "order has lines referencing items excluded from current menu; resolve them before applying "
                  "menu refresh");
    }
    NORVA_TRY(CapturedContext captured, captureOrderContext(tx_ctx, *repo_, meta.NodeDeviceID));
    NORVA_TRY(RawJSON taxes, menu_refresh::mergeTaxContext(order.TaxContextJSON, captured.TaxContextJSON,
                                                           hydrated.Lines));
    order.MenuRevision = captured.MenuRevision;
    order.PricingRevision = captured.PricingRevision;
    order.MenuContextJSON = std::move(captured.MenuContextJSON);
    order.TaxContextJSON = std::move(taxes);
    order.UpdatedAt = now;
    NORVA_TRY_VOID(repo_->UpdateOrderMenuContext(tx_ctx, order));
    NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderMenuContextRefreshed", EncodeOrderEvent(order)));
    return order;
  });
  shared::AuditLifecycleOutcome(ctx, audit, "order menu refresh apply completed", result);
  return result;
}

}  // namespace norva::order::app
