#pragma once
// Every service repository interface the composite repository answers, in one class. Each slot
// piece of the composite (slots/) derives from it virtually, so the composite holds one of each
// interface and a piece's forwarder is the composite's answer to every interface operation of the
// same name and signature (a forwarder that matches no interface operation is a plain member).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/app/repository.h"
#include "backend/cash/app/repository.h"
#include "backend/delivery/app/repository.h"
#include "backend/catalog/app/repository.h"
#include "backend/outbox/outbox_repository.h"
#include "backend/inventory/app/repository.h"
#include "backend/kitchen/app/repository.h"
#include "backend/menu/app/repository.h"
#include "backend/notifications/app/repository.h"
#include "backend/printing/app/repository.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/commandkit/repositories.h"
#include "backend/reference/app/repository.h"
#include "backend/sales/order/app/repository.h"
#include "backend/sales/pricing/app/repository.h"
#include "backend/staff/app/repository.h"
#include "backend/terminal/app/repository.h"
#include "backend/topology/app/repository.h"
// Checkout, payments and financial operations.
#include "backend/payment/app/repository.h"
#include "backend/sales/checkout/app/ports.h"
// Tickets and the entrance checker.
#include "backend/ticket/app/repository.h"
#include "backend/ticket/checker/app/repository.h"

namespace norva::posstore {

class ServiceInterfaces : public virtual exchange::LocalEventRepository,
                          public virtual exchange::LocalEventLookup,
                          public virtual exchange::OutboxRepository,
                          public virtual exchange::OutboxBacklogReader,
                          public virtual shared::OperatorRepository,
                          public virtual shared::OutboxSet,
                          public virtual shared::OutboxServiceRepository,
                          public virtual auth::app::Repository,
                          public virtual reference::CurrencyReader,
                          public virtual terminal::app::ProvisioningRepository,
                          public virtual terminal::app::DeviceRepository,
                          public virtual terminal::app::StartupStatusReader,
                          public virtual reference::app::Repository,
                          public virtual topology::app::Repository,
                          public virtual catalog::app::Repository,
                          public virtual staff::app::ShiftRepository,
                          public virtual notifications::app::Repository,
                          // Menu and inventory.
                          public virtual menu::app::Repository,
                          public virtual inventory::app::Repository,
                          // Orders and pricing.
                          public virtual order::app::Repository,
                          public virtual pricing::app::Repository,
                          public virtual printing::app::Repository,
                          // Checkout, payments and financial operations.
                          public virtual payment::app::Repository,
                          public virtual checkout::app::Repository,
                          // Kitchen.
                          public virtual kitchen::app::Repository,
                          // Cash sessions.
                          public virtual cash::app::Repository,
                          // Tickets and the entrance checker.
                          public virtual ticket::app::Repository,
                          public virtual checker::app::Repository,
                          // Delivery.
                          public virtual delivery::app::Repository {
 public:
  // The operations that two of the interfaces above both name, declared once more here: every piece
  // of the composite then sees one declaration of each such name, and the piece whose forwarder
  // answers it is found by name from the composite (g++ gives up on a name whose two declarations a
  // piece meets side by side, before it reaches the piece that answers it). A new interface that
  // repeats another's operation adds that operation here.
  Result<terminal::Device> GetDevice(const Context& ctx, std::string_view device_id) override = 0;
  Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) override = 0;
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                 std::string_view restaurant_id) override = 0;
  Result<std::vector<reference::Restaurant>> ListRestaurants(const Context& ctx) override = 0;
  // The provisioning service's and the delivery service's (the number-block request step).
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) override = 0;
  // The outbox's (composite's own SQL) and the inventory service's.
  Result<std::vector<exchange::OutboxMessage>> ListOutboxByCommandType(const Context& ctx,
                                                                       std::string_view command_type,
                                                                       int limit) override = 0;
  // Orders and pricing.
  Result<staff::Shift> GetShift(const Context& ctx, std::string_view shift_id) override = 0;
  Result<staff::Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                              std::string_view employee_id) override = 0;
  Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) override = 0;
  Result<topology::Table> GetTable(const Context& ctx, std::string_view id) override = 0;
  Result<std::vector<menu::MenuItem>> ListMenuItems(const Context& ctx) override = 0;
  Result<order::Order> GetOrder(const Context& ctx, std::string_view order_id) override = 0;
  Result<order::SystemOrderCreation> FindSystemOrderCreation(const Context& ctx, std::string_view command_id,
                                                             std::string_view delivery_order_id) override = 0;
  Result<std::vector<order::OrderLine>> ListOrderLines(const Context& ctx, std::string_view order_id) override = 0;
  Result<std::vector<pricing::OrderDiscount>> ListOrderDiscounts(const Context& ctx,
                                                                 std::string_view order_id) override = 0;
  Result<catalog::CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) override = 0;
  Result<inventory::WarehouseReference> GetDefaultWarehouseReference(const Context& ctx,
                                                                    std::string_view restaurant_id) override = 0;
  Result<std::map<std::string, pricing::TaxProfile>> ListTaxProfilesByIDs(
      const Context& ctx, const std::vector<std::string>& profile_ids) override = 0;
  Result<std::map<std::string, std::vector<pricing::TaxRule>>> ListTaxRulesByProfileIDs(
      const Context& ctx, const std::vector<std::string>& profile_ids) override = 0;
  // Printing (the sales point is read by order handling too).
  Result<topology::SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) override = 0;
  Result<topology::RestaurantSection> GetRestaurantSection(const Context& ctx, std::string_view id) override = 0;
  Result<std::vector<topology::RestaurantSection>> ListRestaurantSections(const Context& ctx,
                                                                          std::string_view restaurant_id) override = 0;
  Result<std::vector<topology::SalesPoint>> ListSalesPoints(const Context& ctx,
                                                            std::string_view restaurant_id) override = 0;
  // Checkout, payments and financial operations (the precheck and checkout services read the orders,
  // menu, site, staff, catalog, modifier and print stores that other services read too).
  Result<std::vector<order::OrderGuest>> ListOrderGuests(const Context& ctx, std::string_view order_id) override = 0;
  Status UpdateOrderLocked(const Context& ctx, const order::Order& order) override = 0;
  Status UpdateOrderOpen(const Context& ctx, const order::Order& order) override = 0;
  Status UpdateOrderClosed(const Context& ctx, const order::Order& order) override = 0;
  Result<menu::MenuItem> GetMenuItem(const Context& ctx, std::string_view menu_item_id) override = 0;
  Result<reference::POSBehaviorSettings> GetPOSBehaviorSettings(const Context& ctx,
                                                                std::string_view restaurant_id) override = 0;
  Status CreateManagerOverrideAudit(const Context& ctx, const staff::ManagerOverrideAudit& audit) override = 0;
  Result<staff::Role> GetRole(const Context& ctx, std::string_view role_id) override = 0;
  Result<std::map<std::string, std::string>> ListModifierOptionLinks(
      const Context& ctx, const std::vector<std::string>& option_ids) override = 0;
  Result<std::vector<printing::PrintJobTarget>> ListPrintJobTargetsForCheck(const Context& ctx,
                                                                            std::string_view check_id) override = 0;
  // Kitchen and inventory (stock documents) read recipes (and catalog items, declared above); order
  // handling reads recipe lines too.
  Result<std::vector<recipe::RecipeLine>> ListRecipeLines(const Context& ctx,
                                                          std::string_view version_id) override = 0;
  Result<recipe::RecipeVersion> GetActiveRecipeVersionByCatalogItem(const Context& ctx,
                                                                    std::string_view catalog_item_id) override = 0;
  // Order reads, closing and deleting (the order service reads checkout's prechecks, checks and drafts).
  Result<checkout::Precheck> GetActivePrecheckByOrder(const Context& ctx, std::string_view order_id) override = 0;
  Status UpdatePrecheckLifecycle(const Context& ctx, const checkout::Precheck& precheck) override = 0;
  Result<checkout::Check> GetCheckByOrder(const Context& ctx, std::string_view order_id) override = 0;
  Result<checkout::OrderPaymentDraftState> GetOrderPaymentDraftState(const Context& ctx,
                                                                    std::string_view order_id) override = 0;
  // Orders III: discounts and surcharges read the target line, and the guest transfer writes the
  // pricing store's rows, as order handling and pricing do.
  Result<order::OrderLine> GetOrderLine(const Context& ctx, std::string_view line_id) override = 0;
  Result<std::vector<pricing::OrderSurcharge>> ListOrderSurcharges(const Context& ctx,
                                                                   std::string_view order_id) override = 0;
  Status CreateOrderDiscount(const Context& ctx, const pricing::OrderDiscount& discount) override = 0;
  Status CreateOrderSurcharge(const Context& ctx, const pricing::OrderSurcharge& surcharge) override = 0;
  // Delivery orders: the automatic delivery fee's policy, read as pricing reads policies.
  Result<pricing::PricingPolicy> GetPricingPolicy(const Context& ctx, std::string_view policy_id) override = 0;
  // Cash sessions (the print routes are read by printing too).
  Result<std::vector<printing::PrintRoute>> ListActivePrintRoutes(const Context& ctx, std::string_view restaurant_id,
                                                                  std::string_view scope_type,
                                                                  const std::optional<std::string>& scope_id) override = 0;
  // Check reads, reprints, refunds, cancellations and the day's lists: the checkout service writes the
  // reopened order and cancels an order, and reads payments, cash sessions and shifts, as other
  // services do.
  Status CreateOrder(const Context& ctx, order::Order& order) override = 0;
  Status CreateOrderGuest(const Context& ctx, const order::OrderGuest& guest) override = 0;
  Status CreateOrderLine(const Context& ctx, order::OrderLine& line) override = 0;
  Status CreateOrderLineModifier(const Context& ctx, const order::LineModifier& modifier) override = 0;
  Status UpdateOrderCancelled(const Context& ctx, const order::Order& order) override = 0;
  Result<payment::Payment> GetPayment(const Context& ctx, std::string_view payment_id) override = 0;
  Result<cash::CashSession> GetCashSession(const Context& ctx, std::string_view id) override = 0;
  // Tickets and the entrance checker: the ticket service lists a check's units as checkout does, and
  // the checker reads an item's tags as order handling does.
  Result<std::vector<ticket::TicketUnit>> ListTicketUnitsByCheck(const Context& ctx,
                                                                 std::string_view check_id) override = 0;
  Result<std::vector<std::string>> ListCatalogItemTagIDs(const Context& ctx,
                                                         std::string_view catalog_item_id) override = 0;
  // Provider commissions read an order's guest-settlement children, as order handling does, and the
  // externally priced orders and an order's fulfilment from the order and delivery stores.
  Result<std::vector<std::string>> ListSettlementChildOrderIDs(const Context& ctx,
                                                               std::string_view source_order_id) override = 0;
  Result<std::vector<std::string>> ListExternalPricingOrderIDs(const Context& ctx, std::string_view restaurant_id,
                                                               int limit, int offset) override = 0;
  Result<delivery::Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view order_id) override = 0;
  // The manual-order projections of delivery skip integration orders, as order handling does.
  Result<bool> IsSystemDeliveryOrder(const Context& ctx, std::string_view order_id) override = 0;
  // Delivery reads the pricing store's delivery settings, as pricing does.
  Result<pricing::domain::RestaurantDeliverySettings> GetRestaurantDeliverySettings(
      const Context& ctx, std::string_view restaurant_id) override = 0;
};

}  // namespace norva::posstore
