#include "common/pricing/arithmetic.h"

#include <algorithm>
#include <limits>

#include "common/pricing/errors.h"

namespace norva::pricing {

namespace arithmetic_detail {

constexpr std::int64_t kMaxMinor = std::numeric_limits<std::int64_t>::max();

struct remainder {
  std::size_t index;
  __int128 value;
};

}  // namespace arithmetic_detail

Result<std::int64_t> safeAddNonNegative(std::int64_t a, std::int64_t b, std::string_view label) {
  if (a < 0 || b < 0) return Fail(InvalidInput("money values must be non-negative"));
  if (a > arithmetic_detail::kMaxMinor - b) return Fail(InvalidInput(label));
  return a + b;
}

Result<std::int64_t> safeSubNonNegative(std::int64_t a, std::int64_t b, std::string_view label) {
  if (a < 0 || b < 0) return Fail(InvalidInput("money values must be non-negative"));
  if (a < b) return Fail(InvalidInput(label));
  return a - b;
}

Result<std::int64_t> RoundRatioHalfUp(std::int64_t a, std::int64_t b, std::int64_t c) {
  if (a < 0 || b < 0 || c <= 0) return Fail(InvalidInput("invalid rounding ratio"));
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return Fail(InvalidInput("rounding ratio overflow"));
  // The half-divisor added before the division must not leave the range either.
  std::int64_t half = c / 2;
  if (product > arithmetic_detail::kMaxMinor - half) return Fail(InvalidInput("rounding ratio overflow"));
  return (product + half) / c;
}

Result<std::int64_t> percentOf(std::int64_t amount, std::int64_t basis_points) {
  if (basis_points < 0) return Fail(InvalidInput("percentage basis points must be non-negative"));
  return RoundRatioHalfUp(amount, basis_points, 10000);
}

Result<std::int64_t> inclusiveTaxOf(std::int64_t amount, std::int64_t rate_basis_points) {
  if (rate_basis_points < 0) return Fail(InvalidInput("tax basis points must be non-negative"));
  if (rate_basis_points > arithmetic_detail::kMaxMinor - 10000) return Fail(InvalidInput("rounding ratio overflow"));
  return RoundRatioHalfUp(amount, rate_basis_points, 10000 + rate_basis_points);
}

std::vector<std::int64_t> allocateProportionally(std::int64_t total, std::span<const std::int64_t> weights) {
  std::vector<std::int64_t> shares(weights.size(), 0);
  if (total <= 0 || weights.empty()) return shares;
  // The weights' sum and the products total × weight are formed in 128 bits, so every split is
  // exact whatever the sizes (a share never exceeds the total).
  __int128 weight_sum = 0;
  for (std::int64_t w : weights) {
    if (w > 0) weight_sum += w;
  }
  if (weight_sum == 0) return shares;

  std::vector<arithmetic_detail::remainder> remainders;
  remainders.reserve(weights.size());
  __int128 allocated = 0;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    if (weights[k] <= 0) continue;
    __int128 product = static_cast<__int128>(total) * weights[k];
    shares[k] = static_cast<std::int64_t>(product / weight_sum);
    allocated += shares[k];
    remainders.push_back({k, product % weight_sum});
  }
  auto leftover = static_cast<std::int64_t>(total - allocated);
  if (leftover <= 0) return shares;
  // Handing one unit at a time to the largest remainder not yet taken (the lower position on
  // equal remainders) gives the units to the first `leftover` entries of this order.
  std::stable_sort(remainders.begin(), remainders.end(),
                   [](const auto& x, const auto& y) { return x.value > y.value; });
  for (std::size_t i = 0; i < remainders.size() && leftover > 0; ++i, --leftover) {
    shares[remainders[i].index] += 1;
  }
  return shares;
}

}  // namespace norva::pricing
