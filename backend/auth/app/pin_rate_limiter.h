#pragma once
// The PIN rate limiter: in memory only, guarded by its own mutex, never held across a database call.
//
// Two budgets count every wrong PIN. Per client device of a node (key "<node>:<client>"): ten counted
// failures within ten minutes lock the device out for a minute, whatever address it comes from. Per
// peer address (the connection's remote address, never a header a client writes, counted by
// AddressBudgetKey: an IPv6 peer by its /64): the same ten, so inventing client device ids or privacy
// addresses does not buy more tries, and one address locked out leaves every other device and address
// of the node free to log in. The address counts every failure, a longer PIN typed
// on right after a shorter one included, and a successful login does not clear it.
// States whose window has passed and that hold no running lockout are dropped on every call, so the
// maps hold only the states of the current window.
//
// A login takes its place in both budgets (Reserve) before it derives any key, and gives it back with
// its outcome. Only failures count: a place held by a check still running is a failure that may come,
// so while the places held fill what is left of a budget, a further attempt waits for one of them to
// be given back (or for the budget to lock) before any derivation. Guesses sent in parallel therefore
// cannot outrun the count, and right PINs sent together are all checked, a few at a time, none refused.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::auth::app {

// The refusal of a locked-out device or address. Its error text is
// "too many requests: retry after <wait>" (wait in the compact form 1m0s, 40.5s); the error carries the
// wait as an httpx::RetryAfter payload, which the HTTP error mapping turns into "retry_after_seconds".
struct RateLimitedError {
  Duration RetryAfter{};
  Duration RetryAfterDuration() const { return RetryAfter; }
  Error ToError() const;
};

// The wait of a rate-limit refusal, when err is one.
std::optional<RateLimitedError> AsRateLimited(const Error& err);

// The key of the address budget a peer address counts in. An IPv4 address is itself; an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d, a dual-stack listener's IPv4 peer) is its IPv4 address; any other IPv6
// address is its /64 ("2001:db8:1:2::/64"), because a host picks the low 64 bits itself and changes
// them at will (privacy addresses), while the prefix is the network's. Surrounding brackets and a zone
// id ("%eth0") are ignored. A text that is no address is its own key, trimmed; empty stays empty.
std::string AddressBudgetKey(std::string_view peer_address);

// A duration in the compact hours-minutes-seconds notation: "1m0s", "40.5s", "1h2m3s", "250ms", "0s".
std::string CompactDuration(Duration d);

struct PinRateLimiterSettings {
  int maxAttempts = 10;
  Duration attemptWindow = std::chrono::minutes(10);
  Duration lockoutWindow = std::chrono::minutes(1);
};

class PinRateLimiter;

// The place of one admitted PIN check in its device's and address's budgets. Settle it once with Failed or
// Succeeded; one dropped unsettled (the check ended otherwise: a PIN shared by two employees, a store
// error) gives its place back without counting anything. Move-only; the limiter must outlive it.
class PinAttempt {
 public:
  PinAttempt(PinAttempt&& other) noexcept;
  PinAttempt& operator=(PinAttempt&& other) noexcept;
  PinAttempt(const PinAttempt&) = delete;
  PinAttempt& operator=(const PinAttempt&) = delete;
  ~PinAttempt();

  // The PIN matched nobody: counted as RecordFailure counts it; the failure that reaches a budget
  // answers the refusal.
  Status Failed(Time now, std::size_t pin_length);
  // The PIN named one employee: the device's failures are forgotten; the address's budget is kept.
  void Succeeded();

 private:
  friend class PinRateLimiter;
  PinAttempt(PinRateLimiter* limiter, std::string device_key, std::string address_key)
      : limiter_(limiter), device_key_(std::move(device_key)), address_key_(std::move(address_key)) {}

  PinRateLimiter* limiter_;  // null once settled or moved from
  std::string device_key_;
  std::string address_key_;
};

class PinRateLimiter {
 public:
  explicit PinRateLimiter(PinRateLimiterSettings settings = {}) : settings_(settings) {}

  // The key of a request: trimmed node device id, ":", trimmed client device id.
  static std::string Key(std::string_view node_device_id, std::string_view client_device_id);

  // Refuses while the device or the peer address is locked out; of two lockouts, with the wait until
  // both have passed. peer_address is the connection's remote address, counted by AddressBudgetKey;
  // empty where no connection is known, which leaves the device's budget alone.
  Status Allow(std::string_view node_device_id, std::string_view client_device_id, std::string_view peer_address,
               Time now);
  // Allow, and a place in the device's and the address's budget for one check. While the checks already
  // running hold what is left of either budget (at least one place stays open after a lockout has
  // passed, as for a sequential attempt), it waits until a place is given back, and is refused as
  // Allow refuses when their failures lock the budget meanwhile, or with the context's error when the
  // context ends first. A caller inside a transaction (tx::RunnerFromContext) does not wait: it is
  // refused with the lockout window as the wait.
  Result<PinAttempt> Reserve(const Context& ctx, std::string_view node_device_id, std::string_view client_device_id,
                             std::string_view peer_address, Time now);
  // Counts one wrong PIN of pin_length bytes; the failure that reaches a budget answers the refusal.
  Status RecordFailure(std::string_view node_device_id, std::string_view client_device_id,
                       std::string_view peer_address, Time now, std::size_t pin_length);
  // Forgets the device's failures (after a successful login); the address's budget is kept.
  void Reset(std::string_view node_device_id, std::string_view client_device_id);

  // The number of states held (device and address); for tests of the memory bound.
  std::size_t StateCount() const;

 private:
  friend class PinAttempt;

  struct pinAttemptState {
    Time windowStart{};
    int attempts = 0;
    Time lockedUntil{};
    std::size_t lastFailLen = 0;
    Time lastFailAt{};
    int reserved = 0;  // places held by checks still running
  };

  std::optional<Error> refusal(const std::map<std::string, pinAttemptState>& attempts, const std::string& key,
                               Time now) const;
  // The refusal of a locked-out device or address; the longer wait when both are, since the shorter
  // one would send the caller back while the other lockout still runs.
  std::optional<Error> lockedOut(const std::string& device_key, const std::string& address_key, Time now) const;
  // Whether the places held on the key fill what is left of its budget of max failures.
  bool budgetHeld(const std::map<std::string, pinAttemptState>& attempts, const std::string& key, int max,
                  Time now) const;
  // The bodies of RecordFailure and of the three ways to settle an attempt, under the mutex.
  Status countFailure(const std::string& device_key, const std::string& address_key, Time now,
                      std::size_t pin_length);
  void forgetFailures(const std::string& device_key);
  void giveBack(std::map<std::string, pinAttemptState>& attempts, const std::string& key);
  Status failAttempt(const std::string& device_key, const std::string& address_key, Time now,
                     std::size_t pin_length);
  void succeedAttempt(const std::string& device_key, const std::string& address_key);
  void dropAttempt(const std::string& device_key, const std::string& address_key);
  void dropExpired(Time now);
  bool windowOver(const pinAttemptState& state, Time now) const;

  const PinRateLimiterSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable place_freed_;  // a place given back, or a budget locked
  std::map<std::string, pinAttemptState> attempts_;          // per client device of a node
  std::map<std::string, pinAttemptState> address_attempts_;  // per peer address
};

}  // namespace norva::auth::app
