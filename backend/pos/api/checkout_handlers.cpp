#include "backend/pos/api/checkout_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/outbox/envelope_json.h"  // the JSON form of the records' raw documents
#include "common/platform/base/strings.h"

namespace norva::posapi {

namespace checkout_handlers {

// The provider-money commands keep only the command id of the body's metadata: who acts, from which
// device and session, is always the request's own identity.
template <class Cmd>
Result<Cmd> WithRequestIdentityOnly(Result<Cmd> decoded) {
  if (decoded) {
    shared::CommandMeta& meta = *decoded;
    meta = shared::CommandMeta{.CommandID = std::move(meta.CommandID)};
  }
  return decoded;
}

// The answer of the two operator confirmations: the evidence the fact became, the check it closed
// ("" when none), whether it was a replay, and for a refund or void the compensation's state.
struct ExternalSettlementView {
  std::optional<checkout::app::CompensationState> Compensation;
  checkout::app::ExternalEvidenceView Evidence;
  std::string CheckID;
  bool Replayed = false;
};
NORVA_JSON_RECORD(ExternalSettlementView, (Compensation, "compensation", kOmitEmpty), (Evidence, "evidence"),
                  (CheckID, "check_id"), (Replayed, "replayed"));

Result<ExternalSettlementView> SettlementView(Result<checkout::app::ExternalSettlementResult> result,
                                              bool with_compensation) {
  if (!result) return Fail(result.error());
  ExternalSettlementView view{.Evidence = checkout::app::EvidenceView(result->Evidence),
                              .CheckID = std::move(result->CheckID),
                              .Replayed = result->Replayed};
  if (with_compensation) view.Compensation = std::move(result->Compensation);
  return view;
}

}  // namespace checkout_handlers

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

  // Check reads, reprints, refunds, cancellations and the day's lists.
  handler.getCheck = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checks->GetCheckAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.getCheckPrintConfirmation = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checks->GetPrintConfirmationAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  // No body is read.
  handler.retryCheckPrintConfirmation = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checks->RetryPrintConfirmationAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  // The body is optional and a body that does not decode is ignored: only its metadata (a command id
  // that makes the copy safe against repetition) is used.
  handler.reprintCheck = [checks](ApiResponseWriter& w, ApiRequest& req) {
    checkout::app::ReprintCheckCommand cmd;
    if (!TrimSpace(req.Body()).empty()) {
      if (auto decoded = httpx::Decode<checkout::app::ReprintCheckCommand>(req)) cmd = std::move(*decoded);
    }
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    WriteCreated(w, req, checks->ReprintCheck(req.Ctx(), cmd, req.PathValue("id")));
  };
  // "command_id" names the capture to find, not this request's own command.
  handler.resolveCapturedPayment = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checks->ResolveCapturedPaymentAsOperator(req.Ctx(), req.Query("command_id"), ReadMeta(req)));
  };
  // "limit" and "offset" are checked before anything else; the filters go to the service untrimmed.
  handler.listClosedOrders = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto page = ReadLimitOffset(w, req);
    if (!page) return;
    checkout::app::ListClosedOrdersCommand cmd;
    cmd.Limit = page->first;
    cmd.Offset = page->second;
    cmd.BusinessDateLocal = req.Query("business_date_local");
    cmd.FromBusinessDateLocal = req.Query("from_business_date_local");
    cmd.ToBusinessDateLocal = req.Query("to_business_date_local");
    cmd.ShiftID = req.Query("shift_id");
    cmd.DeviceID = req.Query("device_id");
    cmd.CheckID = req.Query("check_id");
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    WriteOK(w, req, checks->ListClosedOrders(req.Ctx(), cmd));
  };
  handler.listFinancialOperations = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto page = ReadLimitOffset(w, req);
    if (!page) return;
    checkout::app::ListFinancialOperationsCommand cmd;
    cmd.Limit = page->first;
    cmd.Offset = page->second;
    cmd.BusinessDateFrom = req.Query("business_date_from");
    cmd.BusinessDateTo = req.Query("business_date_to");
    cmd.OperationType = req.Query("operation_type");
    cmd.ShiftID = req.Query("shift_id");
    cmd.OriginalShiftID = req.Query("original_shift_id");
    cmd.CheckID = req.Query("check_id");
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    WriteOK(w, req, checks->ListFinancialOperationsAsOperator(req.Ctx(), cmd));
  };
  handler.listCheckFinancialOperations = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto page = ReadLimitOffset(w, req);
    if (!page) return;
    WriteOK(w, req,
            checks->ListFinancialOperationsByCheckAsOperator(req.Ctx(), req.PathValue("id"), page->first,
                                                             page->second, ReadMeta(req)));
  };
  // 201 with the operation; the path's check or payment id replaces any of the body.
  handler.recordCheckRefund = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::app::RecordCheckRefundCommand>(req));
    if (!cmd) return;
    cmd->CheckID = req.PathValue("id");
    WriteCreated(w, req, checks->RecordRefund(req.Ctx(), *cmd));
  };
  handler.recordCheckCancellation = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::app::RecordCheckCancellationCommand>(req));
    if (!cmd) return;
    cmd->CheckID = req.PathValue("id");
    WriteCreated(w, req, checks->RecordCancellation(req.Ctx(), *cmd));
  };
  handler.refundPayment = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::app::RefundPaymentCommand>(req));
    if (!cmd) return;
    cmd->PaymentID = req.PathValue("id");
    WriteCreated(w, req, checks->RefundPayment(req.Ctx(), *cmd));
  };
  // 200 with the cancelled order.
  handler.cancelUnconfirmedOrder = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checkout::app::CancelUnconfirmedOrderCommand>(req));
    if (!cmd) return;
    cmd->OrderID = req.PathValue("id");
    WriteOK(w, req, checks->CancelUnconfirmedOrder(req.Ctx(), *cmd));
  };

  // Provider money: the delivery order's external financial state, the full compensation request and
  // the restaurant's part of a compensation. The path's id replaces any of the body.
  handler.externalFinancialState = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checks->ExternalFinancialStateAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.requestFullCompensation = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, checkout_handlers::WithRequestIdentityOnly(
                                      httpx::Decode<checkout::app::RequestFullCompensationCommand>(req)));
    if (!cmd) return;
    cmd->DeliveryOrderID = req.PathValue("id");
    WriteCreated(w, req, checks->RequestFullCompensationAsOperator(req.Ctx(), *cmd));
  };
  handler.confirmRestaurantCompensation = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, checkout_handlers::WithRequestIdentityOnly(
                                      httpx::Decode<checkout::app::ConfirmRestaurantCompensationCommand>(req)));
    if (!cmd) return;
    cmd->CompensationID = req.PathValue("id");
    WriteCreated(w, req, checks->ConfirmRestaurantCompensationAsOperator(req.Ctx(), *cmd));
  };

  // Provider money, settled by operators: the evidence list and a parked fact's resolution, the
  // hand-entered provider payments, refunds and voids, and the provider commission.
  handler.listExternalEvidence = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto page = ReadLimitOffset(w, req);
    if (!page) return;
    WriteOK(w, req,
            checks->ListExternalEvidenceAsOperator(req.Ctx(), req.Query("delivery_order_id"), page->first,
                                                   page->second, ReadMeta(req)));
  };
  handler.evidenceResolution = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req,
            checks->EvidenceResolutionAsOperator(req.Ctx(), req.PathValue("id"), req.Query("delivery_order_id"),
                                                 ReadMeta(req)));
  };
  handler.resolveExternalEvidence = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, checkout_handlers::WithRequestIdentityOnly(
                                      httpx::Decode<checkout::app::ResolveExternalEvidenceCommand>(req)));
    if (!cmd) return;
    cmd->EvidenceID = req.PathValue("id");
    WriteCreated(w, req, checks->ResolveExternalEvidenceAsOperator(req.Ctx(), *cmd));
  };
  // 201 also for a replay ("replayed" true).
  handler.confirmExternalPayment = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, checkout_handlers::WithRequestIdentityOnly(
                                      httpx::Decode<checkout::app::ConfirmExternalPaymentCommand>(req)));
    if (!cmd) return;
    cmd->DeliveryOrderID = req.PathValue("id");
    WriteCreated(w, req,
                 checkout_handlers::SettlementView(checks->ConfirmExternalPaymentAsOperator(req.Ctx(), *cmd), false));
  };
  handler.confirmExternalCompensation = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, checkout_handlers::WithRequestIdentityOnly(
                                      httpx::Decode<checkout::app::ConfirmExternalCompensationCommand>(req)));
    if (!cmd) return;
    cmd->DeliveryOrderID = req.PathValue("id");
    WriteCreated(
        w, req,
        checkout_handlers::SettlementView(checks->ConfirmExternalCompensationAsOperator(req.Ctx(), *cmd), true));
  };
  handler.providerCommission = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checks->ProviderCommissionAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.confirmProviderCommission = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, checkout_handlers::WithRequestIdentityOnly(
                                      httpx::Decode<checkout::app::ConfirmProviderCommissionCommand>(req)));
    if (!cmd) return;
    cmd->DeliveryOrderID = req.PathValue("id");
    WriteCreated(w, req, checks->ConfirmProviderCommissionAsOperator(req.Ctx(), *cmd));
  };
  // Limit and offset as read: a missing "limit" arrives as 0, which the list refuses.
  handler.listProviderCommissions = [checks](ApiResponseWriter& w, ApiRequest& req) {
    auto page = ReadLimitOffset(w, req);
    if (!page) return;
    WriteOK(w, req, checks->ListProviderCommissionsAsOperator(req.Ctx(), page->first, page->second, ReadMeta(req)));
  };
  // The dates as given; the service uses the operator's restaurant.
  handler.settlementReport = [checks](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req,
            checks->SettlementReportAsOperator(req.Ctx(), "", req.Query("business_date_from"),
                                               req.Query("business_date_to"), ReadMeta(req)));
  };
}

}  // namespace norva::posapi
