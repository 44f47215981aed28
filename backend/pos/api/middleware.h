#pragma once
// The steps every request to the POS API passes, outermost first: request id, request audit log,
// panic (exception) recovery to the JSON error envelope, local CORS. The client address is the
// connection's peer address as the transport reports it: forwarded-address headers are not trusted.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/pos/api/transport.h"

namespace norva::sqldb {
class Db;
}  // namespace norva::sqldb

namespace norva::logging {
class LineBudget;
}  // namespace norva::logging

namespace norva::posapi {

// ---- Request id ------------------------------------------------------------------------------------

// A client's "X-Request-Id" is kept only when it is 1 to 128 characters of letters, digits, '-', '_'
// and '.'; anything else could forge log lines or headers and is replaced.
bool AcceptableRequestID(std::string_view id);
// "<host>/<ten random letters and digits>-<counter>": the prefix is fixed at process start, the counter
// is process-wide, starts at 1 and has at least six digits.
std::string NewRequestID();
// Puts the client's acceptable request id, else a new one, into the request context.
Middleware RequestIDMiddleware();
// Puts the connection's peer address (ApiRequest::remote_addr, set by the transport) into the request
// context (httpx::WithPeerAddress).
Middleware PeerAddressContext();

// ---- Request audit log -----------------------------------------------------------------------------

// The writer the audit step hands down the chain: remembers the status (200 until one is written) and
// the "X-Error-Code" header; everything passes straight through.
class StatusRecorder final : public ApiResponseWriter {
 public:
  explicit StatusRecorder(ApiResponseWriter& inner) : inner_(inner) {}
  void SetHeader(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  void WriteStatus(int status) override;
  Status Write(std::string_view body) override;
  Status WriteOwned(std::string body) override;
  void Flush() override { inner_.Flush(); }
  bool CanStream() const override { return inner_.CanStream(); }
  // A stream answers 200; the hook given to AtStreamEnd runs when its body has returned.
  Status StartStream(StreamBody body) override;

  int status() const { return status_; }
  const std::string& error_code_header() const { return error_code_; }
  bool streamed() const { return stream_end_ != nullptr; }
  // Runs fn once the stream's body has returned (at once when it already has).
  void AtStreamEnd(std::function<void()> fn);

 private:
  struct StreamEnd;
  ApiResponseWriter& inner_;
  int status_ = 200;
  bool status_written_ = false;
  std::string error_code_;
  std::shared_ptr<StreamEnd> stream_end_;
};

// The error code the request log writes: the handler's "X-Error-Code" when it set one; else empty for
// 200 to 399; else "HTTP_" and the status.
std::string RequestErrorCode(int status, std::string_view error_code_header);
// Logs "http request started" (DEBUG) and "http request completed" (INFO, WARN for 4xx, ERROR for
// 5xx) with the request's identity ids masked. A streamed answer is complete when its body returns.
// The lines of one address (an IPv6 peer: its /64, auth::AddressBudgetKey) are bounded by the budget
// (by default 50 requests a second): a request past it is served but not logged, and once its second
// has ended one WARN "http requests not logged" line gives the address (remote_ip) and the count
// (not_logged_count). A null budget is the default one.
Middleware RequestAuditLog();
Middleware RequestAuditLog(std::shared_ptr<logging::LineBudget> budget);

// ---- Exception recovery ----------------------------------------------------------------------------

// An exception escaping a handler is logged at ERROR and answered with the 500 "INTERNAL_ERROR"
// envelope (when nothing was written yet); the server keeps serving. One escaping the body of a
// streamed answer is logged the same way and ends the stream.
Middleware RecoverJSON();

// ---- Local CORS ------------------------------------------------------------------------------------

// Whether the Origin value is one of the local development origins, compared whole and case-sensitively.
bool AllowedLocalOrigin(std::string_view origin);
// For an allowed origin, sets the five CORS headers; answers every OPTIONS request with 204.
Middleware LocalCORS();

// ---- Database lease --------------------------------------------------------------------------------

// Runs the operation in one lease scope of the database handle (sqldb::LeaseScope): its operator
// check, its reads and its transaction take the handle's connection once. The scope ends when the
// operation returns; a streamed answer's body runs after that, outside it.
Middleware DatabaseLease(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::posapi
