/*
 * Answers guest reads and edits by choosing between the node's replica and the cloud. The choice
 * is made in local from the stored sync state, read afresh for each call. Edits are validated and
 * normalised first, then pass through change, which checks revisions, or come straight from
 * Create; both end in save, which either queues the edit locally and wakes the plugin's loop or
 * sends it to the cloud at once. An edit exists in two forms that must agree: the profile kept on
 * the node and the payload meant for the cloud.
 */
#include "backend/plugins/guests/directory.h"

#include "backend/plugins/guests/normalize.h"
#include "common/platform/json/codec.h"

namespace norva::guests {

using guestsport::kErrGuestConflict;
using guestsport::kErrGuestNotFound;
using guestsport::kErrGuestsUnavailable;
using guestsport::kErrGuestVersionConflict;
using guestsport::kErrInvalidGuestData;

// A code without its own kind, including an empty one, becomes a conflict that carries the code as
// its text. Save calls this only for an intent the cloud answered with "rejected".
Error rejectionError(std::string_view code) {
  if (code == "NOT_FOUND") return Error(kErrGuestNotFound);
  if (code == "VERSION_CONFLICT") return Error(kErrGuestVersionConflict);
  if (code == "VALIDATION_FAILED") return Error(kErrInvalidGuestData);
  return Wrap(kErrGuestConflict, code);
}

Result<directory::route> directory::local(const Context& ctx) const {
  NORVA_TRY(Plugin::readyState r, plugin_->ready());
  auto s = r.store->state(ctx);
  if (!s) return Fail(Wrap(kErrGuestsUnavailable, s.error()));
  // The state must be read before this line, because r is moved into the route and its store is no
  // longer usable through r.
  route out{std::move(r)};
  // Any stored mode other than cloud-only counts as local storage. Complete also needs the
  // finished bootstrap, so complete implies localStorage and callers may test it alone.
  out.localStorage = s->Mode != guestsport::kModeCloudOnly;
  out.complete = out.localStorage && s->BootstrapComplete;
  return out;
}

// Has no error to return: a plugin that is not ready or a state that cannot be read is reported as
// unknown mode and disabled state with an error code.
guestsport::Status directory::Status(const Context& ctx) {
  guestsport::Status out;
  auto r = plugin_->ready();
  // The store is touched only when the plugin is ready; otherwise the readiness error takes the
  // state's place, and the test below covers both failures.
  auto s = r ? r->store->state(ctx) : Result<syncState>(Fail(r.error()));
  if (!r || !s) {
    out.Mode = std::string(guestsport::kModeUnknown);
    out.State = std::string(guestsport::kStateDisabled);
    out.LastErrorCode = "GUESTS_UNAVAILABLE";
    return out;
  }
  // A count that fails is shown as 0 so that the rest of the status can still be delivered.
  out.ProfileCount = r->store->countProfiles(ctx).value_or(0);
  out.PendingChanges = r->store->countPendingIntents(ctx).value_or(0);
  out.Mode = s->Mode;
  out.LastSyncAt = s->LastSuccessAt;
  out.LastErrorCode = s->LastErrorCode;
  // In cloud-only mode the node should hold no guest data, so leftover profiles or unsent edits
  // show as a pending purge; with both counts at 0 the state is ready. Otherwise the bootstrap
  // decides.
  if (s->Mode == guestsport::kModeCloudOnly) {
    out.State = std::string(out.ProfileCount > 0 || out.PendingChanges > 0 ? guestsport::kStatePurgePending
                                                                            : guestsport::kStateReady);
  } else {
    out.State = std::string(s->BootstrapComplete ? guestsport::kStateReady : guestsport::kStateBootstrapping);
  }
  return out;
}

Result<guestsport::SearchPage> directory::Search(const Context& ctx, const guestsport::SearchQuery& query) {
  // 0 means "not given" and becomes 50; after that only 1 to 100 pass, so -1 and 101 are refused
  // before any lookup.
  const int limit = query.Limit == 0 ? 50 : query.Limit;
  if (limit < 1 || limit > 100) return Fail(Wrap(kErrInvalidGuestData, "limit"));
  const std::string text = trimText(query.Query);
  const std::string after = trimText(query.After);
  NORVA_TRY(route r, local(ctx));
  // A replica still being filled would silently miss guests, so a search stays with the cloud
  // until the bootstrap is complete.
  if (!r.complete) return r.ready.cloud->search(ctx, text, after, limit);
  guestsport::SearchPage page;
  NORVA_TRY(page.Items, r.ready.store->search(ctx, text, after, limit));
  // A full page may have a successor, so its last id becomes the cursor: 50 rows at limit 50 set
  // it, 49 do not. When the matches end exactly at the limit, the next page is simply empty. The
  // limit is at least 1, so back() has an element.
  if (static_cast<int>(page.Items.size()) == limit) page.NextAfter = page.Items.back().ID;
  return page;
}

Result<guestsport::Profile> directory::Get(const Context& ctx, std::string_view profile_id) {
  const std::string id = trimText(profile_id);
  if (id.empty()) return Fail(kErrGuestNotFound);
  NORVA_TRY(route r, local(ctx));
  // During the bootstrap a profile already on the node is served from there, and one that has not
  // arrived yet is fetched from the cloud. Once the replica is complete its answer is final, even
  // when that is "not found".
  if (r.localStorage) {
    auto found = r.ready.store->get(ctx, id);
    if (found) return found;
    if (r.complete) return found;
  }
  return r.ready.cloud->get(ctx, id);
}

Result<guestsport::VisitPage> directory::Visits(const Context& ctx, std::string_view profile_id, int limit, int offset) {
  if (limit == 0) limit = 20;
  const std::string id = trimText(profile_id);
  if (limit < 1 || limit > 100 || offset < 0 || offset > 10000 || id.empty()) return Fail(kErrInvalidGuestData);
  // Visits are not read from the replica in any mode; the route serves to obtain the cloud client
  // and fails when the plugin or its state is unavailable.
  NORVA_TRY(route r, local(ctx));
  return r.ready.cloud->visits(ctx, id, limit, offset);
}

// Each validated value goes into both the payload and the profile, so the node and the cloud get
// the same normalised text rather than the raw input. The first invalid entry ends the call before
// anything is stored or sent.
Result<guestsport::Profile> directory::Create(const Context& ctx, const guestsport::CreateProfile& input) {
  if (input.Contacts.size() > 20 || input.Addresses.size() > 20) {
    return Fail(Wrap(kErrInvalidGuestData, "too many contacts or addresses"));
  }
  NORVA_TRY(std::optional<std::string> name, normalizeDisplayName(input.DisplayName));
  guestsport::Profile profile;
  intentPayload payload;
  payload.Kind = "create_profile";
  profile.DisplayName = name;
  payload.DisplayName = name;
  for (const guestsport::ContactInput& c : input.Contacts) {
    NORVA_TRY(guestsport::Contact contact, validateContact(c.Kind, c.Value));
    // The payload copies the fields first, because the next line moves the contact away.
    payload.Contacts.push_back({contact.Kind, contact.Value});
    profile.Contacts.push_back(std::move(contact));
  }
  for (const guestsport::AddressInput& a : input.Addresses) {
    NORVA_TRY(guestsport::Address address, validateAddress(a.AddressLine, a.Details, a.Comment));
    payload.Addresses.push_back({address.AddressLine, address.Details, address.Comment});
    profile.Addresses.push_back(std::move(address));
  }
  NORVA_TRY(Plugin::readyState r, plugin_->ready());
  // The node chooses the id itself, so a new guest can be stored and returned before the cloud has
  // heard of it. Profile and payload must carry the same one.
  profile.ID = r.host.NewID();
  payload.ProfileID = profile.ID;
  return save(ctx, std::move(profile), std::move(payload));
}

Result<guestsport::Profile> directory::UpdateDisplayName(const Context& ctx, std::string_view profile_id,
                                                         std::int64_t expected_revision,
                                                         const std::optional<std::string>& display_name) {
  NORVA_TRY(std::optional<std::string> name, normalizeDisplayName(display_name));
  intentPayload payload;
  payload.Kind = "update_display_name";
  payload.DisplayName = name;
  // The lambda captures name by reference; that holds because change runs it, if at all, before
  // returning and does not keep it.
  return change(ctx, profile_id, expected_revision, [&](guestsport::Profile& p) { p.DisplayName = name; },
                std::move(payload));
}

Result<guestsport::Profile> directory::AddContact(const Context& ctx, std::string_view profile_id,
                                                  std::int64_t expected_revision,
                                                  const guestsport::ContactInput& input) {
  NORVA_TRY(guestsport::Contact contact, validateContact(input.Kind, input.Value));
  intentPayload payload;
  payload.Kind = "add_contact";
  payload.Contact = guestsport::ContactInput{contact.Kind, contact.Value};
  // Appends the normalised contact, the same values the payload carries, not the caller's input.
  return change(ctx, profile_id, expected_revision, [&](guestsport::Profile& p) { p.Contacts.push_back(contact); },
                std::move(payload));
}

Result<guestsport::Profile> directory::AddAddress(const Context& ctx, std::string_view profile_id,
                                                  std::int64_t expected_revision,
                                                  const guestsport::AddressInput& input) {
  NORVA_TRY(guestsport::Address address, validateAddress(input.AddressLine, input.Details, input.Comment));
  intentPayload payload;
  payload.Kind = "add_address";
  payload.Address = guestsport::AddressInput{address.AddressLine, address.Details, address.Comment};
  // Like the contact edit, this changes only the local copy; in cloud-only mode the lambda is not
  // run and the payload alone describes the edit.
  return change(ctx, profile_id, expected_revision, [&](guestsport::Profile& p) { p.Addresses.push_back(address); },
                std::move(payload));
}

Result<guestsport::Profile> directory::change(const Context& ctx, std::string_view profile_id,
                                              std::int64_t expected_revision, const edit& apply,
                                              intentPayload payload) {
  const std::string id = trimText(profile_id);
  payload.ProfileID = id;
  payload.ExpectedRevision = expected_revision;
  // Revisions of existing profiles start above 0, so a caller must name the one it has seen; this
  // is checked in both modes.
  if (expected_revision <= 0) return Fail(Wrap(kErrInvalidGuestData, "expected_revision"));
  NORVA_TRY(route r, local(ctx));
  guestsport::Profile profile;
  if (r.localStorage) {
    NORVA_TRY(profile, r.ready.store->get(ctx, id));
    if (profile.Tombstoned) return Fail(kErrGuestNotFound);
    // Must come before the revision comparison: the expected revision is at least 1, so a profile
    // at 0 would otherwise be reported as a version conflict.
    if (profile.Revision == 0) return Fail(Wrap(kErrGuestConflict, "profile is not synchronized yet"));
    // Keeps to one pending edit per profile: until the queued one is settled, a second would build
    // on a revision the cloud has not confirmed.
    if (profile.PendingSync) return Fail(Wrap(kErrGuestConflict, "profile synchronization is pending"));
    // With revision 4 stored and 3 expected, the caller edited an outdated copy and gets a version
    // conflict.
    if (profile.Revision != expected_revision) return Fail(kErrGuestVersionConflict);
    apply(profile);
  } else {
    // Without local storage there is no copy to edit or compare. Only the id is needed, and the
    // cloud checks the expected revision from the payload.
    profile.ID = id;
  }
  return save(ctx, std::move(profile), std::move(payload));
}

Result<guestsport::Profile> directory::save(const Context& ctx, guestsport::Profile profile, intentPayload payload) {
  NORVA_TRY(Plugin::readyState ready, plugin_->ready());
  // The command id must be set before encoding, because the same body text is either stored with
  // the intent or sent.
  payload.CommandID = ready.host.NewID();
  const std::string body = json::EncodeText(payload, false);
  NORVA_TRY(route r, local(ctx));
  if (r.localStorage) {
    const intent queued{payload.CommandID, payload.Kind, profile.ID, body};
    // The intent has to be stored before the signal, so that the woken loop can find it. If
    // storing fails, the call returns here and nothing is signalled.
    NORVA_TRY_VOID(r.ready.store->saveLocal(ctx, r.ready.host.Now(), profile, queued));
    plugin_->signal();
    // Marks the returned copy, telling the caller that the cloud has not confirmed the edit yet.
    profile.PendingSync = true;
    return profile;
  }
  NORVA_TRY(cloudIntentResult result, r.ready.cloud->sendIntent(ctx, body));
  // Testing for "rejected" is enough, because sendIntent lets only "applied" and "rejected"
  // through.
  if (result.Status == "rejected") return Fail(rejectionError(result.ErrorCode));
  // Reads the result back from the cloud, since for a change the profile at hand holds nothing but
  // its id.
  return r.ready.cloud->get(ctx, profile.ID);
}

}  // namespace norva::guests
