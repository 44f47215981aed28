/*
 * Turns the worklist filter of a request into a checked, normal form, and writes and reads the
 * opaque page cursor. Normalize works on the query in place and stops at the first refusal, so
 * after an error some members may already be rewritten. It leaves the cursor text alone:
 * ParseWorklistCursor reads that in a separate step and takes apart what Encode wrote. Refusals
 * from both are kErrInvalidDomainOperation.
 */
#include "backend/delivery/domain/worklist.h"

#include <array>
#include <chrono>
#include <limits>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"

namespace norva::delivery {

namespace worklist {

constexpr std::array<std::string_view, 12> kStates = {
    "needs_decision", "awaiting_operator", "awaiting_price_approval", "rejected", "expired", "scheduled",
    "preparing",      "ready",             "handed_over",             "problem",  "completed", "cancelled"};

std::unexpected<Error> Refuse(std::string_view detail) {
  return Fail(domainerror::kErrInvalidDomainOperation, "worklist " + std::string(detail));
}

// Counts the bytes that do not continue a UTF-8 sequence, so a letter of several bytes counts
// once: the bytes C3 A9 give 1.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A real calendar day written YYYY-MM-DD.
bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // The digits are checked before the conversions below, so std::stoi gets neither a sign nor an
  // empty text and cannot throw.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  // ok() refuses a day its month does not have: 2025-02-29 fails, 2024-02-29 passes.
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

}  // namespace worklist

bool IsWorklistState(std::string_view state) {
  for (std::string_view known : worklist::kStates) {
    if (known == state) return true;
  }
  return false;
}

std::string WorklistCursor::Encode() const {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["g"] = Group;
  doc["s"] = Sort;
  doc["i"] = ID;
  return cryptotext::Base64URLEncode(json::Dump(doc, false));
}

Result<std::optional<WorklistCursor>> ParseWorklistCursor(std::string_view text) {
  if (text.empty()) return std::optional<WorklistCursor>();
  const auto bad = [] { return Fail(domainerror::kErrInvalidDomainOperation, "worklist cursor is invalid"); };
  // Bounded before decoding, as every other list cursor is.
  if (text.size() > kMaxWorklistCursorBytes) return bad();
  std::optional<std::string> bytes = cryptotext::Base64URLDecode(text);
  if (!bytes) return bad();
  auto doc = json::ParseWhole(*bytes);
  if (!doc || !doc->is_object()) return bad();
  WorklistCursor c;
  const auto number = [&](const char* key, std::int64_t& out) {
    auto it = doc->find(key);
    // An absent group or sort keeps its default of 0; a present one that is not an integer makes
    // the cursor invalid.
    if (it == doc->end()) return true;
    if (!it->is_number_integer()) return false;
    // A number past the signed 64-bit range is read as unsigned, and would wrap into a negative key.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = it->get<std::int64_t>();
    return true;
  };
  if (!number("g", c.Group) || !number("s", c.Sort)) return bad();
  auto id = doc->find("i");
  if (id == doc->end() || !id->is_string() || id->get<std::string>().empty()) return bad();
  c.ID = id->get<std::string>();
  return std::optional<WorklistCursor>(std::move(c));
}

Status WorklistQuery::Normalize() {
  using worklist::Refuse;
  std::vector<std::string> states;
  for (const std::string& element : States) {
    std::size_t start = 0;
    while (start <= element.size()) {
      const std::size_t comma = element.find(',', start);
      const std::size_t end = comma == std::string::npos ? element.size() : comma;
      const std::string piece(TrimSpace(std::string_view(element).substr(start, end - start)));
      // Steps past the comma, or past the end of the text when there was none, which ends the
      // loop. "ready,,problem" yields an empty piece that is skipped.
      start = end + 1;
      if (piece.empty()) continue;
      if (!IsWorklistState(piece)) return Refuse("state is unknown");
      bool seen = false;
      for (const std::string& s : states) seen = seen || s == piece;
      if (!seen) states.push_back(piece);
    }
  }
  // Replaced only after the loop, which still reads States. The order of first mention is kept:
  // {"ready,problem", "ready"} becomes ready, problem.
  States = std::move(states);
  Mode = std::string(TrimSpace(Mode));
  if (!Mode.empty() && Mode != "delivery" && Mode != "pickup") return Refuse("mode is unknown");
  if (!Kind.empty() && Kind != kWorklistKindIntake && Kind != kWorklistKindFulfillment) {
    return Refuse("kind is unknown");
  }
  Query = std::string(TrimSpace(Query));
  if (worklist::CodePoints(Query) > 100) return Refuse("query is too long");
  for (const std::string* date : {&DateFrom, &DateTo}) {
    if (!date->empty() && !worklist::IsDate(*date)) return Refuse("date must use YYYY-MM-DD");
  }
  // Both texts have the fixed width YYYY-MM-DD here, so comparing them as text compares the days;
  // equal dates pass.
  if (!DateFrom.empty() && !DateTo.empty() && DateFrom > DateTo) return Refuse("date range is reversed");
  if (Limit <= 0) Limit = 30;
  if (Limit > 100) Limit = 100;
  return Ok();
}

}  // namespace norva::delivery
