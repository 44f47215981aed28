#pragma once
// What the payment service reads and writes, narrowed to its own calls: the outbox, the operator
// reads and four operations of the payment store. The composite repository implements it.

#include <string_view>
#include <vector>

#include "backend/payment/domain/payment.h"
#include "backend/commandkit/repositories.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::payment::app {

class Repository : public virtual shared::OutboxSet, public virtual shared::OperatorRepository {
 public:
  virtual Status CreatePayment(const Context& ctx, Payment& payment) = 0;
  virtual Status CreatePaymentAttempt(const Context& ctx, const PaymentAttempt& attempt) = 0;
  virtual Result<PaymentMethodRef> GetPaymentMethodByCode(const Context& ctx, std::string_view restaurant_id,
                                                          std::string_view code) = 0;
  virtual Result<std::vector<PaymentMethodRef>> ListPaymentMethods(const Context& ctx,
                                                                   std::string_view restaurant_id) = 0;
};

}  // namespace norva::payment::app
