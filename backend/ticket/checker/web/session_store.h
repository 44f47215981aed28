#pragma once
// The signed-in browsers of the checker pages, kept in memory only: a restart of the back-end signs
// every browser out. One mutex guards the map and is held only for a lookup, a store or a removal.
//
// An entry lives until its expiry (8 hours after the login) and no longer than its idle time after
// its last use, and the store holds a bounded number of entries: a new login beyond the bound pushes
// out the entry unused the longest. Logins of browsers that never come back therefore cannot grow the
// store, however many there are.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/platform/base/time.h"

namespace norva::checker::web {

// One signed-in browser.
struct webSession {
  std::string Token;         // the session cookie's value and the key of the store
  std::string POSSessionID;  // the auth session of the PIN login
  std::string NodeDeviceID;
  std::string ClientDeviceID;
  std::string RestaurantID;
  std::string ActorEmployeeID;
  std::string CSRF;  // the form token of this session
  Time ExpiresAt{};
  Time LastSeenAt{};  // the login, then every lookup that found the entry; set by the store
};

struct SessionStoreLimits {
  // An entry not looked up for longer than this is gone.
  Duration IdleTimeout = std::chrono::minutes(30);
  // The most entries held at once.
  std::size_t MaxEntries = 1024;
};

class sessionStore {
 public:
  explicit sessionStore(SessionStoreLimits limits = {}) : limits_(limits) {}

  // The entry of the token. An empty token finds nothing; an entry whose expiry lies before now, or
  // whose last use lies more than the idle time before now, is removed and reported missing. A found
  // entry counts as used now.
  std::optional<webSession> Lookup(std::string_view token, Time now);
  // Stores the entry again under its token while it is still there (a lookup's refreshed copy); the
  // last store wins. An entry removed meanwhile (a lock in another request) stays removed.
  void Store(const webSession& entry);
  // Stores the entry of a new login, used now. Entries expired or idle past their time are removed
  // first; when the store is still full, the entry unused the longest goes to make room.
  void StoreLogin(webSession entry, Time now);
  void Remove(std::string_view token);
  std::size_t Size() const;
  // How long an entry lasts unused.
  Duration IdleTimeout() const { return limits_.IdleTimeout; }

 private:
  bool gone(const webSession& entry, Time now) const;

  const SessionStoreLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, webSession> entries_;
};

}  // namespace norva::checker::web
