/*
 * Builds and launches the worker that exchanges data with the cloud, and keeps what that worker
 * reports where other threads can read it. A start checks the URL and the flag, claims the single
 * start, then assembles settings, HTTP client, callbacks and delivery ports before handing the
 * worker to the spawn function. The callbacks write into the mutex-guarded holders, which readers
 * copy from under the same lock. Update commands take another path: the client's callback writes
 * their id to a signal file.
 */
#include "backend/edgeruntime/sync_sender.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/edgeruntime/settings.h"
#include "backend/edgeruntime/worker_group.h"
#include "backend/exchange/httpclient/client.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"
#include "common/platform/releasecompat/releasecompat.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

namespace sync_sender {

using namespace std::chrono_literals;

void Log(logging::Level level, std::string_view text, std::vector<logging::Attr> attrs) {
  logging::Default()->Log(Context::Background(), level, std::string(kDeliverable) + " " + std::string(text),
                          std::move(attrs));
}

// A value outside the range of int gives the fallback instead of being truncated: a batch size of
// 3000000000 is read as 25.
int IntSetting(const config::Source& cfg, std::string_view key, int fallback) {
  const std::int64_t v = cfg.Int(key, fallback);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(v);
}

}  // namespace sync_sender

void syncHolders::setConnection(std::string state, Time observed_at) {
  std::lock_guard lock(mu_);
  connection_ = posapi::CloudConnectionState{std::move(state), observed_at};
}

posapi::CloudConnectionState syncHolders::connection() const {
  std::lock_guard lock(mu_);
  return connection_.value_or(posapi::CloudConnectionState{});
}

void syncHolders::setCloudVersion(std::string version) {
  std::lock_guard lock(mu_);
  cloud_version_ = std::move(version);
}

std::string syncHolders::cloudVersion() const {
  std::lock_guard lock(mu_);
  return cloud_version_;
}

// Works in two steps. Without an inbox the config is left untouched, even if a channel is set;
// with an inbox but no channel, the barrier, discovery and diagnostics are set and the four
// exchange ports stay as they were.
void deliveryPorts::fill(exchange::outbound::Config& config) const {
  if (!inbox) return;
  config.FenceBarrier = inbox;
  config.AssignmentDiscovery = inbox;
  config.DeliverySyncDiagnostics = diagnostics;
  if (!channel) return;
  config.DeliveryExchange = channel;
  config.DeliveryAmendment = channel;
  config.DeliveryPaymentFacts = channel;
  config.DeliveryFulfillmentFacts = channel;
}

void syncHolders::setDeliveryChannel(exchange::DeliveryChannelStatus status) {
  std::lock_guard lock(mu_);
  delivery_channel_ = std::move(status);
}

std::optional<exchange::DeliveryChannelStatus> syncHolders::deliveryChannel() const {
  std::lock_guard lock(mu_);
  return delivery_channel_;
}

Status persistUpdateSignal(std::string_view path, std::string_view command_id) {
  namespace fs = std::filesystem;
  // Both checks run before the file system is touched, so a refused id or path leaves no directory
  // or file behind.
  if (!releasecompat::IsLowerUUIDv7(command_id)) return Fail(Error::New("update command id is not a UUIDv7"));
  const fs::path target{std::string(path)};
  if (path.empty() || !target.is_absolute()) return Fail(Error::New("POS_UPDATE_SIGNAL_FILE must be an absolute path"));
  {
    std::ifstream current(target, std::ios::binary);
    std::string held((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
    // The comparison is byte for byte, so an id followed by a newline counts as different and is
    // rewritten. A file that cannot be opened leaves the stream failed and falls through to the
    // write.
    if (current && held == command_id) return Ok();
  }
  std::error_code ec;
  // The error code is not examined here: if the directory is still missing, creating the temporary
  // file in it fails below and reports the error.
  fs::create_directories(target.parent_path(), ec);
  // Each writer has a file of its own, made durable before it replaces the signal in one rename: a
  // reader never sees part of an id, and concurrent writers never mix theirs (the last rename wins).
  std::string temporary = (target.parent_path() / "update-signal-XXXXXX.tmp").string();
  // The 4 is the length of the ".tmp" suffix. mkstemps replaces the six X characters in place, so
  // the string then holds the real name that rename and unlink need. Being in the target's
  // directory keeps the rename within one file system.
  const int fd = ::mkstemps(temporary.data(), 4);
  if (fd < 0) return Fail(Errorf("create update signal in {}", target.parent_path().string()));
  std::size_t written = 0;
  bool ok = true;
  // write may accept fewer bytes than asked, so the loop continues from the count so far: if 20 of
  // the 36 bytes went out, the next call offers the last 16. A result of zero or less ends it as a
  // failure.
  while (ok && written < command_id.size()) {
    const ssize_t n = ::write(fd, command_id.data() + written, command_id.size() - written);
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when the write or
  // the sync failed.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return Fail(Errorf("write update signal {}", target.string()));
  }
  return Ok();
}

exchange::outbound::Config syncSenderConfig(const config::Source& cfg, std::string_view module_version) {
  using namespace std::chrono_literals;
  exchange::outbound::Config c;
  c.WorkerID = cfg.Get("POS_SYNC_SENDER_ID", "pos-sync-sender-main");
  c.BatchSize = sync_sender::IntSetting(cfg, "POS_SYNC_SENDER_BATCH_SIZE", 25);
  c.PollInterval = envDuration(cfg.Get("POS_SYNC_SENDER_POLL_INTERVAL", ""), 30s);
  c.PollJitter = envDuration(cfg.Get("POS_SYNC_SENDER_POLL_JITTER", ""), 3s);
  c.MaxBackoff = envDuration(cfg.Get("POS_SYNC_SENDER_MAX_BACKOFF", ""), 5min);
  c.CloudPullInterval = envDuration(cfg.Get("POS_SYNC_SENDER_CLOUD_PULL_INTERVAL", ""), 30s);
  c.ReclaimAfter = envDuration(cfg.Get("POS_SYNC_SENDER_RECLAIM_AFTER", ""), 5min);
  c.SendTimeout = envDuration(cfg.Get("POS_SYNC_SENDER_SEND_TIMEOUT", ""), 10s);
  c.EmergencyPendingThreshold = sync_sender::IntSetting(cfg, "POS_SYNC_SENDER_EMERGENCY_PENDING_THRESHOLD", 100);
  c.CloudPackageBurstThreshold = sync_sender::IntSetting(cfg, "POS_SYNC_SENDER_CLOUD_PACKAGE_BURST_THRESHOLD", 2);
  c.AppVersion = std::string(module_version);
  return c;
}

syncSenderStarter::syncSenderStarter(syncSenderSetup setup, std::function<bool()> enabled)
    : setup_(std::move(setup)), enabled_(std::move(enabled)) {}

bool syncSenderStarter::start(std::string_view cloud_url) {
  auto base = endpoint::NormalizeHTTPBase(cloud_url);
  // These checks precede the claim below, so a call refused for its URL or the flag does not use
  // up the single start, and a later call can still succeed.
  if (!base || base->empty() || !enabled_()) return false;
  bool expected = false;
  // Of several concurrent calls exactly one changes false to true and goes on. The flag is not
  // reset afterwards, so later calls return false.
  if (!started_.compare_exchange_strong(expected, true)) return false;

  exchange::outbound::Config config = syncSenderConfig(setup_.cfg, setup_.moduleVersion);
  auto http = std::make_shared<exchange::httpcall::Client>(
      exchange::httpcall::Options{.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.SendTimeout),
                                  .Transport = httpx::NewOutboundTransport(setup_.proxyFromEnvironment),
                                  .AllowInsecureHTTP = setup_.allowInsecureHTTP});
  const config::Source cfg = setup_.cfg;
  auto client = exchange::httpclient::NewClient(
      syncEndpoint(*base),
      {exchange::httpclient::WithUpdateSignal([cfg](std::string_view command_id) {
         // The file is looked up at each signal.
         const std::string path(TrimSpace(cfg.Get("POS_UPDATE_SIGNAL_FILE", "")));
         // A signal that cannot be written is dropped silently: the next exchange answer brings it again.
         (void)persistUpdateSignal(path, command_id);
       }),
       exchange::httpclient::WithHTTPClient(http)});

  // Copied into locals so that the callbacks capture the values themselves and not this object;
  // the shared pointer keeps the holders alive as long as a callback does.
  auto holders = setup_.holders;
  telemetry::Runtime* metrics = setup_.metrics;
  config.OnCloudConnection = [holders](bool connected, Time at) {
    holders->setConnection(connected ? "online" : "offline", at);
  };
  config.OnUpdateRequired = [holders](Time at) { holders->setConnection("update_required", at); };
  config.OnCloudAppVersion = [holders](std::string_view version) { holders->setCloudVersion(std::string(version)); };
  config.OnDeliveryChannel = [holders](const exchange::DeliveryChannelStatus& status) {
    holders->setDeliveryChannel(status);
  };
  config.OnIterationResult = [metrics](const std::optional<Error>& err) {
    if (metrics == nullptr) return;
    // A cancelled iteration counts as healthy, so an ordinary shutdown does not show the component
    // as degraded.
    const bool healthy = !err || Is(*err, kErrCanceled);
    metrics->SetWorkerState(Context::Background(), exchange::outbound::kComponentName,
                            healthy ? kComponentHealthy : kComponentDegraded);
  };
  // Has to run before the config is moved into the worker on the next line.
  setup_.delivery.fill(config);
  auto worker = exchange::outbound::NewWorker(setup_.coordinator, client, logging::Default(), std::move(config));
  // The lambda holds a shared pointer to the worker, which keeps it alive after this function
  // returns.
  setup_.spawn(exchange::outbound::kComponentName, [worker](const Context& ctx) { worker->Run(ctx); });
  return true;
}

}  // namespace norva::edgeruntime
