#pragma once
// The ticket and entrance checker routes: GET "/checks/{id}/tickets", POST "/tickets/{id}/reprint",
// GET "/checker/context", PUT "/checker/section", GET "/checker/history" and POST "/checker/confirm".

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/ticket/app/service.h"
#include "backend/ticket/checker/app/service.h"

namespace norva::posapi {

struct TicketHandlerServices {
  std::shared_ptr<ticket::app::Service> Tickets;
  std::shared_ptr<checker::app::Service> Checker;
};

// Sets the six ticket and checker handlers of the handler set over the two services.
void MountTicketHandlers(Handler& handler, const TicketHandlerServices& services);

// The "limit" of the checker history: the query value read as a decimal integer, 0 when it is
// missing or does not read as one (the service then lists 50).
int CheckerHistoryLimit(std::string_view text);

}  // namespace norva::posapi
