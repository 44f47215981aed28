#include "backend/pos/api/order_handlers.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/conventions.h"
#include "common/platform/base/strings.h"
#include "backend/pos/api/responses.h"
#include "backend/outbox/envelope_json.h"  // the JSON form of the order's raw documents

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
  // Reads: one order, a table's current order, and the active orders of a section, a floor plan or,
  // with neither, the terminal's sales point.
  handler.getOrder = [orders](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, orders->GetOrderAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.getCurrentOrder = [orders](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, orders->GetCurrentOrderByTableAsOperator(req.Ctx(), req.Query("table_id"), ReadMeta(req)));
  };
  handler.listActiveOrders = [orders](ApiResponseWriter& w, ApiRequest& req) {
    shared::CommandMeta meta = ReadMeta(req);
    const std::string floor_plan_id = req.Query("floor_plan_id");
    const std::string section_id(TrimSpace(req.Query("section_id")));
    if (!section_id.empty() && !TrimSpace(floor_plan_id).empty()) {
      httpx::WriteError(w, Error(domainerror::kErrInvalidDomainOperation), &req);
      return;
    }
    if (!section_id.empty()) {
      WriteOK(w, req, orders->listActiveOrdersByFloorScope(req.Ctx(), section_id, true, std::move(meta)));
    } else if (!TrimSpace(floor_plan_id).empty()) {
      WriteOK(w, req, orders->listActiveOrdersByFloorScope(req.Ctx(), floor_plan_id, false, std::move(meta)));
    } else {
      WriteOK(w, req, orders->ListActiveOrdersForCurrentSalesPointAsOperator(req.Ctx(), std::move(meta)));
    }
  };
  // The body is optional: one that does not decode counts as none.
  handler.closeOrder = [orders](ApiResponseWriter& w, ApiRequest& req) {
    order::app::CloseOrderCommand cmd;
    if (auto decoded = httpx::Decode<order::app::CloseOrderCommand>(req)) cmd = std::move(*decoded);
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    WriteOK(w, req, orders->CloseOrder(req.Ctx(), cmd, req.PathValue("id")));
  };
  handler.deleteOpenOrder = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::DeleteOpenOrderCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteOK(w, req, orders->DeleteOpenOrder(req.Ctx(), std::move(*cmd)));
  };
  // Both need a body ("{}" is enough).
  handler.dryRunOrderMenuRefresh = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::DryRunOrderMenuRefreshCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, orders->DryRunOrderMenuRefresh(req.Ctx(), *cmd, req.PathValue("id")));
  };
  handler.applyOrderMenuRefresh = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::ApplyOrderMenuRefreshCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, orders->ApplyOrderMenuRefresh(req.Ctx(), *cmd, req.PathValue("id")));
  };
  // The POS behaviour settings of the operator's restaurant.
  handler.getOrderBehavior = [orders](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, orders->GetPOSBehaviorSettingsAsOperator(req.Ctx(), ReadMeta(req)));
  };
}

}  // namespace norva::posapi
