#pragma once
// What every HTTP handler of the back-end shares: the transport-neutral request and response seams,
// the request id carried in the request context, the JSON error envelope, the classification of errors
// into status, code and message key, and the error writer.
//
// This header is light (no JSON or HTTP library). Writing records as JSON and decoding request bodies
// live in backend/platform/http/json_io.h, which only handler .cpp files include.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::httpx {

// ---- Transport seams -------------------------------------------------------------------------------

// One incoming HTTP request as the handlers see it. The HTTP server adapter implements it.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view Method() const = 0;
  // The URL path, without the query.
  virtual std::string_view Path() const = 0;
  // The first value of the header (names compared without regard to case), or empty.
  virtual std::string Header(std::string_view name) const = 0;
  // The first value of the query parameter, or empty.
  virtual std::string Query(std::string_view name) const = 0;
  virtual std::string_view Body() const = 0;
  // The request's context: its cancellation and the values the middleware put in it.
  virtual const Context& Ctx() const = 0;
};

// The answer being written. Headers count only when set before the status is written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets the header, replacing any value it had.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteStatus(int status) = 0;
  virtual Status Write(std::string_view body) = 0;
  // Writes the whole body as Write does, handing the text over: a writer that keeps the answer (the
  // server's response) takes the string as it is instead of copying it.
  virtual Status WriteOwned(std::string body) { return Write(body); }
  // Called as the handler begins its answer (JSON, WriteError), before the body is encoded: what the
  // request holds only for the handler's own work (its database lease) may end here.
  virtual void AnswerBegins() {}
};

// ---- Request id ------------------------------------------------------------------------------------

// The request id the API's request-id step puts into the request context.
struct RequestID {
  std::string value;
};

inline Context WithRequestID(const Context& ctx, std::string id) { return ctx.WithValue(RequestID{std::move(id)}); }
// The request id in the context, or empty.
inline std::string RequestIDFromContext(const Context& ctx) {
  const RequestID* id = ctx.Value<RequestID>();
  return id == nullptr ? std::string() : id->value;
}

// ---- Error envelope --------------------------------------------------------------------------------

struct ErrorBody {
  std::string Code;
  std::string MessageKey;
  std::map<std::string, std::string> Details;  // only "retry_after_seconds" is ever set
  std::string CorrelationID;
};
NORVA_JSON_RECORD(ErrorBody, (Code, "code"), (MessageKey, "message_key"), (Details, "details", kOmitEmpty),
                  (CorrelationID, "correlation_id", kOmitEmpty));

struct ErrorResponse {
  ErrorBody Error;
};
NORVA_JSON_RECORD(ErrorResponse, (Error, "error"));

// The wait an error tells its caller to observe before retrying, attached to the error as a payload:
//   Wrap(kErrTooManyRequests, "retry after 1m0s").WithPayload(httpx::RetryAfter{wait})
// A 429 answer turns it into the "retry_after_seconds" detail.
struct RetryAfter {
  Duration duration;
};

// The status and the body (Code, MessageKey, Details; CorrelationID left empty) for an error.
std::pair<int, ErrorBody> ClassifyError(const norva::Error& err);

// Writes the error answer: the envelope at the classified status with the header "X-Error-Code". With a
// request, the body's correlation id and the header "X-Request-ID" (when not empty) carry the request
// id, and the refusal is logged through the default logger. Write errors are ignored.
void WriteError(ResponseWriter& w, const norva::Error& err, const Request* req = nullptr);

// Sets "Content-Type: application/json" and writes the status with no body.
void JSON(ResponseWriter& w, int status);

namespace httpx_internal {
// Sets "Content-Type: application/json", writes the status and the encoded JSON followed by a line break.
// The text is handed to the writer as it is (the line break appended in place), never copied here.
void WriteJSONText(ResponseWriter& w, int status, std::string encoded);
}  // namespace httpx_internal

}  // namespace norva::httpx
