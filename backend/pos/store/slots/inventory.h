#pragma once
// The inventory slot of the composite repository: every operation of the inventory store's list
// (inventory/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/inventory/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using inventoryRepository = inventory::store::Operations;

class InventorySlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/inventory/store/operations.inc"

 protected:
  SlotStore<inventoryRepository> inventory_{"inventory"};

 private:
  friend Option WithInventoryRepository(std::shared_ptr<inventoryRepository> store);
};

// Puts the store into the inventory slot.
Option WithInventoryRepository(std::shared_ptr<inventoryRepository> store);

}  // namespace norva::posstore
