// The terminal slot's forwarders, read off the terminal store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(TerminalSlot, terminal_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/terminal/store/operations.inc"

Option WithTerminalRepository(std::shared_ptr<terminalRepository> store) {
  return FillSlot(&TerminalSlot::terminal_, std::move(store));
}

}  // namespace norva::posstore
