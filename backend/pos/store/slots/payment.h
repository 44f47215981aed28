#pragma once
// The payment slot of the composite repository: every operation of the payment store's list
// (payment/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/payment/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using paymentRepository = payment::store::Operations;

class PaymentSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/payment/store/operations.inc"

 protected:
  SlotStore<paymentRepository> payment_{"payment"};

 private:
  friend Option WithPaymentRepository(std::shared_ptr<paymentRepository> store);
};

// Puts the store into the payment slot.
Option WithPaymentRepository(std::shared_ptr<paymentRepository> store);

}  // namespace norva::posstore
