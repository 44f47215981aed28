#pragma once
// Request tracing: spans, the batch processor that queues finished spans and hands them to an exporter
// in batches, and the OTLP-over-HTTP exporter (JSON encoding) that sends them to a collector.
//
// A Tracer is made once by Runtime::EnableTracing and kept for the life of the process; the middleware
// starts a root span per request, fills it in and ends it, which queues it without waiting. The
// processor's own thread sends the batches. This header is light on purpose (no JSON or HTTP library).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::telemetry {

// The one text every export and shutdown failure of tracing is reported with.
extern const ErrorKind kErrTraceExportUnavailable;

// The identity of a span: the trace it belongs to and its own id, both never all zero.
struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  // Lower-case hexadecimal: 32 digits for the trace, 16 for the span.
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

// A span attribute: text or an integer, like the attributes of a log line.
using SpanAttribute = LogAttr;

// The kind of a span as the protocol numbers it; requests answered by this process are server spans.
inline constexpr int kSpanKindServer = 2;
// The span status codes of the protocol: unset, or error.
inline constexpr int kSpanStatusUnset = 0;
inline constexpr int kSpanStatusError = 2;

// A span as the exporter sends it.
struct SpanData {
  SpanContext context;
  std::string name;
  int kind = kSpanKindServer;
  Time start;
  Time end;
  std::vector<SpanAttribute> attributes;
  int status_code = kSpanStatusUnset;
  std::string status_description;
};

// Sends finished spans somewhere. Export is called from one thread at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Status Export(const Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
};

// Where the errors of the batch processor's own thread go (a failed export); may be null.
using ExportErrorFunc = std::function<void(const Error& err)>;

// Queues finished spans and exports them in batches: at most max_queue spans wait (later ones are
// dropped until there is room), a batch holds at most max_batch spans, and one is sent as soon as
// max_batch spans wait or, with fewer, every interval. Each export may take at most export_timeout.
class BatchSpanProcessor {
 public:
  struct Options {
    std::size_t max_queue = 512;
    std::size_t max_batch = 64;
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds export_timeout{2000};
  };

  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Options options, ExportErrorFunc on_error);
  // Stops the thread; spans still queued are dropped (Shutdown sends them).
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues the span; never blocks on the exporter. Dropped when the queue is full or after Shutdown.
  void OnEnd(SpanData span);
  // Stops taking spans, sends the queued ones (each export bounded by export_timeout and by the
  // context's deadline), then shuts the exporter down; it keeps to the context's deadline, cutting
  // short an export the thread has under way when it passes. Spans left when the deadline passes or
  // after a failed export are dropped. The first error is the result; a second call does nothing.
  Status Shutdown(const Context& ctx);

  // Spans dropped so far: refused by a full queue or after Shutdown, in a failed export, or left
  // unsent by Shutdown.
  std::uint64_t Dropped() const;

 private:
  void Run();
  // Exports the spans on the calling thread with a context bounded by export_timeout.
  Status ExportBatch(const Context& ctx, const std::vector<SpanData>& batch);

  std::unique_ptr<SpanExporter> exporter_;
  Options options_;
  ExportErrorFunc on_error_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // told when the thread finishes an export
  std::deque<SpanData> queue_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool shut_down_ = false;
  bool exporting_ = false;
  // The thread's exports run under this context; cancelling it cuts an export short.
  Context run_ctx_ = Context::Background();
  CancelFunc cancel_run_;
  std::thread thread_;
};

// The exporter's configuration: the collector's URL (an "http" URL), the bearer token and the time
// one export may take.
struct OTLPHTTPOptions {
  std::string endpoint;
  std::string token;
  std::chrono::milliseconds timeout{2000};
};

// Sends spans to an OTLP-over-HTTP collector as one JSON request per export (Content-Type
// application/json, "Authorization: Bearer <token>"), over an HTTP client of its own that uses no
// proxy, follows no redirect, speaks only plain HTTP and never retries. An answer outside 2xx is an
// error.
std::unique_ptr<SpanExporter> NewOTLPHTTPExporter(OTLPHTTPOptions options, std::vector<Attribute> resource);

// Wraps an exporter so that every export or shutdown failure is reported only as "runtime trace
// export is unavailable"; the inner exporter's message is not passed on.
std::unique_ptr<SpanExporter> NewOpaqueExporter(std::unique_ptr<SpanExporter> inner);

// The request body for the spans: an ExportTraceServiceRequest in the protocol's JSON encoding, with
// the resource and the instrumentation scope named scope.
std::string EncodeOTLPTraces(const std::vector<Attribute>& resource, std::string_view scope,
                             const std::vector<SpanData>& spans);

// Names spans, gives them fresh ids and hands finished ones to its processor.
class Tracer {
 public:
  Tracer(std::string name, std::unique_ptr<BatchSpanProcessor> processor)
      : name_(std::move(name)), processor_(std::move(processor)) {}

  const std::string& name() const { return name_; }
  // A new root span context: random trace and span ids, never all zero.
  SpanContext NewRootContext() const;
  // Queues the finished span for export.
  void End(SpanData span) { processor_->OnEnd(std::move(span)); }
  // The provider's shutdown: sends what is queued and stops the processor.
  Status Shutdown(const Context& ctx) { return processor_->Shutdown(ctx); }
  std::uint64_t Dropped() const { return processor_->Dropped(); }

 private:
  std::string name_;
  std::unique_ptr<BatchSpanProcessor> processor_;
};

}  // namespace norva::telemetry
