// The inventory slot's forwarders, read off the inventory store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(InventorySlot, inventory_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/inventory/store/operations.inc"

Option WithInventoryRepository(std::shared_ptr<inventoryRepository> store) {
  return FillSlot(&InventorySlot::inventory_, std::move(store));
}

}  // namespace norva::posstore
