// The auth slot's forwarders, read off the auth store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(AuthSlot, auth_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/auth/store/operations.inc"

Option WithAuthRepository(std::shared_ptr<authRepository> store) {
  return FillSlot(&AuthSlot::auth_, std::move(store));
}

}  // namespace norva::posstore
