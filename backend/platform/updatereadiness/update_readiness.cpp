/*
 * Joins a table of counting statements into one SELECT, runs it on the given runner and copies
 * each result column into the member its table row names. The row order is therefore the column
 * order, and Ready is worked out only after the scan has succeeded.
 */
#include "backend/platform/updatereadiness/update_readiness.h"

#include <iterator>
#include <string>

#include "backend/outbox/store/operations.h"

namespace norva::updatereadiness {

namespace update_readiness {

// A new row also needs one more argument in the Scan call and its member in the test for Ready;
// the loops follow the table's size by themselves.
constexpr QuietPointCount kCounts[] = {
    {"SELECT count(*) FROM orders WHERE status IN ('open','locked')", &UpdateReadiness::OpenOrders},
    {"SELECT count(*) FROM cash_sessions WHERE status='open'", &UpdateReadiness::OpenCashSessions},
    {outbox::store::kUnsentOutboxCountSQL, &UpdateReadiness::UnsentOutbox},
    {"SELECT count(*) FROM print_jobs WHERE status IN ('pending','processing')", &UpdateReadiness::PendingPrintJobs},
    {"SELECT count(*) FROM print_job_targets WHERE status IN ('pending','processing')",
     &UpdateReadiness::PendingPrintTargets},
};

// "SELECT (count 1), (count 2), ...": every count in one statement, so all come from one snapshot.
std::string Statement() {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    if (i > 0) sql += ", ";
    sql += "(" + std::string(kCounts[i].Statement) + ")";
  }
  return sql;
}

}  // namespace update_readiness

std::span<const QuietPointCount> QuietPointCounts() { return update_readiness::kCounts; }

Result<UpdateReadiness> InspectUpdateReadiness(const Context& ctx, sqldb::Runner& db) {
  // Built on the first call and kept, since the table is constant.
  static const std::string kStatement = update_readiness::Statement();
  UpdateReadiness r;
  std::int64_t counts[std::size(update_readiness::kCounts)] = {};
  NORVA_TRY_VOID(db.QueryRowContext(ctx, kStatement).Scan(counts[0], counts[1], counts[2], counts[3], counts[4]));
  // The table decides the target, not the order in the struct: counts[0] goes to OpenOrders,
  // although OpenCashSessions is declared before it.
  for (std::size_t i = 0; i < std::size(counts); ++i) r.*(update_readiness::kCounts[i].Member) = counts[i];
  r.Ready = r.OpenCashSessions == 0 && r.OpenOrders == 0 && r.UnsentOutbox == 0 && r.PendingPrintJobs == 0 &&
            r.PendingPrintTargets == 0;
  return r;
}

}  // namespace norva::updatereadiness
