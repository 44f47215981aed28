#pragma once
// The executor of the cloud's "delivery.payment_fact" commands: a provider's payment, refund or void
// is journalled once, checked against the cloud's observation, handed to the checkout as an external
// settlement or compensation (parked for reconciliation when the edge already knows the order cannot
// take it), and answered with a result document and, when the checkout applied it, a projection
// revision of the order's financial state; all in one transaction. Waiting facts are retried on every
// exchange.

#include <cstdint>
#include <memory>
#include <string_view>

#include "backend/delivery/app/ports.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"
#include "backend/sales/checkout/app/external_money.h"

namespace norva::delivery::app {

// The checkout as the executor hands it provider facts, inside the executor's transaction.
class deliveryCheckout {
 public:
  virtual ~deliveryCheckout() = default;
  virtual Result<checkout::app::ExternalSettlementResult> RecordExternalSettlement(
      const Context& ctx, checkout::app::ExternalSettlementCommand cmd) = 0;
  virtual Result<checkout::app::ExternalSettlementResult> RecordExternalCompensation(
      const Context& ctx, const checkout::app::ExternalCompensationCommand& cmd) = 0;
};

// Whether the observed price is compatible with the local one: the same JSON value when the observed
// status is "accepted"; otherwise every member of every observed object present locally with a
// compatible value (numbers as floating-point values), arrays of the same length, other values equal.
bool financialPriceCompatible(std::string_view observed_status, std::string_view observed_price,
                              std::string_view local_price);

class DeliveryPaymentExecutor final {
 public:
  DeliveryPaymentExecutor(std::shared_ptr<tx::Manager> tx, std::shared_ptr<paymentFactInbox> inbox,
                          std::shared_ptr<deliveryCheckout> checkout, std::shared_ptr<const clock::Clock> clock,
                          std::shared_ptr<idgen::Generator> ids = std::make_shared<idgen::UUIDGenerator>())
      : tx_(std::move(tx)),
        inbox_(std::move(inbox)),
        checkout_(std::move(checkout)),
        clock_(std::move(clock)),
        ids_(std::move(ids)) {}

  // Runs one envelope and returns the command's current result. What the edge can judge of the fact
  // is a recorded "rejected" result; a malformed envelope, a projection of another assignment and
  // every store or checkout error but the evidence identity conflict roll everything back.
  Result<exchange::DeliveryResult> ExecutePaymentFact(const Context& ctx, std::string_view envelope,
                                                      std::string_view restaurant_id, std::string_view node_id,
                                                      std::int64_t assignment_generation);
  // The 50 oldest waiting payment facts of the assignment, in order. A command whose execution fails
  // is logged and passed over; only a failed listing fails the pass.
  Status RetryPendingPaymentFacts(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                  std::int64_t assignment_generation);

 private:
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<paymentFactInbox> inbox_;
  std::shared_ptr<deliveryCheckout> checkout_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<idgen::Generator> ids_;
};

}  // namespace norva::delivery::app
