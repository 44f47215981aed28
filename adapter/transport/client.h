#pragma once
// The adapter's end of the link: the hello, then the back-end's requests one at a time, each answered
// with exactly one frame under the request's id, until "adapter.shutdown", a broken connection or the
// end of the serving context.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/protocol/payloads.h"
#include "adapter/transport/conn.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::adapter::transport {

// A status and a link error code (empty on success).
struct Outcome {
  std::string Status;
  std::string ErrorCode;
};

// A print send's outcome; SafeDetail is never filled by this adapter. WriteBegun, with a failure: a
// write of the job began on the device and never finished, so part of it may be on paper.
struct PrintOutcome {
  std::string Status;
  std::string ErrorCode;
  std::string SafeDetail;
  bool WriteBegun = false;
};

// What the requests reach: the adapter service. Failures are data (a status and a code), never errors.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::vector<protocol::DiscoveredDevice> Discover(const Context& ctx, bool scan_usb, bool scan_network,
                                                           bool scan_queues, const std::vector<std::int64_t>& ports,
                                                           const std::vector<std::string>& targets,
                                                           std::int64_t timeout_ms) = 0;
  virtual Outcome EnsureQueue(const Context& ctx, const std::string& binding_ref, const std::string& queue_name,
                              const std::string& driver_name) = 0;
  virtual Outcome DeleteQueue(const Context& ctx, const std::string& binding_ref, const std::string& queue_name) = 0;
  virtual Outcome UpdateQueue(const Context& ctx, const std::string& binding_ref, const std::string& queue_name,
                              const std::string& new_queue_name, const std::string& driver_name) = 0;
  virtual PrintOutcome SendPrint(const Context& ctx, const std::string& msg_id, const std::string& transport,
                                 const std::string& address, std::int64_t port, const std::string& binding_ref,
                                 const std::string& queue_name, const std::string& payload_base64,
                                 std::int64_t timeout_ms, const std::string& job_id, bool copy_marked) = 0;
};

struct HelloAck {
  std::string CoreVersion;
  std::int64_t HeartbeatIntervalMS = 0;
};

class Client {
 public:
  // handler may be null: requests that need the service are then answered "agent_offline".
  Client(Conn& conn, Handler* handler) : conn_(conn), handler_(handler) {}

  Result<HelloAck> Hello(const Context& ctx, std::string_view id, Context::Clock::duration timeout,
                         std::string_view kind, std::string_view adapter_version,
                         const std::vector<std::string>& capabilities, std::string_view instance_id,
                         std::string_view token);

  // Serves requests until shutdown (no error), the end of the context (no error), a failed read
  // ("transport: read message: %w") or a failed reply write.
  Status Serve(const Context& ctx);

  // One request: its reply written. done is set after "adapter.bye".
  Status Dispatch(const Context& ctx, const protocol::Message& request, bool& done);

 private:
  Status writeError(std::string_view request_id, std::string_view code);
  Status writeFrame(std::string_view request_id, std::string_view type, std::string_view body);

  Conn& conn_;
  Handler* handler_;
};

}  // namespace norva::adapter::transport
