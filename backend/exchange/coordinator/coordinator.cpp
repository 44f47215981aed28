/*
 * Gathers what the next sync exchange must send and hands on what its answer brought, by calling
 * the outbox, provisioning, the master-data repository and an optional package step. The outbox
 * methods pass straight through, while the state methods combine collaborator results and write
 * audit records built by Template. A node that is not provisioned yields an empty state with
 * success, not an error, so callers must look at the content as well as the status. Of the
 * collaborators, packages_ is the one tested for null before use; outbox_, provisioning_ and repo_
 * must be set before a method that needs them is called.
 */
#include "backend/exchange/coordinator/coordinator.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::coordinator {

namespace coordinator_internal {

constexpr char kOperation[] = "edge.sync_exchange";
constexpr char kStateObject[] = "sync_exchange_state";

// Copies the views into owned strings, so the returned audit does not depend on the caller's
// buffers. Fields not set here keep their defaults.
shared::Audit Template(std::string_view action, std::string_view data_object, std::string_view direction) {
  shared::Audit audit;
  audit.Operation = kOperation;
  audit.Action = std::string(action);
  audit.DataObject = std::string(data_object);
  audit.DataDirection = std::string(direction);
  return audit;
}

}  // namespace coordinator_internal

using coordinator_internal::Template;

// Deps arrives by value and each pointer is moved out of it; a caller that kept its own copies
// shares ownership of the collaborators.
Coordinator::Coordinator(Deps deps)
    : outbox_(std::move(deps.Outbox)),
      provisioning_(std::move(deps.Provisioning)),
      repo_(std::move(deps.Repo)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      packages_(std::move(deps.Packages)) {}

std::shared_ptr<Coordinator> NewCoordinator(Deps deps) { return std::make_shared<Coordinator>(std::move(deps)); }

// ---- Outbox delegations --------------------------------------------------------------------------

Result<std::vector<OutboxMessage>> Coordinator::ClaimPendingOutbox(const Context& ctx,
                                                                   const outbound::ClaimPendingOutboxCommand& cmd) {
  return outbox_->ClaimPendingOutbox(ctx, cmd.Limit, cmd.LockedBy);
}

Result<std::int64_t> Coordinator::ReclaimStaleProcessingOutbox(const Context& ctx,
                                                               const outbound::ReclaimStaleOutboxCommand& cmd) {
  return outbox_->ReclaimStaleProcessingOutbox(ctx, cmd.StaleBefore);
}

Result<std::int64_t> Coordinator::ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by) {
  return outbox_->ReleaseProcessingOutbox(ctx, locked_by);
}

Status Coordinator::MarkOutboxSent(const Context& ctx, std::string_view id) { return outbox_->MarkOutboxSent(ctx, id); }

Status Coordinator::MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids) {
  return outbox_->MarkOutboxSentMany(ctx, ids);
}

Status Coordinator::MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view reason) {
  return outbox_->MarkOutboxFailed(ctx, id, reason);
}

Status Coordinator::MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view reason) {
  return outbox_->MarkOutboxRetryableFailure(ctx, id, reason);
}

Status Coordinator::MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view reason,
                                               Duration retry_after) {
  return outbox_->MarkOutboxTransientFailure(ctx, id, reason, retry_after);
}

Status Coordinator::SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason) {
  return outbox_->SuspendOutboxMessage(ctx, id, reason);
}

// ---- Own operations -------------------------------------------------------------------------------

Result<SyncStatus> Coordinator::GetSyncStatus(const Context& ctx) { return outbox_->GetSyncStatus(ctx); }

// Reads the provisioning status first and lets it decide whether to poll. One call makes at most
// one poll, so waiting for approval means calling this again. The polled view itself is dropped:
// callers get only success or the error.
Status Coordinator::RefreshSyncExchangeState(const Context& ctx) {
  const shared::Audit audit = Template("sync_exchange.state_refresh", coordinator_internal::kStateObject, "write");
  shared::AuditTrace(ctx, audit, "sync exchange state refresh requested");
  auto status = provisioning_->GetStatus(ctx);
  if (!status) {
    shared::AuditOutcome(ctx, audit, "sync exchange state refresh failed", status);
    return Fail(status.error());
  }
  if (status->Status == terminal::kProvisioningPendingAdminApproval) {
    auto polled = provisioning_->PollAssignment(ctx);
    // Written before polled is checked, so a failed poll also leaves a record, with
    // polled_assignment true. The provisioning_status in it is the value read before the poll.
    shared::AuditOutcome(ctx, audit, "sync exchange state refresh completed", polled,
                         {{"provisioning_status", status->Status}, {"polled_assignment", true}});
    if (!polled) return Fail(polled.error());
    return Ok();
  }
  shared::AuditSuccess(ctx, audit, "sync exchange state refresh completed",
                       {{"provisioning_status", status->Status}, {"polled_assignment", false}});
  return Ok();
}

// Works in stages: provisioning state, then stored stream positions, then pending
// acknowledgements. Leaving early with an empty state keeps a node without identity or credential
// from touching the repository.
Result<outbound::SyncExchangeState> Coordinator::GetSyncExchangeState(const Context& ctx) {
  const shared::Audit audit = Template("sync_exchange.state_read", coordinator_internal::kStateObject, "read");
  shared::AuditTrace(ctx, audit, "sync exchange state read requested");
  auto provisioned = provisioning_->GetEdgeProvisioningState(ctx);
  if (!provisioned) {
    // Not found is the normal condition of a node that was never provisioned, so it ends in
    // success; other errors go back to the caller.
    if (Is(provisioned.error(), domainerror::kErrNotFound)) {
      shared::AuditSuccess(ctx, audit, "sync exchange state read completed", {{"provisioned", false}});
      return outbound::SyncExchangeState{};
    }
    shared::AuditOutcome(ctx, audit, "sync exchange state read failed", provisioned);
    return Fail(provisioned.error());
  }
  const std::string node(TrimSpace(provisioned->NodeDeviceID));
  // Both values are judged after trimming, so a credential of only a space and a tab counts as
  // absent. Either one missing is enough to return the empty state.
  if (node.empty() || TrimSpace(provisioned->CredentialsToken).empty()) {
    shared::AuditSuccess(ctx, audit, "sync exchange state read completed",
                         {{"provisioned", false}, {"node_device_id", logging::MaskID(node)}});
    return outbound::SyncExchangeState{};
  }
  // Takes the id exactly as stored, while the acknowledgement query below takes the trimmed copy:
  // a stored " node-1 " is passed here with its spaces and there as "node-1".
  auto states = repo_->ListMasterDataSyncStates(ctx, provisioned->NodeDeviceID);
  if (!states) {
    shared::AuditOutcome(ctx, audit, "sync exchange state read failed", states,
                         {{"node_device_id", logging::MaskID(node)}});
    return Fail(states.error());
  }
  outbound::SyncExchangeState state;
  state.NodeDeviceID = node;
  state.RestaurantID = std::string(TrimSpace(provisioned->RestaurantID));
  state.AuthToken = std::string(TrimSpace(provisioned->CredentialsToken));
  // One cursor per stream in the fixed order; states of other streams are ignored.
  state.Streams.reserve(kExchangeStreams.size());
  for (std::string_view stream : kExchangeStreams) {
    // Starts at version 0 with an empty token, so a stream with no stored state still gets its
    // cursor. A stored "menu" state with version 9 and token "c-9" turns it into menu, 9, "c-9".
    SyncExchangeStreamRequest cursor{std::string(stream), 0, ""};
    for (const MasterDataSyncState& st : *states) {
      // The scan goes on after a match, so if a stream were listed twice the later entry would
      // win.
      if (st.StreamName != stream) continue;
      cursor.LastCloudVersion = st.LastCloudVersion;
      cursor.CheckpointToken = st.CheckpointToken.value_or("");
    }
    state.Streams.push_back(std::move(cursor));
  }
  NORVA_TRY(state.PackageACKs, repo_->ListPendingMasterDataPackageACKs(ctx, node));
  // Device and restaurant ids are masked and the credential is left out; keep AuthToken out of
  // these fields when adding to them.
  shared::AuditSuccess(ctx, audit, "sync exchange state read completed",
                       {{"node_device_id", logging::MaskID(node)},
                        {"restaurant_id", logging::MaskID(state.RestaurantID)},
                        {"stream_count", static_cast<std::int64_t>(state.Streams.size())}});
  return state;
}

// With a step attached, the whole batch goes over in one call and the step's status comes back
// unchanged. Without one the call still succeeds, so callers must ask
// AppliesSyncExchangeCloudPackages, not this status, whether packages are really applied.
Status Coordinator::ApplySyncExchangeCloudPackages(const Context& ctx, const std::vector<CloudPackage>& packages) {
  if (packages_) return packages_->ApplySyncExchangeCloudPackages(ctx, packages);
  // No package step is attached to this node yet: the packages stay unapplied and unacknowledged, so
  // the cloud offers them again once there is one.
  std::string ids;
  for (const CloudPackage& p : packages) {
    // The comma goes before each entry except the first, giving for example
    // "menu:pkg-1,staff:pkg-2". An empty batch leaves the text empty and is still logged, with a
    // count of 0.
    if (!ids.empty()) ids += ',';
    ids += p.StreamName + ":" + p.PackageID;
  }
  logging::LogData(ctx, nullptr, logging::kLevelWarn, "sync exchange cloud packages not applied",
                   {{"package_count", static_cast<std::int64_t>(packages.size())}, {"packages", ids},
                    {"reason", "no package step is attached; packages are neither applied nor acknowledged"}},
                   logging::DataLogFields{{.Operation = coordinator_internal::kOperation,
                                           .Action = "sync_exchange.cloud_packages_apply",
                                           .Result = "skipped",
                                           .ErrorCode = "CLOUD_PACKAGE_STEP_UNAVAILABLE"},
                                          "cloud_package",
                                          "",
                                          "write"});
  return Ok();
}

// The order matters: the repository first moves the acknowledgements, and only if that succeeds is
// provisioning asked for the bootstrap verification. If the second call fails, its error is
// returned and nothing here undoes the first.
Status Coordinator::ConfirmSyncExchangePackageACKs(const Context& ctx, const std::vector<std::string>& package_ids) {
  NORVA_TRY_VOID(repo_->ConfirmMasterDataPackageACKs(ctx, package_ids));
  return provisioning_->ConfirmBootstrapVerification(ctx);
}

Status Coordinator::ApplySyncExchangeTerminalIdentity(const Context& ctx, const TerminalIdentity& identity) {
  return provisioning_->ApplyTerminalIdentity(ctx, identity);
}

}  // namespace norva::exchange::coordinator
