// The closed-order list: one page of a restaurant's closed orders, each with its check, the payments
// of the order's latest precheck, the refunds and cancellations recorded on the check and whether a
// compensation of the order is still running. It reads checkout's and payments' tables.

#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/order/store/repository.h"
#include "common/platform/base/strings.h"

namespace norva::order::store {

namespace closed_orders {

// ScanRow reads these columns by position, so a column added, dropped or moved here must change
// there too. The LEFT JOIN keeps orders that have no check, with the c. columns null, and gives
// one row per order as long as an order has at most one check. Only operations with status
// 'recorded' count towards the sums, the reason and the reopened order. The last column is 1 when
// at least one compensation of the order lacks a completion row: with two compensations and one
// completed, it is still 1.
constexpr std::string_view kPageColumns =
    "SELECT o.id,o.table_name,o.opened_at,o.closed_at,COALESCE(o.close_reason,''),c.id,c.status,c.currency_code,"
    "c.subtotal,c.discount_total,c.surcharge_total,c.tax_total,c.total,c.paid_total,c.remaining_total,"
    "c.business_date_local,c.closed_at,c.created_at,c.updated_at,"
    "(SELECT p.id FROM prechecks p WHERE p.order_id = o.id ORDER BY p.version DESC, norva_instant(p.created_at) DESC "
    "LIMIT 1),o.status,"
    "(SELECT COALESCE(SUM(f.amount),0) FROM financial_operations f WHERE f.check_id = c.id AND f.status = 'recorded' "
    "AND f.operation_type = 'refund'),"
    "(SELECT COALESCE(SUM(f.amount),0) FROM financial_operations f WHERE f.check_id = c.id AND f.status = 'recorded' "
    "AND f.operation_type = 'cancellation'),"
    "(SELECT f.reason FROM financial_operations f WHERE f.check_id = c.id AND f.status = 'recorded' "
    "ORDER BY norva_instant(f.created_at) DESC, f.id DESC LIMIT 1),"
    "(SELECT f.reopened_order_id FROM financial_operations f WHERE f.check_id = c.id AND f.status = 'recorded' "
    "AND f.reopened_order_id <> '' ORDER BY norva_instant(f.created_at) DESC, f.id DESC LIMIT 1),"
    "EXISTS (SELECT 1 FROM financial_compensations fc WHERE fc.order_id = o.id AND NOT EXISTS "
    "(SELECT 1 FROM financial_compensation_completions cc WHERE cc.compensation_id = fc.id)) "
    "FROM orders o LEFT JOIN checks c ON c.order_id = o.id";

// One page row, with the latest precheck id beside the summary.
struct Row {
  checkout::ClosedOrderSummary Summary;
  // Empty when the order has no precheck. It is needed only until the payments are read and does
  // not reach the caller.
  std::string PrecheckID;
};

// Fills one Row from the current cursor position: scans the columns into locals, since many can be
// null, then derives the compensation state and builds the check.
Status ScanRow(sqldb::Rows& rows, Row& r) {
  checkout::ClosedOrderSummary& s = r.Summary;
  std::string opened_at, reason;
  // Null comes from two places: the check columns when the join found no check, and the
  // single-value subqueries when no row matched. The two sums need no optional because the SQL
  // turns an empty sum into 0.
  std::optional<std::string> closed_at, check_id, check_status, currency, business_date, check_closed_at,
      check_created_at, check_updated_at, precheck_id, latest_reason, reopened;
  std::optional<std::int64_t> subtotal, discount, surcharge, tax, total, paid, remaining;
  bool running = false;
  NORVA_TRY_VOID(rows.Scan(s.ID, s.TableName, opened_at, closed_at, s.CloseReason, check_id, check_status, currency,
                           subtotal, discount, surcharge, tax, total, paid, remaining, business_date, check_closed_at,
                           check_created_at, check_updated_at, precheck_id, s.Status, s.RefundedAmount,
                           s.CancelledAmount, latest_reason, reopened, running));
  s.OpenedAt = sqlite::ParseDBTime(opened_at);
  s.ClosedAt = sqlite::TimePtr(closed_at);
  s.ReopenedOrderID = reopened.value_or("");
  // The order of the tests sets the precedence. A compensation still running hides the amounts
  // already recorded, and a refund outranks a cancellation: with 300 refunded and 200 cancelled
  // the state is refunded, while both amounts stay in the summary.
  if (running) {
    s.CompensationState = kCompensationPending;
  } else if (s.RefundedAmount > 0) {
    s.CompensationState = kCompensationRefunded;
  } else if (s.CancelledAmount > 0) {
    s.CompensationState = kCompensationCancelled;
  } else {
    s.CompensationState = kCompensationNone;
  }
  // The reason comes from the newest recorded operation on the check, whatever its type. It is
  // empty when a compensation is pending and no operation has been recorded yet.
  if (s.CompensationState != kCompensationNone) s.CompensationReason = latest_reason.value_or("");
  // The id tells whether the join found a check. Without one, Check and Total keep their defaults,
  // so a caller can tell an order with no check from one whose check is zero; the value_or
  // fallbacks only cover null columns of a check that exists.
  if (check_id) {
    s.Total = total.value_or(0);
    s.Check = checkout::Check{.ID = *check_id,
                              .OrderID = s.ID,
                              .Status = check_status.value_or(""),
                              .CurrencyCode = currency.value_or(""),
                              .Subtotal = subtotal.value_or(0),
                              .DiscountTotal = discount.value_or(0),
                              .SurchargeTotal = surcharge.value_or(0),
                              .TaxTotal = tax.value_or(0),
                              .Total = total.value_or(0),
                              .PaidTotal = paid.value_or(0),
                              .RemainingTotal = remaining.value_or(0),
                              .BusinessDateLocal = business_date.value_or(""),
                              .ClosedAt = sqlite::ParseDBTime(check_closed_at.value_or("")),
                              .CreatedAt = sqlite::ParseDBTime(check_created_at.value_or("")),
                              .UpdatedAt = sqlite::ParseDBTime(check_updated_at.value_or(""))};
  }
  r.PrecheckID = precheck_id.value_or("");
  return Ok();
}

// Every payment of the precheck, whatever its status, oldest first; its print confirmation is not read.
Result<std::vector<payment::Payment>> listPaymentsByPrecheck(const Context& ctx, sqldb::Runner& runner,
                                                             std::string_view precheck_id) {
  // The order goes through norva_instant and not the stored text, because as text 10:00:00.5Z
  // sorts before 10:00:00Z ('.' is below 'Z'). The id settles payments with equal times. COALESCE
  // covers the columns that are scanned into plain strings and may be null.
  Result<std::vector<payment::Payment>> payments = sqlite::QueryAll<payment::Payment>(
      runner, ctx,
      "SELECT id,edge_payment_id,restaurant_id,COALESCE(device_id,''),COALESCE(cash_session_id,''),"
      "COALESCE(shift_id,''),precheck_id,method,amount,currency,status,business_date_local,provider_name,"
      "provider_transaction_id,provider_reference,fingerprint_hash,COALESCE(settlement_scope,''),evidence_id,"
      "created_at,updated_at FROM payments WHERE precheck_id = ? ORDER BY norva_instant(created_at), id",
      {precheck_id}, [](sqldb::Rows& rows, payment::Payment& p) -> Status {
        std::string created_at, updated_at;
        NORVA_TRY_VOID(rows.Scan(p.ID, p.EdgePaymentID, p.RestaurantID, p.DeviceID, p.CashSessionID, p.ShiftID,
                                 p.PrecheckID, p.Method, p.Amount, p.Currency, p.Status, p.BusinessDateLocal,
                                 p.ProviderName, p.ProviderTransactionID, p.ProviderReference, p.FingerprintHash,
                                 p.SettlementScope, p.EvidenceID, created_at, updated_at));
        p.CreatedAt = sqlite::ParseDBTime(created_at);
        p.UpdatedAt = sqlite::ParseDBTime(updated_at);
        return Ok();
      });
  return sqlite::NormalizeErr(std::move(payments));
}

}  // namespace closed_orders

// Builds the query and its arguments side by side, reads the page, then reads payments with one
// more query for each order that has both a check and a precheck. A full page of 50 can therefore
// take 51 statements.
Result<std::vector<checkout::ClosedOrderSummary>> Repository::ListClosedOrders(const Context& ctx,
                                                                               const ClosedOrderListQuery& q) {
  std::string sql(closed_orders::kPageColumns);
  sql += " WHERE o.status = 'closed'";
  sqldb::Args args;
  // Adds a condition only when the value is more than white space, so a blank field means no
  // restriction. Each fragment holds exactly one ?, and its value is appended to args in the same
  // call; the marks bind by position, so the two must grow together.
  auto filter = [&](std::string_view fragment, std::string_view value) {
    const std::string_view trimmed = TrimSpace(value);
    if (trimmed.empty()) return;
    sql += " AND ";
    sql += fragment;
    args.emplace_back(std::string(trimmed));
  };
  filter("o.restaurant_id = ?", q.RestaurantID);
  // An order without a check falls back to its own closing business date, so the date filters
  // still find it. Both ends of the range are included, and dates written like 2024-05-01 compare
  // correctly as text.
  filter("COALESCE(c.business_date_local, o.close_business_date_local) = ?", q.BusinessDateLocal);
  filter("COALESCE(c.business_date_local, o.close_business_date_local) >= ?", q.FromBusinessDateLocal);
  filter("COALESCE(c.business_date_local, o.close_business_date_local) <= ?", q.ToBusinessDateLocal);
  filter("o.shift_id = ?", q.ShiftID);
  filter("o.device_id = ?", q.DeviceID);
  // A null check id equals nothing, so this filter also leaves out orders without a check.
  filter("c.id = ?", q.CheckID);
  // The order id breaks ties between equal closing times; without it, such orders could change
  // places between two page queries and be repeated or skipped.
  sql += " ORDER BY norva_instant(COALESCE(c.closed_at, o.closed_at)) DESC, o.id DESC LIMIT ? OFFSET ?";
  // These two go in after the filter values because LIMIT and OFFSET are the last marks in the
  // text. A limit of 0 or less becomes 50, a larger one is passed on as given, and a negative
  // offset becomes 0.
  args.emplace_back(static_cast<std::int64_t>(q.Limit <= 0 ? 50 : q.Limit));
  args.emplace_back(static_cast<std::int64_t>(q.Offset < 0 ? 0 : q.Offset));
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // The page's cursor is closed before the payments are read.
  NORVA_TRY(std::vector<closed_orders::Row> rows,
            sqlite::QueryAll<closed_orders::Row>(runner, ctx, sql, args, [](sqldb::Rows& r, closed_orders::Row& row) {
              return closed_orders::ScanRow(r, row);
            }));
  std::vector<checkout::ClosedOrderSummary> out;
  out.reserve(rows.size());
  for (closed_orders::Row& row : rows) {
    // Payments are stored inside the check, so an order that has a precheck but no check gets
    // none. They have to be attached before the summary is moved into the result.
    if (row.Summary.Check && !row.PrecheckID.empty()) {
      NORVA_TRY(row.Summary.Check->Payments, closed_orders::listPaymentsByPrecheck(ctx, runner, row.PrecheckID));
    }
    out.push_back(std::move(row.Summary));
  }
  return out;
}

}  // namespace norva::order::store
