// The five stock documents of the inventory service: each accepted document is one event for the cloud,
// written in the transaction of its checks.

#include "backend/inventory/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "common/platform/base/strings.h"

namespace norva::inventory::app {

// The fixed texts in which one kind of document differs from another: the permission asked of the
// operator, the event and aggregate names of the outbox row, and the audit labels.
// captureStockDocument reads them, so a new kind of document needs an entry like these and a
// payload builder. The members are views, so they must be filled from text that lives as long as
// the program.
struct Service::StockDocument {
  std::string_view Permission;
  std::string_view EventType;
  std::string_view AggregateType;
  std::string_view AuditOperation;
  std::string_view AuditAction;
  std::string_view DataObject;
  std::string_view AttemptMessage;  // empty: the document logs no attempt
  std::string_view OutcomeMessage;
};

namespace stock_documents {

using namespace domainerror;

// The initializers are positional: their order must match the struct, and because the members
// share one type the compiler would not notice two of them swapped. EventType also decides whether
// a repeated command id is a replay.
const Service::StockDocument kReceipt{"pos.inventory.stock.receipt",    kStockReceiptCaptured,
                                      kStockReceiptAggregate,           "edge.kitchen",
                                      "kitchen_stock.receipt",          "kitchen_stock_receipt",
                                      "stock receipt capture requested", "stock receipt capture completed"};
const Service::StockDocument kCount{"pos.inventory.stock.inventory_count", kInventoryCountCaptured,
                                    kInventoryCountAggregate,              "edge.kitchen",
                                    "kitchen_stock.inventory_count",       "kitchen_inventory_count",
                                    "inventory count capture requested",   "inventory count capture completed"};
const Service::StockDocument kWriteOff{"pos.inventory.stock.write_off",      kStockWriteOffCaptured,
                                       kStockWriteOffAggregate,              "edge.kitchen",
                                       "kitchen_stock.write_off",            "kitchen_stock_write_off",
                                       "stock write-off capture requested", "stock write-off capture completed"};
// The empty attempt message makes captureStockDocument skip the attempt record, so a transfer
// leaves just its outcome in the audit.
const Service::StockDocument kTransfer{"pos.inventory.stock.transfer", kStockTransferCaptured,
                                       kStockTransferAggregate,        "edge.inventory",
                                       "inventory_transfer.capture",   "stock_transfer",
                                       "",                             "stock transfer capture completed"};
const Service::StockDocument kProduction{"pos.inventory.production.complete", kProductionCompleted,
                                         kProductionAggregate,                "edge.kitchen",
                                         "kitchen_stock.production_complete", "kitchen_production",
                                         "production complete requested",     "production complete completed"};

// Returns an owned copy, so the payload does not depend on the command's buffers.
std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// A time as the event writes it: in the offset the request gave; empty when there is none.
std::string EventTime(const std::optional<OffsetTime>& t) { return t ? FormatOffsetTime(*t) : std::string(); }

}  // namespace stock_documents

// Accepts an item for a stock line if it is active and not a service. An unknown id is a different
// failure from an unsuitable one: the repository's error is handed on as it is, which the caller
// sees as not found, while an inactive or service item gives an invalid operation.
Status Service::ensureStockCatalogItem(const Context& ctx, std::string_view catalog_item_id) {
  using namespace domainerror;
  // Trims again, so the method also works for a caller that passes raw command text.
  NORVA_TRY(catalog::CatalogItem item, repo_->GetCatalogItem(ctx, TrimSpace(catalog_item_id)));
  if (!item.Active || item.Type == catalog::kCatalogItemService) {
    return Fail(kErrInvalidDomainOperation, "stock event catalog item must be active stock-capable item");
  }
  return Ok();
}

// Turns write-off and transfer lines into payload lines, in their given order. The first bad line
// ends the work and refuses the document, so there is no partial list. invalid_line is the
// caller's own message for a line with missing or malformed fields; a catalog refusal keeps the
// text of ensureStockCatalogItem. An empty list gives an empty result, so callers check for that
// themselves.
Result<std::vector<StockLinePayload>> Service::stockLines(const Context& ctx,
                                                          const std::vector<StockWriteOffLineCommand>& lines,
                                                          std::string_view invalid_line) {
  using namespace domainerror;
  using stock_documents::Trimmed;
  std::vector<StockLinePayload> items;
  items.reserve(lines.size());
  for (const StockWriteOffLineCommand& line : lines) {
    // Quantities stay text and are merely trimmed: " 007.250 " becomes "007.250", with no rounding
    // and no change of scale. A blank line id gets a generated one.
    StockLinePayload item{.CatalogItemID = Trimmed(line.CatalogItemID),
                          .LineID = trimOrNewID(line.LineID, *ids_),
                          .Quantity = Trimmed(line.Quantity),
                          .UnitCode = Trimmed(line.UnitCode)};
    // The field checks come before the catalog lookup, so a blank item id is reported as an
    // invalid line and not as an unknown item.
    if (item.CatalogItemID.empty() || !positiveDecimal(line.Quantity) || item.UnitCode.empty()) {
      return Fail(kErrInvalidDomainOperation, invalid_line);
    }
    // Runs with the transaction's context that the builder was given, so the item is read in the
    // same transaction that later writes the event.
    NORVA_TRY_VOID(ensureStockCatalogItem(ctx, item.CatalogItemID));
    items.push_back(std::move(item));
  }
  return items;
}

// The common path of the five documents. It validates the metadata, records the attempt, then in
// one transaction checks the operator, looks for an earlier run of the command, resolves the
// warehouse, calls build for the payload and writes the outbox event; last it records the outcome.
// build gets the restaurant and the resolved warehouse and returns the document id with the
// encoded payload. Any failure inside the transaction is returned to the caller and no event is
// written.
Result<StockCommandResult> Service::captureStockDocument(const Context& ctx, const StockDocument& document,
                                                         const shared::CommandMeta& command_meta,
                                                         std::string_view requested_warehouse_id,
                                                         const StockPayloadBuilder& build) {
  using namespace domainerror;
  // Works on a copy because the normalization changes it and the caller's command is const here.
  shared::CommandMeta meta = command_meta;
  shared::NormalizeDeviceMeta(meta);
  // A failure here returns before either audit call, so a command with bad metadata leaves neither
  // an attempt nor an outcome record.
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  shared::Audit audit{.Operation = std::string(document.AuditOperation),
                      .Action = std::string(document.AuditAction),
                      .DataObject = std::string(document.DataObject),
                      .DataDirection = "write",
                      .Meta = meta};
  // Written ahead of the transaction, so the attempt is on record even when the document is
  // refused. It shows the warehouse as requested, which may be blank, and masked.
  if (!document.AttemptMessage.empty()) {
    shared::AuditAttempt(ctx, audit, document.AttemptMessage, {{"warehouse_id", logging::MaskID(requested_warehouse_id)}});
  }

  // The permission check, the replay lookup and the write share one transaction, so what was
  // checked still holds when the event is stored. The lambda borrows the parameters by reference,
  // which is fine because it runs before this call returns.
  Result<StockCommandResult> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<StockCommandResult> {
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, document.Permission));
    // The session check can succeed without an operator; stock documents need one, since the
    // restaurant is taken from the employee.
    if (!op) return Fail(Wrap(kErrForbidden, "inventory operations require an operator session"));
    // A command id that was already accepted for this event type returns the stored result at
    // once. This has to come before the warehouse and the payload are looked at: a resend with
    // other contents, even with no lines, still gets the first answer. The same id used for
    // another event type is an error, for example a count sent with the id of a receipt.
    NORVA_TRY(std::optional<StockCommandResult> replayed,
              replayedStockCommand(tx_ctx, meta.CommandID, document.EventType));
    if (replayed) return std::move(*replayed);
    // Taken from the operator's session and not from the command, so the warehouse lookup and the
    // event stay within that employee's restaurant.
    const std::string restaurant_id = op->Employee.RestaurantID;
    // Resolves a blank id to the default warehouse and fails for an unknown one. The builders get
    // the resolved id, so the payload and the result name the same warehouse.
    NORVA_TRY(std::string warehouse_id, resolveWarehouseID(tx_ctx, restaurant_id, requested_warehouse_id));
    NORVA_TRY(auto built, build(tx_ctx, restaurant_id, warehouse_id));
    // Binds by reference so that the payload can be moved into the outbox write. The document id
    // is copied there, because it is needed again for the result.
    auto& [document_id, payload] = built;
    // The last step that can fail. It also refuses an envelope over the size limit, which is the
    // bound on the number of lines.
    NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = meta,
                                                           .RestaurantID = restaurant_id,
                                                           .AggregateType = std::string(document.AggregateType),
                                                           .AggregateID = document_id,
                                                           .EventType = std::string(document.EventType),
                                                           .Payload = std::move(payload)}));
    return StockCommandResult{.ID = document_id,
                              .WarehouseID = warehouse_id,
                              .EventType = std::string(document.EventType),
                              .Replayed = false};
  });

  // On failure there is no document, so the id, the warehouse and the event type are recorded
  // blank. For a replay they are those of the first run.
  audit.DataObjectID = result ? result->ID : "";
  shared::AuditOutcome(ctx, audit, document.OutcomeMessage, result,
                       {{"warehouse_id", logging::MaskID(result ? result->WarehouseID : "")},
                        {"event_type", result ? result->EventType : ""}});
  return result;
}

// Builds the receipt payload. The header fields are checked before the lines, so a receipt with
// several faults reports the first in this order: supplier, dates and time, currency, missing
// lines, then the lines one by one. The builder refers to cmd by reference; cmd is this method's
// own parameter and outlives the call.
Result<StockCommandResult> Service::CaptureStockReceipt(const Context& ctx, CaptureStockReceiptCommand cmd) {
  using namespace domainerror;
  using stock_documents::Trimmed;
  return captureStockDocument(
      ctx, stock_documents::kReceipt, cmd, cmd.WarehouseID,
      [&](const Context& c, const std::string& restaurant_id,
          const std::string& warehouse_id) -> Result<std::pair<std::string, json::RawJSON>> {
        // Filled before the checks because the trimmed values are what some of them test. A
        // missing time becomes an empty text here, which is why the check below looks at the
        // optional itself.
        StockReceiptPayload data{.BusinessDateLocal = Trimmed(cmd.BusinessDateLocal),
                                 .Currency = Trimmed(cmd.Currency),
                                 .DocumentDate = Trimmed(cmd.DocumentDate),
                                 .DocumentNumber = Trimmed(cmd.DocumentNumber),
                                 .ReceiptID = trimOrNewID(cmd.ReceiptID, *ids_),
                                 .ReceivedAt = stock_documents::EventTime(cmd.ReceivedAt),
                                 .RestaurantID = restaurant_id,
                                 .SupplierCounterpartyID = Trimmed(cmd.SupplierCounterpartyID),
                                 .SupplierNameSnapshot = Trimmed(cmd.SupplierNameSnapshot),
                                 .WarehouseID = warehouse_id};
        // The event carries the supplier id under two names with the same value; when just the
        // supplier's name was given, both are empty.
        data.SupplierID = data.SupplierCounterpartyID;
        if (data.SupplierCounterpartyID.empty() && data.SupplierNameSnapshot.empty()) {
          return Fail(kErrInvalidDomainOperation, "receipt supplier is required");
        }
        // The dates must exist in the calendar: 2024-02-29 passes and 2024-02-30 does not. Spaces
        // around a date are tolerated, and the event gets the trimmed text.
        if (!validBusinessDate(cmd.DocumentDate) || !validBusinessDate(cmd.BusinessDateLocal) || !cmd.ReceivedAt) {
          return Fail(kErrInvalidDomainOperation,
                      "receipt document_date, business_date_local and received_at are required");
        }
        if (data.Currency.empty()) return Fail(kErrInvalidDomainOperation, "receipt currency is required");
        if (cmd.Items.empty()) return Fail(kErrInvalidDomainOperation, "receipt items are required");
        data.Items.reserve(cmd.Items.size());
        for (const StockReceiptLineCommand& line : cmd.Items) {
          StockReceiptLinePayload item{.CatalogItemID = Trimmed(line.CatalogItemID),
                                       .CatalogSuggestionID = Trimmed(line.CatalogSuggestionID),
                                       .Currency = Trimmed(line.Currency),
                                       .LineID = trimOrNewID(line.LineID, *ids_),
                                       .LineTotalMinor = line.LineTotalMinor,
                                       .NameSnapshot = Trimmed(line.NameSnapshot),
                                       .Quantity = Trimmed(line.Quantity),
                                       .UnitCode = Trimmed(line.UnitCode),
                                       .UnitCostMinor = line.UnitCostMinor};
          // Tested ahead of the catalog lookup, so a line that has just a suggestion id gets this
          // message and not a not-found error.
          if (item.CatalogItemID.empty()) return Fail(kErrInvalidDomainOperation, "kitchen receipt line item required");
          NORVA_TRY_VOID(ensureStockCatalogItem(c, item.CatalogItemID));
          if (!positiveDecimal(line.Quantity) || item.UnitCode.empty()) {
            return Fail(kErrInvalidDomainOperation, "receipt line quantity and unit_code are required");
          }
          // A free unit is allowed but a free line is not: cost 0 with total 1 passes, cost 0 with
          // total 0 is refused. The two amounts go to the event as given, without being compared
          // with the quantity.
          if (line.UnitCostMinor < 0 || line.LineTotalMinor < 1) {
            return Fail(kErrInvalidDomainOperation, "kitchen receipt line total required");
          }
          // Fills the line's blank currency from the document, so each line in the event states
          // its own. In a RUB receipt a blank line becomes RUB, and a line marked EUR stays EUR.
          if (item.Currency.empty()) item.Currency = data.Currency;
          data.Items.push_back(std::move(item));
        }
        // The id returned beside the payload must be the one inside it, since it becomes the
        // aggregate id of the event and the id in the answer.
        return std::pair{data.ReceiptID, shared::EncodePayload(data)};
      });
}

// Builds the inventory count. It has its own line loop instead of stockLines because its lines
// name the quantity differently, but it applies the same rules in the same order.
Result<StockCommandResult> Service::CaptureInventoryCount(const Context& ctx, CaptureInventoryCountCommand cmd) {
  using namespace domainerror;
  using stock_documents::Trimmed;
  return captureStockDocument(
      ctx, stock_documents::kCount, cmd, cmd.WarehouseID,
      [&](const Context& c, const std::string& restaurant_id,
          const std::string& warehouse_id) -> Result<std::pair<std::string, json::RawJSON>> {
        InventoryCountPayload data{.BusinessDateLocal = Trimmed(cmd.BusinessDateLocal),
                                   .CountID = trimOrNewID(cmd.CountID, *ids_),
                                   .CountedAt = stock_documents::EventTime(cmd.CountedAt),
                                   .RestaurantID = restaurant_id,
                                   .WarehouseID = warehouse_id};
        if (!validBusinessDate(cmd.BusinessDateLocal) || !cmd.CountedAt) {
          return Fail(kErrInvalidDomainOperation, "inventory count business_date_local and counted_at are required");
        }
        // A count with no lines is refused, so an empty warehouse cannot be reported through an
        // empty list.
        if (cmd.Items.empty()) return Fail(kErrInvalidDomainOperation, "kitchen inventory count empty");
        data.Items.reserve(cmd.Items.size());
        for (const InventoryCountLineCommand& line : cmd.Items) {
          InventoryCountLinePayload item{.CatalogItemID = Trimmed(line.CatalogItemID),
                                         .CountedQuantity = Trimmed(line.CountedQuantity),
                                         .LineID = trimOrNewID(line.LineID, *ids_),
                                         .UnitCode = Trimmed(line.UnitCode)};
          // Zero is not a positive decimal, so a line counted as "0" refuses the whole count.
          if (item.CatalogItemID.empty() || !positiveDecimal(line.CountedQuantity) || item.UnitCode.empty()) {
            return Fail(kErrInvalidDomainOperation,
                        "inventory count line catalog_item_id, counted_quantity and unit_code are required");
          }
          NORVA_TRY_VOID(ensureStockCatalogItem(c, item.CatalogItemID));
          data.Items.push_back(std::move(item));
        }
        return std::pair{data.CountID, shared::EncodePayload(data)};
      });
}

// Builds the write-off. The lines are converted last, so the catalog is not read for a document
// whose header is already refused.
Result<StockCommandResult> Service::CaptureStockWriteOff(const Context& ctx, CaptureStockWriteOffCommand cmd) {
  using namespace domainerror;
  using stock_documents::Trimmed;
  return captureStockDocument(
      ctx, stock_documents::kWriteOff, cmd, cmd.WarehouseID,
      [&](const Context& c, const std::string& restaurant_id,
          const std::string& warehouse_id) -> Result<std::pair<std::string, json::RawJSON>> {
        StockWriteOffPayload data{.BusinessDateLocal = Trimmed(cmd.BusinessDateLocal),
                                  .Reason = Trimmed(cmd.Reason),
                                  .ReasonCode = Trimmed(cmd.ReasonCode),
                                  .RestaurantID = restaurant_id,
                                  .WarehouseID = warehouse_id,
                                  .WriteOffID = trimOrNewID(cmd.WriteOffID, *ids_),
                                  .WrittenOffAt = stock_documents::EventTime(cmd.WrittenOffAt)};
        if (!validBusinessDate(cmd.BusinessDateLocal) || !cmd.WrittenOffAt) {
          return Fail(kErrInvalidDomainOperation, "write-off business_date_local and written_off_at are required");
        }
        // Tests the trimmed texts, so a reason code of one space counts as missing. Either of the
        // two is enough.
        if (data.Reason.empty() && data.ReasonCode.empty()) {
          return Fail(kErrInvalidDomainOperation, "kitchen write-off reason required");
        }
        if (cmd.Items.empty()) return Fail(kErrInvalidDomainOperation, "write-off items are required");
        NORVA_TRY(data.Items,
                  stockLines(c, cmd.Items, "write-off line catalog_item_id, quantity and unit_code are required"));
        return std::pair{data.WriteOffID, shared::EncodePayload(data)};
      });
}

// Builds the transfer. The warehouse that the common path resolved is the source; the destination
// is resolved here by the same rules and within the same restaurant.
Result<StockCommandResult> Service::CaptureStockTransfer(const Context& ctx, CaptureStockTransferCommand cmd) {
  using namespace domainerror;
  using stock_documents::Trimmed;
  return captureStockDocument(
      ctx, stock_documents::kTransfer, cmd, cmd.WarehouseID,
      [&](const Context& c, const std::string& restaurant_id,
          const std::string& source_id) -> Result<std::pair<std::string, json::RawJSON>> {
        NORVA_TRY(std::string destination_id, resolveWarehouseID(c, restaurant_id, cmd.DestinationWarehouseID));
        // Compares resolved ids, not the texts of the command. A blank source and a destination of
        // "wh-main" are equal when wh-main is the default, and so are two blanks.
        if (destination_id == source_id) return Fail(kErrInvalidDomainOperation, "transfer warehouses must differ");
        // These three conditions share one message, and they are tested before any line is read.
        if (!cmd.TransferredAt || !validBusinessDate(cmd.BusinessDateLocal) || cmd.Items.empty()) {
          return Fail(kErrInvalidDomainOperation, "transfer date and items are required");
        }
        // Designated initializers must follow the order of the members, and Items and TransferID
        // are left empty to be filled below.
        StockTransferPayload data{.BusinessDateLocal = Trimmed(cmd.BusinessDateLocal),
                                  .DestinationWarehouseID = destination_id,
                                  .RestaurantID = restaurant_id,
                                  .TransferredAt = stock_documents::EventTime(cmd.TransferredAt),
                                  .WarehouseID = source_id};
        NORVA_TRY(data.Items, stockLines(c, cmd.Items, "transfer line is invalid"));
        data.TransferID = trimOrNewID(cmd.TransferID, *ids_);
        return std::pair{data.TransferID, shared::EncodePayload(data)};
      });
}

// Builds the production event, which names one made item and no ingredients. It reads the recipe
// just to make sure there is one; neither its id nor its contents go into the payload.
Result<StockCommandResult> Service::CompleteProduction(const Context& ctx, CompleteProductionCommand cmd) {
  using namespace domainerror;
  using stock_documents::Trimmed;
  return captureStockDocument(
      ctx, stock_documents::kProduction, cmd, cmd.WarehouseID,
      [&](const Context& c, const std::string& restaurant_id,
          const std::string& warehouse_id) -> Result<std::pair<std::string, json::RawJSON>> {
        const std::string production_id = trimOrNewID(cmd.ProductionID, *ids_);
        const std::string item_id = Trimmed(cmd.SemiFinishedCatalogItemID);
        // The command's own fields are checked before the catalog and the recipe are read, so
        // malformed input costs no lookup.
        if (item_id.empty() || !positiveDecimal(cmd.Quantity) || TrimSpace(cmd.UnitCode).empty()) {
          return Fail(kErrInvalidDomainOperation,
                      "production semi_finished_catalog_item_id, quantity and unit_code are required");
        }
        if (!validBusinessDate(cmd.BusinessDateLocal) || !cmd.CompletedAt) {
          return Fail(kErrInvalidDomainOperation, "production business_date_local and completed_at are required");
        }
        NORVA_TRY(catalog::CatalogItem item, repo_->GetCatalogItem(c, item_id));
        // Stricter than ensureStockCatalogItem: an active dish may be written off, but it cannot
        // be the result of a production.
        if (item.Type != catalog::kCatalogItemSemiFinished || !item.Active) {
          return Fail(kErrInvalidDomainOperation, "production item must be active semi_finished catalog item");
        }
        Result<recipe::RecipeVersion> recipe = repo_->GetActiveRecipeVersionByCatalogItem(c, item.ID);
        // A missing recipe is a mistake in the request and becomes an invalid operation. Other
        // errors, such as a failed read, pass through unchanged so that they are not reported as a
        // missing recipe.
        if (!recipe) {
          if (Is(recipe.error(), kErrNotFound)) return Fail(kErrInvalidDomainOperation, "kitchen production recipe required");
          return Fail(recipe.error());
        }
        // The item id is the one from the catalog row that was just checked, not the command's
        // text.
        const ProductionPayload data{.BusinessDateLocal = Trimmed(cmd.BusinessDateLocal),
                                     .CompletedAt = stock_documents::EventTime(cmd.CompletedAt),
                                     .ProductionID = production_id,
                                     .Quantity = Trimmed(cmd.Quantity),
                                     .RestaurantID = restaurant_id,
                                     .SemiFinishedCatalogItemID = item.ID,
                                     .UnitCode = Trimmed(cmd.UnitCode),
                                     .WarehouseID = warehouse_id};
        return std::pair{production_id, shared::EncodePayload(data)};
      });
}

}  // namespace norva::inventory::app
