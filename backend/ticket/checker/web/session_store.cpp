/*
 * Keeps signed-in sessions in a map and hands out copies, so a caller changes its own copy and
 * writes it back with Store. Expiry is applied on access: Lookup drops the one entry it was asked
 * for, StoreLogin sweeps the whole map. Only StoreLogin can add an entry, so the bound is enforced
 * there alone.
 */
#include "backend/ticket/checker/web/session_store.h"

#include <algorithm>

namespace norva::checker::web {

bool sessionStore::gone(const webSession& entry, Time now) const {
  // Both limits are inclusive: with 30 minutes of idle time, an entry last used at 10:00 is still
  // found at 10:30:00.
  return entry.ExpiresAt < now || now - entry.LastSeenAt > limits_.IdleTimeout;
}

std::optional<webSession> sessionStore::Lookup(std::string_view token, Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return std::nullopt;
  if (token.empty() || gone(it->second, now)) {
    entries_.erase(it);
    return std::nullopt;
  }
  // A request with an earlier now may get the lock later; max keeps it from moving the last use
  // back.
  it->second.LastSeenAt = std::max(it->second.LastSeenAt, now);
  return it->second;
}

void sessionStore::Store(const webSession& entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry.Token);
  if (it == entries_.end()) return;
  // A copy read before a later lookup does not move the entry's last use back.
  const Time last_seen = std::max(it->second.LastSeenAt, entry.LastSeenAt);
  it->second = entry;
  it->second.LastSeenAt = last_seen;
}

void sessionStore::StoreLogin(webSession entry, Time now) {
  entry.LastSeenAt = now;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return gone(kv.second, now); });
  // A token already present is replaced and needs no room; a MaxEntries of 0 means no bound.
  if (limits_.MaxEntries > 0 && !entries_.contains(entry.Token)) {
    while (entries_.size() >= limits_.MaxEntries) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.LastSeenAt < b.second.LastSeenAt;
      });
      entries_.erase(oldest);
    }
  }
  std::string token = entry.Token;
  entries_.insert_or_assign(std::move(token), std::move(entry));
}

void sessionStore::Remove(std::string_view token) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(token));
}

std::size_t sessionStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace norva::checker::web
