// The delivery slot's forwarders, read off the delivery store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(DeliverySlot, delivery_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/delivery/store/operations.inc"

Option WithDeliveryRepository(std::shared_ptr<deliveryRepository> store) {
  return FillSlot(&DeliverySlot::delivery_, std::move(store));
}

}  // namespace norva::posstore
