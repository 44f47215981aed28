#pragma once
// The order slot of the composite repository: every operation of the order store's list
// (sales/order/store/operations.inc) but the store-only ones, forwarded unchanged to the store in
// the slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/sales/order/store/operations.h"

namespace norva::posstore {

using orderRepository = order::store::Operations;

class OrderSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/order/store/operations.inc"

 protected:
  SlotStore<orderRepository> order_{"order"};

 private:
  friend Option WithOrderRepository(std::shared_ptr<orderRepository> store);
};

// Puts the store into the order slot.
Option WithOrderRepository(std::shared_ptr<orderRepository> store);

}  // namespace norva::posstore
