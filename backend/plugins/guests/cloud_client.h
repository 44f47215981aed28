#pragma once
// The guests plugin's only way to the cloud: the guests requests under "/api/v1/edge/guests" through
// the host's cloud gateway, their JSON, and the mapping of every answer onto the directory's error
// kinds plus the client's own two. The client never retries.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/plugins/edgeplugin/plugin.h"
#include "backend/plugins/guestsport/guestsport.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::guests {

inline constexpr std::string_view kCloudPrefix = "/api/v1/edge/guests";

// The cloud's storage policy forbids keeping guest data on the node.
inline constexpr ErrorKind kErrLocalStorageDisabled{"guests: local storage disabled by cloud policy"};
// The cloud refused this node (401 or 403).
inline constexpr ErrorKind kErrCloudDenied{"guests: cloud denied the node"};

// The body of an intent, built by the directory, stored with the intent and sent unchanged.
struct intentPayload {
  std::string CommandID;
  std::string Kind;
  std::string ProfileID;
  std::int64_t ExpectedRevision = 0;
  std::optional<std::string> DisplayName;
  std::vector<guestsport::ContactInput> Contacts;
  std::vector<guestsport::AddressInput> Addresses;
  std::optional<guestsport::ContactInput> Contact;
  std::optional<guestsport::AddressInput> Address;
};
NORVA_JSON_RECORD(intentPayload, (CommandID, "command_id"), (Kind, "kind"), (ProfileID, "profile_id"),
                  (ExpectedRevision, "expected_revision", kOmitEmpty), (DisplayName, "display_name", kOmitEmpty),
                  (Contacts, "contacts", kOmitEmpty), (Addresses, "addresses", kOmitEmpty),
                  (Contact, "contact", kOmitEmpty), (Address, "address", kOmitEmpty));

struct cloudPolicyResult {
  std::string Mode;  // "edge_replica" or "cloud_only"; "unknown" on error
  std::int64_t Revision = 0;
};

struct cloudChangesResult {
  std::vector<guestsport::Profile> Items;
  std::int64_t NextCursor = 0;
  std::int64_t PolicyRevision = 0;
};

struct cloudIntentResult {
  std::string Status;  // "applied" or "rejected"
  std::string ErrorCode;
  std::string ProfileID;
  std::optional<std::int64_t> ProfileRevision;
};

class cloudClient {
 public:
  explicit cloudClient(std::shared_ptr<edgeplugin::CloudGateway> gateway) : gateway_(std::move(gateway)) {}

  Result<cloudPolicyResult> policy(const Context& ctx) const;
  Result<cloudChangesResult> changes(const Context& ctx, std::int64_t cursor, int page_size) const;
  Result<cloudIntentResult> sendIntent(const Context& ctx, std::string_view body) const;
  Result<guestsport::SearchPage> search(const Context& ctx, std::string_view query, std::string_view after,
                                        int limit) const;
  Result<guestsport::Profile> get(const Context& ctx, std::string_view profile_id) const;
  Result<guestsport::VisitPage> visits(const Context& ctx, std::string_view profile_id, int limit, int offset) const;

 private:
  using query = std::map<std::string, std::vector<std::string>>;
  // The common exchange: the answer's body on 2xx, else the mapped error.
  Result<std::string> exchange(const Context& ctx, std::string_view method, std::string_view suffix, query q,
                               std::string body) const;

  std::shared_ptr<edgeplugin::CloudGateway> gateway_;
};

namespace cloudinternal {
// One URL path segment: unreserved bytes stay, every other byte is %XX (so "/" becomes %2F).
std::string escapeSegment(std::string_view segment);
}  // namespace cloudinternal

}  // namespace norva::guests
