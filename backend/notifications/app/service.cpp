/*
 * Serves an operator's requests on the incident notifications of one node. A change resolves
 * operator and node through OperatorOf, checks its input, then runs its repository write and
 * finish inside WithinTx, so the answered list is read in the same transaction that wrote and
 * pruned the rows. The audit outcome is logged after WithinTx returns and so reports the result of
 * the whole transaction. List uses the same session check but neither opens a transaction nor
 * prunes, and StoreRevision goes straight to the repository. The Service holds its dependencies
 * and session policy but no request state.
 */
#include "backend/notifications/app/service.h"

#include <chrono>
#include <optional>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/commandkit/operator_session.h"
#include "common/platform/base/strings.h"

namespace norva::notifications::app {

namespace notification_service {

using namespace domainerror;
using namespace std::chrono_literals;

// A longer key is refused, whereas the limits below cut their text. The key identifies the open
// record, so cutting it could merge two incidents whose keys differ only near the end.
constexpr std::size_t kMaxKeyChars = 120;
constexpr int kMaxScopeChars = 60;
constexpr int kMaxSourceChars = 60;
constexpr int kMaxPageChars = 60;
constexpr int kMaxErrorCodeChars = 80;
// Shared by title and message; a title of 401 characters is stored as its first 400.
constexpr int kMaxTextChars = 400;
// The retention of every change: the newest rows of the node, nothing last seen before 30 days.
constexpr int kRetentionKeep = 200;
constexpr auto kRetentionAge = 720h;

// Gives the audit lines of this service one operation and data object, so that only action,
// direction and command meta differ between requests.
shared::Audit InfoCenterAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.info_center",
                       .Action = std::string(action),
                       .DataObject = "ui_notification",
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// The operator of a request and the node it works on: the session's own node id, not the command's.
struct Operator {
  shared::OperatorContext Op;
  // Trimmed and not empty once OperatorOf has succeeded. Repository calls take this id for their
  // node scope.
  std::string NodeDeviceID;
};

// Any active operator session passes; the system origins carry none and are refused.
Result<Operator> OperatorOf(const Context& ctx, Repository& repo, const shared::SessionPolicy& sessions,
                            const shared::CommandMeta& meta) {
  // Two refusals are kept apart here: a failed session check returns its own error, while a
  // request that passes without an operator, such as one of origin "cloud_sync", yields an empty
  // optional and is refused on the next line.
  NORVA_TRY(std::optional<shared::OperatorContext> op, shared::EnsureOperatorSession(ctx, repo, sessions, meta));
  if (!op) return Fail(kErrForbidden, "operator context is required");
  // Copies the trimmed id into its own string before op is moved from below; a view into op's
  // session must not be carried past that move.
  std::string node(TrimSpace(op->Session.NodeDeviceID));
  if (node.empty()) return Fail(kErrForbidden, "session node_device_id is required");
  return Operator{.Op = std::move(*op), .NodeDeviceID = std::move(node)};
}

// Counts code points rather than bytes, so that a key limit means the same in any script: 120
// times "é" is 240 bytes of UTF-8 but counts as 120 and passes.
std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t c = 0;
    const std::size_t width = DecodeRune(text, i, &c);
    // A width of 0 still advances by one byte and counts as one; without that the loop would stay
    // on the same position for good.
    i += width == 0 ? 1 : width;
  }
  return n;
}

// Turns a blank id into "no value", so that the record holds an absent creator rather than an
// empty string.
std::optional<std::string> PresentIfNotBlank(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The new record of a report, or the first check it fails.
Result<notifications::Record> BuildRecord(const RecordNotificationCommand& cmd, const Operator& op, Time now,
                                          idgen::Generator& ids) {
  // The checks run in a fixed order and the first failure decides the message, so a report with a
  // bad level and an empty scope is told about the level. The key is trimmed before it is measured
  // and stored; Recover trims too, so both sides match.
  std::string key(TrimSpace(cmd.NotificationKey));
  if (key.empty()) return Fail(kErrInvalidDomainOperation, "notification_key is required");
  if (CodePoints(key) > kMaxKeyChars) return Fail(kErrInvalidDomainOperation, "notification_key is too long");
  std::string kind(TrimSpace(cmd.Kind));
  // A blank kind means incident. The comparison after it is exact, so "Incident" with a capital is
  // refused.
  if (kind.empty()) kind = kKindIncident;
  if (kind != kKindIncident) return Fail(kErrInvalidDomainOperation, "only incident notifications are persisted");
  std::string level(TrimSpace(cmd.Level));
  // Checked after trimming and case-sensitive: " danger " is accepted as "danger", "INFO" is
  // refused.
  if (!IsValidLevel(level)) return Fail(kErrInvalidDomainOperation, "valid level is required");
  // Cleaned first, then tested for emptiness. A scope of a tab and a control character has nothing
  // left after TruncateText and is refused like a missing one; source, title and message follow
  // the same order.
  std::string scope = TruncateText(cmd.Scope, kMaxScopeChars);
  if (scope.empty()) return Fail(kErrInvalidDomainOperation, "scope is required");
  std::string source = TruncateText(cmd.Source, kMaxSourceChars);
  if (source.empty()) return Fail(kErrInvalidDomainOperation, "source is required");
  std::string title = TruncateText(cmd.Title, kMaxTextChars);
  std::string message = TruncateText(cmd.Message, kMaxTextChars);
  if (title.empty() || message.empty()) return Fail(kErrInvalidDomainOperation, "title and message are required");

  // An id is drawn here, after the last check, so a refused report uses none up. One value of now
  // fills the four times, which makes a first occurrence start with equal first and last seen. If
  // the key already has an open record, the upsert counts on that one and its first-seen time
  // stays.
  return notifications::Record{.ID = ids.NewID(),
                               .RestaurantID = op.Op.Employee.RestaurantID,
                               .NodeDeviceID = op.NodeDeviceID,
                               .Key = std::move(key),
                               .Kind = std::move(kind),
                               .Level = std::move(level),
                               .Scope = std::move(scope),
                               .Page = TruncateText(cmd.Page, kMaxPageChars),
                               .Source = std::move(source),
                               .ErrorCode = TruncateText(cmd.ErrorCode, kMaxErrorCodeChars),
                               .Title = std::move(title),
                               .Message = std::move(message),
                               .SupportDetails = SafeDetails(cmd.SupportDetails),
                               .OccurrenceCount = 1,
                               .CreatedByEmployeeID = PresentIfNotBlank(op.Op.Employee.ID),
                               .CreatedByClientDeviceID = PresentIfNotBlank(op.Op.Session.ClientDeviceID),
                               .FirstSeenAt = now,
                               .LastSeenAt = now,
                               .CreatedAt = now,
                               .UpdatedAt = now};
}

// Converts a size to the signed 64-bit integer that the log attributes here carry, the same type
// as cleared_count.
logging::Attr CountAttr(std::string_view key, std::size_t n) {
  return {std::string(key), static_cast<std::int64_t>(n)};
}

}  // namespace notification_service

// Takes the dependencies by value and moves the shared pointers in. The methods dereference them
// without a null check, so the caller must set all four.
Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

// Must be called with the transaction's context, after the write. Pruning comes before listing so
// that the answer holds no row the same change has just removed. A failure of either step becomes
// the result of the transaction callback.
Result<RecordList> Service::finish(const Context& ctx, std::string_view node_device_id) {
  namespace ns = notification_service;
  // At 2024-05-31T10:00:00Z the cut-off is 2024-05-01T10:00:00Z. Rows last seen before it go; one
  // last seen exactly then stays.
  const Time cutoff = clock_->Now() - ns::kRetentionAge;
  NORVA_TRY_VOID(repo_->ApplyNotificationRetention(ctx, node_device_id, ns::kRetentionKeep, cutoff));
  // Limit 0 falls outside 1..200 and therefore lists up to 200, the same number the retention pass
  // keeps.
  return repo_->ListNotifications(ctx, Filter{.NodeDeviceID = std::string(node_device_id), .Limit = 0});
}

// Reads without pruning, so rows past the retention age can still appear until the node's next
// change. The limit is passed on as given; its range is handled below the service.
Result<RecordList> Service::List(const Context& ctx, const shared::CommandMeta& meta, std::int64_t limit) {
  namespace ns = notification_service;
  const shared::Audit audit = ns::InfoCenterAudit("notification.list", "read", meta);
  // Traced before the session check, so that a denied request leaves a trace of its request as
  // well.
  shared::AuditTrace(ctx, audit, "info center notifications list requested");
  auto op = ns::OperatorOf(ctx, *repo_, sessions_, meta);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "info center notifications list denied", op);
    return Fail(op.error());
  }
  auto list = repo_->ListNotifications(ctx, Filter{.NodeDeviceID = op->NodeDeviceID, .Limit = limit});
  // One call covers success and failure of the read. The count falls back to 0 on failure because
  // an error result has no list to measure.
  shared::AuditOutcome(ctx, audit, "info center notifications list completed", list,
                       {ns::CountAttr("notification_count", list ? list->size() : 0)});
  return list;
}

Result<RecordList> Service::Record(const Context& ctx, const RecordNotificationCommand& cmd) {
  namespace ns = notification_service;
  const shared::CommandMeta& meta = cmd;
  const shared::Audit audit = ns::InfoCenterAudit("notification.record", "write", meta);
  // The key is masked in the log. The error code is still the client's raw text here; the
  // completion line below carries the cleaned one.
  shared::AuditTrace(ctx, audit, "info center notification record requested",
                     {{"notification_key", logging::MaskID(cmd.NotificationKey)}, {"error_code", cmd.ErrorCode}});
  auto op = ns::OperatorOf(ctx, *repo_, sessions_, meta);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "info center notification record denied", op);
    return Fail(op.error());
  }
  // Built outside the transaction, so a report that fails its checks never opens one.
  auto record = ns::BuildRecord(cmd, *op, clock_->Now(), *ids_);
  if (!record) {
    shared::AuditOutcome(ctx, audit, "info center notification record rejected", record);
    return Fail(record.error());
  }
  // The record returned by the upsert is dropped because finish reads the node's list again. A
  // failed upsert returns from the callback at once, before any pruning.
  auto list = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<RecordList> {
    NORVA_TRY_VOID(repo_->UpsertNotificationOccurrence(tx_ctx, *record));
    return finish(tx_ctx, record->NodeDeviceID);
  });
  if (!list) {
    shared::AuditOutcome(ctx, audit, "info center notification record failed", list);
    return list;
  }
  shared::AuditSuccess(ctx, audit, "info center notification record completed",
                       {{"error_code", record->ErrorCode}, ns::CountAttr("notification_count", list->size())});
  return list;
}

Result<RecordList> Service::Recover(const Context& ctx, const RecoverNotificationCommand& cmd) {
  namespace ns = notification_service;
  const shared::CommandMeta& meta = cmd;
  const shared::Audit audit = ns::InfoCenterAudit("notification.recover", "write", meta);
  shared::AuditTrace(ctx, audit, "info center notification recovery requested",
                     {{"notification_key", logging::MaskID(cmd.NotificationKey)}});
  auto op = ns::OperatorOf(ctx, *repo_, sessions_, meta);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "info center notification recovery denied", op);
    return Fail(op.error());
  }
  // Trimmed like the key of a report, so " printer.offline " closes "printer.offline". There is no
  // length check: a key too long for Record matches nothing that Record stored, and closing
  // nothing succeeds.
  const std::string key(TrimSpace(cmd.NotificationKey));
  if (key.empty()) {
    Error refused = Wrap(domainerror::kErrInvalidDomainOperation, "notification_key is required");
    shared::AuditOutcome(ctx, audit, "info center notification recovery rejected", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  // The callback captures by reference; op and key live in this frame, which outlasts the WithinTx
  // call.
  auto list = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<RecordList> {
    NORVA_TRY_VOID(repo_->RecoverNotificationOccurrence(tx_ctx, op->NodeDeviceID, key, clock_->Now()));
    return finish(tx_ctx, op->NodeDeviceID);
  });
  if (!list) {
    shared::AuditOutcome(ctx, audit, "info center notification recovery failed", list);
    return list;
  }
  shared::AuditSuccess(ctx, audit, "info center notification recovery completed",
                       {ns::CountAttr("notification_count", list->size())});
  return list;
}

Result<RecordList> Service::MarkRead(const Context& ctx, const shared::CommandMeta& meta, std::string_view id) {
  return markOne(ctx, meta, id, Mark::kRead);
}

Result<RecordList> Service::Acknowledge(const Context& ctx, const shared::CommandMeta& meta, std::string_view id) {
  return markOne(ctx, meta, id, Mark::kAcknowledge);
}

Result<RecordList> Service::Delete(const Context& ctx, const shared::CommandMeta& meta, std::string_view id) {
  return markOne(ctx, meta, id, Mark::kDelete);
}

// Runs the session check, id check, transaction and audit once for three operations; mark selects
// the audit action and the repository call. An id unknown on the session's node comes back as
// kErrNotFound from the repository, and finish is then skipped.
Result<RecordList> Service::markOne(const Context& ctx, const shared::CommandMeta& meta, std::string_view id,
                                    Mark mark) {
  namespace ns = notification_service;
  // Delete is the fall-through. A new Mark value needs a branch here and a case in the switch
  // below, or it would be audited as a delete and write nothing.
  const std::string_view action = mark == Mark::kRead          ? "notification.read"
                                  : mark == Mark::kAcknowledge ? "notification.acknowledge"
                                                               : "notification.delete";
  const shared::Audit audit = ns::InfoCenterAudit(action, "write", meta);
  shared::AuditTrace(ctx, audit, "info center notification action requested",
                     {{"notification_id", logging::MaskID(id)}});
  auto op = ns::OperatorOf(ctx, *repo_, sessions_, meta);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "info center notification action denied", op);
    return Fail(op.error());
  }
  const std::string notification_id(TrimSpace(id));
  if (notification_id.empty()) {
    Error refused = Wrap(domainerror::kErrInvalidDomainOperation, "notification_id is required");
    shared::AuditOutcome(ctx, audit, "info center notification action rejected", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  auto list = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<RecordList> {
    const Time now = clock_->Now();
    const std::string& node = op->NodeDeviceID;
    switch (mark) {
      case Mark::kRead:
        NORVA_TRY_VOID(repo_->MarkNotificationRead(tx_ctx, node, notification_id, now));
        break;
      case Mark::kAcknowledge:
        // Acknowledging and deleting also store the employee who did it; marking read passes the
        // time alone.
        NORVA_TRY_VOID(repo_->AcknowledgeNotification(tx_ctx, node, notification_id, op->Op.Employee.ID, now));
        break;
      case Mark::kDelete:
        NORVA_TRY_VOID(repo_->SoftDeleteNotification(tx_ctx, node, notification_id, op->Op.Employee.ID, now));
        break;
    }
    return finish(tx_ctx, node);
  });
  if (!list) {
    shared::AuditOutcome(ctx, audit, "info center notification action failed", list);
    return list;
  }
  shared::AuditSuccess(ctx, audit, "info center notification action completed",
                       {ns::CountAttr("notification_count", list->size())});
  return list;
}

Result<RecordList> Service::ClearAcknowledged(const Context& ctx, const shared::CommandMeta& meta) {
  namespace ns = notification_service;
  const shared::Audit audit = ns::InfoCenterAudit("notification.clear_acknowledged", "write", meta);
  shared::AuditTrace(ctx, audit, "info center acknowledged cleanup requested");
  auto op = ns::OperatorOf(ctx, *repo_, sessions_, meta);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "info center acknowledged cleanup denied", op);
    return Fail(op.error());
  }
  // Lives outside the callback because the callback's result is the list. It counts the rows
  // soft-deleted here, not those finish removes, and 0 is a success.
  std::int64_t cleared = 0;
  auto list = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<RecordList> {
    NORVA_TRY(cleared, repo_->SoftDeleteAcknowledgedNotifications(tx_ctx, op->NodeDeviceID, op->Op.Employee.ID,
                                                                  clock_->Now()));
    return finish(tx_ctx, op->NodeDeviceID);
  });
  if (!list) {
    shared::AuditOutcome(ctx, audit, "info center acknowledged cleanup failed", list);
    return list;
  }
  shared::AuditSuccess(ctx, audit, "info center acknowledged cleanup completed",
                       {{"cleared_count", cleared}, ns::CountAttr("notification_count", list->size())});
  return list;
}

// The node comes from the caller instead of a session; trimming makes " node-1 " and "node-1" give
// the same revision.
Result<std::string> Service::StoreRevision(const Context& ctx, std::string_view node_device_id) {
  return repo_->NotificationStoreRevision(ctx, TrimSpace(node_device_id));
}

}  // namespace norva::notifications::app
