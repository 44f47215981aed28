/*
 * Holds the API's route table to a written copy and checks that the real router serves it. The
 * text table is parsed into rows, and the tests compare these with the table in code, then turn
 * each pattern into a concrete path and send it through a router built from a Handler. Handlers
 * that answer with their own name prove the wiring, and an empty Handler shows what unset
 * operations answer. Further tests cover refused methods and the routes outside the table. A
 * change to the API's routes therefore has to be made in both tables.
 */
#include "backend/pos/api/handler.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/logging/logging.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"

namespace norva::posapi::routes_test {

using ::testing::UnorderedElementsAreArray;

// The "/api/v1" route table the terminals are built against: method, path, operation.
constexpr std::string_view kExpectedTable = R"(
POST /auth/pin-login pinLogin
POST /auth/logout logout
GET /auth/session getAuthSession
POST /system/pair pairEdgeNode
GET /system/pairing-status getPairingStatus
GET /system/startup-status getStartupStatus
GET /system/mobile-access getMobileAccess
GET /system/events systemEvents
GET /system/provisioning-status getProvisioningStatus
POST /system/provisioning/register-cloud registerCloudProvisioning
GET /ui/events uiEvents
GET /ui/notifications listUINotifications
POST /ui/notifications recordUINotification
POST /ui/notifications/recover recoverUINotification
POST /ui/notifications/clear-acknowledged clearAcknowledgedUINotifications
POST /ui/notifications/{id}/read markUINotificationRead
POST /ui/notifications/{id}/acknowledge acknowledgeUINotification
DELETE /ui/notifications/{id} deleteUINotification
GET /floor-plans listFloorPlans
GET /floor/sections listFloorSections
GET /tables listTables
GET /catalog/items listCatalogItems
GET /catalog/folders listCatalogFolders
GET /menu/items listMenuItems
POST /employee-shifts/open openShift
POST /employee-shifts/{id}/close closeShift
GET /employee-shifts/current currentShift
GET /employee-shifts/recent recentShifts
POST /orders createOrder
GET /orders/current getCurrentOrder
GET /orders/active listActiveOrders
GET /orders/behavior getOrderBehavior
GET /orders/closed listClosedOrders
GET /orders/{id} getOrder
PUT /orders/{id}/payment-drafts saveOrderPaymentDrafts
POST /orders/{id}/lines addOrderLine
PATCH /orders/{id}/lines/{line_id} changeOrderLineQuantity
PATCH /orders/{id}/lines/{line_id}/modifiers updateOrderLineModifiers
PATCH /orders/{id}/lines/{line_id}/details updateOrderLineDetails
POST /orders/{id}/lines/{line_id}/void voidOrderLine
POST /orders/{id}/lines/{line_id}/guest assignOrderLineGuest
POST /orders/{id}/guests addOrderGuest
PUT /orders/{id}/guests/{guest_id}/profile setOrderGuestProfile
GET /orders/{id}/guests/{guest_id}/transfer-preview previewGuestTransfer
POST /orders/{id}/guests/{guest_id}/transfer transferGuestForPayment
GET /orders/{id}/fulfillment getOrderFulfillment
POST /orders/{id}/discounts addOrderDiscount
DELETE /orders/{id}/discounts/{discount_id} removeOrderDiscount
POST /orders/{id}/surcharges addOrderSurcharge
GET /orders/{id}/pricing getOrderPricing
POST /orders/{id}/precheck issuePrecheck
GET /orders/{id}/prechecks listPrechecksByOrder
POST /orders/{id}/close closeOrder
POST /orders/{id}/counter-payment counterPayment
POST /orders/{id}/cancel-unconfirmed cancelUnconfirmedOrder
POST /orders/{id}/delete deleteOpenOrder
POST /orders/{id}/menu-refresh/dry-run dryRunOrderMenuRefresh
POST /orders/{id}/menu-refresh/apply applyOrderMenuRefresh
GET /guests/status guestStatus
GET /guests searchGuests
GET /guests/{id} getGuest
GET /guests/{id}/visits guestVisits
POST /guests createGuest
PATCH /guests/{id} updateGuest
POST /guests/{id}/contacts addGuestContact
POST /guests/{id}/addresses addGuestAddress
GET /delivery/configuration getDeliveryConfiguration
GET /delivery/settings getDeliverySettings
PUT /delivery/prep-override setDeliveryPrepOverride
GET /delivery/cancel-reasons listDeliveryCancelReasons
POST /delivery/orders createManualDeliveryOrder
POST /delivery/fulfillments/{id}/courier-requests requestCourier
GET /delivery/orders/commands/{command_id} resolveManualDeliveryOrder
GET /delivery/intakes listDeliveryIntakes
GET /delivery/intakes/{id} getDeliveryIntake
GET /delivery/orders/{id}/sync-diagnostic getDeliverySyncDiagnostic
GET /delivery/orders/{id}/sync-diagnostics listDeliverySyncDiagnostics
GET /delivery/manual-transfer-reconciliation listManualTransferReconciliation
GET /delivery/manual-current-checkpoints listManualCurrentCheckpoints
POST /delivery/intakes/{id}/accept acceptDeliveryIntake
POST /delivery/intakes/{id}/reject rejectDeliveryIntake
POST /delivery/intakes/{id}/price-approval approveDeliveryIntakePrice
GET /delivery/amendments/price-approvals listAmendmentPriceApprovals
POST /delivery/amendments/{id}/price-approval decideAmendmentPriceApproval
GET /delivery/worklist getDeliveryWorklist
GET /delivery/fulfillments listActiveFulfillments
POST /delivery/fulfillments/{id}/actions applyFulfillmentAction
PUT /delivery/fulfillments/{id}/recipient changeFulfillmentRecipient
PUT /delivery/fulfillments/{id}/ready-at changeFulfillmentReadyAt
GET /delivery/fulfillments/{id}/basket getFulfillmentBasket
PUT /delivery/fulfillments/{id}/basket changeFulfillmentBasket
GET /delivery/financial-evidence listExternalEvidence
GET /delivery/financial-evidence/{id}/resolution evidenceResolution
POST /delivery/financial-evidence/{id}/resolution resolveExternalEvidence
GET /delivery/orders/{id}/financial-state externalFinancialState
GET /delivery/orders/{id}/provider-commission providerCommission
POST /delivery/orders/{id}/provider-commission/confirm confirmProviderCommission
POST /delivery/orders/{id}/external-payments/confirm confirmExternalPayment
POST /delivery/orders/{id}/external-refunds/confirm confirmExternalCompensation
POST /delivery/orders/{id}/compensations requestFullCompensation
POST /delivery/compensations/{id}/confirm-restaurant confirmRestaurantCompensation
GET /pricing/policies listActivePricingPolicies
GET /prechecks/{id} getPrecheck
POST /prechecks/{id}/cancel cancelPrecheck
POST /prechecks/{id}/reprint reprintPrecheck
POST /prechecks/{id}/payments capturePrecheckPayment
GET /payments/resolve resolveCapturedPayment
POST /payments/{id}/refund refundPayment
GET /payment-methods listActivePaymentMethods
GET /currency getEffectiveCurrencyProfile
GET /financial-operations listFinancialOperations
GET /reports/provider-commissions listProviderCommissions
GET /reports/settlements settlementReport
GET /kitchen/order-queue listKitchenOrderQueue
GET /kitchen/tickets listKitchenTickets
GET /kitchen/catalog/items/{catalog_item_id}/recipe getKitchenRecipe
GET /kitchen/proposals listKitchenProposals
GET /kitchen/stop-list listKitchenStopListState
POST /kitchen/tickets/{id}/accept acceptKitchenTicket
POST /kitchen/tickets/{id}/start startKitchenTicket
POST /kitchen/tickets/{id}/hold holdKitchenTicket
POST /kitchen/tickets/{id}/ready readyKitchenTicket
POST /kitchen/tickets/{id}/serve serveKitchenTicket
POST /kitchen/tickets/{id}/recall recallKitchenTicket
POST /kitchen/tickets/{id}/cancel cancelKitchenTicket
POST /kitchen/catalog-suggestions createKitchenCatalogSuggestion
POST /kitchen/recipe-suggestions createKitchenRecipeSuggestion
POST /kitchen/stock-receipts captureKitchenStockReceipt
POST /kitchen/inventory-counts captureKitchenInventoryCount
POST /kitchen/stock-write-offs captureKitchenStockWriteOff
POST /kitchen/productions completeKitchenProduction
POST /kitchen/stop-list-updates updateKitchenStopList
GET /inventory/warehouses listInventoryWarehouses
GET /inventory/suppliers listInventorySuppliers
POST /inventory/transfers captureStockTransfer
GET /checks/{id} getCheck
GET /checks/{id}/print-confirmation getCheckPrintConfirmation
POST /checks/{id}/print-confirmation/retry retryCheckPrintConfirmation
GET /checks/{id}/financial-operations listCheckFinancialOperations
GET /checks/{id}/tickets listCheckTickets
POST /checks/{id}/reprint reprintCheck
POST /checks/{id}/cancellations recordCheckCancellation
POST /checks/{id}/refunds recordCheckRefund
POST /tickets/{id}/reprint reprintTicket
GET /checker/context checkerContext
PUT /checker/section selectCheckerSection
GET /checker/history checkerHistory
POST /checker/confirm confirmCheckerTicket
GET /waiter/context waiterContext
POST /cash-shifts/open openCashSession
GET /cash-shifts/opening-preview cashSessionOpeningPreview
POST /cash-shifts/{id}/close closeCashSession
GET /cash-shifts/{id}/summary cashSessionSummary
GET /cash-shifts/current currentCashSession
GET /cash-drawer-events listCashDrawerEvents
POST /cash-drawer-events recordCashDrawerEvent
GET /print/jobs listPrintJobs
GET /print/jobs/{id} getPrintJob
POST /print/jobs/{id}/retry retryPrintJob
POST /print/jobs/{id}/targets/{target_id}/retry retryPrintJobTarget
GET /print-routing/printers listPrintRoutingPrinters
POST /print-routing/printers createEdgePrinter
POST /print-routing/printers/{id}/test-print testPrintPrinter
PATCH /print-routing/printers/{id} updateEdgePrinter
DELETE /print-routing/printers/{id} deactivateEdgePrinter
GET /print-routing/sales-points listPrintRoutingSalesPoints
GET /print-routing/sections listPrintRoutingSections
GET /print-routing/adapters/{kind}/status getPrintAdapterStatus
GET /print-routing/adapters/{kind}/discovered discoverPrintAdapterDevices
GET /print-routing/printers/{id}/binding getPrinterPhysicalBinding
POST /print-routing/printers/{id}/binding bindPrinterPhysicalDevice
DELETE /print-routing/printers/{id}/binding deletePrinterPhysicalBinding
PATCH /print-routing/printers/{id}/binding/queue updatePrinterQueue
GET /print-routing/routes listPrintRoutes
POST /print-routing/routes createPrintRoute
PATCH /print-routing/routes/{id} updatePrintRoute
DELETE /print-routing/routes/{id} deletePrintRoute
GET /sync/outbox listOutbox
GET /sync/local-events listLocalEvents
GET /sync/recovery/local-event lookupRecoveryLocalEvent
POST /sync/recovery/outbox-retry retryRecoveryOutbox
POST /sync/recovery/outbox-reconstruct reconstructRecoveryOutbox
GET /sync/status syncStatus
POST /sync/retry-failed retryFailedOutbox
POST /sync/master-data/snapshots applyMasterDataSnapshot
POST /sync/master-data/{stream} applyMasterDataStream
GET /storage/status storageStatus
POST /storage/retention/dry-run dryRunStorageRetention
POST /storage/archive/export-plan storageArchiveExportPlan
POST /storage/archive/export exportStorageArchive
POST /storage/archive/verify storageArchiveVerify
POST /storage/archive/read-plan storageArchiveReadPlan
POST /storage/archive/lookup storageArchiveLookup
POST /storage/archive/apply-plan storageArchiveApplyPlan
POST /storage/archive/apply-readiness storageArchiveApplyReadiness
)";

// One row of the expected table; pattern is written without the "/api/v1" prefix.
struct ExpectedRoute {
  std::string method;
  std::string pattern;
  std::string name;
};

// Reads the table as words, three to a row, and skips line breaks like any other white space. A
// row with a missing word would therefore shift all rows after it, and neither a pattern nor a
// name may contain a space.
std::vector<ExpectedRoute> Expected() {
  std::vector<ExpectedRoute> out;
  std::istringstream in{std::string(kExpectedTable)};
  ExpectedRoute r;
  while (in >> r.method >> r.pattern >> r.name) out.push_back(r);
  return out;
}

// A path that the pattern matches, placeholders filled with a value no literal segment has.
std::string SamplePath(const std::string& pattern) {
  // "/orders/{id}/lines/{line_id}" becomes "/api/v1/orders/p-1/lines/p-1". The value matters
  // because literals win: filling {id} with "current" would send GET /orders/{id} to
  // getCurrentOrder. The expression accepts placeholder names of lower-case letters and
  // underscores.
  return "/api/v1" + std::regex_replace(pattern, std::regex(R"(\{[a-z_]+\})"), "p-1");
}

// Sends one request straight into the handler, with no server and no raw path, and returns what
// was recorded.
ApiRecorder Serve(const HandlerFunc& tree, std::string method, std::string path) {
  ApiRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  ApiRecorder rec;
  tree(rec, req);
  return rec;
}

// Quiet logs: every request of these tests logs twice.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetDefault hands back the logger it replaces, which is kept for TearDown. The new one takes
    // errors and above and writes into memory.
    previous_ = logging::SetDefault(logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
  }
  // The default logger is shared by the whole process, so it is put back for the tests that run
  // after this one.
  void TearDown() override { logging::SetDefault(previous_); }
  std::shared_ptr<logging::Logger> previous_;
};

// Compares method, pattern and operation name together, so a renamed operation fails here just as
// a missing route does.
TEST_F(RouteTableTest, TableHasEveryRouteOnce) {
  std::vector<ExpectedRoute> expected = Expected();
  // Stops the test when the written table itself has lost or gained a row. Adding a route means
  // raising this number too.
  ASSERT_EQ(expected.size(), 195u);
  std::vector<std::string> want, got;
  for (const ExpectedRoute& r : expected) want.push_back(r.method + " " + r.pattern + " " + r.name);
  // The same "METHOD pattern name" text as in want, so that a mismatch prints as a readable row.
  for (const Route& r : APIRoutes()) got.push_back(std::string(r.method) + " " + std::string(r.pattern) + " " + std::string(r.name));
  // Order is left out of the comparison, so either table may be regrouped freely.
  EXPECT_THAT(got, UnorderedElementsAreArray(want));
  // The matcher above would accept a row that stands twice in both tables; the set drops such
  // repeats, and the sizes then differ. Two rows with the same method and pattern but different
  // names still pass here and are caught by the next test, since one path can answer with only one
  // of the names.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

TEST_F(RouteTableTest, EveryRouteReachesItsOwnOperation) {
  // Every operation answers with its own name, so a route wired to the wrong field shows.
  Handler handler;
  // Uses the table in code to reach each Handler field through its member pointer. If two rows
  // point at the same field, the later name overwrites the earlier, and the earlier route then
  // answers with the wrong name below.
  for (const Route& r : APIRoutes()) {
    std::string name(r.name);
    // The name is captured by value because the handler runs long after this loop step has ended.
    handler.*r.operation = [name](ApiResponseWriter& w, ApiRequest&) { (void)w.Write(name); };
  }
  // Built once every operation is set.
  HandlerFunc tree = NewRouter(handler);
  // The requests come from the written table, not from the one used for the wiring, so the two are
  // checked against each other.
  for (const ExpectedRoute& r : Expected()) {
    // Names the route in a failure message; without it, a failure inside the loop would not say
    // which row it belongs to.
    SCOPED_TRACE(r.method + " " + r.pattern);
    ApiRecorder rec = Serve(tree, r.method, SamplePath(r.pattern));
    EXPECT_EQ(rec.status(), 200);
    // A status of 200 alone would not show a swapped pair of operations, since both would answer
    // it. The body does.
    EXPECT_EQ(rec.body(), r.name);
  }
}

// A route whose operation is unset must still be mounted: it answers 501 with the error envelope,
// where an unmounted one would give 404.
TEST_F(RouteTableTest, UnbuiltRoutesAnswerCapabilityNotAvailable) {
  // A default Handler has no operation set, so each row of the table takes this path.
  HandlerFunc tree = NewRouter(Handler{});
  for (const ExpectedRoute& r : Expected()) {
    SCOPED_TRACE(r.method + " " + r.pattern);
    ApiRecorder rec = Serve(tree, r.method, SamplePath(r.pattern));
    EXPECT_EQ(rec.status(), 501);
    EXPECT_EQ(rec.Header("X-Error-Code"), "CAPABILITY_NOT_AVAILABLE");
    // The parser throws on text that is not JSON, which fails the test.
    nlohmann::json body = nlohmann::json::parse(rec.body());
    EXPECT_EQ(body["error"]["code"], "CAPABILITY_NOT_AVAILABLE");
    // The same key is expected on every route, including those that have nothing to do with
    // delivery.
    EXPECT_EQ(body["error"]["message_key"], "errors.delivery.courierUnavailable");
    // Checks only that an id is there, not its value. A missing id would be null, and reading null
    // as a string throws, which fails the test too.
    EXPECT_FALSE(body["error"]["correlation_id"].get<std::string>().empty());
  }
}

// Sends a method that no row uses to each path of the table and expects the refusal to name the
// methods that would work.
TEST_F(RouteTableTest, OtherMethodsAnswer405WithThePathsMethods) {
  std::map<std::string, std::vector<std::string>> methods_by_pattern;
  // Groups by the pattern's text: "/print-routing/printers/{id}/binding" collects GET, POST and
  // DELETE. Rows for the same path must therefore use the same placeholder names, or they would
  // fall into separate groups here.
  for (const ExpectedRoute& r : Expected()) methods_by_pattern[r.pattern].push_back(r.method);
  HandlerFunc tree = NewRouter(Handler{});
  for (const auto& [pattern, methods] : methods_by_pattern) {
    SCOPED_TRACE(pattern);
    // "TRACE" stands in no row of the table, so a path that accepted it would show a route nobody
    // listed.
    ApiRecorder rec = Serve(tree, "TRACE", SamplePath(pattern));
    EXPECT_EQ(rec.status(), 405);
    // Unordered, so the test does not depend on the order in which the routes of a path are
    // registered.
    EXPECT_THAT(rec.HeaderValues("Allow"), UnorderedElementsAreArray(methods));
  }
}

// Covers what the table does not list: the health check, the OPTIONS answer, the edges of the
// "/api/v1" prefix and the checker pages.
TEST_F(RouteTableTest, RootRoutes) {
  HandlerFunc tree = NewRouter(Handler{});
  // Answers even with an empty Handler, so it depends on none of the operations.
  EXPECT_EQ(Serve(tree, "GET", "/health").status(), 200);
  // The path matches no listed route; OPTIONS is answered for it all the same, at any depth.
  EXPECT_EQ(Serve(tree, "OPTIONS", "/api/v1/anything/at/all").status(), 204);
  // The bare prefix is no route of its own.
  EXPECT_EQ(Serve(tree, "GET", "/api/v1").status(), 404);
  // The final "/" adds an empty segment, which {id} does not accept, and there is no redirect to
  // "/orders".
  EXPECT_EQ(Serve(tree, "GET", "/api/v1/orders/").status(), 404);
  // "/orders" has a single row in the table, so "Allow" has one value although many longer routes
  // begin with the same segment.
  EXPECT_EQ(Serve(tree, "DELETE", "/api/v1/orders").HeaderValues("Allow"), std::vector<std::string>{"POST"});

  // The checker pages: mounted, answering the placeholder until their pages are built.
  const std::pair<std::string, std::string> checker[] = {
      {"GET", "/mobile/checker"},           {"GET", "/mobile/checker/"},           {"GET", "/mobile/checker/login"},
      {"POST", "/mobile/checker/login"},    {"POST", "/mobile/checker/shift/open"}, {"POST", "/mobile/checker/section"},
      {"POST", "/mobile/checker/confirm"},  {"POST", "/mobile/checker/lock"},      {"POST", "/mobile/checker/shift/close"},
      {"GET", "/mobile/checker/assets/htmx.min.js"},
  };
  // "/mobile/checker" and "/mobile/checker/" are both in the list because the router treats them
  // as different paths and each needs its own route.
  for (const auto& [method, path] : checker) {
    SCOPED_TRACE(method + " " + path);
    // 501 shows that the page is mounted and its operation unset; a page that was not mounted
    // would answer 404 or 405.
    EXPECT_EQ(Serve(tree, method, path).status(), 501);
  }
  Handler with_pages;
  // Echoes the part of the path that the "*" took, which is the name an asset handler has to look
  // up.
  with_pages.checker.Assets = [](ApiResponseWriter& w, ApiRequest& req) { (void)w.Write(req.PathValue("*")); };
  // The rest arrives without a leading "/" and keeps its inner one, so files in subfolders can be
  // addressed: "/mobile/checker/assets/js/htmx.min.js" gives "js/htmx.min.js".
  EXPECT_EQ(Serve(NewRouter(with_pages), "GET", "/mobile/checker/assets/js/htmx.min.js").body(), "js/htmx.min.js");
}

}  // namespace norva::posapi::routes_test
