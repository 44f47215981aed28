// Starting and stopping beside other back-ends: the adapter pipe belongs to the first back-end for its
// whole life (later ones exit 1 with the reason and leave its adapter alone, also while that adapter
// restarts), a migration lock held elsewhere is waited for a bounded time and never outlasts a stop
// signal, and an adapter that fails at start says why in the back-end's log.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backend/platform/linkio/conn.h"
#include "common/platform/sqldb/testing/held_lock_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"

extern char** environ;

namespace norva::edgeruntime::e2e_test {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPipeInUse = "printer adapter pipe is in use by another running back-end";

// A back-end program started as a child process with its own configuration file, its output in
// files; the environment is this process's (the test's pipe folder included) without POS_ keys.
struct Child {
  pid_t pid = 0;
  std::string out;
  std::string err;
  std::optional<int> status;  // the wait status once it ended

  static Child Start(const std::filesystem::path& folder, const std::string& config_path) {
    Child c;
    c.out = (folder / "stdout.txt").string();
    c.err = (folder / "stderr.txt").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("POS_")) env_text.emplace_back(*e);
    }
    env_text.push_back("POS_CONFIG_PATH=" + config_path);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = Program().string();
    std::vector<char*> argv = {program.data(), nullptr};
    if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return c;
  }
  static std::filesystem::path Program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
  }

  // True once it ended within the bound; a child still running then is killed.
  bool Ended(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!status && std::chrono::steady_clock::now() < until) {
      int s = 0;
      if (::waitpid(pid, &s, WNOHANG) == pid) {
        status = s;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (status) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  int ExitCode() const { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }
  std::string Output() const { return testing::ReadFile(out) + testing::ReadFile(err); }
  // How it ended (its exit status, or the signal that ended it and whether it dumped core), its output
  // and the last lines of its log file: what tells a failed start from a crash when the output is empty.
  std::string Ending(std::size_t log_lines = 20) const {
    std::string text;
    if (!status) {
      text = "still running";
    } else if (WIFEXITED(*status)) {
      text = "exited with status " + std::to_string(WEXITSTATUS(*status));
    } else if (WIFSIGNALED(*status)) {
      const int sig = WTERMSIG(*status);
      const char* name = ::sigabbrev_np(sig);
      text = "ended by signal " + std::to_string(sig) + (name != nullptr ? std::string(" (SIG") + name + ")" : "") +
             (WCOREDUMP(*status) ? ", core dumped" : "");
    } else {
      text = "wait status " + std::to_string(*status);
    }
    text += "\n--- output:\n" + Output();
    const std::filesystem::path log = std::filesystem::path(out).parent_path() / "logs" / "pos-edge.log";
    const std::string lines = std::filesystem::exists(log) ? testing::ReadFile(log) : "";
    std::size_t from = lines.size();
    for (std::size_t n = 0; from > 0 && n <= log_lines; --from) {
      if (lines[from - 1] == '\n') ++n;
    }
    text += "--- last lines of " + log.string() + ":\n" + (lines.empty() ? "(none)\n" : lines.substr(from));
    return text;
  }
};

class StartStopEndToEndTest : public BackendTest {
 protected:
  std::string LogPath() const { return (dir_.path() / "data" / "logs" / "pos-edge.log").string(); }
  std::string Log() const { return std::filesystem::exists(LogPath()) ? testing::ReadFile(LogPath()) : ""; }
  static std::size_t Count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  bool LogShows(std::string_view what, std::chrono::milliseconds bound = 20s) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The runtime the test talks to, with the adapter program given and the extra members.
  void StartWithAdapter(const std::string& program, const std::string& extra = "") {
    testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() +
                                         R"(", "POS_WINDOWS_PRINTERS_EXE": ")" + program + "\"" +
                                         (extra.empty() ? "" : ", " + extra) + "}");
    options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // A configuration of another back-end in a folder of its own (its data, its port), the adapter on.
  std::string OtherConfig(const std::filesystem::path& folder, const std::string& adapter_program) {
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "config.json").string();
    testing::WriteFile(path, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + (folder / "pos-edge.db").string() +
                                 R"(", "POS_WINDOWS_PRINTERS_EXE": ")" + adapter_program + "\"}");
    return path;
  }
};

TEST_F(StartStopEndToEndTest, BackEndsStartedBesideARunningOneExitWithTheReasonAndLeaveItsAdapterAlone) {
  if (!std::filesystem::exists(Child::Program())) GTEST_SKIP() << "norva-edge-backend is not built";
  ASSERT_NO_FATAL_FAILURE(StartWithAdapter(NORVA_FAKE_ADAPTER_BIN));
  ASSERT_TRUE(LogShows("adapter supervisor online")) << Log();

  // Twenty at once: more than the socket's backlog holds.
  std::vector<Child> others;
  for (int i = 0; i < 20; ++i) {
    const std::filesystem::path folder = dir_.path() / ("other-" + std::to_string(i));
    others.push_back(Child::Start(folder, OtherConfig(folder, NORVA_FAKE_ADAPTER_BIN)));
    ASSERT_NE(others.back().pid, 0);
  }
  for (Child& other : others) {
    ASSERT_TRUE(other.Ended(60s)) << "a later back-end kept running: " << other.Output();
    EXPECT_EQ(other.ExitCode(), 1) << other.Output();
    EXPECT_NE(other.Output().find(kPipeInUse), std::string::npos) << other.Output();
  }
  // The first one's adapter session was never disturbed.
  const std::string log = Log();
  EXPECT_EQ(Count(log, "adapter supervisor online"), 1u) << log;
  EXPECT_EQ(Count(log, "adapter supervisor restarting"), 0u) << log;
}

TEST_F(StartStopEndToEndTest, ABackEndStartedWhileTheOthersAdapterRestartsExitsWithTheReason) {
  if (!std::filesystem::exists(Child::Program())) GTEST_SKIP() << "norva-edge-backend is not built";
  // An adapter that ends at once: the first back-end spends its time waiting to restart it.
  ASSERT_NO_FATAL_FAILURE(StartWithAdapter("/bin/false", R"("POS_ADAPTER_RESTART_MIN_BACKOFF": "3s")"));
  ASSERT_TRUE(LogShows("adapter supervisor restarting")) << Log();
  const std::filesystem::path folder = dir_.path() / "other";
  Child other = Child::Start(folder, OtherConfig(folder, NORVA_FAKE_ADAPTER_BIN));
  ASSERT_NE(other.pid, 0);
  ASSERT_TRUE(other.Ended(30s)) << "the later back-end took the pipe: " << other.Output();
  EXPECT_EQ(other.ExitCode(), 1) << other.Output();
  EXPECT_NE(other.Output().find(kPipeInUse), std::string::npos) << other.Output();
}

// The migration lock of the database, held as another migrating process holds it.
class HeldMigrationLock {
 public:
  explicit HeldMigrationLock(const std::string& db_path) {
    const std::string lock = std::filesystem::weakly_canonical(db_path).string() + ".migration-lock.db";
    if (sqlite3_open(lock.c_str(), &db_) == SQLITE_OK) {
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~HeldMigrationLock() {
    if (db_ != nullptr) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
    }
  }
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

TEST_F(StartStopEndToEndTest, AHeldMigrationLockEndsTheStartWithLockFailed) {
  std::filesystem::create_directories(dir_.path() / "data");
  HeldMigrationLock lock(DbPath());
  ASSERT_TRUE(lock.held());
  testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                   R"("POS_SQLITE_PATH": ")" + DbPath() + "\"}");
  Options options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
  options.MigrationLockWait = 300ms;
  auto rt = Runtime::Start(&ctx_, options);
  ASSERT_FALSE(rt.has_value());
  EXPECT_NE(rt.error().message().find("DB_MIGRATION_LOCK_FAILED: storage=pos-backend"), std::string::npos)
      << rt.error().message();
}

TEST_F(StartStopEndToEndTest, AStopSignalWhileTheMigrationLockIsHeldEndsTheProcess) {
  if (!std::filesystem::exists(Child::Program())) GTEST_SKIP() << "norva-edge-backend is not built";
  const std::filesystem::path folder = dir_.path() / "waiting";
  std::filesystem::create_directories(folder);
  const std::string db = (folder / "pos-edge.db").string();
  HeldMigrationLock lock(db);
  ASSERT_TRUE(lock.held());
  const std::string config = (folder / "config.json").string();
  testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                             R"("POS_SQLITE_PATH": ")" + db + "\"}");
  Child waiting = Child::Start(folder, config);
  ASSERT_NE(waiting.pid, 0);
  // It has opened the database and waits for the lock.
  for (int i = 0; i < 500 && !std::filesystem::exists(db); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  ::kill(waiting.pid, SIGTERM);
  ASSERT_TRUE(waiting.Ended(10s)) << "the stop signal did not end the wait: " << waiting.Output();
  EXPECT_EQ(waiting.ExitCode(), 0) << waiting.Output();
}

TEST_F(StartStopEndToEndTest, AnAdapterWithABadSettingSaysWhyInTheLogAndTheWorkerIsDegraded) {
  // The adapter reads these from the environment it inherits: its store in the test's folder, and a
  // relative CUPS folder, which stops it at start.
  ::setenv("WINDOWS_PRINTERS_STORE_PATH", (dir_.path() / "adapter" / "windows-printers.db").c_str(), 1);
  ::setenv("WINDOWS_PRINTERS_CUPS_BIN_DIR", "relative/bin", 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("WINDOWS_PRINTERS_CUPS_BIN_DIR");
      ::unsetenv("WINDOWS_PRINTERS_STORE_PATH");
    }
  } unset;
  ASSERT_NO_FATAL_FAILURE(StartWithAdapter(NORVA_ADAPTER_PROGRAM_BIN, R"("POS_ADAPTER_RESTART_MIN_BACKOFF": "5s")"));
  ASSERT_TRUE(LogShows("adapter supervisor restarting")) << Log();
  const std::string log = Log();
  // The adapter's own last words, marked as its output, and how it ended.
  EXPECT_NE(log.find("msg=\"Norva.Edge.Adapter.Windows output\""), std::string::npos) << log;
  EXPECT_NE(log.find("Norva.Edge.Adapter.Windows stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("WINDOWS_PRINTERS_CUPS_BIN_DIR"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"adapter process exited\""), std::string::npos) << log;
  EXPECT_NE(log.find("exit=\"exit status 1\""), std::string::npos) << log;
  // The worker reads degraded while its adapter fails.
  auto metrics = Client().Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("norva_pos_worker_health{component=\"printer-adapter\"} 0"), std::string::npos)
      << metrics->body;
}

// Another process holding the database's lock for a while, as a backup copy, the database tool or a
// monitoring read does (an exclusive lock), or as another program's write transaction or the database
// tool's vacuum does (a write lock, which readers pass): forked, it tells through a pipe once it holds
// the lock.
class LockingProcess {
 public:
  enum class Kind { kExclusive, kWrite };
  LockingProcess(const std::string& db_path, std::chrono::milliseconds hold, Kind kind = Kind::kExclusive) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      char held = 0;
      if (kind == Kind::kExclusive) {
        sqldb::testsupport::HeldLock lock(db_path);
        held = lock.held() ? 1 : 0;
        (void)!::write(fds[1], &held, 1);
        if (held) std::this_thread::sleep_for(hold);
      } else {
        sqlite3* db = nullptr;
        held = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                       sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK
                   ? 1
                   : 0;
        (void)!::write(fds[1], &held, 1);
        if (held) std::this_thread::sleep_for(hold);
        sqlite3_close_v2(db);
      }
      ::_exit(held ? 0 : 1);
    }
    ::close(fds[1]);
    char held = 0;
    held_ = pid_ > 0 && ::read(fds[0], &held, 1) == 1 && held == 1;
    ::close(fds[0]);
  }
  ~LockingProcess() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  // Ends it before its time; the lock goes with the process.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// A port of 127.0.0.1 nobody listens on right now.
int PortNobodyListensOn() {
  auto l = linkio::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  const std::string addr = (*l)->Addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// A restart while another process holds the database for two seconds waits the lock out and serves,
// three times in a row.
TEST_F(StartStopEndToEndTest, StartsBesideADatabaseLockOfTwoSecondsServe) {
  if (!std::filesystem::exists(Child::Program())) GTEST_SKIP() << "norva-edge-backend is not built";
  const std::filesystem::path folder = dir_.path() / "locked";
  std::filesystem::create_directories(folder);
  const std::string db = (folder / "pos-edge.db").string();
  const int port = PortNobodyListensOn();
  ASSERT_NE(port, 0);
  const std::string config = (folder / "config.json").string();
  testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:)" + std::to_string(port) +
                                 R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, "POS_SQLITE_PATH": ")" + db + "\"}");
  // Serves /health within the bound, or ended (or never came up) without serving.
  auto serves = [&](Child& backend) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1s);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = client.Get("/health"); r && r->status == 200) return true;
      if (int st = 0; ::waitpid(backend.pid, &st, WNOHANG) == backend.pid) {
        backend.status = st;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto stop = [&](Child& backend) {
    if (backend.status) return;
    ::kill(backend.pid, SIGTERM);
    EXPECT_TRUE(backend.Ended(30s)) << backend.Output();
  };
  {
    // The first start makes and migrates the database.
    Child first = Child::Start(folder, config);
    ASSERT_NE(first.pid, 0);
    ASSERT_TRUE(serves(first)) << first.Output();
    stop(first);
  }
  for (int i = 0; i < 3; ++i) {
    LockingProcess lock(db, 2s);
    ASSERT_TRUE(lock.held()) << "start " << i;
    Child backend = Child::Start(folder, config);
    ASSERT_NE(backend.pid, 0);
    const bool served = serves(backend);
    stop(backend);
    ASSERT_TRUE(served) << "start " << i << ": " << backend.Output();
  }
}

// True once the program answers /health with 200 within the bound; false when it ended (its status
// kept) or the bound passed first.
bool ServesHealth(Child& backend, int port, std::chrono::seconds bound = 120s) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (auto r = client.Get("/health"); r && r->status == 200) return true;
    if (int st = 0; ::waitpid(backend.pid, &st, WNOHANG) == backend.pid) {
      backend.status = st;
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A configuration of a back-end of its own on the port, its database in the folder, the adapter off.
std::string OwnConfig(const std::filesystem::path& folder, int port) {
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "config.json").string();
  testing::WriteFile(path, R"({"POS_HTTP_ADDR": "127.0.0.1:)" + std::to_string(port) +
                               R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, "POS_SQLITE_PATH": ")" +
                               (folder / "pos-edge.db").string() + "\"}");
  return path;
}

// A start beside another program's write transaction that outlasts the busy timeout (the database
// tool's vacuum, a long write) stops with status 1 naming the lock: the step that waited and the file,
// in the error it stops with and in the migration's record. It is not reported as a bare migration
// failure, which reads as a broken upgrade.
TEST_F(StartStopEndToEndTest, AStartBesideAWriteLockPastTheBusyTimeoutEndsNamingTheLock) {
  if (!std::filesystem::exists(Child::Program())) GTEST_SKIP() << "norva-edge-backend is not built";
  const std::filesystem::path folder = dir_.path() / "written";
  const int port = PortNobodyListensOn();
  ASSERT_NE(port, 0);
  const std::string config = OwnConfig(folder, port);
  const std::string db = (folder / "pos-edge.db").string();
  {
    Child first = Child::Start(folder, config);
    ASSERT_NE(first.pid, 0);
    ASSERT_TRUE(ServesHealth(first, port)) << first.Output();
    ::kill(first.pid, SIGTERM);
    ASSERT_TRUE(first.Ended(60s)) << first.Output();
    ASSERT_EQ(first.ExitCode(), 0) << first.Output();
  }
  LockingProcess lock(db, 12s, LockingProcess::Kind::kWrite);
  ASSERT_TRUE(lock.held());
  Child backend = Child::Start(folder, config);
  ASSERT_NE(backend.pid, 0);
  const bool ended = backend.Ended(60s);
  lock.Kill();
  ASSERT_TRUE(ended) << "the start did not end while the lock was held: " << backend.Output();
  EXPECT_EQ(backend.ExitCode(), 1) << backend.Output();
  const std::string out = backend.Output();
  EXPECT_NE(out.find("DB_MIGRATION_FAILED: storage=pos-backend version="), std::string::npos) << out;
  EXPECT_NE(out.find(": migration bookkeeping: " + db + ": database is locked"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("cause":"database is locked","database_file":")" + db + R"(","waiting_step":"migration bookkeeping")"),
            std::string::npos)
      << out;
}

// One way of stopping a start on an empty folder.
enum class StopAt { kAtOnce, kMidMigration, kAfterHealth };

// Whether the process blocks SIGTERM in its main thread: its signal listener is in place. A signal
// before that ends the process the platform's way, before the program has begun.
bool ListensForSignals(pid_t pid) {
  const std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
  return ((blocked >> (SIGTERM - 1)) & 1U) != 0;
}

// What a sanitizer writes when it finds a fault; the program's exit status shows most of them too.
bool SanitizerReported(const std::string& output) {
  for (std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                "runtime error:", "double free", "corruption"}) {
    if (output.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Starts of the program on an empty folder stopped by SIGTERM at once (as soon as it listens for the
// signal), while the migration runs (its lock file has appeared) and right after /health answers:
// every one exits 0 with nothing reported by a sanitizer the program was built with. A few cycles
// here; NORVA_STARTSTOP_CYCLES asks for more of each way and NORVA_STARTSTOP_BURN=1 runs one CPU
// burner per core beside them (make test-startstop).
TEST(StartStopLoopTest, StartsOnAnEmptyFolderStoppedSoonAfterwardsAllExitCleanly) {
  if (!std::filesystem::exists(Child::Program())) GTEST_SKIP() << "norva-edge-backend is not built";
  OwnRuntimeDir own_run_dir;
  norva::testing::TempDir dir;
  const char* cycles_text = std::getenv("NORVA_STARTSTOP_CYCLES");
  const int cycles = cycles_text != nullptr && std::atoi(cycles_text) > 0 ? std::atoi(cycles_text) : 2;
  const char* burn_text = std::getenv("NORVA_STARTSTOP_BURN");
  const bool burn = burn_text != nullptr && std::string_view(burn_text) == "1";

  std::atomic<bool> burning{burn};
  std::vector<std::thread> burners;
  for (unsigned i = 0; burn && i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
    burners.emplace_back([&burning] {
      std::uint64_t x = 1;
      while (burning.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      if (x == 0) std::abort();  // keeps the loop from being optimised away
    });
  }
  struct StopBurners {
    std::atomic<bool>& burning;
    std::vector<std::thread>& burners;
    ~StopBurners() {
      burning = false;
      for (auto& t : burners) t.join();
    }
  } stop_burners{burning, burners};

  int mid_migration = 0;  // stops that came before the migration's outcome was written
  int n = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (StopAt way : {StopAt::kAtOnce, StopAt::kMidMigration, StopAt::kAfterHealth}) {
      const std::filesystem::path folder = dir.path() / ("start-" + std::to_string(n++));
      const int port = PortNobodyListensOn();
      ASSERT_NE(port, 0);
      const std::string config = OwnConfig(folder, port);
      const std::filesystem::path lock_file =
          std::filesystem::weakly_canonical(folder).string() + "/pos-edge.db.migration-lock.db";
      Child backend = Child::Start(folder, config);
      ASSERT_NE(backend.pid, 0);
      const auto until = std::chrono::steady_clock::now() + 120s;
      bool running = true;
      auto still_running = [&] {
        if (int st = 0; ::waitpid(backend.pid, &st, WNOHANG) == backend.pid) {
          backend.status = st;
          running = false;
        }
        return running && std::chrono::steady_clock::now() < until;
      };
      if (way == StopAt::kAtOnce) {
        while (still_running() && !ListensForSignals(backend.pid)) std::this_thread::sleep_for(100us);
      } else if (way == StopAt::kMidMigration) {
        while (still_running() && !std::filesystem::exists(lock_file)) std::this_thread::sleep_for(100us);
        if (testing::ReadFile(backend.err).find("\"storage_id\":\"pos-backend\"") == std::string::npos) ++mid_migration;
      } else {
        ASSERT_TRUE(ServesHealth(backend, port)) << "start " << n << " " << backend.Ending();
      }
      ASSERT_TRUE(running) << "start " << n << " ended before its stop: " << backend.Ending();
      ::kill(backend.pid, SIGTERM);
      ASSERT_TRUE(backend.Ended(120s)) << "start " << n << " did not stop: " << backend.Ending();
      const std::string out = backend.Output();
      EXPECT_EQ(backend.ExitCode(), 0) << "start " << n << " " << backend.Ending();
      EXPECT_FALSE(SanitizerReported(out)) << "start " << n << " " << backend.Ending();
      if (HasFailure()) return;
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }
  std::cout << "start/stop loop: " << n << " starts, " << mid_migration << " stopped mid-migration"
            << (burn ? ", beside CPU burners" : "") << "\n";
}

}  // namespace

}  // namespace norva::edgeruntime::e2e_test
