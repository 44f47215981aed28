#pragma once
// The menu slot of the composite repository: every operation of the menu store's list
// (menu/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the slot
// (slot.h).

#include <memory>

#include "backend/menu/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using menuRepository = menu::store::Operations;

class MenuSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/menu/store/operations.inc"

 protected:
  SlotStore<menuRepository> menu_{"menu"};

 private:
  friend Option WithMenuRepository(std::shared_ptr<menuRepository> store);
};

// Puts the store into the menu slot.
Option WithMenuRepository(std::shared_ptr<menuRepository> store);

}  // namespace norva::posstore
