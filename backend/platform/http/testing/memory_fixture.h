#pragma once
// In-memory request and response for tests of handlers and of the error writer.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/platform/http/httpx.h"

namespace norva::httpx {

// A request built in memory. Header names are compared without regard to case, query names exactly.
struct MemoryRequest final : Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  Context context = Context::Background();

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string Header(std::string_view name) const override;
  std::string Query(std::string_view name) const override;
  std::string_view Body() const override { return body; }
  const Context& Ctx() const override { return context; }
};

// Records what a handler wrote. As on the wire, headers set after the status are not sent, a second
// status is ignored, and a body written before any status implies 200.
class ResponseRecorder final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteStatus(int status) override;
  Status Write(std::string_view body) override;

  // 0 until a status is written.
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The header as sent with the status, or nothing.
  std::optional<std::string> Header(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace norva::httpx
