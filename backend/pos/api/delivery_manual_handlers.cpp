#include "backend/pos/api/delivery_manual_handlers.h"

#include <charconv>

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/sales/pricing/domain/codec.h"

namespace norva::posapi {

void MountDeliveryManualHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery) {
  using namespace delivery::app;
  // 201 with the new order, 200 when the command id had already created it.
  handler.createManualDeliveryOrder = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<CreateManualDeliveryOrderCommand>(req));
    if (!cmd) return;
    Result<ManualDeliveryOrderResult> result = delivery->CreateManualDeliveryOrderAsOperator(req.Ctx(), std::move(*cmd));
    WriteStatusJSON(w, req, result && result->Replayed ? 200 : 201, result);
  };
  handler.resolveManualDeliveryOrder = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->ResolveManualDeliveryOrderAsOperator(req.Ctx(), meta, req.PathValue("command_id")));
  };
  // The body is a JSON object with the command metadata; the path names the fulfilment. Success is
  // 200 with an empty body.
  handler.requestCourier = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<RequestCourierCommand>(req));
    if (!cmd) return;
    cmd->FulfillmentID = req.PathValue("id");
    Status requested = delivery->RequestCourierAsOperator(req.Ctx(), std::move(*cmd));
    if (!requested) {
      httpx::WriteError(w, requested.error(), &req);
      return;
    }
    w.AnswerBegins();
    httpx::JSON(w, 200);
  };
  // A missing or empty limit is 50; a present one must be an integer 1..100, else the bare
  // invalid-domain-operation error before the service is asked.
  handler.listManualCurrentCheckpoints = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    const std::string text = req.Query("limit");
    int limit = 50;
    if (!text.empty()) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
      if (ec != std::errc{} || end != text.data() + text.size() || limit < 1 || limit > 100) {
        httpx::WriteError(w, Error(domainerror::kErrInvalidDomainOperation), &req);
        return;
      }
    }
    WriteOK(w, req, delivery->ListManualCurrentCheckpointsAsOperator(req.Ctx(), limit, req.Query("cursor"), meta));
  };
  handler.getDeliverySettings = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetSettingsAsOperator(req.Ctx(), meta));
  };
}

}  // namespace norva::posapi
