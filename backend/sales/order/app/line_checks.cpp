/*
 * These two checks only read through the repository: one decides whether a line may be sold, the
 * other picks the section for its kitchen ticket. The sale check asks the stop list about the item
 * first, then about each line of its active recipe, and stops at the first refusal. The station
 * check reads the item's tags, then walks the restaurant's sections until one fits. The two share
 * no state, so neither depends on the other having run.
 */
#include "backend/sales/order/app/line_checks.h"

#include <algorithm>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::order::app {

namespace line_checks {

using namespace domainerror;

// Whether the stop list blocks the item: a blocking entry is found; nothing found lets it through.
Result<bool> Blocked(const Context& ctx, Repository& repo, std::string_view restaurant_id,
                     std::string_view catalog_item_id) {
  auto entry = repo.GetBlockingStopListEntry(ctx, restaurant_id, catalog_item_id);
  if (entry) return true;
  // Only "not found" means the item is free; another read error must not pass for permission to
  // sell.
  if (Is(entry.error(), kErrNotFound)) return false;
  return Fail(entry.error());
}

}  // namespace line_checks

Status ensureSaleAvailable(const Context& ctx, Repository& repo, std::string_view restaurant_id,
                           std::string_view catalog_item_id) {
  using namespace domainerror;
  // The ids are tested trimmed but go to the repository as given.
  if (TrimSpace(restaurant_id).empty() || TrimSpace(catalog_item_id).empty()) {
    return Fail(kErrInvalidDomainOperation,
                "restaurant_id and catalog_item_id are required for sale availability check");
  }
  NORVA_TRY(bool blocked, line_checks::Blocked(ctx, repo, restaurant_id, catalog_item_id));
  if (blocked) return Fail(kErrSaleUnavailable, "catalog item is in active stop-list");
  auto recipe = repo.GetActiveRecipeVersionByCatalogItem(ctx, catalog_item_id);
  if (!recipe) {
    // An item without an active recipe has no components left to check.
    if (Is(recipe.error(), kErrNotFound)) return Ok();
    return Fail(recipe.error());
  }
  NORVA_TRY(std::vector<recipe::RecipeLine> lines, repo.ListRecipeLines(ctx, recipe->ID));
  for (const recipe::RecipeLine& line : lines) {
    NORVA_TRY(bool component_blocked, line_checks::Blocked(ctx, repo, restaurant_id, line.CatalogItemID));
    if (component_blocked) return Fail(kErrSaleUnavailable, "recipe component is in active stop-list");
  }
  return Ok();
}

Result<KitchenStation> resolveKitchenStation(const Context& ctx, Repository& repo, std::string_view restaurant_id,
                                             std::string_view catalog_item_id) {
  NORVA_TRY(std::vector<std::string> tags, repo.ListCatalogItemTagIDs(ctx, catalog_item_id));
  // Without tags no section can match, so the sections are not read.
  if (tags.empty()) return KitchenStation{};
  NORVA_TRY(std::vector<topology::RestaurantSection> sections, repo.ListRestaurantSections(ctx, restaurant_id));
  for (const topology::RestaurantSection& section : sections) {  // by mode, name and id
    const std::string_view tag = TrimSpace(section.AccessTagID);
    if (section.Mode != topology::kSectionModeKitchenWorkshop || !section.IsActive || tag.empty()) continue;
    // Sections come sorted, so the first hit wins whatever the order of the tags.
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return KitchenStation{section.ID, section.Name};
  }
  return KitchenStation{};
}

}  // namespace norva::order::app
