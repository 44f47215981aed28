// The cash slot's forwarders, read off the cash store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(CashSlot, cash_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/cash/store/operations.inc"

Option WithCashRepository(std::shared_ptr<cashRepository> store) {
  return FillSlot(&CashSlot::cash_, std::move(store));
}

}  // namespace norva::posstore
