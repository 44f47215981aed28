#include "backend/staff/store/repository.h"

#include "backend/platform/sqlite/store_support.h"

namespace norva::staff::store {

namespace repository {

// Reads one role from a row or a cursor positioned on one.
template <class Source>
Status ScanRole(Source& source, Role& role) {
  std::int64_t active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(role.ID, role.Name, role.PermissionsJSON, active, created_at, updated_at));
  role.Active = active == 1;
  role.CreatedAt = sqlite::ParseDBTime(created_at);
  role.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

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

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

Status Repository::CreateRole(const Context& ctx, const Role& role) {
  auto r = sqlite::StatementRunner(ctx, *db_).ExecContext(
      ctx, "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      {role.ID, role.Name, role.PermissionsJSON, role.Active, sqlite::DBTime(role.CreatedAt),
       sqlite::DBTime(role.UpdatedAt)});
  if (!r) return Fail(sqlite::NormalizeErr(r.error()));
  return Ok();
}

Status Repository::CreateEmployee(const Context& ctx, const Employee& employee) {
  auto r = sqlite::StatementRunner(ctx, *db_).ExecContext(
      ctx,
      "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {employee.ID, employee.RestaurantID, employee.RoleID, employee.Name, employee.PINHash, employee.Active,
       sqlite::DBTime(employee.CreatedAt), sqlite::DBTime(employee.UpdatedAt)});
  if (!r) return Fail(sqlite::NormalizeErr(r.error()));
  return Ok();
}

Result<Role> Repository::GetRole(const Context& ctx, std::string_view role_id) {
  Role role;
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT id, name, permissions_json, active, created_at, updated_at FROM roles WHERE id = ?", {role_id});
  if (auto s = repository::ScanRole(row, role); !s) return Fail(sqlite::NormalizeErr(s.error()));
  return role;
}

Result<Employee> Repository::GetEmployee(const Context& ctx, std::string_view employee_id) {
  Employee employee;
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx,
      "SELECT id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at "
      "FROM employees WHERE id = ?",
      {employee_id});
  if (auto s = repository::ScanEmployee(row, employee); !s) return Fail(sqlite::NormalizeErr(s.error()));
  return employee;
}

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

Result<std::vector<Employee>> Repository::ListEmployeesByRestaurant(const Context& ctx,
                                                                    std::string_view restaurant_id) {
  return sqlite::QueryAll<Employee>(sqlite::StatementRunner(ctx, *db_), ctx,
                                    "SELECT id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at "
                                    "FROM employees WHERE restaurant_id = ? ORDER BY created_at",
                                    {restaurant_id},
                                    [](sqldb::Rows& rows, Employee& e) { return repository::ScanEmployee(rows, e); });
}

}  // namespace norva::staff::store
