#pragma once
// The guests plugin: a replica of the cloud's guest profiles in its own file "guests.db" in the host's
// data folder, the guest directory over it, and the background loop that pushes local edits to the
// cloud, reads the cloud's change feed and empties the replica when the cloud's storage policy
// forbids keeping guest data on the node.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/plugins/edgeplugin/plugin.h"
#include "backend/plugins/guests/cloud_client.h"
#include "backend/plugins/guests/store.h"
#include "backend/plugins/guestsport/guestsport.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/schema.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::guests {

inline constexpr std::string_view kPluginName = "guests";
inline constexpr std::string_view kStorageID = "edge-guests";
inline constexpr std::string_view kDatabaseFile = "guests.db";

// Per-cycle batch limits of the loop.
inline constexpr int kIntentBatch = 50;
inline constexpr int kRefreshBatch = 50;
inline constexpr int kMaxPagesPerCycle = 50;

struct Options {
  Duration SyncInterval = std::chrono::seconds(30);  // the pause between sync cycles
  int PageSize = 200;                                // the change feed's page size
};

// The pause between cycles. Arming again replaces the previous arming; ring may be called from any
// thread, at most once per arming. Without one the loop waits on the steady clock.
class syncTimer {
 public:
  virtual ~syncTimer() = default;
  virtual void arm(Duration interval, std::function<void()> ring) = 0;
};

// The wake channel: room for one signal; a signal already waiting is enough.
class wakeChannel {
 public:
  // Puts a signal in without waiting.
  void signal();
  // Waits for a signal (taken), the timer's ring, or the end of the context; false when the context
  // ended. The deadline bounds the wait when set.
  bool wait(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the current wait as the timer.
  void ring();
  // Forgets an earlier ring (before the timer is armed again).
  void disarm();
  bool pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;
  bool rang_ = false;
};

class Plugin final : public edgeplugin::Plugin,
                     public guestsport::Provider,
                     public std::enable_shared_from_this<Plugin> {
 public:
  explicit Plugin(Options opts = {}, std::shared_ptr<syncTimer> timer = nullptr)
      : opts_(opts), timer_(std::move(timer)) {}

  std::string Name() const override { return std::string(kPluginName); }
  Status Open(const Context& ctx, const edgeplugin::Host& host) override;
  Status Close() override;
  void Run(const Context& ctx) override;
  std::shared_ptr<guestsport::Directory> GuestDirectory() override;

  // What every directory call and every loop step starts with.
  struct readyState {
    std::shared_ptr<guests::store> store;
    edgeplugin::Host host;
    std::shared_ptr<cloudClient> cloud;
  };
  Result<readyState> ready() const;
  // Wakes the loop without waiting.
  void signal() { wake_.signal(); }
  wakeChannel& wake() { return wake_; }

  // The loop's steps (one cycle and its parts), run by Run; tests drive them directly.
  void syncOnce(const Context& ctx);
  Status pushIntents(const Context& ctx);
  Status refreshRejectedIntents(const Context& ctx);
  Status refreshFromCloud(const Context& ctx, std::string_view profile_id);
  Status pullChanges(const Context& ctx);
  Status purgeIfDelivered(const Context& ctx, std::int64_t policy_revision);

  // The five tables and what each must hold.
  static std::vector<dbmigrate::SchemaRequirement> RequiredSchema();

 private:
  void record(const Context& ctx, const readyState& r, std::string_view code);

  Options opts_;
  std::shared_ptr<syncTimer> timer_;
  mutable std::shared_mutex mu_;
  edgeplugin::Host host_;
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<guests::store> store_;
  std::shared_ptr<cloudClient> cloud_;
  wakeChannel wake_;
};

// The result code of a failed cycle.
std::string syncErrorCode(const Error& err);

}  // namespace norva::guests
