/*
 * Provides the layers wrapped around the API's handlers: request ids, the peer address, the audit
 * log, exception recovery, local CORS and the database lease. A Middleware takes the next handler
 * and returns one that works before and after calling it, passing data inward through req.context.
 * The audit log and recovery also replace the response writer with a wrapper that watches what is
 * sent. The request id must be set outside the layers that log it. Streamed bodies may run after
 * the chain has returned, so what they need is copied or shared instead of referenced.
 */
#include "backend/pos/api/middleware.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "backend/auth/app/pin_rate_limiter.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/http/peer_address.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/api/conventions.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::posapi {

namespace middleware_internal {

// Builds the part of a request id that stays the same for the whole process: host name, "/" and
// ten random characters, for example "till-1/" followed by "aB3dE5gH7j". The random part tells
// apart two runs on the same host.
std::string RequestIDPrefix() {
  std::array<char, 256> host{};
  // One byte less than the buffer is offered, so the zero-filled last byte still ends the string
  // if a long name is cut off.
  if (gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') {
    std::string fallback = "localhost";
    std::copy(fallback.begin(), fallback.end(), host.begin());
  }
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // Both bounds are inclusive, so the upper one is the last index of the alphabet, 61 for its 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string prefix = std::string(host.data()) + "/";
  for (int i = 0; i < 10; ++i) prefix += kAlphabet[pick(device)];
  return prefix;
}

// Shared by all requests of the process and atomic because they may be numbered at the same time.
std::atomic<std::uint64_t> g_request_counter{0};

std::string Action(const ApiRequest& req) { return req.method + " " + req.path; }

// The identity ids of a request as every API log line writes them, masked.
struct MaskedIdentity {
  std::string node_device_id;
  std::string client_device_id;
  std::string session_id;
  std::string actor_employee_id;
};

MaskedIdentity IdentityOf(const ApiRequest& req) {
  return MaskedIdentity{logging::MaskID(RequestNodeDeviceID(req)), logging::MaskID(RequestClientDeviceID(req)),
                        logging::MaskID(req.Header("X-Session-ID")), logging::MaskID(req.Header("X-Actor-Employee-ID"))};
}

// Gives 201 as "success" and 404 as "rejected"; a 500 falls through to "failed".
std::string_view ResultForStatus(int status) {
  if (status >= 200 && status <= 299) return "success";
  if (status >= 400 && status <= 499) return "rejected";
  return "failed";
}

// What the panic log line needs of a request, kept apart from the request so a stream's body can
// log after the request record is gone.
struct PanicScope {
  Context ctx;
  std::string request_id;
  std::string action;
  MaskedIdentity identity;
};

PanicScope PanicScopeOf(const ApiRequest& req) {
  return PanicScope{req.Ctx(), httpx::RequestIDFromContext(req.Ctx()), Action(req), IdentityOf(req)};
}

std::string CurrentStack();

// Called from inside a catch block, since CurrentStack shows the stack as it is at the time of
// this call. The scope holds masked ids, so the raw ones are not logged as identity fields.
void LogPanic(const PanicScope& scope, const std::string& panic) {
  logging::Default()->Log(scope.ctx, logging::kLevelError, "panic http обработан безопасным ответом",
                          {{"request_id", scope.request_id},
                           {"operation", "http.recover"},
                           {"action", scope.action},
                           {"result", "failed"},
                           {"error_code", "INTERNAL_ERROR"},
                           {"panic", panic},
                           {"stack", CurrentStack()},
                           {"node_device_id", scope.identity.node_device_id},
                           {"client_device_id", scope.identity.client_device_id},
                           {"session_id", scope.identity.session_id},
                           {"actor_employee_id", scope.identity.actor_employee_id}});
}

// Remembers whether anything was sent, so a failure after the answer began is not answered twice.
// A stream's body is guarded here too: its exception is logged and ends the stream.
class StartTracker final : public ApiResponseWriter {
 public:
  StartTracker(ApiResponseWriter& inner, const ApiRequest& req) : inner_(inner), req_(req) {}
  void SetHeader(std::string_view name, std::string_view value) override { inner_.SetHeader(name, value); }
  void AddHeader(std::string_view name, std::string_view value) override { inner_.AddHeader(name, value); }
  void WriteStatus(int status) override {
    // Set before the call goes inward: if the inner writer throws halfway, the answer still counts
    // as begun.
    started_ = true;
    inner_.WriteStatus(status);
  }
  Status Write(std::string_view body) override {
    started_ = true;
    return inner_.Write(body);
  }
  Status WriteOwned(std::string body) override {
    started_ = true;
    return inner_.WriteOwned(std::move(body));
  }
  void Flush() override { inner_.Flush(); }
  bool CanStream() const override { return inner_.CanStream(); }
  Status StartStream(StreamBody body) override {
    // The scope is built now, while the request exists, and moved into the body's wrapper. The
    // wrapper must not capture this tracker or the request, because both may be gone when the body
    // runs.
    Status started = inner_.StartStream([body = std::move(body), scope = PanicScopeOf(req_)](const Context& ctx,
                                                                                             StreamSink& sink) {
      try {
        body(ctx, sink);
      } catch (const std::exception& e) {
        LogPanic(scope, e.what());
      } catch (...) {
        LogPanic(scope, "unknown exception");
      }
    });
    // A stream that was refused has sent nothing, so an exception after it can still be answered
    // with an error.
    if (started) started_ = true;
    return started;
  }
  bool started() const { return started_; }

 private:
  ApiResponseWriter& inner_;
  const ApiRequest& req_;
  bool started_ = false;
};

// The call stack where the exception was caught, one frame per line. The frames of the throw point
// are gone once the stack has unwound; these show the road of the request through the chain.
std::string CurrentStack() {
  // Deeper stacks are cut at 64 frames.
  std::array<void*, 64> frames{};
  int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  // The returned array and its strings are one malloc block, so a single free releases everything.
  // On failure it is null: the raw addresses are printed instead, and freeing null does nothing.
  char** symbols = backtrace_symbols(frames.data(), count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += symbols != nullptr ? symbols[i] : fmt::format("{}", frames[i]);
    text += '\n';
  }
  std::free(symbols);
  return text;
}

constexpr std::string_view kAllowedOrigins[] = {
    "http://localhost:3000",           "http://localhost:3001",           "http://localhost:3002",
    "http://localhost:5173",           "http://127.0.0.1:3000",           "http://127.0.0.1:3001",
    "http://127.0.0.1:3002",           "http://127.0.0.1:5173",           "http://host.docker.internal:3000",
    "http://host.docker.internal:3001", "http://host.docker.internal:3002", "http://host.docker.internal:5173",
    "https://pos-dev.norva.local",
};

}  // namespace middleware_internal

// ---- Request id ------------------------------------------------------------------------------------

bool AcceptableRequestID(std::string_view id) {
  // Accepts 1 to 128 characters from letters, digits, "-", "_" and ".". Spaces and line breaks are
  // thus kept out of headers and log lines: "req-9" passes, "req 9" does not.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string NewRequestID() {
  // The static is initialised once, even when several threads make their first id together.
  static const std::string prefix = middleware_internal::RequestIDPrefix();
  // fetch_add returns the old value, so the first id ends in 000001. Six digits are a minimum
  // width; number 1000000 is written in full. The "/" in the prefix is refused by
  // AcceptableRequestID, so a client cannot supply an id of this form.
  std::uint64_t n = middleware_internal::g_request_counter.fetch_add(1) + 1;
  return fmt::format("{}-{:06d}", prefix, n);
}

Middleware RequestIDMiddleware() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ApiResponseWriter& w, ApiRequest& req) {
      std::string id = req.Header("X-Request-Id");
      // An unusable or absent id is replaced, and the request is not refused for it.
      if (!AcceptableRequestID(id)) id = NewRequestID();
      req.context = httpx::WithRequestID(req.context, std::move(id));
      next(w, req);
    };
  };
}

Middleware PeerAddressContext() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ApiResponseWriter& w, ApiRequest& req) {
      // Must run outside any layer that reads the peer address from the context; the address is
      // the connection's own.
      req.context = httpx::WithPeerAddress(req.context, req.remote_addr);
      next(w, req);
    };
  };
}

// ---- Request audit log -----------------------------------------------------------------------------

void StatusRecorder::SetHeader(std::string_view name, std::string_view value) {
  // The code is noted only until the status is written, since later headers no longer belong to
  // the answer. Setting replaces an earlier code, whereas AddHeader keeps the first one. The
  // header is passed on in either case.
  if (!status_written_ && SameHeaderName(name, "X-Error-Code")) error_code_ = std::string(value);
  inner_.SetHeader(name, value);
}

void StatusRecorder::AddHeader(std::string_view name, std::string_view value) {
  if (!status_written_ && SameHeaderName(name, "X-Error-Code") && error_code_.empty()) error_code_ = std::string(value);
  inner_.AddHeader(name, value);
}

void StatusRecorder::WriteStatus(int status) {
  // The first status is the one the log reports; later calls are still forwarded but do not change
  // it.
  if (!status_written_) {
    status_ = status;
    status_written_ = true;
  }
  inner_.WriteStatus(status);
}

Status StatusRecorder::Write(std::string_view body) {
  status_written_ = true;  // a body without a status is sent as 200
  return inner_.Write(body);
}

Status StatusRecorder::WriteOwned(std::string body) {
  status_written_ = true;
  return inner_.WriteOwned(std::move(body));
}

// The meeting point of the stream's body and the code that wants to act at its end, which may be
// on different threads. Under the mutex either the callback is stored before the end and run by
// the stream, or the end is seen first and AtStreamEnd runs it, so it runs once.
struct StatusRecorder::StreamEnd {
  std::mutex mu;
  bool ended = false;
  std::function<void()> fn;
};

Status StatusRecorder::StartStream(StreamBody body) {
  auto end = std::make_shared<StreamEnd>();
  // The wrapper shares the end record and does not capture the recorder, which may be destroyed
  // before the body finishes. The body has to return normally for the callback to run;
  // StartTracker ensures this when RecoverJSON sits inside RequestAuditLog.
  Status started = inner_.StartStream([body = std::move(body), end](const Context& ctx, StreamSink& sink) {
    body(ctx, sink);
    std::function<void()> fn;
    {
      std::lock_guard lock(end->mu);
      end->ended = true;
      // The callback is taken out under the lock but called after it is released, so its logging
      // does not hold the mutex.
      fn = std::move(end->fn);
    }
    if (fn) fn();
  });
  // A refused stream leaves the recorder unchanged, so an error answer written afterwards is
  // recorded as usual.
  if (!started) return started;
  if (!status_written_) {
    status_ = 200;
    status_written_ = true;
  }
  stream_end_ = std::move(end);
  return Ok();
}

void StatusRecorder::AtStreamEnd(std::function<void()> fn) {
  // Without a stream the answer is already complete when the chain returns, so the callback runs
  // at once on the caller's thread.
  if (!stream_end_) {
    fn();
    return;
  }
  {
    std::lock_guard lock(stream_end_->mu);
    if (!stream_end_->ended) {
      stream_end_->fn = std::move(fn);
      return;
    }
  }
  fn();
}

std::string RequestErrorCode(int status, std::string_view error_code_header) {
  // A code given by the handler wins. Otherwise statuses 200 to 399 have none, and a 404 becomes
  // "HTTP_404".
  if (!error_code_header.empty()) return std::string(error_code_header);
  if (status >= 200 && status <= 399) return {};
  return fmt::format("HTTP_{}", status);
}

Middleware RequestAuditLog() { return RequestAuditLog(std::make_shared<logging::LineBudget>()); }

Middleware RequestAuditLog(std::shared_ptr<logging::LineBudget> budget) {
  // A null budget gets a default one, so the lambdas below can use it unchecked. It is shared by
  // all handlers this middleware wraps.
  if (!budget) budget = std::make_shared<logging::LineBudget>();
  return [budget = std::move(budget)](HandlerFunc next) -> HandlerFunc {
    return [next, budget](ApiResponseWriter& w, ApiRequest& req) {
      using namespace middleware_internal;
      // A steady clock keeps the duration right when the system time is changed during a request.
      const auto started = std::chrono::steady_clock::now();
      const std::shared_ptr<logging::Logger> logger = logging::Default();
      // One address (an IPv6 peer: its /64) has at most the budget's lines a second in the log; the
      // requests past it are counted, and the count is logged once the second has ended.
      logging::LineBudget::Decision logged = budget->Admit(auth::app::AddressBudgetKey(req.remote_addr));
      // These counts belong to requests held back earlier, possibly from other addresses, so they
      // are logged even if this request itself is over the budget.
      for (const logging::LineBudget::Folded& folded : logged.folded) {
        logger->Log(req.Ctx(), logging::kLevelWarn, "http requests not logged",
                    {{"operation", "http.request"},
                     {"remote_ip", folded.key},
                     {"not_logged_count", folded.count}});
      }
      // Past the budget the request is served exactly as before, only without its log lines and
      // without a recorder.
      if (!logged.write) {
        next(w, req);
        return;
      }
      const std::string request_id = httpx::RequestIDFromContext(req.Ctx());
      const std::string action = Action(req);
      const MaskedIdentity identity = IdentityOf(req);
      logger->Log(req.Ctx(), logging::kLevelDebug, "http request started",
                  {{"request_id", request_id},
                   {"operation", "http.request"},
                   {"action", action},
                   {"node_device_id", identity.node_device_id},
                   {"client_device_id", identity.client_device_id}});

      StatusRecorder recorder(w);
      // An exception that escaped here would skip the completion line, so RecoverJSON has to sit
      // inside this layer and turn it into an answer first.
      next(recorder, req);

      // For a stream this is the status it started with; a failure later in the body does not
      // change the level or result logged.
      const int status = recorder.status();
      logging::Level level = status >= 500 ? logging::kLevelError : status >= 400 ? logging::kLevelWarn : logging::kLevelInfo;
      std::vector<logging::Attr> attrs = {
          {"request_id", request_id},
          {"operation", "http.request"},
          {"action", action},
          {"result", ResultForStatus(status)},
          {"error_code", RequestErrorCode(status, recorder.error_code_header())},
          {"method", req.method},
          {"path", req.path},
          {"status", status},
          {"duration_ms", std::int64_t{0}},  // filled in when the answer is complete
          {"remote_ip", req.remote_addr},
          {"node_device_id", identity.node_device_id},
          {"client_device_id", identity.client_device_id},
          {"session_id", identity.session_id},
          {"actor_employee_id", identity.actor_employee_id},
      };
      std::string raw_query = RedactedRawQuery(req.query);
      if (!raw_query.empty()) attrs.push_back({"raw_query", std::move(raw_query)});
      // A streamed answer is complete only when its body returns, long after the chain did.
      auto complete = [logger, ctx = req.Ctx(), level, started, attrs = std::move(attrs)]() mutable {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        for (logging::Attr& attr : attrs) {
          if (attr.key == "duration_ms") attr.value = static_cast<std::int64_t>(elapsed.count());
        }
        logger->Log(ctx, level, "http request completed", std::move(attrs));
      };
      recorder.AtStreamEnd(std::move(complete));
    };
  };
}

// ---- Exception recovery ----------------------------------------------------------------------------

Middleware RecoverJSON() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ApiResponseWriter& w, ApiRequest& req) {
      using namespace middleware_internal;
      // The tracker lives only for this call and stands between the handler and the real writer,
      // so the catch path can tell whether an answer was begun.
      StartTracker tracker(w, req);
      std::string panic;
      try {
        next(tracker, req);
        return;
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown exception";
      }
      LogPanic(PanicScopeOf(req), panic);
      // After a started answer the exception is only logged, because a second status or an error
      // document would be mixed into the first. The client gets a general message; the exception's
      // text stays in the log.
      if (!tracker.started()) httpx::WriteError(w, Error::New("внутренняя ошибка сервера"), &req);
    };
  };
}

// ---- Local CORS ------------------------------------------------------------------------------------

bool AllowedLocalOrigin(std::string_view origin) {
  for (std::string_view allowed : middleware_internal::kAllowedOrigins) {
    if (origin == allowed) return true;
  }
  return false;
}

Middleware LocalCORS() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ApiResponseWriter& w, ApiRequest& req) {
      const std::string origin = req.Header("Origin");
      // The headers are set before the next handler runs, so error answers carry them too and the
      // browser lets the page read them.
      if (AllowedLocalOrigin(origin)) {
        w.SetHeader("Access-Control-Allow-Origin", origin);
        w.SetHeader("Vary", "Origin");
        w.SetHeader("Access-Control-Allow-Credentials", "false");
        w.SetHeader("Access-Control-Allow-Headers",
                    "Content-Type, X-Node-Device-ID, X-Client-Device-ID, X-Actor-Employee-ID, X-Session-ID");
        w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      }
      // OPTIONS ends here with 204 for any origin and does not reach the routes; an unlisted
      // origin simply gets no permission headers.
      if (req.method == "OPTIONS") {
        w.WriteStatus(204);
        return;
      }
      next(w, req);
    };
  };
}

Middleware DatabaseLease(std::shared_ptr<sqldb::Db> db) {
  return [db = std::move(db)](HandlerFunc next) -> HandlerFunc {
    return [db, next = std::move(next)](ApiResponseWriter& w, ApiRequest& req) {
      // Declared before the restore guard below, so it is destroyed after it: the callback that
      // refers to this scope is removed while the scope still exists.
      sqldb::LeaseScope scope(req.context, db);
      // Operations find the lease through the request's context, so the scope's context replaces
      // it for the inner chain and the outer one is kept for putting back.
      Context outer = std::exchange(req.context, scope.Ctx());
      // Once the operation begins its answer its statements are done: the connection goes back
      // before the answer is encoded, not after.
      std::function<void()> previous = w.OnAnswerBegins([&scope] { scope.End(); });
      // A destructor does the restoring so that it also happens when the handler throws; the outer
      // layers then see the original context and answer callback again.
      struct Restore {
        ApiRequest& req;
        ApiResponseWriter& w;
        Context& outer;
        std::function<void()>& previous;
        ~Restore() {
          req.context = std::move(outer);
          w.OnAnswerBegins(std::move(previous));
        }
      } restore{req, w, outer, previous};
      next(w, req);
    };
  };
}

}  // namespace norva::posapi
