#pragma once
// Roles and employees: cloud-owned master data kept locally.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/platform/base/result.h"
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

// The sync fields passed with every master upsert of this area.
struct MasterRecordSyncMeta {
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;  // RFC 3339 text
  std::optional<std::string> CloudDeletedAt;  // RFC 3339 text
  std::string LastSyncedAt;                   // RFC 3339 text
};

}  // namespace norva::staff

namespace norva::json {

template <class T, class Enable>
struct Codec;

// Employees have a JSON codec of their own (employee_json.cpp), declared here so that every use of an
// Employee in JSON takes it: writing follows the field table above and never carries the PIN hash;
// reading takes the eight members "id", "restaurant_id", "role_id", "name", "pin_hash", "active",
// "created_at" and "updated_at" and ignores any other, also inside a strictly read document.
template <>
struct Codec<staff::Employee, void> {
  static constexpr std::string_view kName = "object";
  static Status Decode(const nlohmann::json& j, staff::Employee& out, std::string_view path);
  static nlohmann::ordered_json Encode(const staff::Employee& v);
  static bool IsEmpty(const staff::Employee&) { return false; }
};

}  // namespace norva::json
