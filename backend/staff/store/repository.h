/*
 * Declares the database-backed implementation of Operations for staff roles, employees and
 * personal shifts. Callers see only Status and Result values, so a refused write or a missing row
 * comes back as an error to check. The object keeps no state besides the shared handle; which
 * transaction a call joins depends wholly on the Context passed to it, so related calls must be
 * given the same one.
 */
#pragma once
// The staff store: roles, employees and personal shifts (shift_repository.cpp). Every statement runs on the transaction the context carries,
// else on the database handle. A stored active flag reads as true only when it is exactly 1.

#include <memory>

#include "backend/staff/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::staff::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Status ArchiveMissingMasterStaff(const Context& ctx, std::string_view restaurant_id, std::int64_t cloud_version,
                                   std::string_view synced_at) override;
  Status CreateEmployee(const Context& ctx, const Employee& employee) override;
  Status CreateManagerOverrideAudit(const Context& ctx, const ManagerOverrideAudit& audit) override;
  Status CreateRole(const Context& ctx, const Role& role) override;
  // Stores closed_at and the closing cash amount as NULL whatever the record holds;
  // UpdateShiftClosed fills them.
  Status CreateShift(const Context& ctx, const Shift& shift) override;
  // Keeps the row: GetEmployee still returns it afterwards, with Active false and the given update
  // time. An unknown id gives the not-found error.
  Status ArchiveEmployee(const Context& ctx, std::string_view employee_id, std::string_view updated_at) override;
  Status DeactivateMissingMasterEmployees(const Context& ctx, std::string_view restaurant_id,
                                          const std::vector<std::string>& keep_employee_ids,
                                          std::string_view updated_at) override;
  Result<Employee> GetEmployee(const Context& ctx, std::string_view employee_id) override;
  Result<Shift> GetOpenShiftByDevice(const Context& ctx, std::string_view device_id) override;
  Result<Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                       std::string_view employee_id) override;
  Result<Role> GetRole(const Context& ctx, std::string_view role_id) override;
  Result<Shift> GetShift(const Context& ctx, std::string_view shift_id) override;
  Result<std::vector<Employee>> ListEmployees(const Context& ctx) override;
  Result<std::vector<Employee>> ListEmployeesByRestaurant(const Context& ctx, std::string_view restaurant_id) override;
  Result<std::vector<Shift>> ListRecentShiftsByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                        std::string_view employee_id, int limit) override;
  Result<std::vector<Role>> ListRoles(const Context& ctx) override;
  Result<std::string> MasterStaffStateSHA256(const Context& ctx, std::string_view restaurant_id) override;
  Status UpsertMasterEmployee(const Context& ctx, const Employee& employee, const MasterRecordSyncMeta& meta) override;
  // Writes the closing columns, status and update time only, so changes to the opening fields of
  // the passed shift are not stored.
  Status UpdateShiftClosed(const Context& ctx, const Shift& shift) override;
  Status UpsertMasterRole(const Context& ctx, const Role& role, const MasterRecordSyncMeta& meta) override;

 private:
  // Dereferenced without a check by the shift statements, so it must not be null.
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::staff::store
