#pragma once
// The printing service: the one door through which other subsystems queue documents for printing
// (inside their own transactions), the operator operations on the print queue, the site's printers
// and print routes, the test print, and the print worker's step.
//
// Operator operations check the operator session and one permission ("pos.print.status",
// "pos.print.retry", "pos.print_routing.view", "pos.print_routing.manage") and act on the restaurant
// of the operator's employee: another restaurant's job or printer is refused with the forbidden kind,
// another restaurant's route is not found. A command with no operator behind it (a system origin) is
// refused: "invalid domain operation: operator session is required".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "backend/printing/adapterhost/print_client.h"
#include "backend/printing/app/repository.h"
#include "backend/printing/domain/print_job.h"
#include "backend/printing/domain/print_route.h"
#include "backend/printing/domain/printer.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/notifier.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::printing::app {

class Sender;
class PrintContextRepository;
class ContextBuilder;

// Send attempts are retried after these delays: the entry at the number of attempts made before the
// failed one, the last entry for every later one.
inline constexpr std::chrono::seconds kPrintRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                             std::chrono::seconds(15)};
// How long the outcome of a step may take to be written once the send has ended, on a deadline of its
// own: a send that used up the step's time still records what happened.
inline constexpr std::chrono::seconds kPrintOutcomeWriteLimit{2};

// --- what callers hand to the enqueue operations (a zero Now stands for "not given")

struct PrecheckPrintInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string PrecheckID;
  std::string SectionID;
  Time Now{};
};
struct PrecheckReprintPrintInput {
  std::string RestaurantID;
  std::string PrecheckID;
  std::string SectionID;
  std::string CommandID;
  Time Now{};
};
struct PrintInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string CheckID;
  std::string PrecheckID;
  std::string SalesPointID;
  std::vector<std::string> TicketIDs;
  Time Now{};
};
struct CheckReprintPrintInput {
  std::string RestaurantID;
  std::string CheckID;
  std::string SalesPointID;
  std::string CommandID;
  Time Now{};
};
struct TicketReprintPrintInput {
  std::string RestaurantID;
  std::string TicketID;
  std::string SalesPointID;
  std::string CommandID;
  Time Now{};
};
struct KitchenPrintInput {
  std::string RestaurantID;
  std::string KitchenTicketID;
  std::string SectionID;
  Time Now{};
};
struct CashSessionReportPrintInput {
  std::string RestaurantID;
  std::string CashSessionID;
  Time Now{};
};

// --- operator commands

struct EdgePrinterCommand : shared::CommandMeta {
  std::string Name;
  std::string Type;
  std::string Address;
  std::optional<std::int64_t> Port;
  std::int64_t CPL = 0;
  std::string Codepage;
  std::string PaperCutType;
};
NORVA_JSON_RECORD(EdgePrinterCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (Name, "name"), (Type, "type"), (Address, "address"),
                  (Port, "port", kOmitEmpty), (CPL, "cpl"), (Codepage, "codepage"), (PaperCutType, "paper_cut_type"));

// Every field is present only when the request names it (a JSON null counts as absent).
struct UpdateEdgePrinterCommand : shared::CommandMeta {
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  std::optional<std::string> Address;
  std::optional<std::int64_t> Port;
  std::optional<std::int64_t> CPL;
  std::optional<std::string> Codepage;
  std::optional<std::string> PaperCutType;
  std::optional<bool> IsActive;
};
NORVA_JSON_RECORD(UpdateEdgePrinterCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (Name, "name", kOmitEmpty), (Type, "type", kOmitEmpty),
                  (Address, "address", kOmitEmpty), (Port, "port", kOmitEmpty), (CPL, "cpl", kOmitEmpty),
                  (Codepage, "codepage", kOmitEmpty), (PaperCutType, "paper_cut_type", kOmitEmpty),
                  (IsActive, "is_active", kOmitEmpty));

struct PrintRouteCommand : shared::CommandMeta {
  std::string ScopeType;
  std::string ScopeID;
  std::string PrinterID;
  std::optional<bool> IsRequired;  // absent: true
  std::int64_t SortOrder = 0;
};
NORVA_JSON_RECORD(PrintRouteCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ScopeType, "scope_type"), (ScopeID, "scope_id", kOmitEmpty),
                  (PrinterID, "printer_id"), (IsRequired, "is_required", kOmitEmpty), (SortOrder, "sort_order"));

// An absent field leaves the route's value as it is (a JSON null counts as absent).
struct UpdatePrintRouteCommand : shared::CommandMeta {
  std::optional<std::string> ScopeType;
  std::optional<std::string> ScopeID;
  std::optional<std::string> PrinterID;
  std::optional<bool> IsRequired;
  std::optional<std::int64_t> SortOrder;
  std::optional<bool> IsActive;
};
NORVA_JSON_RECORD(UpdatePrintRouteCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ScopeType, "scope_type", kOmitEmpty),
                  (ScopeID, "scope_id", kOmitEmpty), (PrinterID, "printer_id", kOmitEmpty),
                  (IsRequired, "is_required", kOmitEmpty), (SortOrder, "sort_order", kOmitEmpty),
                  (IsActive, "is_active", kOmitEmpty));

// The payload of "EdgePrinterUpserted".
struct EdgePrinterUpsertedEvent {
  std::string ID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string Name;
  std::string Type;
  std::string Address;
  std::optional<std::int64_t> Port;
  std::string Codepage;
  std::string PaperCutType;
  std::int64_t CPL = 0;
  bool IsActive = false;
  std::int64_t BaseRevision = 0;
  std::string MutationID;
  std::string UpdatedAt;
};
NORVA_JSON_RECORD(EdgePrinterUpsertedEvent, (ID, "id"), (RestaurantID, "restaurant_id"),
                  (NodeDeviceID, "node_device_id"), (Name, "name"), (Type, "type"), (Address, "address", kOmitEmpty),
                  (Port, "port", kOmitEmpty), (Codepage, "codepage"), (PaperCutType, "paper_cut_type"), (CPL, "cpl"),
                  (IsActive, "is_active"), (BaseRevision, "base_revision"), (MutationID, "mutation_id"),
                  (UpdatedAt, "updated_at"));

// The payload of "SectionPrintRouteUpserted".
struct SectionPrintRouteUpserted {
  std::string ID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string SectionID;
  std::string PrinterID;
  std::string Origin;
  bool IsActive = false;
  std::string UpdatedAt;
};
NORVA_JSON_RECORD(SectionPrintRouteUpserted, (ID, "id"), (RestaurantID, "restaurant_id"),
                  (NodeDeviceID, "node_device_id"), (SectionID, "section_id"), (PrinterID, "printer_id"),
                  (Origin, "origin"), (IsActive, "is_active"), (UpdatedAt, "updated_at"));

// Discovery through the printer adapter; the HTTP layer fills it from the path and query.
struct DiscoverAdapterDevicesCommand : shared::CommandMeta {
  std::string AdapterKind;
  bool ScanUSB = false;
  bool ScanNetwork = false;
  bool ScanQueues = false;
  std::vector<std::int64_t> NetworkPorts;
  std::vector<std::string> NetworkTargets;
  std::int64_t TimeoutMs = 0;
};

struct BindPrinterPhysicalDeviceCommand : shared::CommandMeta {
  std::string AdapterKind;
  std::string BindingRef;
  std::optional<std::string> DisplayLabel;
  std::optional<std::string> QueueName;
  std::optional<std::string> DriverName;
};
NORVA_JSON_RECORD(BindPrinterPhysicalDeviceCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (AdapterKind, "adapter_kind", kOmitEmpty),
                  (BindingRef, "binding_ref", kOmitEmpty), (DisplayLabel, "display_label", kOmitEmpty),
                  (QueueName, "queue_name", kOmitEmpty), (DriverName, "driver_name", kOmitEmpty));

struct UpdatePrinterQueueCommand : shared::CommandMeta {
  std::optional<std::string> QueueName;
  std::optional<std::string> NewQueueName;
  std::optional<std::string> DriverName;
  std::optional<std::int64_t> TimeoutMs;
};
NORVA_JSON_RECORD(UpdatePrinterQueueCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (QueueName, "queue_name", kOmitEmpty),
                  (NewQueueName, "new_queue_name", kOmitEmpty), (DriverName, "driver_name", kOmitEmpty),
                  (TimeoutMs, "timeout_ms", kOmitEmpty));

// The payload of "HardwareDeviceDiscovered".
struct AdapterDeviceDiscoveryEvent {
  std::string NodeDeviceID;
  std::string AdapterKind;
  std::string BindingRef;
  std::string Transport;
  std::string DisplayVendor;
  std::string DisplayModel;
  std::string DisplayLabel;
  std::string SeenAt;
};
NORVA_JSON_RECORD(AdapterDeviceDiscoveryEvent, (NodeDeviceID, "node_device_id"), (AdapterKind, "adapter_kind"),
                  (BindingRef, "binding_ref"), (Transport, "transport"),
                  (DisplayVendor, "display_vendor", kOmitEmpty), (DisplayModel, "display_model", kOmitEmpty),
                  (DisplayLabel, "display_label"), (SeenAt, "seen_at"));

// The service's own settings.
struct ServiceSettings {
  // The policy of the operator-session check.
  shared::SessionPolicy Sessions;
  // Send attempts of every job and target; below 1 means 3.
  std::int64_t MaxAttempts = 0;
  // The sender of the worker and the test print (the composition gives the adapter sender over the
  // raw TCP sender); null: every send fails with "print sender is not configured".
  std::shared_ptr<Sender> PrintSender;
  // The kitchen store's read of an order's new tickets; null while there is none ("kitchen repository
  // is not configured").
  std::shared_ptr<KitchenTicketSections> Kitchen;
  // The checkout's print confirmation of checks; null while it is not attached, and then no check's
  // print is confirmed by the worker.
  std::shared_ptr<CheckPrintConfirmer> CheckPrints;
  // What the print contexts read of the documents; null: every document fails to build its context.
  std::shared_ptr<PrintContextRepository> Documents;
  // The printer adapter link (its client slot); null: discovery, binding and queue changes fail
  // "agent_offline" and the adapter's status is "offline". A client that is also an
  // AdapterStatusSource answers the status.
  std::shared_ptr<adapterhost::AdapterClient> Adapter;
};

// What the print worker runs its steps on.
class PrintJobProcessor {
 public:
  virtual ~PrintJobProcessor() = default;
  virtual Result<bool> ProcessNextPrintJob(const Context& ctx, std::string_view worker_id) = 0;
  virtual Result<std::int64_t> ReclaimStalePrintJobTargets(const Context& ctx, Time locked_before) = 0;
  virtual Time Now() const = 0;
};

class Service final : public PrintJobProcessor {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);
  ~Service() override;

  // --- enqueueing: each joins the caller's transaction; a scope without an active route stores the
  // job "failed" with "PRINT_ROUTING_NOT_CONFIGURED" and succeeds.
  Status EnqueuePrecheck(const Context& ctx, const PrecheckPrintInput& in);
  Status EnqueuePrecheckReprint(const Context& ctx, const PrecheckReprintPrintInput& in);
  Status EnqueueForClosedCheck(const Context& ctx, const PrintInput& in);
  Status EnqueueCheckReprint(const Context& ctx, const CheckReprintPrintInput& in);
  Status EnqueueTicketReprint(const Context& ctx, const TicketReprintPrintInput& in);
  Status EnqueueKitchenService(const Context& ctx, const KitchenPrintInput& in);
  // One kitchen job per new kitchen ticket of the order that has a section; at the time given.
  Status EnqueueKitchenServiceForOrder(const Context& ctx, std::string_view restaurant_id, std::string_view order_id,
                                       Time now);
  Status EnqueueCashSessionReport(const Context& ctx, const CashSessionReportPrintInput& in);

  // --- the print queue for operators
  Result<PrintJob> GetPrintJobAsOperator(const Context& ctx, std::string_view job_id, const shared::CommandMeta& meta);
  // The operator's restaurant replaces the query's.
  Result<std::vector<PrintJob>> ListPrintJobsAsOperator(const Context& ctx, const shared::CommandMeta& meta,
                                                        PrintJobListQuery query);
  // The whole document again, on the printers its scope is routed to now.
  Result<PrintJob> RetryPrintJobAsOperator(const Context& ctx, std::string_view job_id, const shared::CommandMeta& meta);
  // One target again, on the same printer.
  Result<PrintJob> RetryPrintJobTargetAsOperator(const Context& ctx, std::string_view job_id,
                                                 std::string_view target_id, const shared::CommandMeta& meta);

  // --- the site's printers
  Result<std::vector<Printer>> ListRoutingPrintersAsOperator(const Context& ctx, const shared::CommandMeta& meta);
  // The printer and its "EdgePrinterUpserted" event are written in one transaction; a command id that
  // already left an event is refused as a duplicate command.
  Result<Printer> CreateEdgePrinterAsOperator(const Context& ctx, const EdgePrinterCommand& cmd);
  Result<Printer> UpdateEdgePrinterAsOperator(const Context& ctx, std::string_view printer_id,
                                              const UpdateEdgePrinterCommand& cmd);
  Result<Printer> DeactivateEdgePrinterAsOperator(const Context& ctx, std::string_view printer_id,
                                                  const shared::CommandMeta& meta);
  // Prints the built-in test page on the printer at once, outside the queue.
  Status TestPrintPrinterAsOperator(const Context& ctx, std::string_view printer_id, const shared::CommandMeta& meta);
  Result<std::vector<topology::SalesPoint>> ListRoutingSalesPointsAsOperator(const Context& ctx,
                                                                             const shared::CommandMeta& meta);
  Result<std::vector<topology::RestaurantSection>> ListRoutingSectionsAsOperator(const Context& ctx,
                                                                                 const shared::CommandMeta& meta);

  // --- print routes
  Result<std::vector<PrintRoute>> ListPrintRoutesAsOperator(const Context& ctx, const shared::CommandMeta& meta);
  Result<PrintRoute> CreatePrintRouteAsOperator(const Context& ctx, const PrintRouteCommand& cmd);
  Result<PrintRoute> UpdatePrintRouteAsOperator(const Context& ctx, std::string_view route_id,
                                                const UpdatePrintRouteCommand& cmd);
  Result<PrintRoute> DeactivatePrintRouteAsOperator(const Context& ctx, std::string_view route_id,
                                                    const shared::CommandMeta& meta);

  // --- the printer adapter: discovery, status, physical bindings (adapter_operations.cpp)
  Result<std::vector<adapterhost::DiscoveredDevice>> DiscoverAdapterDevicesAsOperator(
      const Context& ctx, const DiscoverAdapterDevicesCommand& cmd);
  Result<adapterhost::RuntimeStatus> GetAdapterStatusAsOperator(const Context& ctx, std::string_view adapter_kind,
                                                                const shared::CommandMeta& meta);
  Result<PrinterPhysicalBinding> GetPrinterPhysicalBindingAsOperator(const Context& ctx, std::string_view printer_id,
                                                                     const shared::CommandMeta& meta);
  // The earlier binding is replaced only once the adapter answered "ready"; the delete and the insert
  // run in one transaction, so a failed insert keeps the earlier binding.
  Result<PrinterPhysicalBinding> BindPrinterPhysicalDeviceAsOperator(const Context& ctx, std::string_view printer_id,
                                                                     const BindPrinterPhysicalDeviceCommand& cmd);
  // Changes the adapter's queue only; the binding is returned as it was.
  Result<PrinterPhysicalBinding> UpdatePrinterQueueAsOperator(const Context& ctx, std::string_view printer_id,
                                                              const UpdatePrinterQueueCommand& cmd);
  Status DeletePrinterPhysicalBindingAsOperator(const Context& ctx, std::string_view printer_id,
                                                const shared::CommandMeta& meta);

  // --- the worker's step (service_worker.cpp)
  // Claims one due target, renders and sends it, and records the outcome; processed is false only
  // when nothing was due. A failed print attempt is recorded and is no error of the step.
  Result<bool> ProcessNextPrintJob(const Context& ctx, std::string_view worker_id) override;
  // Records a failed attempt for every target left in "processing" under a lease taken before the
  // time (its worker stopped or lost the outcome); the number reclaimed.
  Result<std::int64_t> ReclaimStalePrintJobTargets(const Context& ctx, Time locked_before) override;
  // The time the service reads as now.
  Time Now() const override;

  // Notified once a queued print job's transaction has committed, and after an operator's retry: the
  // print worker waits on it between idle polls.
  std::shared_ptr<Notifier> QueueSignal() const { return queued_; }
  // Notified after the worker recorded a target's outcome (and asked for the check's confirmation):
  // what waits for a document's print waits on it.
  std::shared_ptr<Notifier> OutcomeSignal() const { return outcomes_; }

 private:
  // The operator of an operation: its restaurant and employee.
  struct Operator {
    shared::OperatorContext Op;
    std::string RestaurantID;
    std::string EmployeeID;
  };
  Result<Operator> operatorFor(const Context& ctx, const shared::CommandMeta& meta, std::string_view permission);
  Status enqueue(const Context& ctx, Time at, std::string_view restaurant_id, std::string_view document_type,
                 std::string_view source_kind, std::string_view source_id, std::string_view scope_id);
  Result<std::vector<PrintRoute>> routesForJob(const Context& ctx, const PrintJob& job);
  std::vector<PrintJobTarget> targetsForRoutes(const PrintJob& job, const std::vector<PrintRoute>& routes, Time at);
  Result<Printer> edgePrinterForOperator(const Context& ctx, std::string_view restaurant_id,
                                         std::string_view printer_id);
  Status ensureNoActiveRoutesForPrinter(const Context& ctx, std::string_view restaurant_id,
                                        std::string_view printer_id);
  Status emitEdgePrinterUpserted(const Context& ctx, const Printer& printer, const shared::CommandMeta& meta);
  Result<PrintRoute> printRouteForOperator(const Context& ctx, std::string_view restaurant_id,
                                           std::string_view route_id);
  Status validatePrintRoute(const Context& ctx, const PrintRoute& route);
  Result<Printer> usbPrinterForOperator(const Context& ctx, std::string_view restaurant_id,
                                        std::string_view printer_id);
  Status emitSectionPrintRoute(const Context& ctx, const PrintRouteChange& change, const shared::CommandMeta& meta);
  // The printer change of a create, update or deactivation with its event, in one transaction.
  // *outcome becomes "denied" when the session check fails; change sets "rejected" itself.
  Result<Printer> writeEdgePrinter(const Context& ctx, const shared::CommandMeta& meta, std::string_view permission,
                                   std::string_view* outcome,
                                   const std::function<Result<Printer>(const Context&, const Operator&)>& change);

  // The worker's road (service_worker.cpp).
  // *reached_printer tells whether the failure, if any, is the sender's (the printer's or the link's)
  // rather than the document's.
  Status renderAndSend(const Context& ctx, const PrintJob& job, const PrintJobTarget& target, bool* reached_printer);
  Status recordTargetAttemptFailure(const Context& ctx, const PrintJob& job, const PrintJobTarget& target,
                                    const Error& err);
  Status maybeConfirmCheckPrint(const Context& ctx, std::string_view job_id);
  Result<Template> lookupTemplate(const Context& ctx, std::string_view restaurant_id, std::string_view document_type);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
  std::int64_t max_attempts_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<KitchenTicketSections> kitchen_;
  std::shared_ptr<CheckPrintConfirmer> check_prints_;
  std::unique_ptr<ContextBuilder> contexts_;
  std::shared_ptr<adapterhost::AdapterClient> adapter_;
  std::shared_ptr<Notifier> queued_ = std::make_shared<Notifier>();
  std::shared_ptr<Notifier> outcomes_ = std::make_shared<Notifier>();
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

}  // namespace norva::printing::app
