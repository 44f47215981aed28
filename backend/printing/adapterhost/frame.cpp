/*
 * Turns envelopes into length-prefixed frames on a connection and back, checking the size limit on
 * both sides before the body moves. Neither function takes a lock, so writers sharing a connection
 * must not overlap: header and body are separate writes.
 */
#include "backend/printing/adapterhost/frame.h"

namespace norva::adapterhost {

Status writeMessage(linkio::Conn& w, std::int64_t version, std::string_view id, std::string_view type,
                    std::string_view body) {
  const std::string envelope = adapterlink::EncodeEnvelope(version, id, type, body);
  if (envelope.size() > adapterlink::kMaxFrameBytes) {
    return Fail(Error::Wrapping(fmt::format("adapterhost: outgoing envelope too large: {} bytes", envelope.size()), {},
                                &kErrEnvelopeTooLarge));
  }
  // The highest byte goes first: an envelope of 300 bytes gets the header 0, 0, 1, 44.
  const auto n = static_cast<std::uint32_t>(envelope.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (Status s = w.Write(std::string_view(header, 4)); !s) return Fail(Wrap("adapterhost: write frame header", s.error()));
  if (Status s = w.Write(envelope); !s) return Fail(Wrap("adapterhost: write frame body", s.error()));
  return Ok();
}

Result<adapterlink::Message> readMessage(linkio::Conn& r) {
  // Unsigned bytes keep values from 128 up from being sign-extended when widened; 0, 0, 1, 44
  // gives 256 + 44 = 300.
  unsigned char header[4];
  NORVA_TRY_VOID(r.ReadFull(reinterpret_cast<char*>(header), 4));
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n > adapterlink::kMaxFrameBytes) {
    return Fail(Error::Wrapping(fmt::format("adapterhost: incoming frame too large: {} bytes", n), {},
                                &kErrFrameTooLarge));
  }
  std::string buf(n, '\0');
  // A zero length skips the read, and the decoder is given an empty string.
  if (n > 0) {
    if (Status s = r.ReadFull(buf.data(), n); !s) return Fail(Wrap("adapterhost: read frame body", s.error()));
  }
  auto m = adapterlink::DecodeEnvelope(buf);
  // The whole frame has been consumed here, so the stream stands at the next header, unlike after
  // the size refusal above.
  if (!m) return Fail(Error::Wrapping("adapterhost: decode envelope: " + m.error().message(), {m.error()}, &kErrBadEnvelope));
  return m;
}

}  // namespace norva::adapterhost
