/*
 * Keeps restaurants, their POS behaviour and the currency profiles in SQLite and hashes the synced
 * state. A restaurant sync upserts each row with the package's cloud version and then archives the
 * rows still at another version; a currency sync empties the table and fills it again. Both span
 * several statements, so the caller must put them in one transaction through the context for a
 * failure to leave the old state whole. The hash methods read the rows back as JSON under their
 * stream's name.
 */
#include "backend/reference/store/repository.h"

#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_rows_json.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::reference::store {

namespace repository {

// ScanRestaurant reads these nine by position, so a change of order or number here has to be made
// there too.
constexpr std::string_view kRestaurantColumns =
    "id,name,timezone,currency,business_day_mode,business_day_boundary_local_time,active,created_at,updated_at";

// Serves a single row and a row list alike, as both offer Scan. The flag and the times are read as
// an integer and as text, so they pass through locals before r gets them.
template <class Source>
Status ScanRestaurant(Source& source, Restaurant& r) {
  std::int64_t active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(r.ID, r.Name, r.Timezone, r.Currency, r.BusinessDayMode, r.BusinessDayBoundaryLocalTime,
                             active, created_at, updated_at));
  r.Active = active == 1;
  r.CreatedAt = sqlite::ParseDBTime(created_at);
  r.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// The state hash of a projection holding one stream; no rows leave the member out.
Result<std::string> StreamStateHash(std::string_view stream, nlohmann::ordered_json rows) {
  // With no rows the hashed text is an empty object, so an archived restaurant and an emptied
  // currency table give the same hash, that of {}.
  nlohmann::ordered_json projection = nlohmann::ordered_json::object();
  if (!rows.empty()) projection[std::string(stream)] = std::move(rows);
  auto hash = syncjson::StateHash(json::Dump(projection, false));
  if (!hash) return Fail(Wrap("reference master data state hash", hash.error()));
  return hash;
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// An id with no row is an error here, and NormalizeErr gives it the not-found kind. The id is
// matched as given, with no trimming.
Result<Restaurant> Repository::GetRestaurant(const Context& ctx, std::string_view restaurant_id) {
  Restaurant r;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{restaurant_id};
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT " + std::string(repository::kRestaurantColumns) + " FROM restaurants WHERE id = ?", args);
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanRestaurant(row, r)));
  return r;
}

// Archived restaurants are listed too, with Active false. Rows with equal created_at come in no
// promised order.
Result<std::vector<Restaurant>> Repository::ListRestaurants(const Context& ctx) {
  return sqlite::NormalizeErr(sqlite::QueryAll<Restaurant>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kRestaurantColumns) + " FROM restaurants ORDER BY created_at", {},
      [](sqldb::Rows& rows, Restaurant& r) { return repository::ScanRestaurant(rows, r); }));
}

// A restaurant without a behaviour row is no error: it gets the member defaults, such as three
// open orders, under its trimmed id. Other scan failures are passed on.
Result<POSBehaviorSettings> Repository::GetPOSBehaviorSettings(const Context& ctx, std::string_view restaurant_id) {
  POSBehaviorSettings settings;
  settings.RestaurantID = std::string(TrimSpace(restaurant_id));
  std::int64_t max_open = 0, multiple = 0, live_refresh = 0;
  std::string timing;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{settings.RestaurantID};
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx,
      "SELECT max_open_orders, allow_multiple_orders_per_table, kitchen_print_timing, "
      "allow_live_menu_refresh_for_open_orders FROM restaurant_pos_behavior WHERE restaurant_id = ?",
      args);
  if (auto s = row.Scan(max_open, multiple, timing, live_refresh); !s) {
    if (Is(s.error(), sqldb::kErrNoRows)) return settings;
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  settings.MaxOpenOrders = static_cast<int>(max_open);
  settings.AllowMultipleOrdersPerTable = multiple == 1;
  settings.KitchenPrintTiming = std::move(timing);
  settings.AllowLiveMenuRefreshForOpenOrders = live_refresh == 1;
  return settings;
}

// Inserts the restaurant or, for a known id, overwrites it apart from created_at, which keeps its
// first value. An empty CloudDeletedAt is stored as NULL, so a restaurant that returns in a later
// package loses its archive mark.
Status Repository::UpsertMasterRestaurant(const Context& ctx, const Restaurant& r, const MasterRecordSyncMeta& meta) {
  auto res = sqlite::StatementRunner(ctx, *db_).ExecContext(
      ctx,
      "INSERT INTO restaurants(id,name,timezone,currency,business_day_mode,business_day_boundary_local_time,active,"
      "created_at,updated_at,cloud_version,cloud_updated_at,cloud_deleted_at,last_synced_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name,timezone=excluded.timezone,currency=excluded.currency,"
      "business_day_mode=excluded.business_day_mode,"
      "business_day_boundary_local_time=excluded.business_day_boundary_local_time,active=excluded.active,"
      "updated_at=excluded.updated_at,cloud_version=excluded.cloud_version,"
      "cloud_updated_at=excluded.cloud_updated_at,cloud_deleted_at=excluded.cloud_deleted_at,"
      "last_synced_at=excluded.last_synced_at",
      {r.ID, r.Name, r.Timezone, r.Currency, r.BusinessDayMode, r.BusinessDayBoundaryLocalTime, r.Active,
       sqlite::DBTime(r.CreatedAt), sqlite::DBTime(r.UpdatedAt), meta.CloudVersion, meta.CloudUpdatedAt,
       meta.CloudDeletedAt, meta.LastSyncedAt});
  if (!res) {
    // The table's trigger aborts a change of currency with this marker in its text, so the two
    // must stay the same. The search comes before NormalizeErr to give the caller the specific
    // message.
    if (res.error().message().find("RESTAURANT_CURRENCY_IMMUTABLE") != std::string::npos) {
      return Fail(Wrap(domainerror::kErrInvalidDomainOperation, "restaurant currency is immutable"));
    }
    return Fail(sqlite::NormalizeErr(res.error()));
  }
  return Ok();
}

// Call it after the package's upserts, with the same version: a row stamped with another one
// counts as gone. With rows at 3, 7 and 7 and version 7, the row at 3 is archived. Archiving
// leaves cloud_version alone, so that row matches again on the next sync and its deletion time
// moves on.
Status Repository::ArchiveMissingMasterRestaurants(const Context& ctx, std::int64_t cloud_version,
                                                   std::string_view synced_at) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE restaurants SET active=0,cloud_deleted_at=?,last_synced_at=? WHERE cloud_version<>?",
      {synced_at, synced_at, cloud_version});
}

// The delete and the inserts belong together: without a transaction in the context, a refused
// profile would leave the table with just those inserted before it. The table's constraints refuse
// a lower-case code, for one. An empty list leaves the table empty.
Status Repository::ReplaceMasterCurrencyProfiles(const Context& ctx, const std::vector<CurrencyProfile>& profiles,
                                                 std::string_view synced_at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  if (auto res = runner.ExecContext(ctx, "DELETE FROM currencies"); !res) {
    return Fail(sqlite::NormalizeErr(res.error()));
  }
  for (const CurrencyProfile& p : profiles) {
    auto res = runner.ExecContext(
        ctx,
        "INSERT INTO currencies(currency_alpha_code,currency_code,minor_unit_digits,display_name,symbol,"
        "curr_basic_name,curr_add_name,show_add,show_currency_basic_name,locale,synced_at) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        {p.AlphaCode, p.NumericCode, p.MinorUnitDigits, p.DisplayName, p.Symbol, p.CurrBasicName, p.CurrAddName,
         p.ShowAdd, p.ShowCurrencyBasicName, p.Locale, synced_at});
    if (!res) return Fail(sqlite::NormalizeErr(res.error()));
  }
  return Ok();
}

// Looks up the code trimmed and upper-cased, so " rub " finds RUB. A code with no row is a success
// holding nullopt, unlike GetRestaurant's error, so callers check both layers.
Result<std::optional<CurrencyProfile>> Repository::GetCurrencyProfile(const Context& ctx, std::string_view code) {
  CurrencyProfile p;
  std::int64_t show_add = 0, show_basic = 0;
  // The bound values must outlive the statement, which steps when the row is scanned.
  const sqldb::Args args{ToUpperASCII(TrimSpace(code))};
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx,
      "SELECT currency_alpha_code,currency_code,minor_unit_digits,display_name,symbol,curr_basic_name,"
      "curr_add_name,show_add,show_currency_basic_name,locale FROM currencies WHERE currency_alpha_code = ?",
      args);
  if (auto s = row.Scan(p.AlphaCode, p.NumericCode, p.MinorUnitDigits, p.DisplayName, p.Symbol, p.CurrBasicName,
                        p.CurrAddName, show_add, show_basic, p.Locale);
      !s) {
    if (Is(s.error(), sqldb::kErrNoRows)) return std::optional<CurrencyProfile>();
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  p.ShowAdd = show_add != 0;
  p.ShowCurrencyBasicName = show_basic != 0;
  return std::optional<CurrencyProfile>(std::move(p));
}

// SELECT * puts the table's columns into the projection, so a migration that adds one changes what
// StateHash is given. An archived restaurant is filtered out and hashes like an unknown id.
Result<std::string> Repository::MasterRestaurantStateSHA256(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(nlohmann::ordered_json rows,
            sqlite::RowsAsJSON(sqlite::StatementRunner(ctx, *db_), ctx,
                                    "SELECT * FROM restaurants WHERE id=? AND cloud_deleted_at IS NULL ORDER BY 1",
                                    {TrimSpace(restaurant_id)}));
  return repository::StreamStateHash("restaurants", std::move(rows));
}

// The aliases give the columns their cloud payload names, and synced_at is left out so that the
// time of a sync cannot alter the hash. Sorting by the first column, the numeric code, makes the
// row order independent of insertion: RUB 643 comes before EUR 978.
Result<std::string> Repository::MasterCurrencyStateSHA256(const Context& ctx) {
  NORVA_TRY(nlohmann::ordered_json rows,
            sqlite::RowsAsJSON(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "SELECT currency_code,currency_alpha_code,minor_unit_digits AS minor_unit,display_name AS "
                "currency_iso_name,symbol AS currency_symbol,curr_basic_name,curr_add_name,show_add,"
                "show_currency_basic_name,locale FROM currencies ORDER BY 1",
                {}));
  return repository::StreamStateHash("currencies", std::move(rows));
}

}  // namespace norva::reference::store
