/*
 * Connects the inventory routes to the inventory service. Reads pass the request's context and
 * metadata to the service and answer with WriteOK; commands are decoded from the body, given to
 * the service and answered with WriteCreated. The handlers do no stock logic of their own: service
 * results, failures included, go straight to the response writers. The lambdas share ownership of
 * the service, so it lives as long as the handler set does.
 */
#include "backend/pos/api/inventory_handlers.h"

#include "backend/inventory/domain/offset_time_json.h"  // the stock documents' times
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

void MountInventoryHandlers(Handler& handler, std::shared_ptr<inventory::app::Service> inventory) {
  // Leaving the operations empty is what marks them as not provided; lambdas over a null service
  // would instead crash on the first request.
  if (!inventory) return;
  handler.listKitchenStopListState = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, inventory->ListStopListState(req.Ctx(), ReadMeta(req)));
  };
  // 201 with the stored result, also for a replay of the same command id.
  handler.updateKitchenStopList = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    // This route does by hand what the document routes below leave to ReadCommand: a body that
    // cannot be decoded is answered with its error and the service is not called.
    auto cmd = httpx::Decode<inventory::app::UpdateStopListCommand>(req);
    if (!cmd) return httpx::WriteError(w, cmd.error(), &req);
    // The metadata is set after decoding, on the command's CommandMeta base, so that it is in
    // place before the command is moved into the service.
    SetRequestMeta(static_cast<shared::CommandMeta&>(*cmd), req);
    WriteCreated(w, req, inventory->UpdateStopList(req.Ctx(), std::move(*cmd)));
  };
  handler.listInventoryWarehouses = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, inventory->ListWarehouseReferences(req.Ctx(), ReadMeta(req)));
  };
  handler.listInventorySuppliers = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, inventory->ListSupplierReferences(req.Ctx(), ReadMeta(req)));
  };

  // The stock documents: 201 with the result, also for a replay of the same command id.
  handler.captureKitchenStockReceipt = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    // ReadCommand is given the writer along with the decode result, so when it yields no command
    // the handler just returns and must not write a second answer. The four routes below follow
    // the same pattern with their own command types.
    auto cmd = ReadCommand(w, req, httpx::Decode<inventory::app::CaptureStockReceiptCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, inventory->CaptureStockReceipt(req.Ctx(), std::move(*cmd)));
  };
  handler.captureKitchenInventoryCount = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<inventory::app::CaptureInventoryCountCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, inventory->CaptureInventoryCount(req.Ctx(), std::move(*cmd)));
  };
  handler.captureKitchenStockWriteOff = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<inventory::app::CaptureStockWriteOffCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, inventory->CaptureStockWriteOff(req.Ctx(), std::move(*cmd)));
  };
  handler.completeKitchenProduction = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<inventory::app::CompleteProductionCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, inventory->CompleteProduction(req.Ctx(), std::move(*cmd)));
  };
  handler.captureStockTransfer = [inventory](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<inventory::app::CaptureStockTransferCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, inventory->CaptureStockTransfer(req.Ctx(), std::move(*cmd)));
  };
}

}  // namespace norva::posapi
