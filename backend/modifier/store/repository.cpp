/*
 * Reads and upserts modifier groups, options and bindings with plain SQLite statements. The two
 * reads by group id remove repeated ids, split the rest into slices, and collect the rows of one
 * slice through a scanner before the next statement starts; the link lookup instead runs one
 * statement per option id. The upserts share one helper that runs the statement and normalizes its
 * error. The scanners and the SELECT texts depend on each other by column position, as do the
 * upsert texts and their argument lists, so both sides must change together.
 */
#include "backend/modifier/store/repository.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::modifier::store {

namespace repository {

// Ids bound to one statement at the most; longer lists run one statement per slice, each read to its
// end before the next.
constexpr std::size_t kIDsPerStatement = 500;

// The ids once each, in their first order.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // The views point into the caller's strings, which stay in place for the whole call, so ids are
  // compared without a second copy. For {"a", "b", "a"} the third insert reports false and the
  // result is {"a", "b"}.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// "?,?,?": one placeholder per bound id.
std::string Placeholders(std::size_t n) {
  std::string text;
  // n placeholders need n marks and n - 1 commas, so twice n is always enough: 3 ids give 5
  // characters. Zero gives an empty text, which ForEachSlice never asks for.
  text.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

// Calls read(sql, args) for each slice of the ids, with the IN list of the slice between the two
// halves of the statement text.
template <class ReadFn>
Status ForEachSlice(const std::vector<std::string>& ids, std::string_view head, std::string_view tail, ReadFn&& read) {
  // With 1203 ids the offsets are 0, 500 and 1000 and the slices hold 500, 500 and 203 ids. An
  // empty list makes no call at all, and the first failing slice ends the loop with its error.
  for (std::size_t at = 0; at < ids.size(); at += kIDsPerStatement) {
    const std::span<const std::string> slice(ids.data() + at, std::min(kIDsPerStatement, ids.size() - at));
    std::string sql(head);
    sql += Placeholders(slice.size());
    sql += tail;
    const sqldb::Args args(slice.begin(), slice.end());
    NORVA_TRY_VOID(read(sql, args));
  }
  return Ok();
}

// Scans into a local group and hands it over only at the end, so a failed scan leaves the caller's
// object as it was. The targets follow the column order of the SELECT in ListModifierGroupsByIDs.
Status ScanGroup(sqldb::Rows& rows, ModifierGroup& group) {
  ModifierGroup read;
  std::int64_t required = 0, active = 0;
  NORVA_TRY_VOID(rows.Scan(read.ID, read.RestaurantID, read.Name, required, read.MinCount, read.MaxCount, active));
  read.Required = required == 1;
  read.Active = active == 1;
  group = std::move(read);
  return Ok();
}

// Works like ScanGroup, for the columns that ListModifierOptionsByGroupIDs selects. That SELECT
// turns a NULL link into an empty text, so the link can be read into a plain string.
Status ScanOption(sqldb::Rows& rows, ModifierOption& option) {
  ModifierOption read;
  std::int64_t active = 0;
  NORVA_TRY_VOID(rows.Scan(read.ID, read.RestaurantID, read.ModifierGroupID, read.LinkedCatalogItemID, read.Name,
                           read.PriceMinor, active));
  read.Active = active == 1;
  option = std::move(read);
  return Ok();
}

// Drops the statement's result on success: callers learn that the write went through, not whether
// it inserted or updated a row.
Status Exec(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  auto r = runner.ExecContext(ctx, sql, args);
  if (!r) return Fail(sqlite::NormalizeErr(r.error()));
  return Ok();
}

// Turns "  item-cheese " into "item-cheese" and "   " into no value, which is bound as NULL. An
// option without a linked item is thus stored one way, whatever blanks came in.
std::optional<std::string> NullWhenBlank(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// Ids that are unknown or belong to inactive groups are simply absent, and a repeated id yields
// one group. The statement has no ORDER BY, so the result need not follow the given ids; match the
// groups by ID, not by position.
Result<std::vector<ModifierGroup>> Repository::ListModifierGroupsByIDs(const Context& ctx,
                                                                       const std::vector<std::string>& group_ids) {
  std::vector<ModifierGroup> out;
  if (group_ids.empty()) return out;
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY_VOID(repository::ForEachSlice(
      repository::Distinct(group_ids),
      "SELECT id, restaurant_id, name, required, min_count, max_count, active FROM modifier_groups WHERE id IN (",
      ") AND active = 1", [&](const std::string& sql, const sqldb::Args& args) -> Status {
        NORVA_TRY(std::vector<ModifierGroup> rows,
                  sqlite::NormalizeErr(sqlite::QueryAll<ModifierGroup>(runner, ctx, sql, args, repository::ScanGroup)));
        // The rows of this slice are already out of the result set here, so the connection is free
        // for the next slice.
        std::move(rows.begin(), rows.end(), std::back_inserter(out));
        return Ok();
      }));
  return out;
}

// The options of each distinct group are read by slices of ids, ordered within a group by name (the
// id breaks ties), then handed out per given id in the given order: the same lists as one query per id.
Result<OptionsByGroup> Repository::ListModifierOptionsByGroupIDs(const Context& ctx,
                                                                 const std::vector<std::string>& group_ids) {
  OptionsByGroup out;
  if (group_ids.empty()) return out;
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // Holds one list per distinct group as read from the database; the answer is built from it
  // afterwards, because a given id may occur more than once.
  OptionsByGroup read;
  NORVA_TRY_VOID(repository::ForEachSlice(
      repository::Distinct(group_ids),
      "SELECT id, restaurant_id, modifier_group_id, COALESCE(linked_catalog_item_id,''), name, price_minor, active "
      "FROM modifier_options WHERE modifier_group_id IN (",
      ") AND active = 1 ORDER BY modifier_group_id, name, id",
      [&](const std::string& sql, const sqldb::Args& args) -> Status {
        NORVA_TRY(std::vector<ModifierOption> rows, sqlite::NormalizeErr(sqlite::QueryAll<ModifierOption>(
                                                        runner, ctx, sql, args, repository::ScanOption)));
        // The map slot is looked up before push_back moves the option, so the key is still intact.
        // Since the ids are distinct, all options of a group come from a single slice, and
        // appending keeps the name order of the SQL without a merge.
        for (ModifierOption& option : rows) read[option.ModifierGroupID].push_back(std::move(option));
        return Ok();
      }));
  for (const std::string& id : group_ids) {
    auto found = read.find(id);
    // A group without active options gets no entry at all, not an empty list, so callers must look
    // a group up before using it.
    if (found == read.end()) continue;
    std::vector<ModifierOption>& list = out[id];
    // Copied rather than moved, since the same id may come again: for {"g-1", "g-1"} the list of
    // g-1 holds its options twice in a row.
    list.insert(list.end(), found->second.begin(), found->second.end());
  }
  return out;
}

// Looks up each id on its own and ignores the active flag, so a switched-off option still resolves
// to its item. The keys of the result are the trimmed ids: " o-linked " is found under "o-linked".
// Options without a link have no entry.
Result<OptionLinks> Repository::ListModifierOptionLinks(const Context& ctx,
                                                        const std::vector<std::string>& option_ids) {
  OptionLinks out;
  for (const std::string& raw : option_ids) {
    const std::string id(TrimSpace(raw));
    if (id.empty()) continue;
    std::string link;
    const sqldb::Args args{id};
    Status scanned = sqlite::StatementRunner(ctx, *db_)
                         .QueryRowContext(ctx,
                                          "SELECT COALESCE(linked_catalog_item_id,'') FROM modifier_options "
                                          "WHERE id = ?",
                                          args)
                         .Scan(link);
    if (!scanned) {
      // An unknown option is skipped like one without a link. Any other database error ends the
      // whole lookup, and the links found so far are dropped.
      if (Is(scanned.error(), sqldb::kErrNoRows)) continue;
      return Fail(sqlite::NormalizeErr(scanned.error()));
    }
    // Trimmed on reading as well, so a stored link of blanks only counts as no link.
    const std::string_view trimmed = TrimSpace(link);
    if (!trimmed.empty()) out[id] = std::string(trimmed);
  }
  return out;
}

// The last call wins: an existing row with this id has every other listed column overwritten, and
// cloud_version is stored without being compared. The rules on the counts are left to the table,
// whose refusal comes back as a normalized error.
Status Repository::UpsertMasterModifierGroup(const Context& ctx, const ModifierGroup& g,
                                             const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO modifier_groups (id, restaurant_id, name, required, min_count, max_count, active, cloud_version, "
      "cloud_updated_at, cloud_deleted_at, last_synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id = excluded.restaurant_id, name = excluded.name, "
      "required = excluded.required, min_count = excluded.min_count, max_count = excluded.max_count, "
      "active = excluded.active, cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {g.ID, g.RestaurantID, g.Name, g.Required, g.MinCount, g.MaxCount, g.Active, meta.CloudVersion,
       meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

// Overwrites like the group upsert, so an option can move to another group or restaurant under the
// same id. A blank link replaces an earlier one with NULL. The group must be stored first, or the
// table refuses the option.
Status Repository::UpsertMasterModifierOption(const Context& ctx, const ModifierOption& o,
                                              const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO modifier_options (id, restaurant_id, modifier_group_id, linked_catalog_item_id, name, price_minor, "
      "active, cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id = excluded.restaurant_id, "
      "modifier_group_id = excluded.modifier_group_id, linked_catalog_item_id = excluded.linked_catalog_item_id, "
      "name = excluded.name, price_minor = excluded.price_minor, active = excluded.active, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {o.ID, o.RestaurantID, o.ModifierGroupID, repository::NullWhenBlank(o.LinkedCatalogItemID), o.Name, o.PriceMinor,
       o.Active, meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

// Only a clash on id turns into an update. The same group and target under a different id is
// refused as a duplicate, so a binding that is issued anew with another id does not replace the
// old row.
Status Repository::UpsertMasterModifierGroupBinding(const Context& ctx, const ModifierGroupBinding& b,
                                                    const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO modifier_group_bindings (id, restaurant_id, modifier_group_id, target_type, target_id, sort_order, "
      "active, cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id = excluded.restaurant_id, "
      "modifier_group_id = excluded.modifier_group_id, target_type = excluded.target_type, "
      "target_id = excluded.target_id, sort_order = excluded.sort_order, active = excluded.active, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {b.ID, b.RestaurantID, b.ModifierGroupID, b.TargetType, b.TargetID, b.SortOrder, b.Active, meta.CloudVersion,
       meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

}  // namespace norva::modifier::store
