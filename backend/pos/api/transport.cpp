#include "backend/pos/api/transport.h"

#include <utility>

#include "common/platform/base/strings.h"

namespace norva::posapi {

bool SameHeaderName(std::string_view a, std::string_view b) { return a.size() == b.size() && ContainsFold(a, b); }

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
