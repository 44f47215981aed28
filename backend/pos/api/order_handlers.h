#pragma once
// The order routes built so far: POST "/orders", GET "/orders/behavior", POST "/orders/{id}/lines" and
// the line changes under "/orders/{id}/lines/{line_id}" (quantity, modifiers, details, void).

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/sales/order/app/service.h"

namespace norva::posapi {

// Sets the handlers of those routes (createOrder, getOrderBehavior, addOrderLine, changeOrderLineQuantity,
// updateOrderLineModifiers, updateOrderLineDetails, voidOrderLine) over the order service.
void MountOrderHandlers(Handler& handler, std::shared_ptr<order::app::Service> orders);

}  // namespace norva::posapi
