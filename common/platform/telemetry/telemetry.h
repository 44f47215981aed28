#pragma once
// The back-end's metrics: request durations of the HTTP server, durations of database transactions and
// the snapshot gauges that the runtime's workers and telemetry collector set, exposed in the Prometheus
// text format on "/metrics".
//
// One Runtime per process, created by New at start-up. Everything here is independent of the HTTP
// library: the back-end's HTTP adapter implements HTTPExchange over its own request and response
// writer, wraps its handler chain with HTTPMiddleware, and serves the metrics handler on "/metrics".
// Recording and setting never fail and are safe from any number of threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/telemetry/registry.h"

namespace norva::telemetry {

// The meter name (also the tracer name).
inline constexpr std::string_view kMeterName = "norva-pos/runtime";
// The content type of the metrics page.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Bucket upper bounds of every duration histogram, in seconds like the values recorded.
inline constexpr double kDurationBucketsSeconds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// One attribute of the resource description.
struct Attribute {
  std::string key;
  std::string value;
};

class Tracer;

// The runtime's own log lines (the request completion line while tracing, and trace export
// failures): the caller wires it to its logger. Attribute values are text or integers.
enum class LogLevel { kInfo, kWarn };
struct LogAttr {
  std::string key;
  std::variant<std::string, std::int64_t> value;
};
using LogFunc = std::function<void(const Context& ctx, LogLevel level, std::string_view message,
                                   const std::vector<LogAttr>& attrs)>;

// The route label of a request path: one of "/metrics", "/health", "/api/v1/sync/exchange", "/api"
// and "/ui", whatever paths clients use.
std::string_view SafeRoute(std::string_view path);
// The method label: a standard method (GET, HEAD, POST, PUT, PATCH, DELETE, CONNECT, OPTIONS, TRACE)
// as it is, "_OTHER" for anything else, so clients cannot create new series.
std::string_view TraceMethod(std::string_view method);
// A duration as seconds with nanosecond resolution: whole seconds plus the remaining nanoseconds / 10^9.
double DurationSeconds(Duration d);

// Remembers the status of an answer for the measurement: the first status the handler writes, or 200
// when it writes a body first or nothing at all (what the client receives in each case).
class StatusWriter {
 public:
  void WriteStatus(int status) {
    if (written_) return;
    status_ = status;
    written_ = true;
  }
  // A body write fixes the status: an answer without a status of its own is a 200.
  void NoteBodyWrite() { written_ = true; }
  int status() const { return status_; }

 private:
  int status_ = 200;
  bool written_ = false;
};

// One request as the measurement sees it. The HTTP adapter implements it over its request and response
// writer and passes every status and body write of the handler on to status() as well.
class HTTPExchange {
 public:
  virtual ~HTTPExchange() = default;
  virtual const Context& Ctx() const = 0;
  // Replaces the context the rest of the request runs with (the middleware adds the request's span).
  virtual void SetCtx(Context ctx) = 0;
  virtual std::string_view Method() const = 0;
  // The URL path, without the query.
  virtual std::string_view Path() const = 0;
  virtual StatusWriter& status() = 0;
};

using HTTPHandler = std::function<void(HTTPExchange&)>;
// Gives the metrics page text.
using MetricsHandler = std::function<std::string()>;
using ShutdownFunc = std::function<Status(const Context&)>;

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One request: method folded by TraceMethod, path reduced by SafeRoute, the integer status code.
  void ObserveHTTP(const Context& ctx, std::string_view method, std::string_view path, int status, Duration elapsed);
  // One transaction of a transaction manager, committed or not ("sqlite" for the SQLite manager).
  void ObserveDBTransaction(const Context& ctx, std::string_view db_system, Duration elapsed);
  void ObservePackageMaterialization(const Context& ctx, Duration elapsed);
  void ObserveDeliveryLatency(const Context& ctx, Duration elapsed);
  void ObserveVerificationLatency(const Context& ctx, Duration elapsed);

  // Worker health of the component: 1 for "healthy", 0 for any other state.
  void SetWorkerState(const Context& ctx, std::string_view component, std::string_view state);
  // Outbox rows waiting or in progress and the age of the oldest of them (a negative age counts as 0).
  void SetOutbox(std::int64_t depth, Duration oldest_age);
  void SetSyncGaps(std::int64_t count);
  void SetRevisionLag(std::string_view stream, std::int64_t lag);
  void SetInventoryQueue(std::int64_t depth);
  // A negative age counts as 0.
  void SetReplayAge(Duration age);
  void SetPrintQueue(std::int64_t depth);
  void SetPaymentUnknownOutcome(std::int64_t count);
  // One named backup's outcome: counted in norva_pos_named_backups_total{backup, outcome} ("success" or
  // "failure"; both series of the backup appear with its first outcome, the other at 0), and on success
  // its time as norva_pos_named_backup_last_success_timestamp_seconds{backup} (Unix seconds).
  void ObserveNamedBackup(const Context& ctx, std::string_view backup, bool succeeded, Time at);

  // Request tracing to an OTLP-over-HTTP collector at endpoint, with "Authorization: Bearer <token>".
  // "runtime trace configuration is invalid" when a rule of ValidTraceConfig fails or tracing is
  // already enabled. From then on the middleware gives every request a server span; spans are sent in
  // batches by a thread of the tracer's own. Export failures are reported (through the log function)
  // and the returned shutdown fails only with "runtime trace export is unavailable". Enable tracing
  // before requests are served.
  Result<ShutdownFunc> EnableTracing(const Context& ctx, std::string_view endpoint, std::string_view token);
  // The tracer once tracing is enabled, else null.
  Tracer* tracer() const { return tracer_.load(std::memory_order_acquire); }
  // Where the runtime's log lines go; null (the default) drops them. Set it before EnableTracing and
  // before requests are served.
  void SetLog(LogFunc log) { log_ = std::move(log); }
  const LogFunc& log() const { return log_; }

  // The metrics page in the Prometheus text format.
  std::string MetricsText() const;
  // "service.name" first, then the attributes given to New.
  const std::vector<Attribute>& Resource() const { return resource_; }

 private:
  friend struct RuntimeFactory;
  Runtime() = default;
  bool Recording() const { return !shut_down_.load(std::memory_order_relaxed); }

  std::vector<Attribute> resource_;
  Registry registry_;
  std::atomic<bool> shut_down_{false};
  HistogramFamily* request_duration_ = nullptr;
  HistogramFamily* db_duration_ = nullptr;
  HistogramFamily* package_materialization_ = nullptr;
  HistogramFamily* delivery_latency_ = nullptr;
  HistogramFamily* verification_latency_ = nullptr;
  GaugeFamily* worker_health_ = nullptr;
  GaugeFamily* outbox_depth_ = nullptr;
  GaugeFamily* outbox_oldest_age_ = nullptr;
  GaugeFamily* sync_gaps_ = nullptr;
  GaugeFamily* revision_lag_ = nullptr;
  GaugeFamily* inventory_queue_ = nullptr;
  GaugeFamily* replay_age_ = nullptr;
  GaugeFamily* print_queue_ = nullptr;
  GaugeFamily* payment_unknown_outcome_ = nullptr;
  CounterFamily* trace_spans_dropped_ = nullptr;
  CounterFamily* named_backups_ = nullptr;
  GaugeFamily* named_backup_last_success_ = nullptr;
  mutable std::mutex trace_dropped_mu_;
  mutable std::uint64_t trace_dropped_reported_ = 0;
  LogFunc log_;
  std::atomic<bool> tracing_claimed_{false};
  std::atomic<Tracer*> tracer_{nullptr};
  std::shared_ptr<Tracer> tracer_owner_;  // last: its thread stops before the members above go
};

// What New gives: the runtime, the handler of "/metrics" and the shutdown, after which recording and
// setting do nothing; it shuts tracing down too when a caller enabled it, within the context's
// deadline (the runtime passes its stop bound).
struct Started {
  std::shared_ptr<Runtime> runtime;
  MetricsHandler metrics;
  ShutdownFunc shutdown;
};

// Creates the runtime with the resource "service.name" = service_name plus the attributes, and its
// fourteen metrics, the counter of dropped trace spans (shown once tracing is enabled) and the two
// metrics of named backups (shown once a backup has run); an error
// when a metric cannot be registered.
Result<Started> New(std::string_view service_name, std::vector<Attribute> attributes = {});

// Wraps the handler so that every request is measured: the start is noted, the handler runs, then
// ObserveHTTP records the method, the path, the status of the exchange and the elapsed time. With no
// runtime the handler is returned unchanged.
//
// While tracing is enabled each request also gets a root server span named "<method> <route>"
// (TraceMethod, SafeRoute), carried in the exchange's context (Context::Value<SpanContext>) while the
// handler runs; it ends with the method, route and status attributes, an error status
// "HTTP_SERVER_ERROR" from 500 up, and the INFO line "HTTP request completed" with the trace and span
// ids.
HTTPHandler HTTPMiddleware(Runtime* runtime, HTTPHandler next);

// The rules EnableTracing checks: an "http" URL with an IP literal host that is private or loopback,
// an explicit port 1..65535, the path exactly "/v1/traces", no user info, query or fragment; a token
// of 32 to 512 bytes without white space or control characters.
bool ValidTraceConfig(std::string_view endpoint, std::string_view token);

}  // namespace norva::telemetry
