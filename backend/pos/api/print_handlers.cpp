#include "backend/pos/api/print_handlers.h"

#include <optional>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/printing/adapterhost/print_client.h"
#include "backend/printing/app/print_failure.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

namespace print_handlers {
// The answer of a deleted binding: {"status":"deleted"}.
struct DeletedStatus {
  std::string Status = "deleted";
};
NORVA_JSON_RECORD(DeletedStatus, (Status, "status"));

// A test print the printer refused as it is set up (a "usb" printer with no adapter or binding, a
// printer that does not answer, data it cannot be sent): the operator's to fix, not a fault of the
// node, so a conflict naming the failure rather than an internal error. Other errors pass unchanged.
void WriteTestPrintError(ApiResponseWriter& w, ApiRequest& req, const Error& err) {
  const printing::app::PrintFailure* failure = As<printing::app::PrintFailure>(err);
  if (failure == nullptr) return httpx::WriteError(w, err, &req);
  w.SetHeader("X-Print-Failure-Reason", failure->ReasonCode());
  httpx::WriteError(w,
                    Wrap(domainerror::kErrDomainInvariantViolation,
                         fmt::format("printer cannot be printed to as configured: {} {}", failure->Code, failure->Reason)),
                    &req);
}

// An adapter operation's answer: a failure because no adapter session is online ("agent_offline") or
// because it was lost under the request ("agent_lost") is 503 ADAPTER_UNAVAILABLE, the failure code
// kept in the message; every other answer passes unchanged.
template <class T>
Result<T> AdapterAnswer(Result<T> answer) {
  if (answer) return answer;
  const printing::app::PrintFailure* failure = As<printing::app::PrintFailure>(answer.error());
  if (failure != nullptr && (failure->Code == adapterhost::kAdapterAgentOffline ||
                             failure->Code == adapterhost::kAdapterAgentLost)) {
    return Fail(Wrap(domainerror::kErrAdapterUnavailable, answer.error()));
  }
  return answer;
}
}  // namespace print_handlers

void MountPrintHandlers(Handler& handler, std::shared_ptr<printing::app::Service> prints) {
  using namespace printing::app;
  using print_handlers::DeletedStatus;

  // --- print jobs
  // A "limit" that does not read as a decimal integer counts as 0, which the service turns into 100.
  handler.listPrintJobs = [prints](ApiResponseWriter& w, ApiRequest& req) {
    printing::PrintJobListQuery query;
    query.Limit = ParseInt64(req.Query("limit")).value_or(0);
    query.Status = req.Query("status");
    query.DocumentType = req.Query("document_type");
    WriteOK(w, req, prints->ListPrintJobsAsOperator(req.Ctx(), ReadMeta(req), std::move(query)));
  };
  handler.getPrintJob = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->GetPrintJobAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.retryPrintJob = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->RetryPrintJobAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.retryPrintJobTarget = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req,
            prints->RetryPrintJobTargetAsOperator(req.Ctx(), req.PathValue("id"), req.PathValue("target_id"),
                                                  ReadMeta(req)));
  };

  // --- the site's printers
  handler.listPrintRoutingPrinters = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingPrintersAsOperator(req.Ctx(), ReadMeta(req)));
  };
  handler.createEdgePrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<EdgePrinterCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, prints->CreateEdgePrinterAsOperator(req.Ctx(), *cmd));
  };
  handler.updateEdgePrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<UpdateEdgePrinterCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, prints->UpdateEdgePrinterAsOperator(req.Ctx(), req.PathValue("id"), *cmd));
  };
  handler.deactivateEdgePrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->DeactivateEdgePrinterAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  // 204 with no body and no content type.
  handler.testPrintPrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    Status printed = prints->TestPrintPrinterAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req));
    if (!printed) return print_handlers::WriteTestPrintError(w, req, printed.error());
    w.WriteStatus(204);
  };
  handler.listPrintRoutingSalesPoints = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingSalesPointsAsOperator(req.Ctx(), ReadMeta(req)));
  };
  handler.listPrintRoutingSections = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingSectionsAsOperator(req.Ctx(), ReadMeta(req)));
  };

  // --- the printer adapter and the physical bindings
  handler.getPrintAdapterStatus = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->GetAdapterStatusAsOperator(req.Ctx(), req.PathValue("kind"), ReadMeta(req)));
  };
  // Malformed query values never fail: unreadable numbers are 0 or dropped, booleans their default.
  handler.discoverPrintAdapterDevices = [prints](ApiResponseWriter& w, ApiRequest& req) {
    DiscoverAdapterDevicesCommand cmd;
    cmd.TimeoutMs = ParseInt64(req.Query("timeout_ms")).value_or(0);
    static_cast<shared::CommandMeta&>(cmd) = ReadMeta(req);
    cmd.AdapterKind = req.PathValue("kind");
    cmd.ScanUSB = QueryBoolDefault(req, "scan_usb", true);
    cmd.ScanNetwork = QueryBoolDefault(req, "scan_network", false);
    cmd.ScanQueues = QueryBoolDefault(req, "scan_queues", false);
    cmd.NetworkPorts = QueryInts(req.Query("network_ports"));
    cmd.NetworkTargets = QueryStrings(req.Query("network_targets"));
    WriteOK(w, req, print_handlers::AdapterAnswer(prints->DiscoverAdapterDevicesAsOperator(req.Ctx(), cmd)));
  };
  // A printer without a binding answers 200 with null.
  handler.getPrinterPhysicalBinding = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOptionalOK(w, req, prints->GetPrinterPhysicalBindingAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.bindPrinterPhysicalDevice = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<BindPrinterPhysicalDeviceCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req,
                 print_handlers::AdapterAnswer(prints->BindPrinterPhysicalDeviceAsOperator(req.Ctx(), req.PathValue("id"), *cmd)));
  };
  handler.updatePrinterQueue = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<UpdatePrinterQueueCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, print_handlers::AdapterAnswer(prints->UpdatePrinterQueueAsOperator(req.Ctx(), req.PathValue("id"), *cmd)));
  };
  handler.deletePrinterPhysicalBinding = [prints](ApiResponseWriter& w, ApiRequest& req) {
    Status deleted = prints->DeletePrinterPhysicalBindingAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req));
    WriteOK(w, req, deleted ? Result<DeletedStatus>(DeletedStatus{}) : Result<DeletedStatus>(Fail(deleted.error())));
  };

  // --- print routes
  handler.listPrintRoutes = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListPrintRoutesAsOperator(req.Ctx(), ReadMeta(req)));
  };
  handler.createPrintRoute = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<PrintRouteCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, prints->CreatePrintRouteAsOperator(req.Ctx(), *cmd));
  };
  handler.updatePrintRoute = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<UpdatePrintRouteCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, prints->UpdatePrintRouteAsOperator(req.Ctx(), req.PathValue("id"), *cmd));
  };
  handler.deletePrintRoute = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->DeactivatePrintRouteAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
}

}  // namespace norva::posapi
