#include "backend/pos/api/cash_handlers.h"

#include <algorithm>
#include <limits>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

void MountCashHandlers(Handler& handler, std::shared_ptr<cash::app::Service> cash) {
  handler.openCashSession = [cash](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<cash::app::OpenCashSessionCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, cash->OpenCashSession(req.Ctx(), std::move(*cmd)));
  };
  // A blank "sales_point_id" means the sales point bound to the node.
  handler.cashSessionOpeningPreview = [cash](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, cash->GetCashSessionOpeningPreviewAsOperator(req.Ctx(), req.Query("sales_point_id"), meta));
  };
  // The client must state the withdrawal mode and the cashier's confirmation: refused here, before any
  // session check. The mode is tested as sent; one of blanks is the service's to judge. The session id
  // of the path replaces any "id" of the body.
  handler.closeCashSession = [cash](ApiResponseWriter& w, ApiRequest& req) {
    auto decoded = httpx::Decode<cash::app::CloseCashSessionCommand>(req);
    if (decoded && (decoded->WithdrawalMode.empty() || !decoded->CashierConfirmed)) {
      httpx::WriteError(
          w, Wrap(domainerror::kErrInvalidDomainOperation, "withdrawal_mode and cashier_confirmed are required"), &req);
      return;
    }
    auto cmd = ReadCommand(w, req, std::move(decoded));
    if (!cmd) return;
    cmd->ID = req.PathValue("id");
    WriteOK(w, req, cash->CloseCashSession(req.Ctx(), std::move(*cmd)));
  };
  handler.cashSessionSummary = [cash](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, cash->GetCashSessionCloseSummaryAsOperator(req.Ctx(), req.PathValue("id"), meta));
  };
  // No open session answers 200 "null".
  handler.currentCashSession = [cash](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOptionalOK(w, req, cash->GetCurrentCashSessionAsOperator(req.Ctx(), meta));
  };
  // Blank "limit" and "offset" are 0; the service turns a limit of 0 into 50 and caps it at 200.
  handler.listCashDrawerEvents = [cash](ApiResponseWriter& w, ApiRequest& req) {
    auto paging = ReadLimitOffset(w, req);
    if (!paging) return;
    constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
    cash::app::ListCashDrawerEventsQuery query{.Meta = ReadMeta(req),
                                               .CashSessionID = req.Query("cash_session_id"),
                                               .ShiftID = req.Query("shift_id"),
                                               .Limit = static_cast<int>(std::min(paging->first, kIntMax)),
                                               .Offset = static_cast<int>(std::min(paging->second, kIntMax))};
    WriteOK(w, req, cash->ListCashDrawerEventsAsOperator(req.Ctx(), query));
  };
  handler.recordCashDrawerEvent = [cash](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<cash::app::RecordCashDrawerEventCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, cash->RecordCashDrawerEvent(req.Ctx(), std::move(*cmd)));
  };
}

}  // namespace norva::posapi
