/*
 * Reads and writes floor plans, tables, restaurant sections and sales points in a SQLite database.
 * Single-row and list reads share one column list and one scan template per record, so both decode
 * alike; a table's floor plan is joined in from its section. Master data depends on call order:
 * upserts stamp a package's cloud_version on the rows it carries, then the archive calls
 * deactivate the restaurant's rows with a different version. The state hash methods gather rows
 * into one JSON object and hash its text. Methods obtain their runner from sqlite::StatementRunner
 * with the caller's context on each call.
 */
#include "backend/topology/store/repository.h"

#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_rows_json.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::topology::store {

namespace repository {

// ScanFloorPlan reads these columns by position, so a change of order or number here has to be
// made there too.
constexpr std::string_view kFloorPlanColumns = "id,restaurant_id,name,active,created_at,updated_at";
// The floor plan comes from the section, so moving a section to another plan moves its tables with
// it. The inner join also means that a table without a matching section row is not returned.
// ScanTable depends on this column order.
constexpr std::string_view kTableSelect =
    "SELECT t.id,t.restaurant_id,s.floor_plan_id,t.section_id,t.name,t.seats,t.is_default,t.active,t.created_at,"
    "t.updated_at,t.x_percent,t.y_percent,t.width_percent,t.height_percent,t.shape,t.rotation_degrees "
    "FROM tables t JOIN restaurant_sections s ON s.id=t.section_id";
// Read by position in ScanSection; the two lists have to change together.
constexpr std::string_view kSectionColumns =
    "id,restaurant_id,name,mode,floor_plan_id,warehouse_id,access_tag_id,is_default,is_active,version,"
    "cloud_version,synced_at,created_at,updated_at";
// The upsert stores an unbound edge node as NULL. COALESCE turns it back into an empty text,
// because ScanSalesPoint reads this column into a plain string.
constexpr std::string_view kSalesPointColumns =
    "id,restaurant_id,name,analytics_tag,default_table_id,COALESCE(edge_node_device_id,''),is_active,cloud_version,"
    "synced_at,created_at,updated_at";

// The six layout columns, in the order they are stored and hashed.
constexpr const char* kLayoutColumns[] = {"x_percent",      "y_percent", "width_percent",
                                          "height_percent", "shape",     "rotation_degrees"};

// A NULL column becomes the default Time, the same value a fresh record starts with.
Time ParseNullableTime(const std::optional<std::string>& text) { return text ? sqlite::ParseDBTime(*text) : Time{}; }

// Source is either the single sqldb::Row of a get or the sqldb::Rows of a list; the template needs
// nothing from it but Scan. A failed scan returns before the flag and the times are converted.
template <class Source>
Status ScanFloorPlan(Source& source, FloorPlan& p) {
  std::int64_t active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(p.ID, p.RestaurantID, p.Name, active, created_at, updated_at));
  p.Active = active == 1;
  p.CreatedAt = sqlite::ParseDBTime(created_at);
  p.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// Columns that may be NULL go through optionals: the joined floor plan and the six layout columns.
// The target order follows kTableSelect, where the layout comes last.
template <class Source>
Status ScanTable(Source& source, Table& t) {
  std::optional<std::string> floor_plan_id, x, y, width, height, shape;
  std::optional<std::int64_t> rotation;
  std::int64_t seats = 0, is_default = 0, active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(t.ID, t.RestaurantID, floor_plan_id, t.SectionID, t.Name, seats, is_default, active,
                             created_at, updated_at, x, y, width, height, shape, rotation));
  // NULL, a section without a floor plan, becomes the empty text, which the JSON record then
  // omits.
  t.FloorPlanID = floor_plan_id.value_or("");
  t.Seats = static_cast<int>(seats);
  t.IsDefault = is_default == 1;
  t.Active = active == 1;
  t.CreatedAt = sqlite::ParseDBTime(created_at);
  t.UpdatedAt = sqlite::ParseDBTime(updated_at);
  // A layout exists only when all six columns are set. If five are set and rotation_degrees is
  // NULL, the table reads as not drawn rather than getting a made-up rotation.
  if (x && y && width && height && shape && rotation) {
    t.Layout = TableLayout{.XPercent = *x,
                           .YPercent = *y,
                           .WidthPercent = *width,
                           .HeightPercent = *height,
                           .Shape = *shape,
                           .RotationDegrees = static_cast<int>(*rotation)};
  }
  return Ok();
}

// The optional ids turn from NULL into empty texts, matching the NullIfEmpty calls in
// UpsertMasterRestaurantSection. Both version counters are scanned straight into their fields.
template <class Source>
Status ScanSection(Source& source, RestaurantSection& s) {
  std::optional<std::string> floor_plan_id, warehouse_id, access_tag_id, synced_at, created_at, updated_at;
  std::int64_t is_default = 0, is_active = 0;
  NORVA_TRY_VOID(source.Scan(s.ID, s.RestaurantID, s.Name, s.Mode, floor_plan_id, warehouse_id, access_tag_id,
                             is_default, is_active, s.Version, s.CloudVersion, synced_at, created_at, updated_at));
  s.FloorPlanID = floor_plan_id.value_or("");
  s.WarehouseID = warehouse_id.value_or("");
  s.AccessTagID = access_tag_id.value_or("");
  s.IsDefault = is_default == 1;
  s.IsActive = is_active == 1;
  s.SyncedAt = sqlite::TimePtr(synced_at);
  s.CreatedAt = ParseNullableTime(created_at);
  s.UpdatedAt = ParseNullableTime(updated_at);
  return Ok();
}

// The target order follows kSalesPointColumns. EdgeNodeDeviceID needs no optional because the
// select has already replaced NULL.
template <class Source>
Status ScanSalesPoint(Source& source, SalesPoint& p) {
  std::optional<std::string> synced_at, created_at, updated_at;
  std::int64_t is_active = 0;
  NORVA_TRY_VOID(source.Scan(p.ID, p.RestaurantID, p.Name, p.AnalyticsTag, p.DefaultTableID, p.EdgeNodeDeviceID,
                             is_active, p.CloudVersion, synced_at, created_at, updated_at));
  p.IsActive = is_active == 1;
  p.SyncedAt = sqlite::TimePtr(synced_at);
  p.CreatedAt = ParseNullableTime(created_at);
  p.UpdatedAt = ParseNullableTime(updated_at);
  return Ok();
}

// The rows of a query as JSON objects keyed by column name: integers as numbers, NULL as null, text
// (and bytes) as strings; a drawn table's six layout columns nested under "layout".
Result<nlohmann::ordered_json> ProjectRows(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                           const sqldb::Args& args) {
  NORVA_TRY(nlohmann::ordered_json out, sqlite::RowsAsJSON(runner, ctx, sql, args));
  for (nlohmann::ordered_json& row : out) {
    // Only rows with an x_percent column that is set are reshaped. Testing one column is enough
    // for rows written by UpsertMasterTable, which stores the six values together or none. An
    // undrawn table keeps its six null members at the top level and gets no "layout".
    if (row.contains("x_percent") && !row["x_percent"].is_null()) {
      nlohmann::ordered_json layout = nlohmann::ordered_json::object();
      // The value is copied before its column is erased. Since ordered_json keeps insertion order,
      // the nested members follow kLayoutColumns, and "layout" lands at the end of the row.
      for (const char* column : kLayoutColumns) {
        layout[column] = row[column];
        row.erase(column);
      }
      row["layout"] = std::move(layout);
    }
  }
  return out;
}

// One row set of a state projection: its member name and its statement.
struct RowSet {
  // The key under which the rows appear in the projection; renaming it changes the hashed text.
  const char* member;
  // Has exactly one placeholder, which is bound to the restaurant id.
  std::string sql;
};

// Runs the statements in the given order, collects their rows under the member names and hashes
// the dumped object. The first failing query ends the work, so no hash is made from part of the
// state.
Result<std::string> ProjectionStateHash(sqldb::Runner& runner, const Context& ctx, std::string_view restaurant_id,
                                        const std::vector<RowSet>& sets) {
  // Trimmed once for all sets, so " r1 " and "r1" select the same rows and give the same hash.
  const std::string id(TrimSpace(restaurant_id));
  nlohmann::ordered_json projection = nlohmann::ordered_json::object();
  for (const RowSet& set : sets) {
    NORVA_TRY(nlohmann::ordered_json rows, ProjectRows(runner, ctx, set.sql, {id}));
    // An empty set adds no member. A restaurant with floor plans but no tables is hashed without a
    // "tables" key, not with an empty array; whoever compares hashes has to build the object the
    // same way.
    if (!rows.empty()) projection[set.member] = std::move(rows);
  }
  auto hash = syncjson::StateHash(json::Dump(projection, false));
  if (!hash) return Fail(Wrap("topology master data state hash", hash.error()));
  return hash;
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// ---------------------------------------------------------------------------------------------
// floor plans and tables

Result<FloorPlan> Repository::GetFloorPlan(const Context& ctx, std::string_view id) {
  FloorPlan p;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{id};
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT " + std::string(repository::kFloorPlanColumns) + " FROM floor_plans WHERE id = ?", args);
  // The statement runs during the scan, so query errors and a missing row both surface here and
  // pass through NormalizeErr.
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanFloorPlan(row, p)));
  return p;
}

// Returns archived plans as well, with Active false. The result does not go through NormalizeErr,
// unlike the section and sales point lists, because the interface promises database errors
// unchanged.
Result<std::vector<FloorPlan>> Repository::ListFloorPlans(const Context& ctx, std::string_view restaurant_id) {
  return sqlite::QueryAll<FloorPlan>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kFloorPlanColumns) +
          " FROM floor_plans WHERE restaurant_id = ? ORDER BY name",
      {restaurant_id}, [](sqldb::Rows& rows, FloorPlan& p) { return repository::ScanFloorPlan(rows, p); });
}

// ExecChangingRow, unlike plain Exec, turns an update that matches no row into an error, which
// gives the promised kErrNotFound for an unknown id. cloud_deleted_at stays as it is, so the plan
// remains in the floor state hash, now with active 0.
Status Repository::ArchiveFloorPlan(const Context& ctx, std::string_view id, std::string_view updated_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "UPDATE floor_plans SET active = 0, updated_at = ? WHERE id = ?", {updated_at, id});
}

// Neither t.Layout nor t.FloorPlanID is written: the layout arrives through UpsertMasterTable and
// the floor plan follows from the section. The sync columns are left to their defaults. There is
// no conflict clause, so an id already in use makes the insert fail.
Status Repository::CreateTable(const Context& ctx, const Table& t) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "INSERT INTO tables(id,restaurant_id,section_id,name,seats,is_default,active,created_at,"
                          "updated_at) VALUES (?,?,?,?,?,?,?,?,?)",
                          {t.ID, t.RestaurantID, t.SectionID, t.Name, t.Seats, t.IsDefault, t.Active,
                           sqlite::DBTime(t.CreatedAt), sqlite::DBTime(t.UpdatedAt)});
}

Result<Table> Repository::GetTable(const Context& ctx, std::string_view id) {
  Table t;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{id};
  // The id is qualified because the joined section table has an id column too. Active is not
  // filtered, so an archived table can still be fetched.
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, std::string(repository::kTableSelect) + " WHERE t.id = ?", args);
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanTable(row, t)));
  return t;
}

// Builds the statement and its arguments side by side; a further filter has to append its
// placeholder and its value in the same order.
Result<std::vector<Table>> Repository::ListTables(const Context& ctx, std::string_view restaurant_id,
                                                  std::string_view floor_plan_id) {
  std::string sql = std::string(repository::kTableSelect) + " WHERE t.restaurant_id = ?";
  sqldb::Args args{restaurant_id};
  // An empty floor plan id means no filter, which keeps tables whose section has no floor plan.
  // With a filter those rows drop out, since NULL never equals a value.
  if (!floor_plan_id.empty()) {
    sql += " AND s.floor_plan_id = ?";
    args.emplace_back(floor_plan_id);
  }
  // SQLite sorts NULL first, so tables without a floor plan lead the list.
  sql += " ORDER BY s.floor_plan_id, t.name";
  return sqlite::QueryAll<Table>(sqlite::StatementRunner(ctx, *db_), ctx, sql, args,
                                 [](sqldb::Rows& rows, Table& t) { return repository::ScanTable(rows, t); });
}

// The stored layout and the sync columns keep their values; an id that matches no table is an
// error, as in ArchiveFloorPlan.
Status Repository::ArchiveTable(const Context& ctx, std::string_view id, std::string_view updated_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "UPDATE tables SET active = 0, updated_at = ? WHERE id = ?", {updated_at, id});
}

// ---------------------------------------------------------------------------------------------
// sections and sales points

Result<RestaurantSection> Repository::GetRestaurantSection(const Context& ctx, std::string_view id) {
  RestaurantSection s;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{id};
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT " + std::string(repository::kSectionColumns) + " FROM restaurant_sections WHERE id = ?", args);
  // As with floor plans, the statement steps inside this scan, so its errors are normalized here.
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanSection(row, s)));
  return s;
}

// Modes sort as text: entrance, then hall_section, then kitchen_workshop. The id settles equal
// names, so repeated calls return the same order. Inactive sections are included.
Result<std::vector<RestaurantSection>> Repository::ListRestaurantSections(const Context& ctx,
                                                                          std::string_view restaurant_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<RestaurantSection>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kSectionColumns) +
          " FROM restaurant_sections WHERE restaurant_id = ? ORDER BY mode,name,id",
      {restaurant_id}, [](sqldb::Rows& rows, RestaurantSection& s) { return repository::ScanSection(rows, s); }));
}

Result<SalesPoint> Repository::GetSalesPoint(const Context& ctx, std::string_view id) {
  SalesPoint p;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{id};
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT " + std::string(repository::kSalesPointColumns) + " FROM sales_points WHERE id = ?", args);
  // A missing sales point and a failed query both end here, before p is returned.
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanSalesPoint(row, p)));
  return p;
}

// Lists inactive sales points too; the id decides between two with the same name.
Result<std::vector<SalesPoint>> Repository::ListSalesPoints(const Context& ctx, std::string_view restaurant_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<SalesPoint>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kSalesPointColumns) +
          " FROM sales_points WHERE restaurant_id = ? ORDER BY name,id",
      {restaurant_id}, [](sqldb::Rows& rows, SalesPoint& p) { return repository::ScanSalesPoint(rows, p); }));
}

// ---------------------------------------------------------------------------------------------
// master data

Status Repository::UpsertMasterFloorPlan(const Context& ctx, const FloorPlan& p, const MasterRecordSyncMeta& meta) {
  // On a conflict created_at is missing from the update list, so the first stored creation time
  // survives. The other columns are overwritten, so a plan archived earlier comes back when a
  // package carries it as active and without a deletion time. The stamped cloud_version is what
  // ArchiveMissingMasterFloor compares later.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO floor_plans(id,restaurant_id,name,active,created_at,updated_at,cloud_version,cloud_updated_at,"
      "cloud_deleted_at,last_synced_at) VALUES (?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id=excluded.restaurant_id,name=excluded.name,active=excluded.active,"
      "updated_at=excluded.updated_at,cloud_version=excluded.cloud_version,cloud_updated_at=excluded.cloud_updated_at,"
      "cloud_deleted_at=excluded.cloud_deleted_at,last_synced_at=excluded.last_synced_at",
      {p.ID, p.RestaurantID, p.Name, p.Active, sqlite::DBTime(p.CreatedAt), sqlite::DBTime(p.UpdatedAt),
       meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

// Validates first, then writes the row in one statement. t.FloorPlanID is not stored; it is
// derived from the section on reading.
Status Repository::UpsertMasterTable(const Context& ctx, const Table& t, const MasterRecordSyncMeta& meta) {
  // One default value per layout column. They are bound even when the table has no layout, which
  // is how an upsert clears a layout stored before.
  sqldb::Args layout(6);
  if (t.Layout) {
    const TableLayout& l = *t.Layout;
    // A bad layout returns before any SQL runs, so the stored table keeps its previous content.
    NORVA_TRY_VOID(
        ValidateTableLayout(l.XPercent, l.YPercent, l.WidthPercent, l.HeightPercent, l.Shape, l.RotationDegrees));
    // Same order as the last six columns of the insert below.
    layout = {l.XPercent, l.YPercent, l.WidthPercent, l.HeightPercent, l.Shape, l.RotationDegrees};
  }
  sqldb::Args args{t.ID,
                   t.RestaurantID,
                   t.SectionID,
                   t.Name,
                   t.Seats,
                   t.IsDefault,
                   t.Active,
                   sqlite::DBTime(t.CreatedAt),
                   sqlite::DBTime(t.UpdatedAt),
                   meta.CloudVersion,
                   meta.CloudUpdatedAt,
                   meta.CloudDeletedAt,
                   meta.LastSyncedAt};
  // Thirteen fixed values plus these six fill the nineteen placeholders; a new column before the
  // layout has to be added to the fixed list at the same position.
  args.insert(args.end(), layout.begin(), layout.end());
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO tables(id,restaurant_id,section_id,name,seats,is_default,active,created_at,updated_at,"
      "cloud_version,cloud_updated_at,cloud_deleted_at,last_synced_at,x_percent,y_percent,width_percent,"
      "height_percent,shape,rotation_degrees) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id=excluded.restaurant_id,section_id=excluded.section_id,"
      "name=excluded.name,seats=excluded.seats,is_default=excluded.is_default,active=excluded.active,"
      "updated_at=excluded.updated_at,cloud_version=excluded.cloud_version,cloud_updated_at=excluded.cloud_updated_at,"
      "cloud_deleted_at=excluded.cloud_deleted_at,last_synced_at=excluded.last_synced_at,"
      "x_percent=excluded.x_percent,y_percent=excluded.y_percent,width_percent=excluded.width_percent,"
      "height_percent=excluded.height_percent,shape=excluded.shape,rotation_degrees=excluded.rotation_degrees",
      args);
}

// Takes the cloud version and sync time from meta, not from the CloudVersion and SyncedAt of the
// record. The cloud update and deletion times in meta are not stored for sales points. An empty
// edge node id is written as NULL, and created_at is kept on a conflict.
Status Repository::UpsertMasterSalesPoint(const Context& ctx, const SalesPoint& p, const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO sales_points(id,restaurant_id,name,analytics_tag,default_table_id,edge_node_device_id,is_active,"
      "version,cloud_version,synced_at,created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id=excluded.restaurant_id,name=excluded.name,"
      "analytics_tag=excluded.analytics_tag,default_table_id=excluded.default_table_id,"
      "edge_node_device_id=excluded.edge_node_device_id,is_active=excluded.is_active,version=excluded.version,"
      "cloud_version=excluded.cloud_version,synced_at=excluded.synced_at,updated_at=excluded.updated_at",
      {p.ID, p.RestaurantID, p.Name, p.AnalyticsTag, p.DefaultTableID, sqlite::NullIfEmpty(p.EdgeNodeDeviceID),
       p.IsActive, p.Version, meta.CloudVersion, meta.LastSyncedAt, sqlite::DBTime(p.CreatedAt),
       sqlite::DBTime(p.UpdatedAt)});
}

Status Repository::UpsertMasterRestaurantSection(const Context& ctx, const RestaurantSection& s,
                                                 const MasterRecordSyncMeta& meta) {
  // Both statements below use this runner, and the second one runs only if the first succeeds.
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // The WHERE clause lets the update through only for an equal or newer version. With version 7
  // stored and 5 arriving, nothing changes here and the second statement stamps the row, as 7 > 5.
  // With 7 arriving, the content is rewritten here and the second finds nothing, as 7 > 7 is
  // false. A new id is simply inserted.
  NORVA_TRY_VOID(sqlite::Exec(
      runner, ctx,
      "INSERT INTO restaurant_sections(id,restaurant_id,name,mode,floor_plan_id,warehouse_id,access_tag_id,"
      "is_default,is_active,version,cloud_version,synced_at,created_at,updated_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id=excluded.restaurant_id,name=excluded.name,mode=excluded.mode,"
      "floor_plan_id=excluded.floor_plan_id,warehouse_id=excluded.warehouse_id,access_tag_id=excluded.access_tag_id,"
      "is_default=excluded.is_default,is_active=excluded.is_active,version=excluded.version,"
      "cloud_version=excluded.cloud_version,synced_at=excluded.synced_at,updated_at=excluded.updated_at "
      "WHERE excluded.version >= restaurant_sections.version",
      {s.ID, s.RestaurantID, s.Name, s.Mode, sqlite::NullIfEmpty(s.FloorPlanID),
       sqlite::NullIfEmpty(s.WarehouseID), sqlite::NullIfEmpty(s.AccessTagID), s.IsDefault, s.IsActive,
       s.Version, meta.CloudVersion, meta.LastSyncedAt, sqlite::DBTime(s.CreatedAt), sqlite::DBTime(s.UpdatedAt)}));
  // A stored section newer than the incoming one keeps its content but counts as carried by this
  // package, so the archive step that follows does not deactivate it.
  return sqlite::Exec(
      runner, ctx,
      "UPDATE restaurant_sections SET cloud_version=?,synced_at=? WHERE id=? AND restaurant_id=? AND version>?",
      {meta.CloudVersion, meta.LastSyncedAt, s.ID, s.RestaurantID, s.Version});
}

// Has to follow the upserts of the same package, because rows not yet stamped with its version
// would be archived. The test is "different", not "older": for version 12, rows at 11 and at 13
// are both archived. Setting cloud_deleted_at also takes them out of the floor state hash.
Status Repository::ArchiveMissingMasterFloor(const Context& ctx, std::string_view restaurant_id,
                                             std::int64_t cloud_version, std::string_view synced_at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // Shared by both statements, whose placeholders therefore have to keep the same order. synced_at
  // is there twice because it fills both cloud_deleted_at and last_synced_at.
  const sqldb::Args args{synced_at, synced_at, TrimSpace(restaurant_id), cloud_version};
  // If archiving the tables fails, the floor plans are not touched.
  NORVA_TRY_VOID(sqlite::Exec(
      runner, ctx,
      "UPDATE tables SET active=0,cloud_deleted_at=?,last_synced_at=? WHERE restaurant_id=? AND cloud_version<>?",
      args));
  return sqlite::Exec(
      runner, ctx,
      "UPDATE floor_plans SET active=0,cloud_deleted_at=?,last_synced_at=? WHERE restaurant_id=? AND cloud_version<>?",
      args);
}

// Runs after the upserts of the package, like the floor variant. Plain Exec is used because
// finding nothing to deactivate is a normal outcome. Rows that were already inactive but carry
// another version get the new synced_at as well.
Status Repository::ArchiveMissingMasterSalesPoints(const Context& ctx, std::string_view restaurant_id,
                                                   std::int64_t cloud_version, std::string_view synced_at) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "UPDATE sales_points SET is_active=0,synced_at=? WHERE restaurant_id=? AND cloud_version<>?",
                          {synced_at, TrimSpace(restaurant_id), cloud_version});
}

// Relies on UpsertMasterRestaurantSection having stamped even those sections whose newer content
// it kept; without that stamp they would be switched off here. The rows stay in the table and in
// the section hash with is_active 0.
Status Repository::ArchiveMissingMasterRestaurantSections(const Context& ctx, std::string_view restaurant_id,
                                                          std::int64_t cloud_version, std::string_view synced_at) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE restaurant_sections SET is_active=0,synced_at=? WHERE restaurant_id=? AND cloud_version<>?",
      {synced_at, TrimSpace(restaurant_id), cloud_version});
}

// Covers the rows that ArchiveMissingMasterFloor has not marked as deleted, plus the sections of
// mode hall_section whether active or not. Tables carry the floor plan of their section, so moving
// a section to another plan changes their rows too. ORDER BY 1 sorts by the first column, which
// keeps the row order from depending on the query plan.
Result<std::string> Repository::MasterFloorStateSHA256(const Context& ctx, std::string_view restaurant_id) {
  return repository::ProjectionStateHash(
      sqlite::StatementRunner(ctx, *db_), ctx, restaurant_id,
      {{"floor_plans", "SELECT * FROM floor_plans WHERE restaurant_id=? AND cloud_deleted_at IS NULL ORDER BY 1"},
       {"tables",
        "SELECT t.*,s.floor_plan_id FROM tables t JOIN restaurant_sections s ON s.id=t.section_id "
        "WHERE t.restaurant_id=? AND cloud_deleted_at IS NULL ORDER BY 1"},
       {"restaurant_sections",
        "SELECT * FROM restaurant_sections WHERE restaurant_id=? AND mode='hall_section' ORDER BY 1"}});
}

// There is no deletion filter, so deactivated sales points still count and show up with is_active
// 0. SELECT * also brings any column added to the table later into the projection.
Result<std::string> Repository::MasterSalesPointStateSHA256(const Context& ctx, std::string_view restaurant_id) {
  return repository::ProjectionStateHash(
      sqlite::StatementRunner(ctx, *db_), ctx, restaurant_id,
      {{"sales_points", "SELECT * FROM sales_points WHERE restaurant_id=? ORDER BY 1"}});
}

// Takes sections of every mode, while the floor hash takes hall sections alone; a change to a hall
// section therefore reaches both projections.
Result<std::string> Repository::MasterRestaurantSectionStateSHA256(const Context& ctx, std::string_view restaurant_id) {
  return repository::ProjectionStateHash(
      sqlite::StatementRunner(ctx, *db_), ctx, restaurant_id,
      {{"restaurant_sections", "SELECT * FROM restaurant_sections WHERE restaurant_id=? ORDER BY 1"}});
}

}  // namespace norva::topology::store
