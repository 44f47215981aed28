/*
 * Stores one snapshot of LAN endpoints and replaces it by scanning the network interfaces.
 * Snapshot and Run both go through Refresh, which takes a one-token gate, starts the scan on a
 * detached thread and waits for the outcome or the end of the context. Once that thread has
 * started, it is the one that stores the result and gives the token back, so a caller that stops
 * waiting does not open the gate early. State is held by shared pointers so that it outlives a
 * Resolver dropped during a scan.
 */
#include "backend/pos/mobileaccess/resolver.h"

#include <thread>

#include "common/platform/base/strings.h"
#include "common/platform/base/time.h"

namespace norva::mobileaccess {

namespace resolver_internal {

constexpr Duration kDefaultRefreshInterval = std::chrono::seconds(20);
constexpr Duration kDefaultStaleAfter = std::chrono::seconds(45);
constexpr Duration kDefaultRefreshTimeout = std::chrono::seconds(2);
constexpr Duration kDefaultRefreshRetryDelay = std::chrono::seconds(2);

// A default-constructed Time stands for "never" in ObservedAt, StaleAfter and lastFailure.
bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

std::string AddrText(const IPAddr& ip) { return ip.IsValid() ? ip.String() : ""; }

Snapshot InitialSnapshot() {
  Snapshot snap;
  snap.Status = std::string(kStatusUnavailable);
  snap.Source = std::string(kSourceAutoDetected);
  snap.ReasonCode = "not_refreshed";
  return snap;
}

// Locks the (deferred) lock and waits until the predicate holds or the context ends; true when the
// predicate holds. The lock is held on return either way. The owner keeps the mutex and the condition
// alive for a cancellation callback that may still run after the wait is over.
template <class Pred>
bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::shared_ptr<const void> owner, Pred pred) {
  std::mutex& mu = *lock.mutex();
  // Registered before locking: a context that has already ended calls back at once.
  auto wake = ctx.OnCancel([&mu, &cv, owner] {
    // Taking the mutex before notifying closes the gap between the waiter's Done check and its
    // sleep. Without it a cancellation in that gap would be missed, and a wait without a deadline
    // could sleep on.
    std::lock_guard guard(mu);
    cv.notify_all();
  });
  lock.lock();
  // The predicate is tested before the context, so a result that is already there wins over a
  // context that ended at the same moment.
  while (!pred()) {
    if (ctx.Done()) return false;
    if (auto deadline = ctx.Deadline()) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
  return true;
}

}  // namespace resolver_internal

Config NormalizeConfig(Config config) {
  using namespace resolver_internal;
  config.ListenAddr = std::string(TrimSpace(config.ListenAddr));
  if (config.ListenAddr.empty()) config.ListenAddr = ":8080";
  if (config.RefreshInterval <= Duration::zero()) config.RefreshInterval = kDefaultRefreshInterval;
  if (config.StaleAfter <= Duration::zero()) config.StaleAfter = kDefaultStaleAfter;
  if (config.RefreshTimeout <= Duration::zero()) config.RefreshTimeout = kDefaultRefreshTimeout;
  if (config.RefreshRetryDelay <= Duration::zero()) config.RefreshRetryDelay = kDefaultRefreshRetryDelay;
  return config;
}

Duration ParseConfigDuration(std::string_view text) {
  Result<Duration> parsed = ParseDuration(TrimSpace(text));
  return parsed && *parsed > Duration::zero() ? *parsed : Duration::zero();
}

InterfaceScan SystemInterfaces(const Context& ctx, InterfaceTable& table) {
  if (auto err = ctx.Err()) return {{}, *err};
  Result<std::vector<InterfaceInfo>> listed = table.List();
  if (!listed) return {{}, listed.error()};
  InterfaceScan scan;
  std::vector<Error> errors;
  for (const InterfaceInfo& info : *listed) {
    if (auto err = ctx.Err()) {
      errors.push_back(*err);
      // The context's error is joined to the address errors gathered so far, and the interfaces
      // already read stay in the scan, so a cut-off scan can still yield endpoints.
      scan.error = Join(std::move(errors));
      return scan;
    }
    ObservedInterface iface{info.Index, info.Name, info.Flags, {}};
    Result<std::vector<NetAddr>> addrs = table.Addrs(info);
    if (addrs) {
      iface.Addrs = std::move(*addrs);
    } else {
      errors.push_back(Wrap("interface " + std::to_string(info.Index) + " addresses", addrs.error()));
    }
    // An interface whose address listing failed is still added, with an empty Addrs.
    scan.interfaces.push_back(std::move(iface));
  }
  if (!errors.empty()) scan.error = Join(std::move(errors));
  return scan;
}

// Shared by the Resolver and its scan threads. The constructor sets the providers, config and
// policy, which are then read without a lock; stateMu guards snapshot and lastFailure, gateMu
// guards gateTaken. No path holds both mutexes at once.
struct Resolver::State {
  std::shared_ptr<InterfaceProvider> provider;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<logging::Logger> logger;  // null: the default logger
  Config config;
  ScanPolicy policy;

  mutable std::shared_mutex stateMu;
  mobileaccess::Snapshot snapshot = resolver_internal::InitialSnapshot();
  // Time of the latest scan that reported an error, partial ones included; zero once a scan ends
  // without one.
  Time lastFailure{};

  // The refresh gate: room for one token; whoever put it in may scan.
  std::mutex gateMu;
  std::condition_variable gateCv;
  // A flag rather than a held mutex, because the token is taken on the caller's thread and usually
  // returned on the scan thread, while a std::mutex must be unlocked by the thread that locked it.
  bool gateTaken = false;

  std::shared_ptr<logging::Logger> Logger() const { return logger ? logger : logging::Default(); }

  mobileaccess::Snapshot CurrentSnapshot() const {
    std::shared_lock lock(stateMu);
    return snapshot;  // the copy owns its lists
  }

  // True when nothing was ever observed, or when the snapshot is stale and no failure is too
  // recent. With a 5 s retry delay and a failure at 47 s, a stale snapshot is left alone at 48 s
  // and rescanned from 52 s on.
  bool NeedsRefresh(Time now) const {
    std::shared_lock lock(stateMu);
    if (resolver_internal::IsZero(snapshot.ObservedAt) || resolver_internal::IsZero(snapshot.StaleAfter)) return true;
    if (now < snapshot.StaleAfter) return false;
    if (resolver_internal::IsZero(lastFailure)) return true;
    return !(now < lastFailure + config.RefreshRetryDelay);
  }

  bool AcquireRefresh(const Context& ctx, std::shared_ptr<const void> self) {
    std::unique_lock lock(gateMu, std::defer_lock);
    // The owner pointer keeps this State, and so gateMu and gateCv, alive for a cancellation
    // callback that runs late.
    if (!resolver_internal::WaitUntil(ctx, lock, gateCv, std::move(self), [&] { return !gateTaken; })) return false;
    gateTaken = true;
    return true;
  }

  void ReleaseRefresh() {
    std::lock_guard lock(gateMu);
    gateTaken = false;
    gateCv.notify_all();
  }

  void LogScanError(const Context& ctx, const Error& err, bool partial) const {
    const std::string reason = partial ? "interface_scan_partial" : "interface_scan_failed";
    Logger()->Log(ctx, logging::kLevelWarn, "LAN interface scan failed",
                  {{"operation", "mobile_access.address_refresh"},
                   {"action", "interfaces.scan"},
                   {"result", partial ? "partial" : "failed"},
                   {"error_code", ToUpperASCII(reason)},
                   {"reason_code", reason},
                   {"error", err.message()}});
  }

  void LogChanges(const Context& ctx, const mobileaccess::Snapshot& previous, const mobileaccess::Snapshot& next) const {
    using resolver_internal::AddrText;
    // Returns null for an ID that is not in the list, which also covers a snapshot without a
    // recommendation.
    auto find = [](const mobileaccess::Snapshot& snap, const std::string& id) -> const LANEndpoint* {
      for (const LANEndpoint& e : snap.Endpoints) {
        if (e.ID == id) return &e;
      }
      return nullptr;
    };
    auto log = [&](std::string_view message, std::string_view action, std::string old_ip, std::string new_ip,
                   std::string iface, std::string reason) {
      Logger()->Log(ctx, logging::kLevelInfo, message,
                    {{"operation", "mobile_access.address_refresh"},
                     {"action", std::string(action)},
                     {"result", "success"},
                     {"old_ip", std::move(old_ip)},
                     {"new_ip", std::move(new_ip)},
                     {"interface", std::move(iface)},
                     {"reason_code", std::move(reason)}});
    };
    for (const LANEndpoint& e : next.Endpoints) {
      const LANEndpoint* before = find(previous, e.ID);
      // Only these fields count as a change; new observation times alone log nothing.
      if (before != nullptr && before->IP == e.IP && before->BaseURL == e.BaseURL && before->CIDR == e.CIDR &&
          before->Subnet == e.Subnet && before->ReasonCode == e.ReasonCode && before->score == e.score) {
        continue;
      }
      std::string reason = before == nullptr ? "endpoint_added" : before->IP == e.IP ? "endpoint_updated" : "dhcp_address_changed";
      log("LAN endpoint changed", "endpoint.change", before ? AddrText(before->IP) : "", AddrText(e.IP), e.InterfaceName,
          reason);
    }
    for (const LANEndpoint& e : previous.Endpoints) {
      if (find(next, e.ID) == nullptr) {
        log("LAN endpoint changed", "endpoint.change", AddrText(e.IP), "", e.InterfaceName, "endpoint_removed");
      }
    }
    // Compared by ID, so an endpoint that keeps its ID while its address moves is logged above but
    // not here. Each ID is looked up in its own snapshot, since the endpoint may be absent from
    // the other.
    if (previous.RecommendedEndpointID != next.RecommendedEndpointID) {
      const LANEndpoint* old_rec = find(previous, previous.RecommendedEndpointID);
      const LANEndpoint* new_rec = find(next, next.RecommendedEndpointID);
      log("recommended LAN endpoint changed", "recommendation.change", old_rec ? AddrText(old_rec->IP) : "",
          new_rec ? AddrText(new_rec->IP) : "", new_rec ? new_rec->InterfaceName : "", next.ReasonCode);
    }
  }

  // Call only while holding the refresh token: previous is read and snapshot written under
  // separate locks, and the token is what keeps another scan from storing in between.
  mobileaccess::Snapshot ScanAndStore(const Context& ctx) {
    // Read before the scan, so the time a slow scan takes counts towards the snapshot's age.
    const Time now = clock->Now();
    InterfaceScan scan = provider->Interfaces(ctx);
    mobileaccess::Snapshot next = BuildSnapshot(now, scan.interfaces, scan.error, policy);
    mobileaccess::Snapshot previous = CurrentSnapshot();
    // Only a failed scan without endpoints is discarded, and only if there are older endpoints to
    // keep. A partial scan that found some is stored, and so is a failure when the stored snapshot
    // has none.
    if (scan.error && next.Endpoints.empty() && !previous.Endpoints.empty()) {
      // Devices keep the last known addresses until they turn stale.
      {
        std::unique_lock lock(stateMu);
        // The stored snapshot keeps its old times and goes on ageing; this mark only spaces out
        // the retries.
        lastFailure = now;
      }
      LogScanError(ctx, *scan.error, false);
      return previous;
    }
    {
      std::unique_lock lock(stateMu);
      snapshot = next;
      lastFailure = scan.error ? now : Time{};
    }
    // Logged after stateMu is released, so a slow log writer does not hold up readers of the
    // snapshot.
    LogChanges(ctx, previous, next);
    if (scan.error) LogScanError(ctx, *scan.error, !next.Endpoints.empty());
    return next;
  }
};

Resolver::Resolver(Config config, std::shared_ptr<logging::Logger> logger, std::shared_ptr<InterfaceProvider> provider,
                   std::shared_ptr<clock::Clock> clock)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  // Normalised first, because the policy below is built from the normalised values.
  s.config = NormalizeConfig(std::move(config));
  s.logger = std::move(logger);
  s.provider = provider ? std::move(provider) : std::make_shared<SystemInterfaceProvider>();
  s.clock = clock ? std::move(clock) : std::make_shared<clock::SystemClock>();
  s.policy.StaleAfter = s.config.StaleAfter;
  s.policy.listener = ParseListener(s.config.ListenAddr);
  s.policy.override = ParseDeploymentOverride(s.config.DeploymentOverride);
  // A blank override means none was configured; only a text that is present but does not parse is
  // rejected. Logged here, it appears once per resolver and not at each scan.
  if (!s.policy.override && !TrimSpace(s.config.DeploymentOverride).empty()) {
    s.policy.overrideInvalid = true;
    s.Logger()->Log(Context::Background(), logging::kLevelWarn, "deployment mobile access override rejected",
                    {{"operation", "mobile_access.override"},
                     {"action", "override.validate"},
                     {"result", "rejected"},
                     {"error_code", ToUpperASCII("deployment_override_invalid")},
                     {"reason_code", "deployment_override_invalid"}});
  }
}

const Config& Resolver::config() const { return state_->config; }

mobileaccess::Snapshot Resolver::CurrentSnapshot() const { return state_->CurrentSnapshot(); }

mobileaccess::Snapshot Resolver::Refresh(const Context& ctx, bool only_if_needed) {
  std::shared_ptr<State> s = state_;
  if (!s->AcquireRefresh(ctx, s)) return s->CurrentSnapshot();
  // Checked again behind the gate: while this caller waited, the previous holder may have stored a
  // fresh snapshot, or the context may have ended. No scan thread exists on this path, so the
  // token is returned here.
  if (ctx.Done() || (only_if_needed && !s->NeedsRefresh(s->clock->Now()))) {
    s->ReleaseRefresh();
    return s->CurrentSnapshot();
  }
  // The scan runs as a task of its own, so a caller whose time runs out leaves it to finish alone.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<mobileaccess::Snapshot> snapshot;
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    // The captures are copies because the thread can outlive this call. The scan still sees the
    // caller's context, so SystemInterfaces stops before the next interface once that has ended.
    std::thread([s, ctx, outcome] {
      mobileaccess::Snapshot result = s->ScanAndStore(ctx);
      {
        std::lock_guard lock(outcome->mu);
        outcome->snapshot = std::move(result);
        outcome->cv.notify_all();
      }
      // Comes last: ScanAndStore has stored its result by now, so a caller let through with
      // only_if_needed sees it and need not scan again.
      s->ReleaseRefresh();
    }).detach();
  } catch (const std::system_error&) {
    s->ReleaseRefresh();  // no thread to scan on now: the stored snapshot stands
    return s->CurrentSnapshot();
  }
  std::unique_lock lock(outcome->mu, std::defer_lock);
  if (resolver_internal::WaitUntil(ctx, lock, outcome->cv, outcome, [&] { return outcome->snapshot.has_value(); })) {
    return *outcome->snapshot;
  }
  // WaitUntil returns with the lock held even when it gives up; the scan thread needs it to
  // publish its outcome.
  lock.unlock();
  return s->CurrentSnapshot();
}

mobileaccess::Snapshot Resolver::Snapshot(const Context& ctx, const IPAddr& local_addr) {
  auto [bounded, cancel] = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(state_->config.RefreshTimeout));
  // This first check keeps requests away from the gate while the snapshot is fresh. The time-out
  // covers the wait for the gate and the scan together.
  if (state_->NeedsRefresh(state_->clock->Now())) (void)Refresh(bounded, true);
  cancel();
  // Ranks a copy, so a choice made for one request's local address is not stored for others.
  return Recommend(state_->CurrentSnapshot(), local_addr);
}

// The first scan comes one interval after the start, so the caller does any initial refresh
// itself.
void Resolver::Run(const Context& ctx) {
  using SteadyClock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<SteadyClock::duration>(state_->config.RefreshInterval);
  // A configured interval of centuries holds at the clock's end rather than wrapping into the past.
  auto next = AddSaturating(SteadyClock::now(), period);
  while (true) {
    auto now = SteadyClock::now();
    if (ctx.WaitFor(next > now ? next - now : SteadyClock::duration::zero())) return;
    auto [tick_ctx, cancel] =
        ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(state_->config.RefreshTimeout));
    (void)Refresh(tick_ctx, false);
    cancel();
    now = SteadyClock::now();
    // Ticks missed during a long refresh are skipped, not made up. With a 20 s interval, a tick
    // due at 20 s that ends at 65 s moves next through 40 and 60 to 80 s. The loop advances
    // because NormalizeConfig keeps the interval above zero.
    do {
      next = AddSaturating(next, period);
    } while (next <= now);
  }
}

std::shared_ptr<Resolver> NewResolver(Config config, std::shared_ptr<logging::Logger> logger,
                                      std::shared_ptr<InterfaceProvider> provider, std::shared_ptr<clock::Clock> clock) {
  return std::make_shared<Resolver>(std::move(config), std::move(logger), std::move(provider), std::move(clock));
}

}  // namespace norva::mobileaccess
