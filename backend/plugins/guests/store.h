#pragma once
// The only code that reads and writes guests.db: the profile replica with its contact search index,
// the queue of local edits (intents), the one sync-state row with the change-feed cursor, and the
// purge of the replica with its audit row. Every transaction is an immediate one on the handle's one
// connection; all state lives in the database.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/sqlite/tx_manager.h"
#include "backend/plugins/guestsport/guestsport.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::guests {

// The contacts and addresses of a profile as payload_json holds them.
struct profilePayload {
  std::vector<guestsport::Contact> Contacts;
  std::vector<guestsport::Address> Addresses;
};
NORVA_JSON_RECORD(profilePayload, (Contacts, "contacts"), (Addresses, "addresses"));

// One queued edit.
struct intent {
  std::string CommandID;
  std::string Kind;  // "create_profile", "update_display_name", "add_contact" or "add_address"
  std::string ProfileID;
  std::string Payload;  // the JSON body sent to the cloud
};

// The sync-state row.
struct syncState {
  std::string Mode;
  std::int64_t PolicyRevision = 0;
  std::int64_t Cursor = 0;
  bool BootstrapComplete = false;
  std::optional<Time> LastSuccessAt;
  std::string LastErrorCode;
};

// A time as stored: UTC RFC 3339, trailing fraction zeros dropped, no fraction when it is zero.
std::string dbTime(Time t);

class store {
 public:
  explicit store(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)), tx_(db_) {}

  Result<syncState> state(const Context& ctx);
  Status recordSyncResult(const Context& ctx, Time now, std::string_view code);
  // Writes the mode and policy revision the cloud sent.
  Status setPolicy(const Context& ctx, std::string_view mode, std::int64_t policy_revision);
  Status applyChanges(const Context& ctx, const std::vector<guestsport::Profile>& profiles, std::int64_t cursor, Time now);
  Result<guestsport::Profile> get(const Context& ctx, std::string_view id);
  Result<std::vector<guestsport::Profile>> search(const Context& ctx, std::string_view query, std::string_view after,
                                                  int limit);
  Status saveLocal(const Context& ctx, Time now, const guestsport::Profile& profile, const intent& edit);
  Result<std::vector<intent>> pendingIntents(const Context& ctx, int limit);
  Status completeIntent(const Context& ctx, std::string_view command_id, std::string_view state,
                        std::string_view error_code, Time now);
  Result<std::vector<std::string>> rejectedProfiles(const Context& ctx, int limit);
  Status touchIntentAttempt(const Context& ctx, std::string_view command_id, Time now);
  Result<int> countPendingIntents(const Context& ctx);
  Result<int> countProfiles(const Context& ctx);
  // The number removed comes back even when VACUUM or the checkpoint fails after the committed purge;
  // the error is then in vacuum_error.
  struct purgeResult {
    std::int64_t removed = 0;
    std::optional<Error> vacuum_error;
  };
  Result<purgeResult> purgeReplica(const Context& ctx, std::string_view audit_id, std::int64_t policy_revision, Time now);
  Result<bool> hasReplica(const Context& ctx);
  Status deleteUnconfirmed(const Context& ctx, std::string_view id);
  Status markBootstrapComplete(const Context& ctx);

  const std::shared_ptr<sqldb::Db>& db() const { return db_; }

 private:
  sqldb::Runner& runner(const Context& ctx) { return tx::RunnerOr(ctx, *db_); }
  Status upsertProfile(const Context& tx_ctx, Time now, const guestsport::Profile& profile);

  std::shared_ptr<sqldb::Db> db_;
  sqlite::TxManager tx_;
};

// Internal helpers of the store, exposed for tests.
namespace storeinternal {
// Each "\" becomes "\\", "%" becomes "\%", "_" becomes "\_", in one pass.
std::string escapeLike(std::string_view term);
// "a, b" with prefix "p." gives "p.a, p.b".
std::string prefixed(std::string_view columns, std::string_view prefix);
// The index value of a contact, or nothing when the contact is not indexed.
std::optional<std::string> normalizeForIndex(std::string_view kind, std::string_view value);
}  // namespace storeinternal

}  // namespace norva::guests
