#pragma once
// One HTTP request to the cloud and its answer, over libcurl with the back-end's outbound transport:
// the shared machinery of the sync exchange client and the plugins' cloud gateway. Each caller reads
// the answer through a hard cap of its own, so a misbehaving peer cannot exhaust memory; connections
// are kept for reuse between calls of the same client.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/platform/http/outbound.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange::httpcall {

// Headers as sent and received: every occurrence, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method = "POST";
  std::string URL;
  HeaderList Headers;
  std::optional<std::string> Body;  // absent: a request without a body
  // Bytes of the answer's body kept; one byte more is read to tell a longer answer.
  std::size_t BodyLimit = 64 * 1024;
};

struct Response {
  long Status = 0;
  HeaderList Headers;
  std::string Body;           // at most BodyLimit + 1 bytes
  bool BodyExceeded = false;  // the answer's body is longer than BodyLimit; reading stopped there
  // The status and headers arrived, the body did not arrive whole (e.g. the connection dropped).
  std::optional<Error> ReadError;
};

struct Options {
  // Bound of one request from connecting to the last byte; zero or less is 10 s.
  std::chrono::milliseconds Timeout{0};
  httpx::OutboundTransport Transport = httpx::NewOutboundTransport(false);
  // Plain "http" URLs besides "https" (a development setting).
  bool AllowInsecureHTTP = false;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

// True when the URL's scheme is one the options allow ("https", and "http" only when allowed).
bool SchemeAllowed(std::string_view url, bool allow_insecure_http);

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request under the context (its end aborts the request and gives the context's error)
  // and the timeout. A failure before any answer arrived is the error; what happened after the
  // status line is in the response.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  const Options& options() const { return options_; }

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace norva::exchange::httpcall
