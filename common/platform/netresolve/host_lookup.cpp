#include "common/platform/netresolve/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/platform/base/strings.h"

namespace norva::netresolve {

namespace host_lookup_internal {

using SteadyClock = std::chrono::steady_clock;

// One lookup of a host that is running or has just ended; its thread and every caller waiting for it
// share it.
struct Running {
  bool done = false;
  Result<std::vector<Address>> result = Fail(kErrLookupUnavailable);
};

struct Kept {
  std::vector<Address> addresses;
  SteadyClock::time_point at;
};

Address FromSockaddr(const sockaddr* addr, socklen_t size) {
  Address a;
  a.size = std::min<socklen_t>(size, sizeof(a.storage));
  std::memcpy(&a.storage, addr, a.size);
  return a;
}

class GetaddrinfoResolver final : public Resolver {
 public:
  Result<std::vector<Address>> Resolve(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Blocks as long as the name servers take: HostLookup calls it only on a lookup thread of its own
    // and stops waiting for it at the caller's deadline, so no caller waits on this call itself.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
      const std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
      const bool temporary = rc == EAI_AGAIN || rc == EAI_SYSTEM || rc == EAI_MEMORY;
      return Fail(Wrap(temporary ? kErrLookupUnavailable : kErrLookupFailed, text));
    }
    std::vector<Address> out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addr != nullptr) out.push_back(FromSockaddr(ai->ai_addr, ai->ai_addrlen));
    }
    ::freeaddrinfo(found);
    return out;
  }
};

}  // namespace host_lookup_internal

using host_lookup_internal::Kept;
using host_lookup_internal::Running;
using host_lookup_internal::SteadyClock;

// Shared by the HostLookup and every lookup thread, so that a thread that outlives its callers (or
// the HostLookup itself) still finds it.
struct HostLookup::State {
  std::shared_ptr<Resolver> resolver;
  Options options;
  std::mutex mu;
  std::condition_variable cv;  // a lookup ended, or a waiting caller's context was cancelled
  std::map<std::string, std::shared_ptr<Running>> running;
  std::map<std::string, Kept> kept;

  SteadyClock::time_point Now() const { return options.Now ? options.Now() : SteadyClock::now(); }

  // Under mu.
  void Keep(const std::string& key, const std::vector<Address>& addresses) {
    if (!kept.contains(key) && kept.size() >= options.MaxKept && !kept.empty()) {
      kept.erase(std::min_element(kept.begin(), kept.end(),
                                  [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    }
    if (options.MaxKept > 0) kept[key] = Kept{addresses, Now()};
  }

  // Under mu: the kept addresses when they are recent enough, else the error.
  Result<std::vector<Address>> KeptOr(const std::string& key, Error err) {
    auto it = kept.find(key);
    if (it == kept.end()) return Fail(std::move(err));
    if (Now() - it->second.at > options.KeepFor) {
      kept.erase(it);
      return Fail(std::move(err));
    }
    return it->second.addresses;
  }

  // On the lookup's thread: records the outcome and wakes the callers.
  void Finish(const std::string& key, const std::shared_ptr<Running>& lookup, Result<std::vector<Address>> result) {
    if (result && result->empty()) result = Fail(Wrap(kErrLookupFailed, "no address"));
    std::lock_guard lock(mu);
    if (result) {
      Keep(key, *result);
    } else if (Is(result.error(), kErrLookupFailed)) {
      kept.erase(key);  // an answer: the name has no address any more
    }
    lookup->result = std::move(result);
    lookup->done = true;
    if (auto it = running.find(key); it != running.end() && it->second == lookup) running.erase(it);
    cv.notify_all();
  }
};

void Address::SetPort(int port) {
  const auto p = htons(static_cast<std::uint16_t>(port));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = p;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = p;
}

std::string Address::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (family() == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
  if (family() == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
  if (raw == nullptr || ::inet_ntop(family(), raw, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

std::optional<Address> ParseNumeric(std::string_view host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;  // never asks a name server
  addrinfo* found = nullptr;
  const std::string text(host);
  // With AI_NUMERICHOST the call only parses the text: it never waits on a name server.
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<Address> out;
  if (found != nullptr && found->ai_addr != nullptr) {
    out = host_lookup_internal::FromSockaddr(found->ai_addr, found->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return out;
}

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<host_lookup_internal::GetaddrinfoResolver>(); }

HostLookup::HostLookup(std::shared_ptr<Resolver> resolver) : HostLookup(std::move(resolver), Options{}) {}

HostLookup::HostLookup(std::shared_ptr<Resolver> resolver, Options options) : state_(std::make_shared<State>()) {
  state_->resolver = std::move(resolver);
  state_->options = std::move(options);
}

HostLookup::~HostLookup() = default;

Result<std::vector<Address>> HostLookup::Lookup(const Context& ctx, std::string_view host,
                                                std::chrono::steady_clock::time_point deadline) {
  if (std::optional<Address> numeric = ParseNumeric(host)) return std::vector<Address>{*numeric};
  if (TrimSpace(host).empty()) return Fail(Wrap(kErrLookupFailed, "no host name"));
  const std::string name(host);
  const std::string key = ToLowerASCII(name);
  const std::shared_ptr<State> state = state_;

  // Registered before the lock is taken: a context already cancelled calls back at once, here.
  CancelRegistration wake = ctx.OnCancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  std::shared_ptr<Running> lookup;
  if (auto it = state->running.find(key); it != state->running.end()) {
    lookup = it->second;
  } else {
    if (state->running.size() >= state->options.MaxRunning) {
      return state->KeptOr(key, Wrap(kErrLookupUnavailable, "too many lookups running"));
    }
    lookup = std::make_shared<Running>();
    try {
      // The thread waits for the lock held here before it records anything.
      std::thread([state, key, name, lookup] { state->Finish(key, lookup, state->resolver->Resolve(name)); }).detach();
    } catch (const std::system_error& e) {
      return state->KeptOr(key, Wrap(kErrLookupUnavailable, e.what()));
    }
    state->running.emplace(key, lookup);
  }

  SteadyClock::time_point until = deadline;
  if (std::optional<SteadyClock::time_point> ctx_deadline = ctx.Deadline()) until = std::min(until, *ctx_deadline);
  while (!lookup->done && !ctx.Done() && SteadyClock::now() < until) state->cv.wait_until(lock, until);

  if (lookup->done) {
    if (lookup->result || !Is(lookup->result.error(), kErrLookupUnavailable)) return lookup->result;
    return state->KeptOr(key, lookup->result.error());
  }
  if (std::optional<Error> err = ctx.Err()) {
    if (Is(*err, kErrCanceled)) return Fail(*err);
    return Fail(kErrLookupTimedOut);  // the caller has no time left to use kept addresses
  }
  // Abandoned: it records its outcome for the next caller when it ends.
  return state->KeptOr(key, Error(kErrLookupTimedOut));
}

HostLookup& DefaultHostLookup() {
  // Never destroyed: lookup threads may outlive every caller, up to the end of the process.
  static HostLookup* lookup = new HostLookup(SystemResolver());
  return *lookup;
}

}  // namespace norva::netresolve
