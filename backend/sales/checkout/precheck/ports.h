#pragma once
// The precheck service's ports to other subsystems and its repository. The composition attaches the
// ports; an optional one left empty is skipped as the operations say.

#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/app/manager_pin.h"
#include "backend/menu/domain/menu.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/repositories.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/sales/checkout/domain/precheck.h"
#include "backend/sales/order/domain/order.h"
#include "backend/staff/domain/manager_override_audit.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/pricing/types.h"

namespace norva::checkout::precheck {

// Prices a stored order (the pricing service).
class PricingCalculator {
 public:
  virtual ~PricingCalculator() = default;
  virtual Result<pricing::CalculationResult> CalculateOrderPricing(const Context& ctx, std::string_view order_id) = 0;
};

// A precheck print, routed by the section of the order's table (none without one).
struct PrecheckPrintInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string PrecheckID;
  std::string SectionID;
  Time Now{};
};
struct PrecheckReprintPrintInput {
  std::string RestaurantID;
  std::string PrecheckID;
  std::string SectionID;
  std::string CommandID;
  Time Now{};
};

// Queues prints inside the caller's transaction (the printing service).
class PrintEnqueuer {
 public:
  virtual ~PrintEnqueuer() = default;
  virtual Status EnqueueKitchenServiceForOrder(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view order_id, Time now) = 0;
  virtual Status EnqueuePrecheck(const Context& ctx, const PrecheckPrintInput& in) = 0;
  virtual Status EnqueuePrecheckReprint(const Context& ctx, const PrecheckReprintPrintInput& in) = 0;
};

// Told of a precheck change of a hand-entered delivery or pickup sale (the delivery projection).
class ManualOrderProjectionSink {
 public:
  virtual ~ManualOrderProjectionSink() = default;
  virtual Status RecordManualPrecheckChange(const Context& ctx, std::string_view order_id,
                                            const shared::CommandMeta& meta, Time at) = 0;
};

// What the precheck service reads and writes; the composite repository implements it.
class Repository : public virtual shared::OutboxSet,
                   public virtual shared::OperatorRepository,
                   public virtual auth::app::ManagerPinReader {
 public:
  // Prechecks (the checkout store).
  virtual Status CreatePrecheck(const Context& ctx, Precheck& precheck) = 0;
  virtual Status CreatePrecheckBreakdown(const Context& ctx, std::string_view precheck_id,
                                         const pricing::CalculationResult& result) = 0;
  virtual Result<Precheck> GetPrecheck(const Context& ctx, std::string_view precheck_id) = 0;
  virtual Result<Precheck> GetActivePrecheckByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<Precheck>> ListPrechecksByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Status UpdatePrecheckLifecycle(const Context& ctx, const Precheck& precheck) = 0;
  // Orders.
  virtual Result<order::Order> GetOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<order::OrderLine>> ListOrderLines(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::vector<order::OrderGuest>> ListOrderGuests(const Context& ctx, std::string_view order_id) = 0;
  virtual Status UpdateOrderLocked(const Context& ctx, const order::Order& order) = 0;
  virtual Status UpdateOrderOpen(const Context& ctx, const order::Order& order) = 0;
  // Menu, site and staff.
  virtual Result<menu::MenuItem> GetMenuItem(const Context& ctx, std::string_view menu_item_id) = 0;
  virtual Result<topology::Table> GetTable(const Context& ctx, std::string_view id) = 0;
  virtual Result<reference::POSBehaviorSettings> GetPOSBehaviorSettings(const Context& ctx,
                                                                        std::string_view restaurant_id) = 0;
  virtual Status CreateManagerOverrideAudit(const Context& ctx, const staff::ManagerOverrideAudit& audit) = 0;
};

// Every active line of an order must still be sellable: its menu item active and "available" (a
// stored NULL status reads as available); else "sale unavailable: order line <id> is excluded from
// current menu". Read errors, a missing menu item included, are returned.
Status EnsureLinesSellable(const Context& ctx, Repository& repo, const std::vector<order::OrderLine>& lines);

}  // namespace norva::checkout::precheck
