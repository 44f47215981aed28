/*
 * Checks a basket and its declared price, sets a local price against the declared one, and
 * fingerprints the outcome. ValidateBasket runs ValidateBasketLines before it pairs declared lines
 * with basket lines, because the pairing relies on unique line ids. Both checks stop at the first
 * broken rule and report it through one shared helper. ComparePrices and ComparisonHash run no
 * checks of their own: a missing declared line counts as zero, and the hash covers the comparison
 * as handed in, apart from its own hash field.
 */
#include "backend/delivery/domain/basket.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"

namespace norva::delivery {

namespace basket {

std::unexpected<Error> Refuse(std::string_view detail) {
  return Fail(domainerror::kErrInvalidDomainOperation, "delivery basket " + std::string(detail));
}

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (bits 10xxxxxx), so the two bytes C3 A9
  // of "é" add one.
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

// Tests the form alone: "ABC" passes whether or not such a currency exists, and "usd" fails for
// its case.
bool IsCurrencyCode(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The record the comparison hash is taken over, keys in this order.
struct HashedComparison {
  PriceComparison Comparison;
  std::int64_t SettingsRevision = 0;
  std::int64_t MenuRevision = 0;
};
// The hash is taken over this encoding, so renaming a key or reordering the fields changes the
// hash of an unchanged comparison.
NORVA_JSON_RECORD(HashedComparison, (Comparison, "comparison"), (SettingsRevision, "settings_revision"),
                  (MenuRevision, "menu_revision"));

}  // namespace basket

Status ValidateBasketLines(const std::vector<BasketLine>& lines) {
  if (lines.empty() || lines.size() > kMaxBasketLines) return basket::Refuse("requires 1..100 lines");
  std::unordered_set<std::string_view> seen;
  for (const BasketLine& line : lines) {
    // Trimming serves the blank tests only. Ids are compared as given, so "1" and "1 " are two
    // distinct lines.
    const bool valid = !TrimSpace(line.ExternalLineID).empty() &&
                       basket::CodePoints(line.ExternalLineID) <= kMaxExternalLineIDCodePoints &&
                       seen.insert(line.ExternalLineID).second && !TrimSpace(line.MenuItemID).empty() &&
                       line.Quantity >= 1 && line.Quantity <= 1000000 &&
                       line.Modifiers.size() <= kMaxBasketLineModifiers;
    if (!valid) return basket::Refuse("line is invalid");
    for (const SelectedModifier& m : line.Modifiers) {
      if (m.ModifierGroupID.empty() || m.ModifierOptionID.empty() || m.Quantity < 1 || m.Quantity > 1000) {
        return basket::Refuse("modifier is invalid");
      }
    }
  }
  return Ok();
}

Status ValidateBasket(const std::vector<BasketLine>& lines, const Price& declared) {
  // Tested ahead of the currency, so an empty or oversized basket is reported as such even when
  // the currency is bad too.
  if (lines.empty() || lines.size() > kMaxBasketLines) return basket::Refuse("requires 1..100 lines");
  if (!basket::IsCurrencyCode(declared.Currency)) return basket::Refuse("declared currency is invalid");
  NORVA_TRY_VOID(ValidateBasketLines(lines));
  // Equal counts, together with the known-id and no-repeat tests below, make the pairing one to
  // one. For basket lines a and b, a declared a, a fails on the second a, so b cannot go unpriced.
  if (declared.Lines.size() != lines.size()) return basket::Refuse("declared price lines do not match basket");

  std::unordered_map<std::string_view, const BasketLine*> by_id;
  for (const BasketLine& line : lines) by_id.emplace(line.ExternalLineID, &line);
  std::unordered_set<std::string_view> named;
  for (const LinePrice& price : declared.Lines) {
    auto it = by_id.find(price.ExternalLineID);
    if (it == by_id.end() || !named.insert(price.ExternalLineID).second) {
      return basket::Refuse("declared line price is invalid");
    }
    const BasketLine& line = *it->second;
    if (price.Quantity != line.Quantity || price.UnitPriceMinor < 0 || price.SubtotalMinor < 0 ||
        price.ModifierPrices.size() != line.Modifiers.size()) {
      return basket::Refuse("declared line price is invalid");
    }
    // A line may hold the same group and option more than once, so each basket modifier is ticked
    // off when a declared one claims it. With the equal counts above, a full pass leaves none
    // unclaimed.
    std::vector<bool> consumed(line.Modifiers.size(), false);
    for (const ModifierPrice& mp : price.ModifierPrices) {
      bool matched = false;
      for (std::size_t i = 0; i < line.Modifiers.size(); ++i) {
        const SelectedModifier& m = line.Modifiers[i];
        if (consumed[i] || m.ModifierGroupID != mp.ModifierGroupID || m.ModifierOptionID != mp.ModifierOptionID) {
          continue;
        }
        // The first unclaimed entry of the same group and option decides. With basket quantities 1
        // then 2 for one option, the declared entries must also come as 1 then 2.
        if (mp.UnitPriceMinor < 0 || mp.Quantity != m.Quantity) break;
        consumed[i] = true;
        matched = true;
        break;
      }
      if (!matched) return basket::Refuse("declared modifier price is invalid");
    }
  }
  for (std::int64_t amount :
       {declared.SubtotalMinor, declared.DiscountMinor, declared.FeeMinor, declared.TaxMinor, declared.TotalMinor}) {
    if (amount < 0 || amount > kMaxDeclaredAmount) return basket::Refuse("declared amount is out of range");
  }
  return Ok();
}

std::vector<PriceDifference> ComparePrices(const Price& local, const Price& declared) {
  std::vector<PriceDifference> out;
  // Pointers to members let one loop compare the order-level amounts. The table's order is the
  // order of the differences, and so affects the hash of a comparison that holds them.
  const struct {
    const char* field;
    std::int64_t Price::*member;
  } amounts[] = {{"subtotal_minor", &Price::SubtotalMinor},
                 {"discount_minor", &Price::DiscountMinor},
                 {"fee_minor", &Price::FeeMinor},
                 {"tax_minor", &Price::TaxMinor},
                 {"total_minor", &Price::TotalMinor}};
  for (const auto& a : amounts) {
    if (local.*(a.member) != declared.*(a.member)) {
      out.push_back({.Field = a.field, .NorvaMinor = local.*(a.member), .ExternalMinor = declared.*(a.member)});
    }
  }
  std::unordered_map<std::string_view, const LinePrice*> declared_lines;
  for (const LinePrice& line : declared.Lines) declared_lines[line.ExternalLineID] = &line;  // the last one counts
  // Stands in for a local line that was not declared. A local unit price of 500 is then reported
  // as 500 against 0, while a local price of 0 yields no difference. It is static so that the
  // reference taken below stays valid.
  static const LinePrice kZeroLine{};
  for (const LinePrice& line : local.Lines) {
    auto it = declared_lines.find(line.ExternalLineID);
    const LinePrice& other = it == declared_lines.end() ? kZeroLine : *it->second;
    if (line.UnitPriceMinor != other.UnitPriceMinor) {
      out.push_back({.Field = "line.unit_price_minor",
                     .ExternalLineID = line.ExternalLineID,
                     .NorvaMinor = line.UnitPriceMinor,
                     .ExternalMinor = other.UnitPriceMinor});
    }
    if (line.SubtotalMinor != other.SubtotalMinor) {
      out.push_back({.Field = "line.subtotal_minor",
                     .ExternalLineID = line.ExternalLineID,
                     .NorvaMinor = line.SubtotalMinor,
                     .ExternalMinor = other.SubtotalMinor});
    }
    // Keyed by group and option joined with a slash; the same key ends the difference's field
    // name, as in "modifier.unit_price_minor:g1/o2". When a pair repeats, the last declared price
    // is the one compared.
    std::unordered_map<std::string, std::int64_t> declared_modifiers;
    for (const ModifierPrice& m : other.ModifierPrices) {
      declared_modifiers[m.ModifierGroupID + "/" + m.ModifierOptionID] = m.UnitPriceMinor;
    }
    for (const ModifierPrice& m : line.ModifierPrices) {
      const std::string key = m.ModifierGroupID + "/" + m.ModifierOptionID;
      auto found = declared_modifiers.find(key);
      const std::int64_t external = found == declared_modifiers.end() ? 0 : found->second;
      if (m.UnitPriceMinor != external) {
        out.push_back({.Field = "modifier.unit_price_minor:" + key,
                       .ExternalLineID = line.ExternalLineID,
                       .NorvaMinor = m.UnitPriceMinor,
                       .ExternalMinor = external});
      }
    }
  }
  return out;
}

Result<std::string> ComparisonHash(std::int64_t settings_revision, std::int64_t menu_revision,
                                   const PriceComparison& comparison) {
  basket::HashedComparison hashed{
      .Comparison = comparison, .SettingsRevision = settings_revision, .MenuRevision = menu_revision};
  // The hash cannot cover itself. Clearing the field in this copy gives the same result whether or
  // not the caller's comparison already carries a hash, and leaves the caller's object untouched.
  hashed.Comparison.Hash.clear();
  return cryptotext::SHA256Hex(json::EncodeScriptSafeText(hashed));
}

}  // namespace norva::delivery
