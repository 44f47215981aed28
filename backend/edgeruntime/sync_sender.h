#pragma once
// The runtime's side of the cloud sync sender: the values its task shares with the HTTP handlers (the
// cloud connection state and the cloud's application version), its settings from the configuration,
// the update-signal file, and the start of the sender at most once per process: at start-up when a
// cloud URL is configured, or later from the pairing hook.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/delivery/app/channel.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/sync_diagnostic_repository.h"
#include "backend/exchange/coordinator/coordinator.h"
#include "backend/exchange/outbound/worker.h"
#include "backend/plugins/host/host.h"
#include "backend/pos/api/handler.h"
#include "common/platform/base/result.h"
#include "common/platform/config/config.h"

namespace norva::telemetry {
class Runtime;
}  // namespace norva::telemetry

namespace norva::edgeruntime {

// Written by the sender's task, read by request tasks; each value is replaced whole.
class syncHolders {
 public:
  void setConnection(std::string state, Time observed_at);
  // "unknown" and no time until the sender reported.
  posapi::CloudConnectionState connection() const;
  void setCloudVersion(std::string version);
  std::string cloudVersion() const;
  void setDeliveryChannel(exchange::DeliveryChannelStatus status);
  // Absent until the sender ran a delivery exchange.
  std::optional<exchange::DeliveryChannelStatus> deliveryChannel() const;

 private:
  mutable std::mutex mu_;
  std::optional<posapi::CloudConnectionState> connection_;
  std::optional<exchange::DeliveryChannelStatus> delivery_channel_;
  std::string cloud_version_;
};

// Writes a received update command id (a lower-case UUIDv7) into the file at the absolute path,
// atomically through a temporary file beside it; a file that already holds the id is left alone.
Status persistUpdateSignal(std::string_view path, std::string_view command_id);

// The sender's settings from the "POS_SYNC_SENDER_" keys; the version sent is the module version.
exchange::outbound::Config syncSenderConfig(const config::Source& cfg, std::string_view module_version);

// What the runtime gives every sync sender it starts for its delivery stage: the inbox as the fence
// barrier and assignment discovery, the diagnostics store, and the channel. Without an inbox the
// sender runs no delivery stage.
struct deliveryPorts {
  std::shared_ptr<delivery::store::InboxRepository> inbox;
  std::shared_ptr<delivery::store::SyncDiagnosticRepository> diagnostics;
  std::shared_ptr<delivery::app::Channel> channel;

  void fill(exchange::outbound::Config& config) const;
};

struct syncSenderSetup {
  config::Source cfg;
  std::string moduleVersion;
  std::shared_ptr<exchange::coordinator::Coordinator> coordinator;
  std::shared_ptr<syncHolders> holders;
  telemetry::Runtime* metrics = nullptr;
  pluginhost::SpawnFunc spawn;  // starts a named component in the worker group
  bool proxyFromEnvironment = false;
  bool allowInsecureHTTP = false;  // POS_CLOUD_ALLOW_INSECURE_HTTP, a development setting
  deliveryPorts delivery;          // the delivery ports of every sender started
};

class syncSenderStarter {
 public:
  // enabled: the sync-sender-enabled flag, read at each start.
  syncSenderStarter(syncSenderSetup setup, std::function<bool()> enabled);

  // Starts the sender for the cloud URL unless one already started (it keeps its first URL until the
  // process restarts), the URL does not normalise to a base or the flag is off. True when this call
  // started it.
  bool start(std::string_view cloud_url);

 private:
  syncSenderSetup setup_;
  std::function<bool()> enabled_;
  std::atomic<bool> started_{false};
};

}  // namespace norva::edgeruntime
