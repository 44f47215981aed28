#include "backend/pos/api/order_adjustment_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/pricing/codec.h"

namespace norva::posapi {

void MountOrderAdjustmentHandlers(Handler& handler, std::shared_ptr<pricing::app::Service> pricing) {
  // 201 with the new discount; the order id comes from the path.
  handler.addOrderDiscount = [pricing](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<pricing::app::AddDiscountCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteCreated(w, req, pricing->AddDiscount(req.Ctx(), std::move(*cmd)));
  };
  // 200 with the order's pricing after the removal. The body is optional, but one that is sent must
  // decode.
  handler.removeOrderDiscount = [pricing](ApiResponseWriter& w, ApiRequest& req) {
    pricing::app::RemoveDiscountCommand cmd;
    if (!TrimSpace(req.Body()).empty()) {
      auto decoded = ReadCommand(w, req, httpx::Decode<pricing::app::RemoveDiscountCommand>(req));
      if (!decoded) return;
      cmd = std::move(*decoded);
    } else {
      SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    }
    cmd.OrderID = req.PathValue("id");
    cmd.DiscountID = req.PathValue("discount_id");
    WriteOK(w, req, pricing->RemoveDiscount(req.Ctx(), std::move(cmd)));
  };
  // 201 with the new surcharge.
  handler.addOrderSurcharge = [pricing](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<pricing::app::AddSurchargeCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteCreated(w, req, pricing->AddSurcharge(req.Ctx(), std::move(*cmd)));
  };
}

}  // namespace norva::posapi
