// A check's ticket units as checkout reads and voids them.

#include "backend/platform/sqlite/store_support.h"
#include "backend/ticket/store/repository.h"

namespace norva::ticket::store {

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

Result<std::vector<TicketUnit>> Repository::ListTicketUnitsByCheck(const Context& ctx, std::string_view check_id) {
  return sqlite::QueryAll<TicketUnit>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT id,ticket_number,restaurant_id,device_id,cash_session_id,shift_id,check_id,order_id,order_line_id,"
      "catalog_item_id,menu_item_id,name,sale_date_local,timezone,validity_mode,COALESCE(validity_date_local,''),"
      "cash_shift_sequence,qr_payload,print_status,status,snapshot,created_at,updated_at FROM ticket_units "
      "WHERE check_id = ? ORDER BY cash_shift_sequence, id",
      {check_id}, [](sqldb::Rows& rows, TicketUnit& u) -> Status {
        std::string snapshot, created_at, updated_at;
        NORVA_TRY_VOID(rows.Scan(u.ID, u.TicketNumber, u.RestaurantID, u.DeviceID, u.CashSessionID, u.ShiftID,
                                 u.CheckID, u.OrderID, u.OrderLineID, u.CatalogItemID, u.MenuItemID, u.Name,
                                 u.SaleDateLocal, u.Timezone, u.ValidityMode, u.ValidityDateLocal,
                                 u.CashShiftSequence, u.QRPayload, u.PrintStatus, u.Status, snapshot, created_at,
                                 updated_at));
        u.Snapshot.Text = std::move(snapshot);
        u.CreatedAt = sqlite::ParseDBTime(created_at);
        u.UpdatedAt = sqlite::ParseDBTime(updated_at);
        return Ok();
      });
}

Status Repository::VoidTicketUnitsByCheck(const Context& ctx, std::string_view check_id, Time at) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "UPDATE ticket_units SET status = 'voided', updated_at = ? WHERE check_id = ? AND status = 'active'",
                      {sqlite::DBTime(at), check_id});
}

}  // namespace norva::ticket::store
