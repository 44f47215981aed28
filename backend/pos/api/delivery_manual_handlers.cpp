#include "backend/pos/api/delivery_manual_handlers.h"

#include <charconv>

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/base/strings.h"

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
  // The query copied field by field: every "state" value in order, "include_closed" true when it is
  // "true" in any letter case; the service normalises the rest.
  handler.getDeliveryWorklist = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    delivery::WorklistQuery query;
    for (const auto& [key, value] : req.query) {
      if (key == "state") query.States.push_back(value);
    }
    query.Mode = req.Query("mode");
    query.Kind = req.Query("kind");
    query.Query = req.Query("q");
    query.DateFrom = req.Query("date_from");
    query.DateTo = req.Query("date_to");
    query.Cursor = req.Query("cursor");
    query.IncludeClosed = ToLowerASCII(req.Query("include_closed")) == "true";
    const std::string limit = req.Query("limit");
    std::int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), parsed);
    if (ec == std::errc{} && end == limit.data() + limit.size()) query.Limit = parsed;
    WriteOK(w, req, delivery->ListWorklistAsOperator(req.Ctx(), meta, std::move(query)));
  };
  // "limit" as an integer (the service takes 50 outside 1..100), "cursor" as given.
  handler.listManualTransferReconciliation = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    const std::string text = req.Query("limit");
    int limit = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (ec != std::errc{} || end != text.data() + text.size()) limit = 0;
    WriteOK(w, req, delivery->ListManualTransferReconciliationAsOperator(req.Ctx(), limit, req.Query("cursor"), meta));
  };
  handler.getDeliverySettings = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetSettingsAsOperator(req.Ctx(), meta));
  };
}

}  // namespace norva::posapi
