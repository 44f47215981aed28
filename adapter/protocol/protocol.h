#pragma once
// The link between the printer adapter and the back-end: length-prefixed JSON envelopes on one byte
// stream. A frame is a 4-byte big-endian length N (at most 4 MiB) followed by N bytes of one JSON
// object, the envelope {"v", "id", "type", "payload"}; "payload" is left out when there is no body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::adapter::protocol {

inline constexpr std::uint32_t kMaxFrameBytes = 4194304;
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

// The closed set of link error codes.
inline constexpr std::string_view kCodeUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kCodeUnknown = "unknown";
inline constexpr std::string_view kCodeAgentOffline = "agent_offline";
inline constexpr std::string_view kCodePrinterOffline = "printer_offline";
inline constexpr std::string_view kCodeAccessDenied = "access_denied";
inline constexpr std::string_view kCodeQueuePaused = "queue_paused";
inline constexpr std::string_view kCodeIOError = "io_error";
inline constexpr std::string_view kCodeAgentLost = "agent_lost";

// The byte stream a frame is read from: fills the whole buffer or fails. A stream that ends before
// the first byte fails with kErrEOF, one that ends inside the buffer with kErrUnexpectedEOF.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Status ReadFull(char* buf, std::size_t n) = 0;
};

// The byte stream a frame is written to: writes every byte or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

inline constexpr ErrorKind kErrEOF{"EOF"};
inline constexpr ErrorKind kErrUnexpectedEOF{"unexpected EOF"};

// One decoded frame. Body is the compact JSON text of "payload", empty when the key is absent or null.
struct Message {
  std::int64_t Version = 0;
  std::string ID;
  std::string Type;
  std::string Body;
};

// Writes one frame: the header in one write, the envelope in a second. body is the JSON text of one
// value as the body encoders make it, written as it stands (empty: no
// "payload"). An envelope over kMaxFrameBytes writes nothing.
Status EncodeMessage(Writer& w, std::int64_t version, std::string_view id, std::string_view type, std::string_view body);

// Reads one frame. A failure of the header read is the reader's own error; a length over
// kMaxFrameBytes is refused before any of the body is read.
Result<Message> DecodeMessage(Reader& r);

}  // namespace norva::adapter::protocol
