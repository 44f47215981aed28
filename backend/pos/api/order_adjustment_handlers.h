#pragma once
// The price changes of an order: POST "/orders/{id}/discounts", DELETE
// "/orders/{id}/discounts/{discount_id}" and POST "/orders/{id}/surcharges".

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/sales/pricing/app/service.h"

namespace norva::posapi {

// Sets handler.addOrderDiscount, removeOrderDiscount and addOrderSurcharge over the pricing service.
void MountOrderAdjustmentHandlers(Handler& handler, std::shared_ptr<pricing::app::Service> pricing);

}  // namespace norva::posapi
