/*
 * Answers the waiter screen with the restaurant and employee ids that the operator session check
 * finds. The mounted handler passes the request's metadata to WaiterContextAsOperator and writes
 * what it returns, value or error.
 */
#include "backend/pos/api/waiter_handlers.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/platform/json/codec.h"

namespace norva::posapi {

Result<WaiterContext> WaiterContextAsOperator(const Context& ctx, const WaiterHandlerServices& services,
                                              const shared::CommandMeta& meta) {
  // A refusal returns from here unchanged.
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *services.Repo, services.Sessions, meta, "pos.order.view"));
  // Only the system origins pass the check without an operator; a request always has the network's.
  if (!op) return Fail(domainerror::kErrForbidden, "waiter context requires an operator session");
  return WaiterContext{.RestaurantID = op->Employee.RestaurantID, .EmployeeID = op->Employee.ID};
}

void MountWaiterHandlers(Handler& handler, WaiterHandlerServices services) {
  // The services move into the handler, which is called long after this function has returned.
  handler.waiterContext = [services = std::move(services)](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, WaiterContextAsOperator(req.Ctx(), services, ReadMeta(req)));
  };
}

}  // namespace norva::posapi
