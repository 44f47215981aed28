#pragma once
// The JSON side of event envelopes and payloads. Include this only in .cpp files that build payloads
// or read envelopes: it brings in the JSON library.
//
//   shared::OutboxWrite write{.Meta = meta, ..., .Payload = shared::EncodePayload(line)};

#include <string>
#include <string_view>

#include "backend/outbox/outbox_writer.h"
#include "common/platform/json/codec.h"

namespace norva::shared {

// The value as compact JSON by the system's JSON writer: record members in their table order, map keys
// sorted, '<', '>' and '&' inside strings escaped as \u003c, \u003e, \u0026.
template <class T>
json::RawJSON EncodePayload(const T& value) {
  return json::RawJSON{json::EncodeText(value)};
}
inline json::RawJSON EncodePayload(const json::OrderedJson& value) { return json::RawJSON{json::Dump(value)}; }
inline json::RawJSON EncodePayload(const json::Json& value) { return json::RawJSON{json::Dump(value)}; }

// Parses the text of a RawJSON (empty: null) keeping object members in their order; text that is not
// exactly one JSON value is an error.
Result<json::OrderedJson> ParseRawJSON(const json::RawJSON& raw);

// The text the JSON writer gives for the value a RawJSON holds, Dump(ParseRawJSON(raw)) byte for byte
// with the same error for text that is not one JSON value, is json::DumpedText(raw.Text)
// (common/platform/json/raw_json.h): text already in dump form is returned as it stands.

// The payload member of an envelope: the event's origin and its data.
struct EnvelopePayload {
  std::string Origin;
  json::RawJSON Data;
};
NORVA_JSON_RECORD(EnvelopePayload, (Origin, "origin"), (Data, "data"));

// The payload member's text, its data's text (in dump form, as json::DumpedText gives it) copied as it
// stands: byte for byte json::EncodeText(payload), written member by member from the record's table.
std::string EnvelopePayloadText(const EnvelopePayload& payload);

// The envelope's text with payload_text as its payload member (the envelope's own Payload is left
// empty): byte for byte json::ReplaceLastNullMember(json::EncodeText(envelope), payload_text), written
// member by member from the envelope's record table without building a tree.
std::string EnvelopeText(const SyncEnvelope& envelope, std::string_view payload_text);

// The 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string SHA256Hex(std::string_view bytes);

}  // namespace norva::shared

namespace norva::json {

// A RawJSON member: encoded as the value its text holds (text that is not JSON encodes as null, so
// callers parse it first with ParseRawJSON when it may be foreign). Decoding keeps the value rewritten
// by the JSON writer with object members sorted; code that needs a member's bytes exactly as they
// stood reads them from the document text.
template <>
struct Codec<json::RawJSON> {
  static constexpr std::string_view kName = "json";
  static Status Decode(const Json& j, json::RawJSON& out, std::string_view) {
    out.Text = Dump(j);
    return Ok();
  }
  static OrderedJson Encode(const json::RawJSON& v) {
    Result<OrderedJson> parsed = shared::ParseRawJSON(v);
    return parsed ? std::move(*parsed) : OrderedJson(nullptr);
  }
  static bool IsEmpty(const json::RawJSON& v) { return v.Text.empty(); }
};

}  // namespace norva::json
