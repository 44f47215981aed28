/*
 * Talks to the cloud for the provisioning service over libcurl. Both calls run the same way: the
 * base URL passes CheckCloudBaseURL, perform sends one request and returns status and body,
 * anything outside 200 to 299 becomes an error, and the JSON object is read member by member into
 * the answer. No curl handle is kept between calls.
 */
#include "backend/terminal/cloudhttp/client.h"

#include <curl/curl.h>

#include <string>

#include "backend/platform/http/outbound.h"
#include "backend/platform/http/outbound_curl.h"
#include "backend/terminal/app/cloud_url.h"
#include "common/platform/json/codec.h"

namespace norva::terminal::cloudhttp {

namespace client {

constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

struct Response {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Returning less than the size
// given would make it abort the transfer.
std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Aborts the transfer once the request's context ends.
int StopWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which perform turns back
  // into the context's own error.
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// The members of an answer object that the node reads; other members are ignored.
Result<std::string> TextMember(const json::Json& object, const char* key) {
  auto it = object.find(key);
  // Absent and null both read as empty, so the caller cannot tell them apart; a value of another
  // type fails the whole answer.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("decode cloud answer: {} is not a string", key));
  return it->get<std::string>();
}

Result<std::int64_t> IntMember(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::int64_t{0};
  if (!it->is_number_integer()) return Fail(Errorf("decode cloud answer: {} is not an integer", key));
  return it->get<std::int64_t>();
}

Result<json::Json> ParseObject(const std::string& body) {
  NORVA_TRY(json::Json parsed, json::ParseWhole(body));
  if (!parsed.is_object()) return Fail(Error::New("decode cloud answer: not a JSON object"));
  return parsed;
}

class CurlCloudClient final : public app::CloudClient {
 public:
  // A zero or negative timeout falls back to ten seconds. This matters because libcurl takes 0 as
  // no time limit.
  explicit CurlCloudClient(ClientOptions options)
      : timeout_(options.Timeout.count() > 0 ? options.Timeout : kDefaultTimeout),
        transport_(httpx::NewOutboundTransport(options.ProxyFromEnvironment)),
        allow_http_(options.AllowInsecureHTTP) {}

  Result<app::CloudRegisterResponse> RegisterDevice(const Context& ctx, std::string_view base_url,
                                                    const app::CloudRegisterRequest& request) override {
    NORVA_TRY(std::string base, app::CheckCloudBaseURL(base_url, allow_http_));
    NORVA_TRY(Response r, perform(ctx, base + "/api/v1/devices/register", json::EncodeText(request)));
    // Checked before parsing, so an error page that is not JSON is reported by its status and not
    // as a decode failure.
    if (r.status < 200 || r.status > 299) return Fail(Errorf("cloud request returned {}", r.status));
    NORVA_TRY(json::Json body, ParseObject(r.body));
    app::CloudRegisterResponse out;
    NORVA_TRY(out.NodeDeviceID, TextMember(body, "node_device_id"));
    NORVA_TRY(out.Status, TextMember(body, "status"));
    NORVA_TRY(out.RestaurantID, TextMember(body, "restaurant_id"));
    return out;
  }

  Result<app::CloudAssignmentStatus> AssignmentStatus(const Context& ctx, std::string_view base_url,
                                                      std::string_view node_device_id) override {
    NORVA_TRY(std::string base, app::CheckCloudBaseURL(base_url, allow_http_));
    NORVA_TRY(Response r, perform(ctx,
                                  base + "/api/v1/devices/" + app::EscapePathSegment(node_device_id) +
                                      "/assignment-status",
                                  std::nullopt));
    if (r.status < 200 || r.status > 299) return Fail(Errorf("cloud assignment status returned {}", r.status));
    NORVA_TRY(json::Json body, ParseObject(r.body));
    app::CloudAssignmentStatus out;
    NORVA_TRY(out.NodeDeviceID, TextMember(body, "node_device_id"));
    NORVA_TRY(out.Status, TextMember(body, "status"));
    NORVA_TRY(out.RestaurantID, TextMember(body, "restaurant_id"));
    NORVA_TRY(out.CloudURL, TextMember(body, "cloud_url"));
    NORVA_TRY(out.SnapshotURL, TextMember(body, "snapshot_url"));
    NORVA_TRY(out.DisplayName, TextMember(body, "display_name"));
    NORVA_TRY(out.DisplayNameVersion, IntMember(body, "display_name_version"));
    NORVA_TRY(out.LifecycleState, TextMember(body, "lifecycle_state"));
    // Without credentials, or with null, Creds stays unset. An object with no token still sets it,
    // with an empty Token.
    if (auto creds = body.find("credentials"); creds != body.end() && !creds->is_null()) {
      if (!creds->is_object()) return Fail(Error::New("decode cloud answer: credentials is not an object"));
      app::Credentials c;
      NORVA_TRY(c.Type, TextMember(*creds, "type"));
      NORVA_TRY(c.Token, TextMember(*creds, "token"));
      out.Creds = std::move(c);
    }
    return out;
  }

 private:
  // One request; a POST when body is given. The handle is released on every way out.
  Result<Response> perform(const Context& ctx, const std::string& url, const std::optional<std::string>& body) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Fail(Error::New("cloud request: curl init failed"));
    // Owns the handle and the header list until perform returns. libcurl does not copy the list,
    // so it must not be freed before the transfer ends.
    struct Cleanup {
      CURL* easy;
      curl_slist* headers = nullptr;
      ~Cleanup() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
      }
    } cleanup{easy};

    Response response;
    NORVA_TRY_VOID(httpx::ApplyOutboundTransport(easy, transport_));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, allow_http_ ? "http,https" : "https");
    // A redirect could lead to an address CheckCloudBaseURL never saw. It is not followed, so a
    // 302 comes back as the status and fails the range check in the callers.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    // libcurl calls the progress function only when this is 0; otherwise a cancelled context would
    // go unnoticed until the timeout.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &StopWhenDone);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ctx);
    if (body) {
      cleanup.headers = curl_slist_append(cleanup.headers, "Content-Type: application/json");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, cleanup.headers);
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // libcurl keeps the pointer and makes no copy, so body has to live until curl_easy_perform
      // returns.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
      // Both conditions are needed: a context that ends just as the transfer fails for another
      // reason must not hide the curl error.
      if (auto err = ctx.Err(); err && code == CURLE_ABORTED_BY_CALLBACK) return Fail(*err);
      return Fail(Errorf("cloud request: {}", curl_easy_strerror(code)));
    }
    // Reached for any complete HTTP answer, a 404 or 500 included, because those are no curl
    // errors here.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

  std::chrono::milliseconds timeout_;
  httpx::OutboundTransport transport_;
  bool allow_http_;
};

}  // namespace client

std::shared_ptr<app::CloudClient> NewCloudClient(ClientOptions options) {
  return std::make_shared<client::CurlCloudClient>(options);
}

}  // namespace norva::terminal::cloudhttp
