/*
 * Keeps the local guest store in step with the cloud from a background loop. Run repeats syncOnce,
 * which takes the storage policy, delivers queued intents, refreshes rejected profiles and then,
 * depending on the mode, reads the change feed or purges the replica. The order is fixed and the
 * first failure ends the cycle, leaving its code in the store and a warning in the log. Mode,
 * cursor and queue live in the store, so the next cycle carries on from what the last one saved.
 */
#include "backend/platform/logging/logging.h"
#include "backend/plugins/guests/plugin.h"

namespace norva::guests {

std::string syncErrorCode(const Error& err) {
  if (Is(err, guestsport::kErrGuestsCloudUnavailable)) return "GUESTS_CLOUD_UNAVAILABLE";
  if (Is(err, kErrCloudDenied)) return "GUESTS_CLOUD_DENIED";
  if (Is(err, kErrLocalStorageDisabled)) return "GUESTS_LOCAL_STORAGE_DISABLED";
  return "GUESTS_SYNC_FAILED";
}

void Plugin::Run(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return;
    syncOnce(ctx);
    wake_.disarm();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The interval counts from the end of a cycle, so a slow cycle delays the next one instead of
    // overlapping it. With an injected timer the deadline stays empty and only a ring or
    // cancellation ends the wait.
    if (timer_) {
      timer_->arm(opts_.SyncInterval, [this] { wake_.ring(); });
    } else {
      deadline = std::chrono::steady_clock::now() + opts_.SyncInterval;
    }
    if (!wake_.wait(ctx, deadline)) return;
  }
}

// An empty code means success: it is stored like any other result but not logged.
void Plugin::record(const Context& ctx, const readyState& r, std::string_view code) {
  (void)r.store->recordSyncResult(ctx, r.host.Now(), code);
  if (code.empty()) return;
  logging::Default()->Warn(ctx, "guests plugin sync cycle incomplete",
                           {{"operation", "guests.sync"},
                            {"action", "cycle"},
                            {"result", "failed"},
                            {"error_code", std::string(code)}});
}

void Plugin::syncOnce(const Context& ctx) {
  auto r = ready();
  if (!r) return;
  auto policy = r->cloud->policy(ctx);
  if (!policy) return record(ctx, *r, syncErrorCode(policy.error()));
  if (Status s = r->store->setPolicy(ctx, policy->Mode, policy->Revision); !s) {
    return record(ctx, *r, "GUESTS_STORAGE_FAILED");
  }
  // Delivery comes before the feed and the purge, so a failed push leaves both untouched for this
  // cycle.
  if (Status s = pushIntents(ctx); !s) return record(ctx, *r, syncErrorCode(s.error()));
  if (Status s = refreshRejectedIntents(ctx); !s) return record(ctx, *r, syncErrorCode(s.error()));
  if (policy->Mode == guestsport::kModeCloudOnly) {
    if (Status s = purgeIfDelivered(ctx, policy->Revision); !s) return record(ctx, *r, syncErrorCode(s.error()));
  } else {
    if (Status s = pullChanges(ctx); !s) {
      if (Is(s.error(), kErrLocalStorageDisabled)) {
        // The feed's refusal takes effect at once; the next policy answer confirms or reverses it.
        (void)r->store->setPolicy(ctx, guestsport::kModeCloudOnly, policy->Revision);
      }
      return record(ctx, *r, syncErrorCode(s.error()));
    }
  }
  record(ctx, *r, "");
}

// An answer that the cloud gives only when it will never take the intent as sent: invalid guest data
// (400, 422 and the other plain 4xx) or a conflict other than the storage policy's. Such an intent is
// completed "rejected" so that it does not block the queue behind it for ever.
namespace sync {
// The retryable errors are tested first, so an error matching both groups stays queued, as does
// one matching neither.
bool RefusedOutright(const Error& err) {
  if (Is(err, kErrLocalStorageDisabled)) return false;
  if (Is(err, guestsport::kErrGuestsCloudUnavailable) || Is(err, kErrCloudDenied)) return false;
  return Is(err, guestsport::kErrInvalidGuestData) || Is(err, guestsport::kErrGuestConflict) ||
         Is(err, guestsport::kErrGuestVersionConflict);
}
inline constexpr std::string_view kIntentRefused = "GUESTS_INTENT_REFUSED";
}  // namespace sync

Status Plugin::pushIntents(const Context& ctx) {
  NORVA_TRY(readyState r, ready());
  NORVA_TRY(std::vector<intent> queue, r.store->pendingIntents(ctx, kIntentBatch));
  for (const intent& i : queue) {
    auto sent = r.cloud->sendIntent(ctx, i.Payload);
    std::string state;
    std::string code;
    if (!sent) {
      if (!sync::RefusedOutright(sent.error())) {
        (void)r.store->touchIntentAttempt(ctx, i.CommandID, r.host.Now());
        return Fail(sent.error());
      }
      state = "rejected";
      code = std::string(sync::kIntentRefused);
    } else {
      state = sent->Status;
      code = sent->ErrorCode;
    }
    // Completion is stored before the refresh. If the refresh then fails, the intent is already
    // out of the queue and refreshRejectedIntents fetches the profile in a later cycle.
    NORVA_TRY_VOID(r.store->completeIntent(ctx, i.CommandID, state, code, r.host.Now()));
    if (state == "rejected") NORVA_TRY_VOID(refreshFromCloud(ctx, i.ProfileID));
  }
  return Ok();
}

Status Plugin::refreshRejectedIntents(const Context& ctx) {
  NORVA_TRY(readyState r, ready());
  NORVA_TRY(std::vector<std::string> ids, r.store->rejectedProfiles(ctx, kRefreshBatch));
  for (const std::string& id : ids) NORVA_TRY_VOID(refreshFromCloud(ctx, id));
  return Ok();
}

Status Plugin::refreshFromCloud(const Context& ctx, std::string_view profile_id) {
  NORVA_TRY(readyState r, ready());
  auto profile = r.cloud->get(ctx, profile_id);
  if (!profile) {
    if (Is(profile.error(), guestsport::kErrGuestNotFound)) return r.store->deleteUnconfirmed(ctx, profile_id);
    return Fail(profile.error());
  }
  // A single profile is not a feed page, so it passes cursor 0; the store keeps its higher cursor.
  return r.store->applyChanges(ctx, {*profile}, 0, r.host.Now());
}

Status Plugin::pullChanges(const Context& ctx) {
  NORVA_TRY(readyState r, ready());
  for (int page = 0; page < kMaxPagesPerCycle; ++page) {
    // The state is read again for each page because applyChanges has just moved the cursor. A
    // failure part-way therefore keeps the pages already applied.
    NORVA_TRY(syncState s, r.store->state(ctx));
    NORVA_TRY(cloudChangesResult changes, r.cloud->changes(ctx, s.Cursor, opts_.PageSize));
    NORVA_TRY_VOID(r.store->applyChanges(ctx, changes.Items, changes.NextCursor, r.host.Now()));
    // Only a short page proves the end of the feed. With a page size of 2, two items lead to one
    // more request, whose empty page completes the bootstrap.
    if (static_cast<int>(changes.Items.size()) < opts_.PageSize) return r.store->markBootstrapComplete(ctx);
  }
  return Ok();
}

Status Plugin::purgeIfDelivered(const Context& ctx, std::int64_t policy_revision) {
  NORVA_TRY(readyState r, ready());
  NORVA_TRY(int pending, r.store->countPendingIntents(ctx));
  // Waiting is not an error: purging now would lose edits the cloud has not yet received.
  if (pending > 0) return Ok();
  NORVA_TRY(bool replica, r.store->hasReplica(ctx));
  if (!replica) return Ok();
  NORVA_TRY(store::purgeResult purged, r.store->purgeReplica(ctx, r.host.NewID(), policy_revision, r.host.Now()));
  // The vacuum error arrives inside an otherwise successful purge result, so it has to be raised
  // here for the cycle to count as failed.
  if (purged.vacuum_error) return Fail(*purged.vacuum_error);
  logging::Default()->Info(ctx, "guests plugin replica purged for cloud_only storage policy",
                           {{"operation", "guests.sync"},
                            {"action", "purge_replica"},
                            {"result", "success"},
                            {"profiles_removed", purged.removed},
                            {"policy_revision", policy_revision}});
  return Ok();
}

}  // namespace norva::guests
