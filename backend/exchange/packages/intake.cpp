/*
 * Takes the master-data packages that a sync exchange answer brought down and brings each to one
 * of three outcomes: applied, skipped or quarantined. A package passes through the identity,
 * stream, content and local version checks in that order, and one that passes them all goes to the
 * applier. A repeat of the version already held is acknowledged again instead of applied. Most
 * refusals are written to the stream's sync state as a failure that keeps the version and
 * checkpoint already reached, so the package can still be taken when it comes again. Packages are
 * taken one after another in the order given, and a refused one does not stop those after it.
 */
#include "backend/exchange/packages/intake.h"

#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "common/platform/base/strings.h"
#include "common/syncjson/syncjson.h"

namespace norva::exchange::packages {

namespace intake {

using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrForbidden;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;

// One set of audit fields for the whole intake, so the records of a batch and of its single
// packages can be found under the same operation.
shared::Audit PackageAudit() {
  return shared::Audit{.Operation = "edge.sync_exchange",
                       .Action = "sync_exchange.cloud_packages_apply",
                       .DataObject = "cloud_package",
                       .DataDirection = "write"};
}

// Returns an owned string, so the result does not depend on the package it was read from.
std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// Compares digests without regard to ASCII letter case or surrounding blanks: " AB12" equals
// "ab12". An empty digest matches only another blank one.
bool EqualFoldHex(std::string_view a, std::string_view b) {
  return ToLowerASCII(TrimSpace(a)) == ToLowerASCII(TrimSpace(b));
}

// Where a quarantine is recorded: the package's own node and restaurant.
struct ProblemScope {
  // Together with the stream name, this is the key under which the recorder looks up the local
  // state.
  std::string NodeDeviceID;
  // Blank when the package names no restaurant; the failure record then holds no value instead of
  // an empty string.
  std::string RestaurantID;
};

}  // namespace intake

using namespace intake;

// Checks the package only against itself, without reading local state. The cheap metadata and size
// tests come before the payload is parsed and hashed, and the first failed test decides the error.
Status ValidateImmutableCloudPackage(const CloudPackage& p) {
  if (TrimSpace(p.PackageID).empty()) return Fail(Wrap(kErrInvalidDomainOperation, "immutable package_id is required"));
  // Only full snapshots of schema version 1 pass, and the revision range must end at the package's
  // version. With CloudVersion 7, ToRevision must be 7 and FromRevision may be 0 to 7; a
  // FromRevision of 8 is refused, as is a CloudVersion of 0.
  if (p.SchemaVersion != 1 || !p.SnapshotReplace || TrimSpace(p.SyncMode) != "snapshot_replace" ||
      p.CloudVersion <= 0 || p.ToRevision != p.CloudVersion || p.FromRevision < 0 || p.FromRevision > p.ToRevision) {
    return Fail(Wrap(kErrInvalidDomainOperation, "invalid immutable package metadata"));
  }
  // Counts the bytes as received, before any trimming: "{}" followed by a newline is 3 bytes and
  // fails against a declared size of 2.
  if (static_cast<std::int64_t>(p.PayloadJSON.size()) != p.PayloadSizeBytes) {
    return Fail(Wrap(kErrInvalidDomainOperation, "immutable package payload size mismatch"));
  }
  // Two digests are derived from the payload: one for the payload itself and one for the state it
  // projects to. Either step can fail on its own, which gives its own message.
  auto hashes = syncjson::Hashes(p.PayloadJSON);
  if (!hashes) return Fail(Wrap(kErrInvalidDomainOperation, "immutable package canonical payload is invalid"));
  auto state = syncjson::StateHash(TrimSpace(p.PayloadJSON));
  if (!state) return Fail(Wrap(kErrInvalidDomainOperation, "immutable package state projection is invalid"));
  // Both digests must match. A right payload digest does not make up for a state digest that
  // differs.
  if (!EqualFoldHex(p.PayloadSHA256, hashes->PayloadHash) || !EqualFoldHex(p.CanonicalSHA256, *state)) {
    return Fail(Wrap(kErrInvalidDomainOperation, "immutable package payload hash mismatch"));
  }
  return Ok();
}

// The applier may be absent, which takePackage tests before it uses it. The other dependencies are
// used without a test and must be set.
Intake::Intake(Deps deps)
    : repo_(std::move(deps.Repo)),
      provisioning_(std::move(deps.Provisioning)),
      applier_(std::move(deps.Applier)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)) {}

std::shared_ptr<Intake> NewIntake(Deps deps) { return std::make_shared<Intake>(std::move(deps)); }

// Returns Ok whatever became of the packages; their failures show only in the audit records, the
// counts and the stored sync states.
Status Intake::ApplySyncExchangeCloudPackages(const Context& ctx, const std::vector<CloudPackage>& packages) {
  const shared::Audit audit = PackageAudit();
  shared::AuditAttempt(ctx, audit, "sync exchange cloud packages apply requested",
                       {{"package_count", static_cast<std::int64_t>(packages.size())}});
  // The identity every package must be addressed to, read once for the answer.
  std::optional<terminal::EdgeProvisioningState> paired;
  // An empty answer needs no identity, so the read is left out. If the read fails, paired stays
  // empty and takePackage refuses each package of the answer.
  if (!packages.empty()) {
    auto state = provisioning_->GetEdgeProvisioningState(ctx);
    if (state) paired = std::move(*state);
  }
  std::int64_t applied = 0;
  std::int64_t skipped = 0;
  std::int64_t quarantined = 0;
  // Each package adds to exactly one counter, so the three sum to package_count: of 5 packages, 3
  // applied and 1 skipped leave 1 quarantined.
  for (const CloudPackage& package : packages) {
    switch (takePackage(ctx, package, paired ? &*paired : nullptr)) {
      case Outcome::kApplied: ++applied; break;
      case Outcome::kSkipped: ++skipped; break;
      case Outcome::kQuarantined: ++quarantined; break;
    }
  }
  shared::AuditLifecycle(ctx, audit, "sync exchange cloud packages apply completed",
                         {{"package_count", static_cast<std::int64_t>(packages.size())},
                          {"applied_count", applied},
                          {"skipped_count", skipped},
                          {"quarantined_count", quarantined}});
  // Tried after the loop, so that it runs with this answer's packages already taken, and also when
  // the answer held none. A failure is audited and leaves the result unchanged.
  if (Status paired_now = provisioning_->TryCompletePairing(ctx); !paired_now) {
    shared::AuditOutcome(ctx, audit, "sync exchange pairing completion failed", paired_now);
  }
  return Ok();
}

// Each check relies on those before it: the local state is read only for this node, a known stream
// and a valid package. Every path ends in one outcome, and errors do not leave the method as a
// status.
Intake::Outcome Intake::takePackage(const Context& ctx, const CloudPackage& package,
                                    const terminal::EdgeProvisioningState* paired) {
  const shared::Audit audit = PackageAudit();
  const std::string stream = Trimmed(package.StreamName);
  const std::string node = Trimmed(package.NodeDeviceID);
  const std::string restaurant = Trimmed(package.RestaurantID);
  // Ties the outcome to its failure record, so a refusal made through it cannot be counted without
  // the recorder being called.
  auto quarantine = [&](const Error& err) {
    recordSyncExchangePackageProblem(ctx, package, err);
    return Outcome::kQuarantined;
  };

  // A package addressed to another node or restaurant than the paired identity is refused before any
  // other check, and nothing of it is written: not on this node's streams (a healthy stream would turn
  // "failed", lose its applied time and hold back the bootstrap verification), nor under the other
  // node's id. Without a paired identity no package can be placed.
  {
    std::optional<Error> refused;
    if (paired == nullptr || TrimSpace(paired->NodeDeviceID).empty()) {
      refused = Wrap(kErrForbidden, "cloud package needs this edge node's paired identity");
    } else if (node != TrimSpace(paired->NodeDeviceID)) {
      refused = Wrap(kErrForbidden, "cloud package node_device_id does not match this edge node's paired identity");
    } else if (!TrimSpace(paired->RestaurantID).empty() && restaurant != TrimSpace(paired->RestaurantID)) {
      refused = Wrap(kErrForbidden, "cloud package restaurant_id does not match this edge node's paired identity");
    }
    if (refused) {
      shared::AuditOutcome(ctx, audit, "sync exchange cloud package rejected", *refused,
                           {{"stream", stream},
                            {"cloud_version", package.CloudVersion},
                            {"node_device_id", logging::MaskID(node)}});
      // Returned directly instead of through quarantine, which would write a sync state row.
      return Outcome::kQuarantined;
    }
  }

  if (!IsExchangeStream(stream)) {
    shared::AuditOutcome(ctx, audit, "sync exchange cloud package rejected",
                         Wrap(kErrInvalidDomainOperation, "unsupported exchange stream"),
                         {{"stream", stream}, {"cloud_version", package.CloudVersion}});
    // Quotes the name as it was received, untrimmed, so that stray blanks stay visible in the
    // stored error.
    return quarantine(
        Wrap(kErrInvalidDomainOperation, "unsupported exchange stream " + Quote(package.StreamName)));
  }
  if (Status valid = ValidateImmutableCloudPackage(package); !valid) {
    shared::AuditOutcome(ctx, audit, "sync exchange cloud package rejected", valid,
                         {{"stream", stream}, {"cloud_version", package.CloudVersion}});
    return quarantine(valid.error());
  }

  // Not found is the normal case for the first package of a stream, which goes on to the applier.
  // Any other read error stops the package, because its version could not be compared.
  auto state = repo_->GetMasterDataSyncState(ctx, node, stream);
  if (!state && !Is(state.error(), kErrNotFound)) {
    shared::AuditOutcome(ctx, audit, "sync exchange cloud package failed", state,
                         {{"stream", stream},
                          {"cloud_version", package.CloudVersion},
                          {"node_device_id", logging::MaskID(node)}});
    return quarantine(state.error());
  }
  if (state) {
    const std::string local_token = state->CheckpointToken.value_or("");
    // With local version 7, a package of version 5 is refused here. It counts as quarantined, but
    // the recorder sees the older version too and leaves the stream's state as it is.
    if (package.CloudVersion < state->LastCloudVersion) {
      shared::AuditOutcome(ctx, audit, "sync exchange cloud package rejected",
                           Wrap(kErrDomainInvariantViolation, "local stream version is ahead of cloud package"),
                           {{"stream", stream},
                            {"local_cloud_version", state->LastCloudVersion},
                            {"cloud_version", package.CloudVersion}});
      return quarantine(
          Wrap(kErrDomainInvariantViolation, "local stream " + stream + " version is ahead of cloud package"));
    }
    if (package.CloudVersion == state->LastCloudVersion) {
      // At equal versions the checkpoints decide. Local "a" against "b" is a conflict, "a" against
      // "a" or against a blank one is a repeat, and a blank local one against "b" goes on to be
      // applied.
      if (!local_token.empty() && !package.CheckpointToken.empty() && local_token != package.CheckpointToken) {
        shared::AuditOutcome(ctx, audit, "sync exchange cloud package rejected",
                             Wrap(kErrDomainInvariantViolation, "local stream checkpoint conflicts with cloud package"),
                             {{"stream", stream}, {"cloud_version", package.CloudVersion}});
        return quarantine(Wrap(kErrDomainInvariantViolation,
                               "local stream " + stream + " checkpoint conflicts with cloud package"));
      }
      if (local_token == package.CheckpointToken || package.CheckpointToken.empty()) {
        // Applied already: acknowledge it again with the local state hash instead of applying it.
        auto local_hash = repo_->MasterDataStateSHA256(ctx, stream, restaurant);
        if (!local_hash) return quarantine(local_hash.error());
        // The state hash comes from the data held locally, while the payload hash is the package's
        // own, in lower case.
        const MasterDataPackageACK ack{.PackageID = Trimmed(package.PackageID),
                                       .NodeDeviceID = node,
                                       .StreamName = stream,
                                       .CloudVersion = package.CloudVersion,
                                       .CheckpointToken = Trimmed(package.CheckpointToken),
                                       .PayloadSHA256 = ToLowerASCII(TrimSpace(package.PayloadSHA256)),
                                       .CanonicalStateSHA256 = *local_hash,
                                       .CanonicalVersion = kCanonicalVersionJSONC14NV1,
                                       .AppliedAt = shared::DBTime(clock_->Now())};
        // Without a stored acknowledgement the package does not count as skipped.
        if (Status stored = repo_->UpsertMasterDataPackageACK(ctx, ack); !stored) return quarantine(stored.error());
        shared::AuditTrace(ctx, audit, "sync exchange cloud package skipped",
                           {{"stream", stream},
                            {"cloud_version", package.CloudVersion},
                            {"reason", "already_applied_ack_recovered"}});
        return Outcome::kSkipped;
      }
      // The package names a checkpoint the local state lacks: applied again.
    }
  }

  // The applier gets trimmed copies of the fields, with the payload passed beside them unchanged.
  const PackageHeader header{.StreamName = stream,
                             .PackageID = Trimmed(package.PackageID),
                             .PayloadSHA256 = Trimmed(package.PayloadSHA256),
                             .CanonicalSHA256 = Trimmed(package.CanonicalSHA256),
                             .NodeDeviceID = node,
                             .RestaurantID = restaurant,
                             .SyncMode = Trimmed(package.SyncMode),
                             .FullSnapshotReason = Trimmed(package.FullSnapshotReason),
                             .CheckpointToken = Trimmed(package.CheckpointToken),
                             .CloudUpdatedAt = Trimmed(package.CloudUpdatedAt),
                             .CloudVersion = package.CloudVersion};
  const std::vector<logging::Attr> attrs = {{"stream", stream},
                                            {"cloud_version", package.CloudVersion},
                                            {"sync_mode", header.SyncMode},
                                            {"node_device_id", logging::MaskID(node)}};
  // Tested only here, so a repeated package is still acknowledged when no applier is set.
  if (!applier_) {
    const Error err = Error::New("master-data application is not configured");
    shared::AuditOutcome(ctx, audit, "sync exchange cloud package failed", err, attrs);
    return quarantine(err);
  }
  PackageApplyOutcome outcome = applier_->ApplyCloudPackage(ctx, header, package.PayloadJSON);
  // Looked at before Applied: a payload that cannot be decoded is refused with a fixed message,
  // whatever Applied holds.
  if (!outcome.Decoded) {
    const Error err = Wrap(kErrInvalidDomainOperation, "exchange package payload is invalid JSON");
    shared::AuditOutcome(ctx, audit, "sync exchange cloud package rejected", err,
                         {{"stream", stream}, {"cloud_version", package.CloudVersion}});
    return quarantine(err);
  }
  if (!outcome.Applied) {
    shared::AuditOutcome(ctx, audit, "sync exchange cloud package failed", outcome.Applied, attrs);
    return quarantine(outcome.Applied.error());
  }
  shared::AuditSuccess(ctx, audit, "sync exchange cloud package applied", attrs);
  return Outcome::kApplied;
}

// Writes the failure into the stream's sync state without moving its progress. Must not be called
// for a package meant for another node, since it files the record under the package's own ids.
void Intake::recordSyncExchangePackageProblem(const Context& ctx, const CloudPackage& package, const Error& err) {
  const std::string now = shared::DBTime(clock_->Now());
  std::string stream = Trimmed(package.StreamName);
  if (stream.empty()) stream = "unknown";
  // Only a package addressed to this node gets here: its own node and restaurant are this node's.
  const ProblemScope scope{Trimmed(package.NodeDeviceID), Trimmed(package.RestaurantID)};

  // These stay zero and empty when no local state was found or the stream is not an exchange
  // stream, so the record claims no progress.
  std::int64_t carried_version = 0;
  std::string carried_token;
  std::string carried_updated_at;
  if (IsExchangeStream(stream) && !scope.NodeDeviceID.empty()) {
    auto state = repo_->GetMasterDataSyncState(ctx, scope.NodeDeviceID, stream);
    if (state) {
      // A stale or replayed package never marks a newer local state as failed.
      if (package.CloudVersion < state->LastCloudVersion) return;
      // Keeps the progress made so far: if version 8 fails over local version 7, the record says
      // failed at 7. When 8 comes again it is still newer than the local version and reaches the
      // applier.
      carried_version = state->LastCloudVersion;
      carried_token = state->CheckpointToken.value_or("");
      carried_updated_at = state->LastCloudUpdatedAt.value_or("");
    }
  }
  std::string message = Trimmed(err.message());
  if (message.empty()) message = "cloud package apply failed";
  // The local update time wins; the package's own time only fills a gap in it.
  std::string updated_at = !carried_updated_at.empty() ? carried_updated_at : Trimmed(package.CloudUpdatedAt);
  // With no version and no checkpoint reached, nothing was applied that a cloud update time could
  // describe.
  if (carried_version == 0 && carried_token.empty()) updated_at.clear();
  const std::string sync_mode = Trimmed(package.SyncMode);

  // The mode falls back to "incremental" when the package names none, which can happen because a
  // package refused for its metadata is recorded too.
  MasterDataSyncState failed{
      .ID = ids_->NewID(),
      .RestaurantID = scope.RestaurantID.empty() ? std::nullopt : std::optional<std::string>(scope.RestaurantID),
      .NodeDeviceID = scope.NodeDeviceID.empty() ? std::string("unknown") : scope.NodeDeviceID,
      .StreamName = stream,
      .Direction = "cloud_to_edge",
      .SyncMode = sync_mode.empty() ? std::string("incremental") : sync_mode,
      .CheckpointToken = carried_token.empty() ? std::nullopt : std::optional<std::string>(carried_token),
      .LastCloudVersion = carried_version,
      .LastCloudUpdatedAt = updated_at.empty() ? std::nullopt : std::optional<std::string>(updated_at),
      .LastAppliedAt = std::nullopt,
      .Status = kMasterSyncFailed,
      .LastError = message,
      .CreatedAt = now,
      .UpdatedAt = now};
  // A failure to store the record is not looked at: the package stays unacknowledged either way.
  (void)repo_->UpsertMasterDataSyncState(ctx, failed);
}

}  // namespace norva::exchange::packages
