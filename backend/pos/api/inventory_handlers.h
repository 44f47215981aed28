#pragma once
// The stop-list, warehouse and supplier routes: GET "/kitchen/stop-list", POST
// "/kitchen/stop-list-updates", GET "/inventory/warehouses" and GET "/inventory/suppliers"; and the
// stock documents: POST "/kitchen/stock-receipts", "/kitchen/inventory-counts",
// "/kitchen/stock-write-offs", "/kitchen/productions" and "/inventory/transfers".

#include <memory>

#include "backend/inventory/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets handler.listKitchenStopListState, updateKitchenStopList, listInventoryWarehouses,
// listInventorySuppliers and the five stock-document operations over the inventory service; a null
// service leaves them empty.
void MountInventoryHandlers(Handler& handler, std::shared_ptr<inventory::app::Service> inventory);

}  // namespace norva::posapi
