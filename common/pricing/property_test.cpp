// Properties of the calculator over generated orders (fixed seeds, so a failure reproduces): every
// allocation sums to its amount, the result does not depend on the input order of the lines, and
// the included-in-price identity holds per line and per order.

#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "common/pricing/external.h"
#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::property_test {

using namespace testkit;

// Random source for one test. Every helper draws from the same engine, so adding, removing or
// reordering a draw changes all later orders of that seed.
class OrderGenerator {
 public:
  explicit OrderGenerator(std::uint64_t seed) : rng_(seed) {}

  // Both ends are included, and low must not be greater than high.
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(rng_);
  }
  // Draws 1 to 100, so 30 is met by 30 of the 100 values; 0 never succeeds and 100 always does.
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  template <class T>
  void Shuffle(std::vector<T>& items) {
    std::shuffle(items.begin(), items.end(), rng_);
  }

  // Lines of positive subtotal with distinct ids, on one of the given profiles or none.
  std::vector<OrderLineInput> Lines(const std::vector<std::string>& profiles) {
    // At most 12 of the 40 shuffled numbers are used, which gives distinct line ids in no
    // particular order without checking for repeats.
    const auto count = Between(1, 12);
    std::vector<std::int64_t> numbers(40);
    std::iota(numbers.begin(), numbers.end(), 0);
    Shuffle(numbers);
    std::vector<OrderLineInput> lines;
    for (std::int64_t i = 0; i < count; ++i) {
      std::vector<LineModifierInput> modifiers;
      for (auto m = Between(0, 2); m > 0; --m) {
        modifiers.push_back(Modifier("opt" + std::to_string(m), Between(1, 3), Between(0, 500)));
      }
      std::optional<std::string> profile;
      // A pick of 0 leaves the line without a profile, so with two profiles each of the three
      // outcomes is equally likely.
      if (auto pick = Between(0, static_cast<std::int64_t>(profiles.size())); pick > 0) profile = profiles[pick - 1];
      lines.push_back(Line("line-" + std::to_string(numbers[i]), Between(1, 5), Between(1, 3000), profile,
                           std::move(modifiers)));
    }
    return lines;
  }

  // Discounts and ordinary surcharges that never take a line to 0: order discounts of at most 20 %,
  // line discounts of at most a quarter of their line.
  void Modifiers(CalculationInput& input) {
    // Order discounts and surcharges draw from one shuffled pool, so their indexes never collide.
    // At most 2 + 2 of the 6 are used; raising the loop limits beyond that needs a larger pool.
    std::vector<std::int64_t> order_indexes = {1, 2, 3, 4, 5, 6};
    Shuffle(order_indexes);
    std::size_t next = 0;
    for (auto n = Between(0, 2); n > 0; --n) {
      input.Discounts.push_back(
          OrderDiscountOf("od" + std::to_string(n), order_indexes[next++], "percentage", Between(0, 2000)));
    }
    for (auto n = Between(0, 2); n > 0; --n) {
      input.Surcharges.push_back(Chance(50)
                                     ? SurchargeOf("s" + std::to_string(n), order_indexes[next++], "percentage",
                                                   Between(0, 1500))
                                     : SurchargeOf("s" + std::to_string(n), order_indexes[next++], "fixed",
                                                   Between(0, 500)));
    }
    // Reads input.Lines, so the lines must be in place before this call. The limit is a
    // whole-number quarter: a line of 3 can only get a discount of 0.
    for (const auto& line : input.Lines) {
      if (!Chance(30)) continue;
      input.Discounts.push_back(LineDiscountOf("ld-" + line.ID, line.ID, Between(1, 6), "fixed",
                                               Between(0, line.Subtotal / 4)));
    }
  }

  // Shuffles the canonical list instead of drawing blocks, so each block stays in exactly once.
  std::vector<ExtractionBlock> ExtractionOrder() {
    auto order = CanonicalExtractionOrder();
    Shuffle(order);
    return order;
  }

  std::string Basis() {
    static const char* const kBases[] = {"before_discounts_before_tax", "after_discounts_before_tax",
                                         "before_discounts_after_tax", "after_discounts_after_tax"};
    return kBases[Between(0, 3)];
  }

 private:
  std::mt19937_64 rng_;
};

// Mixes tax kinds on purpose: vat lines have two rules on top of the price, reduced lines have tax
// inside it, and some lines have none.
CalculationInput ExclusiveOrder(OrderGenerator& gen) {
  auto input = InputOf(gen.Lines({"vat", "reduced"}));
  AddProfile(input, "vat", {PercentRule("vat", "exclusive", 1000, 1), PercentRule("city", "exclusive", 200, 2)});
  AddProfile(input, "reduced", {PercentRule("red", "inclusive", 700)});
  gen.Modifiers(input);
  for (auto n = gen.Between(0, 2); n > 0; --n) {
    input.NamedFees.push_back(FeeOf("fee" + std::to_string(n), gen.Basis(), n, "percentage", gen.Between(0, 1500)));
  }
  if (gen.Chance(30)) {
    // Index 5 keeps clear of the sale fees' 1 and 2, since two fees with the same phase and index
    // are refused.
    input.NamedFees.push_back(
        FeeOf("commission", gen.Basis(), 5, "percentage", gen.Between(0, 3000), "provider_commission"));
  }
  return input;
}

// Every tax rule here is inclusive. The commission is built through ExternalCommissionFee from a
// snapshot with the same extraction order as the input, which brings that conversion under the
// properties too.
CalculationInput IncludedOrder(OrderGenerator& gen) {
  auto input = IncludedInputOf(gen.Lines({"vat", "reduced"}));
  AddProfile(input, "vat", {PercentRule("vat", "inclusive", 1000)});
  AddProfile(input, "reduced", {FixedRule("deposit", "inclusive", 20, 1), PercentRule("red", "inclusive", 500, 2)});
  gen.Modifiers(input);
  input.ExtractionOrder = gen.ExtractionOrder();
  if (gen.Chance(70)) {
    ExternalPricingSnapshot snapshot{.SourceConnectionID = "conn",
                                     .Revision = 1,
                                     .CommissionBasisPoints = gen.Between(0, 2500),
                                     .CommissionCalculationBasis = gen.Basis(),
                                     .ExtractionOrder = input.ExtractionOrder};
    input.NamedFees.push_back(ExternalCommissionFee(snapshot, {}).value());
  }
  if (gen.Chance(40)) {
    // Tax behaviour is left at its default, because validation refuses a taxed sale fee on
    // included prices.
    input.NamedFees.push_back(FeeOf("svc", gen.Basis(), 2, "percentage", gen.Between(0, 1000)));
  }
  return input;
}

// A template because discounts, surcharges and fees have their own allocation types; it needs only
// an AmountMinor member. An empty list sums to 0.
template <class Allocations>
std::int64_t SumOf(const Allocations& allocations) {
  std::int64_t sum = 0;
  for (const auto& a : allocations) sum += a.AmountMinor;
  return sum;
}

// Checks each record against its own allocations, then adds up the lines and compares them with
// the order totals. Taxes are summed a second way, by component, so both views must agree. Named
// fees must list every line, zero shares included.
void ExpectAllocationsSum(const CalculationResult& r) {
  for (const auto& d : r.Discounts) EXPECT_EQ(SumOf(d.Allocations), d.AmountMinor) << "discount " << d.DiscountID;
  for (const auto& s : r.Surcharges) EXPECT_EQ(SumOf(s.Allocations), s.AmountMinor) << "surcharge " << s.SurchargeID;
  for (const auto& s : r.ExtractedSurcharges) {
    EXPECT_EQ(SumOf(s.Allocations), s.AmountMinor) << "extracted surcharge " << s.SurchargeID;
  }
  for (const auto& f : r.NamedFees) {
    EXPECT_EQ(SumOf(f.Allocations), f.AmountMinor) << "named fee " << f.ID;
    EXPECT_EQ(f.Allocations.size(), r.Lines.size());
  }
  std::int64_t discounts = 0, surcharges = 0, taxes = 0, commissions = 0, fees = 0;
  for (const auto& line : r.Lines) {
    discounts += line.DiscountTotalMinor;
    surcharges += line.SurchargeTotalMinor;
    taxes += line.TaxTotalMinor;
    commissions += line.ProviderCommissionMinor;
    fees += line.IncludedFeeMinor;
  }
  EXPECT_EQ(discounts, r.DiscountTotalMinor);
  EXPECT_EQ(surcharges, r.SurchargeTotalMinor);
  EXPECT_EQ(taxes, r.TaxTotalMinor);
  EXPECT_EQ(commissions, r.ProviderCommissionTotalMinor);
  EXPECT_EQ(fees, r.IncludedFeeTotalMinor);
  std::int64_t component_taxes = 0;
  for (const auto& t : r.Taxes) component_taxes += t.TaxAmountMinor;
  EXPECT_EQ(component_taxes, r.TaxTotalMinor);
}

void ExpectSameForShuffledLines(OrderGenerator& gen, const CalculationInput& input,
                                const Result<CalculationResult>& result) {
  auto shuffled = input;
  gen.Shuffle(shuffled.Lines);
  std::reverse(shuffled.Lines.begin(), shuffled.Lines.end());
  auto again = Price(shuffled);
  // Stops this helper before either result is read the wrong way. It leaves only the helper, so
  // the calling test goes on with its round.
  ASSERT_EQ(again.has_value(), result.has_value());
  if (result) {
    // Compares the whole result, so even the order of lines and allocations in the output must not
    // follow the input order.
    EXPECT_TRUE(*again == *result);
  } else {
    EXPECT_EQ(again.error().message(), result.error().message());
  }
}

TEST(PricingProperties, ExclusiveComposition) {
  OrderGenerator gen(0x5eed0001);
  int priced = 0;
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto input = ExclusiveOrder(gen);
    auto result = Price(input);
    // Runs before refused orders are skipped, so a refusal must also give the same message for any
    // line order.
    ExpectSameForShuffledLines(gen, input, result);
    if (!result) continue;
    ++priced;
    ExpectAllocationsSum(*result);
    std::int64_t line_totals = 0;
    for (const auto& line : result->Lines) {
      line_totals += line.TotalMinor;
      // Uses the tax added, not the tax total: the inclusive 7 % of a reduced line is already in
      // its subtotal and would be counted twice.
      EXPECT_EQ(line.TotalMinor,
                line.SubtotalMinor - line.DiscountTotalMinor + line.SurchargeTotalMinor + line.TaxAddedMinor);
    }
    EXPECT_EQ(line_totals, result->GrandTotalMinor);
    EXPECT_EQ(result->GrandTotalMinor, result->SubtotalMinor - result->DiscountTotalMinor +
                                           result->SurchargeTotalMinor + result->TaxAddedTotalMinor);
  }
  // The generator keeps nearly every order priceable, so the properties above are exercised.
  EXPECT_GT(priced, kRounds * 9 / 10);
}

TEST(PricingProperties, IncludedComposition) {
  OrderGenerator gen(0x5eed0002);
  int priced = 0;
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto input = IncludedOrder(gen);
    auto result = Price(input);
    ExpectSameForShuffledLines(gen, input, result);
    if (!result) continue;
    ++priced;
    ExpectAllocationsSum(*result);
    for (const auto& line : result->Lines) {
      // Surcharges do not appear here although the generator adds them: with included prices the
      // guest pays the subtotal less discounts, and the next check splits that total into its
      // parts with nothing left over.
      EXPECT_EQ(line.TotalMinor, line.SubtotalMinor - line.DiscountTotalMinor);
      EXPECT_EQ(line.TotalMinor, line.TaxTotalMinor + line.ProviderCommissionMinor + line.IncludedFeeMinor +
                                     line.NetAfterExtractionMinor);
      EXPECT_GE(line.NetAfterExtractionMinor, 0);
    }
    EXPECT_EQ(result->GrandTotalMinor, result->TaxTotalMinor + result->ProviderCommissionTotalMinor +
                                           result->IncludedFeeTotalMinor + result->NetAfterExtractionMinor);
    EXPECT_EQ(result->GrandTotalMinor, result->SubtotalMinor - result->DiscountTotalMinor);
  }
  // Of 400 rounds at least 321 must be priced, otherwise skipped orders could let the test pass
  // with little checked. The bar is lower than the 90 % of the exclusive test.
  EXPECT_GT(priced, kRounds * 8 / 10);
}

}  // namespace norva::pricing::property_test
