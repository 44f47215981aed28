// The rules of taxes, service charges, pricing policies, the delivery records of the pricing stream,
// payment methods, printers, templates, currencies and proposal feedback.

#include <gtest/gtest.h>

#include <functional>

#include "backend/exchange/inbound/rules.h"
#include "backend/exchange/testing/rules_fixture.h"

namespace norva::exchange::inbound::pricing_rules_test {

using namespace std::chrono_literals;
using rules_test_support::kNow;
using rules_test_support::Refused;

// A percentage rule of 2000 basis points, which is 20%. The calculation moment is left empty on
// purpose, so it passes validation only after NormalizeTaxRule has filled it.
pricing::TaxRule TaxRule() {
  pricing::TaxRule r;
  r.ID = "tr-1";
  r.TaxProfileID = "tp-1";
  r.Name = "VAT";
  r.Kind = "percentage";
  r.Mode = "inclusive";
  r.RateBasisPoints = 2000;
  return r;
}

// Each case changes one fresh rule and names the refusal expected after normalisation; an empty
// refusal stands for a rule that is accepted.
TEST(TaxRulesTest, RefusalsInOrder) {
  EXPECT_EQ(NormalizeTaxRule(TaxRule(), kNow).CalculationMoment, "after_discounts_surcharges");
  // The name is a single blank, which shows that an id alone is not enough.
  EXPECT_TRUE(Refused(ValidateTaxProfile(NormalizeTaxProfile({"tp-1", " ", false, true, {}, {}}, kNow)),
                      "tax profile id and name are required"));
  const struct {
    std::function<void(pricing::TaxRule&)> change;
    std::string refusal;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& r) { r.TaxProfileID = ""; }, "tax rule id, tax_profile_id and name are required"},
      {[](auto& r) { r.RateBasisPoints = 0; }, "percentage tax rule requires positive rate_basis_points"},
      {[](auto& r) { r.Kind = "fixed"; }, "fixed tax rule requires positive amount_minor"},
      {[](auto& r) { r.Kind = "Fixed"; }, "unsupported tax rule kind"},
      {[](auto& r) { r.Mode = "added"; }, "unsupported tax mode"},
      {[](auto& r) {
         // The amount of 500 satisfies the fixed kind, so the rate of -1 gets as far as the later
         // non-negative check. Left as a percentage rule, it would be stopped earlier by the
         // positive rate check.
         r.Kind = "fixed";
         r.Mode = "exclusive";
         r.AmountMinor = 500;
         r.RateBasisPoints = -1;
       },
       "tax rule amounts must be non-negative"},
      {[](auto& r) { r.CalculationMoment = "whenever"; }, "unsupported tax calculation_moment"},
      {[](auto& r) { r.CalculationMoment = "final_order_total"; }, ""},
  };
  for (const auto& c : cases) {
    // A new rule for each case, so one change cannot leak into the next.
    pricing::TaxRule r = TaxRule();
    c.change(r);
    EXPECT_TRUE(Refused(ValidateTaxRule(NormalizeTaxRule(r, kNow)), c.refusal)) << c.refusal;
  }
}

// The amount and the value are set separately, so a case can break the field its amount kind uses
// or, as with 100 and -5, the one it does not use.
TEST(ServiceChargeRulesTest, RefusalsInOrder) {
  const struct {
    std::string kind, amount_kind;
    std::int64_t amount, value;
    std::string refusal;
  } cases[] = {
      {"pb1_service_fee", "percentage", 0, 1000, ""},
      {"pb1_service_fee", "fixed", 0, 0, "fixed service charge rule requires positive amount_minor"},
      {"manual", "percentage", 0, 0, "percentage service charge rule requires positive value_basis_points"},
      {"tip", "fixed", 100, 0, "unsupported service charge kind"},
      {"service_charge", "share", 100, 0, "unsupported service charge amount_kind"},
      {"service_charge", "fixed", 100, -5, "service charge amounts must be non-negative"},
  };
  for (const auto& c : cases) {
    // Filled by position, so the table's amount must land in AmountMinor and its value in
    // ValueBasisPoints. Swapping them would turn the fixed case of 100 and -5 into a different
    // refusal.
    pricing::ServiceChargeRule r{"sc-1", "rest-1", "Service", c.kind, c.amount_kind, c.amount, c.value, true, {}, {}};
    EXPECT_TRUE(Refused(ValidateServiceChargeRule(NormalizeServiceChargeRule(r, kNow)), c.refusal)) << c.refusal;
  }
  // The blank field is the restaurant id. Kind and amount are valid, so only the identity check
  // can refuse this rule.
  pricing::ServiceChargeRule nameless{"sc-1", " ", "Service", "manual", "fixed", 100, 0, true, {}, {}};
  EXPECT_TRUE(Refused(ValidateServiceChargeRule(NormalizeServiceChargeRule(nameless, kNow)),
                      "service charge rule id, restaurant_id and name are required"));
}

// A line discount of 1000 basis points, or 10%. Calculation mode and fee tax behaviour stay empty,
// so the cases built on it also rely on the normalised "ordered" and "none".
pricing::PricingPolicy Policy() {
  pricing::PricingPolicy p;
  p.ID = "pp-1";
  p.RestaurantID = "rest-1";
  p.Kind = "discount";
  p.Name = "Happy hour";
  p.Scope = "line";
  p.AmountKind = "percentage";
  p.ValueBasisPoints = 1000;
  p.ApplicationIndex = 1;
  return p;
}

// A named fee that passes: surcharge, revision 1, line tax profile, after-tax basis and phase.
void NamedFee(pricing::PricingPolicy& p) {
  // The scope is not touched here. Policy() leaves it at "line", so the fee passes only after
  // normalisation has moved surcharges to order scope.
  p.Kind = "surcharge";
  p.CalculationMode = "named_basis";
  p.PolicyRevision = 1;
  p.FeeTaxBehavior = "inherit_line_profile";
  // Basis and phase must be changed together: an after-tax basis is accepted only with the phase
  // "after_tax".
  p.CalculationBasis = "before_discounts_after_tax";
  p.ApplicationPhase = "after_tax";
}

TEST(PricingPolicyRulesTest, NormalisationEffects) {
  // Shows that a discount keeps its line scope, while the two empty fields get their defaults.
  const pricing::PricingPolicy d = NormalizePricingPolicy(Policy(), kNow);
  EXPECT_EQ(d.CalculationMode, "ordered");
  EXPECT_EQ(d.FeeTaxBehavior, "none");
  EXPECT_EQ(d.Scope, "line");
  pricing::PricingPolicy s = Policy();
  // The same record with the kind switched: the line scope is now overwritten instead of kept.
  s.Kind = "surcharge";
  s.Scope = "line";
  EXPECT_EQ(NormalizePricingPolicy(s, kNow).Scope, "order");
  EXPECT_TRUE(Refused(ValidatePricingPolicy(NormalizePricingPolicy(s, kNow)), ""));
  // Without normalisation the order-scope rule still holds.
  EXPECT_TRUE(Refused(ValidatePricingPolicy(s), "surcharge pricing policy must be order-scoped"));
}

// A case breaks one rule and leaves the fields checked before it valid, so the message shows which
// check refused it.
TEST(PricingPolicyRulesTest, RefusalsInOrder) {
  const struct {
    std::function<void(pricing::PricingPolicy&)> change;
    std::string refusal;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& p) { p.ApplicationIndex = 0; }, "pricing policy identity and application_index are required"},
      {[](auto& p) { p.Name = " "; }, "pricing policy identity and application_index are required"},
      {[](auto& p) { p.Kind = "markup"; }, "unsupported pricing policy kind"},
      {[](auto& p) { p.Scope = "basket"; }, "unsupported pricing policy scope"},
      {[](auto& p) { p.CalculationBasis = "after_tax"; }, "invalid legacy policy fee fields"},
      {[](auto& p) { p.IncludePreviousFees = true; }, "invalid legacy policy fee fields"},
      {[](auto& p) { p.CalculationMode = "stacked"; }, "invalid legacy policy fee fields"},
      {[](auto& p) { p.CalculationMode = "named_basis"; }, "invalid named fee policy"},
      {[](auto& p) { NamedFee(p); }, ""},
      {[](auto& p) {
         NamedFee(p);
         // Revisions start at 1, so 0 is the nearest value that is refused.
         p.PolicyRevision = 0;
       },
       "invalid named fee policy"},
      {[](auto& p) {
         NamedFee(p);
         // A named fee accepts only "none" or "inherit_line_profile" as its tax behaviour.
         p.FeeTaxBehavior = "exempt";
       },
       "invalid named fee policy"},
      {[](auto& p) {
         NamedFee(p);
         // The basis is rejected before any phase is compared, so the phase left by NamedFee plays
         // no part.
         p.CalculationBasis = "gross";
       },
       "unsupported named fee basis"},
      {[](auto& p) {
         NamedFee(p);
         // This phase is valid in itself but belongs to a before-tax basis, while NamedFee has set
         // an after-tax one.
         p.ApplicationPhase = "after_discounts_before_tax";
       },
       "named fee phase mismatch"},
      {[](auto& p) {
         NamedFee(p);
         // With basis and phase both moved to before tax they agree again, and the fee is
         // accepted.
         p.CalculationBasis = "after_discounts_before_tax";
         p.ApplicationPhase = "after_discounts_before_tax";
       },
       ""},
      {[](auto& p) {
         p.AmountKind = "fixed";
         // Zero is the lowest fixed amount accepted for a policy; the next case shows -1 refused.
         // The 1000 basis points from Policy() remain set and do not matter for a fixed amount.
         p.AmountMinor = 0;
       },
       ""},
      {[](auto& p) {
         p.AmountKind = "fixed";
         p.AmountMinor = -1;
       },
       "fixed pricing policy requires non-negative amount_minor"},
      {[](auto& p) { p.ValueBasisPoints = 0; }, "percentage pricing policy requires positive value_basis_points"},
      {[](auto& p) { p.AmountKind = "share"; }, "unsupported pricing policy amount_kind"},
  };
  for (const auto& c : cases) {
    pricing::PricingPolicy p = Policy();
    c.change(p);
    EXPECT_TRUE(Refused(ValidatePricingPolicy(NormalizePricingPolicy(p, kNow)), c.refusal)) << c.refusal;
  }
}

// Fills the other fields with values that pass the reason's own check, so a test can vary the id
// and code alone.
delivery::CancelReason Reason(std::string id, std::string code) {
  return {std::move(id), std::move(code), "Отмена", "Cancelled", "Batal", "write_off", false, true, 1};
}

TEST(PricingPayloadChecksTest, CancelReasonsNumberBlocksSettingsAndOverride) {
  std::vector<delivery::CancelReason> reasons = {Reason("r-1", "a"), Reason("r-2", "b")};
  EXPECT_TRUE(Refused(ValidateDeliveryCancelReasons(reasons), ""));
  // The id is new and only the code "a" repeats, so the id lookup passes and the code lookup
  // refuses.
  reasons.push_back(Reason("r-3", "a"));
  EXPECT_TRUE(Refused(ValidateDeliveryCancelReasons(reasons), "duplicate delivery cancel reason code"));
  // Repeats both the id and the code of the first reason; the id message proves that the id is
  // compared first.
  reasons.back() = Reason("r-1", "a");
  EXPECT_TRUE(Refused(ValidateDeliveryCancelReasons(reasons), "duplicate delivery cancel reason id"));
  // Id and code are both unused so far, but the code is blank, so the reason's own check refuses
  // it before any duplicate lookup.
  reasons.back() = Reason("r-4", " ");
  EXPECT_TRUE(Refused(ValidateDeliveryCancelReasons(reasons), "published delivery cancel reason is invalid"));

  const delivery::NumberBlock block{"b-1", "rest-1", "node-1", "", 1, 100, 1, "D-{SEQ:3}", "never", 10, 0};
  std::vector<delivery::NumberBlock> blocks = {block};
  EXPECT_TRUE(Refused(ValidateDeliveryNumberBlocks(blocks, "rest-1"), ""));
  // Byte for byte: a package restaurant with a blank around it is another restaurant.
  EXPECT_TRUE(
      Refused(ValidateDeliveryNumberBlocks(blocks, "rest-1 "), "delivery number block belongs to another restaurant"));
  // An exact copy passes its own check and the restaurant check, which leaves the repeated id as
  // the only fault.
  blocks.push_back(block);
  EXPECT_TRUE(Refused(ValidateDeliveryNumberBlocks(blocks, "rest-1"), "duplicate delivery number block id"));
  // Another restaurant is refused before the id is compared.
  blocks.back().RestaurantID = "rest-2";
  EXPECT_TRUE(
      Refused(ValidateDeliveryNumberBlocks(blocks, "rest-1"), "delivery number block belongs to another restaurant"));
  // The block still names "rest-2", yet the message is about the block itself: its own check runs
  // before the restaurant is compared.
  blocks.back().ToSeq = 0;
  EXPECT_TRUE(Refused(ValidateDeliveryNumberBlocks(blocks, "rest-1"), "published delivery number block is invalid"));

  pricing::domain::RestaurantDeliverySettings settings;
  settings.RestaurantID = "rest-1";
  settings.Revision = 3;
  // With the fee on, the settings pass only because a policy id is set; clearing it below brings
  // the refusal.
  settings.DeliveryFeeEnabled = true;
  settings.DeliveryFeePolicyID = "pp-fee";
  EXPECT_TRUE(Refused(ValidateDeliverySettings(settings, "rest-1"), ""));
  EXPECT_TRUE(Refused(ValidateDeliverySettings(settings, "rest-2"), "invalid restaurant delivery settings"));
  settings.DeliveryFeePolicyID = "";
  EXPECT_TRUE(Refused(ValidateDeliverySettings(settings, "rest-1"), "invalid restaurant delivery settings"));
  // With the fee off, the empty policy id is no longer a fault, so the next refusal comes from
  // Revision -1 alone.
  settings.DeliveryFeeEnabled = false;
  settings.Revision = -1;
  EXPECT_TRUE(Refused(ValidateDeliverySettings(settings, "rest-1"), "invalid restaurant delivery settings"));
  // Revision 0 passes, so the refusal now comes from the ordering check, the last step: ordering
  // is switched on with its other settings left at their defaults.
  settings.Revision = 0;
  settings.OrderingSettings.OrderingEnabled = true;
  EXPECT_TRUE(Refused(ValidateDeliverySettings(settings, "rest-1"), "published delivery ordering is invalid"));

  deliveryprep::State prep{"rest-1", "node-1", "chg-1", 1, 10, kNow, kNow + 30min, "emp-1", "Rush"};
  EXPECT_TRUE(Refused(ValidateDeliveryPrepOverride(prep, "rest-1"), ""));
  // The state itself is valid here; only the restaurant differs.
  for (auto [state, restaurant] : {std::pair{prep, std::string("rest-2")}}) {
    auto st = ValidateDeliveryPrepOverride(state, restaurant);
    ASSERT_FALSE(st);
    // The message is the plain domain error with no detail after it, unlike the refusals that
    // carry their own text.
    EXPECT_EQ(st.error().message(), "invalid domain operation");
    EXPECT_TRUE(Is(st.error(), domainerror::kErrInvalidDomainOperation));
  }
  // The restaurant matches this time and the state's own validation fails, yet the caller sees the
  // same message.
  prep.Version = 0;
  auto st = ValidateDeliveryPrepOverride(prep, "rest-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid domain operation");
}

TEST(PaymentMethodRulesTest, ReservedCodesAndKinds) {
  const struct {
    std::string code, kind, refusal;
  } cases[] = {
      {"cash", "other", "payment method code \"cash\" is reserved for builtin methods"},
      {"cashless", "cash", ""},
      {"qr", "Card", "payment method kind must be cash, card or other"},
      {"qr", " card ", ""},
      {" ", "card", "payment method id, restaurant_id, code and name are required"},
  };
  for (const auto& c : cases) {
    // RestaurantID is left empty so that it has to come from the package argument, which is padded
    // with blanks to show that it is trimmed.
    payment::PaymentMethodRef m;
    m.ID = "pm-1";
    m.Code = c.code;
    m.Name = "Method";
    m.Kind = c.kind;
    const payment::PaymentMethodRef n = NormalizePaymentMethod(m, " rest-1 ", kNow);
    EXPECT_EQ(n.RestaurantID, "rest-1");
    // The table mixes both sides of trimming: the kind " card " is accepted once trimmed, while a
    // code of one blank ends up empty and is refused.
    EXPECT_TRUE(Refused(ValidatePaymentMethod(n), c.refusal)) << c.code << "/" << c.kind;
  }
}

TEST(PrinterRulesTest, ForcedActiveAndLowerCased) {
  printing::Printer p;
  p.ID = "pr-1";
  p.Name = "Kitchen";
  p.Type = " TCP ";
  p.Address = "10.0.0.5";
  p.Port = 9100;
  p.Codepage = "CP866";
  p.CPL = 48;
  // Sent as inactive to prove that normalisation turns the printer on. CloudVersion is left unset,
  // so Version 4 is expected in its place.
  p.IsActive = false;
  p.Version = 4;
  const printing::Printer n = NormalizeReceiptPrinter(p, "rest-1");
  EXPECT_EQ(n.Type, "tcp");
  EXPECT_EQ(n.Codepage, "cp866");
  EXPECT_EQ(n.PaperCutType, "partial");
  EXPECT_TRUE(n.IsActive);
  EXPECT_EQ(n.RestaurantID, "rest-1");
  EXPECT_EQ(n.CloudVersion, 4);
  EXPECT_TRUE(Refused(printing::Validate(n), ""));
  // A cloud version that was sent wins over Version, which is still 4.
  p.CloudVersion = 2;
  EXPECT_EQ(NormalizeReceiptPrinter(p, "rest-1").CloudVersion, 2);

  // A USB printer passes without an address or a port. It names its own restaurant, so the empty
  // package restaurant is never used.
  printing::Printer usb;
  usb.ID = "pr-2";
  usb.RestaurantID = "rest-1";
  usb.Name = "Bar";
  usb.Type = "usb";
  usb.CPL = 42;
  EXPECT_TRUE(Refused(printing::Validate(NormalizeReceiptPrinter(usb, "")), ""));
  // Normalisation does not touch the width, so the printer's validation refuses it. 40 is a
  // template width but not a printer width.
  usb.CPL = 40;
  EXPECT_TRUE(Refused(printing::Validate(NormalizeReceiptPrinter(usb, "")),
                      "receipt printer cpl must be one of 32, 42, 48, 56, 80"));
}

TEST(TemplateRulesTest, LevelAndVersionDefaults) {
  printing::Template t;
  t.ID = "tpl-1";
  t.DocumentType = "precheck";
  t.Name = "Precheck";
  t.Content = "{{total}}";
  t.CPL = 48;
  // Blanks are trimmed away first and then replaced by "generic". Level and version are left unset
  // to get their default of 1.
  t.PrinterClass = "  ";
  const printing::Template n = NormalizeReceiptTemplate(t);
  EXPECT_EQ(n.Level, 1);
  EXPECT_EQ(n.Version, 1);
  EXPECT_EQ(n.PrinterClass, "generic");
  EXPECT_TRUE(Refused(printing::Validate(n), ""));
  t.Level = 3;
  EXPECT_TRUE(Refused(printing::Validate(NormalizeReceiptTemplate(t)), "receipt template level must be 1 or 2"));
  t.Level = -1;
  // A negative level is not taken for a missing one: only 0 is replaced.
  EXPECT_EQ(NormalizeReceiptTemplate(t).Level, -1);
  // The level is made valid again so that only the width can be refused. 42 is a printer width but
  // not a template width, so the two lists are not interchangeable.
  t.Level = 2;
  t.CPL = 42;
  EXPECT_TRUE(
      Refused(printing::Validate(NormalizeReceiptTemplate(t)), "receipt template cpl must be one of 32, 40, 48, 58"));
}

TEST(CurrencyRulesTest, AlphaCodeUpperCased) {
  reference::CurrencyProfile c;
  c.NumericCode = 643;
  c.AlphaCode = " rub ";
  c.MinorUnitDigits = 2;
  c.DisplayName = "Russian ruble";
  c.Symbol = "₽";
  const reference::CurrencyProfile n = NormalizeCurrencyProfile(c);
  EXPECT_EQ(n.AlphaCode, "RUB");
  EXPECT_TRUE(Refused(n.Validate(), ""));
  // The accepted range ends at 4, so 5 is the first value above it. Normalisation leaves the
  // number alone.
  c.MinorUnitDigits = 5;
  EXPECT_TRUE(Refused(NormalizeCurrencyProfile(c).Validate(), "minor_unit must be between 0 and 4"));
}

TEST(ProposalFeedbackRulesTest, StatusMappingAndSuggestionID) {
  const struct {
    std::string cloud, local;
  } mapped[] = {{"pending", "synced"},
                {" approved ", "approved"},
                {"rejected", "rejected"},
                {"changes_requested", "changes_requested"}};
  for (const auto& m : mapped) {
    auto local = MapProposalFeedbackStatus(m.cloud);
    ASSERT_TRUE(local) << m.cloud;
    EXPECT_EQ(*local, m.local);
  }
  // Trimming would remove the leading blank, but the capital letter still keeps it from matching.
  // The message quotes the text with its blank, as received.
  auto unmapped = MapProposalFeedbackStatus(" Approved");
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().message(), "invalid domain operation: unsupported proposal_feedback status \" Approved\"");
  // One item has only a suggestion id and the other only an ID; either is enough.
  std::vector<ProposalFeedback> feedback = {{"", "sug-1", "approved", "", ""}, {"sug-2", " ", "pending", "", ""}};
  EXPECT_TRUE(Refused(ValidateProposalFeedback(feedback), ""));
  // The status is valid, so the refusal can come only from the two blank ids.
  feedback.push_back({" ", "", "rejected", "", ""});
  EXPECT_TRUE(Refused(ValidateProposalFeedback(feedback), "proposal_feedback suggestion_id is required"));
}

}  // namespace norva::exchange::inbound::pricing_rules_test
