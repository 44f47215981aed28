/*
 * Runs the upward sync loop of the node: each pass claims outbox rows under the worker's name,
 * sends them to the cloud and settles each row by the answer. Run repeats RunOnce, which reclaims
 * stale leases, claims, sets blocked rows aside and hands the rest to the exchange, the batch call
 * or the one-by-one path. A pass reports failure through its Status; recordIterationResult turns
 * that into consecutive_failures_, which sets the wait before the next pass as well as the delay
 * given to rows without a verdict. Both delays come from backoffAfter, so rows and loop stay in
 * step. Leases are held by WorkerID, and Run gives them back when it starts and when its context
 * ends.
 */
#include "backend/exchange/outbound/worker.h"

#include <fmt/format.h>

#include <map>
#include <random>

#include "backend/exchange/outbound/direction_guard.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::outbound {

namespace worker_internal {

constexpr char kOperation[] = "sync.sender";
constexpr char kOutboxObject[] = "pos_sync_outbox";

// Back-off doublings stop after this many failed passes.
constexpr int kMaxBackoffDoublings = 6;

std::int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Draws from 0 up to but not including the bound, in ticks of Duration: a bound of 500 ticks gives
// 0 to 499. The bound must be positive, since zero would make the range end at -1; nextPollDelay
// calls the jitter only for a PollJitter above zero. Each thread has its own engine, so no lock is
// needed.
Duration UniformJitter(Duration bound) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> draw(0, bound.count() - 1);
  return Duration(draw(engine));
}

bool IsCancellation(const Error& err) { return Is(err, kErrCanceled); }

// A reason the outbox service accepts: never blank.
std::string ReasonOf(const Error& err) {
  std::string reason(TrimSpace(err.message()));
  return reason.empty() ? std::string("cloud sync call failed") : reason;
}

}  // namespace worker_internal

using worker_internal::kOperation;
using worker_internal::kOutboxObject;

// Takes the config as it comes: the defaults and the fallback logger are filled in by NewWorker,
// and the methods here use logger_ without a null check.
Worker::Worker(std::shared_ptr<OutboxService> outbox, std::shared_ptr<Sender> sender,
               std::shared_ptr<logging::Logger> logger, Config config)
    : outbox_(std::move(outbox)), sender_(std::move(sender)), logger_(std::move(logger)), config_(std::move(config)) {
  // The optional ways of sending, asked once.
  batch_sender_ = dynamic_cast<BatchSender*>(sender_.get());
  // Both pointers look into the object sender_ owns, so they live as long as the worker holds it.
  // Null means the sender does not offer that way of sending, and RunOnce picks its path by these
  // checks.
  exchange_sender_ = dynamic_cast<ExchangeSender*>(sender_.get());
}

// Replaces unusable settings before the worker exists, so the loop can count on positive
// intervals, a positive batch size, a clock, a jitter source and a logger.
std::shared_ptr<Worker> NewWorker(std::shared_ptr<OutboxService> outbox, std::shared_ptr<Sender> sender,
                                  std::shared_ptr<logging::Logger> logger, Config config) {
  using namespace std::chrono_literals;
  // A generated name carries the start time in nanoseconds and so differs from run to run. The
  // release at the start of Run finds leases by name, so only a configured WorkerID lets it
  // recover the rows of an earlier run; under a generated name they wait for the stale reclaim.
  if (TrimSpace(config.WorkerID).empty()) {
    config.WorkerID = fmt::format("pos-sync-sender-{}", std::chrono::system_clock::now().time_since_epoch() /
                                                            std::chrono::nanoseconds(1));
  }
  if (config.BatchSize <= 0) config.BatchSize = 25;
  if (config.PollInterval <= Duration::zero()) config.PollInterval = 2s;
  // Zero is a valid setting here and means no jitter, so only negative values are corrected.
  if (config.PollJitter < Duration::zero()) config.PollJitter = Duration::zero();
  if (config.CloudPullInterval <= Duration::zero()) config.CloudPullInterval = 30s;
  if (config.MaxBackoff <= Duration::zero()) config.MaxBackoff = 300s;
  if (config.ReclaimAfter <= Duration::zero()) config.ReclaimAfter = 300s;
  if (config.SendTimeout <= Duration::zero()) config.SendTimeout = 10s;
  // Zero switches the emergency passes off, see shouldRunEmergency; a negative value is read the
  // same way.
  if (config.EmergencyPendingThreshold < 0) config.EmergencyPendingThreshold = 0;
  if (config.CloudPackageBurstThreshold <= 0) config.CloudPackageBurstThreshold = 1;
  if (!config.Clock) config.Clock = std::make_shared<clock::SystemClock>();
  if (!config.Jitter) config.Jitter = worker_internal::UniformJitter;
  if (!logger) logger = logging::Default();
  return std::make_shared<Worker>(std::move(outbox), std::move(sender), std::move(logger), std::move(config));
}

// ---- Log records ---------------------------------------------------------------------------------

void Worker::logWorker(const Context& ctx, logging::Level level, std::string_view msg, std::string_view action,
                       std::string_view result, std::string_view error_code, std::vector<logging::Attr> attrs) const {
  // Leaves before the attributes are copied into a record, which keeps trace calls on every step
  // cheap when that level is off.
  if (!logger_->Enabled(ctx, level)) return;
  attrs.insert(attrs.begin(), logging::Attr{"worker_id", config_.WorkerID});
  logging::Log(ctx, logger_.get(), level, msg, std::move(attrs),
               logging::LogFields{.Operation = kOperation,
                                  .Action = std::string(action),
                                  .Result = std::string(result),
                                  .ErrorCode = std::string(error_code)});
}

// Writes one of two record kinds. With a direction ("read", "write", "transfer") it is a data
// record that carries the row's ID as DataObjectID; with an empty direction it is a plain record,
// and the ID goes in as the outbox_id attribute instead. Row fields that are not set are logged as
// empty strings.
void Worker::logRow(const Context& ctx, logging::Level level, std::string_view msg, std::string_view action,
                    std::string_view result, std::string_view error_code, const OutboxMessage& row,
                    std::string_view direction, std::vector<logging::Attr> attrs) const {
  if (!logger_->Enabled(ctx, level)) return;
  std::vector<logging::Attr> all{{"sequence_no", row.SequenceNo}, {"event_type", row.CommandType}};
  for (auto& a : attrs) all.push_back(std::move(a));
  logging::LogFields fields{.Operation = kOperation,
                            .Action = std::string(action),
                            .Result = std::string(result),
                            .ErrorCode = std::string(error_code),
                            .NodeDeviceID = row.NodeDeviceID,
                            .ClientDeviceID = row.ClientDeviceID.value_or(""),
                            .SessionID = row.SessionID.value_or(""),
                            .ActorEmployeeID = row.ActorEmployeeID.value_or("")};
  if (direction.empty()) {
    all.insert(all.begin(), logging::Attr{"outbox_id", row.ID});
    logging::Log(ctx, logger_.get(), level, msg, std::move(all), fields);
    return;
  }
  logging::DataLogFields data{fields};
  data.DataObject = kOutboxObject;
  data.DataObjectID = row.ID;
  data.DataDirection = std::string(direction);
  logging::LogData(ctx, logger_.get(), level, msg, std::move(all), data);
}

// ---- The loop ------------------------------------------------------------------------------------

void Worker::Run(const Context& ctx) {
  // Blocks the calling thread until ctx ends. The order is fixed: return old leases, then pass,
  // record, decide whether to wait, and at the end return what is still leased.
  logWorker(ctx, logging::kLevelInfo, "POS sync sender started", "worker.start", "success", "",
            {{"batch_size", config_.BatchSize}});
  // Leases under this sender's name from before are a dead run's (one sender per database): they go
  // back at once, so the rows keep their place in producer order instead of waiting for the stale
  // reclaim while later rows go up.
  {
    // Detached from ctx but limited by kReleaseTimeout, so a context that has already ended does
    // not stop the release, and a hanging store cannot hold up the start without limit.
    auto [release_ctx, cancel] = ctx.WithoutCancel().WithTimeout(kReleaseTimeout);
    auto released = outbox_->ReleaseProcessingOutbox(release_ctx, config_.WorkerID);
    cancel();
    if (released && *released > 0) {
      logWorker(ctx, logging::kLevelInfo, "POS sync sender released processing locks of an earlier run",
                "worker.release_startup_locks", "success", "", {{"released", *released}});
    }
  }
  while (true) {
    // Cleared before every pass, so the check after it speaks of this pass alone and not of an
    // exchange reached earlier.
    reached_exchange_ = false;
    Status pass = RunOnce(ctx);
    const std::optional<Error> err = ErrorOf(pass);
    // Must come before the decisions below, because they read consecutive_failures_. The callback
    // then also sees the updated state, and it is told of the last pass too, since ctx is checked
    // only afterwards.
    recordIterationResult(err);
    if (config_.OnIterationResult) config_.OnIterationResult(err);
    if (ctx.Done()) break;
    // A burst of packages pulls again at once while the exchange runs; a forced pull whose pass never
    // got to the exchange (no credential, or a failure before it) waits like any other pass, and so
    // does one after a failed pass (a delivery exchange that keeps failing): its next pass still pulls,
    // but only after the back-off, so a stalled channel never calls the cloud back to back.
    if (force_cloud_pull_ && reached_exchange_ && consecutive_failures_ == 0) continue;
    // The status query is skipped while a forced pull is pending, as that pass has to wait out its
    // delay anyway.
    if (!force_cloud_pull_ && shouldRunEmergency(ctx)) continue;
    // WaitFor returning true ends the loop, so a shutdown does not have to sit out a long
    // back-off.
    if (ctx.WaitFor(nextPollDelay())) break;
  }
  // The leases go back with a bound of their own: the worker's context has ended.
  auto [release_ctx, cancel] = ctx.WithoutCancel().WithTimeout(kReleaseTimeout);
  auto released = outbox_->ReleaseProcessingOutbox(release_ctx, config_.WorkerID);
  cancel();
  if (!released) {
    logWorker(ctx, logging::kLevelWarn, "POS sync sender failed to release locks during shutdown",
              "worker.release_shutdown_locks", "rejected", "LOCK_RELEASE_FAILED", {{"error", released.error()}});
  } else if (*released > 0) {
    logWorker(ctx, logging::kLevelInfo, "POS sync sender released processing locks during shutdown",
              "worker.release_shutdown_locks", "success", "", {{"released", *released}});
  }
  logWorker(ctx, logging::kLevelInfo, "POS sync sender stopped", "worker.stop", "success", "");
}

// Doubles the poll interval once per failure, up to six times, and never beyond MaxBackoff after a
// failure. With the defaults of 2s and 300s, one failure gives 4s, two give 8s, and six or more
// give 128s. With a 10s interval, four failures give 160s and five reach the cap, because 320s
// would exceed 300s. Without failures it returns the plain interval.
Duration Worker::backoffAfter(int failures) const {
  if (failures <= 0) return config_.PollInterval;
  const int doublings = std::min(failures, worker_internal::kMaxBackoffDoublings);
  const auto factor = Duration::rep{1} << doublings;
  // Past the cap, or beyond what the type holds: the cap.
  if (config_.PollInterval.count() > config_.MaxBackoff.count() / factor) return config_.MaxBackoff;
  const Duration delay(config_.PollInterval.count() * factor);
  // After the division check the product cannot exceed the cap, so this mainly catches an interval
  // of zero or less, which NewWorker rules out: it yields the cap instead of a loop without
  // pauses.
  if (delay > config_.MaxBackoff || delay <= Duration::zero()) return config_.MaxBackoff;
  return delay;
}

Duration Worker::nextPollDelay() {
  // After a good pass: exactly the poll interval.
  if (consecutive_failures_ == 0) return config_.PollInterval;
  Duration delay = backoffAfter(consecutive_failures_);
  // The jitter comes on top of the back-off. The default one never shortens it, so rows that
  // markUnanswered delayed by the same back-off are due when the loop wakes.
  if (config_.PollJitter > Duration::zero()) delay += config_.Jitter(config_.PollJitter);
  return delay;
}

// Decides whether the next pass starts without a wait. A pass that claimed nothing ends the rush,
// so pending rows that are not yet due cannot keep the loop spinning.
bool Worker::shouldRunEmergency(const Context& ctx) {
  // Only a pass that worked drains a backlog at once; after a failure the back-off applies, so a
  // long queue never turns an outage into back-to-back calls.
  if (config_.EmergencyPendingThreshold <= 0 || last_claimed_count_ == 0 || ctx.Done() || consecutive_failures_ > 0) {
    return false;
  }
  auto status = outbox_->GetSyncStatus(ctx);
  if (!status) {
    logWorker(ctx, logging::kLevelWarn, "POS sync sender failed to inspect sync status", "status.inspect", "rejected",
              "SYNC_STATUS_FAILED", {{"error", status.error()}});
    return false;
  }
  // The threshold itself counts as an emergency: with 100, a backlog of 100 runs at once and one
  // of 99 waits for the poll interval.
  if (status->Pending < config_.EmergencyPendingThreshold) return false;
  logWorker(ctx, logging::kLevelInfo, "POS sync sender emergency iteration requested", "iteration.emergency",
            "attempt", "", {{"pending_count", status->Pending}, {"threshold", config_.EmergencyPendingThreshold}});
  return true;
}

// The only place here that changes consecutive_failures_. A success resets it, a failure adds one,
// and a cancellation leaves it as it was, so a shutdown neither counts as an outage nor hides one.
void Worker::recordIterationResult(const std::optional<Error>& err) {
  if (!err) {
    if (consecutive_failures_ > 0) {
      logWorker(Context::Background(), logging::kLevelInfo, "POS sync sender iteration recovered",
                "iteration.run_once", "success", "", {{"recovered_after_failures", consecutive_failures_}});
    }
    consecutive_failures_ = 0;
    return;
  }
  if (worker_internal::IsCancellation(*err)) return;
  ++consecutive_failures_;
  // During a long outage the first failure and every tenth one (10, 20, 30) are logged as
  // warnings; those between go out at trace level.
  const bool loud = consecutive_failures_ == 1 || consecutive_failures_ % 10 == 0;
  std::vector<logging::Attr> attrs{{"error", *err}, {"consecutive_failures", consecutive_failures_}};
  // A delivery stage error names only its stage: the line names the failed step's code and message.
  if (As<DeliverySyncStage>(*err) != nullptr) {
    DeliveryFailureCause cause = deliveryFailureCause(*err);
    attrs.push_back({"delivery_stage", std::move(cause.Stage)});
    attrs.push_back({"cause_code", std::move(cause.Code)});
    attrs.push_back({"cause", std::move(cause.Message)});
  }
  logWorker(Context::Background(), loud ? logging::kLevelWarn : logging::kLevelTrace, "POS sync sender iteration failed",
            "iteration.run_once", "rejected", "ITERATION_FAILED", std::move(attrs));
}

// ---- One pass ------------------------------------------------------------------------------------

Status Worker::releaseAll(const Context& ctx, std::string_view prefix) {
  // Releases by owner and not by row, so it covers whatever the claim still holds without the
  // caller keeping a list.
  auto released = outbox_->ReleaseProcessingOutbox(ctx, config_.WorkerID);
  if (!released) return Fail(Wrap(prefix, released.error()));
  return Ok();
}

// One full pass. An error return makes Run back off, so it stands for a failed step or for rows to
// be retried; rows that were suspended do not fail the pass by themselves.
Status Worker::RunOnce(const Context& ctx) {
  logWorker(ctx, logging::kLevelTrace, "POS sync sender reclaim step", "reclaim.stale_processing", "attempt", "",
            {{"reclaim_after_ms", worker_internal::Millis(config_.ReclaimAfter)}});
  // Comes before the claim, so rows freed here can be claimed in this same pass. The cut-off lies
  // ReclaimAfter in the past: with the default, 300 seconds before now.
  auto reclaimed = outbox_->ReclaimStaleProcessingOutbox(ctx, {now() - config_.ReclaimAfter});
  if (!reclaimed) return Fail(Wrap("reclaim stale outbox", reclaimed.error()));

  logWorker(ctx, logging::kLevelTrace, "POS sync sender claim step", "claim.pending_batch", "attempt", "",
            {{"batch_size", config_.BatchSize}});
  auto claimed = outbox_->ClaimPendingOutbox(ctx, {config_.BatchSize, config_.WorkerID});
  if (!claimed) return Fail(Wrap("claim pending outbox", claimed.error()));
  // Counts blocked rows as well, since it is taken before the direction check; shouldRunEmergency
  // reads it after the pass.
  last_claimed_count_ = static_cast<int>(claimed->size());
  if (logger_->Enabled(ctx, logging::kLevelDebug)) {
    logging::LogData(ctx, logger_.get(), logging::kLevelDebug, "POS sync sender claimed pending batch",
                     {{"worker_id", config_.WorkerID}, {"claimed_count", last_claimed_count_}},
                     logging::DataLogFields{{.Operation = kOperation, .Action = "claim.pending_batch", .Result = "success"},
                                            kOutboxObject,
                                            "",
                                            "write"});
  }

  // Holds the rows that may go up, still in the order of the claim. Rows are moved into it, so the
  // claimed vector must not be read after the loop.
  std::vector<OutboxMessage> send_list;
  send_list.reserve(claimed->size());
  for (OutboxMessage& row : *claimed) {
    logRow(ctx, logging::kLevelTrace, "POS sync sender process message", "message.process", "attempt", "", row, "read");
    // Nothing has been sent at this point, so the claim can go back, under a context that the
    // cancellation no longer reaches.
    if (auto err = ctx.Err()) {
      (void)outbox_->ReleaseProcessingOutbox(ctx.WithoutCancel(), config_.WorkerID);
      return Fail(*err);
    }
    // An empty reason lets the row through. A blocked row is suspended and skipped, and the rows
    // after it still go up.
    const std::string blocked = blockedDirectionReason(row);
    if (!blocked.empty()) {
      if (Status s = outbox_->SuspendOutboxMessage(ctx, row.ID, blocked); !s) {
        return Fail(Wrap(fmt::format("suspend wrong-direction outbox {}", row.ID), s.error()));
      }
      logRow(ctx, logging::kLevelWarn, "POS sync sender suspended outbox message", "message.suspend", "rejected",
             "SYNC_DIRECTION_BLOCKED", row, "", {{"reason", blocked}});
      continue;
    }
    send_list.push_back(std::move(row));
  }

  // The exchange is preferred and runs even when send_list is empty, because it also carries
  // stream cursors and acknowledgements and brings packages down. Without a node ID or a
  // credential the pass falls through to the plain ways of sending.
  if (exchange_sender_ != nullptr) {
    auto state = outbox_->GetSyncExchangeState(ctx);
    if (!state) return Fail(Wrap("get sync exchange state", state.error()));
    if (!state->NodeDeviceID.empty() && !state->AuthToken.empty()) return exchangePass(ctx, send_list, *state);
  }
  if (send_list.empty()) return Ok();
  // A single row goes through Send even if the sender can batch.
  if (batch_sender_ != nullptr && send_list.size() >= 2) return sendBatch(ctx, send_list);
  return sendOneByOne(ctx, send_list);
}

// Splits failures by who answered: a non-retryable error counts as an attempt of the row, while
// any other error leaves its attempts untouched and only delays it.
Status Worker::markFailed(const Context& ctx, const OutboxMessage& row, const Error& err) {
  if (NonRetryableOf(err) != nullptr) return outbox_->MarkOutboxRetryableFailure(ctx, row.ID, worker_internal::ReasonOf(err));
  // Due again when the sender wakes after this failed pass: the row keeps its place in the queue.
  return markUnanswered(ctx, row, worker_internal::ReasonOf(err));
}

Status Worker::markUnanswered(const Context& ctx, const OutboxMessage& row, std::string_view reason) {
  std::string text(TrimSpace(reason));
  if (text.empty()) text = "cloud sync call failed";
  // The current failure is recorded only after RunOnce returns, hence the +1. On the first failure
  // the counter is still 0, the row is due after backoffAfter(1), 4s by default, and the loop then
  // waits for that same back-off plus jitter.
  return outbox_->MarkOutboxTransientFailure(ctx, row.ID, text, backoffAfter(consecutive_failures_ + 1));
}

Status Worker::sendBatch(const Context& ctx, const std::vector<OutboxMessage>& rows) {
  logWorker(ctx, logging::kLevelTrace, "POS sync sender batch send attempt", "batch.send", "attempt", "",
            {{"batch_count", static_cast<std::int64_t>(rows.size())}});
  // One SendTimeout covers the whole batch. It applies only to call_ctx; the rows are settled
  // under ctx, so a call that timed out does not keep its rows from being marked.
  auto [call_ctx, cancel] = ctx.WithTimeout(config_.SendTimeout);
  auto results = batch_sender_->SendBatch(call_ctx, rows);
  cancel();
  if (!results) {
    // The call gave no verdict on single rows, so each of them gets the same error through
    // markFailed.
    for (const OutboxMessage& row : rows) {
      if (Status s = markFailed(ctx, row, results.error()); !s) {
        return Fail(Wrap(fmt::format("mark batch retryable outbox failure {}", row.ID), s.error()));
      }
    }
    return Fail(Wrap("batch send failure", results.error()));
  }
  return processBatchResults(ctx, rows, *results);
}

// Sends in the given order and stops at the first retryable failure, so later rows do not overtake
// the failed one in this pass. A refused row is suspended and does not stop the rest. Each row has
// its own SendTimeout.
Status Worker::sendOneByOne(const Context& ctx, const std::vector<OutboxMessage>& rows) {
  for (const OutboxMessage& row : rows) {
    logRow(ctx, logging::kLevelTrace, "POS sync sender send attempt", "message.send", "attempt", "", row, "transfer");
    auto [call_ctx, cancel] = ctx.WithTimeout(config_.SendTimeout);
    Status sent = sender_->Send(call_ctx, row);
    cancel();
    if (sent) {
      // Marked only after the cloud has accepted the row: a stop between the two steps leads to a
      // repeated send, not to a lost row.
      if (Status s = outbox_->MarkOutboxSent(ctx, row.ID); !s) {
        return Fail(Wrap(fmt::format("mark outbox sent {}", row.ID), s.error()));
      }
      logRow(ctx, logging::kLevelInfo, "POS sync sender delivered outbox message", "message.ack", "success", "", row,
             "write");
      continue;
    }
    const Error& err = sent.error();
    // Handled before markFailed, so a refusal is suspended at once here instead of using up
    // attempts; what reaches markFailed from this method is always treated as transient.
    if (const NonRetryableError* refused = NonRetryableOf(err)) {
      const std::string reason = refused->Reason.empty() ? worker_internal::ReasonOf(err) : refused->Reason;
      if (Status s = outbox_->SuspendOutboxMessage(ctx, row.ID, reason); !s) {
        return Fail(Wrap(fmt::format("suspend non-retryable outbox {}", row.ID), s.error()));
      }
      logRow(ctx, logging::kLevelWarn, "POS sync sender suspended non-retryable outbox message", "message.suspend",
             "rejected", "SEND_NON_RETRYABLE", row, "", {{"error", reason}});
      continue;
    }
    logRow(ctx, logging::kLevelTrace, "POS sync sender retry decision", "message.retryable_failure", "attempt",
           "SEND_RETRYABLE", row, "", {{"error", err}});
    if (Status s = markFailed(ctx, row, err); !s) {
      return Fail(Wrap(fmt::format("mark retryable outbox failure {}", row.ID), s.error()));
    }
    // The rest of the claim goes back to pending without an attempt.
    NORVA_TRY_VOID(releaseAll(ctx, "release remaining processing outbox after failure"));
    // Returned even though the row is settled, because this error is what makes the loop back off.
    return Fail(Wrap(fmt::format("retryable send failure for outbox {}", row.ID), err));
  }
  return Ok();
}

// Settles every row by its own verdict: accepted rows are sent, rejected ones suspended, retryable
// or unknown ones counted as an attempt, and rows without a result only delayed. If A is accepted,
// B rejected, C retryable and D missing, A is sent, B suspended, C counted, D due later uncounted,
// and the pass fails because of C and D.
Status Worker::processBatchResults(const Context& ctx, const std::vector<OutboxMessage>& rows,
                                   const std::vector<BatchSendResult>& results) {
  // The map points into results, which the caller keeps alive for the whole call. Results for IDs
  // that are not among the rows are never looked up and have no effect.
  std::map<std::string, const BatchSendResult*, std::less<>> by_id;
  for (const BatchSendResult& r : results) {
    const std::string_view id = TrimSpace(r.OutboxID);
    if (!id.empty()) by_id[std::string(id)] = &r;  // the last result of an id counts
  }
  auto result_of = [&](const OutboxMessage& row) -> const BatchSendResult* {
    auto it = by_id.find(row.ID);
    return it == by_id.end() ? nullptr : it->second;
  };

  // The accepted rows are marked sent together, in one transaction.
  std::vector<std::string> accepted;
  for (const OutboxMessage& row : rows) {
    const BatchSendResult* r = result_of(row);
    if (r != nullptr && r->Status == kBatchAccepted) accepted.push_back(row.ID);
  }
  // Done before the other verdicts, so an error while settling one of those cannot leave accepted
  // rows unmarked. The call is skipped when nothing was accepted.
  if (!accepted.empty()) {
    if (Status s = outbox_->MarkOutboxSentMany(ctx, accepted); !s) {
      return Fail(Wrap(fmt::format("mark outbox sent {}", accepted.front()), s.error()));
    }
  }

  // Only noted, not returned at once: the verdicts for the remaining rows are already here and
  // must still be applied.
  bool retryable = false;
  for (const OutboxMessage& row : rows) {
    const BatchSendResult* r = result_of(row);
    if (r != nullptr && r->Status == kBatchAccepted) {
      logRow(ctx, logging::kLevelInfo, "POS sync sender delivered outbox message", "message.ack", "success", "", row,
             "write");
      continue;
    }
    if (r != nullptr && r->Status == kBatchRejected) {
      std::string reason(TrimSpace(r->Reason));
      if (reason.empty()) reason = "cloud rejected sync event item";
      if (Status s = outbox_->SuspendOutboxMessage(ctx, row.ID, reason); !s) {
        return Fail(Wrap(fmt::format("suspend non-retryable outbox {}", row.ID), s.error()));
      }
      logRow(ctx, logging::kLevelWarn, "POS sync sender suspended non-retryable outbox message", "message.suspend",
             "rejected", "SEND_NON_RETRYABLE", row, "", {{"error", reason}});
      continue;
    }
    retryable = true;
    if (r != nullptr && r->Status == kBatchRetryable) {
      std::string reason(TrimSpace(r->Reason));
      if (reason.empty()) reason = "cloud retryable sync event item failure";
      logRow(ctx, logging::kLevelTrace, "POS sync sender retry decision", "message.retryable_failure", "attempt",
             "SEND_RETRYABLE", row, "", {{"error", reason}});
      if (Status s = outbox_->MarkOutboxRetryableFailure(ctx, row.ID, reason); !s) {
        return Fail(Wrap(fmt::format("mark retryable outbox failure {}", row.ID), s.error()));
      }
    } else if (r != nullptr) {
      // A status this code does not know is still an answer for the row, so it counts as an
      // attempt, unlike a missing result.
      if (Status s = outbox_->MarkOutboxRetryableFailure(ctx, row.ID, "cloud returned unknown batch item status"); !s) {
        return Fail(Wrap(fmt::format("mark unknown batch status retryable {}", row.ID), s.error()));
      }
    } else {
      // The answer says nothing of this row: no verdict, so no attempt is counted.
      if (Status s = markUnanswered(ctx, row, "cloud batch ack did not include outbox item result"); !s) {
        return Fail(Wrap(fmt::format("mark missing batch result retryable {}", row.ID), s.error()));
      }
    }
  }
  // Makes the loop back off although accepted rows stay sent. A batch with only accepted and
  // rejected rows ends as a good pass.
  if (retryable) return Fail(Error::New("batch send returned retryable item failures"));
  return Ok();
}

}  // namespace norva::exchange::outbound
