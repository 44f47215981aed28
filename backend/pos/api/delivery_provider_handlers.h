#pragma once
// The routes of provider orders after acceptance: PUT "/delivery/fulfillments/{id}/recipient",
// ".../ready-at" and ".../basket", GET ".../basket", and the amendment price approvals: GET
// "/delivery/amendments/price-approvals" (query "limit") and POST "/delivery/amendments/{id}/price-approval".

#include <memory>

#include "backend/delivery/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::delivery::app {
class DeliveryAmendExecutor;
}  // namespace norva::delivery::app

namespace norva::posapi {

// Sets the six handlers over the delivery service and the amend executor (null: both amendment
// routes answer the state conflict).
void MountDeliveryProviderHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery,
                                   std::shared_ptr<delivery::app::DeliveryAmendExecutor> amend);

}  // namespace norva::posapi
