// The payload check: every record of every listed stream normalised and validated in the stream's
// array order, the first refusal winning; the row errors of the "staff" stream.

#include <type_traits>

#include <fmt/format.h>

#include "backend/exchange/inbound/rule_support.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::inbound {

namespace validate_payload {

// The restaurant a record names: its restaurant_id, or for a restaurant its own id; empty for a record
// that names none.
template <class T>
std::string_view NamedRestaurant(const T& record) {
  // The branch is chosen at compile time, so a record type without a RestaurantID member still
  // compiles. A restaurant has to be matched first because its own ID is what must equal the
  // package restaurant. The returned view points into the record and must not outlive it.
  if constexpr (std::is_same_v<T, reference::Restaurant>) {
    return TrimSpace(record.ID);
  } else if constexpr (requires { record.RestaurantID; }) {
    return TrimSpace(record.RestaurantID);
  } else {
    return {};
  }
}

// A package writes the records of its own restaurant only: a record naming another one is refused, and
// with it the whole package, before anything is written.
template <class T>
Status OfPackageRestaurant(std::string_view pkg, std::string_view array, std::size_t index, const T& record) {
  const std::string_view named = NamedRestaurant(record);
  // A record that names no restaurant passes, since there is nothing to contradict. Both sides are
  // compared trimmed: a package " rest-1 " accepts "rest-1" and refuses "rest-2".
  if (named.empty() || named == TrimSpace(pkg)) return Ok();
  return Fail(rule_support::Invalid(fmt::format("{} record {} names restaurant {}, not the package restaurant {}",
                                                array, index, Quote(named), Quote(TrimSpace(pkg)))));
}

// Each record of the array normalised by `normalize` and checked by `validate`, then held to the
// package restaurant; the first refusal.
template <class T, class Normalize, class Validate>
Status CheckEach(std::string_view pkg, std::string_view array, const std::vector<T>& records, Normalize normalize,
                 Validate validate) {
  // An empty array passes without calling either function. The index is zero-based and appears in
  // the restaurant refusal, so it must follow the order of the command's array.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Normalising yields a separate value, so the command keeps its raw records and whoever writes
    // them has to normalise again.
    const auto normalized = normalize(records[i]);
    NORVA_TRY_VOID(validate(normalized));
    // The restaurant is compared after normalising because some normalisers take the package
    // restaurant and fill in a blank one. It also comes after validate, so a record that fails
    // both checks reports its field error.
    NORVA_TRY_VOID(OfPackageRestaurant(pkg, array, i, normalized));
  }
  return Ok();
}

// As CheckEach, a refusal wrapped as the row error of the "staff" stream.
template <class T, class Normalize, class Validate>
Status CheckStaffRows(std::string_view pkg, std::string_view array, const std::vector<T>& records,
                      std::string_view row_kind, Normalize normalize, Validate validate) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const T normalized = normalize(records[i]);
    // The status is kept here instead of being returned at once, because a refusal from either
    // check must first be wrapped with its row.
    Status st = validate(normalized);
    // The restaurant check runs just when the record itself is valid; otherwise it would overwrite
    // the first refusal.
    if (st) st = OfPackageRestaurant(pkg, array, i, normalized);
    if (!st) {
      // The id comes from the normalised record, while the index is its position in the array as
      // sent. Together they let a reader find the row even if its id is blank.
      return Fail(MasterDataValidationError("staff", row_kind, static_cast<int>(i), normalized.ID, st.error()));
    }
  }
  return Ok();
}

// Both "floor" and "restaurant_sections" carry this array and call this one function, so a section
// is judged by the same rules whichever stream is listed.
Status CheckFloorSections(const ApplyMasterDataCommand& c, Time now) {
  const std::string_view pkg = c.RestaurantID;
  return CheckEach(
      pkg, "restaurant_sections", c.RestaurantSections,
      [&](const auto& s) { return NormalizeRestaurantSection(s, now); }, ValidateRestaurantSection);
}

// The stream name selects which arrays of the command are read, and it is compared exactly, with
// no trimming or case folding. Within a branch, the order of the calls decides which refusal is
// reported when several arrays are wrong. Lambdas bind the time or the package restaurant where a
// normaliser needs more than the record. A new stream needs its own branch, or the final line
// refuses it.
Status CheckStream(std::string_view stream, Time now, const ApplyMasterDataCommand& c) {
  const std::string_view pkg = c.RestaurantID;
  if (stream == "restaurants") {
    return CheckEach(
        pkg, "restaurants", c.Restaurants, [&](const auto& r) { return NormalizeRestaurant(r, now); },
        ValidateRestaurant);
  }
  if (stream == "devices") {
    return CheckEach(
        pkg, "devices", c.Devices, [&](const auto& d) { return NormalizeDevice(d, now); }, ValidateDevice);
  }
  if (stream == "staff") {
    // Roles come first, so a bad role is reported even when an employee is bad too. Both arrays go
    // through CheckStaffRows, which gives their errors the row details.
    NORVA_TRY_VOID(CheckStaffRows(
        pkg, "roles", c.Roles, "role", [&](const auto& r) { return NormalizeRole(r, now); }, ValidateRole));
    return CheckStaffRows(
        pkg, "employees", c.Employees, "employee", [&](const auto& e) { return NormalizeEmployee(e, now); },
        ValidateEmployee);
  }
  if (stream == "floor") {
    NORVA_TRY_VOID(CheckEach(
        pkg, "floor_plans", c.FloorPlans, [&](const auto& p) { return NormalizeFloorPlan(p, now); },
        ValidateFloorPlan));
    NORVA_TRY_VOID(CheckEach(
        pkg, "tables", c.Tables, [&](const auto& t) { return NormalizeTable(t, now); }, ValidateTable));
    return CheckFloorSections(c, now);
  }
  if (stream == "restaurant_sections") return CheckFloorSections(c, now);
  if (stream == "sales_points") {
    return CheckEach(
        pkg, "sales_points", c.SalesPoints, [&](const auto& p) { return NormalizeSalesPoint(p, now); },
        ValidateSalesPoint);
  }
  if (stream == "catalog") {
    // These normalisers take just the record, so they are passed directly. Items are the exception
    // in this stream, as they also need the time.
    NORVA_TRY_VOID(CheckEach(pkg, "folders", c.Folders, NormalizeCatalogFolder, ValidateCatalogFolder));
    NORVA_TRY_VOID(
        CheckEach(pkg, "folder_parameters", c.FolderParameters, NormalizeFolderParameter, ValidateFolderParameter));
    NORVA_TRY_VOID(CheckEach(pkg, "tags", c.Tags, NormalizeCatalogTag, ValidateCatalogTag));
    NORVA_TRY_VOID(CheckEach(
        pkg, "catalog_items", c.CatalogItems, [&](const auto& i) { return NormalizeCatalogItem(i, now); },
        ValidateCatalogItem));
    NORVA_TRY_VOID(CheckEach(pkg, "item_tags", c.ItemTags, NormalizeCatalogItemTag, ValidateCatalogItemTag));
    NORVA_TRY_VOID(CheckEach(pkg, "modifier_groups", c.ModifierGroups, NormalizeModifierGroup, ValidateModifierGroup));
    NORVA_TRY_VOID(
        CheckEach(pkg, "modifier_options", c.ModifierOptions, NormalizeModifierOption, ValidateModifierOption));
    NORVA_TRY_VOID(CheckEach(pkg, "modifier_bindings", c.ModifierBindings, NormalizeModifierGroupBinding,
                             ValidateModifierGroupBinding));
    return CheckEach(pkg, "menu_item_modifier_groups", c.MenuItemModifierGroups, NormalizeMenuItemModifierGroup,
                     ValidateMenuItemModifierGroup);
  }
  // Links between menu items and modifier groups are checked under "catalog", so a bad link does
  // not refuse a command that lists just "menu".
  if (stream == "menu") {
    return CheckEach(
        pkg, "menu_items", c.MenuItems, [&](const auto& i) { return NormalizeMenuItem(i, now); }, ValidateMenuItem);
  }
  if (stream == "recipes") {
    NORVA_TRY_VOID(CheckEach(
        pkg, "recipe_versions", c.RecipeVersions, [&](const auto& v) { return NormalizeRecipeVersion(v, now); },
        ValidateRecipeVersion));
    return CheckEach(
        pkg, "recipe_lines", c.RecipeLines, [&](const auto& l) { return NormalizeRecipeLine(l, now); },
        ValidateRecipeLine);
  }
  if (stream == "inventory_reference") {
    // The package restaurant goes into the normaliser, so a warehouse with a blank restaurant
    // takes the package's and then passes the comparison in CheckEach. One that names another
    // restaurant is still refused.
    NORVA_TRY_VOID(CheckEach(
        pkg, "warehouses", c.Warehouses, [&](const auto& w) { return NormalizeWarehouseReference(w, pkg, now); },
        ValidateWarehouseReference));
    return CheckEach(
        pkg, "stop_lists", c.StopLists, [&](const auto& e) { return NormalizeStopListEntry(e, pkg, now); },
        ValidateStopListEntry);
  }
  if (stream == "suppliers") {
    return CheckEach(
        pkg, "suppliers", c.Suppliers, [&](const auto& s) { return NormalizeSupplier(s, pkg, now); }, ValidateSupplier);
  }
  if (stream == "pricing_policy") {
    NORVA_TRY_VOID(CheckEach(
        pkg, "tax_profiles", c.TaxProfiles, [&](const auto& p) { return NormalizeTaxProfile(p, now); },
        ValidateTaxProfile));
    NORVA_TRY_VOID(CheckEach(
        pkg, "tax_rules", c.TaxRules, [&](const auto& r) { return NormalizeTaxRule(r, now); }, ValidateTaxRule));
    NORVA_TRY_VOID(CheckEach(
        pkg, "service_charge_rules", c.ServiceChargeRules,
        [&](const auto& r) { return NormalizeServiceChargeRule(r, now); }, ValidateServiceChargeRule));
    NORVA_TRY_VOID(CheckEach(
        pkg, "pricing_policies", c.PricingPolicies, [&](const auto& p) { return NormalizePricingPolicy(p, now); },
        ValidatePricingPolicy));
    // Delivery settings are optional: when absent they are skipped, and the test also guards the
    // dereference. They do not pass through CheckEach, so the package restaurant is handed to the
    // validator itself.
    if (c.DeliverySettings) NORVA_TRY_VOID(ValidateDeliverySettings(*c.DeliverySettings, pkg));
    // The whole array is passed because a repeated reason code shows up just when rows are
    // compared with each other, which the record-by-record CheckEach cannot do.
    NORVA_TRY_VOID(ValidateDeliveryCancelReasons(c.DeliveryCancelReasons));
    // Number blocks also need a view across rows, for duplicate ids, and they take the package
    // restaurant as well.
    NORVA_TRY_VOID(ValidateDeliveryNumberBlocks(c.DeliveryNumberBlocks, pkg));
    if (c.DeliveryPrepOverride) NORVA_TRY_VOID(ValidateDeliveryPrepOverride(*c.DeliveryPrepOverride, pkg));
    return Ok();
  }
  if (stream == "payment_methods") {
    return CheckEach(
        pkg, "payment_methods", c.PaymentMethods, [&](const auto& m) { return NormalizePaymentMethod(m, pkg, now); },
        ValidatePaymentMethod);
  }
  if (stream == "printers") {
    // Printers are normalised with the package restaurant but without the time, unlike payment
    // methods, which need both.
    return CheckEach(
        pkg, "printers", c.Printers, [&](const auto& p) { return NormalizeReceiptPrinter(p, pkg); },
        printing::ValidateForWrite);
  }
  if (stream == "receipt_templates") {
    return CheckEach(pkg, "receipt_templates", c.ReceiptTemplates, NormalizeReceiptTemplate,
                     [](const printing::Template& t) { return printing::Validate(t); });
  }
  if (stream == "currencies") {
    // The currency rule is a member function, so a lambda turns it into the callable that
    // CheckEach expects.
    return CheckEach(pkg, "currencies", c.Currencies, NormalizeCurrencyProfile,
                     [](const reference::CurrencyProfile& p) { return p.Validate(); });
  }
  if (stream == "proposal_feedback") {
    // Feedback bypasses CheckEach: each array goes to its validator whole and as sent, and no
    // package restaurant is passed along. Catalog suggestions are judged before recipe
    // suggestions.
    NORVA_TRY_VOID(ValidateProposalFeedback(c.CatalogSuggestions));
    return ValidateProposalFeedback(c.RecipeSuggestions);
  }
  // An unknown name is a refusal and not a skip, so a misspelt stream cannot pass with its records
  // unexamined.
  return Fail(rule_support::Invalid(fmt::format("unsupported master data stream {}", Quote(stream))));
}

}  // namespace validate_payload

Error MasterDataValidationError(std::string_view stream, std::string_view row_kind, int row_index,
                                std::string_view row_id, const Error& cause) {
  const std::string_view trimmed = TrimSpace(row_id);
  // The message carries a shortened id: a 36-character UUID beginning 0190c2a7 is shown as
  // "0190c2a7...", while the eight-byte "emp-0008" stays whole. A blank id becomes the word
  // "empty", so the field still has a value to read.
  const std::string shown = trimmed.empty() ? std::string("empty") : logging::MaskID(trimmed);
  // The cause is embedded as text and the result is a new invalid-operation error. A cause that is
  // itself an invalid operation therefore repeats that prefix inside the message.
  return rule_support::Invalid(
      fmt::format("master-data validation failed: stream={} row_kind={} row_index={} "
                  "row_id={}: {}",
                  stream, row_kind, row_index, shown, cause.message()));
}

Status ValidatePayload(std::span<const std::string> streams, Time now, const ApplyMasterDataCommand& payload) {
  // Streams are checked in the caller's order and the first refusal ends the loop, so an unknown
  // name is noticed just when its turn comes. An empty list passes, and a stream listed twice is
  // checked twice.
  for (const std::string& stream : streams) NORVA_TRY_VOID(validate_payload::CheckStream(stream, now, payload));
  return Ok();
}

}  // namespace norva::exchange::inbound
