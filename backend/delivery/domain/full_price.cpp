/*
 * Builds the price JSON of an order from its pricing result, with lines named by their external
 * ids. It first indexes the calculation by order line id, then walks discounts and surcharges,
 * adding their allocations up per line, then lists the taxes. Just before a line is written, those
 * sums must equal the totals the calculation gives for it. The lookup maps hold views and pointers
 * into the arguments, which must stay unchanged during the call.
 */
#include "backend/delivery/domain/full_price.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"

namespace norva::delivery {

namespace full_price {

// The shares of one order line, added up from the allocations of the discounts and surcharges.
// They start at zero, so a line without allocations must have zero totals in the calculation too.
struct LineSums {
  std::int64_t LineDiscount = 0;
  std::int64_t OrderDiscount = 0;
  std::int64_t Fee = 0;
};

// An absent text becomes a JSON null, so the member is still written.
json::Json OptionalText(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace full_price

Result<std::string> FullProjectionPrice(const order::Order& order, const std::string& currency,
                                        const std::vector<std::string>& external_line_ids,
                                        const pricing::CalculationResult& calc) {
  const auto invalid = [] { return Fail(domainerror::kErrInvalidDomainOperation); };
  if (currency.empty() || external_line_ids.empty() || calc.CurrencyCode != currency) return invalid();
  // Equal sizes keep external_line_ids[i] in range for the loops over the order lines. As an empty
  // id list is refused above, an order without lines is refused too.
  if (external_line_ids.size() != calc.Lines.size() || external_line_ids.size() != order.Lines.size()) {
    return invalid();
  }
  std::unordered_map<std::string_view, const pricing::LineBreakdown*> breakdowns;
  for (const pricing::LineBreakdown& b : calc.Lines) {
    // emplace reports false for an id already present, so a calculation that lists a line twice is
    // refused instead of one breakdown hiding the other.
    if (!breakdowns.emplace(b.OrderLineID.view(), &b).second) return invalid();
  }
  std::unordered_map<std::string_view, std::string_view> external;
  std::unordered_map<std::string_view, full_price::LineSums> sums;
  for (std::size_t i = 0; i < order.Lines.size(); ++i) {
    external.emplace(order.Lines[i].ID, external_line_ids[i]);
    sums.emplace(order.Lines[i].ID, full_price::LineSums{});
  }

  json::Json discounts = json::Json::array();
  for (const pricing::DiscountBreakdown& d : calc.Discounts) {
    if (d.DiscountID.empty() || d.AmountMinor < 0) return invalid();
    // An order discount of 100 allocated as 60 and 40 adds those amounts to the OrderDiscount of
    // its two lines. An allocation to a line the order doesn't have is refused.
    for (const pricing::ModifierAllocation& a : d.Allocations) {
      auto it = sums.find(a.OrderLineID.view());
      if (it == sums.end() || a.AmountMinor < 0) return invalid();
      if (d.Scope == pricing::kDiscountScopeLine) {
        it->second.LineDiscount += a.AmountMinor;
      } else if (d.Scope == pricing::kDiscountScopeOrder) {
        it->second.OrderDiscount += a.AmountMinor;
      } else {
        return invalid();
      }
    }
    discounts.push_back({{"component_id", d.DiscountID.str()},
                         {"policy_id", full_price::OptionalText(d.PricingPolicyID)},
                         {"policy_revision", nullptr},
                         {"amount_minor", d.AmountMinor}});
  }

  // Surcharges carry no policy revision that is used here; it is looked up among the named fees by
  // the surcharge id.
  std::unordered_map<std::string_view, std::int64_t> named_revisions;
  for (const pricing::NamedFeeBreakdown& f : calc.NamedFees) named_revisions[f.ID] = f.PolicyRevision;

  json::Json fees = json::Json::array();
  for (const pricing::SurchargeBreakdown& s : calc.Surcharges) {
    if (s.SurchargeID.empty() || s.AmountMinor < 0) return invalid();
    for (const pricing::ModifierAllocation& a : s.Allocations) {
      auto it = sums.find(a.OrderLineID.view());
      if (it == sums.end() || a.AmountMinor < 0) return invalid();
      it->second.Fee += a.AmountMinor;
    }
    auto revision = named_revisions.find(s.SurchargeID);
    json::Json policy_revision = nullptr;
    // A surcharge without a named fee, or with a revision of 0 or less, is written with a null
    // revision.
    if (revision != named_revisions.end() && revision->second > 0) policy_revision = revision->second;
    fees.push_back({{"component_id", s.SurchargeID},
                    {"policy_id", full_price::OptionalText(s.PricingPolicyID)},
                    {"policy_revision", policy_revision},
                    {"amount_minor", s.AmountMinor}});
  }

  json::Json taxes = json::Json::array();
  for (const pricing::TaxComponentBreakdown& t : calc.Taxes) {
    auto it = external.find(t.OrderLineID.view());
    if (it == external.end() || t.TaxRuleID.empty() || t.TaxAmountMinor < 0 || t.TaxableBaseMinor < 0) {
      return invalid();
    }
    // Inclusive taxes are not listed as components. The skip comes after the checks, so a
    // malformed inclusive tax still refuses the whole price.
    if (t.Mode == pricing::kTaxModeInclusive) continue;
    const std::string x(it->second);
    // The external line id is part of the component id because one rule can tax several lines:
    // rule "r" on lines "a" and "b" gives "r:a" and "r:b".
    taxes.push_back({{"component_id", t.TaxRuleID.str() + ":" + x},
                     {"external_line_id", x},
                     {"tax_rule_id", t.TaxRuleID.str()},
                     {"rate_basis_points", t.RateBasisPoints},
                     {"taxable_base_minor", t.TaxableBaseMinor},
                     {"amount_minor", t.TaxAmountMinor}});
  }

  json::Json lines = json::Json::array();
  for (std::size_t i = 0; i < order.Lines.size(); ++i) {
    const order::OrderLine& line = order.Lines[i];
    auto it = breakdowns.find(line.ID);
    if (it == breakdowns.end()) return invalid();
    const pricing::LineBreakdown& b = *it->second;
    const full_price::LineSums& s = sums.at(line.ID);
    // Ties the components to the line totals. With a line share of 30 and an order share of 20,
    // DiscountTotalMinor must be 50; otherwise the blocks of the document would contradict each
    // other.
    if (b.Quantity != line.Quantity || b.MenuItemID != line.MenuItemID ||
        b.DiscountTotalMinor != s.LineDiscount + s.OrderDiscount || b.SurchargeTotalMinor != s.Fee) {
      return invalid();
    }
    json::Json modifiers = json::Json::array();
    // Modifiers come from the order, while the line amounts below come from the calculation.
    for (const order::LineModifier& m : line.Modifiers) {
      modifiers.push_back({{"modifier_group_id", m.ModifierGroupID},
                           {"modifier_option_id", m.ModifierOptionID},
                           {"quantity", m.Quantity},
                           {"unit_price_minor", m.UnitPrice}});
    }
    lines.push_back({{"external_line_id", external_line_ids[i]},
                     {"quantity", b.Quantity},
                     {"unit_price_minor", b.UnitPriceMinor},
                     {"subtotal_minor", b.SubtotalMinor},
                     {"line_discount_minor", s.LineDiscount},
                     {"order_discount_minor", s.OrderDiscount},
                     {"fee_minor", s.Fee},
                     {"tax_minor", b.TaxAddedMinor},
                     {"total_minor", b.TotalMinor},
                     {"modifier_prices", std::move(modifiers)}});
  }

  json::Json out = json::Json::object();
  out["currency"] = calc.CurrencyCode;
  out["subtotal_minor"] = calc.SubtotalMinor;
  out["discount_minor"] = calc.DiscountTotalMinor;
  out["fee_minor"] = calc.SurchargeTotalMinor;
  out["tax_minor"] = calc.TaxAddedTotalMinor;
  out["total_minor"] = calc.GrandTotalMinor;
  out["lines"] = std::move(lines);
  out["discounts"] = std::move(discounts);
  out["fees"] = std::move(fees);
  out["taxes"] = std::move(taxes);
  return json::Dump(out);
}

}  // namespace norva::delivery
