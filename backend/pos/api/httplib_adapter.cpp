#include "backend/pos/api/httplib_adapter.h"

#include <httplib.h>

#include <utility>

#include "backend/platform/http/gzip.h"

namespace norva::posapi {

namespace httplib_adapter_internal {

// Writes into the library's response. As on the wire, headers set after the status are dropped and a
// body written before any status implies 200.
class HTTPLibWriter final : public ApiResponseWriter {
 public:
  HTTPLibWriter(const httplib::Request& req, httplib::Response& res) : req_(req), res_(res) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (status_written_) return;
    res_.headers.erase(std::string(name));
    res_.set_header(std::string(name), std::string(value));
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (status_written_) return;
    res_.set_header(std::string(name), std::string(value));
  }
  void WriteStatus(int status) override {
    if (status_written_) return;
    status_written_ = true;
    res_.status = status;
  }
  Status Write(std::string_view body) override {
    if (!status_written_) WriteStatus(200);
    res_.body.append(body);
    return Ok();
  }
  Status WriteOwned(std::string body) override {
    if (!status_written_) WriteStatus(200);
    if (res_.body.empty()) {
      res_.body = std::move(body);
    } else {
      res_.body.append(body);
    }
    return Ok();
  }
  bool CanStream() const override { return httpserver::StreamingAvailable(); }
  Status StartStream(StreamBody body) override {
    if (status_written_ || !res_.body.empty()) return Fail(Wrap(kErrStreamingUnavailable, "the answer has begun"));
    // The library writes the content type of a stream itself.
    std::string content_type = res_.get_header_value("Content-Type");
    res_.headers.erase("Content-Type");
    Status started = httpserver::StartStream(
        req_, res_, content_type.empty() ? "application/octet-stream" : content_type,
        [body = std::move(body)](const Context& ctx, httpserver::StreamWriter& out) {
          StreamWriterSink sink(out);
          body(ctx, sink);
        });
    if (!started) {
      if (!content_type.empty()) res_.set_header("Content-Type", content_type);
      if (Is(started.error(), httpserver::kErrTooManyStreams)) return Fail(kErrTooManyStreams);
      return Fail(kErrStreamingUnavailable);
    }
    status_written_ = true;
    res_.status = 200;
    return Ok();
  }

 private:
  class StreamWriterSink final : public StreamSink {
   public:
    explicit StreamWriterSink(httpserver::StreamWriter& out) : out_(out) {}
    bool Write(std::string_view data) override { return out_.Write(data); }

   private:
    httpserver::StreamWriter& out_;
  };

  const httplib::Request& req_;
  httplib::Response& res_;
  bool status_written_ = false;
};

// The query of the request line only. The HTTP library also merges form-encoded bodies into its
// parameters; a body must never be read as query values.
HeaderList QueryOfTarget(const std::string& target, bool* malformed) {
  HeaderList query;
  std::size_t mark = target.find('?');
  if (mark == std::string::npos) return query;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    query.emplace_back(PercentDecode(name, true, malformed), PercentDecode(value, true, malformed));
  }
  return query;
}

// An answer of a few kilobytes and more goes out gzip-compressed to a client that accepts it (the
// same bytes once decompressed). Streams, answers with a coding of their own and answers that would
// not shrink go out as they are. "Vary" tells caches that the form depends on Accept-Encoding.
//
// The coding is chosen here alone: the HTTP library, built with zlib and brotli, would otherwise
// compress every JSON answer again as it writes it (brotli at its slowest quality for clients that
// list "br", seconds of CPU for a floor's order list), so the request it answers no longer shows it
// the client's Accept-Encoding.
void CompressAnswer(const httplib::Request& in, httplib::Response& out) {
  const std::string accept_encoding = in.get_header_value("Accept-Encoding");
  const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");  // the library's own request
  if (out.content_provider_ || out.body.size() < httpx::kGzipMinBytes || out.has_header("Content-Encoding")) return;
  out.set_header("Vary", "Accept-Encoding");
  if (!httpx::AcceptsGzip(accept_encoding)) return;
  std::optional<std::string> compressed = httpx::Gzip(out.body);
  if (!compressed || compressed->size() >= out.body.size()) return;
  out.body = std::move(*compressed);
  out.set_header("Content-Encoding", "gzip");
}

// The path of the request line with its escapes, when the target is a plain path; else empty.
std::string RawPathOfTarget(const std::string& target) {
  if (!target.starts_with('/')) return {};
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace httplib_adapter_internal

void ServeHTTPLib(const HandlerFunc& tree, const httplib::Request& in, httplib::Response& out) {
  ApiRequest req;
  req.method = in.method;
  req.path = in.path;
  req.headers.reserve(in.headers.size());
  for (const auto& [name, value] : in.headers) req.headers.emplace_back(name, value);
  req.raw_path = httplib_adapter_internal::RawPathOfTarget(in.target);
  req.query = httplib_adapter_internal::QueryOfTarget(in.target, &req.query_malformed);
  // The library's own request, handed to this handler alone: its body moves into the tree's request
  // instead of being copied, so a body of up to the server's bound is held once while it is served.
  req.body = std::move(const_cast<httplib::Request&>(in).body);
  req.remote_addr = in.remote_addr;
  if (!in.local_addr.empty() && in.local_port > 0) {
    bool v6 = in.local_addr.find(':') != std::string::npos;
    req.local_addr = (v6 ? "[" + in.local_addr + "]" : in.local_addr) + ":" + std::to_string(in.local_port);
  }
  httplib_adapter_internal::HTTPLibWriter writer(in, out);
  tree(writer, req);
  // A handler that wrote nothing at all answers 200 with an empty body.
  if (out.status == -1) out.status = 200;
  httplib_adapter_internal::CompressAnswer(in, out);
}

httpserver::Handler HTTPLibHandler(HandlerFunc tree) {
  return [tree = std::move(tree)](const httplib::Request& in, httplib::Response& out) { ServeHTTPLib(tree, in, out); };
}

}  // namespace norva::posapi
