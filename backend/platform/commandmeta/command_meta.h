#pragma once
// The metadata every state-changing command carries (which command, from which node, client device
// and operator, by which road), its normalisation and checks, and the time text of stored timestamps.
// Domain records derive their commands from CommandMeta, so this package stays light: it depends on
// the platform basics only, never on a domain, a repository or the outbox. The names belong to the
// command pipeline's namespace.

#include <string>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::shared {

// CommandOrigin values.
inline constexpr char kOriginEdgeDevice[] = "edge_device";
inline constexpr char kOriginCloudSync[] = "cloud_sync";
inline constexpr char kOriginSystemSeed[] = "system_seed";

// Embedded in every write command: a command record derives from it, so these members sit at the top
// level of the command's JSON (a derived record lists them in its own field table).
struct CommandMeta {
  std::string CommandID;        // the idempotency key of the command
  std::string NodeDeviceID;     // this edge node's device id as the caller knows it
  std::string ClientDeviceID;   // the terminal that sent the command
  std::string DeviceID;         // the older name of NodeDeviceID; never in JSON
  std::string ActorEmployeeID;  // the employee on whose behalf it runs
  std::string SessionID;        // that employee's operator session
  std::string Origin;           // "edge_device" (also when empty), "cloud_sync" or "system_seed"
};
NORVA_JSON_RECORD(CommandMeta, (CommandID, "command_id", kOmitEmpty), (NodeDeviceID, "node_device_id", kOmitEmpty),
                  (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty));

// Reads the node device id this node is paired as; kErrNotFound while the node is not paired. The
// command pipeline's repositories answer it from the stored pairing identity (LocalIdentityReader).
class PairedNodeReader {
 public:
  virtual ~PairedNodeReader() = default;
  virtual Result<std::string> GetPairedNodeDeviceID(const Context& ctx) = 0;
};

// A blank NodeDeviceID takes DeviceID; NodeDeviceID and ClientDeviceID are trimmed and DeviceID is set
// to NodeDeviceID. The other members stay exactly as they came.
void NormalizeDeviceMeta(CommandMeta& meta);

// NodeDeviceID trimmed, or DeviceID trimmed when that is empty.
std::string EffectiveNodeDeviceID(const CommandMeta& meta);

// Refuses a command without a node device id or with an unknown origin, and an edge-device command
// (empty origin included) whose node device id is not this node's paired one. identity may be null
// (no comparison); a node that is not paired yet accepts any node device id.
Status ValidateWriteMeta(const Context& ctx, PairedNodeReader* identity, const CommandMeta& meta);

// The stored time text: UTC, RFC 3339, up to nine fractional digits with trailing zeros dropped (no
// fraction for a whole second), zone "Z".
std::string DBTime(Time t);

}  // namespace norva::shared
