// The running back-end (WAL, on 127.0.0.1) over the restaurant after a week of trade (week_site.h).
//
// BM_ActiveOrdersHTTP: GET /api/v1/orders/active?section_id=sec-1 on the week's site (300 items, 631
// closed checks, 50 open orders of 6 lines), as a terminal reads the hall, plain and with
// "Accept-Encoding: gzip". Its floor, in the same run: reading the listed orders' and lines' stored
// rows through a connection of its own and sending as many bytes as the plain answer over a loopback
// TCP connection to a reader that takes them all. Counters: list_us and gzip_list_us (medians as the
// client sees them, read 64 KiB at a time and dropped as the floor's reader does), floor_us, answer_bytes and gzip_bytes, and list_per_floor, the list's time as a
// multiple of its floor (the bound is 3).
//
// BM_WholeCheckHTTP: the whole check as a terminal makes it, over HTTP: open an order on its table,
// add two lines (each with a modifier), issue the precheck, pay half by card and the rest in cash, which
// closes the check. 8 terminals (pos-1 .. pos-8, each logged in with the waiter's PIN) each bill their
// checks back to back, over a menu of 100 and of 300 items. Counters: checks_per_s over the run's wall
// time, and backend_cpu_ms_per_check, the CPU time of the process less the terminals' own threads per
// closed check; at 300 items both as multiples of 100 items' (cpu_vs_100_items, rate_vs_100_items).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "bench/quiet_stdout.h"
#include "bench/week_site.h"
#include "testing/raw_http.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace week_site_bench {

using namespace std::chrono_literals;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// CPU seconds of the whole process, and of the calling thread.
double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The back-end started over a fresh data folder holding the week's site, and its terminals logged in.
class WeekBackend {
 public:
  Status Start(const WeekSiteShape& shape, int terminals) {
    const std::string data = (dir_.path() / "data").string();
    const std::string config = dir_.File("config.json");
    testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                               R"("POS_SQLITE_PATH": ")" + data + R"(/pos-edge.db", "POS_SQLITE_BACKUP_DIR": ")" +
                                   data + R"(/backups", "POS_LOG_LEVEL": "WARN"})");
    db_path_ = data + "/pos-edge.db";
    auto start = [&]() { return edgeruntime::Runtime::Start(&ctx_, edgeruntime::Options{config, 2s, nullptr}); };
    // The first start creates and migrates the database; the site goes in while the back-end is down.
    NORVA_TRY(auto first, start());
    first->Stop();
    (void)first->Wait();
    {
      NORVA_TRY(auto db, sqlite::OpenWithDriver(db_path_, nullptr));
      const testkit::SilencedLogger silenced;
      const auto began = std::chrono::steady_clock::now();
      Status seeded = SeedWeekSite(ctx_, db, shape);
      seed_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      (void)db->Close();
      if (!seeded) return Fail(seeded.error());
    }
    NORVA_TRY(runtime_, start());
    const std::string addr = runtime_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    for (int t = 0; t < terminals; ++t) {
      httplib::Client c("127.0.0.1", port_);
      const std::string device = "pos-" + std::to_string(t + 1);
      auto r = c.Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", device}},
                      R"({"pin":"4821"})", "application/json");
      if (!r || r->status != 201) return Fail(Error::New("pin login failed"));
      terminals_.push_back({{"X-Node-Device-ID", "node-1"},
                            {"X-Client-Device-ID", device},
                            {"X-Actor-Employee-ID", "emp-1"},
                            {"X-Session-ID", nlohmann::json::parse(r->body)["session"]["id"].get<std::string>()}});
    }
    return Ok();
  }

  ~WeekBackend() {
    if (runtime_) {
      runtime_->Stop();
      (void)runtime_->Wait();
    }
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_decompress(false);
    c.set_read_timeout(60, 0);
    return c;
  }
  const httplib::Headers& Terminal(int t) const { return terminals_[t]; }
  int Port() const { return port_; }
  const std::string& DbPath() const { return db_path_; }
  double SeedSeconds() const { return seed_s_; }

 private:
  QuietStdout quiet_;
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::string db_path_;
  std::shared_ptr<edgeruntime::Runtime> runtime_;
  int port_ = 0;
  double seed_s_ = 0;
  std::vector<httplib::Headers> terminals_;
};

// The stored text of the listed rows, read through a read-only connection of its own: every column of
// the hall's open orders and of their lines, as SQLite hands it out.
std::string ReadListedRows(sqlite3* db) {
  std::string text;
  for (const char* sql :
       {"SELECT o.* FROM orders o JOIN tables t ON t.id = o.table_id WHERE t.section_id = 'sec-1' "
        "AND o.status IN ('open','locked')",
        "SELECT l.* FROM order_lines l JOIN orders o ON o.id = l.order_id JOIN tables t ON t.id = o.table_id "
        "WHERE t.section_id = 'sec-1' AND o.status IN ('open','locked')"}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return text;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        if (value != nullptr) text.append(value, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    sqlite3_finalize(stmt);
  }
  return text;
}

// A loopback TCP connection whose far end reads and drops everything; Send returns once the reader has
// taken all the bytes.
class LoopbackSink {
 public:
  LoopbackSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    (void)::listen(listener_, 1);
    (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)::connect(writer_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    reader_ = ::accept(listener_, nullptr, nullptr);
    drain_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (true) {
        const ssize_t got = ::recv(reader_, buf.data(), buf.size(), 0);
        if (got <= 0) return;
        std::lock_guard lock(mu_);
        received_ += static_cast<std::size_t>(got);
        cv_.notify_all();
      }
    });
  }
  ~LoopbackSink() {
    ::shutdown(writer_, SHUT_RDWR);
    ::close(writer_);
    drain_.join();
    ::close(reader_);
    ::close(listener_);
  }
  void Send(const std::string& bytes) {
    std::size_t target = 0;
    {
      std::lock_guard lock(mu_);
      target = received_ + bytes.size();
    }
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(writer_, bytes.data() + sent, bytes.size() - sent, 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_ >= target; });
  }

 private:
  int listener_ = -1, writer_ = -1, reader_ = -1;
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t received_ = 0;
};

// The request head of a GET with the headers, kept alive.
std::string GetRequest(const std::string& path, const httplib::Headers& headers) {
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

// Sends the request on the kept-alive connection and reads its answer as the floor's reader reads
// (64 KiB at a time, the body counted and dropped): the body's length, 0 when the answer is not 200.
std::size_t TimedGet(int fd, const std::string& request) {
  if (!testing::SendAll(fd, request)) return 0;
  std::vector<char> buf(1 << 16);
  std::string head;
  std::size_t body = 0, length = 0;
  bool in_body = false;
  while (true) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) return 0;
    std::size_t n = static_cast<std::size_t>(got);
    if (!in_body) {
      head.append(buf.data(), n);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!head.starts_with("HTTP/1.1 200")) return 0;
      std::string lower = head.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t at = lower.find("content-length: ");
      if (at == std::string::npos) return 0;
      length = std::stoull(lower.substr(at + 16));
      body = head.size() - (end + 4);
      in_body = true;
    } else {
      body += n;
    }
    if (body >= length) return length;
  }
}

// Seconds per whole check and CPU per check of each menu size, for the ratios.
std::map<int, std::pair<double, double>>& CheckRuns() {
  static std::map<int, std::pair<double, double>> runs;
  return runs;
}

}  // namespace week_site_bench

void BM_ActiveOrdersHTTP(benchmark::State& state) {
  using namespace week_site_bench;
  WeekBackend backend;
  if (auto started = backend.Start(WeekSiteShape{}, 1); !started) {
    return state.SkipWithError(started.error().message().c_str());
  }
  constexpr int kReads = 15;
  const std::string path = "/api/v1/orders/active?section_id=sec-1";
  std::vector<double> plain_us, gzip_us, floor_us;
  httplib::Headers gzip_headers = backend.Terminal(0);
  gzip_headers.emplace("Accept-Encoding", "gzip");
  const std::string plain_request = GetRequest(path, backend.Terminal(0));
  const std::string gzip_request = GetRequest(path, gzip_headers);
  const int fd = testing::DialLoopback(backend.Port());
  std::size_t answer_bytes = 0, gzip_bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kReads + 2; ++i) {
      auto began = std::chrono::steady_clock::now();
      answer_bytes = TimedGet(fd, plain_request);
      const double us = Micros(std::chrono::steady_clock::now() - began);
      began = std::chrono::steady_clock::now();
      gzip_bytes = TimedGet(fd, gzip_request);
      const double zipped_us = Micros(std::chrono::steady_clock::now() - began);
      if (answer_bytes == 0 || gzip_bytes == 0) {
        ::close(fd);
        return state.SkipWithError("the list failed");
      }
      if (i < 2) continue;  // warm-up
      plain_us.push_back(us);
      gzip_us.push_back(zipped_us);
    }
  }
  ::close(fd);
  auto c = backend.Client();
  auto listed = c.Get(path, backend.Terminal(0));
  if (!listed || listed->status != 200) return state.SkipWithError("the list failed");
  const std::string answer = std::move(listed->body);
  // The floor: the same rows' stored text read, and as many bytes sent, in the same run.
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(backend.DbPath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return state.SkipWithError("cannot open the database for the floor");
  }
  {
    LoopbackSink sink;
    std::size_t stored_bytes = 0;
    for (int i = 0; i < kReads + 2; ++i) {
      const auto began = std::chrono::steady_clock::now();
      std::string bytes = ReadListedRows(raw);
      stored_bytes = bytes.size();
      bytes.resize(answer.size(), ' ');
      sink.Send(bytes);
      if (i >= 2) floor_us.push_back(Micros(std::chrono::steady_clock::now() - began));
    }
    state.counters["stored_bytes"] = static_cast<double>(stored_bytes);
  }
  sqlite3_close(raw);
  const double list = Median(plain_us), floor = Median(floor_us);
  state.counters["orders"] = static_cast<double>(nlohmann::json::parse(answer, nullptr, false).size());
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["gzip_bytes"] = static_cast<double>(gzip_bytes);
  state.counters["list_us"] = list;
  state.counters["gzip_list_us"] = Median(gzip_us);
  state.counters["floor_us"] = floor;
  state.counters["list_per_floor"] = floor > 0 ? list / floor : 0;
  state.counters["seed_s"] = backend.SeedSeconds();
}
BENCHMARK(BM_ActiveOrdersHTTP)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WholeCheckHTTP(benchmark::State& state) {
  using namespace week_site_bench;
  const int items = static_cast<int>(state.range(0));
  constexpr int kTerminals = 8;
  constexpr int kChecksPerTerminal = 25;
  WeekBackend backend;
  if (auto started = backend.Start(WeekSiteShape{.items = items,
                                                 .closed_checks = 0,
                                                 .open_orders = 0,
                                                 .lines_per_open_order = 0,
                                                 .tables = kTerminals},
                                   kTerminals);
      !started) {
    return state.SkipWithError(started.error().message().c_str());
  }
  std::atomic<int> failures{0}, closed{0};
  std::mutex mu;
  double terminals_cpu = 0, wall_s = 0, process_cpu = 0;
  for (auto _ : state) {
    const double cpu_before = ProcessCPUSeconds();
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kTerminals; ++t) {
      threads.emplace_back([&, t] {
        const double mine_before = ThreadCPUSeconds();
        auto c = backend.Client();
        const httplib::Headers& h = backend.Terminal(t);
        const auto post = [&](const std::string& path, const std::string& body) {
          return c.Post(("/api/v1" + path).c_str(), h, body, "application/json");
        };
        for (int i = 0; i < kChecksPerTerminal; ++i) {
          auto opened = post("/orders", R"({"table_id":")" + WeekSiteTable(t + 1) + R"(","guest_count":2})");
          if (!opened || opened->status != 201) {
            ++failures;
            break;
          }
          const std::string order_id = nlohmann::json::parse(opened->body)["id"];
          bool lines_ok = true;
          for (int k = 0; k < 2; ++k) {
            const int item = (31 * (t * kChecksPerTerminal + i) + 7 * k) % items;
            const std::string group = "g-" + std::to_string(item % 30);
            auto line = post("/orders/" + order_id + "/lines",
                             R"({"menu_item_id":"mi-)" + std::to_string(item) +
                                 R"(","quantity":1,"selected_modifiers":[{"modifier_group_id":")" + group +
                                 R"(","modifier_option_id":")" + group + R"(-o-1","quantity":1}]})");
            lines_ok = lines_ok && line && line->status == 201;
          }
          auto issued = post("/orders/" + order_id + "/precheck", "{}");
          if (!lines_ok || !issued || issued->status != 201) {
            ++failures;
            break;
          }
          const nlohmann::json precheck = nlohmann::json::parse(issued->body);
          const std::int64_t total = precheck["total"];
          const std::string payments = "/prechecks/" + precheck["id"].get<std::string>() + "/payments";
          auto card = post(payments, R"({"method":"card","amount":)" + std::to_string(total / 2) +
                                         R"(,"currency":"RUB"})");
          auto cash = post(payments, R"({"method":"cash","amount":)" + std::to_string(total - total / 2) +
                                         R"(,"currency":"RUB"})");
          if (!card || card->status != 201 || !cash || cash->status != 201) {
            ++failures;
            break;
          }
          ++closed;
        }
        const double mine = ThreadCPUSeconds() - mine_before;
        std::lock_guard lock(mu);
        terminals_cpu += mine;
      });
    }
    for (auto& th : threads) th.join();
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    process_cpu = ProcessCPUSeconds() - cpu_before;
  }
  if (failures > 0) state.SkipWithError(("failed checks: " + std::to_string(failures.load())).c_str());
  const double checks = std::max(1, closed.load());
  const double checks_per_s = wall_s > 0 ? checks / wall_s : 0;
  const double cpu_ms = (process_cpu - terminals_cpu) * 1000 / checks;
  state.counters["checks"] = checks;
  state.counters["checks_per_s"] = checks_per_s;
  state.counters["backend_cpu_ms_per_check"] = cpu_ms;
  CheckRuns()[items] = {checks_per_s, cpu_ms};
  if (items > 100 && CheckRuns().contains(100)) {
    state.counters["rate_vs_100_items"] = checks_per_s / CheckRuns()[100].first;
    state.counters["cpu_vs_100_items"] = cpu_ms / CheckRuns()[100].second;
  }
}
BENCHMARK(BM_WholeCheckHTTP)->Arg(100)->Arg(300)->ArgName("items")->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace norva::bench
