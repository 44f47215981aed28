#pragma once
// The topology slot of the composite repository: every operation of the topology store's list
// (topology/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/topology/store/operations.h"

namespace norva::posstore {

using topologyRepository = topology::store::Operations;

class TopologySlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/topology/store/operations.inc"

 protected:
  SlotStore<topologyRepository> topology_{"topology"};

 private:
  friend Option WithTopologyRepository(std::shared_ptr<topologyRepository> store);
};

// Puts the store into the topology slot.
Option WithTopologyRepository(std::shared_ptr<topologyRepository> store);

}  // namespace norva::posstore
