#pragma once
// The "manual-current-checkpoint" worker: a batch of 25 current checkpoints of manual delivery orders
// at once, then one every 5 seconds until the context ends. A batch that reports an error other than
// cancellation is logged at WARN and the component is "degraded" for that tick, else "healthy".

#include <chrono>
#include <string_view>

#include "backend/delivery/app/checkpoints.h"
#include "common/platform/base/context.h"

namespace norva::telemetry {
class Runtime;
}  // namespace norva::telemetry

namespace norva::edgeruntime {

inline constexpr std::string_view kManualCheckpointComponent = "manual-current-checkpoint";
inline constexpr std::chrono::seconds kManualCheckpointInterval{5};
inline constexpr int kManualCheckpointBatch = 25;

// One batch; true when it reported no error (or ended by cancellation).
bool runManualCheckpointPass(const Context& ctx, delivery::app::ManualCurrentCheckpointReconciler& reconciler);

// Runs batches until the context ends; health goes to the runtime (a null runtime records nothing).
void runManualCheckpointWorker(const Context& ctx, telemetry::Runtime* runtime, std::chrono::nanoseconds interval,
                               delivery::app::ManualCurrentCheckpointReconciler& reconciler);

}  // namespace norva::edgeruntime
