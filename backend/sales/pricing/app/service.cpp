/*
 * Turns a stored order into a pricing result by gathering its rows through the repository and
 * handing them to the domain calculator. Both the plain calculation and the operator read end in
 * calculate, which loads the restaurant, lines and adjustments, picks the tax source, splits the
 * surcharges and adds the provider's commission last. Helpers in the inner namespace first narrow
 * lines and discounts to those that count. The operator reads wrap this in a fixed sequence: trace
 * the request, check the session, check the restaurant where an order is named, read, then audit
 * the outcome. Failures come back as errors, and nothing here writes prices.
 */
#include "backend/sales/pricing/app/service.h"

#include <set>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/pricing/domain/calculator.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"
#include "common/pricing/external.h"

namespace norva::pricing::app {

namespace service {

using namespace domainerror;

// The shared part of both operator reads' audit records. The direction is fixed to "read", so a
// caller that changes data can't reuse this as it stands. The object id stays empty for a list,
// which names no single object.
shared::Audit PricingAudit(std::string_view action, std::string_view object, const shared::CommandMeta& meta,
                           std::string object_id = {}) {
  return shared::Audit{.Operation = "edge.pricing",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataObjectID = std::move(object_id),
                       .DataDirection = "read",
                       .Meta = meta};
}

// The line inputs of the order's active lines and the distinct tax profiles they name. A line
// without a currency is priced in the restaurant's.
struct PricedLines {
  std::vector<OrderLineInput> Lines;
  std::vector<std::string> ProfileIDs;
  // The ids of the active lines, kept so that line discounts can be matched against them. The
  // transparent comparator allows lookups by other string types without building a std::string.
  std::set<std::string, std::less<>> IDs;
};

// Walks the lines once and fills all three members from the same active ones, so a voided line
// adds neither an input, an id nor a tax profile. Input order is kept.
PricedLines ActiveLineInputs(const std::vector<order::OrderLine>& lines, std::string_view restaurant_currency) {
  PricedLines out;
  std::vector<std::optional<std::string>> profiles;
  for (const order::OrderLine& line : lines) {
    if (line.Status != order::kLineActive) continue;
    std::string_view currency = TrimSpace(line.CurrencyCode);
    // A blank code counts as missing because it is trimmed first. A code that is present is passed
    // on even if it differs from the restaurant's, which leaves the refusal to the calculator.
    if (currency.empty()) currency = restaurant_currency;
    // Subtotal takes the stored line total instead of recomputing it. A soup at 500 with modifiers
    // of 50 and 30 arrives as UnitPrice 500 and Subtotal 580.
    OrderLineInput input{.ID = line.ID,
                         .MenuItemID = line.MenuItemID,
                         .CatalogItemID = line.CatalogItemID,
                         .Name = line.Name,
                         .Quantity = line.Quantity,
                         .UnitPrice = line.UnitPrice,
                         .Modifiers = {},
                         .Subtotal = line.TotalPrice,
                         .CurrencyCode = std::string(currency),
                         .TaxProfileID = line.TaxProfileID};
    input.Modifiers.reserve(line.Modifiers.size());
    for (const order::LineModifier& m : line.Modifiers) {
      input.Modifiers.push_back(LineModifierInput{.ModifierGroupID = m.ModifierGroupID,
                                                  .ModifierOptionID = m.ModifierOptionID,
                                                  .Name = m.Name,
                                                  .Quantity = m.Quantity,
                                                  .UnitPriceMinor = m.UnitPrice,
                                                  .TotalMinor = m.TotalPrice});
    }
    profiles.push_back(line.TaxProfileID);
    out.IDs.insert(line.ID);
    out.Lines.push_back(std::move(input));
  }
  // Reduced once after the loop, so several lines under one profile lead to a single id in the
  // later tax reads.
  out.ProfileIDs = order::DistinctProfileIDs(profiles);
  return out;
}

// The discounts that price the order: every order-level one, and a line discount only while its
// line is active. A line discount left behind on a voided line keeps its row but prices nothing.
std::vector<OrderDiscount> PricedDiscounts(std::vector<OrderDiscount> discounts,
                                           const std::set<std::string, std::less<>>& active_lines) {
  // A line-scoped discount that names no line is dropped as well; testing OrderLineID first also
  // keeps the dereference valid.
  std::erase_if(discounts, [&](const OrderDiscount& d) {
    return d.Scope == kDiscountScopeLine && !(d.OrderLineID && active_lines.contains(*d.OrderLineID));
  });
  return discounts;
}

}  // namespace service

// Both projection sinks start out null and are set through the With methods. The reads in this
// file use repo_ and sessions_ and open no transaction of their own.
Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

// Replaces any sink attached before and returns the service itself, so the two attachments can be
// chained.
Service& Service::WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink) {
  manual_order_projection_ = std::move(sink);
  return *this;
}

Service& Service::WithSystemPricingProjectionSink(std::shared_ptr<SystemPricingProjectionSink> sink) {
  system_pricing_projection_ = std::move(sink);
  return *this;
}

Result<CalculationResult> Service::CalculateOrderPricing(const Context& ctx, std::string_view order_id) {
  // A failed read returns its error from here, so an unknown order never reaches the calculation.
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, order_id));
  return calculate(ctx, order);
}

// Takes an order that is already loaded, so the operator read can check its restaurant first and
// then price that same order without a second read. The first failing step ends the calculation
// with its error.
Result<CalculationResult> Service::calculate(const Context& ctx, const order::Order& order) {
  using namespace domainerror;
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, order.RestaurantID));
  NORVA_TRY(std::vector<order::OrderLine> lines, repo_->ListOrderLines(ctx, order.ID));
  NORVA_TRY(std::vector<OrderDiscount> discounts, repo_->ListOrderDiscounts(ctx, order.ID));
  NORVA_TRY(std::vector<OrderSurcharge> surcharges, repo_->ListOrderSurcharges(ctx, order.ID));

  service::PricedLines priced = service::ActiveLineInputs(lines, restaurant.Currency);
  // Moving priced.Lines leaves priced.IDs and priced.ProfileIDs intact; both are still needed
  // below. The calculation currency comes from the restaurant, not from the order.
  CalculationInput input{.CurrencyCode = restaurant.Currency,
                         .Lines = std::move(priced.Lines),
                         .Discounts = service::PricedDiscounts(std::move(discounts), priced.IDs)};

  // The taxes frozen on the order, whatever its lines name; the live master data without them.
  if (!order.TaxContextJSON.Text.empty()) {
    // Profiles and rules are both taken from the frozen document, so the two can't come from
    // different states of the master data. A document that doesn't decode fails the pricing
    // instead of falling back to live rates.
    NORVA_TRY(order::TaxContext taxes, order::DecodeTaxContext(order.TaxContextJSON));
    input.TaxProfiles = std::move(taxes.Profiles);
    input.TaxRules = std::move(taxes.Rules);
  } else {
    NORVA_TRY(input.TaxProfiles, repo_->ListTaxProfilesByIDs(ctx, priced.ProfileIDs));
    NORVA_TRY(input.TaxRules, repo_->ListTaxRulesByProfileIDs(ctx, priced.ProfileIDs));
  }

  // Must come before the commission step, which reads the named fees collected here.
  NORVA_TRY(domain::SplitSurcharges split, domain::SplitOrderSurcharges(surcharges));
  input.Surcharges = std::move(split.Surcharges);
  input.NamedFees = std::move(split.NamedFees);

  // An integration order: the provider's commission is extracted from the included prices.
  if (!order.ExternalPricingJSON.Text.empty()) {
    auto snapshot = json::DecodeText<ExternalPricingSnapshot>(order.ExternalPricingJSON.Text);
    if (!snapshot) return Fail(kErrDomainInvariantViolation, "stored external pricing is invalid");
    // Computed from the fees already on the order, so the commission must not be in the list yet;
    // it is appended at the end of this block.
    auto commission = ExternalCommissionFee(*snapshot, input.NamedFees);
    if (!commission) return Fail(kErrDomainInvariantViolation, "stored external pricing is invalid");
    // Pins are looked at only inside the external pricing branch; on an order without that
    // snapshot they have no effect.
    if (!order.ExternalCommissionPinsJSON.Text.empty()) {
      auto pins = json::DecodeText<std::vector<PinnedAllocation>>(order.ExternalCommissionPinsJSON.Text);
      if (!pins) return Fail(kErrDomainInvariantViolation, "stored external commission allocation is invalid");
      commission->PinnedAllocations = std::move(*pins);
    }
    // An order without external pricing leaves composition and extraction order at the defaults of
    // CalculationInput.
    input.Composition = std::string(kCompositionIncludedInPrice);
    input.ExtractionOrder = snapshot->ExtractionOrder;
    input.NamedFees.push_back(std::move(*commission));
  }

  return domain::Calculator().Calculate(input);
}

// The check has three outcomes: an error is audited as denied, a success without an operator as
// rejected, and an operator goes on to the restaurant check.
Result<CalculationResult> Service::GetOrderPricingAsOperator(const Context& ctx, std::string_view order_id,
                                                             const shared::CommandMeta& meta) {
  using namespace domainerror;
  const shared::Audit audit =
      service::PricingAudit("order_pricing.read", "order", meta, std::string(order_id));
  // Traced before any check, so refused requests leave a trace too.
  shared::AuditTrace(ctx, audit, "order pricing read requested");
  auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.pricing.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "order pricing read denied", op);
    return Fail(op.error());
  }
  // The pricing answers for the operator's own restaurant only, so an operator session is needed.
  if (!*op) {
    Error refused = Wrap(kErrInvalidDomainOperation, "operator session is required");
    shared::AuditOutcome(ctx, audit, "order pricing read rejected", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  auto order = repo_->GetOrder(ctx, order_id);
  if (!order) {
    shared::AuditOutcome(ctx, audit, "order pricing read completed", order);
    return Fail(order.error());
  }
  // Checked before calculate runs, so an order of another restaurant is refused without its lines
  // being read.
  if (order->RestaurantID != (*op)->Session.RestaurantID) {
    Error refused = Wrap(kErrForbidden, "order is outside operator restaurant");
    shared::AuditOutcome(ctx, audit, "order pricing read denied", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  Result<CalculationResult> result = calculate(ctx, *order);
  // A failed calculation is audited through the same call. The count then falls back to 0, since a
  // failed result has no lines to read.
  shared::AuditOutcome(ctx, audit, "order pricing read completed", result,
                       {{"line_count", static_cast<std::int64_t>(result ? result->Lines.size() : 0)}});
  return result;
}

// The restaurant comes from the operator's session and not from the caller, so no separate
// ownership check is needed here.
Result<std::vector<PricingPolicy>> Service::ListActivePricingPoliciesAsOperator(const Context& ctx,
                                                                               const shared::CommandMeta& meta) {
  using namespace domainerror;
  const shared::Audit audit = service::PricingAudit("pricing_policy.list", "pricing_policy", meta);
  shared::AuditTrace(ctx, audit, "pricing policies list requested");
  auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.pricing.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "pricing policies list denied", op);
    return Fail(op.error());
  }
  if (!*op) {
    Error refused = Wrap(kErrInvalidDomainOperation, "operator session is required");
    shared::AuditOutcome(ctx, audit, "pricing policies list rejected", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  auto policies = repo_->ListActivePricingPolicies(ctx, (*op)->Session.RestaurantID);
  // A failed read reports a count of 0 and its error goes to the audit and the caller; an empty
  // list also counts 0 but succeeds.
  shared::AuditOutcome(ctx, audit, "pricing policies list completed", policies,
                       {{"policy_count", static_cast<std::int64_t>(policies ? policies->size() : 0)}});
  return policies;
}

}  // namespace norva::pricing::app
