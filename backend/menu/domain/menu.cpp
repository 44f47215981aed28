/*
 * Pure rules for menu items, free of storage: which runtime status gets stored, how a modifier
 * group is shown to operators, and what a stop-list entry means for a sale. The menu store applies
 * them while it writes and reads rows.
 */
#include "backend/menu/domain/menu.h"

namespace norva::menu {

// Returns one of the constants and not the argument, so the result stays valid after the caller's
// text is gone.
std::string_view StoredRuntimeStatus(std::string_view status) {
  if (status == kRuntimeUnavailable) return kRuntimeUnavailable;
  if (status == kRuntimeHidden) return kRuntimeHidden;
  return kRuntimeAvailable;
}

ModifierGroupView ViewOf(const modifier::ModifierGroup& group, const std::vector<modifier::ModifierOption>* options) {
  ModifierGroupView view{.ID = group.ID,
                         .RestaurantID = group.RestaurantID,
                         .Name = group.Name,
                         .Required = group.Required,
                         .MinCount = group.MinCount,
                         .MaxCount = group.MaxCount,
                         .Active = group.Active};
  if (options == nullptr) return view;
  view.Options.reserve(options->size());
  for (const modifier::ModifierOption& o : *options) {
    view.Options.push_back(ModifierOptionView{.ID = o.ID,
                                              .RestaurantID = o.RestaurantID,
                                              .ModifierGroupID = o.ModifierGroupID,
                                              .Name = o.Name,
                                              .PriceMinor = o.PriceMinor,
                                              .Active = o.Active});
  }
  return view;
}

// Clears the earlier facts first, so applying it twice leaves nothing stale. An active entry with
// quantity 2.5 shows 2.5 and does not block, one with 0 shows 0 and blocks, and one without a
// quantity blocks and shows nothing.
void ApplyStopListEntry(MenuItem& item, bool entry_active, std::optional<double> available_quantity) {
  item.StopListActive = entry_active;
  item.StopListBlocked = false;
  item.StopListAvailableQuantity.reset();
  if (!entry_active) return;
  if (available_quantity) {
    item.StopListAvailableQuantity = available_quantity;
    item.StopListBlocked = *available_quantity <= 0;
  } else {
    item.StopListBlocked = true;
  }
}

}  // namespace norva::menu
