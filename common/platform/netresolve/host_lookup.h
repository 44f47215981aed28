#pragma once
// Host name lookups with a time limit. The system's resolver (getaddrinfo) cannot be interrupted and,
// with a name server that never answers, blocks for as long as its own settings say (often longer
// than any caller may wait). HostLookup runs each lookup on a thread of its own and waits for it only
// until the caller's deadline: a lookup still running then is abandoned (it finishes on its own and
// touches nothing but state it shares), and the caller gets the host's last good addresses when it
// has some from the last few minutes. An address literal ("192.0.2.7", "fe80::1%eth0") never waits.
//
// A host whose name server went silent costs its callers one wait, not one each: while its lookup
// still runs, or for a short while after one went unanswered, callers are answered at once, with the
// kept addresses (a lookup in the background refreshes them) or, with none kept, with the time-out.
//
// The seam is Resolver, one blocking lookup: the system one for the programs, a fake in tests
// (testing/fake_resolver.h).

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"

namespace norva::netresolve {

// The lookup gave no answer before its deadline (and nothing good was kept for the host).
inline constexpr ErrorKind kErrLookupTimedOut{"lookup timed out"};
// The resolver could not answer for now (no name server reachable, no memory, too many lookups
// already waiting): not an answer about the name.
inline constexpr ErrorKind kErrLookupUnavailable{"temporary lookup failure"};
// The resolver's answer: the name has no address (or cannot be looked up at all).
inline constexpr ErrorKind kErrLookupFailed{"lookup failed"};

// Whether the error is, or wraps, one of the three above: the host's name could not be looked up.
bool IsLookupError(const Error& err);

// One socket address of a host, its port 0 until set.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  void SetPort(int port);
  // The numeric form without the port ("192.0.2.7", "::1").
  std::string Text() const;
};

// The numeric address the text spells, or nothing when it is not an address literal.
std::optional<Address> ParseNumeric(std::string_view host);

// A "host:port" address split at its last colon, a host in brackets unwrapped ("[::1]:7070" gives
// "::1"). The host may be empty; the port is a decimal number from 0 to 65535. Errors: "address
// <address>: missing port in address", "address <address>: invalid port".
struct HostPort {
  std::string Host;
  int Port = 0;
};
Result<HostPort> SplitHostPort(std::string_view address);

// One blocking lookup of a host name's stream-socket addresses. An error is of kErrLookupUnavailable
// or kErrLookupFailed.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<Address>> Resolve(const std::string& host) = 0;
};

// getaddrinfo: EAI_AGAIN, EAI_SYSTEM and EAI_MEMORY are temporary, every other failure an answer.
std::shared_ptr<Resolver> SystemResolver();

class HostLookup {
 public:
  struct Options {
    // How long the last good addresses of a host stand in for a lookup that times out or fails for
    // now.
    std::chrono::steady_clock::duration KeepFor = std::chrono::minutes(5);
    // How long after a lookup of a host went unanswered (a caller stopped waiting for it, or it ended
    // unable to answer after that) no caller waits for another: each gets the kept addresses at once,
    // or the time-out at once when none are kept. A lookup that answers ends it early.
    std::chrono::steady_clock::duration QuietFor = std::chrono::seconds(10);
    // Hosts whose addresses (and unanswered lookups) are kept; beyond it the oldest is forgotten.
    std::size_t MaxKept = 64;
    // Lookups of distinct hosts running at once; one more fails for now (kErrLookupUnavailable).
    std::size_t MaxRunning = 16;
    // The clock the age of kept addresses is read on (the steady clock when empty). Lookup threads
    // call it too, and may end after the HostLookup: it must own whatever it reads.
    std::function<std::chrono::steady_clock::time_point()> Now;
  };

  explicit HostLookup(std::shared_ptr<Resolver> resolver);
  HostLookup(std::shared_ptr<Resolver> resolver, Options options);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // The host's addresses: at once for an address literal; else from the resolver, waiting at most
  // until the deadline and the context's end. When the lookup times out or fails for now, the
  // addresses the host last had, unless they are older than KeepFor; a lookup that answers that the
  // name has none forgets them. No caller waits while the host's lookup is still running and its
  // kept addresses are fresh, nor within QuietFor of an unanswered lookup: it gets those addresses at
  // once (a lookup is started in the background when none runs), or, with none kept, the time-out at
  // once (no lookup is started). Other callers asking for a host whose lookup is still running wait
  // for that one.
  // Errors: kErrLookupTimedOut (the deadline, the context's deadline, or a recent unanswered lookup),
  // kErrCanceled (the context cancelled), or the resolver's error.
  Result<std::vector<Address>> Lookup(const Context& ctx, std::string_view host,
                                      std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's lookups over the system resolver, with the addresses it keeps.
HostLookup& DefaultHostLookup();

}  // namespace norva::netresolve
