#pragma once
// The delivery scheduler: one pass per interval (POS_DELIVERY_SCHEDULER_INTERVAL, default 30 s), the
// first one interval after start. A pass releases the due fulfilments to the kitchen and cancels
// those whose order was cancelled (at most 100), asks the cloud for order numbers when the current
// period runs low, and expires overdue intakes (at most 100), in this order. A failed step other than
// a cancellation is logged at WARN, the later steps still run, and the component is "degraded" for
// that tick, else "healthy".

#include <chrono>
#include <functional>
#include <string_view>

#include "backend/delivery/app/service.h"
#include "common/platform/base/context.h"

namespace norva::telemetry {
class Runtime;
}  // namespace norva::telemetry

namespace norva::edgeruntime {

inline constexpr std::string_view kDeliverySchedulerComponent = "delivery-scheduler";
inline constexpr std::chrono::seconds kDefaultDeliverySchedulerInterval{30};
inline constexpr int kDeliveryReleaseBatch = 100;
inline constexpr int kDeliveryExpiryBatch = 100;

// One pass of the scheduler's steps; true when every step succeeded (or ended by cancellation).
bool runDeliverySchedulerPass(const Context& ctx, delivery::app::Service& delivery);

// Runs passes until the context ends. Health goes to the runtime under kDeliverySchedulerComponent (a
// null runtime records nothing).
void runDeliveryScheduler(const Context& ctx, telemetry::Runtime* runtime, std::chrono::nanoseconds interval,
                          delivery::app::Service& delivery);

}  // namespace norva::edgeruntime
