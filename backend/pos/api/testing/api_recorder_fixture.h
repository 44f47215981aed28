#pragma once
// Records what the API tree wrote, for tests. As on the wire, headers set after the status are not
// sent, a second status is ignored and a body written before any status implies 200.

#include <optional>
#include <string>
#include <vector>

#include "backend/pos/api/transport.h"

namespace norva::posapi {

class ApiRecorder final : public ApiResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status_ != 0) return;
    std::erase_if(headers_, [&](const auto& h) { return SameHeaderName(h.first, name); });
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (status_ != 0) return;
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void WriteStatus(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view body) override {
    if (status_ == 0) status_ = 200;
    body_.append(body);
    return Ok();
  }
  void Flush() override { ++flushes_; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  // The first value of the header as sent, or nothing.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
      if (SameHeaderName(key, name)) return value;
    }
    return std::nullopt;
  }
  // Every value of the header, in the order set.
  std::vector<std::string> HeaderValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers_) {
      if (SameHeaderName(key, name)) out.push_back(value);
    }
    return out;
  }

 private:
  HeaderList headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request of the test site's operator (emp-1 on pos-1 in session sess-1 through node-1) to an
// "/api/v1" path, with a JSON body when one is given.
inline ApiRequest SiteOperatorRequest(std::string method, std::string path, HeaderList query = {},
                                      std::string body = {}) {
  ApiRequest req;
  req.method = std::move(method);
  req.path = "/api/v1" + std::move(path);
  req.query = std::move(query);
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Node-Device-ID", "node-1"},
                 {"X-Client-Device-ID", "pos-1"},
                 {"X-Actor-Employee-ID", "emp-1"},
                 {"X-Session-ID", "sess-1"}};
  return req;
}

}  // namespace norva::posapi
