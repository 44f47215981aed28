// The payload check: every record of every listed stream normalised and validated in the stream's
// array order, the first refusal winning; the row errors of the "staff" stream.

#include <fmt/format.h>

#include "backend/exchange/inbound/rule_support.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::inbound {

namespace validate_payload {

// Each record of the array normalised by `normalize` and checked by `validate`; the first refusal.
template <class T, class Normalize, class Validate>
Status CheckEach(const std::vector<T>& records, Normalize normalize, Validate validate) {
  for (const T& record : records) NORVA_TRY_VOID(validate(normalize(record)));
  return Ok();
}

// As CheckEach, a refusal wrapped as the row error of the "staff" stream.
template <class T, class Normalize, class Validate>
Status CheckStaffRows(const std::vector<T>& records, std::string_view row_kind, Normalize normalize,
                      Validate validate) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const T normalized = normalize(records[i]);
    if (auto st = validate(normalized); !st) {
      return Fail(MasterDataValidationError("staff", row_kind, static_cast<int>(i), normalized.ID, st.error()));
    }
  }
  return Ok();
}

Status CheckFloorSections(const ApplyMasterDataCommand& c, Time now) {
  return CheckEach(
      c.RestaurantSections, [&](const auto& s) { return NormalizeRestaurantSection(s, now); },
      ValidateRestaurantSection);
}

Status CheckStream(std::string_view stream, Time now, const ApplyMasterDataCommand& c) {
  const std::string_view pkg = c.RestaurantID;
  if (stream == "restaurants") {
    return CheckEach(
        c.Restaurants, [&](const auto& r) { return NormalizeRestaurant(r, now); }, ValidateRestaurant);
  }
  if (stream == "devices") {
    return CheckEach(
        c.Devices, [&](const auto& d) { return NormalizeDevice(d, now); }, ValidateDevice);
  }
  if (stream == "staff") {
    NORVA_TRY_VOID(CheckStaffRows(
        c.Roles, "role", [&](const auto& r) { return NormalizeRole(r, now); }, ValidateRole));
    return CheckStaffRows(
        c.Employees, "employee", [&](const auto& e) { return NormalizeEmployee(e, now); }, ValidateEmployee);
  }
  if (stream == "floor") {
    NORVA_TRY_VOID(CheckEach(
        c.FloorPlans, [&](const auto& p) { return NormalizeFloorPlan(p, now); }, ValidateFloorPlan));
    NORVA_TRY_VOID(CheckEach(
        c.Tables, [&](const auto& t) { return NormalizeTable(t, now); }, ValidateTable));
    return CheckFloorSections(c, now);
  }
  if (stream == "restaurant_sections") return CheckFloorSections(c, now);
  if (stream == "sales_points") {
    return CheckEach(
        c.SalesPoints, [&](const auto& p) { return NormalizeSalesPoint(p, now); }, ValidateSalesPoint);
  }
  if (stream == "catalog") {
    NORVA_TRY_VOID(CheckEach(c.Folders, NormalizeCatalogFolder, ValidateCatalogFolder));
    NORVA_TRY_VOID(CheckEach(c.FolderParameters, NormalizeFolderParameter, ValidateFolderParameter));
    NORVA_TRY_VOID(CheckEach(c.Tags, NormalizeCatalogTag, ValidateCatalogTag));
    NORVA_TRY_VOID(CheckEach(
        c.CatalogItems, [&](const auto& i) { return NormalizeCatalogItem(i, now); }, ValidateCatalogItem));
    NORVA_TRY_VOID(CheckEach(c.ItemTags, NormalizeCatalogItemTag, ValidateCatalogItemTag));
    NORVA_TRY_VOID(CheckEach(c.ModifierGroups, NormalizeModifierGroup, ValidateModifierGroup));
    NORVA_TRY_VOID(CheckEach(c.ModifierOptions, NormalizeModifierOption, ValidateModifierOption));
    NORVA_TRY_VOID(CheckEach(c.ModifierBindings, NormalizeModifierGroupBinding, ValidateModifierGroupBinding));
    return CheckEach(c.MenuItemModifierGroups, NormalizeMenuItemModifierGroup, ValidateMenuItemModifierGroup);
  }
  if (stream == "menu") {
    return CheckEach(
        c.MenuItems, [&](const auto& i) { return NormalizeMenuItem(i, now); }, ValidateMenuItem);
  }
  if (stream == "recipes") {
    NORVA_TRY_VOID(CheckEach(
        c.RecipeVersions, [&](const auto& v) { return NormalizeRecipeVersion(v, now); }, ValidateRecipeVersion));
    return CheckEach(
        c.RecipeLines, [&](const auto& l) { return NormalizeRecipeLine(l, now); }, ValidateRecipeLine);
  }
  if (stream == "inventory_reference") {
    NORVA_TRY_VOID(CheckEach(
        c.Warehouses, [&](const auto& w) { return NormalizeWarehouseReference(w, pkg, now); },
        ValidateWarehouseReference));
    return CheckEach(
        c.StopLists, [&](const auto& e) { return NormalizeStopListEntry(e, pkg, now); }, ValidateStopListEntry);
  }
  if (stream == "suppliers") {
    return CheckEach(
        c.Suppliers, [&](const auto& s) { return NormalizeSupplier(s, pkg, now); }, ValidateSupplier);
  }
  if (stream == "pricing_policy") {
    NORVA_TRY_VOID(CheckEach(
        c.TaxProfiles, [&](const auto& p) { return NormalizeTaxProfile(p, now); }, ValidateTaxProfile));
    NORVA_TRY_VOID(CheckEach(
        c.TaxRules, [&](const auto& r) { return NormalizeTaxRule(r, now); }, ValidateTaxRule));
    NORVA_TRY_VOID(CheckEach(
        c.ServiceChargeRules, [&](const auto& r) { return NormalizeServiceChargeRule(r, now); },
        ValidateServiceChargeRule));
    NORVA_TRY_VOID(CheckEach(
        c.PricingPolicies, [&](const auto& p) { return NormalizePricingPolicy(p, now); }, ValidatePricingPolicy));
    if (c.DeliverySettings) NORVA_TRY_VOID(ValidateDeliverySettings(*c.DeliverySettings, pkg));
    NORVA_TRY_VOID(ValidateDeliveryCancelReasons(c.DeliveryCancelReasons));
    NORVA_TRY_VOID(ValidateDeliveryNumberBlocks(c.DeliveryNumberBlocks, pkg));
    if (c.DeliveryPrepOverride) NORVA_TRY_VOID(ValidateDeliveryPrepOverride(*c.DeliveryPrepOverride, pkg));
    return Ok();
  }
  if (stream == "payment_methods") {
    return CheckEach(
        c.PaymentMethods, [&](const auto& m) { return NormalizePaymentMethod(m, pkg, now); }, ValidatePaymentMethod);
  }
  if (stream == "printers") {
    return CheckEach(
        c.Printers, [&](const auto& p) { return NormalizeReceiptPrinter(p, pkg); },
        [](const printing::Printer& p) { return printing::Validate(p); });
  }
  if (stream == "receipt_templates") {
    return CheckEach(c.ReceiptTemplates, NormalizeReceiptTemplate,
                     [](const printing::Template& t) { return printing::Validate(t); });
  }
  if (stream == "currencies") {
    return CheckEach(c.Currencies, NormalizeCurrencyProfile,
                     [](const reference::CurrencyProfile& p) { return p.Validate(); });
  }
  if (stream == "proposal_feedback") {
    NORVA_TRY_VOID(ValidateProposalFeedback(c.CatalogSuggestions));
    return ValidateProposalFeedback(c.RecipeSuggestions);
  }
  return Fail(rule_support::Invalid(fmt::format("unsupported master data stream {}", Quote(stream))));
}

}  // namespace validate_payload

Error MasterDataValidationError(std::string_view stream, std::string_view row_kind, int row_index,
                                std::string_view row_id, const Error& cause) {
  const std::string_view trimmed = TrimSpace(row_id);
  const std::string shown = trimmed.empty() ? std::string("empty") : logging::MaskID(trimmed);
  return rule_support::Invalid(
      fmt::format("master-data validation failed: stream={} row_kind={} row_index={} "
                  "row_id={}: {}",
                  stream, row_kind, row_index, shown, cause.message()));
}

Status ValidatePayload(std::span<const std::string> streams, Time now, const ApplyMasterDataCommand& payload) {
  for (const std::string& stream : streams) NORVA_TRY_VOID(validate_payload::CheckStream(stream, now, payload));
  return Ok();
}

}  // namespace norva::exchange::inbound
