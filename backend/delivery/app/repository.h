#pragma once
// What the delivery service reads and writes: the delivery store's operations, the outbox, the
// operator-session reads, and the restaurant, order and delivery-settings reads of their stores. The
// composite repository implements it.

#include <string_view>
#include <vector>

#include "backend/commandkit/repositories.h"
#include "backend/delivery/store/operations.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/sales/order/domain/order.h"
#include "backend/sales/pricing/domain/delivery_settings.h"
#include "backend/staff/domain/shift.h"
#include "backend/staff/domain/staff.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::delivery::app {

class Repository : public virtual delivery::store::Operations,
                   public virtual shared::OutboxSet,
                   public virtual shared::OperatorRepository {
 public:
  // kErrNotFound for a missing row.
  virtual Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<order::Order> GetOrder(const Context& ctx, std::string_view order_id) = 0;
  // The restaurant's delivery settings; revision 0 when nothing was published.
  virtual Result<pricing::domain::RestaurantDeliverySettings> GetRestaurantDeliverySettings(
      const Context& ctx, std::string_view restaurant_id) = 0;
  // The node's provisioning row; kErrNotFound before provisioning.
  virtual Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) = 0;
  // The restaurant's employees in creation order (the manager-PIN search).
  virtual Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                         std::string_view restaurant_id) = 0;
  // The employee's open shift in the restaurant; kErrNotFound without one (manual orders).
  virtual Result<staff::Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view employee_id) = 0;
  // Whether the order was created by an integration (the manual-order projections skip those).
  virtual Result<bool> IsSystemDeliveryOrder(const Context& ctx, std::string_view order_id) = 0;
  // The guest-settlement children of a source order, in the order store's order.
  virtual Result<std::vector<std::string>> ListSettlementChildOrderIDs(const Context& ctx,
                                                                       std::string_view source_order_id) = 0;
};

}  // namespace norva::delivery::app
