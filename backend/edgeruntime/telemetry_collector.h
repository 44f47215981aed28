#pragma once
// The telemetry collector: a background task of the runtime that, at its interval, reads the outbox
// depth and age from the outbox store and the print-queue depth from the database, and sets the
// matching gauges.

#include <chrono>
#include <functional>
#include <memory>

#include "backend/outbox/outbox.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::telemetry {
class Runtime;
}

namespace norva::edgeruntime {

inline constexpr std::chrono::seconds kDefaultTelemetryCollectorInterval{15};

// The edge-to-cloud queue summary of the outbox store (GetSyncStatus of the composite repository).
// Only rows bound for the cloud count: local-only and cloud-to-edge rows stay "pending" for good and
// would make the depth grow without end.
using syncStatusReader = std::function<Result<exchange::SyncStatus>(const Context&)>;
// The age in seconds of the oldest of those rows waiting or in progress, by the database's own clock
// (OldestWaitingOutboxAgeSeconds of the composite repository).
using outboxAgeReader = std::function<Result<double>(const Context&)>;

// One pass: the outbox depth (pending and processing edge-to-cloud rows) and the age of the oldest of
// them, then the print queue. The first failure is returned and the gauges of the failed read and of
// the reads after it keep their values.
Status collectEdgeTelemetry(const Context& ctx, sqldb::Db& db, const syncStatusReader& sync_status,
                            const outboxAgeReader& outbox_age, telemetry::Runtime* runtime);

// Runs collectEdgeTelemetry at once and then at every interval (15 s when not positive) until the
// context ends, as the component "telemetry-collector": "healthy" after a good pass, "degraded" and
// a WARN record after a failed one, unchanged after a pass cut short by the context, "stopping" at
// the end.
void runEdgeTelemetryCollector(const Context& ctx, std::shared_ptr<sqldb::Db> db, syncStatusReader sync_status,
                               outboxAgeReader outbox_age, telemetry::Runtime* runtime,
                               std::chrono::nanoseconds interval);

}  // namespace norva::edgeruntime
