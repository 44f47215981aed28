#pragma once
// The signed-in browsers of the checker pages, kept in memory only: a restart of the back-end signs
// every browser out. One mutex guards the map and is held only for a lookup, a store or a removal.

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
};

class sessionStore {
 public:
  // The entry of the token. An empty token finds nothing; an entry whose expiry lies before now is
  // removed and reported missing.
  std::optional<webSession> Lookup(std::string_view token, Time now);
  // Stores the entry again under its token while it is still there (a lookup's refreshed copy); the
  // last store wins. An entry removed meanwhile (a lock in another request) stays removed.
  void Store(const webSession& entry);
  // Stores the entry of a new login. Entries whose expiry lies before now are removed first, so the
  // entries of browsers that never come back do not pile up; live entries stay as they are.
  void StoreLogin(const webSession& entry, Time now);
  void Remove(std::string_view token);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, webSession> entries_;
};

}  // namespace norva::checker::web
