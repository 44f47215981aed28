// A restaurant's evening on the running back-end, over HTTP, with the product's default settings.
//
// BM_RushPrinting: the print worker enabled at its default poll interval and the default print
// confirmation wait; a 300-item site (week_site.h, no history) with a check template, a precheck
// template, an entrance ticket template (and a kitchen one), every tenth dish an entrance ticket; two
// TCP printers on loopback (PrinterSink: small servers that take the ESC/POS bytes of each connection
// and note when the document was complete), the hall printer on the section route (prechecks) and the
// bar printer on the sales point route (checks and tickets). 8 terminals (pos-1 .. pos-8, staggered
// over the first 30 s) each close a check every 30 s: open an order on their table, add three lines
// (every other check one of them a ticket dish), issue the precheck, then one payment of the whole
// bill, card and cash in turn, which closes the check. A floor screen reads GET /floor-plans every
// second (timed from the moment each read was due). The run lasts NORVA_RUSH_SECONDS (default 180; a
// few seconds make a smoke run); NORVA_RUSH_CHECK_MS sets how often each terminal starts a check
// (default 30000; 2000 makes a peak of about 4 checks a second). A step answered in 500 ms or more is
// told on stderr at once with its wall time, to be lined up with a profile of the run.
// Reported: for checks, prechecks and tickets the delay from the job's enqueue (its stored created_at)
// to the document's arrival at its printer, p50, p99, max and mean in seconds; a document still not
// printed when service ends counts with its age at that moment (a lower bound), and
// <doc>_unprinted says how many; each terminal step's p50, p99 and max from request to answer
// (open_order_*, add_line_*, issue_precheck_*, and pay_* for the closing payment, which waits for its
// check's print up to the confirmation wait), and pay_gave_up, the payments whose answer says the print
// was not confirmed; the queue (targets pending or processing) every 10 s on stderr, with queue_max and
// queue_end; the floor screen's p99; duplicates (documents that arrived more than once).
// Goals: the queue never grows, check_p99_s under 2, no precheck unprinted at the end, pay_p99_ms
// under 1000, and no step's max over 1000 ms (a rare stall of every terminal shows in the maxima
// first: a run of 180 s closes about 48 checks).
//
// BM_FloorDuringMaintenance: the restaurant after a week of trade (week_site.h: 300 items, 631
// closed checks, no open orders; over 2 GB) and 8 terminals reading GET /floor-plans (the listing of
// the four plans of bench_site.h, about 560 bytes), each every 250 ms and timed from the moment the
// read was due (see Measure), while one writer POSTs a UI notification every 200 ms
// (each write must be answered 2xx; a refusal, an error or no answer counts in <phase>_write_failures).
// The phases, in this order, on one node:
//   backlog  the idle node holding the week's unsent outbox (the telemetry collector reads it every
//            15 s), 35 s;
//   idle     the same node restarted with its outbox marked sent: the floor of every ratio, 20 s;
//   close    the closing of the open cash session (it makes a named backup of the database);
//   export   the archive export of the week's first four days (the last three stay, as a restaurant
//            keeps its recent days);
//   apply    the destructive archive apply of that archive (after a restart that closes the staff
//            shift and marks the new outbox rows sent, as the apply's readiness requires).
// Counters per phase: <phase>_p50_ms, <phase>_p99_ms, <phase>_max_ms, <phase>_ratio (p99 over the
// idle floor's p99), <phase>_s (the maintenance call's own time), <phase>_write_failures and
// <phase>_write_max_ms (the writer's slowest answer), plus
// db_gb, pending_outbox (the backlog's unsent rows) and floor_bytes. Goal: every p99 under 100 ms
// and no write failing.
// The week's database takes minutes to build. NORVA_BENCH_WEEK_DB=<file> keeps the seeded database
// there and starts later runs from a copy of it.
//
// Run: build/bin/norva_bench --benchmark_filter=BM_RushPrinting and
// build/bin/norva_bench --benchmark_filter=BM_FloorDuringMaintenance (one at a time on a shared
// machine; the second needs about 3 times the database's size on disk: the database, its named backup
// and the archive, and a fourth with NORVA_BENCH_WEEK_DB). The figures of each run go to stderr as
// well as into the counters.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "bench/quiet_stdout.h"
#include "bench/week_site.h"
#include "common/platform/base/strings.h"
#include "common/platform/base/time.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace rush_bench {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kFloorPlansPath = "/api/v1/floor-plans?restaurant_id=rest-1";

Time WallNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank; 0 for no values.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, rank)];
}
double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}
double Mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  auto n = ParseInt64(text);
  return n && *n > 0 ? static_cast<int>(*n) : fallback;
}

// The permissions of the bench's operator: selling, the print routing, the cash session's close, the
// storage routes.
std::string OperatorGrantSQL() {
  return testkit::GrantSQL({"pos.floor.view", "pos.order.view", "pos.order.create", "pos.order.add_line",
                            "pos.order.change_quantity", "pos.order.void_line", "pos.order.close", "pos.pricing.view",
                            "pos.precheck.view", "pos.precheck.issue", "pos.precheck.reprint", "pos.payment.cash",
                            "pos.payment.card.manual", "pos.payment.other", "pos.check.view", "pos.check.reprint",
                            "pos.print.status", "pos.print.retry", "pos.print_routing.view",
                            "pos.print_routing.manage", "pos.cash_session.view_current", "pos.cash_session.close",
                            "pos.cash_drawer.record_event", "pos.sync.view"}) +
         ";";
}

// The back-end runtime on 127.0.0.1:0 over a data folder of its own, with the given settings; it can
// be stopped and started again on the same folder, and logs in terminals pos-1 .. pos-N.
class Node {
 public:
  explicit Node(const std::string& settings) {
    data_ = (dir_.path() / "data").string();
    fs::create_directories(data_);
    config_ = dir_.File("config.json");
    testing::WriteFile(config_, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                R"("POS_LOG_LEVEL": "WARN", "POS_SQLITE_PATH": ")" + DbPath() +
                                    R"(", "POS_SQLITE_BACKUP_DIR": ")" + data_ + R"(/backups")" + settings + "}");
  }
  ~Node() { (void)Stop(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // A migrated database seeded while no runtime runs (the first start only migrates it). With a
  // cache file: a copy of the cache when it exists, else the seeded database is also kept there.
  Status Prepare(const std::function<Status(const std::shared_ptr<sqldb::Db>&)>& seed, const char* cache = nullptr) {
    if (cache != nullptr && fs::exists(cache)) {
      std::error_code ec;
      fs::copy_file(cache, DbPath(), fs::copy_options::overwrite_existing, ec);
      if (ec) return Fail(Error::New("copy " + std::string(cache) + ": " + ec.message()));
      return Ok();
    }
    NORVA_TRY_VOID(Start());
    NORVA_TRY_VOID(Stop());
    {
      NORVA_TRY(auto db, sqlite::OpenWithDriver(DbPath(), nullptr));
      const testkit::SilencedLogger silenced;
      Status seeded = seed(db);
      (void)db->Close();
      NORVA_TRY_VOID(seeded);
    }
    if (cache != nullptr) {
      std::error_code ec;
      fs::copy_file(DbPath(), cache, fs::copy_options::overwrite_existing, ec);
      if (ec) return Fail(Error::New("keep " + std::string(cache) + ": " + ec.message()));
    }
    return Ok();
  }

  // Statements run on the database while no runtime runs.
  Status ExecStopped(const std::string& sql) {
    NORVA_TRY(auto db, sqlite::OpenWithDriver(DbPath(), nullptr));
    auto done = db->ExecContext(Context::Background(), sql);
    (void)db->Close();
    if (!done) return Fail(done.error());
    return Ok();
  }

  Status Start() {
    NORVA_TRY(rt_, edgeruntime::Runtime::Start(&ctx_, edgeruntime::Options{config_, 2s, nullptr}));
    const std::string addr = rt_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    return Ok();
  }
  Status Stop() {
    if (!rt_) return Ok();
    rt_->Stop();
    Status stopped = rt_->Wait();
    rt_.reset();
    return stopped;
  }

  Status Login(int terminals) {
    terminals_.clear();
    for (int t = 0; t < terminals; ++t) {
      httplib::Client c("127.0.0.1", port_);
      const std::string device = "pos-" + std::to_string(t + 1);
      auto r = c.Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", device}},
                      json{{"pin", kBenchPIN}}.dump(), "application/json");
      if (!r || r->status != 201) {
        return Fail(Error::New("pin login failed" + (r ? ": " + std::to_string(r->status) + " " + r->body : "")));
      }
      terminals_.push_back({{"X-Node-Device-ID", "node-1"},
                            {"X-Client-Device-ID", device},
                            {"X-Actor-Employee-ID", "emp-1"},
                            {"X-Session-ID", json::parse(r->body)["session"]["id"].get<std::string>()}});
    }
    return Ok();
  }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_connection_timeout(10s);
    c->set_read_timeout(300s);
    c->set_write_timeout(60s);
    return c;
  }
  const httplib::Headers& Terminal(int t) const { return terminals_[static_cast<std::size_t>(t)]; }
  std::string DbPath() const { return data_ + "/pos-edge.db"; }

 private:
  QuietStdout quiet_;
  testing::TempDir dir_;
  std::string data_;
  std::string config_;
  Context ctx_ = Context::Background();
  std::shared_ptr<edgeruntime::Runtime> rt_;
  int port_ = 0;
  std::vector<httplib::Headers> terminals_;
};

// A read-only connection of the bench's own to the node's database, for what the bench observes (the
// queue's length, the jobs and what they printed); its reads are short and take no write lock.
class Observer {
 public:
  explicit Observer(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 5000);
  }
  ~Observer() { sqlite3_close(db_); }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  bool ok() const { return db_ != nullptr; }
  // The rows of the statement, each column as text (NULL as empty).
  std::vector<std::vector<std::string>> Rows(const char* sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.emplace_back(text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))
                                         : std::string());
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  std::int64_t Count(const char* sql) const {
    auto rows = Rows(sql);
    if (rows.empty() || rows[0].empty()) return -1;
    return ParseInt64(rows[0][0]).value_or(-1);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A network receipt printer on 127.0.0.1: it accepts each connection, reads it to its end and keeps
// the bytes with the moment the document was complete.
class PrinterSink {
 public:
  struct Document {
    Time arrived;
    std::string bytes;
  };

  PrinterSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    (void)::listen(listener_, 16);
    (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PrinterSink() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }
  PrinterSink(const PrinterSink&) = delete;
  PrinterSink& operator=(const PrinterSink&) = delete;

  int port() const { return port_; }
  std::vector<Document> Documents() const {
    std::lock_guard lock(mu_);
    return documents_;
  }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string got;
      char buf[65536];
      // A printer that heard nothing for 10 s drops the connection.
      for (pollfd q{conn, POLLIN, 0}; ::poll(&q, 1, 10000) > 0;) {
        const ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const Time arrived = WallNow();
      ::close(conn);
      if (got.empty()) continue;
      std::lock_guard lock(mu_);
      documents_.push_back({arrived, std::move(got)});
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Document> documents_;
};

// ---------------------------------------------------------------------------------------------
// The rush

// Each template prints a mark and the document's own number, from which the bench finds its job.
constexpr char kPrecheckMark[] = "PRE#";
constexpr char kCheckMark[] = "CHK#";
constexpr char kTicketMark[] = "TKT#";
constexpr char kKitchenMark[] = "KIT#";

std::string TemplatesSQL() {
  std::string sql;
  const std::pair<const char*, std::string> templates[] = {
      {"precheck", std::string(kPrecheckMark) + "{{.precheck_number}}"},
      {"check_nonfiscal", std::string(kCheckMark) + "{{.precheck_number}}"},
      {"ticket", std::string(kTicketMark) + "{{.ticket_number}}"},
      {"kitchen_service", std::string(kKitchenMark) + "{{.order_number}}"},
  };
  for (const auto& [type, mark] : templates) {
    sql += "INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) VALUES "
           "('tpl-" + std::string(type) + "', '" + type + "', 'Default', '{{.restaurant_name}}\n" + mark +
           "\nTOTAL\n{cut}\n', 48, 1, '2024-05-01T09:00:00Z');";
  }
  return sql;
}

// Every tenth dish is an entrance ticket valid for the cash session.
constexpr int kTicketEvery = 10;
std::string TicketItemsSQL(int items) {
  std::string ids;
  for (int n = 0; n < items; n += kTicketEvery) ids += (ids.empty() ? "'ci-" : ", 'ci-") + std::to_string(n) + "'";
  return "UPDATE catalog_items SET qr_confirmation_enabled = 1, validity_mode = 'cash_session' WHERE id IN (" + ids +
         ");";
}

struct Job {
  std::string id, type, token;
  Time enqueued;
  std::optional<Time> printed;
};

// The number the document's template prints after its mark, from the bytes that arrived.
std::optional<std::pair<std::string, std::string>> MarkOf(const std::string& bytes) {
  for (const char* mark : {kPrecheckMark, kCheckMark, kTicketMark, kKitchenMark}) {
    const auto at = bytes.find(mark);
    if (at == std::string::npos) continue;
    std::size_t end = at + 4;
    while (end < bytes.size() && (std::isalnum(static_cast<unsigned char>(bytes[end])) || bytes[end] == '-')) ++end;
    return std::make_pair(std::string(mark), bytes.substr(at + 4, end - at - 4));
  }
  return std::nullopt;
}

// The jobs of the run with their enqueue time and the token their document prints; the documents
// that arrived are matched to them (a token names several jobs only for prechecks, whose printed
// number is the short form of the id, and kitchen tickets, which print their order's number: those
// are matched in enqueue order). Returns the arrivals that matched no job still unprinted.
int MatchJobs(const Observer& db, const std::vector<PrinterSink::Document>& arrived, std::vector<Job>& jobs) {
  std::map<std::string, std::string> check_numbers, kitchen_orders;
  for (const auto& row : db.Rows("SELECT id, cash_shift_sequence FROM checks")) check_numbers[row[0]] = row[1];
  for (const auto& row :
       db.Rows("SELECT k.id, o.edge_order_id FROM kitchen_tickets k JOIN orders o ON o.id = k.order_id")) {
    kitchen_orders[row[0]] = row[1];
  }
  jobs.clear();
  for (const auto& row : db.Rows("SELECT id, document_type, source_kind, source_id, created_at FROM print_jobs "
                                 "ORDER BY created_at, id")) {
    Job job{.id = row[0], .type = row[1], .enqueued = ParseRFC3339(row[4]).value_or(Time{})};
    const std::string& kind = row[2];
    const std::string& source = row[3];
    if (kind == "precheck") job.token = kPrecheckMark + source.substr(0, 8);
    if (kind == "check") job.token = kCheckMark + check_numbers[source];
    if (kind == "ticket") job.token = kTicketMark + source;
    if (kind == "kitchen_ticket") job.token = kKitchenMark + kitchen_orders[source];
    jobs.push_back(std::move(job));
  }
  std::map<std::string, std::deque<std::size_t>> waiting;
  for (std::size_t i = 0; i < jobs.size(); ++i) waiting[jobs[i].token].push_back(i);
  std::vector<PrinterSink::Document> in_order = arrived;
  std::sort(in_order.begin(), in_order.end(), [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
  int unmatched = 0;
  for (const auto& doc : in_order) {
    auto mark = MarkOf(doc.bytes);
    auto it = mark ? waiting.find(mark->first + mark->second) : waiting.end();
    if (it == waiting.end() || it->second.empty()) {
      ++unmatched;
      continue;
    }
    jobs[it->second.front()].printed = doc.arrived;
    it->second.pop_front();
  }
  return unmatched;
}

// The print queue's length: the targets still to print.
constexpr char kQueueSQL[] = "SELECT COUNT(*) FROM print_job_targets WHERE status IN ('pending', 'processing')";

// The steps of a check at the terminal, each timed from its request to its answer; the closing
// payment waits for its check's print up to the confirmation wait.
enum Step : std::size_t { kOpenOrder, kAddLine, kPrecheck, kPay, kSteps };
constexpr const char* kStepNames[kSteps] = {"open_order", "add_line", "issue_precheck", "pay"};

struct Terminal {
  std::array<std::vector<double>, kSteps> step_ms;
  int gave_up = 0;
  int closed = 0;
  int failures = 0;
  std::string last_failure;
};

// One check at the terminal: open, three lines, the precheck, then one payment of the whole bill.
void CloseOneCheck(httplib::Client& c, const httplib::Headers& h, int terminal, int n, int items, Terminal& out) {
  const auto post = [&](Step step, const std::string& path, const json& body) {
    const auto began = Steady::now();
    auto r = c.Post(("/api/v1" + path).c_str(), h, body.dump(), "application/json");
    if (r && r->status == 201) out.step_ms[step].push_back(Millis(Steady::now() - began));
    // A slow answer is told at once with its wall time, to be lined up with a profile of the run.
    if (const double ms = Millis(Steady::now() - began); ms >= 500) {
      std::fprintf(stderr, "slow %s: %.0f ms, answered at %s (terminal %d)\n", kStepNames[step], ms,
                   FormatRFC3339(WallNow()).c_str(), terminal + 1);
    }
    return r;
  };
  const auto fail = [&](const char* step, const httplib::Result& r) {
    ++out.failures;
    out.last_failure = std::string(step) + ": " + (r ? std::to_string(r->status) + " " + r->body : "no answer");
  };
  auto opened = post(kOpenOrder, "/orders", {{"table_id", WeekSiteTable(terminal + 1)}, {"guest_count", 2}});
  if (!opened || opened->status != 201) return fail("open", opened);
  const std::string order_id = json::parse(opened->body)["id"];
  for (int k = 0; k < 3; ++k) {
    int item = (37 * (terminal * 1000 + n) + 11 * k) % items;
    if (k == 0 && n % 2 == 0) item = (item / kTicketEvery) * kTicketEvery;  // a ticket dish
    if (k > 0 && item % kTicketEvery == 0) item = (item + 1) % items;
    const std::string group = "g-" + std::to_string(item % 30);
    auto line = post(kAddLine, "/orders/" + order_id + "/lines",
                     {{"menu_item_id", "mi-" + std::to_string(item)},
                      {"quantity", 1},
                      {"selected_modifiers",
                       json::array({{{"modifier_group_id", group},
                                     {"modifier_option_id", group + "-o-" + std::to_string(k % 5)},
                                     {"quantity", 1}}})}});
    if (!line || line->status != 201) return fail("line", line);
  }
  auto issued = post(kPrecheck, "/orders/" + order_id + "/precheck", json::object());
  if (!issued || issued->status != 201) return fail("precheck", issued);
  const json precheck = json::parse(issued->body);
  auto paid = post(kPay, "/prechecks/" + precheck["id"].get<std::string>() + "/payments",
                   {{"method", n % 2 == 0 ? "card" : "cash"}, {"amount", precheck["total"]}, {"currency", "RUB"}});
  if (!paid || paid->status != 201) return fail("payment", paid);
  const json answer = json::parse(paid->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("print_confirmation") ||
      !answer["print_confirmation"].value("confirmed", false)) {
    ++out.gave_up;
  }
  ++out.closed;
}

struct DocumentDelays {
  std::vector<double> seconds;
  int printed = 0;
  int unprinted = 0;
};

}  // namespace rush_bench

void BM_RushPrinting(benchmark::State& state) {
  using namespace rush_bench;
  constexpr int kTerminals = 8;
  constexpr int kItems = 300;
  const auto kCheckEvery = std::chrono::milliseconds(EnvInt("NORVA_RUSH_CHECK_MS", 30000));
  const auto duration = std::chrono::seconds(EnvInt("NORVA_RUSH_SECONDS", 180));

  PrinterSink hall, bar;
  Node node(R"(, "POS_PRINT_WORKER_ENABLED": true)");
  Status ready = node.Prepare([](const std::shared_ptr<sqldb::Db>& db) -> Status {
    const WeekSiteShape shape{
        .items = kItems, .closed_checks = 0, .open_orders = 0, .lines_per_open_order = 0, .tables = kTerminals};
    NORVA_TRY_VOID(SeedWeekSite(Context::Background(), db, shape));
    NORVA_TRY_VOID(db->ExecContext(Context::Background(), OperatorGrantSQL() + cash::testsite::kCurrencyProfileSQL +
                                                              TemplatesSQL() + TicketItemsSQL(kItems)));
    return Ok();
  });
  if (ready) ready = node.Start();
  if (ready) ready = node.Login(kTerminals);
  if (!ready) return state.SkipWithError(ready.error().message().c_str());

  // The two printers and their routes, set up as the site's IT person does.
  {
    auto c = node.Client();
    const auto post = [&](const std::string& path, const json& body) -> std::string {
      auto r = c->Post(("/api/v1" + path).c_str(), node.Terminal(0), body.dump(), "application/json");
      if (!r || r->status != 201) return "";
      return json::parse(r->body).value("id", "");
    };
    const auto printer = [&](const char* name, int port) {
      return post("/print-routing/printers",
                  {{"name", name}, {"type", "tcp"}, {"address", "127.0.0.1"}, {"port", port}});
    };
    const auto route = [&](const char* scope_type, const char* scope_id, const std::string& printer_id) {
      return !post("/print-routing/routes",
                   {{"scope_type", scope_type}, {"scope_id", scope_id}, {"printer_id", printer_id}})
                  .empty();
    };
    const std::string hall_id = printer("Hall", hall.port());
    const std::string bar_id = printer("Bar", bar.port());
    if (hall_id.empty() || bar_id.empty() || !route("section", "sec-1", hall_id) ||
        !route("sales_point", "sp-1", bar_id)) {
      return state.SkipWithError("printer or route setup failed");
    }
  }
  Observer observer(node.DbPath());
  if (!observer.ok()) return state.SkipWithError("cannot open the database for observing");

  std::vector<Terminal> terminals(kTerminals);
  std::vector<double> floor_ms;
  std::vector<std::pair<int, std::int64_t>> queue;  // seconds since the start, targets waiting
  Time service_end{};
  for (auto _ : state) {
    const auto start = Steady::now();
    const auto end = start + duration;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTerminals; ++t) {
      threads.emplace_back([&, t] {
        auto c = node.Client();
        auto next = start + kCheckEvery * t / kTerminals;
        for (int n = 0; next < end; ++n) {
          std::this_thread::sleep_until(next);
          CloseOneCheck(*c, node.Terminal(t), t, n, kItems, terminals[static_cast<std::size_t>(t)]);
          next += kCheckEvery;
        }
      });
    }
    std::thread floor([&] {
      auto c = node.Client();
      for (auto next = start; !stop.load(); next += 1s) {
        std::this_thread::sleep_until(next);
        auto r = c->Get(kFloorPlansPath, node.Terminal(0));
        if (r && r->status == 200) floor_ms.push_back(Millis(Steady::now() - next));
      }
    });
    for (auto at = start; at < end; at += 10s) {
      std::this_thread::sleep_until(at);
      const int s = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
      queue.emplace_back(s, observer.Count(kQueueSQL));
    }
    for (auto& th : threads) th.join();
    service_end = WallNow();
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - start);
    queue.emplace_back(static_cast<int>(ran.count()), observer.Count(kQueueSQL));
    stop.store(true);
    floor.join();
  }

  std::fprintf(stderr, "rush: the hall printer took %zu documents, the bar printer %zu\n", hall.Documents().size(),
               bar.Documents().size());
  std::vector<PrinterSink::Document> arrived = hall.Documents();
  for (auto& d : bar.Documents()) arrived.push_back(std::move(d));
  std::vector<Job> jobs;
  const int duplicates = MatchJobs(observer, arrived, jobs);
  std::map<std::string, DocumentDelays> delays;
  for (const Job& job : jobs) {
    DocumentDelays& d = delays[job.type];
    if (job.printed && *job.printed <= service_end) {
      ++d.printed;
      d.seconds.push_back(Seconds(*job.printed - job.enqueued));
    } else {
      ++d.unprinted;
      d.seconds.push_back(Seconds(service_end - job.enqueued));
    }
  }
  std::array<std::vector<double>, kSteps> step_ms;
  int closed = 0, failures = 0, gave_up = 0;
  std::string failure;
  for (const Terminal& t : terminals) {
    for (std::size_t step = 0; step < kSteps; ++step) {
      step_ms[step].insert(step_ms[step].end(), t.step_ms[step].begin(), t.step_ms[step].end());
    }
    closed += t.closed;
    failures += t.failures;
    gave_up += t.gave_up;
    if (!t.last_failure.empty()) failure = t.last_failure;
  }

  std::fprintf(stderr,
               "rush: %d checks closed, %d failed, %d documents printed twice; print queue (targets pending or "
               "processing):\n",
               closed, failures, duplicates);
  for (const auto& [s, n] : queue) std::fprintf(stderr, "  t=%4ds  queue=%lld\n", s, static_cast<long long>(n));
  for (const auto& row : observer.Rows("SELECT j.document_type, t.status, COALESCE(t.last_error, ''), COUNT(*) "
                                        "FROM print_job_targets t JOIN print_jobs j ON j.id = t.print_job_id "
                                        "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3")) {
    std::fprintf(stderr, "  targets: %-16s %-10s %-28s %s\n", row[0].c_str(), row[1].c_str(), row[2].c_str(),
                 row[3].c_str());
  }
  for (const auto& [type, d] : delays) {
    std::fprintf(stderr, "  %-16s printed %3d, unprinted %3d; delay p50 %.1f s, p99 %.1f s, max %.1f s, mean %.1f s\n",
                 type.c_str(), d.printed, d.unprinted, Percentile(d.seconds, 0.5), Percentile(d.seconds, 0.99),
                 Max(d.seconds), Mean(d.seconds));
  }
  for (const auto& [name, type] : {std::pair{"check", "check_nonfiscal"}, std::pair{"precheck", "precheck"},
                                   std::pair{"ticket", "ticket"}}) {
    const DocumentDelays& d = delays[type];
    const std::string n = name;
    state.counters[n + "_p50_s"] = Percentile(d.seconds, 0.5);
    state.counters[n + "_p99_s"] = Percentile(d.seconds, 0.99);
    state.counters[n + "_max_s"] = Max(d.seconds);
    state.counters[n + "_mean_s"] = Mean(d.seconds);
    state.counters[n + "_unprinted"] = d.unprinted;
  }
  std::int64_t queue_max = 0;
  for (const auto& [s, n] : queue) queue_max = std::max(queue_max, n);
  state.counters["checks"] = closed;
  for (std::size_t step = 0; step < kSteps; ++step) {
    const std::string name = kStepNames[step];
    std::fprintf(stderr, "  %-14s %4zu answers, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", name.c_str(),
                 step_ms[step].size(), Percentile(step_ms[step], 0.5), Percentile(step_ms[step], 0.99),
                 Max(step_ms[step]));
    state.counters[name + "_p50_ms"] = Percentile(step_ms[step], 0.5);
    state.counters[name + "_p99_ms"] = Percentile(step_ms[step], 0.99);
    state.counters[name + "_max_ms"] = Max(step_ms[step]);
  }
  state.counters["pay_gave_up"] = gave_up;
  state.counters["queue_max"] = static_cast<double>(queue_max);
  state.counters["queue_end"] = queue.empty() ? 0 : static_cast<double>(queue.back().second);
  state.counters["floor_p99_ms"] = Percentile(floor_ms, 0.99);
  state.counters["duplicates"] = duplicates;
  if (failures > 0) state.SkipWithError(("failed checks: " + std::to_string(failures) + ", last " + failure).c_str());
}
BENCHMARK(BM_RushPrinting)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

namespace rush_bench {

// GET /floor-plans from 8 terminals, each every 250 ms, and one writer's POST every 200 ms, while
// something runs; what they saw. A read is timed from the moment it was due: a terminal kept waiting
// sends the reads it missed at once afterwards, so a stall counts for every read that fell into it,
// as it does for the terminals of a restaurant, not for one read per terminal.
struct Phase {
  std::vector<double> floor_ms;
  int writes = 0;
  int write_failures = 0;
  double write_max_ms = 0;
  std::string write_failure;
  double action_s = 0;
  std::string action_error;
  std::size_t floor_bytes = 0;
};

Phase Measure(const Node& node, const std::function<std::string()>& action) {
  constexpr int kReaders = 8;
  Phase phase;
  std::atomic<bool> stop{false};
  // The readers' last due moment; they send every read due before it, late or not.
  std::atomic<Steady::time_point> reads_end{Steady::time_point::max()};
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      auto c = node.Client();
      std::vector<double> mine;
      for (auto next = Steady::now() + 250ms * t / kReaders; next < reads_end.load(); next += 250ms) {
        std::this_thread::sleep_until(next);
        auto r = c->Get(kFloorPlansPath, node.Terminal(t));
        mine.push_back(Millis(Steady::now() - next));
        if (r && r->status == 200 && t == 0) phase.floor_bytes = r->body.size();
      }
      std::lock_guard lock(mu);
      phase.floor_ms.insert(phase.floor_ms.end(), mine.begin(), mine.end());
    });
  }
  threads.emplace_back([&] {
    auto c = node.Client();
    for (auto next = Steady::now(); !stop.load(); next += 200ms) {
      std::this_thread::sleep_until(next);
      const auto began = Steady::now();
      auto r = c->Post("/api/v1/ui/notifications", node.Terminal(0),
                       json{{"notification_key", "bench.writer." + std::to_string(phase.writes % 64)},
                            {"level", "warning"},
                            {"scope", "print"},
                            {"source", "pos-ui"},
                            {"title", "Printer"},
                            {"message", "Offline"}}
                           .dump(),
                       "application/json");
      ++phase.writes;
      phase.write_max_ms = std::max(phase.write_max_ms, Millis(Steady::now() - began));
      if (!r || r->status < 200 || r->status >= 300) {
        ++phase.write_failures;
        phase.write_failure = r ? std::to_string(r->status) + " " + r->body : "no answer";
      }
    }
  });
  // Let the readers settle before the maintenance starts.
  std::this_thread::sleep_for(1s);
  const auto began = Steady::now();
  phase.action_error = action();
  phase.action_s = Millis(Steady::now() - began) / 1000;
  std::this_thread::sleep_for(1s);
  reads_end.store(Steady::now());
  stop.store(true);
  for (auto& th : threads) th.join();
  return phase;
}

// Closes the open cash session cs-1 with its full withdrawal, as the cashier does at the end of the day
// (the close makes a named backup of the database); the error, or empty.
std::string CloseCashSession(const Node& node) {
  json summary;
  auto c = node.Client();
  auto r = c->Get("/api/v1/cash-shifts/cs-1/summary", node.Terminal(0));
  if (r && r->status == 200) summary = json::parse(r->body, nullptr, false);
  const std::int64_t expected = summary.is_object() ? summary.value("expected_cash_amount", std::int64_t{0}) : 0;
  const json body = {{"closed_by_employee_id", "emp-1"},
                     {"closing_cash_amount", 0},
                     {"withdrawal_mode", "full"},
                     {"withdrawal_amount", expected},
                     {"cashier_confirmed", true}};
  auto closed = c->Post("/api/v1/cash-shifts/cs-1/close", node.Terminal(0), body.dump(), "application/json");
  if (!closed) return "/cash-shifts/cs-1/close: no answer";
  if (closed->status != 200 && closed->status != 201) {
    return "/cash-shifts/cs-1/close: " + std::to_string(closed->status) + " " + closed->body;
  }
  return "";
}

// The outbox of the seeded days marked sent, as a node that has synced them holds it.
constexpr char kMarkOutboxSent[] =
    "UPDATE pos_sync_outbox SET status = 'sent', sent_at = '2024-05-09T00:00:00Z' WHERE status <> 'sent';";

}  // namespace rush_bench

// BM_FloorDuringCashClose: a day of trade of about 1.2 GB (week_site.h: 300 items, 300 closed checks,
// its outbox sent) and the 8 terminals reading GET /floor-plans every 250 ms each while a writer posts
// a UI notification every 200 ms (as in BM_FloorDuringMaintenance), idle for 20 s and then beside the
// close of the cash session, whose named backup copies the whole database on the one pooled
// connection. Counters: idle_p99_ms, close_p99_ms, close_max_ms, close_ratio (the close's p99 over
// the idle p99 of the same run), close_s, close_write_failures, db_gb. Goal: close_p99_ms under 200.
// NORVA_BENCH_DAY_DB=<file> keeps the seeded database there and starts later runs from a copy of it.
// Run: build/bin/norva_bench --benchmark_filter=BM_FloorDuringCashClose
void BM_FloorDuringCashClose(benchmark::State& state) {
  using namespace rush_bench;
  constexpr int kTerminals = 8;
  Node node("");
  Status ready = node.Prepare(
      [](const std::shared_ptr<sqldb::Db>& db) {
        return SeedWeekSite(Context::Background(), db,
                            WeekSiteShape{.closed_checks = 300, .open_orders = 0, .tables = kTerminals});
      },
      std::getenv("NORVA_BENCH_DAY_DB"));
  if (ready) ready = node.ExecStopped(OperatorGrantSQL() + kMarkOutboxSent);
  if (ready) ready = node.Start();
  if (ready) ready = node.Login(kTerminals);
  if (!ready) return state.SkipWithError(ready.error().message().c_str());
  const double db_gb = static_cast<double>(fs::file_size(node.DbPath())) / 1e9;
  // What a start does in its first seconds is not what is measured.
  std::this_thread::sleep_for(15s);
  Phase idle, close;
  for (auto _ : state) {
    idle = Measure(node, [] {
      std::this_thread::sleep_for(20s);
      return std::string();
    });
    close = Measure(node, [&] { return CloseCashSession(node); });
  }
  const double idle_p99 = Percentile(idle.floor_ms, 0.99);
  const double close_p99 = Percentile(close.floor_ms, 0.99);
  std::fprintf(stderr,
               "floor-plan GETs beside a cash close (%.2f GB database, %zu bytes a read): idle %zu GETs p99 %.1f ms; "
               "close %zu GETs p50 %.1f ms p99 %.1f ms max %.1f ms (x%.1f the idle p99), call %.1f s, writes %d "
               "(slowest %.0f ms), failed %d %s\n",
               db_gb, idle.floor_bytes, idle.floor_ms.size(), idle_p99, close.floor_ms.size(),
               Percentile(close.floor_ms, 0.5), close_p99, Max(close.floor_ms), idle_p99 > 0 ? close_p99 / idle_p99 : 0,
               close.action_s, close.writes, close.write_max_ms, close.write_failures, close.write_failure.c_str());
  state.counters["idle_p99_ms"] = idle_p99;
  state.counters["close_p99_ms"] = close_p99;
  state.counters["close_max_ms"] = Max(close.floor_ms);
  state.counters["close_ratio"] = idle_p99 > 0 ? close_p99 / idle_p99 : 0;
  state.counters["close_s"] = close.action_s;
  state.counters["close_write_failures"] = close.write_failures;
  state.counters["db_gb"] = db_gb;
  if (!close.action_error.empty()) state.SkipWithError(close.action_error.c_str());
}
BENCHMARK(BM_FloorDuringCashClose)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_FloorDuringMaintenance(benchmark::State& state) {
  using namespace rush_bench;
  constexpr int kTerminals = 8;
  // The week's first four days leave; its last three stay, as a restaurant keeps its recent days.
  constexpr char kCutoff[] = "2024-05-05";
  Node node("");
  Status ready = node.Prepare(
      [](const std::shared_ptr<sqldb::Db>& db) {
        return SeedWeekSite(Context::Background(), db, WeekSiteShape{.open_orders = 0, .tables = kTerminals});
      },
      std::getenv("NORVA_BENCH_WEEK_DB"));
  if (ready) ready = node.ExecStopped(OperatorGrantSQL());
  if (ready) ready = node.Start();
  if (ready) ready = node.Login(kTerminals);
  if (!ready) return state.SkipWithError(ready.error().message().c_str());
  const double db_gb = static_cast<double>(fs::file_size(node.DbPath())) / 1e9;
  std::int64_t pending = 0;
  {
    Observer observer(node.DbPath());
    pending = observer.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE status <> 'sent'");
  }
  const auto idle_for = [](std::chrono::seconds s) {
    return [s] {
      std::this_thread::sleep_for(s);
      return std::string();
    };
  };
  // A restart with statements run while the node is down.
  const auto restart = [&](const std::string& sql) -> Status {
    NORVA_TRY_VOID(node.Stop());
    NORVA_TRY_VOID(node.ExecStopped(sql));
    NORVA_TRY_VOID(node.Start());
    NORVA_TRY_VOID(node.Login(kTerminals));
    // What a start does in its first seconds is not what is measured.
    std::this_thread::sleep_for(15s);
    return Ok();
  };
  const auto post = [&](const std::string& path, const json& body, json& answer) -> std::string {
    auto c = node.Client();
    auto r = c->Post(("/api/v1" + path).c_str(), node.Terminal(0), body.dump(), "application/json");
    if (!r) return path + ": no answer";
    answer = json::parse(r->body, nullptr, false);
    if (r->status != 200 && r->status != 201) return path + ": " + std::to_string(r->status) + " " + r->body;
    return "";
  };
  const std::string mark_sent = kMarkOutboxSent;

  std::vector<std::pair<std::string, Phase>> phases;
  json manifest;
  for (auto _ : state) {
    phases.emplace_back("backlog", Measure(node, idle_for(35s)));
    if (Status s = restart(mark_sent); !s) return state.SkipWithError(s.error().message().c_str());
    phases.emplace_back("idle", Measure(node, idle_for(20s)));
    phases.emplace_back("close", Measure(node, [&] { return CloseCashSession(node); }));
    phases.emplace_back("export", Measure(node, [&] {
                          return post("/storage/archive/export", {{"cutoff_business_date_local", kCutoff}}, manifest);
                        }));
    if (Status s = restart(mark_sent + "UPDATE shifts SET status = 'closed', closed_at = '2024-05-09T00:00:00Z' "
                                       "WHERE status = 'open';");
        !s) {
      return state.SkipWithError(s.error().message().c_str());
    }
    phases.emplace_back("apply", Measure(node, [&] {
                          if (!manifest.is_object()) return std::string("no archive to apply");
                          json applied;
                          std::string error = post("/storage/archive/apply-plan",
                                                   {{"archive_id", manifest.value("archive_id", "")},
                                                    {"cutoff_business_date_local", kCutoff},
                                                    {"confirm_archive_sha256", manifest.value("sha256", "")}},
                                                   applied);
                          if (error.empty() && applied.value("result_mode", "") != "destructive_apply") {
                            error = "apply blocked: " + applied.dump();
                          }
                          return error;
                        }));
  }

  const double floor_p99 = Percentile(phases[1].second.floor_ms, 0.99);
  std::string errors;
  std::fprintf(stderr, "floor-plan GETs beside maintenance (%.2f GB database, %lld unsent outbox rows):\n", db_gb,
               static_cast<long long>(pending));
  for (const auto& [name, p] : phases) {
    const double p99 = Percentile(p.floor_ms, 0.99);
    std::fprintf(stderr,
                 "  %-8s %5zu GETs p50 %8.1f ms p99 %8.1f ms max %8.1f ms (x%.1f the idle p99); call %.1f s; "
                 "writes %d (slowest %.0f ms), failed %d %s%s\n",
                 name.c_str(), p.floor_ms.size(), Percentile(p.floor_ms, 0.5), p99, Max(p.floor_ms),
                 floor_p99 > 0 ? p99 / floor_p99 : 0, p.action_s, p.writes, p.write_max_ms, p.write_failures,
                 p.write_failure.c_str(),
                 p.action_error.empty() ? "" : (" error: " + p.action_error).c_str());
    state.counters[name + "_p50_ms"] = Percentile(p.floor_ms, 0.5);
    state.counters[name + "_p99_ms"] = p99;
    state.counters[name + "_max_ms"] = Max(p.floor_ms);
    state.counters[name + "_ratio"] = floor_p99 > 0 ? p99 / floor_p99 : 0;
    state.counters[name + "_write_failures"] = p.write_failures;
    state.counters[name + "_write_max_ms"] = p.write_max_ms;
    if (name != "backlog" && name != "idle") state.counters[name + "_s"] = p.action_s;
    if (!p.action_error.empty()) errors += name + ": " + p.action_error + "; ";
  }
  state.counters["db_gb"] = db_gb;
  state.counters["pending_outbox"] = static_cast<double>(pending);
  state.counters["floor_bytes"] = static_cast<double>(phases[1].second.floor_bytes);
  if (!errors.empty()) state.SkipWithError(errors.c_str());
}
BENCHMARK(BM_FloorDuringMaintenance)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace norva::bench
