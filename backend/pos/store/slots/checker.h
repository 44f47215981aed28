#pragma once
// The checker slot of the composite repository: every operation of the ticket checker store's list
// (ticket/checker/store/operations.inc) but the store-only ones, forwarded unchanged to the store
// in the slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/ticket/checker/store/operations.h"

namespace norva::posstore {

using checkerRepository = checker::store::Operations;

class CheckerSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/ticket/checker/store/operations.inc"

 protected:
  SlotStore<checkerRepository> checker_{"checker"};

 private:
  friend Option WithCheckerRepository(std::shared_ptr<checkerRepository> store);
};

// Puts the store into the checker slot.
Option WithCheckerRepository(std::shared_ptr<checkerRepository> store);

}  // namespace norva::posstore
