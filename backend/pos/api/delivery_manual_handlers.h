#pragma once
// The delivery routes of manual orders and of the operators' overviews: POST "/delivery/orders",
// GET "/delivery/orders/commands/{command_id}", POST "/delivery/fulfillments/{id}/courier-requests" and
// GET "/delivery/settings".

#include <memory>

#include "backend/delivery/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets the handlers above over the delivery service.
void MountDeliveryManualHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery);

}  // namespace norva::posapi
