// The staff store's personal shifts: every read selects the thirteen columns in table order.

#include "backend/platform/sqlite/store_support.h"
#include "backend/staff/store/repository.h"

namespace norva::staff::store {

namespace shift_repository {

// The order must match the Scan call in ScanShift, which assigns by position: swapping two text
// columns here would fill the wrong fields without an error. The trailing space lets a tail start
// directly with WHERE.
constexpr std::string_view kShiftColumns =
    "SELECT id, restaurant_id, device_id, opened_by_employee_id, closed_by_employee_id, status, "
    "business_date_local, opened_at, closed_at, opening_cash_amount, closing_cash_amount, created_at, updated_at "
    "FROM shifts ";

// The tail becomes part of the SQL text, so it should hold fixed clauses only; values go through
// the placeholders.
std::string ShiftQuery(std::string_view tail) { return std::string(kShiftColumns) + std::string(tail); }

// Reads one shift from a row or a cursor positioned on one. NULL optional columns give absent fields;
// a stored time that does not parse reads as the zero time.
template <class Source>
Status ScanShift(Source& source, Shift& shift) {
  // Times are stored as text, so they are scanned into strings first and converted once the whole
  // row has been read.
  std::string opened_at, created_at, updated_at;
  std::optional<std::string> closed_at;
  NORVA_TRY_VOID(source.Scan(shift.ID, shift.RestaurantID, shift.DeviceID, shift.OpenedByEmployeeID,
                             shift.ClosedByEmployeeID, shift.Status, shift.BusinessDateLocal, opened_at, closed_at,
                             shift.OpeningCashAmount, shift.ClosingCashAmount, created_at, updated_at));
  shift.OpenedAt = sqlite::ParseDBTime(opened_at);
  shift.ClosedAt = sqlite::TimePtr(closed_at);
  shift.CreatedAt = sqlite::ParseDBTime(created_at);
  shift.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// Runs a query meant to match one row. When nothing matches, the scan fails and NormalizeErr turns
// that into the domain not-found error the callers receive.
Result<Shift> ReadOne(sqldb::Runner& runner, const Context& ctx, std::string_view tail, const sqldb::Args& args) {
  Shift shift;
  sqldb::Row row = runner.QueryRowContext(ctx, ShiftQuery(tail), args);
  NORVA_TRY_VOID(sqlite::NormalizeErr(ScanShift(row, shift)));
  return shift;
}

}  // namespace shift_repository

// The two empty optionals bind NULL for closed_at and closing_cash_amount. The status and closing
// employee are stored as given, so a record already marked closed keeps its status but loses its
// close time and closing cash.
Status Repository::CreateShift(const Context& ctx, const Shift& shift) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO shifts(id,restaurant_id,device_id,opened_by_employee_id,closed_by_employee_id,status,"
      "business_date_local,opened_at,closed_at,opening_cash_amount,closing_cash_amount,created_at,updated_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {shift.ID, shift.RestaurantID, shift.DeviceID, shift.OpenedByEmployeeID, shift.ClosedByEmployeeID,
       shift.Status, shift.BusinessDateLocal, sqlite::DBTime(shift.OpenedAt), std::optional<std::string>(),
       shift.OpeningCashAmount, std::optional<std::int64_t>(), sqlite::DBTime(shift.CreatedAt),
       sqlite::DBTime(shift.UpdatedAt)});
}

// The row is matched by id alone, without asking whether it is still open, so the caller must
// check that first. A closing amount of 0 is stored as 0 and stays distinct from NULL.
Status Repository::UpdateShiftClosed(const Context& ctx, const Shift& shift) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE shifts SET closed_by_employee_id = ?, status = ?, closed_at = ?, closing_cash_amount = ?, "
      "updated_at = ? WHERE id = ?",
      {shift.ClosedByEmployeeID, shift.Status, sqlite::DBTimePtr(shift.ClosedAt), shift.ClosingCashAmount,
       sqlite::DBTime(shift.UpdatedAt), shift.ID});
}

Result<Shift> Repository::GetShift(const Context& ctx, std::string_view shift_id) {
  return shift_repository::ReadOne(sqlite::StatementRunner(ctx, *db_), ctx, "WHERE id = ?", {shift_id});
}

// Once UpdateShiftClosed has stored another status the shift no longer matches, and the answer is
// not found.
Result<Shift> Repository::GetOpenShiftByDevice(const Context& ctx, std::string_view device_id) {
  return shift_repository::ReadOne(sqlite::StatementRunner(ctx, *db_), ctx,
                                   "WHERE device_id = ? AND status = 'open'", {device_id});
}

Result<Shift> Repository::GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                 std::string_view employee_id) {
  return shift_repository::ReadOne(sqlite::StatementRunner(ctx, *db_), ctx,
                                   "WHERE restaurant_id = ? AND opened_by_employee_id = ? AND status = 'open'",
                                   {restaurant_id, employee_id});
}

// Shifts of any status are listed, newest opening first. SQLite treats a negative LIMIT as no
// limit, and 0 gives an empty list.
Result<std::vector<Shift>> Repository::ListRecentShiftsByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                                  std::string_view employee_id, int limit) {
  // ScanShift is a template so that the same column mapping serves this cursor and the single row
  // in ReadOne.
  auto listed = sqlite::QueryAll<Shift>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      shift_repository::ShiftQuery("WHERE restaurant_id = ? AND opened_by_employee_id = ? "
                                   "ORDER BY opened_at DESC LIMIT ?"),
      {restaurant_id, employee_id, static_cast<std::int64_t>(limit)},
      [](sqldb::Rows& rows, Shift& shift) { return shift_repository::ScanShift(rows, shift); });
  return sqlite::NormalizeErr(std::move(listed));
}

}  // namespace norva::staff::store
