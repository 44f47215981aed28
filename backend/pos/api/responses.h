#pragma once
// The response writers of the API handlers. Include this only in handler .cpp files: it brings
// in the JSON library.

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/json_io.h"
#include "backend/sales/order/domain/order_json.h"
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

// The value's JSON text as encode(value) gives it, with the status, or the error envelope.
template <class T, class Encode>
void WriteStatusText(httpx::ResponseWriter& w, const httpx::Request& req, int status, const Result<T>& result,
                     Encode&& encode) {
  if (!result) {
    httpx::WriteError(w, result.error(), &req);
    return;
  }
  w.AnswerBegins();
  httpx::httpx_internal::WriteJSONText(w, status, encode(*result));
}

// Orders are written member by member, byte for byte as the JSON writer writes them: their frozen menu
// and tax contexts are copied as they are stored instead of being parsed and written again.
inline void WriteStatusJSON(httpx::ResponseWriter& w, const httpx::Request& req, int status,
                            const Result<order::Order>& result) {
  WriteStatusText(w, req, status, result, [](const order::Order& o) { return order::EncodeOrderJSON(o); });
}
inline void WriteStatusJSON(httpx::ResponseWriter& w, const httpx::Request& req, int status,
                            const Result<std::vector<order::Order>>& result) {
  WriteStatusText(w, req, status, result,
                  [](const std::vector<order::Order>& orders) { return order::EncodeOrderListJSON(orders); });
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
