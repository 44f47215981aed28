#pragma once
// Whether the main database is at a quiet point for an update: no open cash session, no open or locked
// order, nothing unsent to the cloud, no print work in progress. Read in one statement; the database
// tool reports it and the legacy transition refuses to run without it.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::updatereadiness {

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

// One count of the quiet point: the statement that gives it and the member it fills.
struct QuietPointCount {
  std::string_view Statement;
  std::int64_t UpdateReadiness::*Member;
};

// The five counts: open orders, open cash sessions, unsent outbox rows (the outbox store's statement),
// print jobs and print targets in progress.
std::span<const QuietPointCount> QuietPointCounts();

// The five counts from one consistent read; "Ready" only when they were read and all are 0. Reads only.
Result<UpdateReadiness> InspectUpdateReadiness(const Context& ctx, sqldb::Runner& db);

}  // namespace norva::updatereadiness
