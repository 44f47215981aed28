#pragma once
// What the printing service reaches of the printer-adapter link: the request operations with their
// payloads (common/adapterlink, shared with the adapter program), the error the link answers with
// when it cannot deliver a request, and the adapter's status. The link's client slot (ClientRef,
// session.h) implements these; a service built without it answers "agent_offline".

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/adapterlink/payloads.h"
#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::adapterhost {

using adapterlink::DiscoveredDevice;
using adapterlink::DiscoverRequestPayload;
using adapterlink::DiscoverResultPayload;
using adapterlink::ErrorPayload;
using adapterlink::HelloAckPayload;
using adapterlink::HelloPayload;
using adapterlink::PrintResultPayload;
using adapterlink::PrintSendPayload;
using adapterlink::QueueDeletePayload;
using adapterlink::QueueDeleteResultPayload;
using adapterlink::QueueEnsurePayload;
using adapterlink::QueueEnsureResultPayload;
using adapterlink::QueueUpdatePayload;
using adapterlink::QueueUpdateResultPayload;

// The codes of the link's own failures; an adapter's "error" reply carries a code of its own.
inline constexpr char kAdapterAgentOffline[] = "agent_offline";  // no session with the adapter
inline constexpr char kAdapterAgentLost[] = "agent_lost";        // the exchange broke off
inline constexpr char kAdapterUnknown[] = "unknown";             // an answer that does not fit the request
inline constexpr char kPrintResultSent[] = "sent";

// The payload of an error the link answers with; Code is one of the codes above or the code of the
// adapter's "error" reply.
struct AdapterError {
  std::string Code;
};

// An error whose text is the code ("unknown" when blank), carrying the AdapterError.
inline Error NewAdapterError(std::string code) {
  std::string text = code.empty() ? std::string(kAdapterUnknown) : code;
  return Error::New(std::move(text)).WithPayload(AdapterError{std::move(code)});
}

// The code of an AdapterError in the error's chain; empty when there is none.
inline std::string AdapterErrorCode(const Error& err) {
  const AdapterError* a = As<AdapterError>(err);
  return a == nullptr ? std::string() : a->Code;
}

// Sends one print request and waits for its result, at most the timeout (zero or less: 5 s) and never
// past the context's deadline. A link that cannot deliver it answers with an AdapterError.
class PrintClient {
 public:
  virtual ~PrintClient() = default;
  virtual Result<PrintResultPayload> SendPrint(const Context& ctx, const PrintSendPayload& request,
                                               std::chrono::milliseconds timeout) = 0;
};

// The requests of the printing service's discovery and binding operations, same rules.
class AdapterClient : public PrintClient {
 public:
  virtual Result<DiscoverResultPayload> Discover(const Context& ctx, const DiscoverRequestPayload& request,
                                                 std::chrono::milliseconds timeout) = 0;
  virtual Result<QueueEnsureResultPayload> EnsureQueue(const Context& ctx, const QueueEnsurePayload& request,
                                                       std::chrono::milliseconds timeout) = 0;
  virtual Result<QueueUpdateResultPayload> UpdateQueue(const Context& ctx, const QueueUpdatePayload& request,
                                                       std::chrono::milliseconds timeout) = 0;
};

// Session states.
inline constexpr char kStatusConnecting[] = "connecting";
inline constexpr char kStatusOnline[] = "online";
inline constexpr char kStatusOffline[] = "offline";

// The adapter's status as operators see it; the times are RFC 3339 in UTC, empty when never set.
struct RuntimeStatus {
  std::string Kind;
  std::string Status;
  std::string AdapterVersion;
  std::string InstanceID;
  std::vector<std::string> Capabilities;
  std::string LastHeartbeatAt;
  std::string LastExchangeAt;
};
NORVA_JSON_RECORD(RuntimeStatus, (Kind, "kind"), (Status, "status"), (AdapterVersion, "adapter_version", kOmitEmpty),
                  (InstanceID, "instance_id", kOmitEmpty), (Capabilities, "capabilities", kOmitEmpty),
                  (LastHeartbeatAt, "last_heartbeat_at", kOmitEmpty), (LastExchangeAt, "last_exchange_at", kOmitEmpty));

// The status of the adapter of a kind ("offline" with only the kind when none is connected).
class AdapterStatusSource {
 public:
  virtual ~AdapterStatusSource() = default;
  virtual RuntimeStatus AdapterStatus(std::string_view kind) = 0;
};

}  // namespace norva::adapterhost
