// The print slot's forwarders, read off the print store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(PrintSlot, print_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/printing/store/operations.inc"

Option WithPrintRepository(std::shared_ptr<printRepository> store) {
  return FillSlot(&PrintSlot::print_, std::move(store));
}

}  // namespace norva::posstore
