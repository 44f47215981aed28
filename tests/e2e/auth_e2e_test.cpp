// The running back-end as a hostile client on the LAN sees it: PIN guesses fired at once (from one
// address, and from the privacy addresses of one IPv6 network), the modes of the files and folders
// start-up makes, what the logs keep of session ids, session ids that name
// no session on every route that reads one, and what the open pairing status gives away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/ipv6.h>  // in6_ifreq; after <netinet/in.h>, which it defers to

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/pin_hash.h"
#include "backend/cash/testing/cash_site_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/api/handler.h"
#include "testing/site.h"

namespace norva::edgeruntime::auth_e2e_test {

namespace fs = std::filesystem;

// While it lives, counts in every SQLite connection opened meanwhile the reads of the employees' PIN
// hashes that a login's check makes: outside a transaction (the key derivations follow it) and inside
// the login's transaction.
class PinHashReads {
 public:
  PinHashReads() {
    outside_ = 0;
    inside_ = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach));
  }
  ~PinHashReads() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Attach)); }
  PinHashReads(const PinHashReads&) = delete;
  PinHashReads& operator=(const PinHashReads&) = delete;

  int Outside() const { return outside_.load(); }
  int Inside() const { return inside_.load(); }

 private:
  static int Attach(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Traced, nullptr);
    return SQLITE_OK;
  }
  static int Traced(unsigned, void*, void* statement, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    const char* sql = sqlite3_sql(stmt);
    if (sql != nullptr && std::strstr(sql, "pin_hash") != nullptr &&
        std::strstr(sql, "FROM employees WHERE restaurant_id") != nullptr) {
      // A login's transaction is an immediate one, writing; a read of the request's own (alone, or
      // in the read transaction its reads share) is outside it.
      ++(sqlite3_txn_state(sqlite3_db_handle(stmt), nullptr) == SQLITE_TXN_WRITE ? inside_ : outside_);
    }
    return 0;
  }

  static inline std::atomic<int> outside_{0};
  static inline std::atomic<int> inside_{0};
};

// Sends the process's standard output into a file until Restore (or the end of its life).
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ >= 0 && fd >= 0) ::dup2(fd, STDOUT_FILENO);
    if (fd >= 0) ::close(fd);
  }
  ~StdoutToFile() { Restore(); }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

fs::perms ModeOf(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

class AuthEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The paired site; emp-1 has the PIN 4821, hashed at the iteration count given.
  static std::string Seed(int iterations = 1000) {
    return std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
           "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821", "salt-1234", iterations) + "';";
  }
  static httplib::Headers Device(std::string client = "pos-1") {
    return {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", std::move(client)}};
  }
  // A client whose connections leave from the given loopback address, so that the back-end sees it
  // as the peer address of another device on the LAN.
  httplib::Client From(const std::string& address) const {
    httplib::Client c = Client();
    c.set_interface(address);
    return c;
  }
  // A PIN login from the address as the client device; the answer's status and error code.
  std::pair<int, std::string> LoginFrom(const std::string& address, const std::string& client, const std::string& pin,
                                        const httplib::Headers& extra = {}) {
    httplib::Headers headers = Device(client);
    headers.insert(extra.begin(), extra.end());
    auto r = From(address).Post("/api/v1/auth/pin-login", headers, R"({"pin":")" + pin + R"("})", "application/json");
    if (!r) return {0, "no answer: " + httplib::to_string(r.error())};
    return {r->status, r->get_header_value("X-Error-Code")};
  }
  // The value of a string member of a JSON answer ("session":{"id":"..."} and the like).
  static std::string After(const std::string& body, const std::string& key) {
    const auto at = body.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return body.substr(start, body.find('"', start) - start);
  }
};

TEST_F(AuthEndToEndTest, PinGuessesFiredAtOnceAreCheckedOnlyWithinTheLimit) {
  PinHashReads reads;
  // Each check takes a while, so the guesses are all in flight together.
  StartSeeded(Seed(200'000), R"("POS_LOG_LEVEL": "WARN")");
  ASSERT_FALSE(HasFatalFailure());

  struct Answer {
    int status = 0;
    std::string code;
  };
  std::vector<Answer> answers(41);
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  std::vector<std::thread> clients;
  auto fire = [&](int i, const char* body) {
    clients.emplace_back([&, i, body] {
      auto c = Client();
      c.set_read_timeout(60, 0);
      // A burst of connections can be dropped before the server reads them (its accept queue is
      // short); such a request was never served, so it is sent again. A resent guess would only be
      // one more guess for the limiter to refuse.
      auto r = c.Post("/api/v1/auth/pin-login", Device(), body, "application/json");
      for (int retry = 0; !r && retry < 3; ++retry) {
        r = c.Post("/api/v1/auth/pin-login", Device(), body, "application/json");
      }
      std::lock_guard lock(mu);
      answers[i] = r ? Answer{r->status, r->get_header_value("X-Error-Code")}
                     : Answer{0, "no answer: " + httplib::to_string(r.error())};
      ++answered;
      cv.notify_all();
    });
  };
  // Forty wrong PINs at once; the right one as soon as the first of them is answered, while the
  // others are still being checked.
  for (int i = 0; i < 40; ++i) fire(i, R"({"pin":"1111"})");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered > 0; }));
  }
  fire(40, R"({"pin":"4821"})");
  for (std::thread& t : clients) t.join();

  EXPECT_LE(reads.Outside(), 10) << "PIN checks started";
  EXPECT_LE(reads.Inside(), 10) << "login transactions that read the PIN hashes";
  EXPECT_NE(answers[40].status, 201) << "the right PIN logged in";
  EXPECT_EQ(answers[40].status, 429);
  EXPECT_EQ(answers[40].code, "RATE_LIMITED");
  int invalid = 0;
  for (const Answer& a : answers) {
    EXPECT_TRUE(a.status == 403 || a.status == 429) << a.status << " " << a.code;
    if (a.code == "PIN_INVALID") ++invalid;
  }
  EXPECT_LE(invalid, 9);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE id <> 'sess-1'"), 0);
}

TEST_F(AuthEndToEndTest, ADeviceOnTheLanLocksOutOnlyItselfWhateverIdsItInvents) {
  StartSeeded(Seed(), R"("POS_LOG_LEVEL": "ERROR")");
  ASSERT_FALSE(HasFatalFailure());
  const std::pair<int, std::string> invalid{403, "PIN_INVALID"}, limited{429, "RATE_LIMITED"};
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>(int)> guess;  // address and client device of the i-th
    std::pair<std::string, std::string> locked;                     // refused afterwards, right PIN or not
  };
  const Case cases[] = {
      {"one address, a new client device id for each guess",
       [](int i) { return std::pair<std::string, std::string>{"127.0.0.2", "invented-" + std::to_string(i)}; },
       {"127.0.0.2", "invented-new"}},
      {"one client device id from two addresses",
       [](int i) { return std::pair<std::string, std::string>{i % 2 ? "127.0.0.4" : "127.0.0.5", "pos-9"}; },
       {"127.0.0.6", "pos-9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 9; ++i) {
      auto [address, client] = c.guess(i);
      EXPECT_EQ(LoginFrom(address, client, "1111"), invalid) << i;
    }
    auto [address, client] = c.guess(9);
    EXPECT_EQ(LoginFrom(address, client, "1111"), limited);
    EXPECT_EQ(LoginFrom(c.locked.first, c.locked.second, "4821"), limited);
    // A terminal whose own device and address have no failures logs in at once.
    EXPECT_EQ(LoginFrom("127.0.0.3", "pos-1", "4821").first, 201);
  }
  // The address is the connection's own: a forwarded-address header changes nothing.
  for (const char* header : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    EXPECT_EQ(LoginFrom("127.0.0.2", "pos-2", "4821", {{header, std::string(header) == "Forwarded" ? "for=127.0.0.7" : "127.0.0.7"}}),
              limited)
        << header;
  }
  EXPECT_EQ(LoginFrom("127.0.0.7", "pos-2", "4821").first, 201);
}

TEST_F(AuthEndToEndTest, GuessesFiredAtOnceFromOneAddressUnderInventedIdsStayWithinItsLimit) {
  PinHashReads reads;
  StartSeeded(Seed(200'000), R"("POS_LOG_LEVEL": "ERROR")");
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kGuesses = 40;
  std::vector<std::pair<int, std::string>> answers(kGuesses);
  std::vector<std::thread> clients;
  for (int i = 0; i < kGuesses; ++i) {
    clients.emplace_back([&, i] {
      // A connection dropped before the server read it was never served; it is sent again.
      auto answer = LoginFrom("127.0.0.2", "invented-" + std::to_string(i), "1111");
      for (int retry = 0; answer.first == 0 && retry < 3; ++retry) {
        answer = LoginFrom("127.0.0.2", "invented-" + std::to_string(i), "1111");
      }
      answers[i] = answer;
    });
  }
  for (std::thread& t : clients) t.join();

  EXPECT_LE(reads.Outside(), 10) << "PIN checks started";
  int invalid = 0;
  for (const auto& [status, code] : answers) {
    EXPECT_TRUE(status == 403 || status == 429) << status << " " << code;
    if (code == "PIN_INVALID") ++invalid;
  }
  EXPECT_LE(invalid, 9);
  EXPECT_GE(invalid, 1);
  // The address is locked; another one logs in with the right PIN at once.
  EXPECT_EQ(LoginFrom("127.0.0.2", "pos-1", "4821").first, 429);
  EXPECT_EQ(LoginFrom("127.0.0.3", "pos-1", "4821").first, 201);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM client_devices WHERE client_device_id LIKE 'invented-%'"), 0);
}

// Right PINs sent together from one address (terminals behind one access point, a till restarting its
// screens) are all checked and all log in: only wrong PINs count against the address and the device.
// A client waits for its answer as long as a loaded machine may take to check thirty PINs; one whose
// connection was dropped unanswered sends its login again, so the node's sessions are counted against
// what it answered: one session for every login answered, and none beyond the logins it was sent.
TEST_F(AuthEndToEndTest, RightLoginsFiredAtOnceFromOneAddressAllLogIn) {
  // Each check takes a while, so the logins are all in flight together.
  StartSeeded(Seed(200'000), R"("POS_LOG_LEVEL": "ERROR")");
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* name;
    const char* address;
    std::function<std::string(int)> client;
  };
  const Case cases[] = {
      {"terminals behind one access point", "127.0.0.2", [](int i) { return "till-" + std::to_string(i); }},
      {"one till's screens", "127.0.0.3", [](int) { return std::string("till-1"); }},
  };
  constexpr int kLogins = 30;
  struct Answer {
    int status = 0;
    std::string detail;   // the error code, or why no answer came
    std::string session;  // the new session's id
    int sent = 0;         // the times the login was sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = CountDb("SELECT COUNT(*) FROM auth_sessions");
    std::vector<Answer> answers(kLogins);
    std::vector<std::thread> clients;
    for (int i = 0; i < kLogins; ++i) {
      clients.emplace_back([&, i] {
        Answer& a = answers[i];
        for (; a.status == 0 && a.sent < 4; ++a.sent) {
          httplib::Client client = From(c.address);
          client.set_read_timeout(300, 0);
          auto r = client.Post("/api/v1/auth/pin-login", Device(c.client(i)), R"({"pin":"4821"})", "application/json");
          if (!r) {
            a.detail = "no answer: " + httplib::to_string(r.error());
            continue;
          }
          a.status = r->status;
          a.detail = r->get_header_value("X-Error-Code");
          a.session = After(r->body, R"("session":{"id":")");
        }
      });
    }
    for (std::thread& t : clients) t.join();
    int sent = 0;
    std::set<std::string> sessions;
    for (int i = 0; i < kLogins; ++i) {
      EXPECT_EQ(answers[i].status, 201) << i << " " << answers[i].detail;
      sent += answers[i].sent;
      if (answers[i].status != 201) continue;
      EXPECT_TRUE(sessions.insert(answers[i].session).second) << "session " << answers[i].session << " answered twice";
      EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE id = ?", {answers[i].session}), 1) << i;
    }
    EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kLogins));
    const std::int64_t made = CountDb("SELECT COUNT(*) FROM auth_sessions") - before;
    EXPECT_GE(made, kLogins);
    EXPECT_LE(made, sent) << "more sessions than logins sent";
  }
}

// Set in the child that runs a test inside a network namespace of its own.
constexpr char kOwnNetworkEnv[] = "NORVA_E2E_OWN_NETWORK";

// The unshare command that makes a network namespace here: with a user namespace of its own where the
// system allows one (no privilege needed), else a plain one for root. Empty when neither works.
std::string NetworkNamespaceCommand() {
  for (const char* command : {"unshare -rn", "unshare -n"}) {
    if (std::system((std::string(command) + " true >/dev/null 2>&1").c_str()) == 0) return command;
  }
  return {};
}

// Runs the current test again, alone, in a child process inside a network namespace of its own;
// the child's verdict is this test's. Skips when no network namespace can be made here.
void RunInOwnNetworkNamespace() {
  const std::string unshare = NetworkNamespaceCommand();
  if (unshare.empty()) {
    GTEST_SKIP() << "network namespaces cannot be created here (neither 'unshare -rn' nor 'unshare -n' works), so "
                    "the addresses of one IPv6 network cannot be set up on a private loopback";
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "env -u GTEST_OUTPUT -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " +
                              std::string(kOwnNetworkEnv) + "=1 " + unshare + " '" + self + "' --gtest_color=no" +
                              " --gtest_filter=" + info->test_suite_name() + "." + info->name() + " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr) << std::strerror(errno);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), child)) > 0;) output.append(buffer, n);
  const int status = ::pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << "the test did not run and pass:\n" << output;
}

// Brings this namespace's loopback up with the IPv6 addresses given, each with its /64.
void LoopbackWith(const std::vector<std::string>& addresses) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &lo), 0) << std::strerror(errno);
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &lo), 0) << std::strerror(errno);
  for (const std::string& address : addresses) {
    in6_ifreq add{};
    ASSERT_EQ(::inet_pton(AF_INET6, address.c_str(), &add.ifr6_addr), 1) << address;
    add.ifr6_prefixlen = 64;
    add.ifr6_ifindex = static_cast<int>(::if_nametoindex("lo"));
    ASSERT_EQ(::ioctl(fd, SIOCSIFADDR, &add), 0) << address << ": " << std::strerror(errno);
  }
  ::close(fd);
}

// Six hundred wrong PINs from fifty privacy addresses of one IPv6 network (a phone or a laptop takes
// a new one at will), each under a new client device id, reach no more PIN checks than the same six
// hundred from one address: the node counts an IPv6 peer by its /64. In a network namespace of its
// own, whose loopback carries the node's address and the clients' addresses; the services' clock
// stands still, so no lockout passes while the guesses run.
TEST_F(AuthEndToEndTest, PrivacyAddressesOfOneIPv6NetworkShareOnePinBudget) {
  if (std::getenv(kOwnNetworkEnv) == nullptr) {
    RunInOwnNetworkNamespace();
    return;
  }
  constexpr int kAddresses = 50, kGuesses = 600;
  auto privacy = [](int i) {
    char text[64];
    std::snprintf(text, sizeof(text), "fd00:83::%x:%x:%x:%x", 0x5a10 + 37 * i, 0xc3 ^ i, 0x7e00 + i, 0x91d + 11 * i);
    return std::string(text);
  };
  std::vector<std::string> addresses = {"fd00:83::1", "fd00:84::a", "fd00:85::1"};
  for (int i = 0; i <= kAddresses; ++i) addresses.push_back(privacy(i));
  ASSERT_NO_FATAL_FAILURE(LoopbackWith(addresses));

  host_ = "fd00:83::1";
  service_clock_ = std::make_shared<clock::FixedClock>(ParseRFC3339("2026-12-17T12:00:00Z").value());
  PinHashReads reads;
  StartSeeded(Seed(), R"("POS_LOG_LEVEL": "ERROR")");
  ASSERT_FALSE(HasFatalFailure());

  // The wrong PINs, from clients on as many threads as addresses, the i-th from address(i); the
  // number of PIN checks they started.
  auto guesses = [&](const std::function<std::string(int)>& address) {
    const int before = reads.Outside();
    std::vector<std::pair<int, std::string>> answers(kGuesses);
    std::vector<std::thread> clients;
    for (int t = 0; t < kAddresses; ++t) {
      clients.emplace_back([&, t] {
        for (int i = t; i < kGuesses; i += kAddresses) {
          const std::string client = "invented-" + std::to_string(i);
          // A connection dropped before the server read it was never served; it is sent again.
          auto answer = LoginFrom(address(i), client, "1111");
          for (int retry = 0; answer.first == 0 && retry < 3; ++retry) answer = LoginFrom(address(i), client, "1111");
          answers[i] = answer;
        }
      });
    }
    for (std::thread& c : clients) c.join();
    int invalid = 0;
    for (const auto& [status, code] : answers) {
      EXPECT_TRUE(status == 403 || status == 429) << status << " " << code;
      if (code == "PIN_INVALID") ++invalid;
    }
    EXPECT_LE(invalid, 9);
    return reads.Outside() - before;
  };

  const int one_address = guesses([](int) { return std::string("fd00:84::a"); });
  EXPECT_GE(one_address, 1);
  EXPECT_LE(one_address, 10);
  const int one_network = guesses([&](int i) { return privacy(i % kAddresses); });
  EXPECT_LE(one_network, one_address) << "PIN checks from fifty addresses of one /64";

  // The network is locked, a new address of it with the right PIN included; another network is not.
  EXPECT_EQ(LoginFrom(privacy(kAddresses), "pos-1", "4821").first, 429);
  EXPECT_EQ(LoginFrom("fd00:85::1", "pos-1", "4821").first, 201);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM client_devices WHERE client_device_id LIKE 'invented-%'"), 0);
}

TEST_F(AuthEndToEndTest, StartUpKeepsExistingPrivateFoldersAndMakesItsFilesOwnerOnly) {
  const fs::path data = dir_.path() / "data";
  const fs::path logs = dir_.path() / "logs";
  for (const fs::path& folder : {data, logs}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700), fs::perm_options::replace);
  }
  StartSeeded(Seed(), R"("POS_LOG_FILE": ")" + (logs / "pos-edge.log").string() + "\"");
  ASSERT_FALSE(HasFatalFailure());
  // A write, so the write-ahead log holds something while the back-end runs.
  auto login = Client().Post("/api/v1/auth/pin-login", Device(), R"({"pin":"4821"})", "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 201) << login->body;

  EXPECT_EQ(ModeOf(data), fs::perms(0700));
  EXPECT_EQ(ModeOf(logs), fs::perms(0700));
  const std::string db = DbPath();
  for (const std::string& file : {db, db + "-wal", db + "-shm", db + ".migration-lock.db",
                                  (logs / "pos-edge.log").string()}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(ModeOf(file), fs::perms(0600)) << file;
  }
  // Nothing start-up wrote into the two folders is open to other accounts.
  for (const fs::path& folder : {data, logs}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(ModeOf(entry.path()) & fs::perms(077), fs::perms::none) << entry.path();
    }
  }
}

TEST_F(AuthEndToEndTest, NoFullSessionIdReachesStandardOutputOrTheLogFile) {
  const std::string captured = (dir_.path() / "stdout.jsonl").string();
  std::vector<std::string> sessions;
  {
    StdoutToFile out(captured);
    StartSeeded(Seed(), R"("POS_LOG_LEVEL": "TRACE")");
    if (!HasFatalFailure()) {
      // Four terminals log in and out ten times each, at the same time.
      std::mutex mu;
      std::vector<std::thread> terminals;
      for (int t = 0; t < 4; ++t) {
        terminals.emplace_back([&, t] {
          const std::string client = "pos-" + std::to_string(t + 1);
          auto c = Client();
          for (int round = 0; round < 10; ++round) {
            auto login = c.Post("/api/v1/auth/pin-login", Device(client), R"({"pin":"4821"})", "application/json");
            if (!login || login->status != 201) continue;
            const std::string session = After(login->body, R"("session":{"id":")");
            auto headers = Device(client);
            headers.emplace("X-Session-ID", session);
            headers.emplace("X-Actor-Employee-ID", "emp-1");
            (void)c.Post("/api/v1/auth/logout", headers, R"({"session_id":")" + session + "\"}", "application/json");
            std::lock_guard lock(mu);
            sessions.push_back(session);
          }
        });
      }
      for (std::thread& t : terminals) t.join();
    }
    Stop();
    out.Restore();
  }
  ASSERT_EQ(sessions.size(), 40u);
  const std::string printed = testing::ReadFile(captured);
  const std::string file = testing::ReadFile(dir_.path() / "data" / "logs" / "pos-edge.log");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE status = 'revoked' AND id <> 'sess-1'"), 40);
  for (const std::string& session : sessions) {
    ASSERT_EQ(session.size(), 36u) << session;
    EXPECT_EQ(printed.find(session), std::string::npos) << session << " on standard output";
    EXPECT_EQ(file.find(session), std::string::npos) << session << " in the log file";
    // The records are there, with the id masked.
    EXPECT_NE(printed.find(logging::MaskID(session)), std::string::npos) << session;
    EXPECT_NE(file.find(logging::MaskID(session)), std::string::npos) << session;
  }
}

// A session id that names no session is answered 401 on every route that reads the operator's
// session, as a missing one is, and never as "not found" or an empty answer: with a cash session open,
// "/cash-shifts/current" answering null would tell the terminal there is none. The same requests in a
// live session are not 401, so the table measures the session check alone.
TEST_F(AuthEndToEndTest, ASessionIdOfNoSessionIsA401OnEveryRouteThatReadsASession) {
  StartSeeded(Seed() + cash::testsite::kSiteSQL + cash::testsite::SessionSQL("cs-1", 500) +
              testkit::GrantSQL({"pos.cash_session.view_current", "pos.employee_shift.view", "pos.order.view",
                                 "pos.menu.view", "pos.check.view"}));
  ASSERT_FALSE(HasFatalFailure());
  const std::string live = Login();
  ASSERT_FALSE(live.empty());
  // Routes that run before any login, or that read no operator session of the headers.
  const std::set<std::string_view> no_session = {
      "/system/pairing-status", "/system/startup-status", "/system/mobile-access", "/system/events",
      "/system/provisioning-status", "/mobile/checker", "/mobile/checker/", "/mobile/checker/login",
      "/mobile/checker/assets/*",
      "/auth/session",  // the session id of its query, below
  };
  // The query a route refuses to go without, checked before anything else is read.
  const std::map<std::string_view, std::string> queries = {
      {"/payments/resolve", "?command_id=x"},
      {"/reports/provider-commissions", "?limit=20"},
      {"/reports/settlements", "?business_date_from=2024-05-01&business_date_to=2024-05-01"}};
  // Streams stay open in a live session: only the forged id is tried on them.
  const std::set<std::string_view> streams = {"/ui/events"};
  auto path_of = [](std::string_view pattern) {
    std::string path = "/api/v1";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '{') {
        path += pattern[i];
        continue;
      }
      path += "x";
      i = pattern.find('}', i);
    }
    return path;
  };
  auto c = Client();
  c.set_read_timeout(5, 0);
  std::vector<std::string> not_401, live_401;
  int tried = 0;
  for (const posapi::Route& route : posapi::APIRoutes()) {
    if (route.method != "GET" || no_session.contains(route.pattern)) continue;
    const auto query = queries.find(route.pattern);
    const std::string path = path_of(route.pattern) + (query == queries.end() ? "" : query->second);
    if (!streams.contains(route.pattern)) {
      auto in_session = c.Get(path, Operator(live));
      // A route whose subsystem is not built here answers so before it reads anything.
      if (in_session && in_session->get_header_value("X-Error-Code") == "CAPABILITY_NOT_AVAILABLE") continue;
      if (!in_session || in_session->status == 401) live_401.push_back(path);
    }
    ++tried;
    auto forged = c.Get(path, Operator("0190aaaa-0000-7000-8000-000000000000"));
    if (!forged || forged->status != 401 || forged->get_header_value("X-Error-Code") != "SESSION_REVOKED") {
      not_401.push_back(path + " -> " + (forged ? std::to_string(forged->status) + " " +
                                                      forged->get_header_value("X-Error-Code")
                                                : std::string("no answer")));
    }
  }
  EXPECT_GT(tried, 40);
  EXPECT_TRUE(not_401.empty()) << ::testing::PrintToString(not_401);
  EXPECT_TRUE(live_401.empty()) << ::testing::PrintToString(live_401);

  // The routes named in the report, one by one: the forged id is refused, the live one served.
  auto current = c.Get("/api/v1/cash-shifts/current", Operator(live));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 200) << current->body;
  EXPECT_NE(current->body.find(R"("id":"cs-1")"), std::string::npos) << current->body;
  // The session read and the logout of an id that names no session: 401 as well.
  auto read = c.Get("/api/v1/auth/session?session_id=0190aaaa-0000-7000-8000-000000000000", Device());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 401) << read->body;
  auto logout = c.Post("/api/v1/auth/logout", Operator(live),
                       R"({"session_id":"0190aaaa-0000-7000-8000-000000000000"})", "application/json");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 401) << logout->body;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE status = 'active' AND id = ?", {live}), 1);
}

// The pairing status answers anyone before a login: it gives the node and restaurant ids, but not
// the pairing code's verifier, whose key is made of those ids and a fixed text.
TEST_F(AuthEndToEndTest, ThePairingStatusKeepsThePairingCodesVerifier) {
  StartSeeded(Seed() + "UPDATE edge_node_identity SET pairing_code_hash = 'pairing.hmac-sha256.v1:" +
              std::string(64, 'a') + "';");
  ASSERT_FALSE(HasFatalFailure());
  auto r = Client().Get("/api/v1/system/pairing-status");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto status = nlohmann::json::parse(r->body);
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["identity"]["node_device_id"], "node-1");
  EXPECT_FALSE(status["identity"].contains("pairing_code_hash")) << r->body;
  EXPECT_EQ(r->body.find("pairing.hmac-sha256"), std::string::npos) << r->body;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM edge_node_identity WHERE pairing_code_hash LIKE 'pairing.hmac%'"), 1);
}

}  // namespace norva::edgeruntime::auth_e2e_test
