/*
 * Turns log records into text lines and sends them to standard error, or hands them unformatted to
 * a sink set by SetSink. Log and SetSink share one mutex, so records come out one at a time and a
 * sink is not replaced while it runs.
 */
#include "adapter/adapter/logline.h"

#include <time.h>

#include <cstdio>
#include <mutex>

namespace norva::adapter::logline {

namespace logline_impl {

// A local static is built on first use, so logging works even from the constructors of other
// global objects.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Callers hold Mu while they use the reference.
Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // The unsigned type keeps UTF-8 bytes above 0x7f out of the first test, so such text stays
    // unquoted.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

// A value such as two words comes out in double quotes, with quotes and backslashes escaped. A
// line feed becomes \n and other control characters \x and two hex digits, so a value cannot break
// the line.
void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace logline_impl

std::string Format(Level level, std::string_view message, const std::vector<Field>& fields) {
  std::string line(logline_impl::LevelText(level));
  line += ' ';
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    if (const auto* s = std::get_if<std::string>(&f.value)) {
      logline_impl::AppendValue(line, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
      line += std::to_string(*i);
    } else {
      line += std::get<bool>(f.value) ? "true" : "false";
    }
  }
  return line;
}

void Log(Level level, std::string_view message, const std::vector<Field>& fields) {
  // Held during the sink call too. A sink must not call Log or SetSink, as this mutex is not
  // recursive.
  std::lock_guard lock(logline_impl::Mu());
  if (const Sink& sink = logline_impl::CurrentSink()) {
    sink(level, message, fields);
    return;
  }
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // Built whole and written with one call, so that the parts of a record stay together.
  std::string line = std::string(stamp) + " " + Format(level, message, fields) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Sink SetSink(Sink sink) {
  std::lock_guard lock(logline_impl::Mu());
  Sink old = std::move(logline_impl::CurrentSink());
  logline_impl::CurrentSink() = std::move(sink);
  return old;
}

}  // namespace norva::adapter::logline
