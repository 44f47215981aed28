#pragma once
// The three response writers of the API handlers. Include this only in handler .cpp files: it brings
// in the JSON library.

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/json_io.h"
#include "common/platform/base/result.h"

namespace norva::posapi {

namespace responses_internal {
inline void WriteNull(httpx::ResponseWriter& w, int status) {
  httpx::httpx_internal::WriteJSONText(w, status, "null");
}
}  // namespace responses_internal

// The value as JSON with the status, or the error envelope through httpx::WriteError.
template <class T>
void WriteStatusJSON(httpx::ResponseWriter& w, const httpx::Request& req, int status, const Result<T>& result) {
  if (!result) {
    httpx::WriteError(w, result.error(), &req);
    return;
  }
  if constexpr (std::is_void_v<T>) {
    responses_internal::WriteNull(w, status);  // a service that returns nothing answers "null"
  } else {
    httpx::JSON(w, status, *result);
  }
}

// 200 with the value, or the error envelope.
template <class T>
void WriteOK(httpx::ResponseWriter& w, const httpx::Request& req, const Result<T>& result) {
  WriteStatusJSON(w, req, 200, result);
}

// 201 with the value, or the error envelope.
template <class T>
void WriteCreated(httpx::ResponseWriter& w, const httpx::Request& req, const Result<T>& result) {
  WriteStatusJSON(w, req, 201, result);
}

// As WriteOK, except that a not-found error answers 200 with the body "null".
template <class T>
void WriteOptionalOK(httpx::ResponseWriter& w, const httpx::Request& req, const Result<T>& result) {
  if (!result && Is(result.error(), domainerror::kErrNotFound)) {
    responses_internal::WriteNull(w, 200);
    return;
  }
  WriteOK(w, req, result);
}

}  // namespace norva::posapi
