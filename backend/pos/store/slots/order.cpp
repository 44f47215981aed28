// The order slot's forwarders, read off the order store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(OrderSlot, order_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/order/store/operations.inc"

Option WithOrderRepository(std::shared_ptr<orderRepository> store) {
  return FillSlot(&OrderSlot::order_, std::move(store));
}

}  // namespace norva::posstore
