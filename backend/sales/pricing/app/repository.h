#pragma once
// What the pricing service reads, narrowed to its own calls. The composite repository implements it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commandkit/repositories.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/sales/checkout/domain/precheck.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::pricing::app {

class Repository : public virtual shared::OperatorRepository, public virtual shared::OutboxSet {
 public:
  // The pricing store.
  virtual Result<std::vector<OrderDiscount>> ListOrderDiscounts(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<OrderSurcharge>> ListOrderSurcharges(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<PricingPolicy>> ListActivePricingPolicies(const Context& ctx,
                                                                       std::string_view restaurant_id) = 0;
  virtual Result<std::map<std::string, TaxProfile>> ListTaxProfilesByIDs(const Context& ctx,
                                                                         const std::vector<std::string>& profile_ids) = 0;
  virtual Result<std::map<std::string, std::vector<TaxRule>>> ListTaxRulesByProfileIDs(
      const Context& ctx, const std::vector<std::string>& profile_ids) = 0;

  // The order store: an order (kErrNotFound when none) and all of its lines with their modifiers.
  virtual Result<order::Order> GetOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<order::OrderLine>> ListOrderLines(const Context& ctx, std::string_view order_id) = 0;

  // kErrNotFound when no restaurant has the id.
  virtual Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;

  // Discounts and surcharges: the pricing store's policy read and the rows the commands write, the
  // target line of a line discount, and the order's active precheck (kErrNotFound when none).
  virtual Result<PricingPolicy> GetPricingPolicy(const Context& ctx, std::string_view policy_id) = 0;
  virtual Status CreateOrderDiscount(const Context& ctx, const OrderDiscount& discount) = 0;
  virtual Result<OrderDiscount> GetOrderDiscount(const Context& ctx, std::string_view discount_id) = 0;
  virtual Status DeleteOrderDiscount(const Context& ctx, std::string_view discount_id) = 0;
  virtual Status CreateOrderSurcharge(const Context& ctx, const OrderSurcharge& surcharge) = 0;
  virtual Result<order::OrderLine> GetOrderLine(const Context& ctx, std::string_view line_id) = 0;
  virtual Result<checkout::Precheck> GetActivePrecheckByOrder(const Context& ctx, std::string_view order_id) = 0;
};

}  // namespace norva::pricing::app
