// The payment slot's forwarders, read off the payment store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(PaymentSlot, payment_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/payment/store/operations.inc"

Option WithPaymentRepository(std::shared_ptr<paymentRepository> store) {
  return FillSlot(&PaymentSlot::payment_, std::move(store));
}

}  // namespace norva::posstore
