/*
 * Builds a permissions document as JSON text and wraps it in an UPDATE that replaces the role's
 * whole document.
 */
#include "testing/site.h"

namespace norva::testkit {

std::string PermissionsJSON(std::initializer_list<std::string_view> permissions) {
  std::string json = "{";
  for (std::string_view permission : permissions) {
    // Anything beyond the opening brace means an entry precedes this one.
    if (json.size() > 1) json += ",";
    json += "\"" + std::string(permission) + "\":true";
  }
  return json + "}";
}

std::string GrantSQL(std::initializer_list<std::string_view> permissions, std::string_view role) {
  return "UPDATE roles SET permissions_json = '" + PermissionsJSON(permissions) + "' WHERE id = '" + std::string(role) +
         "'";
}

}  // namespace norva::testkit
