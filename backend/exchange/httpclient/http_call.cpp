/*
 * Runs one HTTP exchange per call on a libcurl easy handle borrowed from a pool that the client
 * owns. Do checks the context and the URL scheme, works out the time bound, sets up the handle and
 * performs the transfer. During it libcurl calls back into the functions of http_call, which fill
 * the Response through a shared Transfer and poll the context. Afterwards the curl code, the
 * status and the BodyExceeded flag together decide between an error, a whole response and a
 * partial one. The handle goes back to the pool on every path after it was taken.
 */
#include "backend/exchange/httpclient/http_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "backend/platform/http/outbound_curl.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::httpcall {

namespace http_call {

// Idle handles kept per client; each keeps its own connections alive.
constexpr std::size_t kMaxIdleHandles = 4;

// State that the three libcurl callbacks share for one transfer. It holds plain pointers, so the
// context and the response must outlive curl_easy_perform.
struct Transfer {
  const Context* ctx = nullptr;
  Response* response = nullptr;
  std::size_t keep = 0;  // BodyLimit + 1
};

// Returning fewer bytes than were offered makes libcurl fail with CURLE_WRITE_ERROR, which Do
// reads together with BodyExceeded. With a limit of 10, keep is 11: a first chunk of 1000 bytes
// stores 11 and stops.
std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * n;
  std::string& body = t->response->Body;
  const std::size_t room = t->keep > body.size() ? t->keep - body.size() : 0;
  body.append(data, std::min(room, total));
  if (total > room) {
    // Past the cap: stop reading (libcurl ends the transfer with a write error).
    t->response->BodyExceeded = true;
    return 0;
  }
  // The chunk fitted exactly, yet the extra byte is now used, so the body is already over the
  // limit. With a limit of 999, a chunk of 1000 bytes ends here.
  if (body.size() == t->keep) {
    t->response->BodyExceeded = true;
    return 0;
  }
  return total;
}

// libcurl hands over one header line per call, the status line and the closing blank line
// included; a line without a name before a colon is skipped.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim one): its headers replace what came before.
    t->response->Headers.clear();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response->Headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                      std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int StopWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace http_call

// Handles not in use at the moment. A taken handle belongs to one caller until Give, so concurrent
// calls never share one; the mutex guards just the list.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    // Creating a handle happens outside the lock, so it does not hold up other callers.
    return curl_easy_init();
  }
  void Give(CURL* easy) {
    // The reset drops options that still point into the finished call, such as its buffers and
    // callbacks, but keeps live connections. It must come before the handle is visible to other
    // threads.
    curl_easy_reset(easy);
    std::lock_guard lock(mu);
    if (idle.size() < http_call::kMaxIdleHandles) {
      idle.push_back(easy);
      return;
    }
    curl_easy_cleanup(easy);
  }
  ~Pool() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }
};

bool SchemeAllowed(std::string_view url, bool allow_insecure_http) {
  const std::string lower = ToLowerASCII(TrimSpace(url));
  if (lower.starts_with("https://")) return true;
  return allow_insecure_http && lower.starts_with("http://");
}

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (options_.Timeout.count() <= 0) options_.Timeout = kDefaultTimeout;
}

// Defined here because Pool is an incomplete type in the header and unique_ptr needs the full type
// to delete it.
Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  if (auto err = ctx.Err()) return Fail(*err);
  if (!SchemeAllowed(request.URL, options_.AllowInsecureHTTP)) {
    return Fail(Error::New(options_.AllowInsecureHTTP ? "cloud request URL must use http or https"
                                                      : "cloud request URL must use https"));
  }
  // The bound is the timeout, or what is left of the context's deadline when that is sooner.
  auto timeout = options_.Timeout;
  if (auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // Less than a millisecond left is cut to 0 and refused here. libcurl would take a timeout of 0
    // as no timeout at all.
    if (left.count() <= 0) return Fail(Error(kErrDeadlineExceeded));
    // With a timeout of 10 s and 3 s left in the context, the request gets 3 s.
    timeout = std::min(timeout, left);
  }

  CURL* easy = pool_->Take();
  if (easy == nullptr) return Fail(Error::New("cloud request: curl init failed"));
  // Cleans up on every return below, early ones included. The header list is detached before it is
  // freed, since the handle keeps a pointer to it.
  struct Handle {
    Pool* pool;
    CURL* easy;
    curl_slist* headers = nullptr;
    ~Handle() {
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(headers);
      pool->Give(easy);
    }
  } handle{pool_.get(), easy};

  Response response;
  http_call::Transfer transfer{&ctx, &response, request.BodyLimit + 1};
  char error_text[CURL_ERROR_SIZE] = {0};
  NORVA_TRY_VOID(httpx::ApplyOutboundTransport(easy, options_.Transport));
  curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options_.AllowInsecureHTTP ? "http,https" : "https");
  // A redirect is handed to the caller as an ordinary response, so the request's headers and body
  // are not sent on to another address.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a multi-threaded
  // process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &http_call::CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &http_call::CollectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // Without this, libcurl does not call the progress function and the context could not stop a
  // running transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &http_call::StopWhenDone);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

  // No "Expect: 100-continue" round trip before large bodies.
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  for (const auto& [name, value] : request.Headers) {
    handle.headers = curl_slist_append(handle.headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  if (request.Body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes; they stay valid because the request outlives the call.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.Body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body->size()));
    // CURLOPT_POST already implies the POST verb; another verb replaces the word in the request
    // line while the body is still sent.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(easy);
  // The status stays 0 when no answer arrived, which separates an error from a partial response
  // below.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.Status);
  if (code == CURLE_OK) return response;
  // The end of the context wins even when the status and headers are already in.
  if (auto err = ctx.Err(); err && code == CURLE_ABORTED_BY_CALLBACK) return Fail(*err);
  // Stopping at the cap is an expected outcome, so the write error is not reported as ReadError.
  if (code == CURLE_WRITE_ERROR && response.BodyExceeded) return response;
  Error failure = Errorf("cloud request failed: {}", error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  if (response.Status == 0) return Fail(failure);
  response.ReadError = failure;
  return response;
}

}  // namespace norva::exchange::httpcall
