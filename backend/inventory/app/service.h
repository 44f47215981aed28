#pragma once
// The inventory service: the site's stop-list changes and the kitchen's view of the stop list, the
// operator listings of warehouses and suppliers, and what every inventory command shares (the
// warehouse it names, the replay of a command id already processed, the id of a new document).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/inventory/app/repository.h"
#include "backend/inventory/app/stock_commands.h"
#include "backend/inventory/domain/inventory.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/raw_value.h"
#include "common/platform/json/record.h"

namespace norva::inventory::app {

// A site change of one item's stop-list entry. A blank StopListID makes a new entry id, a blank
// WarehouseID means the restaurant's default warehouse; no quantity is stored as none.
struct UpdateStopListCommand : shared::CommandMeta {
  std::string StopListID;
  std::string WarehouseID;
  std::string CatalogItemID;
  std::optional<double> AvailableQuantity;
  // Required: a body without it is refused, never read as false (which would lift the stop).
  std::optional<bool> Active;
  std::string Reason;
};
NORVA_JSON_RECORD(UpdateStopListCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (StopListID, "stop_list_id", kOmitEmpty),
                  (WarehouseID, "warehouse_id", kOmitEmpty), (CatalogItemID, "catalog_item_id"),
                  (AvailableQuantity, "available_quantity", kOmitEmpty), (Active, "active"),
                  (Reason, "reason", kOmitEmpty));

// The trimmed text, or a new id when it is blank.
std::string trimOrNewID(std::string_view text, idgen::Generator& ids);

class Service {
 public:
  // Use NewService. sessions: the policy of the operator-session check of every operation.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // Stores the site's entry of the item (the stored precedence keeps an active cloud stop that the
  // entry lifts) and writes one "StopListUpdated" event for the cloud, in one transaction; needs
  // "pos.inventory.stop_list.update". A command id already used by a stop-list update answers that
  // update's result marked replayed and writes nothing; one used by another command is a duplicate
  // command. Refusals (invalid operation unless said): the write-metadata check's; the session check's;
  // no operator session (forbidden); a blank command id or catalog item id; a negative quantity; an
  // unknown catalog item (not found); no usable warehouse ("kitchen warehouse required").
  Result<StockCommandResult> UpdateStopList(const Context& ctx, UpdateStopListCommand cmd);
  // The operator restaurant's entries, each with the delivery state of its latest site change among
  // the newest 500 stop-list events; needs "pos.inventory.stop_list.view".
  Result<std::vector<StopListState>> ListStopListState(const Context& ctx, const shared::CommandMeta& meta);
  // The operator restaurant's usable warehouses (default first, then by name and id) and suppliers (by
  // name, disabled ones included); each needs "pos.catalog.view". Nothing is audited.
  Result<std::vector<WarehouseReference>> ListWarehouseReferences(const Context& ctx, const shared::CommandMeta& meta);
  Result<std::vector<SupplierRef>> ListSupplierReferences(const Context& ctx, const shared::CommandMeta& meta);

  // The five stock documents. Each checks the operator for its permission, answers a command id already
  // used by a document of the same kind with that document's result marked replayed (a blank command id
  // is refused, one used by another command is a duplicate command), resolves the warehouse (the
  // default for a blank one; "kitchen warehouse required" when unusable), validates the document and
  // writes its one event (payload members in key order, quantities as given but trimmed, times in the
  // offset of the request), all in one transaction. No cap on the number of lines: the outbox writer's
  // envelope limit bounds a document.
  //
  // "StockReceiptCaptured", needs "pos.inventory.stock.receipt".
  Result<StockCommandResult> CaptureStockReceipt(const Context& ctx, CaptureStockReceiptCommand cmd);
  // "InventoryCountCaptured", needs "pos.inventory.stock.inventory_count".
  Result<StockCommandResult> CaptureInventoryCount(const Context& ctx, CaptureInventoryCountCommand cmd);
  // "StockWriteOffCaptured", needs "pos.inventory.stock.write_off".
  Result<StockCommandResult> CaptureStockWriteOff(const Context& ctx, CaptureStockWriteOffCommand cmd);
  // "StockTransferCaptured", needs "pos.inventory.stock.transfer"; the result names the source warehouse.
  Result<StockCommandResult> CaptureStockTransfer(const Context& ctx, CaptureStockTransferCommand cmd);
  // "ProductionCompleted" of an active semi-finished item with a recipe, needs
  // "pos.inventory.production.complete".
  Result<StockCommandResult> CompleteProduction(const Context& ctx, CompleteProductionCommand cmd);

  // What every inventory command shares, inside its transaction:
  //
  // The warehouse a command names: the trimmed requested id when it is a usable warehouse of the
  // restaurant, the restaurant's default when the request is blank; otherwise invalid operation
  // "kitchen warehouse required". Other store errors come back unchanged.
  Result<std::string> resolveWarehouseID(const Context& ctx, std::string_view restaurant_id,
                                         std::string_view requested_warehouse_id);
  // The replay rule, after the session check: a blank command id is invalid ("command_id is
  // required"); none when no outbox row has the id; the stored result (aggregate id, the warehouse of
  // the row's payload, its event type, replayed) when the row's command type is the expected one; a
  // duplicate command otherwise.
  Result<std::optional<StockCommandResult>> replayedStockCommand(const Context& ctx, std::string_view command_id,
                                                                 std::string_view expected_event_type);

  // What one document kind is: its permission, event, aggregate and audit lines (stock_documents.cpp).
  struct StockDocument;

 private:
  // A document's checks and event data once its warehouse is resolved: (restaurant id, warehouse id)
  // to (document id, payload).
  using StockPayloadBuilder = std::function<Result<std::pair<std::string, json::RawJSON>>(
      const Context& ctx, const std::string& restaurant_id, const std::string& warehouse_id)>;
  // The capture pipeline the five share.
  Result<StockCommandResult> captureStockDocument(const Context& ctx, const StockDocument& document,
                                                  const shared::CommandMeta& command_meta,
                                                  std::string_view requested_warehouse_id,
                                                  const StockPayloadBuilder& build);
  // The item of a stock line: readable (its read error as it is), active and not a service.
  Status ensureStockCatalogItem(const Context& ctx, std::string_view catalog_item_id);
  // The lines of a write-off or a transfer in request order: ids trimmed or new, texts trimmed. A line
  // without an item, a positive quantity or a unit fails with invalid_line, one whose item is not
  // stock-capable as ensureStockCatalogItem says.
  Result<std::vector<StockLinePayload>> stockLines(const Context& ctx,
                                                   const std::vector<StockWriteOffLineCommand>& lines,
                                                   std::string_view invalid_line);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::inventory::app
