/*
 * Reads and writes the cash_sessions and cash_drawer_events tables, one SQL statement per call.
 * Session reads go through QuerySession, which puts the shared column list in front of the
 * caller's WHERE clause and lets ScanSession fill the struct; the event list pairs kEventColumns
 * with ScanEvent in the same way. Column lists and scans are matched by position, so they have to
 * change together. Times are stored as text, converted by the sqlite helpers on the way in and
 * parsed after each scan. A session is inserted without a close time and gets its closing fields
 * in a later update.
 */
#include "backend/cash/store/repository.h"

#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::cash::store {

namespace repository {

// The order is a contract with ScanSession, which takes the 21 values by position. A column added
// or moved here needs the same change there, or values land in the wrong fields.
constexpr std::string_view kSessionColumns =
    "id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, opened_by_employee_id, "
    "closed_by_employee_id, status, business_date_local, opening_cash_amount, closing_cash_amount, opened_at, "
    "closed_at, created_at, updated_at, sales_point_sequence, withdrawal_mode, withdrawal_amount, "
    "expected_cash_before_withdrawal, expected_cash_after_withdrawal";
// Same contract with ScanEvent: 13 columns, in the order its Scan call lists them.
constexpr std::string_view kEventColumns =
    "id, edge_cash_drawer_event_id, cash_session_id, restaurant_id, device_id, shift_id, created_by_employee_id, "
    "event_type, amount, reason, note, occurred_at, created_at";

// The where text becomes part of the SQL as it is, so it holds only fixed clauses with ? marks;
// the values travel separately as args. It may also carry ORDER BY and LIMIT, as the latest-closed
// lookup does.
std::string SessionSelect(std::string_view where) {
  return "SELECT " + std::string(kSessionColumns) + " FROM cash_sessions " + std::string(where);
}

// A template so that the same mapping serves whatever source has a matching Scan, a single row or
// a row cursor. On a failed scan it returns early, and the time fields of s are left untouched.
template <class Source>
Status ScanSession(Source& source, CashSession& s) {
  std::string opened_at, created_at, updated_at;
  // Optional because closed_at is NULL from the insert until the session is closed; the other
  // three times are read as plain strings.
  std::optional<std::string> closed_at;
  NORVA_TRY_VOID(source.Scan(s.ID, s.EdgeCashSessionID, s.RestaurantID, s.DeviceID, s.SalesPointID, s.ShiftID,
                             s.OpenedByEmployeeID, s.ClosedByEmployeeID, s.Status, s.BusinessDateLocal,
                             s.OpeningCashAmount, s.ClosingCashAmount, opened_at, closed_at, created_at, updated_at,
                             s.SalesPointSequence, s.WithdrawalMode, s.WithdrawalAmount,
                             s.ExpectedCashBeforeWithdrawal, s.ExpectedCashAfterWithdrawal));
  s.OpenedAt = sqlite::ParseDBTime(opened_at);
  s.ClosedAt = sqlite::TimePtr(closed_at);
  s.CreatedAt = sqlite::ParseDBTime(created_at);
  s.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// Instantiated with sqldb::Rows by the event list. Both times are read as text first and parsed
// only once the whole row has scanned.
template <class Source>
Status ScanEvent(Source& source, CashDrawerEvent& e) {
  std::string occurred_at, created_at;
  NORVA_TRY_VOID(source.Scan(e.ID, e.EdgeCashDrawerEventID, e.CashSessionID, e.RestaurantID, e.DeviceID, e.ShiftID,
                             e.CreatedByEmployeeID, e.EventType, e.Amount, e.Reason, e.Note, occurred_at, created_at));
  e.OccurredAt = sqlite::ParseDBTime(occurred_at);
  e.CreatedAt = sqlite::ParseDBTime(created_at);
  return Ok();
}

Result<CashSession> QuerySession(sqldb::Runner& runner, const Context& ctx, std::string_view where,
                                 const sqldb::Args& args) {
  return sqlite::QueryOne<CashSession>(runner, ctx, SessionSelect(where), args,
                                       [](sqldb::Row& row, CashSession& s) { return ScanSession(row, s); });
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<SalesPointReader> sales_points) {
  return std::make_shared<Repository>(std::move(db), std::move(sales_points));
}

// The column list names 21 columns but 20 values are bound: closed_at is the literal NULL, so a
// ClosedAt set on s is not stored here. The bound values skip that position, going from OpenedAt
// straight to CreatedAt.
Status Repository::CreateCashSession(const Context& ctx, const CashSession& s) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
      "opened_by_employee_id, closed_by_employee_id, status, business_date_local, opening_cash_amount, "
      "closing_cash_amount, opened_at, closed_at, created_at, updated_at, sales_point_sequence, withdrawal_mode, "
      "withdrawal_amount, expected_cash_before_withdrawal, expected_cash_after_withdrawal) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?)",
      {s.ID, s.EdgeCashSessionID, s.RestaurantID, s.DeviceID, s.SalesPointID, s.ShiftID, s.OpenedByEmployeeID,
       s.ClosedByEmployeeID, s.Status, s.BusinessDateLocal, s.OpeningCashAmount, s.ClosingCashAmount,
       sqlite::DBTime(s.OpenedAt), sqlite::DBTime(s.CreatedAt), sqlite::DBTime(s.UpdatedAt), s.SalesPointSequence,
       s.WithdrawalMode, s.WithdrawalAmount, s.ExpectedCashBeforeWithdrawal, s.ExpectedCashAfterWithdrawal});
}

// One more than the highest number used at the sales point: with sessions 1, 2 and 3 it returns 4.
// With no session MAX is NULL, COALESCE makes it 0, and the first number is 1. Nothing is reserved
// by the read, so the number holds only until another session is inserted for that sales point.
Result<std::int64_t> Repository::NextCashSessionSalesPointSequence(const Context& ctx,
                                                                   std::string_view sales_point_id) {
  return sqlite::QueryOne<std::int64_t>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT COALESCE(MAX(sales_point_sequence), 0) + 1 FROM cash_sessions WHERE sales_point_id = ?",
      {sales_point_id}, [](sqldb::Row& row, std::int64_t& next) { return row.Scan(next); });
}

// Writes only the fields that closing settles; opening data, sales point and sequence keep their
// stored values. The status is taken from s, not set to 'closed' here, so the caller must have set
// it together with ClosedAt and UpdatedAt. The row is found by id alone.
Status Repository::UpdateCashSessionClosed(const Context& ctx, const CashSession& s) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "UPDATE cash_sessions SET closed_by_employee_id = ?, status = ?, closing_cash_amount = ?, "
                      "withdrawal_mode = ?, withdrawal_amount = ?, expected_cash_before_withdrawal = ?, "
                      "expected_cash_after_withdrawal = ?, closed_at = ?, updated_at = ? WHERE id = ?",
                      {s.ClosedByEmployeeID, s.Status, s.ClosingCashAmount, s.WithdrawalMode, s.WithdrawalAmount,
                       s.ExpectedCashBeforeWithdrawal, s.ExpectedCashAfterWithdrawal, sqlite::DBTimePtr(s.ClosedAt),
                       sqlite::DBTime(s.UpdatedAt), s.ID});
}

Result<CashSession> Repository::GetCashSession(const Context& ctx, std::string_view id) {
  return repository::QuerySession(sqlite::StatementRunner(ctx, *db_), ctx, "WHERE id = ?", {id});
}

// Has neither ORDER BY nor LIMIT, so it relies on a device having at most one open session.
Result<CashSession> Repository::GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) {
  return repository::QuerySession(sqlite::StatementRunner(ctx, *db_), ctx, "WHERE device_id = ? AND status = 'open'",
                                  {device_id});
}

// Both the device and the sales point must match. When two closes share the same instant the
// greater id wins, which keeps the answer the same from call to call.
Result<CashSession> Repository::GetLatestClosedCashSession(const Context& ctx, std::string_view device_id,
                                                           std::string_view sales_point_id) {
  // Stored times drop trailing zeros, so the latest close is found by instant, not by text.
  return repository::QuerySession(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "WHERE device_id = ? AND sales_point_id = ? AND status = 'closed' "
                                  "ORDER BY norva_instant(closed_at) DESC, id DESC LIMIT 1",
                                  {device_id, sales_point_id});
}

// Binds 13 values in the order of the column list; both times are turned into their stored text
// form first.
Status Repository::CreateCashDrawerEvent(const Context& ctx, const CashDrawerEvent& e) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO cash_drawer_events (id, edge_cash_drawer_event_id, cash_session_id, restaurant_id, "
                      "device_id, shift_id, created_by_employee_id, event_type, amount, reason, note, occurred_at, "
                      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {e.ID, e.EdgeCashDrawerEventID, e.CashSessionID, e.RestaurantID, e.DeviceID, e.ShiftID,
                       e.CreatedByEmployeeID, e.EventType, e.Amount, e.Reason, e.Note, sqlite::DBTime(e.OccurredAt),
                       sqlite::DBTime(e.CreatedAt)});
}

Result<std::vector<CashDrawerEvent>> Repository::ListCashDrawerEvents(const Context& ctx,
                                                                      const CashDrawerEventFilter& filter) {
  // A blank session or shift filter does not filter; a given one is matched exactly as sent.
  const bool by_session = !TrimSpace(filter.CashSessionID).empty();
  // The flag is bound next to the value: for a blank shift it is 0, so "? = 0" holds for every row
  // and the shift comparison no longer matters. This keeps one fixed statement for all filter
  // combinations.
  const bool by_shift = !TrimSpace(filter.ShiftID).empty();
  // Restaurant and device always restrict the list, even when blank. Limit and Offset are bound as
  // given, and in SQLite a LIMIT of 0 yields no rows, so the caller has to supply a page size. The
  // id breaks ties between equal instants, so pages do not shuffle such events.
  auto events = sqlite::QueryAll<CashDrawerEvent>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kEventColumns) +
          " FROM cash_drawer_events WHERE restaurant_id = ? AND device_id = ? "
          "AND (? = 0 OR cash_session_id = ?) AND (? = 0 OR shift_id = ?) "
          "ORDER BY norva_instant(occurred_at) DESC, id DESC LIMIT ? OFFSET ?",
      {filter.RestaurantID, filter.DeviceID, by_session, filter.CashSessionID, by_shift, filter.ShiftID, filter.Limit,
       filter.Offset},
      [](sqldb::Rows& rows, CashDrawerEvent& e) { return repository::ScanEvent(rows, e); });
  return sqlite::NormalizeErr(std::move(events));
}

}  // namespace norva::cash::store
