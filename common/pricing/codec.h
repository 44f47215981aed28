/*
 * Maps pricing structs to JSON, one table per record, each entry pairing a member with its key and
 * an optional flag. The generic codec uses the same table in both directions and writes keys in
 * table order, so moving an entry changes the encoded text. Decoding accepts a missing key but
 * fails on a key the table lacks. Stored text therefore survives a new entry, while renaming or
 * removing one makes older text that holds the key unreadable. kOmitEmpty leaves out an absent
 * optional, an empty plain text, an empty list or a zero total, but keeps an optional text that is
 * set to "".
 */
#pragma once
// JSON field tables of the calculator's records (API answers, stored snapshots and pins, cloud
// master data). Light: encode and decode them with common/platform/json/codec.h in .cpp files.
// Lists without kOmitEmpty always appear as arrays, empty ones as [].

#include "common/platform/json/record.h"
#include "common/pricing/types.h"

namespace norva::pricing {

// Without flags, a share of 0 is still written as 0 and stays distinct from a line that has no
// entry. Amounts pass as exact 64-bit integers, up to 9223372036854775807.
NORVA_JSON_RECORD(PinnedAllocation, (OrderLineID, "order_line_id"), (LineSubtotalMinor, "line_subtotal_minor"),
                  (AmountMinor, "amount_minor"));

// The table does not tie total_minor to quantity and unit_price_minor; the three travel as
// separate keys, so code that changes one must keep the others in step itself.
NORVA_JSON_RECORD(LineModifierInput, (ModifierGroupID, "modifier_group_id"), (ModifierOptionID, "modifier_option_id"),
                  (Name, "name"), (Quantity, "quantity"), (UnitPriceMinor, "unit_price_minor"),
                  (TotalMinor, "total_minor"));

// amount_kind tells a reader which value key to expect: a "percentage" discount carries
// value_basis_points (1500 is 15%) and leaves amount_minor out, a "fixed" one the reverse.
// order_line_id is optional and disappears when unset, as on a discount of scope "order".
NORVA_JSON_RECORD(OrderDiscount, (ID, "id"), (OrderID, "order_id"), (OrderLineID, "order_line_id", kOmitEmpty),
                  (PricingPolicyID, "pricing_policy_id", kOmitEmpty), (Scope, "scope"),
                  (ApplicationIndex, "application_index"), (AmountKind, "amount_kind"),
                  (AmountMinor, "amount_minor", kOmitEmpty), (ValueBasisPoints, "value_basis_points", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty), (PinnedAllocations, "pinned_allocations", kOmitEmpty),
                  (CreatedAt, "created_at"));

// calculation_basis and application_phase vanish when empty, but source_id has no flag, so a
// manual surcharge without a source still writes "source_id":"". An unset created_at is also
// written, as 1970-01-01T00:00:00Z.
NORVA_JSON_RECORD(OrderSurcharge, (ID, "id"), (OrderID, "order_id"),
                  (PricingPolicyID, "pricing_policy_id", kOmitEmpty), (Kind, "kind"),
                  (ApplicationIndex, "application_index"), (AmountKind, "amount_kind"),
                  (AmountMinor, "amount_minor", kOmitEmpty), (ValueBasisPoints, "value_basis_points", kOmitEmpty),
                  (CalculationMode, "calculation_mode"), (CalculationBasis, "calculation_basis", kOmitEmpty),
                  (ApplicationPhase, "application_phase", kOmitEmpty), (IncludePreviousFees, "include_previous_fees"),
                  (FeeTaxBehavior, "fee_tax_behavior"), (PolicyRevision, "policy_revision"),
                  (SourceKind, "source_kind"), (SourceID, "source_id"), (Reason, "reason", kOmitEmpty),
                  (PinnedAllocations, "pinned_allocations", kOmitEmpty), (CreatedAt, "created_at"));

// Two keys differ from their members: TaxBehavior is stored as fee_tax_behavior, the key
// OrderSurcharge uses, and Role as fee_role. Unlike in OrderSurcharge, calculation_basis and
// application_phase are unflagged here, so they appear even when empty.
NORVA_JSON_RECORD(NamedFeeInput, (ID, "id"), (Reason, "reason", kOmitEmpty), (PricingPolicyID, "pricing_policy_id"),
                  (SourceKind, "source_kind"), (SourceID, "source_id"), (PolicyRevision, "policy_revision"),
                  (CalculationBasis, "calculation_basis"), (ApplicationPhase, "application_phase"),
                  (ApplicationIndex, "application_index"), (AmountKind, "amount_kind"),
                  (AmountMinor, "amount_minor", kOmitEmpty), (ValueBasisPoints, "value_basis_points", kOmitEmpty),
                  (IncludePreviousFees, "include_previous_fees"), (TaxBehavior, "fee_tax_behavior"),
                  (Role, "fee_role", kOmitEmpty), (PinnedAllocations, "pinned_allocations", kOmitEmpty));

// Tax rules are not nested here; TaxRule points back through tax_profile_id, so profiles and rules
// are encoded and decoded separately and must be joined by the caller.
NORVA_JSON_RECORD(TaxProfile, (ID, "id"), (Name, "name"), (TaxExempt, "tax_exempt"), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// calculation_moment is plain text, so a missing key and an empty value both decode to "" and
// encode to no key. compound, priority and active are unflagged, which keeps false and 0 visible.
NORVA_JSON_RECORD(TaxRule, (ID, "id"), (TaxProfileID, "tax_profile_id"), (Name, "name"), (Kind, "kind"),
                  (Mode, "mode"), (RateBasisPoints, "rate_basis_points", kOmitEmpty),
                  (AmountMinor, "amount_minor", kOmitEmpty), (Compound, "compound"),
                  (CalculationMoment, "calculation_moment", kOmitEmpty), (Priority, "priority"), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// The keys from calculation_mode to policy_revision match those of OrderSurcharge in name and
// order; a rename on one side only would split the two formats. manual and active are written even
// when false.
NORVA_JSON_RECORD(PricingPolicy, (ID, "id"), (RestaurantID, "restaurant_id"), (Kind, "kind"), (Name, "name"),
                  (Scope, "scope"), (AmountKind, "amount_kind"), (AmountMinor, "amount_minor", kOmitEmpty),
                  (ValueBasisPoints, "value_basis_points", kOmitEmpty), (ApplicationIndex, "application_index"),
                  (CalculationMode, "calculation_mode"), (CalculationBasis, "calculation_basis", kOmitEmpty),
                  (ApplicationPhase, "application_phase", kOmitEmpty), (IncludePreviousFees, "include_previous_fees"),
                  (FeeTaxBehavior, "fee_tax_behavior"), (PolicyRevision, "policy_revision"),
                  (RequiresPermission, "requires_permission", kOmitEmpty), (Manual, "manual"), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// Narrower than PricingPolicy: it has no scope, application_index or calculation keys, so the text
// of a full policy fails to decode as this record because of its unknown keys.
NORVA_JSON_RECORD(ServiceChargeRule, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"), (Kind, "kind"),
                  (AmountKind, "amount_kind"), (AmountMinor, "amount_minor", kOmitEmpty),
                  (ValueBasisPoints, "value_basis_points", kOmitEmpty), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// No entry is flagged, so a commission of 0 is stated rather than dropped. The rate is in basis
// points (1200 is 12%), and extraction_order is an array whose sequence carries meaning and
// survives a round trip.
NORVA_JSON_RECORD(ExternalPricingSnapshot, (SourceConnectionID, "source_connection_id"), (Revision, "revision"),
                  (CommissionBasisPoints, "commission_basis_points"),
                  (CommissionCalculationBasis, "commission_calculation_basis"),
                  (ExtractionOrder, "extraction_order"));

// Same shape as PinnedAllocation but without line_subtotal_minor. Because unknown keys are
// refused, a pinned entry's text does not decode as this record.
NORVA_JSON_RECORD(ModifierAllocation, (OrderLineID, "order_line_id"), (AmountMinor, "amount_minor"));

// basis_minor records what the fee was computed on beside the resulting share: a 10% fee on a 1000
// line gives basis_minor 1000 and amount_minor 100.
NORVA_JSON_RECORD(NamedFeeAllocation, (OrderLineID, "order_line_id"), (BasisMinor, "basis_minor"),
                  (AmountMinor, "amount_minor"));

// The three extraction keys, provider_commission_minor, included_fee_minor and
// net_after_extraction_minor, stay out of a line priced without extraction, so readers must not
// count on them. The remaining totals are written even at 0.
NORVA_JSON_RECORD(LineBreakdown, (OrderLineID, "order_line_id"), (MenuItemID, "menu_item_id"),
                  (CatalogItemID, "catalog_item_id"), (Name, "name"), (Quantity, "quantity"),
                  (UnitPriceMinor, "unit_price_minor"), (Modifiers, "modifiers", kOmitEmpty),
                  (SubtotalMinor, "subtotal_minor"), (DiscountTotalMinor, "discount_total_minor"),
                  (SurchargeTotalMinor, "surcharge_total_minor"), (TaxableBaseMinor, "taxable_base_minor"),
                  (TaxTotalMinor, "tax_total_minor"), (TaxAddedMinor, "tax_added_minor"),
                  (ProviderCommissionMinor, "provider_commission_minor", kOmitEmpty),
                  (IncludedFeeMinor, "included_fee_minor", kOmitEmpty),
                  (NetAfterExtractionMinor, "net_after_extraction_minor", kOmitEmpty), (TotalMinor, "total_minor"),
                  (CurrencyCode, "currency_code"), (TaxProfileID, "tax_profile_id", kOmitEmpty));

// amount_minor is unflagged here, unlike in OrderDiscount, so the breakdown states the money
// amount even when it is 0, next to value_basis_points for a percentage. The key discount_id takes
// the place of id.
NORVA_JSON_RECORD(DiscountBreakdown, (DiscountID, "discount_id"), (PricingPolicyID, "pricing_policy_id", kOmitEmpty),
                  (Scope, "scope"), (ApplicationIndex, "application_index"),
                  (OrderLineID, "order_line_id", kOmitEmpty), (AmountKind, "amount_kind"),
                  (AmountMinor, "amount_minor"), (ValueBasisPoints, "value_basis_points", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty), (Allocations, "allocations", kOmitEmpty));

// Carries less than OrderSurcharge: the source, revision and tax behaviour keys are not repeated,
// so a reader needing them must look up the surcharge by surcharge_id.
NORVA_JSON_RECORD(SurchargeBreakdown, (SurchargeID, "surcharge_id"),
                  (PricingPolicyID, "pricing_policy_id", kOmitEmpty), (Kind, "kind"),
                  (ApplicationIndex, "application_index"), (AmountKind, "amount_kind"),
                  (AmountMinor, "amount_minor"), (ValueBasisPoints, "value_basis_points", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty), (Allocations, "allocations", kOmitEmpty));

// allocations has no flag, so it is written as [] when empty, whereas the discount and surcharge
// breakdowns drop the key. TaxBehavior and Role keep the keys they have in NamedFeeInput, so a fee
// reads alike before and after pricing.
NORVA_JSON_RECORD(NamedFeeBreakdown, (ID, "id"), (Reason, "reason", kOmitEmpty),
                  (PricingPolicyID, "pricing_policy_id"), (SourceKind, "source_kind"), (SourceID, "source_id"),
                  (PolicyRevision, "policy_revision"), (CalculationBasis, "calculation_basis"),
                  (ApplicationPhase, "application_phase"), (ApplicationIndex, "application_index"),
                  (AmountKind, "amount_kind"), (ValueBasisPoints, "value_basis_points", kOmitEmpty),
                  (BasisMinor, "basis_minor"), (AmountMinor, "amount_minor"), (TaxBehavior, "fee_tax_behavior"),
                  (Role, "fee_role", kOmitEmpty), (Extracted, "extracted", kOmitEmpty),
                  (Allocations, "allocations"));

// Each entry names both the line and the rule that taxed it. Example: a 2000 basis point inclusive
// rule on a 1000 line gives taxable_base_minor 1000 and tax_amount_minor 200.
NORVA_JSON_RECORD(TaxComponentBreakdown, (OrderLineID, "order_line_id"), (TaxProfileID, "tax_profile_id"),
                  (TaxRuleID, "tax_rule_id"), (Name, "name"), (Kind, "kind"), (Mode, "mode"),
                  (RateBasisPoints, "rate_basis_points", kOmitEmpty), (TaxableBaseMinor, "taxable_base_minor"),
                  (TaxAmountMinor, "tax_amount_minor"), (Compound, "compound"), (Priority, "priority"));

// Flagged members keep an ordinary exclusive result free of extraction keys such as composition,
// extraction_order and named_fees. A zero included_fee_total_minor is dropped as well, so readers
// should take a missing total as 0. lines, discounts, surcharges and taxes stay as arrays in both
// kinds of result.
NORVA_JSON_RECORD(CalculationResult, (Composition, "composition", kOmitEmpty),
                  (ExtractionOrder, "extraction_order", kOmitEmpty),
                  (CalculatorVersion, "calculator_version", kOmitEmpty),
                  (AllocationVersion, "allocation_version", kOmitEmpty), (CurrencyCode, "currency_code"),
                  (SubtotalMinor, "subtotal_minor"), (DiscountTotalMinor, "discount_total_minor"),
                  (SurchargeTotalMinor, "surcharge_total_minor"), (TaxTotalMinor, "tax_total_minor"),
                  (TaxAddedTotalMinor, "tax_added_total_minor"),
                  (ProviderCommissionTotalMinor, "provider_commission_total_minor", kOmitEmpty),
                  (IncludedFeeTotalMinor, "included_fee_total_minor", kOmitEmpty),
                  (NetAfterExtractionMinor, "net_after_extraction_minor", kOmitEmpty),
                  (GrandTotalMinor, "grand_total_minor"), (Lines, "lines"), (Discounts, "discounts"),
                  (Surcharges, "surcharges"), (ExtractedSurcharges, "extracted_surcharges", kOmitEmpty),
                  (NamedFees, "named_fees", kOmitEmpty), (Taxes, "taxes"), (RoundingPolicy, "rounding_policy"),
                  (Pipeline, "pipeline"));

}  // namespace norva::pricing
