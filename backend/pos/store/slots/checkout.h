#pragma once
// The checkout slot of the composite repository: every operation of the checkout store's list
// (sales/checkout/store/operations.inc) but the store-only ones, forwarded unchanged to the store
// in the slot (slot.h).
//
// Start-up always fills this slot; should it be empty all the same, its operations answer "checkout
// repository is not configured" like any other slot's rather than reach a store that is not there.

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/sales/checkout/store/operations.h"

namespace norva::posstore {

using checkoutRepository = checkout::store::Operations;

class CheckoutSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/checkout/store/operations.inc"

 protected:
  SlotStore<checkoutRepository> checkout_{"checkout"};

 private:
  friend Option WithCheckoutRepository(std::shared_ptr<checkoutRepository> store);
};

// Puts the store into the checkout slot.
Option WithCheckoutRepository(std::shared_ptr<checkoutRepository> store);

}  // namespace norva::posstore
