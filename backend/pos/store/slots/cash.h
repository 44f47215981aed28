#pragma once
// The cash slot of the composite repository: every operation of the cash store's list
// (cash/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the slot
// (slot.h).

#include <memory>

#include "backend/cash/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using cashRepository = cash::store::Operations;

class CashSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/cash/store/operations.inc"

 protected:
  SlotStore<cashRepository> cash_{"cash"};

 private:
  friend Option WithCashRepository(std::shared_ptr<cashRepository> store);
};

// Puts the store into the cash slot.
Option WithCashRepository(std::shared_ptr<cashRepository> store);

}  // namespace norva::posstore
