#pragma once
// The kitchen slot of the composite repository: every operation of the kitchen store's list
// (kitchen/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/kitchen/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using kitchenRepository = kitchen::store::Operations;

class KitchenSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/kitchen/store/operations.inc"

 protected:
  SlotStore<kitchenRepository> kitchen_{"kitchen"};

 private:
  friend Option WithKitchenRepository(std::shared_ptr<kitchenRepository> store);
};

// Puts the store into the kitchen slot.
Option WithKitchenRepository(std::shared_ptr<kitchenRepository> store);

}  // namespace norva::posstore
