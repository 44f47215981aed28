#pragma once
// The cash session service: a device opens its cash session at its sales point with the cash left at
// the last close there, records drawer events, reads the running close summary, and closes the
// session with a full or partial withdrawal. Every write checks the operator's session and permission
// and appends its outbox events in its own transaction; after a close has committed, the session
// report is queued and a database backup is written (failures of either are logged only).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/cash/app/repository.h"
#include "backend/cash/domain/cash_drawer_event.h"
#include "backend/cash/domain/cash_session.h"
#include "backend/cash/domain/close_summary.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::cash::app {

// A blank SalesPointID means the one active sales point bound to this node.
struct OpenCashSessionCommand : shared::CommandMeta {
  std::string RestaurantID;
  std::string SalesPointID;
  std::string OpenedByEmployeeID;
};
NORVA_JSON_RECORD(OpenCashSessionCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (RestaurantID, "restaurant_id"), (SalesPointID, "sales_point_id"),
                  (OpenedByEmployeeID, "opened_by_employee_id"));

// A blank WithdrawalMode closes "full" with the whole expected cash and asks no variance reason.
// CashierConfirmed is only logged and VarianceReason only judged: neither is stored; Note is unused.
struct CloseCashSessionCommand : shared::CommandMeta {
  std::string ID;
  std::string ClosedByEmployeeID;
  std::int64_t ClosingCashAmount = 0;
  std::string WithdrawalMode;
  std::int64_t WithdrawalAmount = 0;
  bool CashierConfirmed = false;
  std::string VarianceReason;
  std::string Note;
};
NORVA_JSON_RECORD(CloseCashSessionCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ID, "id"), (ClosedByEmployeeID, "closed_by_employee_id"),
                  (ClosingCashAmount, "closing_cash_amount"), (WithdrawalMode, "withdrawal_mode"),
                  (WithdrawalAmount, "withdrawal_amount"), (CashierConfirmed, "cashier_confirmed", kOmitEmpty),
                  (VarianceReason, "variance_reason", kOmitEmpty), (Note, "note", kOmitEmpty));

// A blank CashSessionID means the device's open session. Amount is absent when the request gives
// none (or null): such an event is refused, never recorded as 0.
struct RecordCashDrawerEventCommand : shared::CommandMeta {
  std::string CashSessionID;
  std::string CreatedByEmployeeID;
  std::string EventType;
  std::optional<std::int64_t> Amount;
  std::string Reason;
  std::string Note;
};
NORVA_JSON_RECORD(RecordCashDrawerEventCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (CashSessionID, "cash_session_id", kOmitEmpty),
                  (CreatedByEmployeeID, "created_by_employee_id"), (EventType, "event_type"), (Amount, "amount"),
                  (Reason, "reason", kOmitEmpty), (Note, "note", kOmitEmpty));

// Blank session and shift ids do not filter; a limit of 0 or less lists 50, more than 200 lists 200; a
// negative offset is 0.
struct ListCashDrawerEventsQuery {
  shared::CommandMeta Meta;
  std::string CashSessionID;
  std::string ShiftID;
  int Limit = 0;
  int Offset = 0;
};

struct CashSessionOpeningPreview {
  std::int64_t OpeningCashAmount = 0;
  bool CarriedOver = false;
};
NORVA_JSON_RECORD(CashSessionOpeningPreview, (OpeningCashAmount, "opening_cash_amount"),
                  (CarriedOver, "carried_over"));

// What the report enqueuer gets after a close (the printing service queues a "report" job of source
// kind "cash_session").
struct CashSessionReportPrintInput {
  std::string RestaurantID;
  std::string CashSessionID;
  Time Now{};
};
class ReportEnqueuer {
 public:
  virtual ~ReportEnqueuer() = default;
  virtual Status EnqueueCashSessionReport(const Context& ctx, const CashSessionReportPrintInput& in) = 0;
};

// The after-close backup hook: called outside any transaction once the close has committed.
struct CashSessionBackupRequest {
  std::string RestaurantID;
  std::string CashSessionID;
  Time ClosedAt{};
};
using CashSessionBackupFunc = std::function<Status(const Context&, const CashSessionBackupRequest&)>;

// The service's own settings besides ServiceDeps; Prints and BackupAfterClose may be unset, and the
// close then skips that after-close step.
struct ServiceSettings {
  shared::SessionPolicy Sessions;
  std::shared_ptr<ReportEnqueuer> Prints;
  CashSessionBackupFunc BackupAfterClose;
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

  // "pos.cash_session.open".
  Result<CashSession> OpenCashSession(const Context& ctx, OpenCashSessionCommand cmd);
  // The opening cash an open would take now; only the shift and the sales point are checked.
  Result<CashSessionOpeningPreview> GetCashSessionOpeningPreviewAsOperator(const Context& ctx,
                                                                           std::string_view sales_point_id,
                                                                           const shared::CommandMeta& meta);
  // "pos.cash_session.view_current"; kErrNotFound when the device has no open session.
  Result<CashSession> GetCurrentCashSessionAsOperator(const Context& ctx, const shared::CommandMeta& meta);
  // No operator check; kErrNotFound when the device has no open session.
  Result<CashSession> GetCurrentCashSession(const Context& ctx, std::string_view device_id);
  // "pos.cash_session.view_current"; a session of this restaurant and device only.
  Result<CashSessionCloseSummary> GetCashSessionCloseSummaryAsOperator(const Context& ctx,
                                                                       std::string_view cash_session_id,
                                                                       const shared::CommandMeta& meta);
  // "pos.cash_session.view_current"; the requesting device's events, newest first.
  Result<std::vector<CashDrawerEvent>> ListCashDrawerEventsAsOperator(const Context& ctx,
                                                                      const ListCashDrawerEventsQuery& query);
  // "pos.cash_drawer.record_event".
  Result<CashDrawerEvent> RecordCashDrawerEvent(const Context& ctx, RecordCashDrawerEventCommand cmd);
  // "pos.cash_session.close" and "pos.cash_drawer.record_event".
  Result<CashSession> CloseCashSession(const Context& ctx, CloseCashSessionCommand cmd);

 private:
  struct OpeningCash {
    std::int64_t Amount = 0;
    bool CarriedOver = false;
  };
  Result<OpeningCash> resolveOpeningCashAmount(const Context& ctx, std::string_view device_id,
                                               std::string_view sales_point_id);
  Result<topology::SalesPoint> salesPointForOpen(const Context& ctx, std::string_view restaurant_id,
                                                 std::string_view sales_point_id, std::string_view node_device_id);
  Status ensureCheckPrinterRoute(const Context& ctx, std::string_view restaurant_id, std::string_view sales_point_id);
  Result<CashSession> cashSessionForEvent(const Context& ctx, const RecordCashDrawerEventCommand& cmd,
                                          std::string_view device_id);
  // The report enqueue and the backup, in that order, once a close has committed.
  void afterClose(const Context& ctx, const CashSession& session, Time now);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  ServiceSettings settings_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

}  // namespace norva::cash::app
