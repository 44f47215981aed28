#pragma once
// The event payload of a record that carries a frozen document (a precheck's or a check's snapshot),
// built from the document still in memory instead of reading back the text just written from it.
// Include this only in .cpp files: it brings in the JSON library.

#include <utility>

#include "backend/platform/shared/envelope_json.h"

namespace norva::checkout {

// shared::EncodePayload of the record whose Snapshot holds the document's text: the same bytes, with
// the document put in place of the member rather than parsed from that text.
template <class T>
shared::RawJSON EncodePayloadWithSnapshot(T record, json::OrderedJson snapshot) {
  record.Snapshot = shared::RawJSON{"null"};  // present, so the member is encoded in its place
  json::OrderedJson payload = json::Encode(record);
  payload["snapshot"] = std::move(snapshot);
  return shared::EncodePayload(payload);
}

}  // namespace norva::checkout
