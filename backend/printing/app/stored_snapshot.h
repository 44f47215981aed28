#pragma once
// The precheck snapshot checkout stores with each precheck (and embeds in each check's snapshot), as
// printing reads it: plain JSON decoding of the keys below, other keys ignored. Amounts are integers
// in minor units.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::printing::app {

struct StoredModifier {
  std::string Name;                 // "name"
  std::int64_t UnitPriceMinor = 0;  // "unit_price_minor"
  std::int64_t TotalMinor = 0;      // "total_minor"
};

struct StoredLine {
  std::string OrderLineID;  // "order_line_id"
  std::string Name;
  std::int64_t Quantity = 0;
  std::int64_t UnitPriceMinor = 0;
  std::int64_t TotalMinor = 0;
  std::vector<StoredModifier> Modifiers;
};

struct StoredTax {
  std::string Name;
  std::int64_t TaxableBaseMinor = 0;  // "taxable_base_minor"
  std::int64_t TaxAmountMinor = 0;    // "tax_amount_minor"
};

struct StoredDiscount {
  std::int64_t AmountMinor = 0;
  std::optional<std::string> Reason;  // text or null
};

struct StoredNamedFee {
  std::optional<std::string> Reason;  // text or null
  std::int64_t AmountMinor = 0;
  std::string FeeRole;  // "fee_role"
  bool Extracted = false;
};

struct StoredGuestGroup {
  std::string OrderGuestID;          // "order_guest_id"
  std::string DisplayLabel;          // "display_label"
  std::vector<std::string> LineIDs;  // "line_ids"
};

struct StoredPrecheckSnapshot {
  std::string CurrencyCode;
  std::int64_t Subtotal = 0;
  std::int64_t DiscountTotal = 0;
  std::int64_t SurchargeTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t Total = 0;
  std::vector<StoredGuestGroup> GuestGroups;
  // "breakdown"
  std::vector<StoredLine> Lines;
  std::vector<StoredTax> Taxes;
  std::vector<StoredDiscount> Discounts;
  std::vector<StoredNamedFee> NamedFees;
  std::int64_t ProviderCommissionTotalMinor = 0;
  std::int64_t IncludedFeeTotalMinor = 0;
};

// The stored precheck snapshot. Empty text or text that is not JSON: "precheck snapshot is not
// available"; JSON that is not such a snapshot (not an object, a member of the wrong type): "precheck
// snapshot is invalid". Both of the domain-invariant kind. A member given as null keeps its zero value.
Result<StoredPrecheckSnapshot> ReadStoredPrecheckSnapshot(std::string_view json_text);

// The precheck snapshot a check's stored snapshot embeds under "precheck_snapshot", as JSON text
// (empty when it has none). A check snapshot that is not a JSON object with such a member: "check
// snapshot is invalid", of the domain-invariant kind.
Result<std::string> ReadEmbeddedPrecheckSnapshot(std::string_view check_snapshot_json);

}  // namespace norva::printing::app
