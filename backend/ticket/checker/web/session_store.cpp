#include "backend/ticket/checker/web/session_store.h"

namespace norva::checker::web {

std::optional<webSession> sessionStore::Lookup(std::string_view token, Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return std::nullopt;
  if (token.empty() || it->second.ExpiresAt < now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void sessionStore::Store(const webSession& entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry.Token);
  if (it != entries_.end()) it->second = entry;
}

void sessionStore::StoreLogin(const webSession& entry, Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.ExpiresAt < now; });
  entries_.insert_or_assign(entry.Token, entry);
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
