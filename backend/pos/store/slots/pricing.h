#pragma once
// The pricing slot of the composite repository: every operation of the pricing store's list
// (sales/pricing/store/operations.inc) but the store-only ones, forwarded unchanged to the store in
// the slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/sales/pricing/store/operations.h"

namespace norva::posstore {

using pricingRepository = pricing::store::Operations;

class PricingSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/pricing/store/operations.inc"

 protected:
  SlotStore<pricingRepository> pricing_{"pricing"};

 private:
  friend Option WithPricingRepository(std::shared_ptr<pricingRepository> store);
};

// Puts the store into the pricing slot.
Option WithPricingRepository(std::shared_ptr<pricingRepository> store);

}  // namespace norva::posstore
