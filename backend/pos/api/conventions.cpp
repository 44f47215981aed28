/*
 * Turns the loose text of a request into typed values for the route handlers, and renders a query
 * for the log with its sensitive values hidden. Numbers pass through one strict decimal parser,
 * but its callers treat failure differently: paging answers an error, while integer lists drop the
 * bad item. The functions share no state; those that read a request take what they need from its
 * headers and query.
 */
#include "backend/pos/api/conventions.h"

#include <algorithm>
#include <limits>

#include "backend/platform/domainerror/domainerror.h"

namespace norva::posapi {

namespace conventions_internal {

// A decimal integer with an optional sign and at least one digit, within 64 bits.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is gathered unsigned, and a negative number may be one larger, because the
  // 64-bit minimum has no positive counterpart.
  std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                 : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = std::uint64_t(c - '0');
    // Tested before multiplying, so value never overflows. With value 922337203685477580 and a
    // positive sign, digit 7 still fits, while digit 8 lowers the bound to 922337203685477579 and
    // is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The minimum is returned directly, since its magnitude does not fit the signed type and could
  // not be negated there.
  if (negative) return value == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
  return std::int64_t(value);
}

// Expects a lower-case key. A key is hidden on an exact match or by its suffix: "pin" and
// "manager_pin" are hidden, "pinned" is shown.
bool HiddenQueryKey(std::string_view lower) {
  // Personal data a search can carry, and credentials: a session id, a token or a secret in a
  // query opens what its owner can open to whoever reads the log.
  static constexpr std::string_view kHidden[] = {"q",     "query",      "phone",    "name",   "address",
                                                 "pin",   "session_id", "session",  "token",  "password",
                                                 "secret"};
  for (std::string_view key : kHidden) {
    if (lower == key) return true;
  }
  static constexpr std::string_view kHiddenSuffixes[] = {"_pin", "_token", "_password", "_secret"};
  for (std::string_view suffix : kHiddenSuffixes) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace conventions_internal

shared::CommandMeta ReadMeta(const httpx::Request& req) {
  shared::CommandMeta meta;
  SetRequestMeta(meta, req);
  return meta;
}

// The header wins; the query parameter counts only when the header is empty.
std::string RequestNodeDeviceID(const httpx::Request& req) {
  std::string value = req.Header("X-Node-Device-ID");
  return value.empty() ? req.Query("node_device_id") : value;
}

std::string RequestClientDeviceID(const httpx::Request& req) {
  std::string value = req.Header("X-Client-Device-ID");
  return value.empty() ? req.Query("client_device_id") : value;
}

// Blank text gives 0. Trimming serves only that test: the parser gets the text as sent, so "10"
// with a space around it is refused.
Result<std::int64_t> OptionalNonNegativeInt(std::string_view text, std::string_view name) {
  if (TrimSpace(text).empty()) return std::int64_t{0};
  std::optional<std::int64_t> value = conventions_internal::ParseDecimal(text);
  if (!value || *value < 0) {
    return Fail(Wrap(domainerror::kErrInvalidDomainOperation, std::string(name) + " must be a non-negative integer"));
  }
  return *value;
}

// On nullopt the error response is already written, so the caller must return without writing
// another. The offset is looked at only once the limit is good.
std::optional<std::pair<std::int64_t, std::int64_t>> ReadLimitOffset(httpx::ResponseWriter& w,
                                                                     const httpx::Request& req) {
  Result<std::int64_t> limit = OptionalNonNegativeInt(req.Query("limit"), "limit");
  if (!limit) {
    httpx::WriteError(w, limit.error(), &req);
    return std::nullopt;
  }
  Result<std::int64_t> offset = OptionalNonNegativeInt(req.Query("offset"), "offset");
  if (!offset) {
    httpx::WriteError(w, offset.error(), &req);
    return std::nullopt;
  }
  return std::pair{*limit, *offset};
}

// Only the listed spellings count; a missing value or one such as "yes" or "tRUE" gives the
// default.
bool QueryBoolDefault(const httpx::Request& req, std::string_view key, bool def) {
  std::string raw = req.Query(key);
  std::string_view value = TrimSpace(raw);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (value == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (value == f) return false;
  }
  return def;
}

// Order and duplicates are kept, and parts that are not integers are skipped: "3, x,,-7" gives 3
// and -7.
std::vector<std::int64_t> QueryInts(std::string_view text) {
  std::vector<std::int64_t> out;
  text = TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view part : Split(text, ',')) {
    if (auto value = conventions_internal::ParseDecimal(TrimSpace(part))) out.push_back(*value);
  }
  return out;
}

std::vector<std::string> QueryStrings(std::string_view text) {
  std::vector<std::string> out;
  text = TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view part : Split(text, ',')) {
    std::string_view trimmed = TrimSpace(part);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 127 give valid indexes into kHex; a signed char could turn
  // negative.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus sign becomes %2B, which keeps it distinct from a space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string RedactedRawQuery(const HeaderList& query) {
  if (query.empty()) return {};
  // Keys in byte order; a stable sort keeps the values of one key in their order.
  HeaderList sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  // Points into sorted, which must not change during the loop. Sorting puts equal keys side by
  // side, so comparing with the last key written is enough: q=a, limit=5, q=b becomes
  // limit=5&q=%5Bredacted%5D.
  const std::string* previous_key = nullptr;
  for (const auto& [key, value] : sorted) {
    std::string lower = ToLowerASCII(key);
    std::string shown;
    if (conventions_internal::HiddenQueryKey(lower)) {
      if (previous_key != nullptr && *previous_key == key) continue;  // one hidden value per key
      shown = "[redacted]";
    } else {
      shown = value;
    }
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(shown);
    previous_key = &key;
  }
  return out;
}

}  // namespace norva::posapi
