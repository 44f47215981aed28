#pragma once
// What the order service reads and writes, narrowed to its own calls. The composite repository
// implements it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cash/domain/cash_session.h"
#include "backend/catalog/domain/catalog.h"
#include "backend/inventory/domain/inventory.h"
#include "backend/kitchen/domain/kitchen.h"
#include "backend/recipe/domain/recipe.h"
#include "backend/sales/checkout/domain/check.h"
#include "backend/sales/checkout/domain/precheck.h"
#include "backend/staff/domain/manager_override_audit.h"
#include "backend/staff/domain/staff.h"
#include "backend/exchange/domain/master_data.h"
#include "backend/menu/domain/menu.h"
#include "backend/commandkit/repositories.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/sales/order/domain/order.h"
#include "backend/sales/order/domain/guest_transfer.h"
#include "backend/sales/pricing/domain/delivery_settings.h"
#include "backend/staff/domain/shift.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::order::app {

class Repository : public virtual shared::OutboxSet, public virtual shared::OperatorRepository {
 public:
  // The order store.
  virtual Status CreateOrder(const Context& ctx, Order& order) = 0;
  virtual Status CreateOrderGuest(const Context& ctx, const OrderGuest& guest) = 0;
  virtual Result<std::vector<OrderGuest>> ListOrderGuests(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<Order>> ListActiveOrdersByRestaurantAndTable(const Context& ctx,
                                                                          std::string_view restaurant_id,
                                                                          std::string_view table_id) = 0;
  virtual Result<std::vector<Order>> ListActiveDirectOrders(const Context& ctx, std::string_view restaurant_id,
                                                            std::string_view device_id,
                                                            std::string_view table_id) = 0;

  // An order (kErrNotFound when none), all its lines with their modifiers in creation order, and a new
  // line (put on the order's first guest when it names none) and its modifiers; an update of a line's
  // quantity, total, status, snapshots and update time (kErrNotFound when no line has its id).
  virtual Result<Order> GetOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<OrderLine>> ListOrderLines(const Context& ctx, std::string_view order_id) = 0;
  // The order's active lines of one menu item, in creation order, with their modifiers.
  virtual Result<std::vector<OrderLine>> ListActiveOrderLinesByMenuItem(const Context& ctx, std::string_view order_id,
                                                                        std::string_view menu_item_id) = 0;
  virtual Status CreateOrderLine(const Context& ctx, OrderLine& line) = 0;
  virtual Status CreateOrderLineModifier(const Context& ctx, const LineModifier& modifier) = 0;
  virtual Status UpdateOrderLine(const Context& ctx, const OrderLine& line) = 0;
  // A line with its modifiers, the course and comment of a line (kErrNotFound when no line has the id),
  // and the replacement of a line's modifiers.
  virtual Result<OrderLine> GetOrderLine(const Context& ctx, std::string_view line_id) = 0;
  virtual Status UpdateOrderLineDetails(const Context& ctx, const OrderLine& line) = 0;
  virtual Status ReplaceOrderLineModifiers(const Context& ctx, std::string_view line_id,
                                           const std::vector<LineModifier>& modifiers) = 0;
  // The device's newest open or locked order on a table (kErrNotFound when none), and the open and
  // locked orders of a restaurant on a floor plan or in a section, oldest opening first.
  virtual Result<Order> GetActiveOrderByDeviceAndTable(const Context& ctx, std::string_view device_id,
                                                       std::string_view table_id) = 0;
  virtual Result<std::vector<Order>> ListActiveOrdersByRestaurantAndFloorPlan(const Context& ctx,
                                                                              std::string_view restaurant_id,
                                                                              std::string_view floor_plan_id) = 0;
  virtual Result<std::vector<Order>> ListActiveOrdersByRestaurantAndSection(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            std::string_view section_id) = 0;
  // The closing, the cancelling and the menu context of an order as the record carries them.
  virtual Status UpdateOrderClosed(const Context& ctx, const Order& order) = 0;
  virtual Status UpdateOrderCancelled(const Context& ctx, const Order& order) = 0;
  virtual Status UpdateOrderMenuContext(const Context& ctx, const Order& order) = 0;
  // Checkout: the order's issued precheck, its check and its payment drafts (kErrNotFound when none),
  // and a precheck's lifecycle while it is still issued and unpaid.
  virtual Result<checkout::Precheck> GetActivePrecheckByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Status UpdatePrecheckLifecycle(const Context& ctx, const checkout::Precheck& precheck) = 0;
  virtual Result<checkout::Check> GetCheckByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<checkout::OrderPaymentDraftState> GetOrderPaymentDraftState(const Context& ctx,
                                                                            std::string_view order_id) = 0;
  // The ids of the order's kitchen tickets cancelled now (neither served nor cancelled before), and the
  // cancelling of the pending and processing print jobs of those sources.
  virtual Result<std::vector<std::string>> CancelKitchenTicketsByOrderID(const Context& ctx,
                                                                         std::string_view order_id, Time at) = 0;
  virtual Status CancelPendingPrintJobsBySource(const Context& ctx, std::string_view document_type,
                                                const std::vector<std::string>& source_ids, Time now) = 0;
  // The restaurant's employees oldest first, and the manager override audit row of a delete.
  virtual Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                         std::string_view restaurant_id) = 0;
  virtual Status CreateManagerOverrideAudit(const Context& ctx, const staff::ManagerOverrideAudit& audit) = 0;
  // Whether a delivery integration created the order.
  virtual Result<bool> IsSystemDeliveryOrder(const Context& ctx, std::string_view order_id) = 0;
  // Integration orders: the creation record, the earliest creation with the command id or the delivery
  // order id (kErrNotFound when none), and the approved prices of an active line and its modifiers
  // (kErrDomainInvariantViolation unless each row changed).
  virtual Status CreateSystemOrderCreation(const Context& ctx, const SystemOrderCreation& creation) = 0;
  virtual Result<SystemOrderCreation> FindSystemOrderCreation(const Context& ctx, std::string_view command_id,
                                                              std::string_view delivery_order_id) = 0;
  virtual Status UpdateSystemDeliveryLinePrice(const Context& ctx, const OrderLine& line) = 0;
  // A pricing policy, active or not (kErrNotFound when none): the automatic delivery fee's.
  virtual Result<pricing::PricingPolicy> GetPricingPolicy(const Context& ctx, std::string_view policy_id) = 0;
  // The order's discounts and surcharges (the pricing store).
  virtual Result<std::vector<pricing::OrderDiscount>> ListOrderDiscounts(const Context& ctx,
                                                                         std::string_view order_id) = 0;

  // The live menu item and catalog item of a line; kErrNotFound when none.
  virtual Result<menu::MenuItem> GetMenuItem(const Context& ctx, std::string_view menu_item_id) = 0;
  virtual Result<catalog::CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) = 0;
  // Kitchen tickets: a new ticket, the newest ticket of a line (kErrNotFound when none) and the
  // quantity of a line's tickets (kErrNotFound when the line has none).
  virtual Status CreateKitchenTicket(const Context& ctx, const kitchen::Ticket& ticket) = 0;
  virtual Result<kitchen::Ticket> GetKitchenTicketByOrderLineID(const Context& ctx,
                                                                std::string_view order_line_id) = 0;
  virtual Status UpdateKitchenTicketQuantity(const Context& ctx, std::string_view order_line_id,
                                             std::int64_t quantity, std::string_view updated_at) = 0;
  // Course and comment of a line's tickets; a line without a ticket is no error.
  virtual Status UpdateKitchenTicketLineDetails(const Context& ctx, std::string_view order_line_id,
                                                const std::optional<std::string>& course,
                                                const std::optional<std::string>& comment,
                                                std::string_view updated_at) = 0;
  // The restaurant's active default warehouse (kErrNotFound when none).
  virtual Result<inventory::WarehouseReference> GetDefaultWarehouseReference(const Context& ctx,
                                                                            std::string_view restaurant_id) = 0;

  // The local menu, every item oldest first with its modifier groups and their active options.
  virtual Result<std::vector<menu::MenuItem>> ListMenuItems(const Context& ctx) = 0;
  // The tax master data: one read per given id, unknown ids left out, inactive records included.
  virtual Result<std::map<std::string, pricing::TaxProfile>> ListTaxProfilesByIDs(
      const Context& ctx, const std::vector<std::string>& profile_ids) = 0;
  virtual Result<std::map<std::string, std::vector<pricing::TaxRule>>> ListTaxRulesByProfileIDs(
      const Context& ctx, const std::vector<std::string>& profile_ids) = 0;
  // The node's sync state of a master-data stream; kErrNotFound when the node has none.
  virtual Result<exchange::MasterDataSyncState> GetMasterDataSyncState(const Context& ctx,
                                                                       std::string_view node_device_id,
                                                                       std::string_view stream_name) = 0;

  // Whether an item may be sold: the restaurant's stop-list entry of a catalog item that blocks its
  // sale, the item's newest active recipe version and that version's lines (kErrNotFound when none).
  virtual Result<inventory::StopListEntry> GetBlockingStopListEntry(const Context& ctx, std::string_view restaurant_id,
                                                                    std::string_view catalog_item_id) = 0;
  virtual Result<recipe::RecipeVersion> GetActiveRecipeVersionByCatalogItem(const Context& ctx,
                                                                            std::string_view catalog_item_id) = 0;
  virtual Result<std::vector<recipe::RecipeLine>> ListRecipeLines(const Context& ctx, std::string_view version_id) = 0;
  // Where a line's kitchen ticket goes: the catalog item's tags (those the cloud has not deleted) and
  // the restaurant's sections by mode, name and id.
  virtual Result<std::vector<std::string>> ListCatalogItemTagIDs(const Context& ctx,
                                                                 std::string_view catalog_item_id) = 0;
  virtual Result<std::vector<topology::RestaurantSection>> ListRestaurantSections(const Context& ctx,
                                                                                  std::string_view restaurant_id) = 0;

  // Shifts, site and cash; each read gives kErrNotFound when nothing matches. The settings of a
  // restaurant without a row are the defaults.
  virtual Result<staff::Shift> GetShift(const Context& ctx, std::string_view shift_id) = 0;
  virtual Result<staff::Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view employee_id) = 0;
  virtual Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<reference::POSBehaviorSettings> GetPOSBehaviorSettings(const Context& ctx,
                                                                        std::string_view restaurant_id) = 0;
  virtual Result<topology::Table> GetTable(const Context& ctx, std::string_view id) = 0;
  virtual Result<topology::SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) = 0;
  virtual Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) = 0;

  // Orders III: guests and the guest transfer.
  // The order store: a guest (kErrNotFound when none), its profile and label, a line's guest, the
  // reopening of a locked order and an integration order's commission pins.
  virtual Result<OrderGuest> GetOrderGuest(const Context& ctx, std::string_view guest_id) = 0;
  virtual Status UpdateOrderGuestProfile(const Context& ctx, const OrderGuest& guest) = 0;
  virtual Status UpdateOrderLineGuest(const Context& ctx, std::string_view line_id, std::string_view guest_id,
                                      Time at) = 0;
  virtual Status UpdateOrderOpen(const Context& ctx, const Order& order) = 0;
  virtual Status UpdateExternalCommissionPins(const Context& ctx, std::string_view order_id, const RawJSON& pins) = 0;
  // The guest transfer store: the record of an executed transfer (kErrNotFound when none), the
  // settlement children of a source order, the move of a guest with its lines, their line discounts
  // and kitchen tickets, the close of an order without a check and the count of an order's payments.
  virtual Status CreateGuestTransfer(const Context& ctx, const GuestTransfer& transfer) = 0;
  virtual Result<GuestTransfer> FindGuestTransfer(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<std::vector<std::string>> ListSettlementChildOrderIDs(const Context& ctx,
                                                                       std::string_view source_order_id) = 0;
  virtual Result<MovedGuestRows> MoveOrderGuestWithLines(const Context& ctx, std::string_view source_order_id,
                                                         std::string_view child_order_id, std::string_view guest_id,
                                                         Time at) = 0;
  virtual Status CloseOrderWithoutCheck(const Context& ctx, Order& order, std::string_view business_date) = 0;
  virtual Result<std::int64_t> CountOrderPayments(const Context& ctx, std::string_view order_id) = 0;
  // The pricing store: the order's surcharges, the rows the transfer writes and the restaurant's
  // delivery settings (never absent).
  virtual Result<std::vector<pricing::OrderSurcharge>> ListOrderSurcharges(const Context& ctx,
                                                                           std::string_view order_id) = 0;
  virtual Status CreateOrderDiscount(const Context& ctx, const pricing::OrderDiscount& discount) = 0;
  virtual Status CreateOrderSurcharge(const Context& ctx, const pricing::OrderSurcharge& surcharge) = 0;
  virtual Status UpdateOrderDiscountTransferState(const Context& ctx, const pricing::OrderDiscount& discount) = 0;
  virtual Status UpdateOrderSurchargeTransferState(const Context& ctx, const pricing::OrderSurcharge& surcharge) = 0;
  virtual Result<pricing::domain::RestaurantDeliverySettings> GetRestaurantDeliverySettings(
      const Context& ctx, std::string_view restaurant_id) = 0;
};

}  // namespace norva::order::app
