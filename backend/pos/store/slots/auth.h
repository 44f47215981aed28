#pragma once
// The auth slot of the composite repository: every operation of the auth store's list
// (auth/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the slot
// (slot.h).

#include <memory>

#include "backend/auth/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using authRepository = auth::store::Operations;

class AuthSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/auth/store/operations.inc"

 protected:
  SlotStore<authRepository> auth_{"auth"};

 private:
  friend Option WithAuthRepository(std::shared_ptr<authRepository> store);
};

// Puts the store into the auth slot.
Option WithAuthRepository(std::shared_ptr<authRepository> store);

}  // namespace norva::posstore
