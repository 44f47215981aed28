// The checker operators' saved sections and their attempt history.

#include "backend/ticket/checker/store/repository.h"

#include "backend/outbox/store/local_event_rows.h"
#include "backend/platform/sqlite/store_support.h"

namespace norva::checker::store {

namespace repository {

// A history limit outside 1 to 100 lists 50.
int HistoryLimit(int limit) { return limit >= 1 && limit <= 100 ? limit : 50; }

}  // namespace repository

// The handle is moved in here, and the Repository constructor copies it into db_ before moving it
// into journal_, so the settings table and the journal are read through the same database.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// The event type and the restaurant narrow the rows of one command, so a command that journalled
// some other event, or belongs to another restaurant, is reported as not found. The bound values
// follow the placeholders, command first, which is the reverse of the parameter order.
Result<exchange::LocalEvent> Repository::GetCheckerAttemptByCommandID(const Context& ctx, std::string_view restaurant_id,
                                                                      std::string_view command_id) {
  // Served by the journal's index on command_id: a command writes one or two rows.
  return sqlite::QueryOne<exchange::LocalEvent>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_LOCAL_EVENT_COLUMNS " FROM local_event_log "
      "WHERE command_id = ? AND event_type = 'TicketCodeChecked' AND restaurant_id = ? LIMIT 1",
      {command_id, restaurant_id}, [](sqldb::Row& row, exchange::LocalEvent& e) { return outbox::store::ScanLocalEvent(row, e); });
}

Result<OperatorSetting> Repository::GetCheckerOperatorSetting(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view employee_id) {
  return sqlite::QueryOne<OperatorSetting>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT restaurant_id, employee_id, section_id, updated_at FROM checker_operator_settings "
      "WHERE restaurant_id = ? AND employee_id = ?",
      {restaurant_id, employee_id}, [](sqldb::Row& row, OperatorSetting& s) -> Status {
        std::string updated_at;
        // Scan fills its targets by position, so this list has to keep the column order of the
        // SELECT.
        NORVA_TRY_VOID(row.Scan(s.RestaurantID, s.EmployeeID, s.SectionID, updated_at));
        // Text that is no time leaves UpdatedAt at the zero Time and the row is still returned.
        s.UpdatedAt = sqlite::ParseDBTime(updated_at);
        return Ok();
      });
}

Result<std::vector<exchange::LocalEvent>> Repository::ListCheckerHistoryEvents(const Context& ctx,
                                                                               std::string_view restaurant_id,
                                                                               std::string_view employee_id,
                                                                               int limit) {
  // The limit is normalised before the journal sees it: 30 stays 30, while 0 or 101 becomes 50.
  return journal_.ListLocalEventsByActor(ctx, restaurant_id, employee_id, "TicketCodeChecked",
                                         repository::HistoryLimit(limit));
}

Status Repository::UpsertCheckerOperatorSetting(const Context& ctx, const OperatorSetting& setting) {
  // One statement both creates and replaces: when the restaurant and employee already have a row,
  // excluded names the values that were offered for insertion, and the key columns stay as they
  // are. A section the table's triggers refuse comes back as a failed Status.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO checker_operator_settings (restaurant_id, employee_id, section_id, updated_at) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (restaurant_id, employee_id) DO UPDATE SET "
                      "section_id = excluded.section_id, updated_at = excluded.updated_at",
                      {setting.RestaurantID, setting.EmployeeID, setting.SectionID, sqlite::DBTime(setting.UpdatedAt)});
}

}  // namespace norva::checker::store
