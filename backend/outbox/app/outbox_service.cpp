/*
 * Moves outbox rows between states for operators and for the sync sender, leaving the storage work
 * to the repository. An operator call passes the session check, delegates to the unchecked form
 * and audits what came back; the unchecked forms write no audit record. Sender calls trim and
 * check their input, run the repository call in a transaction and audit after it has ended.
 * Methods that settle a single row also record the attempt before checking the input, so a refused
 * call leaves its mark. Failures travel as Result or Status values.
 */
#include "backend/outbox/app/outbox_service.h"

#include <algorithm>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/commandkit/audit.h"
#include "backend/commandkit/operator_session.h"
#include "common/platform/base/strings.h"

namespace norva::shared {

using domainerror::kErrInvalidDomainOperation;

namespace outbox_service_internal {

constexpr char kOperation[] = "edge.outbox";
constexpr char kOutboxMessage[] = "outbox_message";

// Copies the views into owned strings, so the record does not depend on the caller's buffers. The
// sender's operations leave meta at its default because they carry no operator metadata;
// operations on a single row pass its id as well.
Audit Template(std::string_view action, std::string_view data_object, std::string_view direction,
               const CommandMeta& meta = {}, std::string_view data_object_id = {}) {
  Audit audit;
  audit.Operation = kOperation;
  audit.Action = std::string(action);
  audit.DataObject = std::string(data_object);
  audit.DataObjectID = std::string(data_object_id);
  audit.DataDirection = std::string(direction);
  audit.Meta = meta;
  return audit;
}

// An out-of-range limit falls back to 100 and is not clamped to the nearest bound: 500 stays 500,
// but 501, 0 and -5 all give 100.
int EffectiveLimit(int limit) { return limit < 1 || limit > 500 ? 100 : limit; }

// 60 s doubled attempts - 1 times, capped at 30 minutes.
Duration RetryDelay(int attempts) {
  Duration delay = kOutboxFirstRetryDelay;
  // The loop stops as soon as the cap is reached, so a large attempts value neither overflows the
  // delay nor costs extra rounds. An attempts value of 1 or less skips it and gives 60 s.
  for (int i = 1; i < attempts && delay < kOutboxMaxRetryDelay; ++i) delay *= 2;
  // Doubling can overshoot: attempts = 6 goes 60, 120, 240, 480, 960, 1920 s, and this cuts it to
  // 1800 s. The explicit Duration lets both arguments convert to one type.
  return std::min<Duration>(delay, kOutboxMaxRetryDelay);
}

}  // namespace outbox_service_internal

using outbox_service_internal::EffectiveLimit;
using outbox_service_internal::kOutboxMessage;
using outbox_service_internal::Template;

OutboxService::OutboxService(ServiceDeps<OutboxServiceRepository> deps, SessionPolicy sessions)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)) {}

// ---- Operator views ------------------------------------------------------------------------------

Result<std::vector<exchange::OutboxMessage>> OutboxService::ListOutboxAsOperator(const Context& ctx,
                                                                                 const CommandMeta& meta, int limit) {
  // Built before the check, so that the denied and the completed record describe the same action
  // and operator.
  const Audit audit = Template("outbox.list", kOutboxMessage, "read", meta);
  AuditTrace(ctx, audit, "outbox list requested", {{"limit", limit}});
  // The check comes before the outbox is read, so a refused operator learns nothing about its
  // rows. The check's own error goes back unchanged for the caller to classify.
  auto op = EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.sync.view");
  if (!op) {
    AuditOutcome(ctx, audit, "outbox list denied", op.error());
    return Fail(op.error());
  }
  // The trace above shows the limit as requested; the fallback to 100 is applied inside
  // ListOutbox.
  Result<std::vector<exchange::OutboxMessage>> rows = ListOutbox(ctx, limit);
  // A failed result has no rows to measure, so the count is reported as 0 and the error travels in
  // rows itself.
  AuditOutcome(ctx, audit, "outbox list completed", rows,
               {{"message_count", rows ? static_cast<std::int64_t>(rows->size()) : 0}});
  return rows;
}

Result<exchange::SyncStatus> OutboxService::GetSyncStatusAsOperator(const Context& ctx, const CommandMeta& meta) {
  const Audit audit = Template("sync_status.read", "sync_status", "read", meta);
  AuditTrace(ctx, audit, "sync status read requested");
  auto op = EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.sync.view");
  if (!op) {
    AuditOutcome(ctx, audit, "sync status read denied", op.error());
    return Fail(op.error());
  }
  Result<exchange::SyncStatus> status = GetSyncStatus(ctx);
  // A failed read still needs values for the fields below, so they come from a default SyncStatus
  // instead of a dereferenced error.
  const exchange::SyncStatus counts = status ? *status : exchange::SyncStatus{};
  AuditOutcome(ctx, audit, "sync status read completed", status,
               {{"total_count", counts.Total},
                {"pending_count", counts.Pending},
                {"processing_count", counts.Processing},
                {"failed_count", counts.Failed},
                {"suspended_count", counts.Suspended},
                {"last_cloud_version", counts.LastCloudVersion}});
  return status;
}

Result<std::int64_t> OutboxService::RetryFailedOutboxAsOperator(const Context& ctx, const CommandMeta& meta) {
  const Audit audit = Template("outbox.retry_failed", kOutboxMessage, "write", meta);
  // A write is announced with AuditAttempt, where the two read operations above use AuditTrace.
  AuditAttempt(ctx, audit, "outbox retry failed requested");
  // Retrying needs a permission of its own: an operator who may view the sync state is still
  // refused here without "pos.sync.retry_failed".
  auto op = EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.sync.retry_failed");
  if (!op) {
    AuditOutcome(ctx, audit, "outbox retry failed denied", op.error());
    return Fail(op.error());
  }
  // The transaction is opened inside this call, after the permission check, so a denied retry
  // begins none.
  Result<std::int64_t> retried = RetryFailedOutbox(ctx);
  AuditLifecycleOutcome(ctx, audit, "outbox retry failed completed", retried,
                        {{"retried_count", retried ? *retried : 0}});
  return retried;
}

// ---- Unchecked forms -----------------------------------------------------------------------------

Result<std::vector<exchange::OutboxMessage>> OutboxService::ListOutbox(const Context& ctx, int limit) {
  return repo_->ListOutbox(ctx, EffectiveLimit(limit));
}

Result<exchange::SyncStatus> OutboxService::GetSyncStatus(const Context& ctx) { return repo_->GetSyncStatus(ctx); }

Result<std::int64_t> OutboxService::RetryFailedOutbox(const Context& ctx) {
  // The repository is called with tx_ctx, the context handed in by the transaction, and not with
  // the outer ctx; the write has to belong to the transaction to be undone with it.
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<std::int64_t> {
    return repo_->RetryFailedOutbox(tx_ctx, DBTime(clock_->Now()));
  });
}

// ---- The sync sender -----------------------------------------------------------------------------

Result<std::vector<exchange::OutboxMessage>> OutboxService::ClaimPendingOutbox(const Context& ctx, int limit,
                                                                               std::string_view locked_by) {
  // The trimmed name is what gets stored on the rows. ReleaseProcessingOutbox trims the same way,
  // so " sender-1 " and "sender-1" are one holder in both calls.
  const std::string holder(TrimSpace(locked_by));
  // Refused before a transaction begins and without an audit record, unlike the methods that
  // settle a row.
  if (holder.empty()) return Fail(kErrInvalidDomainOperation, "locked_by is required");
  Result<std::vector<exchange::OutboxMessage>> claimed =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<std::vector<exchange::OutboxMessage>> {
        return repo_->ClaimPendingOutbox(tx_ctx, EffectiveLimit(limit), holder, DBTime(clock_->Now()));
      });
  const Audit audit = Template("outbox.claim_pending", kOutboxMessage, "write");
  const std::int64_t count = claimed ? static_cast<std::int64_t>(claimed->size()) : 0;
  // The test on claimed comes first because count is also 0 for a failure; without it a failed
  // claim would be logged as an idle poll.
  if (!claimed || count > 0) {
    AuditOutcome(ctx, audit, "outbox claim completed", claimed, {{"locked_by", holder}, {"claimed_count", count}});
  } else {
    // Idle polling shows only at TRACE.
    AuditTrace(ctx, audit, "outbox claim completed", {{"locked_by", holder}, {"claimed_count", count}});
  }
  return claimed;
}

Result<std::int64_t> OutboxService::ReclaimStaleProcessingOutbox(const Context& ctx, Time stale_before) {
  // The zero time stands for a missing cut-off and is refused, so a caller that forgot to set it
  // gets an error and not a count of 0.
  if (stale_before == Time{}) return Fail(kErrInvalidDomainOperation, "stale_before is required");
  Result<std::int64_t> reclaimed = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<std::int64_t> {
    // The two times differ in role: the first is the cut-off compared with the lock times, the
    // second is the moment of the change.
    return repo_->ReclaimStaleProcessingOutbox(tx_ctx, DBTime(stale_before), DBTime(clock_->Now()));
  });
  // A run that finds nothing stale writes no record at all, so a periodic caller does not fill the
  // log. A failure is still recorded.
  if (!reclaimed || *reclaimed > 0) {
    AuditOutcome(ctx, Template("outbox.reclaim_stale", kOutboxMessage, "write"), "outbox stale reclaim completed",
                 reclaimed, {{"reclaimed_count", reclaimed ? *reclaimed : 0}});
  }
  return reclaimed;
}

Result<std::int64_t> OutboxService::ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by) {
  const std::string holder(TrimSpace(locked_by));
  if (holder.empty()) return Fail(kErrInvalidDomainOperation, "locked_by is required");
  Result<std::int64_t> released = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<std::int64_t> {
    // Release goes by holder and not by age, so a sender can give back its own rows at once while
    // those of other senders stay locked.
    return repo_->ReleaseProcessingOutbox(tx_ctx, holder, DBTime(clock_->Now()));
  });
  if (!released || *released > 0) {
    AuditOutcome(ctx, Template("outbox.release_processing", kOutboxMessage, "write"),
                 "outbox processing release completed", released,
                 {{"locked_by", holder}, {"released_count", released ? *released : 0}});
  }
  return released;
}

Status OutboxService::MarkOutboxSent(const Context& ctx, std::string_view id) {
  const std::string outbox_id(TrimSpace(id));
  // The audit carries the trimmed id, the same one the repository is given, and is built before
  // validation so that a rejection can be recorded too.
  const Audit audit = Template("outbox.mark_sent", kOutboxMessage, "write", {}, outbox_id);
  AuditAttempt(ctx, audit, "outbox mark sent requested");
  if (outbox_id.empty()) {
    Error err = Wrap(kErrInvalidDomainOperation, "outbox id is required");
    AuditOutcome(ctx, audit, "outbox mark sent rejected", err);
    return Fail(err);
  }
  // No state is required of the row here: a "suspended" one can be marked sent as well. An unknown
  // id comes back as the repository's error and rolls the transaction back.
  Status status = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    return repo_->MarkOutboxSent(tx_ctx, outbox_id, DBTime(clock_->Now()));
  });
  AuditLifecycleOutcome(ctx, audit, "outbox mark sent completed", status,
                        {{"outbox_status", exchange::kOutboxSent}});
  return status;
}

Status OutboxService::MarkOutboxRetryableFailure(const Context& ctx, std::string_view id,
                                                 std::string_view error_text) {
  const std::string outbox_id(TrimSpace(id));
  // Trimming serves only to detect a blank text; the repository receives error_text as the caller
  // wrote it.
  const bool reason_provided = !TrimSpace(error_text).empty();
  const Audit audit = Template("outbox.mark_retryable_failure", kOutboxMessage, "write", {}, outbox_id);
  AuditAttempt(ctx, audit, "outbox retryable failure requested", {{"reason_provided", reason_provided}});
  if (outbox_id.empty() || !reason_provided) {
    Error err = Wrap(kErrInvalidDomainOperation, "outbox id and error are required");
    AuditOutcome(ctx, audit, "outbox retryable failure rejected", err);
    return Fail(err);
  }
  // These two live outside the lambda because the audit record is written after the transaction
  // has ended. If the row cannot be read, they keep 0 and "pending".
  int attempts = 0;
  std::string stored_status = exchange::kOutboxPending;
  Status status = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    // Read in the same transaction as the update, so the attempt number computed here and the row
    // written below belong together.
    NORVA_TRY(exchange::OutboxMessage row, repo_->GetOutboxByID(tx_ctx, outbox_id));
    // Counts the failure being recorded: a row with 19 attempts becomes 20 and is still retried
    // after 1800 s, one with 20 becomes 21 and is suspended.
    attempts = row.Attempts + 1;
    // One clock reading serves both the due time and the update time, so the gap between them is
    // exactly the back-off.
    const Time now = clock_->Now();
    std::optional<std::string> next_retry_at;
    if (attempts > kOutboxMaxAttempts) {
      // next_retry_at stays empty on this path, since a suspended row waits for an operator and
      // not for a time.
      stored_status = exchange::kOutboxSuspended;
    } else {
      next_retry_at = DBTime(now + outbox_service_internal::RetryDelay(attempts));
    }
    // stored_status is not passed on; the repository receives the limit instead. Keep the
    // comparison above in line with the stored outcome, or the audit record would name a different
    // status.
    return repo_->MarkOutboxRetryableFailure(tx_ctx, outbox_id, error_text, next_retry_at, DBTime(now),
                                            kOutboxMaxAttempts);
  });
  // The status the row was given: "suspended" once it has used up its attempts.
  AuditLifecycleOutcome(ctx, audit, "outbox retryable failure completed", status,
                        {{"outbox_status", stored_status},
                         {"attempts", attempts},
                         {"max_attempts", kOutboxMaxAttempts}});
  return status;
}

Status OutboxService::MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view error_text) {
  const std::string outbox_id(TrimSpace(id));
  const bool reason_provided = !TrimSpace(error_text).empty();
  const Audit audit = Template("outbox.mark_failed", kOutboxMessage, "write", {}, outbox_id);
  AuditAttempt(ctx, audit, "outbox failure requested", {{"reason_provided", reason_provided}});
  if (outbox_id.empty() || !reason_provided) {
    Error err = Wrap(kErrInvalidDomainOperation, "outbox id and error are required");
    AuditOutcome(ctx, audit, "outbox failure rejected", err);
    return Fail(err);
  }
  // Unlike the retryable failure, this does not read the row first: the delay is a fixed 60 s
  // whatever the attempts, and the repository applies the limit.
  Status status = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    const Time now = clock_->Now();
    return repo_->MarkOutboxFailed(tx_ctx, outbox_id, error_text, DBTime(now + kOutboxFirstRetryDelay), DBTime(now),
                                  kOutboxMaxAttempts);
  });
  AuditLifecycleOutcome(ctx, audit, "outbox failure completed", status,
                        {{"outbox_status", exchange::kOutboxFailed}, {"max_attempts", kOutboxMaxAttempts}});
  return status;
}

Status OutboxService::SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason) {
  const std::string outbox_id(TrimSpace(id));
  const bool reason_provided = !TrimSpace(reason).empty();
  const Audit audit = Template("outbox.suspend", kOutboxMessage, "write", {}, outbox_id);
  AuditAttempt(ctx, audit, "outbox suspend requested", {{"reason_provided", reason_provided}});
  if (outbox_id.empty() || !reason_provided) {
    Error err = Wrap(kErrInvalidDomainOperation, "outbox id and reason are required");
    AuditOutcome(ctx, audit, "outbox suspend rejected", err);
    return Fail(err);
  }
  Status status = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    // The reason is passed on untrimmed and no retry time is given. The attempts already counted
    // on the row are left as they are.
    return repo_->SuspendOutboxMessage(tx_ctx, outbox_id, reason, DBTime(clock_->Now()));
  });
  AuditLifecycleOutcome(ctx, audit, "outbox suspend completed", status,
                        {{"outbox_status", exchange::kOutboxSuspended}});
  return status;
}

Status OutboxService::MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids) {
  const Audit audit = Template("outbox.mark_sent_many", kOutboxMessage, "write");
  std::vector<std::string> trimmed;
  trimmed.reserve(ids.size());
  // The whole list is checked before the transaction begins, so one blank id refuses the call with
  // no row touched. The refusal is audited without a preceding attempt record.
  for (const std::string& id : ids) {
    trimmed.emplace_back(TrimSpace(id));
    if (trimmed.back().empty()) {
      Error err = Wrap(kErrInvalidDomainOperation, "outbox id is required");
      AuditOutcome(ctx, audit, "outbox mark sent rejected", err);
      return Fail(err);
    }
  }
  // An empty list is a success that opens no transaction and writes no audit record.
  if (trimmed.empty()) return Ok();
  Status status = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    NORVA_TRY(std::int64_t changed, repo_->MarkOutboxSentMany(tx_ctx, trimmed, DBTime(clock_->Now())));
    // For three ids of which one is unknown, changed is 2 against a size of 3; the error makes the
    // transaction undo the two already marked. A repeated id counts twice in the size.
    if (changed != static_cast<std::int64_t>(trimmed.size())) {
      return Fail(Wrap(domainerror::kErrNotFound, "outbox message"));
    }
    return Ok();
  });
  AuditLifecycleOutcome(ctx, audit, "outbox mark sent completed", status,
                        {{"outbox_status", exchange::kOutboxSent}, {"sent_count", static_cast<std::int64_t>(trimmed.size())}});
  return status;
}

Status OutboxService::MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                                 Duration retry_after) {
  const std::string outbox_id(TrimSpace(id));
  const bool reason_provided = !TrimSpace(error_text).empty();
  const Audit audit = Template("outbox.mark_transient_failure", kOutboxMessage, "write", {}, outbox_id);
  AuditAttempt(ctx, audit, "outbox transient failure requested", {{"reason_provided", reason_provided}});
  if (outbox_id.empty() || !reason_provided) {
    Error err = Wrap(kErrInvalidDomainOperation, "outbox id and error are required");
    AuditOutcome(ctx, audit, "outbox transient failure rejected", err);
    return Fail(err);
  }
  int attempts = 0;
  Status status = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    // The row is read to report its attempts, and an unknown id already fails here with the
    // repository's error.
    NORVA_TRY(exchange::OutboxMessage row, repo_->GetOutboxByID(tx_ctx, outbox_id));
    // Taken over without adding 1, which is what separates this from the retryable failure: the
    // number is for the audit record and is not sent to the repository.
    attempts = row.Attempts;
    const Time now = clock_->Now();
    // A negative wait is raised to zero, so -5 s makes the row due now and not in the past.
    return repo_->MarkOutboxTransientFailure(tx_ctx, outbox_id, error_text,
                                             DBTime(now + std::max(retry_after, Duration::zero())), DBTime(now));
  });
  // Logged at DEBUG: an outage settles every row it meets this way.
  AuditOutcome(ctx, audit, "outbox transient failure completed", status,
               {{"outbox_status", exchange::kOutboxPending}, {"attempts", attempts}});
  return status;
}

}  // namespace norva::shared
