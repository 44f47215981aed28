// The kitchen slot's forwarders, read off the kitchen store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(KitchenSlot, kitchen_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/kitchen/store/operations.inc"

Option WithKitchenRepository(std::shared_ptr<kitchenRepository> store) {
  return FillSlot(&KitchenSlot::kitchen_, std::move(store));
}

}  // namespace norva::posstore
