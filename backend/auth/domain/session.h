#pragma once
// Operator sessions: one employee logged in on one client device through this node.

#include <optional>
#include <string>

#include "backend/outbox/outbox.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::auth {

inline constexpr char kAuthSessionActive[] = "active";
inline constexpr char kAuthSessionRevoked[] = "revoked";

// The aggregate type of the session events; their aggregate id is the session id, a bearer credential
// (the outbox's name, since its writer masks that id).
using exchange::kAuthSessionAggregate;

// One auth_sessions row. The device_id column always equals NodeDeviceID and is not carried.
struct AuthSession {
  std::string ID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string ClientDeviceID;
  std::string EmployeeID;
  std::string Status;        // "active" or "revoked"
  std::string ProcessEpoch;  // the runtime session epoch of the process that created it; never in JSON
  Time StartedAt{};
  Time LastSeenAt{};
  std::optional<Time> ExpiresAt;
  std::optional<Time> RevokedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(AuthSession, (ID, "id"), (RestaurantID, "restaurant_id"), (NodeDeviceID, "node_device_id"),
                  (ClientDeviceID, "client_device_id"), (EmployeeID, "employee_id"), (Status, "status"),
                  (StartedAt, "started_at"), (LastSeenAt, "last_seen_at"), (ExpiresAt, "expires_at", kOmitEmpty),
                  (RevokedAt, "revoked_at", kOmitEmpty), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

}  // namespace norva::auth
