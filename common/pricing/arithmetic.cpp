#include "common/pricing/arithmetic.h"

#include <algorithm>
#include <limits>

#include "common/pricing/errors.h"

namespace norva::pricing {

namespace arithmetic_detail {

Result<std::int64_t> Refused(std::string_view detail) { return Fail(InvalidInput(detail)); }

template <class Value>
struct remainder {
  std::size_t index;
  Value value;
};

// Handing one unit at a time to the largest remainder not yet taken (the lower position on equal
// remainders) gives one unit each to the first `leftover` entries of this order: which entries those
// are is all that counts, not their order among themselves.
template <class Value>
void HandOutLeftover(std::vector<remainder<Value>>& remainders, std::int64_t leftover, std::vector<std::int64_t>& shares) {
  if (leftover <= 0) return;
  const auto by_remainder = [](const auto& x, const auto& y) {
    return x.value != y.value ? x.value > y.value : x.index < y.index;
  };
  const auto taken = remainders.begin() + std::min<std::ptrdiff_t>(leftover, std::ssize(remainders));
  std::nth_element(remainders.begin(), taken, remainders.end(), by_remainder);
  for (auto it = remainders.begin(); it != taken; ++it) shares[it->index] += 1;
}

}  // namespace arithmetic_detail

std::vector<std::int64_t> allocateProportionally(std::int64_t total, std::span<const std::int64_t> weights) {
  using arithmetic_detail::remainder;
  std::vector<std::int64_t> shares(weights.size(), 0);
  if (total <= 0 || weights.empty()) return shares;
  // The weights' sum and the products total × weight are formed in 128 bits, so every split is
  // exact whatever the sizes (a share never exceeds the total).
  __int128 weight_sum = 0;
  std::int64_t max_weight = 0;
  for (std::int64_t w : weights) {
    if (w > 0) weight_sum += w;
    max_weight = std::max(max_weight, w);
  }
  if (weight_sum == 0) return shares;

  // In 64 bits whenever every product and the sum fit there (the usual sizes): the same quotients
  // and remainders without the 128-bit division.
  std::int64_t largest_product = 0;
  if (weight_sum <= std::numeric_limits<std::int64_t>::max() &&
      !__builtin_mul_overflow(total, max_weight, &largest_product)) {
    const auto sum = static_cast<std::int64_t>(weight_sum);
    std::vector<remainder<std::int64_t>> remainders;
    remainders.reserve(weights.size());
    std::int64_t allocated = 0;  // at most the total
    for (std::size_t k = 0; k < weights.size(); ++k) {
      if (weights[k] <= 0) continue;
      const std::int64_t product = total * weights[k];
      shares[k] = product / sum;
      remainders.push_back({k, product % sum});
      allocated += shares[k];
    }
    arithmetic_detail::HandOutLeftover(remainders, total - allocated, shares);
    return shares;
  }

  std::vector<remainder<__int128>> remainders;
  remainders.reserve(weights.size());
  __int128 allocated = 0;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    if (weights[k] <= 0) continue;
    __int128 product = static_cast<__int128>(total) * weights[k];
    shares[k] = static_cast<std::int64_t>(product / weight_sum);
    remainders.push_back({k, product % weight_sum});
    allocated += shares[k];
  }
  arithmetic_detail::HandOutLeftover(remainders, static_cast<std::int64_t>(total - allocated), shares);
  return shares;
}

}  // namespace norva::pricing
