#pragma once
// The link between the printer adapter and the back-end: length-prefixed JSON envelopes on one byte
// stream. A frame is a 4-byte big-endian length N (at most 4 MiB) followed by N bytes of one JSON
// object, the envelope {"v", "id", "type", "payload"}; "payload" is left out when there is no body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/adapterlink/envelope.h"
#include "common/platform/base/result.h"

namespace norva::adapter::protocol {

using adapterlink::kMaxFrameBytes;
using adapterlink::kVersion;

// Message types.
using adapterlink::kTypeBye;
using adapterlink::kTypeDiscoverRequest;
using adapterlink::kTypeDiscoverResult;
using adapterlink::kTypeError;
using adapterlink::kTypeHello;
using adapterlink::kTypeHelloAck;
using adapterlink::kTypePing;
using adapterlink::kTypePong;
using adapterlink::kTypePrintResult;
using adapterlink::kTypePrintSend;
using adapterlink::kTypeQueueDelete;
using adapterlink::kTypeQueueDeleteResult;
using adapterlink::kTypeQueueEnsure;
using adapterlink::kTypeQueueEnsureResult;
using adapterlink::kTypeQueueUpdate;
using adapterlink::kTypeQueueUpdateResult;
using adapterlink::kTypeShutdown;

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
using adapterlink::Message;

// Writes one frame: the header in one write, the envelope in a second. body is the JSON text of one
// value as the body encoders make it, written as it stands (empty: no
// "payload"). An envelope over kMaxFrameBytes writes nothing.
Status EncodeMessage(Writer& w, std::int64_t version, std::string_view id, std::string_view type, std::string_view body);

// Reads one frame. A failure of the header read is the reader's own error; a length over
// kMaxFrameBytes is refused before any of the body is read.
Result<Message> DecodeMessage(Reader& r);

}  // namespace norva::adapter::protocol
