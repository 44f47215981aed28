#include "backend/platform/logging/logging.h"

namespace norva::logging {

namespace line_budget_internal {
// The key the lines of new keys count under while the table is full.
constexpr std::string_view kOverflowKey = "*";
}  // namespace line_budget_internal

LineBudget::LineBudget() : LineBudget(Options{}) {}

LineBudget::LineBudget(Options options) : options_(std::move(options)) {
  if (options_.window.count() <= 0) options_.window = std::chrono::seconds(1);
  if (options_.max_keys == 0) options_.max_keys = 1;
}

std::chrono::steady_clock::time_point LineBudget::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

LineBudget::Decision LineBudget::Admit(std::string_view key) {
  const auto now = Now();
  Decision decision;
  // Made before the lock, so the lock is held only for the look-up and the counts.
  std::string owned(key);
  std::lock_guard lock(mu_);
  // Once a window: hand out the counts of the windows that have ended and forget their keys, so the
  // table holds only the keys of the last two windows.
  if (now - last_sweep_ >= options_.window) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.start < options_.window) {
        ++it;
        continue;
      }
      if (it->second.held > 0) decision.folded.push_back({it->first, it->second.held});
      it = entries_.erase(it);
    }
    last_sweep_ = now;
  }
  auto it = entries_.find(owned);
  if (it == entries_.end()) {
    if (entries_.size() >= options_.max_keys) owned = line_budget_internal::kOverflowKey;
    it = entries_.try_emplace(std::move(owned), Entry{now, 0, 0}).first;
  }
  Entry& entry = it->second;
  if (now - entry.start >= options_.window) {
    if (entry.held > 0) decision.folded.push_back({it->first, entry.held});
    entry = Entry{now, 0, 0};
  }
  if (entry.written < options_.lines_per_window) {
    ++entry.written;
    decision.write = true;
  } else {
    ++entry.held;
  }
  return decision;
}

}  // namespace norva::logging
