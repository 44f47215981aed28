#pragma once
// The cloud back office as the provisioning service sees it: device registration and the assignment
// status of a node, with their wire records. The HTTP implementation is backend/terminal/cloudhttp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::terminal::app {

struct CloudRegisterRequest {
  std::string NodeDeviceID;
  std::string DisplayName;
  std::string AppVersion;
};
NORVA_JSON_RECORD(CloudRegisterRequest, (NodeDeviceID, "node_device_id"), (DisplayName, "display_name"),
                  (AppVersion, "app_version"));

struct CloudRegisterResponse {
  std::string NodeDeviceID;
  std::string Status;
  std::string RestaurantID;
};
NORVA_JSON_RECORD(CloudRegisterResponse, (NodeDeviceID, "node_device_id"), (Status, "status"),
                  (RestaurantID, "restaurant_id", kOmitEmpty));

// The node's credential towards the cloud. It has no JSON form on purpose: the HTTP client reads it
// from the assignment answer by hand, and nothing ever writes it out.
struct Credentials {
  std::string Type;
  std::string Token;
};

// The cloud's answer about a node's assignment. Decoded by the HTTP client (keys "node_device_id",
// "status", "restaurant_id", "cloud_url", "snapshot_url", "credentials" {"type", "token"},
// "display_name", "display_name_version", "lifecycle_state"); never encoded.
struct CloudAssignmentStatus {
  std::string NodeDeviceID;
  std::string Status;  // "assigned" once an administrator assigned the node
  std::string RestaurantID;
  std::string CloudURL;
  std::string SnapshotURL;
  std::optional<Credentials> Creds;
  std::string DisplayName;
  std::int64_t DisplayNameVersion = 0;
  std::string LifecycleState;
};

inline constexpr char kCloudAssignmentAssigned[] = "assigned";

class CloudClient {
 public:
  virtual ~CloudClient() = default;
  virtual Result<CloudAssignmentStatus> AssignmentStatus(const Context& ctx, std::string_view base_url,
                                                         std::string_view node_device_id) = 0;
  virtual Result<CloudRegisterResponse> RegisterDevice(const Context& ctx, std::string_view base_url,
                                                       const CloudRegisterRequest& request) = 0;
};

// An operator's registration request.
struct RegisterCloudCommand {
  std::string CloudURL;
  std::string DisplayName;
  std::string AppVersion;
};
NORVA_JSON_RECORD(RegisterCloudCommand, (CloudURL, "cloud_url"), (DisplayName, "display_name"),
                  (AppVersion, "app_version"));

}  // namespace norva::terminal::app
