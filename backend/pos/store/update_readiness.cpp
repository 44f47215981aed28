/*
 * Gathers five counts of unfinished work with a single SELECT and derives the ready flag from
 * them. A failed query or scan returns its error in place of a result, so a caller never sees
 * partial counts.
 */
#include "backend/pos/store/update_readiness.h"

namespace norva::posstore {

Result<UpdateReadiness> InspectUpdateReadiness(const Context& ctx, sqldb::Runner& db) {
  UpdateReadiness r;
  // Scan fills its targets by position, so the subqueries and the arguments must keep the same
  // order. Outbox rows count under any non-null status other than 'sent'.
  NORVA_TRY_VOID(db.QueryRowContext(ctx,
                                    "SELECT\n"
                                    " (SELECT count(*) FROM cash_sessions WHERE status='open'),\n"
                                    " (SELECT count(*) FROM orders WHERE status IN ('open','locked')),\n"
                                    " (SELECT count(*) FROM pos_sync_outbox WHERE sync_direction='edge_to_cloud' AND status<>'sent'),\n"
                                    " (SELECT count(*) FROM print_jobs WHERE status IN ('pending','processing')),\n"
                                    " (SELECT count(*) FROM print_job_targets WHERE status IN ('pending','processing'))")
                       .Scan(r.OpenCashSessions, r.OpenOrders, r.UnsentOutbox, r.PendingPrintJobs, r.PendingPrintTargets));
  r.Ready = r.OpenCashSessions == 0 && r.OpenOrders == 0 && r.UnsentOutbox == 0 && r.PendingPrintJobs == 0 &&
            r.PendingPrintTargets == 0;
  return r;
}

}  // namespace norva::posstore
