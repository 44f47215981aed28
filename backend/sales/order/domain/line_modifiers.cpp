/*
 * Prices a line's chosen modifiers against a menu item, compares two sets of line modifiers, and
 * computes line totals. Pricing resolves each entry to a group and an active option, adds its
 * units to a per-group count and its price to a running total, and tests the group rules only once
 * all entries are in. All money sums and products go through the two checked helpers, so an
 * overflow comes back as a refusal in place of a wrapped number. Nothing is kept between calls.
 */
#include "backend/sales/order/domain/line_modifiers.h"

#include <map>
#include <string_view>
#include <utility>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::order {

namespace line_modifiers {

using namespace domainerror;

// Returned as a failed result of the helpers' own type, so both of them can pass it straight on
// with one shared message.
Result<std::int64_t> Overflow() { return Fail(kErrInvalidDomainOperation, "line total overflow"); }

// The builtin reports whether the exact sum fits, in either direction, so the largest 64-bit value
// plus 1 is refused and does not wrap to a negative total.
Result<std::int64_t> CheckedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return Overflow();
  return sum;
}

Result<std::int64_t> CheckedMul(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return Overflow();
  return product;
}

// The first active option of the group with exactly this id; an inactive one of the same id does not
// end the search.
const menu::ModifierOptionView* ActiveOption(const menu::ModifierGroupView& group, std::string_view option_id) {
  for (const menu::ModifierOptionView& option : group.Options) {
    // The returned pointer refers into the group's own option list, so it is good only as long as
    // the menu item is alive and unchanged.
    if (option.ID == option_id && option.Active) return &option;
  }
  return nullptr;
}

// The first group whose units break its rules, in the item's order.
Status CheckGroupCounts(const menu::MenuItem& item, const std::map<std::string, std::int64_t, std::less<>>& counts) {
  for (const menu::ModifierGroupView& group : item.ModifierGroups) {
    auto it = counts.find(group.ID);
    // A group nobody chose from has no entry in the map and counts as 0 units, which is how a
    // missing required group is noticed.
    const std::int64_t count = it == counts.end() ? 0 : it->second;
    // Required with a minimum of 0 still asks for one unit, and a minimum of 2 refuses a count of
    // 1 even when the group is not marked required.
    if ((group.Required && count == 0) || count < group.MinCount) {
      return Fail(kErrInvalidDomainOperation, "required modifier group is missing");
    }
    if (group.MaxCount > 0 && count > group.MaxCount) {
      return Fail(kErrInvalidDomainOperation, "modifier group max_count exceeded");
    }
  }
  return Ok();
}

}  // namespace line_modifiers

Result<SelectedModifiers> BuildSelectedModifiersFromContext(const menu::MenuItem& item,
                                                            const std::vector<SelectedModifierCommand>& selection) {
  using namespace domainerror;
  SelectedModifiers out;
  // With nothing chosen every count is 0, so only the required and minimum rules can fail. This
  // gives the same answer as CheckGroupCounts without building the maps.
  if (selection.empty()) {
    for (const menu::ModifierGroupView& group : item.ModifierGroups) {
      if (group.Required || group.MinCount > 0) {
        return Fail(kErrInvalidDomainOperation, "required modifier group is missing");
      }
    }
    return out;
  }
  std::map<std::string_view, const menu::ModifierGroupView*, std::less<>> groups;
  // The keys and pointers borrow from the item. If two groups share an id, the first one prices
  // the entries, while CheckGroupCounts still holds both groups' rules against the shared count.
  for (const menu::ModifierGroupView& group : item.ModifierGroups) groups.try_emplace(group.ID, &group);
  std::map<std::string, std::int64_t, std::less<>> counts;  // units per group
  out.Modifiers.reserve(selection.size());
  for (const SelectedModifierCommand& entry : selection) {
    const std::string_view group_id = TrimSpace(entry.ModifierGroupID);
    const std::string_view option_id = TrimSpace(entry.ModifierOptionID);
    // Refusing quantities below 1 here means that counts can only grow, so no entry can cancel out
    // another one's units.
    if (group_id.empty() || option_id.empty() || entry.Quantity < 1) {
      return Fail(kErrInvalidDomainOperation, "selected modifier group, option and positive quantity are required");
    }
    auto group = groups.find(group_id);
    if (group == groups.end() || !group->second->Active) {
      return Fail(kErrInvalidDomainOperation, "selected modifier group is not in order menu context");
    }
    const menu::ModifierOptionView* option = line_modifiers::ActiveOption(*group->second, option_id);
    if (option == nullptr) {
      return Fail(kErrInvalidDomainOperation, "selected modifier option is not in order menu context");
    }
    // Entries of the same group share this counter, starting from 0. Two units of one option and
    // two of another make 4, which breaks a maximum of 2.
    std::int64_t& count = counts[std::string(group_id)];
    NORVA_TRY(count, line_modifiers::CheckedAdd(count, entry.Quantity));
    // For 2 units at 50 the entry total is 100, and 2 more at 30 add 60, for a running total of
    // 160.
    NORVA_TRY(std::int64_t total, line_modifiers::CheckedMul(option->PriceMinor, entry.Quantity));
    NORVA_TRY(out.Total, line_modifiers::CheckedAdd(out.Total, total));
    out.Modifiers.push_back(LineModifier{.ModifierGroupID = std::string(group_id),
                                         .ModifierOptionID = std::string(option_id),
                                         .Name = option->Name,
                                         .Quantity = entry.Quantity,
                                         .UnitPrice = option->PriceMinor,
                                         .TotalPrice = total});
  }
  // Must follow the loop, since a minimum of 2 may be met by two entries of one unit each.
  NORVA_TRY_VOID(line_modifiers::CheckGroupCounts(item, counts));
  return out;
}

bool SameModifierSelection(const std::vector<LineModifier>& existing, const std::vector<LineModifier>& selection) {
  // Entry counts have to be compared separately, because the sums below cannot tell [A x2] from [A
  // x1, A x1].
  if (existing.size() != selection.size()) return false;
  std::map<std::pair<std::string_view, std::string_view>, std::int64_t> remaining;
  // Units are pooled per pair, and the selection is then subtracted from the pool, so entry order
  // has no influence. The keys are views into the existing modifiers.
  for (const LineModifier& m : existing) remaining[{m.ModifierGroupID, m.ModifierOptionID}] += m.Quantity;
  for (const LineModifier& m : selection) {
    auto it = remaining.find({m.ModifierGroupID, m.ModifierOptionID});
    // For [A x1, A x1] against [A x2, B x1], A's pool of 2 is used up and B is not found, so the
    // answer is false.
    if (it == remaining.end() || it->second < m.Quantity) return false;
    it->second -= m.Quantity;
  }
  for (const auto& [pair, left] : remaining) {
    // Catches a selection that asks for less: [A x2] against [A x1] has equal entry counts but
    // leaves one unit over.
    if (left != 0) return false;
  }
  return true;
}

// Adds the totals stored on the modifiers without recomputing them from price and quantity. An
// empty list gives 0.
Result<std::int64_t> ModifierTotal(const std::vector<LineModifier>& modifiers) {
  std::int64_t total = 0;
  for (const LineModifier& m : modifiers) {
    NORVA_TRY(total, line_modifiers::CheckedAdd(total, m.TotalPrice));
  }
  return total;
}

// For 500 x 3 with modifiers of 50 the result is 1500 + 50 = 1550. The product is checked on its
// own first, so it is refused when out of range whatever the modifier total is.
Result<std::int64_t> LineTotal(std::int64_t unit_price, std::int64_t quantity, std::int64_t modifier_total) {
  NORVA_TRY(std::int64_t units, line_modifiers::CheckedMul(unit_price, quantity));
  return line_modifiers::CheckedAdd(modifier_total, units);
}

}  // namespace norva::order
