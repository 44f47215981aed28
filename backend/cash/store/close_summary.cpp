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

// total += amount, refused when the sum leaves the 64-bit range: amounts are bounded one by one, but a
// session's sums are not, and a sum that wraps would report cash that is not there.
Status AddChecked(std::int64_t& total, std::int64_t amount) {
  // The built-in stores the wrapped result in total even when it reports an overflow, so total is
  // unusable after a failure and the caller has to give up the summary by passing the error on.
  if (__builtin_add_overflow(total, amount, &total)) [[unlikely]] {
    return Fail(domainerror::kErrDomainInvariantViolation, "cash session totals exceed the amount range");
  }
  return Ok();
}
// total -= amount under the same rule. Only the 64-bit range is checked, not the sign: 0 captured
// less 700 refunded gives a valid net of -700.
Status SubChecked(std::int64_t& total, std::int64_t amount) {
  if (__builtin_sub_overflow(total, amount, &total)) [[unlikely]] {
    return Fail(domainerror::kErrDomainInvariantViolation, "cash session totals exceed the amount range");
  }
  return Ok();
}

// One entry of a refund's or cancellation's payment breakdown.
struct BreakdownEntry {
  std::string Method;
  // Stays 0 when the stored entry has no amount, which ValidPaymentBreakdown then refuses.
  std::int64_t Amount = 0;
};
using Breakdown = std::vector<BreakdownEntry>;

// An operation whose stored breakdown could not be used: its type and amount.
struct OperationAllocation {
  // Needed later, when the items supply the split, to choose between the refund and the
  // cancellation column.
  std::string OperationType;
  std::int64_t Amount = 0;
};

// The stored breakdown text as entries; none when it is not a JSON array of objects whose "method" is
// a text and whose "amount" is an integer (either may be missing: blank method, amount 0).
std::optional<Breakdown> DecodeBreakdown(std::string_view text) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw, so
  // bad stored data leads to the fallback and not to a failed summary.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  Breakdown out;
  out.reserve(doc.size());
  for (const nlohmann::json& item : doc) {
    // One unusable entry refuses the whole breakdown: without it the remaining parts could not be
    // relied on to explain the operation's amount.
    if (!item.is_object()) return std::nullopt;
    BreakdownEntry entry;
    // An explicit null is treated like a missing key; a value of another type is refused.
    if (auto m = item.find("method"); m != item.end() && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      entry.Method = m->get<std::string>();
    }
    if (auto a = item.find("amount"); a != item.end() && !a->is_null()) {
      // Amounts are whole minor units, so 12.5 is refused, and so is 12.0, which the parser holds
      // as a floating-point number.
      if (!a->is_number_integer()) return std::nullopt;
      entry.Amount = a->get<std::int64_t>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Whether the breakdown splits exactly the operation's amount over named methods, each part at least 1.
bool ValidPaymentBreakdown(const Breakdown& entries, std::int64_t total) {
  // An operation below 1 can never be split, since each part must be at least 1.
  if (entries.empty() || total < 1) return false;
  // Counting down from the total avoids a sum of parts that could overflow. For 1000, parts 600
  // and 400 leave 400 and then 0, which is valid; 600 and 500 fail because 500 is more than the
  // 400 left; 600 and 300 leave 100 and fail at the end.
  std::int64_t left = total;
  for (const BreakdownEntry& entry : entries) {
    if (TrimSpace(entry.Method).empty() || entry.Amount < 1 || entry.Amount > left) return false;
    left -= entry.Amount;
  }
  return left == 0;
}

// Adds the breakdown's amounts to the refund or cancellation of their methods' lines, appending a line
// for a method not met before; refused when a sum leaves the 64-bit range.
Status ApplyPaymentBreakdown(std::vector<CashSessionPaymentMethodSummary>& lines, std::string_view operation_type,
                             const Breakdown& entries) {
  for (const BreakdownEntry& entry : entries) {
    // ValidPaymentBreakdown accepts a name with spaces around it, so it is trimmed here to land on
    // the same line as the payments of that method.
    const std::string method(TrimSpace(entry.Method));
    // Appended lines follow the sorted ones in order of arrival, so the list is not sorted as a
    // whole and has to be searched from the start. A method named twice in one breakdown finds its
    // line again and both parts are added.
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const CashSessionPaymentMethodSummary& l) { return l.Method == method; });
    if (line == lines.end()) {
      lines.push_back(CashSessionPaymentMethodSummary{.Method = method});
      // push_back may move the elements, which invalidates the old iterator, so it is taken again
      // from the end.
      line = std::prev(lines.end());
    }
    if (operation_type == "refund") NORVA_TRY_VOID(AddChecked(line->RefundAmount, entry.Amount));
    if (operation_type == "cancellation") NORVA_TRY_VOID(AddChecked(line->CancellationAmount, entry.Amount));
    // The net is rebuilt from its three parts instead of adjusted, so it is right after any number
    // of operations. Captured 5000 with refunds of 1200 and cancellations of 300 gives 3500.
    line->NetAmount = line->CapturedAmount;
    NORVA_TRY_VOID(SubChecked(line->NetAmount, line->RefundAmount));
    NORVA_TRY_VOID(SubChecked(line->NetAmount, line->CancellationAmount));
  }
  return Ok();
}

// The rows of a list query, each handed to read; errors come back normalised.
template <class ReadFn>
Status EachRow(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args,
               ReadFn&& read) {
  auto rows = runner.QueryContext(ctx, sql, args);
  if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
  while (rows->Next()) {
    // The first error from read ends the query; the rows are closed before returning so that the
    // statement does not stay open.
    if (Status s = read(*rows); !s) {
      rows->Close();
      return Fail(sqlite::NormalizeErr(s.error()));
    }
  }
  // Next also returns false when stepping fails, so Err tells a finished list from a broken one.
  // Without this check a partial sum would pass for a complete one.
  Status done = rows->Err();
  rows->Close();
  return sqlite::NormalizeErr(std::move(done));
}

// Creates the method lines and the gross amount from captured restaurant payments. It must run
// first, on an empty PaymentMethods: the later steps add refunds to these lines or append to them.
Status PopulatePayments(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                        CashSessionCloseSummary& summary) {
  // Summed here, not by SQL's SUM, so that a sum past the 64-bit range is a refusal, not a driver error.
  NORVA_TRY_VOID(EachRow(runner, ctx,
                         "SELECT method, amount FROM payments WHERE cash_session_id = ? AND status = 'captured' "
                         "AND settlement_scope = 'restaurant' ORDER BY method",
                         {session_id}, [&](sqldb::Rows& rows) -> Status {
                           std::string method;
                           std::int64_t amount = 0;
                           NORVA_TRY_VOID(rows.Scan(method, amount));
                           // ORDER BY method puts the payments of one method next to each other,
                           // so looking at the last line is enough. Card 1000, card 500 and cash
                           // 2000 give a card line of 1500, a cash line of 2000 and a gross of
                           // 3500.
                           if (summary.PaymentMethods.empty() || summary.PaymentMethods.back().Method != method) {
                             summary.PaymentMethods.push_back(CashSessionPaymentMethodSummary{.Method = method});
                           }
                           CashSessionPaymentMethodSummary& line = summary.PaymentMethods.back();
                           NORVA_TRY_VOID(AddChecked(line.CapturedAmount, amount));
                           // Set here as well because a method without refunds or cancellations is
                           // never touched by ApplyPaymentBreakdown.
                           line.NetAmount = line.CapturedAmount;
                           return AddChecked(summary.GrossAmount, amount);
                         }));
  return EachRow(runner, ctx,
                 "SELECT COUNT(DISTINCT precheck_id) FROM payments WHERE cash_session_id = ? AND status = 'captured' "
                 "AND settlement_scope = 'restaurant'",
                 {session_id}, [&](sqldb::Rows& rows) { return rows.Scan(summary.CheckCount); });
}

// Adds refunds and cancellations to the totals first and then tries to assign them to method
// lines, from the operation's own breakdown or, failing that, from its payment items. Because the
// totals come first, they are complete even when no split is found.
Status PopulateFinancial(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                         CashSessionCloseSummary& summary) {
  // The totals and the method allocation from each operation's own breakdown, in the order the
  // operations were recorded; summed here with checked arithmetic.
  std::set<std::string> refunded_checks;
  // Keeps the recorded order of the operations put aside, which the map, sorted by id, would lose;
  // that order decides where new method lines are appended.
  std::vector<std::string> kept_order;
  // Operations still without a split, by id. Whatever is left here at the end makes the summary
  // incomplete.
  std::map<std::string, OperationAllocation> kept;
  NORVA_TRY_VOID(EachRow(runner, ctx,
                         "SELECT id, operation_type, amount, payment_breakdown, check_id FROM financial_operations "
                         "WHERE cash_session_id = ? AND status = 'recorded' "
                         "ORDER BY norva_instant(created_at), id",
                         {session_id}, [&](sqldb::Rows& rows) -> Status {
                           std::string id, type;
                           std::int64_t amount = 0;
                           std::optional<std::string> breakdown_text, check_id;
                           NORVA_TRY_VOID(rows.Scan(id, type, amount, breakdown_text, check_id));
                           if (type == "refund") {
                             NORVA_TRY_VOID(AddChecked(summary.RefundAmount, amount));
                             // Two refunds of one check count as one refunded check. A refund
                             // without a check id adds to the amount but not to the count.
                             if (check_id) refunded_checks.insert(*check_id);
                           } else if (type == "cancellation") {
                             NORVA_TRY_VOID(AddChecked(summary.CancellationAmount, amount));
                             ++summary.CancelledOperationCount;
                           }
                           std::optional<Breakdown> breakdown = DecodeBreakdown(breakdown_text.value_or(""));
                           // The split must match the operation's amount exactly; a near match
                           // would make the method lines disagree with the totals.
                           if (breakdown && ValidPaymentBreakdown(*breakdown, amount)) {
                             return ApplyPaymentBreakdown(summary.PaymentMethods, type, *breakdown);
                           }
                           // The id is copied into the order list before the next line moves it
                           // into the map.
                           kept_order.push_back(id);
                           kept.emplace(std::move(id), OperationAllocation{std::move(type), amount});
                           return Ok();
                         }));
  summary.RefundedCheckCount += static_cast<std::int64_t>(refunded_checks.size());

  // The rest from the payments their items refund, only when some operation needs it.
  if (!kept.empty()) {
    // Holds the items of all the session's recorded operations, not just those put aside; the loop
    // below looks up only the ones it needs.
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
      // The items have to pass the same test as a stored breakdown. With an operation of 1000 and
      // items for 800, nothing is assigned and the operation stays in kept.
      if (items == by_operation.end() || !ValidPaymentBreakdown(items->second, op.Amount)) continue;
      NORVA_TRY_VOID(ApplyPaymentBreakdown(summary.PaymentMethods, op.OperationType, items->second));
      // The erase comes last because op refers into the map and is invalid afterwards.
      kept.erase(id);
    }
  }
  // What is left is in the refund or cancellation total but in no method line. An expected cash
  // worked out from the lines therefore does not reflect it, and the flag and marker tell the
  // reader so.
  if (!kept.empty()) {
    summary.Incomplete = true;
    summary.FreshnessMarker = kFreshIncompleteAllocation;
  }
  return Ok();
}

// Groups the session's drawer events by type and takes the cash in and cash out totals from the
// groups. The other types appear in the breakdown and the event count but do not change the
// expected cash.
Status PopulateDrawer(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                      CashSessionCloseSummary& summary) {
  // Summed here, not by SQL's SUM, so that a sum past the 64-bit range is a refusal, not a driver error.
  NORVA_TRY_VOID(EachRow(runner, ctx,
                         "SELECT event_type, amount FROM cash_drawer_events WHERE cash_session_id = ? "
                         "ORDER BY event_type",
                         {session_id}, [&](sqldb::Rows& rows) -> Status {
                           std::string type;
                           std::int64_t amount = 0;
                           NORVA_TRY_VOID(rows.Scan(type, amount));
                           // As with the payments, the sort order makes comparing with the last
                           // line enough to group. Events cash_in 500, cash_in 300 and cash_out
                           // 200 give lines of 800 and 200 and an event count of 3.
                           if (summary.CashDrawerBreakdown.empty() || summary.CashDrawerBreakdown.back().EventType != type) {
                             summary.CashDrawerBreakdown.push_back(CashSessionDrawerEventTypeSummary{.EventType = type});
                           }
                           CashSessionDrawerEventTypeSummary& line = summary.CashDrawerBreakdown.back();
                           ++line.EventCount;
                           ++summary.CashDrawerEventCount;
                           return AddChecked(line.Amount, amount);
                         }));
  // A type without events has no line, and its total keeps the default of 0.
  for (const CashSessionDrawerEventTypeSummary& line : summary.CashDrawerBreakdown) {
    if (line.EventType == kDrawerCashIn) summary.CashDrawerInAmount = line.Amount;
    if (line.EventType == kDrawerCashOut) summary.CashDrawerOutAmount = line.Amount;
  }
  return Ok();
}

// The checks of the orders the session took restaurant payments for, per waiter: the shift of each
// check's order and the employee who opened it (orders without a shift drop out).
Status PopulateWaiters(sqldb::Runner& runner, const Context& ctx, const std::string& session_id,
                       CashSessionCloseSummary& summary) {
  // session_orders is DISTINCT so that an order paid in several parts does not repeat its checks
  // and multiply their totals. Refunds, cancellations and external payments are summed in
  // subqueries for the same reason: joined directly, two refunds would double the check's gross.
  // The parameter is numbered because the one session id is used in three places.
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
        // Read into a local because the waiter line has no field for it; it only lowers the net.
        std::int64_t cancellations = 0;
        NORVA_TRY_VOID(rows.Scan(waiter.OrderShiftID, waiter.OpenedByEmployeeID, waiter.EmployeeName,
                                 waiter.OrderCount, waiter.CheckCount, waiter.GrossAmount, waiter.RefundAmount,
                                 cancellations));
        // Gross 10000 with refunds of 1500 and cancellations of 500 gives a net of 8000.
        waiter.NetAmount = waiter.GrossAmount - waiter.RefundAmount - cancellations;
        summary.Waiters.push_back(std::move(waiter));
        return Ok();
      });
}

// Method names and drawer flags from the restaurant's payment methods (disabled ones too); "cash"
// always counts in the drawer.
Status EnrichPaymentMethods(sqldb::Runner& runner, const Context& ctx, const std::string& restaurant_id,
                            CashSessionCloseSummary& summary) {
  // What a method line takes over from the restaurant's payment method with the same code.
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
                           // emplace keeps the first entry for a code, so if a code came twice,
                           // the one earlier in sort order would win.
                           by_code.emplace(std::move(code), std::move(ref));
                           return Ok();
                         }));
  // Runs over the finished list, so it also covers lines appended by a refund. A code the
  // restaurant does not have keeps a blank name and stays out of the expected cash.
  for (CashSessionPaymentMethodSummary& line : summary.PaymentMethods) {
    // Cash is settled before the lookup, so it counts in the drawer even if the restaurant has no
    // such row or has its flag off. Skipping the lookup also leaves its name blank.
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

// Copies the session's own fields, lets the populate steps fill in the rest, and then derives net,
// expected cash and variance from the result. Any failed step returns its error, so a partly
// filled summary never reaches the caller.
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
  // Only the status decides this; the figures themselves are gathered the same way for an open
  // session.
  if (session.Status == kCashSessionClosed) {
    summary.ReportVerificationState = kReportGenerated;
    summary.GeneratedReportIDs = {kCloseSummaryReportID};
  }

  // The sales point only supplies display texts. Without a source for it, or when it is not found,
  // they stay blank and the summary goes on; any other error ends it.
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
  // The order matters: payments create the method lines, financial operations change or extend
  // them, and the drawer flags can be set only once all lines exist. The expected cash below needs
  // those flags and the drawer totals.
  NORVA_TRY_VOID(PopulatePayments(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(PopulateFinancial(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(PopulateDrawer(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(PopulateWaiters(runner, ctx, session.ID, summary));
  NORVA_TRY_VOID(EnrichPaymentMethods(runner, ctx, session.RestaurantID, summary));

  // Taken from the session totals and not from the method lines, so it also covers operations that
  // could not be split over methods.
  summary.NetAmount = summary.GrossAmount;
  NORVA_TRY_VOID(SubChecked(summary.NetAmount, summary.RefundAmount));
  NORVA_TRY_VOID(SubChecked(summary.NetAmount, summary.CancellationAmount));
  // A closed session keeps the figure of its close: recomputed, it would count the withdrawal's own
  // cash_out as well.
  if (session.ExpectedCashBeforeWithdrawal) {
    summary.ExpectedCashAmount = *session.ExpectedCashBeforeWithdrawal;
  } else {
    // Opening 10000, a cash line of 50000 captured and 2000 refunded, cash in 1500 and cash out
    // 3000 give 10000 + 48000 + 1500 - 3000 = 56500. A card line that does not affect the drawer
    // adds nothing.
    std::int64_t expected = summary.OpeningCashAmount;
    for (const CashSessionPaymentMethodSummary& line : summary.PaymentMethods) {
      if (line.AffectsCashDrawer) NORVA_TRY_VOID(AddChecked(expected, line.NetAmount));
    }
    NORVA_TRY_VOID(AddChecked(expected, summary.CashDrawerInAmount));
    NORVA_TRY_VOID(SubChecked(expected, summary.CashDrawerOutAmount));
    summary.ExpectedCashAmount = expected;
  }
  // The counted cash is compared with what should remain after the withdrawal. If 56500 was
  // expected and 50000 withdrawn, 6500 should remain, and a count of 6400 gives a variance of
  // -100. With no stored figure for after the withdrawal, the expected cash from above is used.
  if (session.ClosingCashAmount) {
    std::int64_t variance = *session.ClosingCashAmount;
    NORVA_TRY_VOID(
        SubChecked(variance, session.ExpectedCashAfterWithdrawal.value_or(summary.ExpectedCashAmount)));
    summary.VarianceAmount = variance;
  }
  return summary;
}

}  // namespace norva::cash::store
