#pragma once
// The reference slot of the composite repository: every operation of the reference store's list
// (reference/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/reference/store/operations.h"

namespace norva::posstore {

using referenceRepository = reference::store::Operations;

class ReferenceSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/reference/store/operations.inc"

 protected:
  SlotStore<referenceRepository> reference_{"reference"};

 private:
  friend Option WithReferenceRepository(std::shared_ptr<referenceRepository> store);
};

// Puts the store into the reference slot.
Option WithReferenceRepository(std::shared_ptr<referenceRepository> store);

}  // namespace norva::posstore
