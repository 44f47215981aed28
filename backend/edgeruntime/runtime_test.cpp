#include "backend/edgeruntime/runtime.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/platform/linkio/conn.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"
#include "common/platform/pipepath/pipepath.h"
#include "testing/refusal.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace norva::edgeruntime::runtime_test {

using namespace std::chrono_literals;

// The bound of each shutdown wait where the test expects every part to stop: one a loaded machine
// meets. A test of the bound itself gives its own, short one.
constexpr auto kStopBound = 60s;

// A plugin that records what the host does with it. Its Run waits for its context, or, when told to
// ignore cancellation, until the test releases it.
class RecordingPlugin final : public edgeplugin::Plugin {
 public:
  explicit RecordingPlugin(std::string name, bool throw_on_open = false, bool ignore_cancel = false)
      : name_(std::move(name)), throw_on_open_(throw_on_open), ignore_cancel_(ignore_cancel) {}
  ~RecordingPlugin() override { Release(); }

  std::string Name() const override { return name_; }
  Status Open(const Context&, const edgeplugin::Host& host) override {
    ++opens;
    data_dir = host.DataDir;
    if (on_open) on_open();
    if (throw_on_open_) throw std::runtime_error("open blew up");
    return Ok();
  }
  void Run(const Context& ctx) override {
    ++runs_started;
    if (ignore_cancel_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    } else {
      ctx.Wait();
    }
    ++runs_ended;
  }
  Status Close() override {
    ++closes;
    return Ok();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<int> opens{0}, runs_started{0}, runs_ended{0}, closes{0};
  std::string data_dir;
  std::function<void()> on_open;  // runs inside Open, on the start-up thread

 private:
  std::string name_;
  bool throw_on_open_;
  bool ignore_cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A client that asks for a file and never reads the answer, so the server's write stays blocked and
// the connection stays busy.
class StalledDownload {
 public:
  StalledDownload(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    // The first byte shows the answer is on its way; the rest is read a little at a time, slower than
    // any drain ends (a client that takes nothing for the request's time is closed by the server).
    char first = 0;
    connected_ = connected_ && ::recv(fd_, &first, 1, 0) == 1;
    if (connected_) {
      reader_ = std::thread([this] {
        char buf[1024];
        while (!stop_.load() && ::recv(fd_, buf, sizeof(buf), 0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
    }
  }
  ~StalledDownload() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& extra = "") {
    const std::string path = (dir_.path() / "config.json").string();
    testing::WriteFile(path, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, "POS_SQLITE_PATH": ")" + DbPath() + "\"" + extra + "}");
    return path;
  }
  std::string DbPath() const { return (dir_.path() / "data" / "pos-edge.db").string(); }
  std::string LogPath() const { return (dir_.path() / "data" / "logs" / "pos-edge.log").string(); }
  static int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }
  // The last connection to the database has gone when SQLite removed the WAL files.
  bool DatabaseClosed() const {
    return std::filesystem::exists(DbPath()) && !std::filesystem::exists(DbPath() + "-wal") &&
           !std::filesystem::exists(DbPath() + "-shm");
  }
  // A web client folder with an index page and a file too large to fit in the sockets' buffers.
  std::string WebClientWithLargeFile() {
    const auto ui = dir_.path() / "ui";
    testing::WriteFile(ui / "index.html", "<!doctype html><title>POS</title>");
    std::ofstream big(ui / "big.bin", std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) big << chunk;
    return ui.string();
  }
  static Options WithPlugins(Options options, std::vector<std::shared_ptr<RecordingPlugin>> plugins) {
    std::vector<PluginRegistration> registrations;
    for (auto& p : plugins) registrations.push_back({p, {}});
    options.Plugins = std::move(registrations);
    return options;
  }

  testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

// The promtool program on the PATH, or empty.
std::string FindPromtool() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  for (std::string_view dir : Split(path, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Scrapes /metrics until the text holds the series (components set their state from their own tasks).
std::string ScrapeUntil(httplib::Client& client, const std::vector<std::string>& series) {
  std::string body;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto metrics = client.Get("/metrics");
    if (metrics) body = metrics->body;
    bool all = true;
    for (const std::string& s : series) all = all && body.find(s) != std::string::npos;
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  return body;
}

TEST_F(RuntimeTest, ServesHealthAndStopsCleanly) {
  auto before = logging::Default();
  auto plugin = std::make_shared<RecordingPlugin>("sample");
  auto rt = Runtime::Start(&ctx_, WithPlugins(Options{Config(), kStopBound, nullptr}, {plugin}));
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  const std::string addr = (*rt)->Addr();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_NE(Port(addr), 0);

  httplib::Client client("127.0.0.1", Port(addr));
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(health->body.starts_with("{\"build\":{\"modified\":")) << health->body;
  EXPECT_TRUE(health->body.ends_with(",\"status\":\"ok\"}\n")) << health->body;

  // The metrics page, not measured itself, shows the request to /health and one worker-health series
  // per component: the plugin's and the telemetry collector's.
  const std::string page =
      ScrapeUntil(client, {"norva_pos_worker_health{component=\"telemetry-collector\"}",
                           "norva_pos_worker_health{component=\"plugin-sample\"} 1"});
  EXPECT_NE(page.find("norva_pos_http_server_duration_seconds_count{"), std::string::npos) << page;
  EXPECT_NE(page.find("http_route=\"/health\""), std::string::npos) << page;
  EXPECT_EQ(page.find("/metrics"), std::string::npos);
  EXPECT_NE(page.find("norva_pos_worker_health{component=\"plugin-sample\"} 1"), std::string::npos) << page;
  EXPECT_NE(page.find("norva_pos_worker_health{component=\"telemetry-collector\"}"), std::string::npos) << page;
  if (const std::string promtool = FindPromtool(); !promtool.empty()) {
    const std::string input = dir_.File("metrics.txt");
    const std::string output = dir_.File("promtool.out");
    testing::WriteFile(input, page);
    const std::string command = "'" + promtool + "' check metrics < '" + input + "' > '" + output + "' 2>&1";
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << testing::ReadFile(output) << "\n" << page;
  }

  // One runtime per process; the refusal leaves the running one alone.
  auto second = Runtime::Start(&ctx_, Options{Config(), kStopBound, nullptr});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Norva.Edge.Backend runtime is already running in this process");
  auto still = client.Get("/health");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);

  (*rt)->Stop();
  EXPECT_TRUE((*rt)->Wait().has_value());
  EXPECT_EQ(logging::Default(), before);  // the previous logger is back
  EXPECT_EQ(plugin->data_dir, (dir_.path() / "data").string());
  EXPECT_EQ(plugin->runs_ended.load(), 1);
  EXPECT_EQ(plugin->closes.load(), 1);
  EXPECT_TRUE(DatabaseClosed());

  const std::string log = testing::ReadFile(LogPath());
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend build identity\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend listening\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"database startup migration\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Norva.Edge plugin opened\""), std::string::npos);
  EXPECT_NE(log.find("component=plugin-sample state=stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend runtime stopped\""), std::string::npos);

  // After a full stop a new runtime may start in the same process.
  auto again = Runtime::Start(&ctx_, Options{Config(), kStopBound, nullptr});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  (*again)->Stop();
  EXPECT_TRUE((*again)->Wait().has_value());
}

// A named backup killed mid-copy left its private copy under the temporary name: the next start
// removes it and its side file with a warning each, and leaves finished backups and the migration
// runner's files alone.
TEST_F(RuntimeTest, StartRemovesTheCopiesAKilledBackupLeft) {
  const std::filesystem::path backups = dir_.path() / "backups";
  const std::string unfinished = (backups / "pos-backend_backup_after_cash_session_close_20250131T235959Z.db.tmp").string();
  const std::string finished = (backups / "pos-backend_backup_after_cash_session_close_20250130T235959Z.db").string();
  std::filesystem::create_directories(backups);
  testing::WriteFile(unfinished, "partial");
  testing::WriteFile(unfinished + "-journal", "partial");
  testing::WriteFile(finished, "a finished copy");
  auto rt = Runtime::Start(&ctx_, Options{Config(R"(, "POS_SQLITE_BACKUP_DIR": ")" + backups.string() + "\""), kStopBound, nullptr});
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  (*rt)->Stop();
  ASSERT_TRUE((*rt)->Wait());
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  EXPECT_FALSE(std::filesystem::exists(unfinished + "-journal"));
  EXPECT_EQ(testing::ReadFile(finished), "a finished copy");
  const std::string log = testing::ReadFile(LogPath());
  std::size_t warnings = 0;
  for (std::size_t at = log.find("msg=\"unfinished sqlite backup removed\""); at != std::string::npos;
       at = log.find("msg=\"unfinished sqlite backup removed\"", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << log;
}

TEST_F(RuntimeTest, AddressInUseFailsStartUpAndUnwindsWhatStarted) {
  auto before = logging::Default();
  httplib::Server blocker;
  int port = blocker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  auto plugin = std::make_shared<RecordingPlugin>("sample");
  auto rt = Runtime::Start(
      &ctx_, WithPlugins(Options{Config(R"(, "POS_HTTP_ADDR": "127.0.0.1:)" + std::to_string(port) + "\""), kStopBound, nullptr},
                         {plugin}));
  if (rt.has_value()) {
    (*rt)->Stop();
    (void)(*rt)->Wait();
  }
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().message().starts_with("Norva.Edge.Backend HTTP listen failed: ")) << rt.error().message();
  const std::string log = testing::ReadFile(LogPath());
  EXPECT_NE(log.find("error_code=EDGE_HTTP_LISTEN_FAILED"), std::string::npos);
  EXPECT_NE(log.find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos);
  // The plugin's work that had started was stopped, the plugin closed, the database closed and the
  // previous logger put back.
  EXPECT_EQ(plugin->runs_started.load(), 1);
  EXPECT_EQ(plugin->runs_ended.load(), 1);
  EXPECT_EQ(plugin->closes.load(), 1);
  EXPECT_TRUE(DatabaseClosed());
  EXPECT_EQ(logging::Default(), before);
  EXPECT_EQ(log.find("EDGE_WORKERS_STOP_TIMEOUT"), std::string::npos);
  EXPECT_NE(log.find("level=WARN msg=\"Norva.Edge.Backend runtime stopped\" operation=pos.shutdown "
                     "action=runtime.stop result=failed"),
            std::string::npos)
      << log;
}

TEST_F(RuntimeTest, AdapterModeIsCheckedAndTelegramKeysOnlyWarn) {
  ::setenv("POS_ADAPTER_SUPERVISION_MODE", "bogus", 1);
  auto refused = Runtime::Start(&ctx_, Options{Config(), kStopBound, nullptr});
  ::unsetenv("POS_ADAPTER_SUPERVISION_MODE");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported POS_ADAPTER_SUPERVISION_MODE \"bogus\"");
  EXPECT_TRUE(DatabaseClosed());

  auto rt = Runtime::Start(&ctx_, Options{Config(R"(, "POS_TELEGRAM_CHAT_ID": " 42 ")"), kStopBound, nullptr});
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  (*rt)->Stop();
  EXPECT_TRUE((*rt)->Wait().has_value());
  const std::string log = testing::ReadFile(LogPath());
  const std::string warning =
      "level=WARN msg=\"Norva.Edge.Backend Telegram worker config ignored; Telegram reports are Cloud-side\" "
      "operation=pos.startup action=telegram_worker_config result=ignored error_code=POS_TELEGRAM_MOVED_TO_CLOUD";
  const auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
}

// The claim of the adapter's pipe at start-up: a second back-end of the same user finds the pipe
// served by the first and refuses to start with that reason, leaving the first one's socket where it
// is; a claim that fails otherwise says what failed; a runtime folder too long for a socket address
// below it starts.
TEST_F(RuntimeTest, TheStartSaysWhyTheAdapterPipeCannotBeClaimed) {
  const std::string pipe = R"(\\.\pipe\norva-pos-edge-adapter-windows-printers-main)";
  const std::string config = (dir_.path() / "spawn.json").string();
  testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_EXE": "/nonexistent/adapter", )"
                             R"("POS_SQLITE_PATH": ")" + DbPath() + "\"}");
  constexpr std::string_view kInUse = "printer adapter pipe is in use by another running back-end: ";
  struct Case {
    std::string what;
    bool long_folder;                                      // else a short one of its own
    std::function<std::unique_ptr<linkio::Listener>(const std::string& run)> arrange;
    std::string refusal;                                   // the start of the error; empty: it starts
  } cases[] = {
      {"served by another back-end", false,
       [&](const std::string&) {
         auto first = linkio::ListenPipe(pipe);
         EXPECT_TRUE(first.has_value()) << first.error().message();
         return first ? std::move(*first) : nullptr;
       },
       std::string(kInUse)},
      // (a folder open to others would be narrowed at start-up; a link in its place is left alone)
      {"a link in place of the socket folder", false,
       [](const std::string& run) {
         std::filesystem::create_directory(run + "/private");
         ::chmod((run + "/private").c_str(), 0700);
         std::filesystem::create_directory_symlink(run + "/private", run + "/norva-pipes");
         return nullptr;
       },
       "claim printer adapter pipe: pipe socket folder is unsafe"},
      {"a runtime folder too long for a socket address", true, [](const std::string&) { return nullptr; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir short_tmp("/tmp");  // a socket path has room for about a hundred bytes only
    const std::string run = c.long_folder ? dir_.File(std::string(120, 'r')) : short_tmp.path().string();
    std::filesystem::create_directories(run);
    testing::ScopedEnv env("XDG_RUNTIME_DIR", run);
    const std::string socket = *pipepath::SocketPath(pipe);
    std::unique_ptr<linkio::Listener> first = c.arrange(run);
    auto rt = Runtime::Start(&ctx_, Options{config, kStopBound, nullptr});
    if (rt) {
      (*rt)->Stop();
      EXPECT_TRUE((*rt)->Wait().has_value());
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(rt.has_value()) << rt.error().message();
    } else {
      ASSERT_FALSE(rt.has_value());
      EXPECT_TRUE(rt.error().message().starts_with(c.refusal)) << rt.error().message();
      EXPECT_EQ(Is(rt.error(), linkio::kErrPipeInUse), c.refusal == kInUse) << rt.error().message();
    }
    if (first) {
      EXPECT_TRUE(std::filesystem::exists(socket)) << "the refusal leaves the served socket in place";
      first->Close();
    }
    // The runtime gone, its claim on the pipe is gone with its lock file: a stopped back-end leaves
    // nothing in the socket folder (the short one in /tmp for a runtime folder too long).
    rt = Fail(Error::New("the runtime is gone"));
    EXPECT_FALSE(std::filesystem::exists(socket + ".lock")) << "the stopped back-end left " << socket << ".lock";
    std::error_code ec;
    std::filesystem::remove(socket + ".lock", ec);
  }
}

// A plugin whose destruction takes a while, and says when it is over.
class SlowToDestroyPlugin final : public edgeplugin::Plugin {
 public:
  explicit SlowToDestroyPlugin(std::atomic<bool>* gone) : gone_(gone) {}
  ~SlowToDestroyPlugin() override {
    std::this_thread::sleep_for(100ms);
    gone_->store(true);
  }
  std::string Name() const override { return "slow-to-destroy"; }
  Status Open(const Context&, const edgeplugin::Host&) override { return Ok(); }
  void Run(const Context& ctx) override { ctx.Wait(); }
  Status Close() override { return Ok(); }

 private:
  std::atomic<bool>* gone_;
};

// Once Wait says the runtime is done, nothing it started is still going away: the program may end the
// process right then (a plugin still being destroyed beside the exit could abort it).
TEST_F(RuntimeTest, NothingOfTheRuntimeIsStillBeingTornDownOnceItIsDone) {
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    std::atomic<bool> gone{false};
    Options options{Config(), kStopBound, nullptr};
    options.Plugins = std::vector<PluginRegistration>{{std::make_shared<SlowToDestroyPlugin>(&gone), {}}};
    auto rt = Runtime::Start(&ctx_, std::move(options));
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    (*rt)->Stop();
    EXPECT_TRUE((*rt)->Wait().has_value());
    EXPECT_TRUE(gone.load()) << "the runtime was reported done while its plugin was still being destroyed";
    while (!gone.load()) std::this_thread::sleep_for(1ms);
  }
}

// A key of the configuration file that nothing reads and a value outside its set: one warning each.
TEST_F(RuntimeTest, UnreadConfigurationKeysAndValuesOutsideTheirSetAreWarnedOnce) {
  auto rt = Runtime::Start(&ctx_, Options{Config(R"(, "POS_LOG_LEVEL": "verbose", "POS_HTTP_ADRR": ":9090")"), kStopBound, nullptr});
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  (*rt)->Stop();
  EXPECT_TRUE((*rt)->Wait().has_value());
  const std::string log = testing::ReadFile(LogPath());
  for (const std::string key : {"POS_LOG_LEVEL", "POS_HTTP_ADRR"}) {
    SCOPED_TRACE(key);
    const std::string warning = "config_key=" + key + " ";
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    EXPECT_NE(log.rfind("level=WARN msg=\"Norva.Edge.Backend configuration setting ignored\"", first), std::string::npos);
  }
  EXPECT_EQ(log.find("config_key=POS_SQLITE_PATH"), std::string::npos);
}

// A duration or an integer that does not read as its kind (no unit, zero or less, not a number) is
// warned about once, naming the key and the value, and the default applies; good values are not.
// The logging line shows the level in force, not the word that was given.
TEST_F(RuntimeTest, DurationsAndIntegersOutsideTheirKindAreWarnedWithKeyAndValue) {
  struct Case {
    const char* key;
    const char* value;  // JSON text of the member
    bool warned;
  } cases[] = {
      {"POS_PROVISIONING_POLL_INTERVAL", R"("fast")", true},
      {"POS_SYNC_SENDER_POLL_INTERVAL", R"("30")", true},
      {"POS_DELIVERY_SCHEDULER_INTERVAL", R"("0s")", true},
      {"POS_ADAPTER_PONG_TIMEOUT", R"("-5s")", true},
      {"POS_TELEMETRY_COLLECTOR_INTERVAL", R"("1m30s")", false},
      {"POS_SYNC_SENDER_BATCH_SIZE", R"("-4")", true},
      {"POS_PRINT_CONFIRMATION_WAIT_SECONDS", R"("abc")", true},
      {"POS_ADAPTER_MAX_MISSED_PONGS", "0", true},
      {"POS_RECIPE_SUGGESTION_MAX_TIME_DELTA_MINUTES", R"(" 90 ")", false},
      {"POS_SYNC_SENDER_EMERGENCY_PENDING_THRESHOLD", "7", false},
  };
  std::string extra = R"(, "POS_LOG_LEVEL": "verbose")";
  for (const Case& c : cases) extra += fmt::format(R"(, "{}": {})", c.key, c.value);
  auto rt = Runtime::Start(&ctx_, Options{Config(extra), kStopBound, nullptr});
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  (*rt)->Stop();
  EXPECT_TRUE((*rt)->Wait().has_value());
  const std::string log = testing::ReadFile(LogPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string named = "config_key=" + std::string(c.key) + " ";
    const auto at = log.find(named);
    if (!c.warned) {
      EXPECT_EQ(at, std::string::npos) << log;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(named, at + 1), std::string::npos) << "warned twice";
    const std::string line = log.substr(at, log.find('\n', at) - at);
    std::string shown = c.value;
    if (shown.front() == '"') shown = shown.substr(1, shown.size() - 2);
    EXPECT_NE(line.find("config_value=" + shown), std::string::npos) << line;
    EXPECT_NE(line.find("the default applies"), std::string::npos) << line;
  }
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend file logging enabled\""), std::string::npos) << log;
  EXPECT_NE(log.find("log_level=INFO"), std::string::npos) << log;
  EXPECT_EQ(log.find("log_level=VERBOSE"), std::string::npos) << log;
}

// Without a cloud URL no sync sender runs, and without POS_PRINT_WORKER_ENABLED no print worker: each is
// noted once at start-up by a record without fields. A cloud URL whose sender is switched off by
// POS_SYNC_SENDER_ENABLED is not noted.
TEST_F(RuntimeTest, DisabledSyncSenderAndPrintWorkerAreNoted) {
  const std::string sync_disabled = "level=INFO msg=\"Norva.Edge.Backend sync sender disabled\"\n";
  const std::string print_disabled = "level=INFO msg=\"Norva.Edge.Backend print worker disabled\"\n";
  struct Case {
    const char* name;
    std::string config;
    bool sync_noted;
    bool print_noted;
  } cases[] = {
      {"defaults", "", true, true},
      {"cloud URL and print worker", R"(, "POS_CLOUD_SYNC_URL": "https://cloud.example.com", "POS_PRINT_WORKER_ENABLED": true)",
       false, false},
      {"cloud URL with the sender off",
       R"(, "POS_CLOUD_SYNC_URL": "https://cloud.example.com", "POS_SYNC_SENDER_ENABLED": false)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    auto rt = Runtime::Start(&ctx_, Options{Config(c.config), kStopBound, nullptr, std::vector<PluginRegistration>{}});
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    (*rt)->Stop();
    EXPECT_TRUE((*rt)->Wait().has_value());
    const std::string log = testing::ReadFile(LogPath());
    for (const auto& [record, noted] : {std::pair{sync_disabled, c.sync_noted}, std::pair{print_disabled, c.print_noted}}) {
      const auto at = log.find(record);
      EXPECT_EQ(at != std::string::npos, noted) << record << log;
      if (at != std::string::npos) {
        EXPECT_EQ(log.find(record, at + 1), std::string::npos) << record;
      }
    }
  }
}

// The workers start once the plugins are open, in order: the sync sender's turn (without a cloud URL,
// its record and the backfill), the telemetry collector, the print worker, and provisioning last.
TEST_F(RuntimeTest, WorkersStartAfterThePluginsInTheirOrder) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> in_order;
  } cases[] = {
      {"no cloud URL", "",
       {"msg=\"Norva.Edge plugin opened\"", "msg=\"Norva.Edge.Backend sync sender disabled\"",
        "msg=\"Norva.Edge.Backend print worker disabled\""}},
      {"cloud URL", R"(, "POS_CLOUD_SYNC_URL": "https://cloud.example.com")",
       {"msg=\"Norva.Edge plugin opened\"", "msg=\"Norva.Edge.Backend print worker disabled\"",
        "component=provisioning state=starting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    // While the plugin opens, no worker may have started: it watches the log for the provisioning
    // component for a while (longer than a thread takes to start).
    auto plugin = std::make_shared<RecordingPlugin>("sample");
    bool worker_seen_at_open = false;
    plugin->on_open = [&] {
      for (int i = 0; i < 50 && !worker_seen_at_open; ++i) {
        worker_seen_at_open = testing::ReadFile(LogPath()).find("component=provisioning") != std::string::npos;
        std::this_thread::sleep_for(10ms);
      }
    };
    auto rt = Runtime::Start(&ctx_, WithPlugins(Options{Config(c.config), kStopBound, nullptr}, {plugin}));
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    (*rt)->Stop();
    EXPECT_TRUE((*rt)->Wait().has_value());
    EXPECT_FALSE(worker_seen_at_open);
    const std::string log = testing::ReadFile(LogPath());
    std::size_t previous = 0;
    for (const std::string& record : c.in_order) {
      const auto at = log.find(record);
      ASSERT_NE(at, std::string::npos) << record << "\n" << log;
      EXPECT_GT(at, previous) << record << "\n" << log;
      previous = at;
    }
  }
}

TEST_F(RuntimeTest, PluginWhoseOpenThrowsIsLeftOutAndTheBackEndServes) {
  auto broken = std::make_shared<RecordingPlugin>("broken", /*throw_on_open=*/true);
  auto rt = Runtime::Start(&ctx_, WithPlugins(Options{Config(), kStopBound, nullptr}, {broken}));
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  httplib::Client client("127.0.0.1", Port((*rt)->Addr()));
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const std::string page = ScrapeUntil(client, {"norva_pos_worker_health{component=\"telemetry-collector\"}"});
  EXPECT_EQ(page.find("plugin-broken"), std::string::npos) << page;  // no background work
  (*rt)->Stop();
  EXPECT_TRUE((*rt)->Wait().has_value());

  EXPECT_EQ(broken->runs_started.load(), 0);
  EXPECT_EQ(broken->closes.load(), 1);  // still closed at shutdown
  const std::string log = testing::ReadFile(LogPath());
  EXPECT_NE(log.find("level=ERROR msg=\"Norva.Edge plugin open failed, core continues without plugin\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("plugin=broken error_code=PLUGIN_OPEN_FAILED internal_error=\"plugin panic: open blew up\\n"),
            std::string::npos)
      << log;
}

// A stop resets a download whose client reads nothing instead of waiting the drain's bound for it, so
// the only bound exceeded is the stuck worker's.
TEST_F(RuntimeTest, AStopResetsAStalledDownloadAndOnlyAStuckWorkerExceedsTheBound) {
  auto stubborn = std::make_shared<RecordingPlugin>("stubborn", false, /*ignore_cancel=*/true);
  const std::string ui = WebClientWithLargeFile();
  auto rt = Runtime::Start(
      &ctx_, WithPlugins(Options{Config(R"(, "POS_UI_DIST_DIR": ")" + ui + "\""), 1s, nullptr}, {stubborn}));
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  StalledDownload download(Port((*rt)->Addr()), "/big.bin");
  ASSERT_TRUE(download.connected());

  (*rt)->Stop();
  Status result = (*rt)->Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Norva.Edge.Backend runtime shutdown exceeded its bound: workers");

  // The stuck worker is abandoned, not waited for: the plugin is closed and so is the database.
  EXPECT_EQ(stubborn->runs_ended.load(), 0);
  EXPECT_EQ(stubborn->closes.load(), 1);
  EXPECT_TRUE(DatabaseClosed());
  const std::string log = testing::ReadFile(LogPath());
  EXPECT_EQ(log.find("http drain"), std::string::npos) << log;
  EXPECT_NE(log.find("level=WARN msg=\"Norva.Edge.Backend workers did not stop in time; closing database\" "
                     "operation=pos.shutdown action=workers.wait result=timeout error_code=EDGE_WORKERS_STOP_TIMEOUT"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=WARN msg=\"Norva.Edge.Backend runtime stopped\""), std::string::npos);
  stubborn->Release();
  while (stubborn->runs_ended.load() == 0) std::this_thread::sleep_for(1ms);
}

// SIGTERM while a client leaves its answer unread: the answer waiting for it is reset, the drain ends
// within its bound and the back-end exits 0, so the service is not recorded as failed.
TEST_F(RuntimeTest, TerminateSignalWithAnUnreadAnswerResetsItAndExitsWithStatusZero) {
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "norva-edge-backend is not built";
  const std::string ui = WebClientWithLargeFile();
  const std::string config = Config(R"(, "POS_UI_DIST_DIR": ")" + ui + "\"");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, dir_.File("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir_.File("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("POS_")) env_text.emplace_back(*e);
  }
  env_text.push_back("POS_CONFIG_PATH=" + config);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = bin.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The bound address, from the "listening" record of the log file.
  int port = 0;
  for (const auto until = std::chrono::steady_clock::now() + 120s; port == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(LogPath())) continue;
    const std::string log = testing::ReadFile(LogPath());
    const std::string marker = "msg=\"Norva.Edge.Backend listening\" addr=127.0.0.1:";
    if (auto at = log.find(marker); at != std::string::npos) port = std::atoi(log.c_str() + at + marker.size());
  }
  if (port == 0) ::kill(pid, SIGKILL);
  ASSERT_NE(port, 0) << testing::ReadFile(dir_.File("stderr.txt"));

  {
    StalledDownload download(port, "/big.bin");
    ASSERT_TRUE(download.connected());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadFile(dir_.File("stderr.txt"));
  }
  const std::string err = testing::ReadFile(dir_.File("stderr.txt"));
  EXPECT_EQ(err.find("Norva.Edge.Backend stopped"), std::string::npos) << err;
  EXPECT_EQ(err.find("http drain"), std::string::npos) << err;
  EXPECT_NE(testing::ReadFile(LogPath()).find("level=INFO msg=\"Norva.Edge.Backend runtime stopped\""), std::string::npos)
      << testing::ReadFile(LogPath());
  EXPECT_TRUE(DatabaseClosed());
}

// The default driver that cancels a context the first time its name is asked once the database file
// exists: that is when the migration prepares its run, after the database was opened.
class CancellingDriver final : public sqlitedriver::Driver {
 public:
  CancellingDriver(std::string db_path, CancelFunc cancel) : db_path_(std::move(db_path)), cancel_(std::move(cancel)) {}
  Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const override {
    return sqlitedriver::Default().Backup(ctx, conn, destination_path);
  }
  std::string Name() const override {
    if (!cancelled_.load() && std::filesystem::exists(db_path_)) {
      cancelled_.store(true);
      cancel_();
    }
    return sqlitedriver::Default().Name();
  }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::string db_path_;
  CancelFunc cancel_;
  mutable std::atomic<bool> cancelled_{false};
};

TEST_F(RuntimeTest, ACancellationDuringTheMigrationStopsStartUpRightAfterIt) {
  auto before = logging::Default();
  auto [ctx, cancel] = ctx_.WithCancel();
  const CancellingDriver driver(DbPath(), cancel);
  auto plugin = std::make_shared<RecordingPlugin>("sample");
  auto rt = Runtime::Start(&ctx, WithPlugins(Options{Config(), kStopBound, &driver}, {plugin}));
  if (rt.has_value()) {
    (*rt)->Stop();
    (void)(*rt)->Wait();
  }
  ASSERT_TRUE(driver.cancelled());
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(Is(rt.error(), kErrCanceled)) << rt.error().message();

  // The migration ran to its end; nothing after it ran, and what had started was undone.
  const std::string log = testing::ReadFile(LogPath());
  EXPECT_NE(log.find("msg=\"database startup migration\" result=success"), std::string::npos) << log;
  EXPECT_EQ(plugin->opens.load(), 0);
  EXPECT_EQ(log.find("sync sender disabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("Norva.Edge.Backend listening"), std::string::npos) << log;
  EXPECT_NE(log.find("level=WARN msg=\"Norva.Edge.Backend runtime stopped\""), std::string::npos) << log;
  EXPECT_TRUE(DatabaseClosed());
  EXPECT_EQ(logging::Default(), before);
}

// Start-up fails at each phase in turn, before the phase runs: the clean-ups of the phases before it
// ran, last registered first, the database is closed (or was never made), the previous logger is back
// and whatever plugin work had started has stopped. A full start and stop runs every clean-up.
TEST_F(RuntimeTest, AFailedPhaseUndoesThePhasesBeforeItInReverse) {
  struct Case {
    const char* phase;
    std::vector<std::string> cleanups;  // the clean-ups the phase registers, in order
  } cases[] = {
      {"configure", {"logger", "stop record", "telemetry"}},
      {"open store", {"database", "plugins"}},
      {"build services", {"workers"}},
      {"build HTTP tree", {}},
      {"start workers", {}},
      {"listen", {}},
  };
  auto before = logging::Default();
  std::vector<std::string> registered;  // by the phases before the failing one
  std::vector<std::string> phases;       // the phases up to the failing one
  for (const Case& c : cases) {
    phases.emplace_back(c.phase);
    SCOPED_TRACE(c.phase);
    std::filesystem::remove_all(dir_.path() / "data");
    std::vector<std::string> phases_begun;
    std::vector<std::string> ran;
    auto plugin = std::make_shared<RecordingPlugin>("sample");
    Options options = WithPlugins(Options{Config(), kStopBound, nullptr}, {plugin});
    options.Probe.BeforePhase = [&, failing = std::string(c.phase)](std::string_view phase) -> Status {
      phases_begun.emplace_back(phase);
      if (phase == failing) return Fail(Error::New("injected failure of " + failing));
      return Ok();
    };
    options.Probe.CleanupRuns = [&](std::string_view cleanup) { ran.emplace_back(cleanup); };
    auto rt = Runtime::Start(&ctx_, options);
    if (rt.has_value()) {
      (*rt)->Stop();
      (void)(*rt)->Wait();
    }
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().message(), std::string("injected failure of ") + c.phase);
    EXPECT_EQ(phases_begun, phases);
    EXPECT_EQ(ran, std::vector<std::string>(registered.rbegin(), registered.rend()));
    if (std::find(registered.begin(), registered.end(), "database") != registered.end()) {
      EXPECT_TRUE(DatabaseClosed());
    } else {
      EXPECT_FALSE(std::filesystem::exists(DbPath()));
    }
    EXPECT_EQ(logging::Default(), before);
    EXPECT_EQ(plugin->runs_ended.load(), plugin->runs_started.load());
    registered.insert(registered.end(), c.cleanups.begin(), c.cleanups.end());
  }

  std::filesystem::remove_all(dir_.path() / "data");
  std::vector<std::string> phases_begun;
  std::vector<std::string> ran;
  Options options{Config(), kStopBound, nullptr};
  options.Probe.BeforePhase = [&](std::string_view phase) -> Status {
    phases_begun.emplace_back(phase);
    return Ok();
  };
  options.Probe.CleanupRuns = [&](std::string_view cleanup) { ran.emplace_back(cleanup); };
  auto rt = Runtime::Start(&ctx_, options);
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  EXPECT_TRUE(ran.empty());
  (*rt)->Stop();
  EXPECT_TRUE((*rt)->Wait().has_value());
  EXPECT_EQ(phases_begun, phases);
  EXPECT_EQ(ran, std::vector<std::string>(registered.rbegin(), registered.rend()));
  EXPECT_TRUE(DatabaseClosed());
  EXPECT_EQ(logging::Default(), before);
}

TEST_F(RuntimeTest, InvalidCloudURLStopsBeforeTheDatabaseOpens) {
  auto rt = Runtime::Start(&ctx_, Options{Config(R"(, "POS_CLOUD_SYNC_URL": "ftp://cloud.example.com")"), kStopBound, nullptr});
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().message(), "POS_CLOUD_SYNC_URL is invalid: unsupported http endpoint scheme \"ftp\"");
  EXPECT_FALSE(std::filesystem::exists(DbPath()));
}

TEST_F(RuntimeTest, CancelledBeforeStartIsACleanStop) {
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  EXPECT_TRUE(edgeruntime::Run(ctx).has_value());
  EXPECT_EQ(testkit::RefusalOf(Runtime::Start(nullptr, Options{})).message(),
            "Norva.Edge.Backend runtime context is required");
}

TEST_F(RuntimeTest, MissingConfigFileNamedExplicitlyIsAnError) {
  auto rt = Runtime::Start(&ctx_, Options{(dir_.path() / "absent.json").string(), kStopBound, nullptr});
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().message().starts_with("load config file ")) << rt.error().message();
}

}  // namespace norva::edgeruntime::runtime_test
