#pragma once
// The order service: every command that opens, changes, closes or deletes an order, and the operator
// reads of orders. Each write command runs in one transaction that refuses a command id already
// seen, checks the operator session and permission, applies the change and appends its outbox
// events. Opening a dine-in or direct-sale order (CreateOrder) freezes the menu and tax context of
// the node on the order, within the restaurant's open-order limits.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/app/manager_pin.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/sales/order/app/guest_commands.h"
#include "backend/sales/order/app/context_capture.h"
#include "backend/sales/order/app/ports.h"
#include "backend/sales/order/app/repository.h"
#include "backend/sales/order/app/system_delivery.h"
#include "backend/sales/order/domain/line_modifiers.h"
#include "backend/sales/order/domain/order.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::order::app {

// Opens a dine-in order on a table, or a direct sale (no table) on the default table of the sales
// point of the device's open cash session. The table name is accepted and not used: the order takes
// the table's own name.
struct CreateOrderCommand : shared::CommandMeta {
  std::string RestaurantID;  // when given, the restaurant of the operator's shift
  std::string ShiftID;       // when given, the shift to open the order in
  std::string TableID;
  std::string TableName;
  std::int64_t GuestCount = 0;
  std::string FulfillmentMode;  // blank or "dine_in"
};
NORVA_JSON_RECORD(CreateOrderCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (RestaurantID, "restaurant_id"), (ShiftID, "shift_id"),
                  (TableID, "table_id"), (TableName, "table_name"), (GuestCount, "guest_count"),
                  (FulfillmentMode, "fulfillment_mode", kOmitEmpty));

// Puts a quantity of a menu item, with its modifier selection, on an open order (the path's order id).
struct AddOrderLineCommand : shared::CommandMeta {
  std::string OrderID;
  std::string MenuItemID;
  std::int64_t Quantity = 0;
  std::vector<SelectedModifierCommand> SelectedModifiers;
};
NORVA_JSON_RECORD(AddOrderLineCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (MenuItemID, "menu_item_id"),
                  (Quantity, "quantity"), (SelectedModifiers, "selected_modifiers", kOmitEmpty));

// The commands that change a line already on an open order (the path's order and line ids).
struct ChangeOrderLineQuantityCommand : shared::CommandMeta {
  std::string OrderID;
  std::string LineID;
  std::int64_t Quantity = 0;
};
NORVA_JSON_RECORD(ChangeOrderLineQuantityCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (LineID, "line_id"),
                  (Quantity, "quantity"));
struct UpdateOrderLineModifiersCommand : shared::CommandMeta {
  std::string OrderID;
  std::string LineID;
  std::vector<SelectedModifierCommand> SelectedModifiers;
};
NORVA_JSON_RECORD(UpdateOrderLineModifiersCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (LineID, "line_id"),
                  (SelectedModifiers, "selected_modifiers", kOmitEmpty));
struct VoidOrderLineCommand : shared::CommandMeta {
  std::string OrderID;
  std::string LineID;
  std::string Reason;
};
NORVA_JSON_RECORD(VoidOrderLineCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (LineID, "line_id"),
                  (Reason, "reason", kOmitEmpty));
struct UpdateOrderLineDetailsCommand : shared::CommandMeta {
  std::string OrderID;
  std::string LineID;
  std::string Course;   // blank clears it
  std::string Comment;  // blank clears it
};
NORVA_JSON_RECORD(UpdateOrderLineDetailsCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (LineID, "line_id"),
                  (Course, "course", kOmitEmpty), (Comment, "comment", kOmitEmpty));

// The payload of "ReopenedOrderLineWrittenOff": the goods of a voided line of a reopened order leave
// the restaurant's default warehouse.
struct ReopenedOrderLineWriteOff {
  std::string WriteOffID;
  std::string RestaurantID;
  std::string WarehouseID;
  std::string ReopenedOrderID;
  std::string OrderLineID;
  std::string CatalogItemID;
  std::string Quantity;  // decimal text
  std::string UnitCode;
  std::string Reason;
  std::string ReasonCode;
  std::string BusinessDateLocal;
  std::string ReversalOperationID;
  std::string ReversedFromOrderID;
  std::string WrittenOffAt;  // RFC 3339
};
NORVA_JSON_RECORD(ReopenedOrderLineWriteOff, (WriteOffID, "write_off_id"), (RestaurantID, "restaurant_id"),
                  (WarehouseID, "warehouse_id"), (ReopenedOrderID, "reopened_order_id"),
                  (OrderLineID, "order_line_id"), (CatalogItemID, "catalog_item_id"), (Quantity, "quantity"),
                  (UnitCode, "unit_code"), (Reason, "reason"), (ReasonCode, "reason_code"),
                  (BusinessDateLocal, "business_date_local"), (ReversalOperationID, "reversal_operation_id"),
                  (ReversedFromOrderID, "reversed_from_order_id"), (WrittenOffAt, "written_off_at"));

// Closes an open order whose check is fully paid (the path's order id).
struct CloseOrderCommand : shared::CommandMeta {
  std::string OrderID;
};
NORVA_JSON_RECORD(CloseOrderCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"));

// Cancels an open or locked sale order without a final check under a manager's PIN; the PIN is never
// stored or logged, the reason is stored trimmed.
struct DeleteOpenOrderCommand : shared::CommandMeta {
  std::string OrderID;
  std::string ManagerPIN;
  std::string Reason;
};
NORVA_JSON_RECORD(DeleteOpenOrderCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (ManagerPIN, "manager_pin"),
                  (Reason, "reason"));

// The menu refresh of an open order: what replacing its frozen menu by the current one would change,
// and the replacement itself.
struct OrderMenuRefreshCommand : shared::CommandMeta {
  std::string OrderID;
};
NORVA_JSON_RECORD(OrderMenuRefreshCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"));
using DryRunOrderMenuRefreshCommand = OrderMenuRefreshCommand;
using ApplyOrderMenuRefreshCommand = OrderMenuRefreshCommand;

// One item the refresh changes: "added" (new price), "price_changed" (both prices), "deactivated" or
// "removed" (no prices).
struct MenuRefreshItemChange {
  std::string MenuItemID;
  std::string Name;
  std::string Change;
  std::optional<std::int64_t> OldPrice;
  std::optional<std::int64_t> NewPrice;
};
NORVA_JSON_RECORD(MenuRefreshItemChange, (MenuItemID, "menu_item_id"), (Name, "name"), (Change, "change"),
                  (OldPrice, "old_price", kOmitEmpty), (NewPrice, "new_price", kOmitEmpty));
// An active line whose item the current menu no longer sells; it blocks the refresh until voided.
struct MenuRefreshConflictLine {
  std::string OrderLineID;
  std::string MenuItemID;
  std::string Name;
  std::string Reason;  // "excluded_item"
};
NORVA_JSON_RECORD(MenuRefreshConflictLine, (OrderLineID, "order_line_id"), (MenuItemID, "menu_item_id"),
                  (Name, "name"), (Reason, "reason"));
struct MenuRefreshDiff {
  std::string OrderID;
  std::vector<MenuRefreshItemChange> Changes;
  std::vector<MenuRefreshConflictLine> Conflicts;
  bool CanApply = false;
};
NORVA_JSON_RECORD(MenuRefreshDiff, (OrderID, "order_id"), (Changes, "changes"), (Conflicts, "conflicts"),
                  (CanApply, "can_apply"));

// The service's own collaborators besides the usual four.
struct ServiceSettings {
  // Kitchen print jobs; empty until the print queue is built.
  std::shared_ptr<KitchenPrinter> Prints;
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions, ServiceSettings settings);

  // Attach a port; done once at start-up, before the service is called.
  Service& WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink);
  // The manager-PIN search every manager-approved order action shares; without it a delete is refused.
  Service& WithManagerPins(std::shared_ptr<auth::app::ManagerPinApprover> approver);
  void SetGuestProfileResolver(std::shared_ptr<GuestProfileResolver> resolver);

  // The new order, "open" with version 1 and its guest 1 ("pos.order.create"). Written in one
  // transaction with its "OrderCreated" event; a refusal leaves nothing behind.
  Result<Order> CreateOrder(const Context& ctx, CreateOrderCommand cmd);

  // A line of the item priced from the order's frozen menu and taxes ("pos.order.add_line"): a new
  // line with its modifiers, its kitchen ticket and, when the restaurant prints on add, a kitchen print
  // job, with "OrderLineAdded"; or, when an identical active line the kitchen has not taken exists,
  // that line with the quantity added, with "OrderLineQuantityChanged". The live menu, the catalog and
  // the stop list decide only whether the item may be sold now. A refusal leaves nothing behind.
  Result<OrderLine> AddOrderLine(const Context& ctx, AddOrderLineCommand cmd);

  // Changes of an active line of an open order of the command's own device. A new quantity
  // ("pos.order.change_quantity"; a raise is judged by the stop list) and new modifiers (priced from
  // the frozen menu, "pos.order.change_quantity") keep the unit price; a void ("pos.order.void_line")
  // takes the line off the bill, and on a reopened order writes the goods off; details
  // ("pos.order.change_quantity") set the course and comment of the line and its kitchen tickets. Each
  // writes its event in the same transaction; a refusal leaves nothing behind.
  Result<OrderLine> ChangeOrderLineQuantity(const Context& ctx, ChangeOrderLineQuantityCommand cmd);
  Result<OrderLine> UpdateOrderLineModifiers(const Context& ctx, UpdateOrderLineModifiersCommand cmd);
  Result<OrderLine> VoidOrderLine(const Context& ctx, VoidOrderLineCommand cmd);
  Result<OrderLine> UpdateOrderLineDetails(const Context& ctx, UpdateOrderLineDetailsCommand cmd);

  // The order as every caller reads it: all its lines (each active line whose live menu item can no
  // longer be sold marked "excluded_item"), its guests, the subtotal and total of its active lines,
  // and its check and payment drafts when it has them. No session is checked; a store error fails the
  // whole read.
  Result<Order> HydrateOrder(const Context& ctx, std::string_view order_id);
  Result<Order> GetOrder(const Context& ctx, std::string_view order_id);

  // The operator reads ("pos.order.view"): one order of the operator's restaurant; the newest open or
  // locked order of the command's device on a table; the open and locked orders of the operator's
  // restaurant on a floor plan or in a hall section (which also needs "pos.floor.view"), or on the
  // default table of the sales point of the device's open cash session (none without one).
  Result<Order> GetOrderAsOperator(const Context& ctx, std::string_view order_id, shared::CommandMeta meta);
  Result<Order> GetCurrentOrderByTable(const Context& ctx, std::string_view device_id, std::string_view table_id);
  Result<Order> GetCurrentOrderByTableAsOperator(const Context& ctx, std::string_view table_id,
                                                 shared::CommandMeta meta);
  Result<std::vector<Order>> ListActiveOrdersByFloorPlanAsOperator(const Context& ctx, std::string_view floor_plan_id,
                                                                   shared::CommandMeta meta);
  Result<std::vector<Order>> ListActiveOrdersBySectionAsOperator(const Context& ctx, std::string_view section_id,
                                                                 shared::CommandMeta meta);
  Result<std::vector<Order>> listActiveOrdersByFloorScope(const Context& ctx, std::string_view scope_id,
                                                          bool by_section, shared::CommandMeta meta);
  Result<std::vector<Order>> ListActiveOrdersForCurrentSalesPointAsOperator(const Context& ctx,
                                                                            shared::CommandMeta meta);

  // Closes an open order of the operator's restaurant whose check is paid in full ("pos.order.close"),
  // with "OrderClosed".
  Result<Order> CloseOrder(const Context& ctx, shared::CommandMeta meta, std::string_view order_id);
  // Cancels an open or locked sale order of the command's device and the operator's restaurant
  // ("pos.order.view") under the PIN of a manager whose role holds "pos.order.delete": its issued
  // precheck is cancelled first, its active lines voided (a reopened order's goods written off), its
  // kitchen tickets and their pending kitchen prints cancelled, and one manager override audit row
  // written, with their events and "OrderCancelled". The PIN search counts against the device's and
  // the peer address's budgets before the transaction; a refusal leaves nothing behind.
  Result<Order> DeleteOpenOrder(const Context& ctx, DeleteOpenOrderCommand cmd);

  // What replacing the order's frozen menu by the current one would change ("pos.order.menu_refresh");
  // writes nothing. The apply replaces the order's menu and tax context and their revisions, carrying
  // over the tax profiles active lines still use, with "OrderMenuContextRefreshed"; existing lines keep
  // their prices. Both are refused unless the restaurant allows live refresh and the order is open;
  // the apply also while an active line's item is excluded from the current menu.
  Result<MenuRefreshDiff> DryRunOrderMenuRefresh(const Context& ctx, shared::CommandMeta meta,
                                                 std::string_view order_id);
  Result<Order> ApplyOrderMenuRefresh(const Context& ctx, shared::CommandMeta meta, std::string_view order_id);

  // The POS behaviour settings of the operator's restaurant as stored, or the defaults without a row
  // ("pos.order.view"); a check that yields no operator is the bare forbidden error. Nothing is logged.
  Result<reference::POSBehaviorSettings> GetPOSBehaviorSettingsAsOperator(const Context& ctx,
                                                                          shared::CommandMeta meta);

  // Orders III: guests and the guest transfer.
  // Guests of an open order of the command's device without an active precheck, not a settlement
  // order ("pos.order.add_line"): a new guest numbered after the highest (at most 50; a delivery or
  // pickup order keeps its one recipient), a guest's profile or label, a line's guest. A command that
  // names a profile needs the guest profile resolver ("guests plugin is not attached" otherwise).
  Result<OrderGuest> AddOrderGuest(const Context& ctx, AddOrderGuestCommand cmd);
  Result<OrderGuest> SetOrderGuestProfile(const Context& ctx, SetOrderGuestProfileCommand cmd);
  Result<OrderLine> AssignOrderLineGuest(const Context& ctx, AssignOrderLineGuestCommand cmd);
  // One guest of an open or locked sale order with that guest's lines into a new "guest_settlement"
  // order ("pos.guests.transfer"): the preview writes nothing; the execution needs the previewed
  // version and hash, refuses while a payment is under way, and replays a command id already executed.
  Result<GuestTransferPreview> PreviewGuestTransfer(const Context& ctx, PreviewGuestTransferCommand cmd);
  Result<GuestTransferResult> TransferGuestForPayment(const Context& ctx, TransferGuestForPaymentCommand cmd);

  // Delivery orders. None of these checks an operator session: the delivery service's own command
  // does, in whose transaction they run.
  // An empty "delivery" or "pickup" order (the mode exactly so) of the restaurant on the metadata's
  // node, with its frozen context, guest 1, "OrderCreated" and, for delivery, the automatic delivery
  // fee; no command-id check and no audit line.
  Result<Order> OpenFulfillmentOrder(const Context& ctx, OpenFulfillmentOrderInput input);
  // An integration's order in one step: every line of an item of the integration's menu source that
  // may be sold now, at the approved prices, its ready time admitted against the restaurant's
  // schedule, the marketplace snapshot frozen on it, the delivery fee for delivery, and its creation
  // record, with "OrderCreated" and one "OrderLineAdded" per line. The same command again replays the
  // order it created; its keys with another payload are refused. Joins the transaction in the context;
  // under the trial-write mark no audit line is written.
  Result<SystemDeliveryOrderResult> CreateSystemDeliveryOrder(const Context& ctx, CreateSystemDeliveryOrderCommand cmd);
  // The provider's changes of an open integration order of the node without an active precheck, inside
  // the caller's transaction (refused without one); ids as given, no audit line, no command-id check.
  // Voids ("OrderLineVoided") before additions ("OrderLineAdded"); the added lines in order.
  Result<std::vector<OrderLine>> ChangeSystemDeliveryBasketLines(const Context& ctx, std::string_view order_id,
                                                                 std::string_view node_device_id,
                                                                 std::string_view command_id,
                                                                 std::string_view integration_id,
                                                                 const std::vector<SystemDeliveryOrderLine>& add,
                                                                 const std::vector<std::string>& void_line_ids);
  // New approved prices ("OrderLinePriceChanged"; a change that repeats the current prices writes
  // nothing) and new quantities ("OrderLineQuantityChanged"; a raise is judged by the stop list).
  Status ChangeSystemDeliveryLinePrices(const Context& ctx, std::string_view order_id, std::string_view node_device_id,
                                        std::string_view command_id,
                                        const std::vector<SystemDeliveryPriceChange>& changes);
  Status ChangeSystemDeliveryQuantities(const Context& ctx, std::string_view order_id, std::string_view node_device_id,
                                        std::string_view command_id,
                                        const std::vector<SystemDeliveryQuantityChange>& changes);

 private:
  // The new delivery or pickup order of the node before it is stored: open, guest count 1, no shift
  // or table, the restaurant's currency and the captured context, opened at the time.
  Order newFulfillmentOrder(CapturedContext captured, std::string_view node_device_id,
                            const reference::Restaurant& restaurant, std::string_view mode, Time now);
  // The restaurant's automatic delivery fee as a surcharge of the order with that source id, when its
  // settings switch it on; the policy must be a usable published "named_basis" surcharge.
  Status createDeliveryAutoFeeWithSource(const Context& ctx, const Order& order, std::string_view source_id, Time at);
  // One line of an integration order from its frozen context, checked against the live menu, the
  // stop list and the catalog, at the approved prices when given; inserted with its modifiers, no
  // kitchen ticket.
  Result<OrderLine> createSystemDeliveryLine(const Context& ctx, const Order& order, std::string_view integration_id,
                                             Time at, std::string_view menu_item_id, std::int64_t quantity,
                                             const std::vector<SelectedModifierCommand>& selected,
                                             const std::optional<ApprovedLinePrice>& approved);
  // The result of an earlier creation of the same command.
  Result<SystemDeliveryOrderResult> replaySystemDeliveryOrder(const Context& ctx, const SystemOrderCreation& creation,
                                                              const CreateSystemDeliveryOrderCommand& cmd,
                                                              std::string_view payload_hash);
  // The entry checks of the provider's changes: the order and the metadata of its events.
  struct SystemDeliveryTarget {
    order::Order Order;
    shared::CommandMeta Meta;
    Time Now{};
  };
  Result<SystemDeliveryTarget> systemDeliveryChangeTarget(const Context& ctx, std::string_view order_id,
                                                          std::string_view node_device_id,
                                                          std::string_view command_id);

  // The restaurant's POS behaviour settings, refused when their open-order limit is outside 1 to 5.
  Result<reference::POSBehaviorSettings> openOrderLimits(const Context& ctx, std::string_view restaurant_id);
  // A table order within the limits: one per table unless several are allowed, and never more than
  // the limit on the table.
  Status ensureTableOrderPolicy(const Context& ctx, std::string_view restaurant_id, std::string_view table_id);
  // A direct sale within the limit of the device's orders on its default table.
  Status ensureDirectOrderPolicy(const Context& ctx, std::string_view restaurant_id, std::string_view device_id,
                                 std::string_view table_id);
  // The audit identity of a line command: operation "edge.order", data object "order_line".
  static shared::Audit lineAudit(std::string_view action, const shared::CommandMeta& meta,
                                 std::string_view line_id = {});
  // Refuses line changes of an order a delivery integration created; they change by amendments.
  Status ensureOperatorEditableComposition(const Context& ctx, std::string_view order_id);
  // The first active line of the item with the same selection, no line discount and a kitchen ticket
  // still "new" (or none), with the quantity added and its ticket following; none when no line
  // qualifies.
  Result<std::optional<OrderLine>> mergeIntoExistingLine(const Context& ctx, const Order& order,
                                                         const menu::MenuItem& item,
                                                         const std::vector<LineModifier>& selection,
                                                         std::int64_t quantity, Time now);
  // One event of the order, with the order's restaurant and shift: aggregate "Order" and the order's id
  // unless another aggregate is named.
  Status writeOrderEvent(const Context& ctx, const Order& order, const shared::CommandMeta& meta,
                         std::string_view event_type, RawJSON payload, std::string_view aggregate_type = "Order",
                         std::string_view aggregate_id = {});
  // An event of the order that carries an order record (the order itself or another one): its JSON form
  // with the frozen contexts, or the lean form when the envelope would pass the sync exchange's bound.
  Status writeOrderEvent(const Context& ctx, const Order& order, const shared::CommandMeta& meta,
                         std::string_view event_type, OrderEventPayload payload);
  // The line's event, then the manual-order snapshot of a delivery or pickup order.
  Status writeLineOutboxAndManualSnapshot(const Context& ctx, const Order& order, Time now,
                                          std::string_view event_type, const shared::CommandMeta& meta,
                                          const OrderLine& line);
  Status writeManualSnapshot(const Context& ctx, const Order& order, Time now, const shared::CommandMeta& meta);
  // The order as stored, when the command's device opened it and it is open and not a settlement
  // order.
  Result<Order> ensureEditableOrder(const Context& ctx, std::string_view order_id, std::string_view device_id);
  // Refuses a change of an order that has an issued precheck ("cannot change order with active
  // precheck"); other read errors pass.
  Status ensureNoActivePrecheck(const Context& ctx, std::string_view order_id);
  // The common frame of the line changes inside their transaction: the checks of the order and its
  // active line, then the command's own step, which gets the order and the line.
  using LineChange = std::function<Result<OrderLine>(const Context&, const Order&, OrderLine&)>;
  Result<OrderLine> changeActiveLine(const Context& ctx, const shared::CommandMeta& meta, std::string_view order_id,
                                     std::string_view line_id, std::string_view permission,
                                     std::string_view not_active, const LineChange& change);
  // The inventory write-off of a voided line of a reopened order.
  Result<ReopenedOrderLineWriteOff> reopenedOrderLineWriteOff(const Context& ctx, const Order& order,
                                                              const OrderLine& line, std::string_view reason,
                                                              Time now);
  // What a caller has already read of an order in this same transaction and not changed since,
  // handed to the hydration instead of being read again.
  struct KnownOrderParts {
    // The order's row as a list just read it, frozen documents included: not read a second time.
    std::optional<Order> Row;
    std::optional<std::vector<OrderLine>> Lines;
    // The check and payment-draft state as read (the inner value absent: the order has none).
    std::optional<std::optional<checkout::Check>> Check;
    std::optional<std::optional<checkout::OrderPaymentDraftState>> PaymentDraftState;
    // The menu's verdict per menu item, shared by the hydrations of one command.
    std::map<std::string, bool, std::less<>>* SellableItems = nullptr;
  };
  // The hydration of every read.
  Result<Order> hydrateOrder(const Context& ctx, std::string_view order_id);
  Result<Order> hydrateOrder(const Context& ctx, std::string_view order_id, KnownOrderParts known);
  // The audit identity of an order command or read: operation "edge.order", data object "order".
  static shared::Audit orderAudit(std::string_view action, std::string_view direction,
                                  const shared::CommandMeta& meta, std::string_view order_id = {});
  // Whether the reading operator may transfer a guest of the order: the operator holds
  // "pos.guests.transfer" and the order may be a transfer source on the session's node device.
  void setGuestTransferAccess(const Context& ctx, Order& order, const std::optional<shared::OperatorContext>& op);
  // Hydrates each listed order; the first failure ends the list, logged with that order's id.
  Result<std::vector<Order>> hydrateList(const Context& ctx, std::vector<Order> orders, shared::Audit audit,
                                         std::string_view failed_message, const std::vector<logging::Attr>& attrs);
  // The employee of the order's restaurant whose PIN approves the delete (prepared before the
  // transaction).
  Result<staff::Employee> resolveOrderDeleteApprover(const Context& ctx, auth::app::ManagerPinCheck& check,
                                                     std::string_view restaurant_id, Time now);
  // Refuses a refresh of a settlement order, of a restaurant that does not allow it, or of an order
  // that is not open.
  Status ensureMenuRefreshAllowed(const Context& ctx, const Order& order);
  // The common start and checks of both refresh operations up to the hydrated order.
  Result<Order> menuRefreshOrder(const Context& ctx, const shared::CommandMeta& meta, std::string_view order_id);
  // Guest 1 of a new order: anonymous, without label; no event of its own.
  Status createDefaultOrderGuest(const Context& ctx, std::string_view order_id, Time at);

  // Orders III: guests and the guest transfer.
  // The profile as an order guest takes it, resolved before any transaction opens; none for a blank id.
  Result<std::optional<GuestProfileSnapshot>> resolveGuestProfile(const Context& ctx, std::string_view profile_id);
  // The order whose guests may change, after the operator check with "pos.order.add_line".
  Result<Order> ensureGuestEditableOrder(const Context& ctx, std::string_view order_id,
                                         const shared::CommandMeta& meta);
  // The order as a transfer source for the operator on the device.
  Result<Order> guestTransferSource(const Context& ctx, std::string_view order_id,
                                    const std::optional<shared::OperatorContext>& op, std::string_view device_id);
  // What the payment check read of the order: it has no check and no recorded payment.
  struct PaymentState {
    std::optional<checkout::Precheck> ActivePrecheck;
    std::optional<checkout::OrderPaymentDraftState> PaymentDraftState;
  };
  Result<PaymentState> ensureNoPaymentInProgress(const Context& ctx, std::string_view order_id);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
  std::shared_ptr<KitchenPrinter> prints_;
  std::shared_ptr<GuestProfileResolver> guests_;
  std::shared_ptr<ManualOrderProjectionSink> manual_order_projection_;
  std::shared_ptr<auth::app::ManagerPinApprover> manager_pins_;
};

// sessions: the policy of the operator-session check of every operator operation.
std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions,
                                    ServiceSettings settings = {});

}  // namespace norva::order::app
