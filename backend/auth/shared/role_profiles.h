#pragma once
// The seven built-in role profiles. The roles in force are the cloud's roles with their permissions
// documents; these profiles are the reference sets the cloud starts from.

#include <map>
#include <string>
#include <vector>

#include "common/edgepermissions/edgepermissions.h"

namespace norva::auth {

using RoleName = std::string;
using PermissionID = edgepermissions::PermissionID;

struct RoleProfile {
  RoleName Name;
  std::vector<PermissionID> Permissions;
};

// waiter, cashier, senior_cashier, manager, kitchen, checker and support_admin, keyed by name.
const std::map<RoleName, RoleProfile>& RoleProfiles();

}  // namespace norva::auth
