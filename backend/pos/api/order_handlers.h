#pragma once
// The order routes built so far: POST "/orders", POST "/orders/{id}/lines" and GET "/orders/behavior".

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/sales/order/app/service.h"

namespace norva::posapi {

// Sets handler.createOrder, handler.addOrderLine and handler.getOrderBehavior over the order service.
void MountOrderHandlers(Handler& handler, std::shared_ptr<order::app::Service> orders);

}  // namespace norva::posapi
