#include "backend/pos/api/mount_all.h"

#include <memory>

#include "backend/pos/api/checker_page_handlers.h"
#include "backend/pos/api/checkout_handlers.h"
#include "backend/pos/api/cash_handlers.h"
#include "backend/pos/api/delivery_handlers.h"
#include "backend/pos/api/delivery_provider_handlers.h"
#include "backend/pos/api/delivery_manual_handlers.h"
#include "backend/pos/api/delivery_sync_diagnostic_handlers.h"
#include "backend/pos/api/event_streams.h"
#include "backend/pos/api/guest_handlers.h"
#include "backend/pos/api/inventory_handlers.h"
#include "backend/pos/api/kitchen_handlers.h"
#include "backend/pos/api/menu_handlers.h"
#include "backend/pos/api/masterdata_handlers.h"
#include "backend/pos/api/masterpush_handlers.h"
#include "backend/pos/api/mobile_access.h"
#include "backend/pos/api/notification_handlers.h"
#include "backend/pos/api/order_handlers.h"
// Orders III: discounts and surcharges, order guests and the guest transfer.
#include "backend/pos/api/order_adjustment_handlers.h"
#include "backend/pos/api/order_guest_handlers.h"
#include "backend/pos/api/pricing_handlers.h"
#include "backend/pos/api/print_handlers.h"
#include "backend/pos/api/session_handlers.h"
#include "backend/pos/api/shift_handlers.h"
#include "backend/pos/api/storage_handlers.h"
#include "backend/pos/api/sync_handlers.h"
#include "backend/pos/api/system_handlers.h"
#include "backend/pos/api/ticket_handlers.h"
#include "backend/pos/api/waiter_handlers.h"

namespace norva::posapi {

Status MountAll(Handler& handler, const composition::Deps& deps) {
  MountSessionHandlers(handler, deps.Auth);
  // The start-up status reads the wired services at each request through its own copy of the record
  // (the services themselves are shared), so the handler set does not depend on the caller's Deps.
  MountSystemHandlers(handler, {.Devices = deps.Devices,
                                .Provisioning = deps.Provisioning,
                                .StartupStatus = [deps](const Context& c) {
                                  return composition::GetStartupStatus(deps, c);
                                }});
  MountMasterDataHandlers(handler, {.Topology = deps.Topology, .Catalog = deps.Catalog, .Restaurants = deps.Restaurants});
  MountShiftHandlers(handler, deps.Shifts);
  MountNotificationHandlers(handler, deps.Notifications);
  // The menu, the stop list, warehouses and suppliers.
  MountMenuHandlers(handler, deps.Menu);
  MountInventoryHandlers(handler, deps.Inventory);
  // Orders and pricing.
  MountOrderHandlers(handler, deps.Orders);
  MountPricingHandlers(handler, deps.Pricing);
  // Orders III: discounts and surcharges, order guests and the guest transfer.
  MountOrderAdjustmentHandlers(handler, deps.Pricing);
  MountOrderGuestHandlers(handler, deps.Orders);
  // Printing.
  MountPrintHandlers(handler, deps.Prints);
  // Checkout, payments and financial operations.
  MountCheckoutHandlers(handler, {.Prechecks = deps.Prechecks, .Checks = deps.Checks, .Payments = deps.Payments});
  // Kitchen.
  MountKitchenHandlers(handler, deps.Kitchen);
  // Cash sessions.
  MountCashHandlers(handler, deps.Cash);
  // Tickets and the entrance checker.
  MountTicketHandlers(handler, {.Tickets = deps.Tickets, .Checker = deps.Checker});
  // The waiter screen's identity.
  MountWaiterHandlers(handler, {.Repo = deps.Repo, .Sessions = deps.Sessions});
  // Delivery: configuration, preparation override, cancel reasons and fulfilments.
  MountDeliveryHandlers(handler, deps.Delivery);
  // Delivery: manual orders, courier requests and the operators' overviews.
  MountDeliveryManualHandlers(handler, deps.Delivery);
  // Delivery: the cloud's sync diagnostics of delivery orders.
  MountDeliverySyncDiagnosticHandlers(handler, deps.Delivery);
  // Delivery: provider orders' edits and the amendment price approvals.
  MountDeliveryProviderHandlers(handler, deps.Delivery, deps.DeliveryAmend);
  // Cloud sync: the outbox, journal and sync status routes (the status reads the handler set's
  // cloud-connection function, which the runtime sets before mounting).
  MountSyncHandlers(handler, {.Outbox = deps.Outbox,
                              .LocalEvents = deps.LocalEvents,
                              .Operators = deps.Repo,
                              .Sessions = deps.Sessions});
  // Data archive and retention: the nine storage routes.
  MountStorageHandlers(handler, deps.Storage);
  // The guest directory routes over the directory the runtime attached (none: "guests unavailable").
  MountGuestHandlers(handler, {.Guests = handler.Guests,
                               .Operators = deps.Repo,
                               .Sessions = deps.Sessions});
  // Cloud sync, inbound: the master-data push routes.
  MountMasterPushHandlers(handler, {.MasterSync = deps.MasterSync,
                                    .Operators = deps.Repo,
                                    .Sessions = deps.Sessions});
  NORVA_TRY_VOID(MountEventStreams(handler, composition::EventStreamSourcesOf(deps)));
  NORVA_TRY_VOID(MountMobileAccess(
      handler, {.Auth = composition::SessionReaderOf(deps), .MobileAccessResolver = deps.MobileAccessResolver}));
  // The entrance checker's browser pages; when they cannot be built, the rest of the API runs without
  // them (their routes keep answering 501). The pages read the operator's restaurant for the zone of
  // the history's clock times, and the checked tickets to name them as their paper does.
  CheckerPageServices checker_pages{.Auth = deps.Auth,
                                    .Shifts = deps.Shifts,
                                    .Checker = deps.Checker,
                                    .Startup = [deps](const Context& c) { return composition::GetStartupStatus(deps, c); }};
  if (deps.Repo) {
    checker_pages.GetRestaurant = [repo = deps.Repo](const Context& c, std::string_view restaurant_id) {
      return repo->GetRestaurant(c, restaurant_id);
    };
    checker_pages.GetTicketUnit = [repo = deps.Repo](const Context& c, std::string_view ticket_id) {
      return repo->GetTicketUnit(c, ticket_id);
    };
  }
  MountCheckerPageHandlers(handler, std::move(checker_pages));
  return Ok();
}

}  // namespace norva::posapi
