#pragma once
// Roles and employees: cloud-owned master data kept locally.

#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::staff {

struct Role {
  std::string ID;
  std::string Name;
  std::string PermissionsJSON;  // the role's permissions document
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(Role, (ID, "id"), (Name, "name"), (PermissionsJSON, "permissions_json"), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// PINHash is the stored PIN hash record (blank: the employee has no PIN). Written JSON never carries it;
// the master-data reader of employees takes it from "pin_hash".
struct Employee {
  std::string ID;
  std::string RestaurantID;
  std::string RoleID;
  std::string Name;
  std::string PINHash;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(Employee, (ID, "id"), (RestaurantID, "restaurant_id"), (RoleID, "role_id"), (Name, "name"),
                  (Active, "active"), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

}  // namespace norva::staff
