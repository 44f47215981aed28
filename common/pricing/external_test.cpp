/*
 * Tests the provider snapshot check, the extraction order and the commission fee built from a
 * snapshot. Each test starts from one valid snapshot and changes a single thing, so a failure
 * points at one rule. Error texts are compared whole, which makes them part of what callers may
 * rely on.
 */
#include "common/pricing/external.h"

#include <gtest/gtest.h>

#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::external_test {

using namespace testkit;
using Blocks = std::vector<ExtractionBlock>;

// Valid as returned; the tests depend on that, since otherwise a refusal could come from a field
// they did not change. The blocks are spelled out because the snapshot check refuses an empty
// order.
ExternalPricingSnapshot Snapshot(std::string basis = "after_discounts_after_tax") {
  return ExternalPricingSnapshot{.SourceConnectionID = "conn-1",
                                 .Revision = 3,
                                 .CommissionBasisPoints = 1500,
                                 .CommissionCalculationBasis = std::move(basis),
                                 .ExtractionOrder = {"tax", "commission", "discounts_surcharges", "named_fees"}};
}

TEST(ExternalPricing, SnapshotValidation) {
  // The lambdas capture nothing, so each converts to a plain function pointer.
  struct Case {
    const char* name;
    void (*change)(ExternalPricingSnapshot&);
    const char* detail;  // null: valid
  } cases[] = {
      {"as built", [](auto&) {}, nullptr},
      {"commission of 100 %", [](auto& s) { s.CommissionBasisPoints = 10000; }, nullptr},
      {"any arrangement of the blocks",
       [](auto& s) { s.ExtractionOrder = {"named_fees", "tax", "discounts_surcharges", "commission"}; }, nullptr},
      {"connection id with a trailing blank", [](auto& s) { s.SourceConnectionID = "conn "; }, nullptr},
      {"commission above 100 %", [](auto& s) { s.CommissionBasisPoints = 10001; },
       "invalid external pricing identity or rate"},
      {"negative commission", [](auto& s) { s.CommissionBasisPoints = -1; },
       "invalid external pricing identity or rate"},
      {"revision 0", [](auto& s) { s.Revision = 0; }, "invalid external pricing identity or rate"},
      {"blank connection", [](auto& s) { s.SourceConnectionID = "  "; }, "invalid external pricing identity or rate"},
      {"basis in other letter case", [](auto& s) { s.CommissionCalculationBasis = "After_Discounts_After_Tax"; },
       "invalid external commission basis"},
      {"three blocks", [](auto& s) { s.ExtractionOrder.pop_back(); }, "missing external extraction order"},
      {"no blocks", [](auto& s) { s.ExtractionOrder.clear(); }, "missing external extraction order"},
      {"a block twice", [](auto& s) { s.ExtractionOrder[3] = "tax"; }, "PRICING_EXTRACTION_ORDER_INVALID"},
      {"an unknown block", [](auto& s) { s.ExtractionOrder[0] = "fees"; }, "PRICING_EXTRACTION_ORDER_INVALID"},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each case keeps one change from leaking into the next.
    auto snapshot = Snapshot();
    c.change(snapshot);
    auto status = ValidateExternalPricingSnapshot(snapshot);
    if (c.detail == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, so the error is not
      // read from a valid status.
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
      continue;
    }
    // Stops the test here, because the lines below read an error that a valid status does not
    // have.
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), std::string("invalid pricing input: ") + c.detail) << c.name;
    EXPECT_TRUE(Is(status.error(), kErrInvalidPricingInput));
  }
}

TEST(ExternalPricing, NormalizeExtractionOrder) {
  // An empty list means the canonical order here, although the same empty list inside a snapshot
  // is refused.
  EXPECT_EQ(NormalizeExtractionOrder({}).value(), (Blocks{"tax", "commission", "discounts_surcharges", "named_fees"}));
  const Blocks custom = {"named_fees", "tax", "discounts_surcharges", "commission"};
  EXPECT_EQ(NormalizeExtractionOrder(custom).value(), custom);
  // Each list fails at a different point: one block is too short at the final length check, the
  // pair stops at its second "tax", and the five blocks stop at the fifth, a repeat, before their
  // length matters.
  for (const Blocks& bad : {Blocks{"tax"}, Blocks{"tax", "tax"}, Blocks{"tax", "commission", "discounts_surcharges",
                                                                          "named_fees", "tax"}}) {
    auto result = NormalizeExtractionOrder(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid pricing input: PRICING_EXTRACTION_ORDER_INVALID");
  }
}

TEST(ExternalPricing, CommissionFee) {
  // With no other fees the index starts at 1, and the basis before discounts but after tax must
  // still land in the after-tax phase.
  auto fee = ExternalCommissionFee(Snapshot("before_discounts_after_tax"), {});
  ASSERT_TRUE(fee) << fee.error().message();
  EXPECT_EQ(fee->ID, "provider-commission:conn-1");
  EXPECT_EQ(fee->PricingPolicyID, fee->ID);
  EXPECT_FALSE(fee->Reason.has_value());
  EXPECT_EQ(fee->SourceKind, "integration");
  EXPECT_EQ(fee->SourceID, "conn-1");
  EXPECT_EQ(fee->PolicyRevision, 3);
  EXPECT_EQ(fee->CalculationBasis, "before_discounts_after_tax");
  EXPECT_EQ(fee->ApplicationPhase, "after_tax");
  EXPECT_EQ(fee->ApplicationIndex, 1);
  EXPECT_EQ(fee->AmountKind, "percentage");
  EXPECT_EQ(fee->AmountMinor, 0);
  EXPECT_EQ(fee->ValueBasisPoints, 1500);
  EXPECT_FALSE(fee->IncludePreviousFees);
  EXPECT_EQ(fee->TaxBehavior, "none");
  EXPECT_EQ(fee->Role, "provider_commission");
  EXPECT_TRUE(fee->PinnedAllocations.empty());

  // The index follows the largest one used in the commission's phase.
  const std::vector<NamedFeeInput> fees = {FeeOf("a", "after_discounts_after_tax", 1, "fixed", 1),
                                           FeeOf("b", "before_discounts_after_tax", 3, "fixed", 1),
                                           FeeOf("c", "after_discounts_before_tax", 7, "fixed", 1)};
  // The fees at 1 and 3 share the after-tax phase although their bases differ, so the commission
  // gets 4; the 7 belongs to the other phase and does not count.
  EXPECT_EQ(ExternalCommissionFee(Snapshot("after_discounts_after_tax"), fees).value().ApplicationIndex, 4);
  auto before_tax = ExternalCommissionFee(Snapshot("before_discounts_before_tax"), fees).value();
  EXPECT_EQ(before_tax.ApplicationIndex, 8);
  EXPECT_EQ(before_tax.ApplicationPhase, "after_discounts_before_tax");

  // The blank at the end must survive into the fee id: trimming serves only to detect an id that
  // is blank throughout.
  auto blank_end = Snapshot();
  blank_end.SourceConnectionID = "conn-1 ";
  EXPECT_EQ(ExternalCommissionFee(blank_end, {}).value().ID, "provider-commission:conn-1 ");

  // The fee builder has to pass on the snapshot check's own error rather than return a fee.
  auto invalid = Snapshot();
  invalid.Revision = 0;
  auto refused = ExternalCommissionFee(invalid, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid pricing input: invalid external pricing identity or rate");

  // No index follows the largest possible one.
  auto last = FeeOf("z", "after_discounts_after_tax", std::numeric_limits<std::int64_t>::max(), "fixed", 1);
  // The default snapshot puts the commission in the same phase as this fee; in the other phase the
  // fee would be skipped and the call would succeed.
  EXPECT_FALSE(ExternalCommissionFee(Snapshot(), std::vector<NamedFeeInput>{last}).has_value());
}

}  // namespace norva::pricing::external_test
