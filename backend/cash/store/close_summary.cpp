// The close summary of a cash session (GetCashSessionCloseSummary): at most ten statements, all but
// the sales point and payment method reads filtered by the session id.

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/cash/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::cash::store {

namespace close_summary {

// One entry of a refund's or cancellation's payment breakdown.
struct BreakdownEntry {
  std::string Method;
  std::int64_t Amount = 0;
};
using Breakdown = std::vector<BreakdownEntry>;

// An operation whose stored breakdown could not be used: its type and amount.
struct OperationAllocation {
  std::string OperationType;
  std::int64_t Amount = 0;
};

// The stored breakdown text as entries; none when it is not a JSON array of objects whose "method" is
// a text and whose "amount" is an integer (either may be missing: blank method, amount 0).
std::optional<Breakdown> DecodeBreakdown(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  Breakdown out;
  out.reserve(doc.size());
  for (const nlohmann::json& item : doc) {
    if (!item.is_object()) return std::nullopt;
    BreakdownEntry entry;
    if (auto m = item.find("method"); m != item.end() && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      entry.Method = m->get<std::string>();
    }
    if (auto a = item.find("amount"); a != item.end() && !a->is_null()) {
      if (!a->is_number_integer()) return std::nullopt;
      entry.Amount = a->get<std::int64_t>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Whether the breakdown splits exactly the operation's amount over named methods, each part at least 1.
bool ValidPaymentBreakdown(const Breakdown& entries, std::int64_t total) {
  if (entries.empty() || total < 1) return false;
  std::int64_t left = total;
  for (const BreakdownEntry& entry : entries) {
    if (TrimSpace(entry.Method).empty() || entry.Amount < 1 || entry.Amount > left) return false;
    left -= entry.Amount;
  }
  return left == 0;
}

// Adds the breakdown's amounts to the refund or cancellation of their methods' lines, appending a line
// for a method not met before.
void ApplyPaymentBreakdown(std::vector<CashSessionPaymentMethodSummary>& lines, std::string_view operation_type,
                           const Breakdown& entries) {
  for (const BreakdownEntry& entry : entries) {
    const std::string method(TrimSpace(entry.Method));
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const CashSessionPaymentMethodSummary& l) { return l.Method == method; });
    if (line == lines.end()) {
      lines.push_back(CashSessionPaymentMethodSummary{.Method = method});
      line = std::prev(lines.end());
    }
    if (operation_type == "refund") line->RefundAmount += entry.Amount;
    if (operation_type == "cancellation") line->CancellationAmount += entry.Amount;
    line->NetAmount = line->CapturedAmount - line->RefundAmount - line->CancellationAmount;
  }
}

// The rows of a list query, each handed to read; errors come back normalised.
template <class ReadFn>
Status EachRow(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args,
               ReadFn&& read) {
  auto rows = runner.QueryContext(ctx, sql, args);
  if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
  while (rows->Next()) {
    if (Status s = read(*rows); !s) {
      rows->Close();
      return Fail(sqlite::NormalizeErr(s.error()));
    }
  }
  Status done = rows->Err();
  rows->Close();
  return sqlite::NormalizeErr(std::move(done));
}

Status PopulatePayments(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                        CashSessionCloseSummary& summary) {
  NORVA_TRY_VOID(EachRow(runner, ctx,
                         "SELECT method, SUM(amount) FROM payments WHERE cash_session_id = ? AND status = 'captured' "
                         "AND settlement_scope = 'restaurant' GROUP BY method ORDER BY method",
                         {session_id}, [&](sqldb::Rows& rows) -> Status {
                           CashSessionPaymentMethodSummary line;
                           NORVA_TRY_VOID(rows.Scan(line.Method, line.CapturedAmount));
                           line.NetAmount = line.CapturedAmount;
                           summary.GrossAmount += line.CapturedAmount;
                           summary.PaymentMethods.push_back(std::move(line));
                           return Ok();
                         }));
  return EachRow(runner, ctx,
                 "SELECT COUNT(DISTINCT precheck_id) FROM payments WHERE cash_session_id = ? AND status = 'captured' "
                 "AND settlement_scope = 'restaurant'",
                 {session_id}, [&](sqldb::Rows& rows) { return rows.Scan(summary.CheckCount); });
}

Status PopulateFinancial(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                         CashSessionCloseSummary& summary) {
  NORVA_TRY_VOID(EachRow(runner, ctx,
                         "SELECT operation_type, SUM(amount), COUNT(DISTINCT check_id), COUNT(*) "
                         "FROM financial_operations WHERE cash_session_id = ? AND status = 'recorded' "
                         "GROUP BY operation_type",
                         {session_id}, [&](sqldb::Rows& rows) -> Status {
                           std::string type;
                           std::int64_t sum = 0, checks = 0, count = 0;
                           NORVA_TRY_VOID(rows.Scan(type, sum, checks, count));
                           if (type == "refund") {
                             summary.RefundAmount += sum;
                             summary.RefundedCheckCount += checks;
                           } else if (type == "cancellation") {
                             summary.CancellationAmount += sum;
                             summary.CancelledOperationCount += count;
                           }
                           return Ok();
                         }));

  // Method allocation from each operation's own breakdown, in the order the operations were recorded.
  std::vector<std::string> kept_order;
  std::map<std::string, OperationAllocation> kept;
  NORVA_TRY_VOID(EachRow(runner, ctx,
                         "SELECT id, operation_type, amount, payment_breakdown FROM financial_operations "
                         "WHERE cash_session_id = ? AND status = 'recorded' "
                         "ORDER BY norva_instant(created_at), id",
                         {session_id}, [&](sqldb::Rows& rows) -> Status {
                           std::string id, type;
                           std::int64_t amount = 0;
                           std::optional<std::string> breakdown_text;
                           NORVA_TRY_VOID(rows.Scan(id, type, amount, breakdown_text));
                           std::optional<Breakdown> breakdown = DecodeBreakdown(breakdown_text.value_or(""));
                           if (breakdown && ValidPaymentBreakdown(*breakdown, amount)) {
                             ApplyPaymentBreakdown(summary.PaymentMethods, type, *breakdown);
                             return Ok();
                           }
                           kept_order.push_back(id);
                           kept.emplace(std::move(id), OperationAllocation{std::move(type), amount});
                           return Ok();
                         }));

  // The rest from the payments their items refund, only when some operation needs it.
  if (!kept.empty()) {
    std::map<std::string, Breakdown> by_operation;
    NORVA_TRY_VOID(EachRow(runner, ctx,
                           "SELECT i.operation_id, p.method, SUM(i.amount) FROM financial_operation_items i "
                           "JOIN financial_operations f ON f.id = i.operation_id "
                           "JOIN payments p ON p.id = i.payment_id "
                           "WHERE f.cash_session_id = ? AND f.status = 'recorded' AND i.scope = 'payment' "
                           "GROUP BY i.operation_id, p.method ORDER BY i.operation_id, p.method",
                           {session_id}, [&](sqldb::Rows& rows) -> Status {
                             std::string operation_id;
                             BreakdownEntry entry;
                             NORVA_TRY_VOID(rows.Scan(operation_id, entry.Method, entry.Amount));
                             by_operation[operation_id].push_back(std::move(entry));
                             return Ok();
                           }));
    for (const std::string& id : kept_order) {
      auto items = by_operation.find(id);
      const OperationAllocation& op = kept.at(id);
      if (items == by_operation.end() || !ValidPaymentBreakdown(items->second, op.Amount)) continue;
      ApplyPaymentBreakdown(summary.PaymentMethods, op.OperationType, items->second);
      kept.erase(id);
    }
  }
  if (!kept.empty()) {
    summary.Incomplete = true;
    summary.FreshnessMarker = kFreshIncompleteAllocation;
  }
  return Ok();
}

Status PopulateDrawer(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                      CashSessionCloseSummary& summary) {
  return EachRow(runner, ctx,
                 "SELECT event_type, SUM(amount), COUNT(*) FROM cash_drawer_events WHERE cash_session_id = ? "
                 "GROUP BY event_type ORDER BY event_type",
                 {session_id}, [&](sqldb::Rows& rows) -> Status {
                   CashSessionDrawerEventTypeSummary line;
                   NORVA_TRY_VOID(rows.Scan(line.EventType, line.Amount, line.EventCount));
                   summary.CashDrawerEventCount += line.EventCount;
                   if (line.EventType == kDrawerCashIn) summary.CashDrawerInAmount += line.Amount;
                   if (line.EventType == kDrawerCashOut) summary.CashDrawerOutAmount += line.Amount;
                   summary.CashDrawerBreakdown.push_back(std::move(line));
                   return Ok();
                 });
}

// The checks of the orders the session took restaurant payments for, per waiter: the shift of each
// check's order and the employee who opened it (orders without a shift drop out).
Status PopulateWaiters(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                       CashSessionCloseSummary& summary) {
  return EachRow(
      runner, ctx,
      "WITH session_orders AS ("
      "  SELECT DISTINCT pc.order_id FROM payments p JOIN prechecks pc ON pc.id = p.precheck_id"
      "  WHERE p.cash_session_id = ?1 AND p.status = 'captured' AND p.settlement_scope = 'restaurant'),"
      " check_rows AS ("
      "  SELECT c.id AS check_id, c.order_id, o.shift_id, sh.opened_by_employee_id AS employee_id,"
      "   e.name AS employee_name,"
      "   c.total - COALESCE((SELECT SUM(x.amount) FROM payments x JOIN prechecks xp ON xp.id = x.precheck_id"
      "     WHERE xp.order_id = c.order_id AND x.settlement_scope = 'external' AND x.status = 'captured'), 0) AS gross,"
      "   COALESCE((SELECT SUM(f.amount) FROM financial_operations f WHERE f.check_id = c.id"
      "     AND f.cash_session_id = ?1 AND f.operation_type = 'refund'), 0) AS refunds,"
      "   COALESCE((SELECT SUM(f.amount) FROM financial_operations f WHERE f.check_id = c.id"
      "     AND f.cash_session_id = ?1 AND f.operation_type = 'cancellation'), 0) AS cancellations"
      "  FROM checks c JOIN session_orders so ON so.order_id = c.order_id"
      "  JOIN orders o ON o.id = c.order_id"
      "  JOIN shifts sh ON sh.id = o.shift_id"
      "  JOIN employees e ON e.id = sh.opened_by_employee_id)"
      " SELECT shift_id, employee_id, employee_name, COUNT(DISTINCT order_id), COUNT(DISTINCT check_id),"
      "  SUM(gross), SUM(refunds), SUM(cancellations)"
      " FROM check_rows GROUP BY shift_id, employee_id, employee_name ORDER BY employee_name, employee_id, shift_id",
      {session_id}, [&](sqldb::Rows& rows) -> Status {
        CashSessionWaiterSummary waiter;
        std::int64_t cancellations = 0;
        NORVA_TRY_VOID(rows.Scan(waiter.OrderShiftID, waiter.OpenedByEmployeeID, waiter.EmployeeName,
                                 waiter.OrderCount, waiter.CheckCount, waiter.GrossAmount, waiter.RefundAmount,
                                 cancellations));
        waiter.NetAmount = waiter.GrossAmount - waiter.RefundAmount - cancellations;
        summary.Waiters.push_back(std::move(waiter));
        return Ok();
      });
}

// Method names and drawer flags from the restaurant's payment methods (disabled ones too); "cash"
// always counts in the drawer.
Status EnrichPaymentMethods(sqldb::Runner& runner, const Context& ctx, const std::string& restaurant_id,
                            CashSessionCloseSummary& summary) {
  struct MethodRef {
    std::string Name;
    bool AffectsCashDrawer = false;
  };
  std::map<std::string, MethodRef> by_code;
  NORVA_TRY_VOID(EachRow(runner, ctx,
                         "SELECT code, name, affects_cash_drawer FROM payment_methods WHERE restaurant_id = ? "
                         "ORDER BY sort_order, code",
                         {restaurant_id}, [&](sqldb::Rows& rows) -> Status {
                           std::string code;
                           MethodRef ref;
                           std::int64_t affects = 0;
                           NORVA_TRY_VOID(rows.Scan(code, ref.Name, affects));
                           ref.AffectsCashDrawer = affects == 1;
                           by_code.emplace(std::move(code), std::move(ref));
                           return Ok();
                         }));
  for (CashSessionPaymentMethodSummary& line : summary.PaymentMethods) {
    if (line.Method == "cash") {
      line.AffectsCashDrawer = true;
      continue;
    }
    if (auto ref = by_code.find(line.Method); ref != by_code.end()) {
      line.MethodName = ref->second.Name;
      line.AffectsCashDrawer = ref->second.AffectsCashDrawer;
    }
  }
  return Ok();
}

}  // namespace close_summary

Result<CashSessionCloseSummary> Repository::GetCashSessionCloseSummary(const Context& ctx,
                                                                      std::string_view cash_session_id) {
  using namespace close_summary;
  NORVA_TRY(CashSession session, GetCashSession(ctx, cash_session_id));
  CashSessionCloseSummary summary{.CashSessionID = session.ID,
                                  .Status = session.Status,
                                  .RestaurantID = session.RestaurantID,
                                  .DeviceID = session.DeviceID,
                                  .SalesPointID = session.SalesPointID,
                                  .CashierShiftID = session.ShiftID,
                                  .BusinessDateLocal = session.BusinessDateLocal,
                                  .OpenedAt = session.OpenedAt,
                                  .ClosedAt = session.ClosedAt,
                                  .OpeningCashAmount = session.OpeningCashAmount,
                                  .ActualClosingCashAmount = session.ClosingCashAmount,
                                  .ExpectedCashBeforeWithdrawal = session.ExpectedCashBeforeWithdrawal,
                                  .WithdrawalMode = session.WithdrawalMode,
                                  .WithdrawalAmount = session.WithdrawalAmount,
                                  .ExpectedCashAfterWithdrawal = session.ExpectedCashAfterWithdrawal,
                                  .ReportVerificationState = kReportPreview,
                                  .FreshnessMarker = kFreshCurrentEdgeRead};
  if (session.Status == kCashSessionClosed) {
    summary.ReportVerificationState = kReportGenerated;
    summary.GeneratedReportIDs = {kCloseSummaryReportID};
  }

  if (sales_points_) {
    auto point = sales_points_->GetSalesPoint(ctx, session.SalesPointID);
    if (point) {
      summary.SalesPointName = point->Name;
      summary.SalesPointLabel = point->AnalyticsTag;
    } else if (!Is(point.error(), domainerror::kErrNotFound)) {
      return Fail(point.error());
    }
  }

  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY_VOID(PopulatePayments(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(PopulateFinancial(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(PopulateDrawer(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(PopulateWaiters(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(EnrichPaymentMethods(runner, ctx, session.RestaurantID, summary));

  summary.NetAmount = summary.GrossAmount - summary.RefundAmount - summary.CancellationAmount;
  std::int64_t drawer_net = 0;
  for (const CashSessionPaymentMethodSummary& line : summary.PaymentMethods) {
    if (line.AffectsCashDrawer) drawer_net += line.NetAmount;
  }
  // A closed session keeps the figure of its close: recomputed, it would count the withdrawal's own
  // cash_out as well.
  summary.ExpectedCashAmount = session.ExpectedCashBeforeWithdrawal.value_or(
      summary.OpeningCashAmount + drawer_net + summary.CashDrawerInAmount - summary.CashDrawerOutAmount);
  if (session.ClosingCashAmount) {
    summary.VarianceAmount = *session.ClosingCashAmount - session.ExpectedCashAfterWithdrawal.value_or(
                                                              summary.ExpectedCashAmount);
  }
  return summary;
}

}  // namespace norva::cash::store
