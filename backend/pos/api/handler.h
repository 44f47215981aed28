#pragma once
// The receiver of every POS API route: one operation per route of the "/api/v1" table, filled by the
// handler code of each service as that service is built. An operation left empty is still mounted and
// answers the "capability not available" envelope (501), so clients see every route from the start.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/outbox/outbox.h"
#include "backend/plugins/guestsport/guestsport.h"
#include "backend/pos/api/transport.h"
#include "common/platform/base/time.h"

namespace norva::posapi {

// The entrance checker's web pages, mounted on the root.
struct CheckerPages {
  HandlerFunc Index;
  HandlerFunc Login;
  HandlerFunc OpenShift;
  HandlerFunc SelectSection;
  HandlerFunc Confirm;
  HandlerFunc Lock;
  HandlerFunc CloseShift;
  HandlerFunc Assets;
};

// The cloud connection state text and when it was observed; "unknown" and no time before the first
// observation.
struct CloudConnectionState {
  std::string state = "unknown";
  std::optional<Time> observed_at;
};

struct Handler {
  // Read by the sync status operation; optional.
  std::function<CloudConnectionState()> CloudConnection;
  // The delivery channel's state for the sync status, absent before the first delivery exchange;
  // optional.
  std::function<std::optional<exchange::DeliveryChannelStatus>()> DeliveryChannel;
  // Wraps every "/api/v1" operation and checker page (the runtime opens the request's database lease
  // here, DatabaseLease); optional.
  Middleware RequestScope;
  CheckerPages checker;
  // The guest directory of the guests plugin, guarded by the plugin host; null while the plugin is not
  // attached (the guest routes then answer "guests unavailable"). Read when the guest routes are mounted.
  std::shared_ptr<guestsport::Directory> Guests;

  // Operations of the "/api/v1" routes, in the order of the route table.
  // auth
  HandlerFunc pinLogin;
  HandlerFunc logout;
  HandlerFunc getAuthSession;

  // system
  HandlerFunc pairEdgeNode;
  HandlerFunc getPairingStatus;
  HandlerFunc getStartupStatus;
  HandlerFunc getMobileAccess;
  HandlerFunc systemEvents;
  HandlerFunc getProvisioningStatus;
  HandlerFunc registerCloudProvisioning;

  // ui
  HandlerFunc uiEvents;
  HandlerFunc listUINotifications;
  HandlerFunc recordUINotification;
  HandlerFunc recoverUINotification;
  HandlerFunc clearAcknowledgedUINotifications;
  HandlerFunc markUINotificationRead;
  HandlerFunc acknowledgeUINotification;
  HandlerFunc deleteUINotification;

  // floor-plans
  HandlerFunc listFloorPlans;

  // floor
  HandlerFunc listFloorSections;

  // tables
  HandlerFunc listTables;

  // catalog
  HandlerFunc listCatalogItems;
  HandlerFunc listCatalogFolders;

  // menu
  HandlerFunc listMenuItems;

  // employee-shifts
  HandlerFunc openShift;
  HandlerFunc closeShift;
  HandlerFunc currentShift;
  HandlerFunc recentShifts;

  // orders
  HandlerFunc createOrder;
  HandlerFunc getCurrentOrder;
  HandlerFunc listActiveOrders;
  HandlerFunc getOrderBehavior;
  HandlerFunc listClosedOrders;
  HandlerFunc getOrder;
  HandlerFunc saveOrderPaymentDrafts;
  HandlerFunc addOrderLine;
  HandlerFunc changeOrderLineQuantity;
  HandlerFunc updateOrderLineModifiers;
  HandlerFunc updateOrderLineDetails;
  HandlerFunc voidOrderLine;
  HandlerFunc assignOrderLineGuest;
  HandlerFunc addOrderGuest;
  HandlerFunc setOrderGuestProfile;
  HandlerFunc previewGuestTransfer;
  HandlerFunc transferGuestForPayment;
  HandlerFunc getOrderFulfillment;
  HandlerFunc addOrderDiscount;
  HandlerFunc removeOrderDiscount;
  HandlerFunc addOrderSurcharge;
  HandlerFunc getOrderPricing;
  HandlerFunc issuePrecheck;
  HandlerFunc listPrechecksByOrder;
  HandlerFunc closeOrder;
  HandlerFunc counterPayment;
  HandlerFunc cancelUnconfirmedOrder;
  HandlerFunc deleteOpenOrder;
  HandlerFunc dryRunOrderMenuRefresh;
  HandlerFunc applyOrderMenuRefresh;

  // guests
  HandlerFunc guestStatus;
  HandlerFunc searchGuests;
  HandlerFunc getGuest;
  HandlerFunc guestVisits;
  HandlerFunc createGuest;
  HandlerFunc updateGuest;
  HandlerFunc addGuestContact;
  HandlerFunc addGuestAddress;

  // delivery
  HandlerFunc getDeliveryConfiguration;
  HandlerFunc getDeliverySettings;
  HandlerFunc setDeliveryPrepOverride;
  HandlerFunc listDeliveryCancelReasons;
  HandlerFunc createManualDeliveryOrder;
  HandlerFunc requestCourier;
  HandlerFunc resolveManualDeliveryOrder;
  HandlerFunc listDeliveryIntakes;
  HandlerFunc getDeliveryIntake;
  HandlerFunc getDeliverySyncDiagnostic;
  HandlerFunc listDeliverySyncDiagnostics;
  HandlerFunc listManualTransferReconciliation;
  HandlerFunc listManualCurrentCheckpoints;
  HandlerFunc acceptDeliveryIntake;
  HandlerFunc rejectDeliveryIntake;
  HandlerFunc approveDeliveryIntakePrice;
  HandlerFunc listAmendmentPriceApprovals;
  HandlerFunc decideAmendmentPriceApproval;
  HandlerFunc getDeliveryWorklist;
  HandlerFunc listActiveFulfillments;
  HandlerFunc applyFulfillmentAction;
  HandlerFunc changeFulfillmentRecipient;
  HandlerFunc changeFulfillmentReadyAt;
  HandlerFunc getFulfillmentBasket;
  HandlerFunc changeFulfillmentBasket;
  HandlerFunc listExternalEvidence;
  HandlerFunc evidenceResolution;
  HandlerFunc resolveExternalEvidence;
  HandlerFunc externalFinancialState;
  HandlerFunc providerCommission;
  HandlerFunc confirmProviderCommission;
  HandlerFunc confirmExternalPayment;
  HandlerFunc confirmExternalCompensation;
  HandlerFunc requestFullCompensation;
  HandlerFunc confirmRestaurantCompensation;

  // pricing
  HandlerFunc listActivePricingPolicies;

  // prechecks
  HandlerFunc getPrecheck;
  HandlerFunc cancelPrecheck;
  HandlerFunc reprintPrecheck;
  HandlerFunc capturePrecheckPayment;

  // payments
  HandlerFunc resolveCapturedPayment;
  HandlerFunc refundPayment;

  // payment-methods
  HandlerFunc listActivePaymentMethods;

  // currency
  HandlerFunc getEffectiveCurrencyProfile;

  // financial-operations
  HandlerFunc listFinancialOperations;

  // reports
  HandlerFunc listProviderCommissions;
  HandlerFunc settlementReport;

  // kitchen
  HandlerFunc listKitchenOrderQueue;
  HandlerFunc listKitchenTickets;
  HandlerFunc getKitchenRecipe;
  HandlerFunc listKitchenProposals;
  HandlerFunc listKitchenStopListState;
  HandlerFunc acceptKitchenTicket;
  HandlerFunc startKitchenTicket;
  HandlerFunc holdKitchenTicket;
  HandlerFunc readyKitchenTicket;
  HandlerFunc serveKitchenTicket;
  HandlerFunc recallKitchenTicket;
  HandlerFunc cancelKitchenTicket;
  HandlerFunc createKitchenCatalogSuggestion;
  HandlerFunc createKitchenRecipeSuggestion;
  HandlerFunc captureKitchenStockReceipt;
  HandlerFunc captureKitchenInventoryCount;
  HandlerFunc captureKitchenStockWriteOff;
  HandlerFunc completeKitchenProduction;
  HandlerFunc updateKitchenStopList;

  // inventory
  HandlerFunc listInventoryWarehouses;
  HandlerFunc listInventorySuppliers;
  HandlerFunc captureStockTransfer;

  // checks
  HandlerFunc getCheck;
  HandlerFunc getCheckPrintConfirmation;
  HandlerFunc retryCheckPrintConfirmation;
  HandlerFunc listCheckFinancialOperations;
  HandlerFunc listCheckTickets;
  HandlerFunc reprintCheck;
  HandlerFunc recordCheckCancellation;
  HandlerFunc recordCheckRefund;

  // tickets
  HandlerFunc reprintTicket;

  // checker
  HandlerFunc checkerContext;
  HandlerFunc selectCheckerSection;
  HandlerFunc checkerHistory;
  HandlerFunc confirmCheckerTicket;

  // waiter
  HandlerFunc waiterContext;

  // cash-shifts
  HandlerFunc openCashSession;
  HandlerFunc cashSessionOpeningPreview;
  HandlerFunc closeCashSession;
  HandlerFunc cashSessionSummary;
  HandlerFunc currentCashSession;

  // cash-drawer-events
  HandlerFunc listCashDrawerEvents;
  HandlerFunc recordCashDrawerEvent;

  // print
  HandlerFunc listPrintJobs;
  HandlerFunc getPrintJob;
  HandlerFunc retryPrintJob;
  HandlerFunc retryPrintJobTarget;

  // print-routing
  HandlerFunc listPrintRoutingPrinters;
  HandlerFunc createEdgePrinter;
  HandlerFunc testPrintPrinter;
  HandlerFunc updateEdgePrinter;
  HandlerFunc deactivateEdgePrinter;
  HandlerFunc listPrintRoutingSalesPoints;
  HandlerFunc listPrintRoutingSections;
  HandlerFunc getPrintAdapterStatus;
  HandlerFunc discoverPrintAdapterDevices;
  HandlerFunc getPrinterPhysicalBinding;
  HandlerFunc bindPrinterPhysicalDevice;
  HandlerFunc deletePrinterPhysicalBinding;
  HandlerFunc updatePrinterQueue;
  HandlerFunc listPrintRoutes;
  HandlerFunc createPrintRoute;
  HandlerFunc updatePrintRoute;
  HandlerFunc deletePrintRoute;

  // sync
  HandlerFunc listOutbox;
  HandlerFunc listLocalEvents;
  HandlerFunc lookupRecoveryLocalEvent;
  HandlerFunc retryRecoveryOutbox;
  HandlerFunc reconstructRecoveryOutbox;
  HandlerFunc syncStatus;
  HandlerFunc retryFailedOutbox;
  HandlerFunc applyMasterDataSnapshot;
  HandlerFunc applyMasterDataStream;

  // storage
  HandlerFunc storageStatus;
  HandlerFunc dryRunStorageRetention;
  HandlerFunc storageArchiveExportPlan;
  HandlerFunc exportStorageArchive;
  HandlerFunc storageArchiveVerify;
  HandlerFunc storageArchiveReadPlan;
  HandlerFunc storageArchiveLookup;
  HandlerFunc storageArchiveApplyPlan;
  HandlerFunc storageArchiveApplyReadiness;
};

// One route of the "/api/v1" table: the method, the path below "/api/v1", the operation's name and
// the operation.
struct Route {
  std::string_view method;
  std::string_view pattern;
  std::string_view name;
  HandlerFunc Handler::*operation;
};
// The 195 routes of "/api/v1", in table order.
std::span<const Route> APIRoutes();

// One checker page route on the root.
struct CheckerRoute {
  std::string_view method;
  std::string_view pattern;
  std::string_view name;
  HandlerFunc CheckerPages::*operation;
};
std::span<const CheckerRoute> CheckerRoutes();

}  // namespace norva::posapi
