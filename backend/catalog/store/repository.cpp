/*
 * Maps the catalog tables to the domain records and back. Reads pass through a scan step that
 * turns integer flags and time text into typed members, and then through an error mapping that
 * gives callers the shared kinds. Writes are single INSERT statements, the master ones with an ON
 * CONFLICT clause that turns them into updates. Values are bound by position, so a column list,
 * its placeholders and its bound values must change together.
 */
#include "backend/catalog/store/repository.h"

#include "backend/platform/sqlite/store_support.h"

namespace norva::catalog::store {

namespace repository {

// Shared by both item queries. The order is the one in which ScanItem fills its targets, with
// quarantined last; a column moved or added here needs the same change there.
constexpr std::string_view kItemColumns =
    "id, type, folder_id, name, sku, base_unit, accounting_category, qr_confirmation_enabled, single_unit_per_line, "
    "validity_mode, validity_expires_at, active, created_at, updated_at, quarantined";

// A template because it reads from a row set as well as from a single row. The row is collected in
// a local record and moved out after the scan succeeded, so a failed scan leaves the caller's item
// as it was.
template <class Source>
Status ScanItem(Source& source, CatalogItem& item) {
  CatalogItem read;
  std::int64_t qr = 0, single_unit = 0, active = 0, quarantined = 0;
  std::optional<std::string> expires_at;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(read.ID, read.Type, read.FolderID, read.Name, read.SKU, read.BaseUnit,
                             read.AccountingCategory, qr, single_unit, read.ValidityMode, expires_at, active,
                             created_at, updated_at, quarantined));
  read.QRConfirmationEnabled = qr == 1;
  read.SingleUnitPerLine = single_unit == 1;
  read.ValidityExpiresAt = sqlite::TimePtr(expires_at);
  read.Active = active == 1;
  // Text that does not parse gives the zero time and no error, so one bad stamp does not make the
  // item unreadable.
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  read.Quarantined = quarantined == 1;
  item = std::move(read);
  return Ok();
}

// Takes the columns in the order ListCatalogFolders selects them. A NULL parent_id becomes an
// absent ParentID.
Status ScanFolder(sqldb::Rows& rows, CatalogFolder& folder) {
  CatalogFolder read;
  std::int64_t active = 0;
  NORVA_TRY_VOID(rows.Scan(read.ID, read.ParentID, read.Name, read.SortOrder, active));
  read.Active = active == 1;
  folder = std::move(read);
  return Ok();
}


}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

Result<std::vector<CatalogItem>> Repository::ListCatalogItems(const Context& ctx) {
  return sqlite::NormalizeErr(sqlite::QueryAll<CatalogItem>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kItemColumns) + " FROM catalog_items ORDER BY created_at", {},
      [](sqldb::Rows& rows, CatalogItem& item) { return repository::ScanItem(rows, item); }));
}

// Sorts the whole table and not each parent's children: a child with order 1 comes before its root
// with order 2.
Result<std::vector<CatalogFolder>> Repository::ListCatalogFolders(const Context& ctx) {
  return sqlite::NormalizeErr(sqlite::QueryAll<CatalogFolder>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT id, parent_id, name, sort_order, active FROM catalog_folders ORDER BY sort_order, name", {},
      repository::ScanFolder));
}

// An id that is not stored shows up as an error of the scan, which NormalizeErr maps to
// kErrNotFound.
Result<CatalogItem> Repository::GetCatalogItem(const Context& ctx, std::string_view id) {
  CatalogItem item;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{id};
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT " + std::string(repository::kItemColumns) + " FROM catalog_items WHERE id = ?", args);
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanItem(row, item)));
  return item;
}

// An unknown item gives an empty list and no error, the same as an item without tags. A link
// deleted in the cloud can stay in the table with its stamp, so the cloud_deleted_at condition is
// what hides it.
Result<std::vector<std::string>> Repository::ListCatalogItemTagIDs(const Context& ctx,
                                                                   std::string_view catalog_item_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT tag_id FROM catalog_item_tags WHERE catalog_item_id = ? AND cloud_deleted_at IS NULL", {catalog_item_id},
      [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); }));
}

// There is no conflict clause: an id or SKU already held by an item is refused as a duplicate and
// the stored row stays as it is. The sync columns are not named, so they take the table's
// defaults, version 0 and NULL for the rest.
Status Repository::CreateCatalogItem(const Context& ctx, const CatalogItem& i) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO catalog_items (id, type, folder_id, name, sku, base_unit, accounting_category, "
      "qr_confirmation_enabled, single_unit_per_line, validity_mode, validity_expires_at, active, created_at, "
      "updated_at, quarantined) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {i.ID, i.Type, i.FolderID, i.Name, i.SKU, i.BaseUnit, i.AccountingCategory, i.QRConfirmationEnabled,
       i.SingleUnitPerLine, i.ValidityMode, sqlite::DBTimePtr(i.ValidityExpiresAt), i.Active,
       sqlite::DBTime(i.CreatedAt), sqlite::DBTime(i.UpdatedAt), i.Quarantined});
}

// Matches on id; a SKU held by a different item is still refused as a duplicate. In the update
// part, excluded stands for the row offered for insert. created_at is bound for a new row but left
// out of the update list, so an existing item keeps its first value. cloud_version is not
// compared: version 2 sent after version 9 leaves 2 stored.
Status Repository::UpsertMasterCatalogItem(const Context& ctx, const CatalogItem& i, const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO catalog_items (id, type, folder_id, name, sku, base_unit, accounting_category, "
      "qr_confirmation_enabled, single_unit_per_line, validity_mode, validity_expires_at, active, created_at, "
      "updated_at, quarantined, cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET type = excluded.type, folder_id = excluded.folder_id, name = excluded.name, "
      "sku = excluded.sku, base_unit = excluded.base_unit, accounting_category = excluded.accounting_category, "
      "qr_confirmation_enabled = excluded.qr_confirmation_enabled, "
      "single_unit_per_line = excluded.single_unit_per_line, validity_mode = excluded.validity_mode, "
      "validity_expires_at = excluded.validity_expires_at, active = excluded.active, "
      "updated_at = excluded.updated_at, quarantined = excluded.quarantined, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {i.ID, i.Type, i.FolderID, i.Name, i.SKU, i.BaseUnit, i.AccountingCategory, i.QRConfirmationEnabled,
       i.SingleUnitPerLine, i.ValidityMode, sqlite::DBTimePtr(i.ValidityExpiresAt), i.Active,
       sqlite::DBTime(i.CreatedAt), sqlite::DBTime(i.UpdatedAt), i.Quarantined, meta.CloudVersion, meta.CloudUpdatedAt,
       meta.CloudDeletedAt, meta.LastSyncedAt});
}

// The parent must be stored before its child, or the write is refused. An absent ParentID is
// written as NULL and so turns a stored child into a root.
Status Repository::UpsertMasterCatalogFolder(const Context& ctx, const CatalogFolder& f,
                                             const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO catalog_folders (id, parent_id, name, sort_order, active, cloud_version, cloud_updated_at, "
      "cloud_deleted_at, last_synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET parent_id = excluded.parent_id, name = excluded.name, "
      "sort_order = excluded.sort_order, active = excluded.active, cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at",
      {f.ID, f.ParentID, f.Name, f.SortOrder, f.Active, meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt,
       meta.LastSyncedAt});
}

// The id alone decides between insert and update, so a parameter can move to another folder or key
// under the same id. The folder must already be stored and ValueJSON must be valid JSON text, or
// the write fails.
Status Repository::UpsertMasterFolderParameter(const Context& ctx, const FolderParameter& p,
                                               const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO catalog_folder_parameters (id, restaurant_id, folder_id, parameter_key, value_type, value_json, "
      "cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id = excluded.restaurant_id, folder_id = excluded.folder_id, "
      "parameter_key = excluded.parameter_key, value_type = excluded.value_type, value_json = excluded.value_json, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {p.ID, p.RestaurantID, p.FolderID, p.ParameterKey, p.ValueType, p.ValueJSON, meta.CloudVersion,
       meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

// A code held by a tag with a different id is refused as a duplicate, since the conflict clause
// covers id alone. A negative cloud_version is refused too.
Status Repository::UpsertMasterCatalogTag(const Context& ctx, const CatalogTag& t, const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO catalog_tags (id, name, code, active, cloud_version, cloud_updated_at, cloud_deleted_at, "
      "last_synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, code = excluded.code, active = excluded.active, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {t.ID, t.Name, t.Code, t.Active, meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

// The pair of item and tag is the key, so the same link sent twice stays one row. An absent
// CloudDeletedAt overwrites an earlier deletion stamp with NULL, which brings the tag back into
// ListCatalogItemTagIDs.
Status Repository::UpsertMasterCatalogItemTag(const Context& ctx, const CatalogItemTag& l,
                                              const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO catalog_item_tags (catalog_item_id, tag_id, cloud_version, cloud_updated_at, cloud_deleted_at, "
      "last_synced_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(catalog_item_id, tag_id) DO UPDATE SET cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at",
      {l.CatalogItemID, l.TagID, meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

}  // namespace norva::catalog::store
