#pragma once
// The terminal area's records: the restaurant's devices, the POS client devices seen by this node, its
// cloud provisioning state and the views answered about pairing and provisioning.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/terminal/domain/identity.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::terminal {

// A device of a restaurant; the node's own row has the type "edge-node".
struct Device {
  std::string ID;
  std::string RestaurantID;
  std::string DeviceCode;
  std::string Name;
  std::string Type;
  bool Active = false;
  Time RegisteredAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(Device, (ID, "id"), (RestaurantID, "restaurant_id"), (DeviceCode, "device_code"), (Name, "name"),
                  (Type, "type"), (Active, "active"), (RegisteredAt, "registered_at"), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));

inline constexpr char kDeviceTypeEdgeNode[] = "edge-node";

// The one status of a client device.
using ClientDeviceStatus = std::string;
inline constexpr char kClientDeviceActive[] = "active";

// A POS client device that has logged in through this node.
struct ClientDevice {
  std::string ID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string ClientDeviceID;
  ClientDeviceStatus Status;
  Time FirstSeenAt{};
  Time LastSeenAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(ClientDevice, (ID, "id"), (RestaurantID, "restaurant_id"), (NodeDeviceID, "node_device_id"),
                  (ClientDeviceID, "client_device_id"), (Status, "status"), (FirstSeenAt, "first_seen_at"),
                  (LastSeenAt, "last_seen_at"), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// The status of the node's cloud provisioning.
using ProvisioningStatus = std::string;
inline constexpr char kProvisioningNotConfigured[] = "not_configured";
inline constexpr char kProvisioningPendingAdminApproval[] = "pending_admin_approval";
inline constexpr char kProvisioningAssignedDownloadingSnapshot[] = "assigned_downloading_snapshot";
inline constexpr char kProvisioningPaired[] = "paired";
inline constexpr char kProvisioningError[] = "error";

// The lifecycle state stored when none is given.
inline constexpr char kLifecycleStateActive[] = "active";

// The node's one provisioning row (id "local"). CredentialsToken is the node's bearer credential towards
// the cloud: it is never written to or read from JSON.
struct EdgeProvisioningState {
  std::string ID;
  std::string NodeDeviceID;
  std::string CloudURL;
  std::string RestaurantID;
  ProvisioningStatus Status;
  std::string CredentialsType;
  std::string DisplayName;
  std::int64_t DisplayNameVersion = 0;
  std::string LifecycleState;
  std::string CredentialsToken;
  bool BootstrapVerified = false;
  std::string LastError;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(EdgeProvisioningState, (ID, "id"), (NodeDeviceID, "node_device_id"),
                  (CloudURL, "cloud_url", kOmitEmpty), (RestaurantID, "restaurant_id", kOmitEmpty),
                  (Status, "status"), (CredentialsType, "credentials_type", kOmitEmpty),
                  (DisplayName, "display_name", kOmitEmpty), (DisplayNameVersion, "display_name_version"),
                  (LifecycleState, "lifecycle_state", kOmitEmpty), (BootstrapVerified, "bootstrap_verified"),
                  (LastError, "last_error", kOmitEmpty), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// The answer of the provisioning operations.
struct ProvisioningStatusView {
  std::string NodeDeviceID;
  std::string CloudURL;
  std::string RestaurantID;
  ProvisioningStatus Status;
  bool Paired = false;
  std::string LastError;
  std::string DisplayName;
  std::int64_t DisplayNameVersion = 0;
  std::string LifecycleState;
  bool Ready = false;
};
NORVA_JSON_RECORD(ProvisioningStatusView, (NodeDeviceID, "node_device_id"), (CloudURL, "cloud_url", kOmitEmpty),
                  (RestaurantID, "restaurant_id", kOmitEmpty), (Status, "status"), (Paired, "paired"),
                  (LastError, "last_error", kOmitEmpty), (DisplayName, "display_name", kOmitEmpty),
                  (DisplayNameVersion, "display_name_version", kOmitEmpty),
                  (LifecycleState, "lifecycle_state", kOmitEmpty), (Ready, "ready"));

// Whether this node is paired, and with what.
struct PairingStatus {
  bool Paired = false;
  std::optional<EdgeNodeIdentity> Identity;
  std::string NodeDeviceID;
  std::string RestaurantID;
};
NORVA_JSON_RECORD(PairingStatus, (Paired, "paired"), (Identity, "identity", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (RestaurantID, "restaurant_id", kOmitEmpty));

// What the cloud sends about this terminal on every exchange.
struct TerminalIdentity {
  std::string DisplayName;
  std::int64_t DisplayNameVersion = 0;
  std::string LifecycleState;
};
NORVA_JSON_RECORD(TerminalIdentity, (DisplayName, "display_name"), (DisplayNameVersion, "display_name_version"),
                  (LifecycleState, "lifecycle_state"));

// The sync fields passed with every master upsert of this area.
struct MasterRecordSyncMeta {
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;  // RFC 3339 text
  std::optional<std::string> CloudDeletedAt;  // RFC 3339 text
  std::string LastSyncedAt;                   // RFC 3339 text
};

}  // namespace norva::terminal
