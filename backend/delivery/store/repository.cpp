/*
 * Stores and reads fulfilments with their event log, the cancel reasons, a menu item's base unit
 * and the preparation override, each method running one SQL statement through the runner chosen
 * for the caller's context. Rows are mapped by position: a column list, the scan helper and the
 * INSERT must agree in order. Times are written as fixed-width UTC text, nested values as JSON and
 * absent optionals as NULL. Updates of a fulfilment carry the version the caller last saw and end
 * in a version conflict if the row no longer matches, so the caller sets the new version and
 * decides about a retry.
 */
#include "backend/delivery/store/repository.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::store {

namespace repository {

// The fixed stored form of a time: UTC, nine fraction digits and "Z", so that text order is time order.
std::string StoreTime(Time t) { return FormatRFC3339Fixed(t, 9); }
// Keeps an absent time absent; together with OptionalText it ends up as NULL and not as the text
// of a zero time.
std::optional<std::string> StoreTimePtr(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return StoreTime(*t);
}

// One order shared by three places: this list, the arguments in ScanFulfillment and the values in
// CreateFulfillment. A new column has to go into all three at the same position, along with one
// more placeholder.
constexpr std::string_view kFulfillmentColumns =
    "id, order_id, restaurant_id, delivery_order_id, origin, mode, state, problem_from_state, version, ready_at, "
    "release_at, preparation_minutes, config_revision, schedule_snapshot_json, recipient_snapshot_json, "
    "accepted_actor, accepted_employee_id, accepted_at, released_at, created_at, updated_at, number_display, "
    "number_short, number_seq, number_period";
// Shared by ScanEvent and CreateFulfillmentEvent, which depend on this order.
constexpr std::string_view kEventColumns =
    "id, fulfillment_id, command_id, action, from_state, to_state, version, actor_type, employee_id, reason, "
    "reason_code, stock_disposition, occurred_at";
// Used by the two reads of cancel reasons; the order is that of ScanReason.
constexpr std::string_view kReasonColumns =
    "id, code, name_ru, name_en, name_id, stock_disposition, requires_comment, active, sort_order";

// The tail is appended directly after the table name, so it can begin with INDEXED BY as well as
// with WHERE. Values belong in placeholders, not in this text.
std::string FulfillmentSelect(std::string_view where) {
  return "SELECT " + std::string(kFulfillmentColumns) + " FROM fulfillments " + std::string(where);
}

// Works on a single Row and on a Rows cursor alike. Columns that need conversion go into local
// variables first and are moved into the fulfilment after the scan has succeeded.
template <class Source>
Status ScanFulfillment(Source& source, Fulfillment& f) {
  std::string ready_at, release_at, schedule_json, recipient_json, accepted_at, created_at, updated_at;
  std::optional<std::string> released_at, number_display, number_short, number_period;
  std::optional<std::int64_t> number_seq;
  NORVA_TRY_VOID(source.Scan(f.ID, f.OrderID, f.RestaurantID, f.DeliveryOrderID, f.Origin, f.Mode, f.State,
                             f.ProblemFromState, f.Version, ready_at, release_at, f.PreparationMinutes,
                             f.ConfigRevision, schedule_json, recipient_json, f.AcceptedActor, f.AcceptedEmployeeID,
                             accepted_at, released_at, created_at, updated_at, number_display, number_short,
                             number_seq, number_period));
  // A snapshot that cannot be decoded fails the read with a message naming which one it was, so a
  // fulfilment is not handed out with an empty schedule or recipient.
  auto schedule = json::DecodeText<AcceptedSchedule>(schedule_json);
  if (!schedule) return Fail(Error::New("decode fulfillment schedule: " + schedule.error().message()));
  f.Schedule = std::move(*schedule);
  auto recipient = json::DecodeText<Recipient>(recipient_json);
  if (!recipient) return Fail(Error::New("decode fulfillment recipient: " + recipient.error().message()));
  f.Recipient = std::move(*recipient);
  // Unlike the JSON above, these conversions report no error to this function, so a badly stored
  // time does not make the fulfilment unreadable.
  f.ReadyAt = sqlite::ParseDBTime(ready_at);
  f.ReleaseAt = sqlite::ParseDBTime(release_at);
  f.AcceptedAt = sqlite::ParseDBTime(accepted_at);
  f.CreatedAt = sqlite::ParseDBTime(created_at);
  f.UpdatedAt = sqlite::ParseDBTime(updated_at);
  f.ReleasedAt = sqlite::TimePtr(released_at);
  // The sequence alone decides whether there is a number. If it is null the other three columns
  // are ignored; if it is set, a null among them becomes an empty string.
  if (number_seq) {
    f.Number = FulfillmentNumber{.Display = number_display.value_or(""),
                                 .Short = number_short.value_or(""),
                                 .Seq = *number_seq,
                                 .Period = number_period.value_or("")};
  }
  return Ok();
}

// The optional fields of the event take nulls directly; just the time needs a conversion.
template <class Source>
Status ScanEvent(Source& source, FulfillmentEvent& e) {
  std::string occurred_at;
  NORVA_TRY_VOID(source.Scan(e.ID, e.FulfillmentID, e.CommandID, e.Action, e.FromState, e.ToState, e.Version,
                             e.ActorType, e.EmployeeID, e.Reason, e.ReasonCode, e.StockDisposition, occurred_at));
  e.OccurredAt = sqlite::ParseDBTime(occurred_at);
  return Ok();
}

template <class Source>
Status ScanReason(Source& source, CancelReason& r) {
  // The flags are stored as integers, and exactly 1 counts as true; any other value reads as
  // false.
  std::int64_t requires_comment = 0, active = 0;
  NORVA_TRY_VOID(source.Scan(r.ID, r.Code, r.NameRU, r.NameEN, r.NameID, r.StockDisposition, requires_comment,
                             active, r.SortOrder));
  r.RequiresComment = requires_comment == 1;
  r.Active = active == 1;
  return Ok();
}

// A guarded update: exactly one changed row, else the version conflict.
Status ExpectOneRow(Result<std::int64_t> changed) {
  // A failed statement keeps its own error and is not disguised as a version conflict.
  if (!changed) return Fail(changed.error());
  // No changed row can mean an unknown id, a version that has moved on or, where the statement has
  // them, an origin or state that does not match. All of these look the same to the caller.
  if (*changed != 1) return Fail(domainerror::kErrExpectedVersionStale);
  return Ok();
}

// Separates absent from empty: no value binds NULL, while a present empty string is bound as an
// empty string.
sqldb::Arg OptionalText(const std::optional<std::string>& text) {
  if (!text) return sqldb::Arg(nullptr);
  return sqldb::Arg(*text);
}

}  // namespace repository

// The repository takes a share in the database handle, so the handle lives at least as long as the
// repository does.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// ---------------------------------------------------------------------------------------------
// fulfilments and their events

Status Repository::CreateFulfillment(const Context& ctx, const Fulfillment& f) {
  using repository::OptionalText;
  using repository::StoreTime;
  // The number is optional as a whole. Its four columns are written together or are all NULL,
  // which is what lets ScanFulfillment judge by the sequence alone.
  const std::optional<FulfillmentNumber>& n = f.Number;
  // A plain INSERT that takes the version from the record, so the caller sets the starting
  // version.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO fulfillments (" + std::string(repository::kFulfillmentColumns) +
          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {f.ID, f.OrderID, f.RestaurantID, OptionalText(f.DeliveryOrderID), f.Origin, f.Mode, f.State,
       OptionalText(f.ProblemFromState), f.Version, StoreTime(f.ReadyAt), StoreTime(f.ReleaseAt),
       f.PreparationMinutes, f.ConfigRevision, json::EncodeText(f.Schedule), json::EncodeText(f.Recipient),
       f.AcceptedActor, OptionalText(f.AcceptedEmployeeID), StoreTime(f.AcceptedAt),
       OptionalText(repository::StoreTimePtr(f.ReleasedAt)), StoreTime(f.CreatedAt), StoreTime(f.UpdatedAt),
       n ? sqldb::Arg(n->Display) : sqldb::Arg(nullptr), n ? sqldb::Arg(n->Short) : sqldb::Arg(nullptr),
       n ? sqldb::Arg(n->Seq) : sqldb::Arg(nullptr), n ? sqldb::Arg(n->Period) : sqldb::Arg(nullptr)});
}

// Writes state, problem state, version, release time and update time; other changes made to the
// record are not saved. The new version comes from the record and is not computed here: with 4
// stored, pass a record at 5 and expect 4. A second writer also expecting 4 then finds 5, changes
// no row and gets the conflict.
Status Repository::UpdateFulfillmentState(const Context& ctx, const Fulfillment& f, std::int64_t expected_version) {
  return repository::ExpectOneRow(sqlite::ExecChanged(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE fulfillments SET state = ?, problem_from_state = ?, version = ?, released_at = ?, updated_at = ? "
      "WHERE id = ? AND version = ?",
      {f.State, repository::OptionalText(f.ProblemFromState), f.Version,
       repository::OptionalText(repository::StoreTimePtr(f.ReleasedAt)), repository::StoreTime(f.UpdatedAt), f.ID,
       expected_version}));
}

// Replaces the recipient snapshot of a manual fulfilment. The origin is tested in the statement,
// so a system one is refused with the same conflict as an old version.
Status Repository::UpdateFulfillmentRecipient(const Context& ctx, const Fulfillment& f,
                                              std::int64_t expected_version) {
  return repository::ExpectOneRow(sqlite::ExecChanged(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE fulfillments SET recipient_snapshot_json = ?, version = ?, updated_at = ? "
      "WHERE id = ? AND version = ? AND origin = 'manual'",
      {json::EncodeText(f.Recipient), f.Version, repository::StoreTime(f.UpdatedAt), f.ID, expected_version}));
}

// The counterpart for system fulfilments. The two differ just in the origin they accept, so a
// change to the columns written belongs in both.
Status Repository::UpdateSystemFulfillmentRecipient(const Context& ctx, const Fulfillment& f,
                                                    std::int64_t expected_version) {
  return repository::ExpectOneRow(sqlite::ExecChanged(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE fulfillments SET recipient_snapshot_json = ?, version = ?, updated_at = ? "
      "WHERE id = ? AND version = ? AND origin = 'system'",
      {json::EncodeText(f.Recipient), f.Version, repository::StoreTime(f.UpdatedAt), f.ID, expected_version}));
}

// Moves the ready time of a system fulfilment while it is scheduled or preparing; once it has gone
// further, the update matches nothing and ends in the conflict. Ready time, release time, config
// revision and schedule snapshot change in one statement, so a reader does not see a new time
// beside an old schedule.
Status Repository::UpdateSystemFulfillmentReadyAt(const Context& ctx, const Fulfillment& f,
                                                  std::int64_t expected_version) {
  return repository::ExpectOneRow(sqlite::ExecChanged(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE fulfillments SET ready_at = ?, release_at = ?, config_revision = ?, schedule_snapshot_json = ?, "
      "version = ?, updated_at = ? "
      "WHERE id = ? AND version = ? AND origin = 'system' AND state IN ('scheduled', 'preparing')",
      {repository::StoreTime(f.ReadyAt), repository::StoreTime(f.ReleaseAt), f.ConfigRevision,
       json::EncodeText(f.Schedule), f.Version, repository::StoreTime(f.UpdatedAt), f.ID, expected_version}));
}

// Raises the version without touching any other content besides the update time, so that holders
// of the old version get a conflict on their next write. It applies while the system fulfilment is
// still scheduled.
Status Repository::UpdateSystemFulfillmentBasketVersion(const Context& ctx, const Fulfillment& f,
                                                        std::int64_t expected_version) {
  return repository::ExpectOneRow(sqlite::ExecChanged(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE fulfillments SET version = ?, updated_at = ? "
      "WHERE id = ? AND version = ? AND origin = 'system' AND state = 'scheduled'",
      {f.Version, repository::StoreTime(f.UpdatedAt), f.ID, expected_version}));
}

// An unknown id comes back as an error and not as an empty fulfilment.
Result<Fulfillment> Repository::GetFulfillment(const Context& ctx, std::string_view fulfillment_id) {
  return sqlite::QueryOne<Fulfillment>(sqlite::StatementRunner(ctx, *db_), ctx,
                                       repository::FulfillmentSelect("WHERE id = ?"), {fulfillment_id},
                                       [](sqldb::Row& row, Fulfillment& f) { return repository::ScanFulfillment(row, f); });
}

// The same read keyed by the order, for callers that do not hold the fulfilment's own id.
Result<Fulfillment> Repository::GetFulfillmentByOrder(const Context& ctx, std::string_view order_id) {
  return sqlite::QueryOne<Fulfillment>(sqlite::StatementRunner(ctx, *db_), ctx,
                                       repository::FulfillmentSelect("WHERE order_id = ?"), {order_id},
                                       [](sqldb::Row& row, Fulfillment& f) { return repository::ScanFulfillment(row, f); });
}

// Returns ids and not records, earliest release first and ties by id; the limit counts after both
// arms are merged. At 18:00 a release at 18:00 is due, and one at 18:01 is not unless its order
// was cancelled. UNION drops duplicates, so a row that is both due and cancelled appears once.
// Comparing release_at as text works because both sides have the fixed form of StoreTime.
Result<std::vector<std::string>> Repository::ListDueFulfillments(const Context& ctx, Time now, int limit) {
  // Two arms, each on an index: the scheduled rows due by time (the release index) and the scheduled
  // rows whose order was cancelled.
  return sqlite::NormalizeErr(sqlite::QueryAll<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT id FROM ("
      "SELECT id, release_at FROM fulfillments WHERE state = 'scheduled' AND release_at <= ? "
      "UNION "
      "SELECT f.id, f.release_at FROM fulfillments f JOIN orders o ON o.id = f.order_id "
      "WHERE f.state = 'scheduled' AND o.status = 'cancelled') "
      "ORDER BY release_at, id LIMIT ?",
      {repository::StoreTime(now), limit}, [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); }));
}

// Everything not completed or cancelled counts as active, so a state added later is listed here
// without a change. The named index is mandatory for SQLite: if it is dropped or cannot serve the
// query, the statement fails and does not fall back to a scan.
Result<std::vector<Fulfillment>> Repository::ListActiveFulfillments(const Context& ctx, std::string_view restaurant_id,
                                                                    int limit) {
  return sqlite::NormalizeErr(sqlite::QueryAll<Fulfillment>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::FulfillmentSelect("INDEXED BY fulfillments_active WHERE restaurant_id = ? "
                                    "AND state NOT IN ('completed', 'cancelled') ORDER BY ready_at, id LIMIT ?"),
      {restaurant_id, limit}, [](sqldb::Rows& rows, Fulfillment& f) { return repository::ScanFulfillment(rows, f); }));
}

Status Repository::CreateFulfillmentEvent(const Context& ctx, const FulfillmentEvent& e) {
  using repository::OptionalText;
  // The target state is bound as plain text but the source state is optional, so an event without
  // a previous state is stored with NULL there. The version is what ListFulfillmentEvents later
  // sorts by.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO fulfillment_events (" + std::string(repository::kEventColumns) +
                          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                      {e.ID, e.FulfillmentID, e.CommandID, e.Action, OptionalText(e.FromState), e.ToState, e.Version,
                       e.ActorType, OptionalText(e.EmployeeID), OptionalText(e.Reason), OptionalText(e.ReasonCode),
                       OptionalText(e.StockDisposition), repository::StoreTime(e.OccurredAt)});
}

// Finds the step a command has already caused, on whichever fulfilment that was. A command without
// an event gives an error, which callers must tell apart from other failures.
Result<FulfillmentEvent> Repository::FindFulfillmentEventByCommand(const Context& ctx, std::string_view command_id) {
  return sqlite::QueryOne<FulfillmentEvent>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kEventColumns) + " FROM fulfillment_events WHERE command_id = ?",
      {command_id}, [](sqldb::Row& row, FulfillmentEvent& e) { return repository::ScanEvent(row, e); });
}

// Version order is the order of the steps, independent of the clock times in the events. A
// fulfilment without events, or an unknown id, gives an empty list.
Result<std::vector<FulfillmentEvent>> Repository::ListFulfillmentEvents(const Context& ctx,
                                                                        std::string_view fulfillment_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<FulfillmentEvent>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kEventColumns) +
          " FROM fulfillment_events WHERE fulfillment_id = ? ORDER BY version",
      {fulfillment_id}, [](sqldb::Rows& rows, FulfillmentEvent& e) { return repository::ScanEvent(rows, e); }));
}

// ---------------------------------------------------------------------------------------------
// cancel reasons

Result<std::vector<CancelReason>> Repository::ListCancelReasons(const Context& ctx) {
  // Deleted reasons are left out, but inactive ones are returned with their flag, so a caller
  // offering a choice has to look at Active itself. Equal sort orders fall back to the code, which
  // keeps the list stable between calls.
  return sqlite::NormalizeErr(sqlite::QueryAll<CancelReason>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kReasonColumns) +
          " FROM delivery_cancel_reasons WHERE cloud_deleted_at IS NULL ORDER BY sort_order, code",
      {}, [](sqldb::Rows& rows, CancelReason& r) { return repository::ScanReason(rows, r); }));
}

// A deleted reason is not found by its code, while an inactive one still is.
Result<CancelReason> Repository::GetCancelReasonByCode(const Context& ctx, std::string_view code) {
  return sqlite::QueryOne<CancelReason>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kReasonColumns) +
          " FROM delivery_cancel_reasons WHERE code = ? AND cloud_deleted_at IS NULL",
      {code}, [](sqldb::Row& row, CancelReason& r) { return repository::ScanReason(row, r); });
}

// ---------------------------------------------------------------------------------------------
// the catalogue behind a menu item

Result<std::string> Repository::GetLocalBasketUnit(const Context& ctx, std::string_view menu_item_id) {
  // The inner join needs both rows: a menu item that is missing and one whose catalogue item is
  // missing give the same not-found.
  return sqlite::QueryOne<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT c.base_unit FROM menu_items m JOIN catalog_items c ON c.id = m.catalog_item_id WHERE m.id = ?",
      {menu_item_id}, [](sqldb::Row& row, std::string& unit) { return row.Scan(unit); });
}

// ---------------------------------------------------------------------------------------------
// the preparation override

Result<deliveryprep::State> Repository::GetPrepOverride(const Context& ctx, std::string_view restaurant_id) {
  // Reads the one override row of the restaurant. The query does not compare expires_at with the
  // clock, so the caller gets the expiry time along with the state.
  NORVA_TRY(deliveryprep::State state,
            sqlite::QueryOne<deliveryprep::State>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "SELECT restaurant_id, node_device_id, change_id, version, extra_minutes, set_at, expires_at, "
                "employee_id, reason FROM delivery_prep_override WHERE restaurant_id = ?",
                {restaurant_id}, [](sqldb::Row& row, deliveryprep::State& s) -> Status {
                  std::string set_at, expires_at;
                  NORVA_TRY_VOID(row.Scan(s.RestaurantID, s.NodeDeviceID, s.ChangeID, s.Version, s.ExtraMinutes,
                                          set_at, expires_at, s.EmployeeID, s.Reason));
                  s.SetAt = sqlite::ParseDBTime(set_at);
                  s.ExpiresAt = sqlite::ParseDBTime(expires_at);
                  return Ok();
                }));
  // The stored row passes the same check as a state about to be written, so a row that breaks the
  // rules gives an error and not an override to work with.
  NORVA_TRY_VOID(state.Validate());
  return state;
}

// Stores the override if it is newer than the row held for the restaurant, and tells whether it
// did. The check comes first, so an invalid state does not reach the table.
Result<bool> Repository::UpsertPrepOverride(const Context& ctx, const deliveryprep::State& state) {
  NORVA_TRY_VOID(state.Validate());
  // Versions are compared first and change ids break a tie, so the outcome does not depend on
  // arrival order. With version 3 and change "b" stored, 3 with "a" is ignored, 3 with "c" and 4
  // with "a" replace it. Sending the stored pair again changes nothing, since the comparison is
  // strict.
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "INSERT INTO delivery_prep_override (restaurant_id, node_device_id, change_id, version, extra_minutes, "
                "set_at, expires_at, employee_id, reason) VALUES (?,?,?,?,?,?,?,?,?) "
                "ON CONFLICT (restaurant_id) DO UPDATE SET node_device_id = excluded.node_device_id, "
                "change_id = excluded.change_id, version = excluded.version, extra_minutes = excluded.extra_minutes, "
                "set_at = excluded.set_at, expires_at = excluded.expires_at, employee_id = excluded.employee_id, "
                "reason = excluded.reason "
                "WHERE (excluded.version, excluded.change_id) > "
                "(delivery_prep_override.version, delivery_prep_override.change_id)",
                {state.RestaurantID, state.NodeDeviceID, state.ChangeID, state.Version, state.ExtraMinutes,
                 repository::StoreTime(state.SetAt), repository::StoreTime(state.ExpiresAt), state.EmployeeID,
                 state.Reason}));
  // False is a normal outcome: the row already held is as new or newer and has been kept.
  return changed > 0;
}

// Returns what RecordPrepOverrideCommand stored for this command: the payload hash, against which
// a repeated command can be compared, and the resulting state.
Result<PrepOverrideCommandRecord> Repository::FindPrepOverrideCommand(const Context& ctx,
                                                                      std::string_view command_id) {
  // The row reader yields one value, the hash; the snapshot is carried out through this captured
  // variable, which therefore has to outlive the query.
  std::string snapshot;
  NORVA_TRY(std::string hash, sqlite::QueryOne<std::string>(
                                  sqlite::StatementRunner(ctx, *db_), ctx,
                                  "SELECT payload_hash, snapshot_json FROM delivery_prep_override_events "
                                  "WHERE command_id = ?",
                                  {command_id},
                                  [&](sqldb::Row& row, std::string& h) -> Status { return row.Scan(h, snapshot); }));
  // Decoded after the query, so an unreadable snapshot fails here with the decoder's error,
  // distinct from a command that was not found.
  NORVA_TRY(deliveryprep::State state, json::DecodeText<deliveryprep::State>(snapshot));
  return PrepOverrideCommandRecord{.PayloadHash = std::move(hash), .State = std::move(state)};
}

// Keeps the command's outcome apart from the current override, so a later override does not alter
// what this command is recorded to have produced. The restaurant id is taken from the state, hence
// the column and the snapshot agree.
Status Repository::RecordPrepOverrideCommand(const Context& ctx, std::string_view command_id,
                                             std::string_view payload_hash, const deliveryprep::State& state) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO delivery_prep_override_events (command_id, restaurant_id, payload_hash, "
                      "snapshot_json) VALUES (?,?,?,?)",
                      {command_id, state.RestaurantID, payload_hash, json::EncodeText(state)});
}

}  // namespace norva::delivery::store
