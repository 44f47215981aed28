#pragma once
// The arithmetic every pricing step shares: money sums and differences that refuse negative
// operands and overflow, the one rounding rule (a ratio rounded half up in integers), the two
// percentage forms built on it, and the split of an amount over lines by largest remainder.
// Every failure wraps kErrInvalidPricingInput.

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::pricing {

namespace arithmetic_detail {
// The failures, out of line: every step of a calculation runs these sums, and only a refused
// input builds an error.
[[gnu::cold]] Result<std::int64_t> Refused(std::string_view detail);
inline constexpr std::int64_t kMaxMinor = std::numeric_limits<std::int64_t>::max();
}  // namespace arithmetic_detail

// a + b for non-negative operands; a sum above the 64-bit maximum fails with the label.
inline Result<std::int64_t> safeAddNonNegative(std::int64_t a, std::int64_t b, std::string_view label) {
  if (a < 0 || b < 0) [[unlikely]] return arithmetic_detail::Refused("money values must be non-negative");
  if (a > arithmetic_detail::kMaxMinor - b) [[unlikely]] return arithmetic_detail::Refused(label);
  return a + b;
}
// a − b for non-negative operands; a below b fails with the label.
inline Result<std::int64_t> safeSubNonNegative(std::int64_t a, std::int64_t b, std::string_view label) {
  if (a < 0 || b < 0) [[unlikely]] return arithmetic_detail::Refused("money values must be non-negative");
  if (a < b) [[unlikely]] return arithmetic_detail::Refused(label);
  return a - b;
}

// a × b / c rounded half up; a and b non-negative, c positive.
inline Result<std::int64_t> RoundRatioHalfUp(std::int64_t a, std::int64_t b, std::int64_t c) {
  if (a < 0 || b < 0 || c <= 0) [[unlikely]] return arithmetic_detail::Refused("invalid rounding ratio");
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) [[unlikely]] return arithmetic_detail::Refused("rounding ratio overflow");
  // The half-divisor added before the division must not leave the range either.
  const std::int64_t half = c / 2;
  if (product > arithmetic_detail::kMaxMinor - half) [[unlikely]] {
    return arithmetic_detail::Refused("rounding ratio overflow");
  }
  return (product + half) / c;
}
// amount × basis points / 10000 rounded half up.
inline Result<std::int64_t> percentOf(std::int64_t amount, std::int64_t basis_points) {
  if (basis_points < 0) [[unlikely]] return arithmetic_detail::Refused("percentage basis points must be non-negative");
  return RoundRatioHalfUp(amount, basis_points, 10000);
}
// The tax contained in a tax-inclusive amount: amount × rate / (10000 + rate) rounded half up.
inline Result<std::int64_t> inclusiveTaxOf(std::int64_t amount, std::int64_t rate_basis_points) {
  if (rate_basis_points < 0) [[unlikely]] return arithmetic_detail::Refused("tax basis points must be non-negative");
  if (rate_basis_points > arithmetic_detail::kMaxMinor - 10000) [[unlikely]] {
    return arithmetic_detail::Refused("rounding ratio overflow");
  }
  return RoundRatioHalfUp(amount, rate_basis_points, 10000 + rate_basis_points);
}

// Splits a non-negative total over the weights in proportion, by largest remainder with ties to
// the lower position; weights of 0 or less take no part. The shares add up exactly to the total,
// except that nothing is allocated when the total is not positive or no weight is positive.
std::vector<std::int64_t> allocateProportionally(std::int64_t total, std::span<const std::int64_t> weights);

}  // namespace norva::pricing
