#pragma once
// The floor, catalog and currency routes: GET "/floor-plans", "/floor/sections", "/tables",
// "/catalog/items", "/catalog/folders" and "/currency", each a read of the operator's own restaurant.

#include <memory>

#include "backend/catalog/app/service.h"
#include "backend/pos/api/handler.h"
#include "backend/reference/app/service.h"
#include "backend/topology/app/service.h"

namespace norva::posapi {

struct MasterDataHandlerDeps {
  std::shared_ptr<topology::app::Service> Topology;
  std::shared_ptr<catalog::app::Service> Catalog;
  std::shared_ptr<reference::app::Service> Restaurants;
};

// Sets handler.listFloorPlans, listFloorSections and listTables over the topology service and
// handler.listCatalogItems and listCatalogFolders over the catalog service, and
// handler.getEffectiveCurrencyProfile over the reference service.
void MountMasterDataHandlers(Handler& handler, MasterDataHandlerDeps deps);

}  // namespace norva::posapi
