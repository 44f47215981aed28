#pragma once
// The print slot of the composite repository: every operation of the print store's list
// (printing/store/operations.inc), forwarded unchanged to the store in the slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/printing/store/operations.h"

namespace norva::posstore {

using printRepository = printing::store::Operations;

class PrintSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/printing/store/operations.inc"

 protected:
  SlotStore<printRepository> print_{"print"};

 private:
  friend Option WithPrintRepository(std::shared_ptr<printRepository> store);
};

// Puts the store into the print slot.
Option WithPrintRepository(std::shared_ptr<printRepository> store);

}  // namespace norva::posstore
