// The pricing slot's forwarders, read off the pricing store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(PricingSlot, pricing_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/pricing/store/operations.inc"

Option WithPricingRepository(std::shared_ptr<pricingRepository> store) {
  return FillSlot(&PricingSlot::pricing_, std::move(store));
}

}  // namespace norva::posstore
