/*
 * Moves one stored row through the steps that turn a fresh edge node into a paired, ready one:
 * created, registered and waiting for approval, assigned, paired, bootstrap verified.
 * RegisterCloud ends by calling PollAssignment, which passes an assignment through finishAssigned
 * to attemptPairing; when pairing is not possible yet, TryCompletePairing repeats that last step
 * later. ConfirmBootstrapVerification acts only on a paired row, so it has to run again after
 * pairing. The steps share no state in memory beyond the settings taken at construction: each one
 * rereads the row. The separately stored node identity decides whether the node counts as paired,
 * and the row is brought into line with it.
 */
#include "backend/terminal/app/provisioning.h"

#include <array>
#include <set>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/commandkit/audit.h"
#include "backend/terminal/app/cloud_url.h"
#include "common/platform/base/strings.h"

namespace norva::terminal::app {

namespace provisioning {

using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;

constexpr std::size_t kSafeErrorBytes = 240;

// What the row's last_error keeps of an error: its text cut to 240 bytes.
std::string SafeError(const Error& err) {
  // Text of exactly 240 bytes is kept whole and 241 bytes lose the last one. RegisterCloud
  // compares this cut text with the stored one, so both sides of that comparison have been
  // shortened in the same way.
  std::string text = err.message();
  if (text.size() > kSafeErrorBytes) text.resize(kSafeErrorBytes);
  return text;
}

// Used for logging: only the origin of the cloud URL is written, and a URL that yields no origin
// is logged as an empty string.
std::string OriginOf(std::string_view url) { return endpoint::NormalizeHTTPOriginOrRaw(url).value_or(""); }

// The streams a cloud-provisioned node needs before it is ready: all seventeen master-data streams.
constexpr std::array<std::string_view, 17> kMandatoryBootstrapStreams = {
    "currencies", "restaurants", "devices", "staff", "floor", "catalog", "menu", "pricing_policy", "sales_points",
    "restaurant_sections", "payment_methods", "recipes", "inventory_reference", "suppliers", "proposal_feedback",
    "receipt_templates", "printers"};

// A SHA-256 digest has 32 bytes, which makes 64 characters in hex. Only the length of an
// acknowledgement's hash is compared with this, not its content.
constexpr std::size_t kStateHashLength = 64;

}  // namespace provisioning

// Copies the row's public fields. The credentials are left out, so they do not reach a caller
// through the view, and callers that know the pairing state set Paired and Ready themselves.
ProvisioningStatusView ViewOf(const EdgeProvisioningState& state) {
  return ProvisioningStatusView{.NodeDeviceID = state.NodeDeviceID,
                                .CloudURL = state.CloudURL,
                                .RestaurantID = state.RestaurantID,
                                .Status = state.Status,
                                .LastError = state.LastError,
                                .DisplayName = state.DisplayName,
                                .DisplayNameVersion = state.DisplayNameVersion,
                                .LifecycleState = state.LifecycleState};
}

// The configured URL is normalized once here, because ensureState compares it as plain text with
// the stored one and a mere difference in spelling would otherwise count as a change. It may stay
// empty, and then the row's own URL is used.
Service::Service(shared::ServiceDeps<ProvisioningRepository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      cloud_(std::move(settings.Cloud)),
      cloud_url_(endpoint::NormalizeHTTPBaseOrRaw(settings.CloudURL)),
      pair_(std::move(settings.Pair)),
      persist_cloud_url_(std::move(settings.PersistCloudURL)),
      logger_(std::move(settings.Logger)),
      allow_insecure_http_(settings.AllowInsecureHTTP) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<ProvisioningRepository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

const logging::Logger* Service::logger() const { return logger_ ? logger_.get() : logging::Default().get(); }

// Fills in the fields that are the same for each provisioning event, so callers pass only what
// differs. Callers mask restaurant ids and log credentials only as a yes or no; keep to that when
// adding attributes.
void Service::log(const Context& ctx, logging::Level level, std::string_view msg, std::string_view action,
                  std::string_view result, std::string_view direction, std::string_view node_device_id,
                  std::vector<logging::Attr> attrs) const {
  logging::DataLogFields fields;
  fields.Operation = "edge.provisioning";
  fields.Action = std::string(action);
  fields.Result = std::string(result);
  fields.NodeDeviceID = std::string(node_device_id);
  fields.DataObject = "edge_provisioning_state";
  fields.DataObjectID = "local";
  fields.DataDirection = std::string(direction);
  logging::LogData(ctx, logger(), level, msg, std::move(attrs), fields);
}

// The callback edits the freshly read row and returns true to have it written, false to leave the
// store as it is, or an error to end the call before the write. The returned state is the row as
// the callback left it. The row must already exist, since a failed read is passed on; ensureState
// is what creates it. Callbacks should change only the fields they own, so that changes made
// meanwhile by others survive.
Result<EdgeProvisioningState> Service::update(const Context& ctx,
                                              const std::function<Result<bool>(EdgeProvisioningState&)>& change) {
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<EdgeProvisioningState> {
    NORVA_TRY(EdgeProvisioningState state, repo_->GetEdgeProvisioningState(tx_ctx));
    NORVA_TRY(bool write, change(state));
    if (write) NORVA_TRY_VOID(repo_->UpsertEdgeProvisioningState(tx_ctx, state));
    return state;
  });
}

Result<EdgeProvisioningState> Service::GetEdgeProvisioningState(const Context& ctx) {
  return repo_->GetEdgeProvisioningState(ctx);
}

// Entry step of GetStatus, RegisterCloud and PollAssignment: it guarantees a row with a node
// device id, and a configured cloud URL overrides whatever the row holds.
Result<EdgeProvisioningState> Service::ensureState(const Context& ctx) {
  bool created = false;
  auto state = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<EdgeProvisioningState> {
    // Reset inside the body so that the flag describes the latest run of it.
    created = false;
    auto read = repo_->GetEdgeProvisioningState(tx_ctx);
    if (!read) {
      // Only a missing row leads to a new one. Treating another read error the same way would
      // replace the existing row with a blank one under a new device id, and the cloud would see a
      // different node.
      if (!Is(read.error(), provisioning::kErrNotFound)) return Fail(read.error());
      const Time now = clock_->Now();
      // The device id is generated here once and then read back from the row, so registration,
      // polling and the pairing code all name the same node.
      EdgeProvisioningState fresh{.ID = "local",
                                  .NodeDeviceID = ids_->NewID(),
                                  .CloudURL = cloud_url_,
                                  .Status = kProvisioningNotConfigured,
                                  .CreatedAt = now,
                                  .UpdatedAt = now};
      NORVA_TRY_VOID(repo_->UpsertEdgeProvisioningState(tx_ctx, fresh));
      created = true;
      return fresh;
    }
    EdgeProvisioningState st = std::move(*read);
    // With a configured URL, a stored one that differs is replaced on the next call. The old error
    // is cleared and an error status falls back to not configured, while other statuses, such as
    // pending approval, stay as they are. Without a configured URL the row is left alone.
    if (!cloud_url_.empty() && st.CloudURL != cloud_url_) {
      st.CloudURL = cloud_url_;
      st.LastError.clear();
      if (st.Status == kProvisioningError) st.Status = kProvisioningNotConfigured;
      st.UpdatedAt = clock_->Now();
      NORVA_TRY_VOID(repo_->UpsertEdgeProvisioningState(tx_ctx, st));
    }
    return st;
  });
  // Logged after the transaction has returned successfully, so a creation that failed to be stored
  // is not reported.
  if (state && created) {
    log(ctx, logging::kLevelInfo, "edge provisioning state initialized", "provisioning_state.create", "success",
        "write", state->NodeDeviceID,
        {{"status", state->Status}, {"cloud_url_configured", !state->CloudURL.empty()}});
  }
  return state;
}

// Reports the row without asking the cloud. When the identity is paired but the row does not say
// so, the row is corrected on the way.
Result<ProvisioningStatusView> Service::GetStatus(const Context& ctx) {
  NORVA_TRY(EdgeProvisioningState state, ensureState(ctx));
  bool paired = false;
  if (auto identity = repo_->GetEdgeNodeIdentity(ctx); identity && identity->Status == kEdgeNodePaired) {
    paired = true;
    // A store error is not reported: the view still tells the truth about the identity.
    auto marked = update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
      // Status requests for a row that already agrees with the identity cause no write.
      if (st.Status == kProvisioningPaired && st.RestaurantID == identity->RestaurantID) return false;
      st.Status = kProvisioningPaired;
      st.RestaurantID = identity->RestaurantID;
      return true;
    });
    if (marked) {
      state = std::move(*marked);
    } else {
      // Here state is still the row read by ensureState, so only the copy for the answer is
      // corrected and the stored row waits for a later call.
      state.Status = kProvisioningPaired;
      state.RestaurantID = identity->RestaurantID;
    }
  }
  ProvisioningStatusView view = ViewOf(state);
  view.Paired = paired;
  // Pairing alone is not enough: the mandatory streams must also have been confirmed by
  // ConfirmBootstrapVerification.
  view.Ready = paired && state.BootstrapVerified;
  return view;
}

// The out flag carries the answer: when it is false, the returned view is empty and must not be
// shown. A missing identity means not paired and is no error, while other read errors are
// returned.
Result<ProvisioningStatusView> Service::pairedView(const Context& ctx, bool& paired) {
  paired = false;
  auto identity = repo_->GetEdgeNodeIdentity(ctx);
  if (!identity) {
    if (Is(identity.error(), provisioning::kErrNotFound)) return ProvisioningStatusView{};
    return Fail(identity.error());
  }
  if (identity->Status != kEdgeNodePaired) return ProvisioningStatusView{};
  NORVA_TRY(EdgeProvisioningState state, update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
              // Compared first so that repeated polls of a paired node neither write the row nor
              // move its UpdatedAt. On a difference the identity wins, also for the device id,
              // which then replaces the one generated by ensureState.
              const bool changed = st.Status != kProvisioningPaired || st.NodeDeviceID != identity->NodeDeviceID ||
                                   st.RestaurantID != identity->RestaurantID;
              if (!changed) return false;
              st.Status = kProvisioningPaired;
              st.NodeDeviceID = identity->NodeDeviceID;
              st.RestaurantID = identity->RestaurantID;
              st.UpdatedAt = clock_->Now();
              return true;
            }));
  paired = true;
  ProvisioningStatusView view = ViewOf(state);
  view.Paired = true;
  view.Ready = state.BootstrapVerified;
  return view;
}

// Registers the node, records the outcome in the row and polls at once. Blank input falls back to
// defaults: the configured URL for the address and kDefaultDisplayName for the name.
Result<ProvisioningStatusView> Service::RegisterCloud(const Context& ctx, std::string_view cloud_url,
                                                      std::string_view display_name, std::string_view app_version) {
  NORVA_TRY(EdgeProvisioningState state, ensureState(ctx));
  std::string url = endpoint::NormalizeHTTPBaseOrRaw(cloud_url);
  if (url.empty()) url = cloud_url_;
  // A null cloud client ends with the same error as a missing URL, before anything is sent and
  // without marking the row as failed.
  if (url.empty() || !cloud_) return Fail(provisioning::kErrInvalidDomainOperation, "cloud_url is required");
  std::string name(TrimSpace(display_name));
  if (name.empty()) name = kDefaultDisplayName;
  const std::string version(TrimSpace(app_version));
  log(ctx, logging::kLevelDebug, "edge cloud registration requested", "cloud.register", "attempt", "transfer",
      state.NodeDeviceID,
      {{"cloud_url_configured", true}, {"display_name_configured", true}, {"app_version", version}});

  // The lambda joins the address check, the origin check and the request into one result, so a
  // failure of any of them passes through the same error handling below. On success url holds the
  // checked form, which is the one stored later.
  Result<CloudRegisterResponse> registered = [&]() -> Result<CloudRegisterResponse> {
    NORVA_TRY(std::string checked, CheckCloudBaseURL(url, allow_insecure_http_));
    url = std::move(checked);
    // The node's credentials stay with the cloud they came from: a registration may not move the
    // row to another origin than the configured one, or than the one holding the credentials.
    const std::string& trusted = !cloud_url_.empty() ? cloud_url_
                                 : !state.CredentialsToken.empty() ? state.CloudURL
                                                                   : url;
    // With neither a configured URL nor stored credentials, trusted is url itself, so a first
    // registration may choose its origin freely.
    if (!SameCloudOrigin(url, trusted)) {
      return Fail(provisioning::kErrInvalidDomainOperation, "cloud_url is outside the configured cloud origin");
    }
    return cloud_->RegisterDevice(ctx, url,
                                  CloudRegisterRequest{.NodeDeviceID = state.NodeDeviceID,
                                                       .DisplayName = name,
                                                       .AppVersion = version});
  }();

  if (!registered) {
    const std::string safe = provisioning::SafeError(registered.error());
    bool changed = true;
    // The error path keeps going when the row cannot be stored: the caller gets the cloud's error.
    (void)update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
      // Must be evaluated before the two assignments below overwrite the old values. For example,
      // a first "timeout" gives a warning with "state_change", and the same failure again gives a
      // trace line with "unchanged", which keeps a retry loop from filling the log. If the row
      // cannot be read, the flag stays true and the warning is logged.
      changed = !(st.Status == kProvisioningError && st.LastError == safe);
      st.Status = kProvisioningError;
      st.LastError = safe;
      st.UpdatedAt = clock_->Now();
      return true;
    });
    log(ctx, changed ? logging::kLevelWarn : logging::kLevelTrace, "edge cloud registration failed", "cloud.register",
        changed ? "state_change" : "unchanged", "transfer", state.NodeDeviceID, {{"cloud_url_configured", true}});
    // The caller gets the full error, while the row keeps only the shortened text.
    return Fail(registered.error());
  }

  // The URL reaches the row only after the cloud has accepted the registration, so a failed
  // attempt leaves the previous address in place.
  NORVA_TRY(EdgeProvisioningState saved, update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
              st.CloudURL = url;
              st.Status = kProvisioningPendingAdminApproval;
              st.LastError.clear();
              st.UpdatedAt = clock_->Now();
              return true;
            }));
  log(ctx, logging::kLevelInfo, "edge cloud registration saved", "provisioning_state.save", "success", "write",
      saved.NodeDeviceID, {{"status", saved.Status}, {"cloud_url_configured", !saved.CloudURL.empty()}});
  // A node that has already been assigned can therefore get as far as pairing within this one
  // call.
  return PollAssignment(ctx);
}

// One polling step, meant to be repeated. A paired node returns before any request is sent, and a
// node without a URL or client just reports its row.
Result<ProvisioningStatusView> Service::PollAssignment(const Context& ctx) {
  NORVA_TRY(EdgeProvisioningState state, ensureState(ctx));
  bool paired = false;
  NORVA_TRY(ProvisioningStatusView paired_view, pairedView(ctx, paired));
  if (paired) return paired_view;
  if (state.CloudURL.empty() || !cloud_) return ViewOf(state);

  log(ctx, logging::kLevelTrace, "edge assignment status requested", "assignment_status.read", "attempt", "transfer",
      state.NodeDeviceID, {{"cloud_url_configured", true}});
  auto answer = cloud_->AssignmentStatus(ctx, state.CloudURL, state.NodeDeviceID);
  // A failed request changes nothing; the next poll asks again.
  if (!answer) return ViewOf(state);
  log(ctx, logging::kLevelDebug, "edge assignment status received", "assignment_status.read", "success", "transfer",
      state.NodeDeviceID,
      {{"assignment_status", answer->Status},
       {"restaurant_id", logging::MaskID(answer->RestaurantID)},
       {"has_snapshot_url", !answer->SnapshotURL.empty()},
       {"has_credentials", answer->Creds.has_value()}});

  // The row is read again because finishAssigned and attemptPairing have changed it in
  // transactions of their own, which makes state outdated. Paired is true only if local pairing
  // succeeded as well; otherwise the view shows the assignment still waiting for its snapshot.
  if (answer->Status == kCloudAssignmentAssigned) {
    NORVA_TRY_VOID(finishAssigned(ctx, *answer));
    NORVA_TRY(EdgeProvisioningState after, repo_->GetEdgeProvisioningState(ctx));
    ProvisioningStatusView view = ViewOf(after);
    view.Paired = after.Status == kProvisioningPaired;
    view.Ready = view.Paired && after.BootstrapVerified;
    return view;
  }

  // Any answer other than assigned counts as waiting for approval.
  auto pending = update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
    st.Status = kProvisioningPendingAdminApproval;
    st.UpdatedAt = clock_->Now();
    return true;
  });
  // If the row could not be stored, the caller still sees the pending status, set on the local
  // copy below.
  if (pending) return ViewOf(*pending);
  state.Status = kProvisioningPendingAdminApproval;
  return ViewOf(state);
}

// Takes over an assignment in a fixed order: check the address, store the assignment, hand the URL
// to the runtime configuration, try to pair. The checks come first, so a refused address leaves
// the row unchanged and stores none of the credentials in the answer.
Status Service::finishAssigned(const Context& ctx, const CloudAssignmentStatus& answer) {
  // The assignment may only move the node within the cloud it trusts: the configured one, else the
  // one it registered with and just asked.
  const std::string url = endpoint::NormalizeHTTPBaseOrRaw(answer.CloudURL);
  // An empty URL in the answer is allowed and means that the node stays with its current address.
  if (!url.empty()) {
    NORVA_TRY_VOID(CheckCloudBaseURL(url, allow_insecure_http_));
    NORVA_TRY(EdgeProvisioningState current, repo_->GetEdgeProvisioningState(ctx));
    const std::string& trusted = cloud_url_.empty() ? current.CloudURL : cloud_url_;
    if (!SameCloudOrigin(url, trusted)) {
      return Fail(provisioning::kErrInvalidDomainOperation,
                  "assignment cloud_url is outside the configured cloud origin");
    }
  }

  NORVA_TRY(EdgeProvisioningState saved, update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
              st.Status = kProvisioningAssignedDownloadingSnapshot;
              // Verification belongs to one assignment: a new one has to pass
              // ConfirmBootstrapVerification again before the node is ready.
              st.BootstrapVerified = false;
              if (!url.empty()) st.CloudURL = url;
              st.RestaurantID = std::string(TrimSpace(answer.RestaurantID));
              // An answer without credentials keeps those already stored instead of erasing them.
              if (answer.Creds) {
                st.CredentialsType = answer.Creds->Type;
                st.CredentialsToken = answer.Creds->Token;
              }
              // Only a higher version replaces the name, so a late answer cannot undo a newer one:
              // with version 3 stored, 2 and 3 are ignored and 4 is taken. ApplyTerminalIdentity
              // writes the same fields under the same rule.
              if (st.DisplayNameVersion < answer.DisplayNameVersion) {
                st.DisplayName = std::string(TrimSpace(answer.DisplayName));
                st.DisplayNameVersion = answer.DisplayNameVersion;
              }
              // Taken whatever the display name version is; a blank value keeps the stored one.
              if (const auto lifecycle = TrimSpace(answer.LifecycleState); !lifecycle.empty()) {
                st.LifecycleState = std::string(lifecycle);
              }
              st.UpdatedAt = clock_->Now();
              return true;
            }));

  // Handed over once the row holds the credentials that go with the URL.
  if (!url.empty() && persist_cloud_url_) {
    // A failure here is logged and does not stop the pairing, because the row already holds the
    // URL. BackfillPairedCloudURL can hand it over again once the node is paired.
    if (Status persisted = persist_cloud_url_(ctx, url); !persisted) {
      logging::Log(ctx, logger(), logging::kLevelWarn, "edge cloud url persist to runtime config failed",
                   {{"internal_error", persisted.error().message()}},
                   logging::LogFields{.Operation = "edge.provisioning",
                                      .Action = "cloud_url.persist",
                                      .Result = "failed",
                                      .NodeDeviceID = saved.NodeDeviceID});
    }
  }
  log(ctx, logging::kLevelInfo, "edge assignment state saved", "provisioning_state.save", "success", "write",
      saved.NodeDeviceID,
      {{"status", saved.Status},
       {"restaurant_id", logging::MaskID(saved.RestaurantID)},
       {"has_credentials", !saved.CredentialsToken.empty()}});
  return attemptPairing(ctx);
}

// Pairs with the restaurant and device id from the stored row, so the assignment must have been
// saved before. Ok does not mean paired: it is also returned without a pairing function and when
// pairing has to wait. Callers read the row's status to tell.
Status Service::attemptPairing(const Context& ctx) {
  if (!pair_) return Ok();
  NORVA_TRY(EdgeProvisioningState state, repo_->GetEdgeProvisioningState(ctx));
  // For restaurant "r7" and device "d3" the code is "NVPOS:r7:d3".
  auto paired = pair_(ctx, PairEdgeNodeCommand{.PairingCode = "NVPOS:" + state.RestaurantID + ":" +
                                                              state.NodeDeviceID});
  if (!paired) {
    // Not possible yet (the restaurant's master data has not arrived): a later call tries again.
    if (Is(paired.error(), provisioning::kErrInvalidDomainOperation)) return Ok();
    return Fail(paired.error());
  }
  // Pairing and this write are separate steps. If the write fails, the identity may already be
  // paired, and the next GetStatus or PollAssignment brings the row's status into line with it.
  NORVA_TRY(EdgeProvisioningState saved, update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
              st.Status = kProvisioningPaired;
              st.LastError.clear();
              st.UpdatedAt = clock_->Now();
              return true;
            }));
  log(ctx, logging::kLevelInfo, "edge provisioning paired", "provisioning_state.save", "success", "write",
      saved.NodeDeviceID,
      {{"status", saved.Status},
       {"restaurant_id", logging::MaskID(saved.RestaurantID)},
       {"cloud_origin", provisioning::OriginOf(saved.CloudURL)}});
  return Ok();
}

// Can be called repeatedly: it acts only while the row waits in the downloading status, and a
// missing row or another status is no error.
Status Service::TryCompletePairing(const Context& ctx) {
  auto state = repo_->GetEdgeProvisioningState(ctx);
  if (!state) {
    if (Is(state.error(), provisioning::kErrNotFound)) return Ok();
    return Fail(state.error());
  }
  if (state->Status != kProvisioningAssignedDownloadingSnapshot) return Ok();
  return attemptPairing(ctx);
}

Status Service::ConfirmBootstrapVerification(const Context& ctx) {
  // One read-change-write in one transaction: the row and the lists it is judged on are read together.
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    NORVA_TRY(EdgeProvisioningState st, repo_->GetEdgeProvisioningState(tx_ctx));
    // Nothing to do once verified, and nothing to judge before pairing; both end with Ok and
    // without a write.
    if (st.BootstrapVerified || st.Status != kProvisioningPaired) return Ok();
    NORVA_TRY(std::vector<exchange::MasterDataPackageACK> pending,
              repo_->ListPendingMasterDataPackageACKs(tx_ctx, st.NodeDeviceID));
    // The cloud has not confirmed everything yet.
    if (!pending.empty()) return Ok();
    NORVA_TRY(std::vector<exchange::MasterDataPackageACK> verified_acks,
              repo_->ListVerifiedMasterDataPackageACKs(tx_ctx, st.NodeDeviceID));
    std::set<std::string, std::less<>> verified;
    for (const auto& ack : verified_acks) {
      // An acknowledgement counts only with the expected canonical version and a hash of full
      // length. Others are skipped, so their stream stays unverified unless another
      // acknowledgement qualifies.
      if (ack.CanonicalVersion == exchange::kCanonicalVersionJSONC14NV1 &&
          ack.CanonicalStateSHA256.size() == provisioning::kStateHashLength) {
        verified.insert(ack.StreamName);
      }
    }
    NORVA_TRY(std::vector<exchange::MasterDataSyncState> states,
              repo_->ListMasterDataSyncStates(tx_ctx, st.NodeDeviceID));
    std::set<std::string, std::less<>> applied;
    for (const auto& state : states) {
      if (state.Status == exchange::kMasterSyncApplied) applied.insert(state.StreamName);
    }
    for (std::string_view stream : provisioning::kMandatoryBootstrapStreams) {
      // Each mandatory stream must be in both sets: with sixteen streams complete and "printers"
      // applied but not verified, the row stays unchanged and a later call judges it anew. Streams
      // outside the list are ignored here.
      if (!applied.contains(stream) || !verified.contains(stream)) return Ok();
    }
    st.BootstrapVerified = true;
    st.LastError.clear();
    st.UpdatedAt = clock_->Now();
    return repo_->UpsertEdgeProvisioningState(tx_ctx, st);
  });
}

// Covers nodes whose URL is in the row but may not have reached the runtime configuration. Without
// a persister, a paired identity, a row or a URL there is nothing to hand over, and the result is
// Ok.
Status Service::BackfillPairedCloudURL(const Context& ctx) {
  if (!persist_cloud_url_) return Ok();
  auto identity = repo_->GetEdgeNodeIdentity(ctx);
  if (!identity) {
    if (Is(identity.error(), provisioning::kErrNotFound)) return Ok();
    return Fail(identity.error());
  }
  if (identity->Status != kEdgeNodePaired) return Ok();
  auto state = repo_->GetEdgeProvisioningState(ctx);
  if (!state) {
    if (Is(state.error(), provisioning::kErrNotFound)) return Ok();
    return Fail(state.error());
  }
  const std::string url(TrimSpace(state->CloudURL));
  if (url.empty()) return Ok();
  // Unlike in finishAssigned, a failure to persist is returned to the caller, since handing over
  // the URL is all this method does.
  return persist_cloud_url_(ctx, url);
}

// Name, version and lifecycle state are applied together or not at all: unlike in finishAssigned,
// an outdated version also holds back the lifecycle state. The row must already exist, otherwise
// the read error is returned.
Status Service::ApplyTerminalIdentity(const Context& ctx, std::string_view display_name,
                                      std::int64_t display_name_version, std::string_view lifecycle_state) {
  const shared::Audit audit{.Operation = "edge.sync_exchange",
                            .Action = "sync_exchange.terminal_identity_apply",
                            .DataObject = "edge_provisioning_state",
                            .DataDirection = "write"};
  shared::AuditTrace(ctx, audit, "sync exchange terminal identity apply requested",
                     {{"display_name_version", display_name_version}});
  // Kept outside the callback so that the code below can tell a failed read, where it is still
  // false, from a failed write of a newer identity, where it is true.
  bool newer = false;
  auto applied = update(ctx, [&](EdgeProvisioningState& st) -> Result<bool> {
    newer = st.DisplayNameVersion < display_name_version;
    if (!newer) return false;
    st.DisplayName = std::string(TrimSpace(display_name));
    st.DisplayNameVersion = display_name_version;
    if (const auto lifecycle = TrimSpace(lifecycle_state); !lifecycle.empty()) st.LifecycleState = lifecycle;
    st.UpdatedAt = clock_->Now();
    return true;
  });
  if (!applied && !newer) {
    shared::AuditOutcome(ctx, audit, "sync exchange terminal identity apply failed", applied);
    return Fail(applied.error());
  }
  // An equal or older version is a normal repeat: it ends with Ok and leaves no outcome in the
  // audit, only the request trace above.
  if (!newer) return Ok();
  // Reached only for a newer version, with the write either done or failed. After a failure there
  // is no stored row to quote, so the requested version is recorded.
  shared::AuditOutcome(ctx, audit, "sync exchange terminal identity apply completed", applied,
                       {{"display_name_version", applied ? applied->DisplayNameVersion : display_name_version}});
  if (!applied) return Fail(applied.error());
  return Ok();
}

}  // namespace norva::terminal::app
