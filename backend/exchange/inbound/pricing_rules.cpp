// The rules of the pricing records (taxes, service charges, pricing policies), the delivery records
// the "pricing_policy" stream carries, payment methods, receipt printers and templates, currencies
// and proposal feedback.

#include <fmt/format.h>

#include <unordered_set>

#include "backend/exchange/inbound/rule_support.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::inbound {

using rule_support::Blank;
using rule_support::Invalid;
using rule_support::OrNow;
using rule_support::Trim;

namespace pricing_rules {

// The calculation mode of ordinary discounts and surcharges, applied in application-index order.
constexpr std::string_view kCalculationModeOrdered = "ordered";

}  // namespace pricing_rules

// Works on a copy, so the caller's record stays as it was received. Trimming comes before
// ValidateTaxProfile, so a name of blanks reaches it empty and is refused.
pricing::TaxProfile NormalizeTaxProfile(const pricing::TaxProfile& profile, Time now) {
  pricing::TaxProfile p = profile;
  Trim(p.ID);
  Trim(p.Name);
  p.CreatedAt = OrNow(p.CreatedAt, now);
  p.UpdatedAt = OrNow(p.UpdatedAt, now);
  return p;
}

Status ValidateTaxProfile(const pricing::TaxProfile& p) {
  if (Blank(p.ID) || Blank(p.Name)) return Fail(Invalid("tax profile id and name are required"));
  return Ok();
}

pricing::TaxRule NormalizeTaxRule(const pricing::TaxRule& rule, Time now) {
  pricing::TaxRule r = rule;
  Trim(r.ID);
  Trim(r.TaxProfileID);
  Trim(r.Name);
  // Only an empty moment gets the default. The field is not trimmed, so a moment of blanks stays
  // as it is and ValidateTaxRule refuses it as unsupported.
  if (r.CalculationMoment.empty()) r.CalculationMoment = pricing::kMomentAfterDiscountsSurcharges;
  r.CreatedAt = OrNow(r.CreatedAt, now);
  r.UpdatedAt = OrNow(r.UpdatedAt, now);
  return r;
}

// The first failed check decides the message, so the order of the checks is part of the behaviour.
// The rule should come from NormalizeTaxRule, since an empty calculation moment is filled there
// and refused here.
Status ValidateTaxRule(const pricing::TaxRule& r) {
  if (Blank(r.ID) || Blank(r.TaxProfileID) || Blank(r.Name)) {
    return Fail(Invalid("tax rule id, tax_profile_id and name are required"));
  }
  if (r.Kind == pricing::kTaxRuleKindFixed) {
    if (r.AmountMinor <= 0) return Fail(Invalid("fixed tax rule requires positive amount_minor"));
  } else if (r.Kind == pricing::kTaxRuleKindPercentage) {
    if (r.RateBasisPoints <= 0) return Fail(Invalid("percentage tax rule requires positive rate_basis_points"));
  } else {
    return Fail(Invalid("unsupported tax rule kind"));
  }
  // NormalizeTaxRule sets no default mode, so a rule that leaves the mode empty is refused here.
  if (r.Mode != pricing::kTaxModeExclusive && r.Mode != pricing::kTaxModeInclusive) {
    return Fail(Invalid("unsupported tax mode"));
  }
  // The kind branch has looked only at the amount its kind uses. This line covers the other one: a
  // fixed rule with AmountMinor 500 and RateBasisPoints -1 passes the branch and is refused here,
  // while an unused rate of 0 is accepted.
  if (r.RateBasisPoints < 0 || r.AmountMinor < 0) return Fail(Invalid("tax rule amounts must be non-negative"));
  if (r.CalculationMoment != pricing::kMomentFinalOrderTotal &&
      r.CalculationMoment != pricing::kMomentAfterDiscountsSurcharges &&
      r.CalculationMoment != pricing::kMomentBeforeDiscountsSurcharges) {
    return Fail(Invalid("unsupported tax calculation_moment"));
  }
  return Ok();
}

// Nothing is defaulted here besides the times: an empty kind, amount kind or restaurant id stays
// empty for ValidateServiceChargeRule to refuse.
pricing::ServiceChargeRule NormalizeServiceChargeRule(const pricing::ServiceChargeRule& rule, Time now) {
  pricing::ServiceChargeRule r = rule;
  Trim(r.ID);
  Trim(r.RestaurantID);
  Trim(r.Name);
  r.CreatedAt = OrNow(r.CreatedAt, now);
  r.UpdatedAt = OrNow(r.UpdatedAt, now);
  return r;
}

Status ValidateServiceChargeRule(const pricing::ServiceChargeRule& r) {
  if (Blank(r.ID) || Blank(r.RestaurantID) || Blank(r.Name)) {
    return Fail(Invalid("service charge rule id, restaurant_id and name are required"));
  }
  if (r.Kind != pricing::kSurchargeKindManual && r.Kind != pricing::kSurchargeKindServiceCharge &&
      r.Kind != pricing::kSurchargeKindPb1ServiceFee) {
    return Fail(Invalid("unsupported service charge kind"));
  }
  if (r.AmountKind == pricing::kAmountKindFixed) {
    if (r.AmountMinor <= 0) return Fail(Invalid("fixed service charge rule requires positive amount_minor"));
  } else if (r.AmountKind == pricing::kAmountKindPercentage) {
    if (r.ValueBasisPoints <= 0) {
      return Fail(Invalid("percentage service charge rule requires positive value_basis_points"));
    }
  } else {
    return Fail(Invalid("unsupported service charge amount_kind"));
  }
  // Catches a negative value in the field the amount kind does not use, such as a fixed rule of
  // 100 with ValueBasisPoints -5.
  if (r.AmountMinor < 0 || r.ValueBasisPoints < 0) return Fail(Invalid("service charge amounts must be non-negative"));
  return Ok();
}

pricing::PricingPolicy NormalizePricingPolicy(const pricing::PricingPolicy& policy, Time now) {
  pricing::PricingPolicy p = policy;
  Trim(p.ID);
  Trim(p.RestaurantID);
  Trim(p.Name);
  // Overwrites whatever scope was sent, so a surcharge sent with scope "line" becomes order-scoped
  // instead of failing the order-scope check in ValidatePricingPolicy.
  if (p.Kind == pricing::kPricingPolicyKindSurcharge) p.Scope = pricing::kDiscountScopeOrder;
  // These two defaults belong together: an ordered policy must have the fee tax behaviour "none",
  // so a plain discount that sends neither field passes only because both are filled.
  if (p.CalculationMode.empty()) p.CalculationMode = pricing_rules::kCalculationModeOrdered;
  if (p.FeeTaxBehavior.empty()) p.FeeTaxBehavior = pricing::kFeeTaxNone;
  Trim(p.RequiresPermission);
  p.CreatedAt = OrNow(p.CreatedAt, now);
  p.UpdatedAt = OrNow(p.UpdatedAt, now);
  return p;
}

Status ValidatePricingPolicy(const pricing::PricingPolicy& p) {
  if (Blank(p.ID) || Blank(p.RestaurantID) || Blank(p.Name) || p.ApplicationIndex <= 0) {
    return Fail(Invalid("pricing policy identity and application_index are required"));
  }
  if (p.Kind != pricing::kPricingPolicyKindDiscount && p.Kind != pricing::kPricingPolicyKindSurcharge) {
    return Fail(Invalid("unsupported pricing policy kind"));
  }
  if (p.Scope != pricing::kDiscountScopeLine && p.Scope != pricing::kDiscountScopeOrder) {
    return Fail(Invalid("unsupported pricing policy scope"));
  }
  // A policy that went through NormalizePricingPolicy cannot fail here, as its surcharge scope is
  // already "order". The check holds the rule for callers that validate a record directly.
  if (p.Kind == pricing::kPricingPolicyKindSurcharge && p.Scope != pricing::kDiscountScopeOrder) {
    return Fail(Invalid("surcharge pricing policy must be order-scoped"));
  }
  // An ordered policy may not carry settings of a named fee. Basis and phase must be empty,
  // previous fees off and the tax behaviour "none"; a discount with only a basis set is refused.
  if (p.CalculationMode == pricing_rules::kCalculationModeOrdered) {
    if (!p.CalculationBasis.empty() || !p.ApplicationPhase.empty() || p.IncludePreviousFees ||
        p.FeeTaxBehavior != pricing::kFeeTaxNone) {
      return Fail(Invalid("invalid legacy policy fee fields"));
    }
  } else if (p.CalculationMode == pricing::kCalculationModeNamedBasis) {
    // A named basis is for surcharges alone and needs a revision of 1 or more. Including previous
    // fees is refused in this mode as in the ordered one.
    if (p.Kind != pricing::kPricingPolicyKindSurcharge || p.PolicyRevision <= 0 || p.IncludePreviousFees ||
        (p.FeeTaxBehavior != pricing::kFeeTaxNone && p.FeeTaxBehavior != pricing::kFeeTaxInheritLineProfile)) {
      return Fail(Invalid("invalid named fee policy"));
    }
    // The phase is worked out from the basis and then compared with the one sent, so the two
    // cannot disagree. Only the tax half of the basis matters: "before_discounts_after_tax" and
    // its after-discounts twin both need "after_tax".
    std::string_view phase;
    if (p.CalculationBasis == pricing::kBasisBeforeDiscountsBeforeTax ||
        p.CalculationBasis == pricing::kBasisAfterDiscountsBeforeTax) {
      phase = pricing::kPhaseAfterDiscountsBeforeTax;
    } else if (p.CalculationBasis == pricing::kBasisBeforeDiscountsAfterTax ||
               p.CalculationBasis == pricing::kBasisAfterDiscountsAfterTax) {
      phase = pricing::kPhaseAfterTax;
    } else {
      return Fail(Invalid("unsupported named fee basis"));
    }
    if (p.ApplicationPhase != phase) return Fail(Invalid("named fee phase mismatch"));
  } else {
    // An unknown mode gives the same message as an ordered policy with fee fields, so the text
    // alone does not tell the two cases apart.
    return Fail(Invalid("invalid legacy policy fee fields"));
  }
  if (p.AmountKind == pricing::kAmountKindFixed) {
    // Zero is allowed for a fixed policy, unlike fixed tax and service charge rules, which need a
    // positive amount. A percentage policy still needs a value above zero.
    if (p.AmountMinor < 0) return Fail(Invalid("fixed pricing policy requires non-negative amount_minor"));
  } else if (p.AmountKind == pricing::kAmountKindPercentage) {
    if (p.ValueBasisPoints <= 0) return Fail(Invalid("percentage pricing policy requires positive value_basis_points"));
  } else {
    return Fail(Invalid("unsupported pricing policy amount_kind"));
  }
  return Ok();
}

payment::PaymentMethodRef NormalizePaymentMethod(const payment::PaymentMethodRef& method,
                                                 std::string_view package_restaurant, Time now) {
  payment::PaymentMethodRef m = method;
  Trim(m.ID);
  Trim(m.RestaurantID);
  // Runs after the trim, so an id of blanks also counts as empty. The package id is trimmed too: "
  // rest-1 " gives "rest-1". A method that names a restaurant keeps its own value.
  if (m.RestaurantID.empty()) m.RestaurantID = rule_support::Trimmed(package_restaurant);
  Trim(m.Code);
  Trim(m.Name);
  Trim(m.Kind);
  Trim(m.ProviderID);
  Trim(m.AccountingTag);
  m.CreatedAt = OrNow(m.CreatedAt, now);
  m.UpdatedAt = OrNow(m.UpdatedAt, now);
  return m;
}

Status ValidatePaymentMethod(const payment::PaymentMethodRef& m) {
  if (Blank(m.ID) || Blank(m.RestaurantID) || Blank(m.Code) || Blank(m.Name)) {
    return Fail(Invalid("payment method id, restaurant_id, code and name are required"));
  }
  // One test serves two opposite rules: the code must not be a builtin word, while the kind must
  // be one. The match is on the whole string and its case, so the code "cashless" passes and the
  // kind "Card" does not.
  auto builtin = [](std::string_view code) {
    return code == payment::kKindCash || code == payment::kKindCard || code == payment::kKindOther;
  };
  if (builtin(m.Code)) {
    return Fail(Invalid(fmt::format("payment method code {} is reserved for builtin methods", Quote(m.Code))));
  }
  if (!builtin(m.Kind)) return Fail(Invalid("payment method kind must be cash, card or other"));
  return Ok();
}

printing::Printer NormalizeReceiptPrinter(const printing::Printer& printer, std::string_view package_restaurant) {
  printing::Printer p = printer;
  Trim(p.ID);
  Trim(p.RestaurantID);
  if (p.RestaurantID.empty()) p.RestaurantID = rule_support::Trimmed(package_restaurant);
  Trim(p.Name);
  // Type, code page and cut type are lower-cased so that " TCP " and "tcp" end up equal. The
  // address is only trimmed and keeps its case.
  p.Type = rule_support::TrimmedLower(p.Type);
  Trim(p.Address);
  p.Codepage = rule_support::TrimmedLower(p.Codepage);
  p.PaperCutType = rule_support::TrimmedLower(p.PaperCutType);
  // The default comes after trimming, so a cut type of blanks becomes partial as well.
  if (p.PaperCutType.empty()) p.PaperCutType = printing::kPaperCutPartial;
  // The received flag is ignored: a printer sent as inactive comes out active.
  p.IsActive = true;
  // Version stands in only when no cloud version was sent. With Version 4, a CloudVersion of 0
  // becomes 4, but a CloudVersion of 2 stays 2.
  if (p.CloudVersion == 0 && p.Version > 0) p.CloudVersion = p.Version;
  return p;
}

printing::Template NormalizeReceiptTemplate(const printing::Template& tmpl) {
  printing::Template t = tmpl;
  Trim(t.ID);
  Trim(t.RestaurantID);
  Trim(t.Name);
  // Only 0 counts as unset. Values such as -1 or 3 pass through unchanged, so the template's own
  // validation can refuse them.
  if (t.Level == 0) t.Level = 1;
  Trim(t.PrinterClass);
  if (t.PrinterClass.empty()) t.PrinterClass = "generic";
  if (t.Version == 0) t.Version = 1;
  return t;
}

reference::CurrencyProfile NormalizeCurrencyProfile(const reference::CurrencyProfile& profile) {
  reference::CurrencyProfile c = profile;
  // The code is upper-cased as well as trimmed, so " rub " becomes "RUB". The other text fields
  // keep their case.
  c.AlphaCode = rule_support::TrimmedUpper(c.AlphaCode);
  Trim(c.DisplayName);
  Trim(c.Symbol);
  Trim(c.CurrBasicName);
  Trim(c.CurrAddName);
  Trim(c.Locale);
  return c;
}

Status ValidateDeliveryCancelReasons(std::span<const delivery::CancelReason> reasons) {
  // Both sets hold views into the strings of the given records, not copies, so those records must
  // stay unchanged while the loop runs.
  std::unordered_set<std::string_view> ids(reasons.size());
  std::unordered_set<std::string_view> codes(reasons.size());
  for (const delivery::CancelReason& reason : reasons) {
    // The record's own check runs first, so a malformed reason is reported as invalid and never as
    // a duplicate.
    NORVA_TRY_VOID(reason.ValidateReference());
    // The id is looked up before the code, so a reason that repeats both is reported as a
    // duplicate id.
    if (ids.contains(reason.ID)) return Fail(Invalid("duplicate delivery cancel reason id"));
    if (codes.contains(reason.Code)) return Fail(Invalid("duplicate delivery cancel reason code"));
    ids.insert(reason.ID);
    codes.insert(reason.Code);
  }
  return Ok();
}

Status ValidateDeliveryNumberBlocks(std::span<const delivery::NumberBlock> blocks,
                                    std::string_view package_restaurant) {
  std::unordered_set<std::string_view> ids(blocks.size());
  for (const delivery::NumberBlock& block : blocks) {
    NORVA_TRY_VOID(block.ValidateReference());
    // An exact comparison with no trimming on either side: "rest-1 " does not match "rest-1". It
    // comes before the id check, so a foreign block is reported as foreign even if its id repeats.
    if (block.RestaurantID != package_restaurant) {
      return Fail(Invalid("delivery number block belongs to another restaurant"));
    }
    // The insert does the lookup as well: its second value is false when the id is already in the
    // set.
    if (!ids.insert(block.ID).second) return Fail(Invalid("duplicate delivery number block id"));
  }
  return Ok();
}

Status ValidateDeliverySettings(const pricing::domain::RestaurantDeliverySettings& settings,
                                std::string_view package_restaurant) {
  // Revision 0 is accepted. A fee policy id is needed only while the delivery fee is on. All three
  // failures share one message.
  if (settings.RestaurantID != package_restaurant || settings.Revision < 0 ||
      (settings.DeliveryFeeEnabled && settings.DeliveryFeePolicyID.empty())) {
    return Fail(Invalid("invalid restaurant delivery settings"));
  }
  return delivery::ValidatePublishedOrdering(settings.OrderingSettings);
}

Status ValidateDeliveryPrepOverride(const deliveryprep::State& state, std::string_view package_restaurant) {
  // A wrong restaurant and a state that fails its own validation give the same plain domain error;
  // the detail of the state's error is dropped.
  if (state.RestaurantID != package_restaurant || !state.Validate()) {
    return Fail(domainerror::kErrInvalidDomainOperation);
  }
  return Ok();
}

Result<std::string> MapProposalFeedbackStatus(std::string_view cloud_status) {
  // The trimmed view is used for matching only; a refusal quotes the status as received, blanks
  // included.
  const std::string_view status = TrimUnicodeSpace(cloud_status);
  if (status == "pending") return std::string("synced");
  // These statuses keep their names; only "pending" is renamed, to "synced". The view points into
  // the caller's text, so it is copied into a string before it is returned.
  if (status == "approved" || status == "rejected" || status == "changes_requested") return std::string(status);
  return Fail(Invalid(fmt::format("unsupported proposal_feedback status {}", Quote(cloud_status))));
}

Status ValidateProposalFeedback(std::span<const ProposalFeedback> feedback) {
  for (const ProposalFeedback& item : feedback) {
    // Called only for its refusal; the mapped status is dropped, so a caller that needs it must
    // map again.
    NORVA_TRY_VOID(MapProposalFeedbackStatus(item.Status));
    // Either id is enough: an item with a blank SuggestionID and the ID "sug-2" passes.
    if (Blank(item.SuggestionID) && Blank(item.ID)) return Fail(Invalid("proposal_feedback suggestion_id is required"));
  }
  return Ok();
}

}  // namespace norva::exchange::inbound
