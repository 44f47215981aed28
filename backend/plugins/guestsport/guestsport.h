/*
 * Defines the records, error kinds and abstract interfaces through which guest data is read and
 * changed. Reads give a Profile whose Revision the caller hands back as expected_revision when it
 * edits, and each edit returns the updated Profile for the next one. Input records are separate
 * from stored ones, so a caller can send only what it may set. Search pages continue from an id
 * and visit pages from a numeric offset. The header holds no logic of its own beyond the JSON
 * mappings.
 */
#pragma once
// The guest directory contract between the guests plugin and the core: the records, the error kinds
// and the Directory the plugin offers. The POS API's guest endpoints and the order service's
// guest-profile look-up use it; the JSON keys are those the API writes and reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::guestsport {

// Separate kinds let a caller tell a missing guest from a stale revision or an unreachable cloud
// without comparing message texts.
inline constexpr ErrorKind kErrGuestsUnavailable{"guestsport: guests unavailable"};
inline constexpr ErrorKind kErrGuestsCloudUnavailable{"guestsport: guests cloud unavailable"};
inline constexpr ErrorKind kErrGuestNotFound{"guestsport: guest not found"};
inline constexpr ErrorKind kErrInvalidGuestData{"guestsport: invalid guest data"};
inline constexpr ErrorKind kErrGuestVersionConflict{"guestsport: guest version conflict"};
inline constexpr ErrorKind kErrGuestConflict{"guestsport: guest conflict"};

// Mode values.
using Mode = std::string;
inline constexpr std::string_view kModeUnknown = "unknown";
// The guests cloud stub sends the same two strings as its policy "mode": "edge_replica" when local
// storage is enabled, "cloud_only" when it is not.
inline constexpr std::string_view kModeEdgeReplica = "edge_replica";
inline constexpr std::string_view kModeCloudOnly = "cloud_only";

// State values.
using State = std::string;
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateBootstrapping = "bootstrapping";
inline constexpr std::string_view kStatePurgePending = "purge_pending";
inline constexpr std::string_view kStateDisabled = "disabled";

struct Contact {
  std::string Kind;  // "phone", "email" or "masked_phone"
  std::string Value;
  // Not for callers to set: ContactInput has no such field.
  bool Verified = false;
};
NORVA_JSON_RECORD(Contact, (Kind, "kind"), (Value, "value"), (Verified, "verified"));

struct Address {
  std::string AddressLine;
  std::string Details;
  std::string Comment;
};
NORVA_JSON_RECORD(Address, (AddressLine, "address_line"), (Details, "details", kOmitEmpty),
                  (Comment, "comment", kOmitEmpty));

struct Profile {
  std::string ID;
  std::int64_t Revision = 0;  // 0 for a profile created here and not yet returned by the cloud
  // Unset and "" are different values here, so a guest without a name stays distinct from one with
  // an empty name.
  std::optional<std::string> DisplayName;
  std::vector<Contact> Contacts;
  std::vector<Address> Addresses;
  bool Tombstoned = false;
  bool PendingSync = false;
};
NORVA_JSON_RECORD(Profile, (ID, "id"), (Revision, "revision"), (DisplayName, "display_name"),
                  (Contacts, "contacts"), (Addresses, "addresses"), (Tombstoned, "tombstoned", kOmitEmpty),
                  (PendingSync, "pending_sync", kOmitEmpty));

struct ContactInput {
  std::string Kind;
  std::string Value;
};
NORVA_JSON_RECORD(ContactInput, (Kind, "kind"), (Value, "value"));

struct AddressInput {
  std::string AddressLine;
  std::string Details;
  std::string Comment;
};
NORVA_JSON_RECORD(AddressInput, (AddressLine, "address_line"), (Details, "details", kOmitEmpty),
                  (Comment, "comment", kOmitEmpty));

// Carries no id or revision; the caller learns both from the Profile that Create returns.
struct CreateProfile {
  std::optional<std::string> DisplayName;
  std::vector<ContactInput> Contacts;
  std::vector<AddressInput> Addresses;
};
NORVA_JSON_RECORD(CreateProfile, (DisplayName, "display_name"), (Contacts, "contacts"), (Addresses, "addresses"));

// No JSON form.
struct SearchQuery {
  std::string Query;
  std::string After;  // the id after which to continue
  int Limit = 0;
};

struct SearchPage {
  std::vector<Profile> Items;
  // Goes back unchanged as SearchQuery::After to fetch the next page.
  std::string NextAfter;
};
NORVA_JSON_RECORD(SearchPage, (Items, "items"), (NextAfter, "next_after", kOmitEmpty));

struct VisitSummary {
  std::string VisitID;
  std::string RestaurantID;
  Time LastAt{};
  std::int64_t CheckCount = 0;
};
NORVA_JSON_RECORD(VisitSummary, (VisitID, "visit_id"), (RestaurantID, "restaurant_id"), (LastAt, "last_at"),
                  (CheckCount, "check_count"));

struct VisitPage {
  std::vector<VisitSummary> Items;
  // Optional, so that the lack of a next page needs no reserved number. A set value is the offset
  // for the next Visits call.
  std::optional<int> NextOffset;
};
NORVA_JSON_RECORD(VisitPage, (Items, "items"), (NextOffset, "next_offset", kOmitEmpty));

struct Status {
  // The type is written with its namespace because the member takes the same name and would
  // otherwise change what Mode means inside the struct.
  guestsport::Mode Mode;
  guestsport::State State;
  int ProfileCount = 0;
  int PendingChanges = 0;
  std::optional<Time> LastSyncAt;
  std::string LastErrorCode;
};
NORVA_JSON_RECORD(Status, (Mode, "mode"), (State, "state"), (ProfileCount, "profile_count"),
                  (PendingChanges, "pending_changes"), (LastSyncAt, "last_sync_at", kOmitEmpty),
                  (LastErrorCode, "last_error_code", kOmitEmpty));

class Directory {
 public:
  virtual ~Directory() = default;
  // The edit applies to the revision the caller last read, so one based on an older copy can be
  // refused instead of overwriting a newer change. profile_id is only a view: an implementation
  // that needs it after the call must copy it.
  virtual Result<Profile> AddAddress(const Context& ctx, std::string_view profile_id, std::int64_t expected_revision,
                                     const AddressInput& address) = 0;
  virtual Result<Profile> AddContact(const Context& ctx, std::string_view profile_id, std::int64_t expected_revision,
                                     const ContactInput& contact) = 0;
  virtual Result<Profile> Create(const Context& ctx, const CreateProfile& profile) = 0;
  virtual Result<Profile> Get(const Context& ctx, std::string_view profile_id) = 0;
  virtual Result<SearchPage> Search(const Context& ctx, const SearchQuery& query) = 0;
  // Never fails.
  virtual guestsport::Status Status(const Context& ctx) = 0;
  // An empty optional and an empty string are separate requests; an implementation must not fold
  // one into the other unnoticed.
  virtual Result<Profile> UpdateDisplayName(const Context& ctx, std::string_view profile_id,
                                            std::int64_t expected_revision,
                                            const std::optional<std::string>& display_name) = 0;
  // Unlike Search, paging is by position: offset counts visits and does not name one.
  virtual Result<VisitPage> Visits(const Context& ctx, std::string_view profile_id, int limit, int offset) = 0;
};

// What a plugin implements to offer its directory.
class Provider {
 public:
  virtual ~Provider() = default;
  // Shared ownership: a caller holding the pointer keeps the directory object alive even after it
  // drops the provider.
  virtual std::shared_ptr<Directory> GuestDirectory() = 0;
};

}  // namespace norva::guestsport
