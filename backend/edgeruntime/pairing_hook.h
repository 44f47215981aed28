#pragma once
// The runtime-configuration persister the provisioning service calls with the node's cloud URL when an
// assignment from the cloud completes (and, at start-up, for a paired node whose configuration has no
// URL): it saves the URL and the sync-sender flag into the configuration file that was loaded at start,
// so the next start syncs with that cloud, turns the sync-sender flag on and hands the URL to the
// dynamic start function when one is installed.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::edgeruntime {

// Starts the sync sender with a cloud URL without a restart.
using DynamicStartFunc = std::function<Status(const Context&, std::string_view cloud_url)>;

class PairingHook {
 public:
  // config_path: the configuration file loaded at start, empty when none was loaded (the save is then
  // skipped). sync_sender_enabled: the flag's value at start ("POS_SYNC_SENDER_ENABLED").
  PairingHook(std::string config_path, bool sync_sender_enabled);

  // Saves "POS_CLOUD_SYNC_URL" (the URL as given) and "POS_SYNC_SENDER_ENABLED" = true; a failed save
  // is returned and changes nothing else. Then sets the flag and calls the dynamic start function, if
  // any, returning its result.
  Status Persist(const Context& ctx, std::string_view cloud_url);

  bool SyncSenderEnabled() const { return sync_sender_enabled_.load(); }
  // Installed once the runtime can start the sync sender; until then a pairing only saves and flags.
  void SetDynamicStart(DynamicStartFunc start);

 private:
  const std::string config_path_;
  std::atomic<bool> sync_sender_enabled_;
  // Serialises the saves of overlapping pairings (the file write is a read-merge-write) and guards
  // the slot.
  std::mutex mu_;
  DynamicStartFunc dynamic_start_;
};

}  // namespace norva::edgeruntime
