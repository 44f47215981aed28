#pragma once
// The cash session routes: POST "/cash-shifts/open", GET "/cash-shifts/opening-preview",
// POST "/cash-shifts/{id}/close", GET "/cash-shifts/{id}/summary", GET "/cash-shifts/current",
// GET and POST "/cash-drawer-events".

#include <memory>

#include "backend/cash/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets the seven cash handlers of the handler set over the cash session service.
void MountCashHandlers(Handler& handler, std::shared_ptr<cash::app::Service> cash);

}  // namespace norva::posapi
