#pragma once
// The precheck service: issues prechecks (an operator's at a POS terminal, or the checkout's own for
// an integration-created order), reads them, reprints them and cancels an unpaid one with a manager's
// PIN. Issuing prices the whole order, stores the next version with its snapshot and breakdown, locks
// the order, writes "PrecheckIssued" and queues the precheck print, all in one transaction.

#include <memory>
#include <string>
#include <vector>

#include "backend/auth/app/manager_pin.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/sales/checkout/precheck/ports.h"
#include "common/platform/json/record.h"

namespace norva::checkout::precheck {

// SkipPrecheckPrint is set only by in-process callers (the counter payment); it has no JSON key.
struct IssuePrecheckCommand : shared::CommandMeta {
  std::string OrderID;
  bool SkipPrecheckPrint = false;
};
NORVA_JSON_RECORD(IssuePrecheckCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id", kOmitEmpty));

struct ReprintPrecheckCommand : shared::CommandMeta {
  std::string PrecheckID;
};
NORVA_JSON_RECORD(ReprintPrecheckCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (PrecheckID, "precheck_id", kOmitEmpty));

// ManagerEmployeeID is accepted and not used: the approving manager is found by the PIN alone.
struct CancelPrecheckCommand : shared::CommandMeta {
  std::string PrecheckID;
  std::string ManagerEmployeeID;
  std::string ManagerPIN;
  std::string CancellationReason;
};
NORVA_JSON_RECORD(CancelPrecheckCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (PrecheckID, "precheck_id", kOmitEmpty),
                  (ManagerEmployeeID, "manager_employee_id", kOmitEmpty), (ManagerPIN, "manager_pin"),
                  (CancellationReason, "cancellation_reason"));

// The reprint document: the result of a reprint and the payload of its event.
struct ReprintDocument {
  std::string DocumentType;
  std::string SourceID;
  std::string CopyMarker;
  std::string ActorEmployeeID;
  Time ReprintedAt{};
  RawJSON Snapshot;
};
NORVA_JSON_RECORD(ReprintDocument, (DocumentType, "document_type"), (SourceID, "source_id"),
                  (CopyMarker, "copy_marker"), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (ReprintedAt, "reprinted_at"), (Snapshot, "snapshot"));

struct ServiceSettings {
  shared::SessionPolicy Sessions;
  std::shared_ptr<PricingCalculator> Pricing;
  // Optional: without it nothing is printed at issue and reprints are refused.
  std::shared_ptr<PrintEnqueuer> Prints;
  // The manager-PIN search shared by every manager-approved order action; required by CancelPrecheck.
  std::shared_ptr<auth::app::ManagerPinApprover> ManagerPins;
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

  Service& WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink);

  Result<Precheck> GetPrecheck(const Context& ctx, std::string_view precheck_id);
  Result<std::vector<Precheck>> ListPrechecksByOrder(const Context& ctx, std::string_view order_id);
  // The same behind the session check with "pos.precheck.view".
  Result<Precheck> GetPrecheckAsOperator(const Context& ctx, std::string_view precheck_id,
                                         const shared::CommandMeta& meta);
  Result<std::vector<Precheck>> ListPrechecksByOrderAsOperator(const Context& ctx, std::string_view order_id,
                                                               const shared::CommandMeta& meta);

  Result<Precheck> IssuePrecheck(const Context& ctx, IssuePrecheckCommand cmd);
  // For a delivery or pickup sale without an operator: no session or duplicate check, no audit, no
  // device check, no print; joins the caller's transaction.
  Result<Precheck> IssueSystemPrecheck(const Context& ctx, const shared::CommandMeta& meta, std::string_view order_id);

  Result<ReprintDocument> ReprintPrecheck(const Context& ctx, shared::CommandMeta meta, std::string_view precheck_id);
  Result<Precheck> CancelPrecheck(const Context& ctx, const CancelPrecheckCommand& cmd);

 private:
  // Issues for the order inside the running transaction; print_enqueued tells whether the precheck
  // print was queued.
  Result<Precheck> issueForOrder(const Context& ctx, const order::Order& order, const shared::CommandMeta& meta,
                                 bool skip_print, Time now, bool* print_enqueued);
  Result<std::string> printSection(const Context& ctx, const order::Order& order);
  Status recordManualProjection(const Context& ctx, const order::Order& order, const shared::CommandMeta& meta,
                                Time now);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  ServiceSettings settings_;
  std::shared_ptr<ManualOrderProjectionSink> manual_projection_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

}  // namespace norva::checkout::precheck
