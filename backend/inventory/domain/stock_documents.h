#pragma once
// The five stock documents the site captures: supplier receipts, inventory counts, write-offs,
// transfers between two warehouses and the production of semi-finished items. The node keeps no stock
// balances: each accepted document is one event for the cloud. This header holds what the documents
// share (times that keep the offset they were given in, the decimal and date rules) and the data of
// their five events, every object's members in ascending key order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::inventory {

// An instant as a request gave it, kept in the offset its text named (common/platform/base/time.h),
// so that the event writes the time back in that same offset.
using norva::OffsetTime;
using norva::ParseOffsetTime;
using norva::FormatOffsetTime;

// A positive decimal text: after trimming only ASCII digits and at most one point, at least one digit
// and one digit other than 0 ("1", "0.5", ".5", "5.", "007.250"; not "0", "-1", "1e3", "1,5").
bool positiveDecimal(std::string_view text);
// A calendar date "YYYY-MM-DD" after trimming, exactly ten characters, month and day within range.
bool validBusinessDate(std::string_view text);

// The event types and aggregate types of the documents.
inline constexpr char kStockReceiptCaptured[] = "StockReceiptCaptured";
inline constexpr char kInventoryCountCaptured[] = "InventoryCountCaptured";
inline constexpr char kStockWriteOffCaptured[] = "StockWriteOffCaptured";
inline constexpr char kStockTransferCaptured[] = "StockTransferCaptured";
inline constexpr char kProductionCompleted[] = "ProductionCompleted";
inline constexpr char kStockReceiptAggregate[] = "KitchenStockReceipt";
inline constexpr char kInventoryCountAggregate[] = "KitchenInventoryCount";
inline constexpr char kStockWriteOffAggregate[] = "KitchenStockWriteOff";
inline constexpr char kStockTransferAggregate[] = "StockTransfer";
inline constexpr char kProductionAggregate[] = "KitchenProduction";

struct StockReceiptLinePayload {
  std::string CatalogItemID;
  std::string CatalogSuggestionID;
  std::string Currency;
  std::string LineID;
  std::int64_t LineTotalMinor = 0;
  std::string NameSnapshot;
  std::string Quantity;
  std::string UnitCode;
  std::int64_t UnitCostMinor = 0;
};
NORVA_JSON_RECORD(StockReceiptLinePayload, (CatalogItemID, "catalog_item_id"),
                  (CatalogSuggestionID, "catalog_suggestion_id"), (Currency, "currency"), (LineID, "line_id"),
                  (LineTotalMinor, "line_total_minor"), (NameSnapshot, "name_snapshot"), (Quantity, "quantity"),
                  (UnitCode, "unit_code"), (UnitCostMinor, "unit_cost_minor"));

struct StockReceiptPayload {
  std::string BusinessDateLocal;
  std::string Currency;
  std::string DocumentDate;
  std::string DocumentNumber;
  std::vector<StockReceiptLinePayload> Items;
  std::string ReceiptID;
  std::string ReceivedAt;
  std::string RestaurantID;
  std::string SupplierCounterpartyID;
  std::string SupplierID;  // the same as SupplierCounterpartyID
  std::string SupplierNameSnapshot;
  std::string WarehouseID;
};
NORVA_JSON_RECORD(StockReceiptPayload, (BusinessDateLocal, "business_date_local"), (Currency, "currency"),
                  (DocumentDate, "document_date"), (DocumentNumber, "document_number"), (Items, "items"),
                  (ReceiptID, "receipt_id"), (ReceivedAt, "received_at"), (RestaurantID, "restaurant_id"),
                  (SupplierCounterpartyID, "supplier_counterparty_id"), (SupplierID, "supplier_id"),
                  (SupplierNameSnapshot, "supplier_name_snapshot"), (WarehouseID, "warehouse_id"));

struct InventoryCountLinePayload {
  std::string CatalogItemID;
  std::string CountedQuantity;
  std::string LineID;
  std::string UnitCode;
};
NORVA_JSON_RECORD(InventoryCountLinePayload, (CatalogItemID, "catalog_item_id"),
                  (CountedQuantity, "counted_quantity"), (LineID, "line_id"), (UnitCode, "unit_code"));

struct InventoryCountPayload {
  std::string BusinessDateLocal;
  std::string CountID;
  std::string CountedAt;
  std::vector<InventoryCountLinePayload> Items;
  std::string RestaurantID;
  std::string WarehouseID;
};
NORVA_JSON_RECORD(InventoryCountPayload, (BusinessDateLocal, "business_date_local"), (CountID, "count_id"),
                  (CountedAt, "counted_at"), (Items, "items"), (RestaurantID, "restaurant_id"),
                  (WarehouseID, "warehouse_id"));

// A write-off line, also a transfer line.
struct StockLinePayload {
  std::string CatalogItemID;
  std::string LineID;
  std::string Quantity;
  std::string UnitCode;
};
NORVA_JSON_RECORD(StockLinePayload, (CatalogItemID, "catalog_item_id"), (LineID, "line_id"), (Quantity, "quantity"),
                  (UnitCode, "unit_code"));

struct StockWriteOffPayload {
  std::string BusinessDateLocal;
  std::vector<StockLinePayload> Items;
  std::string Reason;
  std::string ReasonCode;
  std::string RestaurantID;
  std::string WarehouseID;
  std::string WriteOffID;
  std::string WrittenOffAt;
};
NORVA_JSON_RECORD(StockWriteOffPayload, (BusinessDateLocal, "business_date_local"), (Items, "items"),
                  (Reason, "reason"), (ReasonCode, "reason_code"), (RestaurantID, "restaurant_id"),
                  (WarehouseID, "warehouse_id"), (WriteOffID, "write_off_id"), (WrittenOffAt, "written_off_at"));

struct StockTransferPayload {
  std::string BusinessDateLocal;
  std::string DestinationWarehouseID;
  std::vector<StockLinePayload> Items;
  std::string RestaurantID;
  std::string TransferID;
  std::string TransferredAt;
  std::string WarehouseID;  // the source
};
NORVA_JSON_RECORD(StockTransferPayload, (BusinessDateLocal, "business_date_local"),
                  (DestinationWarehouseID, "destination_warehouse_id"), (Items, "items"),
                  (RestaurantID, "restaurant_id"), (TransferID, "transfer_id"), (TransferredAt, "transferred_at"),
                  (WarehouseID, "warehouse_id"));

struct ProductionPayload {
  std::string BusinessDateLocal;
  std::string CompletedAt;
  std::string ProductionID;
  std::string Quantity;
  std::string RestaurantID;
  std::string SemiFinishedCatalogItemID;
  std::string UnitCode;
  std::string WarehouseID;
};
NORVA_JSON_RECORD(ProductionPayload, (BusinessDateLocal, "business_date_local"), (CompletedAt, "completed_at"),
                  (ProductionID, "production_id"), (Quantity, "quantity"), (RestaurantID, "restaurant_id"),
                  (SemiFinishedCatalogItemID, "semi_finished_catalog_item_id"), (UnitCode, "unit_code"),
                  (WarehouseID, "warehouse_id"));

}  // namespace norva::inventory
