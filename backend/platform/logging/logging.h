#pragma once
// Structured logging: records with a level, a message and key-value attributes, written by outputs
// (handlers) as JSON lines or key=value text lines. The process logger sends every record to both: JSON
// on standard output and text in the log file. Log and LogData put the standard identity fields on a
// record and shorten identifiers with MaskID.
//
// This header is light on purpose (no JSON library): every component includes it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::logging {

// ---- Levels ----------------------------------------------------------------------------------------

// A record is written when its level is at or above the output's level.
using Level = int;
inline constexpr Level kLevelTrace = -8;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

// The name a level is written with, also between the named points: up to -8 "TRACE", -7..-4 "DEBUG",
// -3..0 "INFO", 1..4 "WARN", 5 and above "ERROR".
std::string_view LevelName(Level level);
// Trimmed, case-folded "TRACE", "DEBUG", "INFO", "WARN"/"WARNING" or "ERROR"; anything else gives def.
Level ParseLevel(std::string_view text, Level def);

// ---- Attributes ------------------------------------------------------------------------------------

// One attribute value: text, a signed or unsigned integer, a double, a bool, an error (written as its
// message), an instant, or the untyped null.
class Value {
 public:
  enum class Kind { kNull, kString, kInt, kUint, kDouble, kBool, kError, kTime };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::string(s == nullptr ? "" : s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  template <class T>
    requires std::is_integral_v<T>
  Value(T n) {
    if constexpr (std::is_same_v<T, bool>) {
      v_ = n;
    } else if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(norva::Error e) : v_(std::move(e)) {}
  Value(Time t) : v_(t) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The accessors expect the matching kind.
  const std::string& str() const { return std::get<std::string>(v_); }
  std::int64_t int_value() const { return std::get<std::int64_t>(v_); }
  std::uint64_t uint_value() const { return std::get<std::uint64_t>(v_); }
  double double_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  const norva::Error& error() const { return std::get<norva::Error>(v_); }
  Time time() const { return std::get<Time>(v_); }

 private:
  // Alternatives in the order of Kind.
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, norva::Error, Time> v_;
};

// A key-value pair: {"operation", "pos.startup"}, {"status", 404}, {"build_modified", false}.
struct Attr {
  std::string key;
  Value value;
};

// One log record as the outputs see it.
struct Record {
  Time time;
  Level level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// ---- Writers ---------------------------------------------------------------------------------------

// Where an output puts its lines. Write receives one whole line, its line break included.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view line) = 0;
};

// A writer on a file descriptor: standard output, standard error, or a file it opened and owns.
class FdWriter final : public Writer {
 public:
  // Does not own the descriptor.
  FdWriter(int fd, std::string name);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Opens (creating when missing, permission bits 0600) a file for appending; the writer owns it.
  static Result<std::shared_ptr<FdWriter>> OpenAppend(const std::string& path);

  Status Write(std::string_view line) override;
  // Closes an owned descriptor; later writes fail. Closing twice is harmless.
  Status Close();

 private:
  std::mutex mu_;
  int fd_;
  bool owned_ = false;
  std::string name_;
};

// The size a log file written by RotatingFileWriter never passes: the size the installed logrotate
// rule names as its maxsize.
inline constexpr std::uint64_t kLogFileMaxBytes = std::uint64_t{100} << 20;

// A log file that stays within a size between the outside rotations (logrotate): a write that would
// take the file past max_bytes first moves it aside to "<path>.0", replacing the one moved aside
// before, and starts a new empty file (permission bits 0600), so the two hold at most twice the bound.
// The writer counts what it writes and, before a write the count says would pass the bound, reads the
// size from the open file, so a copy-and-truncate rotation from outside (logrotate's copytruncate)
// does not move the file aside early. A line longer than the bound goes alone into a new file.
// When the file cannot be moved aside or reopened, the write fails and the line is not written.
class RotatingFileWriter final : public Writer {
 public:
  struct Options {
    std::uint64_t max_bytes = kLogFileMaxBytes;
  };
  // Opens (creating when missing, permission bits 0600) the file for appending.
  static Result<std::shared_ptr<RotatingFileWriter>> Open(const std::string& path, Options options);
  static Result<std::shared_ptr<RotatingFileWriter>> Open(const std::string& path) { return Open(path, Options{}); }
  RotatingFileWriter(int fd, std::string path, Options options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  Status Write(std::string_view line) override;
  // Closes the file; later writes fail. Closing twice is harmless.
  Status Close();
  // The name a full file is moved aside to.
  std::string AsidePath() const { return path_ + ".0"; }
  // How many times the file was moved aside.
  std::uint64_t Rotations() const;

 private:
  // With mu_ held: moves the full file aside and opens a new one at the path.
  Status Rotate();

  mutable std::mutex mu_;
  int fd_;
  std::string path_;
  Options options_;
  bool closed_ = false;
  std::uint64_t size_ = 0;  // at least the file's size, as far as this writer knows
  std::uint64_t rotations_ = 0;
};

std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Keeps everything written, for tests and diagnostics.
class CaptureWriter final : public Writer {
 public:
  Status Write(std::string_view line) override;
  std::string Text() const;
  // The lines written so far, without their line breaks.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Handler;

// A writer that never makes its caller wait for the file or the terminal: lines go into a bounded
// buffer in memory, and the writer's own thread hands them to the inner writer at least every
// flush_interval (sooner once a quarter of the buffer is used), and on Flush and Close. A line that
// does not fit is dropped and counted; after the lines that were kept, the count is written as a WARN
// record "log records dropped" with "dropped_count", laid out by the output that format makes on a
// writer. The inner writer's errors cannot reach the caller; they are counted (WriteErrors).
class BufferedWriter final : public Writer {
 public:
  struct Options {
    std::size_t capacity_bytes = 4 << 20;
    std::chrono::milliseconds flush_interval{100};
  };
  using OutputFactory = std::function<std::shared_ptr<Handler>(std::shared_ptr<Writer>)>;

  BufferedWriter(std::shared_ptr<Writer> inner, OutputFactory format, Options options);
  BufferedWriter(std::shared_ptr<Writer> inner, OutputFactory format)
      : BufferedWriter(std::move(inner), std::move(format), Options{}) {}
  // Closes (flushes) first.
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Buffers the line; after Close it is written through at once.
  Status Write(std::string_view line) override;
  // Hands everything buffered so far to the inner writer before it returns.
  void Flush();
  // Flushes and stops the writer's thread. Closing twice is harmless.
  void Close();

  std::uint64_t Dropped() const;
  std::uint64_t WriteErrors() const;

 private:
  void Run();
  // With mu_ held by lock: writes what is buffered (and the dropped count), unlocking while writing.
  void Drain(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Writer> inner_;
  OutputFactory format_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer's thread: a flush is due
  std::condition_variable drained_;  // Flush callers: a drain finished
  std::string buffer_;
  std::string spare_;                 // the memory of the batch last written
  std::uint64_t dropped_ = 0;         // dropped since the last notice
  std::uint64_t dropped_total_ = 0;
  std::uint64_t write_errors_ = 0;
  std::uint64_t requested_ = 0;       // flushes asked for
  std::uint64_t completed_ = 0;       // flushes done
  bool closed_ = false;
  bool finished_ = false;             // the thread has written its last batch
  std::mutex write_mu_;               // keeps batches and written-through lines in order
  std::once_flag joined_;
  std::thread thread_;
};

// ---- Line budgets ----------------------------------------------------------------------------------

// Bounds how many lines one peer puts into the log: each key (a peer's address) may have
// lines_per_window lines written in a window that starts at its first line; the lines past that are
// held back and counted, and once the window has ended the count is handed out once, for one summary
// line, with the key's next line or with the first line of anyone after the window (every key whose
// window has ended is then forgotten). At most max_keys keys are followed at once; the lines of a new
// key past that count under the key "*". Safe for concurrent use.
class LineBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::size_t lines_per_window = 50;
    std::chrono::nanoseconds window = std::chrono::seconds(1);
    std::size_t max_keys = 4096;
    Clock now;  // null: the steady clock
  };
  // Lines held back for key in a window that has ended.
  struct Folded {
    std::string key;
    std::uint64_t count = 0;
  };
  struct Decision {
    bool write = false;            // whether this line is written
    std::vector<Folded> folded;    // the summaries due now, to be written before it
  };

  LineBudget();
  explicit LineBudget(Options options);

  Decision Admit(std::string_view key);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point start;
    std::size_t written = 0;
    std::uint64_t held = 0;
  };
  std::chrono::steady_clock::time_point Now() const;

  Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// ---- Outputs ---------------------------------------------------------------------------------------

// An output of records. Outputs are immutable once built; WithAttrs and WithGroup derive new ones that
// share the writer (and its lock) with the original.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  // Writes one record; the error is the writer's.
  virtual Status Handle(const Context& ctx, const Record& record) const = 0;
  // An output that adds these attributes to every record, before the record's own.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // An output that puts later attributes (added ones and the record's) under the group name: a nested
  // object in JSON, a "group." key prefix in text. An empty name changes nothing.
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

// JSON lines: {"time":..., "level":..., "msg":..., attributes...}. The time is RFC 3339 in the local
// offset with up to nine fractional digits; nothing is dropped.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer, Level level);
// key=value lines: time (local offset, exactly three fractional digits), level, msg, attributes. With
// drop_blank_attrs, attributes (the message included) whose value is blank text or null are left out.
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> writer, Level level, bool drop_blank_attrs);

// The fan-out: every record goes to each output, in order, that is enabled at its level. The outputs'
// failures are joined; a failing output does not stop the next one.
class teeHandler final : public Handler {
 public:
  explicit teeHandler(std::vector<std::shared_ptr<Handler>> outputs);
  bool Enabled(const Context& ctx, Level level) const override;
  Status Handle(const Context& ctx, const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<Handler>> outputs_;
};

// ---- Loggers ---------------------------------------------------------------------------------------

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  bool Enabled(const Context& ctx, Level level) const;
  // Stamps the current time and hands the record to the output when its level is enabled. Never fails:
  // write errors are dropped.
  void Log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Info(const Context& ctx, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Warn(const Context& ctx, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Error(const Context& ctx, std::string_view msg, std::vector<Attr> attrs = {}) const;

  std::shared_ptr<Logger> With(std::vector<Attr> attrs) const;
  std::shared_ptr<Logger> WithGroup(std::string_view name) const;

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger. Until start-up replaces it, it writes plain text lines (the text
// output, blank attributes left out) on standard error at INFO. Readers may call Default from any
// thread while it is replaced.
std::shared_ptr<Logger> Default();
// Installs a new default and returns the previous one. A null logger puts back the initial one.
std::shared_ptr<Logger> SetDefault(std::shared_ptr<Logger> logger);

namespace logger_internal {
// How often Default has read the installed logger from its shared slot rather than the thread's own
// copy, in the whole process: once per thread after each SetDefault, not once per call.
std::uint64_t DefaultSlotReads();
}  // namespace logger_internal

// The process logger: JSON on out and text on file (blank attributes left out), both at level.
std::shared_ptr<Logger> NewProcessLogger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> file, Level level);
// JSON records on one writer only (the process logger when no log file is configured).
std::shared_ptr<Logger> NewJSONLogger(std::shared_ptr<Writer> out, Level level);

// ---- Standard fields -------------------------------------------------------------------------------

// The identity fields Log puts first on a record, in this order.
struct LogFields {
  std::string Operation;
  std::string Action;
  std::string Result;
  std::string ErrorCode;
  std::string RequestID;
  std::string NodeDeviceID;
  std::string ClientDeviceID;
  std::string SessionID;
  std::string ActorEmployeeID;
};

// LogFields and the data object a record is about.
struct DataLogFields : LogFields {
  std::string DataObject;
  std::string DataObjectID;
  std::string DataDirection;
};

// An identifier trimmed and, when longer than 8 bytes, cut to its first 8 bytes followed by "...".
std::string MaskID(std::string_view id);

// Writes one record through logger (null: the default logger) whose attributes are the nine fields
// (texts trimmed, the four ids masked; empty ones included), then attrs in the caller's order.
void Log(const Context& ctx, const Logger* logger, Level level, std::string_view msg, std::vector<Attr> attrs,
         const LogFields& fields);
// As Log, with data_object, data_object_id (masked) and data_direction between the nine fields and attrs.
void LogData(const Context& ctx, const Logger* logger, Level level, std::string_view msg, std::vector<Attr> attrs,
             const DataLogFields& fields);

}  // namespace norva::logging
