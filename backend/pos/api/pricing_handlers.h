#pragma once
// The pricing reads: GET "/orders/{id}/pricing" and GET "/pricing/policies".

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/sales/pricing/app/service.h"

namespace norva::posapi {

// Sets handler.getOrderPricing and handler.listActivePricingPolicies over the pricing service.
void MountPricingHandlers(Handler& handler, std::shared_ptr<pricing::app::Service> pricing);

}  // namespace norva::posapi
