/*
 * Checks the domain calculator and the surcharge split against inputs built by the shared pricing
 * fixture. The calculator tests look at which error kinds survive the wrapping and at unchanged
 * results on success. The split tests feed stored surcharges in and compare the two resulting
 * lists, and the last one carries split fees on into a calculation to show where a bad fee is
 * refused.
 */
#include "backend/sales/pricing/domain/calculator.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::domain::calculator_test {

using namespace testkit;
using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrInvalidDomainOperation;

// Reuses one input through three calculations, repairing the previous fault before each new step.
TEST(DomainCalculator, CalculatorFailuresBecomeInvalidOperations) {
  auto input = InputOf({Amount("a", 1000)});
  input.CurrencyCode = "";
  auto missing_currency = Calculator{}.Calculate(input);
  ASSERT_FALSE(missing_currency);
  // The text shows the wrapping order: the shared domain kind comes first, then the calculator's
  // kind, then the detail.
  EXPECT_EQ(missing_currency.error().message(), "invalid domain operation: invalid pricing input: currency_code is required");
  EXPECT_TRUE(Is(missing_currency.error(), kErrInvalidDomainOperation));
  EXPECT_TRUE(Is(missing_currency.error(), kErrInvalidPricingInput));

  // The currency has to be valid again, or the missing-currency failure could hide the discount
  // failure tested here.
  input.CurrencyCode = "EUR";
  // One minor unit more than the 1000 being discounted, the smallest excess that must fail.
  input.Discounts = {OrderDiscountOf("d", 1, "fixed", 1001)};
  auto too_large = Calculator{}.Calculate(input);
  ASSERT_FALSE(too_large);
  // Three kinds have to match on one error: the outer one added by the domain layer and the two
  // the calculator's error already carried.
  EXPECT_TRUE(Is(too_large.error(), kErrInvalidDomainOperation));
  EXPECT_TRUE(Is(too_large.error(), kErrInvalidPricingInput));
  EXPECT_TRUE(Is(too_large.error(), kErrDiscountExceedsAvailableBase));
  // The domain layer's sentinel is the calculator's very kind.
  EXPECT_EQ(&kErrDiscountExceedsAvailableBase, &pricing::kErrDiscountExceedsAvailableBase);

  // A discount of 100 fits into 1000, so pricing succeeds and the result must equal that of the
  // plain calculator for the same input.
  input.Discounts = {OrderDiscountOf("d", 1, "fixed", 100)};
  auto priced = Calculator{}.Calculate(input);
  ASSERT_TRUE(priced) << priced.error().message();
  EXPECT_EQ(*priced, pricing::Calculator{}.Calculate(input).value());
}

// The same excess by one, 101 against 100, but with input from the fixture's included-price
// builder; the specific discount kind must survive here as well.
TEST(DomainCalculator, DiscountExceedingTheIncludedPriceKeepsEveryKind) {
  auto input = IncludedInputOf({Amount("a", 100)});
  input.Discounts = {OrderDiscountOf("d", 1, "fixed", 101)};
  auto result = Calculator{}.Calculate(input);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrInvalidDomainOperation));
  EXPECT_TRUE(Is(result.error(), kErrDiscountExceedsAvailableBase));
}

// Builds a percentage surcharge of 500 basis points, that is 5%, in named-basis mode. The pinned
// allocation agrees with it: 5 on a base of 100.
OrderSurcharge StoredNamedFee(std::string id, std::int64_t index) {
  OrderSurcharge s = SurchargeOf(std::move(id), index, "percentage", 500);
  s.CalculationMode = "named_basis";
  // Reads the ID back from the surcharge, because the parameter has already been moved from.
  s.PricingPolicyID = "policy-" + s.ID;
  s.CalculationBasis = "after_discounts_after_tax";
  s.ApplicationPhase = "after_tax";
  s.PolicyRevision = 4;
  s.SourceID = "src";
  s.Reason = "delivery";
  s.Kind = "manual";
  s.PinnedAllocations = {{"a", 100, 5}};
  return s;
}

// Five stored entries must come out as four ordinary surcharges and one named fee.
TEST(SplitOrderSurcharges, NamedFeesAreSplitOffInOrder) {
  auto ordinary1 = SurchargeOf("s1", 1, "fixed", 10);
  auto ordinary2 = SurchargeOf("s2", 2, "fixed", 20);
  auto other_case = SurchargeOf("s3", 3, "fixed", 30);
  // Neither a different letter case nor a leading space may count as the named-basis mode, so
  // these two entries stay ordinary.
  other_case.CalculationMode = "Named_Basis";
  auto padded = SurchargeOf("s4", 4, "fixed", 40);
  padded.CalculationMode = " named_basis";
  // The named fee stands between ordinary entries, so the test would notice a split that disturbed
  // their order.
  const std::vector<OrderSurcharge> stored = {ordinary1, StoredNamedFee("n1", 1), ordinary2, other_case, padded};

  auto split = SplitOrderSurcharges(stored);
  ASSERT_TRUE(split) << split.error().message();
  ASSERT_EQ(split->Surcharges.size(), 4u);
  EXPECT_EQ(split->Surcharges[0], ordinary1);
  EXPECT_EQ(split->Surcharges[1], ordinary2);
  EXPECT_EQ(split->Surcharges[2].ID, "s3");
  EXPECT_EQ(split->Surcharges[3].ID, "s4");
  ASSERT_EQ(split->NamedFees.size(), 1u);
  // Compares the whole fee, so a field forgotten in the copy shows up here. The role has no stored
  // counterpart and is left empty by the split.
  EXPECT_EQ(split->NamedFees[0], (NamedFeeInput{.ID = "n1",
                                                .Reason = "delivery",
                                                .PricingPolicyID = "policy-n1",
                                                .SourceKind = "manual",
                                                .SourceID = "src",
                                                .PolicyRevision = 4,
                                                .CalculationBasis = "after_discounts_after_tax",
                                                .ApplicationPhase = "after_tax",
                                                .ApplicationIndex = 1,
                                                .AmountKind = "percentage",
                                                .AmountMinor = 0,
                                                .ValueBasisPoints = 500,
                                                .IncludePreviousFees = false,
                                                .TaxBehavior = "none",
                                                .Role = "",
                                                .PinnedAllocations = {{"a", 100, 5}}}));
}

// Separates a policy that is absent, which fails the split, from one that is present but refused
// later, during pricing.
TEST(SplitOrderSurcharges, StoredNamedFeeNeedsAPolicy) {
  auto without_policy = StoredNamedFee("n1", 1);
  without_policy.PricingPolicyID.reset();
  // The ordinary surcharge comes first and is accepted, yet the result holds no partial lists once
  // the second entry fails.
  const std::vector<OrderSurcharge> stored = {SurchargeOf("s1", 1, "fixed", 10), without_policy};
  auto split = SplitOrderSurcharges(stored);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(), "domain invariant violation: stored named fee has no policy");
  EXPECT_TRUE(Is(split.error(), kErrDomainInvariantViolation));

  // An empty policy id passes the split; the named-fee validation refuses it when pricing.
  auto empty_policy = StoredNamedFee("n1", 1);
  empty_policy.PricingPolicyID = "";
  auto accepted = SplitOrderSurcharges(std::vector<OrderSurcharge>{empty_policy});
  ASSERT_TRUE(accepted);
  auto input = InputOf({Amount("a", 100)});
  // Hands the split's output to the calculator as a caller would, so the refusal now comes from
  // pricing and carries the invalid-operation prefix instead of the invariant one.
  input.NamedFees = accepted->NamedFees;
  auto priced = Calculator{}.Calculate(input);
  ASSERT_FALSE(priced);
  EXPECT_EQ(priced.error().message(),
            "invalid domain operation: invalid pricing input: named fee identity and policy revision are required");
}

}  // namespace norva::pricing::domain::calculator_test
