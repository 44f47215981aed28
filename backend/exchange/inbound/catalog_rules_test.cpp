// The rules of catalog, modifier, menu, recipe, stock and supplier records: normalisation effects and
// the first refusal of each broken record.

#include <gtest/gtest.h>

#include <functional>

#include "backend/exchange/inbound/rules.h"
#include "backend/exchange/testing/rules_fixture.h"

namespace norva::exchange::inbound::catalog_rules_test {

using rules_test_support::kNow;
using rules_test_support::Refused;

// A valid item without QR confirmation. Each case changes a fresh copy, so a refusal can come only
// from that change.
catalog::CatalogItem Item() {
  catalog::CatalogItem i;
  i.ID = "ci-1";
  i.Type = "dish";
  i.Name = "Soup";
  i.SKU = "SKU-1";
  i.BaseUnit = "portion";
  return i;
}

// One record shows several effects at once: the forced flag, the trimmed mode, the dropped blank
// folder and the filled timestamp. The last check proves that the flag stays off without QR
// confirmation.
TEST(CatalogItemRulesTest, QRConfirmationForcesOneUnitPerLine) {
  catalog::CatalogItem in = Item();
  in.QRConfirmationEnabled = true;
  in.ValidityMode = " business_date ";
  in.FolderID = "   ";
  const catalog::CatalogItem n = NormalizeCatalogItem(in, kNow);
  EXPECT_TRUE(n.SingleUnitPerLine);
  EXPECT_EQ(n.ValidityMode, "business_date");
  EXPECT_FALSE(n.FolderID.has_value());
  EXPECT_EQ(n.CreatedAt, kNow);
  EXPECT_TRUE(Refused(ValidateCatalogItem(n), ""));
  EXPECT_FALSE(NormalizeCatalogItem(Item(), kNow).SingleUnitPerLine);
}

// Each case normalises before it validates, as the trimming affects the outcome: an SKU of one
// space counts as missing.
TEST(CatalogItemRulesTest, RefusalsInOrder) {
  const struct {
    std::function<void(catalog::CatalogItem&)> change;
    std::string refusal;
  } cases[] = {
      {[](auto& i) { i.SKU = " "; }, "catalog item id, name, sku and base_unit are required"},
      {[](auto& i) {
         // Two faults at once: the blank SKU is reported, not the unknown type, which fixes the
         // order of the checks.
         i.SKU = " ";
         i.Type = "x";
       },
       "catalog item id, name, sku and base_unit are required"},
      {[](auto& i) { i.Type = " dish"; }, "unsupported catalog item type"},
      {[](auto& i) { i.QRConfirmationEnabled = true; },
       "validity_mode is required when qr_confirmation_enabled is true"},
      {[](auto& i) {
         // The mode is known, so the check moves on to the missing expiry; the next case adds the
         // expiry and passes.
         i.QRConfirmationEnabled = true;
         i.ValidityMode = "absolute_date";
       },
       "validity_expires_at is required for absolute_date validity_mode"},
      {[](auto& i) {
         i.QRConfirmationEnabled = true;
         i.ValidityMode = "absolute_date";
         i.ValidityExpiresAt = kNow;
       },
       ""},
      {[](auto& i) {
         // This mode needs no expiry, unlike the absolute date.
         i.QRConfirmationEnabled = true;
         i.ValidityMode = "cash_session";
       },
       ""},
      {[](auto& i) { i.ValidityMode = "whenever"; }, ""},
  };
  for (const auto& c : cases) {
    catalog::CatalogItem i = Item();
    c.change(i);
    EXPECT_TRUE(Refused(ValidateCatalogItem(NormalizeCatalogItem(i, kNow)), c.refusal)) << c.refusal;
  }
}

// Covers the small records, whose rules are mainly about required texts, plus the JSON check of
// folder parameters.
TEST(CatalogRulesTest, FoldersTagsParametersAndLinks) {
  // The parent id is present but blank, which must come out as absent and not as an empty string.
  catalog::CatalogFolder folder{" f-1 ", std::string(" "), " Food ", 1, true};
  const catalog::CatalogFolder f = NormalizeCatalogFolder(folder);
  EXPECT_EQ(f.ID, "f-1");
  EXPECT_FALSE(f.ParentID.has_value());
  EXPECT_TRUE(Refused(ValidateCatalogFolder(f), ""));
  EXPECT_TRUE(Refused(ValidateCatalogFolder(NormalizeCatalogFolder({"f-1", {}, "  ", 0, true})),
                      "catalog folder id and name are required"));

  catalog::FolderParameter p{"p-1", "rest-1", "f-1", "spice", "json", "{}"};
  EXPECT_TRUE(Refused(ValidateFolderParameter(NormalizeFolderParameter(p)), ""));
  // An empty text, blanks, a cut-off object and a valid object followed by more text. The last
  // shows that the parser must consume the whole value.
  for (std::string bad : {"", "  ", "{", "{} x"}) {
    p.ValueJSON = bad;
    EXPECT_TRUE(Refused(ValidateFolderParameter(NormalizeFolderParameter(p)),
                        "folder parameter identity and valid value_json are required"))
        << bad;
  }
  // The id and name are filled in, so the blank code alone causes the refusal.
  EXPECT_TRUE(Refused(ValidateCatalogTag(NormalizeCatalogTag({"tag-1", "Vegan", " ", true})),
                      "catalog tag id, name and code are required"));
  EXPECT_TRUE(
      Refused(ValidateCatalogItemTag(NormalizeCatalogItemTag({"ci-1", " "})), "catalog item tag ids are required"));
  EXPECT_TRUE(Refused(ValidateMenuItemModifierGroup(NormalizeMenuItemModifierGroup({" ", "mg-1", 0})),
                      "menu item modifier group ids are required"));
}

// Goes through the numeric edges of groups and options, then the order and exactness of the
// binding checks.
TEST(ModifierRulesTest, CountsPricesAndTargets) {
  // The pair 2 and 0 passes because a maximum of 0 is not compared with the minimum; 2 and 2 is
  // the tightest range allowed, and 2 and 1 is refused.
  const struct {
    std::int64_t min, max;
    bool ok;
  } counts[] = {{2, 0, true}, {2, 2, true}, {2, 1, false}, {-1, 0, false}, {0, -1, false}, {0, 3, true}};
  for (const auto& c : counts) {
    modifier::ModifierGroup g{"mg-1", "rest-1", "Sauce", false, c.min, c.max, true};
    EXPECT_TRUE(Refused(ValidateModifierGroup(NormalizeModifierGroup(g)),
                        c.ok ? "" : "modifier group identity and counts are required"))
        << c.min << " " << c.max;
  }
  // The fourth value is the linked item id. Blank, it turns into an empty string and the option is
  // still valid; the price of 0 is the lowest allowed.
  modifier::ModifierOption o{"mo-1", "rest-1", "mg-1", " ", "Garlic", 0, true};
  EXPECT_EQ(NormalizeModifierOption(o).LinkedCatalogItemID, "");
  EXPECT_TRUE(Refused(ValidateModifierOption(NormalizeModifierOption(o)), ""));
  o.PriceMinor = -1;
  EXPECT_TRUE(Refused(ValidateModifierOption(NormalizeModifierOption(o)),
                      "modifier option identity and non-negative price are required"));

  // Spaces around the type are forgiven but its case is not. The last binding has both an unknown
  // type and a blank id, and the id is reported first.
  const struct {
    std::string target_type, target_id, refusal;
  } bindings[] = {
      {" tag ", "tag-1", ""},
      {"Tag", "tag-1", "unsupported modifier binding target_type"},
      {"menu_item", "mi-1", ""},
      {"bogus", " ", "modifier binding identity is required"},
  };
  for (const auto& b : bindings) {
    modifier::ModifierGroupBinding binding{"mb-1", "rest-1", "mg-1", b.target_type, b.target_id, 0, true};
    EXPECT_TRUE(Refused(ValidateModifierGroupBinding(NormalizeModifierGroupBinding(binding)), b.refusal))
        << b.target_type;
  }
}

// A valid menu item to vary. RuntimeStatus is not set here, as the status cases supply it.
menu::MenuItem MenuItem() {
  menu::MenuItem i;
  i.ID = "mi-1";
  i.CatalogItemID = "ci-1";
  i.Name = "Soup";
  i.Price = 450;
  i.Currency = "RUB";
  return i;
}

// Normalising never refuses a status but replaces an unknown one, whereas an unknown currency is
// left for the validator to refuse.
TEST(MenuItemRulesTest, RuntimeStatusAndCurrency) {
  // "HIDDEN" and "sold_out" both fall back to available, since matching is exact. The value with
  // spaces is recognised but stored unchanged, because trimming serves the comparison alone.
  const struct {
    std::string in, stored;
  } statuses[] = {{"", "available"},
                  {"hidden", "hidden"},
                  {"HIDDEN", "available"},
                  {" unavailable ", " unavailable "},
                  {"sold_out", "available"}};
  for (const auto& s : statuses) {
    menu::MenuItem i = MenuItem();
    i.RuntimeStatus = s.in;
    EXPECT_EQ(NormalizeMenuItem(i, kNow).RuntimeStatus, s.stored) << s.in;
  }
  // Spaces around the currency disappear while those around the folder and connection ids stay, so
  // a change that trims every field would fail here.
  menu::MenuItem i = MenuItem();
  i.Currency = " rub ";
  i.FolderID = " f-1 ";
  i.SourceConnectionID = " conn ";
  const menu::MenuItem n = NormalizeMenuItem(i, kNow);
  EXPECT_EQ(n.Currency, "RUB");
  EXPECT_EQ(n.FolderID, " f-1 ");  // left as received
  EXPECT_EQ(n.SourceConnectionID, " conn ");
  EXPECT_TRUE(Refused(ValidateMenuItem(n), ""));

  const std::string rule = "menu item id, catalog_item_id, name, currency and non-negative price are required";
  // Starts again from a valid item, so the values of the previous case cannot cause the refusal.
  i = MenuItem();
  i.Price = -1;
  EXPECT_TRUE(Refused(ValidateMenuItem(NormalizeMenuItem(i, kNow)), rule));
  i = MenuItem();
  i.Currency = "  ";
  EXPECT_TRUE(Refused(ValidateMenuItem(NormalizeMenuItem(i, kNow)), rule));
  // The message quotes "ZZZ", not "zzz", which shows that the code was put into upper case before
  // it was checked.
  i.Currency = "zzz";
  EXPECT_TRUE(Refused(ValidateMenuItem(NormalizeMenuItem(i, kNow)), "unsupported currency code \"ZZZ\""));
}

// Starts from a valid version and breaks it step by step, then tries the loss percentage on both
// sides of its range.
TEST(RecipeRulesTest, VersionsAndLines) {
  recipe::RecipeVersion v;
  v.ID = "rv-1";
  v.DishCatalogItemID = "ci-1";
  v.Version = 1;
  v.Name = "Soup";
  v.Status = "active";
  v.YieldQuantity = 1;
  v.YieldUnit = "portion";
  EXPECT_TRUE(Refused(ValidateRecipeVersion(NormalizeRecipeVersion(v, kNow)), ""));
  // The space survives normalising, so the otherwise valid status is refused.
  v.Status = " active";
  EXPECT_TRUE(Refused(ValidateRecipeVersion(NormalizeRecipeVersion(v, kNow)), "unsupported recipe version status"));
  // The bad status is still in place. The message about the yield appears instead, which shows
  // that this check comes first.
  v.YieldQuantity = 0;
  EXPECT_TRUE(Refused(ValidateRecipeVersion(NormalizeRecipeVersion(v, kNow)),
                      "recipe version identity, owner, version, yield and unit are required"));

  // Both ends of the range pass, 0 and 100; the nearest whole numbers outside it, -1 and 101, are
  // refused.
  for (const auto& [loss, ok] : {std::pair{100, true}, {0, true}, {101, false}, {-1, false}}) {
    recipe::RecipeLine l;
    l.ID = "rl-1";
    l.RecipeVersionID = "rv-1";
    l.CatalogItemID = "ci-2";
    l.Quantity = 3;
    l.Unit = "g";
    l.LossPercent = loss;
    EXPECT_TRUE(Refused(ValidateRecipeLine(NormalizeRecipeLine(l, kNow)),
                        ok ? "" : "recipe line identity, component, quantity, unit and loss percent are required"))
        << loss;
  }
}

// Covers the restaurant fallback for all three stock records, and the default source of stop-list
// entries.
TEST(StockRulesTest, PackageRestaurantAndStopListSource) {
  // RestaurantID is left unset, so it has to come from the package, whose id is itself trimmed
  // from " rest-1 ".
  inventory::StopListEntry e;
  e.ID = "sl-1";
  e.CatalogItemID = "ci-1";
  e.Source = "  ";
  const inventory::StopListEntry n = NormalizeStopListEntry(e, " rest-1 ", kNow);
  EXPECT_EQ(n.RestaurantID, "rest-1");
  EXPECT_EQ(n.Source, "cloud");
  EXPECT_EQ(n.UpdatedAt, kNow);
  EXPECT_TRUE(Refused(ValidateStopListEntry(n), ""));
  // Zero is a valid remaining quantity; the first value below it that is tried, -0.5, is refused.
  for (const auto& [quantity, ok] : {std::pair{0.0, true}, {-0.5, false}}) {
    e.AvailableQuantity = quantity;
    EXPECT_TRUE(Refused(ValidateStopListEntry(NormalizeStopListEntry(e, "rest-1", kNow)),
                        ok ? "" : "stop-list available_quantity must be non-negative"));
  }
  // Clears the negative quantity left by the loop, so that the missing restaurant is the one fault
  // in the next check.
  e.AvailableQuantity.reset();
  EXPECT_TRUE(Refused(ValidateStopListEntry(NormalizeStopListEntry(e, " ", kNow)),
                      "stop-list id, restaurant_id, catalog_item_id and source are required"));
  // An id of the record's own must not be replaced by that of the package.
  e.RestaurantID = "rest-2";
  EXPECT_EQ(NormalizeStopListEntry(e, "rest-1", kNow).RestaurantID, "rest-2");

  inventory::WarehouseReference w;
  w.ID = "wh-1";
  w.Name = "Main";
  w.Kind = "store";
  EXPECT_EQ(NormalizeWarehouseReference(w, "rest-1", kNow).RestaurantID, "rest-1");
  // With no restaurant in either place the fallback yields nothing, and validation refuses the
  // record.
  EXPECT_TRUE(Refused(ValidateWarehouseReference(NormalizeWarehouseReference(w, "", kNow)),
                      "warehouse id, restaurant_id, name and kind are required"));

  // Only the id and name are needed besides the restaurant; the legal name, tax id and contacts
  // stay empty and the supplier is still valid.
  inventory::SupplierRef s;
  s.ID = "sup-1";
  s.Name = " Farm ";
  s.Notes = " fresh ";
  const inventory::SupplierRef sn = NormalizeSupplier(s, "rest-1", kNow);
  EXPECT_EQ(sn.RestaurantID, "rest-1");
  EXPECT_EQ(sn.Notes, "fresh");
  EXPECT_TRUE(Refused(ValidateSupplier(sn), ""));
  // A package restaurant made of a single tab counts as blank, so the supplier ends up without a
  // restaurant.
  EXPECT_TRUE(
      Refused(ValidateSupplier(NormalizeSupplier(s, "\t", kNow)), "supplier id, restaurant_id and name are required"));
}

}  // namespace norva::exchange::inbound::catalog_rules_test
