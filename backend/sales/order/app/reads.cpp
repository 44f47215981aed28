// The order service's reads: the hydration every caller gets (lines with the live menu's verdict,
// guests, totals, check and payment drafts), the operator reads of one order and of a table's current
// order, and the lists of active orders by floor plan, hall section or the terminal's sales point.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/sales/order/app/service.h"
#include "common/platform/base/strings.h"

namespace norva::order::app {

namespace reads {

using namespace domainerror;

// The section mode that the listing by section accepts; a section in another mode is refused as
// forbidden.
constexpr char kHallSection[] = "hall_section";

// A read's optional part: not found leaves it empty, other errors pass.
template <class T>
Result<std::optional<T>> Optional(Result<T> read) {
  if (read) return std::optional<T>(std::move(*read));
  // Only not found turns into an empty value. An order without a check or payment draft is a
  // normal state, while a failed read must not look like one.
  if (Is(read.error(), kErrNotFound)) return std::optional<T>();
  return Fail(read.error());
}

// Whether the current menu still sells the line's item; a missing item is not sold.
Result<bool> Sellable(const Context& ctx, Repository& repo, const OrderLine& line) {
  auto item = repo.GetMenuItem(ctx, line.MenuItemID);
  if (!item) {
    // An item gone from the menu gives a verdict, but a failed lookup stays an error; otherwise a
    // storage problem would mark good lines as excluded.
    if (Is(item.error(), kErrNotFound)) return false;
    return Fail(item.error());
  }
  // Both conditions must hold: an active item whose runtime status is anything but available is
  // not sold. The menu refresh applies the same test to the items of a captured menu, so the two
  // should change together.
  return item->Active && item->RuntimeStatus == menu::kRuntimeAvailable;
}

}  // namespace reads

// Copies the metadata as it is now, so callers normalise it first. Reads that do not know their
// order yet leave the id out, and the table read fills it in once the order is found.
shared::Audit Service::orderAudit(std::string_view action, std::string_view direction,
                                  const shared::CommandMeta& meta, std::string_view order_id) {
  return shared::Audit{.Operation = "edge.order",
                       .Action = std::string(action),
                       .DataObject = "order",
                       .DataObjectID = std::string(order_id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

Result<Order> Service::hydrateOrder(const Context& ctx, std::string_view order_id) {
  // With no known parts, everything is read from the store.
  return hydrateOrder(ctx, order_id, KnownOrderParts{});
}

// Builds the full order from the parts the caller already holds, which are moved in, and reads the
// rest. Any read error other than a missing menu item, check or payment draft fails the whole
// hydration, so a caller never gets a half-filled order.
Result<Order> Service::hydrateOrder(const Context& ctx, std::string_view order_id, KnownOrderParts known) {
  using namespace domainerror;
  Order order;
  // The order_id argument matters only when the row must be read; the later reads go by the id in
  // the row.
  if (known.Row) {
    order = std::move(*known.Row);
  } else {
    NORVA_TRY(order, repo_->GetOrder(ctx, order_id));
  }
  if (known.Lines) {
    order.Lines = std::move(*known.Lines);
  } else {
    NORVA_TRY(order.Lines, repo_->ListOrderLines(ctx, order.ID));
  }
  NORVA_TRY(order.Guests, repo_->ListOrderGuests(ctx, order.ID));
  // The menu's verdict per item, read once however many lines sell it.
  std::map<std::string, bool, std::less<>> own_sellable_items;
  // A caller may hand in its own map of verdicts. It is used by reference, so the verdicts found
  // here stay in it for the next order hydrated with the same map.
  auto& sellable_items = known.SellableItems ? *known.SellableItems : own_sellable_items;
  std::int64_t subtotal = 0;
  for (OrderLine& line : order.Lines) {
    // Cleared on voided lines too, so a problem code seen after hydration always comes from this
    // pass.
    line.ProblemCode.clear();
    // Lines that are not active stay in the list but get no verdict and add nothing to the
    // subtotal.
    if (line.Status != kLineActive) continue;
    // Within the loop, known is the position in the verdict map and hides the parameter of the
    // same name.
    auto known = sellable_items.find(line.MenuItemID);
    if (known == sellable_items.end()) {
      // Reached once per item: three lines selling the same item cost one menu read, and a verdict
      // of not sold is remembered as well.
      NORVA_TRY(bool sellable, reads::Sellable(ctx, *repo_, line));
      known = sellable_items.emplace(line.MenuItemID, sellable).first;
    }
    // The mark does not take the line out of the sum; an excluded line still counts towards the
    // subtotal below.
    if (!known->second) line.ProblemCode = kProblemExcludedItem;
    // Adds with a check, as 500 and 700 give 1200. A sum beyond the 64-bit range fails the
    // hydration, since plain signed overflow is undefined behaviour in C++.
    if (__builtin_add_overflow(subtotal, line.TotalPrice, &subtotal)) {
      return Fail(kErrInvalidDomainOperation, "line total overflow");
    }
  }
  // The store keeps no totals; priced totals come from the pricing service.
  order.Subtotal = subtotal;
  order.DiscountTotal = 0;
  order.SurchargeTotal = 0;
  order.TaxTotal = 0;
  // With discount, surcharge and tax at zero the total is the plain sum of the active lines, not a
  // priced amount.
  order.Total = subtotal;
  if (known.Check) {
    order.Check = std::move(*known.Check);
  } else {
    // An order with no check keeps this field empty; the payment draft below follows the same
    // rule.
    NORVA_TRY(order.Check, reads::Optional(repo_->GetCheckByOrder(ctx, order.ID)));
  }
  if (known.PaymentDraftState) {
    order.PaymentDraftState = std::move(*known.PaymentDraftState);
  } else {
    NORVA_TRY(order.PaymentDraftState, reads::Optional(repo_->GetOrderPaymentDraftState(ctx, order.ID)));
  }
  return order;
}

// Plain hydration for callers inside the program: it checks no operator session and writes no
// audit record.
Result<Order> Service::HydrateOrder(const Context& ctx, std::string_view order_id) {
  return hydrateOrder(ctx, order_id);
}

Result<Order> Service::GetOrder(const Context& ctx, std::string_view order_id) { return hydrateOrder(ctx, order_id); }

// Every exit after the request is traced also records an outcome. The session is checked first,
// then the order is read, and only then can its restaurant be compared with the operator's.
Result<Order> Service::GetOrderAsOperator(const Context& ctx, std::string_view order_id, shared::CommandMeta meta) {
  using namespace domainerror;
  shared::NormalizeDeviceMeta(meta);
  const shared::Audit audit = orderAudit("order.read", "read", meta, order_id);
  shared::AuditTrace(ctx, audit, "order read requested");
  // The result has two layers: an error means the session was refused, while a success may still
  // hold no operator. Both must be tested before the employee is used.
  auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "order read denied", op);
    return Fail(op.error());
  }
  // The read answers for the operator's own restaurant only, so an operator is needed.
  if (!*op) {
    Error refused = Wrap(kErrInvalidDomainOperation, "operator session is required");
    // The audit takes a copy of the error, because the next line moves the original into the
    // result.
    shared::AuditOutcome(ctx, audit, "order read denied", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  Result<Order> order = hydrateOrder(ctx, order_id);
  // The restaurant is known only once the order is read. A mismatch replaces the order with an
  // error, so it leaves through the same audited branch as a failed read and none of the order's
  // data is returned.
  if (order && order->RestaurantID != (*op)->Employee.RestaurantID) {
    order = Fail(kErrForbidden, "order is outside operator restaurant");
  }
  if (!order) {
    shared::AuditOutcome(ctx, audit, "order read completed", order);
    return order;
  }
  // Runs after the restaurant check, on an order that will be returned and with an operator known
  // to be present.
  setGuestTransferAccess(ctx, *order, *op);
  shared::AuditOutcome(ctx, audit, "order read completed", order,
                       {{"order_status", order->Status},
                        {"line_count", static_cast<std::int64_t>(order->Lines.size())}});
  return order;
}

Result<Order> Service::GetCurrentOrderByTable(const Context& ctx, std::string_view device_id,
                                              std::string_view table_id) {
  using namespace domainerror;
  const std::string_view device = TrimSpace(device_id);
  const std::string_view table = TrimSpace(table_id);
  // Both ids are needed for the lookup and are tested after trimming, so an id made of spaces is
  // refused as missing.
  if (device.empty() || table.empty()) return Fail(kErrInvalidDomainOperation, "device_id and table_id are required");
  NORVA_TRY(Order order, repo_->GetActiveOrderByDeviceAndTable(ctx, device, table));
  // Only the id is passed on, so hydration reads the order's row itself.
  return hydrateOrder(ctx, order.ID);
}

Result<Order> Service::GetCurrentOrderByTableAsOperator(const Context& ctx, std::string_view table_id,
                                                        shared::CommandMeta meta) {
  shared::NormalizeDeviceMeta(meta);
  // Not const, unlike in the other reads: the order is unknown until the table lookup succeeds,
  // and its id is added then.
  shared::Audit audit = orderAudit("order.read_by_table", "read", meta);
  // The table id goes into the audit masked, and the same attributes accompany each record of this
  // read.
  const std::vector<logging::Attr> attrs{{"table_id", logging::MaskID(table_id)}};
  shared::AuditTrace(ctx, audit, "order read by table requested", attrs);
  auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "order read by table denied", op, attrs);
    return Fail(op.error());
  }
  // The device comes from the caller's metadata, so an operator reads the table's order as held by
  // that device.
  Result<Order> order = GetCurrentOrderByTable(ctx, meta.DeviceID, table_id);
  if (order) {
    setGuestTransferAccess(ctx, *order, *op);
    audit.DataObjectID = order->ID;
  }
  // Records failure and success alike; a table without an active order ends here as an error.
  shared::AuditOutcome(ctx, audit, "order read by table completed", order, attrs);
  return order;
}

// Hydrates the listed orders one by one and keeps their order. The first failure ends the whole
// list, so callers get every order or an error. The failure is audited here, and callers must not
// record it a second time.
Result<std::vector<Order>> Service::hydrateList(const Context& ctx, std::vector<Order> orders, shared::Audit audit,
                                                std::string_view failed_message,
                                                const std::vector<logging::Attr>& attrs) {
  std::vector<Order> hydrated;
  hydrated.reserve(orders.size());
  for (Order& listed : orders) {
    // The list read each order's whole row: hydration goes on from it.
    const std::string id = listed.ID;
    // The id was copied out first because the row is moved away here, and the failure branch still
    // needs it.
    Result<Order> order = hydrateOrder(ctx, id, KnownOrderParts{.Row = std::move(listed)});
    if (!order) {
      // The audit is a by-value parameter, so naming the failing order does not alter the caller's
      // record.
      audit.DataObjectID = id;
      shared::AuditOutcome(ctx, audit, failed_message, order, attrs);
      return Fail(order.error());
    }
    hydrated.push_back(std::move(*order));
  }
  return hydrated;
}

// Common path of the floor plan and section lists. Both share the message texts, so the action
// name and the attribute key are what tell them apart in the audit.
Result<std::vector<Order>> Service::listActiveOrdersByFloorScope(const Context& ctx, std::string_view scope_id,
                                                                 bool by_section, shared::CommandMeta meta) {
  using namespace domainerror;
  shared::NormalizeDeviceMeta(meta);
  // Refused before the audit record is built, so a blank scope leaves no trace there.
  if (TrimSpace(scope_id).empty()) return Fail(kErrInvalidDomainOperation, "floor_plan_id is required");
  const shared::Audit audit =
      orderAudit(by_section ? "order.list_active_by_section" : "order.list_active_by_floor_plan", "read", meta);
  std::vector<logging::Attr> attrs{{by_section ? "section_id" : "floor_plan_id", logging::MaskID(scope_id)}};
  shared::AuditTrace(ctx, audit, "active orders by floor_plan requested", attrs);
  // The section list names pos.floor.view in addition to pos.order.view.
  auto op = by_section ? shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.view", "pos.floor.view")
                       : shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "active orders by floor_plan denied", op, attrs);
    return Fail(op.error());
  }
  // Without an operator there is no restaurant to limit the list to, so the read refuses instead
  // of listing more widely.
  if (!*op) return Fail(Error(kErrForbidden));
  const std::string& restaurant_id = (*op)->Employee.RestaurantID;

  if (by_section) {
    NORVA_TRY(std::vector<topology::RestaurantSection> sections, repo_->ListRestaurantSections(ctx, restaurant_id));
    // The section must be among those of the operator's restaurant, active, not the default one
    // and in hall mode. An unknown section and one that fails a condition get the same bare
    // forbidden error, which does not say which of them it was.
    const bool hall = std::any_of(sections.begin(), sections.end(), [&](const topology::RestaurantSection& s) {
      return s.ID == scope_id && s.IsActive && !s.IsDefault && s.Mode == reads::kHallSection;
    });
    if (!hall) return Fail(Error(kErrForbidden));
  }
  auto listed = by_section ? repo_->ListActiveOrdersByRestaurantAndSection(ctx, restaurant_id, scope_id)
                           : repo_->ListActiveOrdersByRestaurantAndFloorPlan(ctx, restaurant_id, scope_id);
  if (!listed) {
    shared::AuditOutcome(ctx, audit, "active orders by floor_plan read failed", listed, attrs);
    return Fail(listed.error());
  }
  // The macro only passes the error on, since hydrateList has already recorded it.
  NORVA_TRY(std::vector<Order> orders,
            hydrateList(ctx, std::move(*listed), audit, "active orders by floor_plan read failed", attrs));
  // Added after hydration, so only the success record carries the count.
  attrs.push_back({"order_count", static_cast<std::int64_t>(orders.size())});
  shared::AuditSuccess(ctx, audit, "active orders by floor_plan read completed", attrs);
  return orders;
}

Result<std::vector<Order>> Service::ListActiveOrdersByFloorPlanAsOperator(const Context& ctx,
                                                                          std::string_view floor_plan_id,
                                                                          shared::CommandMeta meta) {
  return listActiveOrdersByFloorScope(ctx, floor_plan_id, false, std::move(meta));
}

Result<std::vector<Order>> Service::ListActiveOrdersBySectionAsOperator(const Context& ctx,
                                                                        std::string_view section_id,
                                                                        shared::CommandMeta meta) {
  return listActiveOrdersByFloorScope(ctx, section_id, true, std::move(meta));
}

// Goes from the device to its open cash session, from there to the sales point, and uses that
// point's default table to find the active direct orders of the operator's restaurant on this
// device.
Result<std::vector<Order>> Service::ListActiveOrdersForCurrentSalesPointAsOperator(const Context& ctx,
                                                                                   shared::CommandMeta meta) {
  using namespace domainerror;
  shared::NormalizeDeviceMeta(meta);
  const shared::Audit audit = orderAudit("order.list_active_by_sales_point", "read", meta);
  shared::AuditTrace(ctx, audit, "active orders by sales point requested");
  auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "active orders by sales point denied", op);
    return Fail(op.error());
  }
  if (!*op) return Fail(Error(kErrForbidden));
  constexpr std::string_view kFailed = "active orders by sales point read failed";
  auto cash_session = repo_->GetOpenCashSessionByDevice(ctx, meta.DeviceID);
  if (!cash_session) {
    // A device without an open cash session has no current sales point, so the answer is an empty
    // list and not an error.
    if (Is(cash_session.error(), kErrNotFound)) return std::vector<Order>{};
    shared::AuditOutcome(ctx, audit, kFailed, cash_session);
    return Fail(cash_session.error());
  }
  // The lambda keeps an early return of the macro inside it, so a failed sales point read and a
  // failed list read both reach the one audited branch below.
  auto listed = [&]() -> Result<std::vector<Order>> {
    NORVA_TRY(topology::SalesPoint sales_point, repo_->GetSalesPoint(ctx, cash_session->SalesPointID));
    return repo_->ListActiveDirectOrders(ctx, (*op)->Employee.RestaurantID, meta.DeviceID,
                                         sales_point.DefaultTableID);
  }();
  if (!listed) {
    shared::AuditOutcome(ctx, audit, kFailed, listed);
    return Fail(listed.error());
  }
  NORVA_TRY(std::vector<Order> orders, hydrateList(ctx, std::move(*listed), audit, kFailed, {}));
  shared::AuditSuccess(ctx, audit, "active orders by sales point read completed",
                       {{"order_count", static_cast<std::int64_t>(orders.size())}});
  return orders;
}

}  // namespace norva::order::app
