#pragma once
// The order service's ports to other subsystems, each one operation. The composition and the runtime
// attach them; a port whose subsystem is not built stays empty, and the operations that need it
// refuse instead of skipping its work.

#include <string>
#include <string_view>

#include "backend/platform/commandmeta/command_meta.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::order::app {

// A kitchen-service print job for one kitchen ticket, routed by the section; a zero Now means the
// current time.
struct KitchenPrintInput {
  std::string RestaurantID;
  std::string KitchenTicketID;
  std::string SectionID;
  Time Now{};
};

// Queues kitchen print jobs in the caller's transaction (the printing service).
class KitchenPrinter {
 public:
  virtual ~KitchenPrinter() = default;
  virtual Status EnqueueKitchenService(const Context& ctx, const KitchenPrintInput& input) = 0;
};

// One guest profile as an order guest takes it: the directory's own id, and its display label
// (empty when the profile has no name).
struct GuestProfileSnapshot {
  std::string ProfileID;
  std::string DisplayLabel;
};

// Looks guest profiles up for order guests (the runtime's resolver over the guests plugin): not
// found for an unknown or deleted profile, guests unavailable or guests cloud unavailable when the
// directory cannot answer.
class GuestProfileResolver {
 public:
  virtual ~GuestProfileResolver() = default;
  virtual Result<GuestProfileSnapshot> ResolveGuestForOrder(const Context& ctx, std::string_view profile_id) = 0;
};

// Projects a manual change of a delivery or pickup order of this node for the cloud, in the caller's
// transaction (the delivery projection sink).
class ManualOrderProjectionSink {
 public:
  virtual ~ManualOrderProjectionSink() = default;
  virtual Status RecordManualChange(const Context& ctx, const Order& order, Time at,
                                    const shared::CommandMeta& meta) = 0;
};

}  // namespace norva::order::app
