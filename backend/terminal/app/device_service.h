#pragma once
// Local pairing: binds this edge node to one restaurant from a pairing code "NVPOS:<restaurant>:<node>".
// A pairing records the node identity (the one edge_node_identity row), makes sure the node has its
// own device row in that restaurant, opens the node's sync producer and journals the local-only
// "EdgeNodePaired" event, all in one transaction.
//
// Over the network a node that already has an identity is re-paired only by an operator whose role
// holds kRepairPermission; the node's own provisioning (an assignment by the cloud) pairs without one.

#include <memory>
#include <string>

#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "backend/terminal/app/repository.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::terminal::app {

// The permission an operator needs to re-pair a node that is already paired.
inline constexpr char kRepairPermission[] = "pos.sync.retry_failed";

struct PairEdgeNodeCommand {
  std::string PairingCode;
  std::string RestaurantID;
  std::string NodeDeviceID;
};
NORVA_JSON_RECORD(PairEdgeNodeCommand, (PairingCode, "pairing_code"), (RestaurantID, "restaurant_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty));

// The ids a pairing code resolves to.
struct PairingTarget {
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string PairingCode;  // trimmed
};

// Resolves the command's ids against its pairing code; the ids given in the command win. Refusals wrap
// kErrInvalidDomainOperation: a blank code, placeholder ids ("<" or ">"), or ids that stay blank.
Result<PairingTarget> ParsePairingPayload(const PairEdgeNodeCommand& cmd);

// The stored verifier of a pairing code: "pairing.hmac-sha256.v1:" and 64 lower-case hex digits.
std::string PairingCodeVerifier(const PairingTarget& target);

class DeviceService {
 public:
  // Use NewDeviceService.
  DeviceService(shared::ServiceDeps<DeviceRepository> deps, shared::SessionPolicy sessions);

  // Paired or not, and to what. No identity is no error.
  Result<PairingStatus> GetPairingStatus(const Context& ctx);

  // The node's own pairing (cloud provisioning): no operator, no session check.
  Result<EdgeNodeIdentity> PairEdgeNode(const Context& ctx, PairEdgeNodeCommand cmd);

  // A pairing asked for over the network. Re-pairing a node that has an identity for other ids needs
  // the operator session of requester with kRepairPermission; a node without identity pairs freely.
  Result<EdgeNodeIdentity> PairEdgeNodeFromNetwork(const Context& ctx, PairEdgeNodeCommand cmd,
                                                   const shared::CommandMeta& requester);

 private:
  Result<EdgeNodeIdentity> pair(const Context& ctx, const PairEdgeNodeCommand& cmd,
                                const shared::CommandMeta* requester);

  std::shared_ptr<DeviceRepository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
};

// sessions: the policy of the operator check of a re-pairing.
std::shared_ptr<DeviceService> NewDeviceService(shared::ServiceDeps<DeviceRepository> deps,
                                                shared::SessionPolicy sessions);

}  // namespace norva::terminal::app
