/*
 * Changes stop-list entries and reads them back with their delivery state, and lists warehouses
 * and suppliers for the operator's restaurant. An update checks the operator, looks for an earlier
 * row of the same command, then writes the entry and an outbox row inside one WithinTx call. The
 * list joins entries to those outbox rows by entry id, which the update stores as the row's
 * aggregate id. That shared id and the command id, which lets a resend be answered from the
 * outbox, are what tie the methods together.
 */
#include "backend/inventory/app/service.h"

#include <map>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::inventory::app {

namespace service {

using namespace domainerror;

// The object id stays unset here because an update may only learn it inside its transaction;
// UpdateStopList fills it in after success.
shared::Audit KitchenAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.kitchen",
                       .Action = std::string(action),
                       .DataObject = "stop_list_entry",
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// The operator of a command: every operation here acts for the operator's restaurant, which the
// system origins, passing without a session, do not name.
Result<shared::OperatorContext> Operator(const Context& ctx, Repository& repo, const shared::SessionPolicy& sessions,
                                         const shared::CommandMeta& meta, std::string_view permission) {
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, repo, sessions, meta, permission));
  if (!op) return Fail(Wrap(kErrForbidden, "inventory operations require an operator session"));
  return std::move(*op);
}

// The reference listings: what read gives for the restaurant of the operator, checked for
// "pos.catalog.view"; nothing is audited.
template <class ReadFn>
auto ForOperatorRestaurant(const Context& ctx, Repository& repo, const shared::SessionPolicy& sessions,
                           const shared::CommandMeta& request, ReadFn&& read) -> decltype(read(std::string_view())) {
  // Normalizing changes the meta, so it works on a copy and the caller's request stays as it came.
  shared::CommandMeta meta = request;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op, Operator(ctx, repo, sessions, meta, "pos.catalog.view"));
  // The restaurant id handed to read belongs to the local op, so read must use it during the call
  // and not keep the view.
  return read(op.Employee.RestaurantID);
}

// The text at payload.data.warehouse_id of a stored envelope, trimmed; empty when there is none.
std::string EnvelopeWarehouseID(std::string_view envelope) {
  // Text that does not parse, or is not an object, gives an empty id rather than an error, so a
  // replay can still be answered without its warehouse.
  auto parsed = json::ParseWhole(envelope);
  if (!parsed || !parsed->is_object()) return {};
  const json::Json* at = &*parsed;
  // Goes down one level per key, checking for an object before each lookup. For
  // {"payload":{"data":{"warehouse_id":" w-1 "}}} it ends at the string and returns "w-1"; if
  // "payload" were a plain string, the second turn would return empty.
  for (const char* key : {"payload", "data", "warehouse_id"}) {
    if (!at->is_object()) return {};
    auto member = at->find(key);
    if (member == at->end()) return {};
    at = &*member;
  }
  if (!at->is_string()) return {};
  // The trimmed view points into parsed, which ends with this function, so the text is copied out.
  return std::string(TrimSpace(at->get_ref<const std::string&>()));
}

// The newest "StopListUpdated" row of each stop-list aggregate among the rows given.
std::map<std::string, const exchange::OutboxMessage*> LatestByAggregate(
    const std::vector<exchange::OutboxMessage>& rows) {
  // The map holds pointers into rows, so the caller must keep that vector alive and unchanged
  // while it uses the result.
  std::map<std::string, const exchange::OutboxMessage*> latest;
  for (const exchange::OutboxMessage& row : rows) {
    if (row.AggregateType != kStopListAggregate) continue;
    auto [at, inserted] = latest.emplace(row.AggregateID, &row);
    // Compares sequence numbers instead of relying on the order of the rows: 7, 9, 4 for one
    // aggregate leaves 9. On equal numbers the row met first stays.
    if (!inserted && row.SequenceNo > at->second->SequenceNo) at->second = &row;
  }
  return latest;
}

}  // namespace service

// " sl-4 " gives "sl-4", while blank text takes a fresh id; the generator is not touched when the
// caller named one.
std::string trimOrNewID(std::string_view text, idgen::Generator& ids) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return ids.NewID();
  return std::string(trimmed);
}

Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

// A blank request means the restaurant's default warehouse; otherwise the named one is looked up
// within that restaurant.
Result<std::string> Service::resolveWarehouseID(const Context& ctx, std::string_view restaurant_id,
                                                std::string_view requested_warehouse_id) {
  using namespace domainerror;
  const std::string_view requested = TrimSpace(requested_warehouse_id);
  Result<WarehouseReference> found = requested.empty() ? repo_->GetDefaultWarehouseReference(ctx, restaurant_id)
                                                       : repo_->GetWarehouseReference(ctx, restaurant_id, requested);
  if (found) return found->ID;
  // A missing warehouse, named or default, becomes an invalid-operation error for the caller.
  // Other repository errors pass through unchanged, so a storage failure is not reported as bad
  // input.
  if (Is(found.error(), kErrNotFound)) return Fail(kErrInvalidDomainOperation, "kitchen warehouse required");
  return Fail(found.error());
}

// Has three outcomes: an empty optional when the command is new, the earlier result when its row
// has the expected type, and an error otherwise. The result is rebuilt from the stored row, not
// from the new request.
Result<std::optional<StockCommandResult>> Service::replayedStockCommand(const Context& ctx, std::string_view command_id,
                                                                        std::string_view expected_event_type) {
  using namespace domainerror;
  const std::string id(TrimSpace(command_id));
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "command_id is required");
  Result<exchange::OutboxMessage> row = repo_->GetOutboxByCommandID(ctx, id);
  if (!row) {
    if (Is(row.error(), kErrNotFound)) return std::optional<StockCommandResult>();
    return Fail(row.error());
  }
  // A command id already used for another event type is a conflict, not a resend, so it must not
  // be answered with that other command's result.
  if (row->CommandType != expected_event_type) return Fail(kErrDuplicateCommand, id);
  return std::optional<StockCommandResult>(
      StockCommandResult{.ID = std::string(TrimSpace(row->AggregateID)),
                         .WarehouseID = service::EnvelopeWarehouseID(row->PayloadJSON),
                         .EventType = std::string(TrimSpace(row->CommandType)),
                         .Replayed = true});
}

Result<StockCommandResult> Service::UpdateStopList(const Context& ctx, UpdateStopListCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // Runs before the audit attempt and the transaction, so a command with invalid meta returns here
  // without either.
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));

  shared::Audit audit = service::KitchenAudit("kitchen_stop_list.update", "write", meta);
  const std::string masked_item = logging::MaskID(cmd.CatalogItemID);
  // Recorded before the fields are checked, so a missing active flag appears as false here even
  // though the command is refused later.
  shared::AuditAttempt(ctx, audit, "stop list update requested",
                       {{"catalog_item_id", masked_item},
                        {"active", cmd.Active.value_or(false)},
                        {"quantity_provided", cmd.AvailableQuantity.has_value()}});

  // Repository calls inside use tx_ctx, not ctx, so that the replay lookup, the entry and its
  // outbox row belong to the same transaction.
  Result<StockCommandResult> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<StockCommandResult> {
    NORVA_TRY(shared::OperatorContext op,
              service::Operator(tx_ctx, *repo_, sessions_, meta, "pos.inventory.stop_list.update"));
    NORVA_TRY(std::optional<StockCommandResult> replayed,
              replayedStockCommand(tx_ctx, meta.CommandID, kStopListUpdated));
    // Comes before the field checks: a resend gets the first result and writes nothing, even if
    // its other fields differ.
    if (replayed) return std::move(*replayed);

    const std::string catalog_item_id(TrimSpace(cmd.CatalogItemID));
    if (catalog_item_id.empty()) return Fail(kErrInvalidDomainOperation, "catalog_item_id is required");
    // Active is optional so that an absent flag can be told from an explicit false, which is a
    // valid update.
    if (!cmd.Active) return Fail(kErrInvalidDomainOperation, "active is required");
    // Zero is accepted, and an absent quantity is stored as absent rather than as zero.
    if (cmd.AvailableQuantity && *cmd.AvailableQuantity < 0) {
      return Fail(kErrInvalidDomainOperation, "available_quantity must be non-negative");
    }
    // Only the item's existence matters, so the value is dropped; an archived item passes too.
    NORVA_TRY_VOID(repo_->GetCatalogItem(tx_ctx, catalog_item_id));
    const std::string restaurant_id = op.Employee.RestaurantID;
    NORVA_TRY(std::string warehouse_id, resolveWarehouseID(tx_ctx, restaurant_id, cmd.WarehouseID));
    // Read once so the stored entry and the event payload carry the same update time.
    const Time now = clock_->Now();

    const std::string reason(TrimSpace(cmd.Reason));
    // This id goes into the entry, the payload, the outbox aggregate and the result;
    // ListStopListState finds the outbox row through it. A blank reason is stored as null but
    // stays an empty string in the payload.
    StopListEntry entry{.ID = trimOrNewID(cmd.StopListID, *ids_),
                        .RestaurantID = restaurant_id,
                        .CatalogItemID = catalog_item_id,
                        .AvailableQuantity = cmd.AvailableQuantity,
                        .Source = kEdgeOverlaySource,
                        .Reason = reason.empty() ? std::nullopt : std::optional<std::string>(reason),
                        .Active = *cmd.Active,
                        .UpdatedAt = now};
    NORVA_TRY_VOID(repo_->UpsertLocalStopListEntry(tx_ctx, entry));

    StopListUpdatedPayload payload{.Active = *cmd.Active,
                                   .CatalogItemID = catalog_item_id,
                                   .ConflictPolicy = kEdgeOverlaySource,
                                   .Reason = reason,
                                   .RestaurantID = restaurant_id,
                                   .Source = "edge",
                                   .StopListID = entry.ID,
                                   .UpdatedAt = FormatRFC3339(now),
                                   .UpdatedByEmployeeID = op.Employee.ID,
                                   .WarehouseID = warehouse_id};
    if (cmd.AvailableQuantity) payload.AvailableQuantity = FormatStopListQuantity(*cmd.AvailableQuantity);
    NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = meta,
                                                           .RestaurantID = restaurant_id,
                                                           .AggregateType = kStopListAggregate,
                                                           .AggregateID = entry.ID,
                                                           .EventType = kStopListUpdated,
                                                           .Payload = shared::EncodePayload(payload)}));
    return StockCommandResult{
        .ID = entry.ID, .WarehouseID = warehouse_id, .EventType = kStopListUpdated, .Replayed = false};
  });

  // On failure there may be no id to name, so the outcome is then audited without one.
  if (result) audit.DataObjectID = result->ID;
  shared::AuditLifecycleOutcome(ctx, audit, "stop list update completed", result,
                                {{"catalog_item_id", masked_item}, {"active", cmd.Active.value_or(false)}});
  return result;
}

Result<std::vector<StopListState>> Service::ListStopListState(const Context& ctx, const shared::CommandMeta& request) {
  shared::CommandMeta meta = request;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op,
            service::Operator(ctx, *repo_, sessions_, meta, "pos.inventory.stop_list.view"));
  NORVA_TRY(std::vector<StopListEntry> entries, repo_->ListStopListEntries(ctx, op.Employee.RestaurantID));
  // 500 is the largest limit the repository accepts; a greater one would fall back to 100. An
  // entry whose latest row is not among these keeps empty outbox fields.
  NORVA_TRY(std::vector<exchange::OutboxMessage> rows, repo_->ListOutboxByCommandType(ctx, kStopListUpdated, 500));
  const auto latest = service::LatestByAggregate(rows);

  std::vector<StopListState> states;
  states.reserve(entries.size());
  for (StopListEntry& entry : entries) {
    // The sync state starts from the entry's source and is replaced below by the outbox status
    // when a row is found. Reason is moved out, so the entry's own copy must not be read
    // afterwards.
    StopListState state{.ID = entry.ID,
                        .CatalogItemID = entry.CatalogItemID,
                        .AvailableQuantity = entry.AvailableQuantity,
                        .Source = entry.Source,
                        .Reason = std::move(entry.Reason),
                        .Active = entry.Active,
                        .UpdatedAt = entry.UpdatedAt,
                        .SyncState = std::string(SyncStateOfSource(entry.Source))};
    if (auto found = latest.find(entry.ID); found != latest.end()) {
      const exchange::OutboxMessage& row = *found->second;
      state.OutboxCommandID = row.CommandID;
      state.OutboxStatus = row.Status;
      state.OutboxSequenceNo = row.SequenceNo;
      state.OutboxAttempts = row.Attempts;
      state.SentAt = row.SentAt;
      state.NextRetryAt = row.NextRetryAt;
      state.SyncState = std::string(SyncStateOfOutboxStatus(row.Status));
    }
    states.push_back(std::move(state));
  }
  shared::AuditSuccess(ctx, service::KitchenAudit("kitchen_stop_list.list", "read", meta),
                       "stop list state read completed", {{"entry_count", static_cast<std::int64_t>(states.size())}});
  return states;
}

Result<std::vector<WarehouseReference>> Service::ListWarehouseReferences(const Context& ctx,
                                                                         const shared::CommandMeta& meta) {
  // The repository's result, error included, is returned as it is; the helper adds the permission
  // check and the restaurant id.
  return service::ForOperatorRestaurant(ctx, *repo_, sessions_, meta, [&](std::string_view restaurant_id) {
    return repo_->ListWarehouseReferences(ctx, restaurant_id);
  });
}

Result<std::vector<SupplierRef>> Service::ListSupplierReferences(const Context& ctx, const shared::CommandMeta& meta) {
  return service::ForOperatorRestaurant(ctx, *repo_, sessions_, meta, [&](std::string_view restaurant_id) {
    return repo_->ListSuppliers(ctx, restaurant_id);
  });
}

}  // namespace norva::inventory::app
