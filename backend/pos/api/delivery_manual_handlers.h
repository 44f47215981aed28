#pragma once
// The delivery routes of manual orders and of the operators' overviews: POST "/delivery/orders",
// GET "/delivery/orders/commands/{command_id}", POST "/delivery/fulfillments/{id}/courier-requests",
// GET "/delivery/settings", "/delivery/worklist", "/delivery/manual-current-checkpoints" and
// "/delivery/manual-transfer-reconciliation".

#include <memory>

#include "backend/delivery/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets the handlers above over the delivery service.
void MountDeliveryManualHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery);

}  // namespace norva::posapi
