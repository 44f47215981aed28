#pragma once
// The request and response the POS API routes and its handlers work on: the transport-neutral seams of
// httpx, widened by what routing and the request log need (every query value, the peer address, path
// values, repeated response headers, flushing).

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/http/httpx.h"

namespace norva::posapi {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the API sees it. The transport adapter fills the public members; the middleware
// replaces the context and the router sets the path values. Header names are compared without regard
// to case, query names exactly.
class ApiRequest final : public httpx::Request {
 public:
  std::string method = "GET";
  std::string path = "/";           // decoded URL path without the query
  // The URL path as it came, percent escapes kept; empty when the transport has only the decoded
  // path. The router splits this one, so an escaped "/" ("%2F") stays inside its segment.
  std::string raw_path;
  HeaderList headers;
  HeaderList query;                 // every query value in request order; a key may repeat
  bool query_malformed = false;     // the query held a broken percent escape ("%zz", a "%" at its end)
  std::string body;
  std::string remote_addr;          // the connection's peer address (IP text, no port)
  std::string local_addr;           // the node's own address of the connection, "host:port"; may be empty
  bool tls = false;                 // the request came over TLS (the back-end's listener is plain HTTP)
  Context context = Context::Background();

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string Header(std::string_view name) const override;
  std::string Query(std::string_view name) const override;
  std::string_view Body() const override { return body; }
  const Context& Ctx() const override { return context; }

  // The value of a route placeholder ("id", "line_id", "*" for the remainder of a "/*" route), or empty.
  std::string PathValue(std::string_view name) const;
  // Set by the router for the matched route.
  HeaderList path_values;
};

// The sending end of a streamed answer.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends the bytes at once; false once the connection is gone.
  virtual bool Write(std::string_view data) = 0;
};

// The body of a streamed answer: it runs once the handler has returned and the status and headers
// have gone out, and the answer ends when it returns. ctx ends when the client goes away or the
// server stops; a body waits on it rather than on anything else.
using StreamBody = std::function<void(const Context& ctx, StreamSink& sink)>;

// The answer being written. As with httpx::ResponseWriter, headers count only when set before the
// status; AddHeader adds another value of a header instead of replacing it.
class ApiResponseWriter : public httpx::ResponseWriter {
 public:
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  // Sends what was written so far when the transport can; otherwise does nothing.
  virtual void Flush() {}
  // Whether the transport can stream an answer (long-lived answers sent piece by piece).
  virtual bool CanStream() const { return false; }
  // Turns the answer into a stream: status 200 with the headers set so far, then the body. Refused
  // (nothing sent) when the transport cannot stream, when the answer has begun, or when the server
  // has no room for another stream (an error of kind kErrTooManyStreams).
  virtual Status StartStream(StreamBody body);

  // Runs, once, what the request's scope set with OnAnswerBegins.
  void AnswerBegins() override;
  // Sets what AnswerBegins runs (nothing when empty); returns what was set before.
  std::function<void()> OnAnswerBegins(std::function<void()> run);

 private:
  std::function<void()> on_answer_begins_;
};

// StartStream refused because the server streams as many answers as it allows.
inline constexpr ErrorKind kErrTooManyStreams{"too many open streams"};
// StartStream refused for any other reason.
inline constexpr ErrorKind kErrStreamingUnavailable{"streaming is not available"};

using HandlerFunc = std::function<void(ApiResponseWriter&, ApiRequest&)>;
// Wraps the rest of a chain.
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;

// Header names compared without regard to case.
bool SameHeaderName(std::string_view a, std::string_view b);

// Percent-decoding of one URL component; with plus_is_space a '+' stands for a blank (query values).
// A broken escape is kept as it stands and, when malformed is given, sets it.
std::string PercentDecode(std::string_view text, bool plus_is_space, bool* malformed = nullptr);

}  // namespace norva::posapi
