#pragma once
// The catalog: everything the restaurant sells, stocks or produces, with its folder tree, folder
// parameters and tags. Cloud master data; the node keeps a copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::catalog {

// The item's kind: "dish", "good", "semi_finished" or "service".
using CatalogItemType = std::string;
inline constexpr char kCatalogItemDish[] = "dish";
inline constexpr char kCatalogItemGood[] = "good";
inline constexpr char kCatalogItemSemiFinished[] = "semi_finished";
inline constexpr char kCatalogItemService[] = "service";

// True for exactly one of the four kinds (no trimming, case counts).
bool IsCatalogItemType(std::string_view type);

struct CatalogItem {
  std::string ID;
  CatalogItemType Type;
  std::optional<std::string> FolderID;
  std::string Name;
  std::string SKU;
  std::string BaseUnit;  // the unit quantities of the item are counted in
  std::string AccountingCategory;
  bool Quarantined = false;  // may be sold only within its external (delivery) order
  bool QRConfirmationEnabled = false;
  bool SingleUnitPerLine = false;
  std::string ValidityMode;  // of issued tickets: "", "cash_session", "business_date" or "absolute_date"
  std::optional<Time> ValidityExpiresAt;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(CatalogItem, (ID, "id"), (Type, "type"), (FolderID, "folder_id", kOmitEmpty), (Name, "name"),
                  (SKU, "sku"), (BaseUnit, "base_unit"), (AccountingCategory, "accounting_category", kOmitEmpty),
                  (Quarantined, "quarantined"), (QRConfirmationEnabled, "qr_confirmation_enabled"),
                  (SingleUnitPerLine, "single_unit_per_line"), (ValidityMode, "validity_mode", kOmitEmpty),
                  (ValidityExpiresAt, "validity_expires_at", kOmitEmpty), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

struct CatalogFolder {
  std::string ID;
  std::optional<std::string> ParentID;  // absent for a root folder
  std::string Name;
  std::int64_t SortOrder = 0;
  bool Active = false;
};
NORVA_JSON_RECORD(CatalogFolder, (ID, "id"), (ParentID, "parent_id", kOmitEmpty), (Name, "name"),
                  (SortOrder, "sort_order"), (Active, "active"));

// A typed setting of a folder; the node stores it and reads none of them.
struct FolderParameter {
  std::string ID;
  std::string RestaurantID;
  std::string FolderID;
  std::string ParameterKey;
  std::string ValueType;
  std::string ValueJSON;  // the value as JSON text
};
NORVA_JSON_RECORD(FolderParameter, (ID, "id"), (RestaurantID, "restaurant_id"), (FolderID, "folder_id"),
                  (ParameterKey, "parameter_key"), (ValueType, "value_type"), (ValueJSON, "value_json"));

struct CatalogTag {
  std::string ID;
  std::string Name;
  std::string Code;
  bool Active = false;
};
NORVA_JSON_RECORD(CatalogTag, (ID, "id"), (Name, "name"), (Code, "code"), (Active, "active"));

struct CatalogItemTag {
  std::string CatalogItemID;
  std::string TagID;
};
NORVA_JSON_RECORD(CatalogItemTag, (CatalogItemID, "catalog_item_id"), (TagID, "tag_id"));

// The sync fields passed with every master upsert of this area.
struct MasterRecordSyncMeta {
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;  // RFC 3339 text
  std::optional<std::string> CloudDeletedAt;  // RFC 3339 text
  std::string LastSyncedAt;                   // RFC 3339 text
};

}  // namespace norva::catalog
