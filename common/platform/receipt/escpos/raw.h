#pragma once
// The raw transport: open the printer a PrinterConfig describes (a TCP connection, or a local device
// path for "usb"), write the bytes once and close it. No retry, reconnection or read-back happens
// here; the print queue decides about retries.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"
#include "common/platform/netresolve/host_lookup.h"
#include "common/platform/receipt/escpos/escpos.h"

namespace norva::receipt::escpos {

// The failures the senders tell apart to choose their failure codes; the errors below wrap them.
inline constexpr ErrorKind kErrPrinterOperationTimedOut{"escpos: printer operation timed out"};
inline constexpr ErrorKind kErrTCPConnectFailed{"escpos: tcp connect failed"};
inline constexpr ErrorKind kErrPrinterWriteFailed{"escpos: printer write failed"};

// Carried by a failed write: how many of its bytes the connection had taken before it failed. Bytes a
// socket took may reach the paper, though the write as a whole failed.
struct WriteProgress {
  std::size_t Written = 0;
};

// The port of a TCP printer whose configuration names none.
inline constexpr int kDefaultTCPPort = 9100;

// The longest the lookup of a TCP printer's host name waits (within the connect limit and the
// context's deadline): a name server that never answers costs a send this much, not the system
// resolver's own time-outs, and only the first send after it went silent (netresolve::HostLookup).
// An address literal is never looked up.
inline constexpr std::chrono::milliseconds kHostLookupLimit{2000};

// An open printer connection, closed when destroyed (a close error is ignored).
class Connection {
 public:
  virtual ~Connection() = default;
  // Limits every later write to the deadline.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Writes all the bytes, waiting while the printer takes them, until the write deadline or the
  // context's end. A failure is "<kind>: printer write: <system error>" of kErrPrinterOperationTimedOut
  // when it timed out, else of kErrPrinterWriteFailed, carrying the WriteProgress of the bytes taken.
  virtual Status Write(const Context& ctx, std::string_view bytes) = 0;
};

// Opens the connection the type (trimmed, any case) chooses:
// - "tcp": the address (refused when blank: "printer tcp address is required") and the port (0 means
//   9100), an address holding ":" taken as an IPv6 literal ("[address]:port"). A host name is looked
//   up through the lookup, for at most kHostLookupLimit; one that times out or fails for now is
//   reached at its last good address of the last few minutes when it has one. The lookup and the
//   connect together wait at most ConnectTimeoutMs when that is 1 or more, and never past the
//   context's end. A failed connect is "<kind>: connect tcp printer <target>: <system error>" (or
//   "...: lookup <host>: <why>", which also holds the lookup's error: netresolve::IsLookupError) of
//   kErrPrinterOperationTimedOut when it timed out (the lookup limit, the connect limit or the
//   context's deadline), else of kErrTCPConnectFailed.
// - "usb": the device file at the address, for writing only, never created ("printer usb address is
//   required"; "open usb printer <address>: <system error>").
// Any other type: "unsupported printer type \"...\"".
Result<std::unique_ptr<Connection>> Open(const Context& ctx, const PrinterConfig& config,
                                         netresolve::HostLookup& lookup = netresolve::DefaultHostLookup());

// Opens, sets the write deadline when WriteTimeoutMs is 1 or more, writes all the bytes in one write
// and closes, whatever happened. Open's errors come back unchanged.
Status WriteRaw(const Context& ctx, std::string_view bytes, const PrinterConfig& config,
                netresolve::HostLookup& lookup = netresolve::DefaultHostLookup());

}  // namespace norva::receipt::escpos
