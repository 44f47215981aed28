// Reads of a closed check and its print confirmation, the retry of its unprinted jobs, the copy for
// the printer, and the payment a capture made when its answer was lost.

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/sales/checkout/app/service.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::checkout::app {

namespace check_reads {

// Serves a closed check to an operator: reading it, its print confirmation, a retry of unprinted
// jobs, a printed copy, and the payment behind a capture command. The entry points settle the
// operator's session before they load rows, and ownership is judged through the check's order, by
// restaurant for the reads and the retry and by device for the copy. The retry ends in the
// confirmation read, so its answer shows the state after the retries. Only the copy opens a
// transaction here, because it queues a print and writes an event together.
shared::Audit ReadAudit(std::string_view action, std::string_view check_id, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.check",
                       .Action = std::string(action),
                       .DataObject = "check",
                       .DataObjectID = std::string(check_id),
                       .DataDirection = "read",
                       .Meta = meta};
}

}  // namespace check_reads

// Audits the refusal itself, so a caller can leave through NORVA_TRY without writing a second
// outcome. The caller passes its own denied text because the audit record names only the action.
Result<shared::OperatorContext> Service::readingOperator(const Context& ctx, const shared::CommandMeta& meta,
                                                         std::string_view permission, const shared::Audit& audit,
                                                         std::string_view denied) {
  Result<std::optional<shared::OperatorContext>> op =
      shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, permission);
  // Two layers are tested: the Result may hold an error, and a successful Result may still hold no
  // operator.
  if (op && *op) return std::move(**op);
  // A missing operator has no error of its own and becomes kErrForbidden; a session error is
  // passed on unchanged.
  Error refused = op ? Error(domainerror::kErrForbidden) : op.error();
  // The audit has to come before the return, since the move there empties the error.
  shared::AuditOutcome(ctx, audit, denied, std::optional<Error>(refused));
  return Fail(std::move(refused));
}

// The restaurant is read from the order behind the check. A mismatch gives kErrForbidden while a
// failed GetOrder keeps its own error, and the audited callers tell the two apart by that code.
Result<order::Order> Service::orderOfOperatorCheck(const Context& ctx, const shared::OperatorContext& op,
                                                   const Check& check) {
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, check.OrderID));
  if (order.RestaurantID != op.Employee.RestaurantID) {
    return Fail(domainerror::kErrForbidden, "check is outside operator restaurant");
  }
  return order;
}

Result<Check> Service::GetCheckAsOperator(const Context& ctx, std::string_view check_id,
                                          const shared::CommandMeta& meta) {
  shared::Audit audit = check_reads::ReadAudit("check.read", check_id, meta);
  shared::AuditTrace(ctx, audit, "check read requested");
  NORVA_TRY(shared::OperatorContext op, readingOperator(ctx, meta, "pos.check.view", audit, "check read denied"));
  Result<Check> check = repo_->GetCheck(ctx, check_id);
  if (check) {
    // Another restaurant's check is refused, as its print confirmation is.
    Result<order::Order> order = orderOfOperatorCheck(ctx, op, *check);
    if (!order) {
      // Only a refusal is audited as denied. An order that could not be loaded takes the other
      // text, with its error attached.
      const bool denied = Is(order.error(), domainerror::kErrForbidden);
      shared::AuditOutcome(ctx, audit, denied ? "check read denied" : "check read completed",
                           std::optional<Error>(order.error()));
      return Fail(order.error());
    }
  }
  // A failed check lookup skips the restaurant test and arrives here too, so the audit gets the
  // error and an empty check_status.
  shared::AuditOutcome(ctx, audit, "check read completed", check,
                       {{"check_status", check ? check->Status : std::string()}});
  return check;
}

Result<payment::PrintConfirmation> Service::GetPrintConfirmationAsOperator(const Context& ctx,
                                                                           std::string_view check_id,
                                                                           const shared::CommandMeta& meta) {
  shared::Audit audit = check_reads::ReadAudit("print_confirmation.read", check_id, meta);
  shared::AuditTrace(ctx, audit, "print confirmation read requested");
  NORVA_TRY(shared::OperatorContext op, readingOperator(ctx, meta, "pos.check.view", audit, "print confirmation read denied"));
  Result<Check> check = repo_->GetCheck(ctx, TrimSpace(check_id));
  if (!check) {
    shared::AuditOutcome(ctx, audit, "print confirmation read failed", std::optional<Error>(check.error()));
    return Fail(check.error());
  }
  Result<order::Order> order = orderOfOperatorCheck(ctx, op, *check);
  if (!order) {
    const bool denied = Is(order.error(), domainerror::kErrForbidden);
    shared::AuditOutcome(ctx, audit, denied ? "print confirmation read denied" : "print confirmation read failed",
                         std::optional<Error>(order.error()));
    return Fail(order.error());
  }
  // Built only after the restaurant test has passed, so another restaurant's print targets are not
  // disclosed.
  Result<payment::PrintConfirmation> confirmation = PrintConfirmationOf(ctx, *check);
  // Both fields test the result before reading it: a failed confirmation is logged as false with 0
  // targets.
  shared::AuditOutcome(
      ctx, audit, "print confirmation read completed", confirmation,
      {{"print_confirmed", confirmation && confirmation->Confirmed},
       {"print_target_count", confirmation ? static_cast<std::int64_t>(confirmation->Targets.size()) : 0}});
  return confirmation;
}

// Needs pos.print.retry to start, and pos.check.view as well for the final read. If that read is
// refused, the jobs have already been retried.
Result<payment::PrintConfirmation> Service::RetryPrintConfirmationAsOperator(const Context& ctx,
                                                                             std::string_view check_id,
                                                                             const shared::CommandMeta& meta) {
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.print.retry"));
  if (!op) return Fail(domainerror::kErrForbidden);
  NORVA_TRY(Check check, repo_->GetCheck(ctx, TrimSpace(check_id)));
  // The order itself is not needed; the call is made for its refusal of another restaurant's
  // check.
  NORVA_TRY_VOID(orderOfOperatorCheck(ctx, *op, check));
  NORVA_TRY(std::vector<printing::PrintJobTarget> targets, repo_->ListPrintJobTargetsForCheck(ctx, check.ID));
  // Each job once, in the order of its first target, and only a job with a target not yet printed:
  // retrying a printed one would print a second original.
  std::vector<std::string> jobs;
  for (const printing::PrintJobTarget& t : targets) {
    if (t.Status == "succeeded") continue;
    // The linear search keeps first-seen order. Targets A failed, A pending, B succeeded, B failed
    // give the jobs A, B: the second A is a duplicate, and B enters through its failed target.
    if (std::find(jobs.begin(), jobs.end(), t.PrintJobID) == jobs.end()) jobs.push_back(t.PrintJobID);
  }
  // A missing retrier is an error only when there is something to retry; with no unprinted target
  // the call still answers with the confirmation.
  if (!jobs.empty() && !settings_.PrintRetrier) {
    return Fail(domainerror::kErrDomainInvariantViolation, "print retry is not configured");
  }
  // The first failure ends the loop and is returned, while the jobs before it have already been
  // handed to the retrier.
  for (const std::string& job : jobs) {
    NORVA_TRY_VOID(settings_.PrintRetrier->RetryPrintJobAsOperator(ctx, job, meta));
  }
  return GetPrintConfirmationAsOperator(ctx, check_id, meta);
}

// Takes meta by value because it normalizes the device fields and may fill in the command id. The
// copy is made from the snapshot stored with the check, not from the current order lines.
Result<precheck::ReprintDocument> Service::ReprintCheck(const Context& ctx, shared::CommandMeta meta,
                                                        std::string_view check_id) {
  using namespace domainerror;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  if (TrimSpace(check_id).empty()) return Fail(kErrInvalidDomainOperation, "check_id is required");
  // Set before the audit, the duplicate test, the print job and the event, which all use this id.
  // A caller that sends none gets a new id per call, so two such calls queue two copies.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  // Read once, so the document and the print job carry the same time.
  const Time now = clock_->Now();
  shared::Audit audit = check_reads::ReadAudit("check.reprint", check_id, meta);
  audit.DataDirection = "write";
  shared::AuditAttempt(ctx, audit, "check reprint requested");
  Result<precheck::ReprintDocument> result =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<precheck::ReprintDocument> {
        // Comes first, so a repeated command id ends here before anything is queued or written.
        NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
        NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.check.reprint"));
        NORVA_TRY(Check check, repo_->GetCheck(tx_ctx, check_id));
        NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, check.OrderID));
        if (order.DeviceID != meta.DeviceID) {
          return Fail(kErrDomainInvariantViolation, "check device does not match command device");
        }
        // The snapshot goes into the document and the event as it stands, so it must be present
        // and parse as one whole JSON text.
        if (check.Snapshot.Text.empty() || !json::ParseWhole(check.Snapshot.Text)) {
          return Fail(kErrDomainInvariantViolation, "check snapshot is not available");
        }
        precheck::ReprintDocument doc{.DocumentType = "check",
                                      .SourceID = check.ID,
                                      .CopyMarker = "COPY",
                                      .ActorEmployeeID = meta.ActorEmployeeID,
                                      .ReprintedAt = now,
                                      .Snapshot = check.Snapshot};
        // Loaded for its sales point, which the print job needs and which is taken from the
        // check's cash session.
        NORVA_TRY(cash::CashSession session, repo_->GetCashSession(tx_ctx, check.CashSessionID));
        if (!settings_.Prints) return Fail(kErrDomainInvariantViolation, "print queue is not configured");
        NORVA_TRY_VOID(settings_.Prints->EnqueueCheckReprint(tx_ctx, CheckReprintPrintInput{
                                                                         .RestaurantID = order.RestaurantID,
                                                                         .CheckID = check.ID,
                                                                         .SalesPointID = session.SalesPointID,
                                                                         .CommandID = meta.CommandID,
                                                                         .Now = now}));
        // Uses the same tx_ctx as the print job, so the event and the queued copy belong to one
        // transaction.
        NORVA_TRY_VOID(writeEvent(tx_ctx, meta, order.RestaurantID, order.ShiftID, "Check", check.ID, "CheckReprinted",
                                  shared::EncodePayload(doc)));
        return doc;
      });
  shared::AuditLifecycleOutcome(ctx, audit, "check reprint completed", result, {{"document_type", "check"}});
  return result;
}

// Lets a client that knows only its command id find the payment, by going from the outbox row to
// the payment, its precheck and that precheck's order. No particular permission is asked for, just
// an operator session.
Result<payment::Payment> Service::ResolveCapturedPaymentAsOperator(const Context& ctx, std::string_view command_id,
                                                                   const shared::CommandMeta& meta) {
  using namespace domainerror;
  const std::string id(TrimSpace(command_id));
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "command_id is required");
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta));
  if (!op) return Fail(kErrForbidden);
  NORVA_TRY(exchange::OutboxMessage row, repo_->GetOutboxByCommandID(ctx, id));
  // Other commands leave outbox rows too. The id of a reprint finds a row of type Check and
  // CheckReprinted, and is answered as not found.
  if (row.AggregateType != "Payment" || row.CommandType != "PaymentCaptured") {
    return Fail(kErrNotFound, "command does not resolve a captured payment");
  }
  NORVA_TRY(payment::Payment captured, repo_->GetPayment(ctx, row.AggregateID));
  NORVA_TRY(Precheck precheck, repo_->GetPrecheck(ctx, captured.PrecheckID));
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, precheck.OrderID));
  // The restaurant is known only once the order is loaded, so this test follows the lookups and
  // precedes the return of the payment.
  if (op->Employee.RestaurantID != order.RestaurantID) {
    return Fail(kErrForbidden, "payment is outside operator restaurant");
  }
  return captured;
}

}  // namespace norva::checkout::app
