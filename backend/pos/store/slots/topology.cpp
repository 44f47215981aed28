// The topology slot's forwarders, read off the topology store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(TopologySlot, topology_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/topology/store/operations.inc"

Option WithTopologyRepository(std::shared_ptr<topologyRepository> store) {
  return FillSlot(&TopologySlot::topology_, std::move(store));
}

}  // namespace norva::posstore
