#include "common/platform/netresolve/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
  // Nobody waited for its answer to the end: a caller gave up on it, or it runs in the background.
  bool unanswered = false;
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
  // When each host's last lookup went unanswered (until one answers, or QuietFor passed).
  std::map<std::string, SteadyClock::time_point> unanswered;

  SteadyClock::time_point Now() const { return options.Now ? options.Now() : SteadyClock::now(); }

  // Under mu: sets the host's entry, the oldest entry forgotten beyond MaxKept.
  template <class V>
  void Bounded(std::map<std::string, V>& entries, const std::string& key, V value) {
    if (options.MaxKept == 0) return;
    if (!entries.contains(key) && entries.size() >= options.MaxKept) {
      entries.erase(std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return At(a.second) < At(b.second);
      }));
    }
    entries[key] = std::move(value);
  }
  static SteadyClock::time_point At(const Kept& k) { return k.at; }
  static SteadyClock::time_point At(SteadyClock::time_point t) { return t; }

  // Under mu: the kept addresses when they are recent enough, else null (stale ones are forgotten).
  const std::vector<Address>* Fresh(const std::string& key) {
    auto it = kept.find(key);
    if (it == kept.end()) return nullptr;
    if (Now() - it->second.at > options.KeepFor) {
      kept.erase(it);
      return nullptr;
    }
    return &it->second.addresses;
  }

  // Under mu: the kept addresses when they are recent enough, else the error.
  Result<std::vector<Address>> KeptOr(const std::string& key, Error err) {
    if (const std::vector<Address>* addresses = Fresh(key)) return *addresses;
    return Fail(std::move(err));
  }

  // Under mu: whether the host's last lookup went unanswered within QuietFor.
  bool Quiet(const std::string& key) {
    auto it = unanswered.find(key);
    if (it == unanswered.end()) return false;
    if (Now() - it->second >= options.QuietFor) {
      unanswered.erase(it);
      return false;
    }
    return true;
  }

  // Under mu: starts a lookup of the host on a thread of its own; kErrLookupUnavailable when
  // MaxRunning lookups run already or no thread can be started.
  Result<std::shared_ptr<Running>> Start(const std::shared_ptr<State>& self, const std::string& key,
                                         const std::string& name, bool background) {
    if (running.size() >= options.MaxRunning) return Fail(Wrap(kErrLookupUnavailable, "too many lookups running"));
    auto lookup = std::make_shared<Running>();
    lookup->unanswered = background;
    try {
      // The thread waits for the lock held here before it records anything.
      std::thread([self, key, name, lookup] { self->Finish(key, lookup, self->resolver->Resolve(name)); }).detach();
    } catch (const std::system_error& e) {
      return Fail(Wrap(kErrLookupUnavailable, e.what()));
    }
    running.emplace(key, lookup);
    return lookup;
  }

  // On the lookup's thread: records the outcome and wakes the callers. An answer (addresses, or that
  // the name has none) ends the host's quiet time; a lookup that nobody waited for to the end and
  // that could not answer either starts it anew.
  void Finish(const std::string& key, const std::shared_ptr<Running>& lookup, Result<std::vector<Address>> result) {
    if (result && result->empty()) result = Fail(Wrap(kErrLookupFailed, "no address"));
    std::lock_guard lock(mu);
    if (result) {
      Bounded(kept, key, Kept{*result, Now()});
      unanswered.erase(key);
    } else if (Is(result.error(), kErrLookupFailed)) {
      kept.erase(key);  // an answer: the name has no address any more
      unanswered.erase(key);
    } else if (lookup->unanswered) {
      Bounded(unanswered, key, Now());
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

bool IsLookupError(const Error& err) {
  return Is(err, kErrLookupTimedOut) || Is(err, kErrLookupUnavailable) || Is(err, kErrLookupFailed);
}

Result<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port = address.substr(colon + 1);
  HostPort out{std::string(host), 0};
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.Port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.Port < 0 || out.Port > 65535) {
    return Fail(Errorf("address {}: invalid port", address));
  }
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
  if (auto it = state->running.find(key); it != state->running.end()) lookup = it->second;
  const bool quiet = state->Quiet(key);

  // The name server is slow or silent for this host: answer without waiting for it.
  if (const std::vector<Address>* kept = state->Fresh(key); kept != nullptr && (lookup || quiet)) {
    // A lookup in the background refreshes the addresses; when none can start, they still serve.
    if (!lookup) (void)state->Start(state, key, name, /*background=*/true);
    return *kept;
  }
  if (quiet) {
    return Fail(Wrap(kErrLookupTimedOut,
                     fmt::format("the last lookup went unanswered; not asked again within {}s",
                                 std::chrono::duration_cast<std::chrono::seconds>(state->options.QuietFor).count())));
  }
  if (!lookup) {
    Result<std::shared_ptr<Running>> started = state->Start(state, key, name, /*background=*/false);
    if (!started) return state->KeptOr(key, started.error());
    lookup = *started;
  }

  SteadyClock::time_point until = deadline;
  if (std::optional<SteadyClock::time_point> ctx_deadline = ctx.Deadline()) until = std::min(until, *ctx_deadline);
  while (!lookup->done && !ctx.Done() && SteadyClock::now() < until) state->cv.wait_until(lock, until);

  if (lookup->done) {
    if (lookup->result || !Is(lookup->result.error(), kErrLookupUnavailable)) return lookup->result;
    return state->KeptOr(key, lookup->result.error());
  }
  std::optional<Error> err = ctx.Err();
  if (err && Is(*err, kErrCanceled)) return Fail(*err);
  // Abandoned at the deadline: it records its outcome for the next caller when it ends, and until
  // then (or for QuietFor) nobody waits for the host again.
  lookup->unanswered = true;
  state->Bounded(state->unanswered, key, state->Now());
  if (err) return Fail(kErrLookupTimedOut);  // the caller has no time left to use kept addresses
  return state->KeptOr(key, Error(kErrLookupTimedOut));
}

HostLookup& DefaultHostLookup() {
  // Never destroyed: lookup threads may outlive every caller, up to the end of the process.
  static HostLookup* lookup = new HostLookup(SystemResolver());
  return *lookup;
}

}  // namespace norva::netresolve
