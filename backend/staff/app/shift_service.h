#pragma once
// The shift service: read the operator's current personal shift, list the operator's recent shifts,
// open a shift and close one. Opening and closing each write one outbox event ("ShiftOpened",
// "ShiftClosed") in the transaction of the change. A close is refused while the shift has open or
// locked orders, or while its device has an open cash session.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "backend/staff/app/repository.h"
#include "backend/staff/domain/shift.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::staff::app {

// OpeningCashAmount is set only by in-process callers: it has no JSON key.
struct OpenShiftCommand : shared::CommandMeta {
  std::string RestaurantID;
  std::string OpenedByEmployeeID;
  std::int64_t OpeningCashAmount = 0;
};
NORVA_JSON_RECORD(OpenShiftCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (RestaurantID, "restaurant_id"),
                  (OpenedByEmployeeID, "opened_by_employee_id"));

// ClosingCashAmount is set only by in-process callers: it has no JSON key. The API replaces ID with
// the shift id of the request path.
struct CloseShiftCommand : shared::CommandMeta {
  std::string ID;
  std::string ClosedByEmployeeID;
  std::int64_t ClosingCashAmount = 0;
};
NORVA_JSON_RECORD(CloseShiftCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ID, "id"), (ClosedByEmployeeID, "closed_by_employee_id"));

// The recent-shifts query: blank ids mean the operator's own restaurant and employee.
struct RecentShiftsQuery {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string EmployeeID;
  std::int64_t Limit = 0;
};

class ShiftService {
 public:
  // Use NewShiftService.
  ShiftService(shared::ServiceDeps<ShiftRepository> deps, shared::SessionPolicy sessions);

  // The operator's open shift; kErrNotFound when none is open.
  Result<Shift> GetCurrentShift(const Context& ctx, const shared::CommandMeta& meta);
  // The operator's own shifts, newest opening first; a limit outside 1..20 lists 5.
  Result<std::vector<Shift>> ListRecentShifts(const Context& ctx, const RecentShiftsQuery& query);
  Result<Shift> OpenShift(const Context& ctx, OpenShiftCommand cmd);
  Result<Shift> CloseShift(const Context& ctx, CloseShiftCommand cmd);

 private:
  std::shared_ptr<ShiftRepository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
};

// sessions: the policy of the operator-session check of every operation.
std::shared_ptr<ShiftService> NewShiftService(shared::ServiceDeps<ShiftRepository> deps, shared::SessionPolicy sessions);

}  // namespace norva::staff::app
