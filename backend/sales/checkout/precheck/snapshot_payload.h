#pragma once
// The event payload of a record that carries a frozen document (a precheck's or a check's snapshot),
// built from the document's text just written instead of encoding the document a second time.
// Include this only in .cpp files: it brings in the JSON library.

#include <string>
#include <string_view>
#include <utility>

#include "backend/outbox/envelope_json.h"
#include "common/platform/json/codec.h"

namespace norva::checkout {

// shared::EncodePayload of the record with its Snapshot member holding the document whose compact text
// (json::Dump(document, false)) is snapshot_text: the same bytes. The writer writes objects member by
// member, so the record dumped with a null snapshot, that null replaced by the text, is byte for byte
// the dump of the whole payload, as long as the text holds none of the characters the payload writer
// escapes ('<', '>', '&'). A member text "snapshot":null can only be the record's own member (a quote
// inside a string is written escaped). Otherwise (an escaped character, or that member not found
// exactly once) the document is read back from its text and encoded in place.
template <class T>
json::RawJSON EncodePayloadWithSnapshot(T record, std::string_view snapshot_text) {
  record.Snapshot = json::RawJSON{"null"};  // present, so the member is encoded in its place
  std::string text = json::EncodeText(record);
  constexpr std::string_view kMember = "\"snapshot\":null";
  const std::size_t at = text.find(kMember);
  if (at == std::string::npos || text.find(kMember, at + 1) != std::string::npos ||
      snapshot_text.find_first_of("<>&") != std::string_view::npos) {
    json::OrderedJson payload = json::Encode(record);
    auto parsed = shared::ParseRawJSON(json::RawJSON{std::string(snapshot_text)});
    payload["snapshot"] = parsed ? std::move(*parsed) : json::OrderedJson();
    return shared::EncodePayload(payload);
  }
  const std::size_t value_at = at + kMember.size() - std::string_view("null").size();
  text.replace(value_at, 4, snapshot_text);
  return json::RawJSON{std::move(text)};
}

}  // namespace norva::checkout
