#pragma once
// Modifier groups and their options: the cloud-owned choice sets an operator applies to a menu item
// when it is ordered, and the bindings that attach a group to a target. Cloud master data; the node
// keeps a copy.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "common/platform/json/record.h"

namespace norva::modifier {

// The sync fields of every master upsert, as the catalog's.
using MasterRecordSyncMeta = catalog::MasterRecordSyncMeta;

// A group's rule: Required asks for at least one option, MinCount for at least that many; a positive
// MaxCount caps the selections (0: no upper bound).
struct ModifierGroup {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  bool Required = false;
  std::int64_t MinCount = 0;
  std::int64_t MaxCount = 0;
  bool Active = false;
};
NORVA_JSON_RECORD(ModifierGroup, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"), (Required, "required"),
                  (MinCount, "min_count"), (MaxCount, "max_count"), (Active, "active"));

struct ModifierOption {
  std::string ID;
  std::string RestaurantID;
  std::string ModifierGroupID;
  std::string LinkedCatalogItemID;  // the catalog item the option stands for; empty: none
  std::string Name;
  std::int64_t PriceMinor = 0;  // extra price in minor units of the menu item's currency
  bool Active = false;
};
NORVA_JSON_RECORD(ModifierOption, (ID, "id"), (RestaurantID, "restaurant_id"), (ModifierGroupID, "modifier_group_id"),
                  (LinkedCatalogItemID, "linked_catalog_item_id", kOmitEmpty), (Name, "name"),
                  (PriceMinor, "price_minor"), (Active, "active"));

// The kind of a binding's target: "menu_item", "catalog_item", "folder" or "tag".
using ModifierTargetType = std::string;
inline constexpr char kTargetMenuItem[] = "menu_item";
inline constexpr char kTargetCatalogItem[] = "catalog_item";
inline constexpr char kTargetFolder[] = "folder";
inline constexpr char kTargetTag[] = "tag";

// Attaches a group to a target. Stored for the cloud's state digest; nothing on the node resolves
// groups through bindings.
struct ModifierGroupBinding {
  std::string ID;
  std::string RestaurantID;
  std::string ModifierGroupID;
  ModifierTargetType TargetType;
  std::string TargetID;
  std::int64_t SortOrder = 0;
  bool Active = false;
};
NORVA_JSON_RECORD(ModifierGroupBinding, (ID, "id"), (RestaurantID, "restaurant_id"),
                  (ModifierGroupID, "modifier_group_id"), (TargetType, "target_type"), (TargetID, "target_id"),
                  (SortOrder, "sort_order"), (Active, "active"));

// Active options by group id, each list ordered by name.
using OptionsByGroup = std::map<std::string, std::vector<ModifierOption>>;
// Option id to the catalog item it stands for.
using OptionLinks = std::map<std::string, std::string>;

}  // namespace norva::modifier
