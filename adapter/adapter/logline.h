#pragma once
// The adapter's log: one line per record on standard error, local date and time, level, message and
// key=value fields, as "2026/12/16 09:41:07 INFO message key=value key2="two words"". Tests can take the
// records instead.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norva::adapter::logline {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Field {
  std::string key;
  std::variant<std::string, std::int64_t, bool> value;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::int64_t v) : key(std::move(k)), value(v) {}
  Field(std::string k, int v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Field(std::string k, std::size_t v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
};

using Sink = std::function<void(Level, std::string_view message, const std::vector<Field>& fields)>;

void Log(Level level, std::string_view message, const std::vector<Field>& fields = {});
inline void Info(std::string_view m, const std::vector<Field>& f = {}) { Log(Level::kInfo, m, f); }
inline void Warn(std::string_view m, const std::vector<Field>& f = {}) { Log(Level::kWarn, m, f); }
inline void Error(std::string_view m, const std::vector<Field>& f = {}) { Log(Level::kError, m, f); }

// The line written for a record (without the date and time).
std::string Format(Level level, std::string_view message, const std::vector<Field>& fields);

// Replaces where records go (null: standard error again); returns the previous sink.
Sink SetSink(Sink sink);

}  // namespace norva::adapter::logline
