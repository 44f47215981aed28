// Ticket units: issued for a closed check, read by checkout, printing and the entrance checker,
// voided by checkout and marked used by the checker.

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/ticket/store/repository.h"
#include "common/platform/base/strings.h"

namespace norva::ticket::store {

namespace ticket_units {

// The columns of a unit in the order ScanUnit reads them.
constexpr std::string_view kSelectUnit =
    "SELECT id,ticket_number,restaurant_id,device_id,cash_session_id,shift_id,check_id,order_id,order_line_id,"
    "catalog_item_id,menu_item_id,name,sale_date_local,timezone,validity_mode,COALESCE(validity_date_local,''),"
    "cash_shift_sequence,qr_payload,print_status,status,snapshot,created_at,updated_at FROM ticket_units ";

// Serves both a single sqldb::Row and the sqldb::Rows cursor of a listing, so lookups and lists
// map columns in one place. Scan fills by position: a column added to kSelectUnit needs its target
// at the same place here, or the values after it land in the wrong fields.
template <class Row>
Status ScanUnit(Row& row, TicketUnit& u) {
  std::string mode, snapshot, created_at, updated_at;
  NORVA_TRY_VOID(row.Scan(u.ID, u.TicketNumber, u.RestaurantID, u.DeviceID, u.CashSessionID, u.ShiftID, u.CheckID,
                          u.OrderID, u.OrderLineID, u.CatalogItemID, u.MenuItemID, u.Name, u.SaleDateLocal,
                          u.Timezone, mode, u.ValidityDateLocal, u.CashShiftSequence, u.QRPayload, u.PrintStatus,
                          u.Status, snapshot, created_at, updated_at));
  // Validity mode, snapshot and both times arrive as text in locals and reach the unit only after
  // the whole row was read; the times are parsed from their stored text form.
  u.ValidityMode = std::move(mode);
  u.Snapshot.Text = std::move(snapshot);
  u.CreatedAt = sqlite::ParseDBTime(created_at);
  u.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// The where text is pasted into the statement, so it must be fixed text with exactly one
// placeholder; the caller's value travels only as the bound key.
Result<TicketUnit> GetOne(sqldb::Runner& runner, const Context& ctx, std::string_view where, std::string_view key) {
  const std::string sql = std::string(kSelectUnit) + std::string(where);
  return sqlite::QueryOne<TicketUnit>(runner, ctx, sql, {key},
                                      [](sqldb::Row& row, TicketUnit& u) { return ScanUnit(row, u); });
}

}  // namespace ticket_units

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// An empty status is stored as kTicketActive, while a status that is set goes in as given. The
// remaining fields, print status included, have no default here.
Status Repository::CreateTicketUnit(const Context& ctx, const TicketUnit& unit) {
  const std::string status = unit.Status.empty() ? std::string(kTicketActive) : unit.Status;
  // A date of blanks only trims to empty and is stored as NULL by NullIfEmpty; kSelectUnit turns
  // that NULL back into an empty string, so readers see one form of "no date".
  const std::string validity_date = std::string(TrimSpace(unit.ValidityDateLocal));
  const std::string mode = unit.ValidityMode;
  // The 23 values are matched to the 23 columns by position alone, so column list, placeholders
  // and values have to change together.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO ticket_units (id,ticket_number,restaurant_id,device_id,cash_session_id,shift_id,check_id,order_id,"
      "order_line_id,catalog_item_id,menu_item_id,name,sale_date_local,timezone,validity_mode,validity_date_local,"
      "cash_shift_sequence,qr_payload,print_status,status,snapshot,created_at,updated_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {unit.ID, unit.TicketNumber, unit.RestaurantID, unit.DeviceID, unit.CashSessionID, unit.ShiftID, unit.CheckID,
       unit.OrderID, unit.OrderLineID, unit.CatalogItemID, unit.MenuItemID, unit.Name, unit.SaleDateLocal,
       unit.Timezone, mode, sqlite::NullIfEmpty(validity_date), unit.CashShiftSequence, unit.QRPayload,
       unit.PrintStatus, status, unit.Snapshot.Text, sqlite::DBTime(unit.CreatedAt), sqlite::DBTime(unit.UpdatedAt)});
}

Result<TicketUnit> Repository::GetTicketUnit(const Context& ctx, std::string_view id) {
  return ticket_units::GetOne(sqlite::StatementRunner(ctx, *db_), ctx, "WHERE id = ?", id);
}

Result<TicketUnit> Repository::GetTicketUnitByOrderLine(const Context& ctx, std::string_view order_line_id) {
  return ticket_units::GetOne(sqlite::StatementRunner(ctx, *db_), ctx, "WHERE order_line_id = ?", order_line_id);
}

Result<TicketUnit> Repository::GetTicketUnitByTicketNumber(const Context& ctx, std::string_view ticket_number) {
  return ticket_units::GetOne(sqlite::StatementRunner(ctx, *db_), ctx, "WHERE ticket_number = ?", ticket_number);
}

Result<std::vector<TicketUnit>> Repository::ListTicketUnitsByCheck(const Context& ctx, std::string_view check_id) {
  // The id breaks ties between units with an equal sequence, which keeps the order of the list the
  // same from one read to the next.
  const std::string sql = std::string(ticket_units::kSelectUnit) + "WHERE check_id = ? ORDER BY cash_shift_sequence, id";
  return sqlite::QueryAll<TicketUnit>(sqlite::StatementRunner(ctx, *db_), ctx, sql, {check_id},
                                      [](sqldb::Rows& rows, TicketUnit& u) { return ticket_units::ScanUnit(rows, u); });
}

// The status test sits in the UPDATE itself, so checking and marking are one step: the first call
// on an active unit changes one row, a repeated call changes none.
Status Repository::MarkTicketUnitUsed(const Context& ctx, std::string_view id, Time at) {
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(sqlite::StatementRunner(ctx, *db_), ctx,
                                "UPDATE ticket_units SET status = 'used', updated_at = ? WHERE id = ? AND status = 'active'",
                                {sqlite::DBTime(at), id}));
  // Zero rows covers an unknown id, a used unit and a voided one alike; the caller gets the same
  // error for all three.
  if (changed == 0) return Fail(domainerror::kErrDomainInvariantViolation);
  return Ok();
}

// One above the highest sequence of the cash session: 1 for a session without units, 6 after 1, 2
// and 5, so gaps are not filled. Voided and used units count too. Nothing is reserved: until a
// unit with the number is inserted, another call returns the same number.
Result<std::int64_t> Repository::NextTicketCashShiftSequence(const Context& ctx, std::string_view cash_session_id) {
  return sqlite::QueryOne<std::int64_t>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT COALESCE(MAX(cash_shift_sequence), 0) + 1 FROM ticket_units WHERE cash_session_id = ?", {cash_session_id},
      [](sqldb::Row& row, std::int64_t& next) { return row.Scan(next); });
}

// Touches active units only, so a used ticket of the check stays used. Unlike MarkTicketUnitUsed,
// the number of changed rows is not looked at, and a check with nothing left to void is no error.
Status Repository::VoidTicketUnitsByCheck(const Context& ctx, std::string_view check_id, Time at) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "UPDATE ticket_units SET status = 'voided', updated_at = ? WHERE check_id = ? AND status = 'active'",
                      {sqlite::DBTime(at), check_id});
}

}  // namespace norva::ticket::store
