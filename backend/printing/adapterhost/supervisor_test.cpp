/*
 * Drives the three supervisors with a fake launcher, a fake adapter and a fake resolver, and
 * judges them by their log records, their health calls and the status the shared ClientRef shows.
 * In the spawn tests the launcher's OnStart plays the child: it ends at once, writes output first,
 * or dials the pipe named in its environment. The listen and external pipe tests dial the
 * supervisor's own listener. Where a supervisor needs its own thread, the test polls until an
 * effect shows, cancels the context and joins; only then does it read the returned Status, which
 * no lock guards.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/linkio/testing/fake_process_fixture.h"
#include "backend/printing/adapterhost/supervisor.h"
#include "backend/printing/adapterhost/testing/fake_adapter_fixture.h"
#include "common/platform/netresolve/testing/fake_resolver.h"
#include "testing/joined_thread.h"
#include "testing/log_capture.h"

namespace norva::adapterhost::supervisor_test {

using namespace std::chrono_literals;
using linkio::testing::FakeLauncher;
using linkio::testing::FakeProcess;
using testing::FakeAdapter;
using testing::FakeAdapterScript;

// The process id keeps two test processes on one machine off each other's pipe. Within one process
// the caller's word has to differ: "exits" in process 4321 gives "exits-4321".
std::string UniqueInstance(std::string_view what) { return fmt::format("{}-{}", what, ::getpid()); }

// Waits until the predicate holds; false after the bound (one a loaded machine meets).
template <class F>
bool Eventually(F f, std::chrono::milliseconds bound = 60s) {
  // A steady clock, so that setting the system time neither shortens nor stretches the bound.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline, because the predicate may have come true during the last
  // sleep. It also means that a bound of zero still evaluates it once.
  return f();
}

// Frequent pings, so that a lost connection is found at once; the hello and pong time-outs are the
// product's defaults, which a fake adapter answering on a loaded machine still meets, so that no
// session of these tests goes offline because the machine was slow.
Config FastHost() {
  Config cfg;
  cfg.HelloTimeout = 10s;
  cfg.HeartbeatInterval = 20ms;
  cfg.PongTimeout = 3s;
  cfg.ShutdownTimeout = 100ms;
  return cfg;
}

TEST(AdapterSupervisorNames, PipeNamesAndTokens) {
  struct Case {
    std::string kind, instance, pipe;
  } cases[] = {
      {"windows-printers", "main", "\\\\.\\pipe\\norva-pos-edge-adapter-windows-printers-main"},
      {"  Windows Printers!", "", "\\\\.\\pipe\\norva-pos-edge-adapter-windowsprinters-main"},
      {"", "Front_Desk 2", "\\\\.\\pipe\\norva-pos-edge-adapter-main-front_desk2"},
      {"???", "кухня", "\\\\.\\pipe\\norva-pos-edge-adapter-main-main"},
  };
  for (const Case& c : cases) EXPECT_EQ(PipeName(c.kind, c.instance), c.pipe) << c.kind << "/" << c.instance;

  // 35 is the last single digit in base 36 and 36 the first number with two, so the pair pins both
  // the alphabet's end and the carry.
  EXPECT_EQ(TokenFromUnixNano(Time(Duration(35))), "z");
  EXPECT_EQ(TokenFromUnixNano(Time(Duration(36))), "10");
  // About 1.77e18 ns lies between 36^11 (about 1.3e17) and 36^12 (about 4.7e18), hence twelve
  // digits. The default configuration's token is expected to have the same length.
  EXPECT_EQ(TokenFromUnixNano(Time(Duration(1765843200LL * 1000000000LL))).size(), 12u);

  const SupervisorConfig d = DefaultWindowsPrintersSupervisorConfig("/opt/adapter", "1.2.3");
  EXPECT_EQ(d.Kind, "windows-printers");
  EXPECT_EQ(d.Instance, "main");
  EXPECT_EQ(d.RestartMinBackoff, 1s);
  EXPECT_EQ(d.RestartMaxBackoff, 30s);
  EXPECT_EQ(d.Token.size(), 12u);
  EXPECT_TRUE(static_cast<bool>(d.ListenerFactory));
}

// Covers the merge order of childEnvironment with a base that holds both secrets, an entry that
// Env replaces, and an Env entry that the supervisor's own value replaces in turn.
TEST(AdapterSupervisorSpawn, TheChildsEnvironmentLeavesOutTheLinkSecrets) {
  SupervisorConfig cfg;
  cfg.Instance = "main";
  cfg.Token = "tok";
  cfg.CoreVersion = "9.9";
  cfg.Env = {"EXTRA=1", "WINDOWS_PRINTERS_INSTANCE_ID=overridden-later"};
  // POS_ADAPTER_LISTEN_ADDR shares its prefix with a secret and has to survive: entries are
  // dropped by their exact name, not by how they begin.
  const std::vector<std::string> base = {"PATH=/bin", "POS_ADAPTER_LISTEN_TOKEN=listen-secret",
                                         "POS_ADAPTER_PIPE_TOKEN=pipe-secret", "EXTRA=0", "POS_ADAPTER_LISTEN_ADDR=x"};
  const auto env = childEnvironment(base, cfg, Endpoint{"WINDOWS_PRINTERS_PIPE_NAME", "\\\\.\\pipe\\p"});
  // A replaced entry keeps the place of the one it replaces. EXTRA=1 stands second, where EXTRA=0
  // was once the secrets are gone, and the instance entry comes before the pipe name because Env
  // had already brought that name in. Names that are new are appended in the order endpoint,
  // instance, token, version.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "EXTRA=1", "POS_ADAPTER_LISTEN_ADDR=x",
                                           "WINDOWS_PRINTERS_INSTANCE_ID=main", "WINDOWS_PRINTERS_PIPE_NAME=\\\\.\\pipe\\p",
                                           "WINDOWS_PRINTERS_ONE_SHOT_TOKEN=tok", "WINDOWS_PRINTERS_CORE_VERSION=9.9"}));
}

// The background context does not end by itself, so Run can return here only by refusing the
// configuration. Each case leaves out one thing; the blank path comes with a listener factory so
// that the path alone is at fault.
TEST(AdapterSupervisorSpawn, ConfigurationItCannotStartWith) {
  SupervisorConfig blank;
  blank.CommandPath = "  ";
  blank.ListenerFactory = WindowsNamedPipeListenerFactory;
  Status s = Supervisor(nullptr, blank).Run(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "adapterhost: command path is required");
  // A hand-built configuration has an empty ListenerFactory, and Run reports that instead of
  // choosing one. DefaultWindowsPrintersSupervisorConfig is what fills it in.
  SupervisorConfig no_factory;
  no_factory.CommandPath = "/bin/true";
  s = Supervisor(nullptr, no_factory).Run(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "adapterhost: listener factory is required");
}

TEST(AdapterSupervisorSpawn, AChildThatExitsBeforeConnectingEndsTheAcceptAndTheBackOffDoubles) {
  testkit::LogCapture logs;
  auto launcher = std::make_shared<FakeLauncher>();
  // The child is over before anything dials the pipe. The accept has no connection to wait for, so
  // the attempt can fail only if the end of the process also ends the accept.
  launcher->OnStart = [](const linkio::ProcessSpec&, std::shared_ptr<FakeProcess> p) {
    p->End(Fail(Error::New("exit status 1")));
  };
  SupervisorConfig cfg = DefaultWindowsPrintersSupervisorConfig("/opt/adapter", "1.0");
  cfg.Instance = UniqueInstance("exits");
  cfg.RestartMinBackoff = 1ms;
  cfg.RestartMaxBackoff = 30ms;
  cfg.HostConfig = FastHost();
  cfg.Launcher = launcher;
  auto client = NewClientRef();
  Supervisor sup(client, cfg);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Starts as a failure, so that the success checked after the join can only have come from Run.
  Status run = Fail(Error::New("running"));
  // The init capture gives the thread its own copy of the context. The runner is declared after
  // all that its lambda refers to, and so is destroyed before any of it; keep that order when
  // adding locals.
  testkit::JoinedThread runner([&, ctx = ctx] { run = sup.Run(ctx); }, cancel);
  ASSERT_TRUE(Eventually([&] { return logs.WithMessage("adapter supervisor restarting").size() >= 7; }));
  cancel();
  runner.join();
  EXPECT_TRUE(run.has_value());
  EXPECT_EQ(client->current(), nullptr);
  std::vector<std::int64_t> backoffs;
  for (const auto& r : logs.WithMessage("adapter supervisor restarting")) {
    backoffs.push_back(r["backoff_ms"].get<std::int64_t>());
    // The prefix shows which step failed: the program did start, and it was the wait for its
    // connection that ended.
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("adapterhost: accept adapter connection: ")) << r.dump();
  }
  // The supervisor may have restarted more often before the cancel reached it. The wait above
  // guarantees at least seven records, so this only cuts and does not pad with zeros.
  backoffs.resize(7);
  // The delay doubles from 1 ms; after 16 the next would be 32, which the 30 ms maximum cuts to
  // 30, where it stays. The record's backoff_ms is this plain delay, without the random part that
  // wait_ms includes.
  EXPECT_EQ(backoffs, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30}));
}

// The pipe stays this supervisor's between two children: while it waits to restart one, the socket is
// still bound (another back-end's live check finds it served), and the waits are spread at random
// over the delay and up to half of it again, the delay itself doubling as before.
TEST(AdapterSupervisorSpawn, ThePipeStaysBoundAcrossRestartsAndTheWaitsAreJittered) {
  testkit::LogCapture logs;
  auto launcher = std::make_shared<FakeLauncher>();
  launcher->OnStart = [](const linkio::ProcessSpec&, std::shared_ptr<FakeProcess> p) {
    p->End(Fail(Error::New("exit status 1")));
  };
  SupervisorConfig cfg = DefaultWindowsPrintersSupervisorConfig("/opt/adapter", "1.0");
  cfg.Instance = UniqueInstance("bound");
  cfg.RestartMinBackoff = 40ms;
  cfg.RestartMaxBackoff = 80ms;
  cfg.HostConfig = FastHost();
  cfg.Launcher = launcher;
  std::vector<bool> health;
  std::mutex health_mu;
  // Called from the supervisor's thread, hence the lock around the vector.
  cfg.OnHealth = [&](bool healthy) {
    std::lock_guard lock(health_mu);
    health.push_back(healthy);
  };
  Supervisor sup(nullptr, cfg);
  auto [ctx, cancel] = Context::Background().WithCancel();
  testkit::JoinedThread runner([&, ctx = ctx] { (void)sup.Run(ctx); }, cancel);
  const std::string pipe = PipeName("windows-printers", cfg.Instance);
  int served_while_waiting = 0;
  for (int i = 0; i < 6; ++i) {
    // Round i waits for restart record i + 1, so each probe comes after one more child has ended.
    // A listener remade for each attempt would leave gaps in which the probe finds the pipe free.
    ASSERT_TRUE(Eventually([&] { return logs.WithMessage("adapter supervisor restarting").size() > std::size_t(i); }));
    Status free = linkio::EnsurePipeFree(pipe);
    // Only the in-use error counts. Another failure of the probe would say nothing about whether
    // the socket is still bound.
    if (!free && Is(free.error(), linkio::kErrPipeInUse)) ++served_while_waiting;
  }
  cancel();
  runner.join();
  EXPECT_EQ(served_while_waiting, 6) << "the socket went away between two children";
  // The supervisor object is still in scope here, so it is the end of Run, not the destructor,
  // that has to release the pipe.
  EXPECT_TRUE(linkio::EnsurePipeFree(pipe).has_value()) << "the socket goes with the supervisor";
  std::set<std::int64_t> extra;
  for (const auto& r : logs.WithMessage("adapter supervisor restarting")) {
    const std::int64_t backoff = r["backoff_ms"].get<std::int64_t>();
    const std::int64_t wait = r["wait_ms"].get<std::int64_t>();
    EXPECT_GE(wait, backoff) << r.dump();
    // With a delay of 40 ms the wait may be 40 to 60 ms, with the maximum of 80 ms it may be 80 to
    // 120 ms. The random part only adds, so a restart does not come earlier than the plain
    // back-off.
    EXPECT_LE(wait, backoff + backoff / 2) << r.dump();
    extra.insert(wait - backoff);
  }
  // At least six waits were drawn, each with its own random extra in whole milliseconds. Two
  // different extras are enough to show that the wait is not a fixed multiple of the delay.
  EXPECT_GT(extra.size(), 1u) << "every wait was the same";
  std::lock_guard lock(health_mu);
  ASSERT_FALSE(health.empty());
  // Health turns true only when a session comes online, and starting the process is not enough for
  // that: each of these children was started and still counts as a failed attempt.
  EXPECT_EQ(std::count(health.begin(), health.end(), true), 0) << "no child ever came online";
}

// What the child writes reaches the back-end's log, marked as the adapter's output, at most forty
// lines in ten seconds; its exit is logged with its status and its last error line as the cause, also
// when that line was over the limit.
TEST(AdapterSupervisorSpawn, TheChildsOutputIsLoggedWithinALimitAndItsExitWithTheCause) {
  testkit::LogCapture logs;
  auto launcher = std::make_shared<FakeLauncher>();
  std::atomic<int> starts{0};
  launcher->OnStart = [&](const linkio::ProcessSpec& spec, std::shared_ptr<FakeProcess> p) {
    // Only the first child writes, so the expected lines and cause belong to one known process.
    if (starts.fetch_add(1) == 0 && spec.OnOutput) {
      for (int i = 0; i < 100; ++i) spec.OnOutput(fmt::format("2026/12/17 10:00:00 INFO line {}", i));
      spec.OnOutput("2026/12/17 10:00:01 ERROR Norva.Edge.Adapter.Windows stopped error=\"bad setting\"");
    }
    p->End(Fail(Error::New("exit status 1")));
  };
  SupervisorConfig cfg = DefaultWindowsPrintersSupervisorConfig("/opt/adapter", "1.0");
  cfg.Instance = UniqueInstance("output");
  // Far longer than the test takes, so that no second child adds another exit record. The join
  // below then also depends on the cancel cutting this wait short.
  cfg.RestartMinBackoff = 1h;
  cfg.HostConfig = FastHost();
  cfg.Launcher = launcher;
  Supervisor sup(nullptr, cfg);
  auto [ctx, cancel] = Context::Background().WithCancel();
  testkit::JoinedThread runner([&, ctx = ctx] { (void)sup.Run(ctx); }, cancel);
  ASSERT_TRUE(Eventually([&] { return !logs.WithMessage("adapter supervisor restarting").empty(); }));
  cancel();
  runner.join();
  const auto lines = logs.WithMessage("Norva.Edge.Adapter.Windows output");
  // 101 lines arrive in one go, well inside a ten-second window, so exactly the first forty are
  // logged.
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0]["line"].get<std::string>(), "2026/12/17 10:00:00 INFO line 0");
  EXPECT_EQ(lines[0]["adapter_kind"].get<std::string>(), "windows-printers");
  const auto exited = logs.WithMessage("adapter process exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["exit"].get<std::string>(), "exit status 1");
  EXPECT_EQ(exited[0]["cause"].get<std::string>(),
            "2026/12/17 10:00:01 ERROR Norva.Edge.Adapter.Windows stopped error=\"bad setting\"");
}

TEST(AdapterSupervisorSpawn, AProgramThatCannotStartIsAFailedAttempt) {
  testkit::LogCapture logs;
  auto launcher = std::make_shared<FakeLauncher>();
  // The launch itself fails, so there is no process and no exit to report. Run must treat this
  // like any failed attempt and schedule a restart, since only an unusable configuration makes it
  // return an error.
  launcher->StartError = Error::New("fork/exec /missing: No such file or directory");
  SupervisorConfig cfg = DefaultWindowsPrintersSupervisorConfig("/missing", "1.0");
  cfg.Instance = UniqueInstance("missing");
  cfg.RestartMinBackoff = 1ms;
  cfg.Launcher = launcher;
  auto [ctx, cancel] = Context::Background().WithCancel();
  Supervisor sup(nullptr, cfg);
  testkit::JoinedThread runner([&, ctx = ctx] { (void)sup.Run(ctx); }, cancel);
  ASSERT_TRUE(Eventually([&] { return !logs.WithMessage("adapter supervisor restarting").empty(); }));
  cancel();
  runner.join();
  // The first record is enough; with a 1 ms back-off several may have been written. The message
  // names the command path ahead of the launcher's own error.
  EXPECT_EQ(logs.WithMessage("adapter supervisor restarting")[0]["error"].get<std::string>(),
            "adapterhost: start /missing: fork/exec /missing: No such file or directory");
}

TEST(AdapterSupervisorSpawn, TheChildConnectsOnItsPipeAndALostSessionRestartsIt) {
  testkit::LogCapture logs;
  auto launcher = std::make_shared<FakeLauncher>();
  std::mutex mu;
  std::vector<std::unique_ptr<FakeAdapter>> adapters;
  // Finds the pipe the way a child has to, through its environment. The dial happens inside the
  // start call, so it works only if the supervisor binds the pipe before it launches the program.
  launcher->OnStart = [&](const linkio::ProcessSpec& spec, std::shared_ptr<FakeProcess>) {
    std::string pipe;
    for (const std::string& e : spec.Env) {
      if (e.starts_with("WINDOWS_PRINTERS_PIPE_NAME=")) pipe = e.substr(e.find('=') + 1);
    }
    auto a = FakeAdapter::Dial(pipe, FakeAdapterScript{});
    // A fatal assertion inside a lambda leaves only the lambda. The test itself goes on and would
    // then fail at the wait for "online".
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // The vector is shared between the launcher's callback and the test body. It also keeps the
    // fake adapter alive after the callback returns; dropping it here would take the connection's
    // far end with it.
    std::lock_guard lock(mu);
    adapters.push_back(std::move(*a));
  };
  ::setenv("POS_ADAPTER_LISTEN_TOKEN", "must-not-leak", 1);
  SupervisorConfig cfg = DefaultWindowsPrintersSupervisorConfig("/opt/adapter", "core-1");
  cfg.Instance = UniqueInstance("spawn");
  cfg.RestartMinBackoff = 1ms;
  cfg.HostConfig = FastHost();
  cfg.Launcher = launcher;
  auto client = NewClientRef();
  Supervisor sup(client, cfg);
  auto [ctx, cancel] = Context::Background().WithCancel();
  testkit::JoinedThread runner([&, ctx = ctx] { (void)sup.Run(ctx); }, cancel);
  ASSERT_TRUE(Eventually([&] { return client->AdapterStatus("").Status == "online"; }));
  {
    std::lock_guard lock(mu);
    adapters[0]->Close();
  }
  // Just after the close the status can still be the old session's "online", so the second start
  // is required as well. Together they show a new child that has linked again.
  ASSERT_TRUE(Eventually([&] { return launcher->Specs().size() >= 2 && client->AdapterStatus("").Status == "online"; }));
  cancel();
  runner.join();
  ::unsetenv("POS_ADAPTER_LISTEN_TOKEN");
  EXPECT_EQ(client->current(), nullptr);
  const linkio::ProcessSpec spec = launcher->Specs()[0];
  EXPECT_EQ(spec.Path, "/opt/adapter");
  for (const std::string& e : spec.Env) EXPECT_FALSE(e.starts_with("POS_ADAPTER_LISTEN_TOKEN=")) << e;
  ASSERT_GE(spec.Env.size(), 4u);
  // Counted from the end because the base environment is this process's own and its length is
  // unknown. The four entries come last as long as that environment does not already hold one of
  // their names; otherwise they would take the earlier place.
  EXPECT_EQ(spec.Env[spec.Env.size() - 4], "WINDOWS_PRINTERS_PIPE_NAME=" + PipeName("windows-printers", cfg.Instance));
  EXPECT_EQ(spec.Env[spec.Env.size() - 3], "WINDOWS_PRINTERS_INSTANCE_ID=" + cfg.Instance);
  EXPECT_EQ(spec.Env[spec.Env.size() - 2], "WINDOWS_PRINTERS_ONE_SHOT_TOKEN=" + cfg.Token);
  EXPECT_EQ(spec.Env[spec.Env.size() - 1], "WINDOWS_PRINTERS_CORE_VERSION=core-1");
  // Every child was killed at the end of its attempt.
  for (auto& p : launcher->Processes()) EXPECT_TRUE(p->Ended());
  EXPECT_FALSE(logs.WithMessage("adapter supervisor online").empty());
}

// ---- listen mode

TEST(AdapterSupervisorListen, ABlankTokenIsRefusedBeforeListening) {
  // The address is taken, so listening on it would fail with another error.
  auto held = linkio::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(held.has_value());
  // A token of blanks only counts as missing, just like an empty one. The token error has to come
  // first although the held address would make a listen fail too, which proves that the check
  // precedes the bind.
  for (const char* token : {"", "   "}) {
    ListenConfig cfg{.Addr = (*held)->Addr(), .Token = token};
    Status s = ListenSupervisor(nullptr, cfg).Run(Context::Background());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "adapterhost: listen token is required");
  }
  Status blank_addr = ListenSupervisor(nullptr, ListenConfig{.Addr = " ", .Token = "t"}).Run(Context::Background());
  ASSERT_FALSE(blank_addr.has_value());
  EXPECT_EQ(blank_addr.error().message(), "adapterhost: listen address is required");
}

TEST(AdapterSupervisorListen, AWrongTokenIsClosedAndASecondAdapterWaitsForTheFirstSession) {
  testkit::LogCapture logs;
  auto listener = linkio::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // Taken now because the runner's lambda moves the listener out, after which it can no longer be
  // asked.
  const std::string addr = (*listener)->Addr();
  auto client = NewClientRef();
  ListenSupervisor sup(client, ListenConfig{.Addr = addr, .Token = "s3cret", .HostConfig = FastHost()});
  auto [ctx, cancel] = Context::Background().WithCancel();
  Status run = Fail(Error::New("running"));
  testkit::JoinedThread runner([&, ctx = ctx] {
    run = sup.RunWithListener(ctx, std::shared_ptr<linkio::Listener>(std::move(*listener)));
  }, cancel);

  FakeAdapterScript wrong;
  wrong.Token = "guess";
  auto intruder = FakeAdapter::Dial(addr, wrong);
  ASSERT_TRUE(intruder.has_value());
  EXPECT_TRUE((*intruder)->WaitEnded());
  // The connection has already ended, so a short wait is enough to show that no acknowledgement
  // came before the close.
  EXPECT_FALSE((*intruder)->WaitForAck(10ms).has_value());

  FakeAdapterScript right;
  // Blanks around the token do not count: this one is accepted against the configured "s3cret".
  right.Token = " s3cret ";
  right.InstanceID = "first";
  auto first = FakeAdapter::Dial(addr, right);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->WaitForAck().has_value());
  right.InstanceID = "second";
  // The dial succeeds although the supervisor is busy, because the system completes TCP
  // connections into the listen queue before anyone accepts them. Only the missing acknowledgement
  // shows that this adapter is still waiting.
  auto second = FakeAdapter::Dial(addr, right);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE((*second)->WaitForAck(200ms).has_value());
  EXPECT_EQ(client->AdapterStatus("").InstanceID, "first");

  (*first)->Close();
  ASSERT_TRUE((*second)->WaitForAck().has_value());
  // The adapter can see its acknowledgement before the new session shows in the client, so the
  // status is polled instead of read once.
  ASSERT_TRUE(Eventually([&] { return client->AdapterStatus("").InstanceID == "second"; }));
  cancel();
  runner.join();
  EXPECT_TRUE(run.has_value());
  EXPECT_EQ(client->current(), nullptr);
  EXPECT_EQ(logs.One("adapter listen supervisor started")["token_required"], true);
  EXPECT_TRUE(logs.WithMessage("adapter listen address is not loopback").empty());
}

TEST(AdapterSupervisorListen, AnAddressOffTheLoopbackIsWarnedAbout) {
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {{"127.0.0.1:9000", true}, {"localhost:9000", true}, {"[::1]:9000", true}, {"127.1.2.3:1", true},
               {":9000", false},         {"0.0.0.0:9000", false},  {"192.168.1.5:9000", false}};
  for (const Case& c : cases) EXPECT_EQ(isLoopbackListenAddr(c.addr), c.loopback) << c.addr;

  testkit::LogCapture logs;
  auto listener = linkio::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // The configured address differs from the listener's real one on purpose: the warning goes by
  // the configuration, so the test gets it without opening a port to the network.
  ListenSupervisor sup(nullptr, ListenConfig{.Addr = "0.0.0.0:9000", .Token = "t"});
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the run, so RunWithListener returns without serving anyone. The warning must
  // therefore be logged before the context is looked at, and an ended context is still no error.
  cancel();
  EXPECT_TRUE(sup.RunWithListener(ctx, std::shared_ptr<linkio::Listener>(std::move(*listener))).has_value());
  EXPECT_EQ(logs.One("adapter listen address is not loopback")["listen_addr"], "0.0.0.0:9000");
}

// ---- external pipe

TEST(AdapterSupervisorExternalPipe, ServesAnAdapterOnTheConfiguredPipe) {
  const std::string pipe = "\\\\.\\pipe\\norva-external-" + UniqueInstance("test");
  auto client = NewClientRef();
  ExternalPipeSupervisor sup(client, ExternalPipeConfig{.PipeName = pipe, .Token = "tok", .HostConfig = FastHost()});
  auto [ctx, cancel] = Context::Background().WithCancel();
  Status run = Fail(Error::New("running"));
  testkit::JoinedThread runner([&, ctx = ctx] { run = sup.Run(ctx); }, cancel);
  FakeAdapterScript script;
  script.Token = "tok";
  std::unique_ptr<FakeAdapter> adapter;
  // Run binds the pipe on the other thread at a time the test cannot know, so dials fail until
  // then and are repeated. The adapter that gets through is kept outside the lambda so that its
  // connection stays open.
  ASSERT_TRUE(Eventually([&] {
    auto a = FakeAdapter::Dial(pipe, script);
    if (!a) return false;
    adapter = std::move(*a);
    return true;
  }));
  ASSERT_TRUE(adapter->WaitForAck().has_value());
  ASSERT_TRUE(Eventually([&] { return client->AdapterStatus("").Status == "online"; }));
  cancel();
  runner.join();
  EXPECT_TRUE(run.has_value());
  EXPECT_EQ(client->current(), nullptr);

  // The earlier run has ended and the pipe is the same, so the blank token is the only thing
  // wrong.
  Status invalid = ExternalPipeSupervisor(nullptr, ExternalPipeConfig{.PipeName = pipe, .Token = " "}).Run(Context::Background());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "adapterhost: external pipe token is required");
}

// ---- listen mode: a listen that fails at start

// A port nothing listens on now, below the range the system draws the local ports of outgoing
// connections from (which could take it before the supervisor listens on it, seconds later).
int FreeListenPort() {
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = pick(rng);
    // The probing listener is a temporary that is gone before the return, so the port is unbound
    // again when the caller gets it.
    if (linkio::ListenTCP("127.0.0.1:" + std::to_string(port)).has_value()) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  // Zero is no usable port; the caller's check that the port is above zero stops the test there.
  return 0;
}

// Listen mode whose address cannot be listened on at start, a host name whose name server is silent
// (a lookup that times out) or a port another socket still holds: the supervisor tries again, and
// once the name answers (or the port is free) the adapter links, without a restart. Its health is
// degraded meanwhile and healthy once it listens.
TEST(AdapterSupervisorListen, AListenThatFailsAtStartIsTriedAgainUntilTheAdapterLinks) {
  struct Case {
    std::string what;
    bool silent_name;  // else the port is held
  } cases[] = {{"a name whose name server is silent", true}, {"a port still held by another socket", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture logs;
    auto resolver = std::make_shared<netresolve::testsupport::FakeResolver>();
    netresolve::HostLookup lookup(resolver);
    resolver->Answer("adapter-link.test", {"127.0.0.1"});
    std::unique_ptr<linkio::Listener> held;
    int port = 0;
    if (c.silent_name) {
      // The answer is already recorded, but the resolver stays silent until Release, so the same
      // lookup first times out and later succeeds.
      resolver->Hang();
      port = FreeListenPort();
    } else {
      auto taken = linkio::ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(taken.has_value());
      held = std::move(*taken);
      port = std::stoi(held->Addr().substr(held->Addr().rfind(':') + 1));
    }
    ASSERT_GT(port, 0);
    std::vector<bool> health;
    std::mutex health_mu;
    ListenConfig cfg{.Addr = "adapter-link.test:" + std::to_string(port), .Token = "tok", .HostConfig = FastHost()};
    cfg.ListenMinBackoff = 20ms;
    cfg.ListenMaxBackoff = 100ms;
    // A plain pointer that the configuration does not own: the lookup is declared before the
    // supervisor so that it outlives it.
    cfg.Lookup = &lookup;
    cfg.OnHealth = [&](bool healthy) {
      std::lock_guard lock(health_mu);
      health.push_back(healthy);
    };
    auto client = NewClientRef();
    ListenSupervisor sup(client, cfg);
    auto [ctx, cancel] = Context::Background().WithCancel();
    Status run = Fail(Error::New("running"));
    std::thread runner([&, ctx = ctx] { run = sup.Run(ctx); });

    // The obstacle is removed only after a failure has been logged, so the later success is
    // certain to come from a retry.
    ASSERT_TRUE(Eventually([&] { return !logs.WithMessage("adapter listen failed").empty(); }, 30s));
    const auto failed = logs.WithMessage("adapter listen failed").front();
    EXPECT_EQ(failed["listen_addr"], cfg.Addr);
    EXPECT_EQ(failed["result"], "retry_scheduled");
    EXPECT_NE(failed["error"].get<std::string>().find(c.silent_name ? "lookup timed out" : "Address already in use"),
              std::string::npos)
        << failed.dump();
    // The name answers now, or the port is let go.
    if (c.silent_name) resolver->Release();
    // Does nothing in the silent-name case, where held is empty.
    held.reset();

    FakeAdapterScript script;
    script.Token = "tok";
    std::unique_ptr<FakeAdapter> adapter;
    // Dials the numeric address, so the adapter's side does not depend on the fake resolver; the
    // name matters only to the supervisor. The dial keeps failing until a retried listen has bound
    // the port.
    ASSERT_TRUE(Eventually(
        [&] {
          auto a = FakeAdapter::Dial("127.0.0.1:" + std::to_string(port), script);
          if (!a) return false;
          adapter = std::move(*a);
          return true;
        },
        30s));
    ASSERT_TRUE(adapter->WaitForAck(10s).has_value());
    ASSERT_TRUE(Eventually([&] { return client->AdapterStatus("").Status == "online"; }, 30s));
    cancel();
    runner.join();
    EXPECT_TRUE(run.has_value()) << run.error().message();
    // The start is logged once, when the listen succeeds, and not for the attempts that failed
    // before it.
    EXPECT_EQ(logs.WithMessage("adapter listen supervisor started").size(), 1u);
    std::lock_guard lock(health_mu);
    ASSERT_GE(health.size(), 2u);
    EXPECT_FALSE(health.front());
    EXPECT_TRUE(health.back()) << "never healthy once listening";
    EXPECT_TRUE(resolver->WaitIdle(10s));
  }
}

// The waits between failed listens are those of an adapter that dials by itself: 1, 2, 4, 8, 16 s,
// then 30 s for as long as it fails; the context's end stops the waiting with no error. An address
// that is no host:port stops the supervisor at once.
TEST(AdapterSupervisorListen, FailedListensAreTriedAgainAfterTheDialSidesBackOff) {
  testkit::LogCapture logs;
  auto resolver = std::make_shared<netresolve::testsupport::FakeResolver>();
  netresolve::HostLookup lookup(resolver);
  resolver->Refuse("unknown.test", Error(netresolve::kErrLookupFailed));
  std::vector<std::int64_t> waits;
  ListenConfig cfg{.Addr = "unknown.test:7070", .Token = "tok"};
  cfg.Lookup = &lookup;
  // Stands in for the real wait, so that 121 seconds of back-off take no time. Run is called on
  // the test's own thread here, so the vector needs no lock.
  cfg.Wait = [&](const Context&, Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return waits.size() >= 8;  // the context ends during the eighth wait
  };
  Status run = ListenSupervisor(nullptr, cfg).Run(Context::Background());
  EXPECT_TRUE(run.has_value()) << run.error().message();
  // The delays left at zero become 1 s and 30 s. Doubling gives 1, 2, 4, 8 and 16 s, and the next
  // step of 32 s is held at 30 s. The eighth wait is recorded before it reports the end, so it is
  // in the list too.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  std::vector<std::int64_t> logged;
  for (const auto& r : logs.WithMessage("adapter listen failed")) logged.push_back(r["backoff_ms"].get<std::int64_t>());
  // One record for each wait and with the same value: unlike the restarts of a child, these waits
  // have no random part.
  EXPECT_EQ(logged, waits);
  EXPECT_TRUE(logs.WithMessage("adapter listen supervisor started").empty());

  // Trying again cannot mend an address without a port, so this is returned as an error instead of
  // being scheduled for a retry.
  Status malformed = ListenSupervisor(nullptr, ListenConfig{.Addr = "no-port-here", .Token = "tok"}).Run(Context::Background());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), "address no-port-here: missing port in address");
}

}  // namespace norva::adapterhost::supervisor_test
