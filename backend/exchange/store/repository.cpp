// The exchange store's master-data bookkeeping: the sync state of each node and stream,
// and the ledger of package acknowledgements (pending until the cloud confirms them, then verified).
// No operation opens a transaction: each statement runs on the context's transaction, else on the
// handle, and database errors come back normalised.

#include "backend/exchange/store/repository.h"

#include <chrono>

#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::store {

namespace repository {

// Both sync state reads share this list, so a single row and a list come back alike. ScanSyncState
// reads by position: a column added or moved here must move there too. The trailing space lets the
// callers append their WHERE clause directly.
constexpr std::string_view kSyncStateColumns =
    "SELECT id, restaurant_id, node_device_id, stream_name, direction, sync_mode, checkpoint_token, "
    "last_cloud_version, last_cloud_updated_at, last_applied_at, status, last_error, created_at, updated_at "
    "FROM cloud_master_sync_state ";

// A template because GetMasterDataSyncState passes a single Row and ListMasterDataSyncStates
// passes Rows. The argument order must stay that of kSyncStateColumns.
template <class Source>
Status ScanSyncState(Source& source, MasterDataSyncState& st) {
  return source.Scan(st.ID, st.RestaurantID, st.NodeDeviceID, st.StreamName, st.Direction, st.SyncMode,
                     st.CheckpointToken, st.LastCloudVersion, st.LastCloudUpdatedAt, st.LastAppliedAt, st.Status,
                     st.LastError, st.CreatedAt, st.UpdatedAt);
}

// The acknowledgement columns in record order; the last one is applied_at (pending) or verified_at
// (verified), read into AppliedAt either way.
Status ScanACK(sqldb::Rows& rows, MasterDataPackageACK& ack) {
  // Read by position, so both acknowledgement queries must select in this order. The INSERT in
  // UpsertMasterDataPackageACK names its columns in another order, with applied_at before the
  // canonical fields, and can't serve as the pattern for a SELECT.
  return rows.Scan(ack.PackageID, ack.NodeDeviceID, ack.StreamName, ack.CloudVersion, ack.CheckpointToken,
                   ack.PayloadSHA256, ack.CanonicalStateSHA256, ack.CanonicalVersion, ack.AppliedAt);
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// Both helpers resolve the runner anew for each statement, so one repository can serve calls with
// and without a transaction. The handle is dereferenced in either case, so db_ must not be null
// even when the context carries a transaction.
sqldb::Runner& Repository::execer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }
sqldb::Runner& Repository::queryer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }

// One row per node and stream. On a conflict id and created_at are missing from the SET list, so
// the first recording keeps both: writing "st-2" over "st-1" leaves the id "st-1". The other
// columns are all overwritten, also by unset values, so a caller must pass the whole state and not
// just the changed fields.
Status Repository::UpsertMasterDataSyncState(const Context& ctx, const MasterDataSyncState& state) {
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO cloud_master_sync_state (id, restaurant_id, node_device_id, stream_name, direction, sync_mode, "
      "checkpoint_token, last_cloud_version, last_cloud_updated_at, last_applied_at, status, last_error, "
      "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT (node_device_id, stream_name) DO UPDATE SET restaurant_id = excluded.restaurant_id, "
      "direction = excluded.direction, sync_mode = excluded.sync_mode, "
      "checkpoint_token = excluded.checkpoint_token, last_cloud_version = excluded.last_cloud_version, "
      "last_cloud_updated_at = excluded.last_cloud_updated_at, last_applied_at = excluded.last_applied_at, "
      "status = excluded.status, last_error = excluded.last_error, updated_at = excluded.updated_at",
      {state.ID, state.RestaurantID, state.NodeDeviceID, state.StreamName, state.Direction, state.SyncMode,
       state.CheckpointToken, state.LastCloudVersion, state.LastCloudUpdatedAt, state.LastAppliedAt, state.Status,
       state.LastError, state.CreatedAt, state.UpdatedAt});
}

Result<MasterDataSyncState> Repository::GetMasterDataSyncState(const Context& ctx, std::string_view node_device_id,
                                                               std::string_view stream_name) {
  MasterDataSyncState st;
  // The query returns a Row and no Result, so a missing row first shows up as an error of the
  // scan, which NormalizeErr turns into the not-found error.
  sqldb::Row row = queryer(ctx).QueryRowContext(
      ctx, std::string(repository::kSyncStateColumns) + "WHERE node_device_id = ? AND stream_name = ?",
      {node_device_id, stream_name});
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanSyncState(row, st)));
  return st;
}

Result<std::vector<MasterDataSyncState>> Repository::ListMasterDataSyncStates(const Context& ctx,
                                                                              std::string_view node_device_id) {
  // A node without any state gives an empty list, not the not-found error of the single read.
  return sqlite::NormalizeErr(sqlite::QueryAll<MasterDataSyncState>(
      queryer(ctx), ctx,
      std::string(repository::kSyncStateColumns) + "WHERE node_device_id = ? ORDER BY stream_name",
      {node_device_id}, [](sqldb::Rows& rows, MasterDataSyncState& st) {
        // ScanSyncState is a template, so the lambda selects its Rows form; ScanACK is a plain
        // function and is passed by name.
        return repository::ScanSyncState(rows, st);
      }));
}

// A package that already has a verification row makes the SELECT yield nothing: no row is written
// and the call still succeeds, so the status doesn't tell a caller whether the package is pending.
// AppliedAt is bound twice, as applied_at and as the first created_at, and PackageID is bound
// again at the end for the guard.
Status Repository::UpsertMasterDataPackageACK(const Context& ctx, const MasterDataPackageACK& ack) {
  // The WHERE of the guard also lets SQLite take the ON CONFLICT clause after a SELECT. created_at
  // keeps the first recording, so a re-acknowledged package keeps its place in the pending order.
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO edge_master_data_package_acks (package_id, node_device_id, stream_name, cloud_version, "
      "checkpoint_token, payload_sha256, applied_at, created_at, canonical_state_sha256, canonical_version) "
      "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS "
      "(SELECT 1 FROM edge_master_data_package_verifications v WHERE v.package_id = ?) "
      "ON CONFLICT (package_id) DO UPDATE SET node_device_id = excluded.node_device_id, "
      "stream_name = excluded.stream_name, cloud_version = excluded.cloud_version, "
      "checkpoint_token = excluded.checkpoint_token, payload_sha256 = excluded.payload_sha256, "
      "canonical_state_sha256 = excluded.canonical_state_sha256, canonical_version = excluded.canonical_version, "
      "applied_at = excluded.applied_at",
      {ack.PackageID, ack.NodeDeviceID, ack.StreamName, ack.CloudVersion, ack.CheckpointToken, ack.PayloadSHA256,
       ack.AppliedAt, ack.AppliedAt, ack.CanonicalStateSHA256, ack.CanonicalVersion, ack.PackageID});
}

// Ordered by the recorded times as instants (stored texts drop trailing zeros, so their text order is
// not their time order within a second), then by package id.
Result<std::vector<MasterDataPackageACK>> Repository::ListPendingMasterDataPackageACKs(
    const Context& ctx, std::string_view node_device_id) {
  // The order follows created_at while the row returns applied_at, so the returned times need not
  // ascend. A package first recorded at 10:00 and acknowledged again at 11:00 still precedes one
  // recorded at 10:01. norva_instant is not built into SQLite, so the connection must have it
  // registered.
  return sqlite::NormalizeErr(sqlite::QueryAll<MasterDataPackageACK>(
      queryer(ctx), ctx,
      "SELECT package_id, node_device_id, stream_name, cloud_version, checkpoint_token, payload_sha256, "
      "canonical_state_sha256, canonical_version, applied_at FROM edge_master_data_package_acks "
      "WHERE node_device_id = ? ORDER BY norva_instant(created_at), package_id",
      {node_device_id}, repository::ScanACK));
}

// Moves each id by copying its row to the verifications and then deleting it from the pending
// table. The first error ends the loop: without a transaction in the context, ids already handled
// stay moved and later ones stay pending. A caller that needs all or nothing must supply the
// transaction. An unknown id copies and deletes nothing and is no error.
Status Repository::ConfirmMasterDataPackageACKs(const Context& ctx, const std::vector<std::string>& package_ids) {
  for (const std::string& raw : package_ids) {
    const std::string id(TrimSpace(raw));
    // Taken anew for each id, so packages confirmed in one call can carry different times. The
    // cast fixes the precision at nanoseconds, since the tick of system_clock differs between
    // platforms.
    const std::string verified_at = sqlite::DBTime(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    // The first verification time stays when the package is already verified.
    NORVA_TRY_VOID(sqlite::Exec(
        execer(ctx), ctx,
        "INSERT INTO edge_master_data_package_verifications (package_id, node_device_id, stream_name, "
        "cloud_version, checkpoint_token, payload_sha256, canonical_state_sha256, canonical_version, verified_at) "
        "SELECT package_id, node_device_id, stream_name, cloud_version, checkpoint_token, payload_sha256, "
        "canonical_state_sha256, canonical_version, ? FROM edge_master_data_package_acks WHERE package_id = ? "
        "ON CONFLICT (package_id) DO NOTHING",
        {verified_at, id}));
    // Must follow the copy: if the insert is refused, the early return leaves the pending row in
    // place, whereas deleting first could lose it. It also runs when the insert met an existing
    // verification, which clears a leftover pending row.
    NORVA_TRY_VOID(
        sqlite::Exec(execer(ctx), ctx, "DELETE FROM edge_master_data_package_acks WHERE package_id = ?", {id}));
  }
  return Ok();
}

Result<std::vector<MasterDataPackageACK>> Repository::ListVerifiedMasterDataPackageACKs(
    const Context& ctx, std::string_view node_device_id) {
  // verified_at stands in the place of applied_at so that ScanACK fits both tables. The move
  // doesn't copy the original applied time, so it can't be read here.
  return sqlite::NormalizeErr(sqlite::QueryAll<MasterDataPackageACK>(
      queryer(ctx), ctx,
      "SELECT package_id, node_device_id, stream_name, cloud_version, checkpoint_token, payload_sha256, "
      "canonical_state_sha256, canonical_version, verified_at FROM edge_master_data_package_verifications "
      "WHERE node_device_id = ? ORDER BY norva_instant(verified_at), package_id",
      {node_device_id}, repository::ScanACK));
}

}  // namespace norva::exchange::store
