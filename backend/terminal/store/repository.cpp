/*
 * Stores the terminal area's devices, client devices and pairing identity in SQLite. Device rows
 * arrive in two ways: created on the node, or applied from the cloud by an upsert, after which the
 * rows of other versions can be archived and the live rest hashed for comparison. Reads scan times
 * as text and parse them afterwards, and writes format Time values the same way back. Database
 * errors are turned into domain errors, so callers can test for a missing or duplicate row.
 */
#include "backend/terminal/store/repository.h"

#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_rows_json.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::terminal::store {

namespace repository {

// The order is that of the targets in ScanDevice, and both must change together. The cloud columns
// are left out, so a Device does not tell whether its row was archived by the cloud.
constexpr std::string_view kDeviceColumns =
    "id, restaurant_id, device_code, name, type, active, registered_at, created_at, updated_at";

// A template so that the single row of GetDevice and the row cursor of ListDevices share one
// mapping. It fills d only after a successful scan of all columns into it and the local texts; on
// an error the caller should not use d.
template <class Source>
Status ScanDevice(Source& source, Device& d) {
  std::int64_t active = 0;
  std::string registered_at, created_at, updated_at;
  NORVA_TRY_VOID(
      source.Scan(d.ID, d.RestaurantID, d.DeviceCode, d.Name, d.Type, active, registered_at, created_at, updated_at));
  d.Active = active == 1;
  d.RegisteredAt = sqlite::ParseDBTime(registered_at);
  d.CreatedAt = sqlite::ParseDBTime(created_at);
  d.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// A plain insert: an id that already exists is an error and not an update. The cloud columns are
// not named and take the table's defaults, so such a row counts as version 0 when devices are
// archived.
Status Repository::CreateDevice(const Context& ctx, const Device& device) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {device.ID, device.RestaurantID, device.DeviceCode, device.Name, device.Type, device.Active,
       sqlite::DBTime(device.RegisteredAt), sqlite::DBTime(device.CreatedAt), sqlite::DBTime(device.UpdatedAt)});
}

// Finds a device by id in whichever restaurant it is, archived or not.
Result<Device> Repository::GetDevice(const Context& ctx, std::string_view device_id) {
  Device d;
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT " + std::string(repository::kDeviceColumns) + " FROM devices WHERE id = ?", {device_id});
  // The scan error is normalized before it is returned, so a missing row can be recognized as a
  // domain error.
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanDevice(row, d)));
  return d;
}

// Lists the devices of all restaurants, archived ones included, oldest first. Devices with the
// same created_at come in no defined order.
Result<std::vector<Device>> Repository::ListDevices(const Context& ctx) {
  return sqlite::QueryAll<Device>(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "SELECT " + std::string(repository::kDeviceColumns) +
                                      " FROM devices ORDER BY created_at",
                                  {}, [](sqldb::Rows& rows, Device& d) { return repository::ScanDevice(rows, d); });
}

// Writes a device as the cloud describes it. An existing row takes every value but created_at, and
// absent cloud times become NULL, so an upsert without CloudDeletedAt brings an archived device
// back. No version is compared: version 3 replaces version 7. Only a conflict on the id leads to
// the update; a device code already used in the restaurant fails as a duplicate.
Status Repository::UpsertMasterDevice(const Context& ctx, const Device& device, const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
      "updated_at, cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id = excluded.restaurant_id, device_code = excluded.device_code, "
      "name = excluded.name, type = excluded.type, active = excluded.active, "
      "registered_at = excluded.registered_at, updated_at = excluded.updated_at, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {device.ID, device.RestaurantID, device.DeviceCode, device.Name, device.Type, device.Active,
       sqlite::DBTime(device.RegisteredAt), sqlite::DBTime(device.CreatedAt), sqlite::DBTime(device.UpdatedAt),
       meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

// Archives the restaurant's devices whose version differs from cloud_version, higher ones
// included. The current set must be upserted with that version first, or its devices would be
// switched off as well. With version 5, a row at 5 stays, while rows at 4 and 0 become inactive.
// Rows archived earlier get the new time, and updated_at is left alone. Matching no row is a
// success.
Status Repository::ArchiveMissingMasterDevices(const Context& ctx, std::string_view restaurant_id,
                                               std::int64_t cloud_version, std::string_view synced_at) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE devices SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
      "WHERE restaurant_id = ? AND cloud_version <> ?",
      {synced_at, synced_at, TrimSpace(restaurant_id), cloud_version});
}

// Hashes the restaurant's devices that are not deleted in the cloud, inactive ones included. Equal
// hashes mean equal device state: a change of updated_at, cloud_version or last_synced_at does not
// alter the result, although the query selects every column.
Result<std::string> Repository::MasterDeviceStateSHA256(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(nlohmann::ordered_json rows,
            sqlite::RowsAsJSON(sqlite::StatementRunner(ctx, *db_), ctx,
                                    "SELECT * FROM devices WHERE restaurant_id = ? AND cloud_deleted_at IS NULL "
                                    "ORDER BY 1",
                                    {TrimSpace(restaurant_id)}));
  nlohmann::ordered_json projection = nlohmann::ordered_json::object();
  // Without live devices the member is left out, so the hash is that of {} and not of an empty
  // "devices" array. Whoever computes the hash to compare with has to do the same.
  if (!rows.empty()) projection["devices"] = std::move(rows);
  auto hash = syncjson::StateHash(json::Dump(projection, false));
  if (!hash) return Fail(Wrap("terminal state hash", hash.error()));
  return hash;
}

// Stores the status as given, without a default. It has to be kClientDeviceActive for
// TouchClientDevice to match the row later.
Status Repository::CreateClientDevice(const Context& ctx, const ClientDevice& device) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO client_devices (id, restaurant_id, node_device_id, client_device_id, status, first_seen_at, "
      "last_seen_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {device.ID, device.RestaurantID, device.NodeDeviceID, device.ClientDeviceID, device.Status,
       sqlite::DBTime(device.FirstSeenAt), sqlite::DBTime(device.LastSeenAt), sqlite::DBTime(device.CreatedAt),
       sqlite::DBTime(device.UpdatedAt)});
}

// Looks up by node and client device id together, not by the row's own id. The status is not
// filtered, so this can find a row that TouchClientDevice would not update.
Result<ClientDevice> Repository::GetClientDevice(const Context& ctx, std::string_view node_device_id,
                                                 std::string_view client_device_id) {
  ClientDevice d;
  std::string first_seen_at, last_seen_at, created_at, updated_at;
  auto scanned = sqlite::StatementRunner(ctx, *db_)
                     .QueryRowContext(ctx,
                                      "SELECT id, restaurant_id, node_device_id, client_device_id, status, "
                                      "first_seen_at, last_seen_at, created_at, updated_at FROM client_devices "
                                      "WHERE node_device_id = ? AND client_device_id = ?",
                                      {node_device_id, client_device_id})
                     .Scan(d.ID, d.RestaurantID, d.NodeDeviceID, d.ClientDeviceID, d.Status, first_seen_at,
                           last_seen_at, created_at, updated_at);
  if (!scanned) return Fail(sqlite::NormalizeErr(scanned.error()));
  d.FirstSeenAt = sqlite::ParseDBTime(first_seen_at);
  d.LastSeenAt = sqlite::ParseDBTime(last_seen_at);
  d.CreatedAt = sqlite::ParseDBTime(created_at);
  d.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return d;
}

// Moves last_seen_at and updated_at to the same moment and keeps first_seen_at. A pair that is
// unknown or not active changes no row and is reported as not found, so a caller can use that
// answer to tell that no active record exists.
Status Repository::TouchClientDevice(const Context& ctx, std::string_view node_device_id,
                                     std::string_view client_device_id, std::string_view seen_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                 "UPDATE client_devices SET last_seen_at = ?, updated_at = ? "
                                 "WHERE node_device_id = ? AND client_device_id = ? AND status = 'active'",
                                 {seen_at, seen_at, node_device_id, client_device_id});
}

// Reads the single row 'local'. A node that was never paired has none, which comes back as a
// normalized error and not as an empty identity.
Result<EdgeNodeIdentity> Repository::GetEdgeNodeIdentity(const Context& ctx) {
  EdgeNodeIdentity n;
  std::string paired_at, created_at, updated_at;
  auto scanned =
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
                           "created_at, updated_at FROM edge_node_identity WHERE id = 'local'")
          .Scan(n.ID, n.NodeDeviceID, n.RestaurantID, n.Status, n.PairingCodeHash, paired_at, created_at, updated_at);
  if (!scanned) return Fail(sqlite::NormalizeErr(scanned.error()));
  n.PairedAt = sqlite::ParseDBTime(paired_at);
  n.CreatedAt = sqlite::ParseDBTime(created_at);
  n.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return n;
}

// Inserts the pairing or replaces it on a re-pairing, keeping the first created_at while paired_at
// moves. The id is bound from the record, unlike in the provisioning upsert, so identity.ID must
// be kEdgeNodeIdentityID for GetEdgeNodeIdentity to find the row.
Status Repository::UpsertEdgeNodeIdentity(const Context& ctx, const EdgeNodeIdentity& identity) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET node_device_id = excluded.node_device_id, "
      "restaurant_id = excluded.restaurant_id, status = excluded.status, "
      "pairing_code_hash = excluded.pairing_code_hash, paired_at = excluded.paired_at, "
      "updated_at = excluded.updated_at",
      {identity.ID, identity.NodeDeviceID, identity.RestaurantID, identity.Status, identity.PairingCodeHash,
       sqlite::DBTime(identity.PairedAt), sqlite::DBTime(identity.CreatedAt), sqlite::DBTime(identity.UpdatedAt)});
}

}  // namespace norva::terminal::store
