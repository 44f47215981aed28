// The order service's two commands that end an order's life from the terminal: closing an open order
// whose check is paid in full, and deleting an open or locked sale order under a manager's PIN.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"

namespace norva::order::app {

namespace closing {

using namespace domainerror;

// These literals are matched elsewhere: the document name is compared with the type stored on
// print jobs, and the permission is what the approving employee's role must grant, not the
// operator's.
constexpr char kKitchenServiceDocument[] = "kitchen_service";
constexpr char kApproverPermission[] = "pos.order.delete";
constexpr char kNoApprover[] = "manager override permission is required";

// Turns a blank optional field into an absent one, so the audit row holds no empty strings: "
// pos-1 " gives "pos-1" and "   " gives nullopt. The copy is needed because the trimmed view
// points into the caller's text.
std::optional<std::string> TrimmedOrNone(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// What the manager-PIN search of a delete reads. An employee whose role is missing is skipped (and,
// in the transaction's search, logged) instead of ending the search: one stale employee row must not
// keep every manager of the restaurant from approving. Other read errors pass unchanged.
class ApproverReader final : public auth::app::ManagerPinReader {
 public:
  // One delete searches twice, once before and once inside its transaction. Only the second reader
  // logs, otherwise a single stale employee would be warned about twice per delete.
  ApproverReader(Repository& repo, bool log_skipped) : repo_(repo), log_skipped_(log_skipped) {}

  // Reads the role of each active employee up front, to learn whether it exists, and keeps it for
  // GetRole. The repository's order is preserved, which matters when two employees share a PIN.
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                 std::string_view restaurant_id) override {
    NORVA_TRY(std::vector<staff::Employee> employees, repo_.ListEmployeesByRestaurant(ctx, restaurant_id));
    std::vector<staff::Employee> kept;
    kept.reserve(employees.size());
    for (staff::Employee& employee : employees) {
      // An inactive employee is passed on without a role read, so a missing role neither drops nor
      // logs that row.
      if (employee.Active) {
        auto role = repo_.GetRole(ctx, employee.RoleID);
        if (!role) {
          // Only a missing role is skipped. Any other failure ends the search, so a database error
          // is not mistaken for a restaurant without a matching manager.
          if (!Is(role.error(), kErrNotFound)) return Fail(role.error());
          if (log_skipped_) {
            logging::Default()->Warn(ctx, "order delete approver skipped: employee role not found",
                                     {{"operation", "edge.order"},
                                      {"action", "order.delete"},
                                      {"employee_id", logging::MaskID(employee.ID)},
                                      {"role_id", logging::MaskID(employee.RoleID)}});
          }
          continue;
        }
        roles_.insert_or_assign(employee.RoleID, std::move(*role));
      }
      // The employee is moved only after the last use of its RoleID above.
      kept.push_back(std::move(employee));
    }
    return kept;
  }

  // Answers from the roles read while listing, so the permission is judged on the same read that
  // kept the employee. A role not met there, such as an inactive employee's, is read from the
  // repository.
  Result<staff::Role> GetRole(const Context& ctx, std::string_view role_id) override {
    if (auto known = roles_.find(std::string(role_id)); known != roles_.end()) return known->second;
    return repo_.GetRole(ctx, role_id);
  }

 private:
  Repository& repo_;
  bool log_skipped_;
  // Lives only as long as one reader. Each search builds its own, so the transaction never judges
  // a role remembered from the search before it.
  std::map<std::string, staff::Role> roles_;
};

}  // namespace closing

// Until an approver is set here, DeleteOpenOrder refuses every well-formed command with "manager
// approval is not configured"; closing does not need one.
Service& Service::WithManagerPins(std::shared_ptr<auth::app::ManagerPinApprover> approver) {
  manager_pins_ = std::move(approver);
  return *this;
}

// Checks the command outside the transaction, then reads, judges and updates the order and writes
// its event inside one. Malformed commands return before the audit attempt; later refusals are
// audited with their outcome.
Result<Order> Service::CloseOrder(const Context& ctx, shared::CommandMeta meta, std::string_view order_id) {
  using namespace domainerror;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  if (TrimSpace(order_id).empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");
  // A blank command id gets its own id, so the command-id guard and the event agree on one id.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();
  const shared::Audit audit = orderAudit("order.close", "write", meta, order_id);
  shared::AuditAttempt(ctx, audit, "order close requested");

  // Kept outside the transaction so that the outcome audit can name the status even of a refused
  // close, for example "locked". It stays empty when the order was never read.
  std::optional<std::string> status;
  Result<Order> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Order> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.order.close"));
    // Closing answers for the operator's own restaurant only.
    if (!op) return Fail(Error(kErrForbidden));
    NORVA_TRY(Order order, repo_->GetOrder(tx_ctx, order_id));
    status = order.Status;
    // Comes before the status and payment checks, so an order of another restaurant answers
    // forbidden whatever state it is in.
    if (order.RestaurantID != op->Employee.RestaurantID) {
      return Fail(kErrForbidden, "order is outside operator restaurant");
    }
    if (order.Status != kOrderOpen) return Fail(kErrDomainInvariantViolation, "order is not open");
    // A missing check is a broken precondition of closing and is reported as such, while other
    // read errors keep their own kind.
    auto check = repo_->GetCheckByOrder(tx_ctx, order.ID);
    if (!check) {
      if (Is(check.error(), kErrNotFound)) return Fail(kErrDomainInvariantViolation, "cannot close order without check");
      return Fail(check.error());
    }
    // The totals must be equal, not merely covered: 199 paid of 200 is refused, and so is 201 of
    // 200. A zero total with nothing paid passes.
    if (check->PaidTotal != check->Total) {
      return Fail(kErrDomainInvariantViolation, "cannot close order without full payment");
    }
    order.Status = kOrderClosed;
    order.ClosedAt = now;
    order.UpdatedAt = now;
    NORVA_TRY_VOID(repo_->UpdateOrderClosed(tx_ctx, order));
    status = order.Status;
    // Written in the transaction that updates the order, so a failed event write fails the close
    // as a whole.
    NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderClosed", EncodeOrderEvent(order)));
    return order;
  });
  std::vector<logging::Attr> attrs;
  if (status) attrs.push_back({"order_status", *status});
  shared::AuditLifecycleOutcome(ctx, audit, "order close completed", result, std::move(attrs));
  return result;
}

// Repeats the PIN search on the transaction's context with a new reader. It takes the check
// prepared earlier by reference, since that carries the outcome of the key derivations.
Result<staff::Employee> Service::resolveOrderDeleteApprover(const Context& ctx, auth::app::ManagerPinCheck& check,
                                                            std::string_view restaurant_id, Time now) {
  closing::ApproverReader reader(*repo_, /*log_skipped=*/true);
  return check.Resolve(ctx, reader, restaurant_id, now);
}

// Needs two people: the operator of the session, who must be allowed to view orders, and a manager
// recognised by PIN, who must be allowed to delete them. Approval, voids, cancellations and the
// audit row then stand or fall together.
Result<Order> Service::DeleteOpenOrder(const Context& ctx, DeleteOpenOrderCommand cmd) {
  using namespace domainerror;
  // Copies only the CommandMeta part, so the manager's PIN stays in cmd and does not travel with
  // the meta into events and audit records.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string order_id(TrimSpace(cmd.OrderID));
  const std::string reason(TrimSpace(cmd.Reason));
  if (order_id.empty() || TrimSpace(cmd.ManagerPIN).empty() || reason.empty()) {
    return Fail(kErrInvalidDomainOperation, "order_id, manager_pin and reason are required");
  }
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();
  const shared::Audit audit = orderAudit("order.delete", "write", meta, cmd.OrderID);
  shared::AuditAttempt(ctx, audit, "order delete requested", {{"reason_provided", !reason.empty()}});

  // Filled in by the lambdas below and read by the outcome audit after they have returned.
  std::string manager_id;
  std::int64_t voided = 0;
  std::int64_t cancelled_tickets = 0;
  // The lambda is called on the spot. Its early returns, such as a PIN refused by Prepare,
  // therefore end up in result and still reach the outcome audit instead of leaving the method.
  Result<Order> result = [&]() -> Result<Order> {
    if (!manager_pins_) return Fail(kErrDomainInvariantViolation, "manager approval is not configured");
    // The PIN takes its place in the device's and the peer address's budgets, and its key derivations
    // run, before the write transaction, on the restaurant of the order as read now; the transaction
    // repeats the search on its own reads without deriving anything.
    std::string restaurant_id;
    // A failed read is not reported here. restaurant_id stays empty and the PIN attempt still goes
    // to Prepare; the transaction reads the order again and reports its own error.
    if (auto before = repo_->GetOrder(ctx, order_id)) restaurant_id = before->RestaurantID;
    closing::ApproverReader reader(*repo_, /*log_skipped=*/false);
    NORVA_TRY(auth::app::ManagerPinCheck check,
              manager_pins_->Prepare(ctx, reader, meta.NodeDeviceID, meta.ClientDeviceID, restaurant_id,
                                     cmd.ManagerPIN, closing::kApproverPermission, closing::kNoApprover, now));

    return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Order> {
      NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
      NORVA_TRY(std::optional<shared::OperatorContext> op,
                shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.order.view"));
      if (!op) return Fail(Error(kErrForbidden));
      NORVA_TRY(Order order, repo_->GetOrder(tx_ctx, order_id));
      if (order.RestaurantID != op->Employee.RestaurantID) {
        return Fail(kErrForbidden, "order is outside operator restaurant");
      }
      // An order is deleted only from the device it belongs to, even within the same restaurant.
      if (order.DeviceID != meta.DeviceID) {
        return Fail(kErrDomainInvariantViolation, "order device does not match command device");
      }
      // A second delete under a new command id passes the command guard but stops here, because
      // the first one left the order cancelled.
      if (order.Status != kOrderOpen && order.Status != kOrderLocked) {
        return Fail(kErrDomainInvariantViolation,
                    "order.delete applies only to an open or locked order without a final check; use "
                    "cancel-unconfirmed or refund for a paid order");
      }
      if (order.Purpose == kPurposeGuestSettlement || order.Purpose == kPurposeCompensationReopen) {
        return Fail(kErrDomainInvariantViolation, "guest settlement order cannot be deleted");
      }
      // Uses the restaurant of the order as read in this transaction, not the one read before it.
      // The approver is settled before the first write.
      NORVA_TRY(staff::Employee manager, resolveOrderDeleteApprover(tx_ctx, check, order.RestaurantID, now));
      manager_id = manager.ID;

      // The precheck goes first because its cancellation can still refuse the delete: with 100
      // already paid on it, Cancel fails and nothing below runs.
      if (order.Status == kOrderLocked) {
        auto precheck = repo_->GetActivePrecheckByOrder(tx_ctx, order.ID);
        if (!precheck) {
          if (Is(precheck.error(), kErrNotFound)) {
            return Fail(kErrDomainInvariantViolation, "locked order has no active precheck");
          }
          return Fail(precheck.error());
        }
        NORVA_TRY_VOID(precheck->Cancel(now, manager.ID, reason));
        NORVA_TRY_VOID(repo_->UpdatePrecheckLifecycle(tx_ctx, *precheck));
        NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "PrecheckCancelled", shared::EncodePayload(*precheck),
                                       "Precheck", precheck->ID));
      }

      NORVA_TRY(std::vector<OrderLine> lines, repo_->ListOrderLines(tx_ctx, order.ID));
      const bool reopened = order.ReversedFromOrderID || order.ReversalOperationID;
      for (OrderLine& line : lines) {
        // Lines voided earlier get no second event, no write-off and no place in the count.
        if (line.Status != kLineActive) continue;
        std::optional<ReopenedOrderLineWriteOff> write_off;
        if (reopened) {
          // Built while the line is still active, before its status and time are overwritten
          // below.
          NORVA_TRY(write_off, reopenedOrderLineWriteOff(tx_ctx, order, line, reason, now));
        }
        line.Status = kLineVoided;
        line.UpdatedAt = now;
        NORVA_TRY_VOID(repo_->UpdateOrderLine(tx_ctx, line));
        ++voided;
        NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderLineVoided", shared::EncodePayload(line)));
        if (write_off) {
          NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "ReopenedOrderLineWrittenOff",
                                         shared::EncodePayload(*write_off), "OrderLineWriteOff", line.ID));
        }
      }

      // Returns the ids of the tickets it cancelled. A served ticket is not among them, so its
      // print job is left alone by the next step.
      NORVA_TRY(std::vector<std::string> tickets, repo_->CancelKitchenTicketsByOrderID(tx_ctx, order.ID, now));
      cancelled_tickets = static_cast<std::int64_t>(tickets.size());
      if (!tickets.empty()) {
        NORVA_TRY_VOID(
            repo_->CancelPendingPrintJobsBySource(tx_ctx, closing::kKitchenServiceDocument, tickets, now));
      }

      // Names both people, the manager who approved and the operator who acted. The two device
      // fields take the order's device, which was checked above to be the command's. No precheck
      // id is set, even for a locked order.
      NORVA_TRY_VOID(repo_->CreateManagerOverrideAudit(
          tx_ctx, staff::ManagerOverrideAudit{.ID = ids_->NewID(),
                                              .CommandID = meta.CommandID,
                                              .RestaurantID = order.RestaurantID,
                                              .DeviceID = order.DeviceID,
                                              .NodeDeviceID = order.DeviceID,
                                              .ClientDeviceID = closing::TrimmedOrNone(meta.ClientDeviceID),
                                              .ShiftID = order.ShiftID,
                                              .OrderID = order.ID,
                                              .ManagerEmployeeID = manager.ID,
                                              .ActorEmployeeID = closing::TrimmedOrNone(op->Employee.ID),
                                              .SessionID = closing::TrimmedOrNone(meta.SessionID),
                                              .Action = staff::kOverrideOrderDelete,
                                              .Reason = reason,
                                              .OccurredAt = now,
                                              .CreatedAt = now}));

      // Changed last, so the events above were handed the order in its open or locked status and
      // OrderCancelled closes the sequence.
      order.Status = kOrderCancelled;
      order.CancelledAt = now;
      order.UpdatedAt = now;
      NORVA_TRY_VOID(repo_->UpdateOrderCancelled(tx_ctx, order));
      NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderCancelled", EncodeOrderEvent(order)));
      return order;
    });
  }();
  if (!result) voided = cancelled_tickets = 0;  // nothing of a refused delete was kept
  // Unlike the counts, the manager's id survives a refusal that came after approval, so the audit
  // can still name who approved it.
  shared::AuditLifecycleOutcome(ctx, audit, "order delete completed", result,
                                {{"manager_employee_id", logging::MaskID(manager_id)},
                                 {"voided_line_count", voided},
                                 {"cancelled_ticket_count", cancelled_tickets}});
  return result;
}

}  // namespace norva::order::app
