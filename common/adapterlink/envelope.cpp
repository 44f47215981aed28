#include "common/adapterlink/envelope.h"

#include "common/platform/json/codec.h"

namespace norva::adapterlink {

namespace envelope {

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

}  // namespace envelope

#define NORVA_ADAPTERLINK_BODY_(T)                                                                \
  std::string EncodeBody(const T& body) { return json::EncodeText(body, false); }                 \
  Status DecodeBody(std::string_view text, T& out) { return envelope::DecodeBodyText(text, out); }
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

std::string EncodeEnvelope(std::int64_t version, std::string_view id, std::string_view type, std::string_view body) {
  if (body.empty()) {
    return json::EncodeText(envelope::envelopeWithoutPayload{version, std::string(id), std::string(type)}, false);
  }
  return json::ReplaceLastNullMember(
      json::EncodeText(envelope::envelopeWithPayload{version, std::string(id), std::string(type), nullptr}, false),
      body);
}

Result<Message> DecodeEnvelope(std::string_view text) {
  NORVA_TRY(json::Json parsed, json::ParseWhole(text));
  envelope::envelopeIn env;
  NORVA_TRY_VOID(envelope::DecodeKnown(std::move(parsed), env));
  Message m;
  m.Version = env.V;
  m.ID = std::move(env.ID);
  m.Type = std::move(env.Type);
  if (!env.Payload.is_null()) m.Body = json::Dump(env.Payload, false);
  return m;
}

}  // namespace norva::adapterlink
