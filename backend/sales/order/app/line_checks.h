#pragma once
// Two checks a line runs before anything is written: whether the restaurant may sell a catalog item
// now (its stop list, and the direct components of its active recipe), and which kitchen workshop
// section takes the item's kitchen ticket (by the item's tags). Both run in the caller's transaction
// and write nothing.

#include <string>
#include <string_view>

#include "backend/sales/order/app/repository.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::order::app {

// Refuses a blank restaurant or catalog item id (invalid domain operation "restaurant_id and
// catalog_item_id are required for sale availability check"), an item the stop list blocks (sale
// unavailable "catalog item is in active stop-list") and an item of which a direct recipe component is
// blocked (sale unavailable "recipe component is in active stop-list"); a component's own recipe is not
// followed. Other read errors come back unchanged.
Status ensureSaleAvailable(const Context& ctx, Repository& repo, std::string_view restaurant_id,
                           std::string_view catalog_item_id);

// The section of a kitchen ticket: both empty when none.
struct KitchenStation {
  std::string SectionID;
  std::string SectionName;
};

// The first active "kitchen_workshop" section of the restaurant, by name and then id, whose access tag
// (trimmed, not empty) is one of the catalog item's tags; none for an item without tags. Read errors
// come back unchanged.
Result<KitchenStation> resolveKitchenStation(const Context& ctx, Repository& repo, std::string_view restaurant_id,
                                             std::string_view catalog_item_id);

}  // namespace norva::order::app
