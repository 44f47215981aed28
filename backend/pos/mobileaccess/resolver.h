#pragma once
// The long-lived holder of this node's mobile-access snapshot: it rescans the network interfaces in
// the background and on demand, never runs two scans at once, never keeps a caller waiting longer
// than its time-out, keeps the last good endpoints when a scan fails completely, and logs every
// change of endpoints and of the recommendation.
//
// Start-up (the runtime):
//   auto resolver = mobileaccess::NewResolver(config, logger, nullptr, clock);
//   auto [ctx, cancel] = Context::Background().WithTimeout(resolver->config().RefreshTimeout);
//   if (resolver->Refresh(ctx, false).Status == "unavailable") { /* warn */ }
//   workers.Go([resolver, worker_ctx] { resolver->Run(worker_ctx); });

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/platform/clock/clock.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/mobileaccess/lan.h"
#include "common/platform/base/context.h"

namespace norva::mobileaccess {

struct Config {
  std::string ListenAddr;          // "POS_HTTP_ADDR"
  std::string DeploymentOverride;  // "POS_ADVERTISED_URL"
  Duration RefreshInterval{};      // "POS_LAN_ADDRESS_REFRESH_INTERVAL", 20 s
  Duration StaleAfter{};           // "POS_LAN_ADDRESS_STALE_AFTER", 45 s
  Duration RefreshTimeout{};       // "POS_LAN_ADDRESS_REFRESH_TIMEOUT", 2 s
  Duration RefreshRetryDelay{};    // "POS_LAN_ADDRESS_REFRESH_RETRY_DELAY", 2 s
};

// An empty listen address becomes ":8080"; every duration not above zero takes its default.
Config NormalizeConfig(Config config);
// A configured duration text: its value when it parses and is above zero, else the fallback (which
// normalisation then turns into the default).
Duration ParseConfigDuration(std::string_view text);

// The interfaces a scan sees: possibly a partial list together with an error.
struct InterfaceScan {
  std::vector<ObservedInterface> interfaces;
  std::optional<Error> error;
};

class InterfaceProvider {
 public:
  virtual ~InterfaceProvider() = default;
  virtual InterfaceScan Interfaces(const Context& ctx) = 0;
};

// The operating system's table of interfaces, the seam under SystemInterfaceProvider.
struct InterfaceInfo {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;
};
class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  virtual Result<std::vector<InterfaceInfo>> List() = 0;
  virtual Result<std::vector<NetAddr>> Addrs(const InterfaceInfo& iface) = 0;
};
// The table of this machine (getifaddrs).
std::shared_ptr<InterfaceTable> OSInterfaceTable();
// Every interface with its addresses, in the table's order; an address listing that fails leaves its
// interface without addresses and joins "interface <index> addresses: <error>" to the scan's error;
// an ended context stops before the next interface.
InterfaceScan SystemInterfaces(const Context& ctx, InterfaceTable& table);

class SystemInterfaceProvider final : public InterfaceProvider {
 public:
  explicit SystemInterfaceProvider(std::shared_ptr<InterfaceTable> table = OSInterfaceTable()) : table_(std::move(table)) {}
  InterfaceScan Interfaces(const Context& ctx) override { return SystemInterfaces(ctx, *table_); }

 private:
  std::shared_ptr<InterfaceTable> table_;
};

class Resolver {
 public:
  // Use NewResolver.
  Resolver(Config config, std::shared_ptr<logging::Logger> logger, std::shared_ptr<InterfaceProvider> provider,
           std::shared_ptr<clock::Clock> clock);

  // The snapshot ranked for a request that arrived on local_addr (unset: unknown). Scans first when
  // the stored snapshot needs it, waiting at most RefreshTimeout.
  mobileaccess::Snapshot Snapshot(const Context& ctx, const IPAddr& local_addr);
  // One refresh attempt: waits for the right to scan (bounded by ctx); with only_if_needed, scans only
  // when the stored snapshot needs it. Returns the new snapshot, or the stored one when ctx ended
  // first (the scan then goes on alone and stores its result later).
  mobileaccess::Snapshot Refresh(const Context& ctx, bool only_if_needed);
  // Rescans every RefreshInterval until ctx ends.
  void Run(const Context& ctx);

  const Config& config() const;
  // A copy of the stored snapshot.
  mobileaccess::Snapshot CurrentSnapshot() const;

  struct State;  // opaque outside resolver.cpp

 private:
  std::shared_ptr<State> state_;
};

// Never fails. A null logger is the process-wide default logger at each write, a null provider the
// system's interfaces, a null clock the system clock.
std::shared_ptr<Resolver> NewResolver(Config config, std::shared_ptr<logging::Logger> logger,
                                      std::shared_ptr<InterfaceProvider> provider, std::shared_ptr<clock::Clock> clock);

}  // namespace norva::mobileaccess
