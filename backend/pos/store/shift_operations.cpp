// The two reads the shift close needs from tables of other modules, answered with the composite's own
// SQL (the staff slot forwards the shift operations themselves).

#include "backend/platform/sqlite/store_support.h"
#include "backend/pos/store/repository.h"

namespace norva::posstore {

namespace shift_operations {

// Fills a cash session from one row, binding columns by position: the order of the arguments to
// Scan must match the select list in GetOpenCashSessionByDevice, 21 columns from id to
// expected_cash_after_withdrawal. Adding or moving a column means changing both places together.
template <class Source>
Status ScanCashSession(Source& source, cash::CashSession& s) {
  // Times are read as text first and converted only once the whole row has scanned, so a failed
  // scan returns before any parsing.
  std::string opened_at, created_at, updated_at;
  // Optional because closed_at may be NULL; the other three times are read as plain strings.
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

}  // namespace shift_operations

// Locked orders count as open here, so a shift with one locked order and no open ones gives true.
// An unknown shift id matches nothing and gives false.
Result<bool> Repository::HasOpenOrdersForShift(const Context& ctx, std::string_view shift_id) {
  std::int64_t count = 0;
  sqldb::Row row = queryer(ctx).QueryRowContext(
      ctx, "SELECT COUNT(1) FROM orders WHERE shift_id = ? AND status IN ('open', 'locked')", {shift_id});
  // COUNT without GROUP BY yields one row even when nothing matches, so "no orders" arrives as 0,
  // not as a missing row.
  NORVA_TRY_VOID(sqlite::NormalizeErr(row.Scan(count)));
  return count > 0;
}

Result<cash::CashSession> Repository::GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) {
  cash::CashSession session;
  sqldb::Row row = queryer(ctx).QueryRowContext(
      ctx,
      "SELECT id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, opened_by_employee_id, "
      "closed_by_employee_id, status, business_date_local, opening_cash_amount, closing_cash_amount, opened_at, "
      "closed_at, created_at, updated_at, sales_point_sequence, withdrawal_mode, withdrawal_amount, "
      "expected_cash_before_withdrawal, expected_cash_after_withdrawal "
      "FROM cash_sessions WHERE device_id = ? AND status = 'open'",
      {device_id});
  // A scan error passes through NormalizeErr and is returned in place of the session, so a partly
  // filled one does not reach the caller.
  NORVA_TRY_VOID(sqlite::NormalizeErr(shift_operations::ScanCashSession(row, session)));
  return session;
}

}  // namespace norva::posstore
