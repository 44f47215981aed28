/*
 * Builds the three built-in payment methods afresh on each call; only cash affects the cash
 * drawer, and none requires a provider.
 */
#include "backend/payment/domain/payment.h"

namespace norva::payment {

std::vector<PaymentMethodRef> BuiltinPaymentMethods() {
  return {PaymentMethodRef{.Code = kKindCash, .Kind = kKindCash, .Enabled = true, .AffectsCashDrawer = true},
          PaymentMethodRef{.Code = kKindCard, .Kind = kKindCard, .Enabled = true},
          PaymentMethodRef{.Code = kKindOther, .Kind = kKindOther, .Enabled = true}};
}

}  // namespace norva::payment
