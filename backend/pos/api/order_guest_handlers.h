#pragma once
// The order-guest routes under "/orders/{id}": adding a guest, a guest's profile or label, a line's
// guest, and the preview and execution of one guest's transfer into a settlement order.

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/sales/order/app/service.h"

namespace norva::posapi {

// Sets handler.addOrderGuest, setOrderGuestProfile, assignOrderLineGuest, previewGuestTransfer and
// transferGuestForPayment over the order service.
void MountOrderGuestHandlers(Handler& handler, std::shared_ptr<order::app::Service> orders);

}  // namespace norva::posapi
