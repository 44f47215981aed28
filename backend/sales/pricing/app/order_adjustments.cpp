// The pricing service's commands that change an open order's price: discounts from a pricing policy
// or typed in by the cashier, their removal, and surcharges (named fees among them). Each command runs
// in one transaction that refuses a repeated command id, checks the operator, writes its row, prices
// the whole order again (a change the calculator refuses is not kept), writes its event and, for a
// delivery or pickup order, refreshes the delivery projection.

#include <optional>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/sales/pricing/app/service.h"
#include "common/platform/base/strings.h"
#include "common/pricing/codec.h"

namespace norva::pricing::app {

namespace order_adjustments {

using namespace domainerror;

// Applies and removes discounts and surcharges on an open order. The caller's metadata is
// completed before the transaction starts; inside it, the order, the policy and the application
// index are checked before a new row is written. A typed-in change is first put into the shape of
// a PricingPolicy, so that both sources share the code that builds the row. A failure in a later
// step, such as the recalculation, the event or the projection, undoes the row as well. The audit
// attempt and outcome are logged around the transaction, so a command refused inside it still
// leaves a trace.
shared::Audit WriteAudit(std::string_view action, std::string_view object, const shared::CommandMeta& meta,
                         std::string object_id = {}) {
  return shared::Audit{.Operation = "edge.pricing",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataObjectID = std::move(object_id),
                       .DataDirection = "write",
                       .Meta = meta};
}

// Text of nothing but spaces counts as not given, so such a field sent beside a policy id does not
// get the command refused.
bool Given(std::string_view text) { return !TrimSpace(text).empty(); }

// Tells whether the cashier typed in a value that a named policy must supply. Zero counts as not
// given, while a negative amount counts as given. OrderLineID and Reason are left out on purpose:
// a line-scoped policy still needs its line from the command, and a reason may accompany a policy.
bool ManualDiscountFieldsGiven(const AddDiscountCommand& cmd) {
  return Given(cmd.Scope) || cmd.ApplicationIndex != 0 || Given(cmd.AmountKind) || cmd.AmountMinor != 0 ||
         cmd.ValueBasisPoints != 0;
}

// The same test for surcharges, with Kind in the place of Scope, since a surcharge has no scope to
// type in. An amount of 10 beside a policy id is enough to have the command refused.
bool ManualSurchargeFieldsGiven(const AddSurchargeCommand& cmd) {
  return Given(cmd.Kind) || cmd.ApplicationIndex != 0 || Given(cmd.AmountKind) || cmd.AmountMinor != 0 ||
         cmd.ValueBasisPoints != 0;
}

// The trimmed text, or none when blank.
std::optional<std::string> Optional(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The command's reason, else the policy's name, else none.
std::optional<std::string> ReasonOf(std::string_view reason, const PricingPolicy& policy) {
  // A reason of only spaces falls through to the policy's name. The policy value built for a
  // typed-in change has no name, so without a reason its row has none either.
  if (auto given = Optional(reason)) return given;
  return Optional(policy.Name);
}

// The metadata of a write: normalised and validated, with a command id.
Result<shared::CommandMeta> WriteMeta(const Context& ctx, Repository& repo, const shared::CommandMeta& given) {
  // Works on its own value, so the caller's command keeps what was sent. Normalising comes first
  // because the validation has to see the normalised device fields.
  shared::CommandMeta meta = given;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, &repo, meta));
  return meta;
}

// Queues the event under the order, not under the discount or surcharge, so the price changes of
// one order share one aggregate id. Callers pass the transaction's context; the outbox row then
// stands or falls with the change it announces.
Status WriteEvent(const Context& ctx, Repository& repo, idgen::Generator& ids, const clock::Clock& clock,
                  const order::Order& order, const shared::CommandMeta& meta, std::string_view event_type,
                  json::RawJSON payload) {
  return shared::WriteOutbox(ctx, repo, ids, clock,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = order.RestaurantID,
                                                 .ShiftID = order.ShiftID,
                                                 .AggregateType = "Order",
                                                 .AggregateID = order.ID,
                                                 .EventType = std::string(event_type),
                                                 .Payload = std::move(payload)});
}

}  // namespace order_adjustments

// Loads the order and refuses it unless its price may still change. The commands call it inside
// their transaction, before reading or writing discounts and surcharges, and use the returned
// order for the rest of their work.
Result<order::Order> Service::ensurePricingEditableOrder(const Context& ctx, std::string_view order_id,
                                                         std::string_view device_id) {
  using namespace domainerror;
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, order_id));
  // The command must come from the device the order is recorded under. The comparison is exact,
  // which is why the callers pass the normalised device id from meta.
  if (order.DeviceID != device_id) {
    return Fail(kErrDomainInvariantViolation, "order device does not match command device");
  }
  if (order.Status != order::kOrderOpen) {
    return Fail(kErrDomainInvariantViolation, "cannot change pricing for non-open order");
  }
  if (order.Purpose == order::kPurposeGuestSettlement) {
    return Fail(kErrDomainInvariantViolation, "cannot change pricing for guest settlement order");
  }
  // Here finding nothing is the good outcome. A precheck that is found blocks the change,
  // kErrNotFound lets it pass, and another error is handed on, so a failed read is not mistaken
  // for the absence of a precheck.
  auto precheck = repo_->GetActivePrecheckByOrder(ctx, order.ID);
  if (precheck) return Fail(kErrDomainInvariantViolation, "cannot change pricing with active precheck");
  if (!Is(precheck.error(), kErrNotFound)) return Fail(precheck.error());
  return order;
}

// Loads the policy a command names and checks that it may be used on this order. The kind argument
// keeps a surcharge policy out of AddDiscount and a discount policy out of AddSurcharge. Scope is
// left to the callers, because discounts accept line scope and surcharges do not.
Result<PricingPolicy> Service::namedPolicy(const Context& ctx, std::string_view policy_id, const order::Order& order,
                                           std::string_view kind, const std::optional<shared::OperatorContext>& op) {
  using namespace domainerror;
  NORVA_TRY(PricingPolicy policy, repo_->GetPricingPolicy(ctx, TrimSpace(policy_id)));
  if (policy.RestaurantID != order.RestaurantID) {
    return Fail(kErrForbidden, "pricing policy belongs to another restaurant");
  }
  if (!policy.Active) return Fail(kErrDomainInvariantViolation, "pricing policy is inactive");
  if (policy.Manual) return Fail(kErrForbidden, "manual override pricing policy is outside pilot runtime flow");
  if (policy.Kind != kind) return Fail(kErrInvalidDomainOperation, "pricing policy kind mismatch");
  // Indexes start at 1, so 0 or a negative number marks a policy that cannot be placed among the
  // order's adjustments.
  if (policy.ApplicationIndex <= 0) {
    return Fail(kErrInvalidDomainOperation, "pricing policy application_index must be positive");
  }
  // The policy can ask for a permission on top of the one the command itself requires. Trimming
  // only decides whether one is asked for; the search compares the stored text exactly.
  const std::string_view required = TrimSpace(policy.RequiresPermission);
  if (!required.empty() && op) {
    const bool held = std::find(op->Permissions.begin(), op->Permissions.end(), policy.RequiresPermission) !=
                      op->Permissions.end();
    if (!held) return Fail(kErrForbidden, fmt::format("permission {} is required", policy.RequiresPermission));
  }
  return policy;
}

// Refuses an index already used on the same target, where a blank line_id stands for the order as
// a whole. With an order discount at index 1, a second order discount at 1 is refused, but a
// discount on line l-1 at 1 passes this check. It must run before the new row is written, or that
// row would clash with itself.
Status Service::ensureApplicationIndexFree(const Context& ctx, std::string_view order_id, std::string_view line_id,
                                           std::int64_t index) {
  using namespace domainerror;
  const std::string_view target = TrimSpace(line_id);
  NORVA_TRY(std::vector<OrderDiscount> discounts, repo_->ListOrderDiscounts(ctx, order_id));
  for (const OrderDiscount& d : discounts) {
    // A discount without a line maps to the empty view, the same value a blank line_id trims to,
    // so one comparison covers order and line targets.
    const std::string_view on = d.OrderLineID ? TrimSpace(*d.OrderLineID) : std::string_view();
    if (d.ApplicationIndex == index && on == target) {
      return Fail(kErrInvalidDomainOperation, "duplicate application_index");
    }
  }
  // A line discount's clash with a surcharge is the store triggers' to refuse.
  if (!target.empty()) return Ok();
  NORVA_TRY(std::vector<OrderSurcharge> surcharges, repo_->ListOrderSurcharges(ctx, order_id));
  for (const OrderSurcharge& s : surcharges) {
    // Order discounts and ordinary surcharges share one sequence of indexes, so a surcharge at 4
    // blocks an order discount at 4. Named-basis fees are skipped because they are numbered
    // separately.
    if (s.CalculationMode != kCalculationModeNamedBasis && s.ApplicationIndex == index) {
      return Fail(kErrInvalidDomainOperation, "duplicate application_index");
    }
  }
  return Ok();
}

// Passes a price change on to the projection of a delivery or pickup order and does nothing for
// other fulfillment modes. The commands call it last in the transaction, so an error here also
// takes back the row and the event.
Status Service::refreshDeliveryProjection(const Context& ctx, const order::Order& order, Time at,
                                          const shared::CommandMeta& meta) {
  using namespace domainerror;
  if (order.FulfillmentMode != order::kFulfillmentDelivery && order.FulfillmentMode != order::kFulfillmentPickup) {
    return Ok();
  }
  // Stored external pricing decides the route: an order that has it goes to the system projection,
  // one without it to the manual projection. A projection that was not configured is an error
  // rather than a skipped step, since the order and its projection would otherwise drift apart.
  if (!order.ExternalPricingJSON.Text.empty()) {
    if (!system_pricing_projection_) {
      return Fail(kErrDomainInvariantViolation, "external pricing projection is unavailable");
    }
    return system_pricing_projection_->RecordSystemPricing(ctx, order.ID, at);
  }
  if (!manual_order_projection_) return Fail(kErrDomainInvariantViolation, "manual delivery projection is unavailable");
  return manual_order_projection_->RecordManualPricingChange(ctx, order.ID, meta, at);
}

// Checks the command's form first, then does the rest in one transaction and returns the stored
// discount. Failures before the audit attempt return at once; from there on, success and refusal
// both reach the audit outcome at the end.
Result<OrderDiscount> Service::AddDiscount(const Context& ctx, AddDiscountCommand cmd) {
  using namespace domainerror;
  NORVA_TRY(shared::CommandMeta meta, order_adjustments::WriteMeta(ctx, *repo_, cmd));
  if (TrimSpace(cmd.OrderID).empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");
  const bool named = !TrimSpace(cmd.PricingPolicyID).empty();
  if (named && order_adjustments::ManualDiscountFieldsGiven(cmd)) {
    return Fail(kErrInvalidDomainOperation, "cashier discount fields must come from pricing policy");
  }
  // The id must be settled before the audit is built, since the audit, the duplicate check and the
  // event are all meant to carry the same one. A generated id cannot recognise a retry: a caller
  // that wants repeats refused has to send its own.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  // Read once, so that the row and the projection carry the same time.
  const Time created_at = clock_->Now();

  shared::Audit audit = order_adjustments::WriteAudit("order_discount.apply", "order_discount", meta);
  shared::AuditAttempt(ctx, audit, "order discount apply requested",
                       {{"order_id", logging::MaskID(cmd.OrderID)},
                        {"pricing_policy_id", logging::MaskID(cmd.PricingPolicyID)},
                        {"order_line_id", logging::MaskID(cmd.OrderLineID)}});
  // Lives outside the lambda so that the audit outcome can name the discount even when a later
  // step fails and result holds only an error.
  std::optional<OrderDiscount> built;
  Result<OrderDiscount> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderDiscount> {
    // Comes before the other checks, so that a repeated command is reported as a duplicate and
    // not, for example, as a clash with the index its first run took.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.pricing.discount.apply"));
    NORVA_TRY(order::Order order, ensurePricingEditableOrder(tx_ctx, cmd.OrderID, meta.DeviceID));

    PricingPolicy policy;
    if (named) {
      NORVA_TRY(policy, namedPolicy(tx_ctx, cmd.PricingPolicyID, order, kPricingPolicyKindDiscount, op));
    } else {
      // Puts the typed-in values in the shape of a policy, taken over as they were sent. A scope
      // of x, an amount of -10 or an index of 0 is not turned away at this point but by a later
      // step of the same transaction.
      policy = PricingPolicy{.RestaurantID = order.RestaurantID,
                             .Kind = std::string(kPricingPolicyKindDiscount),
                             .Scope = cmd.Scope,
                             .AmountKind = cmd.AmountKind,
                             .AmountMinor = cmd.AmountMinor,
                             .ValueBasisPoints = cmd.ValueBasisPoints,
                             .ApplicationIndex = cmd.ApplicationIndex,
                             .Active = true};
    }

    std::optional<std::string> line_id;
    // A line discount must point at an active line of this very order; the order id is compared
    // because the line is looked up by its own id alone. A missing line id ends in the lookup's
    // error.
    if (policy.Scope == kDiscountScopeLine) {
      NORVA_TRY(order::OrderLine line, repo_->GetOrderLine(tx_ctx, cmd.OrderLineID));
      if (line.OrderID != order.ID || line.Status != order::kLineActive) {
        return Fail(kErrDomainInvariantViolation, "discount line target is not active in order");
      }
      line_id = std::string(TrimSpace(cmd.OrderLineID));
    } else if (!TrimSpace(cmd.OrderLineID).empty()) {
      return Fail(kErrInvalidDomainOperation, "order-scoped discount policy must not receive order_line_id");
    }
    // For an order-scoped discount the line id is known to be blank by now, so the raw command
    // field selects the right target in both cases.
    NORVA_TRY_VOID(ensureApplicationIndexFree(tx_ctx, order.ID, cmd.OrderLineID, policy.ApplicationIndex));

    // The values are copied out of the policy, so the row records the terms that applied at this
    // moment next to the policy's id. A typed-in discount has no policy id.
    OrderDiscount discount{.ID = ids_->NewID(),
                           .OrderID = order.ID,
                           .OrderLineID = line_id,
                           .PricingPolicyID = order_adjustments::Optional(cmd.PricingPolicyID),
                           .Scope = policy.Scope,
                           .ApplicationIndex = policy.ApplicationIndex,
                           .AmountKind = policy.AmountKind,
                           .AmountMinor = policy.AmountMinor,
                           .ValueBasisPoints = policy.ValueBasisPoints,
                           .Reason = order_adjustments::ReasonOf(cmd.Reason, policy),
                           .CreatedAt = created_at};
    // Set before the insert, so that a discount the store refuses can still be named in the audit.
    built = discount;
    NORVA_TRY_VOID(repo_->CreateOrderDiscount(tx_ctx, discount));
    // Proves the changed order still prices; a refusal takes the discount back with the transaction.
    NORVA_TRY_VOID(calculate(tx_ctx, order));
    NORVA_TRY_VOID(order_adjustments::WriteEvent(tx_ctx, *repo_, *ids_, *clock_, order, meta, "OrderDiscountApplied",
                                                 shared::EncodePayload(discount)));
    NORVA_TRY_VOID(refreshDeliveryProjection(tx_ctx, order, created_at, meta));
    return discount;
  });

  // The id did not exist when the attempt was logged. It stays blank when the command was refused
  // before a discount was built.
  if (built) audit.DataObjectID = built->ID;
  std::vector<logging::Attr> attrs{{"order_id", logging::MaskID(cmd.OrderID)}};
  if (built) {
    attrs.push_back({"scope", built->Scope});
    attrs.push_back({"amount_kind", built->AmountKind});
  }
  shared::AuditLifecycleOutcome(ctx, audit, "order discount apply completed", result, std::move(attrs));
  return result;
}

// Deletes one discount and returns the order's new pricing, so the caller needs no second request
// for the totals. Unlike the additions it knows the object's id from the start, so one unchanged
// audit serves both the attempt and the outcome.
Result<CalculationResult> Service::RemoveDiscount(const Context& ctx, RemoveDiscountCommand cmd) {
  using namespace domainerror;
  NORVA_TRY(shared::CommandMeta meta, order_adjustments::WriteMeta(ctx, *repo_, cmd));
  const std::string order_id(TrimSpace(cmd.OrderID));
  const std::string discount_id(TrimSpace(cmd.DiscountID));
  const std::string reason(TrimSpace(cmd.Reason));
  if (order_id.empty() || discount_id.empty()) {
    return Fail(kErrInvalidDomainOperation, "order_id and discount_id are required");
  }
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();

  const shared::Audit audit = order_adjustments::WriteAudit("order_discount.remove", "order_discount", meta, discount_id);
  shared::AuditAttempt(ctx, audit, "order discount removal requested",
                       {{"order_id", logging::MaskID(order_id)}, {"discount_id", logging::MaskID(discount_id)}});
  Result<CalculationResult> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<CalculationResult> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.pricing.discount.remove"));
    NORVA_TRY(order::Order order, ensurePricingEditableOrder(tx_ctx, order_id, meta.DeviceID));
    // The row is read before it is deleted because the event repeats its line, policy, scope and
    // index. The order id check stops a command for one order from removing another order's
    // discount.
    NORVA_TRY(OrderDiscount discount, repo_->GetOrderDiscount(tx_ctx, discount_id));
    if (discount.OrderID != order.ID) return Fail(kErrDomainInvariantViolation, "discount does not belong to order");
    NORVA_TRY_VOID(repo_->DeleteOrderDiscount(tx_ctx, discount.ID));
    // Must follow the delete to price the order without the discount. With lines of 500 and a
    // single discount of 40, DiscountTotalMinor goes from 40 to 0.
    NORVA_TRY(CalculationResult pricing, calculate(tx_ctx, order));
    const Time removed_at = clock_->Now();
    NORVA_TRY_VOID(order_adjustments::WriteEvent(
        tx_ctx, *repo_, *ids_, *clock_, order, meta, "OrderDiscountRemoved",
        shared::EncodePayload(OrderDiscountRemoved{.ID = discount.ID,
                                                   .OrderID = discount.OrderID,
                                                   .OrderLineID = discount.OrderLineID,
                                                   .PricingPolicyID = discount.PricingPolicyID,
                                                   .Scope = discount.Scope,
                                                   .ApplicationIndex = discount.ApplicationIndex,
                                                   .RemovalReason = reason,
                                                   .RemovedAt = FormatRFC3339(removed_at)})));
    NORVA_TRY_VOID(refreshDeliveryProjection(tx_ctx, order, clock_->Now(), meta));
    return pricing;
  });
  shared::AuditLifecycleOutcome(ctx, audit, "order discount removal completed", result,
                                {{"order_id", logging::MaskID(order_id)},
                                 {"discount_id", logging::MaskID(discount_id)}});
  return result;
}

// Follows the same course as AddDiscount, but accepts only order scope and treats named-basis fees
// by rules of their own. The returned surcharge is the value built here, so a calculation mode
// left unset stays empty in it even where the store writes a default.
Result<OrderSurcharge> Service::AddSurcharge(const Context& ctx, AddSurchargeCommand cmd) {
  using namespace domainerror;
  // Remembered from the command as sent. Further down a blank id in meta is replaced by a
  // generated one, after which the two cases could no longer be told apart, and a named fee
  // depends on the difference.
  const bool caller_command_id = !TrimSpace(cmd.CommandID).empty();
  NORVA_TRY(shared::CommandMeta meta, order_adjustments::WriteMeta(ctx, *repo_, cmd));
  if (TrimSpace(cmd.OrderID).empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");
  const bool named = !TrimSpace(cmd.PricingPolicyID).empty();
  if (named && order_adjustments::ManualSurchargeFieldsGiven(cmd)) {
    return Fail(kErrInvalidDomainOperation, "cashier surcharge fields must come from pricing policy");
  }
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time created_at = clock_->Now();

  shared::Audit audit = order_adjustments::WriteAudit("order_surcharge.apply", "order_surcharge", meta);
  shared::AuditAttempt(ctx, audit, "order surcharge apply requested",
                       {{"order_id", logging::MaskID(cmd.OrderID)},
                        {"pricing_policy_id", logging::MaskID(cmd.PricingPolicyID)}});
  std::optional<OrderSurcharge> built;
  Result<OrderSurcharge> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderSurcharge> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.pricing.surcharge.apply"));
    NORVA_TRY(order::Order order, ensurePricingEditableOrder(tx_ctx, cmd.OrderID, meta.DeviceID));

    PricingPolicy policy;
    if (named) {
      NORVA_TRY(policy, namedPolicy(tx_ctx, cmd.PricingPolicyID, order, kPricingPolicyKindSurcharge, op));
    } else {
      // The scope is fixed because a surcharge command has none to offer. The calculation mode
      // stays unset, which sends a typed-in surcharge down the ordinary index check below.
      policy = PricingPolicy{.RestaurantID = order.RestaurantID,
                             .Kind = std::string(kPricingPolicyKindSurcharge),
                             .Scope = std::string(kDiscountScopeOrder),
                             .AmountKind = cmd.AmountKind,
                             .AmountMinor = cmd.AmountMinor,
                             .ValueBasisPoints = cmd.ValueBasisPoints,
                             .ApplicationIndex = cmd.ApplicationIndex,
                             .Active = true};
    }
    if (policy.Scope != kDiscountScopeOrder) {
      return Fail(kErrInvalidDomainOperation, "surcharge policy must be order-scoped");
    }
    const std::string policy_id(TrimSpace(cmd.PricingPolicyID));
    // Only a stored policy can lead here, as the typed-in one never sets this mode, so policy_id
    // is not blank in this branch.
    if (policy.CalculationMode == kCalculationModeNamedBasis) {
      // The command id becomes the fee's SourceID, so it has to be one the caller knows and can
      // repeat. The revision must be positive for the row to tell which version of the policy was
      // charged.
      if (!caller_command_id || policy.PolicyRevision <= 0) {
        return Fail(kErrInvalidDomainOperation, "named fee requires command_id and policy revision");
      }
      // Named fees have their own index space, which the store guards.
      NORVA_TRY(std::vector<OrderSurcharge> existing, repo_->ListOrderSurcharges(tx_ctx, order.ID));
      for (const OrderSurcharge& s : existing) {
        // One policy gives at most one named fee per order, even under a new command id. A
        // surcharge without a policy id never equals policy_id, and different fee policies may
        // stand side by side.
        if (s.CalculationMode == kCalculationModeNamedBasis && s.PricingPolicyID == policy_id) {
          return Fail(kErrDomainInvariantViolation, "named fee policy already applied");
        }
      }
    } else {
      // The empty line id selects the order as target, so both order discounts and ordinary
      // surcharges are searched for the index.
      NORVA_TRY_VOID(ensureApplicationIndexFree(tx_ctx, order.ID, {}, policy.ApplicationIndex));
    }

    // SourceKind and SourceID tie the row to the command that made it; for an ordinary surcharge
    // sent without a command id, that is the generated one.
    OrderSurcharge surcharge{.ID = ids_->NewID(),
                             .OrderID = order.ID,
                             .PricingPolicyID = order_adjustments::Optional(policy_id),
                             .Kind = std::string(kSurchargeKindServiceCharge),
                             .ApplicationIndex = policy.ApplicationIndex,
                             .AmountKind = policy.AmountKind,
                             .AmountMinor = policy.AmountMinor,
                             .ValueBasisPoints = policy.ValueBasisPoints,
                             .CalculationMode = policy.CalculationMode,
                             .CalculationBasis = policy.CalculationBasis,
                             .ApplicationPhase = policy.ApplicationPhase,
                             .IncludePreviousFees = policy.IncludePreviousFees,
                             .FeeTaxBehavior = policy.FeeTaxBehavior,
                             .PolicyRevision = policy.PolicyRevision,
                             .SourceKind = "manual",
                             .SourceID = meta.CommandID,
                             .Reason = order_adjustments::ReasonOf(cmd.Reason, policy),
                             .CreatedAt = created_at};
    built = surcharge;
    NORVA_TRY_VOID(repo_->CreateOrderSurcharge(tx_ctx, surcharge));
    // Runs after the insert so that the new surcharge is part of the calculation. Only the success
    // matters here and the figures are dropped.
    NORVA_TRY_VOID(calculate(tx_ctx, order));
    NORVA_TRY_VOID(order_adjustments::WriteEvent(tx_ctx, *repo_, *ids_, *clock_, order, meta, "OrderSurchargeApplied",
                                                 shared::EncodePayload(surcharge)));
    NORVA_TRY_VOID(refreshDeliveryProjection(tx_ctx, order, created_at, meta));
    return surcharge;
  });

  if (built) audit.DataObjectID = built->ID;
  std::vector<logging::Attr> attrs{{"order_id", logging::MaskID(cmd.OrderID)}};
  if (built) attrs.push_back({"amount_kind", built->AmountKind});
  // Logged after the transaction has ended, so the outcome reflects whether the change was really
  // kept.
  shared::AuditLifecycleOutcome(ctx, audit, "order surcharge apply completed", result, std::move(attrs));
  return result;
}

}  // namespace norva::pricing::app
