// The printer adapter link end to end: the real runtime in listen mode with the stand-in adapter
// connecting over TCP with the token (status, discovery with its outbox events, binding a USB printer,
// renaming its queue, a check printed through the adapter, deleting the binding; the adapter killed
// and coming back), and in spawn mode starting the stand-in program on its private pipe and
// restarting it with the growing delay after each kill.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/platform/linkio/conn.h"
#include "backend/printing/adapterhost/testing/fake_adapter_fixture.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "common/platform/base/strings.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/build_paths.h"

extern char** environ;

namespace norva::edgeruntime::print_adapter_e2e_test {

using namespace std::chrono_literals;
using adapterhost::testing::FakeAdapter;
using adapterhost::testing::FakeAdapterScript;
using receipt::escpos::testsupport::LoopbackPrinter;

constexpr char kToken[] = "e2e-link-token";
constexpr char kCheckTemplate[] = "{a:center}**{{.restaurant_name}}**\n{a:left,right}TOTAL\t{{.total_minor | money}}\n{cut}\n";

// A port of 127.0.0.1 nobody listens on right now.
int FreePort() {
  auto l = linkio::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  const std::string addr = (*l)->Addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string DecodeBase64(const std::string& in) {
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    const int d = Base64DigitValue(c);
    if (d < 0) break;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

class AdapterEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The checkout site with the check template, a cashier who may set up printing, the print worker
  // and the link settings given.
  void StartSite(const std::string& link_config, const std::string& send_timeout = "2s") {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + checkout::test_site::SiteSeedSQL() +
                    checkout::test_site::TeaLineSQL("o-1", "l-1", 5) +
                    "INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) "
                    "VALUES ('tpl-check', 'check_nonfiscal', 'Check', '" +
                    kCheckTemplate + "', 48, 1, 't');" + cash::testsite::kCurrencyProfileSQL +
                    testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.print.status", "pos.print.retry",
                                       "pos.print_routing.view", "pos.print_routing.manage"}) +
                    ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';",
                R"("POS_LOG_LEVEL": "ERROR", "POS_PRINT_WORKER_ENABLED": true, )"
                R"("POS_PRINT_WORKER_POLL_INTERVAL": "100ms", "POS_PRINT_WORKER_SEND_TIMEOUT": ")" + send_timeout + R"(", )" +
                    link_config);
    session_ = Login();
    ASSERT_FALSE(session_.empty());
  }
  std::string ListenConfig(const std::string& extra = "") {
    listen_addr_ = "127.0.0.1:" + std::to_string(FreePort());
    return R"("POS_ADAPTER_LISTEN_ADDR": ")" + listen_addr_ + R"(", "POS_ADAPTER_LISTEN_TOKEN": ")" + kToken + "\"" +
           extra;
  }
  std::unique_ptr<FakeAdapter> Connect(FakeAdapterScript script) {
    script.Token = kToken;
    std::unique_ptr<FakeAdapter> adapter;
    EXPECT_TRUE(Eventually([&] {
      auto a = FakeAdapter::Dial(listen_addr_, script);
      if (!a) return false;
      adapter = std::move(*a);
      return true;
    }));
    return adapter;
  }
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& body, int status) {
    httplib::Result r = method == "GET"      ? Client().Get("/api/v1" + path, Operator(session_))
                        : method == "POST"   ? Client().Post("/api/v1" + path, Operator(session_), body, "application/json")
                        : method == "PATCH"  ? Client().Patch("/api/v1" + path, Operator(session_), body, "application/json")
                                             : Client().Delete("/api/v1" + path, Operator(session_));
    return Body(r, status);
  }
  std::string Status() {
    const nlohmann::json st = Call("GET", "/print-routing/adapters/windows-printers/status", "", 200);
    return st.is_object() ? st.value("status", "") : "";
  }
  // A USB printer bound to the reference, routed for sp-1; its id.
  std::string BoundUSBPrinter(const std::string& ref) {
    const nlohmann::json created = Call("POST", "/print-routing/printers", R"({"name":"USB","type":"usb"})", 201);
    const std::string id = created.is_object() ? created.value("id", "") : "";
    Call("POST", "/print-routing/printers/" + id + "/binding", R"({"binding_ref":")" + ref + "\"}", 201);
    Call("POST", "/print-routing/routes", R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":")" + id + "\"}",
         201);
    return id;
  }
  void PayOrder() {
    const nlohmann::json precheck = Call("POST", "/orders/o-1/precheck", "{}", 201);
    ASSERT_TRUE(precheck.is_object());
    // Five teas of 200.
    Call("POST", "/prechecks/" + precheck.value("id", "") + "/payments", R"({"method":"cash","amount":1000,"currency":"RUB"})",
         201);
  }

  std::string session_;
  std::string listen_addr_;
};

TEST_F(AdapterEndToEndTest, ListenModeStatusDiscoveryBindingAndACheckPrintedThroughTheAdapter) {
  ASSERT_NO_FATAL_FAILURE(StartSite(ListenConfig()));
  FakeAdapterScript script;
  script.Devices = {{.BindingRef = "usb:0416:5011:0123456789abcdef", .Transport = "usb", .DisplayLabel = "Receipt",
                     .QueueState = "ready", .SeenAt = "2026-01-01T00:00:00Z"},
                    {.BindingRef = "winq:Kitchen", .Transport = "windows_queue", .DisplayLabel = "Kitchen",
                     .QueueName = "Kitchen", .QueueState = "ready", .SeenAt = "2026-01-01T00:00:00Z"},
                    {.BindingRef = "", .Transport = "usb", .DisplayLabel = "Unreadable"}};
  auto adapter = Connect(script);
  ASSERT_TRUE(adapter);
  auto ack = adapter->WaitForAck();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Type, "adapter.hello.ack");
  EXPECT_EQ(ack->ID, "hello-1");
  EXPECT_EQ(nlohmann::json::parse(ack->Body)["heartbeat_interval_ms"], 5000);

  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
  const nlohmann::json st = Call("GET", "/print-routing/adapters/windows-printers/status", "", 200);
  EXPECT_EQ(st["adapter_version"], "0.4.0-windows-queue");
  EXPECT_EQ(st["instance_id"], "fake-adapter-1");
  EXPECT_EQ(st["capabilities"].size(), 5u);

  const nlohmann::json devices = Call("GET", "/print-routing/adapters/windows-printers/discovered", "", 200);
  EXPECT_EQ(devices.size(), 3u);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'HardwareDeviceDiscovered'"), 2);

  const nlohmann::json created = Call("POST", "/print-routing/printers", R"({"name":"USB","type":"usb"})", 201);
  const std::string usb = created.value("id", "");
  const nlohmann::json bound =
      Call("POST", "/print-routing/printers/" + usb + "/binding", R"({"binding_ref":"usb:0416:5011:0123456789abcdef"})", 201);
  EXPECT_EQ(bound["transport"], "usb");
  EXPECT_EQ(adapter->Received("queue.ensure").size(), 1u);
  const nlohmann::json renamed = Call("PATCH", "/print-routing/printers/" + usb + "/binding/queue",
                                      R"({"new_queue_name":"Front"})", 200);
  EXPECT_EQ(renamed, bound);

  // The check prints first on a TCP printer, whose bytes are the rendered document; the operator's
  // retry then prints it again on the USB printer the route now names.
  LoopbackPrinter tcp;
  const nlohmann::json tcp_printer = Call(
      "POST", "/print-routing/printers",
      R"({"name":"Bar","type":"tcp","address":"127.0.0.1","port":)" + std::to_string(tcp.port()) + "}", 201);
  const std::string tcp_id = tcp_printer.value("id", "");
  const nlohmann::json route = Call(
      "POST", "/print-routing/routes", R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":")" + tcp_id + "\"}", 201);
  ASSERT_NO_FATAL_FAILURE(PayOrder());
  const std::string rendered = tcp.AcceptAndReadAll(10s);
  ASSERT_FALSE(rendered.empty());
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM print_job_targets WHERE printer_id = ? AND status = 'succeeded'", {tcp_id}) == 1;
  }));
  const std::string job = TextDb("SELECT print_job_id FROM print_job_targets WHERE printer_id = ?", {tcp_id});
  Call("PATCH", "/print-routing/routes/" + route.value("id", ""), R"({"printer_id":")" + usb + "\"}", 200);
  Call("POST", "/print/jobs/" + job + "/retry", "", 200);
  ASSERT_TRUE(adapter->WaitForRequest("print.send", 1, 10s));
  const nlohmann::json print = nlohmann::json::parse(adapter->Received("print.send")[0].Body);
  EXPECT_EQ(print["transport"], "usb");
  EXPECT_EQ(print["binding_ref"], "usb:0416:5011:0123456789abcdef");
  // The adapter's limit ends within the worker's 2 s step, leaving the link time for its answer.
  EXPECT_GT(print["timeout_ms"].get<std::int64_t>(), 0);
  EXPECT_LT(print["timeout_ms"].get<std::int64_t>(), 2000);
  EXPECT_FALSE(print.contains("copy_marked")) << "the job queued again is no copy";
  EXPECT_EQ(DecodeBase64(print["payload_base64"]), rendered);
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM print_job_targets WHERE printer_id = ? AND status = 'succeeded' AND id = ?",
                   {usb, print["job_id"].get<std::string>()}) == 1;
  }));

  const nlohmann::json deleted = Call("DELETE", "/print-routing/printers/" + usb + "/binding", "", 200);
  EXPECT_EQ(deleted, nlohmann::json::parse(R"({"status":"deleted"})"));
  EXPECT_TRUE(Call("GET", "/print-routing/printers/" + usb + "/binding", "", 200).is_null());
}

TEST_F(AdapterEndToEndTest, AKilledAdapterGoesOfflineAfterThreeMissedPongsAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartSite(ListenConfig(
      R"(, "POS_ADAPTER_HEARTBEAT_INTERVAL": "100ms", "POS_ADAPTER_PONG_TIMEOUT": "100ms", "POS_ADAPTER_SHUTDOWN_TIMEOUT": "100ms")")));
  auto adapter = Connect({});
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
  const std::string usb = BoundUSBPrinter("usb:1:2:3");
  ASSERT_TRUE(adapter->WaitForRequest("health.ping", 2));
  adapter->Close();
  ASSERT_TRUE(Eventually([&] { return Status() == "offline"; }));

  ASSERT_NO_FATAL_FAILURE(PayOrder());
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM print_job_targets WHERE printer_id = ? AND attempts >= 1", {usb}) == 1;
  }));
  EXPECT_EQ(TextDb("SELECT reason_code FROM print_job_targets WHERE printer_id = ?", {usb}), "ADAPTER_UNAVAILABLE");
  EXPECT_EQ(TextDb("SELECT last_error FROM print_job_targets WHERE printer_id = ?", {usb}), "PRINT_DELIVERY_FAILED");

  auto back = Connect({});
  ASSERT_TRUE(back);
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
}

// The back-end killed with SIGKILL while the adapter holds a print: the restarted back-end's listen
// supervisor serves the adapter's new connection, the "processing" target is reclaimed and sent again
// with the same job id, so the adapter can tell the repeat.
TEST_F(AdapterEndToEndTest, AfterAKillTheReclaimedTargetIsSentAgainWithTheSameJobID) {
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "norva-edge-backend is not built";
  ASSERT_NO_FATAL_FAILURE(StartSite(ListenConfig()));
  {
    auto adapter = Connect({});
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
    BoundUSBPrinter("usb:1:2:3");
  }
  Stop();

  // The same configuration on a fixed HTTP port, for the program started as a child.
  const int http_port = FreePort();
  std::string config = testing::ReadFile(ConfigPath());
  const std::string any_port = "127.0.0.1:0";
  config.replace(config.find(any_port), any_port.size(), "127.0.0.1:" + std::to_string(http_port));
  const std::string child_config = (dir_.path() / "child-config.json").string();
  testing::WriteFile(child_config, config);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("POS_")) env_text.emplace_back(*e);
  }
  env_text.push_back("POS_CONFIG_PATH=" + child_config);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = bin.string();
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  FakeAdapterScript holding;
  holding.Misbehave["print.send"] = adapterhost::testing::Misbehaviour::kStall;
  auto first = Connect(holding);
  ASSERT_TRUE(first);
  port_ = http_port;
  ASSERT_TRUE(Eventually([&] {
    auto r = Client().Get("/health");
    return r && r->status == 200;
  }));
  session_ = Login();
  ASSERT_FALSE(session_.empty());
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
  ASSERT_NO_FATAL_FAILURE(PayOrder());
  ASSERT_TRUE(first->WaitForRequest("print.send", 1, 10s));
  // Killed while the adapter holds the print (within the worker's 2 s step).
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::waitpid(pid, nullptr, 0);
  const std::string job_id = nlohmann::json::parse(first->Received("print.send")[0].Body)["job_id"];
  // Unanswered: still "processing", or back to "pending" when the worker's step gave up first.
  const std::string held = TextDb("SELECT status FROM print_job_targets WHERE id = ?", {job_id});
  EXPECT_TRUE(held == "processing" || held == "pending") << held;

  ASSERT_NO_FATAL_FAILURE(Start());
  auto second = Connect({});
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->WaitForRequest("print.send", 1, 20s));
  const nlohmann::json again = nlohmann::json::parse(second->Received("print.send")[0].Body);
  EXPECT_EQ(again["job_id"], job_id);
  EXPECT_EQ(again.value("copy_marked", false), true) << "the claim expired: the document says it may be a copy";
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM print_job_targets WHERE id = ? AND status = 'succeeded'", {job_id}) == 1;
  }));
}

// ---- spawn mode

class AdapterSpawnEndToEndTest : public AdapterEndToEndTest {
 protected:
  // The pipe's socket folder of this test alone: a back-end of another test run on the machine may
  // serve the same pipe name, and a back-end refuses a pipe that is served.
  void SetUp() override {
    AdapterEndToEndTest::SetUp();
    // Short, as a socket path has room for about a hundred bytes only.
    char run_template[] = "/tmp/norva-run-XXXXXX";
    ASSERT_NE(::mkdtemp(run_template), nullptr);
    run_dir_ = run_template;
    const std::filesystem::path run = run_dir_;
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) runtime_dir_was_ = was;
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  void TearDown() override {
    AdapterEndToEndTest::TearDown();
    ::unsetenv("FAKE_ADAPTER_RECORD");
    ::unsetenv("POS_ADAPTER_LISTEN_TOKEN");
    if (runtime_dir_was_) {
      ::setenv("XDG_RUNTIME_DIR", runtime_dir_was_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    if (!run_dir_.empty()) std::filesystem::remove_all(run_dir_);
  }
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<pid_t> Starts() {
    std::vector<pid_t> out;
    for (const std::string& l : Records()) {
      if (l.starts_with("start ")) out.push_back(static_cast<pid_t>(std::stol(l.substr(6))));
    }
    return out;
  }
  std::string record_;
  std::optional<std::string> runtime_dir_was_;
  std::string run_dir_;
};

TEST_F(AdapterSpawnEndToEndTest, TheBackEndStartsTheAdapterOnItsPipeAndRestartsItWithAGrowingDelay) {
  record_ = (dir_.path() / "fake-adapter.record").string();
  ::setenv("FAKE_ADAPTER_RECORD", record_.c_str(), 1);
  // A link secret of the back-end's own environment never reaches the child.
  ::setenv("POS_ADAPTER_LISTEN_TOKEN", "", 1);
  ASSERT_NO_FATAL_FAILURE(StartSite(std::string(R"("POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": true, )") +
                                    R"("POS_WINDOWS_PRINTERS_EXE": ")" + norva::testing::BuildProgram("norva-fake-adapter") + R"(", )" +
                                    R"("POS_ADAPTER_HEARTBEAT_INTERVAL": "50ms", "POS_ADAPTER_PONG_TIMEOUT": "50ms", )" +
                                    R"("POS_ADAPTER_SHUTDOWN_TIMEOUT": "50ms", )" +
                                    R"("POS_ADAPTER_RESTART_MIN_BACKOFF": "300ms", "POS_ADAPTER_RESTART_MAX_BACKOFF": "5s")"));
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
  const std::vector<std::string> first = Records();
  const auto has = [&](const std::string& line) { return std::find(first.begin(), first.end(), line) != first.end(); };
  EXPECT_TRUE(has("env WINDOWS_PRINTERS_PIPE_NAME=\\\\.\\pipe\\norva-pos-edge-adapter-windows-printers-main"));
  EXPECT_TRUE(has("env WINDOWS_PRINTERS_INSTANCE_ID=main"));
  EXPECT_TRUE(has("env WINDOWS_PRINTERS_CORE_VERSION=0.2.33") ||
              std::any_of(first.begin(), first.end(), [](const auto& l) { return l.starts_with("env WINDOWS_PRINTERS_CORE_VERSION="); }));
  EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                          [](const auto& l) { return l.starts_with("env WINDOWS_PRINTERS_ONE_SHOT_TOKEN=") && l.size() > 40; }));
  EXPECT_TRUE(has("absent POS_ADAPTER_LISTEN_TOKEN"));
  const nlohmann::json st = Call("GET", "/print-routing/adapters/windows-printers/status", "", 200);
  EXPECT_EQ(st["instance_id"], "main");

  // Each kill is followed by a start one delay later at the earliest: 300 ms, 600 ms, 1.2 s.
  // (The first start of the record was the migrating run's.)
  const std::size_t base = Starts().size();
  const std::chrono::milliseconds delays[] = {300ms, 600ms, 1200ms};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    const std::vector<pid_t> before = Starts();
    ASSERT_EQ(before.size(), base + i);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(before.back(), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return Starts().size() == base + i + 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - killed_at, delays[i]) << "restart " << i + 1;
    ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
  }
}

// The adapter program itself in spawn mode: started on its private pipe, it says hello with the
// instance it was given and answers the status and a discovery through the back-end.
TEST_F(AdapterSpawnEndToEndTest, TheRealAdapterProgramIsStartedAndServesTheLink) {
  ::setenv("WINDOWS_PRINTERS_STORE_PATH", (dir_.path() / "adapter" / "windows-printers.db").c_str(), 1);
  std::filesystem::create_directories(dir_.path() / "adapter");
  testing::WriteFile(dir_.path() / "adapter" / "config.json", "{}");
  ::setenv("WINDOWS_PRINTERS_CONFIG_PATH", (dir_.path() / "adapter" / "config.json").c_str(), 1);
  ::setenv("WINDOWS_PRINTERS_USB_DEV_DIR", (dir_.path() / "no-usb").c_str(), 1);
  ::setenv("WINDOWS_PRINTERS_USB_SYSFS_DIR", (dir_.path() / "no-sysfs").c_str(), 1);
  struct Unset {
    ~Unset() {
      for (const char* k : {"WINDOWS_PRINTERS_STORE_PATH", "WINDOWS_PRINTERS_CONFIG_PATH", "WINDOWS_PRINTERS_USB_DEV_DIR",
                            "WINDOWS_PRINTERS_USB_SYSFS_DIR"}) {
        ::unsetenv(k);
      }
    }
  } unset;
  ASSERT_NO_FATAL_FAILURE(StartSite(std::string(R"("POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": true, )") +
                                    R"("POS_WINDOWS_PRINTERS_EXE": ")" + norva::testing::BuildProgram("norva-edge-adapter-windows") + R"(", )" +
                                    R"("POS_ADAPTER_RESTART_MIN_BACKOFF": "200ms")"));
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }, 20s));
  const nlohmann::json st = Call("GET", "/print-routing/adapters/windows-printers/status", "", 200);
  EXPECT_EQ(st["adapter_version"], "0.4.0-windows-queue");
  EXPECT_EQ(st["instance_id"], "main");
  const nlohmann::json found = Call("GET", "/print-routing/adapters/windows-printers/discovered", "", 200);
  EXPECT_TRUE(found.is_array()) << found.dump();
}

// A USB printer standing in as a FIFO: the bytes of each writer are one job on paper. The first job
// stops after 1 KiB for the pause given (its cover opened, its paper changed), then takes the rest.
class PausingUSBPrinter {
 public:
  PausingUSBPrinter(std::string path, std::chrono::milliseconds pause) : path_(std::move(path)), pause_(pause) {
    ::mkfifo(path_.c_str(), 0600);
    thread_ = std::thread([this] { Run(); });
  }
  ~PausingUSBPrinter() {
    stop_ = true;
    // Wakes a reader waiting for its next writer.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    thread_.join();
  }
  std::vector<std::string> Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  void Run() {
    for (bool first = true; !stop_; first = false) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
      if (fd < 0) return;
      std::string job;
      bool paused = !first;
      char buf[65536];
      for (;;) {
        const std::size_t want = paused ? sizeof(buf) : 1024 - job.size();
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        job.append(buf, static_cast<std::size_t>(n));
        if (!paused && job.size() >= 1024) {
          paused = true;
          std::this_thread::sleep_for(pause_);
        }
      }
      ::close(fd);
      if (job.empty()) continue;
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
  }

  const std::string path_;
  const std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> jobs_;
  std::thread thread_;
};

std::size_t Occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// The real adapter program, started by the back-end, prints a check on a USB printer that pauses for
// 8 s after 1 KiB, longer than the adapter's 5 s delivery limit. The link stays up through the pause
// (the adapter is never restarted): the first send fails with the adapter's own "io_error", and the
// check ends up on paper once more, whole and with exactly one copy mark, after the cut-off first.
TEST_F(AdapterSpawnEndToEndTest, AUSBPrinterThatPausesKeepsItsAdapterAndItsCheckIsPrintedAgainAsACopy) {
  namespace fs = std::filesystem;
  const fs::path machine = dir_.path() / "machine";
  fs::create_directories(machine / "dev");
  fs::create_directories(machine / "usbdevs" / "1-1" / "1-1:1.0");
  testing::WriteFile(machine / "usbdevs" / "1-1" / "idVendor", "0416\n");
  testing::WriteFile(machine / "usbdevs" / "1-1" / "idProduct", "5011\n");
  fs::create_directories(machine / "sysfs" / "lp0");
  fs::create_directory_symlink(machine / "usbdevs" / "1-1" / "1-1:1.0", machine / "sysfs" / "lp0" / "device");
  fs::copy(fs::path(norva::testing::SourceDir()) / "tests/adapter/fake-cups", machine / "cups",
           fs::copy_options::recursive);
  fs::create_directories(machine / "adapter");
  testing::WriteFile(machine / "adapter" / "config.json", "{}");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"WINDOWS_PRINTERS_STORE_PATH", (machine / "adapter" / "windows-printers.db").string()},
      {"WINDOWS_PRINTERS_CONFIG_PATH", (machine / "adapter" / "config.json").string()},
      {"WINDOWS_PRINTERS_USB_DEV_DIR", (machine / "dev").string()},
      {"WINDOWS_PRINTERS_USB_SYSFS_DIR", (machine / "sysfs").string()},
      {"WINDOWS_PRINTERS_CUPS_BIN_DIR", (machine / "cups").string()},
  };
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  struct Unset {
    const std::vector<std::pair<std::string, std::string>>& env;
    ~Unset() {
      for (const auto& kv : env) ::unsetenv(kv.first.c_str());
    }
  } unset{env};
  // Every start of the adapter leaves a line.
  const std::string starts = (machine / "starts").string();
  const std::string wrapper = (machine / "adapter.sh").string();
  testing::WriteFile(wrapper, "#!/bin/sh\necho start >> '" + starts + "'\nexec '" +
                                  norva::testing::BuildProgram("norva-edge-adapter-windows") + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto start_count = [&] {
    std::ifstream in(starts);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  PausingUSBPrinter usb((machine / "dev" / "lp0").string(), 8s);

  ASSERT_NO_FATAL_FAILURE(StartSite(std::string(R"("POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": true, )") +
                                        R"("POS_WINDOWS_PRINTERS_EXE": ")" + wrapper + R"(", )" +
                                        R"("POS_ADAPTER_RESTART_MIN_BACKOFF": "200ms")",
                                    "10s"));
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }, 20s));
  const nlohmann::json found = Call("GET", "/print-routing/adapters/windows-printers/discovered", "", 200);
  std::string ref;
  for (const auto& d : found) {
    if (d.value("transport", "") == "usb") ref = d.value("binding_ref", "");
  }
  ASSERT_FALSE(ref.empty()) << found.dump();
  BoundUSBPrinter(ref);
  // A check of about 150 KB, well beyond what the FIFO holds, with the copy mark in its first line.
  std::string content = "{a:center}{{.copy_marker}}\n{a:left,right}TOTAL\t{{.total_minor | money}}\n";
  for (int i = 0; i < 3000; ++i) content += "Line " + std::to_string(i) + " of a long check\n";
  content += "{a:left}END OF CHECK\n{cut}\n";
  ExecDb("UPDATE receipt_templates SET content = '" + content + "' WHERE id = 'tpl-check'");
  const std::size_t started = start_count();

  ASSERT_NO_FATAL_FAILURE(PayOrder());
  ASSERT_TRUE(Eventually(
      [&] {
        return CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'check_nonfiscal' AND status = 'succeeded'") ==
               1;
      },
      90s))
      << TextDb("SELECT coalesce(group_concat(status || ' ' || coalesce(reason_code, ''), ', '), '') FROM print_job_targets");
  ASSERT_TRUE(Eventually([&] { return usb.Jobs().size() >= 2; }, 30s));
  const std::vector<std::string> jobs = usb.Jobs();
  EXPECT_EQ(Occurrences(jobs.front(), "COPY"), 0u) << "the first is no copy";
  std::size_t marks = 0;
  for (const std::string& job : jobs) marks += Occurrences(job, "COPY");
  EXPECT_EQ(marks, 1u);
  EXPECT_EQ(Occurrences(jobs.back(), "COPY"), 1u);
  EXPECT_NE(jobs.back().find("END OF CHECK"), std::string::npos) << "the copy is whole";
  EXPECT_GT(jobs.back().size(), 100000u);
  EXPECT_EQ(start_count(), started) << "the adapter was not restarted";
  EXPECT_EQ(Status(), "online");
}

}  // namespace norva::edgeruntime::print_adapter_e2e_test
