#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/linkio/conn.h"
#include "backend/platform/linkio/process.h"
#include "common/platform/netresolve/testing/fake_resolver.h"
#include "common/platform/pipepath/pipepath.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace norva::linkio::linkio_test {

using namespace std::chrono_literals;

std::string UniquePipe(std::string_view what) {
  return fmt::format("\\\\.\\pipe\\linkio-test-{}-{}", what, ::getpid());
}

// The lock file a claim leaves beside the pipe's socket, removed when the test is done with it.
class LockFile {
 public:
  explicit LockFile(std::string_view pipe_name) : path_(*pipepath::SocketPath(pipe_name) + ".lock") {}
  ~LockFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  std::string path_;
};

TEST(LinkConn, ADeadlineMovedToNowEndsABlockedReadAtOnce) {
  auto pair = ConnPair();
  ASSERT_TRUE(pair.has_value());
  auto& [a, b] = *pair;
  a->SetReadDeadline(Clock::now() + 30s);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    a->SetReadDeadline(Clock::now());
  });
  char buf[4];
  const auto started = Clock::now();
  Status s = a->ReadFull(buf, sizeof(buf));
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrTimeout)) << s.error().message();
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(LinkConn, TheEndOfTheStreamBetweenAndInsideReads) {
  auto pair = ConnPair();
  ASSERT_TRUE(pair.has_value());
  auto& [a, b] = *pair;
  ASSERT_TRUE(b->Write("ab").has_value());
  b.reset();
  char buf[4];
  Status inside = a->ReadFull(buf, 4);
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(Is(inside.error(), kErrUnexpectedEOF)) << inside.error().message();
  Status between = a->ReadFull(buf, 1);
  ASSERT_FALSE(between.has_value());
  EXPECT_TRUE(Is(between.error(), kErrEOF)) << between.error().message();
}

TEST(LinkConn, CloseEndsABlockedAccept) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*listener)->Close();
  });
  auto conn = (*listener)->Accept();
  closer.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), kErrClosed));
}

// The link's TCP addresses name hosts through the bounded lookup: a name is reached at the address
// it resolves to, a name server that never answers ends the dial within its own bound (and the listen
// within its lookup limit) as a lookup time-out, and an address literal never asks.
TEST(LinkTCP, HostNamesAreLookedUpWithinTheBound) {
  auto resolver = std::make_shared<netresolve::testsupport::FakeResolver>();
  netresolve::HostLookup lookup(resolver);
  resolver->Answer("core.lan", {"127.0.0.1"});
  auto listener = ListenTCP("core.lan:0", lookup);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  const std::string port = (*listener)->Addr().substr((*listener)->Addr().rfind(':') + 1);
  EXPECT_EQ((*listener)->Addr(), "127.0.0.1:" + port);
  std::thread dialer([&] {
    auto c = DialTCP("core.lan:" + port, 2s, lookup);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE((*c)->Write("x").has_value());
  });
  auto conn = (*listener)->Accept();
  dialer.join();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  char got = 0;
  ASSERT_TRUE((*conn)->ReadFull(&got, 1).has_value());
  EXPECT_EQ(got, 'x');
  EXPECT_EQ(resolver->calls(), 2);

  resolver->Hang();
  auto dialed = DialTCP("silent.lan:" + port, 200ms, lookup);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_TRUE(Is(dialed.error(), netresolve::kErrLookupTimedOut)) << dialed.error().message();
  EXPECT_EQ(dialed.error().message(), "lookup silent.lan: lookup timed out");
  auto listened = ListenTCP("quiet.lan:0", lookup);
  ASSERT_FALSE(listened.has_value());
  EXPECT_TRUE(Is(listened.error(), netresolve::kErrLookupTimedOut)) << listened.error().message();
  EXPECT_EQ(resolver->running(), 2) << "a dial or a listen waited for the resolver";

  auto literal = DialTCP("127.0.0.1:" + port, 2s, lookup);
  EXPECT_TRUE(literal.has_value()) << literal.error().message();
  EXPECT_EQ(resolver->calls(), 4);
  auto bad_port = DialTCP("core.lan:http", 2s, lookup);
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_EQ(bad_port.error().message(), "address core.lan:http: invalid port");
  resolver->Release();
  EXPECT_TRUE(resolver->WaitIdle(10s));
}

// A port nothing listens on now at the address given (the system's pick for a socket closed at once).
// The probe binds where the listener will, so a port the system gave for the loopback alone is never
// taken for every address while another socket holds it on a loopback address of its own.
int FreePort(const std::string& address) {
  auto probe = ListenTCP(address + ":0");
  EXPECT_TRUE(probe.has_value());
  if (!probe) return 0;
  const std::string addr = (*probe)->Addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// The listener takes the port it is given, whether its host is an address, a name or empty (every
// address), and a dial to an empty host reaches 127.0.0.1 there.
TEST(LinkTCP, TheListenerTakesTheConfiguredPortAndAnEmptyHostIsTheLoopback) {
  auto resolver = std::make_shared<netresolve::testsupport::FakeResolver>();
  netresolve::HostLookup lookup(resolver);
  resolver->Answer("core.lan", {"127.0.0.1"});
  for (const std::string host : {"127.0.0.1", "core.lan", ""}) {
    SCOPED_TRACE("host '" + host + "'");
    // A port found free may be taken by another program before it is listened on: another one then.
    int port = 0;
    Result<std::unique_ptr<Listener>> listener = Fail(Error::New("not listened"));
    for (int attempt = 0; attempt < 20 && !listener; ++attempt) {
      port = FreePort(host.empty() ? "" : "127.0.0.1");
      ASSERT_GT(port, 0);
      listener = ListenTCP(host + ":" + std::to_string(port), lookup);
    }
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE((*listener)->Addr().ends_with(":" + std::to_string(port))) << (*listener)->Addr();
    for (const std::string dialled : {"127.0.0.1", ""}) {
      std::atomic<bool> dial_failed{false};
      std::thread dialer([&] {
        auto c = DialTCP(dialled + ":" + std::to_string(port), 5s, lookup);
        dial_failed.store(!c.has_value());
        ASSERT_TRUE(c.has_value()) << "dial '" << dialled << "': " << c.error().message();
        ASSERT_TRUE((*c)->Write("p").has_value());
      });
      // A dial that failed ends the wait for its connection.
      auto conn = (*listener)->AcceptUntil([&] { return dial_failed.load(); });
      dialer.join();
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      (*conn)->SetReadDeadline(Clock::now() + 5s);
      char got = 0;
      ASSERT_TRUE((*conn)->ReadFull(&got, 1).has_value());
      EXPECT_EQ(got, 'p');
    }
  }
}

TEST(LinkPipe, TheSocketIsOwnerOnlyInAPrivateFolderAndGoesWithItsListener) {
  const std::string name = UniquePipe("mode");
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto path = pipepath::SocketPath(name);
  ASSERT_TRUE(path.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pipepath::SocketDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::thread dialer([&] {
    auto c = DialPipe(name, 2s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE((*c)->Write("x").has_value());
  });
  auto conn = (*listener)->Accept();
  dialer.join();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  char got = 0;
  ASSERT_TRUE((*conn)->ReadFull(&got, 1).has_value());
  EXPECT_EQ(got, 'x');

  (*listener)->Close();
  EXPECT_FALSE(std::filesystem::exists(*path));
}

// Two back-ends of one user meet at one pipe name: the second is refused while the first serves it,
// a socket nobody serves any more is replaced, and closing removes only the socket a listener made.
TEST(LinkPipe, AServedPipeIsRefusedAndClosingRemovesOnlyItsOwnSocket) {
  const std::string name = UniquePipe("shared");
  auto path = pipepath::SocketPath(name);
  ASSERT_TRUE(path.has_value());
  auto first = ListenPipe(name);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = ListenPipe(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), kErrPipeInUse)) << second.error().message();
  EXPECT_TRUE(Is(EnsurePipeFree(name).error(), kErrPipeInUse));
  ASSERT_TRUE(std::filesystem::exists(*path)) << "the refusal leaves the served socket in place";

  // The first listener still takes its peers (the probe's connection aside).
  std::thread dialer([&] {
    auto c = DialPipe(name, 2s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE((*c)->Write("y").has_value());
  });
  bool got_y = false;
  for (int i = 0; i < 4 && !got_y; ++i) {
    auto conn = (*first)->Accept();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    (*conn)->SetReadDeadline(Clock::now() + 2s);
    char got = 0;
    got_y = (*conn)->ReadFull(&got, 1).has_value() && got == 'y';
  }
  dialer.join();
  EXPECT_TRUE(got_y);

  // Another listener's socket at the path (the first's was removed by hand) outlives the first's close.
  ASSERT_TRUE(std::filesystem::remove(*path));
  auto replacement = ListenPipe(name);
  ASSERT_TRUE(replacement.has_value()) << replacement.error().message();
  (*first)->Close();
  EXPECT_TRUE(std::filesystem::exists(*path)) << "closing never removes a socket another listener made";
  EXPECT_TRUE(DialPipe(name, 2s).has_value());
  (*replacement)->Close();
  EXPECT_FALSE(std::filesystem::exists(*path));

  // A socket file nobody serves (its process ended) is stale: the pipe is free and listened on again.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  EXPECT_TRUE(EnsurePipeFree(name).has_value());
  auto again = ListenPipe(name);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(LinkPipe, OnlyTheListenersOwnUserOrRootMayConnect) {
  struct Case {
    unsigned peer, self;
    bool allowed;
  } cases[] = {{1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {65534, 0, false}, {0, 0, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(PeerAllowed(c.peer, c.self), c.allowed) << c.peer << " -> " << c.self;
  }
}

TEST(LinkProcess, StartWaitAndKill) {
  auto launcher = SystemLauncher();
  struct Case {
    std::string name;
    ProcessSpec spec;
    bool kill;
    std::string outcome;  // empty: success
  } cases[] = {
      {"exit 0", {"/bin/sh", {"-c", "exit 0"}, {}}, false, ""},
      {"exit 3", {"/bin/sh", {"-c", "exit 3"}, {}}, false, "exit status 3"},
      {"the environment is the given one", {"/bin/sh", {"-c", "test \"$ONLY\" = yes && test -z \"$HOME\""}, {"ONLY=yes"}},
       false, ""},
      {"killed", {"/bin/sh", {"-c", "sleep 30"}, {}}, true, "signal: killed"},
  };
  for (const Case& c : cases) {
    auto p = launcher->Start(c.spec);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    if (c.kill) (*p)->Kill();
    Status s = (*p)->Wait();
    if (c.outcome.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.outcome) << c.name;
    }
  }
  auto missing = launcher->Start({"/nonexistent/adapter", {}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/adapter: No such file or directory");
}


// Of claims made at the same instant exactly one wins; the others are told the pipe is in use, and
// once the winner lets go the pipe can be claimed again. Twenty trials of eight racing claims, in the
// runtime folder of the environment and in one too long for a socket address below it.
TEST(LinkPipe, OfClaimsMadeAtOnceExactlyOneWins) {
  const std::string name = UniquePipe("claim");
  testing::TempDir tmp;
  for (const std::string& runtime : {std::string(), tmp.File(std::string(100, 'r'))}) {
    std::optional<testing::ScopedEnv> env;
    if (!runtime.empty()) env.emplace("XDG_RUNTIME_DIR", runtime);
    const LockFile lock(name);
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(runtime + " trial " + std::to_string(trial));
      constexpr int kRacers = 8;
      std::vector<Result<std::unique_ptr<PipeClaim>>> got;
      for (int i = 0; i < kRacers; ++i) got.emplace_back(Fail(Error::New("not run")));
      std::atomic<int> ready{0};
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
          ready.fetch_add(1);
          while (ready.load() < kRacers) std::this_thread::yield();
          got[i] = ClaimPipe(name);
        });
      }
      for (auto& t : racers) t.join();
      int won = 0;
      for (auto& g : got) {
        if (g) {
          ++won;
        } else {
          EXPECT_TRUE(Is(g.error(), kErrPipeInUse)) << g.error().message();
        }
      }
      EXPECT_EQ(won, 1);
    }
  }
}

// A runtime folder too long for a socket address below it serves its pipes as any other: claimed,
// listened on and dialled, a second claim refused; another such folder has pipes of its own.
TEST(LinkPipe, RuntimeFoldersTooLongForASocketAddressKeepTheirOwnPipes) {
  const std::string name = UniquePipe("long");
  testing::TempDir tmp;
  const std::string first_run = tmp.File(std::string(100, 'a'));
  const std::string second_run = tmp.File(std::string(100, 'b'));
  std::optional<LockFile> locks[2];
  std::vector<std::unique_ptr<PipeClaim>> claims;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::string> paths;
  for (const std::string* run : {&first_run, &second_run}) {
    SCOPED_TRACE(*run);
    testing::ScopedEnv env("XDG_RUNTIME_DIR", *run);
    locks[paths.size()].emplace(name);
    auto claim = ClaimPipe(name);
    ASSERT_TRUE(claim.has_value()) << claim.error().message();
    auto listener = ListenPipe(name);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    auto path = pipepath::SocketPath(name);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->starts_with(pipepath::ShortSocketDir() + "/+")) << *path;
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = ClaimPipe(name);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(Is(second.error(), kErrPipeInUse)) << second.error().message();

    const char byte = static_cast<char>('0' + paths.size());
    std::thread dialer([&] {
      auto c = DialPipe(name, 2s);
      ASSERT_TRUE(c.has_value()) << c.error().message();
      ASSERT_TRUE((*c)->Write(std::string(1, byte)).has_value());
    });
    auto conn = (*listener)->Accept();
    dialer.join();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    char got = 0;
    ASSERT_TRUE((*conn)->ReadFull(&got, 1).has_value());
    EXPECT_EQ(got, byte);
    claims.push_back(std::move(*claim));
    listeners.push_back(std::move(*listener));
    paths.push_back(*path);
  }
  EXPECT_NE(paths[0], paths[1]);
  for (auto& l : listeners) l->Close();
  for (const std::string& path : paths) EXPECT_FALSE(std::filesystem::exists(path));
}

// A claimed pipe stays claimed while nobody listens on it (between two listeners of its holder), and
// a pipe someone serves without a claim is not claimed either.
TEST(LinkPipe, AClaimHoldsWithoutASocketAndAServedPipeCannotBeClaimed) {
  const std::string name = UniquePipe("held");
  {
    auto claim = ClaimPipe(name);
    ASSERT_TRUE(claim.has_value()) << claim.error().message();
    auto second = ClaimPipe(name);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(Is(second.error(), kErrPipeInUse)) << second.error().message();
  }
  auto served = ListenPipe(name);
  ASSERT_TRUE(served.has_value()) << served.error().message();
  auto claim = ClaimPipe(name);
  ASSERT_FALSE(claim.has_value());
  EXPECT_TRUE(Is(claim.error(), kErrPipeInUse)) << claim.error().message();
  (*served)->Close();
  EXPECT_TRUE(ClaimPipe(name).has_value());
}

// A listener whose backlog is full (it accepts nothing) is served, and the live check says so at
// once instead of waiting for a place in the queue.
TEST(LinkPipe, AFullBacklogCountsAsInUseWithoutBlocking) {
  const std::string name = UniquePipe("backlog");
  auto listener = ListenPipe(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto path = pipepath::SocketPath(name);
  ASSERT_TRUE(path.has_value());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      break;  // the queue is full
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
  auto check = std::async(std::launch::async, [name] { return EnsurePipeFree(name); });
  // Whatever the outcome, the listener goes first, which also ends a check still blocked on it.
  struct Release {
    std::unique_ptr<Listener>& listener;
    std::vector<int>& queued;
    ~Release() {
      listener.reset();
      for (int fd : queued) ::close(fd);
    }
  } release{*listener, queued};
  ASSERT_EQ(check.wait_for(10s), std::future_status::ready) << "the live check blocked on a full backlog";
  Status s = check.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrPipeInUse)) << s.error().message();
}

// A socket in a folder that is not this account's own private one (another account made the folder
// first, or opened it to everyone) is never dialled: the dial is refused, naming the folder, and the
// socket listening there sees no connection at all.
TEST(LinkPipe, ADialRefusesAFolderOthersMayEnterBeforeConnecting) {
  const std::string name = UniquePipe("foreign");
  for (const unsigned mode : {0777u, 0755u, 0700u}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    testing::TempDir run("/tmp");
    testing::ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
    const std::string dir = run.File("norva-pipes");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto path = pipepath::SocketPath(name);
    ASSERT_TRUE(path.has_value());
    // Someone else's listener, made by hand where the folder's owner could make it.
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(other, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->data(), path->size());
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    auto c = DialPipe(name, 2s);
    // The dial has returned either way: a connection it made would be waiting now.
    const int accepted = ::accept(other, nullptr, nullptr);
    if (accepted >= 0) ::close(accepted);
    ::close(other);
    if (mode == 0700u) {
      EXPECT_TRUE(c.has_value()) << c.error().message();
      EXPECT_GE(accepted, 0) << "a private folder of this account is dialled";
      continue;
    }
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              fmt::format("pipe socket folder is unsafe: {} (mode {:04o}: other accounts may enter it)", dir, mode));
    EXPECT_LT(accepted, 0) << "the listener in that folder got a connection";
  }
}

// A claim that ends removes its lock file, so a back-end that stopped leaves nothing beside the
// socket (in the short folder shared by every runtime folder too long for a socket address); a lock
// file left by a holder that was killed is taken by the next claim.
TEST(LinkPipe, AClaimThatEndsRemovesItsLockFile) {
  const std::string name = UniquePipe("unlock");
  testing::TempDir tmp;
  for (const std::string& runtime : {std::string(), tmp.File(std::string(100, 'r'))}) {
    SCOPED_TRACE(runtime);
    std::optional<testing::ScopedEnv> env;
    if (!runtime.empty()) env.emplace("XDG_RUNTIME_DIR", runtime);
    const LockFile cleanup(name);
    const std::string lock = *pipepath::SocketPath(name) + ".lock";
    {
      auto claim = ClaimPipe(name);
      ASSERT_TRUE(claim.has_value()) << claim.error().message();
      EXPECT_TRUE(std::filesystem::exists(lock));
    }
    EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock file outlived its claim";
    // What a killed holder leaves: the file, unlocked.
    { std::ofstream left(lock); }
    auto claim = ClaimPipe(name);
    ASSERT_TRUE(claim.has_value()) << claim.error().message();
    auto second = ClaimPipe(name);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(Is(second.error(), kErrPipeInUse)) << second.error().message();
    claim->reset();
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
}

// Claims taken and let go by many threads at once, each removing its lock file as it ends: never do
// two hold the pipe at the same moment, the pipe keeps being claimed, and nothing is left at the end.
TEST(LinkPipe, ClaimsTakenAndLetGoAtOnceNeverOverlap) {
  const std::string name = UniquePipe("churn");
  const LockFile cleanup(name);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> won{0};
  std::atomic<int> failed_otherwise{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        auto claim = ClaimPipe(name);
        if (!claim) {
          if (!Is(claim.error(), kErrPipeInUse)) failed_otherwise.fetch_add(1);
          continue;
        }
        const int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        won.fetch_add(1);
        std::this_thread::yield();
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1) << "two claims held the pipe at once";
  EXPECT_GT(won.load(), 0);
  EXPECT_EQ(failed_otherwise.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(*pipepath::SocketPath(name) + ".lock"));
}

}  // namespace norva::linkio::linkio_test
