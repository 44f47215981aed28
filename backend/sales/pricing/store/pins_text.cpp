#include "backend/sales/pricing/store/pins_text.h"

#include <charconv>
#include <cstdint>

#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"

namespace norva::pricing::store {

namespace pins_text {

constexpr std::string_view kLine = "{\"order_line_id\":\"";
constexpr std::string_view kSubtotal = "\",\"line_subtotal_minor\":";
constexpr std::string_view kAmount = ",\"amount_minor\":";

// A character the JSON writer copies into a string as it stands, and reads back as itself.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

void AppendNumber(std::string& out, std::int64_t v) {
  char buf[24];
  const auto written = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, written.ptr);
}

// Takes the literal off the front of the text.
bool Take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// An integer as the writer writes it: an optional minus, then 0 alone or digits without a leading
// zero, within 64 bits; -0 is left to the codec.
bool TakeNumber(std::string_view& text, std::int64_t& out) {
  std::size_t n = text.starts_with('-') ? 1 : 0;
  const std::size_t digits = n;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == digits) return false;
  if (text[digits] == '0' && (n - digits > 1 || digits == 1)) return false;
  const auto parsed = std::from_chars(text.data(), text.data() + n, out);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + n) return false;
  text.remove_prefix(n);
  return true;
}

}  // namespace pins_text

std::string WritePinsText(const std::vector<PinnedAllocation>& pins) {
  std::string out;
  out.reserve(2 + pins.size() * 96);
  out += '[';
  for (const PinnedAllocation& pin : pins) {
    for (unsigned char c : pin.OrderLineID) {
      if (!pins_text::Plain(c)) return json::EncodeText(pins);
    }
    if (out.size() > 1) out += ',';
    out += pins_text::kLine;
    out += pin.OrderLineID;
    out += pins_text::kSubtotal;
    pins_text::AppendNumber(out, pin.LineSubtotalMinor);
    out += pins_text::kAmount;
    pins_text::AppendNumber(out, pin.AmountMinor);
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<std::vector<PinnedAllocation>> ReadPinsText(std::string_view text) {
  using pins_text::Take;
  std::vector<PinnedAllocation> pins;
  if (!Take(text, "[")) return std::nullopt;
  if (Take(text, "]")) return text.empty() ? std::optional(std::move(pins)) : std::nullopt;
  while (true) {
    PinnedAllocation pin;
    if (!Take(text, pins_text::kLine)) return std::nullopt;
    std::size_t n = 0;
    while (n < text.size() && pins_text::Plain(static_cast<unsigned char>(text[n]))) ++n;
    pin.OrderLineID = std::string(text.substr(0, n));
    text.remove_prefix(n);
    if (!Take(text, pins_text::kSubtotal) || !pins_text::TakeNumber(text, pin.LineSubtotalMinor) ||
        !Take(text, pins_text::kAmount) || !pins_text::TakeNumber(text, pin.AmountMinor) || !Take(text, "}")) {
      return std::nullopt;
    }
    pins.push_back(std::move(pin));
    if (Take(text, "]")) return text.empty() ? std::optional(std::move(pins)) : std::nullopt;
    if (!Take(text, ",")) return std::nullopt;
  }
}

}  // namespace norva::pricing::store
