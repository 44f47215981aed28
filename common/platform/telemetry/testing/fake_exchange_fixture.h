#pragma once
// An exchange as an HTTP adapter builds it over its request and response writer, for the tests of the
// request middleware; the handler's context (and its span) is read back from it. Include only in test
// files.

#include <string>
#include <string_view>
#include <utility>

#include "common/platform/base/context.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::telemetry::testsupport {

class FakeExchange final : public HTTPExchange {
 public:
  FakeExchange(std::string method, std::string path) : method_(std::move(method)), path_(std::move(path)) {}
  const Context& Ctx() const override { return ctx_; }
  void SetCtx(Context ctx) override { ctx_ = std::move(ctx); }
  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  StatusWriter& status() override { return status_; }

 private:
  Context ctx_ = Context::Background();
  std::string method_;
  std::string path_;
  StatusWriter status_;
};

}  // namespace norva::telemetry::testsupport
