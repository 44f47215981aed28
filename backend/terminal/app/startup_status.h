#pragma once
// The start-up status: what a POS client reads when it starts. Build and versions, whether the node is
// paired and to what, this run's session epoch, the cloud's origin, and whether selling can begin (a
// sales point bound to this node, an employee who can log in with a PIN).

#include <functional>
#include <string>
#include <string_view>

#include "backend/terminal/app/device_service.h"
#include "backend/terminal/app/provisioning.h"
#include "backend/terminal/app/repository.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/buildinfo/buildinfo.h"
#include "common/platform/json/record.h"

namespace norva::terminal::app {

struct StartupStatus {
  buildinfo::Info Build;
  bool Paired = false;
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::string EdgeVersion;
  std::string CloudVersion;
  bool SalesPointReady = false;
  bool EmployeesReady = false;
  std::string SessionEpoch;
  std::string CloudOrigin;
};
NORVA_JSON_RECORD(StartupStatus, (Build, "build"), (Paired, "paired"), (NodeDeviceID, "node_device_id", kOmitEmpty),
                  (RestaurantID, "restaurant_id", kOmitEmpty), (EdgeVersion, "edge_version", kOmitEmpty),
                  (CloudVersion, "cloud_version", kOmitEmpty), (SalesPointReady, "sales_point_ready"),
                  (EmployeesReady, "employees_ready"), (SessionEpoch, "session_epoch"),
                  (CloudOrigin, "cloud_origin", kOmitEmpty));

// What GetStartupStatus works with. CloudVersion may be empty; Provisioning may be null (no cloud
// origin, readiness as for a node paired only locally).
struct StartupStatusInputs {
  DeviceService* Devices = nullptr;
  Service* Provisioning = nullptr;
  StartupStatusReader* Reader = nullptr;
  std::string EdgeVersion;
  std::function<std::string()> CloudVersion;
  std::function<std::string()> SessionEpoch;
  // The scheme and host of a URL, or an error when it does not parse.
  std::function<Result<std::string>(std::string_view)> OriginOf;
};

// Fails only when the pairing status, the sales points or the employees cannot be read.
Result<StartupStatus> GetStartupStatus(const Context& ctx, const StartupStatusInputs& in);

}  // namespace norva::terminal::app
