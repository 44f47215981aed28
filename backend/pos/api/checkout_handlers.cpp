#include "backend/pos/api/checkout_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/platform/shared/envelope_json.h"  // the JSON form of the records' raw documents
#include "common/platform/base/strings.h"

namespace norva::posapi {

void MountCheckoutHandlers(Handler& handler, const CheckoutHandlerServices& services) {
  auto prechecks = services.Prechecks;
  auto checks = services.Checks;
  auto payments = services.Payments;
  // 201 with the new precheck; the path's order id replaces any of the body.
  handler.issuePrecheck = [prechecks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::precheck::IssuePrecheckCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteCreated(w, req, prechecks->IssuePrecheck(req.Ctx(), std::move(*cmd)));
  };
  handler.listPrechecksByOrder = [prechecks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prechecks->ListPrechecksByOrderAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.getPrecheck = [prechecks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, prechecks->GetPrecheckAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  // The body is optional and a body that does not decode is ignored: only its metadata is used.
  handler.reprintPrecheck = [prechecks](ApiResponseWriter& w, ApiRequest& req) {
    checkout::precheck::ReprintPrecheckCommand cmd;
    if (!TrimSpace(req.Body()).empty()) {
      if (auto decoded = httpx::Decode<checkout::precheck::ReprintPrecheckCommand>(req)) cmd = std::move(*decoded);
    }
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    WriteCreated(w, req, prechecks->ReprintPrecheck(req.Ctx(), cmd, req.PathValue("id")));
  };
  handler.cancelPrecheck = [prechecks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::precheck::CancelPrecheckCommand>(req));
    if (!cmd) return;
    cmd->PrecheckID = req.PathValue("id");
    WriteOK(w, req, prechecks->CancelPrecheck(req.Ctx(), *cmd));
  };
  // 201 with the payment; a capture that closed the check carries its print confirmation.
  handler.capturePrecheckPayment = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::app::CapturePaymentCommand>(req));
    if (!cmd) return;
    cmd->PrecheckID = req.PathValue("id");
    WriteCreated(w, req, checks->CapturePayment(req.Ctx(), std::move(*cmd)));
  };
  handler.counterPayment = [checks, prechecks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::app::CounterPaymentCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteCreated(w, req, checks->CounterPayment(req.Ctx(), std::move(*cmd), prechecks.get()));
  };
  handler.saveOrderPaymentDrafts = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::app::SaveOrderPaymentDraftsCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteOK(w, req, checks->SaveOrderPaymentDrafts(req.Ctx(), std::move(*cmd)));
  };
  handler.listActivePaymentMethods = [payments](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, payments->ListActiveAsOperator(req.Ctx(), ReadMeta(req)));
  };
}

}  // namespace norva::posapi
