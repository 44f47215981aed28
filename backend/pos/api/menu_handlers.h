#pragma once
// The menu route: GET "/menu/items", the whole menu with modifier groups and stop-list state.

#include <memory>

#include "backend/menu/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets handler.listMenuItems over the menu service; a null service leaves it empty.
void MountMenuHandlers(Handler& handler, std::shared_ptr<menu::app::Service> menu);

}  // namespace norva::posapi
