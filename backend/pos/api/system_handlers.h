#pragma once
// The system routes: POST "/system/pair", GET "/system/pairing-status", GET "/system/startup-status",
// GET "/system/provisioning-status" and POST "/system/provisioning/register-cloud". They run before
// any employee has logged in; only a re-pairing of a node that is already paired needs an operator,
// whose identity the pairing route reads from the identity headers.

#include <functional>
#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/terminal/app/device_service.h"
#include "backend/terminal/app/provisioning.h"
#include "backend/terminal/app/startup_status.h"

namespace norva::posapi {

struct SystemHandlerDeps {
  std::shared_ptr<terminal::app::DeviceService> Devices;
  std::shared_ptr<terminal::app::Service> Provisioning;
  std::function<Result<terminal::app::StartupStatus>(const Context&)> StartupStatus;
};

// Sets the five system handlers.
void MountSystemHandlers(Handler& handler, SystemHandlerDeps deps);

}  // namespace norva::posapi
