#include "backend/pos/api/print_handlers.h"

#include <optional>

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

void MountPrintHandlers(Handler& handler, std::shared_ptr<printing::app::Service> prints) {
  using namespace printing::app;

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
    if (!printed) return httpx::WriteError(w, printed.error(), &req);
    w.WriteStatus(204);
  };
  handler.listPrintRoutingSalesPoints = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingSalesPointsAsOperator(req.Ctx(), ReadMeta(req)));
  };
  handler.listPrintRoutingSections = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingSectionsAsOperator(req.Ctx(), ReadMeta(req)));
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
