/*
 * Turns calls from the server into metrics and, once EnableTracing has succeeded, HTTP requests
 * into spans. New builds a Runtime with its metric families registered up front, and returns it
 * with two functions that share ownership of it, one for the metrics page and one for shutdown.
 * The Observe and Set methods do nothing unless Recording() holds. HTTPMiddleware looks for a
 * tracer on each request, so tracing may be switched on while requests are served. Paths and
 * methods are reduced to short fixed lists before they become labels or span names.
 */
#include "common/platform/telemetry/telemetry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/platform/base/strings.h"
#include "common/platform/telemetry/tracing.h"

namespace norva::telemetry {

namespace telemetry_internal {

const ErrorKind kErrTraceConfigInvalid{"runtime trace configuration is invalid"};

// Unicode white space and control characters (Cc), which a bearer token must not contain.
bool IsTokenForbiddenRune(char32_t r) {
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) return true;
  switch (r) {
    case U' ': case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Takes the four octets in network order, as inet_pton writes them. For 172 the mask keeps the
// upper half of the second octet, so 16 to 31 match: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
bool IsPrivateOrLoopbackV4(const unsigned char* a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// An IP address literal (IPv6 without brackets) that is private or loopback.
bool IsPrivateOrLoopbackIP(std::string_view host) {
  const std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return IsPrivateOrLoopbackV4(v4);
  unsigned char v6[16];
  // Only literals are accepted: a host name such as localhost fails both parses and is refused, so
  // no name lookup takes place here.
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address mapped into IPv6 carries its octets in the last four bytes, so it is judged by
  // the same IPv4 ranges.
  if (std::memcmp(v6, kMappedPrefix, 12) == 0) return IsPrivateOrLoopbackV4(v6 + 12);
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  return (v6[0] & 0xfe) == 0xfc;  // unique local addresses fc00::/7
}

// Takes the URL apart from scheme to path and refuses it at the first part that does not fit. It
// must be plain http with an IP literal, an explicit port and exactly the path /v1/traces, without
// a trailing slash.
bool ValidTraceEndpoint(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || ToLowerASCII(url.substr(0, scheme_end)) != "http") return false;
  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;  // no query, no fragment
  const std::size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos || rest.substr(path_start) != "/v1/traces") return false;
  const std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) return false;  // no user info
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // substr(close + 1, 1) is empty when nothing follows the bracket, so a port is required here
    // as well. With the authority [h]:80, close is 2, the host is the one character at 1 and the
    // port starts at 4.
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return false;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // an IPv6 literal needs brackets
  }
  // Length and digits are checked before parsing, which rules out signs and spaces and keeps the
  // number at 99999 or less; the range test then refuses 0 and anything from 65536 up.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto port_number = ParseInt64(port);
  if (!port_number || *port_number < 1 || *port_number > 65535) return false;
  return IsPrivateOrLoopbackIP(host);
}

// The length limits count bytes, not characters. The loop walks whole runes, because a test byte
// by byte would refuse ordinary letters: the second byte of à is 0xa0, which as a rune of its own
// is a forbidden space.
bool ValidTraceToken(std::string_view token) {
  if (token.size() < 32 || token.size() > 512) return false;
  for (std::size_t i = 0; i < token.size();) {
    char32_t r = 0;
    const std::size_t n = DecodeRune(token, i, &r);
    if (n == 0) {  // a byte that is not valid UTF-8 is neither white space nor a control character
      ++i;
      continue;
    }
    if (IsTokenForbiddenRune(r)) return false;
    i += n;
  }
  return true;
}

// An age can come out below zero when its timestamp lies ahead of the clock; the gauge then shows
// 0.
double NonNegativeSeconds(Duration d) { return d < Duration::zero() ? 0.0 : DurationSeconds(d); }

}  // namespace telemetry_internal

// Keeps the route label to five values, since each new value would add series that are never
// removed. The sync prefix has to be tested before /api/, which matches it too; a path that fits
// nothing counts as /ui.
std::string_view SafeRoute(std::string_view path) {
  if (path == "/metrics") return "/metrics";
  if (path == "/health") return "/health";
  if (path.starts_with("/api/v1/sync/exchange")) return "/api/v1/sync/exchange";
  if (path.starts_with("/api/")) return "/api";
  return "/ui";
}

// Compares case-sensitively, so get becomes _OTHER. The result points at a string literal, not
// into the argument, so it may outlive the request's method text.
std::string_view TraceMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",    "PUT",     "HEAD",    "POST", "PATCH",
                                                               "TRACE",  "DELETE",  "CONNECT", "OPTIONS"};
  for (std::string_view m : kMethods) {
    if (m == method) return m;
  }
  return "_OTHER";
}

// Converts whole seconds and the remainder apart, because a double holds every integer exactly
// only up to 2^53, about 104 days in nanoseconds, and ObserveNamedBackup passes a Unix time.
// 2'500'000'000 ns gives 2 + 0.5; a negative duration keeps its sign in both parts.
double DurationSeconds(Duration d) {
  const auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

bool ValidTraceConfig(std::string_view endpoint, std::string_view token) {
  return telemetry_internal::ValidTraceEndpoint(endpoint) && telemetry_internal::ValidTraceToken(token);
}

// ---- Runtime ---------------------------------------------------------------------------------------

void Runtime::ObserveHTTP(const Context&, std::string_view method, std::string_view path, int status, Duration elapsed) {
  if (!Recording()) return;
  request_duration_->Observe({std::string(TraceMethod(method)), std::string(SafeRoute(path)), std::to_string(status)},
                             DurationSeconds(elapsed));
}

void Runtime::ObserveDBTransaction(const Context&, std::string_view db_system, Duration elapsed) {
  if (!Recording()) return;
  db_duration_->Observe({std::string(db_system)}, DurationSeconds(elapsed));
}

void Runtime::ObservePackageMaterialization(const Context&, Duration elapsed) {
  if (Recording()) package_materialization_->Observe({}, DurationSeconds(elapsed));
}

void Runtime::ObserveDeliveryLatency(const Context&, Duration elapsed) {
  if (Recording()) delivery_latency_->Observe({}, DurationSeconds(elapsed));
}

void Runtime::ObserveVerificationLatency(const Context&, Duration elapsed) {
  if (Recording()) verification_latency_->Observe({}, DurationSeconds(elapsed));
}

void Runtime::SetWorkerState(const Context&, std::string_view component, std::string_view state) {
  if (Recording()) worker_health_->Set({std::string(component)}, state == "healthy" ? 1.0 : 0.0);
}

void Runtime::SetOutbox(std::int64_t depth, Duration oldest_age) {
  if (!Recording()) return;
  outbox_depth_->Set({}, static_cast<double>(depth));
  outbox_oldest_age_->Set({}, telemetry_internal::NonNegativeSeconds(oldest_age));
}

void Runtime::SetSyncGaps(std::int64_t count) {
  if (Recording()) sync_gaps_->Set({}, static_cast<double>(count));
}

void Runtime::SetRevisionLag(std::string_view stream, std::int64_t lag) {
  if (Recording()) revision_lag_->Set({std::string(stream)}, static_cast<double>(lag));
}

void Runtime::SetInventoryQueue(std::int64_t depth) {
  if (Recording()) inventory_queue_->Set({}, static_cast<double>(depth));
}

void Runtime::SetReplayAge(Duration age) {
  if (Recording()) replay_age_->Set({}, telemetry_internal::NonNegativeSeconds(age));
}

void Runtime::SetPrintQueue(std::int64_t depth) {
  if (Recording()) print_queue_->Set({}, static_cast<double>(depth));
}

void Runtime::SetPaymentUnknownOutcome(std::int64_t count) {
  if (Recording()) payment_unknown_outcome_->Set({}, static_cast<double>(count));
}

// Adds to both outcomes, 1 to one and 0 to the other, because Add creates a series even for 0:
// after a first success the page shows success 1 and failure 0, not a missing failure series.
void Runtime::ObserveNamedBackup(const Context&, std::string_view backup, bool succeeded, Time at) {
  if (!Recording()) return;
  const std::string name(backup);
  named_backups_->Add({name, "success"}, succeeded ? 1 : 0);
  named_backups_->Add({name, "failure"}, succeeded ? 0 : 1);
  if (succeeded) {
    // Set only on success, so after a failure the gauge keeps the time of the last backup that
    // succeeded.
    named_backup_last_success_->Set({name}, DurationSeconds(std::chrono::duration_cast<Duration>(at.time_since_epoch())));
  }
}

Result<ShutdownFunc> Runtime::EnableTracing(const Context&, std::string_view endpoint, std::string_view token) {
  // Checked before the claim, so a call with a bad endpoint or token does not use up the one
  // chance to enable tracing.
  if (!ValidTraceConfig(endpoint, token)) return Fail(telemetry_internal::kErrTraceConfigInvalid);
  // Claimed first, so that of two calls at once only one goes on.
  if (tracing_claimed_.exchange(true)) return Fail(telemetry_internal::kErrTraceConfigInvalid);

  OTLPHTTPOptions options;
  options.endpoint = std::string(endpoint);
  options.token = std::string(token);
  options.timeout = std::chrono::seconds(2);
  auto exporter = NewOpaqueExporter(NewOTLPHTTPExporter(std::move(options), resource_));
  BatchSpanProcessor::Options batching;
  batching.max_queue = 512;
  batching.max_batch = 64;
  batching.interval = std::chrono::seconds(1);
  batching.export_timeout = std::chrono::seconds(2);
  // The processor's thread reports failed exports through a copy of the log function, so that it
  // never reaches back into a runtime that may be gone.
  ExportErrorFunc on_error = [log = log_](const Error& err) {
    if (log) log(Context::Background(), LogLevel::kWarn, err.message(), {});
  };
  auto tracer = std::make_shared<Tracer>(
      std::string(kMeterName), std::make_unique<BatchSpanProcessor>(std::move(exporter), batching, std::move(on_error)));
  // The dropped spans show from now on, at 0 until one is dropped.
  trace_spans_dropped_->Add({}, 0);
  // The owning pointer is set before the raw one is published. The release store lets a thread
  // that loads the pointer with acquire see the finished tracer without taking a lock.
  tracer_owner_ = tracer;
  tracer_.store(tracer.get(), std::memory_order_release);
  return ShutdownFunc([tracer](const Context& ctx) { return tracer->Shutdown(ctx); });
}

std::string Runtime::MetricsText() const {
  // The tracer counts its dropped spans itself (its thread may outlive this runtime); the counter
  // takes what it dropped since the last page.
  if (const Tracer* t = tracer()) {
    // The lock makes reading, comparing and storing one step; otherwise two pages written at once
    // could both add the same difference. With 3 reported and 5 dropped, 2 are added and 5 is
    // stored.
    std::lock_guard lock(trace_dropped_mu_);
    const std::uint64_t dropped = t->Dropped();
    if (dropped > trace_dropped_reported_) {
      trace_spans_dropped_->Add({}, static_cast<double>(dropped - trace_dropped_reported_));
      trace_dropped_reported_ = dropped;
    }
  }
  return registry_.WriteText();
}

// ---- New -------------------------------------------------------------------------------------------

struct RuntimeFactory {
  // Registers the families before anyone else can see the runtime, so the Observe and Set methods
  // can use the family pointers without a null check. A registration that fails ends Make with its
  // error, and the partly filled runtime is freed with rt.
  static Result<std::shared_ptr<Runtime>> Make(std::string_view service_name, std::vector<Attribute> attributes) {
    std::shared_ptr<Runtime> rt(new Runtime());
    rt->resource_.push_back({"service.name", std::string(service_name)});
    for (auto& a : attributes) rt->resource_.push_back(std::move(a));

    const std::vector<double> buckets(std::begin(kDurationBucketsSeconds), std::end(kDurationBucketsSeconds));
    Registry& r = rt->registry_;
    NORVA_TRY(rt->request_duration_,
              r.NewHistogram("norva_pos_http_server_duration_seconds", "Duration of HTTP requests in seconds.",
                             {"http_request_method", "http_route", "http_response_status_code"}, buckets));
    NORVA_TRY(rt->db_duration_, r.NewHistogram("norva_pos_db_transaction_duration_seconds",
                                               "Duration of database transactions in seconds.", {"db_system"}, buckets));
    NORVA_TRY(rt->package_materialization_,
              r.NewHistogram("norva_pos_package_materialization_duration_seconds",
                             "Duration of master-data package materialization in seconds.", {}, buckets));
    NORVA_TRY(rt->delivery_latency_,
              r.NewHistogram("norva_pos_delivery_latency_seconds", "Delivery latency in seconds.", {}, buckets));
    NORVA_TRY(rt->verification_latency_, r.NewHistogram("norva_pos_verification_latency_seconds",
                                                        "Verification latency in seconds.", {}, buckets));
    NORVA_TRY(rt->worker_health_,
              r.NewGauge("norva_pos_worker_health", "1 when the component is healthy, else 0.", {"component"}));
    NORVA_TRY(rt->outbox_depth_, r.NewGauge("norva_pos_outbox_depth", "Outbox rows waiting or in progress."));
    NORVA_TRY(rt->outbox_oldest_age_, r.NewGauge("norva_pos_outbox_oldest_age_seconds",
                                                 "Age of the oldest outbox row waiting or in progress in seconds."));
    NORVA_TRY(rt->sync_gaps_, r.NewGauge("norva_pos_sync_gaps", "Sync gaps."));
    NORVA_TRY(rt->revision_lag_,
              r.NewGauge("norva_pos_revision_lag", "Revision lag of a master-data stream.", {"stream"}));
    NORVA_TRY(rt->inventory_queue_, r.NewGauge("norva_pos_inventory_queue_depth", "Inventory queue depth."));
    NORVA_TRY(rt->replay_age_, r.NewGauge("norva_pos_replay_age_seconds", "Replay age in seconds."));
    NORVA_TRY(rt->print_queue_, r.NewGauge("norva_pos_print_queue_depth", "Print jobs waiting or in progress."));
    NORVA_TRY(rt->payment_unknown_outcome_,
              r.NewGauge("norva_pos_payment_unknown_outcome", "Payments with an unknown outcome."));
    NORVA_TRY(rt->trace_spans_dropped_,
              r.NewCounter("norva_pos_trace_spans_dropped_total",
                           "Trace spans dropped: refused by a full queue, in a failed export, or unsent at shutdown."));
    NORVA_TRY(rt->named_backups_, r.NewCounter("norva_pos_named_backups_total",
                                               "Named database backups by outcome (success or failure).",
                                               {"backup", "outcome"}));
    NORVA_TRY(rt->named_backup_last_success_,
              r.NewGauge("norva_pos_named_backup_last_success_timestamp_seconds",
                         "Unix time of the last named backup written, in seconds.", {"backup"}));
    return rt;
  }

  static void Shutdown(Runtime& rt) { rt.shut_down_.store(true, std::memory_order_relaxed); }
};

// Both functions hold the runtime by shared pointer, so it lives at least as long as either of
// them, and the metrics page can still be written after shutdown.
Result<Started> New(std::string_view service_name, std::vector<Attribute> attributes) {
  NORVA_TRY(std::shared_ptr<Runtime> rt, RuntimeFactory::Make(service_name, std::move(attributes)));
  Started started;
  started.runtime = rt;
  started.metrics = [rt] { return rt->MetricsText(); };
  started.shutdown = [rt](const Context& ctx) -> Status {
    RuntimeFactory::Shutdown(*rt);
    // Tracing, when a caller enabled it, stops with the runtime and within the caller's time; its own
    // shutdown function does nothing after this.
    if (Tracer* t = rt->tracer()) return t->Shutdown(ctx);
    return Ok();
  };
  return started;
}

namespace telemetry_internal {

// One request with its span: started before the handler, ended after the measurement.
void TracedRequest(Runtime& runtime, Tracer& tracer, HTTPExchange& exchange, const HTTPHandler& next,
                   std::chrono::steady_clock::time_point start) {
  const std::string method(TraceMethod(exchange.Method()));
  const std::string route(SafeRoute(exchange.Path()));
  SpanData span;
  span.context = tracer.NewRootContext();
  span.name = method + " " + route;
  span.kind = kSpanKindServer;
  span.start = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  exchange.SetCtx(exchange.Ctx().WithValue(span.context));

  next(exchange);
  const Duration elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  const int status = exchange.status().status();
  runtime.ObserveHTTP(exchange.Ctx(), exchange.Method(), exchange.Path(), status, elapsed);

  span.attributes = {{"http.request.method", method}, {"http.route", route},
                     {"http.response.status_code", std::int64_t{status}}};
  if (status >= 500) {
    span.status_code = kSpanStatusError;
    span.status_description = "HTTP_SERVER_ERROR";
  }
  // Logged with the span's ids, so a log line can be matched to its trace; this must come before
  // End, which takes the span by move.
  if (const LogFunc& log = runtime.log()) {
    log(exchange.Ctx(), LogLevel::kInfo, "HTTP request completed",
        {{"operation", std::string("http.request_complete")},
         {"http_method", method},
         {"http_route", route},
         {"http_status", std::int64_t{status}},
         {"trace_id", span.context.TraceIDHex()},
         {"span_id", span.context.SpanIDHex()}});
  }
  // The wall clock gives only the start; the end adds a steady-clock interval, so a clock set back
  // during the request cannot make the span end before it starts.
  span.end = span.start + std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  tracer.End(std::move(span));
}

}  // namespace telemetry_internal

// Holds the runtime as a bare pointer, so the runtime must outlive the returned handler. A null
// runtime gives next back as it is, with nothing measured.
HTTPHandler HTTPMiddleware(Runtime* runtime, HTTPHandler next) {
  if (runtime == nullptr) return next;
  return [runtime, next = std::move(next)](HTTPExchange& exchange) {
    const auto start = std::chrono::steady_clock::now();
    if (Tracer* tracer = runtime->tracer()) {
      telemetry_internal::TracedRequest(*runtime, *tracer, exchange, next, start);
      return;
    }
    // The status is read only after the handler has returned, when its response is known. If the
    // handler throws, nothing is recorded for the request.
    next(exchange);
    const Duration elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    runtime->ObserveHTTP(exchange.Ctx(), exchange.Method(), exchange.Path(), exchange.status().status(), elapsed);
  };
}

}  // namespace norva::telemetry
