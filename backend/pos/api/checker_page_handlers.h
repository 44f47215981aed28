#pragma once
// The entrance checker's browser pages on the root: the rows of CheckerRoutes ("/mobile/checker", its
// login, shift, section, confirm and lock forms and "/mobile/checker/assets/*") served by the
// checker's page handler.

#include <functional>
#include <memory>
#include <string_view>

#include "backend/auth/app/service.h"
#include "backend/pos/api/handler.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/staff/app/shift_service.h"
#include "backend/ticket/checker/app/service.h"
#include "backend/ticket/checker/web/handler.h"

namespace norva::posapi {

struct CheckerPageServices {
  std::shared_ptr<auth::app::Service> Auth;
  std::shared_ptr<staff::app::ShiftService> Shifts;
  std::shared_ptr<checker::app::Service> Checker;
  // The operator's restaurant, read for the zone of the history's clock times; optional (UTC).
  std::function<Result<reference::Restaurant>(const Context&, std::string_view restaurant_id)> GetRestaurant;
  // A ticket unit by id, read to name the checked tickets as their paper does; optional.
  std::function<Result<ticket::TicketUnit>(const Context&, std::string_view ticket_id)> GetTicketUnit;
  checker::web::StartupFunc Startup;
};

// Sets the checker page operations of the handler set to the page handler's.
void MountCheckerPages(CheckerPages& pages, std::shared_ptr<checker::web::Handler> handler);

// Builds the page handler over the services and mounts it. When it cannot be built the failure is
// logged and the rest of the API runs without the pages (their routes keep answering 501).
void MountCheckerPageHandlers(Handler& handler, CheckerPageServices services);

}  // namespace norva::posapi
