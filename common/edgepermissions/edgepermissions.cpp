/*
 * Reduces a permissions document to the catalogue ids it grants and prints that set as JSON.
 * CanonicalJSON builds on CanonicalValue, which parses the text, trims each candidate name and
 * keeps it only when IsKnown accepts it. One constant array feeds both Catalog and the hash set
 * behind IsKnown, so the listing and the lookup cannot disagree. Because grants gather in an
 * ordered map, documents that grant the same ids give identical text whatever their member order.
 */
#include "common/edgepermissions/edgepermissions.h"

#include <array>
#include <unordered_set>

#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::edgepermissions {

namespace edgepermissions {

// The size is written out and must change with the list: an extra id fails to compile, while a
// missing one leaves an empty view at the end that IsKnown would accept. Keep ids free of quotes
// and backslashes, since CanonicalJSON writes them unescaped.
constexpr std::array<std::string_view, 68> kCatalog = {
    "organization.manage",
    "cloud.templates.manage",
    "pos.employee_shift.open",
    "pos.employee_shift.close",
    "pos.employee_shift.view_current",
    "pos.employee_shift.recent",
    "pos.cash_session.open",
    "pos.cash_session.close",
    "pos.cash_session.view_current",
    "pos.cash_drawer.record_event",
    "pos.catalog.view",
    "pos.floor.view",
    "pos.menu.view",
    "pos.order.create",
    "pos.order.view",
    "pos.guests.view",
    "pos.guests.manage",
    "pos.guests.transfer",
    "pos.delivery.create",
    "pos.delivery.prep_override",
    "pos.delivery.manage",
    "pos.delivery.price.approve",
    "pos.payments.external.confirm",
    "pos.order.add_line",
    "pos.order.change_quantity",
    "pos.order.void_line",
    "pos.order.close",
    "pos.pricing.view",
    "pos.pricing.discount.apply",
    "pos.pricing.discount.remove",
    "pos.pricing.surcharge.apply",
    "pos.precheck.issue",
    "pos.precheck.view",
    "pos.precheck.reprint",
    "pos.precheck.cancel.request",
    "pos.precheck.cancel",
    "pos.payment.cash",
    "pos.payment.card.manual",
    "pos.payment.other",
    "pos.payment.refund",
    "pos.check.view",
    "pos.check.reprint",
    "pos.print.status",
    "pos.print.retry",
    "pos.print_routing.view",
    "pos.print_routing.manage",
    "pos.checker.use",
    "pos.order.cancel_unconfirmed",
    "pos.order.delete",
    "pos.order.menu_refresh",
    "pos.kitchen.view",
    "pos.kitchen.status.change",
    "pos.kitchen.catalog.view",
    "pos.kitchen.recipe.view",
    "pos.kitchen.recipe.suggest",
    "pos.kitchen.catalog.suggest",
    "pos.inventory.stock.receipt",
    "pos.inventory.stock.inventory_count",
    "pos.inventory.stock.write_off",
    "pos.inventory.stock.transfer",
    "pos.inventory.production.complete",
    "pos.inventory.stop_list.view",
    "pos.inventory.stop_list.update",
    "pos.sync.view",
    "pos.sync.retry_failed",
    "sync.gap.view",
    "sync.gap.diagnose",
    "sync.gap.resolve",
};

// Built on the first call, which C++ makes safe between threads. The views point at string
// literals, so they stay valid for the whole run.
const std::unordered_set<std::string_view>& CatalogSet() {
  static const std::unordered_set<std::string_view> set(kCatalog.begin(), kCatalog.end());
  return set;
}

}  // namespace edgepermissions

std::span<const std::string_view> Catalog() { return edgepermissions::kCatalog; }

bool IsKnown(std::string_view id) { return edgepermissions::CatalogSet().contains(id); }

Result<std::map<PermissionID, bool>> CanonicalValue(std::string_view document) {
  NORVA_TRY(json::Json doc, json::ParseWhole(document));
  std::map<PermissionID, bool> result;
  // Tested before the object check, which would otherwise refuse null.
  if (doc.is_null()) return result;
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into value of type map", json::TypeName(doc)));
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The type test comes first so that get<bool> meets booleans only; 1 and "true" grant nothing.
    // A false is skipped, not stored as a denial, so the same id in the "permissions" array is
    // still granted.
    if (!it.value().is_boolean() || !it.value().get<bool>()) continue;
    std::string_view id = TrimUnicodeSpace(it.key());
    if (IsKnown(id)) result.emplace(std::string(id), true);
  }
  if (auto list = doc.find("permissions"); list != doc.end() && list->is_array()) {
    for (const json::Json& element : *list) {
      if (!element.is_string()) continue;
      std::string_view id = TrimUnicodeSpace(element.get_ref<const std::string&>());
      // An id already granted by a member is left as it is, since emplace ignores a key that
      // exists.
      if (IsKnown(id)) result.emplace(std::string(id), true);
    }
  }
  return result;
}

Result<std::string> CanonicalJSON(std::string_view document) {
  NORVA_TRY(auto set, CanonicalValue(document));
  // Catalogue ids are plain ASCII without quotes or backslashes, so they need no escaping.
  std::string out = "{";
  // The map holds granted ids only, so the value is written as a literal true.
  for (const auto& [id, granted] : set) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += id;
    out += "\":true";
  }
  out += '}';
  return out;
}

}  // namespace norva::edgepermissions
