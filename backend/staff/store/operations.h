#pragma once
// What the staff store offers, sorted by name. The composite repository's staff slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/staff/domain/manager_override_audit.h"
#include "backend/staff/domain/shift.h"
#include "backend/staff/domain/staff.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::staff::store {

class Operations {
 public:
  virtual ~Operations() = default;

  // Deactivates and stamps as cloud-deleted (cloud_deleted_at and last_synced_at = synced_at) the
  // restaurant's employees, then every role, whose cloud_version differs from the given one; stops at
  // the first failing update.
  virtual Status ArchiveMissingMasterStaff(const Context& ctx, std::string_view restaurant_id,
                                           std::int64_t cloud_version, std::string_view synced_at) = 0;
  virtual Status CreateEmployee(const Context& ctx, const Employee& employee) = 0;
  // Inserts one manager_override_audit row: an absent client device, actor or session id and an empty
  // shift or precheck id are written NULL; the table's constraints are the only checks.
  virtual Status CreateManagerOverrideAudit(const Context& ctx, const ManagerOverrideAudit& audit) = 0;
  virtual Status CreateRole(const Context& ctx, const Role& role) = 0;
  // Inserts the shift; closed_at and closing_cash_amount are always written NULL.
  virtual Status CreateShift(const Context& ctx, const Shift& shift) = 0;
  // Sets active 0 and updated_at of one employee; kErrNotFound when no employee has the id.
  virtual Status ArchiveEmployee(const Context& ctx, std::string_view employee_id, std::string_view updated_at) = 0;
  // Sets active 0 and updated_at for the restaurant's employees whose id is not kept; an empty keep
  // list deactivates every employee of the restaurant.
  virtual Status DeactivateMissingMasterEmployees(const Context& ctx, std::string_view restaurant_id,
                                                  const std::vector<std::string>& keep_employee_ids,
                                                  std::string_view updated_at) = 0;
  // kErrNotFound when no employee has the id.
  virtual Result<Employee> GetEmployee(const Context& ctx, std::string_view employee_id) = 0;
  // The open shift of a device; kErrNotFound when there is none.
  virtual Result<Shift> GetOpenShiftByDevice(const Context& ctx, std::string_view device_id) = 0;
  // The employee's open shift in the restaurant; kErrNotFound when there is none.
  virtual Result<Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view employee_id) = 0;
  // kErrNotFound when no role has the id.
  virtual Result<Role> GetRole(const Context& ctx, std::string_view role_id) = 0;
  // kErrNotFound when no shift has the id.
  virtual Result<Shift> GetShift(const Context& ctx, std::string_view shift_id) = 0;
  // All employees by creation time; database errors come back unchanged.
  virtual Result<std::vector<Employee>> ListEmployees(const Context& ctx) = 0;
  // The restaurant's employees, active or not, by creation time; database errors come back unchanged.
  virtual Result<std::vector<Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                  std::string_view restaurant_id) = 0;
  // Up to limit of the employee's shifts in the restaurant, open and closed, newest opening first.
  virtual Result<std::vector<Shift>> ListRecentShiftsByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                                std::string_view employee_id, int limit) = 0;
  // All roles by creation time; database errors come back unchanged.
  virtual Result<std::vector<Role>> ListRoles(const Context& ctx) = 0;
  // State hash of the "staff" stream: every role and the restaurant's employees not deleted in the cloud.
  virtual Result<std::string> MasterStaffStateSHA256(const Context& ctx, std::string_view restaurant_id) = 0;
  // Insert or update from master data: created_at keeps its first value, everything else is taken
  // from the package, without a version guard.
  virtual Status UpsertMasterEmployee(const Context& ctx, const Employee& employee,
                                      const MasterRecordSyncMeta& meta) = 0;
  // Writes the closing fields and updated_at of the shift; absent values are written NULL. The number of
  // rows touched is not tested.
  virtual Status UpdateShiftClosed(const Context& ctx, const Shift& shift) = 0;
  virtual Status UpsertMasterRole(const Context& ctx, const Role& role, const MasterRecordSyncMeta& meta) = 0;
};

}  // namespace norva::staff::store
