/*
 * Reads and writes stop list entries, warehouse references and suppliers as SQLite rows, keyed by
 * restaurant. Writes go through Exec, single reads through GetOne and lists through QueryAll, and
 * each read hands its row to the scan function of that table. One column list per table serves the
 * SELECT, the INSERT and the scan, so the three must agree on order. Stop list rows have two
 * writers, the cloud and the site, and the conflict clauses of the two upserts decide whose data a
 * row holds.
 */
#include "backend/inventory/store/repository.h"

#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::inventory::store {

namespace repository {

// The order is a contract: ScanEntry reads by position and both stop list upserts list their
// values in this order, so a column added or moved here has to change in all three.
constexpr std::string_view kStopListColumns =
    "id, restaurant_id, catalog_item_id, available_quantity, source, reason, active, cloud_version, "
    "cloud_updated_at, cloud_deleted_at, last_synced_at, updated_at";
// Eleven columns, matched by position in ScanWarehouseReference and by the eleven placeholders of
// the warehouse upsert.
constexpr std::string_view kWarehouseColumns =
    "id, restaurant_id, name, kind, is_default, active, cloud_version, cloud_updated_at, cloud_deleted_at, "
    "last_synced_at, updated_at";
// Fourteen columns, matched by position in ScanSupplierRef and in the insert of
// ReplaceMasterSuppliers.
constexpr std::string_view kSupplierColumns =
    "id, restaurant_id, name, legal_name, tax_id, contact_name, contact_phone, contact_email, notes, enabled, "
    "cloud_version, synced_at, created_at, updated_at";

// A template so that the single Row of GetBlockingStopListEntry and the Rows of
// ListStopListEntries share one mapping. It fills a local and moves it out last, so a failed scan
// leaves the caller's entry as it was.
template <class Source>
Status ScanEntry(Source& source, StopListEntry& entry) {
  StopListEntry read;
  std::int64_t active = 0;
  std::optional<std::string> last_synced_at;
  std::string updated_at;
  NORVA_TRY_VOID(source.Scan(read.ID, read.RestaurantID, read.CatalogItemID, read.AvailableQuantity, read.Source,
                             read.Reason, active, read.CloudVersion, read.CloudUpdatedAt, read.CloudDeletedAt,
                             last_synced_at, updated_at));
  read.Active = active == 1;
  // NULL and an empty text both come out empty; UpsertLocalStopListEntry writes the empty text for
  // entries that were not synced.
  read.LastSyncedAt = last_synced_at.value_or("");
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  entry = std::move(read);
  return Ok();
}

// Serves one row or a list, and like ScanEntry touches the output only after the whole row has
// been read.
template <class Source>
Status ScanWarehouseReference(Source& source, WarehouseReference& warehouse) {
  WarehouseReference read;
  std::int64_t is_default = 0, active = 0;
  std::optional<std::string> last_synced_at;
  std::string updated_at;
  NORVA_TRY_VOID(source.Scan(read.ID, read.RestaurantID, read.Name, read.Kind, is_default, active, read.CloudVersion,
                             read.CloudUpdatedAt, read.CloudDeletedAt, last_synced_at, updated_at));
  read.Default = is_default == 1;
  read.Active = active == 1;
  read.LastSyncedAt = last_synced_at.value_or("");
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  warehouse = std::move(read);
  return Ok();
}

Status ScanSupplierRef(sqldb::Rows& rows, SupplierRef& supplier) {
  SupplierRef read;
  std::optional<std::string> legal_name, tax_id, contact_name, contact_phone, contact_email, notes, synced_at;
  std::int64_t enabled = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(rows.Scan(read.ID, read.RestaurantID, read.Name, legal_name, tax_id, contact_name, contact_phone,
                           contact_email, notes, enabled, read.CloudVersion, synced_at, created_at, updated_at));
  // Trimming happens on reading only: UnlessBlank stores a text with its outer spaces, so ' +7 900
  // ' in the table is returned as '+7 900'. NULL becomes an empty string.
  auto trimmed = [](const std::optional<std::string>& text) { return std::string(TrimSpace(text.value_or(""))); };
  read.LegalName = trimmed(legal_name);
  read.TaxID = trimmed(tax_id);
  read.ContactName = trimmed(contact_name);
  read.ContactPhone = trimmed(contact_phone);
  read.ContactEmail = trimmed(contact_email);
  read.Notes = trimmed(notes);
  read.Enabled = enabled != 0;
  // The blank check comes first so that an empty synced_at leaves SyncedAt unset; parsing it would
  // give the zero time instead, which looks like a value.
  if (synced_at && !TrimSpace(*synced_at).empty()) read.SyncedAt = sqlite::ParseDBTime(*synced_at);
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  supplier = std::move(read);
  return Ok();
}

// Runs a query for a single row and maps it with scan. Query errors and a missing row both surface
// through scan, and NormalizeErr turns them into the store's error kinds, so callers see an absent
// row as kErrNotFound.
template <class T, class ScanFn>
Result<T> GetOne(sqldb::Runner& runner, const Context& ctx, const std::string& sql, const sqldb::Args& args,
                 ScanFn&& scan) {
  T out;
  sqldb::Row row = runner.QueryRowContext(ctx, sql, args);
  if (auto s = scan(row, out); !s) return Fail(sqlite::NormalizeErr(s.error()));
  return out;
}

// The statement's result is dropped, so a write that changes no row is still Ok.
// UpsertLocalStopListEntry depends on this when its WHERE keeps the cloud's row.
Status Exec(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  auto r = runner.ExecContext(ctx, sql, args);
  if (!r) return Fail(sqlite::NormalizeErr(r.error()));
  return Ok();
}

// A text that holds more than white space, unchanged; otherwise NULL.
std::optional<std::string> UnlessBlank(const std::string& text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  return text;
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// An entry blocks when it is active, not deleted in the cloud, and has no quantity set or none
// left: NULL, 0 and -1 block, 0.5 does not. When nothing blocks the result is the not-found error,
// so callers have to tell that kind apart from a real failure.
Result<StopListEntry> Repository::GetBlockingStopListEntry(const Context& ctx, std::string_view restaurant_id,
                                                           std::string_view catalog_item_id) {
  const sqldb::Args args{restaurant_id, catalog_item_id};
  return repository::GetOne<StopListEntry>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kStopListColumns) +
          " FROM stop_lists WHERE restaurant_id = ? AND catalog_item_id = ? AND active = 1 AND "
          "cloud_deleted_at IS NULL AND (available_quantity IS NULL OR available_quantity <= 0) LIMIT 1",
      args, [](sqldb::Row& row, StopListEntry& e) { return repository::ScanEntry(row, e); });
}

// Stored times drop trailing zeros, so the entries are ordered by their instants, not their texts.
Result<std::vector<StopListEntry>> Repository::ListStopListEntries(const Context& ctx, std::string_view restaurant_id) {
  // As text 08:00:00.5Z would sort before 08:00:00Z, because '.' precedes 'Z'. norva_instant is no
  // SQLite built-in, so the connection must provide it or the query fails. Inactive entries are
  // listed too, and the item and id settle equal instants.
  return sqlite::NormalizeErr(sqlite::QueryAll<StopListEntry>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kStopListColumns) +
          " FROM stop_lists WHERE restaurant_id = ? AND cloud_deleted_at IS NULL "
          "ORDER BY norva_instant(updated_at) DESC, catalog_item_id, id",
      {restaurant_id}, [](sqldb::Rows& rows, StopListEntry& e) { return repository::ScanEntry(rows, e); }));
}

// Inserts the cloud's entry or overwrites the row the restaurant already has for that item,
// whichever side wrote it. The conflict key is restaurant and item, so an entry resent under a new
// id replaces the old id instead of adding a row. The entry's own CloudVersion goes before the one
// in meta, but the cloud times, the deletion mark and the sync time are taken from meta alone.
Status Repository::UpsertMasterStopListEntry(const Context& ctx, const StopListEntry& e,
                                             const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO stop_lists (" + std::string(repository::kStopListColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(restaurant_id, catalog_item_id) DO UPDATE SET id = excluded.id, "
          "available_quantity = excluded.available_quantity, source = excluded.source, reason = excluded.reason, "
          "active = excluded.active, cloud_version = excluded.cloud_version, "
          "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
          "last_synced_at = excluded.last_synced_at, updated_at = excluded.updated_at",
      {e.ID, e.RestaurantID, e.CatalogItemID, e.AvailableQuantity, e.Source, e.Reason, e.Active,
       e.CloudVersion.value_or(meta.CloudVersion), meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt,
       sqlite::DBTime(e.UpdatedAt)});
}

// The conflict branch keeps an active cloud entry whole when the site entry lifts it; in every other
// case the site entry takes the row and the row stops being the cloud's.
Status Repository::UpsertLocalStopListEntry(const Context& ctx, const StopListEntry& e) {
  // In the conflict clause stop_lists is the stored row and excluded the incoming one. A set
  // cloud_version, not source, marks a row as the cloud's. Once a site stop has replaced a cloud
  // stop that column is NULL, so a later site lift gets through; a lift sent straight at the cloud
  // stop changes nothing and reports no error.
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO stop_lists (" + std::string(repository::kStopListColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, '', ?) "
          "ON CONFLICT(restaurant_id, catalog_item_id) DO UPDATE SET id = excluded.id, "
          "available_quantity = excluded.available_quantity, source = excluded.source, reason = excluded.reason, "
          "active = excluded.active, cloud_version = NULL, cloud_updated_at = NULL, cloud_deleted_at = NULL, "
          "last_synced_at = '', updated_at = excluded.updated_at "
          "WHERE NOT (stop_lists.active = 1 AND stop_lists.cloud_version IS NOT NULL AND excluded.active = 0)",
      {e.ID, e.RestaurantID, e.CatalogItemID, e.AvailableQuantity, e.Source, e.Reason, e.Active,
       sqlite::DBTime(e.UpdatedAt)});
}

// The conflict key is the id alone, so a warehouse sent with another restaurant_id moves there and
// gains no second row. A clash with some other constraint is not absorbed by this clause and comes
// back as an error, for instance a second active default in one restaurant.
Status Repository::UpsertMasterWarehouseReference(const Context& ctx, const WarehouseReference& w,
                                                  const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO warehouse_reference (" + std::string(repository::kWarehouseColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET restaurant_id = excluded.restaurant_id, name = excluded.name, "
          "kind = excluded.kind, is_default = excluded.is_default, active = excluded.active, "
          "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
          "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at, "
          "updated_at = excluded.updated_at",
      {w.ID, w.RestaurantID, w.Name, w.Kind, w.Default, w.Active, w.CloudVersion.value_or(meta.CloudVersion),
       meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt, sqlite::DBTime(w.UpdatedAt)});
}

// Restaurant and id must both match, so another restaurant's warehouse gives the same not-found
// error as an inactive, deleted or unknown one.
Result<WarehouseReference> Repository::GetWarehouseReference(const Context& ctx, std::string_view restaurant_id,
                                                             std::string_view warehouse_id) {
  const sqldb::Args args{restaurant_id, warehouse_id};
  return repository::GetOne<WarehouseReference>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kWarehouseColumns) +
          " FROM warehouse_reference WHERE restaurant_id = ? AND id = ? AND active = 1 AND "
          "cloud_deleted_at IS NULL LIMIT 1",
      args, [](sqldb::Row& row, WarehouseReference& w) { return repository::ScanWarehouseReference(row, w); });
}

// Ordering by id before LIMIT 1 makes the choice repeatable should several rows qualify.
Result<WarehouseReference> Repository::GetDefaultWarehouseReference(const Context& ctx,
                                                                    std::string_view restaurant_id) {
  const sqldb::Args args{restaurant_id};
  return repository::GetOne<WarehouseReference>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kWarehouseColumns) +
          " FROM warehouse_reference WHERE restaurant_id = ? AND is_default = 1 AND active = 1 AND "
          "cloud_deleted_at IS NULL ORDER BY id LIMIT 1",
      args, [](sqldb::Row& row, WarehouseReference& w) { return repository::ScanWarehouseReference(row, w); });
}

// The default comes first, then the rest by name, with the id settling equal names.
Result<std::vector<WarehouseReference>> Repository::ListWarehouseReferences(const Context& ctx,
                                                                            std::string_view restaurant_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<WarehouseReference>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kWarehouseColumns) +
          " FROM warehouse_reference WHERE restaurant_id = ? AND active = 1 AND cloud_deleted_at IS NULL "
          "ORDER BY is_default DESC, name, id",
      {restaurant_id},
      [](sqldb::Rows& rows, WarehouseReference& w) { return repository::ScanWarehouseReference(rows, w); }));
}

// Swaps the restaurant's whole supplier set; an empty list just clears it. The delete and the
// inserts are separate statements and no transaction is opened here, so the context has to carry
// one for the swap to be all or nothing. The first error stops the loop.
Status Repository::ReplaceMasterSuppliers(const Context& ctx, std::string_view restaurant_id,
                                          const std::vector<SupplierRef>& suppliers, std::string_view synced_at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // The old rows go first so that a supplier sent again can be inserted under the same id.
  NORVA_TRY_VOID(repository::Exec(runner, ctx, "DELETE FROM suppliers WHERE restaurant_id = ?", {restaurant_id}));
  for (const SupplierRef& s : suppliers) {
    // The restaurant_id argument is bound rather than s.RestaurantID, so the rows always land in
    // the set that was just cleared. An empty synced_at is stored as it is and reads back as
    // unset.
    NORVA_TRY_VOID(repository::Exec(
        runner, ctx,
        "INSERT INTO suppliers (" + std::string(repository::kSupplierColumns) +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {s.ID, restaurant_id, s.Name, repository::UnlessBlank(s.LegalName), repository::UnlessBlank(s.TaxID),
         repository::UnlessBlank(s.ContactName), repository::UnlessBlank(s.ContactPhone),
         repository::UnlessBlank(s.ContactEmail), repository::UnlessBlank(s.Notes), s.Enabled, s.CloudVersion,
         synced_at, sqlite::DBTime(s.CreatedAt), sqlite::DBTime(s.UpdatedAt)}));
  }
  return Ok();
}

// Disabled suppliers are included, so a caller that wants usable ones checks Enabled.
Result<std::vector<SupplierRef>> Repository::ListSuppliers(const Context& ctx, std::string_view restaurant_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<SupplierRef>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kSupplierColumns) + " FROM suppliers WHERE restaurant_id = ? ORDER BY name",
      {restaurant_id}, repository::ScanSupplierRef));
}

}  // namespace norva::inventory::store
