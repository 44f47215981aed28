/*
 * Turns one order into a priced result in a fixed sequence: check and copy the lines in id order,
 * apply discounts and surcharges, apply named fees, set each line's taxable base, tax it, then
 * form the totals. The steps share one result that each of them extends, so their order matters:
 * later amounts are read from what earlier steps left on the lines. Orders priced with everything
 * included branch off to a separate calculation right after the currency check. The first failure
 * ends the calculation, and no partly filled result is returned.
 */
#include "common/pricing/calculator.h"

#include <algorithm>

#include "common/platform/base/strings.h"
#include "common/pricing/text.h"
#include "common/pricing/arithmetic.h"
#include "common/pricing/included.h"
#include "common/pricing/modifiers.h"
#include "common/pricing/named_fees.h"
#include "common/pricing/taxes.h"

namespace norva::pricing {

namespace calculator_detail {

// An identity made of whitespace alone counts as missing.
bool Blank(std::string_view text) { return Trimmed(text).empty(); }

// ToUpperASCII(TrimSpace(code)) == currency, without building the upper-case copy.
bool SameCurrency(std::string_view code, std::string_view currency) {
  // Only the code is trimmed and folded, so the currency argument must already be trimmed and
  // upper case: " eur" matches "EUR", but nothing matches a lower-case currency.
  code = Trimmed(code);
  if (code.size() != currency.size()) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != currency[i]) return false;
  }
  return true;
}

// modifier_sum is a running sum carried from one modifier of the line to the next. It grows only
// after this modifier's own checks have passed, and passing the 64-bit maximum gives the same
// message as an overflowing product.
Status ValidateModifier(const LineModifierInput& modifier, std::int64_t& modifier_sum) {
  if (Blank(modifier.ModifierGroupID) || Blank(modifier.ModifierOptionID) || Blank(modifier.Name)) {
    return Fail(InvalidInput("line modifier identity is required"));
  }
  if (modifier.Quantity <= 0 || modifier.UnitPriceMinor < 0 || modifier.TotalMinor < 0) {
    return Fail(InvalidInput("line modifier money values must be non-negative"));
  }
  std::int64_t product = 0;
  // The product must be known to fit before it is compared, or a wrapped value could happen to
  // equal the stated total.
  if (__builtin_mul_overflow(modifier.Quantity, modifier.UnitPriceMinor, &product)) {
    return Fail(InvalidInput("line modifier total overflow"));
  }
  if (modifier.TotalMinor != product) return Fail(InvalidInput("line modifier subtotal is inconsistent"));
  NORVA_TRY(modifier_sum, safeAddNonNegative(modifier_sum, modifier.TotalMinor, "line modifier total overflow"));
  return Ok();
}

}  // namespace calculator_detail

namespace calculator_detail {

// Whether validateLine passes, in plain integer steps: the usual case, decided without building a
// status per check.
bool LineIsValid(std::string_view currency, const OrderLineInput& line) {
  // These checks must stay as strict as the step-by-step ones in validateLine: a line accepted
  // here is never looked at there, so a rule added only there would have no effect on it.
  if (Blank(line.ID) || Blank(line.MenuItemID) || Blank(line.CatalogItemID)) return false;
  if (line.Quantity <= 0 || line.UnitPrice < 0 || line.Subtotal < 0) return false;
  std::int64_t modifier_sum = 0;
  for (const LineModifierInput& modifier : line.Modifiers) {
    if (Blank(modifier.ModifierGroupID) || Blank(modifier.ModifierOptionID) || Blank(modifier.Name)) return false;
    if (modifier.Quantity <= 0 || modifier.UnitPriceMinor < 0 || modifier.TotalMinor < 0) return false;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(modifier.Quantity, modifier.UnitPriceMinor, &product)) return false;
    if (product != modifier.TotalMinor) return false;
    if (__builtin_add_overflow(modifier_sum, modifier.TotalMinor, &modifier_sum)) return false;
  }
  // The modifier sum is added once per line and not multiplied by the line quantity: 2 units at
  // 150 with a modifier of 2 × 30 give 300 + 60 = 360.
  std::int64_t units_total = 0, subtotal = 0;
  if (__builtin_mul_overflow(line.Quantity, line.UnitPrice, &units_total)) return false;
  if (__builtin_add_overflow(units_total, modifier_sum, &subtotal) || subtotal != line.Subtotal) return false;
  return SameCurrency(line.CurrencyCode, currency);
}

}  // namespace calculator_detail

Status validateLine(std::string_view currency, const OrderLineInput& line) {
  using calculator_detail::Blank;
  // A line that fails is checked again step by step, for its first failure's own message.
  if (calculator_detail::LineIsValid(currency, line)) return Ok();
  // From here on the order of the checks decides which message a line with several faults gets:
  // identity, money, modifiers in their given order, subtotal, then currency.
  if (Blank(line.ID) || Blank(line.MenuItemID) || Blank(line.CatalogItemID)) {
    return Fail(InvalidInput("order line identity is required"));
  }
  if (line.Quantity <= 0 || line.UnitPrice < 0 || line.Subtotal < 0) {
    return Fail(InvalidInput("order line money values must be non-negative"));
  }
  std::int64_t modifier_sum = 0;
  for (const LineModifierInput& modifier : line.Modifiers) {
    NORVA_TRY_VOID(calculator_detail::ValidateModifier(modifier, modifier_sum));
  }
  std::int64_t units_total = 0;
  if (__builtin_mul_overflow(line.Quantity, line.UnitPrice, &units_total)) {
    return Fail(InvalidInput("line subtotal overflow"));
  }
  NORVA_TRY(std::int64_t subtotal, safeAddNonNegative(units_total, modifier_sum, "line subtotal overflow"));
  if (subtotal != line.Subtotal) return Fail(InvalidInput("order line subtotal is inconsistent"));
  if (!calculator_detail::SameCurrency(line.CurrencyCode, currency)) {
    return Fail(InvalidInput("mixed currencies are not supported in one calculation"));
  }
  return Ok();
}

// The pointers refer to the caller's lines, which must outlive the returned list.
std::vector<const OrderLineInput*> LinesByID(std::span<const OrderLineInput> input) {
  std::vector<const OrderLineInput*> lines;
  lines.reserve(input.size());
  for (const OrderLineInput& line : input) lines.push_back(&line);
  // Lines mostly arrive in id order already (ids grow with time); a sorted list is left as it is.
  const auto by_id = [](const OrderLineInput* a, const OrderLineInput* b) { return a->ID < b->ID; };
  // The sort has to be stable, because the comparison looks at ids alone and lines with equal ids
  // must keep their input order.
  if (!std::is_sorted(lines.begin(), lines.end(), by_id)) std::stable_sort(lines.begin(), lines.end(), by_id);
  return lines;
}

LineBreakdown NewLineBreakdown(const OrderLineInput& line) {
  return LineBreakdown{
      .OrderLineID = line.ID,
      .MenuItemID = line.MenuItemID,
      .CatalogItemID = line.CatalogItemID,
      .Name = line.Name,
      .Quantity = line.Quantity,
      .UnitPriceMinor = line.UnitPrice,
      .Modifiers = line.Modifiers,
      .SubtotalMinor = line.Subtotal,
      .CurrencyCode = line.CurrencyCode,
      .TaxProfileID = line.TaxProfileID ? std::optional<Text>(*line.TaxProfileID) : std::nullopt,
  };
}

Result<CalculationResult> Calculator::Calculate(const CalculationInput& input) const {
  // Normalised once here, in the form that validateLine expects for its currency argument.
  const std::string currency = ToUpperASCII(Trimmed(input.CurrencyCode));
  if (currency.empty()) return Fail(InvalidInput("currency_code is required"));
  if (input.Composition == kCompositionIncludedInPrice) return calculateIncluded(currency, input);
  if (!input.Composition.empty()) return Fail(InvalidInput("unsupported price composition"));

  CalculationResult result;
  result.CalculatorVersion = std::string(kCalculatorVersion);
  result.AllocationVersion = std::string(kAllocationVersion);
  result.RoundingPolicy = std::string(kRoundingPolicy);
  result.CurrencyCode = currency;
  result.Pipeline = {"order_lines_subtotal", "ordered_modifiers_by_application_index", "taxable_base", "taxes",
                     "grand_total"};

  // Every later step visits the lines in ascending id, so allocation ties go to the smaller id.
  const std::vector<const OrderLineInput*> lines = LinesByID(input.Lines);
  // Leaves before any discount, surcharge or fee is read, so faults in those go unreported for an
  // order without lines.
  if (lines.empty()) return result;

  result.Lines.reserve(lines.size());
  for (const OrderLineInput* line : lines) {
    NORVA_TRY_VOID(validateLine(currency, *line));
    NORVA_TRY(result.SubtotalMinor, safeAddNonNegative(result.SubtotalMinor, line->Subtotal, "subtotal overflow"));
    result.Lines.push_back(NewLineBreakdown(*line));
  }
  // Built only after the last line has been added; this function does not add or reorder lines
  // afterwards.
  const LinePositions positions(result.Lines);

  // Room for every breakdown the steps below may add, so none is moved while the result grows.
  result.Discounts.reserve(input.Discounts.size());
  result.Surcharges.reserve(input.Surcharges.size() + input.NamedFees.size());
  result.NamedFees.reserve(input.NamedFees.size());
  NORVA_TRY(std::vector<CalculationModifier> modifiers, buildOrderedModifiers(input.Discounts, input.Surcharges));
  NORVA_TRY_VOID(applyModifiers(result, positions, modifiers));

  // One taxer for the calculation: each profile's rules are sorted once, for the named fees' bases
  // and the tax step alike.
  LineTaxer taxer(input.TaxProfiles, input.TaxRules);
  taxer.Index(result.Lines);
  NORVA_TRY(std::vector<std::int64_t> untaxable,
            applyNamedFees(result, input.NamedFees, input.TaxProfiles, input.TaxRules, taxer));

  // untaxable is read by line position, so its entries must follow the order of result.Lines. A
  // line now at 1000 with 200 untaxable gets a base of 800.
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    LineBreakdown& line = result.Lines[i];
    NORVA_TRY(std::int64_t current, currentLineAmount(line));
    NORVA_TRY(line.TaxableBaseMinor,
              safeSubNonNegative(current, untaxable[i], "taxable base cannot become negative"));
  }

  NORVA_TRY_VOID(applyTaxes(result, taxer));

  // Discounts are taken off before surcharges are added, so discounts above the subtotal are
  // refused even when a surcharge would bring the total back above zero.
  NORVA_TRY(std::int64_t total,
            safeSubNonNegative(result.SubtotalMinor, result.DiscountTotalMinor, "subtotal cannot become negative"));
  NORVA_TRY(total, safeAddNonNegative(total, result.SurchargeTotalMinor, "grand total overflow"));
  // Uses the added tax and not the full tax total, since inclusive tax is already part of the
  // prices and would be charged twice.
  NORVA_TRY(result.GrandTotalMinor, safeAddNonNegative(total, result.TaxAddedTotalMinor, "grand total overflow"));

  // Line totals need not add up to the grand total: a surcharge with no positive line amount to
  // spread over is counted in the order's total but lands on no line.
  for (LineBreakdown& line : result.Lines) {
    NORVA_TRY(std::int64_t current, currentLineAmount(line));
    NORVA_TRY(line.TotalMinor, safeAddNonNegative(current, line.TaxAddedMinor, "line total overflow"));
  }
  return result;
}

}  // namespace norva::pricing
