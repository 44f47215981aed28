#pragma once
// The checkout routes: prechecks (issue, read, list, reprint, cancel), payment capture, the counter
// payment, the order's payment drafts and the operator's payment methods.

#include <memory>

#include "backend/payment/app/service.h"
#include "backend/pos/api/handler.h"
#include "backend/sales/checkout/app/service.h"
#include "backend/sales/checkout/precheck/service.h"

namespace norva::posapi {

struct CheckoutHandlerServices {
  std::shared_ptr<checkout::precheck::Service> Prechecks;
  std::shared_ptr<checkout::app::Service> Checks;
  std::shared_ptr<payment::app::Service> Payments;
};

// Sets the checkout operations of the handler over the services: prechecks, captures, drafts and payment
// methods; check reads, reprints, refunds, cancellations and the closed-order and financial lists;
// provider money (evidence, resolutions, confirmations, compensations, commissions) and the
// settlement report.
void MountCheckoutHandlers(Handler& handler, const CheckoutHandlerServices& services);

}  // namespace norva::posapi
