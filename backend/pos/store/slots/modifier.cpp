// The modifier slot's forwarders, read off the modifier store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(ModifierSlot, modifier_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/modifier/store/operations.inc"

Option WithModifierRepository(std::shared_ptr<modifierRepository> store) {
  return FillSlot(&ModifierSlot::modifier_, std::move(store));
}

}  // namespace norva::posstore
