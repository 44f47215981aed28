#pragma once
// The inventory references and the stop list. Warehouses and suppliers are cloud master data the
// node keeps copies of; the stop list holds one entry per restaurant and catalog item, from the cloud
// or set on the site, and says what cannot be sold right now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/catalog/domain/catalog.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::inventory {

// The sync fields of every master upsert, as the catalog's.
using MasterRecordSyncMeta = catalog::MasterRecordSyncMeta;

// The outbox event of a site stop-list change and its aggregate type.
inline constexpr char kStopListUpdated[] = "StopListUpdated";
inline constexpr char kStopListAggregate[] = "StopList";
// The source of every site entry, and its conflict policy towards the cloud.
inline constexpr char kEdgeOverlaySource[] = "edge_overlay_requires_manager_review";

// An entry blocks the sale of its item when it is active, not deleted in the cloud and has no
// quantity or one of 0 or less; an active entry with a positive quantity is listed but blocks nothing.
struct StopListEntry {
  std::string ID;
  std::string RestaurantID;
  std::string CatalogItemID;
  std::optional<double> AvailableQuantity;
  std::string Source;
  std::optional<std::string> Reason;
  bool Active = false;
  std::optional<std::int64_t> CloudVersion;  // only on entries that came from the cloud
  std::optional<std::string> CloudUpdatedAt;
  std::optional<std::string> CloudDeletedAt;  // set when the cloud archived the entry
  std::string LastSyncedAt;
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(StopListEntry, (ID, "id"), (RestaurantID, "restaurant_id"), (CatalogItemID, "catalog_item_id"),
                  (AvailableQuantity, "available_quantity", kOmitEmpty), (Source, "source"),
                  (Reason, "reason", kOmitEmpty), (Active, "active"), (CloudVersion, "cloud_version", kOmitEmpty),
                  (CloudUpdatedAt, "cloud_updated_at", kOmitEmpty), (CloudDeletedAt, "cloud_deleted_at", kOmitEmpty),
                  (LastSyncedAt, "last_synced_at", kOmitEmpty), (UpdatedAt, "updated_at"));

// SyncState values of a stop-list entry as the kitchen sees it.
inline constexpr char kSyncCloudAuthority[] = "cloud_authority";
inline constexpr char kSyncPending[] = "pending";
inline constexpr char kSyncAcknowledged[] = "acknowledged";
inline constexpr char kSyncProblem[] = "problem";
inline constexpr char kSyncUnknown[] = "unknown";

// The sync state an outbox status stands for: "sent" acknowledged, "pending" and "processing"
// pending, "failed" and "suspended" a problem, anything else unknown.
std::string_view SyncStateOfOutboxStatus(std::string_view status);
// The sync state of an entry without an event of its own: unknown for a site entry (a source
// beginning with "edge_"), the cloud's authority otherwise.
std::string_view SyncStateOfSource(std::string_view source);

// An entry with the delivery state of its latest site change.
struct StopListState {
  std::string ID;
  std::string CatalogItemID;
  std::optional<double> AvailableQuantity;
  std::string Source;
  std::optional<std::string> Reason;
  bool Active = false;
  Time UpdatedAt{};
  std::string SyncState;
  std::string OutboxCommandID;
  std::string OutboxStatus;
  std::int64_t OutboxSequenceNo = 0;
  int OutboxAttempts = 0;
  std::optional<Time> SentAt;
  std::optional<Time> NextRetryAt;
};
NORVA_JSON_RECORD(StopListState, (ID, "id"), (CatalogItemID, "catalog_item_id"),
                  (AvailableQuantity, "available_quantity", kOmitEmpty), (Source, "source"),
                  (Reason, "reason", kOmitEmpty), (Active, "active"), (UpdatedAt, "updated_at"),
                  (SyncState, "sync_state"), (OutboxCommandID, "outbox_command_id", kOmitEmpty),
                  (OutboxStatus, "outbox_status", kOmitEmpty), (OutboxSequenceNo, "outbox_sequence_no", kOmitEmpty),
                  (OutboxAttempts, "outbox_attempts", kOmitEmpty), (SentAt, "sent_at", kOmitEmpty),
                  (NextRetryAt, "next_retry_at", kOmitEmpty));

// The data of a "StopListUpdated" event; its members are in byte order of their keys.
struct StopListUpdatedPayload {
  bool Active = false;
  std::optional<std::string> AvailableQuantity;  // FormatStopListQuantity of the given quantity
  std::string CatalogItemID;
  std::string ConflictPolicy;
  std::string Reason;  // empty when none
  std::string RestaurantID;
  std::string Source;
  std::string StopListID;
  std::string UpdatedAt;  // RFC 3339, UTC
  std::string UpdatedByEmployeeID;
  std::string WarehouseID;
};
NORVA_JSON_RECORD(StopListUpdatedPayload, (Active, "active"), (AvailableQuantity, "available_quantity", kOmitEmpty),
                  (CatalogItemID, "catalog_item_id"), (ConflictPolicy, "conflict_policy"), (Reason, "reason"),
                  (RestaurantID, "restaurant_id"), (Source, "source"), (StopListID, "stop_list_id"),
                  (UpdatedAt, "updated_at"), (UpdatedByEmployeeID, "updated_by_employee_id"),
                  (WarehouseID, "warehouse_id"));

// A quantity as the event carries it: three fractional digits ("2.500").
std::string FormatStopListQuantity(double quantity);

struct WarehouseReference {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  std::string Kind;  // the cloud's text; the node fixes no set of kinds
  bool Default = false;
  bool Active = false;
  std::optional<std::int64_t> CloudVersion;
  std::optional<std::string> CloudUpdatedAt;
  std::optional<std::string> CloudDeletedAt;  // set: deleted in the cloud
  std::string LastSyncedAt;
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(WarehouseReference, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"), (Kind, "kind"),
                  (Default, "is_default"), (Active, "active"), (CloudVersion, "cloud_version", kOmitEmpty),
                  (CloudUpdatedAt, "cloud_updated_at", kOmitEmpty), (CloudDeletedAt, "cloud_deleted_at", kOmitEmpty),
                  (LastSyncedAt, "last_synced_at", kOmitEmpty), (UpdatedAt, "updated_at"));

struct SupplierRef {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  std::string LegalName;
  std::string TaxID;
  std::string ContactName;
  std::string ContactPhone;
  std::string ContactEmail;
  std::string Notes;
  bool Enabled = false;
  std::int64_t CloudVersion = 0;
  std::optional<Time> SyncedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(SupplierRef, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"),
                  (LegalName, "legal_name", kOmitEmpty), (TaxID, "tax_id", kOmitEmpty),
                  (ContactName, "contact_name", kOmitEmpty), (ContactPhone, "contact_phone", kOmitEmpty),
                  (ContactEmail, "contact_email", kOmitEmpty), (Notes, "notes", kOmitEmpty), (Enabled, "enabled"),
                  (CloudVersion, "cloud_version"), (SyncedAt, "synced_at", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));

// The answer of every inventory command: the document's id (its event's aggregate id), the resolved
// warehouse, the event type written (or found on a replay) and whether the command id had already
// been processed.
struct StockCommandResult {
  std::string ID;
  std::string WarehouseID;
  std::string EventType;
  bool Replayed = false;
};
NORVA_JSON_RECORD(StockCommandResult, (ID, "id"), (WarehouseID, "warehouse_id"), (EventType, "event_type"),
                  (Replayed, "replayed"));

}  // namespace norva::inventory
