#pragma once
// The priced modifiers of an order line and the line's total. A selection is priced from the menu item
// frozen on the order only (its groups, options, names and prices), under the groups' required,
// minimum and maximum rules; two selections are the same when they hold the same entries counted per
// group and option. A line totals its modifiers once, not once per unit, plus its unit price times its
// quantity; every product and sum is checked, and one past the 64-bit range is refused.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/menu/domain/menu.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::order {

// One modifier chosen for a line; the same group and option may be chosen in several entries.
struct SelectedModifierCommand {
  std::string ModifierGroupID;
  std::string ModifierOptionID;
  std::int64_t Quantity = 0;
};
NORVA_JSON_RECORD(SelectedModifierCommand, (ModifierGroupID, "modifier_group_id"),
                  (ModifierOptionID, "modifier_option_id"), (Quantity, "quantity"));

// The line modifiers of a selection in its order (without ids; the command gives them) and the sum of
// their totals.
struct SelectedModifiers {
  std::vector<LineModifier> Modifiers;
  std::int64_t Total = 0;
};

// Prices the selection from the frozen item. Refusals, all invalid domain operation: a blank group or
// option id or a quantity below 1 ("selected modifier group, option and positive quantity are
// required"), a group the item lacks or holds inactive ("selected modifier group is not in order menu
// context"), no active option of that id in the group ("selected modifier option is not in order menu
// context"); after every entry passed, the first group of the item (inactive ones included) that is
// required without a unit or below its minimum ("required modifier group is missing") or above a
// maximum other than 0 ("modifier group max_count exceeded"); a total past the 64-bit range ("line
// total overflow"). Ids are trimmed.
Result<SelectedModifiers> BuildSelectedModifiersFromContext(const menu::MenuItem& item,
                                                            const std::vector<SelectedModifierCommand>& selection);

// Whether a line's modifiers are the selection: equally many entries, and the same quantity per group
// and option. [A x2] is not [A x1, A x1]; order does not matter; ids compare exactly.
bool SameModifierSelection(const std::vector<LineModifier>& existing, const std::vector<LineModifier>& selection);

// The sum of the modifiers' totals; past the 64-bit range "line total overflow".
Result<std::int64_t> ModifierTotal(const std::vector<LineModifier>& modifiers);

// modifier_total + unit_price x quantity; past the 64-bit range "line total overflow" (invalid domain
// operation).
Result<std::int64_t> LineTotal(std::int64_t unit_price, std::int64_t quantity, std::int64_t modifier_total);

}  // namespace norva::order
