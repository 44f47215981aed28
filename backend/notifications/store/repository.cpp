// The notification store's info-centre statements over ui_notifications. Every statement names the
// node, so one node's records are never read or changed through another's requests.

#include "backend/notifications/store/repository.h"

#include <optional>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"

namespace norva::notifications::store {

namespace repository {

using domainerror::kErrDuplicateResource;
using domainerror::kErrNotFound;
using notifications::Record;

// The 26 columns in table order, shared by every read and by the insert.
#define NORVA_NOTIFICATION_COLUMNS                                                                            \
  "id,restaurant_id,node_device_id,notification_key,kind,level,scope,page,source,error_code,title,message," \
  "support_details,occurrence_count,created_by_employee_id,created_by_client_device_id,"                    \
  "acknowledged_by_employee_id,deleted_by_employee_id,first_seen_at,last_seen_at,read_at,acknowledged_at,"  \
  "recovered_at,deleted_at,created_at,updated_at"

// A record is open while it is neither recovered nor deleted, and the WHERE clause selects exactly
// that state. A repeated occurrence is folded into the open row: the counter rises by one and the
// description, last_seen_at and updated_at are overwritten, while the id, kind, creator,
// first_seen_at and the read and acknowledged marks stay. With no open row it changes nothing,
// which tells the upsert to insert.
constexpr char kBumpSQL[] =
    "UPDATE ui_notifications\n"
    "SET occurrence_count=occurrence_count+1,last_seen_at=?,level=?,scope=?,page=?,source=?,error_code=?,title=?,"
    "message=?,support_details=?,updated_at=?\n"
    "WHERE node_device_id=? AND notification_key=? AND recovered_at IS NULL AND deleted_at IS NULL";
// One placeholder for each of the 26 columns, matched by position. A new column must be added at
// the same place in the column list, here, in the insert arguments and in the targets of
// ScanNotification.
constexpr char kInsertSQL[] = "INSERT INTO ui_notifications (" NORVA_NOTIFICATION_COLUMNS
                              ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Uses the same open condition as kBumpSQL, so it finds the row that a bump or an insert has just
// written.
constexpr char kOpenRecordSQL[] =
    "SELECT " NORVA_NOTIFICATION_COLUMNS
    " FROM ui_notifications WHERE node_device_id=? AND notification_key=? AND recovered_at IS NULL AND deleted_at "
    "IS NULL";
// The id breaks ties between equal last_seen_at values, so the rows that fit under the limit do
// not vary. Recovered records are still listed; only deleted ones are hidden.
constexpr char kListSQL[] = "SELECT " NORVA_NOTIFICATION_COLUMNS
                            " FROM ui_notifications WHERE node_device_id=? AND deleted_at IS NULL ORDER BY "
                            "last_seen_at DESC,id DESC LIMIT ?";
constexpr char kListWithDeletedSQL[] = "SELECT " NORVA_NOTIFICATION_COLUMNS
                                       " FROM ui_notifications WHERE node_device_id=? ORDER BY last_seen_at DESC,id "
                                       "DESC LIMIT ?";
// COALESCE keeps the time of the first read. updated_at moves on every call, so a repeated read
// still changes the store revision.
constexpr char kMarkReadSQL[] =
    "UPDATE ui_notifications SET read_at=COALESCE(read_at,?),updated_at=?\n"
    "WHERE node_device_id=? AND id=? AND deleted_at IS NULL";
// Acknowledging also marks an unread record as read. Each column is settled on its own: a record
// whose acknowledged_at was filled by recovery keeps that time and still takes the employee of a
// later acknowledgement.
constexpr char kAcknowledgeSQL[] =
    "UPDATE ui_notifications\n"
    "SET read_at=COALESCE(read_at,?),acknowledged_at=COALESCE(acknowledged_at,?),"
    "acknowledged_by_employee_id=COALESCE(acknowledged_by_employee_id,?),updated_at=?\n"
    "WHERE node_device_id=? AND id=? AND deleted_at IS NULL";
// The deleted_at condition makes the first deletion final: a second one matches no row and cannot
// replace the time or the employee.
constexpr char kSoftDeleteSQL[] =
    "UPDATE ui_notifications\n"
    "SET deleted_at=?,deleted_by_employee_id=?,updated_at=?\n"
    "WHERE node_device_id=? AND id=? AND deleted_at IS NULL";
// Closes the open record, so the next occurrence of the key inserts a new row. Recovery also fills
// a missing acknowledged_at, which lets kSoftDeleteAcknowledgedSQL clear the record although no
// employee acknowledged it.
constexpr char kRecoverSQL[] =
    "UPDATE ui_notifications\n"
    "SET recovered_at=?,acknowledged_at=COALESCE(acknowledged_at,?),updated_at=?\n"
    "WHERE node_device_id=? AND notification_key=? AND recovered_at IS NULL AND deleted_at IS NULL";
constexpr char kSoftDeleteAcknowledgedSQL[] =
    "UPDATE ui_notifications\n"
    "SET deleted_at=?,deleted_by_employee_id=?,updated_at=?\n"
    "WHERE node_device_id=? AND deleted_at IS NULL AND acknowledged_at IS NOT NULL";
// Removes rows for good, by age or by rank. The subquery ranks deleted rows too, so they use up
// places among the kept ones. The node is bound twice: the inner one limits the ranking, the outer
// one limits the deletion.
constexpr char kRetentionSQL[] =
    "DELETE FROM ui_notifications\n"
    "WHERE node_device_id=? AND (last_seen_at < ? OR id NOT IN (\n"
    "  SELECT id FROM ui_notifications WHERE node_device_id=? ORDER BY last_seen_at DESC,id DESC LIMIT ?\n"
    "))";
// Has no deleted_at condition on purpose: a deleted record must count as held, or marking it would
// be reported as not found.
constexpr char kCountByIDSQL[] = "SELECT COUNT(*) FROM ui_notifications WHERE node_device_id=? AND id=?";

#undef NORVA_NOTIFICATION_COLUMNS

// Lists and the retention keep at most this many rows of a node.
constexpr std::int64_t kMaxRows = 200;

// The source is either the single row of a query or the current row of a list, so both kinds of
// read convert a record the same way.
template <class Source>
Status ScanNotification(Source& source, Record& r) {
  std::string first_seen_at, last_seen_at, created_at, updated_at;
  std::optional<std::string> read_at, acknowledged_at, recovered_at, deleted_at;
  // Targets are filled by position in the order of the column macro. Times arrive as text and are
  // converted only after the whole scan has succeeded.
  NORVA_TRY_VOID(source.Scan(r.ID, r.RestaurantID, r.NodeDeviceID, r.Key, r.Kind, r.Level, r.Scope, r.Page, r.Source,
                             r.ErrorCode, r.Title, r.Message, r.SupportDetails, r.OccurrenceCount,
                             r.CreatedByEmployeeID, r.CreatedByClientDeviceID, r.AcknowledgedByEmployee,
                             r.DeletedByEmployeeID, first_seen_at, last_seen_at, read_at, acknowledged_at,
                             recovered_at, deleted_at, created_at, updated_at));
  // A stored time that does not parse gives the zero time and no error, so one bad value cannot
  // make a whole list fail.
  r.FirstSeenAt = sqlite::ParseDBTime(first_seen_at);
  r.LastSeenAt = sqlite::ParseDBTime(last_seen_at);
  // NULL stays an empty optional, while text that does not parse becomes a present zero time.
  r.ReadAt = sqlite::TimePtr(read_at);
  r.AcknowledgedAt = sqlite::TimePtr(acknowledged_at);
  r.RecoveredAt = sqlite::TimePtr(recovered_at);
  r.DeletedAt = sqlite::TimePtr(deleted_at);
  r.CreatedAt = sqlite::ParseDBTime(created_at);
  r.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// The id-based marks touch no row for a deleted record and for an id the node does not hold; only the
// second is an error.
Status RequireNotification(sqldb::Runner& runner, const Context& ctx, std::string_view node_device_id,
                           std::string_view id) {
  // COUNT(*) yields one row even when nothing matches, so an unknown id shows up as 0 and not as a
  // missing row.
  std::int64_t count = 0;
  sqldb::Row row = runner.QueryRowContext(ctx, kCountByIDSQL, {node_device_id, id});
  NORVA_TRY_VOID(sqlite::NormalizeErr(row.Scan(count)));
  if (count == 0) return Fail(kErrNotFound);
  return Ok();
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

sqldb::Runner& Repository::execer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }
sqldb::Runner& Repository::queryer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }

// A cheap token for noticing change in a node's records. Two rows, the later updated at 10:00:01,
// give "2|2024-05-01T10:00:01Z". Deleted rows count as well: a soft deletion shows through
// updated_at, a retention run through the count.
Result<std::string> Repository::NotificationStoreRevision(const Context& ctx, std::string_view node_device_id) {
  std::int64_t count = 0;
  // MAX over no rows is NULL, so a node without records needs the optional and gets "0|".
  std::optional<std::string> latest;
  if (Status s = queryer(ctx)
                     .QueryRowContext(ctx, "SELECT COUNT(*),MAX(updated_at) FROM ui_notifications WHERE node_device_id=?",
                                      {node_device_id})
                     .Scan(count, latest);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  return std::to_string(count) + "|" + latest.value_or("");
}

// Tries the bump first, inserts when no open record was there, then reads the row back. These are
// separate statements, atomic together only if the caller's context carries a transaction. The
// returned record can have another id than the one passed in, because a bump keeps the older row.
Result<notifications::Record> Repository::UpsertNotificationOccurrence(const Context& ctx,
                                                                       const notifications::Record& record) {
  namespace ops = repository;
  // Held in a variable because the bump may run a second time after a lost insert. The order is
  // that of kBumpSQL: ten SET values, then node and key.
  const sqldb::Args bump_args{sqlite::DBTime(record.LastSeenAt),
                              record.Level,
                              record.Scope,
                              record.Page,
                              record.Source,
                              record.ErrorCode,
                              record.Title,
                              record.Message,
                              record.SupportDetails,
                              sqlite::DBTime(record.UpdatedAt),
                              record.NodeDeviceID,
                              record.Key};
  NORVA_TRY(std::int64_t bumped, sqlite::ExecChanged(execer(ctx), ctx, ops::kBumpSQL, bump_args));
  if (bumped == 0) {
    auto inserted = sqlite::ExecChanged(
        execer(ctx), ctx, ops::kInsertSQL,
        {record.ID,
         record.RestaurantID,
         record.NodeDeviceID,
         record.Key,
         record.Kind,
         record.Level,
         record.Scope,
         record.Page,
         record.Source,
         record.ErrorCode,
         record.Title,
         record.Message,
         record.SupportDetails,
         record.OccurrenceCount,
         record.CreatedByEmployeeID,
         record.CreatedByClientDeviceID,
         record.AcknowledgedByEmployee,
         record.DeletedByEmployeeID,
         sqlite::DBTime(record.FirstSeenAt),
         sqlite::DBTime(record.LastSeenAt),
         sqlite::DBTimePtr(record.ReadAt),
         sqlite::DBTimePtr(record.AcknowledgedAt),
         sqlite::DBTimePtr(record.RecoveredAt),
         sqlite::DBTimePtr(record.DeletedAt),
         sqlite::DBTime(record.CreatedAt),
         sqlite::DBTime(record.UpdatedAt)});
    if (!inserted) {
      // Another writer opened the key first: its record takes this occurrence.
      if (!Is(inserted.error(), ops::kErrDuplicateResource)) return Fail(inserted.error());
      // The same arguments as in the first attempt, so the occurrence is not lost: if the other
      // writer's record stands at 1, it goes to 2.
      NORVA_TRY_VOID(sqlite::ExecChanged(execer(ctx), ctx, ops::kBumpSQL, bump_args));
    }
  }
  // Looked up by node and key, not by record.ID, since after a bump that id was never stored.
  notifications::Record stored;
  sqldb::Row row = queryer(ctx).QueryRowContext(ctx, ops::kOpenRecordSQL, {record.NodeDeviceID, record.Key});
  NORVA_TRY_VOID(sqlite::NormalizeErr(ops::ScanNotification(row, stored)));
  return stored;
}

Result<std::vector<notifications::Record>> Repository::ListNotifications(const Context& ctx,
                                                                         const notifications::Filter& filter) {
  namespace ops = repository;
  // A limit outside 1 to 200 is not an error but means 200: 0, -1 and 201 all give 200, while 3
  // stays 3.
  const std::int64_t limit = filter.Limit >= 1 && filter.Limit <= ops::kMaxRows ? filter.Limit : ops::kMaxRows;
  // Both statements take the same two arguments in the same order, which lets one argument list
  // serve either.
  auto list = sqlite::QueryAll<notifications::Record>(
      queryer(ctx), ctx, filter.IncludeDeleted ? ops::kListWithDeletedSQL : ops::kListSQL,
      {filter.NodeDeviceID, limit},
      [](sqldb::Rows& rows, notifications::Record& r) { return ops::ScanNotification(rows, r); });
  if (!list) return Fail(sqlite::NormalizeErr(list.error()));
  return list;
}

Status Repository::MarkNotificationRead(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                        Time at) {
  namespace ops = repository;
  const std::string now = sqlite::DBTime(at);
  NORVA_TRY(std::int64_t touched,
            sqlite::ExecChanged(execer(ctx), ctx, ops::kMarkReadSQL, {now, now, node_device_id, id}));
  // The extra count runs only when the update matched nothing. A record already read still
  // matches, so repeating the mark returns Ok without it.
  return touched > 0 ? Ok() : ops::RequireNotification(queryer(ctx), ctx, node_device_id, id);
}

Status Repository::AcknowledgeNotification(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                           std::string_view employee_id, Time at) {
  namespace ops = repository;
  const std::string now = sqlite::DBTime(at);
  // The arguments fill read_at, acknowledged_at, the employee and updated_at in that order, all
  // times from one instant.
  NORVA_TRY(std::int64_t touched, sqlite::ExecChanged(execer(ctx), ctx, ops::kAcknowledgeSQL,
                                            {now, now, employee_id, now, node_device_id, id}));
  return touched > 0 ? Ok() : ops::RequireNotification(queryer(ctx), ctx, node_device_id, id);
}

Status Repository::SoftDeleteNotification(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                          std::string_view employee_id, Time at) {
  namespace ops = repository;
  const std::string now = sqlite::DBTime(at);
  NORVA_TRY(std::int64_t touched,
            sqlite::ExecChanged(execer(ctx), ctx, ops::kSoftDeleteSQL, {now, employee_id, now, node_device_id, id}));
  return touched > 0 ? Ok() : ops::RequireNotification(queryer(ctx), ctx, node_device_id, id);
}

Status Repository::RecoverNotificationOccurrence(const Context& ctx, std::string_view node_device_id,
                                                 std::string_view key, Time at) {
  namespace ops = repository;
  const std::string now = sqlite::DBTime(at);
  // The number of changed rows is dropped on purpose: recovering a key that has nothing open is a
  // success, so callers may repeat it.
  NORVA_TRY_VOID(sqlite::ExecChanged(execer(ctx), ctx, ops::kRecoverSQL, {now, now, now, node_device_id, key}));
  return Ok();
}

Result<std::int64_t> Repository::SoftDeleteAcknowledgedNotifications(const Context& ctx,
                                                                     std::string_view node_device_id,
                                                                     std::string_view employee_id, Time at) {
  namespace ops = repository;
  const std::string now = sqlite::DBTime(at);
  // Returns how many records were deleted now. Those already deleted do not match again, so an
  // immediate second call gives 0.
  return sqlite::ExecChanged(execer(ctx), ctx, ops::kSoftDeleteAcknowledgedSQL,
                             {now, employee_id, now, node_device_id});
}

Result<std::int64_t> Repository::ApplyNotificationRetention(const Context& ctx, std::string_view node_device_id,
                                                            int keep, Time cutoff) {
  namespace ops = repository;
  // A keep of 0 or less selects the default of 200; a positive value is used as given.
  const std::int64_t kept = keep <= 0 ? ops::kMaxRows : keep;
  // The result is the number of rows removed by either rule, with a row that meets both counted
  // once.
  return sqlite::ExecChanged(execer(ctx), ctx, ops::kRetentionSQL,
                   {node_device_id, sqlite::DBTime(cutoff), node_device_id, kept});
}

}  // namespace norva::notifications::store
