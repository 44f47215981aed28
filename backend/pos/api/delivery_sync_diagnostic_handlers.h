#pragma once
// The delivery sync diagnostic routes: GET "/delivery/orders/{id}/sync-diagnostic" (the newest
// diagnostic of the delivery order) and GET "/delivery/orders/{id}/sync-diagnostics" (its pages, query
// "limit" and "cursor").

#include <memory>

#include "backend/delivery/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

void MountDeliverySyncDiagnosticHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery);

}  // namespace norva::posapi
