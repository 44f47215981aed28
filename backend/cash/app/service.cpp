/*
 * Runs the cash session of a device: opening it, recording drawer events, closing it with a
 * withdrawal, and the operator's reads. A command normalises its meta and checks its input, then
 * makes its remaining checks and its writes in one transaction, so a row and its outbox event
 * stand or fall together; the audit outcome is logged from what the transaction returned. The
 * operator reads check the session and permission first and write no rows. The cash counted at a
 * close becomes the opening cash of the next session on the same device and sales point. A
 * successful close is followed by a report and a backup, whose failures are logged and leave the
 * close as it is.
 */
#include "backend/cash/app/service.h"

#include "backend/outbox/outbox.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/reference/domain/business_day.h"
#include "common/platform/base/strings.h"

namespace norva::cash::app {

namespace service {

using namespace domainerror;

// Page sizes for the drawer event list: a limit of 0 or less becomes 50, and one of 500 is cut to
// 200.
constexpr int kDefaultEventLimit = 50;
constexpr int kMaxEventLimit = 200;
// The shortest variance reason, in bytes of its trimmed text (two Cyrillic letters pass).
constexpr std::size_t kMinVarianceReasonBytes = 4;

// The object id may be empty at first. An opening or a new drawer event gets its id inside the
// transaction, and the caller fills it in before logging the outcome.
shared::Audit CashAudit(std::string_view action, std::string_view object, std::string_view direction,
                        const shared::CommandMeta& meta, std::string object_id = {}) {
  return shared::Audit{.Operation = "edge.cash",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataObjectID = std::move(object_id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// Commands from a device act for the logged-in employee only; an empty origin is a device's.
bool FromDevice(const shared::CommandMeta& meta) {
  return meta.Origin.empty() || meta.Origin == exchange::kOriginEdgeDevice;
}

// The operator of a command that means nothing without one (the system origins carry no session).
Result<shared::OperatorContext> RequireOperator(Result<std::optional<shared::OperatorContext>> checked) {
  // Two refusals are kept apart: a failed check passes on its own error, while a check that
  // succeeds without an operator becomes kErrForbidden. After a success the caller can read the
  // employee without testing again.
  if (!checked) return Fail(checked.error());
  if (!*checked) return Fail(kErrForbidden, "operator context is required");
  return std::move(**checked);
}

// Appends the outbox event of a session or drawer event: its restaurant, shift and id, its JSON as the
// payload.
template <class Record>
Status AppendEvent(const Context& ctx, Repository& repo, idgen::Generator& ids, const clock::Clock& clock,
                   const shared::CommandMeta& meta, const Record& record, std::string_view aggregate_type,
                   std::string_view event_type) {
  // Has to be given the transaction's context and not the outer one, or the event could outlive a
  // row that was rolled back. Any record type used here needs ID, RestaurantID and ShiftID.
  return shared::WriteOutbox(ctx, repo, ids, clock,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = record.RestaurantID,
                                                 .ShiftID = record.ShiftID,
                                                 .AggregateType = std::string(aggregate_type),
                                                 .AggregateID = record.ID,
                                                 .EventType = std::string(event_type),
                                                 .Payload = shared::EncodePayload(record)});
}

// A drawer event of the session by the employee, at now; its id and then its second id are drawn.
CashDrawerEvent NewDrawerEvent(idgen::Generator& ids, const CashSession& session, std::string created_by,
                               std::string type, std::int64_t amount, Time now) {
  // Device, shift and restaurant are taken from the session and not from the command, so an event
  // can't disagree with the session it belongs to. Reason and Note stay unset for the caller to
  // fill before storing.
  CashDrawerEvent event{.ID = ids.NewID()};
  event.EdgeCashDrawerEventID = ids.NewID();
  event.CashSessionID = session.ID;
  event.RestaurantID = session.RestaurantID;
  event.DeviceID = session.DeviceID;
  event.ShiftID = session.ShiftID;
  event.CreatedByEmployeeID = std::move(created_by);
  event.EventType = std::move(type);
  event.Amount = amount;
  event.OccurredAt = now;
  event.CreatedAt = now;
  return event;
}

// Reports a follow-up step that failed after the session was closed. Nothing is returned, because
// the close already has its result and this log entry is where the failure shows.
void WarnAfterClose(const Context& ctx, std::string_view msg, std::string_view operation, const CashSession& session,
                    const Error& err) {
  logging::Default()->Warn(ctx, msg,
                           {{"operation", std::string(operation)},
                            {"result", "failed"},
                            {"cash_session_id", session.ID},
                            {"restaurant_id", session.RestaurantID},
                            {"error", err.message()}});
}

}  // namespace service

Service::Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      settings_(std::move(settings)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

// ---------------------------------------------------------------------------------------------
// internal steps

Result<Service::OpeningCash> Service::resolveOpeningCashAmount(const Context& ctx, std::string_view device_id,
                                                               std::string_view sales_point_id) {
  // The last close is looked up for this device and sales point together. If 5000 was counted
  // there, the result is 5000 with CarriedOver true.
  auto last = repo_->GetLatestClosedCashSession(ctx, device_id, sales_point_id);
  if (!last) {
    // Having no earlier closed session is normal for a first opening, so it gives the default
    // OpeningCash. Other read errors are passed on, since the carried amount is then unknown.
    if (Is(last.error(), domainerror::kErrNotFound)) return OpeningCash{};
    return Fail(last.error());
  }
  // A close without a counted amount carries nothing over. That differs from a count of 0, which
  // gives 0 with CarriedOver true.
  if (!last->ClosingCashAmount) return OpeningCash{};
  return OpeningCash{.Amount = *last->ClosingCashAmount, .CarriedOver = true};
}

// A sales point named by the caller is read by its id; a blank one is worked out from the node's
// assignment. OpenCashSession tests the returned point for activity and restaurant, which the
// lookup by id does not do.
Result<topology::SalesPoint> Service::salesPointForOpen(const Context& ctx, std::string_view restaurant_id,
                                                        std::string_view sales_point_id,
                                                        std::string_view node_device_id) {
  if (!TrimSpace(sales_point_id).empty()) return repo_->GetSalesPoint(ctx, sales_point_id);
  NORVA_TRY(std::vector<topology::SalesPoint> points, repo_->ListSalesPoints(ctx, restaurant_id));
  std::optional<topology::SalesPoint> assigned;
  int matches = 0;
  for (topology::SalesPoint& point : points) {
    // The stored node id is trimmed but the argument is not, so callers pass the id from
    // normalised meta.
    if (!point.IsActive || TrimSpace(point.EdgeNodeDeviceID) != node_device_id) continue;
    ++matches;
    // Moving out of the local list is fine because the loop does not visit the point again. With
    // several matches the last one is kept, but the count below refuses it.
    assigned = std::move(point);
  }
  // Exactly one match is accepted: with none there is nothing to open, and with two the choice
  // would depend on list order. Past this line assigned holds a value.
  if (matches != 1) return Fail(domainerror::kErrDomainInvariantViolation, "assigned sales point is required");
  return std::move(*assigned);
}

Status Service::ensureCheckPrinterRoute(const Context& ctx, std::string_view restaurant_id,
                                        std::string_view sales_point_id) {
  // What counts is that an active route exists; the routes themselves are not used. Testing this
  // at opening keeps a session from starting at a sales point that has no route.
  NORVA_TRY(std::vector<printing::PrintRoute> routes,
            repo_->ListActivePrintRoutes(ctx, restaurant_id, "sales_point", std::string(sales_point_id)));
  if (routes.empty()) {
    return Fail(domainerror::kErrDomainInvariantViolation, "check printer route is required for sales point");
  }
  return Ok();
}

Result<CashSession> Service::cashSessionForEvent(const Context& ctx, const RecordCashDrawerEventCommand& cmd,
                                                 std::string_view device_id) {
  using namespace domainerror;
  // A session id in the command is looked up directly, and a blank one means the open session of
  // the device. The checks below apply to both paths.
  auto session = !TrimSpace(cmd.CashSessionID).empty() ? repo_->GetCashSession(ctx, cmd.CashSessionID)
                                                       : repo_->GetOpenCashSessionByDevice(ctx, device_id);
  // A real read failure keeps its own error. A missing session goes on to the next test and gets
  // the same answer as one that is no longer open.
  if (!session && !Is(session.error(), kErrNotFound)) return Fail(session.error());
  // The order of the two conditions matters, as Status can be read only when a session was found.
  if (!session || session->Status != kCashSessionOpen) {
    return Fail(kErrDomainInvariantViolation, "нельзя записать событие кассы без открытой кассовой смены");
  }
  // Matters for a session named by id: without this test a device could write to another device's
  // drawer.
  if (session->DeviceID != device_id) {
    return Fail(kErrDomainInvariantViolation, "кассовая смена принадлежит другому устройству");
  }
  return session;
}

// ---------------------------------------------------------------------------------------------
// opening

Result<CashSession> Service::OpenCashSession(const Context& ctx, OpenCashSessionCommand cmd) {
  using namespace domainerror;
  // Only this copy is normalised. From here on the device, the actor and the command id are read
  // from meta, and the business fields from cmd.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // Refused before the audit attempt and the transaction, so an incomplete command opens neither.
  if (TrimSpace(cmd.RestaurantID).empty() || TrimSpace(cmd.OpenedByEmployeeID).empty()) {
    return Fail(kErrInvalidDomainOperation, "restaurant_id and opened_by_employee_id are required");
  }

  // One clock reading serves the business date and the three times of the row, so they can't fall
  // on different sides of a day change.
  const Time now = clock_->Now();
  shared::Audit audit = service::CashAudit("cash_session.open", "cash_session", "write", meta);
  shared::AuditAttempt(ctx, audit, "cash session open requested",
                       {{"restaurant_id", logging::MaskID(cmd.RestaurantID)},
                        {"sales_point_id", logging::MaskID(cmd.SalesPointID)},
                        {"opened_by_employee_id", logging::MaskID(cmd.OpenedByEmployeeID)}});

  // Lives outside the transaction body so that the audit below can name the session even when one
  // of the writes fails.
  std::optional<CashSession> built;
  Result<CashSession> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<CashSession> {
    // Comes first so that a repeated command is recognised as such. Later checks would refuse it
    // for a misleading reason, for example the open session its own first run created.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    // The operator must be present here, because the shift is found through op.Employee and not
    // through ids the command supplies.
    NORVA_TRY(shared::OperatorContext op,
              service::RequireOperator(shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta,
                                                                     "pos.cash_session.open")));
    // A device can't open a session in a colleague's name. For other origins the named employee
    // may differ from the actor.
    if (service::FromDevice(meta) && meta.ActorEmployeeID != cmd.OpenedByEmployeeID) {
      return Fail(kErrForbidden, "opened_by_employee_id must match actor_employee_id");
    }
    // A missing shift gets a message the operator can act on, while other errors are passed on as
    // they are.
    auto shift = repo_->GetOpenShiftByEmployee(tx_ctx, op.Employee.RestaurantID, op.Employee.ID);
    if (!shift && Is(shift.error(), kErrNotFound)) {
      return Fail(kErrDomainInvariantViolation, "нельзя открыть кассовую смену без открытой личной смены");
    }
    if (!shift) return Fail(shift.error());
    // The shift decides the restaurant. The command's value only has to agree with it and is not
    // used further in the transaction.
    if (shift->RestaurantID != cmd.RestaurantID) {
      return Fail(kErrDomainInvariantViolation, "restaurant_id does not match open shift");
    }
    NORVA_TRY(topology::SalesPoint point,
              salesPointForOpen(tx_ctx, shift->RestaurantID, cmd.SalesPointID, meta.NodeDeviceID));
    // Needed for a sales point named in the command, which was read by id alone. One found through
    // the node's assignment was already tested for activity.
    if (!point.IsActive || point.RestaurantID != shift->RestaurantID) {
      return Fail(kErrDomainInvariantViolation, "sales point is not active for restaurant");
    }
    NORVA_TRY_VOID(ensureCheckPrinterRoute(tx_ctx, shift->RestaurantID, point.ID));
    // This lookup is meant to fail: kErrNotFound is the one answer that lets the opening go on. A
    // found session means the device is taken, and another error leaves that question open, so
    // both stop here.
    auto open = repo_->GetOpenCashSessionByDevice(tx_ctx, meta.DeviceID);
    if (open) return Fail(kErrDomainInvariantViolation, "на устройстве уже есть открытая кассовая смена");
    if (!Is(open.error(), kErrNotFound)) return Fail(open.error());
    // Uses the shift's device, the same one stored in the new session below, so that the amount
    // counted at its close can be found by the next opening.
    NORVA_TRY(OpeningCash opening, resolveOpeningCashAmount(tx_ctx, shift->DeviceID, point.ID));

    NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(tx_ctx, shift->RestaurantID));
    NORVA_TRY(std::optional<reference::CurrencyProfile> currency,
              repo_->GetCurrencyProfile(tx_ctx, restaurant.Currency));
    // A successful read can still bring back no profile, hence the separate refusal. The opening
    // needs the profile to exist but takes nothing from it.
    if (!currency) {
      return Fail(kErrDomainInvariantViolation,
                  "currency profile is not synced for restaurant currency \"" + restaurant.Currency + "\"");
    }
    // Worked out once from now and the restaurant, then stored with the session. A failure here
    // ends the opening before an id is drawn.
    NORVA_TRY(std::string business_date, reference::BusinessDateLocal(now, restaurant));
    // Taken in the same transaction as the insert that uses it, and after the refusals above, so a
    // refused opening does not get as far as asking for a number.
    NORVA_TRY(std::int64_t sequence, repo_->NextCashSessionSalesPointSequence(tx_ctx, point.ID));

    // ID is drawn first and EdgeCashSessionID second. With a generator that returns a fixed
    // sequence, swapping the two lines would swap their values.
    CashSession session{.ID = ids_->NewID()};
    session.EdgeCashSessionID = ids_->NewID();
    session.RestaurantID = shift->RestaurantID;
    session.DeviceID = shift->DeviceID;
    session.SalesPointID = point.ID;
    session.ShiftID = shift->ID;
    session.OpenedByEmployeeID = cmd.OpenedByEmployeeID;
    session.Status = kCashSessionOpen;
    session.BusinessDateLocal = std::move(business_date);
    session.OpeningCashAmount = opening.Amount;
    session.OpenedAt = now;
    session.CreatedAt = now;
    session.UpdatedAt = now;
    session.SalesPointSequence = sequence;
    // Copied before the writes, so it shows what was attempted and is no proof that the row
    // exists.
    built = session;
    NORVA_TRY_VOID(repo_->CreateCashSession(tx_ctx, session));
    NORVA_TRY_VOID(
        service::AppendEvent(tx_ctx, *repo_, *ids_, *clock_, meta, session, "CashSession", "CashSessionOpened"));
    return session;
  });

  std::vector<logging::Attr> attrs;
  // Empty when a check refused the opening before the session was put together; the outcome is
  // then logged without an id or attributes.
  if (built) {
    audit.DataObjectID = built->ID;
    attrs = {{"sales_point_id", logging::MaskID(built->SalesPointID)},
             {"shift_id", logging::MaskID(built->ShiftID)},
             {"business_date_local", built->BusinessDateLocal},
             {"opening_cash_amount_minor", built->OpeningCashAmount}};
  }
  // Success is judged by the transaction's result and not by built, so an opening that was rolled
  // back is logged as failed even though it has an id.
  shared::AuditLifecycleOutcome(ctx, audit, "cash session open completed", result, std::move(attrs));
  return result;
}

// Shows the amount an opening would carry over, using the same permission and the same two helpers
// as OpenCashSession. It stores nothing and draws no sequence number. The printer route and an
// already open session are not looked at, so a preview is no promise that the opening will
// succeed.
Result<CashSessionOpeningPreview> Service::GetCashSessionOpeningPreviewAsOperator(const Context& ctx,
                                                                                  std::string_view sales_point_id,
                                                                                  const shared::CommandMeta& in) {
  using namespace domainerror;
  shared::CommandMeta meta = in;
  shared::NormalizeDeviceMeta(meta);
  const shared::Audit audit = service::CashAudit("cash_session.read_opening_preview", "cash_session", "read", meta);
  shared::AuditTrace(ctx, audit, "cash session opening preview requested",
                     {{"sales_point_id", logging::MaskID(sales_point_id)}});
  auto op = service::RequireOperator(
      shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.cash_session.open"));
  if (!op) {
    shared::AuditOutcome(ctx, audit, "cash session opening preview denied", op);
    return Fail(op.error());
  }
  // Called on the spot: the early returns inside, including those of NORVA_TRY, leave the lambda
  // and not the method, so they all meet the one audit call below.
  auto preview = [&]() -> Result<CashSessionOpeningPreview> {
    auto shift = repo_->GetOpenShiftByEmployee(ctx, op->Employee.RestaurantID, op->Employee.ID);
    if (!shift && Is(shift.error(), kErrNotFound)) {
      return Fail(kErrDomainInvariantViolation, "нельзя посмотреть opening preview без открытой личной смены");
    }
    if (!shift) return Fail(shift.error());
    NORVA_TRY(topology::SalesPoint point,
              salesPointForOpen(ctx, shift->RestaurantID, sales_point_id, meta.NodeDeviceID));
    NORVA_TRY(OpeningCash opening, resolveOpeningCashAmount(ctx, shift->DeviceID, point.ID));
    return CashSessionOpeningPreview{.OpeningCashAmount = opening.Amount, .CarriedOver = opening.CarriedOver};
  }();
  if (!preview) {
    shared::AuditOutcome(ctx, audit, "cash session opening preview failed", preview);
    return preview;
  }
  shared::AuditSuccess(ctx, audit, "cash session opening preview completed",
                       {{"sales_point_id", logging::MaskID(sales_point_id)},
                        {"carried_over", preview->CarriedOver},
                        {"opening_cash_amount_minor", preview->OpeningCashAmount}});
  return preview;
}

// ---------------------------------------------------------------------------------------------
// reads

Result<CashSession> Service::GetCurrentCashSession(const Context& ctx, std::string_view device_id) {
  // A blank id is refused as bad input. This keeps it apart from a valid device without an open
  // session, which gives kErrNotFound.
  if (TrimSpace(device_id).empty()) return Fail(domainerror::kErrInvalidDomainOperation, "device_id is required");
  return repo_->GetOpenCashSessionByDevice(ctx, device_id);
}

Result<CashSession> Service::GetCurrentCashSessionAsOperator(const Context& ctx, const shared::CommandMeta& in) {
  shared::CommandMeta meta = in;
  shared::NormalizeDeviceMeta(meta);
  shared::Audit audit = service::CashAudit("cash_session.read_current", "cash_session", "read", meta);
  shared::AuditTrace(ctx, audit, "current cash session read requested");
  // Not passed through RequireOperator, unlike the other operator reads, because nothing below
  // uses the employee. A check that succeeds without an operator may therefore continue.
  auto checked = shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.cash_session.view_current");
  if (!checked) {
    shared::AuditOutcome(ctx, audit, "current cash session read denied", checked);
    return Fail(checked.error());
  }
  Result<CashSession> session = GetCurrentCashSession(ctx, meta.DeviceID);
  if (session) {
    audit.DataObjectID = session->ID;
    shared::AuditSuccess(ctx, audit, "current cash session read completed",
                         {{"cash_session_status", session->Status}});
  } else if (Is(session.error(), domainerror::kErrNotFound)) {
    // Having no open session is an ordinary state of a device, so the audit logs a success, while
    // the caller still receives kErrNotFound.
    shared::AuditSuccess(ctx, audit, "current cash session read completed", {{"cash_session_present", false}});
  } else {
    shared::AuditOutcome(ctx, audit, "current cash session read completed", session);
  }
  return session;
}

// The checks run from the operator to the id, the session, and then its restaurant and device; the
// summary is read after all of them have passed. Each way out writes its own audit outcome, which
// a new early return must do too.
Result<CashSessionCloseSummary> Service::GetCashSessionCloseSummaryAsOperator(const Context& ctx,
                                                                              std::string_view cash_session_id,
                                                                              const shared::CommandMeta& in) {
  using namespace domainerror;
  shared::CommandMeta meta = in;
  shared::NormalizeDeviceMeta(meta);
  const shared::Audit audit = service::CashAudit("cash_session.read_close_summary", "cash_session", "read", meta,
                                                 std::string(cash_session_id));
  shared::AuditTrace(ctx, audit, "cash session close summary requested");
  auto op = service::RequireOperator(
      shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.cash_session.view_current"));
  if (!op) {
    shared::AuditOutcome(ctx, audit, "cash session close summary denied", op);
    return Fail(op.error());
  }
  if (TrimSpace(cash_session_id).empty()) {
    Error refused = Wrap(kErrInvalidDomainOperation, "cash_session_id is required");
    // The optional gets a copy, since refused itself is moved into the result on the next line.
    shared::AuditOutcome(ctx, audit, "cash session close summary rejected", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  auto session = repo_->GetCashSession(ctx, cash_session_id);
  if (!session) {
    shared::AuditOutcome(ctx, audit, "cash session close summary failed", session);
    return Fail(session.error());
  }
  // Both mismatches share one audit call and one return. The restaurant is tested first, so a
  // session that differs in both is reported as another restaurant's.
  std::optional<Error> denied;
  if (session->RestaurantID != op->Employee.RestaurantID) {
    denied = Wrap(kErrForbidden, "cash session belongs to another restaurant");
  } else if (session->DeviceID != meta.DeviceID) {
    denied = Wrap(kErrForbidden, "cash session belongs to another device");
  }
  if (denied) {
    shared::AuditOutcome(ctx, audit, "cash session close summary denied", denied);
    return Fail(std::move(*denied));
  }
  auto summary = repo_->GetCashSessionCloseSummary(ctx, cash_session_id);
  if (!summary) {
    shared::AuditOutcome(ctx, audit, "cash session close summary failed", summary);
    return summary;
  }
  // Set from the service's clock after the read, replacing whatever the repository left in the
  // field.
  summary->GeneratedAt = clock_->Now();
  shared::AuditSuccess(ctx, audit, "cash session close summary completed", {{"cash_session_status", summary->Status}});
  return summary;
}

Result<std::vector<CashDrawerEvent>> Service::ListCashDrawerEventsAsOperator(const Context& ctx,
                                                                             const ListCashDrawerEventsQuery& query) {
  shared::CommandMeta meta = query.Meta;
  shared::NormalizeDeviceMeta(meta);
  const shared::Audit audit = service::CashAudit("cash_drawer_event.list", "cash_drawer_event", "read", meta);
  shared::AuditTrace(ctx, audit, "cash drawer events list requested",
                     {{"cash_session_id", logging::MaskID(query.CashSessionID)},
                      {"shift_id", logging::MaskID(query.ShiftID)},
                      {"limit", static_cast<std::int64_t>(query.Limit)},
                      {"offset", static_cast<std::int64_t>(query.Offset)}});
  auto op = service::RequireOperator(
      shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.cash_session.view_current"));
  if (!op) {
    shared::AuditOutcome(ctx, audit, "cash drawer events list denied", op);
    return Fail(op.error());
  }
  // The restaurant comes from the checked operator and the device from the meta. The query itself
  // supplies just the session, the shift and the page, so it can't ask for another device's
  // events. A negative offset counts as 0.
  CashDrawerEventFilter filter{.RestaurantID = op->Employee.RestaurantID,
                               .DeviceID = meta.DeviceID,
                               .CashSessionID = query.CashSessionID,
                               .ShiftID = query.ShiftID,
                               .Limit = query.Limit,
                               .Offset = query.Offset < 0 ? 0 : query.Offset};
  if (filter.Limit <= 0) filter.Limit = service::kDefaultEventLimit;
  if (filter.Limit > service::kMaxEventLimit) filter.Limit = service::kMaxEventLimit;
  auto events = repo_->ListCashDrawerEvents(ctx, filter);
  // A failed read has no list to measure, so the count is then logged as 0 beside the error.
  shared::AuditOutcome(ctx, audit, "cash drawer events list completed", events,
                       {{"event_count", static_cast<std::int64_t>(events ? events->size() : 0)}});
  return events;
}

// ---------------------------------------------------------------------------------------------
// drawer events

Result<CashDrawerEvent> Service::RecordCashDrawerEvent(const Context& ctx, RecordCashDrawerEventCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // The amount is tested for presence before it is read. A missing amount is refused, while 0 is
  // accepted.
  if (TrimSpace(cmd.CreatedByEmployeeID).empty() || !cmd.Amount.has_value() || *cmd.Amount < 0 ||
      !IsCashDrawerEventType(cmd.EventType)) {
    return Fail(kErrInvalidDomainOperation, "created_by_employee_id, event_type and non-negative amount are required");
  }
  const std::int64_t amount = *cmd.Amount;
  // The limit itself is still allowed. The message spells the number out, so it has to change
  // together with kMaxCashAmount.
  if (amount > kMaxCashAmount) return Fail(kErrInvalidDomainOperation, "amount must not exceed 9007199254740991");

  const Time now = clock_->Now();
  shared::Audit audit = service::CashAudit("cash_drawer_event.record", "cash_drawer_event", "write", meta);
  shared::AuditAttempt(ctx, audit, "cash drawer event requested",
                       {{"cash_session_id", logging::MaskID(cmd.CashSessionID)},
                        {"event_type", cmd.EventType},
                        {"amount_minor", amount},
                        {"reason_provided", !TrimSpace(cmd.Reason).empty()}});

  std::optional<CashDrawerEvent> built;
  Result<CashDrawerEvent> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<CashDrawerEvent> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    // Just the outcome of the check is used, so a command that passes without an operator can
    // record an event. For a device the next test ties the author to the actor.
    NORVA_TRY_VOID(
        shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.cash_drawer.record_event"));
    if (service::FromDevice(meta) && meta.ActorEmployeeID != cmd.CreatedByEmployeeID) {
      return Fail(kErrForbidden, "created_by_employee_id must match actor_employee_id");
    }
    NORVA_TRY(CashSession session, cashSessionForEvent(tx_ctx, cmd, meta.DeviceID));
    // Cash the drawer does not hold cannot be taken out: the session could then never close, its
    // expected cash below zero. Read inside the transaction, so parallel cash_outs see each other.
    if (cmd.EventType == kDrawerCashOut) {
      NORVA_TRY(CashSessionCloseSummary summary, repo_->GetCashSessionCloseSummary(tx_ctx, session.ID));
      // With 3000 expected, a cash_out of 3000 passes and leaves 0, while 3001 is refused.
      if (amount > summary.ExpectedCashAmount) {
        return Fail(kErrDomainInvariantViolation, "cash_out exceeds the expected cash in the drawer");
      }
    }
    CashDrawerEvent event =
        service::NewDrawerEvent(*ids_, session, cmd.CreatedByEmployeeID, cmd.EventType, amount, now);
    // Blank text leaves the field unset instead of storing an empty string, and other text is
    // stored trimmed.
    if (std::string_view reason = TrimSpace(cmd.Reason); !reason.empty()) event.Reason = std::string(reason);
    if (std::string_view note = TrimSpace(cmd.Note); !note.empty()) event.Note = std::string(note);
    // Taken once the event is complete and before it is written, so the audit can name an event
    // whose insert or outbox write failed.
    built = event;
    NORVA_TRY_VOID(repo_->CreateCashDrawerEvent(tx_ctx, event));
    NORVA_TRY_VOID(service::AppendEvent(tx_ctx, *repo_, *ids_, *clock_, meta, event, "CashDrawerEvent",
                                        "CashDrawerEventRecorded"));
    return event;
  });

  std::vector<logging::Attr> attrs;
  if (built) {
    audit.DataObjectID = built->ID;
    attrs = {{"cash_session_id", logging::MaskID(built->CashSessionID)},
             {"event_type", built->EventType},
             {"amount_minor", built->Amount}};
  } else {
    // A refused event has no id to log, but the requested type still shows what was attempted.
    attrs = {{"event_type", cmd.EventType}};
  }
  shared::AuditLifecycleOutcome(ctx, audit, "cash drawer event completed", result, std::move(attrs));
  return result;
}

// ---------------------------------------------------------------------------------------------
// closing

Result<CashSession> Service::CloseCashSession(const Context& ctx, CloseCashSessionCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // A count of 0 is valid, as a drawer may be empty at the close.
  if (TrimSpace(cmd.ID).empty() || TrimSpace(cmd.ClosedByEmployeeID).empty() || cmd.ClosingCashAmount < 0) {
    return Fail(kErrInvalidDomainOperation,
                "id, closed_by_employee_id and non-negative closing_cash_amount are required");
  }
  // The counted cash opens the next session at this sales point, so it is bounded as a drawer amount.
  if (cmd.ClosingCashAmount > kMaxCashAmount) {
    return Fail(kErrInvalidDomainOperation, "closing_cash_amount must not exceed 9007199254740991");
  }

  // The same time goes on the withdrawal event, the closed session, the report and the backup
  // request, so they agree with each other.
  const Time now = clock_->Now();
  // The command already names the session, so the audit has its object id from the start and needs
  // no copy from inside the transaction, unlike an opening.
  const shared::Audit audit = service::CashAudit("cash_session.close", "cash_session", "write", meta, cmd.ID);
  shared::AuditAttempt(ctx, audit, "cash session close requested",
                       {{"closed_by_employee_id", logging::MaskID(cmd.ClosedByEmployeeID)},
                        {"closing_cash_amount_minor", cmd.ClosingCashAmount},
                        {"cashier_confirmed", cmd.CashierConfirmed},
                        {"variance_reason_provided", !TrimSpace(cmd.VarianceReason).empty()}});

  Result<CashSession> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<CashSession> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    // The second permission is the one RecordCashDrawerEvent asks for; a close also writes a
    // drawer event.
    NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.cash_session.close",
                                                 "pos.cash_drawer.record_event"));
    if (service::FromDevice(meta) && meta.ActorEmployeeID != cmd.ClosedByEmployeeID) {
      return Fail(kErrForbidden, "closed_by_employee_id must match actor_employee_id");
    }
    // Read within the transaction that also writes the closing, so a second close that follows a
    // finished one sees the new status and is refused.
    NORVA_TRY(CashSession session, repo_->GetCashSession(tx_ctx, cmd.ID));
    if (session.Status != kCashSessionOpen) return Fail(kErrDomainInvariantViolation, "кассовая смена не открыта");
    if (session.DeviceID != meta.DeviceID) {
      return Fail(kErrDomainInvariantViolation, "кассовая смена принадлежит другому устройству");
    }

    // Expected cash as it stands while the session is still open.
    NORVA_TRY(CashSessionCloseSummary summary, repo_->GetCashSessionCloseSummary(tx_ctx, session.ID));
    const std::int64_t expected = summary.ExpectedCashAmount;
    // Below zero no withdrawal could be right: a full one would be negative, and a partial one
    // needs at least 1 but no more than expected.
    if (expected < 0) return Fail(kErrDomainInvariantViolation, "expected cash before withdrawal is negative");

    // No mode at all closes "full" with the whole expected cash. A mode of blanks is a mode, and not
    // one of the two: the close refuses it rather than skip the variance rule.
    const bool mode_named = !cmd.WithdrawalMode.empty();
    const std::string mode = mode_named ? cmd.WithdrawalMode : "full";
    // Without a mode the command's WithdrawalAmount is ignored: with 12000 expected, 12000 is
    // withdrawn whatever the field holds. With a mode the amount is the caller's and must pass the
    // tests below.
    const std::int64_t withdrawal = mode_named ? cmd.WithdrawalAmount : expected;
    if (mode != "full" && mode != "partial") {
      return Fail(kErrInvalidDomainOperation, "withdrawal_mode must be full or partial");
    }
    // A different amount means the caller worked from another figure, for instance one read before
    // a later drawer event. The close is refused and not silently corrected.
    if (mode == "full" && withdrawal != expected) {
      return Fail(kErrInvalidDomainOperation, "full withdrawal must equal expected cash");
    }
    // With 12000 expected, 1 to 12000 pass. With 0 expected no partial amount fits, and the
    // session can be closed only as full.
    if (mode == "partial" && (withdrawal < 1 || withdrawal > expected)) {
      return Fail(kErrInvalidDomainOperation, "partial withdrawal must be positive and not exceed expected cash");
    }
    // Can't be negative, because the tests above keep the withdrawal at or below expected. A
    // partial 9000 out of 12000 leaves 3000.
    const std::int64_t after = expected - withdrawal;
    // If 3000 should remain, a count of 2950 needs a reason and a count of 3000 does not. The rule
    // applies to surplus as well as shortage. A close without a mode is exempt, and its count is
    // stored as given.
    if (mode_named && cmd.ClosingCashAmount != after &&
        TrimSpace(cmd.VarianceReason).size() < service::kMinVarianceReasonBytes) {
      return Fail(kErrInvalidDomainOperation,
                  "variance_reason is required when actual cash differs from expected cash after withdrawal");
    }

    // The withdrawal is the drawer's cash_out, written also when it is 0.
    CashDrawerEvent withdrawal_event =
        service::NewDrawerEvent(*ids_, session, cmd.ClosedByEmployeeID, kDrawerCashOut, withdrawal, now);
    // The fixed reason goes in here because NewDrawerEvent leaves the field unset.
    withdrawal_event.Reason = std::string(kWithdrawalReason);
    // Has to come after the summary was read: expected is the cash before this cash_out, and a
    // later reading would already have it deducted.
    NORVA_TRY_VOID(repo_->CreateCashDrawerEvent(tx_ctx, withdrawal_event));
    NORVA_TRY_VOID(service::AppendEvent(tx_ctx, *repo_, *ids_, *clock_, meta, withdrawal_event, "CashDrawerEvent",
                                        "CashDrawerEventRecorded"));

    // Changes the local copy alone. The row follows with UpdateCashSessionClosed, and the same
    // copy then serves as outbox payload and as result, so every field must be set before those
    // calls.
    session.Status = kCashSessionClosed;
    session.ClosedByEmployeeID = std::string(TrimSpace(cmd.ClosedByEmployeeID));
    // The counted cash and not the calculated remainder: this is the amount
    // resolveOpeningCashAmount hands to the next session.
    session.ClosingCashAmount = cmd.ClosingCashAmount;
    // Stores the mode in force, so a close that named none is recorded as full.
    session.WithdrawalMode = mode;
    session.WithdrawalAmount = withdrawal;
    session.ExpectedCashBeforeWithdrawal = expected;
    session.ExpectedCashAfterWithdrawal = after;
    session.ClosedAt = now;
    session.UpdatedAt = now;
    NORVA_TRY_VOID(repo_->UpdateCashSessionClosed(tx_ctx, session));
    NORVA_TRY_VOID(
        service::AppendEvent(tx_ctx, *repo_, *ids_, *clock_, meta, session, "CashSession", "CashSessionClosed"));
    return session;
  });

  shared::AuditLifecycleOutcome(ctx, audit, "cash session close completed", result,
                                {{"closing_cash_amount_minor", cmd.ClosingCashAmount}});
  // Runs only for a close that succeeded, and after its outcome is logged. It can't change the
  // result, since afterClose returns nothing.
  if (result) afterClose(ctx, *result, now);
  return result;
}

// Runs on the caller's context once the close's own transaction has returned. The backup holds the
// database connection for the whole copy, so it never runs inside a transaction: a close that joined
// a caller's transaction (not yet committed) skips it.
void Service::afterClose(const Context& ctx, const CashSession& session, Time now) {
  // Printing is optional, and without it no report is queued. A failed enqueue is logged and the
  // backup below still gets its turn.
  if (settings_.Prints) {
    Status queued = settings_.Prints->EnqueueCashSessionReport(
        ctx, CashSessionReportPrintInput{.RestaurantID = session.RestaurantID, .CashSessionID = session.ID, .Now = now});
    if (!queued) {
      service::WarnAfterClose(ctx, "cash session close report enqueue failed", "cash.close.report_enqueue", session,
                              queued.error());
    }
  }
  // With no backup function set the method ends here without a warning, unlike a backup that was
  // skipped or failed.
  if (!settings_.BackupAfterClose) return;
  // The skip is given the form of a failed Status, so it reaches the same warning as a backup that
  // ran and failed.
  Status backed_up =
      tx::RunnerFromContext(ctx) != nullptr
          ? Status(Fail(Error::New("backup skipped: the close ran inside a caller's transaction")))
          : settings_.BackupAfterClose(ctx, CashSessionBackupRequest{.RestaurantID = session.RestaurantID,
                                                                     .CashSessionID = session.ID,
                                                                     .ClosedAt = now});
  if (!backed_up) {
    service::WarnAfterClose(ctx, "cash session close backup failed", "cash.close.backup", session, backed_up.error());
  }
}

}  // namespace norva::cash::app
