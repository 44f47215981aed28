/*
 * Opens and closes employees' personal shifts and serves the operator's own shift reads. A read
 * first resolves the operator session and then asks the repository for that employee's data. A
 * write checks its metadata and required fields, then does the rest in one transaction: repeated
 * command, session, shift rules, shift row, outbox event. Row and event share the transaction so
 * that neither is stored without the other. Inside it both writes copy the shift to a variable
 * outside, which lets the closing audit entry describe the shift even when the command fails.
 */
#include "backend/staff/app/shift_service.h"

#include "backend/outbox/outbox.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/reference/domain/business_day.h"
#include "common/platform/base/strings.h"

namespace norva::staff::app {

namespace shift_service {

using namespace domainerror;

// Used for a limit outside the accepted range, so a request that is too large falls back to 5 and
// is not cut to the maximum.
constexpr std::int64_t kDefaultRecentLimit = 5;
constexpr std::int64_t kMaxRecentLimit = 20;

// The object id stays empty where the shift is not known beforehand, as when opening one or
// reading the current one; those callers fill it in later.
shared::Audit ShiftAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta,
                         std::string object_id = {}) {
  return shared::Audit{.Operation = "edge.shift",
                       .Action = std::string(action),
                       .DataObject = "shift",
                       .DataObjectID = std::move(object_id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// Commands from a device act for the logged-in employee only; an empty origin is a device's.
bool FromDevice(const shared::CommandMeta& meta) {
  return meta.Origin.empty() || meta.Origin == exchange::kOriginEdgeDevice;
}

// The operator of a read. The system origins carry no operator session, and a shift read means
// nothing without one, so they are refused.
Result<shared::OperatorContext> ReadOperator(const Context& ctx, ShiftRepository& repo,
                                             const shared::SessionPolicy& sessions, const shared::CommandMeta& meta,
                                             std::string_view permission) {
  // Two outcomes need handling: an error when the session check refuses, and an empty optional
  // when the origin has no operator session.
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, repo, sessions, meta, permission));
  if (!op) return Fail(Wrap(kErrForbidden, "shift reads require an operator session"));
  return std::move(*op);
}

}  // namespace shift_service

ShiftService::ShiftService(shared::ServiceDeps<ShiftRepository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<ShiftService> NewShiftService(shared::ServiceDeps<ShiftRepository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<ShiftService>(std::move(deps), std::move(sessions));
}

// Restaurant and employee come from the session and not from the request, so an operator can read
// only their own shift. When none is open, the repository's error is returned unchanged.
Result<Shift> ShiftService::GetCurrentShift(const Context& ctx, const shared::CommandMeta& meta) {
  shared::Audit audit = shift_service::ShiftAudit("shift.read_current", "read", meta);
  shared::AuditTrace(ctx, audit, "current shift read requested");
  auto op = shift_service::ReadOperator(ctx, *repo_, sessions_, meta, "pos.employee_shift.view_current");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "current shift read denied", op);
    return Fail(op.error());
  }
  Result<Shift> shift = repo_->GetOpenShiftByEmployee(ctx, op->Employee.RestaurantID, op->Employee.ID);
  std::vector<logging::Attr> attrs;
  if (shift) {
    audit.DataObjectID = shift->ID;
    attrs.push_back({"shift_status", shift->Status});
  }
  // Reached after a failed repository read as well, which is why the result itself is passed
  // along.
  shared::AuditOutcome(ctx, audit, "current shift read completed", shift, std::move(attrs));
  return shift;
}

Result<std::vector<Shift>> ShiftService::ListRecentShifts(const Context& ctx, const RecentShiftsQuery& query) {
  using namespace domainerror;
  const shared::Audit audit = shift_service::ShiftAudit("shift.list_recent", "read", query.Meta);
  shared::AuditTrace(ctx, audit, "recent shifts list requested", {{"limit", query.Limit}});
  auto op = shift_service::ReadOperator(ctx, *repo_, sessions_, query.Meta, "pos.employee_shift.recent");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "recent shifts list denied", op);
    return Fail(op.error());
  }
  // Blank ids mean the operator's own restaurant and employee. Filling them in first lets one
  // comparison below cover both the omitted and the explicit form.
  std::string restaurant_id(TrimSpace(query.RestaurantID));
  if (restaurant_id.empty()) restaurant_id = op->Employee.RestaurantID;
  std::string employee_id(TrimSpace(query.EmployeeID));
  if (employee_id.empty()) employee_id = op->Employee.ID;
  // Naming oneself is allowed, but any other employee or restaurant is refused before the
  // repository is asked for shifts.
  if (restaurant_id != op->Employee.RestaurantID || employee_id != op->Employee.ID) {
    Error refused = Wrap(kErrForbidden, "последние личные смены доступны только текущему сотруднику");
    shared::AuditOutcome(ctx, audit, "recent shifts list denied", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  // For example, 20 stays 20, while 0 and 21 both become 5. The result is at most 20, so the
  // narrowing to int below loses nothing.
  const std::int64_t limit = query.Limit >= 1 && query.Limit <= shift_service::kMaxRecentLimit
                                 ? query.Limit
                                 : shift_service::kDefaultRecentLimit;
  auto shifts = repo_->ListRecentShiftsByEmployee(ctx, restaurant_id, employee_id, static_cast<int>(limit));
  // A failed read is reported with a count of 0, because there is no list to measure.
  shared::AuditOutcome(ctx, audit, "recent shifts list completed", shifts,
                       {{"shift_count", static_cast<std::int64_t>(shifts ? shifts->size() : 0)}});
  return shifts;
}

Result<Shift> ShiftService::OpenShift(const Context& ctx, OpenShiftCommand cmd) {
  using namespace domainerror;
  // Normalisation changes this copy and not the command, so the code below takes device, actor,
  // origin and command id from meta.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // Trimming serves only to detect blank values; the ids themselves are used as they were sent. A
  // refusal here comes before the audit attempt is recorded.
  if (TrimSpace(cmd.RestaurantID).empty() || TrimSpace(meta.DeviceID).empty() ||
      TrimSpace(cmd.OpenedByEmployeeID).empty()) {
    return Fail(Wrap(kErrInvalidDomainOperation, "restaurant_id, device_id и opened_by_employee_id обязательны"));
  }

  // Read once, so the business date, the opening time and the row's timestamps all describe the
  // same moment.
  const Time now = clock_->Now();
  shared::Audit audit = shift_service::ShiftAudit("shift.open", "write", meta);
  shared::AuditAttempt(ctx, audit, "shift open requested",
                       {{"restaurant_id", logging::MaskID(cmd.RestaurantID)},
                        {"opened_by_employee_id", logging::MaskID(cmd.OpenedByEmployeeID)}});

  // Stays empty when the command is refused before a shift is built, and the audit entry then has
  // no shift id.
  std::optional<Shift> built;
  Result<Shift> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Shift> {
    // Comes first so that a repeated command is recognised as such. Otherwise a resent open would
    // run into the shift it had created itself and fail as a second open shift.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.employee_shift.open"));
    // Only device commands are tied to the acting employee; other origins may open a shift in
    // someone else's name.
    if (shift_service::FromDevice(meta) && meta.ActorEmployeeID != cmd.OpenedByEmployeeID) {
      return Fail(Wrap(kErrForbidden, "opened_by_employee_id must match actor_employee_id"));
    }
    // Success is the bad case here, since it means the employee already has an open shift in this
    // restaurant.
    auto open = repo_->GetOpenShiftByEmployee(tx_ctx, cmd.RestaurantID, cmd.OpenedByEmployeeID);
    if (open) return Fail(Wrap(kErrDomainInvariantViolation, "у сотрудника уже есть открытая личная смена"));
    // Only not-found permits going on. Any other error is passed up, so a failed lookup is never
    // taken for the absence of a shift.
    if (!Is(open.error(), kErrNotFound)) return Fail(open.error());

    NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(tx_ctx, cmd.RestaurantID));
    // The date depends on the restaurant as well as on the time, which is why the restaurant has
    // to be loaded first.
    NORVA_TRY(std::string business_date, reference::BusinessDateLocal(now, restaurant));

    Shift shift{.ID = ids_->NewID(),
                .RestaurantID = cmd.RestaurantID,
                .DeviceID = meta.DeviceID,
                .OpenedByEmployeeID = cmd.OpenedByEmployeeID,
                .Status = kShiftOpen,
                .BusinessDateLocal = std::move(business_date),
                .OpenedAt = now,
                .OpeningCashAmount = cmd.OpeningCashAmount,
                .CreatedAt = now,
                .UpdatedAt = now};
    // Copied before the write, so the audit entry still names the shift if the insert or the
    // outbox write fails.
    built = shift;
    NORVA_TRY_VOID(repo_->CreateShift(tx_ctx, shift));
    NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = meta,
                                                           .RestaurantID = shift.RestaurantID,
                                                           .ShiftID = shift.ID,
                                                           .AggregateType = "Shift",
                                                           .AggregateID = shift.ID,
                                                           .EventType = "ShiftOpened",
                                                           .Payload = shared::EncodePayload(shift)}));
    return shift;
  });

  std::vector<logging::Attr> attrs;
  if (built) {
    audit.DataObjectID = built->ID;
    attrs.push_back({"business_date_local", built->BusinessDateLocal});
  }
  shared::AuditLifecycleOutcome(ctx, audit, "shift open completed", result, std::move(attrs));
  return result;
}

Result<Shift> ShiftService::CloseShift(const Context& ctx, CloseShiftCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  if (TrimSpace(cmd.ID).empty() || TrimSpace(cmd.ClosedByEmployeeID).empty()) {
    return Fail(Wrap(kErrInvalidDomainOperation, "id и closed_by_employee_id обязательны"));
  }

  const Time now = clock_->Now();
  // Unlike opening, the shift id is known from the command, so the audit record carries it from
  // the start.
  const shared::Audit audit = shift_service::ShiftAudit("shift.close", "write", meta, cmd.ID);
  shared::AuditAttempt(ctx, audit, "shift close requested",
                       {{"closed_by_employee_id", logging::MaskID(cmd.ClosedByEmployeeID)}});

  std::optional<Shift> read;
  Result<Shift> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Shift> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.employee_shift.close"));
    const bool from_device = shift_service::FromDevice(meta);
    // Compares the command only with its actor. Whether the shift belongs to that employee can be
    // checked only after it is loaded, further down.
    if (from_device && meta.ActorEmployeeID != cmd.ClosedByEmployeeID) {
      return Fail(Wrap(kErrForbidden, "closed_by_employee_id must match actor_employee_id"));
    }
    NORVA_TRY(Shift shift, repo_->GetShift(tx_ctx, cmd.ID));
    // Taken before any field changes, so it keeps the stored status for the audit entry of a
    // refused close.
    read = shift;
    // Also stops a second close under a new command id, which the repeated-command check would let
    // through.
    if (shift.Status != kShiftOpen) return Fail(Wrap(kErrDomainInvariantViolation, "shift is not open"));
    // Applies to device commands only, so another origin can close a shift that a different
    // employee opened.
    if (from_device && shift.OpenedByEmployeeID != meta.ActorEmployeeID) {
      return Fail(Wrap(kErrForbidden, "личная смена принадлежит другому сотруднику"));
    }
    NORVA_TRY(bool has_open_orders, repo_->HasOpenOrdersForShift(tx_ctx, shift.ID));
    if (has_open_orders) return Fail(Wrap(kErrDomainInvariantViolation, "shift has open orders"));
    // By device: any open cash session on the shift's device blocks the close, whoever opened it.
    auto cash_session = repo_->GetOpenCashSessionByDevice(tx_ctx, shift.DeviceID);
    if (cash_session) {
      return Fail(Wrap(kErrDomainInvariantViolation, "у личной смены есть открытая кассовая смена"));
    }
    // As with opening, only not-found counts as the all-clear; a failed lookup must not let the
    // shift close.
    if (!Is(cash_session.error(), kErrNotFound)) return Fail(cash_session.error());

    // The changes are made to the local copy after the last check, and the same copy goes to the
    // repository, into the event and back to the caller.
    shift.Status = kShiftClosed;
    shift.ClosedByEmployeeID = cmd.ClosedByEmployeeID;
    shift.ClosedAt = now;
    shift.UpdatedAt = now;
    shift.ClosingCashAmount = cmd.ClosingCashAmount;
    NORVA_TRY_VOID(repo_->UpdateShiftClosed(tx_ctx, shift));
    NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = meta,
                                                           .RestaurantID = shift.RestaurantID,
                                                           .ShiftID = shift.ID,
                                                           .AggregateType = "Shift",
                                                           .AggregateID = shift.ID,
                                                           .EventType = "ShiftClosed",
                                                           .Payload = shared::EncodePayload(shift)}));
    return shift;
  });

  std::vector<logging::Attr> attrs;
  if (read) {
    // A successful close logs the new status, a refused one the status that was read. A close
    // stopped by open orders is thus logged with the shift still open.
    attrs.push_back({"shift_status", result ? result->Status : read->Status});
    attrs.push_back({"business_date_local", read->BusinessDateLocal});
  }
  shared::AuditLifecycleOutcome(ctx, audit, "shift close completed", result, std::move(attrs));
  return result;
}

}  // namespace norva::staff::app
