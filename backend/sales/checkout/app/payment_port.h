/*
 * Forwards checkout's payment calls to one shared payment service, handing arguments in and
 * results, errors included, back unchanged.
 */
#pragma once
// The payment service as the checkout's payment port.

#include <memory>
#include <string>
#include <string_view>

#include "backend/payment/app/service.h"
#include "backend/sales/checkout/app/ports.h"

namespace norva::checkout::app {

class PaymentServicePort final : public PaymentCapturer {
 public:
  // The pointer must not be null: capturing and both method lookups dereference it without a
  // check.
  explicit PaymentServicePort(std::shared_ptr<payment::app::Service> payments) : payments_(std::move(payments)) {}
  Result<payment::Payment> Capture(const Context& ctx, const payment::app::CaptureInput& in) override {
    return payments_->Capture(ctx, in);
  }
  Result<payment::PaymentMethodRef> ResolveMethod(const Context& ctx, std::string_view restaurant_id,
                                                  std::string_view code) override {
    return payments_->ResolveMethod(ctx, restaurant_id, code);
  }
  Result<payment::PaymentMethodRef> ResolveExternalMethod(const Context& ctx, std::string_view restaurant_id,
                                                          std::string_view code) override {
    return payments_->ResolveExternalMethod(ctx, restaurant_id, code);
  }
  // Calls a static function of the service class, so the answer never involves the instance held
  // in payments_.
  std::string RequiredPermission(std::string_view kind) override {
    return payment::app::Service::RequiredPermission(kind);
  }

 private:
  // Shared ownership keeps the service alive for as long as this port exists, even after other
  // holders release it.
  std::shared_ptr<payment::app::Service> payments_;
};

}  // namespace norva::checkout::app
