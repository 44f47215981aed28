#include "backend/pos/api/ticket_handlers.h"

#include <charconv>

#include "backend/outbox/envelope_json.h"  // the JSON form of the units' raw snapshots
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

int CheckerHistoryLimit(std::string_view text) {
  int limit = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, limit);
  if (text.empty() || ec != std::errc() || at != end) return 0;
  return limit;
}

void MountTicketHandlers(Handler& handler, const TicketHandlerServices& services) {
  auto tickets = services.Tickets;
  auto checker = services.Checker;
  // A check without tickets answers null (the service's absent list).
  handler.listCheckTickets = [tickets](ApiResponseWriter& w, ApiRequest& req) {
    auto units = tickets->ListTicketUnitsByCheckAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req));
    if (units && units->empty()) {
      WriteOK(w, req, Result<void>());
      return;
    }
    WriteOK(w, req, units);
  };
  // The body is optional and a body that does not decode is ignored: only its metadata (a command id
  // that makes the copy safe against repetition) is used; the path's ticket id replaces its own.
  handler.reprintTicket = [tickets](ApiResponseWriter& w, ApiRequest& req) {
    ticket::app::ReprintTicketCommand cmd;
    if (!TrimSpace(req.Body()).empty()) {
      if (auto decoded = httpx::Decode<ticket::app::ReprintTicketCommand>(req)) cmd = std::move(*decoded);
    }
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    cmd.TicketID = req.PathValue("id");
    WriteCreated(w, req, tickets->ReprintTicket(req.Ctx(), cmd, cmd.TicketID));
  };
  handler.checkerContext = [checker](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checker->ContextAsOperator(req.Ctx(), ReadMeta(req)));
  };
  handler.selectCheckerSection = [checker](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checker::app::SelectSectionCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, checker->SelectSectionAsOperator(req.Ctx(), *cmd, cmd->SectionID));
  };
  handler.checkerHistory = [checker](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, checker->HistoryAsOperator(req.Ctx(), ReadMeta(req), CheckerHistoryLimit(req.Query("limit"))));
  };
  // A refused entry is an answer, not an error: 200 with "allowed" false and the reason.
  handler.confirmCheckerTicket = [checker](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<checker::app::ConfirmTicketCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, checker->ConfirmTicketAsOperator(req.Ctx(), *cmd, cmd->Code));
  };
}

}  // namespace norva::posapi
