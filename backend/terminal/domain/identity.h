/*
 * Holds the record of the node's pairing with a restaurant, together with its JSON names and the
 * fixed id and status texts.
 */
#pragma once
// This node's pairing identity: the one edge_node_identity row, id "local".

#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::terminal {

// The repository's read has this text written into its SQL, so changing the constant alone would
// make newly written rows unfindable.
inline constexpr char kEdgeNodeIdentityID[] = "local";
inline constexpr char kEdgeNodePaired[] = "paired";

struct EdgeNodeIdentity {
  std::string ID;  // always "local"
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::string Status;  // "paired"
  std::string PairingCodeHash;
  Time PairedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(EdgeNodeIdentity, (ID, "id"), (NodeDeviceID, "node_device_id"), (RestaurantID, "restaurant_id"),
                  (Status, "status"), (PairingCodeHash, "pairing_code_hash", kOmitEmpty), (PairedAt, "paired_at"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

}  // namespace norva::terminal
