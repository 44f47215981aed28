#pragma once
// The guest directory the guests plugin offers: reads from the replica once it is complete, else from
// the cloud; edits validated and normalised here, stored locally as one pending edit per profile and
// queued for the loop while local storage is allowed, or sent to the cloud at once when it is not.

#include <functional>
#include <memory>

#include "backend/plugins/guests/plugin.h"
#include "backend/plugins/guestsport/guestsport.h"

namespace norva::guests {

class directory final : public guestsport::Directory {
 public:
  explicit directory(std::shared_ptr<Plugin> plugin) : plugin_(std::move(plugin)) {}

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
  // The routing decision of every read and edit.
  struct route {
    Plugin::readyState ready;
    bool localStorage = false;  // the stored mode is not "cloud_only"
    bool complete = false;      // local storage and the bootstrap complete
  };
  Result<route> local(const Context& ctx) const;
  using edit = std::function<void(guestsport::Profile&)>;
  Result<guestsport::Profile> change(const Context& ctx, std::string_view profile_id, std::int64_t expected_revision,
                                     const edit& apply, intentPayload payload);
  Result<guestsport::Profile> save(const Context& ctx, guestsport::Profile profile, intentPayload payload);

  std::shared_ptr<Plugin> plugin_;
};

// The error of an intent the cloud rejected, by its code.
Error rejectionError(std::string_view code);

}  // namespace norva::guests
