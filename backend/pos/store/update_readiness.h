#pragma once
// Whether the main database is at a quiet point for an update: no open cash session, no open or locked
// order, nothing unsent to the cloud, no print work in progress. Read in one statement.

#include <cstdint>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::posstore {

struct UpdateReadiness {
  bool Ready = false;
  std::int64_t OpenCashSessions = 0;
  std::int64_t OpenOrders = 0;
  std::int64_t UnsentOutbox = 0;
  std::int64_t PendingPrintJobs = 0;
  std::int64_t PendingPrintTargets = 0;
};
NORVA_JSON_RECORD(UpdateReadiness, (Ready, "ready"), (OpenCashSessions, "open_cash_sessions"), (OpenOrders, "open_orders"),
                  (UnsentOutbox, "unsent_outbox"), (PendingPrintJobs, "pending_print_jobs"),
                  (PendingPrintTargets, "pending_print_targets"));

// The five counts from one consistent read; "Ready" only when they were read and all are 0. Reads only.
Result<UpdateReadiness> InspectUpdateReadiness(const Context& ctx, sqldb::Runner& db);

}  // namespace norva::posstore
