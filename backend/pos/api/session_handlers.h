#pragma once
// The session routes: POST "/auth/pin-login", POST "/auth/logout" and GET "/auth/session".

#include <memory>

#include "backend/auth/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets handler.pinLogin, handler.logout and handler.getAuthSession over the auth service.
void MountSessionHandlers(Handler& handler, std::shared_ptr<auth::app::Service> auth);

}  // namespace norva::posapi
