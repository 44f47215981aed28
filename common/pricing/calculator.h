#pragma once
// The pricing calculator: a pure, stateless function from one order's lines, discounts, surcharges,
// named fees and tax rules to one CalculationResult in integer minor units. Back-end services price
// through the order pricing domain layer, which wraps this calculator.

#include <span>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/errors.h"
#include "common/pricing/external.h"
#include "common/pricing/types.h"

namespace norva::pricing {

class Calculator {
 public:
  // Prices the input in its composition: empty (prices exclusive of tax) or "included_in_price".
  // Never changes the input; any failure wraps kErrInvalidPricingInput and yields no result.
  Result<CalculationResult> Calculate(const CalculationInput& input) const;
};

// Checks one line against the calculation currency (trimmed, upper case): identities, non-negative
// money, modifier totals and the line subtotal.
Status validateLine(std::string_view currency, const OrderLineInput& line);

// The lines in ascending id, equal ids in input order.
std::vector<const OrderLineInput*> LinesByID(std::span<const OrderLineInput> lines);

// The line's breakdown before any step has touched it: its own fields, every amount 0.
LineBreakdown NewLineBreakdown(const OrderLineInput& line);

}  // namespace norva::pricing
