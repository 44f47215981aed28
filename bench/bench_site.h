#pragma once
// What the benchmarks on a migrated database share: the site's composite (site_test_repository.h) and
// a silenced process logger, so a benchmark measures the work and not the terminal.

#include <memory>

#include "backend/platform/logging/logging.h"
#include "backend/pos/store/site_test_repository.h"

namespace norva::bench {

// Drops every log line while it lives and puts the previous logger back after.
class SilencedLogger {
 public:
  SilencedLogger()
      : previous_(logging::SetDefault(logging::NewJSONLogger(std::make_shared<Discard>(), logging::kLevelInfo))) {}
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

}  // namespace norva::bench
