/*
 * Exercises the shared pricing arithmetic through its public functions: half-up rounding, the two
 * percentage forms, the checked sum and difference, and the proportional split. Most tests walk a
 * table whose expected values are written out by hand, so a change in rounding or tie handling
 * shows up as a changed number. The refusals are compared by full message as well as by error
 * kind. A seeded random run then checks the rules a split must keep for mixed weights, where no
 * expected shares are listed.
 */
#include "common/pricing/arithmetic.h"

#include <limits>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "common/pricing/errors.h"

namespace norva::pricing::arithmetic_test {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The call under test runs while the table is being built, so the loop only has to compare its
// stored outcome.
struct RatioCase {
  const char* name;
  Result<std::int64_t> got;
  std::int64_t want;
};

TEST(PricingArithmetic, RoundingGoldenCases) {
  // Half the divisor is added before an integer division: 999 × 1250 = 1248750, plus 5000 is
  // 1253750, and dividing by 10000 gives 125. With the odd divisor 3 the half is 1, so 1 gives 2 /
  // 3 = 0 and 2 gives 3 / 3 = 1.
  const RatioCase cases[] = {
      {"2.5 rounds up", RoundRatioHalfUp(5, 1, 2), 3},
      {"a third rounds down", RoundRatioHalfUp(1, 1, 3), 0},
      {"two thirds round up", RoundRatioHalfUp(2, 1, 3), 1},
      {"zero times the largest value", RoundRatioHalfUp(0, kMax, 7), 0},
      {"124.875 rounds up", percentOf(999, 1250), 125},
      {"zero percent", percentOf(1000, 0), 0},
      {"over a hundred percent", percentOf(100, 15000), 150},
      {"one sixth of 1200", inclusiveTaxOf(1200, 2000), 200},
      {"166.67 rounds up", inclusiveTaxOf(1000, 2000), 167},
      {"no rate", inclusiveTaxOf(1000, 0), 0},
  };
  for (const auto& c : cases) {
    // Stops before the next line reads a value that a failed result does not hold.
    ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(PricingArithmetic, RoundingRefusals) {
  struct Case {
    const char* name;
    Result<std::int64_t> got;
    const char* detail;
  } cases[] = {
      {"zero divisor", RoundRatioHalfUp(10, 1, 0), "invalid rounding ratio"},
      {"negative a", RoundRatioHalfUp(-1, 1, 3), "invalid rounding ratio"},
      {"negative b", RoundRatioHalfUp(1, -1, 3), "invalid rounding ratio"},
      {"product overflow", RoundRatioHalfUp(kMax, 2, 3), "rounding ratio overflow"},
      // The product fits but adding half the divisor would not: refused rather than wrapped.
      {"half divisor overflow", RoundRatioHalfUp(kMax, 1, 10), "rounding ratio overflow"},
      {"negative percentage", percentOf(100, -1), "percentage basis points must be non-negative"},
      {"negative tax rate", inclusiveTaxOf(100, -1), "tax basis points must be non-negative"},
      {"rate at the boundary", inclusiveTaxOf(1, kMax), "rounding ratio overflow"},
  };
  // The percentage forms check their own rate first, so -1 is reported in their words and not as
  // an invalid ratio. The boundary rate is refused before 10000 is added to it, since that sum
  // would itself overflow.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().message(), std::string("invalid pricing input: ") + c.detail) << c.name;
    EXPECT_TRUE(Is(c.got.error(), kErrInvalidPricingInput)) << c.name;
  }
  // The largest exact product still rounds correctly.
  EXPECT_EQ(RoundRatioHalfUp(kMax, 1, 1).value(), kMax);
}

TEST(PricingArithmetic, SafeSumsAndDifferences) {
  EXPECT_EQ(safeAddNonNegative(kMax, 0, "x").value(), kMax);
  auto overflow = safeAddNonNegative(kMax, 1, "subtotal overflow");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid pricing input: subtotal overflow");
  EXPECT_TRUE(Is(overflow.error(), kErrInvalidPricingInput));

  EXPECT_EQ(safeSubNonNegative(5, 5, "x").value(), 0);
  auto below = safeSubNonNegative(4, 5, "taxable base cannot become negative");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "invalid pricing input: taxable base cannot become negative");

  // The sign check comes before the range checks: -1 minus 0 is also a below b, yet the answer is
  // the sign message and not the label "x".
  for (auto r : {safeAddNonNegative(-1, 1, "x"), safeAddNonNegative(1, -1, "x"), safeSubNonNegative(-1, 0, "x"),
                 safeSubNonNegative(3, -1, "x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid pricing input: money values must be non-negative");
  }
}

TEST(PricingArithmetic, ProportionalAllocationGoldenCases) {
  struct Case {
    std::int64_t total;
    std::vector<std::int64_t> weights;
    std::vector<std::int64_t> want;
  } cases[] = {
      {100, {1, 1, 1}, {34, 33, 33}},  // equal remainders: the first position wins
      {10, {2, 1}, {7, 3}},            // the larger remainder wins
      {7, {0, 50, 50}, {0, 4, 3}},
      {10, {-5, 10}, {0, 10}},  // a negative weight takes no part
      {10, {0, 0}, {0, 0}},     // nothing allocated without a positive weight
      {0, {3, 4}, {0, 0}},
      {-5, {3, 4}, {0, 0}},
      {10, {}, {}},
      {1, {5, 5, 5}, {1, 0, 0}},
      {3, {1, 2, 3, 4}, {0, 1, 1, 1}},  // remainders 3, 6, 9, 2 out of 10
  };
  // For total 3 over 1, 2, 3, 4 the products 3, 6, 9, 12 divided by 10 give shares 0, 0, 0, 1. The
  // 2 units left go to remainders 9 and 6, which gives 0, 1, 1, 1.
  for (const auto& c : cases) {
    EXPECT_EQ(allocateProportionally(c.total, c.weights), c.want) << "total " << c.total;
  }
}

TEST(PricingArithmetic, AllocationStaysExactAtTheBoundary) {
  // total × weight leaves 64 bits here; the split is still exact.
  std::vector<std::int64_t> weights = {kMax / 2, kMax / 2};
  // The weights add up to kMax - 1, which still fits, so it is the product that forces the 128-bit
  // branch. Each quotient is kMax / 2 with equal remainders, leaving one unit to hand out.
  auto shares = allocateProportionally(kMax, weights);
  EXPECT_EQ(shares[0], kMax / 2 + 1);  // equal halves: the leftover unit goes to the first
  EXPECT_EQ(shares[1], kMax - shares[0]);
}

TEST(PricingArithmetic, EveryAllocationSumsToItsTotal) {
  // The fixed seed repeats the same inputs on each run, so a reported round number can be
  // reproduced.
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    // A count of 0 is possible, which brings the empty weight list into the run.
    const std::size_t count = rng() % 12;
    std::vector<std::int64_t> weights(count);
    bool any_positive = false;
    for (auto& w : weights) {
      const auto pick = rng() % 10;
      // Roughly one weight in ten is 0 and one in ten lies between -99 and 0; the rest stay below
      // 100000. With totals below 1000000 the products fit in 64 bits, so this run covers the
      // 64-bit branch.
      w = pick == 0 ? 0 : pick == 1 ? -static_cast<std::int64_t>(rng() % 100) : static_cast<std::int64_t>(rng() % 100000);
      any_positive |= w > 0;
    }
    const auto total = static_cast<std::int64_t>(rng() % 1000000);
    auto shares = allocateProportionally(total, weights);
    ASSERT_EQ(shares.size(), weights.size());
    const std::int64_t sum = std::accumulate(shares.begin(), shares.end(), std::int64_t{0});
    EXPECT_EQ(sum, any_positive ? total : 0) << "round " << round;
    for (std::size_t i = 0; i < count; ++i) {
      if (weights[i] <= 0) {
        EXPECT_EQ(shares[i], 0) << "round " << round;
      }
      EXPECT_GE(shares[i], 0);
    }
  }
}

}  // namespace norva::pricing::arithmetic_test
