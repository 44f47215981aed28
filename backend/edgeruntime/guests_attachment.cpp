/*
 * Puts a readiness guard in front of a plugin's guest directory and resolves guests for orders
 * through it. Attaching succeeds only when the plugin is ready, registered and offers the provider
 * interface; otherwise the result is an empty attachment. From then on each guarded call checks
 * the plugin's state again, so a plugin that leaves the ready state produces an unavailable error
 * or a disabled status instead of a call into its directory. The order resolver sits on top and
 * translates guest errors into domain errors.
 */
#include "backend/edgeruntime/guests_attachment.h"

#include "backend/platform/domainerror/domainerror.h"

namespace norva::edgeruntime {

namespace guests_attachment {
Error Unavailable() { return Error(guestsport::kErrGuestsUnavailable); }
}  // namespace guests_attachment

// Asks the host each time and caches nothing, so a guard refuses calls while the plugin is not
// ready and forwards them again once it is, without being rebuilt.
bool guardedGuestDirectory::ready() const { return host_->State(kGuestsPluginName) == edgeplugin::kStateReady; }

Result<guestsport::Profile> guardedGuestDirectory::AddAddress(const Context& ctx, std::string_view profile_id,
                                                              std::int64_t expected_revision,
                                                              const guestsport::AddressInput& address) {
  if (!ready()) return Fail(guests_attachment::Unavailable());
  return directory_->AddAddress(ctx, profile_id, expected_revision, address);
}

Result<guestsport::Profile> guardedGuestDirectory::AddContact(const Context& ctx, std::string_view profile_id,
                                                              std::int64_t expected_revision,
                                                              const guestsport::ContactInput& contact) {
  if (!ready()) return Fail(guests_attachment::Unavailable());
  return directory_->AddContact(ctx, profile_id, expected_revision, contact);
}

Result<guestsport::Profile> guardedGuestDirectory::Create(const Context& ctx, const guestsport::CreateProfile& profile) {
  if (!ready()) return Fail(guests_attachment::Unavailable());
  return directory_->Create(ctx, profile);
}

Result<guestsport::Profile> guardedGuestDirectory::Get(const Context& ctx, std::string_view profile_id) {
  if (!ready()) return Fail(guests_attachment::Unavailable());
  return directory_->Get(ctx, profile_id);
}

Result<guestsport::SearchPage> guardedGuestDirectory::Search(const Context& ctx, const guestsport::SearchQuery& query) {
  if (!ready()) return Fail(guests_attachment::Unavailable());
  return directory_->Search(ctx, query);
}

// This method has no error result, so an unready plugin is described by an ordinary status value:
// unknown mode, disabled state and a fixed error code.
guestsport::Status guardedGuestDirectory::Status(const Context& ctx) {
  if (!ready()) {
    guestsport::Status disabled;
    disabled.Mode = std::string(guestsport::kModeUnknown);
    disabled.State = std::string(guestsport::kStateDisabled);
    disabled.LastErrorCode = "GUESTS_UNAVAILABLE";
    return disabled;
  }
  return directory_->Status(ctx);
}

Result<guestsport::Profile> guardedGuestDirectory::UpdateDisplayName(const Context& ctx, std::string_view profile_id,
                                                                     std::int64_t expected_revision,
                                                                     const std::optional<std::string>& display_name) {
  if (!ready()) return Fail(guests_attachment::Unavailable());
  return directory_->UpdateDisplayName(ctx, profile_id, expected_revision, display_name);
}

Result<guestsport::VisitPage> guardedGuestDirectory::Visits(const Context& ctx, std::string_view profile_id, int limit,
                                                            int offset) {
  if (!ready()) return Fail(guests_attachment::Unavailable());
  return directory_->Visits(ctx, profile_id, limit, offset);
}

Result<resolvedGuestProfile> guestOrderResolver::ResolveGuestForOrder(const Context& ctx,
                                                                      std::string_view guest_profile_id) const {
  // The lookup goes through the directory given to the resolver; attachGuestPlugin supplies a
  // guarded one, so an unready plugin shows up here as a failed lookup.
  auto profile = directory_->Get(ctx, guest_profile_id);
  if (!profile) {
    if (Is(profile.error(), guestsport::kErrGuestNotFound)) return Fail(Error(domainerror::kErrNotFound));
    if (Is(profile.error(), guestsport::kErrGuestsCloudUnavailable)) {
      return Fail(Error(domainerror::kErrGuestsCloudUnavailable));
    }
    // Every other failure ends here, including the guard's own error: kErrGuestsUnavailable from
    // guestsport matches neither test above and leaves as the domain error of the same name. Order
    // code therefore sees just three kinds of failure from this method.
    return Fail(Error(domainerror::kErrGuestsUnavailable));
  }
  // A tombstoned profile can still be returned by the lookup, so it is rejected here with the same
  // error as an unknown id.
  if (profile->Tombstoned) return Fail(Error(domainerror::kErrNotFound));
  // A profile without a display name still resolves; its name becomes an empty string, which the
  // caller cannot tell from a stored empty one.
  return resolvedGuestProfile{profile->ID, profile->DisplayName.value_or("")};
}

guestAttachment attachGuestPlugin(const std::shared_ptr<const pluginhost::Host>& host,
                                  const pluginRegistrations& registrations) {
  // The plugin must already be ready when this runs. Becoming ready later does not change an empty
  // attachment that was already returned.
  if (!host || host->State(kGuestsPluginName) != edgeplugin::kStateReady) return {};
  auto it = registrations.find(kGuestsPluginName);
  if (it == registrations.end()) return {};
  // The cast gives null both for a plugin of another type and for an empty plugin pointer, so the
  // check below covers the two cases.
  auto* provider = dynamic_cast<guestsport::Provider*>(it->second.Plugin.get());
  if (provider == nullptr) return {};
  std::shared_ptr<guestsport::Directory> directory = provider->GuestDirectory();
  guestAttachment attached;
  // The two guards are separate objects over the same host and directory. They hold no state of
  // their own beyond those pointers, so both follow the same plugin state.
  attached.Guests = std::make_shared<guardedGuestDirectory>(host, directory);
  attached.OrderResolver =
      std::make_shared<guestOrderResolver>(std::make_shared<guardedGuestDirectory>(host, directory));
  return attached;
}

}  // namespace norva::edgeruntime
