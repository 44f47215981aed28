#pragma once
// Records of the pricing calculator's interface. Money is a signed 64-bit count of minor units;
// rates and percentages are basis points (10000 is 100 %). Enumerations are texts: a record may
// carry any text, and the calculator refuses the values it does not support where it meets them.
// The JSON field tables of these records are in common/pricing/codec.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/time.h"
#include "common/pricing/result_text.h"

namespace norva::pricing {

// ---- Enumerations -------------------------------------------------------------------------------

using PriceComposition = std::string;  // empty: prices exclusive of tax
inline constexpr std::string_view kCompositionIncludedInPrice = "included_in_price";

using ModifierType = std::string;
inline constexpr std::string_view kModifierTypeDiscount = "discount";
inline constexpr std::string_view kModifierTypeSurcharge = "surcharge";

using DiscountScope = std::string;
inline constexpr std::string_view kDiscountScopeLine = "line";
inline constexpr std::string_view kDiscountScopeOrder = "order";

using AmountKind = std::string;
inline constexpr std::string_view kAmountKindFixed = "fixed";
inline constexpr std::string_view kAmountKindPercentage = "percentage";

using SurchargeKind = std::string;
inline constexpr std::string_view kSurchargeKindServiceCharge = "service_charge";
inline constexpr std::string_view kSurchargeKindPb1ServiceFee = "pb1_service_fee";
inline constexpr std::string_view kSurchargeKindManual = "manual";

using PricingPolicyKind = std::string;
inline constexpr std::string_view kPricingPolicyKindDiscount = "discount";
inline constexpr std::string_view kPricingPolicyKindSurcharge = "surcharge";

using TaxRuleKind = std::string;
inline constexpr std::string_view kTaxRuleKindPercentage = "percentage";
inline constexpr std::string_view kTaxRuleKindFixed = "fixed";

using TaxMode = std::string;
inline constexpr std::string_view kTaxModeInclusive = "inclusive";
inline constexpr std::string_view kTaxModeExclusive = "exclusive";

using TaxCalculationMoment = std::string;  // empty acts as "after_discounts_surcharges"
inline constexpr std::string_view kMomentBeforeDiscountsSurcharges = "before_discounts_surcharges";
inline constexpr std::string_view kMomentAfterDiscountsSurcharges = "after_discounts_surcharges";
inline constexpr std::string_view kMomentFinalOrderTotal = "final_order_total";

using FeeCalculationBasis = std::string;
inline constexpr std::string_view kBasisBeforeDiscountsBeforeTax = "before_discounts_before_tax";
inline constexpr std::string_view kBasisAfterDiscountsBeforeTax = "after_discounts_before_tax";
inline constexpr std::string_view kBasisBeforeDiscountsAfterTax = "before_discounts_after_tax";
inline constexpr std::string_view kBasisAfterDiscountsAfterTax = "after_discounts_after_tax";

using FeeApplicationPhase = std::string;
inline constexpr std::string_view kPhaseAfterDiscountsBeforeTax = "after_discounts_before_tax";
inline constexpr std::string_view kPhaseAfterTax = "after_tax";

using FeeTaxBehavior = std::string;
inline constexpr std::string_view kFeeTaxNone = "none";
inline constexpr std::string_view kFeeTaxInheritLineProfile = "inherit_line_profile";

using FeeRole = std::string;  // empty is a sale fee
inline constexpr std::string_view kFeeRoleSaleFee = "sale_fee";
inline constexpr std::string_view kFeeRoleProviderCommission = "provider_commission";

using ExtractionBlock = std::string;
inline constexpr std::string_view kBlockTax = "tax";
inline constexpr std::string_view kBlockCommission = "commission";
inline constexpr std::string_view kBlockDiscountsSurcharges = "discounts_surcharges";
inline constexpr std::string_view kBlockNamedFees = "named_fees";

// A surcharge stored with this calculation mode is a named fee, not an ordinary surcharge.
inline constexpr std::string_view kCalculationModeNamedBasis = "named_basis";

// ---- Constants of every result --------------------------------------------------------------------

inline constexpr std::string_view kCalculatorVersion = "norva_pricing.v2";
inline constexpr std::string_view kAllocationVersion = "largest_remainder_line_id.v1";
inline constexpr std::string_view kRoundingPolicy = "integer_half_up_minor_units_v1";

// ---- Input records ------------------------------------------------------------------------------

// One frozen share of a discount, surcharge or named fee on one line, with the line's subtotal at
// the time the share was frozen.
struct PinnedAllocation {
  std::string OrderLineID;
  std::int64_t LineSubtotalMinor = 0;
  std::int64_t AmountMinor = 0;

  bool operator==(const PinnedAllocation&) const = default;
};

struct LineModifierInput {
  Text ModifierGroupID;
  Text ModifierOptionID;
  Text Name;
  std::int64_t Quantity = 0;  // units of the option over the whole line
  std::int64_t UnitPriceMinor = 0;
  std::int64_t TotalMinor = 0;  // Quantity × UnitPriceMinor

  bool operator==(const LineModifierInput&) const = default;
};

struct OrderLineInput {
  std::string ID;
  std::string MenuItemID;
  std::string CatalogItemID;
  std::string Name;
  std::int64_t Quantity = 0;
  std::int64_t UnitPrice = 0;
  std::vector<LineModifierInput> Modifiers;
  std::int64_t Subtotal = 0;  // Quantity × UnitPrice + the modifiers' totals
  std::string CurrencyCode;
  std::optional<std::string> TaxProfileID;
};

struct OrderDiscount {
  std::string ID;
  std::string OrderID;
  std::optional<std::string> OrderLineID;
  std::optional<std::string> PricingPolicyID;
  DiscountScope Scope;
  std::int64_t ApplicationIndex = 0;
  pricing::AmountKind AmountKind;
  std::int64_t AmountMinor = 0;
  std::int64_t ValueBasisPoints = 0;
  std::optional<std::string> Reason;
  std::vector<PinnedAllocation> PinnedAllocations;
  Time CreatedAt{};

  bool operator==(const OrderDiscount&) const = default;
};

struct OrderSurcharge {
  std::string ID;
  std::string OrderID;
  std::optional<std::string> PricingPolicyID;
  SurchargeKind Kind;
  std::int64_t ApplicationIndex = 0;
  pricing::AmountKind AmountKind;
  std::int64_t AmountMinor = 0;
  std::int64_t ValueBasisPoints = 0;
  std::string CalculationMode;  // "named_basis" marks a stored named fee
  FeeCalculationBasis CalculationBasis;
  FeeApplicationPhase ApplicationPhase;
  bool IncludePreviousFees = false;
  pricing::FeeTaxBehavior FeeTaxBehavior;
  std::int64_t PolicyRevision = 0;
  std::string SourceKind;
  std::string SourceID;
  std::optional<std::string> Reason;
  std::vector<PinnedAllocation> PinnedAllocations;
  Time CreatedAt{};

  bool operator==(const OrderSurcharge&) const = default;
};

// One named fee of a calculation: a sale fee charged to the guest or a provider commission.
struct NamedFeeInput {
  std::string ID;
  std::optional<std::string> Reason;
  std::string PricingPolicyID;
  std::string SourceKind;
  std::string SourceID;
  std::int64_t PolicyRevision = 0;
  FeeCalculationBasis CalculationBasis;
  FeeApplicationPhase ApplicationPhase;
  std::int64_t ApplicationIndex = 0;
  pricing::AmountKind AmountKind;
  std::int64_t AmountMinor = 0;
  std::int64_t ValueBasisPoints = 0;
  bool IncludePreviousFees = false;
  FeeTaxBehavior TaxBehavior;
  FeeRole Role;
  std::vector<PinnedAllocation> PinnedAllocations;

  bool operator==(const NamedFeeInput&) const = default;
};

struct TaxProfile {
  std::string ID;
  std::string Name;
  bool TaxExempt = false;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct TaxRule {
  std::string ID;
  std::string TaxProfileID;
  std::string Name;
  TaxRuleKind Kind;
  TaxMode Mode;
  std::int64_t RateBasisPoints = 0;
  std::int64_t AmountMinor = 0;  // per unit, for a fixed rule
  bool Compound = false;
  TaxCalculationMoment CalculationMoment;
  std::int64_t Priority = 0;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A restaurant's discount or surcharge template; the pricing service turns it into an
// OrderDiscount or OrderSurcharge. The calculator does not read it.
struct PricingPolicy {
  std::string ID;
  std::string RestaurantID;
  PricingPolicyKind Kind;
  std::string Name;
  DiscountScope Scope;
  pricing::AmountKind AmountKind;
  std::int64_t AmountMinor = 0;
  std::int64_t ValueBasisPoints = 0;
  std::int64_t ApplicationIndex = 0;
  std::string CalculationMode;
  FeeCalculationBasis CalculationBasis;
  FeeApplicationPhase ApplicationPhase;
  bool IncludePreviousFees = false;
  pricing::FeeTaxBehavior FeeTaxBehavior;
  std::int64_t PolicyRevision = 0;
  std::string RequiresPermission;
  bool Manual = false;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Master data kept for the restaurant; the calculator does not read it.
struct ServiceChargeRule {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  SurchargeKind Kind;
  pricing::AmountKind AmountKind;
  std::int64_t AmountMinor = 0;
  std::int64_t ValueBasisPoints = 0;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The provider's pricing terms stored with an integration order.
struct ExternalPricingSnapshot {
  std::string SourceConnectionID;
  std::int64_t Revision = 0;
  std::int64_t CommissionBasisPoints = 0;
  FeeCalculationBasis CommissionCalculationBasis;
  std::vector<ExtractionBlock> ExtractionOrder;

  bool operator==(const ExternalPricingSnapshot&) const = default;
};

struct CalculationInput {
  std::string CurrencyCode;
  std::vector<OrderLineInput> Lines;
  std::vector<OrderDiscount> Discounts;
  std::vector<OrderSurcharge> Surcharges;  // "named_basis" entries are ignored here
  std::vector<NamedFeeInput> NamedFees;
  PriceComposition Composition;
  std::vector<ExtractionBlock> ExtractionOrder;  // included composition only
  std::map<std::string, TaxProfile> TaxProfiles;
  std::map<std::string, std::vector<TaxRule>> TaxRules;
};

// ---- Result records -----------------------------------------------------------------------------
// The texts repeated per line (line ids and names, modifiers, tax components, a line discount's ids)
// are Text, so copying a result or building one copies no id through the heap.

// One line's share of a discount or surcharge.
struct ModifierAllocation {
  Text OrderLineID;
  std::int64_t AmountMinor = 0;

  bool operator==(const ModifierAllocation&) const = default;
};

struct NamedFeeAllocation {
  Text OrderLineID;
  std::int64_t BasisMinor = 0;
  std::int64_t AmountMinor = 0;

  bool operator==(const NamedFeeAllocation&) const = default;
};

struct LineBreakdown {
  Text OrderLineID;
  Text MenuItemID;
  Text CatalogItemID;
  Text Name;
  std::int64_t Quantity = 0;
  std::int64_t UnitPriceMinor = 0;
  std::vector<LineModifierInput> Modifiers;
  std::int64_t SubtotalMinor = 0;
  std::int64_t DiscountTotalMinor = 0;
  std::int64_t SurchargeTotalMinor = 0;
  std::int64_t TaxableBaseMinor = 0;
  std::int64_t TaxTotalMinor = 0;
  std::int64_t TaxAddedMinor = 0;
  std::int64_t ProviderCommissionMinor = 0;
  std::int64_t IncludedFeeMinor = 0;
  std::int64_t NetAfterExtractionMinor = 0;
  std::int64_t TotalMinor = 0;
  Text CurrencyCode;
  std::optional<Text> TaxProfileID;

  bool operator==(const LineBreakdown&) const = default;
};

struct DiscountBreakdown {
  Text DiscountID;
  std::optional<std::string> PricingPolicyID;
  DiscountScope Scope;
  std::int64_t ApplicationIndex = 0;
  std::optional<Text> OrderLineID;
  pricing::AmountKind AmountKind;
  std::int64_t AmountMinor = 0;  // the amount actually applied
  std::int64_t ValueBasisPoints = 0;
  std::optional<std::string> Reason;
  std::vector<ModifierAllocation> Allocations;

  bool operator==(const DiscountBreakdown&) const = default;
};

struct SurchargeBreakdown {
  std::string SurchargeID;
  std::optional<std::string> PricingPolicyID;
  SurchargeKind Kind;
  std::int64_t ApplicationIndex = 0;
  pricing::AmountKind AmountKind;
  std::int64_t AmountMinor = 0;  // the amount actually applied
  std::int64_t ValueBasisPoints = 0;
  std::optional<std::string> Reason;
  std::vector<ModifierAllocation> Allocations;

  bool operator==(const SurchargeBreakdown&) const = default;
};

struct NamedFeeBreakdown {
  std::string ID;
  std::optional<std::string> Reason;
  std::string PricingPolicyID;
  std::string SourceKind;
  std::string SourceID;
  std::int64_t PolicyRevision = 0;
  FeeCalculationBasis CalculationBasis;
  FeeApplicationPhase ApplicationPhase;
  std::int64_t ApplicationIndex = 0;
  pricing::AmountKind AmountKind;
  std::int64_t ValueBasisPoints = 0;
  std::int64_t BasisMinor = 0;
  std::int64_t AmountMinor = 0;
  FeeTaxBehavior TaxBehavior;
  FeeRole Role;
  bool Extracted = false;
  std::vector<NamedFeeAllocation> Allocations;  // one per line, zero shares included

  bool operator==(const NamedFeeBreakdown&) const = default;
};

// One applied tax rule on one line.
struct TaxComponentBreakdown {
  Text OrderLineID;
  Text TaxProfileID;
  Text TaxRuleID;
  Text Name;
  Text Kind;  // a TaxRuleKind
  Text Mode;  // a TaxMode
  std::int64_t RateBasisPoints = 0;
  std::int64_t TaxableBaseMinor = 0;
  std::int64_t TaxAmountMinor = 0;
  bool Compound = false;
  std::int64_t Priority = 0;

  bool operator==(const TaxComponentBreakdown&) const = default;
};

// The one pricing result of an order.
struct CalculationResult {
  PriceComposition Composition;
  std::vector<ExtractionBlock> ExtractionOrder;
  std::string CalculatorVersion;
  std::string AllocationVersion;
  std::string CurrencyCode;
  std::int64_t SubtotalMinor = 0;
  std::int64_t DiscountTotalMinor = 0;
  std::int64_t SurchargeTotalMinor = 0;
  std::int64_t TaxTotalMinor = 0;
  std::int64_t TaxAddedTotalMinor = 0;
  std::int64_t ProviderCommissionTotalMinor = 0;
  std::int64_t IncludedFeeTotalMinor = 0;
  std::int64_t NetAfterExtractionMinor = 0;
  std::int64_t GrandTotalMinor = 0;
  std::vector<LineBreakdown> Lines;  // ascending line id
  std::vector<DiscountBreakdown> Discounts;
  std::vector<SurchargeBreakdown> Surcharges;
  std::vector<SurchargeBreakdown> ExtractedSurcharges;
  std::vector<NamedFeeBreakdown> NamedFees;
  std::vector<TaxComponentBreakdown> Taxes;
  std::string RoundingPolicy;
  std::vector<std::string> Pipeline;

  bool operator==(const CalculationResult&) const = default;
};

// One discount or ordinary surcharge to apply, referring to it in the calculation's input.
struct CalculationModifier {
  ModifierType Type;
  std::int64_t ApplicationIndex = 0;
  const OrderDiscount* Discount = nullptr;    // set when Type is "discount"
  const OrderSurcharge* Surcharge = nullptr;  // set when Type is "surcharge"
};

}  // namespace norva::pricing
