#pragma once
// The waiter screen's identity: GET "/waiter/context" answers the restaurant and employee of the
// operator's session. The handler set computes it itself, over the composite repository.

#include <memory>
#include <string>

#include "backend/commandkit/operator_session.h"
#include "backend/pos/api/handler.h"
#include "common/platform/json/record.h"

namespace norva::posapi {

struct WaiterContext {
  std::string RestaurantID;
  std::string EmployeeID;
};
NORVA_JSON_RECORD(WaiterContext, (RestaurantID, "restaurant_id"), (EmployeeID, "employee_id"));

struct WaiterHandlerServices {
  std::shared_ptr<shared::OperatorRepository> Repo;
  shared::SessionPolicy Sessions;
};

// The session's restaurant and employee, for an operator whose role holds "pos.order.view"; every
// refusal of the session check is returned unchanged.
Result<WaiterContext> WaiterContextAsOperator(const Context& ctx, const WaiterHandlerServices& services,
                                              const shared::CommandMeta& meta);

// Sets the waiter context handler of the handler set.
void MountWaiterHandlers(Handler& handler, WaiterHandlerServices services);

}  // namespace norva::posapi
