#pragma once
// Recipes: numbered versions of the recipe of a dish or semi-finished catalog item, each with its
// ingredient lines. Cloud master data; the node never writes a recipe of its own.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/catalog/domain/catalog.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::recipe {

// The sync fields of every master upsert, as the catalog's.
using MasterRecordSyncMeta = catalog::MasterRecordSyncMeta;

// "draft", "active" or "archived".
using RecipeVersionStatus = std::string;
inline constexpr char kRecipeDraft[] = "draft";
inline constexpr char kRecipeActive[] = "active";
inline constexpr char kRecipeArchived[] = "archived";

// Of a dish's versions that are active, in status "active" and not archived by a snapshot, the one
// with the highest version number is the dish's recipe.
struct RecipeVersion {
  std::string ID;
  std::string DishCatalogItemID;  // the owner: a dish or a semi-finished item
  std::int64_t Version = 0;
  std::string Name;
  RecipeVersionStatus Status;
  std::int64_t YieldQuantity = 0;
  std::string YieldUnit;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;
  std::optional<std::string> CloudDeletedAt;  // set when a snapshot no longer carried the version
  std::string LastSyncedAt;
};
NORVA_JSON_RECORD(RecipeVersion, (ID, "id"), (DishCatalogItemID, "dish_catalog_item_id"), (Version, "version"),
                  (Name, "name"), (Status, "status"), (YieldQuantity, "yield_quantity"), (YieldUnit, "yield_unit"),
                  (Active, "active"), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"),
                  (CloudVersion, "cloud_version", kOmitEmpty), (CloudUpdatedAt, "cloud_updated_at", kOmitEmpty),
                  (CloudDeletedAt, "cloud_deleted_at", kOmitEmpty), (LastSyncedAt, "last_synced_at", kOmitEmpty));

// One ingredient of a version: a good or a semi-finished item, at most once per version.
struct RecipeLine {
  std::string ID;
  std::string RecipeVersionID;
  std::string CatalogItemID;
  std::int64_t Quantity = 0;  // in the line's unit
  std::string Unit;
  int LossPercent = 0;  // 0 to 100
  Time CreatedAt{};
  Time UpdatedAt{};
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;
  std::optional<std::string> CloudDeletedAt;
  std::string LastSyncedAt;
};
NORVA_JSON_RECORD(RecipeLine, (ID, "id"), (RecipeVersionID, "recipe_version_id"), (CatalogItemID, "catalog_item_id"),
                  (Quantity, "quantity"), (Unit, "unit"), (LossPercent, "loss_percent"), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"), (CloudVersion, "cloud_version", kOmitEmpty),
                  (CloudUpdatedAt, "cloud_updated_at", kOmitEmpty), (CloudDeletedAt, "cloud_deleted_at", kOmitEmpty),
                  (LastSyncedAt, "last_synced_at", kOmitEmpty));

}  // namespace norva::recipe
