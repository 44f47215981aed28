/*
 * Reads and writes menu items and their modifier group links in SQL. Both item reads share one
 * query and one row scan, then fetch groups and options through the modifier reader and attach
 * them in link order; without a reader, items come back without groups. The writes are upserts
 * stamped with a cloud version, and archiving later compares that version to find the rows a
 * package did not carry, so the upserts must come first. The state hash covers only live rows.
 */
#include "backend/menu/store/repository.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_rows_json.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::menu::store {

namespace repository {

// The twenty expressions of an item row; the stop-list join names no restaurant, so a node holding
// active entries of several restaurants for one catalog item reads the item once per entry.
constexpr std::string_view kItemQuery =
    "SELECT m.id, m.catalog_item_id, COALESCE(m.category_id,''), COALESCE(m.tag_id,''), COALESCE(c.type,''), "
    "COALESCE(c.folder_id,''), m.name, m.price, m.currency, m.tax_profile_id, COALESCE(c.single_unit_per_line,0), "
    "COALESCE(m.runtime_status,'available'), m.active, m.cloud_version, m.created_at, m.updated_at, "
    "COALESCE(sl.active,0), sl.available_quantity, COALESCE(m.source_connection_id,''), COALESCE(c.quarantined,0) "
    "FROM menu_items m LEFT JOIN catalog_items c ON c.id = m.catalog_item_id "
    "LEFT JOIN stop_lists sl ON sl.catalog_item_id = m.catalog_item_id AND sl.active = 1 "
    "AND sl.cloud_deleted_at IS NULL";

// Only a missing row becomes a shared kind; everything else stays the database's own error.
Error NotFoundOnly(const Error& err) {
  if (Is(err, sqldb::kErrNoRows)) return Error(domainerror::kErrNotFound);
  return err;
}

// Works on a row cursor for the list and on a single row for the lookup. It scans into a local
// item and assigns the result last, so a failed scan leaves the caller's item as it was.
template <class Source>
Status ScanItem(Source& source, MenuItem& item) {
  MenuItem read;
  std::int64_t single_unit = 0, active = 0, stop_active = 0, quarantined = 0;
  std::optional<double> stop_quantity;
  std::string created_at, updated_at;
  // Columns are matched by position, so this order must follow the select list of kItemQuery
  // exactly. The tax profile and the stop-list quantity are read there without COALESCE and need
  // optional targets for NULL.
  NORVA_TRY_VOID(source.Scan(read.ID, read.CatalogItemID, read.CategoryID, read.TagID, read.ItemType, read.FolderID,
                             read.Name, read.Price, read.Currency, read.TaxProfileID, single_unit, read.RuntimeStatus,
                             active, read.Revision, created_at, updated_at, stop_active, stop_quantity,
                             read.SourceConnectionID, quarantined));
  read.SingleUnitPerLine = single_unit == 1;
  read.Active = active == 1;
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  read.Quarantined = quarantined == 1;
  ApplyStopListEntry(read, stop_active == 1, stop_quantity);
  item = std::move(read);
  return Ok();
}

struct Link {
  std::string menu_item_id;
  std::string group_id;
};

Status ScanLink(sqldb::Rows& rows, Link& link) { return rows.Scan(link.menu_item_id, link.group_id); }

// The groups found for the ids, in the ids' order, each with its options; ids without a group are
// skipped.
std::vector<ModifierGroupView> Views(const std::vector<std::string>& group_ids,
                                     const std::unordered_map<std::string, const modifier::ModifierGroup*>& groups,
                                     const modifier::OptionsByGroup& options) {
  std::vector<ModifierGroupView> views;
  views.reserve(group_ids.size());
  for (const std::string& id : group_ids) {
    auto group = groups.find(id);
    if (group == groups.end()) continue;
    auto listed = options.find(id);
    views.push_back(ViewOf(*group->second, listed == options.end() ? nullptr : &listed->second));
  }
  return views;
}

// The map points into the given vector, which must outlive it and must not be resized meanwhile.
// If an id occurs twice, emplace keeps the first group.
std::unordered_map<std::string, const modifier::ModifierGroup*> ByID(
    const std::vector<modifier::ModifierGroup>& groups) {
  std::unordered_map<std::string, const modifier::ModifierGroup*> out;
  for (const modifier::ModifierGroup& g : groups) out.emplace(g.ID, &g);
  return out;
}

// Lets optional text columns hold NULL in place of blanks: "  " becomes NULL and " c-1 " becomes
// "c-1". The item query turns a NULL category, tag or connection back into an empty string.
std::optional<std::string> NullWhenBlank(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status Exec(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  auto r = runner.ExecContext(ctx, sql, args);
  if (!r) return Fail(NotFoundOnly(r.error()));
  return Ok();
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<ModifierReader> modifiers) {
  return std::make_shared<Repository>(std::move(db), std::move(modifiers));
}

// The items, then every live link, then the linked groups and their options in one read each: the
// statements do not grow with the items, and each item gets what its own reads would give it. Each
// group's view is made once and copied into every item that links it.
Result<std::vector<MenuItem>> Repository::ListMenuItems(const Context& ctx) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  auto listed =
      sqlite::QueryAll<MenuItem>(runner, ctx, repository::kItemQuery, {},
                                 [](sqldb::Rows& rows, MenuItem& item) { return repository::ScanItem(rows, item); });
  if (!listed) return Fail(repository::NotFoundOnly(listed.error()));
  std::vector<MenuItem> items = std::move(*listed);
  // By creation instant (stored texts drop trailing zeros, so their text order is not their time
  // order within a second), then id.
  std::sort(items.begin(), items.end(), [](const MenuItem& a, const MenuItem& b) {
    // As text, "10:00:00.5Z" sorts before "10:00:00Z" because '.' is less than 'Z', though it is
    // half a second later; comparing the parsed times avoids that. The id settles equal times.
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
  });
  // A store without a modifier reader is a valid setup: the items are returned without groups, not
  // as an error.
  if (!modifiers_ || items.empty()) return items;

  // Sorting by item and then sort_order makes each item's links arrive in display order, with the
  // group id deciding ties. The grouping below relies on this and does not sort again.
  auto links = sqlite::QueryAll<repository::Link>(
      runner, ctx,
      "SELECT menu_item_id, modifier_group_id FROM menu_item_modifier_groups WHERE cloud_deleted_at IS NULL "
      "ORDER BY menu_item_id, sort_order, modifier_group_id",
      {}, repository::ScanLink);
  if (!links) return Fail(repository::NotFoundOnly(links.error()));
  if (links->empty()) return items;
  std::unordered_map<std::string, std::vector<std::string>> linked;  // item id: its group ids in link order
  std::vector<std::string> group_ids;
  std::unordered_set<std::string> seen;
  for (repository::Link& link : *links) {
    // This check has to come before the move in the next statement, which empties the link's group
    // id. Links (A,g1), (A,g2), (B,g1) give group_ids g1, g2 and linked A: g1, g2 and B: g1.
    if (seen.insert(link.group_id).second) group_ids.push_back(link.group_id);
    linked[link.menu_item_id].push_back(std::move(link.group_id));
  }

  NORVA_TRY(std::vector<modifier::ModifierGroup> groups, modifiers_->ListModifierGroupsByIDs(ctx, group_ids));
  // Options are requested only for the groups the reader returned, not for every linked id.
  std::vector<std::string> active_ids;
  active_ids.reserve(groups.size());
  for (const modifier::ModifierGroup& g : groups) active_ids.push_back(g.ID);
  NORVA_TRY(modifier::OptionsByGroup options, modifiers_->ListModifierOptionsByGroupIDs(ctx, active_ids));
  std::unordered_map<std::string, ModifierGroupView> views;
  for (const modifier::ModifierGroup& g : groups) {
    // A group with no entry in the options map gets a null list, which ViewOf turns into a view
    // without options.
    auto listed_options = options.find(g.ID);
    views.emplace(g.ID, ViewOf(g, listed_options == options.end() ? nullptr : &listed_options->second));
  }
  // Works through the items, not the links, so a link to an item that was not read is ignored, and
  // an item that was read twice gets its groups both times.
  for (MenuItem& item : items) {
    auto own = linked.find(item.ID);
    if (own == linked.end()) continue;
    item.ModifierGroups.reserve(own->second.size());
    for (const std::string& id : own->second) {
      // A linked id the reader did not return is skipped without an error. The view is copied, not
      // moved, because later items may link the same group.
      if (auto view = views.find(id); view != views.end()) item.ModifierGroups.push_back(view->second);
    }
  }
  return items;
}

// Unlike the list, this fails with kErrNotFound when no row has the id. Archived items are found
// too, since the query does not filter on cloud_deleted_at.
Result<MenuItem> Repository::GetMenuItem(const Context& ctx, std::string_view menu_item_id) {
  MenuItem item;
  {
    // The bound values must outlive the statement, which steps when the row is scanned.
    const sqldb::Args args{menu_item_id};
    // The row and its arguments are destroyed at the end of this block, before the group reads
    // below begin.
    sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
        ctx, std::string(repository::kItemQuery) + " WHERE m.id = ?", args);
    if (auto s = repository::ScanItem(row, item); !s) return Fail(repository::NotFoundOnly(s.error()));
  }
  if (!modifiers_) return item;
  NORVA_TRY(std::vector<modifier::ModifierGroup> groups, ListModifierGroupsForMenuItem(ctx, item.ID));
  if (groups.empty()) return item;
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  for (const modifier::ModifierGroup& g : groups) ids.push_back(g.ID);
  NORVA_TRY(modifier::OptionsByGroup options, modifiers_->ListModifierOptionsByGroupIDs(ctx, ids));
  // The ids were collected from groups already in link order, and Views follows the ids, so the
  // item's groups keep that order.
  item.ModifierGroups = repository::Views(ids, repository::ByID(groups), options);
  return item;
}

// Reads the link ids first and then the groups in one call. An unknown menu item is not an error
// here: it has no links and yields an empty list, as does a store without a modifier reader.
Result<std::vector<modifier::ModifierGroup>> Repository::ListModifierGroupsForMenuItem(const Context& ctx,
                                                                                       std::string_view menu_item_id) {
  auto ids = sqlite::QueryAll<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT modifier_group_id FROM menu_item_modifier_groups WHERE menu_item_id = ? AND cloud_deleted_at IS NULL "
      "ORDER BY sort_order, modifier_group_id",
      {menu_item_id}, [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); });
  if (!ids) return Fail(repository::NotFoundOnly(ids.error()));
  std::vector<modifier::ModifierGroup> out;
  if (ids->empty() || !modifiers_) return out;
  NORVA_TRY(std::vector<modifier::ModifierGroup> groups, modifiers_->ListModifierGroupsByIDs(ctx, *ids));
  const auto by_id = repository::ByID(groups);
  // Walking the link ids restores the link order whatever order the reader answered in, and drops
  // ids it found no group for.
  for (const std::string& id : *ids) {
    if (auto found = by_id.find(id); found != by_id.end()) out.push_back(*found->second);
  }
  return out;
}

// Writes only the item's own columns; the type, folder, quarantine and stop-list facts come from
// joins on reading, and group links have their own upsert. On conflict created_at is left out of
// the update, so the first stored value stays. Since active and cloud_deleted_at are overwritten,
// an archived item comes back when a package carries it again.
Status Repository::UpsertMasterMenuItem(const Context& ctx, const MenuItem& i, const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO menu_items (id, catalog_item_id, category_id, tag_id, name, price, currency, tax_profile_id, "
      "runtime_status, active, created_at, updated_at, cloud_version, cloud_updated_at, cloud_deleted_at, "
      "last_synced_at, source_connection_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET catalog_item_id = excluded.catalog_item_id, category_id = excluded.category_id, "
      "tag_id = excluded.tag_id, name = excluded.name, price = excluded.price, currency = excluded.currency, "
      "tax_profile_id = excluded.tax_profile_id, runtime_status = excluded.runtime_status, active = excluded.active, "
      "updated_at = excluded.updated_at, cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at, source_connection_id = excluded.source_connection_id",
      {i.ID, i.CatalogItemID, repository::NullWhenBlank(i.CategoryID), repository::NullWhenBlank(i.TagID), i.Name,
       i.Price, i.Currency, i.TaxProfileID, StoredRuntimeStatus(i.RuntimeStatus), i.Active, sqlite::DBTime(i.CreatedAt),
       sqlite::DBTime(i.UpdatedAt), meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt,
       repository::NullWhenBlank(i.SourceConnectionID)});
}

// The pair of item and group is the key, so sending a link again changes its sort order and sync
// fields and does not add a second link.
Status Repository::UpsertMasterMenuItemModifierGroup(const Context& ctx, const MenuItemModifierGroup& l,
                                                     const MasterRecordSyncMeta& meta) {
  return repository::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO menu_item_modifier_groups (menu_item_id, modifier_group_id, sort_order, cloud_version, "
      "cloud_updated_at, cloud_deleted_at, last_synced_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(menu_item_id, modifier_group_id) DO UPDATE SET sort_order = excluded.sort_order, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {l.MenuItemID, l.ModifierGroupID, l.SortOrder, meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt,
       meta.LastSyncedAt});
}

// Run this after the upserts of the same cloud_version; run before them, it would archive every
// item still at the previous one. With version 7, an item just written at 7 stays, while one left
// at 6 becomes inactive and gets synced_at as its deletion time. The comparison is for inequality,
// so higher versions are archived as well.
Status Repository::ArchiveMissingMasterMenu(const Context& ctx, std::int64_t cloud_version,
                                            std::string_view synced_at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // Links are deleted outright, while items below keep their row and are only marked. No
  // transaction is opened here, so making both steps atomic is up to the caller.
  NORVA_TRY_VOID(
      repository::Exec(runner, ctx, "DELETE FROM menu_item_modifier_groups WHERE cloud_version <> ?", {cloud_version}));
  // The item's cloud_version is not touched, so an item archived earlier matches again on the next
  // package and has its deletion and sync times rewritten.
  return repository::Exec(runner, ctx,
                          "UPDATE menu_items SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                          "WHERE cloud_version <> ?",
                          {synced_at, synced_at, cloud_version});
}

// Builds one JSON object from the live rows of both tables and hashes its text. Archived items are
// filtered out, and SELECT * takes in every column, sync fields included.
Result<std::string> Repository::MasterMenuStateSHA256(const Context& ctx) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY(nlohmann::ordered_json items,
            sqlite::RowsAsJSON(runner, ctx, "SELECT * FROM menu_items WHERE cloud_deleted_at IS NULL ORDER BY 1", {}));
  NORVA_TRY(nlohmann::ordered_json links,
            sqlite::RowsAsJSON(
                runner, ctx, "SELECT * FROM menu_item_modifier_groups WHERE cloud_deleted_at IS NULL ORDER BY 1", {}));
  nlohmann::ordered_json projection = nlohmann::ordered_json::object();
  // An empty table adds no key, so a menu without live rows is hashed as an empty object. The
  // ordered object keeps insertion order, so swapping these two lines would change the hashed
  // text.
  if (!items.empty()) projection["menu_items"] = std::move(items);
  if (!links.empty()) projection["menu_item_modifier_groups"] = std::move(links);
  auto hash = syncjson::StateHash(json::Dump(projection, false));
  if (!hash) return Fail(Wrap("menu master data state hash", hash.error()));
  return hash;
}

}  // namespace norva::menu::store
