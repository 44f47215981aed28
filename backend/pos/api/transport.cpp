/*
 * Holds the request lookups, URL decoding and answer hook that routing and handlers share. A
 * lookup returns the first match in stored order, or an empty string, so callers cannot tell a
 * missing value from an empty one.
 */
#include "backend/pos/api/transport.h"

#include <utility>

#include "common/platform/base/strings.h"

namespace norva::posapi {

// Equal lengths turn the case-blind containment test into equality: "Host" does not match
// "X-Host".
bool SameHeaderName(std::string_view a, std::string_view b) { return a.size() == b.size() && ContainsFold(a, b); }

std::string PercentDecode(std::string_view text, bool plus_is_space, bool* malformed) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash; the two digits are then skipped.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      if (c == '%' && malformed != nullptr) *malformed = true;
      out += c;
    }
  }
  return out;
}

std::string ApiRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameHeaderName(key, name)) return value;
  }
  return {};
}

std::string ApiRequest::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

Status ApiResponseWriter::StartStream(StreamBody) { return Fail(kErrStreamingUnavailable); }

void ApiResponseWriter::AnswerBegins() {
  // Cleared before it runs, so a hook that reaches AnswerBegins again does not run twice.
  std::function<void()> run = std::exchange(on_answer_begins_, nullptr);
  if (run) run();
}

std::function<void()> ApiResponseWriter::OnAnswerBegins(std::function<void()> run) {
  return std::exchange(on_answer_begins_, std::move(run));
}

std::string ApiRequest::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace norva::posapi
