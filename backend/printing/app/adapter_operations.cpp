// The printing service's operations on the printer adapter: device discovery, the adapter's status,
// and the physical bindings of USB printers to adapter devices or Windows queues.

#include <chrono>

#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/printing/app/print_failure.h"
#include "backend/printing/adapterhost/session.h"
#include "backend/printing/app/service.h"
#include "common/platform/base/strings.h"

namespace norva::printing::app {

namespace adapter_operations {

using namespace domainerror;

// The view permission covers discovery, status and reading a binding; binding, queue update and
// delete need the manage permission below.
constexpr std::string_view kAdapterRoutingView = "pos.print_routing.view";
constexpr std::string_view kAdapterRoutingManage = "pos.print_routing.manage";
// A binding reference with this prefix stands for a Windows queue;
// BindPrinterPhysicalDeviceAsOperator derives the stored transport from it.
constexpr std::string_view kWinQueuePrefix = "winq:";
// Used when the caller gives no positive timeout, and for every EnsureQueue call, which takes no
// timeout from the command.
constexpr std::chrono::milliseconds kDefaultAdapterWait{10000};

// Each operation builds one of these at its start and passes it to both the request entry and the
// outcome entry, so the two share the same action, object and meta.
shared::Audit AdapterAudit(std::string_view action, std::string_view object, std::string_view object_id,
                           std::string_view direction, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.print",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataObjectID = std::string(object_id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// The trimmed kind, "windows-printers" when blank.
std::string AdapterKind(std::string_view kind) {
  std::string k(TrimSpace(kind));
  return k.empty() ? std::string(adapterhost::kWindowsPrintersKind) : k;
}

// The comparison is exact, so callers pass the kind through AdapterKind first, which trims it and
// fills in the default.
bool Supported(std::string_view kind) { return kind == adapterhost::kWindowsPrintersKind; }

// An adapter error passed on as a print failure with its code; any other error is "agent_lost".
Error AdapterFailure(const Error& err) {
  std::string code = adapterhost::AdapterErrorCode(err);
  if (code.empty()) code = adapterhost::kAdapterAgentLost;
  return NewPrintFailure(std::move(code));
}

// The print failure of a negative queue answer: its code, else "unknown".
Error NegativeAnswer(std::string_view error_code) {
  return NewPrintFailure(error_code.empty() ? std::string(adapterhost::kAdapterUnknown) : std::string(error_code));
}

// Zero and negative values mean "not given" and yield 10000 ms; 1 yields 1 ms and 2500 yields 2500
// ms. There is no upper limit here.
std::chrono::milliseconds WaitBound(std::int64_t timeout_ms) {
  return timeout_ms >= 1 ? std::chrono::milliseconds(timeout_ms) : kDefaultAdapterWait;
}

// A missing text and a blank one both become the empty string, so the adapter payloads do not tell
// them apart.
std::string Trimmed(const std::optional<std::string>& text) {
  return text ? std::string(TrimSpace(*text)) : std::string();
}

bool Provided(const std::optional<std::string>& text) { return !Trimmed(text).empty(); }

// A discovery that asks for nothing scans USB.
bool EffectiveScanUSB(const DiscoverAdapterDevicesCommand& cmd) {
  // With all three flags false the result is true; with only ScanQueues set it is false, so a
  // queue scan does not bring in USB as well.
  return cmd.ScanUSB || (!cmd.ScanNetwork && !cmd.ScanQueues);
}

// The ports a scan may name; anything outside 1-65535 is dropped like an unreadable one.
std::vector<std::int64_t> ValidPorts(const std::vector<std::int64_t>& ports) {
  std::vector<std::int64_t> out;
  for (std::int64_t p : ports) {
    // For {0, 9100, 70000} only 9100 stays. Order and duplicates are kept, and an empty result is
    // passed on as an empty list.
    if (p >= 1 && p <= 65535) out.push_back(p);
  }
  return out;
}

}  // namespace adapter_operations

using namespace adapter_operations;

// The common gate for binding, queue update and delete: the printer must exist, belong to the
// operator's restaurant, be active and be of type USB. It writes no audit entry itself; the
// callers record its error as a rejection.
Result<Printer> Service::usbPrinterForOperator(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view printer_id) {
  NORVA_TRY(Printer printer, repo_->GetReceiptPrinter(ctx, TrimSpace(printer_id)));
  // Checked before the type and the active flag, so a printer of another restaurant gives
  // "forbidden" whatever its state, and the operator learns nothing more about it.
  if (printer.RestaurantID != restaurant_id) return Fail(kErrForbidden, "printer is outside operator restaurant");
  // The stored type is compared trimmed and in lower case, so " USB " passes as well.
  if (!printer.IsActive || ToLowerASCII(TrimSpace(printer.Type)) != "usb") {
    return Fail(kErrInvalidDomainOperation, "usb printer is required");
  }
  return printer;
}

// Asks the adapter for devices, writes one outbox event for each device that has a binding
// reference, and returns the whole list. Each way out after the request entry records an outcome
// first; a new early return has to do the same.
Result<std::vector<adapterhost::DiscoveredDevice>> Service::DiscoverAdapterDevicesAsOperator(
    const Context& ctx, const DiscoverAdapterDevicesCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  const std::string kind = AdapterKind(cmd.AdapterKind);
  const shared::Audit audit = AdapterAudit("print_adapter.discover", "hardware_device", kind, "read", meta);
  const bool scan_usb = EffectiveScanUSB(cmd);
  const std::vector<std::int64_t> ports = ValidPorts(cmd.NetworkPorts);
  // Written before the permission check, so a denied request leaves a trace too. The port count is
  // taken after filtering: ports {0, 9100} are recorded as 1. Targets appear only as a number, not
  // by address.
  shared::AuditAttempt(ctx, audit, "print adapter discovery requested",
                       {{"adapter_kind", kind},
                        {"scan_usb", scan_usb},
                        {"scan_network", cmd.ScanNetwork},
                        {"scan_queues", cmd.ScanQueues},
                        {"network_port_count", static_cast<std::int64_t>(ports.size())},
                        {"network_target_count", static_cast<std::int64_t>(cmd.NetworkTargets.size())}});
  // The operator found here also supplies the restaurant under which the events are written.
  auto op = operatorFor(ctx, meta, kAdapterRoutingView);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print adapter discovery denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  // The adapter is optional in this service, and without one the answer is "agent offline". This
  // comes before the kind check, so an unsupported kind is reported as such only when an adapter
  // is present.
  if (!adapter_) {
    Error err = NewPrintFailure(adapterhost::kAdapterAgentOffline);
    shared::AuditOutcome(ctx, audit, "print adapter discovery failed", std::optional<Error>(err), {{"adapter_kind", kind}});
    return Fail(err);
  }
  if (!Supported(kind)) {
    Error err = Wrap(kErrInvalidDomainOperation, "unsupported adapter kind");
    shared::AuditOutcome(ctx, audit, "print adapter discovery rejected", std::optional<Error>(err), {{"adapter_kind", kind}});
    return Fail(err);
  }
  // One bound serves twice: it goes to the adapter in the request as milliseconds, and it limits
  // the wait on this side.
  const std::chrono::milliseconds wait = WaitBound(cmd.TimeoutMs);
  adapterhost::DiscoverRequestPayload request{.ScanUSB = scan_usb,
                                              .ScanNetwork = cmd.ScanNetwork,
                                              .ScanQueues = cmd.ScanQueues,
                                              .NetworkPorts = ports,
                                              .NetworkTargets = cmd.NetworkTargets,
                                              .TimeoutMS = wait.count()};
  auto found = adapter_->Discover(ctx, request, wait);
  if (!found) {
    // The adapter's own code is kept when it has one; otherwise the failure reads "agent lost",
    // unlike "agent offline" above, where no adapter was there to ask.
    Error err = AdapterFailure(found.error());
    shared::AuditOutcome(ctx, audit, "print adapter discovery failed", std::optional<Error>(err), {{"adapter_kind", kind}});
    return Fail(err);
  }
  // The events get a copy of the meta with the command ID cleared, since one command may write
  // many of them. The audit entries keep the original meta.
  shared::CommandMeta event_meta = meta;
  event_meta.CommandID.clear();
  std::int64_t written = 0;
  for (const adapterhost::DiscoveredDevice& d : found->Devices) {
    // The reference serves as the event's aggregate ID, so a device without one gets no event. It
    // still counts and is returned: three devices, one of them blank, give a device count of 3 and
    // an event count of 2.
    if (TrimSpace(d.BindingRef).empty()) continue;
    const AdapterDeviceDiscoveryEvent event{.NodeDeviceID = shared::EffectiveNodeDeviceID(meta),
                                            .AdapterKind = kind,
                                            .BindingRef = d.BindingRef,
                                            .Transport = d.Transport,
                                            .DisplayVendor = d.DisplayVendor,
                                            .DisplayModel = d.DisplayModel,
                                            .DisplayLabel = d.DisplayLabel,
                                            .SeenAt = d.SeenAt};
    Status wrote = shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = event_meta,
                                                           .RestaurantID = op->RestaurantID,
                                                           .AggregateType = "HardwareDevice",
                                                           .AggregateID = d.BindingRef,
                                                           .EventType = "HardwareDeviceDiscovered",
                                                           .Payload = shared::EncodePayload(event)});
    ++written;
    // The first failed write ends the operation: the remaining devices get no event, and the
    // caller receives the error instead of the list.
    if (!wrote) {
      shared::AuditOutcome(ctx, audit, "print adapter discovery failed", std::optional<Error>(wrote.error()),
                           {{"adapter_kind", kind},
                            {"device_count", static_cast<std::int64_t>(found->Devices.size())},
                            {"outbox_event_count", written}});
      return Fail(wrote.error());
    }
  }
  shared::AuditOutcome(ctx, audit, "print adapter discovery completed", std::nullopt,
                       {{"adapter_kind", kind},
                        {"device_count", static_cast<std::int64_t>(found->Devices.size())},
                        {"outbox_event_count", written}});
  return std::move(found->Devices);
}

// Reports the adapter's state and treats a missing adapter as an answer, not as an error: the
// caller then gets "offline".
Result<adapterhost::RuntimeStatus> Service::GetAdapterStatusAsOperator(const Context& ctx,
                                                                       std::string_view adapter_kind,
                                                                       const shared::CommandMeta& meta) {
  const std::string kind = AdapterKind(adapter_kind);
  const shared::Audit audit = AdapterAudit("print_adapter.status", "hardware_adapter", kind, "read", meta);
  shared::AuditTrace(ctx, audit, "print adapter status requested", {{"adapter_kind", kind}});
  auto op = operatorFor(ctx, meta, kAdapterRoutingView);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print adapter status denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  if (!Supported(kind)) {
    Error err = Wrap(kErrInvalidDomainOperation, "unsupported adapter kind");
    shared::AuditOutcome(ctx, audit, "print adapter status rejected", std::optional<Error>(err), {{"adapter_kind", kind}});
    return Fail(err);
  }
  // Offline is the starting value and stays unless the adapter can report for itself.
  adapterhost::RuntimeStatus status{.Kind = kind, .Status = adapterhost::kStatusOffline};
  // The cast gives null both when there is no adapter and when the adapter does not implement
  // AdapterStatusSource, so one test covers the two cases.
  if (auto* source = dynamic_cast<adapterhost::AdapterStatusSource*>(adapter_.get())) status = source->AdapterStatus(kind);
  shared::AuditOutcome(ctx, audit, "print adapter status completed", std::nullopt,
                       {{"adapter_kind", kind}, {"adapter_status", status.Status}});
  return status;
}

// Reads the stored binding without asking the adapter, so it works while the adapter is offline.
// It does not go through usbPrinterForOperator: the printer need not be active or of type USB,
// only of the operator's restaurant.
Result<PrinterPhysicalBinding> Service::GetPrinterPhysicalBindingAsOperator(const Context& ctx,
                                                                            std::string_view printer_id,
                                                                            const shared::CommandMeta& meta) {
  const shared::Audit audit =
      AdapterAudit("printer_binding.read", "printer_physical_binding", printer_id, "read", meta);
  shared::AuditTrace(ctx, audit, "printer physical binding read requested");
  auto op = operatorFor(ctx, meta, kAdapterRoutingView);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "printer physical binding read denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto printer = repo_->GetReceiptPrinter(ctx, TrimSpace(printer_id));
  if (!printer) {
    shared::AuditOutcome(ctx, audit, "printer physical binding read failed", std::optional<Error>(printer.error()));
    return Fail(printer.error());
  }
  // The printer has to be loaded before this check, as its restaurant is known only from the
  // record.
  if (printer->RestaurantID != op->RestaurantID) {
    Error err = Wrap(kErrForbidden, "printer is outside operator restaurant");
    shared::AuditOutcome(ctx, audit, "printer physical binding read denied", std::optional<Error>(err));
    return Fail(err);
  }
  // Looked up by the ID from the printer record, not by the caller's text, which may have blanks
  // around it.
  auto binding = repo_->GetPrinterPhysicalBinding(ctx, printer->ID);
  std::vector<logging::Attr> attrs = {{"printer_id", logging::MaskID(printer->ID)}};
  // The kind can be read only from a binding that was found; on an error the entry carries the
  // printer ID alone.
  if (binding) attrs.push_back({"adapter_kind", binding->AdapterKind});
  shared::AuditOutcome(ctx, audit, "printer physical binding read completed", binding, std::move(attrs));
  return binding;
}

// Has the adapter prepare the queue first and stores the binding only after a "ready". A refusal,
// a timeout or a missing adapter therefore leaves the earlier binding in place.
Result<PrinterPhysicalBinding> Service::BindPrinterPhysicalDeviceAsOperator(const Context& ctx,
                                                                            std::string_view printer_id,
                                                                            const BindPrinterPhysicalDeviceCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  const std::string kind = AdapterKind(cmd.AdapterKind);
  // Trimmed once here; the emptiness check, the adapter request, the transport choice and the
  // stored record all use this same value.
  const std::string binding_ref(TrimSpace(cmd.BindingRef));
  const shared::Audit audit =
      AdapterAudit("printer_binding.bind", "printer_physical_binding", printer_id, "write", meta);
  // Only whether the reference and the names were given is recorded, not their text.
  shared::AuditAttempt(ctx, audit, "printer physical binding requested",
                       {{"adapter_kind", kind},
                        {"binding_ref_provided", !binding_ref.empty()},
                        {"queue_name_provided", Provided(cmd.QueueName)},
                        {"driver_name_provided", Provided(cmd.DriverName)}});
  auto op = operatorFor(ctx, meta, kAdapterRoutingManage);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "printer physical binding denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto printer = usbPrinterForOperator(ctx, op->RestaurantID, printer_id);
  if (!printer) {
    shared::AuditOutcome(ctx, audit, "printer physical binding rejected", std::optional<Error>(printer.error()));
    return Fail(printer.error());
  }
  // Comes after the permission and printer checks, so an operator without the right gets the
  // denial even when the reference is blank.
  if (binding_ref.empty()) {
    Error err = Wrap(kErrInvalidDomainOperation, "binding_ref is required");
    shared::AuditOutcome(ctx, audit, "printer physical binding rejected", std::optional<Error>(err));
    return Fail(err);
  }
  if (!adapter_) {
    Error err = NewPrintFailure(adapterhost::kAdapterAgentOffline);
    shared::AuditOutcome(ctx, audit, "printer physical binding failed", std::optional<Error>(err));
    return Fail(err);
  }
  if (!Supported(kind)) {
    Error err = Wrap(kErrInvalidDomainOperation, "unsupported adapter kind");
    shared::AuditOutcome(ctx, audit, "printer physical binding rejected", std::optional<Error>(err));
    return Fail(err);
  }
  // Blank queue and driver names go out as empty strings. The call runs before the transaction is
  // opened, so no transaction stays open for the up to ten seconds it may take.
  auto ensured = adapter_->EnsureQueue(
      ctx, adapterhost::QueueEnsurePayload{binding_ref, Trimmed(cmd.QueueName), Trimmed(cmd.DriverName)},
      kDefaultAdapterWait);
  if (!ensured) {
    Error err = AdapterFailure(ensured.error());
    shared::AuditOutcome(ctx, audit, "printer physical binding failed", std::optional<Error>(err));
    return Fail(err);
  }
  // A reply that arrives can still be a refusal. Every status but "ready" counts as one, and if it
  // carries no error code the failure becomes "unknown".
  if (ensured->Status != "ready") {
    Error err = NegativeAnswer(ensured->ErrorCode);
    shared::AuditOutcome(ctx, audit, "printer physical binding failed", std::optional<Error>(err),
                         {{"adapter_kind", kind}, {"queue_status", ensured->Status}});
    return Fail(err);
  }
  // The transport follows from the reference alone: "winq:Kitchen" gives "windows_queue", a
  // reference without that prefix gives "usb". The match is case-sensitive. A blank label or
  // employee ID is stored as absent, not as an empty string.
  PrinterPhysicalBinding binding{.PrinterID = printer->ID,
                                 .AdapterKind = kind,
                                 .BindingRef = binding_ref,
                                 .Transport = binding_ref.starts_with(kWinQueuePrefix) ? "windows_queue" : "usb",
                                 .DisplayLabel = cmd.DisplayLabel && !Trimmed(cmd.DisplayLabel).empty()
                                                     ? std::optional<std::string>(Trimmed(cmd.DisplayLabel))
                                                     : std::nullopt,
                                 .BoundAt = Now(),
                                 .BoundByEmployeeID = TrimSpace(op->EmployeeID).empty()
                                                          ? std::nullopt
                                                          : std::optional<std::string>(std::string(TrimSpace(op->EmployeeID)))};
  // The earlier binding goes only together with the insert of the new one.
  auto stored = tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrinterPhysicalBinding> {
    (void)repo_->DeletePrinterPhysicalBinding(c, printer->ID);
    // The insert's result is what the transaction returns, and so what the audit and the caller
    // see.
    return repo_->CreatePrinterPhysicalBinding(c, binding);
  });
  const std::string masked_id = logging::MaskID(printer->ID);
  shared::AuditLifecycleOutcome(ctx, audit, "printer physical binding completed", stored,
                                {{"printer_id", masked_id},
                                 {"adapter_kind", kind},
                                 {"transport", binding.Transport},
                                 {"queue_status", ensured->Status}});
  return stored;
}

// Changes the queue behind an existing binding through the adapter. The binding supplies the
// reference, so a printer has to be bound before its queue can be updated.
Result<PrinterPhysicalBinding> Service::UpdatePrinterQueueAsOperator(const Context& ctx, std::string_view printer_id,
                                                                     const UpdatePrinterQueueCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  const shared::Audit audit =
      AdapterAudit("printer_binding.update_queue", "printer_physical_binding", printer_id, "write", meta);
  shared::AuditAttempt(ctx, audit, "printer queue update requested",
                       {{"queue_name_provided", Provided(cmd.QueueName)},
                        {"new_queue_name_provided", Provided(cmd.NewQueueName)},
                        {"driver_name_provided", Provided(cmd.DriverName)}});
  auto op = operatorFor(ctx, meta, kAdapterRoutingManage);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "printer queue update denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto printer = usbPrinterForOperator(ctx, op->RestaurantID, printer_id);
  if (!printer) {
    shared::AuditOutcome(ctx, audit, "printer queue update rejected", std::optional<Error>(printer.error()));
    return Fail(printer.error());
  }
  // Read before the adapter check, so an unbound printer reports the lookup error even when no
  // adapter is present.
  auto binding = repo_->GetPrinterPhysicalBinding(ctx, printer->ID);
  if (!binding) {
    shared::AuditOutcome(ctx, audit, "printer queue update failed", std::optional<Error>(binding.error()));
    return Fail(binding.error());
  }
  if (!adapter_) {
    Error err = NewPrintFailure(adapterhost::kAdapterAgentOffline);
    shared::AuditOutcome(ctx, audit, "printer queue update failed", std::optional<Error>(err));
    return Fail(err);
  }
  // A missing timeout becomes 0, which WaitBound turns into the default of 10000 ms. Names that
  // were not given go out as empty strings.
  auto updated = adapter_->UpdateQueue(ctx,
                                       adapterhost::QueueUpdatePayload{binding->BindingRef, Trimmed(cmd.QueueName),
                                                                       Trimmed(cmd.NewQueueName), Trimmed(cmd.DriverName)},
                                       WaitBound(cmd.TimeoutMs.value_or(0)));
  if (!updated) {
    Error err = AdapterFailure(updated.error());
    shared::AuditOutcome(ctx, audit, "printer queue update failed", std::optional<Error>(err));
    return Fail(err);
  }
  // As with binding, the call may succeed and the answer still be negative; here only "updated" is
  // accepted.
  if (updated->Status != "updated") {
    Error err = NegativeAnswer(updated->ErrorCode);
    shared::AuditOutcome(ctx, audit, "printer queue update failed", std::optional<Error>(err),
                         {{"adapter_kind", binding->AdapterKind}, {"queue_status", updated->Status}});
    return Fail(err);
  }
  shared::AuditLifecycleOutcome(ctx, audit, "printer queue update completed", std::nullopt,
                                {{"printer_id", logging::MaskID(printer->ID)},
                                 {"adapter_kind", binding->AdapterKind},
                                 {"queue_status", updated->Status}});
  // This is the binding as read above: the update happens at the adapter, and nothing is written
  // to the repository.
  return binding;
}

// Removes the stored binding only. The adapter is neither needed nor told, so this works while it
// is offline, and the queue itself is left as it is.
Status Service::DeletePrinterPhysicalBindingAsOperator(const Context& ctx, std::string_view printer_id,
                                                       const shared::CommandMeta& meta) {
  const shared::Audit audit =
      AdapterAudit("printer_binding.delete", "printer_physical_binding", printer_id, "delete", meta);
  shared::AuditAttempt(ctx, audit, "printer physical binding delete requested");
  auto op = operatorFor(ctx, meta, kAdapterRoutingManage);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "printer physical binding delete denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  // The same gate as for binding, so the printer must still be active and of type USB for its
  // binding to be deleted.
  auto printer = usbPrinterForOperator(ctx, op->RestaurantID, printer_id);
  if (!printer) {
    shared::AuditOutcome(ctx, audit, "printer physical binding delete rejected", std::optional<Error>(printer.error()));
    return Fail(printer.error());
  }
  Status deleted = repo_->DeletePrinterPhysicalBinding(ctx, printer->ID);
  // Success and failure share this entry: a good status is passed as "no error", a bad one with
  // its error, and the caller gets the same status back.
  shared::AuditLifecycleOutcome(ctx, audit, "printer physical binding delete completed",
                                deleted ? std::nullopt : std::optional<Error>(deleted.error()),
                                {{"printer_id", logging::MaskID(printer->ID)}});
  return deleted;
}

}  // namespace norva::printing::app
