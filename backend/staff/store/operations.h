#pragma once
// What the staff store offers, sorted by name. The composite repository's staff slot holds one.

#include <string_view>
#include <vector>

#include "backend/staff/domain/staff.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::staff::store {

class Operations {
 public:
  virtual ~Operations() = default;

  virtual Status CreateEmployee(const Context& ctx, const Employee& employee) = 0;
  virtual Status CreateRole(const Context& ctx, const Role& role) = 0;
  // kErrNotFound when no employee has the id.
  virtual Result<Employee> GetEmployee(const Context& ctx, std::string_view employee_id) = 0;
  // kErrNotFound when no role has the id.
  virtual Result<Role> GetRole(const Context& ctx, std::string_view role_id) = 0;
  // All employees by creation time; database errors come back unchanged.
  virtual Result<std::vector<Employee>> ListEmployees(const Context& ctx) = 0;
  // The restaurant's employees, active or not, by creation time; database errors come back unchanged.
  virtual Result<std::vector<Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                  std::string_view restaurant_id) = 0;
  // All roles by creation time; database errors come back unchanged.
  virtual Result<std::vector<Role>> ListRoles(const Context& ctx) = 0;
};

}  // namespace norva::staff::store
