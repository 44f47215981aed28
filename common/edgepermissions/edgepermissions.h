#pragma once
// The permission catalogue of the edge node: the fixed set of permission ids an operator can be
// granted, and the canonical form of a role's permission set (one member per granted, known id, each
// true, in ascending byte order).

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::edgepermissions {

using PermissionID = std::string;

// The 68 ids of the catalogue, in catalogue order.
std::span<const std::string_view> Catalog();

// True when the id is in the catalogue (exact, case-sensitive).
bool IsKnown(std::string_view id);

// The canonical permission set of a permissions document: every known id granted by a member that
// is true or by an element of the "permissions" array, names trimmed of white space first. Fails with
// the JSON reader's error when the text is not a JSON object; a JSON null grants nothing.
Result<std::map<PermissionID, bool>> CanonicalValue(std::string_view document);

// CanonicalValue as compact JSON with sorted member names ("{}" for the empty set).
Result<std::string> CanonicalJSON(std::string_view document);

}  // namespace norva::edgepermissions
