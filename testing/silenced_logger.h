#pragma once
// Drops every log line of the process logger while it lives and puts the previous logger back after,
// so a benchmark measures the work and not the terminal.

#include <memory>
#include <string_view>

#include "backend/platform/logging/logging.h"

namespace norva::testkit {

class SilencedLogger {
 public:
  // Records below the level are dropped before they are formatted, as a logger at that level drops them.
  explicit SilencedLogger(logging::Level level = logging::kLevelInfo)
      : previous_(logging::SetDefault(logging::NewJSONLogger(std::make_shared<Discard>(), level))) {}
  ~SilencedLogger() { logging::SetDefault(previous_); }
  SilencedLogger(const SilencedLogger&) = delete;
  SilencedLogger& operator=(const SilencedLogger&) = delete;

 private:
  class Discard final : public logging::Writer {
   public:
    Status Write(std::string_view) override { return Ok(); }
  };
  std::shared_ptr<logging::Logger> previous_;
};

}  // namespace norva::testkit
