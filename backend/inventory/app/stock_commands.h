/*
 * Holds the request bodies of the stock commands together with the tables that tie each member to
 * its JSON name. Each command inherits the shared metadata, which the service's common capture
 * routine reads for the command id, the device and the operator session; the remaining members go
 * to a builder that turns them into the payload of one event. Nothing is checked or trimmed here:
 * a decoded command may hold blanks, bad dates or negative sums, and the capture methods in
 * stock_documents.cpp trim, default or refuse them. The lines travel inside their document and
 * share its fate, so one bad line refuses the whole command.
 */
#pragma once
// The five stock document commands. A blank document or line id means a new id, a blank warehouse the
// restaurant's default one; quantities are decimal texts, money minor units, dates "YYYY-MM-DD" and
// times RFC 3339 with their own offset (decoded through offset_time_json.h). The command id is required.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/inventory/domain/stock_documents.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "common/platform/json/record.h"

namespace norva::inventory::app {

// The metadata members every command body accepts.
#define NORVA_STOCK_COMMAND_META                                                                     \
  (CommandID, "command_id", kOmitEmpty), (NodeDeviceID, "node_device_id", kOmitEmpty),              \
      (ClientDeviceID, "client_device_id", kOmitEmpty), (ActorEmployeeID, "actor_employee_id", kOmitEmpty), \
      (SessionID, "session_id", kOmitEmpty), (Origin, "origin", kOmitEmpty)

// One received item with its price. The quantity has to be a positive decimal and the unit code
// must not be blank, or the receipt is refused.
struct StockReceiptLineCommand {
  std::string LineID;
  std::string CatalogItemID;
  // Copied to the event as extra information; it does not replace CatalogItemID, and a line with
  // just this id is refused.
  std::string CatalogSuggestionID;
  std::string NameSnapshot;
  std::string Quantity;
  std::string UnitCode;
  // Zero is accepted, a negative cost is not.
  std::int64_t UnitCostMinor = 0;
  // Must be at least 1, even when the unit cost is 0.
  std::int64_t LineTotalMinor = 0;
  std::string Currency;  // blank: the document's
};
// A new member needs an entry here as well as in the struct, and a line in the capture method that
// copies it to the event payload.
NORVA_JSON_RECORD(StockReceiptLineCommand, (LineID, "line_id", kOmitEmpty), (CatalogItemID, "catalog_item_id"),
                  (CatalogSuggestionID, "catalog_suggestion_id", kOmitEmpty),
                  (NameSnapshot, "name_snapshot", kOmitEmpty), (Quantity, "quantity"), (UnitCode, "unit_code"),
                  (UnitCostMinor, "unit_cost_minor"), (LineTotalMinor, "line_total_minor"),
                  (Currency, "currency", kOmitEmpty));

// A receipt needs a supplier, both dates, the receipt time, a currency and at least one line.
struct CaptureStockReceiptCommand : shared::CommandMeta {
  std::string ReceiptID;
  std::string WarehouseID;
  // Either this id or SupplierNameSnapshot must be filled; both may be.
  std::string SupplierCounterpartyID;
  std::string SupplierNameSnapshot;
  std::string DocumentNumber;
  std::string DocumentDate;
  // Optional so that a missing time can be told from a real one; the capture method refuses the
  // command without it.
  std::optional<OffsetTime> ReceivedAt;
  std::string BusinessDateLocal;
  std::string Currency;
  std::vector<StockReceiptLineCommand> Items;
};
NORVA_JSON_RECORD(CaptureStockReceiptCommand, NORVA_STOCK_COMMAND_META, (ReceiptID, "receipt_id", kOmitEmpty),
                  (WarehouseID, "warehouse_id", kOmitEmpty),
                  (SupplierCounterpartyID, "supplier_counterparty_id", kOmitEmpty),
                  (SupplierNameSnapshot, "supplier_name_snapshot", kOmitEmpty),
                  (DocumentNumber, "document_number", kOmitEmpty), (DocumentDate, "document_date"),
                  (ReceivedAt, "received_at"), (BusinessDateLocal, "business_date_local"), (Currency, "currency"),
                  (Items, "items"));

// A count line carries no price, just what was found and in which unit.
struct InventoryCountLineCommand {
  std::string LineID;
  std::string CatalogItemID;
  // Has to be above zero: a counted "0" is refused.
  std::string CountedQuantity;
  std::string UnitCode;
};
NORVA_JSON_RECORD(InventoryCountLineCommand, (LineID, "line_id", kOmitEmpty), (CatalogItemID, "catalog_item_id"),
                  (CountedQuantity, "counted_quantity"), (UnitCode, "unit_code"));

// The warehouse here is the one counted; blank lines of metadata are handled as in the other
// commands.
struct CaptureInventoryCountCommand : shared::CommandMeta {
  std::string CountID;
  std::string WarehouseID;
  std::optional<OffsetTime> CountedAt;
  std::string BusinessDateLocal;
  std::vector<InventoryCountLineCommand> Items;
};
NORVA_JSON_RECORD(CaptureInventoryCountCommand, NORVA_STOCK_COMMAND_META, (CountID, "count_id", kOmitEmpty),
                  (WarehouseID, "warehouse_id", kOmitEmpty), (CountedAt, "counted_at"),
                  (BusinessDateLocal, "business_date_local"), (Items, "items"));

// A write-off line, also a transfer line.
struct StockWriteOffLineCommand {
  std::string LineID;
  std::string CatalogItemID;
  std::string Quantity;
  std::string UnitCode;
};
NORVA_JSON_RECORD(StockWriteOffLineCommand, (LineID, "line_id", kOmitEmpty), (CatalogItemID, "catalog_item_id"),
                  (Quantity, "quantity"), (UnitCode, "unit_code"));

// Needs a reason as well as lines, a business date and a time.
struct CaptureStockWriteOffCommand : shared::CommandMeta {
  std::string WriteOffID;
  std::string WarehouseID;
  std::optional<OffsetTime> WrittenOffAt;
  std::string BusinessDateLocal;
  // Either the code or the free text in Reason is enough; when both are blank the write-off is
  // refused.
  std::string ReasonCode;
  std::string Reason;
  std::vector<StockWriteOffLineCommand> Items;
};
NORVA_JSON_RECORD(CaptureStockWriteOffCommand, NORVA_STOCK_COMMAND_META, (WriteOffID, "write_off_id", kOmitEmpty),
                  (WarehouseID, "warehouse_id", kOmitEmpty), (WrittenOffAt, "written_off_at"),
                  (BusinessDateLocal, "business_date_local"), (ReasonCode, "reason_code", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty), (Items, "items"));

// Moves items between two warehouses of the same restaurant, reusing the write-off line.
struct CaptureStockTransferCommand : shared::CommandMeta {
  std::string TransferID;
  std::string WarehouseID;  // the source
  // Resolved like the source, so leaving both blank gives the default warehouse twice and the
  // transfer is refused.
  std::string DestinationWarehouseID;
  std::optional<OffsetTime> TransferredAt;
  std::string BusinessDateLocal;
  std::vector<StockWriteOffLineCommand> Items;
};
NORVA_JSON_RECORD(CaptureStockTransferCommand, NORVA_STOCK_COMMAND_META, (TransferID, "transfer_id", kOmitEmpty),
                  (WarehouseID, "warehouse_id", kOmitEmpty),
                  (DestinationWarehouseID, "destination_warehouse_id", kOmitEmpty),
                  (TransferredAt, "transferred_at"), (BusinessDateLocal, "business_date_local"), (Items, "items"));

// A production has no lines.
struct CompleteProductionCommand : shared::CommandMeta {
  std::string ProductionID;
  std::string WarehouseID;
  // Must name an active semi-finished item that has an active recipe version.
  std::string SemiFinishedCatalogItemID;
  std::string Quantity;
  std::string UnitCode;
  std::optional<OffsetTime> CompletedAt;
  std::string BusinessDateLocal;
};
NORVA_JSON_RECORD(CompleteProductionCommand, NORVA_STOCK_COMMAND_META, (ProductionID, "production_id", kOmitEmpty),
                  (WarehouseID, "warehouse_id", kOmitEmpty),
                  (SemiFinishedCatalogItemID, "semi_finished_catalog_item_id"), (Quantity, "quantity"),
                  (UnitCode, "unit_code"), (CompletedAt, "completed_at"), (BusinessDateLocal, "business_date_local"));

#undef NORVA_STOCK_COMMAND_META

}  // namespace norva::inventory::app
