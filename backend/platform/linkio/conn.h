#pragma once
// Byte-stream connections for the printer-adapter link, over what this platform offers: TCP, and a
// Unix-domain stream socket in place of a Windows named pipe "\\.\pipe\NAME" (the pipe name maps to
// one socket path, common/platform/pipepath, shared with the adapter program).
//
// A connection has a read deadline and a write deadline, settable apart or together from any thread;
// a read or write already blocked notices a changed deadline within a few milliseconds, so a deadline
// set to now ends it at once (the link's cancellation). Close may be called from another thread too.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/error.h"
#include "common/platform/base/result.h"
#include "common/platform/netresolve/host_lookup.h"

namespace norva::linkio {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline constexpr ErrorKind kErrTimeout{"i/o timeout"};
inline constexpr ErrorKind kErrClosed{"use of closed network connection"};
// ListenPipe refused: a running process already serves the pipe's socket.
inline constexpr ErrorKind kErrPipeInUse{"pipe is already served by another running process"};
// The stream ended before the first byte of a read, or inside it.
inline constexpr ErrorKind kErrEOF{"EOF"};
inline constexpr ErrorKind kErrUnexpectedEOF{"unexpected EOF"};

class Conn {
 public:
  virtual ~Conn() = default;
  // Fills the whole buffer or fails (kErrEOF, kErrUnexpectedEOF, kErrTimeout, kErrClosed, or the
  // system's error).
  virtual Status ReadFull(char* buf, std::size_t n) = 0;
  // Writes every byte or fails.
  virtual Status Write(std::string_view bytes) = 0;
  // Sets (or with nothing clears) the deadline of reads, of writes, or of both.
  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetWriteDeadline(Deadline deadline) = 0;
  void SetDeadline(Deadline deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  // Ends the connection; blocked and later reads and writes fail. Safe to call more than once.
  virtual void Close() = 0;
  // The process id of the peer of a local (pipe) connection, as the system reported it when the
  // connection was accepted; 0 when unknown (TCP, a dialled or an in-process stream).
  virtual int PeerPid() const { return 0; }
};

// A connected stream socket; owns the descriptor.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd, int peer_pid = 0) : fd_(fd), peer_pid_(peer_pid) {}
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Status ReadFull(char* buf, std::size_t n) override;
  Status Write(std::string_view bytes) override;
  void SetReadDeadline(Deadline deadline) override;
  void SetWriteDeadline(Deadline deadline) override;
  void Close() override;
  int PeerPid() const override { return peer_pid_; }

 private:
  Status WaitReady(short events, Deadline SocketConn::*which);
  const int fd_;
  const int peer_pid_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// Two connected ends of an in-process stream (a socket pair), for tests and benchmarks.
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> ConnPair();

// Connects over TCP to "host:port" (an empty host is 127.0.0.1; the port decimal) within the timeout,
// the lookup of a host name through the lookup included (a name server that went silent is not
// waited for again by every dial).
Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, Clock::duration timeout,
                                      netresolve::HostLookup& lookup = netresolve::DefaultHostLookup());
// Connects to the socket a pipe name maps to within the timeout; a socket folder that is not this
// account's own private one is refused before anything is sent (pipepath::CheckSocketDir).
Result<std::unique_ptr<Conn>> DialPipe(std::string_view pipe_name, Clock::duration timeout);

// A listening endpoint. Accept blocks until a connection arrives or the listener is closed (from any
// thread), which fails it with kErrClosed.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Accept that also gives up (kErrClosed) once stop answers true, looked at every few milliseconds;
  // the listener itself stays open for the next Accept.
  virtual Result<std::unique_ptr<Conn>> AcceptUntil(const std::function<bool()>& stop) {
    (void)stop;
    return Accept();
  }
  virtual void Close() = 0;
  // The address connections reach: "host:port" for TCP, the pipe name for a pipe.
  virtual std::string Addr() const = 0;
};

// The longest ListenTCP waits for the lookup of a host name.
inline constexpr std::chrono::seconds kListenLookupLimit{2};

// Listens on the TCP address "host:port" (an empty host is every address; the port decimal, 0 picks
// one). A host name is looked up through the lookup for at most kListenLookupLimit.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address,
                                            netresolve::HostLookup& lookup = netresolve::DefaultHostLookup());

// Whether a pipe peer running as peer_uid may connect to a listener running as self_uid: the same
// user, or root.
bool PeerAllowed(unsigned peer_uid, unsigned self_uid);

// Listens on the pipe name "\\.\pipe\NAME": the socket is created in the private socket folder
// (made 0700 when missing) with mode 0600, a stale socket left by an earlier process is replaced,
// and only a peer running as this process's user or as root is accepted (SO_PEERCRED), as the pipe's
// access list admits only the back-end's own user and the system. A refused peer is closed and the
// listener waits for the next one. A socket that a live process serves is refused (kErrPipeInUse),
// never taken over; one nobody answers on is stale and replaced. Closing the listener removes the
// socket file only while it is still the one this listener made.
Result<std::unique_ptr<Listener>> ListenPipe(std::string_view pipe_name);

// Fails with kErrPipeInUse when a running process serves the pipe's socket; a missing or stale
// socket is free. The check never blocks: the connect is non-blocking and bounded by a short wait, and
// a socket whose backlog is full, or that does not answer within the wait, counts as served.
Status EnsurePipeFree(std::string_view pipe_name);

// The right to serve a pipe, held for as long as the claim lives: an exclusive lock on a file beside
// the pipe's socket ("<socket>.lock"), which the system drops when the holder ends, however it ends.
// A claim that ends removes its lock file (while still holding it), so a back-end that stopped leaves
// nothing in the socket folder; a holder that was killed leaves the file, which the next claim takes.
class PipeClaim {
 public:
  PipeClaim(int fd, std::string lock_path) : fd_(fd), lock_path_(std::move(lock_path)) {}
  ~PipeClaim();
  PipeClaim(const PipeClaim&) = delete;
  PipeClaim& operator=(const PipeClaim&) = delete;

 private:
  const int fd_;
  const std::string lock_path_;
};

// Claims the pipe: of any number of processes (or claims in one process) asking at the same instant,
// exactly one gets it. Fails with kErrPipeInUse when another claim holds the lock or when a running
// process serves the socket without one (EnsurePipeFree).
Result<std::unique_ptr<PipeClaim>> ClaimPipe(std::string_view pipe_name);

}  // namespace norva::linkio
