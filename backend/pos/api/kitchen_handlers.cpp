#include "backend/pos/api/kitchen_handlers.h"

#include <string>

#include "backend/outbox/envelope_json.h"  // the JSON form of the proposals' documents
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace kitchen_handlers {

// The status-change route of one action: the ticket of the path and the route's action replace what
// the body said under "ticket_id" and "action"; the body {} is enough, none at all is refused.
HandlerFunc ChangeStatus(std::shared_ptr<kitchen::app::Service> kitchen, std::string action) {
  return [kitchen, action = std::move(action)](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<kitchen::app::ChangeTicketStatusCommand>(req));
    if (!cmd) return;
    cmd->TicketID = req.PathValue("id");
    cmd->Action = action;
    WriteOK(w, req, kitchen->ChangeTicketStatus(req.Ctx(), std::move(*cmd)));
  };
}

}  // namespace kitchen_handlers

void MountKitchenHandlers(Handler& handler, std::shared_ptr<kitchen::app::Service> kitchen) {
  if (!kitchen) return;
  // An empty list of tickets is written as null.
  handler.listKitchenTickets = [kitchen](ApiResponseWriter& w, ApiRequest& req) {
    auto paging = ReadLimitOffset(w, req);
    if (!paging) return;
    Result<std::vector<kitchen::Ticket>> tickets = kitchen->ListTickets(
        req.Ctx(), ReadMeta(req), req.Query("status"), req.Query("station"), paging->first, paging->second);
    if (tickets && tickets->empty()) return WriteOK(w, req, Result<std::optional<std::vector<kitchen::Ticket>>>());
    WriteOK(w, req, tickets);
  };
  handler.listKitchenOrderQueue = [kitchen](ApiResponseWriter& w, ApiRequest& req) {
    auto paging = ReadLimitOffset(w, req);
    if (!paging) return;
    WriteOK(w, req,
            kitchen->ListOrderQueue(req.Ctx(), ReadMeta(req), req.Query("status"), req.Query("station"), paging->first,
                                    paging->second));
  };
  handler.getKitchenRecipe = [kitchen](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, kitchen->GetRecipe(req.Ctx(), ReadMeta(req), req.PathValue("catalog_item_id")));
  };
  handler.listKitchenProposals = [kitchen](ApiResponseWriter& w, ApiRequest& req) {
    auto paging = ReadLimitOffset(w, req);
    if (!paging) return;
    WriteOK(w, req,
            kitchen->ListProposals(req.Ctx(), ReadMeta(req), req.Query("kind"), req.Query("status"), paging->first,
                                   paging->second));
  };
  handler.acceptKitchenTicket = kitchen_handlers::ChangeStatus(kitchen, "accept");
  handler.startKitchenTicket = kitchen_handlers::ChangeStatus(kitchen, "start");
  handler.holdKitchenTicket = kitchen_handlers::ChangeStatus(kitchen, "hold");
  handler.readyKitchenTicket = kitchen_handlers::ChangeStatus(kitchen, "ready");
  handler.serveKitchenTicket = kitchen_handlers::ChangeStatus(kitchen, "serve");
  handler.recallKitchenTicket = kitchen_handlers::ChangeStatus(kitchen, "recall");
  handler.cancelKitchenTicket = kitchen_handlers::ChangeStatus(kitchen, "cancel");
  // 201 with the stored proposal, also for a replay of the same command id ("replayed": true).
  handler.createKitchenCatalogSuggestion = [kitchen](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<kitchen::app::CreateCatalogSuggestionCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, kitchen->CreateCatalogSuggestion(req.Ctx(), std::move(*cmd)));
  };
  handler.createKitchenRecipeSuggestion = [kitchen](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<kitchen::app::CreateRecipeSuggestionCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, kitchen->CreateRecipeSuggestion(req.Ctx(), std::move(*cmd)));
  };
}

}  // namespace norva::posapi
