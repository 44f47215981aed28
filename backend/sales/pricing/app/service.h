#pragma once
// The pricing service: prices any stored order from what is stored for it (CalculateOrderPricing,
// the one way a stored order becomes a pricing result), and the two operator reads of an order's
// pricing and of the restaurant's active pricing policies. Changes of delivery and pickup orders'
// prices are projected for the cloud through two ports, attached once the delivery projections exist.

#include <memory>
#include <string_view>
#include <vector>

#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/sales/order/domain/order.h"
#include "backend/sales/pricing/app/adjustment_commands.h"
#include "backend/sales/pricing/app/repository.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/pricing/types.h"

namespace norva::pricing::app {

// Projects a manual price change of a delivery or pickup order of this node, in the caller's
// transaction.
class ManualOrderProjectionSink {
 public:
  virtual ~ManualOrderProjectionSink() = default;
  virtual Status RecordManualPricingChange(const Context& ctx, std::string_view order_id,
                                           const shared::CommandMeta& meta, Time at) = 0;
};

// Projects the repricing of an order a delivery integration created, in the caller's transaction.
class SystemPricingProjectionSink {
 public:
  virtual ~SystemPricingProjectionSink() = default;
  virtual Status RecordSystemPricing(const Context& ctx, std::string_view order_id, Time at) = 0;
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // Attach a port; done once at start-up, before the service is called. Until a sink is attached the
  // price changes that need it are refused.
  Service& WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink);
  Service& WithSystemPricingProjectionSink(std::shared_ptr<SystemPricingProjectionSink> sink);

  // The pricing of the stored order: its active lines, its order-level discounts and the discounts
  // of its active lines, its surcharges and named fees, the taxes frozen on it (the live tax master
  // data when it froze none), and for an integration order the provider's commission extracted from
  // the included prices. Joins the transaction the context carries; writes nothing, checks no
  // session. kErrNotFound for an unknown order.
  Result<CalculationResult> CalculateOrderPricing(const Context& ctx, std::string_view order_id);

  // The pricing of an order of the operator's restaurant ("pos.pricing.view").
  Result<CalculationResult> GetOrderPricingAsOperator(const Context& ctx, std::string_view order_id,
                                                      const shared::CommandMeta& meta);
  // The active pricing policies of the operator's restaurant, manual ones included, by application
  // index, then id ("pos.pricing.view").
  Result<std::vector<PricingPolicy>> ListActivePricingPoliciesAsOperator(const Context& ctx,
                                                                         const shared::CommandMeta& meta);

  // Discounts and surcharges of an open order of the command's device without an active precheck,
  // not a settlement order; each is re-priced in its transaction before it is kept, writes its event
  // ("OrderDiscountApplied", "OrderDiscountRemoved", "OrderSurchargeApplied") and, for a delivery or
  // pickup order, refreshes the delivery projection (refused while no sink is attached). Permissions
  // "pos.pricing.discount.apply", "pos.pricing.discount.remove", "pos.pricing.surcharge.apply", and
  // the policy's own required permission.
  Result<OrderDiscount> AddDiscount(const Context& ctx, AddDiscountCommand cmd);
  Result<CalculationResult> RemoveDiscount(const Context& ctx, RemoveDiscountCommand cmd);
  Result<OrderSurcharge> AddSurcharge(const Context& ctx, AddSurchargeCommand cmd);

 private:
  Result<CalculationResult> calculate(const Context& ctx, const order::Order& order);
  // Discounts and surcharges: the order whose price may change, the policy a command works from,
  // the application-index check and the delivery projection of a changed order.
  Result<order::Order> ensurePricingEditableOrder(const Context& ctx, std::string_view order_id,
                                                  std::string_view device_id);
  Result<PricingPolicy> namedPolicy(const Context& ctx, std::string_view policy_id, const order::Order& order,
                                    std::string_view kind, const std::optional<shared::OperatorContext>& op);
  Status ensureApplicationIndexFree(const Context& ctx, std::string_view order_id, std::string_view line_id,
                                    std::int64_t index);
  Status refreshDeliveryProjection(const Context& ctx, const order::Order& order, Time at,
                                   const shared::CommandMeta& meta);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
  std::shared_ptr<ManualOrderProjectionSink> manual_order_projection_;
  std::shared_ptr<SystemPricingProjectionSink> system_pricing_projection_;
};

// sessions: the policy of the operator-session check of every operator operation.
std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::pricing::app
