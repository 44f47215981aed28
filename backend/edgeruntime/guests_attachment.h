#pragma once
// How the core reaches the guests plugin's directory: attached once at start-up when the plugin is
// ready, and guarded on every call, so a plugin that fails later answers "guests unavailable"
// instead of being called.

#include <memory>
#include <string>

#include "backend/edgeruntime/plugins.h"
#include "backend/plugins/guestsport/guestsport.h"
#include "backend/plugins/host/host.h"

namespace norva::edgeruntime {

inline constexpr std::string_view kGuestsPluginName = "guests";

// Every operation goes to the plugin's directory while the plugin host reports "guests" as "ready";
// otherwise the plugin is not called: the operations fail with "guestsport: guests unavailable" and
// Status answers the disabled record.
class guardedGuestDirectory final : public guestsport::Directory {
 public:
  guardedGuestDirectory(std::shared_ptr<const pluginhost::Host> host, std::shared_ptr<guestsport::Directory> directory)
      : host_(std::move(host)), directory_(std::move(directory)) {}

  Result<guestsport::Profile> AddAddress(const Context& ctx, std::string_view profile_id, std::int64_t expected_revision,
                                         const guestsport::AddressInput& address) override;
  Result<guestsport::Profile> AddContact(const Context& ctx, std::string_view profile_id, std::int64_t expected_revision,
                                         const guestsport::ContactInput& contact) override;
  Result<guestsport::Profile> Create(const Context& ctx, const guestsport::CreateProfile& profile) override;
  Result<guestsport::Profile> Get(const Context& ctx, std::string_view profile_id) override;
  Result<guestsport::SearchPage> Search(const Context& ctx, const guestsport::SearchQuery& query) override;
  guestsport::Status Status(const Context& ctx) override;
  Result<guestsport::Profile> UpdateDisplayName(const Context& ctx, std::string_view profile_id,
                                                std::int64_t expected_revision,
                                                const std::optional<std::string>& display_name) override;
  Result<guestsport::VisitPage> Visits(const Context& ctx, std::string_view profile_id, int limit, int offset) override;

 private:
  bool ready() const;
  std::shared_ptr<const pluginhost::Host> host_;
  std::shared_ptr<guestsport::Directory> directory_;
};

// A guest profile as an order guest takes it.
struct resolvedGuestProfile {
  std::string ID;
  std::string DisplayName;  // empty when the profile has none
};

// The order service's look-up of a guest profile by id, over the guarded directory. The plugin's
// errors become the shared kinds: guest not found (and a tombstoned profile) "not found", guests cloud
// unavailable "guests cloud unavailable", anything else "guests unavailable".
class guestOrderResolver {
 public:
  explicit guestOrderResolver(std::shared_ptr<guestsport::Directory> directory) : directory_(std::move(directory)) {}
  Result<resolvedGuestProfile> ResolveGuestForOrder(const Context& ctx, std::string_view guest_profile_id) const;

 private:
  std::shared_ptr<guestsport::Directory> directory_;
};

// What the attachment gives the core: the directory for the POS API's guest endpoints and the
// resolver for the order service; both empty when nothing is attached.
struct guestAttachment {
  std::shared_ptr<guestsport::Directory> Guests;
  std::shared_ptr<guestOrderResolver> OrderResolver;
};

// Attaches the guests plugin when the host reports it "ready" and its plugin offers a directory
// (guestsport::Provider); otherwise attaches nothing.
guestAttachment attachGuestPlugin(const std::shared_ptr<const pluginhost::Host>& host,
                                  const pluginRegistrations& registrations);

}  // namespace norva::edgeruntime
