/*
 * Pins the JSON form of the pricing records, which stored data and API answers depend on. Two
 * tests price a small order and check the encoded result, one without extraction and one with
 * prices that include tax and commission. The other two decode and encode stored records and
 * master data, covering exact integers, refused input and missing keys. Whole-text comparisons
 * also fix key order, so moving an entry in codec.h can fail them although the values are
 * unchanged.
 */
#include "common/pricing/codec.h"

#include <gtest/gtest.h>

#include "common/platform/json/codec.h"
#include "common/pricing/external.h"
#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::codec_test {

using namespace testkit;

// The input has one line with no tax profile, discount or fee, so the result shows the smallest
// key set: no composition, no net_after_extraction_minor, and no tax_profile_id on the line.
TEST(PricingJson, ExclusiveResultCarriesEmptyListsAndOmitsIncludedMembers) {
  auto input = InputOf({Amount("a", 1000)});
  input.Lines[0].Name = "Борщ";
  auto result = Price(input).value();
  EXPECT_EQ(json::EncodeText(result),
            R"({"calculator_version":"norva_pricing.v2","allocation_version":"largest_remainder_line_id.v1",)"
            R"("currency_code":"EUR","subtotal_minor":1000,"discount_total_minor":0,"surcharge_total_minor":0,)"
            R"("tax_total_minor":0,"tax_added_total_minor":0,"grand_total_minor":1000,)"
            R"("lines":[{"order_line_id":"a","menu_item_id":"menu-a","catalog_item_id":"catalog-a","name":"Борщ",)"
            R"("quantity":1,"unit_price_minor":1000,"subtotal_minor":1000,"discount_total_minor":0,)"
            R"("surcharge_total_minor":0,"taxable_base_minor":1000,"tax_total_minor":0,"tax_added_minor":0,)"
            R"("total_minor":1000,"currency_code":"EUR"}],"discounts":[],"surcharges":[],"taxes":[],)"
            R"("rounding_policy":"integer_half_up_minor_units_v1","pipeline":["order_lines_subtotal",)"
            R"("ordered_modifiers_by_application_index","taxable_base","taxes","grand_total"]})");
}

// One 1000 line passes through an inclusive tax and a commission, so the flagged members that the
// exclusive result omits now get values.
TEST(PricingJson, IncludedResultMembers) {
  auto input = IncludedInputOf({Amount("a", 1000, "vat")});
  // 2000 basis points is 20%; "inclusive" means the tax is contained in the 1000 and not added on
  // top.
  AddProfile(input, "vat", {PercentRule("r", "inclusive", 2000)});
  ExternalPricingSnapshot snapshot{.SourceConnectionID = "conn",
                                   .Revision = 1,
                                   .CommissionBasisPoints = 1000,
                                   .CommissionCalculationBasis = "after_discounts_after_tax",
                                   .ExtractionOrder = CanonicalExtractionOrder()};
  // The commission enters pricing as a named fee built from the snapshot, which is why it shows up
  // below under named_fees with a role.
  input.NamedFees = {ExternalCommissionFee(snapshot, {}).value()};
  auto encoded = json::Encode(Price(input).value());
  EXPECT_EQ(encoded["composition"], "included_in_price");
  EXPECT_EQ(encoded["extraction_order"].size(), 4u);
  // 1000 basis points of the 1000 basis: 1000 * 1000 / 10000 = 100.
  EXPECT_EQ(encoded["provider_commission_total_minor"], 100);
  // 1000 less the 200 tax less the 100 commission leaves 700.
  EXPECT_EQ(encoded["net_after_extraction_minor"], 700);
  EXPECT_FALSE(encoded.contains("included_fee_total_minor"));  // zero
  EXPECT_FALSE(encoded.contains("extracted_surcharges"));      // none extracted
  EXPECT_EQ(encoded["surcharges"], json::OrderedJson::array());
  EXPECT_EQ(encoded["lines"][0]["tax_profile_id"], "vat");
  EXPECT_EQ(encoded["lines"][0]["provider_commission_minor"], 100);
  const auto& fee = encoded["named_fees"][0];
  EXPECT_EQ(fee["fee_role"], "provider_commission");
  EXPECT_EQ(fee["extracted"], true);
  // With the basis "after_discounts_after_tax", the commission is taken on the full 1000, not on
  // the 800 left after tax.
  EXPECT_EQ(fee["basis_minor"], 1000);
  EXPECT_FALSE(fee.contains("reason"));
  EXPECT_EQ(fee["allocations"][0].dump(), R"({"order_line_id":"a","basis_minor":1000,"amount_minor":100})");
  // The tax is 20% of the 1000 itself, 200, not the 167 that dividing the price by 1.2 would give.
  // dump() keeps the table's key order, so this checks the order too.
  EXPECT_EQ(encoded["taxes"][0].dump(),
            R"({"order_line_id":"a","tax_profile_id":"vat","tax_rule_id":"r","name":"tax r","kind":"percentage",)"
            R"("mode":"inclusive","rate_basis_points":2000,"taxable_base_minor":1000,"tax_amount_minor":200,)"
            R"("compound":false,"priority":1})");
}

// Stored text must come back unchanged after decoding and encoding, since snapshots and pins are
// read again later.
TEST(PricingJson, StoredRecordsRoundTripWithExactIntegers) {
  // 9223372036854775807 is the largest int64; passing it through a double would round it to
  // 9223372036854775808. The time ends in .5 to check that fractions of a second survive without
  // padding.
  auto discount = json::DecodeText<OrderDiscount>(
      R"({"id":"d","order_id":"o","scope":"order","application_index":2,"amount_kind":"percentage",)"
      R"("value_basis_points":1500,"pinned_allocations":[{"order_line_id":"a","line_subtotal_minor":9223372036854775807,)"
      R"("amount_minor":100}],"created_at":"2026-12-15T03:17:27.5Z"})");
  // ASSERT ends the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(discount) << discount.error().message();
  EXPECT_EQ(discount->PinnedAllocations[0].LineSubtotalMinor, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(discount->OrderLineID.has_value());
  EXPECT_EQ(json::EncodeText(*discount),
            R"({"id":"d","order_id":"o","scope":"order","application_index":2,"amount_kind":"percentage",)"
            R"("value_basis_points":1500,"pinned_allocations":[{"order_line_id":"a","line_subtotal_minor":9223372036854775807,)"
            R"("amount_minor":100}],"created_at":"2026-12-15T03:17:27.5Z"})");

  // An optional text that is present but empty is written; an absent one is left out.
  discount->Reason = "";
  EXPECT_NE(json::EncodeText(*discount).find(R"("reason":"")"), std::string::npos);

  // In turn: a fraction for an integer, a number given as text, a key the table lacks, and the
  // int64 maximum plus one. Each must fail instead of being rounded, converted, ignored or
  // wrapped.
  for (const char* bad : {R"({"amount_minor":1.5})", R"({"application_index":"2"})", R"({"unknown":1})",
                          R"({"amount_minor":9223372036854775808})"}) {
    EXPECT_FALSE(json::DecodeText<OrderDiscount>(bad).has_value()) << bad;
  }

  OrderSurcharge surcharge = SurchargeOf("s", 1, "fixed", 250);
  auto text = json::EncodeText(surcharge);
  // Shows what unflagged defaults look like: policy_revision 0, an empty source_id and the epoch
  // time are written, while the empty calculation_basis and application_phase are not.
  EXPECT_EQ(text,
            R"({"id":"s","order_id":"order-1","kind":"service_charge","application_index":1,"amount_kind":"fixed",)"
            R"("amount_minor":250,"calculation_mode":"ordered","include_previous_fees":false,"fee_tax_behavior":"none",)"
            R"("policy_revision":0,"source_kind":"manual","source_id":"","created_at":"1970-01-01T00:00:00Z"})");
  // Compares whole structs, so a member that the table fails to restore shows up here if its value
  // is not the default.
  EXPECT_EQ(json::DecodeText<OrderSurcharge>(text).value(), surcharge);

  ExternalPricingSnapshot snapshot{.SourceConnectionID = "conn",
                                   .Revision = 4,
                                   .CommissionBasisPoints = 1200,
                                   .CommissionCalculationBasis = "after_discounts_before_tax",
                                   .ExtractionOrder = CanonicalExtractionOrder()};
  text = json::EncodeText(snapshot);
  // The array must keep the sequence given by CanonicalExtractionOrder; a reordering would change
  // the meaning of the stored snapshot.
  EXPECT_EQ(text, R"({"source_connection_id":"conn","revision":4,"commission_basis_points":1200,)"
                  R"("commission_calculation_basis":"after_discounts_before_tax",)"
                  R"("extraction_order":["tax","commission","discounts_surcharges","named_fees"]})");
  EXPECT_EQ(json::DecodeText<ExternalPricingSnapshot>(text).value(), snapshot);

  // A fixed fee of 0 is written without amount_minor, so the text alone shows "fixed" and no
  // amount.
  auto fee = FeeOf("f", "after_discounts_before_tax", 1, "fixed", 0);
  EXPECT_EQ(json::EncodeText(fee),
            R"({"id":"f","pricing_policy_id":"policy-f","source_kind":"policy","source_id":"source-f",)"
            R"("policy_revision":1,"calculation_basis":"after_discounts_before_tax",)"
            R"("application_phase":"after_discounts_before_tax","application_index":1,"amount_kind":"fixed",)"
            R"("include_previous_fees":false,"fee_tax_behavior":"none"})");
}

// Master data may lack keys, so these cases check both what decoding tolerates and what encoding
// leaves out.
TEST(PricingJson, MasterDataRecords) {
  auto rule = json::DecodeText<TaxRule>(
      R"({"id":"r","tax_profile_id":"vat","name":"VAT","kind":"percentage","mode":"exclusive",)"
      R"("rate_basis_points":2000,"compound":false,"priority":1,"active":true,)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z"})");
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->RateBasisPoints, 2000);
  EXPECT_TRUE(rule->CalculationMoment.empty());
  // The key was absent from the input and must not appear as "" after encoding.
  EXPECT_EQ(json::Encode(*rule).count("calculation_moment"), 0u);

  // Only some members are set; flagged ones left at their defaults must vanish, while the
  // unflagged manual must still be written as false.
  PricingPolicy policy{.ID = "p", .Kind = "discount", .Scope = "order", .AmountKind = "fixed", .AmountMinor = 100};
  auto encoded = json::Encode(policy);
  EXPECT_FALSE(encoded.contains("requires_permission"));
  EXPECT_FALSE(encoded.contains("value_basis_points"));
  EXPECT_EQ(encoded["manual"], false);
  // Name, restaurant_id and both times are missing although their entries have no flag: the flag
  // affects writing only, and decoding does not require the key.
  EXPECT_TRUE(json::DecodeText<ServiceChargeRule>(R"({"id":"sc","kind":"service_charge","amount_kind":"percentage",)"
                                            R"("value_basis_points":1000,"active":true})")
                  .has_value());
  EXPECT_TRUE(json::DecodeText<TaxProfile>(R"({"id":"vat","name":"VAT","tax_exempt":false,"active":true})").has_value());
}

}  // namespace norva::pricing::codec_test
