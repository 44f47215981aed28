/*
 * Stores roles and employees in SQLite and applies the staff data that comes from the cloud. Each
 * operation asks for a runner by context, so calls given a transaction's context work inside it,
 * and the repository keeps no rows in memory. The reads share two scan helpers that depend on the
 * column order of the SELECT lists. A cloud package is applied as a sequence: deactivate unlisted
 * employees, upsert roles, then the employees that refer to them, and archive rows left at another
 * version. The state hash then sums up what remains, so two states can be compared.
 */
#include "backend/staff/store/repository.h"

#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_rows_json.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::staff::store {

namespace repository {

// Reads one role from a row or a cursor positioned on one.
template <class Source>
Status ScanRole(Source& source, Role& role) {
  // The flag is read as a number, and only 1 counts as active.
  std::int64_t active = 0;
  std::string created_at, updated_at;
  // Columns are matched by position, so each SELECT that uses this helper must list them in
  // exactly this order.
  NORVA_TRY_VOID(source.Scan(role.ID, role.Name, role.PermissionsJSON, active, created_at, updated_at));
  role.Active = active == 1;
  role.CreatedAt = sqlite::ParseDBTime(created_at);
  role.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// Serves single rows and cursors alike, as ScanRole does. A failed scan returns before the flag
// and times are set, leaving the employee partly filled; the callers here return the error
// instead.
template <class Source>
Status ScanEmployee(Source& source, Employee& e) {
  std::int64_t active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(e.ID, e.RestaurantID, e.RoleID, e.Name, e.PINHash, active, created_at, updated_at));
  e.Active = active == 1;
  e.CreatedAt = sqlite::ParseDBTime(created_at);
  e.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

}  // namespace repository

// The repository shares ownership of the database handle, which therefore lives at least as long
// as the repository.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// A plain insert: an id that is already stored is an error, whereas UpsertMasterRole would
// overwrite the row. The sync columns are not named and take the table's defaults.
Status Repository::CreateRole(const Context& ctx, const Role& role) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      {role.ID, role.Name, role.PermissionsJSON, role.Active, sqlite::DBTime(role.CreatedAt),
       sqlite::DBTime(role.UpdatedAt)});
}

// The role must already be stored. An employee without a PIN gets an empty text in pin_hash, not
// NULL.
Status Repository::CreateEmployee(const Context& ctx, const Employee& employee) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {employee.ID, employee.RestaurantID, employee.RoleID, employee.Name, employee.PINHash, employee.Active,
       sqlite::DBTime(employee.CreatedAt), sqlite::DBTime(employee.UpdatedAt)});
}

// Keeps the row and sets no cloud deletion stamp, so the employee stays in the state hash, now as
// inactive. The arguments follow the placeholders, time before id, which is the reverse of the
// parameter order.
Status Repository::ArchiveEmployee(const Context& ctx, std::string_view employee_id, std::string_view updated_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                 "UPDATE employees SET active = 0, updated_at = ? WHERE id = ?",
                                 {updated_at, employee_id});
}

Result<Role> Repository::GetRole(const Context& ctx, std::string_view role_id) {
  Role role;
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT id, name, permissions_json, active, created_at, updated_at FROM roles WHERE id = ?", {role_id});
  // The query itself is not checked, so its failure surfaces here, in the scan, and is normalised
  // before it reaches the caller.
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanRole(row, role)));
  return role;
}

// Finds the employee by id alone, whatever the restaurant, and returns inactive ones too. The
// result includes the PIN hash, which is dropped only when the employee is written as JSON.
Result<Employee> Repository::GetEmployee(const Context& ctx, std::string_view employee_id) {
  Employee employee;
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx,
      "SELECT id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at "
      "FROM employees WHERE id = ?",
      {employee_id});
  NORVA_TRY_VOID(sqlite::NormalizeErr(repository::ScanEmployee(row, employee)));
  return employee;
}

// Returns inactive and archived roles as well, so callers that want current ones must check
// Active. Roles with equal creation times come in no fixed order.
Result<std::vector<Role>> Repository::ListRoles(const Context& ctx) {
  return sqlite::QueryAll<Role>(sqlite::StatementRunner(ctx, *db_), ctx,
                                "SELECT id, name, permissions_json, active, created_at, updated_at FROM roles "
                                "ORDER BY created_at",
                                {}, [](sqldb::Rows& rows, Role& r) { return repository::ScanRole(rows, r); });
}

Result<std::vector<Employee>> Repository::ListEmployees(const Context& ctx) {
  return sqlite::QueryAll<Employee>(sqlite::StatementRunner(ctx, *db_), ctx,
                                    "SELECT id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at "
                                    "FROM employees ORDER BY created_at",
                                    {},
                                    [](sqldb::Rows& rows, Employee& e) { return repository::ScanEmployee(rows, e); });
}

// The restaurant id is compared as given, while the archive and hash operations trim theirs first.
Result<std::vector<Employee>> Repository::ListEmployeesByRestaurant(const Context& ctx,
                                                                    std::string_view restaurant_id) {
  return sqlite::QueryAll<Employee>(sqlite::StatementRunner(ctx, *db_), ctx,
                                    "SELECT id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at "
                                    "FROM employees WHERE restaurant_id = ? ORDER BY created_at",
                                    {restaurant_id},
                                    [](sqldb::Rows& rows, Employee& e) { return repository::ScanEmployee(rows, e); });
}

// ---------------------------------------------------------------------------------------------
// master data

Status Repository::UpsertMasterRole(const Context& ctx, const Role& role, const MasterRecordSyncMeta& meta) {
  // An existing id is updated in all columns except created_at, which keeps its first value.
  // Versions are not compared, so a call with version 2 after one with version 9 takes effect. An
  // unset deletion time writes NULL and so brings an archived role back into the state hash. A
  // name held by another role is still an error, as only conflicts on the id are handled.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at, cloud_version, "
      "cloud_updated_at, cloud_deleted_at, last_synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, permissions_json = excluded.permissions_json, "
      "active = excluded.active, updated_at = excluded.updated_at, cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at",
      {role.ID, role.Name, role.PermissionsJSON, role.Active, sqlite::DBTime(role.CreatedAt),
       sqlite::DBTime(role.UpdatedAt), meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt,
       meta.LastSyncedAt});
}

// Follows the same rules as UpsertMasterRole. The restaurant is among the updated columns, so a
// known id can move to another restaurant, and a blank PIN hash replaces a stored one.
Status Repository::UpsertMasterEmployee(const Context& ctx, const Employee& e, const MasterRecordSyncMeta& meta) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at, "
      "cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET restaurant_id = excluded.restaurant_id, role_id = excluded.role_id, "
      "name = excluded.name, pin_hash = excluded.pin_hash, active = excluded.active, "
      "updated_at = excluded.updated_at, cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at",
      {e.ID, e.RestaurantID, e.RoleID, e.Name, e.PINHash, e.Active, sqlite::DBTime(e.CreatedAt),
       sqlite::DBTime(e.UpdatedAt), meta.CloudVersion, meta.CloudUpdatedAt, meta.CloudDeletedAt, meta.LastSyncedAt});
}

Status Repository::DeactivateMissingMasterEmployees(const Context& ctx, std::string_view restaurant_id,
                                                    const std::vector<std::string>& keep_employee_ids,
                                                    std::string_view updated_at) {
  // One placeholder per kept id; the ids travel only as bound arguments.
  std::string sql = "UPDATE employees SET active = 0, updated_at = ? WHERE restaurant_id = ?";
  // The order must match the placeholders: time, restaurant, then the kept ids. Two kept ids give
  // "AND id NOT IN (?, ?)" and four arguments in all.
  sqldb::Args args{updated_at, restaurant_id};
  // With nothing to keep the condition is left out, and each employee of the restaurant is
  // deactivated.
  if (!keep_employee_ids.empty()) {
    sql += " AND id NOT IN (";
    for (std::size_t i = 0; i < keep_employee_ids.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.emplace_back(keep_employee_ids[i]);
    }
    sql += ")";
  }
  // Changing no row is a success, as when all employees are kept. Those already inactive match too
  // and get the new updated_at.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx, sql, args);
}

Status Repository::ArchiveMissingMasterStaff(const Context& ctx, std::string_view restaurant_id,
                                             std::int64_t cloud_version, std::string_view synced_at) {
  // The two updates open no transaction of their own. They take effect together only if the
  // caller's context carries one; otherwise a failure of the second leaves the employees archived.
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // Rows with any other version match, higher ones included, so this must follow the upserts that
  // give the listed employees cloud_version. Rows archived earlier match again and get the new
  // time as their deletion stamp. updated_at is left alone.
  NORVA_TRY_VOID(sqlite::Exec(runner, ctx,
                              "UPDATE employees SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                              "WHERE restaurant_id = ? AND cloud_version <> ?",
                              {synced_at, synced_at, TrimSpace(restaurant_id), cloud_version}));
  // Roles carry no restaurant, so this reaches each role whose version differs, even one that an
  // employee of another restaurant still holds.
  return sqlite::Exec(runner, ctx,
                      "UPDATE roles SET active = 0, cloud_deleted_at = ?, last_synced_at = ? WHERE cloud_version <> ?",
                      {synced_at, synced_at, cloud_version});
}

Result<std::string> Repository::MasterStaffStateSHA256(const Context& ctx, std::string_view restaurant_id) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // Taking all columns means that a column added to the table later enters the projection as well.
  // Sorting by the first column, the id, makes the result independent of the order in which rows
  // were written.
  NORVA_TRY(nlohmann::ordered_json roles,
            sqlite::RowsAsJSON(runner, ctx, "SELECT * FROM roles WHERE cloud_deleted_at IS NULL ORDER BY 1", {}));
  // Inactive employees are included, and only a deletion stamp removes one, so switching an
  // employee off changes the hash.
  NORVA_TRY(nlohmann::ordered_json employees,
            sqlite::RowsAsJSON(runner, ctx,
                                    "SELECT * FROM employees WHERE restaurant_id = ? AND cloud_deleted_at IS NULL "
                                    "ORDER BY 1",
                                    {TrimSpace(restaurant_id)}));
  // An ordered object keeps the keys as inserted, roles before employees. An empty list adds no
  // key, so a store without matching rows hashes the text {}.
  nlohmann::ordered_json projection = nlohmann::ordered_json::object();
  if (!roles.empty()) projection["roles"] = std::move(roles);
  if (!employees.empty()) projection["employees"] = std::move(employees);
  auto hash = syncjson::StateHash(json::Dump(projection, false));
  // The prefix tells which state could not be hashed, for example when a role's permissions text
  // is an array like [1].
  if (!hash) return Fail(Wrap("staff master data state hash", hash.error()));
  return hash;
}

}  // namespace norva::staff::store
