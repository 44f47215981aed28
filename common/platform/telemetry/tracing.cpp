/*
 * Turns finished spans into OTLP JSON and posts them to a collector from a background thread.
 * Spans enter through BatchSpanProcessor::OnEnd, wait in a bounded queue, and leave in batches
 * through Run or, at the end, through Shutdown; both go by way of ExportBatch to the exporter. The
 * HTTP exporter encodes a batch with EncodeOTLPTraces, prepares one reused curl handle and drives
 * it while watching the context. The queue, its flags and the drop count share one mutex, which is
 * released during an export so that ending a span never waits on the network. Shutdown joins the
 * thread before it exports the remainder itself, so the exporter never sees two calls at once.
 */
#include "common/platform/telemetry/tracing.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <random>
#include <tuple>

#include "common/platform/json/member_writer.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::telemetry {

// Stands in for the inner error in opaqueExporter, and is also what Shutdown returns when time
// runs out with spans still queued.
const ErrorKind kErrTraceExportUnavailable{"runtime trace export is unavailable"};

namespace tracing_internal {

// The request body of the protocol's JSON encoding (ExportTraceServiceRequest); 64-bit integers are
// decimal strings, trace and span ids hexadecimal.
struct OTLPAnyValue {
  // One of the two is set per value: StringAttribute fills the text, EncodeOTLPTraces fills the
  // integer.
  std::optional<std::string> StringValue;
  std::optional<std::string> IntValue;
};
NORVA_JSON_RECORD(OTLPAnyValue, (StringValue, "stringValue", kOmitEmpty), (IntValue, "intValue", kOmitEmpty));

struct OTLPKeyValue {
  std::string Key;
  OTLPAnyValue Value;
};
NORVA_JSON_RECORD(OTLPKeyValue, (Key, "key"), (Value, "value"));

struct OTLPResource {
  std::vector<OTLPKeyValue> Attributes;
};
NORVA_JSON_RECORD(OTLPResource, (Attributes, "attributes"));

struct OTLPScope {
  std::string Name;
};
NORVA_JSON_RECORD(OTLPScope, (Name, "name"));

struct OTLPStatus {
  std::string Message;
  int Code = 0;
};
NORVA_JSON_RECORD(OTLPStatus, (Message, "message", kOmitEmpty), (Code, "code", kOmitEmpty));

struct OTLPSpan {
  std::string TraceID;
  std::string SpanID;
  std::string Name;
  int Kind = 0;
  std::string StartTimeUnixNano;
  std::string EndTimeUnixNano;
  std::vector<OTLPKeyValue> Attributes;
  // Stays empty for a span whose status is unset, so only spans with a status code carry one.
  std::optional<OTLPStatus> SpanStatus;
};
NORVA_JSON_RECORD(OTLPSpan, (TraceID, "traceId"), (SpanID, "spanId"), (Name, "name"), (Kind, "kind"),
                  (StartTimeUnixNano, "startTimeUnixNano"), (EndTimeUnixNano, "endTimeUnixNano"),
                  (Attributes, "attributes", kOmitEmpty), (SpanStatus, "status", kOmitEmpty));

struct OTLPScopeSpans {
  OTLPScope Scope;
  std::vector<OTLPSpan> Spans;
};
NORVA_JSON_RECORD(OTLPScopeSpans, (Scope, "scope"), (Spans, "spans"));

struct OTLPResourceSpans {
  OTLPResource Resource;
  std::vector<OTLPScopeSpans> ScopeSpans;
};
NORVA_JSON_RECORD(OTLPResourceSpans, (Resource, "resource"), (ScopeSpans, "scopeSpans"));

struct OTLPTraceRequest {
  std::vector<OTLPResourceSpans> ResourceSpans;
};
NORVA_JSON_RECORD(OTLPTraceRequest, (ResourceSpans, "resourceSpans"));

// Writes two digits per byte, high half first: 0xa7 gives 'a' (0xa7 >> 4 is 10) and then '7', so
// 16 bytes become 32 digits.
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The tick count is written unscaled, so the result relies on Time counting nanoseconds from the
// Unix epoch.
std::string UnixNanoText(Time t) { return std::to_string(t.time_since_epoch().count()); }

OTLPKeyValue StringAttribute(std::string key, std::string value) {
  OTLPKeyValue kv{std::move(key), {}};
  kv.Value.StringValue = std::move(value);
  return kv;
}

// Fills the bytes with random values, again while they are all zero (an id of zeros is invalid).
template <std::size_t N>
void FillRandomID(std::array<std::uint8_t, N>& bytes) {
  // One engine per thread, seeded on that thread's first use, so request threads can draw ids
  // without a lock.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  do {
    // Each draw supplies eight bytes, lowest first: a 16-byte trace id takes two draws, an 8-byte
    // span id one. The std::min bound keeps a length that is no multiple of eight inside the
    // array.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = engine();
      for (std::size_t j = i; j < std::min(N, i + 8); ++j, r >>= 8) bytes[j] = static_cast<std::uint8_t>(r);
    }
  } while (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

// The time left for one call: the limit, or less when the context ends sooner.
std::chrono::milliseconds TimeLeft(const Context& ctx, std::chrono::milliseconds limit) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
  // With a limit of 2000 ms, a deadline 500 ms away gives 500 and one already past gives 0. The
  // cast truncates, so less than a millisecond left also counts as 0.
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

// Claims the whole chunk as consumed; a smaller count would make curl fail the transfer, and
// without a callback curl would write the answer to stdout.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The exporter's own HTTP client: one connection kept for the exporter's thread, no proxy (the
// environment's neither), plain HTTP only, no redirects, a whole-request timeout, no retries.
class otlpHTTPExporter final : public SpanExporter {
 public:
  otlpHTTPExporter(OTLPHTTPOptions options, std::vector<Attribute> resource)
      : options_(std::move(options)), resource_(std::move(resource)) {
    // The flag is shared by every exporter in the process, so curl's global setup runs once,
    // before any handle is made.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    authorization_ = "Authorization: Bearer " + options_.token;
  }
  ~otlpHTTPExporter() override { Close(); }

  Status Export(const Context& ctx, const std::vector<SpanData>& spans) override {
    if (spans.empty()) return Ok();
    const std::string body = EncodeOTLPTraces(resource_, kMeterName, spans);
    // Taken only after the encoding, then held for the whole transfer: Close cannot free the
    // handles under a running export but waits for it to end.
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("trace exporter is shut down"));
    const auto timeout = TimeLeft(ctx, options_.timeout);
    // A timeout of 0 must not reach curl, which reads it as no limit at all.
    if (ctx.Done() || timeout <= std::chrono::milliseconds(0)) return Fail(Error::New("trace export deadline passed"));
    if (easy_ == nullptr) easy_ = curl_easy_init();
    if (easy_ == nullptr) return Fail(Error::New("curl_easy_init failed"));
    NORVA_TRY_VOID(Prepare(body, timeout));
    const CURLcode code = Perform(ctx);
    if (code != CURLE_OK) return Fail(Errorf("trace export: {}", curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 307 arrives here as the final answer and counts as a
    // failure.
    if (status < 200 || status > 299) return Fail(Errorf("trace export: collector answered {}", status));
    return Ok();
  }

  Status Shutdown(const Context&) override {
    Close();
    return Ok();
  }

 private:
  Status Prepare(const std::string& body, std::chrono::milliseconds timeout) {
    // Clears the options of the previous export but keeps live connections, so every option below
    // has to be set again each time.
    curl_easy_reset(easy_);
    // The list is built once and reused; curl does not copy it, so it has to outlive each transfer
    // and is freed only in Close.
    if (headers_ == nullptr) {
      headers_ = curl_slist_append(headers_, "Content-Type: application/json");
      headers_ = curl_slist_append(headers_, authorization_.c_str());
      // No "Expect: 100-continue" round trip before the body.
      headers_ = curl_slist_append(headers_, "Expect:");
    }
    bool ok = curl_easy_setopt(easy_, CURLOPT_URL, options_.endpoint.c_str()) == CURLE_OK;
    // An empty proxy switches proxies off, those of the environment included.
    ok = ok && curl_easy_setopt(easy_, CURLOPT_PROXY, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK;
    // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    ok = ok && curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_POST, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
    // curl keeps this pointer without copying the data. The body is a local of Export and so lives
    // until Perform has returned.
    ok = ok && curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &DiscardBody) == CURLE_OK;
    if (!ok) return Fail(Error::New("trace export: the HTTP client could not be configured"));
    return Ok();
  }

  // Runs the prepared transfer, looking at the context between short waits on its socket: a context
  // that ends (a shutdown that cannot wait any longer) ends the transfer within a poll's time, not
  // only at the timeout. The multi handle keeps the connection for the next export.
  CURLcode Perform(const Context& ctx) {
    if (multi_ == nullptr) multi_ = curl_multi_init();
    if (multi_ == nullptr) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      bool done = false;
      int queued = 0;
      // The result is copied out at once, because the message is no longer valid after the handle
      // is removed below.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      // Looked at only after the completion check, so a transfer that has just finished keeps its
      // own result even if the context has ended too.
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
    // Reached on every way out of the loop. A handle still attached could not be added again by
    // the next export.
    curl_multi_remove_handle(multi_, easy_);
    return result;
  }

  // The longest one wait lasts before the context is looked at again; socket activity ends the
  // wait sooner.
  static constexpr int kPollMillis = 50;

  void Close() {
    std::lock_guard lock(mu_);
    // Stops a later Export from creating fresh handles. The pointers are nulled as they are freed,
    // so the destructor can run this again after Shutdown.
    closed_ = true;
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = nullptr;
  }

  OTLPHTTPOptions options_;
  std::vector<Attribute> resource_;
  std::string authorization_;
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool closed_ = false;
};

// Passes calls through and swaps any failure for the one fixed error, so details such as the
// collector's status code stay out of what the processor reports.
class opaqueExporter final : public SpanExporter {
 public:
  explicit opaqueExporter(std::unique_ptr<SpanExporter> inner) : inner_(std::move(inner)) {}
  Status Export(const Context& ctx, const std::vector<SpanData>& spans) override {
    if (!inner_->Export(ctx, spans)) return Fail(kErrTraceExportUnavailable);
    return Ok();
  }
  Status Shutdown(const Context& ctx) override {
    if (!inner_->Shutdown(ctx)) return Fail(kErrTraceExportUnavailable);
    return Ok();
  }

 private:
  std::unique_ptr<SpanExporter> inner_;
};

}  // namespace tracing_internal

std::string SpanContext::TraceIDHex() const { return tracing_internal::Hex(trace_id); }
std::string SpanContext::SpanIDHex() const { return tracing_internal::Hex(span_id); }

// Both ids come from the calling thread's own engine, so several threads may call this at the same
// time.
SpanContext Tracer::NewRootContext() const {
  SpanContext sc;
  tracing_internal::FillRandomID(sc.trace_id);
  tracing_internal::FillRandomID(sc.span_id);
  return sc;
}

std::string EncodeOTLPTraces(const std::vector<Attribute>& resource, std::string_view scope,
                             const std::vector<SpanData>& spans) {
  using namespace tracing_internal;
  OTLPResourceSpans rs;
  for (const auto& a : resource) rs.Resource.Attributes.push_back(StringAttribute(a.key, a.value));
  OTLPScopeSpans ss;
  ss.Scope.Name = std::string(scope);
  ss.Spans.reserve(spans.size());
  for (const SpanData& s : spans) {
    OTLPSpan out;
    out.TraceID = s.context.TraceIDHex();
    out.SpanID = s.context.SpanIDHex();
    out.Name = s.name;
    out.Kind = s.kind;
    out.StartTimeUnixNano = UnixNanoText(s.start);
    out.EndTimeUnixNano = UnixNanoText(s.end);
    for (const SpanAttribute& a : s.attributes) {
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        out.Attributes.push_back(StringAttribute(a.key, *text));
      } else {
        // Reached when the value is not text; std::get would throw for anything but a 64-bit
        // integer.
        OTLPKeyValue kv{a.key, {}};
        kv.Value.IntValue = std::to_string(std::get<std::int64_t>(a.value));
        out.Attributes.push_back(std::move(kv));
      }
    }
    if (s.status_code != kSpanStatusUnset) out.SpanStatus = OTLPStatus{s.status_description, s.status_code};
    ss.Spans.push_back(std::move(out));
  }
  rs.ScopeSpans.push_back(std::move(ss));
  OTLPTraceRequest request;
  request.ResourceSpans.push_back(std::move(rs));
  return json::WriteText(request, 256 + 512 * spans.size());
}

std::unique_ptr<SpanExporter> NewOTLPHTTPExporter(OTLPHTTPOptions options, std::vector<Attribute> resource) {
  return std::make_unique<tracing_internal::otlpHTTPExporter>(std::move(options), std::move(resource));
}

std::unique_ptr<SpanExporter> NewOpaqueExporter(std::unique_ptr<SpanExporter> inner) {
  return std::make_unique<tracing_internal::opaqueExporter>(std::move(inner));
}

// ---- BatchSpanProcessor ----------------------------------------------------------------------------

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Options options,
                                       ExportErrorFunc on_error)
    : exporter_(std::move(exporter)), options_(options), on_error_(std::move(on_error)) {
  // Must come before the thread starts, since Run exports under this context.
  std::tie(run_ctx_, cancel_run_) = Context::Background().WithCancel();
  thread_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the thread cannot check the flag, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  // An export under way is cut short: what is queued is dropped anyway.
  cancel_run_();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::size_t size = 0;
  {
    std::lock_guard lock(mu_);
    // With max_queue at 512 and nothing taken out meanwhile, the 513th span is the first one
    // refused.
    if (stopping_ || queue_.size() >= options_.max_queue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    size = queue_.size();
  }
  // Equality wakes the thread once, as the queue reaches a full batch. If the thread is busy
  // exporting then, it finds the batch itself when it checks the queue size again.
  if (size == options_.max_batch) wake_.notify_one();
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Status BatchSpanProcessor::ExportBatch(const Context& ctx, const std::vector<SpanData>& batch) {
  auto [export_ctx, cancel] = ctx.WithTimeout(options_.export_timeout);
  Status s = exporter_->Export(export_ctx, batch);
  // Ends the derived context as soon as the export returns, rather than leaving it to its timeout.
  cancel();
  return s;
}

// Holds the lock except while waiting and while exporting, so the queue and flags are only touched
// under it.
void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + options_.interval;
  while (!stopping_) {
    wake_.wait_until(lock, next, [&] { return stopping_ || queue_.size() >= options_.max_batch; });
    if (stopping_) break;
    const bool timer = std::chrono::steady_clock::now() >= next;
    // A full batch goes at once; a partial one only when the interval is up, and then once: spans
    // that keep arriving meanwhile wait for a full batch or the next interval, so under load the
    // exports never follow one another back to back.
    bool partial_due = timer;
    while (!stopping_ && !queue_.empty() && (partial_due || queue_.size() >= options_.max_batch)) {
      // With 150 spans waiting when the interval is up and max_batch 64, the batches are 64, 64
      // and 22; the 22 clears partial_due, and whatever arrived meanwhile needs a full batch to
      // go.
      const std::size_t n = std::min(queue_.size(), options_.max_batch);
      if (n < options_.max_batch) partial_due = false;
      std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      // Set before the lock is released, so Shutdown can never take a running export for an idle
      // thread.
      exporting_ = true;
      lock.unlock();
      Status s = ExportBatch(run_ctx_, batch);
      // Called without the lock, so the callback may use the processor's locking methods, such as
      // Dropped.
      if (!s && on_error_) on_error_(s.error());
      lock.lock();
      exporting_ = false;
      if (!s) dropped_ += batch.size();
      idle_.notify_all();
    }
    // A wake-up for a full batch leaves the due time alone, so steady traffic cannot keep pushing
    // back a partial batch. After a timer round the interval counts from the end of its exports.
    if (timer) next = std::chrono::steady_clock::now() + options_.interval;
  }
}

Status BatchSpanProcessor::Shutdown(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Kept apart from stopping_, which the destructor sets as well. A second call returns at once,
    // even while the first is still working.
    if (shut_down_) return Ok();
    shut_down_ = true;
    stopping_ = true;
    wake_.notify_all();
    // An export the thread has under way may finish while the caller's time lasts; past the
    // caller's deadline it is cut short.
    const auto deadline = ctx.Deadline();
    const auto idle = [&] { return !exporting_; };
    // Waiting releases the lock, which the thread needs to clear exporting_. Without a deadline
    // the wait is unbounded, and the comma expression yields true because wait returns nothing.
    const bool finished = deadline ? idle_.wait_until(lock, *deadline, idle) : (idle_.wait(lock, idle), true);
    if (!finished) cancel_run_();
  }
  // Joined without holding the lock, since Run has to take it again before it can return.
  if (thread_.joinable()) thread_.join();

  std::deque<SpanData> rest;
  {
    std::lock_guard lock(mu_);
    // Nothing can be added any more, as OnEnd refuses spans once stopping_ is set.
    rest.swap(queue_);
  }
  // The queued spans go in batches while the caller's time lasts and the collector takes them: after
  // a failed export the rest is dropped rather than made to wait out an export timeout each.
  Status first = Ok();
  while (!rest.empty() && first && !ctx.Done()) {
    const std::size_t n = std::min(rest.size(), options_.max_batch);
    std::vector<SpanData> batch(std::make_move_iterator(rest.begin()),
                                std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(n)));
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    Status s = ExportBatch(ctx, batch);
    if (!s) {
      first = std::move(s);
      // The failed batch goes back so that one addition below counts everything unsent: of 150
      // spans, if the second batch of 64 fails, 22 + 64 = 86 are dropped.
      rest.insert(rest.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
  }
  if (!rest.empty()) {
    std::lock_guard lock(mu_);
    dropped_ += rest.size();
    // Spans left unsent for want of time are a failure too, reported with the one text of tracing.
    if (first) first = Fail(kErrTraceExportUnavailable);
  }
  // Runs even after a failed export, so the exporter can release what it holds; its own error is
  // returned only if nothing failed earlier.
  Status s = exporter_->Shutdown(ctx);
  if (!s && first) first = std::move(s);
  return first;
}

}  // namespace norva::telemetry
