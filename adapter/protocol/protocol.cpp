/*
 * Turns a message into a length-prefixed frame and back, leaving the JSON to the envelope codec
 * and the bytes to the caller's Writer or Reader. Both directions check the length against
 * kMaxFrameBytes before a body moves, and neither keeps state between calls.
 */
#include "adapter/protocol/protocol.h"

namespace norva::adapter::protocol {

Status EncodeMessage(Writer& w, std::int64_t version, std::string_view id, std::string_view type, std::string_view body) {
  const std::string envelope = adapterlink::EncodeEnvelope(version, id, type, body);
  if (envelope.size() > kMaxFrameBytes) {
    return Fail(Errorf("protocol: outgoing envelope too large: {} bytes", envelope.size()));
  }
  // The cast loses nothing after the check above: the largest size, 4194304, gives the header
  // bytes 00 40 00 00.
  const std::uint32_t n = static_cast<std::uint32_t>(envelope.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (Status s = w.Write(std::string_view(header, 4)); !s) return Fail(Wrap("protocol: write frame header", s.error()));
  if (Status s = w.Write(envelope); !s) return Fail(Wrap("protocol: write frame body", s.error()));
  return Ok();
}

Result<Message> DecodeMessage(Reader& r) {
  // Unsigned, so that a byte of 0x80 or more is not sign-extended when it is widened and shifted.
  unsigned char header[4];
  NORVA_TRY_VOID(r.ReadFull(reinterpret_cast<char*>(header), 4));
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n > kMaxFrameBytes) return Fail(Errorf("protocol: incoming frame too large: {} bytes", n));
  std::string buf(n, '\0');
  // A zero length has no body to read; the empty text then fails in DecodeEnvelope.
  if (n > 0) {
    if (Status s = r.ReadFull(buf.data(), n); !s) return Fail(Wrap("protocol: read frame body", s.error()));
  }
  auto m = adapterlink::DecodeEnvelope(buf);
  if (!m) return Fail(Wrap("protocol: decode envelope", m.error()));
  return m;
}

}  // namespace norva::adapter::protocol
