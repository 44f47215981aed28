#pragma once
// A provider's basket and declared price, the checks of both, the line-by-line comparison of a local
// price with the declared one and the hash that ties an operator's approval to exactly the comparison
// shown. Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

// The most lines of a basket and the most modifiers of one line.
inline constexpr std::size_t kMaxBasketLines = 100;
inline constexpr std::size_t kMaxBasketLineModifiers = 50;
// The longest external line id, in code points.
inline constexpr std::size_t kMaxExternalLineIDCodePoints = 200;
// The largest order-level declared amount (2^53 - 1).
inline constexpr std::int64_t kMaxDeclaredAmount = 9007199254740991;

struct SelectedModifier {
  std::string ModifierGroupID;
  std::string ModifierOptionID;
  std::int64_t Quantity = 0;

  bool operator==(const SelectedModifier&) const = default;
};
NORVA_JSON_RECORD(SelectedModifier, (ModifierGroupID, "modifier_group_id"), (ModifierOptionID, "modifier_option_id"),
                  (Quantity, "quantity"));

struct BasketLine {
  std::string ExternalLineID;
  std::string MenuItemID;
  std::int64_t Quantity = 0;
  std::vector<SelectedModifier> Modifiers;

  bool operator==(const BasketLine&) const = default;
};
NORVA_JSON_RECORD(BasketLine, (ExternalLineID, "external_line_id"), (MenuItemID, "menu_item_id"),
                  (Quantity, "quantity"), (Modifiers, "modifiers"));

struct ModifierPrice {
  std::string ModifierGroupID;
  std::string ModifierOptionID;
  std::int64_t Quantity = 0;
  std::int64_t UnitPriceMinor = 0;

  bool operator==(const ModifierPrice&) const = default;
};
NORVA_JSON_RECORD(ModifierPrice, (ModifierGroupID, "modifier_group_id"), (ModifierOptionID, "modifier_option_id"),
                  (Quantity, "quantity"), (UnitPriceMinor, "unit_price_minor"));

struct LinePrice {
  std::string ExternalLineID;
  std::int64_t Quantity = 0;
  std::int64_t UnitPriceMinor = 0;
  std::int64_t SubtotalMinor = 0;
  std::vector<ModifierPrice> ModifierPrices;

  bool operator==(const LinePrice&) const = default;
};
NORVA_JSON_RECORD(LinePrice, (ExternalLineID, "external_line_id"), (Quantity, "quantity"),
                  (UnitPriceMinor, "unit_price_minor"), (SubtotalMinor, "subtotal_minor"),
                  (ModifierPrices, "modifier_prices"));

struct Price {
  std::string Currency;
  std::int64_t SubtotalMinor = 0;
  std::int64_t DiscountMinor = 0;
  std::int64_t FeeMinor = 0;
  std::int64_t TaxMinor = 0;
  std::int64_t TotalMinor = 0;
  std::vector<LinePrice> Lines;

  bool operator==(const Price&) const = default;
};
NORVA_JSON_RECORD(Price, (Currency, "currency"), (SubtotalMinor, "subtotal_minor"), (DiscountMinor, "discount_minor"),
                  (FeeMinor, "fee_minor"), (TaxMinor, "tax_minor"), (TotalMinor, "total_minor"), (Lines, "lines"));

struct PriceDifference {
  std::string Field;
  std::string ExternalLineID;  // empty for an order-level amount
  std::int64_t NorvaMinor = 0;
  std::int64_t ExternalMinor = 0;

  bool operator==(const PriceDifference&) const = default;
};
NORVA_JSON_RECORD(PriceDifference, (Field, "field"), (ExternalLineID, "external_line_id", kOmitEmpty),
                  (NorvaMinor, "norva_minor"), (ExternalMinor, "external_minor"));

struct PriceComparison {
  Price Norva;
  Price Declared;
  std::vector<PriceDifference> Differences;
  Price Approved;
  std::vector<PriceDifference> Remaining;
  std::string Hash;

  bool operator==(const PriceComparison&) const = default;
};
NORVA_JSON_RECORD(PriceComparison, (Norva, "norva"), (Declared, "declared"), (Differences, "differences"),
                  (Approved, "approved"), (Remaining, "remaining"), (Hash, "hash"));

// Every refusal of the two checks is "invalid domain operation: delivery basket <detail>".
// 1..100 lines, each with a non-blank external line id of at most 200 code points not used by an
// earlier line, a non-blank menu item, a quantity 1..1000000 and at most 50 modifiers ("line is
// invalid"); every modifier with a group and option id and a quantity 1..1000 ("modifier is invalid").
Status ValidateBasketLines(const std::vector<BasketLine>& lines);
// The line count, an upper-case three-letter declared currency, the lines, then the declared price
// line by line and modifier by modifier against the basket, and its order-level amounts within
// 0..2^53 - 1.
Status ValidateBasket(const std::vector<BasketLine>& lines, const Price& declared);

// The differences of the local price against the declared one: the order-level amounts, then per
// local line its unit price, subtotal and modifier unit prices. Empty when they agree.
std::vector<PriceDifference> ComparePrices(const Price& local, const Price& declared);

// SHA-256 (lower-case hex) of the compact, field-ordered, script-safe JSON of
// {"comparison": <the comparison with an empty hash>, "settings_revision": s, "menu_revision": m}.
Result<std::string> ComparisonHash(std::int64_t settings_revision, std::int64_t menu_revision,
                                   const PriceComparison& comparison);

}  // namespace norva::delivery
