/*
 * Keeps a back-end linked to an adapter process in one of three ways: it starts the adapter as a
 * child and restarts it, listens on TCP for one that dials in, or listens on a named pipe for one
 * started elsewhere. In each way a connection goes through Host::Accept for the handshake, then
 * the session's Run until the link ends, then Shutdown. The ClientRef is the shared state: it
 * holds the session while one is online and null otherwise, and it is emptied before the shutdown
 * exchange begins. The child mode keeps one listener over all its restarts, while the other two
 * share one accept loop and differ in how they get their listener and in their log texts.
 * Cancelling the context is the normal way to stop a supervisor, and Run then returns Ok.
 */
#include "backend/printing/adapterhost/supervisor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "common/platform/base/strings.h"

namespace norva::adapterhost {

namespace supervisor {

// The escaped text begins with \\.\pipe\, the namespace where Windows keeps local named pipes; a
// name outside it could not be opened as a pipe.
constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\norva-pos-edge-adapter-";

logging::LogFields Fields(std::string_view operation, std::string_view action, std::string_view result) {
  logging::LogFields f;
  f.Operation = std::string(operation);
  f.Action = std::string(action);
  f.Result = std::string(result);
  return f;
}

// Reduces text to the characters a-z, 0-9, '-' and '_', so a configured name cannot bring a
// backslash or a space into the pipe path. Other characters are dropped, not replaced: " Till 2 "
// becomes "till2". Text with nothing left, such as "***", becomes "main", so the part is never
// empty.
std::string CleanPipePart(std::string_view text) {
  std::string out;
  for (char c : ToLowerASCII(TrimSpace(text))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out.push_back(c);
  }
  return out.empty() ? std::string("main") : out;
}

std::string KindOrDefault(std::string_view kind) {
  std::string k(TrimSpace(kind));
  return k.empty() ? std::string(kWindowsPrintersKind) : k;
}

// Waits for the delay or the end of the context; true when the context ended.
bool Sleep(const Context& ctx, Duration delay) { return ctx.WaitFor(delay); }

// The name part of a "NAME=value" entry.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The messages of one accept loop (listen or external pipe).
struct LoopTexts {
  // The four texts are filled by position and share one type, so two swapped initializers would
  // still compile; keep the order operation, accept_failed, online, ended.
  std::string_view operation;
  std::string_view accept_failed;
  std::string_view online;
  std::string_view ended;
};
constexpr LoopTexts kListenTexts{"adapterhost.listen", "adapter listen accept failed", "standalone adapter online",
                                 "standalone adapter session ended"};
constexpr LoopTexts kExternalPipeTexts{"adapterhost.external_pipe", "external pipe adapter accept failed",
                                       "external pipe adapter online", "external pipe adapter session ended"};

// What the accept loop needs from either mode's configuration, copied by value so that the loop
// does not refer back to the supervisor's own config.
struct LoopSettings {
  std::string kind;
  std::string token;
  Config host_config;
  Duration retry_delay;
  std::shared_ptr<logging::Logger> logger;
};

// Serves one connection to its end: handshake, online, heartbeat, then slot emptied, shutdown
// exchange and the connection closed.
void ServeConn(const Context& ctx, const LoopSettings& s, const LoopTexts& texts, ClientRef& client,
               std::shared_ptr<linkio::Conn> conn) {
  // Works on a copy, because the token is written into it: s.token replaces whatever
  // ExpectedHelloToken the configured host settings carried.
  Config host_config = s.host_config;
  host_config.ExpectedHelloToken = s.token;
  Host host(s.kind, host_config);
  auto session = host.Accept(ctx, conn);
  // A failed handshake ends only this connection. The slot was not touched yet, and the caller
  // goes straight back to accepting, without the retry delay.
  if (!session) {
    conn->Close();
    return;
  }
  client.SetSession(*session);
  const HelloPayload hello = (*session)->Hello();
  logging::Log(ctx, s.logger.get(), logging::kLevelInfo, texts.online,
               {{"adapter_kind", s.kind}, {"adapter_instance_id", hello.InstanceID},
                {"adapter_version", hello.AdapterVersion}},
               Fields(texts.operation, "session", "online"));
  Status run = (*session)->Run(ctx);
  // Emptied before the shutdown exchange, so that nobody picks up a session from the slot while it
  // is being closed down.
  client.SetSession(nullptr);
  {
    // The shutdown gets a fresh context with its own time limit. ctx may be the very reason Run
    // returned, and a context already cancelled would leave no time for the exchange.
    auto [shutdown_ctx, cancel] = Context::Background().WithTimeout(host.config().ShutdownTimeout);
    (void)(*session)->Shutdown(shutdown_ctx);
    cancel();
  }
  logging::Log(ctx, s.logger.get(), logging::kLevelWarn, texts.ended,
               {{"adapter_kind", s.kind}, {"error", run ? std::string() : run.error().message()}},
               Fields(texts.operation, "session", "offline"));
  conn->Close();
}

// The accept loop of the listen and external-pipe modes; the listener is closed on every way out.
Status AcceptLoop(const Context& ctx, const LoopSettings& s, const LoopTexts& texts, ClientRef& client,
                  std::shared_ptr<linkio::Listener> listener) {
  // Accept takes no context, so cancellation reaches a waiting Accept by closing the listener
  // under it. CloseOnExit closes it again on the way out, so Close has to tolerate a second call.
  auto closer = ctx.OnCancel([listener] { listener->Close(); });
  struct CloseOnExit {
    std::shared_ptr<linkio::Listener> l;
    ~CloseOnExit() { l->Close(); }
  } close_on_exit{listener};
  for (;;) {
    auto conn = listener->Accept();
    // Tested before the accept result: an error caused by closing the listener on cancellation is
    // a normal stop, and must not be logged as a failed accept.
    if (ctx.Done()) return Ok();
    if (!conn) {
      logging::Log(ctx, s.logger.get(), logging::kLevelWarn, texts.accept_failed,
                   {{"adapter_kind", s.kind}, {"error", conn.error().message()}},
                   Fields(texts.operation, "accept", "failed"));
      // Without this pause an accept that keeps failing at once would spin and flood the log. The
      // same listener is used again afterwards; it is not reopened.
      if (Sleep(ctx, s.retry_delay)) return Ok();
      continue;
    }
    // Runs on this thread until the connection ends, so one adapter is served at a time and the
    // next Accept starts only after the slot has been emptied.
    ServeConn(ctx, s, texts, client, std::shared_ptr<linkio::Conn>(std::move(*conn)));
    if (ctx.Done()) return Ok();
  }
}

// The exit of one attempt's child, handed from the task that waits for it.
struct ExitQueue {
  // Guards result, which stays empty until the child's exit is known. Despite the type's name it
  // holds a single value, since one attempt has one child.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
};

}  // namespace supervisor

// Builds the full pipe path from the prefix and both cleaned parts: kind "Printers" and instance
// "Till 2" give a name ending in "adapter-printers-till2". The same inputs always give the same
// name.
std::string PipeName(std::string_view kind, std::string_view instance) {
  return std::string(supervisor::kPipeNamePrefix) + supervisor::CleanPipePart(kind) + "-" +
         supervisor::CleanPipePart(instance);
}

// Writes the time's tick count in base 36 with lower-case digits. A time before the epoch is
// clamped to 0, which keeps the cast to unsigned from turning it into a huge number.
std::string TokenFromUnixNano(Time t) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, t.time_since_epoch().count()));
  // The loop below writes no digit for zero, so the result would be empty without this case.
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    // Digits come out lowest first, hence the reverse at the end. For 71 the loop pushes 'z' (71 %
    // 36 = 35) and then '1', and the reversed result is "1z".
    out.push_back(kDigits[n % 36]);
    n /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Fills only what is particular to this adapter. Logger, Launcher and BaseEnvironment stay unset
// here and get their defaults in the Supervisor constructor.
SupervisorConfig DefaultWindowsPrintersSupervisorConfig(std::string command_path, std::string core_version) {
  SupervisorConfig cfg;
  cfg.Kind = kWindowsPrintersKind;
  cfg.Instance = "main";
  cfg.CommandPath = std::move(command_path);
  cfg.CoreVersion = std::move(core_version);
  cfg.Token = TokenFromUnixNano(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  cfg.ListenerFactory = WindowsNamedPipeListenerFactory;
  cfg.RestartMinBackoff = std::chrono::seconds(1);
  cfg.RestartMaxBackoff = std::chrono::seconds(30);
  return cfg;
}

// Merges the inherited environment, the configured extras and the link's own entries, in that
// order. Later entries win, so neither of the first two can override the pipe name, instance,
// token or version the child is given.
std::vector<std::string> childEnvironment(const std::vector<std::string>& base, const SupervisorConfig& cfg,
                                          const Endpoint& endpoint) {
  std::vector<std::string> entries;
  for (const std::string& e : base) {
    const std::string_view name = supervisor::EnvName(e);
    // Inherited entries named in kLinkSecretKeys are left out, so the child does not receive them
    // from the back-end's own environment. The filter covers base only; entries from cfg.Env are
    // added as configured.
    if (std::find(std::begin(kLinkSecretKeys), std::end(kLinkSecretKeys), name) != std::end(kLinkSecretKeys)) continue;
    entries.push_back(e);
  }
  for (const std::string& e : cfg.Env) entries.push_back(e);
  entries.push_back(endpoint.EnvName + "=" + endpoint.Value);
  entries.push_back("WINDOWS_PRINTERS_INSTANCE_ID=" + cfg.Instance);
  entries.push_back("WINDOWS_PRINTERS_ONE_SHOT_TOKEN=" + cfg.Token);
  entries.push_back("WINDOWS_PRINTERS_CORE_VERSION=" + cfg.CoreVersion);
  // A later entry replaces an earlier one of the same name, in the earlier one's place.
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    const std::string_view name = supervisor::EnvName(e);
    // Names are compared exactly, including case. With PATH=a in base and PATH=b in cfg.Env, the
    // result holds one PATH=b, at the position where PATH=a stood.
    auto it = std::find_if(out.begin(), out.end(), [&](const std::string& o) { return supervisor::EnvName(o) == name; });
    if (it != out.end()) {
      *it = e;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// Returns the listener together with the variable that tells the child where to connect; both use
// the same name, so the two cannot drift apart.
Result<std::pair<std::unique_ptr<linkio::Listener>, Endpoint>> WindowsNamedPipeListenerFactory(
    const Context&, const SupervisorConfig& cfg) {
  const std::string name = PipeName(cfg.Kind, cfg.Instance);
  NORVA_TRY(std::unique_ptr<linkio::Listener> listener, linkio::ListenPipe(name));
  return std::pair<std::unique_ptr<linkio::Listener>, Endpoint>(std::move(listener),
                                                                Endpoint{"WINDOWS_PRINTERS_PIPE_NAME", name});
}

Result<std::unique_ptr<linkio::Listener>> WindowsExternalPipeListenerFactory(const Context&,
                                                                             const ExternalPipeConfig& cfg) {
  // The configured name is used as it stands, without PipeName's prefix or cleaning, because the
  // adapter on the other end was set up separately with the full name.
  return linkio::ListenPipe(cfg.PipeName);
}

bool isLoopbackListenAddr(std::string_view addr) {
  // Cuts at the last colon, so an IPv6 host keeps its own: "[::1]:9000" gives "[::1]", and with
  // the brackets removed "::1". For ":9000" the host is empty, which is not loopback, since such
  // an address listens on every interface.
  const auto colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// ---- spawn mode ----------------------------------------------------------------------------------

Supervisor::Supervisor(std::shared_ptr<ClientRef> client, SupervisorConfig cfg)
    : client_(client ? std::move(client) : NewClientRef()), cfg_(std::move(cfg)) {
  // Turns unset or non-positive settings into usable ones, so Run need not check them again. The
  // command path and listener factory have no default and are checked in Run instead.
  cfg_.Kind = supervisor::KindOrDefault(cfg_.Kind);
  if (TrimSpace(cfg_.Instance).empty()) cfg_.Instance = "main";
  if (cfg_.RestartMinBackoff <= Duration::zero()) cfg_.RestartMinBackoff = std::chrono::seconds(1);
  if (cfg_.RestartMaxBackoff <= Duration::zero()) cfg_.RestartMaxBackoff = std::chrono::seconds(30);
  if (!cfg_.Logger) cfg_.Logger = logging::Default();
  if (!cfg_.Launcher) cfg_.Launcher = linkio::SystemLauncher();
  if (!cfg_.BaseEnvironment) cfg_.BaseEnvironment = linkio::CurrentEnvironment;
  // Must come after the Logger default above, or the host settings would be handed a null logger.
  if (!cfg_.HostConfig.Logger) cfg_.HostConfig.Logger = cfg_.Logger;
}

std::shared_ptr<Supervisor> NewSupervisor(std::shared_ptr<ClientRef> client, SupervisorConfig cfg) {
  return std::make_shared<Supervisor>(std::move(client), std::move(cfg));
}

// The child's output in the back-end's log, each line one record marked as the adapter's. At most
// kOutputBurst lines are written per kOutputWindow; the lines over that are counted, and the count
// goes with the next line written. The last line that carried an error level is kept as the likely
// cause of an exit.
struct Supervisor::Output {
  // For example, 45 lines within three seconds give 40 records and a count of 5; the first line
  // after the ten seconds are over is written with dropped_lines set to 5.
  static constexpr int kOutputBurst = 40;
  static constexpr std::chrono::seconds kOutputWindow{10};

  std::string kind;
  std::shared_ptr<logging::Logger> logger;
  // Guards the window, the counters and last_error, which the child's output callback and the end
  // of an attempt both use.
  std::mutex mu;
  std::chrono::steady_clock::time_point window_start{};
  int in_window = 0;
  std::int64_t dropped = 0;
  std::string last_error;

  void Line(std::string_view line) {
    // The level is found by text: the word has to stand between spaces or open the line, so
    // "ERRORS" does not count. A line with both words is logged as an error.
    const bool error = line.find(" ERROR ") != std::string_view::npos || line.starts_with("ERROR ");
    const bool warn = line.find(" WARN ") != std::string_view::npos || line.starts_with("WARN ");
    std::int64_t dropped_before = 0;
    {
      std::lock_guard lock(mu);
      // Stored before the rate limit is applied, so an error line that is dropped from the log can
      // still be named as the cause of an exit.
      if (error) last_error = std::string(line);
      const auto now = std::chrono::steady_clock::now();
      if (now - window_start >= kOutputWindow) {
        window_start = now;
        in_window = 0;
      }
      if (in_window >= kOutputBurst) {
        ++dropped;
        return;
      }
      ++in_window;
      // Takes the count and resets it in one step under the lock, so each dropped line is reported
      // once. The logging itself happens after the lock is released.
      dropped_before = std::exchange(dropped, 0);
    }
    std::vector<logging::Attr> attrs{{"adapter_kind", kind}, {"line", std::string(line)}};
    if (dropped_before > 0) attrs.push_back({"dropped_lines", dropped_before});
    logging::Log(Context::Background(), logger.get(),
                 error ? logging::kLevelError : (warn ? logging::kLevelWarn : logging::kLevelInfo),
                 "Norva.Edge.Adapter.Windows output", std::move(attrs),
                 supervisor::Fields("adapterhost.supervisor", "adapter.output", "logged"));
  }

  // Hands the line over and clears it. One Output serves all attempts, and an error left in place
  // would be blamed for a later child's exit.
  std::string TakeLastError() {
    std::lock_guard lock(mu);
    return std::exchange(last_error, std::string());
  }
};

namespace supervisor {
// The wait before a restart: the delay and up to half of it again, drawn at random, so back-ends
// restarted together do not restart their adapters in step.
Duration Jittered(Duration delay) {
  // One generator per thread, seeded once, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto spread = delay.count() / 2;
  // A delay below two ticks has no half to add and is returned unchanged. Otherwise 4 s becomes
  // something from 4 s to 6 s.
  if (spread <= 0) return delay;
  std::uniform_int_distribution<Duration::rep> extra(0, spread);
  return delay + Duration(extra(rng));
}
}  // namespace supervisor

// Repeats attempts until the context ends. It fails only when the command path or the listener
// factory is missing; a failed attempt is logged and leads to the next one.
Status Supervisor::Run(const Context& ctx) {
  if (TrimSpace(cfg_.CommandPath).empty()) return Fail(Error::New("adapterhost: command path is required"));
  if (!cfg_.ListenerFactory) return Fail(Error::New("adapterhost: listener factory is required"));
  auto output = std::make_shared<Output>();
  output->kind = cfg_.Kind;
  output->logger = cfg_.Logger;
  Duration delay = cfg_.RestartMinBackoff;
  while (!ctx.Done()) {
    Status attempt = runAttempt(ctx, output);
    // Clears the slot whatever way the attempt ended, so no session of a dead child stays
    // reachable during the wait.
    client_->SetSession(nullptr);
    // An attempt cut short by cancellation is a requested stop: it is neither reported as
    // unhealthy nor followed by a restart.
    if (ctx.Done()) break;
    if (cfg_.OnHealth) cfg_.OnHealth(false);
    const Duration wait = supervisor::Jittered(delay);
    logging::Log(ctx, cfg_.Logger.get(), logging::kLevelWarn, "adapter supervisor restarting",
                 {{"adapter_kind", cfg_.Kind},
                  {"backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
                  {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()},
                  {"error", attempt ? std::string() : attempt.error().message()}},
                 supervisor::Fields("adapterhost.supervisor", "restart", "scheduled"));
    if (supervisor::Sleep(ctx, wait)) break;
    // With the defaults the delay goes 1, 2, 4, 8, 16, 30, 30 s. The cap applies before the random
    // part is added, so a wait can reach 45 s.
    delay = std::min(delay * 2, cfg_.RestartMaxBackoff);
  }
  client_->SetSession(nullptr);
  // The listener outlives single attempts and is closed only here, once no further child will be
  // started.
  if (listener_) listener_->Close();
  listener_.reset();
  return Ok();
}

// Runs one child from start to end. It never returns success: even an orderly end of the session
// comes back as an error, which gives Run a reason to log.
Status Supervisor::runAttempt(const Context& parent, std::shared_ptr<Output> output) {
  auto [ctx, cancel_attempt] = parent.WithCancel();
  // Covers the returns before EndAttempt exists. Later both guards call the same function, so
  // cancelling twice has to be harmless.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_attempt};

  // Created on the first attempt and kept, before the child is started, so the pipe already exists
  // when the child connects. If creation fails the member stays empty and the next attempt tries
  // again.
  if (!listener_) {
    auto made = cfg_.ListenerFactory(ctx, cfg_);
    if (!made) return Fail(made.error());
    listener_ = std::shared_ptr<linkio::Listener>(std::move(made->first));
    endpoint_ = made->second;
  }
  std::shared_ptr<linkio::Listener> listener = listener_;

  // The callback holds its own reference to output, so lines can still be delivered safely in
  // terms of lifetime if the process object outlives this call.
  linkio::ProcessSpec spec{cfg_.CommandPath, cfg_.Args, childEnvironment(cfg_.BaseEnvironment(), cfg_, endpoint_),
                           [output](std::string_view line) { output->Line(line); }};
  auto started = cfg_.Launcher->Start(spec);
  if (!started) return Fail(Wrap(fmt::format("adapterhost: start {}", cfg_.CommandPath), started.error()));
  std::shared_ptr<linkio::Process> child(std::move(*started));

  // One task waits for the child's exit; an accept still waiting for a child that died, or for an
  // attempt that ended, gives up at once (the listener itself stays bound for the next child).
  auto exits = std::make_shared<supervisor::ExitQueue>();
  auto exited = std::make_shared<std::atomic<bool>>(false);
  // Wait blocks until the child is gone, so it gets its own thread. The result is stored before
  // the flag is raised, so whoever sees the flag and then takes the lock finds the result there.
  std::thread waiter([child, exits, exited] {
    Status result = child->Wait();
    std::lock_guard lock(exits->mu);
    exits->result = std::move(result);
    exited->store(true);
    exits->cv.notify_all();
  });
  // On every way out: the attempt ended, the child killed, the waiter joined, and how the child
  // ended written down.
  struct EndAttempt {
    // waiter and cfg are references, valid because this guard is declared after the thread and is
    // therefore destroyed before it.
    CancelFunc cancel;
    std::shared_ptr<linkio::Process> child;
    std::thread& waiter;
    std::shared_ptr<supervisor::ExitQueue> exits;
    std::shared_ptr<Output> output;
    const SupervisorConfig& cfg;
    bool killed = false;  // the attempt killed the child itself once its session was over
    ~EndAttempt() {
      cancel();
      // Whether the child ended on its own, before this attempt killed it.
      bool ended_alone = false;
      {
        // Has to be read before Kill below, since a killed child produces a result too and would
        // look as if it had ended by itself.
        std::lock_guard lock(exits->mu);
        ended_alone = exits->result.has_value() && !killed;
      }
      // The kill must come before the join: the waiter returns only once the child has ended, so
      // joining first would hang on a running child. A thread destroyed without being joined would
      // terminate the program.
      child->Kill();
      waiter.join();
      std::lock_guard lock(exits->mu);
      const std::string cause = output->TakeLastError();
      // Only an exit that came by itself and with an error is logged; a clean exit, or one this
      // attempt forced, is not.
      if (ended_alone && exits->result && !*exits->result) {
        std::vector<logging::Attr> attrs{{"adapter_kind", cfg.Kind}, {"exit", exits->result->error().message()}};
        if (!cause.empty()) attrs.push_back({"cause", cause});
        logging::Log(Context::Background(), cfg.Logger.get(), logging::kLevelWarn, "adapter process exited", std::move(attrs),
                     supervisor::Fields("adapterhost.supervisor", "process.exit", "failed"));
      }
    }
  } end_attempt{cancel_attempt, child, waiter, exits, output, cfg_};

  // Only the child's own connection is served: anything else that reaches the pipe (another
  // back-end's live check, a stray client of this user) is closed and the accept goes on.
  std::shared_ptr<linkio::Conn> link;
  for (;;) {
    auto conn = listener->AcceptUntil([&] { return exited->load() || ctx.Done(); });
    if (!conn) return Fail(Wrap("adapterhost: accept adapter connection", conn.error()));
    const int peer = (*conn)->PeerPid();
    // The process ids are compared only when both are known, that is, above zero. With child 4120
    // and peer 5300 the connection is closed and the wait continues.
    if (child->Pid() > 0 && peer > 0 && peer != child->Pid()) {
      (*conn)->Close();
      continue;
    }
    link = std::shared_ptr<linkio::Conn>(std::move(*conn));
    break;
  }

  Host host(cfg_.Kind, cfg_.HostConfig);
  auto session = host.Accept(ctx, link);
  if (!session) {
    link->Close();
    return Fail(session.error());
  }
  client_->SetSession(*session);
  // Healthy is reported only after the handshake, not when the process has merely started.
  if (cfg_.OnHealth) cfg_.OnHealth(true);
  logging::Log(ctx, cfg_.Logger.get(), logging::kLevelInfo, "adapter supervisor online",
               {{"adapter_kind", cfg_.Kind}, {"adapter_instance_id", (*session)->Hello().InstanceID}},
               supervisor::Fields("adapterhost.supervisor", "session", "online"));
  Status run = (*session)->Run(ctx);
  client_->SetSession(nullptr);
  {
    auto [shutdown_ctx, cancel] = Context::Background().WithTimeout(host.config().ShutdownTimeout);
    (void)(*session)->Shutdown(shutdown_ctx);
    cancel();
  }
  // Whether the child had already ended before it is killed here: then its own exit is the cause.
  std::optional<Status> ended;
  {
    std::lock_guard lock(exits->mu);
    ended = exits->result;
    // Without this mark, a child that was alive here and is killed below would have a result by
    // the time the guard runs, and its forced end would be logged as a failure of its own.
    end_attempt.killed = !ended.has_value();
  }
  child->Kill();
  link->Close();
  // The most specific reason wins: the session's own error, then the child's failed exit, then the
  // plain text for a session that ended without either.
  if (!run) return run;
  if (ended && !*ended) return Fail(Wrap("adapterhost: adapter process exited", ended->error()));
  return Fail(Error::New("adapterhost: session ended"));
}

// ---- listen mode ---------------------------------------------------------------------------------

ListenSupervisor::ListenSupervisor(std::shared_ptr<ClientRef> client, ListenConfig cfg)
    : client_(client ? std::move(client) : NewClientRef()), cfg_(std::move(cfg)) {
  cfg_.Kind = supervisor::KindOrDefault(cfg_.Kind);
  if (cfg_.AcceptRetryDelay <= Duration::zero()) cfg_.AcceptRetryDelay = std::chrono::seconds(1);
  if (cfg_.ListenMinBackoff <= Duration::zero()) cfg_.ListenMinBackoff = std::chrono::seconds(1);
  if (cfg_.ListenMaxBackoff <= Duration::zero()) cfg_.ListenMaxBackoff = std::chrono::seconds(30);
  // Held as a plain pointer and used when Run listens, so a lookup supplied by the caller must
  // live at least that long.
  if (!cfg_.Lookup) cfg_.Lookup = &netresolve::DefaultHostLookup();
  // The wait can be replaced by the caller; like Sleep, it returns true when the context has
  // ended, which makes Run stop.
  if (!cfg_.Wait) cfg_.Wait = supervisor::Sleep;
  if (!cfg_.Logger) cfg_.Logger = logging::Default();
  if (!cfg_.HostConfig.Logger) cfg_.HostConfig.Logger = cfg_.Logger;
}

std::shared_ptr<ListenSupervisor> NewListenSupervisor(std::shared_ptr<ClientRef> client, ListenConfig cfg) {
  return std::make_shared<ListenSupervisor>(std::move(client), std::move(cfg));
}

// Checks the settings, then tries to bind until it succeeds or the context ends. A missing address
// or token, or an address of the wrong form, fails at once, since waiting could not mend it.
Status ListenSupervisor::Run(const Context& ctx) {
  const std::string addr(TrimSpace(cfg_.Addr));
  if (addr.empty()) return Fail(Error::New("adapterhost: listen address is required"));
  if (TrimSpace(cfg_.Token).empty()) return Fail(Error::New("adapterhost: listen token is required"));
  // An address that is no host:port never becomes one: that stops the supervisor at once.
  NORVA_TRY_VOID(netresolve::SplitHostPort(addr));
  // A name that its name server does not answer yet, or an address not (yet) this machine's, is
  // tried again with the back-off of an adapter that dials by itself, until the context ends: the
  // link comes back once the name answers, without a restart.
  Duration delay = cfg_.ListenMinBackoff;
  for (;;) {
    auto listener = linkio::ListenTCP(addr, *cfg_.Lookup);
    if (listener) {
      // Here healthy means that the address is bound; an adapter need not have connected yet.
      if (cfg_.OnHealth) cfg_.OnHealth(true);
      return RunWithListener(ctx, std::shared_ptr<linkio::Listener>(std::move(*listener)));
    }
    if (ctx.Done()) return Ok();
    if (cfg_.OnHealth) cfg_.OnHealth(false);
    logging::Log(ctx, cfg_.Logger.get(), logging::kLevelWarn, "adapter listen failed",
                 {{"adapter_kind", cfg_.Kind},
                  {"listen_addr", cfg_.Addr},
                  {"backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
                  {"error", listener.error().message()}},
                 supervisor::Fields("adapterhost.listen", "listen", "retry_scheduled"));
    if (cfg_.Wait(ctx, delay)) return Ok();
    // Doubles up to the limit, with no random part: 1, 2, 4, 8, 16, then 30 s by default.
    delay = std::min(delay * 2, cfg_.ListenMaxBackoff);
  }
}

// Serves adapters on a listener that is already bound and takes it over: the accept loop closes it
// on return.
Status ListenSupervisor::RunWithListener(const Context& ctx, std::shared_ptr<linkio::Listener> listener) {
  if (!listener) return Fail(Error::New("adapterhost: listen listener is required"));
  logging::Log(ctx, cfg_.Logger.get(), logging::kLevelInfo, "adapter listen supervisor started",
               {{"adapter_kind", cfg_.Kind}, {"listen_addr", cfg_.Addr}, {"token_required", true}},
               supervisor::Fields("adapterhost.listen", "listen", "success"));
  // The token travels in clear text over TCP; off the loopback anyone on the path can read it.
  if (!isLoopbackListenAddr(TrimSpace(cfg_.Addr))) {
    logging::Log(ctx, cfg_.Logger.get(), logging::kLevelWarn, "adapter listen address is not loopback",
                 {{"adapter_kind", cfg_.Kind}, {"listen_addr", cfg_.Addr}},
                 supervisor::Fields("adapterhost.listen", "listen", "insecure"));
  }
  supervisor::LoopSettings s{cfg_.Kind, std::string(TrimSpace(cfg_.Token)), cfg_.HostConfig, cfg_.AcceptRetryDelay,
                             cfg_.Logger};
  Status out = supervisor::AcceptLoop(ctx, s, supervisor::kListenTexts, *client_, std::move(listener));
  // A last clearing of the slot, so that it is empty when the supervisor returns, whichever way
  // the loop ended.
  client_->SetSession(nullptr);
  return out;
}

// ---- external-pipe mode --------------------------------------------------------------------------

ExternalPipeSupervisor::ExternalPipeSupervisor(std::shared_ptr<ClientRef> client, ExternalPipeConfig cfg)
    : client_(client ? std::move(client) : NewClientRef()), cfg_(std::move(cfg)) {
  cfg_.Kind = supervisor::KindOrDefault(cfg_.Kind);
  if (cfg_.AcceptRetryDelay <= Duration::zero()) cfg_.AcceptRetryDelay = std::chrono::seconds(1);
  if (!cfg_.Logger) cfg_.Logger = logging::Default();
  if (!cfg_.HostConfig.Logger) cfg_.HostConfig.Logger = cfg_.Logger;
  if (!cfg_.ListenerFactory) cfg_.ListenerFactory = WindowsExternalPipeListenerFactory;
}

std::shared_ptr<ExternalPipeSupervisor> NewExternalPipeSupervisor(std::shared_ptr<ClientRef> client,
                                                                  ExternalPipeConfig cfg) {
  return std::make_shared<ExternalPipeSupervisor>(std::move(client), std::move(cfg));
}

// Opens the pipe once. Unlike the TCP mode, a failure to listen is returned to the caller at once
// instead of being tried again; only accepts are retried later.
Status ExternalPipeSupervisor::Run(const Context& ctx) {
  NORVA_TRY_VOID(ValidateExternalPipeConfig(cfg_));
  auto listener = cfg_.ListenerFactory(ctx, cfg_);
  if (!listener) return Fail(Wrap("adapterhost: listen external pipe", listener.error()));
  return RunWithListener(ctx, std::shared_ptr<linkio::Listener>(std::move(*listener)));
}

Status ExternalPipeSupervisor::RunWithListener(const Context& ctx, std::shared_ptr<linkio::Listener> listener) {
  if (!listener) return Fail(Error::New("adapterhost: external pipe listener is required"));
  logging::Log(ctx, cfg_.Logger.get(), logging::kLevelInfo, "external pipe adapter supervisor started",
               {{"adapter_kind", cfg_.Kind}, {"token_required", true}},
               supervisor::Fields("adapterhost.external_pipe", "listen", "success"));
  // The token is trimmed here, so blanks around the configured value do not become part of what
  // the adapter's hello is checked against.
  supervisor::LoopSettings s{cfg_.Kind, std::string(TrimSpace(cfg_.Token)), cfg_.HostConfig, cfg_.AcceptRetryDelay,
                             cfg_.Logger};
  Status out = supervisor::AcceptLoop(ctx, s, supervisor::kExternalPipeTexts, *client_, std::move(listener));
  client_->SetSession(nullptr);
  return out;
}

}  // namespace norva::adapterhost
