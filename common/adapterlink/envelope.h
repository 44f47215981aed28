#pragma once
// The printer-adapter link's envelope as JSON text, shared by the back-end and the adapter program:
// {"v", "id", "type", "payload"} with "payload" left out when there is no body, and the bodies of the
// messages. Each side frames the text itself (a 4-byte big-endian length, then the text).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/adapterlink/payloads.h"
#include "common/platform/base/result.h"

namespace norva::adapterlink {

// The largest envelope text either side writes or reads (the 4-byte header not counted).
inline constexpr std::uint32_t kMaxFrameBytes = 4194304;
// The version every envelope is written with.
inline constexpr std::int64_t kVersion = 1;

// Message types.
inline constexpr std::string_view kTypeHello = "adapter.hello";
inline constexpr std::string_view kTypeHelloAck = "adapter.hello.ack";
inline constexpr std::string_view kTypePing = "health.ping";
inline constexpr std::string_view kTypePong = "health.pong";
inline constexpr std::string_view kTypeDiscoverRequest = "discover.request";
inline constexpr std::string_view kTypeDiscoverResult = "discover.result";
inline constexpr std::string_view kTypeQueueEnsure = "queue.ensure";
inline constexpr std::string_view kTypeQueueEnsureResult = "queue.ensure.result";
inline constexpr std::string_view kTypeQueueDelete = "queue.delete";
inline constexpr std::string_view kTypeQueueDeleteResult = "queue.delete.result";
inline constexpr std::string_view kTypeQueueUpdate = "queue.update";
inline constexpr std::string_view kTypeQueueUpdateResult = "queue.update.result";
inline constexpr std::string_view kTypePrintSend = "print.send";
inline constexpr std::string_view kTypePrintResult = "print.result";
inline constexpr std::string_view kTypeShutdown = "adapter.shutdown";
inline constexpr std::string_view kTypeBye = "adapter.bye";
inline constexpr std::string_view kTypeError = "error";

// One decoded envelope. Body is the compact JSON text of "payload", empty when the key is absent or null.
struct Message {
  std::int64_t Version = 0;
  std::string ID;
  std::string Type;
  std::string Body;
};

// The envelope text; body is the JSON text of one value as EncodeBody makes it, written as it stands
// (empty: no "payload").
std::string EncodeEnvelope(std::int64_t version, std::string_view id, std::string_view type, std::string_view body);
// Reads one envelope text: one JSON object whose "v", "id" and "type" have the right types; other
// members are ignored.
Result<Message> DecodeEnvelope(std::string_view text);

// JSON text of the bodies. Decoding takes the keys a body's record defines and ignores every other
// key; a wrong type, text that is not one JSON object, or an empty text fails.
#define NORVA_ADAPTERLINK_BODY_(T)       \
  std::string EncodeBody(const T& body); \
  Status DecodeBody(std::string_view text, T& out);
NORVA_ADAPTERLINK_BODY_(HelloPayload)
NORVA_ADAPTERLINK_BODY_(HelloAckPayload)
NORVA_ADAPTERLINK_BODY_(DiscoverRequestPayload)
NORVA_ADAPTERLINK_BODY_(DiscoverResultPayload)
NORVA_ADAPTERLINK_BODY_(QueueEnsurePayload)
NORVA_ADAPTERLINK_BODY_(QueueEnsureResultPayload)
NORVA_ADAPTERLINK_BODY_(QueueDeletePayload)
NORVA_ADAPTERLINK_BODY_(QueueDeleteResultPayload)
NORVA_ADAPTERLINK_BODY_(QueueUpdatePayload)
NORVA_ADAPTERLINK_BODY_(QueueUpdateResultPayload)
NORVA_ADAPTERLINK_BODY_(PrintSendPayload)
NORVA_ADAPTERLINK_BODY_(PrintResultPayload)
NORVA_ADAPTERLINK_BODY_(ErrorPayload)
#undef NORVA_ADAPTERLINK_BODY_

}  // namespace norva::adapterlink
