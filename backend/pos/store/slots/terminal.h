#pragma once
// The terminal slot of the composite repository: every operation of the terminal store's list
// (terminal/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/terminal/store/operations.h"

namespace norva::posstore {

using terminalRepository = terminal::store::Operations;

class TerminalSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/terminal/store/operations.inc"

 protected:
  SlotStore<terminalRepository> terminal_{"terminal"};

 private:
  friend Option WithTerminalRepository(std::shared_ptr<terminalRepository> store);
};

// Puts the store into the terminal slot.
Option WithTerminalRepository(std::shared_ptr<terminalRepository> store);

}  // namespace norva::posstore
