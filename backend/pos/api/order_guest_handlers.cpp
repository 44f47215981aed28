#include "backend/pos/api/order_guest_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/outbox/envelope_json.h"  // the JSON form of the orders' raw documents

namespace norva::posapi {

void MountOrderGuestHandlers(Handler& handler, std::shared_ptr<order::app::Service> orders) {
  // 201 with the new guest; the order id comes from the path.
  handler.addOrderGuest = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::AddOrderGuestCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteCreated(w, req, orders->AddOrderGuest(req.Ctx(), std::move(*cmd)));
  };
  // 200 with the changed guest; the order and guest ids come from the path.
  handler.setOrderGuestProfile = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::SetOrderGuestProfileCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    cmd->OrderGuestID = req.PathValue("guest_id");
    WriteOK(w, req, orders->SetOrderGuestProfile(req.Ctx(), std::move(*cmd)));
  };
  // 200 with the line as it now stands.
  handler.assignOrderLineGuest = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::AssignOrderLineGuestCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    cmd->LineID = req.PathValue("line_id");
    WriteOK(w, req, orders->AssignOrderLineGuest(req.Ctx(), std::move(*cmd)));
  };
  // No body: the request's identity and the two path values.
  handler.previewGuestTransfer = [orders](ApiResponseWriter& w, ApiRequest& req) {
    order::app::PreviewGuestTransferCommand cmd;
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    cmd.SourceOrderID = req.PathValue("id");
    cmd.GuestID = req.PathValue("guest_id");
    WriteOK(w, req, orders->PreviewGuestTransfer(req.Ctx(), std::move(cmd)));
  };
  // 201 with the transfer's result, or 200 when the command id was already executed (replayed).
  handler.transferGuestForPayment = [orders](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<order::app::TransferGuestForPaymentCommand>(req));
    if (!cmd) return;
    cmd->SourceOrderID = req.PathValue("id");
    cmd->GuestID = req.PathValue("guest_id");
    auto result = orders->TransferGuestForPayment(req.Ctx(), std::move(*cmd));
    // Both orders are written member by member, their frozen contexts copied as stored.
    WriteStatusText(w, req, result && result->Replayed ? 200 : 201, result,
                    [](const order::app::GuestTransferResult& r) { return order::app::EncodeGuestTransferResultJSON(r); });
  };
}

}  // namespace norva::posapi
