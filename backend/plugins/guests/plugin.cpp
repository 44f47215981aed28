/*
 * Owns the guests database from opening to closing and wakes the code that waits for work. Open
 * checks the host, opens and migrates the database, and only then publishes the store and cloud
 * client under the lock. ready() hands these out as a snapshot, and Close withdraws the store,
 * after which ready() refuses. wakeChannel keeps two flags under one mutex, so a wake-up sent
 * while nobody waits is kept for the next wait.
 */
#include "backend/plugins/guests/plugin.h"

#include <filesystem>

#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "backend/plugins/guests/directory.h"
#include "backend/plugins/guests/migrations/catalog.h"

namespace norva::guests {

void wakeChannel::signal() {
  {
    std::lock_guard lock(mu_);
    signal_ = true;
  }
  cv_.notify_all();
}

void wakeChannel::ring() {
  {
    std::lock_guard lock(mu_);
    rang_ = true;
  }
  cv_.notify_all();
}

// Drops a ring nobody has consumed yet but leaves signal_ alone, so a real signal is never lost
// here.
void wakeChannel::disarm() {
  std::lock_guard lock(mu_);
  rang_ = false;
}

bool wakeChannel::pending() const {
  std::lock_guard lock(mu_);
  return signal_;
}

bool wakeChannel::wait(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The callback takes mu_ before notifying. Without it, a cancellation could land between the
  // ctx.Done() check and the sleep, and the waiter would miss it.
  CancelRegistration on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<std::chrono::steady_clock::time_point> limit = deadline;
  // Sleeps until the earlier limit: with a deadline in 30 s and a context ending in 5 s, it wakes
  // after 5 s.
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && (!limit || *ctx_deadline < *limit)) limit = ctx_deadline;
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked first, so a cancelled wait returns false and leaves a pending signal for the next
    // caller.
    if (ctx.Done()) return false;
    if (signal_) {
      signal_ = false;
      // One wake-up answers both flags, so a ring that came with the signal does not cause a
      // second pass.
      rang_ = false;
      return true;
    }
    if (rang_) {
      rang_ = false;
      return true;
    }
    // Only the caller's own deadline counts as a normal wake-up. When the context's limit ends the
    // sleep, the loop returns to the Done check.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return true;
    if (limit) {
      cv_.wait_until(lock, *limit);
    } else {
      cv_.wait(lock);
    }
  }
}

Status Plugin::Open(const Context& ctx, const edgeplugin::Host& host) {
  if (host.SQLiteDriver == nullptr || host.DataDir.empty() || !host.Cloud || !host.NewID || !host.Now) {
    return Fail(Error::New("guests plugin: incomplete host"));
  }
  const std::string path = (std::filesystem::path(host.DataDir) / std::string(kDatabaseFile)).string();
  auto db = sqlite::OpenWithDriver(path, host.SQLiteDriver);
  if (!db) return Fail(Wrap(fmt::format("guests plugin: open {}", kDatabaseFile), db.error()));
  static const embed::FileTree folder = migrations::Tree().Sub("sqlite");
  if (Status migrated = sqlite::MigrateFSWithPolicy(ctx, *db, path, folder, std::string(kStorageID), host.ModuleVersion,
                                                    RequiredSchema(), host.SQLiteDriver, host.BackupDir,
                                                    sqlite::MigrationLockWait{sqlite::kStartupMigrationLockWait, {}});
      !migrated) {
    (void)(*db)->Close();
    return Fail(Wrap(fmt::format("guests plugin: migrate {}", kDatabaseFile), migrated.error()));
  }
  // Taken only after the slow open and migration, so ready() is not blocked meanwhile.
  std::unique_lock lock(mu_);
  // A second Open of an open plugin replaces nothing: the first handle stays in use.
  if (store_) {
    (void)(*db)->Close();
    return Ok();
  }
  host_ = host;
  db_ = *db;
  store_ = std::make_shared<guests::store>(db_);
  cloud_ = std::make_shared<cloudClient>(host.Cloud);
  return Ok();
}

Status Plugin::Close() {
  std::unique_lock lock(mu_);
  // A plugin never opened or already closed has nothing to release, so closing again succeeds.
  if (!db_) return Ok();
  Status closed = db_->Close();
  db_.reset();
  // ready() tests store_, so this reset is what makes later calls refuse.
  store_.reset();
  return closed;
}

Result<Plugin::readyState> Plugin::ready() const {
  std::shared_lock lock(mu_);
  if (!store_) return Fail(guestsport::kErrGuestsUnavailable);
  // The copied pointers keep the store and client objects alive after the lock is released, even
  // if Close runs meanwhile.
  return readyState{store_, host_, cloud_};
}

std::shared_ptr<guestsport::Directory> Plugin::GuestDirectory() {
  // shared_from_this needs the plugin to be owned by a shared_ptr already. The directory shares
  // that ownership.
  return std::make_shared<directory>(shared_from_this());
}

// Open passes this list to the migration step. A migration that renames a table, column or index
// named here must change the list too.
std::vector<dbmigrate::SchemaRequirement> Plugin::RequiredSchema() {
  auto req = [](std::string table, std::vector<std::string> columns, std::vector<std::string> indexes,
                std::string required_by) {
    dbmigrate::SchemaRequirement r;
    r.Table = std::move(table);
    r.Columns = std::move(columns);
    r.Indexes = std::move(indexes);
    r.RequiredBy = std::move(required_by);
    return r;
  };
  return {
      req("guest_profiles",
          {"id", "revision", "display_name", "display_name_lower", "tombstoned", "pending_sync", "payload_json",
           "updated_at"},
          {"guest_profiles_active"}, "guests plugin replica"),
      req("guest_contact_index", {"profile_id", "kind", "normalized_value"},
          {"guest_contact_index_lookup", "guest_contact_index_profile"}, "guests plugin search"),
      req("guest_sync_state",
          {"id", "mode", "policy_revision", "cursor", "bootstrap_complete", "last_success_at", "last_error_code"}, {},
          "guests plugin change feed cursor"),
      req("guest_intents",
          {"command_id", "kind", "profile_id", "payload_json", "state", "error_code", "attempts", "created_at",
           "updated_at"},
          {"guest_intents_pending"}, "guests plugin offline intents"),
      req("guest_purge_audit", {"id", "reason", "profiles_removed", "policy_revision", "created_at"}, {},
          "guests plugin replica purge audit"),
  };
}

}  // namespace norva::guests
