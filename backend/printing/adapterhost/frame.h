#pragma once
// The frames of the printer-adapter link as the back-end reads and writes them: a 4-byte big-endian
// length, then that many bytes of the JSON envelope (common/adapterlink/envelope.h). The envelope is
// at most adapterlink::kMaxFrameBytes bytes both ways; a longer one is refused before anything is
// written, or before any buffer of its size is made.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/linkio/conn.h"
#include "common/adapterlink/envelope.h"
#include "common/platform/base/result.h"

namespace norva::adapterhost {

// The refusal of an outgoing envelope over the limit; nothing was written.
inline constexpr ErrorKind kErrEnvelopeTooLarge{"adapterhost: outgoing envelope too large"};
// The refusal of an incoming frame over the limit; its body stays unread in the stream.
inline constexpr ErrorKind kErrFrameTooLarge{"adapterhost: incoming frame too large"};
// An incoming frame whose envelope does not decode.
inline constexpr ErrorKind kErrBadEnvelope{"adapterhost: decode envelope"};

// Writes one frame; body is the payload's JSON text, empty for none.
Status writeMessage(linkio::Conn& w, std::int64_t version, std::string_view id, std::string_view type,
                    std::string_view body);

// Reads one frame. A failure inside the header is the stream's own error (kErrEOF between frames,
// kErrUnexpectedEOF inside the header).
Result<adapterlink::Message> readMessage(linkio::Conn& r);

}  // namespace norva::adapterhost
