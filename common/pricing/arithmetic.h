#pragma once
// The arithmetic every pricing step shares: money sums and differences that refuse negative
// operands and overflow, the one rounding rule (a ratio rounded half up in integers), the two
// percentage forms built on it, and the split of an amount over lines by largest remainder.
// Every failure wraps kErrInvalidPricingInput.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::pricing {

// a + b for non-negative operands; a sum above the 64-bit maximum fails with the label.
Result<std::int64_t> safeAddNonNegative(std::int64_t a, std::int64_t b, std::string_view label);
// a − b for non-negative operands; a below b fails with the label.
Result<std::int64_t> safeSubNonNegative(std::int64_t a, std::int64_t b, std::string_view label);

// a × b / c rounded half up; a and b non-negative, c positive.
Result<std::int64_t> RoundRatioHalfUp(std::int64_t a, std::int64_t b, std::int64_t c);
// amount × basis points / 10000 rounded half up.
Result<std::int64_t> percentOf(std::int64_t amount, std::int64_t basis_points);
// The tax contained in a tax-inclusive amount: amount × rate / (10000 + rate) rounded half up.
Result<std::int64_t> inclusiveTaxOf(std::int64_t amount, std::int64_t rate_basis_points);

// Splits a non-negative total over the weights in proportion, by largest remainder with ties to
// the lower position; weights of 0 or less take no part. The shares add up exactly to the total,
// except that nothing is allocated when the total is not positive or no weight is positive.
std::vector<std::int64_t> allocateProportionally(std::int64_t total, std::span<const std::int64_t> weights);

}  // namespace norva::pricing
