#pragma once
// The print operation of the printer-adapter link as the print senders see it: one request, one
// result, and the error the link answers with when it cannot deliver the request. The link session
// that implements it is its own piece; until it exists no client is configured, and every USB or
// Windows-queue target fails with the "agent_offline" outcome.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::adapterhost {

// The codes of the link's own failures; an adapter's "error" reply carries a code of its own.
inline constexpr char kAdapterAgentOffline[] = "agent_offline";  // no session with the adapter
inline constexpr char kAdapterAgentLost[] = "agent_lost";        // the session ended during the exchange
inline constexpr char kAdapterUnknown[] = "unknown";

// The payload of an error the link answers with; Code is one of the codes above or the code of the
// adapter's "error" reply.
struct AdapterError {
  std::string Code;
};

// An error with message "printer adapter: <code>" carrying the AdapterError.
inline Error NewAdapterError(std::string code) {
  return Error::New("printer adapter: " + code).WithPayload(AdapterError{std::move(code)});
}

// The body of the link's "print.send" request.
struct PrintSendPayload {
  std::string Transport;  // "usb" or "windows_queue"
  std::string Address;    // never set by the back-end
  std::int64_t Port = 0;  // never set by the back-end
  std::string BindingRef;
  std::string QueueName;
  std::string PayloadBase64;
  std::int64_t TimeoutMs = 0;
  std::string JobID;
};
NORVA_JSON_RECORD(PrintSendPayload, (Transport, "transport"), (Address, "address", kOmitEmpty),
                  (Port, "port", kOmitEmpty), (BindingRef, "binding_ref", kOmitEmpty),
                  (QueueName, "queue_name", kOmitEmpty), (PayloadBase64, "payload_base64"),
                  (TimeoutMs, "timeout_ms"), (JobID, "job_id"));

// The body of the adapter's "print.result" answer; only Status "sent" is success.
struct PrintResultPayload {
  std::string Status;
  std::string ErrorCode;
  std::string ErrorDetailSafe;
};
NORVA_JSON_RECORD(PrintResultPayload, (Status, "status"), (ErrorCode, "error_code", kOmitEmpty),
                  (ErrorDetailSafe, "error_detail_safe", kOmitEmpty));
inline constexpr char kPrintResultSent[] = "sent";

// Sends one print request and waits for its result, at most the timeout and never past the
// context's deadline. A link that cannot deliver it answers with an AdapterError.
class PrintClient {
 public:
  virtual ~PrintClient() = default;
  virtual Result<PrintResultPayload> SendPrint(const Context& ctx, const PrintSendPayload& request,
                                               std::chrono::milliseconds timeout) = 0;
};

}  // namespace norva::adapterhost
