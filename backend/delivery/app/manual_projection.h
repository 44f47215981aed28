#pragma once
// The cloud's view of manual delivery and pickup orders: every committed state of such an order is one
// outbox event of aggregate "DeliveryOrder" (keyed by the edge order id) carrying a complete priced
// snapshot. The opening is "DeliveryManualOpened" at revision 1; each later change is
// "DeliveryManualChanged" with the next revision and the one before it, counted in
// "delivery_manual_projection_state". A change of an order closed by transferring all its guests, or
// already checkpointed, also queues its current checkpoint.
//
// One sink serves the delivery, order, pricing, checkout and precheck services. It holds no state and
// never opens a transaction: it runs inside the caller's, so the event and the revision commit or roll
// back with the caller's change. Integration (provider) orders are skipped or refused here.

#include <memory>
#include <vector>

#include "backend/delivery/app/ports.h"
#include "backend/delivery/app/repository.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/sales/checkout/app/ports.h"
#include "backend/sales/checkout/precheck/ports.h"
#include "backend/sales/order/app/ports.h"
#include "backend/sales/pricing/app/service.h"

namespace norva::delivery::app {

inline constexpr char kEventManualOpened[] = "DeliveryManualOpened";
inline constexpr char kEventManualChanged[] = "DeliveryManualChanged";
inline constexpr char kAggregateDeliveryOrder[] = "DeliveryOrder";

// A settlement child of a manual order, priced.
struct manualSettlementChild {
  order::Order Order;
  pricing::CalculationResult Pricing;
};

class DeliveryManualProjectionSink final : public ManualOrderProjectionSink,
                                           public order::app::ManualOrderProjectionSink,
                                           public pricing::app::ManualOrderProjectionSink,
                                           public checkout::app::ManualOrderProjectionSink,
                                           public checkout::precheck::ManualOrderProjectionSink {
 public:
  // orders serves HydrateOrder, pricing CalculateOrderPricing.
  DeliveryManualProjectionSink(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
                               std::shared_ptr<const clock::Clock> clock, std::shared_ptr<OrderPort> orders,
                               std::shared_ptr<PricingPort> pricing)
      : repo_(std::move(repo)),
        ids_(std::move(ids)),
        clock_(std::move(clock)),
        orders_(std::move(orders)),
        pricing_(std::move(pricing)) {}

  // The delivery service's port.
  Status RecordManualOpen(const Context& ctx, const order::Order& order, const Fulfillment& fulfillment,
                          const shared::CommandMeta& meta, Time at) override;
  Status EnsureManualOpen(const Context& ctx, const order::Order& order, const Fulfillment& fulfillment,
                          Time at) override;
  Status RecordManualChange(const Context& ctx, const order::Order& order, const shared::CommandMeta& meta,
                            Time at) override;
  // The order service's port (its argument order).
  Status RecordManualChange(const Context& ctx, const order::Order& order, Time at,
                            const shared::CommandMeta& meta) override {
    return RecordManualChange(ctx, order, meta, at);
  }
  // The pricing service's port: the order read again, then a change.
  Status RecordManualPricingChange(const Context& ctx, std::string_view order_id, const shared::CommandMeta& meta,
                                   Time at) override;
  // The checkout and precheck services' ports.
  Status RecordManualFinancialClose(const Context& ctx, std::string_view order_id, const shared::CommandMeta& meta,
                                    Time at) override;
  Status RecordManualChildFinancialClose(const Context& ctx, std::string_view child_order_id,
                                         const shared::CommandMeta& meta, Time at) override;
  Status RecordManualPrecheckChange(const Context& ctx, std::string_view order_id, const shared::CommandMeta& meta,
                                    Time at) override;

  // The order with its totals replaced by its pricing result's, and that result; the checkpoints use
  // it too. The caller's order is not changed.
  Result<std::pair<order::Order, pricing::CalculationResult>> withPricing(const Context& ctx,
                                                                          const order::Order& order);
  // The order's guest-settlement children, each checked to belong to it and priced.
  Result<std::vector<manualSettlementChild>> settlementChildren(const Context& ctx, const order::Order& order);

 private:
  Status requireManualOpen(const Context& ctx, const order::Order& order, const Fulfillment& fulfillment);
  Status recordManualSaleChange(const Context& ctx, std::string_view order_id, const shared::CommandMeta& meta,
                                Time at);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<OrderPort> orders_;
  std::shared_ptr<PricingPort> pricing_;
};

}  // namespace norva::delivery::app
