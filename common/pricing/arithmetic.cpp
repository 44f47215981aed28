#include "common/pricing/arithmetic.h"

#include <algorithm>
#include <limits>

#include "common/pricing/errors.h"

namespace norva::pricing {

namespace arithmetic_detail {

Result<std::int64_t> Refused(std::string_view detail) { return Fail(InvalidInput(detail)); }

struct remainder {
  std::size_t index;
  __int128 value;
};

}  // namespace arithmetic_detail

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
  // In 64 bits whenever the products and the sum fit there (the usual sizes): the same quotients and
  // remainders without the 128-bit division.
  const bool narrow = weight_sum <= std::numeric_limits<std::int64_t>::max();
  const auto narrow_sum = static_cast<std::int64_t>(weight_sum);
  for (std::size_t k = 0; k < weights.size(); ++k) {
    if (weights[k] <= 0) continue;
    std::int64_t narrow_product = 0;
    if (narrow && !__builtin_mul_overflow(total, weights[k], &narrow_product)) {
      shares[k] = narrow_product / narrow_sum;
      remainders.push_back({k, narrow_product % narrow_sum});
    } else {
      __int128 product = static_cast<__int128>(total) * weights[k];
      shares[k] = static_cast<std::int64_t>(product / weight_sum);
      remainders.push_back({k, product % weight_sum});
    }
    allocated += shares[k];
  }
  auto leftover = static_cast<std::int64_t>(total - allocated);
  if (leftover <= 0) return shares;
  // Handing one unit at a time to the largest remainder not yet taken (the lower position on
  // equal remainders) gives one unit each to the first `leftover` entries of this order: which
  // entries those are is all that counts, not their order among themselves.
  const auto by_remainder = [](const auto& x, const auto& y) {
    return x.value != y.value ? x.value > y.value : x.index < y.index;
  };
  const auto taken = remainders.begin() + std::min<std::ptrdiff_t>(leftover, std::ssize(remainders));
  std::nth_element(remainders.begin(), taken, remainders.end(), by_remainder);
  for (auto it = remainders.begin(); it != taken; ++it) shares[it->index] += 1;
  return shares;
}

}  // namespace norva::pricing
