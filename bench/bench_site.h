#pragma once
// What the benchmarks on a migrated database share: the composite over the auth, staff and terminal
// stores of one handle, and a silenced process logger, so a benchmark measures the work and not the
// terminal.

#include <memory>

#include "backend/auth/store/repository.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"

namespace norva::bench {

inline std::shared_ptr<posstore::Repository> SiteRepository(const std::shared_ptr<sqldb::Db>& db) {
  return posstore::NewRepository(db, posstore::WithAuthRepository(auth::store::NewRepository(db)),
                                 posstore::WithStaffRepository(staff::store::NewRepository(db)),
                                 posstore::WithTerminalRepository(terminal::store::NewRepository(db)));
}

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
