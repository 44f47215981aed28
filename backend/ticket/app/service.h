#pragma once
// The ticket service: issues the ticket units of a closed check inside checkout's payment transaction
// (one per active order line of a catalog item that asks for QR confirmation, each with its
// TicketIssued event), lists a check's units for an operator and reprints one as a copy (a
// "ticket_reprint" print job and a TicketReprinted event).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"
#include "backend/printing/domain/print_job.h"
#include "backend/ticket/app/repository.h"
#include "backend/ticket/domain/ticket_unit.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::ticket::app {

// What checkout gives for the check it has just closed: the payment command's metadata, the order's
// restaurant and device, the cash session open on the paying device and its shift, the check, the
// order, the restaurant's business date at the payment, the restaurant's time zone and the payment time.
struct IssueInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string DeviceID;
  std::string CashSessionID;
  std::string ShiftID;
  std::string CheckID;
  std::string OrderID;
  std::string SaleDateLocal;
  std::string Timezone;
  Time Now{};
};

struct ReprintTicketCommand : shared::CommandMeta {
  std::string TicketID;
};
NORVA_JSON_RECORD(ReprintTicketCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (TicketID, "ticket_id", kOmitEmpty));

// What a reprint hands to printing: a "ticket" job of source kind "ticket_reprint" for the sales point.
struct TicketReprintPrintInput {
  std::string RestaurantID;
  std::string TicketID;
  std::string SalesPointID;
  std::string CommandID;
  Time Now{};
};
// Queues the reprint inside the caller's transaction (the printing service).
class PrintEnqueuer {
 public:
  virtual ~PrintEnqueuer() = default;
  virtual Status EnqueueTicketReprint(const Context& ctx, const TicketReprintPrintInput& in) = 0;
};

// The service's own settings besides ServiceDeps; without Prints every reprint is refused.
struct ServiceSettings {
  shared::SessionPolicy Sessions;
  std::shared_ptr<PrintEnqueuer> Prints;
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

  // Runs inside the caller's transaction and checks no permission (the caller has). Returns the units
  // this call issued, in the order of the order's lines; a line that already has a unit is skipped.
  Result<std::vector<TicketUnit>> IssueForClosedCheck(const Context& ctx, const IssueInput& in);
  // "pos.check.view": the check's units by cash-shift sequence, all of the operator's restaurant.
  Result<std::vector<TicketUnit>> ListTicketUnitsByCheckAsOperator(const Context& ctx, std::string_view check_id,
                                                                   const shared::CommandMeta& meta);
  // "pos.check.reprint": a copy of the unit's stored snapshot, whatever its status.
  Result<printing::ReprintDocument> ReprintTicket(const Context& ctx, const shared::CommandMeta& meta,
                                                  std::string_view ticket_id);

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  ServiceSettings settings_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

}  // namespace norva::ticket::app
