#pragma once
// The provisioning worker: while a cloud URL is configured, one maintenance pass of the node's cloud
// provisioning per interval (POS_PROVISIONING_POLL_INTERVAL, default 3 s), the first one interval
// after start. Every failed pass, a cancellation included, marks the component "degraded" and is
// logged; the next pass runs on schedule.

#include <chrono>
#include <functional>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::telemetry {
class Runtime;
}  // namespace norva::telemetry

namespace norva::edgeruntime {

inline constexpr std::string_view kProvisioningComponent = "provisioning";
inline constexpr std::chrono::seconds kDefaultProvisioningPollInterval{3};

// Runs passes until the context ends. Health goes to the runtime under kProvisioningComponent (a null
// runtime records nothing).
void runProvisioningWorker(const Context& ctx, telemetry::Runtime* runtime, std::chrono::nanoseconds interval,
                           const std::function<Status(const Context&)>& pass);

}  // namespace norva::edgeruntime
