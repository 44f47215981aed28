// The menu slot's forwarders, read off the menu store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(MenuSlot, menu_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/menu/store/operations.inc"

Option WithMenuRepository(std::shared_ptr<menuRepository> store) {
  return FillSlot(&MenuSlot::menu_, std::move(store));
}

}  // namespace norva::posstore
