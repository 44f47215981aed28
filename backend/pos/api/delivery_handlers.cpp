#include "backend/pos/api/delivery_handlers.h"

#include <charconv>
#include <limits>

#include "backend/pos/api/conventions.h"
#include "backend/sales/pricing/domain/codec.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace delivery_handlers {

// The "limit" query value as a decimal integer; missing, malformed or out of range is 0, which the
// service turns into its default.
int QueryLimit(const httpx::Request& req) {
  const std::string text = req.Query("limit");
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace delivery_handlers

void MountDeliveryHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery) {
  using namespace delivery::app;
  handler.getDeliveryConfiguration = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetConfigurationAsOperator(req.Ctx(), meta));
  };
  handler.setDeliveryPrepOverride = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<PrepOverrideCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, delivery->SetPrepOverrideAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.listDeliveryCancelReasons = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->ListCancelReasonsAsOperator(req.Ctx(), meta));
  };
  handler.listActiveFulfillments = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->ListActiveFulfillmentsAsOperator(req.Ctx(), delivery_handlers::QueryLimit(req), meta));
  };
  // The path's fulfilment id wins over one in the body.
  handler.applyFulfillmentAction = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<FulfillmentActionCommand>(req));
    if (!cmd) return;
    cmd->FulfillmentID = req.PathValue("id");
    WriteOK(w, req, delivery->ApplyFulfillmentActionAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.getOrderFulfillment = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetFulfillmentByOrderAsOperator(req.Ctx(), req.PathValue("id"), meta));
  };
}

}  // namespace norva::posapi
