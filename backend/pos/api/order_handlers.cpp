#include "backend/pos/api/order_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/platform/shared/envelope_json.h"  // the JSON form of the order's raw documents

namespace norva::posapi {

void MountOrderHandlers(Handler& handler, std::shared_ptr<order::app::Service> orders) {
  // 201 with the new order, its guest 1 and its frozen menu and tax context.
  handler.createOrder = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::CreateOrderCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, orders->CreateOrder(req.Ctx(), std::move(*cmd)));
  };
  // 201 with the new line, or the line the quantity was added to; the order id comes from the path.
  handler.addOrderLine = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::AddOrderLineCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteCreated(w, req, orders->AddOrderLine(req.Ctx(), std::move(*cmd)));
  };
  // 200 with the changed line; the order and line ids come from the path.
  handler.changeOrderLineQuantity = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::ChangeOrderLineQuantityCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    cmd->LineID = req.PathValue("line_id");
    WriteOK(w, req, orders->ChangeOrderLineQuantity(req.Ctx(), std::move(*cmd)));
  };
  handler.updateOrderLineModifiers = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::UpdateOrderLineModifiersCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    cmd->LineID = req.PathValue("line_id");
    WriteOK(w, req, orders->UpdateOrderLineModifiers(req.Ctx(), std::move(*cmd)));
  };
  handler.updateOrderLineDetails = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::UpdateOrderLineDetailsCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    cmd->LineID = req.PathValue("line_id");
    WriteOK(w, req, orders->UpdateOrderLineDetails(req.Ctx(), std::move(*cmd)));
  };
  // The body is optional: one that does not decode counts as none (no reason, no command id).
  handler.voidOrderLine = [orders](ApiResponseWriter& w, ApiRequest& req) {
    order::app::VoidOrderLineCommand cmd;
    if (auto decoded = httpx::Decode<order::app::VoidOrderLineCommand>(req)) cmd = std::move(*decoded);
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    cmd.OrderID = req.PathValue("id");
    cmd.LineID = req.PathValue("line_id");
    WriteOK(w, req, orders->VoidOrderLine(req.Ctx(), std::move(cmd)));
  };
  // The POS behaviour settings of the operator's restaurant.
  handler.getOrderBehavior = [orders](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, orders->GetPOSBehaviorSettingsAsOperator(req.Ctx(), ReadMeta(req)));
  };
}

}  // namespace norva::posapi
