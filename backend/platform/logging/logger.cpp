#include <atomic>
#include <chrono>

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

std::shared_ptr<Logger> Default() { return logger_internal::DefaultSlot().load(std::memory_order_acquire); }

std::shared_ptr<Logger> SetDefault(std::shared_ptr<Logger> logger) {
  if (logger == nullptr) logger = logger_internal::InitialLogger();
  return logger_internal::DefaultSlot().exchange(std::move(logger), std::memory_order_acq_rel);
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
