#pragma once
// The stop-list, warehouse and supplier routes: GET "/kitchen/stop-list", POST
// "/kitchen/stop-list-updates", GET "/inventory/warehouses" and GET "/inventory/suppliers".

#include <memory>

#include "backend/inventory/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets handler.listKitchenStopListState, updateKitchenStopList, listInventoryWarehouses and
// listInventorySuppliers over the inventory service; a null service leaves them empty.
void MountInventoryHandlers(Handler& handler, std::shared_ptr<inventory::app::Service> inventory);

}  // namespace norva::posapi
