#pragma once
// The modifier slot of the composite repository: every operation of the modifier store's list
// (modifier/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/modifier/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using modifierRepository = modifier::store::Operations;

class ModifierSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/modifier/store/operations.inc"

 protected:
  SlotStore<modifierRepository> modifier_{"modifier"};

 private:
  friend Option WithModifierRepository(std::shared_ptr<modifierRepository> store);
};

// Puts the store into the modifier slot.
Option WithModifierRepository(std::shared_ptr<modifierRepository> store);

}  // namespace norva::posstore
