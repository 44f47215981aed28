/*
 * Builds calculator inputs from a few arguments and checks what comes back. Tests make lines with
 * Line or Amount, wrap them with InputOf, attach taxes through AddProfile and run Price; LineOf,
 * AllocationAmounts and FailsWith then read the outcome. The discount, surcharge and fee builders
 * share one convention: a single value argument lands in the minor-unit amount or in the basis
 * points, depending on the kind.
 */
#pragma once
// Builders of calculator inputs for the pricing tests. Lines carry the currency "EUR", derived
// menu and catalog ids and a subtotal consistent with their quantity, price and modifiers.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/pricing/calculator.h"
#include "common/pricing/types.h"

namespace norva::pricing::testkit {

// The total covers the modifier alone: quantity 2 at 150 gives 300, whatever the quantity of the
// line that carries it.
inline LineModifierInput Modifier(std::string option, std::int64_t quantity, std::int64_t unit_price) {
  return LineModifierInput{.ModifierGroupID = "group",
                           .ModifierOptionID = option,
                           .Name = "option " + option,
                           .Quantity = quantity,
                           .UnitPriceMinor = unit_price,
                           .TotalMinor = quantity * unit_price};
}

// Without a tax profile the line is untaxed. A profile id has an effect only once AddProfile has
// registered the same id.
inline OrderLineInput Line(std::string id, std::int64_t quantity, std::int64_t unit_price,
                           std::optional<std::string> tax_profile = std::nullopt,
                           std::vector<LineModifierInput> modifiers = {}) {
  OrderLineInput line{.ID = id,
                      .MenuItemID = "menu-" + id,
                      .CatalogItemID = "catalog-" + id,
                      .Name = "item " + id,
                      .Quantity = quantity,
                      .UnitPrice = unit_price,
                      .Modifiers = std::move(modifiers),
                      .Subtotal = 0,
                      .CurrencyCode = "EUR",
                      .TaxProfileID = std::move(tax_profile)};
  line.Subtotal = quantity * unit_price;
  // Reads line.Modifiers because the parameter has been moved from. Modifier totals are added
  // once, not per unit: quantity 2 at 500 with a modifier total of 150 gives 1150.
  for (const auto& m : line.Modifiers) line.Subtotal += m.TotalMinor;
  return line;
}

// A line of quantity 1 whose unit price is the amount.
inline OrderLineInput Amount(std::string id, std::int64_t amount, std::optional<std::string> tax_profile = std::nullopt) {
  return Line(std::move(id), 1, amount, std::move(tax_profile));
}

// The kind is copied into the discount, not moved, since it is tested afterwards to pick the
// field. Any kind other than fixed stores the value as basis points, so 1000 then means 10%.
inline OrderDiscount OrderDiscountOf(std::string id, std::int64_t index, std::string kind, std::int64_t value) {
  OrderDiscount d{.ID = id, .OrderID = "order-1", .Scope = "order", .ApplicationIndex = index, .AmountKind = kind};
  (kind == kAmountKindFixed ? d.AmountMinor : d.ValueBasisPoints) = value;
  return d;
}

// Starts from an order discount and narrows it: the scope changes and the line id must match the
// ID of a line in the input.
inline OrderDiscount LineDiscountOf(std::string id, std::string line_id, std::int64_t index, std::string kind,
                                    std::int64_t value) {
  OrderDiscount d = OrderDiscountOf(std::move(id), index, std::move(kind), value);
  d.Scope = "line";
  d.OrderLineID = std::move(line_id);
  return d;
}

// Fixes everything but the id, index and amount: an ordered, manual service charge with the fee
// tax behavior "none". Tests that need another variant change the returned value.
inline OrderSurcharge SurchargeOf(std::string id, std::int64_t index, std::string kind, std::int64_t value) {
  OrderSurcharge s{.ID = id,
                   .OrderID = "order-1",
                   .Kind = "service_charge",
                   .ApplicationIndex = index,
                   .AmountKind = kind,
                   .CalculationMode = "ordered",
                   .FeeTaxBehavior = "none",
                   .SourceKind = "manual"};
  (kind == kAmountKindFixed ? s.AmountMinor : s.ValueBasisPoints) = value;
  return s;
}

// The rate is in basis points, so 2000 is 20%. Compound matters only when a rule with an earlier
// place in the order adds an exclusive tax, so set the priorities along with it.
inline TaxRule PercentRule(std::string id, std::string mode, std::int64_t rate, std::int64_t priority = 1,
                           bool compound = false) {
  return TaxRule{.ID = id,
                 .TaxProfileID = "vat",
                 .Name = "tax " + id,
                 .Kind = "percentage",
                 .Mode = mode,
                 .RateBasisPoints = rate,
                 .Compound = compound,
                 .Priority = priority,
                 .Active = true};
}

// The amount is charged per unit: 30 on a line of quantity 2 gives 60. Compound is not set here
// and keeps the default of TaxRule.
inline TaxRule FixedRule(std::string id, std::string mode, std::int64_t amount, std::int64_t priority = 1) {
  return TaxRule{.ID = id,
                 .TaxProfileID = "vat",
                 .Name = "tax " + id,
                 .Kind = "fixed",
                 .Mode = mode,
                 .AmountMinor = amount,
                 .Priority = priority,
                 .Active = true};
}

// The id is the key of both maps, and the tax step finds rules by that key, not by their
// TaxProfileID; the builders' fixed "vat" therefore does not tie them to one profile. Adding the
// same id again replaces the profile and its rules. An inactive or exempt profile keeps its rules
// listed, but they are not applied.
inline void AddProfile(CalculationInput& input, const std::string& id, std::vector<TaxRule> rules,
                       bool active = true, bool exempt = false) {
  input.TaxProfiles[id] = TaxProfile{.ID = id, .Name = "profile " + id, .TaxExempt = exempt, .Active = active};
  input.TaxRules[id] = std::move(rules);
}

inline NamedFeeInput FeeOf(std::string id, std::string basis, std::int64_t index, std::string kind, std::int64_t value,
                           std::string role = "", std::string tax_behavior = "none") {
  // The phase follows from the basis, so the two cannot disagree: the two after-tax bases give the
  // after-tax phase, and any other text falls to the phase before tax.
  bool after_tax = basis == kBasisBeforeDiscountsAfterTax || basis == kBasisAfterDiscountsAfterTax;
  NamedFeeInput fee{.ID = id,
                    .PricingPolicyID = "policy-" + id,
                    .SourceKind = "policy",
                    .SourceID = "source-" + id,
                    .PolicyRevision = 1,
                    .CalculationBasis = basis,
                    .ApplicationPhase = std::string(after_tax ? kPhaseAfterTax : kPhaseAfterDiscountsBeforeTax),
                    .ApplicationIndex = index,
                    .AmountKind = kind,
                    .TaxBehavior = tax_behavior,
                    .Role = role};
  (kind == kAmountKindFixed ? fee.AmountMinor : fee.ValueBasisPoints) = value;
  return fee;
}

// Starts without tax profiles, so a line that names one bears no tax until AddProfile is called.
inline CalculationInput InputOf(std::vector<OrderLineInput> lines) {
  CalculationInput input;
  input.CurrencyCode = "EUR";
  input.Lines = std::move(lines);
  return input;
}

inline CalculationInput IncludedInputOf(std::vector<OrderLineInput> lines) {
  CalculationInput input = InputOf(std::move(lines));
  input.Composition = std::string(kCompositionIncludedInPrice);
  return input;
}

// Each call uses a fresh Calculator, so no calculator state carries over between calculations in a
// test.
inline Result<CalculationResult> Price(const CalculationInput& input) { return Calculator{}.Calculate(input); }

// The line of the result with that id.
inline const LineBreakdown& LineOf(const CalculationResult& result, const std::string& id) {
  // Returns a reference into the result, which must outlive its use: keep the result in a variable
  // and don't pass a temporary.
  for (const auto& line : result.Lines) {
    if (line.OrderLineID == id) return line;
  }
  // ADD_FAILURE marks the test failed but does not stop it, so a valid object still has to be
  // returned; being static, kNone outlives the call.
  ADD_FAILURE() << "no line " << id;
  static const LineBreakdown kNone;
  return kNone;
}

// Keeps the stored order, so a test can compare a whole split, remainders included, with one list.
inline std::vector<std::int64_t> AllocationAmounts(const std::vector<ModifierAllocation>& allocations) {
  std::vector<std::int64_t> out;
  for (const auto& a : allocations) out.push_back(a.AmountMinor);
  return out;
}

// "invalid pricing input: <detail>" and the kind.
inline ::testing::AssertionResult FailsWith(const Result<CalculationResult>& result, const std::string& detail) {
  // Success is ruled out first because the lines below read the error.
  if (result) return ::testing::AssertionFailure() << "calculation succeeded";
  const std::string expected = "invalid pricing input: " + detail;
  if (result.error().message() != expected) {
    return ::testing::AssertionFailure() << "message \"" << result.error().message() << "\", expected \"" << expected
                                         << "\"";
  }
  // The kind is checked apart from the text, since an error could carry the right message without
  // being of that kind.
  if (!Is(result.error(), kErrInvalidPricingInput)) return ::testing::AssertionFailure() << "kind missing";
  return ::testing::AssertionSuccess();
}

}  // namespace norva::pricing::testkit
