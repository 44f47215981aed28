// The checker slot's forwarders, read off the ticket checker store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(CheckerSlot, checker_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/ticket/checker/store/operations.inc"

Option WithCheckerRepository(std::shared_ptr<checkerRepository> store) {
  return FillSlot(&CheckerSlot::checker_, std::move(store));
}

}  // namespace norva::posstore
