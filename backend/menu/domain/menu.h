#pragma once
// Menu items: what an operator can put on an order. A cloud-owned record sells one catalog item at a
// price in a currency, with a tax profile, a runtime status and its modifier groups; every read adds
// facts of its catalog item and its live stop-list entry.
//
// An item is for sale only when Active and its RuntimeStatus is "available". A quarantined item, or
// one with a SourceConnectionID, belongs to its external (delivery) order alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "backend/modifier/domain/modifier.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::menu {

// The sync fields of every master upsert, as the catalog's.
using MasterRecordSyncMeta = catalog::MasterRecordSyncMeta;

// RuntimeStatus values.
inline constexpr char kRuntimeAvailable[] = "available";
inline constexpr char kRuntimeUnavailable[] = "unavailable";
inline constexpr char kRuntimeHidden[] = "hidden";

// The status a menu item is stored with: "unavailable" or "hidden" when the text is exactly that,
// "available" for anything else (the comparison neither trims nor folds case).
std::string_view StoredRuntimeStatus(std::string_view status);

// An option as operators see it: its linked catalog item stays out.
struct ModifierOptionView {
  std::string ID;
  std::string RestaurantID;
  std::string ModifierGroupID;
  std::string Name;
  std::int64_t PriceMinor = 0;
  bool Active = false;
};
NORVA_JSON_RECORD(ModifierOptionView, (ID, "id"), (RestaurantID, "restaurant_id"),
                  (ModifierGroupID, "modifier_group_id"), (Name, "name"), (PriceMinor, "price_minor"),
                  (Active, "active"));

// A group of an item with its active options, by name.
struct ModifierGroupView {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  bool Required = false;
  std::int64_t MinCount = 0;
  std::int64_t MaxCount = 0;
  bool Active = false;
  std::vector<ModifierOptionView> Options;
};
NORVA_JSON_RECORD(ModifierGroupView, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"),
                  (Required, "required"), (MinCount, "min_count"), (MaxCount, "max_count"), (Active, "active"),
                  (Options, "options", kOmitEmpty));

// The view of a group with the given options (none when null).
ModifierGroupView ViewOf(const modifier::ModifierGroup& group, const std::vector<modifier::ModifierOption>* options);

struct MenuItem {
  std::string ID;
  std::string CatalogItemID;
  std::string SourceConnectionID;  // the delivery connection the item belongs to; empty for ordinary items
  bool Quarantined = false;        // of the catalog item
  std::string CategoryID;
  std::string FolderID;  // of the catalog item
  std::string TagID;
  std::string ItemType;  // the catalog item's type
  std::string Name;
  std::int64_t Price = 0;  // minor units of Currency
  std::string Currency;    // ISO 4217, upper case
  std::optional<std::string> TaxProfileID;
  bool SingleUnitPerLine = false;  // of the catalog item: a line holds one unit
  std::string RuntimeStatus;
  std::vector<ModifierGroupView> ModifierGroups;
  bool StopListActive = false;   // an active stop-list entry names the catalog item
  bool StopListBlocked = false;  // that entry stops the sale
  std::optional<double> StopListAvailableQuantity;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::int64_t Revision = 0;  // the cloud version of the package that last wrote the item
};
NORVA_JSON_RECORD(MenuItem, (ID, "id"), (CatalogItemID, "catalog_item_id"),
                  (SourceConnectionID, "source_connection_id", kOmitEmpty), (Quarantined, "quarantined"),
                  (CategoryID, "category_id", kOmitEmpty), (FolderID, "folder_id", kOmitEmpty),
                  (TagID, "tag_id", kOmitEmpty), (ItemType, "item_type", kOmitEmpty), (Name, "name"), (Price, "price"),
                  (Currency, "currency"), (TaxProfileID, "tax_profile_id", kOmitEmpty),
                  (SingleUnitPerLine, "single_unit_per_line", kOmitEmpty),
                  (RuntimeStatus, "runtime_status", kOmitEmpty), (ModifierGroups, "modifier_groups", kOmitEmpty),
                  (StopListActive, "stop_list_active", kOmitEmpty), (StopListBlocked, "stop_list_blocked", kOmitEmpty),
                  (StopListAvailableQuantity, "stop_list_available_quantity", kOmitEmpty), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"), (Revision, "revision"));

// The stop-list facts of an item from its joined entry: an active entry without a quantity blocks the
// sale and shows none; one with a quantity shows it and blocks at 0 or less; without an active entry
// all three stay unset.
void ApplyStopListEntry(MenuItem& item, bool entry_active, std::optional<double> available_quantity);

// A direct link giving a menu item one of its groups, as the cloud sends it.
struct MenuItemModifierGroup {
  std::string MenuItemID;
  std::string ModifierGroupID;
  std::int64_t SortOrder = 0;
};
NORVA_JSON_RECORD(MenuItemModifierGroup, (MenuItemID, "menu_item_id"), (ModifierGroupID, "modifier_group_id"),
                  (SortOrder, "sort_order"));

}  // namespace norva::menu
