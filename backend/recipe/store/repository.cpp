/*
 * Keeps the recipe versions and ingredient lines received from the cloud in two SQLite tables and
 * reads them back. A sync upserts what a snapshot carries, stamping the rows with the snapshot's
 * cloud version, and then archives whatever bears another version; the reads and the digest skip
 * rows marked with cloud_deleted_at. Reads turn rows into records through the scan functions,
 * writes bind their values in the same column order, and errors of both pass through
 * sqlite::NormalizeErr, so callers can test for shared kinds such as kErrNotFound.
 */
#include "backend/recipe/store/repository.h"

#include "backend/platform/sqlite/store_rows_json.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::recipe::store {

namespace repository {

// The order matters: ScanVersion reads these columns by position and UpsertMasterRecipeVersion
// binds its 14 values by position, so a column added or moved here must be changed in both as
// well.
constexpr std::string_view kVersionColumns =
    "id, dish_catalog_item_id, version, name, status, yield_quantity, yield_unit, active, created_at, updated_at, "
    "cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at";
// Bound by position in the same way to ScanLine and to the 12 values of UpsertMasterRecipeLine.
constexpr std::string_view kLineColumns =
    "id, recipe_version_id, catalog_item_id, quantity, unit, loss_percent, created_at, updated_at, cloud_version, "
    "cloud_updated_at, cloud_deleted_at, last_synced_at";

// Fills a local record and moves it out only at the end, so a failed scan leaves the caller's
// version as it was.
template <class Source>
Status ScanVersion(Source& source, RecipeVersion& version) {
  RecipeVersion read;
  std::int64_t active = 0;
  std::string created_at, updated_at;
  std::optional<std::string> last_synced_at;
  NORVA_TRY_VOID(source.Scan(read.ID, read.DishCatalogItemID, read.Version, read.Name, read.Status, read.YieldQuantity,
                             read.YieldUnit, active, created_at, updated_at, read.CloudVersion, read.CloudUpdatedAt,
                             read.CloudDeletedAt, last_synced_at));
  // A stored value other than 1 reads as inactive, in line with the active = 1 condition of the
  // active-version query.
  read.Active = active == 1;
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  // NULL and an empty text both become an empty string, so the record can't tell them apart.
  read.LastSyncedAt = last_synced_at.value_or("");
  version = std::move(read);
  return Ok();
}

Status ScanLine(sqldb::Rows& rows, RecipeLine& line) {
  RecipeLine read;
  std::string created_at, updated_at;
  std::optional<std::string> last_synced_at;
  NORVA_TRY_VOID(rows.Scan(read.ID, read.RecipeVersionID, read.CatalogItemID, read.Quantity, read.Unit,
                           read.LossPercent, created_at, updated_at, read.CloudVersion, read.CloudUpdatedAt,
                           read.CloudDeletedAt, last_synced_at));
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  read.LastSyncedAt = last_synced_at.value_or("");
  line = std::move(read);
  return Ok();
}

// Runs a query for a single row. An absent row shows up as an error of the scan, and normalising
// it gives the kErrNotFound that callers test for.
Result<RecipeVersion> GetOne(sqldb::Runner& runner, const Context& ctx, const std::string& sql, std::string_view id) {
  RecipeVersion version;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{id};
  sqldb::Row row = runner.QueryRowContext(ctx, sql, args);
  if (auto s = ScanVersion(row, version); !s) return Fail(sqlite::NormalizeErr(s.error()));
  return version;
}

// Drops the statement's result, so a write that touches no row, such as an archive with nothing
// missing, still succeeds.
Status Exec(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  auto r = runner.ExecContext(ctx, sql, args);
  if (!r) return Fail(sqlite::NormalizeErr(r.error()));
  return Ok();
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// Status and the active flag are not checked: a draft is returned too, while a version archived by
// a snapshot counts as not found.
Result<RecipeVersion> Repository::GetRecipeVersion(const Context& ctx, std::string_view version_id) {
  return repository::GetOne(sqlite::StatementRunner(ctx, *db_), ctx,
                            "SELECT " + std::string(repository::kVersionColumns) +
                                " FROM recipe_versions WHERE id = ? AND cloud_deleted_at IS NULL LIMIT 1",
                            version_id);
}

// All three conditions must hold before the highest number wins: with versions 1 and 2 active and
// version 3 a draft, the result is version 2. With no match it is kErrNotFound.
Result<RecipeVersion> Repository::GetActiveRecipeVersionByCatalogItem(const Context& ctx,
                                                                      std::string_view catalog_item_id) {
  return repository::GetOne(sqlite::StatementRunner(ctx, *db_), ctx,
                            "SELECT " + std::string(repository::kVersionColumns) +
                                " FROM recipe_versions WHERE dish_catalog_item_id = ? AND active = 1 AND "
                                "status = 'active' AND cloud_deleted_at IS NULL ORDER BY version DESC LIMIT 1",
                            catalog_item_id);
}

// Stored times drop trailing zeros, so the lines are ordered by their instants, not their texts.
Result<std::vector<RecipeLine>> Repository::ListRecipeLines(const Context& ctx, std::string_view version_id) {
  // Lines created at the same instant fall back to their id, which keeps the order stable. A
  // version without lines gives an empty list, not an error.
  return sqlite::NormalizeErr(
      sqlite::QueryAll<RecipeLine>(sqlite::StatementRunner(ctx, *db_), ctx,
                                   "SELECT " + std::string(repository::kLineColumns) +
                                       " FROM recipe_lines WHERE recipe_version_id = ? AND cloud_deleted_at IS NULL "
                                       "ORDER BY norva_instant(created_at), id",
                                   {version_id}, repository::ScanLine));
}

// The sync columns come from meta; the Cloud fields and LastSyncedAt of v itself are ignored. On a
// known id the update leaves created_at out, so the first creation time stays, and it overwrites
// cloud_deleted_at, so an archived version sent again without a deletion time is live again. Only
// a clash on id turns into an update; any other broken constraint is returned as an error.
Status Repository::UpsertMasterRecipeVersion(const Context& ctx, const RecipeVersion& v,
                                             const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO recipe_versions (" + std::string(repository::kVersionColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET dish_catalog_item_id = excluded.dish_catalog_item_id, "
          "version = excluded.version, name = excluded.name, status = excluded.status, "
          "yield_quantity = excluded.yield_quantity, yield_unit = excluded.yield_unit, active = excluded.active, "
          "updated_at = excluded.updated_at, cloud_version = excluded.cloud_version, "
          "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
          "last_synced_at = excluded.last_synced_at",
      {v.ID, v.DishCatalogItemID, v.Version, v.Name, v.Status, v.YieldQuantity, v.YieldUnit, v.Active,
       sqlite::DBTime(v.CreatedAt), sqlite::DBTime(v.UpdatedAt), meta.CloudVersion, meta.CloudUpdatedAt,
       meta.CloudDeletedAt, meta.LastSyncedAt});
}

// Follows the same rules as the version upsert: sync columns from meta, created_at kept on a known
// id. The line's version must already be stored, so versions are written before their lines.
Status Repository::UpsertMasterRecipeLine(const Context& ctx, const RecipeLine& l, const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO recipe_lines (" + std::string(repository::kLineColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET recipe_version_id = excluded.recipe_version_id, "
          "catalog_item_id = excluded.catalog_item_id, quantity = excluded.quantity, unit = excluded.unit, "
          "loss_percent = excluded.loss_percent, updated_at = excluded.updated_at, "
          "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
          "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {l.ID, l.RecipeVersionID, l.CatalogItemID, l.Quantity, l.Unit, l.LossPercent, sqlite::DBTime(l.CreatedAt),
       sqlite::DBTime(l.UpdatedAt), meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

// Call it after the snapshot's rows are upserted with this same cloud_version. The test is
// inequality, not "older than", so rows with a higher version count as missing too. Missing lines
// are deleted, while missing versions stay as archived rows. A version archived earlier still
// bears its old cloud version, so a later run stamps it with the new synced_at again.
Status Repository::ArchiveMissingMasterRecipes(const Context& ctx, std::int64_t cloud_version,
                                               std::string_view synced_at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY_VOID(repository::Exec(runner, ctx, "DELETE FROM recipe_lines WHERE cloud_version <> ?", {cloud_version}));
  return repository::Exec(runner, ctx,
                          "UPDATE recipe_versions SET active = 0, status = 'archived', cloud_deleted_at = ?, "
                          "last_synced_at = ? WHERE cloud_version <> ?",
                          {synced_at, synced_at, cloud_version});
}

// Sorting by the first column makes the digest independent of the order of writing. An empty table
// adds no key, so a store without live rows hashes the text "{}" and not an object with two empty
// lists.
Result<std::string> Repository::MasterRecipeStateSHA256(const Context& ctx) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY(
      nlohmann::ordered_json versions,
      sqlite::RowsAsJSON(runner, ctx, "SELECT * FROM recipe_versions WHERE cloud_deleted_at IS NULL ORDER BY 1", {}));
  NORVA_TRY(
      nlohmann::ordered_json lines,
      sqlite::RowsAsJSON(runner, ctx, "SELECT * FROM recipe_lines WHERE cloud_deleted_at IS NULL ORDER BY 1", {}));
  nlohmann::ordered_json projection = nlohmann::ordered_json::object();
  if (!versions.empty()) projection["recipe_versions"] = std::move(versions);
  if (!lines.empty()) projection["recipe_lines"] = std::move(lines);
  auto hash = syncjson::StateHash(json::Dump(projection, false));
  if (!hash) return Fail(Wrap("recipe master data state hash", hash.error()));
  return hash;
}

}  // namespace norva::recipe::store
