#pragma once
// The connection to the back-end: a duplex byte stream (a TCP connection, or the Unix-domain socket
// that stands for a named pipe) with one deadline for reads and writes. Close may be called from
// another thread while a read or write is blocked: the blocked call then fails at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/protocol/protocol.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/netresolve/host_lookup.h"

namespace norva::adapter::transport {

inline constexpr ErrorKind kErrTimeout{"i/o timeout"};
inline constexpr ErrorKind kErrClosed{"use of closed network connection"};

class Conn : public protocol::Reader, public protocol::Writer {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Sets (or with nothing clears) the deadline of every later read and write.
  virtual Status SetDeadline(Deadline deadline) = 0;
  // Ends the connection; blocked and later reads and writes fail. Safe to call more than once.
  virtual Status Close() = 0;
};

// A connected stream socket.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Status ReadFull(char* buf, std::size_t n) override;
  Status Write(std::string_view bytes) override;
  Status SetDeadline(Deadline deadline) override;
  Status Close() override;

 private:
  // Waits until the socket is ready for events or the deadline passes.
  Status WaitReady(short events);
  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex deadline_mu_;
  Deadline deadline_;
};

// Connects over TCP to "host:port" (an empty host is 127.0.0.1; the port decimal) within the time-out
// (10 s when zero or less) or the context's end, the lookup of a host name through the lookup
// included (a name server that went silent is not waited for again by every dial).
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address, Context::Clock::duration timeout,
                                      netresolve::HostLookup& lookup = netresolve::DefaultHostLookup());

// Connects to the named pipe "\\.\pipe\NAME", that is to the Unix-domain socket the pipe name maps to
// (common/platform/pipepath), within the time-out (10 s when zero or less) or the context's end. The
// socket's folder must be this account's own, open to nobody else, as the back-end makes it; another
// one is refused before anything is sent ("pipe socket folder is unsafe: <folder> (...)").
Result<std::unique_ptr<Conn>> DialNamedPipe(const Context& ctx, std::string_view pipe_name,
                                            Context::Clock::duration timeout);

// Connects to a Unix-domain stream socket at the path.
Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path, Context::Clock::duration timeout);

}  // namespace norva::adapter::transport
