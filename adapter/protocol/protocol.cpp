#include "adapter/protocol/protocol.h"

#include "adapter/protocol/bodies.h"
#include "common/platform/json/codec.h"

namespace norva::adapter::protocol {

namespace protocol_impl {

// The envelope as written with a body: "payload" is written as null and then replaced by the body's
// own text, so the body is never parsed again to be written.
struct envelopeWithPayload {
  std::int64_t V = 0;
  std::string ID;
  std::string Type;
  json::Json Payload;
};
NORVA_JSON_RECORD(envelopeWithPayload, (V, "v"), (ID, "id"), (Type, "type"), (Payload, "payload"));

struct envelopeWithoutPayload {
  std::int64_t V = 0;
  std::string ID;
  std::string Type;
};
NORVA_JSON_RECORD(envelopeWithoutPayload, (V, "v"), (ID, "id"), (Type, "type"));

// The envelope as read.
struct envelopeIn {
  std::int64_t V = 0;
  std::string ID;
  std::string Type;
  json::Json Payload;
};
NORVA_JSON_RECORD(envelopeIn, (V, "v"), (ID, "id"), (Type, "type"), (Payload, "payload"));

// Decodes the members the record defines and leaves every other member alone.
template <class T>
Status DecodeKnown(json::Json&& value, T& out) {
  if (!value.is_object()) {
    // A non-object value fails with the codec's own type error; null has no members to read.
    if (value.is_null()) return Fail(Error::New("json: body is null"));
    return json::Codec<T>::Decode(value, out, "");
  }
  json::Json known = json::Json::object();
  std::apply(
      [&](const auto&... field) {
        (([&] {
           auto it = value.find(field.name);
           if (it != value.end()) known[field.name] = std::move(*it);
         }()),
         ...);
      },
      json::detail::FieldsOf<T>());
  return json::Codec<T>::Decode(known, out, "");
}

template <class T>
Status DecodeBodyText(std::string_view text, T& out) {
  NORVA_TRY(json::Json value, json::ParseWhole(text));
  T decoded{};
  NORVA_TRY_VOID(DecodeKnown(std::move(value), decoded));
  out = std::move(decoded);
  return Ok();
}

}  // namespace protocol_impl

#define NORVA_ADAPTER_BODY_(T)                                                                        \
  std::string EncodeBody(const T& body) { return json::EncodeText(body, false); }                     \
  Status DecodeBody(std::string_view text, T& out) { return protocol_impl::DecodeBodyText(text, out); }
NORVA_ADAPTER_BODY_(HelloPayload)
NORVA_ADAPTER_BODY_(HelloAckPayload)
NORVA_ADAPTER_BODY_(DiscoverRequestPayload)
NORVA_ADAPTER_BODY_(DiscoverResultPayload)
NORVA_ADAPTER_BODY_(QueueEnsurePayload)
NORVA_ADAPTER_BODY_(QueueEnsureResultPayload)
NORVA_ADAPTER_BODY_(QueueDeletePayload)
NORVA_ADAPTER_BODY_(QueueDeleteResultPayload)
NORVA_ADAPTER_BODY_(QueueUpdatePayload)
NORVA_ADAPTER_BODY_(QueueUpdateResultPayload)
NORVA_ADAPTER_BODY_(PrintSendPayload)
NORVA_ADAPTER_BODY_(PrintResultPayload)
NORVA_ADAPTER_BODY_(ErrorPayload)
#undef NORVA_ADAPTER_BODY_

Status EncodeMessage(Writer& w, std::int64_t version, std::string_view id, std::string_view type, std::string_view body) {
  std::string envelope;
  if (body.empty()) {
    envelope = json::EncodeText(protocol_impl::envelopeWithoutPayload{version, std::string(id), std::string(type)}, false);
  } else {
    envelope = json::ReplaceLastNullMember(
        json::EncodeText(protocol_impl::envelopeWithPayload{version, std::string(id), std::string(type), nullptr}, false),
        body);
  }
  if (envelope.size() > kMaxFrameBytes) {
    return Fail(Errorf("protocol: outgoing envelope too large: {} bytes", envelope.size()));
  }
  const std::uint32_t n = static_cast<std::uint32_t>(envelope.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (Status s = w.Write(std::string_view(header, 4)); !s) return Fail(Wrap("protocol: write frame header", s.error()));
  if (Status s = w.Write(envelope); !s) return Fail(Wrap("protocol: write frame body", s.error()));
  return Ok();
}

Result<Message> DecodeMessage(Reader& r) {
  unsigned char header[4];
  NORVA_TRY_VOID(r.ReadFull(reinterpret_cast<char*>(header), 4));
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n > kMaxFrameBytes) return Fail(Errorf("protocol: incoming frame too large: {} bytes", n));
  std::string buf(n, '\0');
  if (n > 0) {
    if (Status s = r.ReadFull(buf.data(), n); !s) return Fail(Wrap("protocol: read frame body", s.error()));
  }
  auto parsed = json::ParseWhole(buf);
  if (!parsed) return Fail(Wrap("protocol: decode envelope", parsed.error()));
  protocol_impl::envelopeIn env;
  if (Status s = protocol_impl::DecodeKnown(std::move(*parsed), env); !s) {
    return Fail(Wrap("protocol: decode envelope", s.error()));
  }
  Message m;
  m.Version = env.V;
  m.ID = std::move(env.ID);
  m.Type = std::move(env.Type);
  if (!env.Payload.is_null()) m.Body = json::Dump(env.Payload, false);
  return m;
}

}  // namespace norva::adapter::protocol
