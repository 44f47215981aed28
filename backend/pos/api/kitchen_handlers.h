#pragma once
// The kitchen routes: GET "/kitchen/tickets", "/kitchen/order-queue",
// "/kitchen/catalog/items/{catalog_item_id}/recipe" and "/kitchen/proposals"; POST
// "/kitchen/tickets/{id}/<action>" for accept, start, hold, ready, serve, recall and cancel; POST
// "/kitchen/catalog-suggestions" and "/kitchen/recipe-suggestions".

#include <memory>

#include "backend/kitchen/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets the kitchen operations of the handler set over the kitchen service; a null service leaves them
// empty.
void MountKitchenHandlers(Handler& handler, std::shared_ptr<kitchen::app::Service> kitchen);

}  // namespace norva::posapi
