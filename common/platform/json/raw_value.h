#pragma once
// One JSON value held as its text, for records whose members carry JSON made elsewhere (payloads,
// snapshots, frozen contexts): the member-by-member writer writes the text as it stands. Empty text
// is JSON null. The record codec of the type, which parses the text, is in backend/outbox/envelope_json.h.

#include <string>
#include <string_view>

namespace norva::json {

struct RawJSON {
  std::string Text;
  bool operator==(const RawJSON&) const = default;
};
// Declares RawJSON raw JSON text to the member-by-member writer (member_writer.h).
inline std::string_view JsonRawText(const RawJSON& raw) { return raw.Text; }

}  // namespace norva::json
