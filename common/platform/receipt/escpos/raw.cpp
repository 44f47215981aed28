/*
 * Delivers a finished byte stream to a printer over TCP or through a device file. WriteRaw calls
 * Open, which picks the transport by the configured type; both give an FdConnection that owns a
 * non-blocking descriptor. WaitWritable is the shared waiting step for connecting and writing, and
 * it watches the deadline and the context together. Failures travel as an IoFailure until the
 * connect or write code turns them into an error kind, with a time-out kept apart from other
 * causes.
 */
#include "common/platform/receipt/escpos/raw.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/base/strings.h"

namespace norva::receipt::escpos {

namespace raw {

using SteadyClock = std::chrono::steady_clock;

// How long one wait runs before the context is looked at again.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// A failed system operation: its text and whether it ran out of time.
struct IoFailure {
  std::string text;
  // Decides the error kind the caller finally sees, so it has to be set wherever a wait ends by
  // time.
  bool timed_out = false;
};

std::string SystemError(int err) { return std::strerror(err); }

// The earlier of a limit and the context's deadline.
std::optional<SteadyClock::time_point> EarliestOf(std::optional<SteadyClock::time_point> limit, const Context& ctx) {
  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  // With neither a limit nor a context deadline the result is empty, which the waiting code takes
  // as no time limit.
  if (!limit) return deadline;
  if (!deadline) return limit;
  return std::min(*limit, *deadline);
}

// Whether the context's end is a passed deadline (a time-out) rather than a cancellation.
bool ContextTimedOut(const Context& ctx) {
  std::optional<Error> err = ctx.Err();
  return err && Is(*err, kErrDeadlineExceeded);
}

// Waits until the descriptor is writable, the deadline passes or the context ends.
std::optional<IoFailure> WaitWritable(int fd, const Context& ctx, std::optional<SteadyClock::time_point> deadline) {
  while (true) {
    // Looked at before every slice, so a cancellation is noticed within about 50 ms even when the
    // printer never becomes writable.
    if (ctx.Done()) {
      if (ContextTimedOut(ctx)) return IoFailure{"i/o timeout", true};
      return IoFailure{"operation was canceled", false};
    }
    auto slice = kWaitSlice;
    if (deadline) {
      const auto left = *deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return IoFailure{"i/o timeout", true};
      // Rounds up because poll counts whole milliseconds: 0.4 ms left becomes 1, where truncation
      // would give 0 and make the loop spin until the deadline. With 120 ms left the slice stays
      // 50.
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    // An error or hang-up on the descriptor also ends the poll with a positive count. The caller
    // learns which it was from its next write or from SO_ERROR.
    if (n > 0) return std::nullopt;
    // A count of 0 means the slice ran out, and EINTR means a signal came in; both go round again
    // to the context and deadline checks.
    if (n < 0 && errno != EINTR) return IoFailure{SystemError(errno), false};
  }
}

// A printer reached through a descriptor: a TCP socket or a device file, both non-blocking, so every
// wait is bounded by the write deadline and the context.
class FdConnection final : public Connection {
 public:
  // Takes over the descriptor, which the destructor closes; copying is deleted so that it cannot
  // be closed twice. The flag chooses send for a socket and write for a device file.
  FdConnection(int fd, bool socket) : fd_(fd), socket_(socket) {}
  ~FdConnection() override { ::close(fd_); }
  FdConnection(const FdConnection&) = delete;
  FdConnection& operator=(const FdConnection&) = delete;

  void SetWriteDeadline(SteadyClock::time_point deadline) override { write_deadline_ = deadline; }

  Status Write(const Context& ctx, std::string_view bytes) override {
    // Fixed once for the whole call, so partial writes do not extend the time allowed.
    const std::optional<SteadyClock::time_point> deadline = EarliestOf(write_deadline_, ctx);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const char* data = bytes.data() + written;
      const std::size_t size = bytes.size() - written;
      // MSG_NOSIGNAL makes a connection closed by the printer return EPIPE; otherwise SIGPIPE
      // could end the process.
      const ssize_t n = socket_ ? ::send(fd_, data, size, MSG_NOSIGNAL) : ::write(fd_, data, size);
      if (n > 0) {
        // A call may take only part: 1000 of 4096 bytes leaves 3096 to send from offset 1000.
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The kernel's buffer is full, so wait for room and try the same remainder again. The
        // failure carries the count taken so far.
        if (std::optional<IoFailure> failure = WaitWritable(fd_, ctx, deadline)) return Failed(ctx, *failure, written);
        continue;
      }
      return Failed(ctx, IoFailure{n == 0 ? "short write" : SystemError(errno), false}, written);
    }
    // Success means the kernel took all the bytes, not that they are on paper. Empty input gets
    // here without touching the descriptor.
    return Ok();
  }

 private:
  static Status Failed(const Context& ctx, const IoFailure& failure, std::size_t written) {
    // A system error that arrives after the context's deadline has passed is reported as a
    // time-out too.
    const bool timed_out = failure.timed_out || ContextTimedOut(ctx);
    return Fail(Wrap(timed_out ? kErrPrinterOperationTimedOut : kErrPrinterWriteFailed, "printer write: " + failure.text)
                    .WithPayload(WriteProgress{written}));
  }

  const int fd_;
  const bool socket_;
  std::optional<SteadyClock::time_point> write_deadline_;
};

// Connects one address of the host, non-blocking, bounded by the deadline and the context.
Result<int> ConnectOne(const netresolve::Address& address, const Context& ctx,
                       std::optional<SteadyClock::time_point> deadline, IoFailure& failure) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // OpenTCP builds its message and kind from this out-parameter, so every failing path must fill
    // it.
    failure = {SystemError(errno), false};
    return Fail(Error::New(failure.text));
  }
  int rc = ::connect(fd, address.data(), address.size);
  // A non-blocking connect normally reports EINPROGRESS, and the descriptor turns writable once
  // the attempt has ended, well or badly.
  if (rc != 0 && errno == EINPROGRESS) {
    if (std::optional<IoFailure> wait = WaitWritable(fd, ctx, deadline)) {
      ::close(fd);
      failure = *wait;
      return Fail(Error::New(failure.text));
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Being writable does not mean connected: SO_ERROR holds the outcome, 0 or a code such as
    // ECONNREFUSED. It is copied to errno so that the check below handles immediate and delayed
    // failures alike.
    rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
    if (rc != 0) errno = rc;
  }
  if (rc != 0) {
    // Read before close, which may overwrite errno. The system's own ETIMEDOUT counts as a
    // time-out as well.
    failure = {SystemError(errno), errno == ETIMEDOUT};
    ::close(fd);
    return Fail(Error::New(failure.text));
  }
  return fd;
}

Result<std::unique_ptr<Connection>> OpenTCP(const Context& ctx, const PrinterConfig& config,
                                            netresolve::HostLookup& lookup) {
  if (TrimSpace(config.Address).empty()) return Fail(Error::New("printer tcp address is required"));
  if (config.Port < 0 || config.Port > 65535) return Fail(Errorf("printer tcp port {} is out of range", config.Port));
  const int port = config.Port == 0 ? kDefaultTCPPort : config.Port;
  const bool ipv6 = config.Address.find(':') != std::string::npos;
  // Used for messages only: "::1" with port 0 shows as "[::1]:9100", while the lookup gets the
  // bare address.
  const std::string target =
      ipv6 ? fmt::format("[{}]:{}", config.Address, port) : fmt::format("{}:{}", config.Address, port);
  std::optional<SteadyClock::time_point> limit;
  // The clock starts before the lookup, so a limit of 3000 ms with 500 ms spent on the name leaves
  // 2500 for connecting.
  if (config.ConnectTimeoutMs >= 1) limit = SteadyClock::now() + std::chrono::milliseconds(config.ConnectTimeoutMs);
  const std::optional<SteadyClock::time_point> deadline = EarliestOf(limit, ctx);
  auto connect_failed = [&](const IoFailure& failure) {
    const bool timed_out = failure.timed_out || ContextTimedOut(ctx);
    return Fail(Wrap(timed_out ? kErrPrinterOperationTimedOut : kErrTCPConnectFailed,
                     fmt::format("connect tcp printer {}: {}", target, failure.text)));
  };

  // The lookup of a host name keeps within its own limit, inside the connect's.
  SteadyClock::time_point lookup_deadline = SteadyClock::now() + kHostLookupLimit;
  // A connect limit of 1000 ms shortens the lookup's 2000 to 1000.
  if (deadline) lookup_deadline = std::min(lookup_deadline, *deadline);
  Result<std::vector<netresolve::Address>> addresses = lookup.Lookup(ctx, config.Address, lookup_deadline);
  if (!addresses) {
    // The lookup's error stays in the chain: the failure says that the name, not the printer, failed.
    const bool timed_out = Is(addresses.error(), netresolve::kErrLookupTimedOut) || ContextTimedOut(ctx);
    return Fail(Wrap(timed_out ? kErrPrinterOperationTimedOut : kErrTCPConnectFailed,
                     Wrap(fmt::format("connect tcp printer {}: lookup {}", target, config.Address), addresses.error())));
  }
  // This text is reported when the lookup succeeds with an empty list.
  IoFailure failure{"no address", false};
  std::optional<int> fd;
  for (netresolve::Address& address : *addresses) {
    address.SetPort(port);
    if (Result<int> one = ConnectOne(address, ctx, deadline, failure)) fd = *one;
    // Addresses are tried in order under one shared deadline. A refused one moves on to the next,
    // but a time-out or ended context stops the loop, as no time is left for others. The last
    // failure is the one reported.
    if (fd || failure.timed_out || ctx.Done()) break;
  }
  if (!fd) return connect_failed(failure);
  // From here the connection owns the descriptor and closes it.
  return std::unique_ptr<Connection>(std::make_unique<FdConnection>(*fd, true));
}

Result<std::unique_ptr<Connection>> OpenDevice(const PrinterConfig& config) {
  if (TrimSpace(config.Address).empty()) return Fail(Error::New("printer usb address is required"));
  // Without O_CREAT a wrong path fails instead of making a file, and O_NOCTTY keeps a terminal
  // device from becoming the process's controlling terminal.
  const int fd = ::open(config.Address.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Wrap(fmt::format("open usb printer {}", config.Address), Error::New(SystemError(errno))));
  }
  return std::unique_ptr<Connection>(std::make_unique<FdConnection>(fd, false));
}

}  // namespace raw

Result<std::unique_ptr<Connection>> Open(const Context& ctx, const PrinterConfig& config,
                                         netresolve::HostLookup& lookup) {
  const std::string type = ToLowerASCII(TrimSpace(config.Type));
  if (type == "tcp") return raw::OpenTCP(ctx, config, lookup);
  if (type == "usb") return raw::OpenDevice(config);
  return Fail(Errorf("unsupported printer type {}", Quote(config.Type)));
}

Status WriteRaw(const Context& ctx, std::string_view bytes, const PrinterConfig& config,
                netresolve::HostLookup& lookup) {
  NORVA_TRY(std::unique_ptr<Connection> conn, Open(ctx, config, lookup));
  if (config.WriteTimeoutMs >= 1) {
    // Counted from after the connection is open, so a slow connect does not use up the write's
    // time.
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(config.WriteTimeoutMs));
  }
  // The connection is destroyed on return, which closes the descriptor after success and failure
  // alike.
  return conn->Write(ctx, bytes);
}

}  // namespace norva::receipt::escpos
