/*
 * Turns a role's permissions document into a sorted id list and checks that list against the
 * catalogue; the check sees only what the reader grants.
 */
#include "backend/auth/shared/permissions.h"

#include <algorithm>

#include "common/edgepermissions/edgepermissions.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::auth {

std::vector<std::string> PermissionsFromJSON(std::string_view document) {
  auto parsed = json::ParseWhole(document);
  if (!parsed || !parsed->is_object()) return {};
  const json::Json& doc = *parsed;
  std::vector<std::string> ids;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Only a literal true grants; 1 or "true" is skipped.
    if (it.value().is_boolean() && it.value().get<bool>() && !it.key().empty()) ids.push_back(it.key());
  }
  // The two forms add up: an id listed here is granted even if its own member is false.
  if (auto list = doc.find("permissions"); list != doc.end() && list->is_array()) {
    for (const json::Json& element : *list) {
      if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
        ids.push_back(element.get<std::string>());
      }
    }
  }
  // unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Status ValidatePermissionsJSON(std::string_view document) {
  for (const std::string& id : PermissionsFromJSON(document)) {
    if (!edgepermissions::IsKnown(id)) return Fail(Errorf("unknown permission id {}", Quote(id)));
  }
  return Ok();
}

}  // namespace norva::auth
