// Refunds and cancellations of a whole finalized check, the reopened order they open, and the
// cancellation of a closed order whose check print was never confirmed.

#include <algorithm>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/reference/domain/business_day.h"
#include "backend/sales/checkout/app/financial_operations.h"
#include "backend/sales/checkout/app/service.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::checkout::app {

namespace financial_operations {

using namespace domainerror;

// Compensates finalized checks in full, either as a refund or as a cancellation, and writes the
// outcome as an operation with one whole-check item, domain events and audit records. Public
// methods normalize and validate the command metadata, log the attempt, run one write transaction
// and log its outcome. RefundPayment only finds the check behind a payment and then takes the
// ordinary refund path. Refunds and ordinary cancellations also open a copy of the old order,
// while cancelling an unconfirmed order voids its active tickets and marks that same order
// cancelled. Both transactions share the helpers below for the boundary check, the item, the
// snapshot and the inserts.
shared::Audit WriteAudit(std::string_view action, std::string_view object, std::string_view id,
                         const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.check",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataObjectID = std::string(id),
                       .DataDirection = "write",
                       .Meta = meta};
}

// A refund passes whenever; a cancellation only while the sale's shift is open, the node's cash
// session is on that shift and it is still the check's business day.
Status EnsureFinancialBoundary(std::string_view type, const staff::Shift& original_shift,
                               const cash::CashSession& session, std::string_view check_business_date,
                               std::string_view current_business_date) {
  // Refunds return before the shift, session or dates are looked at, so the caller may pass a
  // closed original shift or a check from an earlier day.
  if (type == kOperationRefund) return Ok();
  if (type != kOperationCancellation) return Fail(kErrInvalidDomainOperation, "unsupported financial operation type");
  // All three conditions must hold together. For example, a check dated 2024-05-01 cannot be
  // cancelled when the current business date is 2024-05-02, even if its shift is still open and
  // the cash session is on that shift. The dates are compared as text, so both must use the same
  // format.
  if (original_shift.Status != staff::kShiftOpen || session.ShiftID != original_shift.ID ||
      check_business_date != current_business_date) {
    return Fail(kErrDomainInvariantViolation, "cancellation requires original open shift and same business day");
  }
  return Ok();
}

// The "precheck_id" of the check's snapshot; empty when the check has no snapshot.
Result<std::string> PrecheckIDForCheck(const Check& check) {
  if (check.Snapshot.Text.empty()) return std::string();
  Result<json::Json> snap = json::ParseWhole(check.Snapshot.Text);
  // A snapshot that is present but is not a JSON object is an error, not a missing ID. Callers
  // therefore do not fall back to another precheck when the stored document is damaged.
  if (!snap || !snap->is_object()) return Fail(kErrDomainInvariantViolation, "check snapshot cannot be parsed");
  auto it = snap->find("precheck_id");
  // A missing key and a non-string value both give an empty string, which precheckIDOf takes as
  // the signal to look through the order's prechecks instead.
  if (it == snap->end() || !it->is_string()) return std::string();
  return std::string(TrimSpace(it->get<std::string>()));
}

// An item of scope "whole_check": the explicit snapshot when one is given (it must be JSON), else the
// check's own.
Result<RawJSON> OperationItemSnapshot(const RawJSON& explicit_snapshot, const Check& check) {
  if (!explicit_snapshot.Text.empty()) {
    // Parsing serves only as a check here; the text is returned exactly as it was given, without
    // being re-encoded.
    if (!json::ParseWhole(explicit_snapshot.Text)) {
      return Fail(kErrInvalidDomainOperation, "operation item snapshot must be valid json");
    }
    return explicit_snapshot;
  }
  return check.Snapshot;
}

// The snapshot document of an operation; the check's own snapshot embedded (null without one).
Result<RawJSON> BuildFinancialOperationSnapshot(const Operation& op, const Check* check, Time now) {
  // The ordered object keeps keys in the order they are added, so the sequence of assignments
  // below is also the sequence in the stored text. The fields are read from the operation as it
  // stands now, so its reopened order ID and payment breakdown must be set before this call or
  // they appear as empty.
  json::OrderedJson doc = json::OrderedJson::object();
  doc["document_type"] = "financial_operation";
  doc["operation_id"] = op.ID;
  doc["operation_type"] = op.Type;
  doc["operation_kind"] = op.Kind;
  doc["check_id"] = op.CheckID;
  doc["reopened_order_id"] = op.ReopenedOrderID;
  doc["amount"] = op.Amount;
  doc["discount_total"] = op.DiscountTotal;
  doc["surcharge_total"] = op.SurchargeTotal;
  doc["tax_total"] = op.TaxTotal;
  doc["currency"] = op.Currency;
  doc["business_date_local"] = op.BusinessDateLocal;
  doc["created_at"] = sqlite::DBTime(now);
  if (check != nullptr && !check->Snapshot.Text.empty()) {
    // The check's snapshot is parsed so that it is nested as JSON rather than as an escaped
    // string. Text that does not parse makes the whole operation fail.
    NORVA_TRY(doc["check_snapshot"], shared::ParseRawJSON(check->Snapshot));
  } else {
    doc["check_snapshot"] = nullptr;
  }
  doc["items"] = json::Encode(op.Items);
  // An unset breakdown is written as an empty array, so readers of the document find a list in
  // either case.
  doc["payment_breakdown"] = json::Encode(op.PaymentBreakdown.value_or(std::vector<PaymentBreakdownEntry>{}));
  return RawJSON{json::Dump(doc, false)};
}

// The node's open cash session, which must be of the restaurant; none and a mismatch are refused
// with the caller's texts.
Result<cash::CashSession> OpenCashSession(Repository& repo, const Context& ctx, std::string_view device_id,
                                          std::string_view restaurant_id, std::string_view none,
                                          std::string_view mismatch) {
  auto session = repo.GetOpenCashSessionByDevice(ctx, device_id);
  if (!session) {
    // Only "not found" is turned into an invariant violation with the caller's text. Other
    // repository errors keep their own code, so a storage failure is not reported as a closed cash
    // desk.
    if (Is(session.error(), kErrNotFound)) return Fail(kErrDomainInvariantViolation, none);
    return Fail(session.error());
  }
  if (session->RestaurantID != restaurant_id) return Fail(kErrDomainInvariantViolation, mismatch);
  return session;
}

// The one item of a whole-check operation, validated against the check's currency.
Result<OperationItem> WholeCheckItem(std::string id, const std::string& operation_id, std::int64_t amount,
                                     RawJSON snapshot, const Check& check, Time now) {
  // The currency is trimmed and upper-cased, so " usd " on the check becomes "USD" on the item.
  // The operation ID is passed in rather than generated here because the item and its operation
  // must carry the same one.
  OperationItem item{.ID = std::move(id),
                     .OperationID = operation_id,
                     .Scope = kItemWholeCheck,
                     .Amount = amount,
                     .Currency = ToUpperASCII(TrimSpace(check.CurrencyCode)),
                     .Snapshot = std::move(snapshot),
                     .CreatedAt = now};
  NORVA_TRY_VOID(item.Validate(operation_id, check.CurrencyCode));
  return item;
}

// What a whole-check operation through the node's cash session records: the order's restaurant and
// device, the session and its shift, the order's shift as the original one, the check's totals and
// currency; the breakdown, snapshot and reopened order are the caller's.
struct WholeCheck {
  std::string EdgeOperationID;
  std::string PrecheckID;
  std::string BusinessDateLocal;
  std::string Disposition;
  std::string Reason;
  std::string CreatedBy;
  // Unset when no approver was determined, which is different from an empty ID.
  std::optional<std::string> ApprovedBy;
};
// Builds the operation in memory and writes nothing. The operation takes its ID and amount from
// the item, so the two cannot disagree. Settlement scope, payment breakdown, reopened order and
// snapshot are not filled in here and have to be set by the caller before InsertOperation.
Operation WholeCheckOperation(std::string_view type, const order::Order& order, const Check& check,
                              const cash::CashSession& session, OperationItem item, WholeCheck w, Time now) {
  // ShiftID is the shift of the cash session that handles the compensation, while OriginalShiftID
  // is the shift of the sale. They can differ for a refund made on a later shift.
  Operation op{.ID = item.OperationID,
               .EdgeOperationID = std::move(w.EdgeOperationID),
               .RestaurantID = order.RestaurantID,
               .DeviceID = order.DeviceID,
               .CashSessionID = session.ID,
               .ShiftID = session.ShiftID,
               .OriginalShiftID = order.ShiftID,
               .CheckID = check.ID,
               .PrecheckID = std::move(w.PrecheckID),
               .Type = std::string(type),
               .Kind = kOperationFull,
               .Status = kOperationRecorded,
               .Amount = item.Amount,
               .DiscountTotal = check.DiscountTotal,
               .SurchargeTotal = check.SurchargeTotal,
               .TaxTotal = check.TaxTotal,
               .Currency = check.CurrencyCode,
               .BusinessDateLocal = std::move(w.BusinessDateLocal),
               .InventoryDisposition = std::move(w.Disposition),
               .Reason = std::string(TrimSpace(w.Reason)),
               .CreatedByEmployeeID = std::move(w.CreatedBy),
               .ApprovedByEmployeeID = std::move(w.ApprovedBy),
               .CreatedAt = now};
  // The item may be moved only now, because the initializer above still reads its operation ID and
  // amount.
  op.Items.push_back(std::move(item));
  return op;
}

// Validates the operation and its items, then inserts the operation and its items in order.
Status InsertOperation(Repository& repo, const Context& ctx, const Operation& op) {
  // The operation and then its items are validated before the first insert, so an invalid item is
  // refused before any row is written. The operation row goes in ahead of the items that refer to
  // it. A failure between inserts relies on the caller's transaction to undo the earlier ones.
  NORVA_TRY_VOID(op.Validate());
  for (const OperationItem& i : op.Items) NORVA_TRY_VOID(i.Validate(op.ID, op.Currency));
  NORVA_TRY_VOID(repo.CreateFinancialOperation(ctx, op));
  for (const OperationItem& i : op.Items) NORVA_TRY_VOID(repo.CreateFinancialOperationItem(ctx, i));
  return Ok();
}

// Turns blank text into an absent value, so a string of spaces is stored as no value rather than
// as an empty one. Other text is returned trimmed.
std::optional<std::string> OptionalText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace financial_operations

Result<Operation> Service::RecordRefund(const Context& ctx, const RecordCheckRefundCommand& cmd) {
  return recordFinancialOperation(ctx, kOperationRefund, cmd);
}

Result<Operation> Service::RecordCancellation(const Context& ctx, const RecordCheckCancellationCommand& cmd) {
  return recordFinancialOperation(ctx, kOperationCancellation, cmd);
}

// Common path of refunds and cancellations; the type selects the permission, the boundary rule and
// the event name further down. The command is taken by value because a default is written into it
// before it reaches the transaction.
Result<Operation> Service::recordFinancialOperation(const Context& ctx, std::string_view type,
                                                    FinancialOperationCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // These refusals come before the audit attempt, so a command without a check or reason, or one
  // asking for a partial operation, returns without an audit entry from this method.
  if (TrimSpace(cmd.CheckID).empty() || TrimSpace(cmd.Reason).empty()) {
    return Fail(kErrInvalidDomainOperation, "check_id and reason are required");
  }
  // Listing items counts as a partial request whatever the kind says, so even a "full" command
  // must leave the list empty. The single item is built later from the check itself.
  if (cmd.OperationKind == kOperationPartial || !cmd.Items.empty()) {
    return Fail(kErrDomainInvariantViolation, "partial financial operations are temporarily unavailable");
  }
  if (cmd.InventoryDisposition.empty()) cmd.InventoryDisposition = kNoStockEffect;
  // The ID must exist before the audit record copies the metadata and before the transaction tests
  // for duplicates. A command that arrives without an ID gets a fresh one each time, so repeating
  // it is not recognized as the same command; the compensated amount check in recordInTx is what
  // stops a second full refund.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  // The time is read once and passed down, so the operation, its item, the reopened order and the
  // business date all rest on the same instant even if the transaction takes a while.
  const Time now = clock_->Now();
  shared::Audit audit = financial_operations::WriteAudit("financial_operation.record", "financial_operation", "", meta);
  const std::string masked_check = logging::MaskID(cmd.CheckID);
  shared::AuditAttempt(ctx, audit, "financial operation record requested",
                       {{"check_id", masked_check},
                        {"operation_type", std::string(type)},
                        {"operation_kind", cmd.OperationKind},
                        {"inventory_disposition", cmd.InventoryDisposition},
                        {"item_count", static_cast<std::int64_t>(cmd.Items.size())},
                        {"reason_provided", !TrimSpace(cmd.Reason).empty()}});
  // The outcome is logged after WithinTx returns, so the audit reports the result of the whole
  // transaction and not just of the work inside it.
  Result<Operation> result = tx_->WithinTx(
      ctx, [&](const Context& tx_ctx) -> Result<Operation> { return recordInTx(tx_ctx, type, cmd, meta, now); });
  if (!result) {
    shared::AuditLifecycleOutcome(ctx, audit, "financial operation record completed", result,
                                  {{"check_id", masked_check}, {"operation_type", std::string(type)}});
    return result;
  }
  // The operation ID is known only on success; until here the audit names no object, and the
  // failure branch above logs only the masked check and the type.
  audit.DataObjectID = result->ID;
  shared::AuditLifecycleOutcome(ctx, audit, "financial operation record completed", result,
                                {{"check_id", masked_check},
                                 {"operation_type", result->Type},
                                 {"operation_kind", result->Kind},
                                 {"amount_minor", result->Amount},
                                 {"currency", result->Currency},
                                 {"item_count", static_cast<std::int64_t>(result->Items.size())},
                                 {"business_date_local", result->BusinessDateLocal}});
  return result;
}

Result<Operation> Service::recordInTx(const Context& ctx, std::string_view type, const FinancialOperationCommand& cmd,
                                      const shared::CommandMeta& meta, Time now) {
  using namespace domainerror;
  // The duplicate test is made inside the transaction, together with the reads and writes it
  // protects. Made outside, two copies of one command could both pass before either had written.
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  // A cancellation needs the precheck cancel permission and a refund the payment refund
  // permission, so an operator may hold one without the other.
  const std::string_view permission = type == kOperationCancellation ? "pos.precheck.cancel" : "pos.payment.refund";
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, permission));
  if (!op) return Fail(kErrForbidden);
  NORVA_TRY(Check check, repo_->GetCheck(ctx, TrimSpace(cmd.CheckID)));
  // Checks already marked refunded or voided are let through on purpose at this point. Whether
  // anything is left to compensate is decided below from the recorded amounts, not from this
  // status.
  if (check.Status != kCheckPaid && check.Status != "refunded" && check.Status != "voided") {
    return Fail(kErrDomainInvariantViolation, "financial operation requires finalized check");
  }
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, check.OrderID));
  if (order.DeviceID != meta.DeviceID) {
    return Fail(kErrDomainInvariantViolation, "check device does not match command device");
  }
  // The original shift is loaded from this ID and stored on the operation, so an order without a
  // shift cannot go further, not even for a refund that ignores the shift's state.
  if (order.ShiftID.empty()) {
    return Fail(kErrDomainInvariantViolation, "financial operation for fulfillment order without shift is not supported");
  }
  NORVA_TRY(cash::CashSession session,
            financial_operations::OpenCashSession(*repo_, ctx, meta.DeviceID, order.RestaurantID,
                                                  "financial operation requires open cash session",
                                                  "cash session restaurant does not match check restaurant"));
  NORVA_TRY(staff::Shift original_shift, repo_->GetShift(ctx, order.ShiftID));
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, order.RestaurantID));
  // The business date is computed from the restaurant record and the current time, not taken from
  // the command. It becomes the operation's own date, so a refund of an older check is booked on
  // the day it is made.
  NORVA_TRY(std::string business_date, reference::BusinessDateLocal(now, restaurant));
  NORVA_TRY_VOID(financial_operations::EnsureFinancialBoundary(type, original_shift, session,
                                                               check.BusinessDateLocal, business_date));
  NORVA_TRY(std::string precheck_id, precheckIDOf(ctx, check));
  NORVA_TRY(std::int64_t refunded, repo_->SumFinancialOperationAmountByCheck(ctx, check.ID, kOperationRefund));
  NORVA_TRY(std::int64_t cancelled, repo_->SumFinancialOperationAmountByCheck(ctx, check.ID, kOperationCancellation));
  // Any earlier compensation blocks another one. With a check of 1500 and a recorded refund of
  // 1500 the sum is 1500 and the command is refused. Past this test the sum is zero, so the amount
  // computed below is the whole check total.
  if (refunded + cancelled != 0) {
    return Fail(kErrDomainInvariantViolation, "check already has full compensating operations");
  }
  // The ID is generated before anything is stored because the item, the reopened order and the
  // operation all have to refer to it.
  const std::string operation_id = ids_->NewID();
  NORVA_TRY(RawJSON item_snapshot, financial_operations::OperationItemSnapshot(check.Snapshot, check));
  NORVA_TRY(OperationItem item, financial_operations::WholeCheckItem(ids_->NewID(), operation_id,
                                                                     check.Total - refunded - cancelled,
                                                                     std::move(item_snapshot), check, now));
  // An empty kind is accepted and means a full operation, since WholeCheckOperation records the
  // full kind regardless. Other unknown kinds stop here, before the first write.
  if (!cmd.OperationKind.empty() && cmd.OperationKind != kOperationFull) {
    return Fail(kErrInvalidDomainOperation, "unsupported operation kind");
  }
  NORVA_TRY(std::optional<std::string> approver,
            approvedByEmployee(ctx, cmd.ApprovedByEmployeeID, op->Employee.ID, order.RestaurantID));
  Operation operation = financial_operations::WholeCheckOperation(
      type, order, check, session, std::move(item),
      {.EdgeOperationID = ids_->NewID(),
       .PrecheckID = precheck_id,
       .BusinessDateLocal = business_date,
       .Disposition = cmd.InventoryDisposition,
       .Reason = cmd.Reason,
       .CreatedBy = op->Employee.ID,
       .ApprovedBy = std::move(approver)},
      now);
  operation.SettlementScope = kSettlementRestaurant;
  // The next steps depend on their order. The breakdown and the reopened order's ID must be on the
  // operation before the snapshot is built, and the snapshot must be on it before the insert and
  // before the event payload is encoded.
  NORVA_TRY(operation.PaymentBreakdown, paymentBreakdown(ctx, precheck_id, check));
  // The reopened order is placed on the cash session's shift, not on the shift of the original
  // sale, which may be closed by the time of a refund.
  NORVA_TRY(order::Order reopened, createReopenedOrder(ctx, order, operation, session.ShiftID, now));
  operation.ReopenedOrderID = reopened.ID;
  NORVA_TRY(operation.Snapshot, financial_operations::BuildFinancialOperationSnapshot(operation, &check, now));
  NORVA_TRY_VOID(financial_operations::InsertOperation(*repo_, ctx, operation));
  // The new order is announced before the operation that refers to it. Both events are written
  // through the transaction's context, and a failure of either makes this method return an error
  // instead of the operation.
  NORVA_TRY_VOID(writeEvent(ctx, meta, reopened.RestaurantID, reopened.ShiftID, "Order", reopened.ID, "OrderCreated",
                            order::EncodeOrderEvent(reopened)));
  NORVA_TRY_VOID(writeEvent(ctx, meta, order.RestaurantID, session.ShiftID, "FinancialOperation", operation.ID,
                            type == kOperationRefund ? "RefundRecorded" : "CancellationRecorded",
                            shared::EncodePayload(operation)));
  return operation;
}

Result<std::optional<std::string>> Service::approvedByEmployee(const Context& ctx, std::string_view approver_id,
                                                               std::string_view operator_id,
                                                               std::string_view restaurant_id) {
  // An approver named in the command is preferred and the operator is the fallback, so an operator
  // with the permission may approve their own operation. Whoever is chosen must be active and
  // belong to the order's restaurant; only when both IDs are blank is the approver left unset.
  std::string id(TrimSpace(approver_id));
  if (id.empty()) id = std::string(TrimSpace(operator_id));
  if (id.empty()) return std::optional<std::string>();
  NORVA_TRY(staff::Employee employee, repo_->GetEmployee(ctx, id));
  if (!employee.Active || employee.RestaurantID != restaurant_id) {
    return Fail(domainerror::kErrForbidden, "approved_by employee is not active for restaurant");
  }
  return std::optional<std::string>(employee.ID);
}

Result<std::vector<PaymentBreakdownEntry>> Service::paymentBreakdown(const Context& ctx, std::string_view precheck_id,
                                                                     const Check& check) {
  // Groups the precheck's captured payments by method, in the order in which each method first
  // appears. Captured payments of cash 500, card 700 and cash 300 give cash 800 and card 700, with
  // a sum of 1500.
  NORVA_TRY(std::vector<payment::Payment> payments, repo_->ListPaymentsByPrecheck(ctx, precheck_id));
  std::vector<PaymentBreakdownEntry> entries;
  std::int64_t sum = 0;
  for (const payment::Payment& p : payments) {
    // Payments in other states are left out of both the entries and the sum, because only captured
    // money can be matched against the check.
    if (p.Status != payment::kPaymentCaptured) continue;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const PaymentBreakdownEntry& e) { return e.Method == p.Method; });
    if (it == entries.end()) {
      entries.push_back(PaymentBreakdownEntry{.Method = p.Method, .Amount = p.Amount});
    } else {
      it->Amount += p.Amount;
    }
    sum += p.Amount;
  }
  // The sum must equal the check total exactly, in both directions. In the example above a total
  // of 1500 passes, while 1499 or 1501 stops the whole operation.
  if (sum != check.Total) {
    return Fail(domainerror::kErrDomainInvariantViolation, "captured payments do not match finalized check");
  }
  return entries;
}

Result<std::string> Service::precheckIDOf(const Context& ctx, const Check& check) {
  // The precheck named in the check's own snapshot wins, as it records what the check was made
  // from. The order's list is consulted only when the snapshot gives no ID, and a snapshot that
  // cannot be parsed ends the call here.
  NORVA_TRY(std::string named, financial_operations::PrecheckIDForCheck(check));
  if (!named.empty()) return named;
  // The order's highest version, the last of its list.
  NORVA_TRY(std::vector<Precheck> prechecks, repo_->ListPrechecksByOrder(ctx, check.OrderID));
  if (prechecks.empty()) return Fail(domainerror::kErrDomainInvariantViolation, "check precheck is not available");
  return prechecks.back().ID;
}

// ---------------------------------------------------------------------------------------------
// reopened order

Result<order::Order> Service::createReopenedOrder(const Context& ctx, const order::Order& old_order,
                                                  const Operation& operation, std::string_view shift_id, Time now) {
  // Copies the old order into a new open one with fresh IDs: first the order, then its guests,
  // then its active lines with their modifiers. Each step needs the IDs made by the one before it.
  // The old order and its lines are only read.
  NORVA_TRY(std::vector<order::OrderLine> lines, repo_->ListOrderLines(ctx, old_order.ID));
  // Menu, pricing, currency and tax context are carried over as they were on the old order, so the
  // copy keeps the revisions it was sold under. The two reversal fields link it back to the old
  // order and to the operation that caused the reopening.
  order::Order reopened{.ID = ids_->NewID(),
                        .EdgeOrderID = ids_->NewID(),
                        .RestaurantID = old_order.RestaurantID,
                        .DeviceID = old_order.DeviceID,
                        .ShiftID = std::string(shift_id),
                        .Status = order::kOrderOpen,
                        .TableID = old_order.TableID,
                        .TableName = old_order.TableName,
                        .GuestCount = old_order.GuestCount,
                        .VisitID = old_order.VisitID,
                        .MenuRevision = old_order.MenuRevision,
                        .PricingRevision = old_order.PricingRevision,
                        .PriceCategoryID = old_order.PriceCategoryID,
                        .PriceCategoryRevision = old_order.PriceCategoryRevision,
                        .PriceListID = old_order.PriceListID,
                        .PriceListRevision = old_order.PriceListRevision,
                        .CurrencyCode = old_order.CurrencyCode,
                        .MenuContextJSON = old_order.MenuContextJSON,
                        .TaxContextJSON = old_order.TaxContextJSON,
                        .OpenedAt = now,
                        .ReversedFromOrderID = old_order.ID,
                        .ReversalOperationID = operation.ID,
                        .CreatedAt = now,
                        .UpdatedAt = now};
  // A reopening that belongs to a compensation is tied to no shift or table, so the values copied
  // above are cleared again. This has to happen before the order is stored just below.
  if (!operation.CompensationID.empty()) {
    reopened.FulfillmentMode = old_order.FulfillmentMode;
    reopened.Purpose = order::kPurposeCompensationReopen;
    reopened.ShiftID.clear();
    reopened.TableID.clear();
    reopened.TableName.clear();
  }
  NORVA_TRY_VOID(repo_->CreateOrder(ctx, reopened));
  NORVA_TRY(auto guests, cloneOrderGuests(ctx, old_order.ID, reopened.ID, now));
  for (const order::OrderLine& old_line : lines) {
    // Lines that were not active on the old order are dropped and do not come back in the copy.
    if (old_line.Status != order::kLineActive) continue;
    order::OrderLine line = old_line;
    line.ID = ids_->NewID();
    line.OrderID = reopened.ID;
    auto guest = guests.find(old_line.OrderGuestID);
    // The line is moved to the copy of its old guest. A line whose guest is not in the map gets an
    // empty guest ID, so it never points at a guest of the old order.
    line.OrderGuestID = guest == guests.end() ? std::string() : guest->second;
    line.Status = order::kLineActive;
    line.ProblemCode.clear();
    // The copied line still holds the old modifiers with their old IDs. They are removed before
    // the line is stored, and the loop below creates them anew under the new line's ID, reading
    // from the untouched old line.
    line.Modifiers.clear();
    line.CreatedAt = now;
    line.UpdatedAt = now;
    NORVA_TRY_VOID(repo_->CreateOrderLine(ctx, line));
    for (const order::LineModifier& old_modifier : old_line.Modifiers) {
      order::LineModifier modifier = old_modifier;
      modifier.ID = ids_->NewID();
      modifier.OrderLineID = line.ID;
      NORVA_TRY_VOID(repo_->CreateOrderLineModifier(ctx, modifier));
    }
  }
  return reopened;
}

Result<std::map<std::string, std::string>> Service::cloneOrderGuests(const Context& ctx, std::string_view old_order_id,
                                                                      std::string_view new_order_id, Time now) {
  NORVA_TRY(std::vector<order::OrderGuest> guests, repo_->ListOrderGuests(ctx, old_order_id));
  if (guests.empty()) guests.push_back(order::OrderGuest{.SequenceNo = 1});
  std::map<std::string, std::string> mapped;
  for (const order::OrderGuest& old_guest : guests) {
    order::OrderGuest guest{.ID = ids_->NewID(),
                            .OrderID = std::string(new_order_id),
                            .SequenceNo = old_guest.SequenceNo,
                            .GuestProfileID = old_guest.GuestProfileID,
                            .DisplayLabel = old_guest.DisplayLabel,
                            .CreatedAt = now,
                            .UpdatedAt = now};
    NORVA_TRY_VOID(repo_->CreateOrderGuest(ctx, guest));
    // The result maps old guest IDs to new ones: if guest A is copied as B, lines of A are later
    // assigned to B through this entry.
    if (!old_guest.ID.empty()) mapped.emplace(old_guest.ID, guest.ID);
  }
  return mapped;
}

// ---------------------------------------------------------------------------------------------
// refund of a payment

Result<Operation> Service::RefundPayment(const Context& ctx, const RefundPaymentCommand& cmd) {
  using namespace domainerror;
  // Resolves the payment to its precheck, then to the order's check, and hands over to
  // RecordRefund. The lookups run outside a transaction and serve only to find the check; the
  // refund transaction reads the check and its captured payments again before writing.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string payment_id(TrimSpace(cmd.PaymentID));
  if (payment_id.empty() || TrimSpace(cmd.Reason).empty()) {
    return Fail(kErrInvalidDomainOperation, "payment_id and reason are required");
  }
  // Setting the ID here lets the payment audit and the inner refund share one command ID, because
  // recordFinancialOperation generates one only when it is blank.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  shared::Audit audit = financial_operations::WriteAudit("payment.refund", "payment", payment_id, meta);
  shared::AuditAttempt(ctx, audit, "payment refund requested", {{"reason_provided", true}});
  // The lookups are wrapped in lambdas so that NORVA_TRY returns from the lambda and not from the
  // method. An early failure therefore still reaches the audit outcome below.
  Result<payment::Payment> paid = [&]() -> Result<payment::Payment> {
    NORVA_TRY(payment::Payment p, repo_->GetPayment(ctx, payment_id));
    if (p.Status != payment::kPaymentCaptured) return Fail(kErrDomainInvariantViolation, "payment is not captured");
    return p;
  }();
  Result<Check> check = [&]() -> Result<Check> {
    if (!paid) return Fail(paid.error());
    NORVA_TRY(Precheck precheck, repo_->GetPrecheck(ctx, paid->PrecheckID));
    auto found = repo_->GetCheckByOrder(ctx, precheck.OrderID);
    // A payment can be captured before its order has a final check, so "not found" is reported as
    // a broken precondition of the refund. Other errors are passed on unchanged.
    if (!found && Is(found.error(), kErrNotFound)) {
      return Fail(kErrDomainInvariantViolation, "refund requires finalized check");
    }
    return found;
  }();
  if (!check) {
    shared::AuditLifecycleOutcome(ctx, audit, "payment refund completed", std::optional<Error>(check.error()));
    return Fail(check.error());
  }
  // The refund covers the whole check, not only this payment.
  RecordCheckRefundCommand refund;
  // Assigning through the base reference replaces only the metadata part of the command; the
  // refund's own fields are filled in one by one below.
  static_cast<shared::CommandMeta&>(refund) = meta;
  refund.CheckID = check->ID;
  refund.OperationKind = cmd.OperationKind;
  refund.InventoryDisposition = cmd.InventoryDisposition;
  refund.Reason = std::string(TrimSpace(cmd.Reason));
  refund.ApprovedByEmployeeID = cmd.ApprovedByEmployeeID;
  // The items are passed on rather than dropped, so a request that lists some is refused by the
  // refund path instead of silently becoming a full refund.
  refund.Items = cmd.Items;
  Result<Operation> result = RecordRefund(ctx, refund);
  // The amount logged is that of the payment the caller named. On a check of 1500 paid in two
  // parts, naming the 500 payment logs 500 here while the refund itself is for 1500.
  shared::AuditLifecycleOutcome(ctx, audit, "payment refund completed", result,
                                {{"check_id", logging::MaskID(check->ID)},
                                 {"operation_kind", cmd.OperationKind},
                                 {"payment_amount_minor", paid->Amount},
                                 {"currency", paid->Currency}});
  return result;
}

// ---------------------------------------------------------------------------------------------
// cancellation of an unconfirmed order

Result<order::Order> Service::CancelUnconfirmedOrder(const Context& ctx, const CancelUnconfirmedOrderCommand& cmd) {
  using namespace domainerror;
  // Cancels a closed order whose check print was not confirmed, with a manager's PIN as approval.
  // Nothing is reopened: the check is compensated, its active tickets are voided and the order
  // itself ends as cancelled.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string order_id(TrimSpace(cmd.OrderID));
  if (order_id.empty() || TrimSpace(cmd.ManagerPIN).empty() || TrimSpace(cmd.Reason).empty()) {
    return Fail(kErrInvalidDomainOperation, "order_id, manager_pin and reason are required");
  }
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();
  shared::Audit audit = financial_operations::WriteAudit("order.cancel_unconfirmed", "order", cmd.OrderID, meta);
  shared::AuditAttempt(ctx, audit, "cancel unconfirmed order requested", {{"reason_provided", true}});
  // Filled in by the transaction body as it advances and read by the audit outcome afterwards. On
  // failure they hold what had been reached: a refusal because the print is confirmed logs an
  // empty manager and zero amounts, while a later failure may already name the manager.
  std::string manager_id;
  std::int64_t amount = 0, voided = 0;
  Result<order::Order> result = [&]() -> Result<order::Order> {
    if (!settings_.ManagerPins) return Fail(kErrDomainInvariantViolation, "manager approval is not configured");
    // The PIN's key derivations run here, before the write transaction, on the restaurant the order
    // belongs to as read now; the transaction repeats the search on its own reads.
    std::string restaurant_id;
    // A failed read is not reported here and leaves the restaurant empty. The order is read again
    // inside the transaction, and that read returns the error.
    if (auto read = repo_->GetOrder(ctx, order_id)) restaurant_id = read->RestaurantID;
    NORVA_TRY(auth::app::ManagerPinCheck pins,
              settings_.ManagerPins->Prepare(ctx, *repo_, meta.NodeDeviceID, meta.ClientDeviceID, restaurant_id,
                                             cmd.ManagerPIN, "pos.order.cancel_unconfirmed",
                                             "manager override permission is required", now));
    return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<order::Order> {
      return cancelUnconfirmedInTx(tx_ctx, cmd, meta, now, pins, &manager_id, &amount, &voided);
    });
  }();
  shared::AuditLifecycleOutcome(ctx, audit, "cancel unconfirmed order completed", result,
                                {{"manager_employee_id", logging::MaskID(manager_id)},
                                 {"compensated_amount_minor", amount},
                                 {"voided_ticket_count", voided}});
  return result;
}

Result<order::Order> Service::cancelUnconfirmedInTx(const Context& ctx, const CancelUnconfirmedOrderCommand& cmd,
                                                    const shared::CommandMeta& meta, Time now,
                                                    auth::app::ManagerPinCheck& pins, std::string* manager_id,
                                                    std::int64_t* amount_out, std::int64_t* voided_out) {
  using namespace domainerror;
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.check.view"));
  if (!op) return Fail(kErrForbidden);
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, TrimSpace(cmd.OrderID)));
  if (order.RestaurantID != op->Employee.RestaurantID) {
    return Fail(kErrForbidden, "order is outside operator restaurant");
  }
  if (order.DeviceID != meta.DeviceID) {
    return Fail(kErrDomainInvariantViolation, "order device does not match command device");
  }
  if (order.Status == order::kOrderCancelled) return Fail(kErrDomainInvariantViolation, "order is already cancelled");
  NORVA_TRY(Check check, repo_->GetCheckByOrder(ctx, order.ID));
  // A confirmed print closes this route. The test uses the check as read in this transaction, so a
  // confirmation stored since the request began is seen.
  if (check.PrintConfirmedAt) {
    return Fail(kErrDomainInvariantViolation, "check print is already confirmed, cancel-unconfirmed is not applicable");
  }
  // The manager is settled against the restaurant of the order just read, not the one used when
  // the PIN was prepared. Doing so after the cheaper order and check tests means those refusals
  // come first.
  NORVA_TRY(staff::Employee manager, pins.Resolve(ctx, *repo_, order.RestaurantID, now));
  *manager_id = manager.ID;
  NORVA_TRY(cash::CashSession session,
            financial_operations::OpenCashSession(*repo_, ctx, meta.DeviceID, order.RestaurantID,
                                                  "cancel-unconfirmed requires an open cash session",
                                                  "cash session restaurant does not match order restaurant"));
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, order.RestaurantID));
  NORVA_TRY(std::string business_date, reference::BusinessDateLocal(now, restaurant));
  // The boundary is the cash session's own shift (open) and the check's day: shifts are personal,
  // and the session is often not on the waiter's.
  NORVA_TRY(staff::Shift session_shift, repo_->GetShift(ctx, session.ShiftID));
  // Because the session's own shift is passed as the original one, the comparison of shift IDs
  // holds by itself, and what remains to be tested is that the shift is open and the business day
  // matches.
  NORVA_TRY_VOID(financial_operations::EnsureFinancialBoundary(kOperationCancellation, session_shift, session,
                                                               check.BusinessDateLocal, business_date));
  NORVA_TRY(std::string precheck_id, precheckIDOf(ctx, check));
  NORVA_TRY(std::int64_t refunded, repo_->SumFinancialOperationAmountByCheck(ctx, check.ID, kOperationRefund));
  NORVA_TRY(std::int64_t cancelled, repo_->SumFinancialOperationAmountByCheck(ctx, check.ID, kOperationCancellation));
  // Only what is still uncompensated is cancelled. A check of 1500 with 1500 already refunded
  // leaves 0, which is below 1 and refused.
  const std::int64_t amount = check.Total - refunded - cancelled;
  if (amount < 1) return Fail(kErrDomainInvariantViolation, "check already has full compensating operations");
  *amount_out = amount;
  const std::string operation_id = ids_->NewID();
  // The empty explicit snapshot makes the helper use the check's own.
  NORVA_TRY(RawJSON item_snapshot, financial_operations::OperationItemSnapshot(RawJSON{}, check));
  NORVA_TRY(OperationItem item, financial_operations::WholeCheckItem(ids_->NewID(), operation_id, amount,
                                                                     std::move(item_snapshot), check, now));
  // The manager is both the requested approver and the fallback, so the operator can never stand
  // in as approver here. The operator is still recorded as the one who created the operation.
  NORVA_TRY(std::optional<std::string> approver, approvedByEmployee(ctx, manager.ID, manager.ID, order.RestaurantID));
  Operation operation = financial_operations::WholeCheckOperation(
      kOperationCancellation, order, check, session, std::move(item),
      {.EdgeOperationID = ids_->NewID(),
       .PrecheckID = precheck_id,
       .BusinessDateLocal = business_date,
       .Disposition = kNoStockEffect,
       .Reason = cmd.Reason,
       .CreatedBy = op->Employee.ID,
       .ApprovedBy = std::move(approver)},
      now);
  NORVA_TRY(operation.PaymentBreakdown, paymentBreakdown(ctx, precheck_id, check));
  // No order is reopened on this path, so the snapshot carries an empty reopened order ID.
  NORVA_TRY(operation.Snapshot, financial_operations::BuildFinancialOperationSnapshot(operation, &check, now));
  NORVA_TRY_VOID(financial_operations::InsertOperation(*repo_, ctx, operation));
  auto event = [&](std::string_view aggregate_type, std::string_view aggregate_id, std::string_view type,
                   std::string_view shift, RawJSON payload) {
    return writeEvent(ctx, meta, order.RestaurantID, shift, aggregate_type, aggregate_id, type, std::move(payload));
  };
  // The operation's type stays cancellation; the event name is what sets this case apart from an
  // ordinary cancellation for readers of the events.
  NORVA_TRY_VOID(event("FinancialOperation", operation.ID, "CheckPrintUnconfirmedRefunded", session.ShiftID,
                       shared::EncodePayload(operation)));
  NORVA_TRY(std::vector<ticket::TicketUnit> units, repo_->ListTicketUnitsByCheck(ctx, check.ID));
  std::vector<ticket::TicketUnit> active;
  for (ticket::TicketUnit& u : units) {
    // The active units are set aside before the update below changes them. Units in any other
    // state are left out, so they get no event and do not count in the number reported to the
    // caller.
    if (u.Status == ticket::kTicketActive) active.push_back(std::move(u));
  }
  if (!active.empty()) {
    // One call voids the units in storage. The loop then makes the same change to the copies in
    // memory, so that each event payload shows the voided state and the time passed to the update.
    NORVA_TRY_VOID(repo_->VoidTicketUnitsByCheck(ctx, check.ID, now));
    for (ticket::TicketUnit& u : active) {
      u.Status = ticket::kTicketVoided;
      u.UpdatedAt = now;
      NORVA_TRY_VOID(event("TicketUnit", u.ID, "TicketVoided", session.ShiftID, shared::EncodePayload(u)));
    }
  }
  *voided_out = static_cast<std::int64_t>(active.size());
  // Keeps a lasting record of who approved and who acted, in the same transaction as the
  // cancellation, so neither is stored without the other. Blank client device, actor and session
  // IDs are stored as absent.
  NORVA_TRY_VOID(repo_->CreateManagerOverrideAudit(
      ctx, staff::ManagerOverrideAudit{.ID = ids_->NewID(),
                                       .CommandID = meta.CommandID,
                                       .RestaurantID = order.RestaurantID,
                                       .DeviceID = order.DeviceID,
                                       .NodeDeviceID = order.DeviceID,
                                       .ClientDeviceID = financial_operations::OptionalText(meta.ClientDeviceID),
                                       .ShiftID = order.ShiftID,
                                       .OrderID = order.ID,
                                       .PrecheckID = precheck_id,
                                       .ManagerEmployeeID = manager.ID,
                                       .ActorEmployeeID = financial_operations::OptionalText(op->Employee.ID),
                                       .SessionID = financial_operations::OptionalText(meta.SessionID),
                                       .Action = staff::kOverrideCancelUnconfirmedOrder,
                                       .Reason = std::string(TrimSpace(cmd.Reason)),
                                       .OccurredAt = now,
                                       .CreatedAt = now}));
  // The order is changed in memory before the update and the event, so both carry the cancelled
  // state and the same time. This event goes under the order's own shift, whereas the operation
  // and ticket events above use the cash session's shift.
  order.Status = order::kOrderCancelled;
  order.CancelledAt = now;
  order.UpdatedAt = now;
  NORVA_TRY_VOID(repo_->UpdateOrderCancelled(ctx, order));
  NORVA_TRY_VOID(writeEvent(ctx, meta, order.RestaurantID, order.ShiftID, "Order", order.ID, "OrderCancelled",
                            order::EncodeOrderEvent(order)));
  return order;
}

}  // namespace norva::checkout::app
