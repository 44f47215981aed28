/*
 * Picks the sync direction of an outbox row from three strings: origin, aggregate type and command
 * type. The rules run in a fixed order and the first match wins, with the accepted-event lookup
 * feeding the first of them. Nothing is stored between calls, so the same three strings give the
 * same answer.
 */
#include <algorithm>
#include <array>

#include "backend/outbox/outbox.h"

namespace norva::exchange {

namespace direction {

// The edge events the cloud accepts, sorted for binary search. Compared byte for byte.
constexpr std::array<std::string_view, 57> kEdgeToCloudCommandTypes = {
    "AuthSessionRevoked",
    "AuthSessionStarted",
    "CancellationRecorded",
    "CashDrawerEventRecorded",
    "CashSessionClosed",
    "CashSessionOpened",
    "CatalogItemChangeSuggested",
    "CheckClosed",
    "CheckCreated",
    "CheckRefunded",
    "CheckReprinted",
    "CheckerEntranceSectionSelected",
    "DeliveryManualChanged",
    "DeliveryManualCurrentCheckpointed",
    "DeliveryManualOpened",
    "DeliveryNumberBlockRequested",
    "DeliveryOperatorFactsChanged",
    "DeliveryPrepOverrideChanged",
    "DeviceRegistered",
    "EdgePrinterUpserted",
    "ExternalEvidenceResolved",
    "HardwareDeviceDiscovered",
    "InventoryCountCaptured",
    "ItemServed",
    "KitchenTicketStatusChanged",
    "OrderClosed",
    "OrderCreated",
    "OrderDiscountApplied",
    "OrderDiscountRemoved",
    "OrderGuestAdded",
    "OrderGuestProfileChanged",
    "OrderGuestTransferred",
    "OrderLineAdded",
    "OrderLineGuestAssigned",
    "OrderLinePriceChanged",
    "OrderLineQuantityChanged",
    "OrderLineVoided",
    "OrderSurchargeApplied",
    "PaymentCaptured",
    "PaymentRefunded",
    "PrecheckCancelled",
    "PrecheckIssued",
    "PrecheckReprinted",
    "ProductionCompleted",
    "RecipeChangeSuggested",
    "RefundRecorded",
    "ReopenedOrderLineWrittenOff",
    "SectionPrintRouteUpserted",
    "ShiftClosed",
    "ShiftOpened",
    "StockReceiptCaptured",
    "StockTransferCaptured",
    "StockWriteOffCaptured",
    "StopListUpdated",
    "TicketCodeChecked",
    "TicketIssued",
    "TicketServiceUsed",
};

// Aggregates whose data the cloud owns: an edge change to them never travels up.
constexpr std::array<std::string_view, 11> kCloudManagedAggregateTypes = {
    "Role",       "Table",      "Device",      "Employee",      "MenuItem",           "FloorPlan",
    "RecipeLine", "Restaurant", "CatalogItem", "RecipeVersion", "InventoryReference",
};

// Binary search can miss names in an unsorted list, so a misplaced entry stops the build. Upper
// case sorts before lower case: "CheckReprinted" precedes "CheckerEntranceSectionSelected". An
// array size larger than the list fails too, since the empty tail sorts first.
static_assert(std::is_sorted(kEdgeToCloudCommandTypes.begin(), kEdgeToCloudCommandTypes.end()));

}  // namespace direction

bool IsEdgeToCloudCommandType(std::string_view command_type) {
  return std::binary_search(direction::kEdgeToCloudCommandTypes.begin(), direction::kEdgeToCloudCommandTypes.end(), command_type);
}

// The returned view points at a constant with static storage, so callers may keep it.
std::string_view DirectionForOutbox(std::string_view origin, std::string_view aggregate_type,
                                    std::string_view command_type) {
  // Must precede the aggregate rule: "DeviceRegistered" on the cloud-managed "Device" goes up,
  // while "DeviceRenamed" falls through and yields "cloud_to_edge".
  if (origin == kOriginEdgeDevice && IsEdgeToCloudCommandType(command_type)) return kDirectionEdgeToCloud;
  if (origin == kOriginCloudSync) return kDirectionCloudToEdge;
  // A linear scan, because these names are not sorted. Origin no longer matters here, so seed rows
  // for "Role" match too.
  if (std::find(direction::kCloudManagedAggregateTypes.begin(), direction::kCloudManagedAggregateTypes.end(), aggregate_type) !=
      direction::kCloudManagedAggregateTypes.end()) {
    return kDirectionCloudToEdge;
  }
  // Unknown or empty origins also end here for other aggregates, even with a listed command type
  // such as "OrderCreated".
  return kDirectionLocalOnly;
}

}  // namespace norva::exchange
