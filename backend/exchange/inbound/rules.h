#pragma once
// The normalisation and validation of every master-data record, and the payload check that runs them
// over a whole command before anything is written.
//
// A normaliser makes the copy of a record exactly as it will be stored (trimmed texts, defaults,
// unset times set to now) and never refuses; a validator checks a normalised record and returns its
// first refusal, each "invalid domain operation: <detail>". The apply step runs the same pair again
// for each record it writes. Nothing here reads a database or keeps state.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/inbound/command.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::exchange::inbound {

// ---- Restaurants, devices, staff and floor ---------------------------------------------------------

reference::Restaurant NormalizeRestaurant(const reference::Restaurant& restaurant, Time now);
Status ValidateRestaurant(const reference::Restaurant& restaurant);
terminal::Device NormalizeDevice(const terminal::Device& device, Time now);
Status ValidateDevice(const terminal::Device& device);
// The permissions document becomes its canonical form ("{}" when blank or not an object); text that
// is not JSON stays as received, trimmed, and is refused by the validator.
staff::Role NormalizeRole(const staff::Role& role, Time now);
Status ValidateRole(const staff::Role& role);
// The PIN hash, which only the staff stream carries ("pin_hash"), is trimmed.
staff::Employee NormalizeEmployee(const staff::Employee& employee, Time now);
Status ValidateEmployee(const staff::Employee& employee);
topology::FloorPlan NormalizeFloorPlan(const topology::FloorPlan& plan, Time now);
Status ValidateFloorPlan(const topology::FloorPlan& plan);
// A table's layout is checked before its other fields.
topology::Table NormalizeTable(const topology::Table& table, Time now);
Status ValidateTable(const topology::Table& table);
topology::SalesPoint NormalizeSalesPoint(const topology::SalesPoint& point, Time now);
Status ValidateSalesPoint(const topology::SalesPoint& point);
// The mode is not trimmed: a mode with a blank around it is unsupported.
topology::RestaurantSection NormalizeRestaurantSection(const topology::RestaurantSection& section, Time now);
Status ValidateRestaurantSection(const topology::RestaurantSection& section);

// ---- Catalog, modifiers, menu, recipes, stock and suppliers ----------------------------------------

catalog::CatalogFolder NormalizeCatalogFolder(const catalog::CatalogFolder& folder);
Status ValidateCatalogFolder(const catalog::CatalogFolder& folder);
catalog::FolderParameter NormalizeFolderParameter(const catalog::FolderParameter& parameter);
Status ValidateFolderParameter(const catalog::FolderParameter& parameter);
catalog::CatalogTag NormalizeCatalogTag(const catalog::CatalogTag& tag);
Status ValidateCatalogTag(const catalog::CatalogTag& tag);
// QR confirmation forces one unit per line.
catalog::CatalogItem NormalizeCatalogItem(const catalog::CatalogItem& item, Time now);
Status ValidateCatalogItem(const catalog::CatalogItem& item);
catalog::CatalogItemTag NormalizeCatalogItemTag(const catalog::CatalogItemTag& link);
Status ValidateCatalogItemTag(const catalog::CatalogItemTag& link);
modifier::ModifierGroup NormalizeModifierGroup(const modifier::ModifierGroup& group);
Status ValidateModifierGroup(const modifier::ModifierGroup& group);
modifier::ModifierOption NormalizeModifierOption(const modifier::ModifierOption& option);
Status ValidateModifierOption(const modifier::ModifierOption& option);
modifier::ModifierGroupBinding NormalizeModifierGroupBinding(const modifier::ModifierGroupBinding& binding);
Status ValidateModifierGroupBinding(const modifier::ModifierGroupBinding& binding);
menu::MenuItemModifierGroup NormalizeMenuItemModifierGroup(const menu::MenuItemModifierGroup& link);
Status ValidateMenuItemModifierGroup(const menu::MenuItemModifierGroup& link);
// The currency is trimmed and upper-cased; a runtime status other than "hidden" or "unavailable"
// (trimmed, exact case) becomes "available".
menu::MenuItem NormalizeMenuItem(const menu::MenuItem& item, Time now);
Status ValidateMenuItem(const menu::MenuItem& item);
recipe::RecipeVersion NormalizeRecipeVersion(const recipe::RecipeVersion& version, Time now);
Status ValidateRecipeVersion(const recipe::RecipeVersion& version);
recipe::RecipeLine NormalizeRecipeLine(const recipe::RecipeLine& line, Time now);
Status ValidateRecipeLine(const recipe::RecipeLine& line);
// A blank restaurant becomes the package restaurant, trimmed (also for stop-list entries and suppliers).
inventory::WarehouseReference NormalizeWarehouseReference(const inventory::WarehouseReference& warehouse,
                                                          std::string_view package_restaurant, Time now);
Status ValidateWarehouseReference(const inventory::WarehouseReference& warehouse);
// A blank source becomes "cloud".
inventory::StopListEntry NormalizeStopListEntry(const inventory::StopListEntry& entry,
                                                std::string_view package_restaurant, Time now);
Status ValidateStopListEntry(const inventory::StopListEntry& entry);
inventory::SupplierRef NormalizeSupplier(const inventory::SupplierRef& supplier, std::string_view package_restaurant,
                                         Time now);
Status ValidateSupplier(const inventory::SupplierRef& supplier);

// ---- Pricing, payments, printing and currencies ----------------------------------------------------

pricing::TaxProfile NormalizeTaxProfile(const pricing::TaxProfile& profile, Time now);
Status ValidateTaxProfile(const pricing::TaxProfile& profile);
// An empty calculation moment becomes "after_discounts_surcharges".
pricing::TaxRule NormalizeTaxRule(const pricing::TaxRule& rule, Time now);
Status ValidateTaxRule(const pricing::TaxRule& rule);
pricing::ServiceChargeRule NormalizeServiceChargeRule(const pricing::ServiceChargeRule& rule, Time now);
Status ValidateServiceChargeRule(const pricing::ServiceChargeRule& rule);
// An empty calculation mode becomes "ordered", an empty fee tax behaviour "none"; a surcharge is
// scoped to the order whatever it carried.
pricing::PricingPolicy NormalizePricingPolicy(const pricing::PricingPolicy& policy, Time now);
Status ValidatePricingPolicy(const pricing::PricingPolicy& policy);
// The kind is trimmed but keeps its case.
payment::PaymentMethodRef NormalizePaymentMethod(const payment::PaymentMethodRef& method,
                                                 std::string_view package_restaurant, Time now);
Status ValidatePaymentMethod(const payment::PaymentMethodRef& method);
// Type, code page and paper cut lower-cased ("partial" when blank); always active; a zero cloud
// version takes a positive record version. Validated by printing::Validate.
printing::Printer NormalizeReceiptPrinter(const printing::Printer& printer, std::string_view package_restaurant);
// A zero level and a zero version become 1, a blank printer class "generic". Validated by
// printing::Validate.
printing::Template NormalizeReceiptTemplate(const printing::Template& tmpl);
// The alpha code is trimmed and upper-cased. Validated by CurrencyProfile::Validate.
reference::CurrencyProfile NormalizeCurrencyProfile(const reference::CurrencyProfile& profile);

// The payload checks of the "pricing_policy" stream, across the records of one array: each reason
// valid, no id and no code twice (bytes as received); each block valid, of the package restaurant,
// no id twice.
Status ValidateDeliveryCancelReasons(std::span<const delivery::CancelReason> reasons);
Status ValidateDeliveryNumberBlocks(std::span<const delivery::NumberBlock> blocks, std::string_view package_restaurant);
// The delivery settings of the package restaurant: a revision not below 0, a fee policy when the fee
// is on, then the published ordering check.
Status ValidateDeliverySettings(const pricing::domain::RestaurantDeliverySettings& settings,
                                std::string_view package_restaurant);
// The preparation override of the package restaurant, valid; refused with the bare kind.
Status ValidateDeliveryPrepOverride(const deliveryprep::State& state, std::string_view package_restaurant);

// ---- Proposal feedback -----------------------------------------------------------------------------

// The local proposal status of a cloud review status (trimmed, exact case): "pending" is "synced",
// "approved", "rejected" and "changes_requested" keep their names; any other is refused.
Result<std::string> MapProposalFeedbackStatus(std::string_view cloud_status);
// Every item's status maps, and each names its suggestion ("suggestion_id", else "id").
Status ValidateProposalFeedback(std::span<const ProposalFeedback> feedback);

// ---- The payload check -----------------------------------------------------------------------------

// The row error of the "staff" stream: "invalid domain operation: master-data validation failed:
// stream=<s> row_kind=<k> row_index=<i> row_id=<masked id, or empty>: <cause's text>".
Error MasterDataValidationError(std::string_view stream, std::string_view row_kind, int row_index,
                                std::string_view row_id, const Error& cause);

// Checks every record of every listed stream, in the stream's array order, normalising each with
// `now`; the first refusal is returned. An unknown stream name is refused when it is reached. The
// command is only read.
Status ValidatePayload(std::span<const std::string> streams, Time now, const ApplyMasterDataCommand& payload);

}  // namespace norva::exchange::inbound
