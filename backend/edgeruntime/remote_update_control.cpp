/*
 * Answers one update request per call: a JSON object is read from the input, one action is carried
 * out against the cloud, and one JSON line is written to the output. RemoteUpdateControlAt loads
 * the settings, the request and the node's pairing in that order, then hands over to Poll,
 * DownloadArtifact or Receipt. These share Perform for HTTP and the Node record for address and
 * credentials. A command frame is verified on every action that carries one, and the artifact's
 * expected size and digest come from that verified command. Each failure ends in the same error,
 * and no answer line is written before its action has succeeded.
 */
#include "backend/edgeruntime/remote_update_control.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>

#include "backend/platform/http/outbound.h"
#include "backend/platform/http/outbound_curl.h"
#include "backend/terminal/store/repository.h"
#include "common/contracts/edgeupdate/edgeupdate.h"
#include "common/platform/base/strings.h"
#include "common/platform/config/config.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/json/codec.h"
#include "common/platform/sigstoreverify/sigstoreverify.h"
#include "common/platform/sqldb/sqldb.h"
#include "common/platform/sqldb/sqlite_open.h"
#include "common/platform/updatetrust/updatetrust.h"

namespace norva::edgeruntime {

namespace remote_update_control {

constexpr std::size_t kMaxRequestBytes = 4194304;  // read through a limit of 4 MiB + 1
constexpr std::size_t kMaxLinkBytes = 8192;        // read through a limit of 8 KiB + 1
// A long because libcurl reads this option as a long from its variable arguments; an int could be
// misread.
constexpr long kRequestTimeoutSeconds = 600;

// The single error for each refusal and failure here, so the caller learns that the request did
// not succeed but not which step stopped it.
Error Unavailable() { return Error::New(kErrUpdateControlUnavailableText); }

// One record for all actions: poll needs only Action, download also Frame and Destination, and
// receipt CommandID, TargetReleaseID and Status. Each action checks the members it uses.
struct Request {
  std::string Action;
  std::string Frame;  // standard base64
  std::string Destination;
  std::string CommandID;
  std::string TargetReleaseID;
  std::string Status;
};
NORVA_JSON_RECORD(Request, (Action, "action"), (Frame, "frame", kOmitEmpty), (Destination, "destination", kOmitEmpty),
                  (CommandID, "command_id", kOmitEmpty), (TargetReleaseID, "target_release_id", kOmitEmpty),
                  (Status, "status", kOmitEmpty));

// The default value is itself the answer for "nothing waiting": pending false, with frame and
// verified left out of the JSON.
struct PollAnswer {
  bool Pending = false;
  std::string Frame;
  std::optional<edgeupdate::VerifiedUpdateCommand> Verified;
};
NORVA_JSON_RECORD(PollAnswer, (Pending, "pending"), (Frame, "frame", kOmitEmpty), (Verified, "verified", kOmitEmpty));

// The member starts as true because the record is only built once the file has been published.
struct DownloadAnswer {
  bool Downloaded = true;
};
NORVA_JSON_RECORD(DownloadAnswer, (Downloaded, "downloaded"));

struct ReceiptAnswer {
  bool Acknowledged = true;
};
NORVA_JSON_RECORD(ReceiptAnswer, (Acknowledged, "acknowledged"));

// The body of the receipt request. The command's id is not in it, since it travels in the path.
struct ReceiptBody {
  std::string TargetReleaseID;
  std::string Status;
};
NORVA_JSON_RECORD(ReceiptBody, (TargetReleaseID, "target_release_id"), (Status, "status"));

// A URL's parts as libcurl's parser reads them; nothing when it does not parse.
struct URLParts {
  std::string Scheme, Host, Port, User, Password, Path, Query, Fragment;
};

// Parts that the URL does not have stay empty strings, so callers test for empty rather than for
// presence.
std::optional<URLParts> ParseURL(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  // Schemes libcurl cannot transfer are let through because artifact addresses use "s3"; callers
  // compare the scheme themselves.
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts parts;
    auto get = [&](CURLUPart part, std::string& into) {
      char* value = nullptr;
      // Flags of 0 ask for the part without percent-decoding. A part that is absent returns an
      // error and leaves the target empty, and curl_free accepts the null that remains.
      if (curl_url_get(url, part, &value, 0) == CURLUE_OK && value != nullptr) into = value;
      curl_free(value);
    };
    get(CURLUPART_SCHEME, parts.Scheme);
    get(CURLUPART_HOST, parts.Host);
    get(CURLUPART_PORT, parts.Port);
    get(CURLUPART_USER, parts.User);
    get(CURLUPART_PASSWORD, parts.Password);
    get(CURLUPART_PATH, parts.Path);
    get(CURLUPART_QUERY, parts.Query);
    get(CURLUPART_FRAGMENT, parts.Fragment);
    out = std::move(parts);
  }
  curl_url_cleanup(url);
  return out;
}

// The "?", "#" and "@" of a text decide what libcurl's parts mean; these tell whether they were there.
bool HasUserInfo(std::string_view url) {
  // Looks for "@" only between "://" and the next "/", "?" or "#". So "user@h/x" after the scheme
  // counts, and "h/a@b" does not, because there the "@" belongs to the path.
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  // When no delimiter follows, the length computed from npos is huge and substr cuts it at the end
  // of the text.
  const std::string_view authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
  return authority.find('@') != std::string_view::npos;
}

// Returns 0 to 15 for a hexadecimal digit of either case and -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-encoding, and gives nothing at all when one escape is malformed. "%2F" gives 2 *
// 16 + 15 = 47, a slash. A plus sign means a space only in queries, so the path check passes
// false.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: "%4" at the end is refused, while "%41" is the
      // shortest that passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The default escaping of a path: unreserved characters and "$&+,/:;=@" as they are, others escaped
// in upper-case hexadecimal.
std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that bytes above 127 give table indexes from 0 to 15 rather than negative
  // ones.
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: a space, 32, becomes "%20" from 32 >> 4 = 2 and 32 & 15 = 0.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The first value of the key in a query text.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view key) {
  for (std::string_view pair : Split(query, '&')) {
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> k = Unescape(pair.substr(0, eq), true);
    // A pair whose key does not decode is passed over and does not spoil the rest of the query.
    if (!k || *k != key) continue;
    // A key without "=" counts as present with an empty value, which differs from the nothing
    // returned for a missing key.
    if (eq == std::string_view::npos) return std::string();
    // The first match decides: "a=1&a=2" gives "1" for a, and a first value that does not decode
    // gives nothing, without trying the next pair.
    return Unescape(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Certificates of the file trusted beside the system store.
struct TLSExtra {
  std::string ca_file;
};

// libcurl calls this with the SSL context of each new TLS connection. Adding to the context's
// existing store keeps the certificates already loaded there. Any result other than CURLE_OK makes
// the transfer fail.
CURLcode AddCAFile(CURL*, void* ssl_ctx, void* user) {
  const auto* extra = static_cast<const TLSExtra*>(user);
  if (extra->ca_file.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  FILE* file = std::fopen(extra->ca_file.c_str(), "r");
  if (file == nullptr) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  // Reads one certificate after another until the next cannot be read, which is also how the end
  // of the file shows.
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the certificate is released here whether or not it was
    // added.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  std::fclose(file);
  // A configured file that yields no certificate fails the connection instead of quietly leaving
  // only the system store.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Where a response body goes: into memory up to a limit, or through a sink.
struct Body {
  std::size_t limit = 0;  // bytes accepted; one more fails the transfer
  std::string data;
  bool over = false;
  std::function<bool(CURL*, std::string_view)> sink;  // false stops the transfer
};

// libcurl treats any return other than the chunk's size as a write error and ends the transfer,
// which is how both the limit and a refusing sink stop it.
std::size_t WriteBody(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::string_view chunk(ptr, size * n);
  // The handle is not known here, so null is passed; Perform has wrapped the sink to supply the
  // real one.
  if (body->sink) return body->sink(nullptr, chunk) ? chunk.size() : 0;
  // Checked before appending, so the stored data never exceeds the limit. With a limit of 8192 and
  // 8000 bytes held, 192 more fit and 193 are refused.
  if (body->data.size() + chunk.size() > body->limit) {
    body->over = true;
    return 0;
  }
  body->data.append(chunk);
  return chunk.size();
}

struct HTTP {
  httpx::OutboundTransport transport;
  TLSExtra tls;
};

struct Response {
  long status = 0;
};

// One request on a fresh handle: HTTPS only, no redirects followed, 600 s for the whole exchange.
Result<Response> Perform(const HTTP& http, const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string* request_body, Body& body) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Fail(Unavailable());
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // Each step runs only if the ones before it succeeded, so a request never goes out with an
  // option missing; the clean-up below is reached either way.
  bool ok = httpx::ApplyOutboundTransport(easy, http.transport).has_value();
  ok = ok && curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  // A redirect comes back as its own 3xx status, which the callers refuse. Following it would lead
  // to an address that has passed none of their checks.
  ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_TIMEOUT, kRequestTimeoutSeconds) == CURLE_OK;
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddCAFile) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &http.tls) == CURLE_OK;
  if (method == "POST" && request_body != nullptr) {
    // libcurl keeps the pointer and does not copy the text, so the caller's body has to live until
    // the transfer is over.
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_body->c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body->size())) == CURLE_OK;
  }
  // The sink asks the handle for the status before it takes the first byte.
  CURL* const handle = easy;
  if (body.sink) {
    auto sink = body.sink;
    // This replaces the caller's sink with one bound to this handle, which is freed below. A Body
    // with a sink therefore serves one call only.
    body.sink = [sink, handle](CURL*, std::string_view chunk) { return sink(handle, chunk); };
  }
  Response response;
  const bool performed = ok && curl_easy_perform(easy) == CURLE_OK;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  // Success means only that the exchange completed within its limits. The HTTP status is left for
  // the caller to judge.
  if (!performed || body.over) return Fail(Unavailable());
  return response;
}

// What the node's database says about its pairing with the cloud.
struct Node {
  std::string RestaurantID;
  std::string Token;
  std::string CloudBase;  // scheme and authority, without a path
};

// Builds the cloud address and credentials from the local database, and only for a node that both
// stored records show as paired under the id the caller named.
Result<Node> LoadNode(const std::string& sqlite_path, std::string_view node_device_id) {
  if (sqlite_path.empty()) return Fail(Unavailable());
  // Read beside the running back-end, whose lock of a moment is waited out.
  Result<std::shared_ptr<sqldb::Db>> opened = sqldb::OpenSQLite("sqlite", dbmigrate::SQLiteDSN(sqlite_path) + "&mode=ro");
  if (!opened) return Fail(Unavailable());
  std::shared_ptr<sqldb::Db> db = *opened;
  auto store = terminal::store::NewRepository(db);
  const Context ctx = Context::Background();
  Result<terminal::EdgeNodeIdentity> identity = store->GetEdgeNodeIdentity(ctx);
  // The state is read only after the identity was found; otherwise a failure takes its place, so
  // the checks after closing see both results.
  Result<terminal::EdgeProvisioningState> state =
      identity ? store->GetEdgeProvisioningState(ctx) : Result<terminal::EdgeProvisioningState>(Fail(Unavailable()));
  (void)db->Close();
  if (!identity || identity->NodeDeviceID != node_device_id || identity->Status != "paired") return Fail(Unavailable());
  // The two records must agree on node and restaurant. A token left from a different pairing would
  // otherwise be sent with this restaurant's id.
  if (!state || state->NodeDeviceID != node_device_id || state->RestaurantID != identity->RestaurantID ||
      state->CredentialsToken.empty() || state->Status != "paired") {
    return Fail(Unavailable());
  }
  const std::optional<URLParts> url = ParseURL(state->CloudURL);
  // Only a bare origin is accepted, since request paths are appended to it. libcurl reports "/"
  // for a URL without a path, so that counts as having none.
  if (!url || url->Scheme != "https" || url->Host.empty() || HasUserInfo(state->CloudURL) ||
      state->CloudURL.find_first_of("?#") != std::string::npos || (url->Path != "/" && !url->Path.empty())) {
    return Fail(Unavailable());
  }
  Node node{.RestaurantID = identity->RestaurantID, .Token = state->CredentialsToken};
  // Rebuilt from the parsed parts, which drops a trailing slash: host h with port 8443 gives
  // "h:8443" after the scheme, ready for a path starting with "/".
  node.CloudBase = "https://" + url->Host + (url->Port.empty() ? "" : ":" + url->Port);
  return node;
}

std::vector<std::string> CloudHeaders(const Node& node) {
  return {"Authorization: Bearer " + node.Token, "X-Edge-Restaurant-ID: " + node.RestaurantID,
          "Content-Type: application/json"};
}

// Sends the answer with its newline in one write and flushes at once, so a closed or failing
// output is reported here and not lost in the buffer.
Status Write(std::ostream& out, const std::string& text) {
  const std::string line = text + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) return Fail(Unavailable());
  return Ok();
}

// Adapts the bundle check to the callback type that frame verification expects.
edgeupdate::SignatureVerifier Verifier() {
  return [](const Context& ctx, std::string_view bundle, std::string_view digest) {
    return sigstoreverify::VerifySHA256(ctx, bundle, digest);
  };
}

// The artifact's bytes streamed into a private file beside the destination while they are hashed.
class Download {
 public:
  // The size is the exact one the verified command names. It serves as a ceiling while receiving
  // and as the required total at the end.
  Download(std::string destination, std::int64_t size) : destination_(std::move(destination)), size_(size) {}
  // Removes the private name on success as well as on failure. After a successful Finish the
  // destination is a second link to the same file, so the content stays.
  ~Download() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // Takes one chunk of the body: at the first, the status must be 200, the destination must not exist
  // and the private file is made.
  bool Take(CURL* handle, std::string_view chunk) {
    if (!started_) {
      started_ = true;
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200 || !Start()) return false;
    }
    // Tested before writing, so the file never grows past the expected size: with 100 expected and
    // 90 received, a chunk of 11 stops the transfer.
    if (received_ + static_cast<std::int64_t>(chunk.size()) > size_) return false;
    std::size_t written = 0;
    // write may take only part of the chunk, so it continues from where the last call stopped.
    while (written < chunk.size()) {
      const ssize_t n = ::write(fd_, chunk.data() + written, chunk.size() - written);
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    // Hashed only after the whole chunk is written, so digest, count and file describe the same
    // bytes.
    digest_.Update(chunk);
    received_ += static_cast<std::int64_t>(chunk.size());
    return true;
  }

  // After the body: every byte there, the digest right, then the file is made durable and published.
  bool Finish(std::string_view sha256) {
    // An empty body never reaches Take, so the file is made here; with an expected size of 0 the
    // download can still succeed.
    if (!started_ && !Start()) return false;
    // The digest is compared as text against lower-case hexadecimal, so an expected value in upper
    // case does not match.
    if (received_ != size_ || cryptotext::LowerHex(digest_.Finish()) != sha256) return false;
    if (::fsync(fd_) != 0) return false;
    const int fd = fd_;
    // Given up before close, so the destructor cannot close the same descriptor again if close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return false;
    // link fails when the name exists, so a file created there during the download is not
    // overwritten, as rename would do. The destination appears complete or not at all.
    if (::link(temp_.c_str(), destination_.c_str()) != 0) return false;
    return true;
  }

 private:
  bool Start() {
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link at the destination counts as
    // existing. An error other than "no such file" also refuses.
    if (::lstat(destination_.c_str(), &st) == 0 || errno != ENOENT) return false;
    std::filesystem::path folder = std::filesystem::path(destination_).parent_path();
    // A bare file name has no parent path, and its folder is the working directory.
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / "download-XXXXXX.partial").string();
    // The file lies in the destination's folder because a hard link cannot cross file systems.
    // mkstemps fills the six X in place, leaves the 8 characters of ".partial" alone, and creates
    // the file readable and writable by its owner only.
    fd_ = ::mkstemps(pattern.data(), static_cast<int>(std::string_view(".partial").size()));
    if (fd_ < 0) return false;
    temp_ = pattern;
    return true;
  }

  std::string destination_;
  std::int64_t size_;
  bool started_ = false;
  int fd_ = -1;
  std::string temp_;
  std::int64_t received_ = 0;
  cryptotext::SHA256Stream digest_;
};

// The download link object's members that are checked; other members are ignored.
struct Link {
  std::string CommandID;
  std::string DownloadURL;
  Time ExpiresAt{};
  std::string ArtifactSHA256;
  std::int64_t ArtifactSize = 0;
};

// Gives nothing unless every member needed is there with the right type. Whether the values fit
// the command is checked by DownloadArtifact.
std::optional<Link> ReadLink(const std::string& body) {
  Result<json::Json> v = json::ParseWhole(body);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Json& o = *v;
  auto text = [&](const char* key) -> const json::Json* {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &*it : nullptr;
  };
  const json::Json* id = text("command_id");
  const json::Json* url = text("download_url");
  const json::Json* expires = text("expires_at");
  const json::Json* sha = text("artifact_sha256");
  auto size = o.find("artifact_size_bytes");
  // A size written as 10.0 or "10" is refused, because only a JSON integer passes.
  if (id == nullptr || url == nullptr || expires == nullptr || sha == nullptr || size == o.end() ||
      !size->is_number_integer()) {
    return std::nullopt;
  }
  Result<Time> t = ParseRFC3339(expires->get<std::string>());
  if (!t) return std::nullopt;
  return Link{id->get<std::string>(), url->get<std::string>(), *t, sha->get<std::string>(), size->get<std::int64_t>()};
}

// The link points exactly at the release's artifact object on the download host.
bool LinkNamesTheArtifact(const std::string& link, const std::string& artifact_uri) {
  const updatetrust::Trust& trust = updatetrust::Builtin();
  const std::optional<URLParts> u = ParseURL(link);
  if (!u || u->Scheme != "https" || u->Host != trust.ArtifactDownloadHost || HasUserInfo(link) ||
      link.find('#') != std::string::npos) {
    return false;
  }
  // The path as written, before any query.
  const std::size_t authority = link.find("://") + 3;
  // The path is cut from the text itself, since its exact spelling matters for the comparison
  // below.
  const std::size_t path_start = link.find('/', authority);
  if (path_start == std::string::npos) return false;
  const std::size_t query_start = link.find('?', path_start);
  const std::string raw_path = link.substr(path_start, query_start == std::string::npos ? std::string::npos
                                                                                         : query_start - path_start);
  const std::optional<std::string> path = Unescape(raw_path, false);
  // Decoding and escaping again must give the same text. "%2F" decodes to "/" and is written back
  // as "/", so it is refused, as are lower-case digits like "%c3".
  if (!path || EscapePath(*path) != raw_path) return false;  // a separately encoded form
  const std::optional<URLParts> a = ParseURL(artifact_uri);
  if (!a || a->Scheme != "s3" || a->Host != trust.ReleaseBucket) return false;
  // The download host puts the bucket first in the path: an artifact in bucket b with path "/x/y"
  // needs the link path "/b/x/y".
  if (*path != "/" + trust.ReleaseBucket + a->Path) return false;
  const std::string query = query_start == std::string::npos ? std::string() : link.substr(query_start + 1);
  const std::optional<std::string> signature = FirstQueryValue(query, "X-Amz-Signature");
  // Only the presence of a signature is tested; its value is left to the download host.
  return signature && !signature->empty();
}

// Asks the cloud for a waiting command, and passes it on only after the frame has been verified
// for this deployment, this node and the edge host component.
Status Poll(const Context& ctx, std::ostream& out, Time now, const HTTP& http, const Node& node,
            std::string_view deployment_id, std::string_view node_device_id) {
  Body body{.limit = edgeupdate::kMaxCommandFrameBytes};
  NORVA_TRY(Response r, Perform(http, "GET",
                                node.CloudBase + "/api/v1/edge-update/" + std::string(node_device_id) + "/pending",
                                CloudHeaders(node), nullptr, body));
  // 204 is the cloud's "nothing waiting" and counts as success with pending false.
  if (r.status == 204) return Write(out, json::EncodeText(PollAnswer{}));
  if (r.status != 200) return Fail(Unavailable());
  Result<edgeupdate::VerifiedUpdateCommand> verified = edgeupdate::VerifyFrameText(
      ctx, body.data, now, deployment_id, node_device_id, edgeupdate::kEdgeHostUpdate, Verifier());
  if (!verified) return Fail(Unavailable());
  // The frame goes out in base64 exactly as received, the form the download action decodes,
  // together with its verified content.
  return Write(out, json::EncodeText(PollAnswer{true, cryptotext::Base64Encode(body.data), std::move(*verified)}));
}

// Works through a chain in which each step is checked against the one before: frame, command,
// link, then bytes. The link body is held in memory up to its limit, while the artifact is
// streamed to disk.
Status DownloadArtifact(const Context& ctx, std::ostream& out, Time now, const HTTP& http, const Node& node,
                        const Request& request, std::string_view deployment_id, std::string_view node_device_id) {
  const std::optional<std::string> frame = cryptotext::Base64Decode(request.Frame);
  if (!frame) return Fail(Unavailable());
  // Verified again from the request's own frame, so this action does not rely on an earlier poll.
  Result<edgeupdate::VerifiedUpdateCommand> verified = edgeupdate::VerifyFrameText(
      ctx, *frame, now, deployment_id, node_device_id, edgeupdate::kEdgeHostUpdate, Verifier());
  if (!verified) return Fail(Unavailable());
  const edgeupdate::Command& command = verified->Command;
  Body link_body{.limit = kMaxLinkBytes};
  NORVA_TRY(Response r, Perform(http, "GET",
                                node.CloudBase + "/api/v1/edge-update/" + std::string(node_device_id) + "/" +
                                    command.CommandID + "/download",
                                CloudHeaders(node), nullptr, link_body));
  if (r.status != 200) return Fail(Unavailable());
  const std::optional<Link> link = ReadLink(link_body.data);
  // The link must repeat the command's id, digest and size, and must expire after now but no more
  // than 305 s later. At 12:00:00, an expiry of 12:05:05 passes, while 12:05:06 and 12:00:00 do
  // not.
  if (!link || link->CommandID != command.CommandID || link->ArtifactSHA256 != command.ArtifactSHA256 ||
      link->ArtifactSize != command.ArtifactSizeBytes || !(now < link->ExpiresAt) ||
      link->ExpiresAt > now + std::chrono::seconds(305)) {
    return Fail(Unavailable());
  }
  if (!LinkNamesTheArtifact(link->DownloadURL, verified->Release.Artifact.URI)) return Fail(Unavailable());
  if (request.Destination.empty()) return Fail(Unavailable());
  // Lives until the function returns, so each early return below removes the partial file through
  // the destructor.
  Download download(request.Destination, command.ArtifactSizeBytes);
  Body artifact;
  artifact.sink = [&download](CURL* handle, std::string_view chunk) { return download.Take(handle, chunk); };
  // No headers are passed, so the node's bearer token is not sent to the download host.
  NORVA_TRY(Response got, Perform(http, "GET", link->DownloadURL, {}, nullptr, artifact));
  // Take checks the status only when a chunk arrives, so an answer without a body is caught here.
  if (got.status != 200 || !download.Finish(command.ArtifactSHA256)) return Fail(Unavailable());
  return Write(out, json::EncodeText(DownloadAnswer{}));
}

Status Receipt(std::ostream& out, const HTTP& http, const Node& node, const Request& request,
               std::string_view node_device_id) {
  // The command's id goes into the request path, and its fixed shape rules out slashes and other
  // characters that would change the address.
  if (!updateIdentifier(request.CommandID) || !updateIdentifier(request.TargetReleaseID) ||
      (request.Status != "succeeded" && request.Status != "repair_required" && request.Status != "cancelled")) {
    return Fail(Unavailable());
  }
  const std::string body_text = json::EncodeText(ReceiptBody{request.TargetReleaseID, request.Status});
  Body body{.limit = kMaxLinkBytes};
  NORVA_TRY(Response r, Perform(http, "POST",
                                node.CloudBase + "/api/v1/edge-update/" + std::string(node_device_id) + "/" +
                                    request.CommandID + "/receipt",
                                CloudHeaders(node), &body_text, body));
  if (r.status != 204) return Fail(Unavailable());
  return Write(out, json::EncodeText(ReceiptAnswer{}));
}

// Reads to the end of the input, or gives nothing when it is longer than the limit or reading
// fails.
std::optional<std::string> ReadRequest(std::istream& in) {
  std::string data;
  char buffer[65536];
  while (data.size() <= kMaxRequestBytes) {
    // Asks for at most one byte over the limit. With exactly 4194304 bytes held the next read asks
    // for 1, and getting it shows the request is too long.
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, kMaxRequestBytes + 1 - data.size())));
    if (in.gcount() > 0) data.append(buffer, static_cast<std::size_t>(in.gcount()));
    // A short read at the end of the input also sets the fail state, so this is the normal way
    // out; only a bad stream counts as an error below.
    if (!in) break;
  }
  if (in.bad() || data.size() > kMaxRequestBytes) return std::nullopt;
  return data;
}

}  // namespace remote_update_control

// Accepts only the lower-case text form of a version 7 UUID, 36 characters with dashes at
// positions 8, 13, 18 and 23.
bool updateIdentifier(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    // Requires a dash at those four positions and forbids one anywhere else, in a single
    // comparison.
    if ((i == 8 || i == 13 || i == 18 || i == 23) != (c == '-')) return false;
  }
  // Position 14 opens the third group and holds the version; position 19 opens the fourth, where
  // 8, 9, a and b mark the standard variant.
  return text[14] == '7' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// Takes the time as a parameter, so frame and link expiry are judged against one moment through
// the whole call. The component is checked before any setting or input is read.
Status RemoteUpdateControlAt(const Context& ctx, std::istream& in, std::ostream& out, Time now,
                             std::string_view deployment_id, std::string_view node_device_id,
                             std::string_view component) {
  using namespace remote_update_control;
  if (component != edgeupdate::kEdgeHostUpdate) return Fail(Unavailable());
  Result<config::Source> cfg = config::Load("POS_CONFIG_PATH", "config/Norva.Edge.Backend.json");
  if (!cfg) return Fail(Unavailable());
  HTTP http{.transport = httpx::NewOutboundTransport(cfg->Bool("POS_HTTP_PROXY_FROM_ENV", false))};
  const std::string ca_file = cfg->Get("POS_CLOUD_CA_FILE", "");
  // A relative CA path is ignored, as it would depend on the working directory; the system store
  // then applies alone.
  if (!ca_file.empty() && std::filesystem::path(ca_file).is_absolute()) http.tls.ca_file = ca_file;

  const std::optional<std::string> text = ReadRequest(in);
  if (!text) return Fail(Unavailable());
  // The text has to be one whole JSON document as well as decode into a Request; failing either
  // refuses it.
  if (!json::ParseWhole(*text)) return Fail(Unavailable());
  Result<Request> request = json::DecodeText<Request>(*text);
  if (!request) return Fail(Unavailable());
  // Loaded before the action is looked at, so an unpaired node gets the same error for every
  // action, known or not.
  NORVA_TRY(Node node, LoadNode(cfg->Get("POS_SQLITE_PATH", "data/pos-edge.db"), node_device_id));
  if (request->Action == "poll") return Poll(ctx, out, now, http, node, deployment_id, node_device_id);
  if (request->Action == "download") {
    return DownloadArtifact(ctx, out, now, http, node, *request, deployment_id, node_device_id);
  }
  if (request->Action == "receipt") return Receipt(out, http, node, *request, node_device_id);
  return Fail(Unavailable());
}

Status RemoteUpdateControl(const Context& ctx, std::istream& in, std::ostream& out, std::string_view deployment_id,
                           std::string_view node_device_id, std::string_view component) {
  // The system clock is read once and cast to the project's own time resolution.
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  return RemoteUpdateControlAt(ctx, in, out, now, deployment_id, node_device_id, component);
}

}  // namespace norva::edgeruntime
