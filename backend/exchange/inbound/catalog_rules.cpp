// The rules of the catalog, modifier, menu, recipe, stock and supplier records.

#include "backend/exchange/inbound/rule_support.h"
#include "backend/exchange/inbound/rules.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::exchange::inbound {

using rule_support::Blank;
using rule_support::Invalid;
using rule_support::OrNow;
using rule_support::Trim;

namespace catalog_rules {

// A trimmed optional text, dropped when blank.
void TrimOptional(std::optional<std::string>& s) {
  // An absent value stays absent; a value of only spaces becomes absent too, so later code has one
  // form of "not set" to handle.
  if (!s) return;
  Trim(*s);
  if (s->empty()) s.reset();
}

// A blank restaurant id takes the package restaurant, trimmed.
void DefaultRestaurant(std::string& restaurant_id, std::string_view package_restaurant) {
  // The record's own id wins when it has one. If both ids are blank the result stays blank, and
  // the record's validator then refuses it.
  Trim(restaurant_id);
  if (restaurant_id.empty()) restaurant_id = rule_support::Trimmed(package_restaurant);
}

}  // namespace catalog_rules

// Works on a copy and leaves the input untouched, as the other normalisers here do. A blank parent
// id becomes an absent one.
catalog::CatalogFolder NormalizeCatalogFolder(const catalog::CatalogFolder& folder) {
  catalog::CatalogFolder f = folder;
  Trim(f.ID);
  catalog_rules::TrimOptional(f.ParentID);
  Trim(f.Name);
  return f;
}

// Checks without changing anything, so a caller that wants trimmed values stored must normalise
// first and validate the result.
Status ValidateCatalogFolder(const catalog::CatalogFolder& f) {
  if (Blank(f.ID) || Blank(f.Name)) return Fail(Invalid("catalog folder id and name are required"));
  return Ok();
}

// The value's JSON text is trimmed but not rewritten; whether it parses is left to
// ValidateFolderParameter.
catalog::FolderParameter NormalizeFolderParameter(const catalog::FolderParameter& parameter) {
  catalog::FolderParameter p = parameter;
  Trim(p.ID);
  Trim(p.RestaurantID);
  Trim(p.FolderID);
  Trim(p.ParameterKey);
  Trim(p.ValueType);
  Trim(p.ValueJSON);
  return p;
}

Status ValidateFolderParameter(const catalog::FolderParameter& p) {
  // ValueJSON must be one complete JSON value: an empty text, a lone "{" and "{} x" are all
  // refused. The value is not compared with ValueType.
  if (Blank(p.ID) || Blank(p.RestaurantID) || Blank(p.FolderID) || Blank(p.ParameterKey) || Blank(p.ValueType) ||
      !json::ParseWhole(p.ValueJSON)) {
    return Fail(Invalid("folder parameter identity and valid value_json are required"));
  }
  return Ok();
}

catalog::CatalogTag NormalizeCatalogTag(const catalog::CatalogTag& tag) {
  catalog::CatalogTag t = tag;
  Trim(t.ID);
  Trim(t.Name);
  Trim(t.Code);
  return t;
}

Status ValidateCatalogTag(const catalog::CatalogTag& t) {
  if (Blank(t.ID) || Blank(t.Name) || Blank(t.Code)) return Fail(Invalid("catalog tag id, name and code are required"));
  return Ok();
}

// Type is not trimmed, so " dish" reaches the validator as it came and is refused there.
catalog::CatalogItem NormalizeCatalogItem(const catalog::CatalogItem& item, Time now) {
  catalog::CatalogItem i = item;
  Trim(i.ID);
  catalog_rules::TrimOptional(i.FolderID);
  Trim(i.Name);
  Trim(i.SKU);
  Trim(i.BaseUnit);
  Trim(i.AccountingCategory);
  // QR confirmation works on single units, so it forces the flag on. Without QR confirmation the
  // flag keeps the value it came with.
  if (i.QRConfirmationEnabled) i.SingleUnitPerLine = true;
  Trim(i.ValidityMode);
  // The timestamps go through OrNow with the caller's clock value, so that a record without them
  // gets the time of the import. Passing the time in keeps the function repeatable in tests.
  i.CreatedAt = OrNow(i.CreatedAt, now);
  i.UpdatedAt = OrNow(i.UpdatedAt, now);
  return i;
}

// The order of the checks decides which message a record with several faults gets: required texts,
// then the type, then the validity rules.
Status ValidateCatalogItem(const catalog::CatalogItem& i) {
  if (Blank(i.ID) || Blank(i.Name) || Blank(i.SKU) || Blank(i.BaseUnit)) {
    return Fail(Invalid("catalog item id, name, sku and base_unit are required"));
  }
  if (!catalog::IsCatalogItemType(i.Type)) return Fail(Invalid("unsupported catalog item type"));
  // The validity fields count just for items with QR confirmation. Without it even an unknown mode
  // such as "whenever" passes.
  if (!i.QRConfirmationEnabled) return Ok();
  // The comparison is exact, and this one message covers both a missing mode and an unknown one.
  if (i.ValidityMode != "cash_session" && i.ValidityMode != "business_date" && i.ValidityMode != "absolute_date") {
    return Fail(Invalid("validity_mode is required when qr_confirmation_enabled is true"));
  }
  // The other two modes pass without an expiry. The check is for presence, so a moment in the past
  // is accepted here.
  if (i.ValidityMode == "absolute_date" && !i.ValidityExpiresAt) {
    return Fail(Invalid("validity_expires_at is required for absolute_date validity_mode"));
  }
  return Ok();
}

catalog::CatalogItemTag NormalizeCatalogItemTag(const catalog::CatalogItemTag& link) {
  catalog::CatalogItemTag l = link;
  Trim(l.CatalogItemID);
  Trim(l.TagID);
  return l;
}

// Checks that both ends of the link are named, not that the item or the tag exists.
Status ValidateCatalogItemTag(const catalog::CatalogItemTag& l) {
  if (Blank(l.CatalogItemID) || Blank(l.TagID)) return Fail(Invalid("catalog item tag ids are required"));
  return Ok();
}

modifier::ModifierGroup NormalizeModifierGroup(const modifier::ModifierGroup& group) {
  modifier::ModifierGroup g = group;
  Trim(g.ID);
  Trim(g.RestaurantID);
  Trim(g.Name);
  return g;
}

// Counts may not be negative, and a non-zero maximum may not be below the minimum. A maximum of 0
// is exempt from that comparison: min 2 with max 0 passes, while min 2 with max 1 is refused.
Status ValidateModifierGroup(const modifier::ModifierGroup& g) {
  if (Blank(g.ID) || Blank(g.RestaurantID) || Blank(g.Name) || g.MinCount < 0 || g.MaxCount < 0 ||
      (g.MaxCount != 0 && g.MaxCount < g.MinCount)) {
    return Fail(Invalid("modifier group identity and counts are required"));
  }
  return Ok();
}

// The linked catalog item is optional: a blank id ends up as an empty string, which the validator
// does not check.
modifier::ModifierOption NormalizeModifierOption(const modifier::ModifierOption& option) {
  modifier::ModifierOption o = option;
  Trim(o.ID);
  Trim(o.RestaurantID);
  Trim(o.ModifierGroupID);
  Trim(o.LinkedCatalogItemID);
  Trim(o.Name);
  return o;
}

Status ValidateModifierOption(const modifier::ModifierOption& o) {
  // A price of 0 is valid; a negative one shares the message for a missing identity.
  if (Blank(o.ID) || Blank(o.RestaurantID) || Blank(o.ModifierGroupID) || Blank(o.Name) || o.PriceMinor < 0) {
    return Fail(Invalid("modifier option identity and non-negative price are required"));
  }
  return Ok();
}

modifier::ModifierGroupBinding NormalizeModifierGroupBinding(const modifier::ModifierGroupBinding& binding) {
  modifier::ModifierGroupBinding b = binding;
  Trim(b.ID);
  Trim(b.RestaurantID);
  Trim(b.ModifierGroupID);
  Trim(b.TargetType);
  Trim(b.TargetID);
  return b;
}

// Identity comes before the target type, so a binding with a blank target id and an unknown type
// is refused for its identity.
Status ValidateModifierGroupBinding(const modifier::ModifierGroupBinding& b) {
  if (Blank(b.ID) || Blank(b.RestaurantID) || Blank(b.ModifierGroupID) || Blank(b.TargetID)) {
    return Fail(Invalid("modifier binding identity is required"));
  }
  // The match is case-sensitive. Normalising removes spaces around the type but does not change
  // its case, so " tag " passes and "Tag" does not.
  if (b.TargetType != modifier::kTargetTag && b.TargetType != modifier::kTargetFolder &&
      b.TargetType != modifier::kTargetMenuItem && b.TargetType != modifier::kTargetCatalogItem) {
    return Fail(Invalid("unsupported modifier binding target_type"));
  }
  return Ok();
}

menu::MenuItemModifierGroup NormalizeMenuItemModifierGroup(const menu::MenuItemModifierGroup& link) {
  menu::MenuItemModifierGroup l = link;
  Trim(l.MenuItemID);
  Trim(l.ModifierGroupID);
  return l;
}

Status ValidateMenuItemModifierGroup(const menu::MenuItemModifierGroup& l) {
  if (Blank(l.MenuItemID) || Blank(l.ModifierGroupID))
    return Fail(Invalid("menu item modifier group ids are required"));
  return Ok();
}

// FolderID and SourceConnectionID are deliberately absent from the trimmed fields; they are stored
// as received, which the tests pin down.
menu::MenuItem NormalizeMenuItem(const menu::MenuItem& item, Time now) {
  menu::MenuItem i = item;
  Trim(i.ID);
  Trim(i.CatalogItemID);
  Trim(i.CategoryID);
  Trim(i.TagID);
  Trim(i.Name);
  // Upper case comes before validation, so " rub " is checked and stored as "RUB".
  i.Currency = rule_support::TrimmedUpper(i.Currency);
  // The trimmed text serves the comparison alone. A recognised status keeps its original spelling,
  // so " unavailable " is stored with its spaces, while an empty, unknown or differently cased
  // one, such as "HIDDEN", becomes available.
  const std::string_view status = TrimUnicodeSpace(i.RuntimeStatus);
  if (status != menu::kRuntimeHidden && status != menu::kRuntimeUnavailable) i.RuntimeStatus = menu::kRuntimeAvailable;
  i.CreatedAt = OrNow(i.CreatedAt, now);
  i.UpdatedAt = OrNow(i.UpdatedAt, now);
  return i;
}

Status ValidateMenuItem(const menu::MenuItem& i) {
  if (Blank(i.ID) || Blank(i.CatalogItemID) || Blank(i.Name) || Blank(i.Currency) || i.Price < 0) {
    return Fail(Invalid("menu item id, catalog_item_id, name, currency and non-negative price are required"));
  }
  // Reached just with a non-blank currency, so a missing one gets the general message above and an
  // unknown one gets the error of the currency check, wrapped as an invalid record.
  if (auto code = reference::ValidateCurrencyCode(i.Currency); !code) {
    return Fail(rule_support::InvalidAround(code.error()));
  }
  return Ok();
}

// Status is left as received; the validator compares it exactly, so " active" is refused.
recipe::RecipeVersion NormalizeRecipeVersion(const recipe::RecipeVersion& version, Time now) {
  recipe::RecipeVersion v = version;
  Trim(v.ID);
  Trim(v.DishCatalogItemID);
  Trim(v.Name);
  Trim(v.YieldUnit);
  v.CreatedAt = OrNow(v.CreatedAt, now);
  v.UpdatedAt = OrNow(v.UpdatedAt, now);
  return v;
}

Status ValidateRecipeVersion(const recipe::RecipeVersion& v) {
  // The version number and the yield must both be above 0. This check runs before the one on
  // status and so decides the message when both fail.
  if (Blank(v.ID) || Blank(v.DishCatalogItemID) || Blank(v.Name) || Blank(v.YieldUnit) || v.Version <= 0 ||
      v.YieldQuantity <= 0) {
    return Fail(Invalid("recipe version identity, owner, version, yield and unit are required"));
  }
  if (v.Status != recipe::kRecipeDraft && v.Status != recipe::kRecipeActive && v.Status != recipe::kRecipeArchived) {
    return Fail(Invalid("unsupported recipe version status"));
  }
  return Ok();
}

recipe::RecipeLine NormalizeRecipeLine(const recipe::RecipeLine& line, Time now) {
  recipe::RecipeLine l = line;
  Trim(l.ID);
  Trim(l.RecipeVersionID);
  Trim(l.CatalogItemID);
  Trim(l.Unit);
  l.CreatedAt = OrNow(l.CreatedAt, now);
  l.UpdatedAt = OrNow(l.UpdatedAt, now);
  return l;
}

Status ValidateRecipeLine(const recipe::RecipeLine& l) {
  // The quantity must be above 0, while the loss may be anything from 0 to 100 with both ends
  // included.
  if (Blank(l.ID) || Blank(l.RecipeVersionID) || Blank(l.CatalogItemID) || Blank(l.Unit) || l.Quantity <= 0 ||
      l.LossPercent < 0 || l.LossPercent > 100) {
    return Fail(Invalid("recipe line identity, component, quantity, unit and loss percent are required"));
  }
  return Ok();
}

inventory::WarehouseReference NormalizeWarehouseReference(const inventory::WarehouseReference& warehouse,
                                                          std::string_view package_restaurant, Time now) {
  inventory::WarehouseReference w = warehouse;
  Trim(w.ID);
  // Must run before validation, which requires a restaurant id: a warehouse that names none takes
  // the one of its package.
  catalog_rules::DefaultRestaurant(w.RestaurantID, package_restaurant);
  Trim(w.Name);
  Trim(w.Kind);
  w.UpdatedAt = OrNow(w.UpdatedAt, now);
  return w;
}

Status ValidateWarehouseReference(const inventory::WarehouseReference& w) {
  if (Blank(w.ID) || Blank(w.RestaurantID) || Blank(w.Name) || Blank(w.Kind)) {
    return Fail(Invalid("warehouse id, restaurant_id, name and kind are required"));
  }
  return Ok();
}

// Besides the restaurant, the source has a default too, so after normalising a blank source cannot
// be the reason for a refusal.
inventory::StopListEntry NormalizeStopListEntry(const inventory::StopListEntry& entry,
                                                std::string_view package_restaurant, Time now) {
  inventory::StopListEntry e = entry;
  Trim(e.ID);
  catalog_rules::DefaultRestaurant(e.RestaurantID, package_restaurant);
  Trim(e.CatalogItemID);
  Trim(e.Source);
  if (e.Source.empty()) e.Source = "cloud";
  e.UpdatedAt = OrNow(e.UpdatedAt, now);
  return e;
}

Status ValidateStopListEntry(const inventory::StopListEntry& e) {
  if (Blank(e.ID) || Blank(e.RestaurantID) || Blank(e.CatalogItemID) || Blank(e.Source)) {
    return Fail(Invalid("stop-list id, restaurant_id, catalog_item_id and source are required"));
  }
  // An absent quantity is accepted, and so is 0; a present value below 0, such as -0.5, is
  // refused.
  if (e.AvailableQuantity && *e.AvailableQuantity < 0) {
    return Fail(Invalid("stop-list available_quantity must be non-negative"));
  }
  return Ok();
}

// Contact and tax details are tidied but optional; a blank one is kept as an empty string.
inventory::SupplierRef NormalizeSupplier(const inventory::SupplierRef& supplier, std::string_view package_restaurant,
                                         Time now) {
  inventory::SupplierRef s = supplier;
  Trim(s.ID);
  catalog_rules::DefaultRestaurant(s.RestaurantID, package_restaurant);
  Trim(s.Name);
  Trim(s.LegalName);
  Trim(s.TaxID);
  Trim(s.ContactName);
  Trim(s.ContactPhone);
  Trim(s.ContactEmail);
  Trim(s.Notes);
  s.CreatedAt = OrNow(s.CreatedAt, now);
  s.UpdatedAt = OrNow(s.UpdatedAt, now);
  return s;
}

// The formats of the phone, e-mail and tax id are not checked.
Status ValidateSupplier(const inventory::SupplierRef& s) {
  if (Blank(s.ID) || Blank(s.RestaurantID) || Blank(s.Name)) {
    return Fail(Invalid("supplier id, restaurant_id and name are required"));
  }
  return Ok();
}

}  // namespace norva::exchange::inbound
