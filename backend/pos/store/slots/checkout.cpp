// The checkout slot's forwarders, read off the checkout store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(CheckoutSlot, checkout_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/checkout/store/operations.inc"

Option WithCheckoutRepository(std::shared_ptr<checkoutRepository> store) {
  return FillSlot(&CheckoutSlot::checkout_, std::move(store));
}

}  // namespace norva::posstore
