#include "backend/pos/api/httplib_adapter.h"

#include <httplib.h>

namespace norva::posapi {

namespace httplib_adapter_internal {

// Writes into the library's response. As on the wire, headers set after the status are dropped and a
// body written before any status implies 200.
class HTTPLibWriter final : public ApiResponseWriter {
 public:
  explicit HTTPLibWriter(httplib::Response& res) : res_(res) {}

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

 private:
  httplib::Response& res_;
  bool status_written_ = false;
};

}  // namespace httplib_adapter_internal

void ServeHTTPLib(const HandlerFunc& tree, const httplib::Request& in, httplib::Response& out) {
  ApiRequest req;
  req.method = in.method;
  req.path = in.path;
  req.headers.reserve(in.headers.size());
  for (const auto& [name, value] : in.headers) req.headers.emplace_back(name, value);
  req.query.reserve(in.params.size());
  for (const auto& [name, value] : in.params) req.query.emplace_back(name, value);
  req.body = in.body;
  req.remote_addr = in.remote_addr;
  httplib_adapter_internal::HTTPLibWriter writer(out);
  tree(writer, req);
  // A handler that wrote nothing at all answers 200 with an empty body.
  if (out.status == -1) out.status = 200;
}

httpserver::Handler HTTPLibHandler(HandlerFunc tree) {
  return [tree = std::move(tree)](const httplib::Request& in, httplib::Response& out) { ServeHTTPLib(tree, in, out); };
}

}  // namespace norva::posapi
