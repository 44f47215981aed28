#pragma once
// The delivery routes served so far: GET "/delivery/configuration", PUT "/delivery/prep-override",
// GET "/delivery/cancel-reasons", GET "/delivery/fulfillments", POST "/delivery/fulfillments/{id}/actions"
// GET "/orders/{id}/fulfillment", and the provider intakes: GET "/delivery/intakes" (query "waiting",
// "limit"), GET "/delivery/intakes/{id}" and POST "/delivery/intakes/{id}/accept", ".../reject" and
// ".../price-approval". The other delivery routes keep their "not implemented" answer.

#include <memory>

#include "backend/delivery/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets the eleven delivery handlers of the handler set over the delivery service.
void MountDeliveryHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery);

}  // namespace norva::posapi
