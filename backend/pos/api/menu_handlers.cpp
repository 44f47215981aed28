/*
 * Mounts the menu listing over the menu service, passing on the request's context and metadata;
 * without a service the operation stays unset.
 */
#include "backend/pos/api/menu_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

void MountMenuHandlers(Handler& handler, std::shared_ptr<menu::app::Service> menu) {
  if (!menu) return;
  handler.listMenuItems = [menu](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, menu->ListMenuItemsAsOperator(req.Ctx(), ReadMeta(req)));
  };
}

}  // namespace norva::posapi
