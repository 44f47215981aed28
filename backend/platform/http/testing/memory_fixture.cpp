/*
 * Looks up request fields by linear search and records an answer in memory. A nonzero status_
 * marks the head as sent: WriteStatus or the first Write sets it, after which SetHeader changes
 * nothing.
 */
#include "backend/platform/http/testing/memory_fixture.h"

#include "common/platform/base/strings.h"

namespace norva::httpx {

namespace memory_internal {

bool SameHeaderName(std::string_view a, std::string_view b) {
  // With equal sizes a match must cover the whole name, so "Type" does not match "Content-Type".
  return a.size() == b.size() && ContainsFold(a, b);
}

}  // namespace memory_internal

std::string MemoryRequest::Header(std::string_view name) const {
  // The first of repeated names wins; an absent one reads like an empty value.
  for (const auto& [key, value] : headers) {
    if (memory_internal::SameHeaderName(key, name)) return value;
  }
  return {};
}

std::string MemoryRequest::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

void ResponseRecorder::SetHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;
  // Setting a name again replaces its value but keeps the first spelling.
  for (auto& [key, current] : headers_) {
    if (memory_internal::SameHeaderName(key, name)) {
      current = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseRecorder::WriteStatus(int status) {
  if (status_ == 0) status_ = status;
}

Status ResponseRecorder::Write(std::string_view body) {
  if (status_ == 0) status_ = 200;
  body_.append(body);
  return Ok();
}

std::optional<std::string> ResponseRecorder::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (memory_internal::SameHeaderName(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace norva::httpx
