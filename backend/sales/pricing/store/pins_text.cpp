#include "backend/sales/pricing/store/pins_text.h"

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "common/platform/json/codec.h"
#include "common/platform/json/member_writer.h"
#include "common/platform/json/raw_json.h"
#include "common/pricing/codec.h"

namespace norva::pricing::store {

namespace pins_text {

// Takes the literal off the front of the text.
bool Take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// A member's key as the writer writes it (",\"key\":"), the comma left off for the first member.
bool TakeKey(std::string_view& text, const std::string& key, bool first) {
  return Take(text, first ? std::string_view(key).substr(1) : std::string_view(key));
}

bool TakeNumber(std::string_view& text, std::int64_t& out) {
  std::size_t pos = 0;
  if (!json::TakeWrittenInteger(text, pos, out)) return false;
  text.remove_prefix(pos);
  return true;
}

// A string of plain bytes only, between quotes.
bool TakePlainString(std::string_view& text, std::string& out) {
  if (!Take(text, "\"")) return false;
  std::size_t n = 0;
  while (n < text.size() && json::IsPlainStringByte(static_cast<unsigned char>(text[n]))) ++n;
  if (n >= text.size() || text[n] != '"') return false;
  out.assign(text.substr(0, n));
  text.remove_prefix(n + 1);
  return true;
}

}  // namespace pins_text

std::string WritePinsText(const std::vector<PinnedAllocation>& pins) {
  return json::WriteText(pins, 2 + pins.size() * 96);
}

std::optional<std::vector<PinnedAllocation>> ReadPinsText(std::string_view text) {
  using pins_text::Take;
  using pins_text::TakeKey;
  // The members in the order of the record's table: order_line_id, line_subtotal_minor, amount_minor.
  const auto& keys = json::MemberKeys<PinnedAllocation>();
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(keys)>> == 3);
  std::vector<PinnedAllocation> pins;
  if (!Take(text, "[")) return std::nullopt;
  if (Take(text, "]")) return text.empty() ? std::optional(std::move(pins)) : std::nullopt;
  while (true) {
    PinnedAllocation pin;
    if (!Take(text, "{") || !TakeKey(text, keys[0], true) || !pins_text::TakePlainString(text, pin.OrderLineID) ||
        !TakeKey(text, keys[1], false) || !pins_text::TakeNumber(text, pin.LineSubtotalMinor) ||
        !TakeKey(text, keys[2], false) || !pins_text::TakeNumber(text, pin.AmountMinor) || !Take(text, "}")) {
      return std::nullopt;
    }
    pins.push_back(std::move(pin));
    if (Take(text, "]")) return text.empty() ? std::optional(std::move(pins)) : std::nullopt;
    if (!Take(text, ",")) return std::nullopt;
  }
}

}  // namespace norva::pricing::store
