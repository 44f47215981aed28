// Compensations: the full reversal of what a delivery or pickup order was paid, opened once with the
// payments it must give back and settled piece by piece (the restaurant's pieces at the cash desk, the
// provider's from its refund and void facts); the two operator commands on them; and the external
// financial state of a provider order with its order hash.

#include <algorithm>

#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/reference/domain/business_day.h"
#include "backend/sales/checkout/app/financial_operations.h"
#include "backend/sales/checkout/app/service.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"

namespace norva::checkout::app {

namespace compensations {

using namespace domainerror;

// Largest whole number a double holds without gaps. It bounds the sum of the captured payments in
// ensureCompensation, so the amounts stay exact for a JSON reader that keeps numbers as doubles.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Both operator commands build their audit entry here and differ in the action. The id may be
// empty: a request does not know its compensation yet and fills DataObjectID in after the
// transaction succeeds.
shared::Audit CompensationAudit(std::string_view action, std::string_view id, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.compensation",
                       .Action = std::string(action),
                       .DataObject = "financial_compensation",
                       .DataObjectID = std::string(id),
                       .DataDirection = "write",
                       .Meta = meta};
}

// Reads back the payments frozen when the compensation was opened, in the order they were stored.
// State, proration and cash-desk settlement all work from this list, so a payment row that changes
// later does not alter what has to be returned.
Result<std::vector<payment::Payment>> DecodeSnapshot(const Compensation& c) {
  return json::DecodeText<std::vector<payment::Payment>>(c.PaymentsSnapshot.Text);
}

// The permission of a compensation type.
std::string_view TypePermission(std::string_view type) {
  // Whatever is not a cancellation gets the refund permission, so the type must be checked before
  // it arrives here. The request command does so itself, and the confirm command passes the type
  // stored by ensureCompensation, which accepts these two alone.
  return type == kOperationCancellation ? "pos.precheck.cancel" : "pos.payment.refund";
}

// The reason as commands take it: trimmed, 1 to 1000 bytes.
bool ReasonFits(std::string_view reason) { return !reason.empty() && reason.size() <= 1000; }

}  // namespace compensations

// Computes value * numerator / denominator, rounded to the nearest integer with halves going up
// for non-negative input. The denominator must be positive. With numerator equal to denominator
// the result is exactly value, which is what lets differences of running totals add up to the
// whole.
std::int64_t compensationRatio(std::int64_t value, std::int64_t numerator, std::int64_t denominator) {
  // Amounts are below 2^53, so the product fits the 128 bits exactly and no precision is lost.
  const __int128 product = static_cast<__int128>(value) * static_cast<__int128>(numerator);
  // Half the denominator is added because integer division cuts off the fraction: 100 * 2 / 3
  // gives (200 + 1) / 3 = 67, where plain division would give 66.
  return static_cast<std::int64_t>((product + denominator / 2) / denominator);
}

// The fields are hashed as a JSON array, not joined text, so the borders between them count:
// {"ab", "c"} and {"a", "bc"} give different hashes. The result is stored with the command and
// compared on a replay, so the order of the fields must stay as it is.
Result<std::string> compensationCommandHash(const std::vector<std::string>& value) {
  return shared::SHA256Hex(json::EncodeText(value));
}

// Finds the order's compensation or opens one. Opening takes the precheck behind the order,
// collects its captured payments, verifies their sum and stores them as a snapshot. No money
// operation is recorded here; that is left to recordCompensationPart, piece by piece.
Result<Compensation> Service::ensureCompensation(const Context& ctx, const order::Order& order, std::string_view type,
                                                 std::string_view reason, std::string_view actor_id, Time now) {
  using namespace domainerror;
  auto existing = repo_->GetCompensationByOrder(ctx, order.ID);
  // An existing compensation is returned whatever its type, reason or actor, which keeps an order
  // at one compensation. A caller that cares about the type has to compare it, as
  // requestCompensationInTx does.
  if (existing) return existing;
  // Not found is the one error that allows opening a new compensation. A failed read must stop
  // here, or a second compensation could be opened beside one that could not be read.
  if (!Is(existing.error(), kErrNotFound)) return Fail(existing.error());
  // An order that a completed compensation reopened cannot be compensated again, and the order
  // must be a delivery or a pickup.
  if ((type != kOperationCancellation && type != kOperationRefund) ||
      order.Purpose == order::kPurposeCompensationReopen ||
      (order.FulfillmentMode != order::kFulfillmentDelivery && order.FulfillmentMode != order::kFulfillmentPickup)) {
    return Fail(kErrDomainInvariantViolation, "order cannot be compensated");
  }
  std::string check_id, precheck_id;
  std::int64_t check_total = 0;
  // An order with a check gets its precheck id and expected total from that check. Without one,
  // the active precheck is used and check_id stays empty, which later switches off the total
  // comparison and the proration.
  auto check = repo_->GetCheckByOrder(ctx, order.ID);
  if (check) {
    check_id = check->ID;
    check_total = check->Total;
    NORVA_TRY(precheck_id, financial_operations::PrecheckIDForCheck(*check));
    // No input reaches this refusal today: a compensation is opened only for an order a delivery
    // integration created (found through its system order creation), such an order never has a shift,
    // and both cash-desk operations on a check need one (a refund or cancellation refuses an order
    // without a shift; a cancellation of an unconfirmed check fails its operation's validation,
    // "restaurant compensation requires cash ownership"); the operations of a compensation itself come
    // after the compensation exists, which is returned above. It stays as the guard of the total below.
    for (std::string_view t : {std::string_view(kOperationRefund), std::string_view(kOperationCancellation)}) {
      NORVA_TRY(std::int64_t sum, repo_->SumFinancialOperationAmountByCheck(ctx, check->ID, t));
      if (sum != 0) return Fail(kErrDomainInvariantViolation, "check already has compensating operations");
    }
  } else if (Is(check.error(), kErrNotFound)) {
    NORVA_TRY(Precheck active, repo_->GetActivePrecheckByOrder(ctx, order.ID));
    precheck_id = active.ID;
  } else {
    return Fail(check.error());
  }
  if (precheck_id.empty()) return Fail(kErrDomainInvariantViolation, "compensation precheck is not available");
  NORVA_TRY(std::vector<payment::Payment> payments, repo_->ListPaymentsByPrecheck(ctx, precheck_id));
  // The order of the snapshot decides how rounding falls in recordCompensationPart, which sums the
  // amounts standing before a payment. The id breaks ties between equal times, so the same
  // payments are stored in the same order.
  std::stable_sort(payments.begin(), payments.end(), [](const payment::Payment& a, const payment::Payment& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  std::vector<payment::Payment> snapshot;
  std::int64_t total = 0;
  for (payment::Payment& p : payments) {
    if (p.Status != payment::kPaymentCaptured) continue;
    // One unfit payment refuses the whole compensation instead of being left out, since the
    // reversal must be complete. The limit is tested by subtraction: total never exceeds
    // kMaxSafeInteger, so the difference is not negative and the addition below cannot overflow.
    if (p.RestaurantID != order.RestaurantID || p.Currency != order.CurrencyCode || p.Amount <= 0 ||
        p.Amount > compensations::kMaxSafeInteger - total) {
      return Fail(kErrDomainInvariantViolation, "captured payment cannot be compensated");
    }
    total += p.Amount;
    snapshot.push_back(std::move(p));
  }
  // Nothing captured means nothing to give back. With a check the captured sum must equal its
  // total; with only a precheck the order may be partly paid, and what was captured so far becomes
  // the amount to return.
  if (total == 0 || (!check_id.empty() && total != check_total)) {
    return Fail(kErrDomainInvariantViolation, "captured payments do not match the order");
  }
  // Amount is exactly the sum of the snapshot. Later code relies on this: it is the denominator of
  // the proration, and reaching it marks the last piece.
  Compensation c{.ID = ids_->NewID(),
                 .RestaurantID = order.RestaurantID,
                 .OrderID = order.ID,
                 .PrecheckID = precheck_id,
                 .CheckID = check_id,
                 .Type = std::string(type),
                 .Amount = total,
                 .Currency = order.CurrencyCode,
                 .PaymentsSnapshot = RawJSON{json::EncodeText(snapshot)},
                 .Reason = std::string(reason),
                 .ActorEmployeeID = std::string(actor_id),
                 .CreatedAt = now};
  NORVA_TRY_VOID(repo_->CreateCompensation(ctx, c));
  return c;
}

// Records one returned piece of one original payment. The caller supplies type, amount, shifts,
// cash session, business date, reason and employee; identity, links, scope, totals and items are
// set here. The order counts: totals come before the item that copies the tax, and the reopened
// order before the snapshot that includes its id.
Status Service::recordCompensationPart(const Context& ctx, const Compensation& compensation,
                                       const payment::Payment& original, Operation op, Time now,
                                       const shared::CommandMeta& meta) {
  using namespace domainerror;
  // Refunds and cancellations both reduce what is left of a payment, so the two sums are added
  // before the limit is tested.
  NORVA_TRY(std::int64_t refunded, repo_->SumFinancialOperationAmountByPayment(ctx, original.ID, kOperationRefund));
  NORVA_TRY(std::int64_t cancelled,
            repo_->SumFinancialOperationAmountByPayment(ctx, original.ID, kOperationCancellation));
  const std::int64_t recorded = refunded + cancelled;
  // The piece must be at least 1 and fit in what is left. For a payment of 1000 with 300 recorded,
  // amounts from 1 to 700 pass and 701 is refused.
  if (op.Amount < 1 || op.Amount > original.Amount - recorded) {
    return Fail(kErrDomainInvariantViolation, "compensation exceeds original payment");
  }
  op.ID = ids_->NewID();
  op.EdgeOperationID = ids_->NewID();
  op.RestaurantID = compensation.RestaurantID;
  op.PrecheckID = compensation.PrecheckID;
  op.CheckID = compensation.CheckID;
  op.Currency = compensation.Currency;
  op.CompensationID = compensation.ID;
  op.OriginPaymentID = original.ID;
  op.Status = kOperationRecorded;
  op.CreatedAt = now;
  // A payment without a scope is recorded as the restaurant's, in line with compensationState,
  // which counts whatever is not external towards the restaurant's remainder.
  op.SettlementScope = original.SettlementScope.empty() ? std::string(payment::kScopeRestaurant)
                                                        : original.SettlementScope;
  op.InventoryDisposition = kNoStockEffect;
  // The state must be read before this operation is inserted, so that Confirmed leaves the piece
  // out and adding its amount gives the new total. With a compensation of 1500 and 1000 confirmed,
  // a piece of 500 is full and one of 400 is partial.
  NORVA_TRY(CompensationState state, compensationState(ctx, compensation));
  op.Kind = state.Confirmed + op.Amount == compensation.Amount ? kOperationFull : kOperationPartial;
  // Stays empty for an order that was never closed into a check. The discount, surcharge and tax
  // totals are then not prorated, and the snapshot builder gets a null check.
  std::optional<Check> check;
  if (!compensation.CheckID.empty()) {
    NORVA_TRY(check, repo_->GetCheck(ctx, compensation.CheckID));
    // The payment's share of each check total by rounded running totals over the snapshot, then this
    // piece's share of it the same way over the payment: the shares add up exactly.
    NORVA_TRY(std::vector<payment::Payment> snapshot, compensations::DecodeSnapshot(compensation));
    // Sum of the snapshot payments that stand before this one. It is the point on the running
    // total where this payment's share begins.
    std::int64_t before = 0;
    bool found = false;
    for (const payment::Payment& p : snapshot) {
      if (p.ID == original.ID) {
        found = true;
        break;
      }
      before += p.Amount;
    }
    if (!found) {
      before = 0;
      for (const payment::Payment& p : snapshot) before += p.Amount;
    }
    // Takes tax 100 on a compensation of 1500 paid as 1000 and 500. The first share is 67 - 0 = 67
    // and the second 100 - 67 = 33. If the first payment returns in two pieces of 500, they get 34
    // and 67 - 34 = 33. Rounding each piece on its own would give 34 twice and lose the match with
    // the check.
    auto prorate = [&](std::int64_t x) {
      const std::int64_t share = compensationRatio(x, before + original.Amount, compensation.Amount) -
                                 compensationRatio(x, before, compensation.Amount);
      return compensationRatio(share, recorded + op.Amount, original.Amount) -
             compensationRatio(share, recorded, original.Amount);
    };
    op.DiscountTotal = prorate(check->DiscountTotal);
    op.SurchargeTotal = prorate(check->SurchargeTotal);
    op.TaxTotal = prorate(check->TaxTotal);
  }
  // Items passed in by the caller are dropped. A compensation piece has a single item, the payment
  // itself, with the original payment encoded in it and the prorated tax copied from the
  // operation.
  op.Items.clear();
  op.Items.push_back(OperationItem{.ID = ids_->NewID(),
                                   .OperationID = op.ID,
                                   .Scope = kItemPayment,
                                   .PaymentID = original.ID,
                                   .Amount = op.Amount,
                                   .Currency = op.Currency,
                                   .TaxAmount = op.TaxTotal,
                                   .Snapshot = shared::EncodePayload(original),
                                   .CreatedAt = now});
  op.PaymentBreakdown = std::vector<PaymentBreakdownEntry>{{.Method = original.Method, .Amount = op.Amount}};
  std::optional<order::Order> reopened;
  // Only the piece that completes the compensation creates the replacement order. It is created
  // before the operation is stored because the operation carries its id.
  if (op.Kind == kOperationFull) {
    NORVA_TRY(order::Order old_order, repo_->GetOrder(ctx, compensation.OrderID));
    NORVA_TRY(reopened, createReopenedOrder(ctx, old_order, op, "", now));
    op.ReopenedOrderID = reopened->ID;
  }
  // Built when the other fields of the operation are final. A field set after this point would be
  // stored in the row and the event but be absent from the snapshot.
  NORVA_TRY(op.Snapshot,
            financial_operations::BuildFinancialOperationSnapshot(op, check ? &*check : nullptr, now));
  NORVA_TRY_VOID(financial_operations::InsertOperation(*repo_, ctx, op));
  NORVA_TRY_VOID(writeEvent(ctx, meta, compensation.RestaurantID, op.ShiftID, "FinancialOperation", op.ID,
                            op.Type == kOperationCancellation ? "CancellationRecorded" : "RefundRecorded",
                            shared::EncodePayload(op)));
  // The completion row links the final operation and the reopened order, so it follows both. Its
  // presence is what compensationState reports as completed. The new order is announced by its own
  // event after the one for the operation.
  if (reopened) {
    NORVA_TRY_VOID(repo_->CreateCompensationCompletion(
        ctx, CompensationCompletion{.CompensationID = compensation.ID,
                                    .FinalOperationID = op.ID,
                                    .ReopenedOrderID = reopened->ID,
                                    .CreatedAt = now}));
    NORVA_TRY_VOID(writeEvent(ctx, meta, compensation.RestaurantID, "", "Order", reopened->ID, "OrderCreated",
                              order::EncodeOrderEvent(*reopened)));
  }
  return Ok();
}

// Derives the progress from the stored operations on each call, so there is no running balance to
// keep in step. Callers that have just recorded pieces must call it again to see them.
Result<CompensationState> Service::compensationState(const Context& ctx, const Compensation& compensation) {
  NORVA_TRY(std::vector<payment::Payment> snapshot, compensations::DecodeSnapshot(compensation));
  NORVA_TRY(std::vector<Operation> ops, repo_->ListCompensationOperations(ctx, compensation.ID));
  CompensationState state{.ID = compensation.ID,
                          .Type = compensation.Type,
                          .Amount = compensation.Amount,
                          .Currency = compensation.Currency,
                          .State = kCompensationPending};
  // Operations are matched to a snapshot payment by its id. An external payment of 1000 with
  // operations of 250 and 150 yields confirmed 400 and adds 600 to ExternalRemaining.
  for (const payment::Payment& p : snapshot) {
    std::int64_t confirmed = 0;
    for (const Operation& op : ops) {
      if (op.OriginPaymentID == p.ID) confirmed += op.Amount;
    }
    state.Confirmed += confirmed;
    if (p.SettlementScope == payment::kScopeExternal) {
      state.ExternalRemaining += p.Amount - confirmed;
    } else {
      state.RestaurantRemaining += p.Amount - confirmed;
    }
    state.Parts.push_back(CompensationPart{.PaymentID = p.ID,
                                           .Scope = p.SettlementScope,
                                           .Method = p.Method,
                                           .Amount = p.Amount,
                                           .Confirmed = confirmed});
  }
  // Completed follows from the completion row, not from the sums. Not found is the normal case
  // while pieces are open; another error fails the call so that a failed read is not shown as
  // pending.
  auto completion = repo_->GetCompensationCompletion(ctx, compensation.ID);
  if (completion) {
    state.State = kCompensationCompleted;
    state.ReopenedOrderID = completion->ReopenedOrderID;
  } else if (!Is(completion.error(), domainerror::kErrNotFound)) {
    return Fail(completion.error());
  }
  return state;
}

Status Service::recordCompensationProjection(const Context& ctx, std::string_view order_id,
                                             const CompensationState& state) {
  // No sink attached: nothing is projected.
  if (!system_financial_projection_) return Ok();
  // Partly returned money still counts as "refund_pending"; "refunded" is sent once the completion
  // exists. Both operator commands call this inside their transaction, so an error from the sink
  // fails the command.
  return system_financial_projection_->RecordSystemFinancialState(
      ctx, order_id, state.State == kCompensationCompleted ? "refunded" : "refund_pending", clock_->Now());
}

// Answers a repeated command without writing anything. The result is the compensation's state as
// it stands now, so a late retry can show more confirmed than the first answer did.
Result<CompensationState> Service::replayCompensationCommand(const Context& ctx, const CompensationCommand& stored,
                                                             std::string_view restaurant_id,
                                                             std::string_view employee_id,
                                                             std::string_view request_type,
                                                             std::string_view request_hash) {
  // A command id belongs to one restaurant, one employee, one request type and one content.
  // Reusing it with a different reason, for example, changes the hash and is refused instead of
  // being answered with the earlier result.
  if (stored.RestaurantID != restaurant_id || stored.ActorEmployeeID != employee_id ||
      stored.RequestType != request_type || stored.RequestHash != request_hash) {
    return Fail(domainerror::kErrDomainInvariantViolation, "command id was used for another compensation request");
  }
  NORVA_TRY(Compensation compensation, repo_->GetCompensation(ctx, stored.CompensationID));
  return compensationState(ctx, compensation);
}

// ---------------------------------------------------------------------------------------------
// operator commands

Result<CompensationState> Service::RequestFullCompensationAsOperator(const Context& ctx,
                                                                     const RequestFullCompensationCommand& cmd) {
  using namespace domainerror;
  // Normalizing changes the metadata, and cmd is const, so a copy is taken. From here on the copy
  // is the one to pass along.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string reason(TrimSpace(cmd.Reason));
  // These checks need no stored data and run before the audit attempt and the transaction. The
  // expected hash must have 64 characters, the length of a SHA-256 in hex. The reason is measured
  // after trimming.
  if (TrimSpace(meta.CommandID).empty() || !compensations::ReasonFits(reason) || cmd.ExpectedOrderHash.size() != 64 ||
      (cmd.Type != kOperationCancellation && cmd.Type != kOperationRefund)) {
    return Fail(kErrInvalidDomainOperation);
  }
  shared::Audit audit = compensations::CompensationAudit("compensation.request", "", meta);
  shared::AuditAttempt(ctx, audit, "full compensation requested", {{"reason_provided", true}});
  // The audit calls stand outside the transaction callback, so the outcome is reported for a
  // failed request as well as for a successful one.
  Result<CompensationState> result = tx_->WithinTx(
      ctx, [&](const Context& tx_ctx) { return requestCompensationInTx(tx_ctx, cmd, meta, reason); });
  if (result) audit.DataObjectID = result->ID;
  shared::AuditLifecycleOutcome(ctx, audit, "full compensation request completed", result);
  return result;
}

// Opens the compensation, or joins the one the order already has, and stores the command that
// asked for it. No piece is settled here. The steps run from permission to replay, then
// restaurant, order hash and creation.
Result<CompensationState> Service::requestCompensationInTx(const Context& ctx,
                                                           const RequestFullCompensationCommand& cmd,
                                                           const shared::CommandMeta& meta,
                                                           const std::string& reason) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta,
                                          compensations::TypePermission(cmd.Type)));
  if (!op) return Fail(kErrForbidden);
  // The expected order hash is part of the request, so a retry must send the value it sent the
  // first time, even though the order's hash has changed since.
  NORVA_TRY(std::string hash,
            compensationCommandHash({cmd.DeliveryOrderID, cmd.ExpectedOrderHash, cmd.Type, reason}));
  // The replay lookup has to precede the order hash comparison. Opening a compensation changes the
  // order hash, because externalFinancialState includes it, so an honest retry with its old hash
  // would otherwise be refused as stale.
  auto stored = repo_->GetCompensationCommand(ctx, meta.CommandID);
  if (stored) {
    return replayCompensationCommand(ctx, *stored, op->Employee.RestaurantID, op->Employee.ID,
                                     kCompensationRequest, hash);
  }
  if (!Is(stored.error(), kErrNotFound)) return Fail(stored.error());
  NORVA_TRY(order::SystemOrderCreation creation, repo_->FindSystemOrderCreation(ctx, "", cmd.DeliveryOrderID));
  // The order is found by its delivery order id alone, so its restaurant must be compared with the
  // operator's before anything about it is returned.
  if (creation.RestaurantID != op->Employee.RestaurantID) {
    return Fail(kErrForbidden, "delivery order is outside operator restaurant");
  }
  // Recomputed inside the transaction that opens the compensation, so the operator's decision is
  // held against the present order, payments and check rather than the ones last displayed.
  NORVA_TRY(ExternalFinancialState seen, externalFinancialState(ctx, creation.OrderID));
  if (seen.OrderHash != cmd.ExpectedOrderHash) {
    return Fail(kErrDomainInvariantViolation, "order changed since its financial state was read");
  }
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, creation.OrderID));
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  NORVA_TRY(Compensation compensation,
            ensureCompensation(ctx, order, cmd.Type, reason, op->Employee.ID, clock_->Now()));
  // ensureCompensation may have returned an earlier compensation. If that one is a refund and a
  // cancellation is asked for, the request fails; with the same type it is shared, and only a
  // further command row is added.
  if (compensation.Type != cmd.Type) {
    return Fail(kErrDomainInvariantViolation, "order compensation is of another type");
  }
  NORVA_TRY(CompensationState state, compensationState(ctx, compensation));
  NORVA_TRY_VOID(recordCompensationProjection(ctx, order.ID, state));
  // Written in the same transaction as the compensation, so a retry finds either both or neither.
  NORVA_TRY_VOID(repo_->CreateCompensationCommand(ctx, CompensationCommand{.CommandID = meta.CommandID,
                                                                           .CompensationID = compensation.ID,
                                                                           .RestaurantID = compensation.RestaurantID,
                                                                           .ActorEmployeeID = op->Employee.ID,
                                                                           .RequestType = kCompensationRequest,
                                                                           .RequestHash = hash,
                                                                           .CreatedAt = clock_->Now()}));
  return state;
}

Result<CompensationState> Service::ConfirmRestaurantCompensationAsOperator(
    const Context& ctx, const ConfirmRestaurantCompensationCommand& cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string reason(TrimSpace(cmd.Reason));
  // Neither a type nor an order hash is asked for here: the type comes from the stored
  // compensation, and the amounts are worked out from its snapshot.
  if (TrimSpace(meta.CommandID).empty() || !compensations::ReasonFits(reason) || cmd.CompensationID.empty()) {
    return Fail(kErrInvalidDomainOperation);
  }
  shared::Audit audit = compensations::CompensationAudit("compensation.confirm_restaurant", cmd.CompensationID, meta);
  shared::AuditAttempt(ctx, audit, "restaurant compensation requested", {{"reason_provided", true}});
  Result<CompensationState> result = tx_->WithinTx(
      ctx, [&](const Context& tx_ctx) { return confirmRestaurantInTx(tx_ctx, cmd, meta, reason); });
  shared::AuditLifecycleOutcome(ctx, audit, "restaurant compensation completed", result);
  return result;
}

// Returns what is left of the restaurant's payments in the snapshot, one operation for each
// payment still owed. It is all or nothing: an error on a later payment fails the transaction,
// including the pieces already recorded in the loop.
Result<CompensationState> Service::confirmRestaurantInTx(const Context& ctx,
                                                         const ConfirmRestaurantCompensationCommand& cmd,
                                                         const shared::CommandMeta& meta, const std::string& reason) {
  using namespace domainerror;
  // Called without a permission at first, because the one needed depends on the type of the
  // compensation, which is not loaded yet. The second call below checks it once the type is known.
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta));
  if (!op) return Fail(kErrForbidden);
  NORVA_TRY(Compensation compensation, repo_->GetCompensation(ctx, cmd.CompensationID));
  if (compensation.RestaurantID != op->Employee.RestaurantID) {
    return Fail(kErrForbidden, "compensation is outside operator restaurant");
  }
  NORVA_TRY_VOID(shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta,
                                               compensations::TypePermission(compensation.Type)));
  NORVA_TRY(std::string hash, compensationCommandHash({cmd.CompensationID, reason}));
  auto stored = repo_->GetCompensationCommand(ctx, meta.CommandID);
  if (stored) {
    return replayCompensationCommand(ctx, *stored, op->Employee.RestaurantID, op->Employee.ID,
                                     kCompensationConfirmRestaurant, hash);
  }
  if (!Is(stored.error(), kErrNotFound)) return Fail(stored.error());
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  // The money leaves the drawer of the calling device, so that device needs an open cash session,
  // and the session must belong to the compensation's restaurant.
  NORVA_TRY(cash::CashSession session, repo_->GetOpenCashSessionByDevice(ctx, meta.DeviceID));
  if (session.RestaurantID != compensation.RestaurantID) {
    return Fail(kErrForbidden, "cash session is outside compensation restaurant");
  }
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, compensation.RestaurantID));
  // One time is taken for the whole command, so its pieces, its command row and the business date
  // all rest on the same instant.
  const Time now = clock_->Now();
  NORVA_TRY(std::string today, reference::BusinessDateLocal(now, restaurant));
  NORVA_TRY(std::vector<payment::Payment> snapshot, compensations::DecodeSnapshot(compensation));
  for (const payment::Payment& p : snapshot) {
    if (p.SettlementScope != payment::kScopeRestaurant) continue;
    NORVA_TRY(std::int64_t refunded, repo_->SumFinancialOperationAmountByPayment(ctx, p.ID, kOperationRefund));
    NORVA_TRY(std::int64_t cancelled,
              repo_->SumFinancialOperationAmountByPayment(ctx, p.ID, kOperationCancellation));
    // A payment already returned in full is skipped before the device and shift checks, so it
    // cannot block the others. Confirming again under a new command id records no further pieces.
    if (refunded + cancelled == p.Amount) continue;
    // Cash-desk money must go back through the device that took it. A compensation with open
    // restaurant payments from two devices is therefore refused on either.
    if (p.DeviceID != meta.DeviceID) {
      return Fail(kErrDomainInvariantViolation, "restaurant payment was taken on another device");
    }
    NORVA_TRY(staff::Shift shift, repo_->GetShift(ctx, p.ShiftID));
    NORVA_TRY_VOID(financial_operations::EnsureFinancialBoundary(compensation.Type, shift, session,
                                                                 p.BusinessDateLocal, today));
    // ShiftID is the shift of the cash session that pays out now, OriginalShiftID the one that
    // took the payment. The amount is the whole remainder: 1000 paid with 300 refunded and none
    // cancelled gives 700.
    Operation piece{.DeviceID = meta.DeviceID,
                    .CashSessionID = session.ID,
                    .ShiftID = session.ShiftID,
                    .OriginalShiftID = p.ShiftID,
                    .Type = compensation.Type,
                    .Amount = p.Amount - refunded - cancelled,
                    .BusinessDateLocal = today,
                    .Reason = reason,
                    .CreatedByEmployeeID = op->Employee.ID};
    // Pieces are recorded one after another because each call reads the confirmed sum anew. That
    // is how the last one finds out that it completes the compensation and reopens the order.
    NORVA_TRY_VOID(recordCompensationPart(ctx, compensation, p, std::move(piece), now, meta));
  }
  // Read after the loop, so the projection and the answer include the pieces just recorded and, if
  // it was reached, the completion.
  NORVA_TRY(CompensationState state, compensationState(ctx, compensation));
  NORVA_TRY_VOID(recordCompensationProjection(ctx, compensation.OrderID, state));
  NORVA_TRY_VOID(repo_->CreateCompensationCommand(ctx, CompensationCommand{.CommandID = meta.CommandID,
                                                                           .CompensationID = compensation.ID,
                                                                           .RestaurantID = compensation.RestaurantID,
                                                                           .ActorEmployeeID = op->Employee.ID,
                                                                           .RequestType = kCompensationConfirmRestaurant,
                                                                           .RequestHash = hash,
                                                                           .CreatedAt = now}));
  return state;
}

// ---------------------------------------------------------------------------------------------
// external financial state

Result<ExternalFinancialState> Service::externalFinancialState(const Context& ctx, std::string_view order_id) {
  using namespace domainerror;
  if (!settings_.Pricing) return Fail(kErrDomainInvariantViolation);
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, order_id));
  NORVA_TRY(pricing::CalculationResult priced, settings_.Pricing->CalculateOrderPricing(ctx, order.ID));
  // Starts from the calculated price with nothing paid. An active precheck then replaces these
  // figures, and a check replaces them again, so the most final document wins.
  ExternalFinancialState state{.OrderID = order.ID,
                               .Currency = priced.CurrencyCode,
                               .Total = priced.GrandTotalMinor,
                               .Paid = 0,
                               .Remaining = priced.GrandTotalMinor};
  // Collects what the order hash covers, in fixed positions: order, pricing, precheck, check and,
  // if there is one, compensation. A change to the sequence or to one of these encodings changes
  // the hashes, and those already handed to operators stop matching.
  json::OrderedJson parts = json::OrderedJson::array();
  NORVA_TRY(json::OrderedJson order_doc, shared::ParseRawJSON(RawJSON{order::EncodeOrderJSON(order)}));
  parts.push_back(std::move(order_doc));
  parts.push_back(json::Encode(priced));
  auto precheck = repo_->GetActivePrecheckByOrder(ctx, order.ID);
  if (precheck) {
    state.Total = precheck->Total;
    state.Paid = precheck->PaidTotal;
    state.Remaining = precheck->RemainingTotal;
    state.Currency = precheck->CurrencyCode;
    parts.push_back(json::Encode(*precheck));
  } else if (Is(precheck.error(), kErrNotFound)) {
    // Null keeps the place of the missing precheck, so a document in the check's position cannot
    // be mistaken for one in this position.
    parts.push_back(nullptr);
  } else {
    return Fail(precheck.error());
  }
  auto check = repo_->GetCheckByOrder(ctx, order.ID);
  if (check) {
    state.Total = check->Total;
    state.Paid = check->PaidTotal;
    // A check stands for a closed order, so nothing remains to be paid whatever the precheck said.
    state.Remaining = 0;
    state.Currency = check->CurrencyCode;
    parts.push_back(json::Encode(*check));
  } else if (Is(check.error(), kErrNotFound)) {
    parts.push_back(nullptr);
  } else {
    return Fail(check.error());
  }
  auto compensation = repo_->GetCompensationByOrder(ctx, order.ID);
  // Added only when it exists, without a null in its place. Opening a compensation or recording a
  // piece therefore changes the hash, and a decision based on the earlier state is refused.
  if (compensation) {
    NORVA_TRY(state.Compensation, compensationState(ctx, *compensation));
    parts.push_back(json::Encode(*state.Compensation));
  } else if (!Is(compensation.error(), kErrNotFound)) {
    return Fail(compensation.error());
  }
  state.OrderHash = shared::SHA256Hex(json::Dump(parts));
  return state;
}

Result<ExternalFinancialState> Service::ExternalFinancialStateAsOperator(const Context& ctx,
                                                                         std::string_view delivery_order_id,
                                                                         const shared::CommandMeta& meta) {
  using namespace domainerror;
  // The reads share one transaction, and the restaurant is compared before the state is built. The
  // returned OrderHash is what a full compensation request must quote.
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<ExternalFinancialState> {
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.order.view"));
    if (!op) return Fail(kErrForbidden);
    NORVA_TRY(order::SystemOrderCreation creation, repo_->FindSystemOrderCreation(tx_ctx, "", delivery_order_id));
    if (creation.RestaurantID != op->Employee.RestaurantID) {
      return Fail(kErrForbidden, "delivery order is outside operator restaurant");
    }
    return externalFinancialState(tx_ctx, creation.OrderID);
  });
}

}  // namespace norva::checkout::app
