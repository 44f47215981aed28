#pragma once
// Operator rights and PIN checks of the auth area: a role's permissions document read into ids, its
// check against the permission catalogue, the built-in role profiles and the PIN hash check.

#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::auth {

// The granted ids of a permissions document, without duplicates, in ascending byte order. Never
// fails: a text that is not a JSON object grants nothing.
std::vector<std::string> PermissionsFromJSON(std::string_view document);

// An error naming the first id (in sorted order) that the catalogue does not know, or none.
Status ValidatePermissionsJSON(std::string_view document);

// No error when the PIN matches the stored hash; otherwise an error wrapping kErrForbidden.
Status VerifyPIN(std::string_view stored_hash, std::string_view pin);

}  // namespace norva::auth
