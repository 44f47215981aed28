#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "backend/platform/logging/logging.h"

namespace norva::logging {

namespace logger_internal {

std::shared_ptr<Logger> InitialLogger() {
  static const std::shared_ptr<Logger> initial =
      std::make_shared<Logger>(NewTextHandler(StderrWriter(), kLevelInfo, true));
  return initial;
}

std::atomic<std::shared_ptr<Logger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<Logger>> slot{InitialLogger()};
  return slot;
}

// Moves on each time a default is installed: a thread's copy of an earlier one is stale.
std::atomic<std::uint64_t> default_generation{0};
std::atomic<std::uint64_t> default_slot_reads{0};

// The default as this thread last read it from the slot. Held weakly, so a logger that was replaced
// goes when its last user lets it go, not when every thread that once logged through it reads again.
struct DefaultCopy {
  std::uint64_t generation = ~std::uint64_t{0};
  std::weak_ptr<Logger> logger;
};
thread_local DefaultCopy default_copy;

std::uint64_t DefaultSlotReads() { return default_slot_reads.load(std::memory_order_relaxed); }

Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace logger_internal

Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

bool Logger::Enabled(const Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

void Logger::Log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(ctx, level)) return;
  Record record{logger_internal::Now(), level, std::string(msg), std::move(attrs)};
  (void)handler_->Handle(ctx, record);  // logging never fails its caller
}

void Logger::Info(const Context& ctx, std::string_view msg, std::vector<Attr> attrs) const {
  Log(ctx, kLevelInfo, msg, std::move(attrs));
}
void Logger::Warn(const Context& ctx, std::string_view msg, std::vector<Attr> attrs) const {
  Log(ctx, kLevelWarn, msg, std::move(attrs));
}
void Logger::Error(const Context& ctx, std::string_view msg, std::vector<Attr> attrs) const {
  Log(ctx, kLevelError, msg, std::move(attrs));
}

std::shared_ptr<Logger> Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return std::make_shared<Logger>(handler_);
  return std::make_shared<Logger>(handler_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<Logger> Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return std::make_shared<Logger>(handler_);
  return std::make_shared<Logger>(handler_->WithGroup(name));
}

// Every request and every log line asks for the default, on every thread at once: reading the slot
// each time would take its lock each time (the library's shared pointer slot is a spin lock), which a
// thread descheduled while holding it makes every other one spin on. A thread reads the slot again
// only once a new default was installed.
std::shared_ptr<Logger> Default() {
  using namespace logger_internal;
  const std::uint64_t generation = default_generation.load(std::memory_order_acquire);
  if (default_copy.generation == generation) {
    if (std::shared_ptr<Logger> logger = default_copy.logger.lock()) return logger;
  }
  default_slot_reads.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Logger> logger = DefaultSlot().load(std::memory_order_acquire);
  default_copy = DefaultCopy{generation, logger};
  return logger;
}

std::shared_ptr<Logger> SetDefault(std::shared_ptr<Logger> logger) {
  using namespace logger_internal;
  if (logger == nullptr) logger = InitialLogger();
  std::shared_ptr<Logger> previous = DefaultSlot().exchange(std::move(logger), std::memory_order_acq_rel);
  default_generation.fetch_add(1, std::memory_order_acq_rel);
  return previous;
}

std::shared_ptr<Logger> NewProcessLogger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> file, Level level) {
  std::vector<std::shared_ptr<Handler>> outputs{NewJSONHandler(std::move(out), level),
                                                NewTextHandler(std::move(file), level, true)};
  return std::make_shared<Logger>(std::make_shared<teeHandler>(std::move(outputs)));
}

std::shared_ptr<Logger> NewJSONLogger(std::shared_ptr<Writer> out, Level level) {
  return std::make_shared<Logger>(NewJSONHandler(std::move(out), level));
}

}  // namespace norva::logging
