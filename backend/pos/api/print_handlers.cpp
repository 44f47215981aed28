#include "backend/pos/api/print_handlers.h"

#include <optional>

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

namespace print_handlers {

// The metadata of a route without a body: the identity headers only; a body, if any, is not read.
shared::CommandMeta HeaderMeta(const httpx::Request& req) {
  shared::CommandMeta meta;
  SetRequestMeta(meta, req);
  return meta;
}

// The decoded body with its metadata filled from the request, or the error envelope written.
template <class Cmd>
std::optional<Cmd> Command(httpx::ResponseWriter& w, const httpx::Request& req) {
  auto cmd = httpx::Decode<Cmd>(req);
  if (!cmd) {
    httpx::WriteError(w, cmd.error(), &req);
    return std::nullopt;
  }
  SetRequestMeta(static_cast<shared::CommandMeta&>(*cmd), req);
  return std::move(*cmd);
}

}  // namespace print_handlers

void MountPrintHandlers(Handler& handler, std::shared_ptr<printing::app::Service> prints) {
  using print_handlers::Command;
  using print_handlers::HeaderMeta;
  using namespace printing::app;

  // --- print jobs
  // A "limit" that does not read as a decimal integer counts as 0, which the service turns into 100.
  handler.listPrintJobs = [prints](ApiResponseWriter& w, ApiRequest& req) {
    printing::PrintJobListQuery query;
    query.Limit = ParseInt64(req.Query("limit")).value_or(0);
    query.Status = req.Query("status");
    query.DocumentType = req.Query("document_type");
    WriteOK(w, req, prints->ListPrintJobsAsOperator(req.Ctx(), HeaderMeta(req), std::move(query)));
  };
  handler.getPrintJob = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->GetPrintJobAsOperator(req.Ctx(), req.PathValue("id"), HeaderMeta(req)));
  };
  handler.retryPrintJob = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->RetryPrintJobAsOperator(req.Ctx(), req.PathValue("id"), HeaderMeta(req)));
  };
  handler.retryPrintJobTarget = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req,
            prints->RetryPrintJobTargetAsOperator(req.Ctx(), req.PathValue("id"), req.PathValue("target_id"),
                                                  HeaderMeta(req)));
  };

  // --- the site's printers
  handler.listPrintRoutingPrinters = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingPrintersAsOperator(req.Ctx(), HeaderMeta(req)));
  };
  handler.createEdgePrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = Command<EdgePrinterCommand>(w, req);
    if (!cmd) return;
    WriteCreated(w, req, prints->CreateEdgePrinterAsOperator(req.Ctx(), *cmd));
  };
  handler.updateEdgePrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = Command<UpdateEdgePrinterCommand>(w, req);
    if (!cmd) return;
    WriteOK(w, req, prints->UpdateEdgePrinterAsOperator(req.Ctx(), req.PathValue("id"), *cmd));
  };
  handler.deactivateEdgePrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->DeactivateEdgePrinterAsOperator(req.Ctx(), req.PathValue("id"), HeaderMeta(req)));
  };
  // 204 with no body and no content type.
  handler.testPrintPrinter = [prints](ApiResponseWriter& w, ApiRequest& req) {
    Status printed = prints->TestPrintPrinterAsOperator(req.Ctx(), req.PathValue("id"), HeaderMeta(req));
    if (!printed) return httpx::WriteError(w, printed.error(), &req);
    w.WriteStatus(204);
  };
  handler.listPrintRoutingSalesPoints = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingSalesPointsAsOperator(req.Ctx(), HeaderMeta(req)));
  };
  handler.listPrintRoutingSections = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListRoutingSectionsAsOperator(req.Ctx(), HeaderMeta(req)));
  };

  // --- print routes
  handler.listPrintRoutes = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->ListPrintRoutesAsOperator(req.Ctx(), HeaderMeta(req)));
  };
  handler.createPrintRoute = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = Command<PrintRouteCommand>(w, req);
    if (!cmd) return;
    WriteCreated(w, req, prints->CreatePrintRouteAsOperator(req.Ctx(), *cmd));
  };
  handler.updatePrintRoute = [prints](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = Command<UpdatePrintRouteCommand>(w, req);
    if (!cmd) return;
    WriteOK(w, req, prints->UpdatePrintRouteAsOperator(req.Ctx(), req.PathValue("id"), *cmd));
  };
  handler.deletePrintRoute = [prints](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prints->DeactivatePrintRouteAsOperator(req.Ctx(), req.PathValue("id"), HeaderMeta(req)));
  };
}

}  // namespace norva::posapi
