// The strict record decoder: any input is either refused with an error or decoded into the record;
// a decoded record encodes to text that decodes to the same record and encodes to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/json/codec.h"

namespace norva::json::fuzz {

struct Line {
  std::string ItemID;
  std::int32_t Quantity = 0;
  std::optional<std::int64_t> PriceMinor;
  bool Void = false;
};
NORVA_JSON_RECORD(Line, (ItemID, "item_id"), (Quantity, "quantity"), (PriceMinor, "price_minor", kOmitEmpty),
                  (Void, "void", kOmitEmpty));

struct Command {
  std::string CommandID;
  std::uint16_t Seats = 0;
  std::int8_t Course = 0;
  std::uint64_t Sequence = 0;
  double Ratio = 0;
  Time OccurredAt;
  std::optional<Time> DueAt;
  std::vector<Line> Lines;
  std::map<std::string, std::string> Tags;
  std::optional<std::string> Note;
  Json Extra;
};
NORVA_JSON_RECORD(Command, (CommandID, "command_id"), (Seats, "seats", kOmitEmpty), (Course, "course", kOmitEmpty),
                  (Sequence, "sequence", kOmitEmpty), (Ratio, "ratio", kOmitEmpty), (OccurredAt, "occurred_at"),
                  (DueAt, "due_at", kOmitEmpty), (Lines, "lines", kOmitEmpty), (Tags, "tags", kOmitEmpty),
                  (Note, "note"), (Extra, "extra", kOmitEmpty));

}  // namespace norva::json::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norva::json::fuzz::Command;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = norva::json::DecodeText<Command>(text);
  if (!decoded) return 0;
  const std::string encoded = norva::json::EncodeText(*decoded);
  auto again = norva::json::DecodeText<Command>(encoded);
  if (!again) std::abort();
  if (norva::json::EncodeText(*again) != encoded) std::abort();
  return 0;
}
