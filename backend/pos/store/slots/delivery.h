#pragma once
// The delivery slot of the composite repository: every operation of the delivery store's list
// (delivery/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/delivery/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using deliveryRepository = delivery::store::Operations;

class DeliverySlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/delivery/store/operations.inc"

 protected:
  SlotStore<deliveryRepository> delivery_{"delivery"};

 private:
  friend Option WithDeliveryRepository(std::shared_ptr<deliveryRepository> store);
};

// Puts the store into the delivery slot.
Option WithDeliveryRepository(std::shared_ptr<deliveryRepository> store);

}  // namespace norva::posstore
