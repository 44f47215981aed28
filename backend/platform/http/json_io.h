#pragma once
// JSON answers and strict request bodies. Include this only in handler .cpp files: it brings in the
// JSON library.

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "common/platform/json/codec.h"

namespace norva::httpx {

// Sets "Content-Type: application/json", writes the status and the value as JSON with '<', '>' and '&'
// inside strings escaped, followed by a line break. Write errors are ignored.
template <class T>
void JSON(ResponseWriter& w, int status, const T& value) {
  w.AnswerBegins();
  httpx_internal::WriteJSONText(w, status, json::Dump(json::Encode(value), /*html_safe=*/true));
}
inline void JSON(ResponseWriter& w, int status, const json::OrderedJson& value) {
  w.AnswerBegins();
  httpx_internal::WriteJSONText(w, status, json::Dump(value, /*html_safe=*/true));
}
inline void JSON(ResponseWriter& w, int status, const json::Json& value) {
  w.AnswerBegins();
  httpx_internal::WriteJSONText(w, status, json::Dump(value, /*html_safe=*/true));
}

// Reads the first JSON value of the body into a T, refusing members T does not define; whatever
// follows that value is not read. Every failure (empty body, malformed JSON, unknown member, wrong
// type) is "invalid domain operation: <the reader's text>".
template <class T>
Result<T> Decode(const Request& req) {
  Result<T> decoded = json::DecodeText<T>(req.Body());
  if (!decoded) return Fail(Wrap(domainerror::kErrInvalidDomainOperation, std::string_view(decoded.error().message())));
  return decoded;
}

}  // namespace norva::httpx
