// The HTTP front door of the running back-end, tried the way a hostile client on the LAN would:
// heads sent byte by byte, crowds of idle connections, bodies and heads past their bounds, streams
// opened without a session, documents nested without end, names with a NUL byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/pin_hash.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/site.h"
#include "testing/raw_http.h"

namespace norva::edgeruntime::http_front_door_e2e_test {

using namespace std::chrono_literals;
using norva::testing::DialLoopback;
using norva::testing::DialLoopbackFrom;
using norva::testing::GetOnce;
using norva::testing::ReadAnswer;
using norva::testing::ReadUntilClosed;
using norva::testing::SendAll;

class FrontDoorTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override { norva::testing::RaiseDescriptorLimit(); }

  void StartSite(const std::string& extra_config = "") {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
                    "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';",
                extra_config);
  }

  static constexpr char kDevice[] = "X-Node-Device-ID: node-1\r\nX-Client-Device-ID: pos-1\r\n";

  // /health on a fresh connection: whether it was answered 200 within the bound.
  bool HealthAnsweredWithin(std::chrono::milliseconds bound) {
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = GetOnce(port_, "/health", 5s);
    return answer.rfind("HTTP/1.1 200", 0) == 0 && std::chrono::steady_clock::now() - started < bound;
  }

  std::string Login() {
    auto c = Client();
    auto r = c.Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                    R"({"pin":"4821"})", "application/json");
    if (!r || r->status != 201) return {};
    const std::string key = R"("session":{"id":")";
    const auto at = r->body.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return r->body.substr(start, r->body.find('"', start) - start);
  }
};

TEST_F(FrontDoorTest, TricklingHeadsAreCutOffWhileHealthIsAnswered) {
  StartSite();
  norva::testing::TricklingClients trickling(port_, 600);
  ASSERT_EQ(trickling.connected(), 600u);
  std::atomic<bool> done{false};
  std::thread clients([&] {
    trickling.Run(500ms, 9s);  // one byte each half second
    done = true;
  });
  int answered = 0;
  int slow = 0;
  while (!done) {
    if (HealthAnsweredWithin(1s)) {
      ++answered;
    } else {
      ++slow;
    }
    std::this_thread::sleep_for(250ms);
  }
  clients.join();
  EXPECT_EQ(slow, 0);
  EXPECT_GT(answered, 10);
  EXPECT_EQ(trickling.closed(), 600u);
  EXPECT_LT(trickling.longest_life(), 6s);  // the head's 5 s, counted from the connection's start
  EXPECT_EQ(trickling.answered(), 0u);
}

// One address holding 2,000 connections that send their request bodies a byte a second takes neither
// the serving threads nor the answers of a terminal on another address: the terminal is answered
// throughout, a login with its body included, and each slow connection is refused and closed: 408
// once its request ran out of time while the listener collected its body, or 429 when more of the
// address's heads than it may have served at once were being read together (how many, if any, depends
// on how fast the heads come in).
TEST_F(FrontDoorTest, SlowBodiesFromOneAddressLeaveATerminalOnAnotherServed) {
  StartSite();
  const std::string head = std::string("POST /api/v1/auth/pin-login HTTP/1.1\r\nHost: node\r\n") + kDevice +
                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  norva::testing::SlowBodyClients slow(port_, 2000, "127.0.0.2", head);
  ASSERT_EQ(slow.connected(), 2000u);
  std::atomic<bool> done{false};
  std::thread clients([&] {
    slow.Run(1s, 30s);  // one body byte a second on each
    done = true;
  });
  int answered = 0;
  int late = 0;
  bool logged_in = false;
  while (!done) {
    if (HealthAnsweredWithin(3s)) {
      ++answered;
    } else {
      ++late;
    }
    if (!logged_in && answered == 10) {
      auto c = Client();
      c.set_read_timeout(3, 0);
      auto r = c.Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                      R"({"pin":"4821"})", "application/json");
      EXPECT_TRUE(r && r->status == 201) << (r ? r->body : httplib::to_string(r.error()));
      logged_in = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  clients.join();
  EXPECT_EQ(late, 0);
  EXPECT_GT(answered, 20);
  EXPECT_TRUE(logged_in);
  EXPECT_EQ(slow.closed(), 2000u);
  // The request's 5 s and the 2 s in which the refused one's rest is drained, with room to spare.
  EXPECT_LT(slow.longest_life(), 15s);
  const std::map<std::string, std::size_t> statuses = slow.statuses();
  // Every connection got one of the two refusals ("" would be one closed without an answer).
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == "408" || status == "429") << "\"" << status << "\" on " << count << " connections";
  }
  EXPECT_GT(statuses.count("408") ? statuses.at("408") : 0, 0u);
  const std::string timed_out = slow.answer_with("408");
  EXPECT_NE(timed_out.find("X-Error-Code: REQUEST_TIMEOUT\r\n"), std::string::npos) << timed_out;
  EXPECT_NE(timed_out.find(R"({"error":{"code":"REQUEST_TIMEOUT")"), std::string::npos) << timed_out;
  if (statuses.count("429")) {
    const std::string refused = slow.answer_with("429");
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"({"error":{"code":"RATE_LIMITED")"), std::string::npos) << refused;
  }
}

// A request line naming its target in absolute form, as a client set up for a proxy sends it, is the
// request for its path: routed as such, refused with the same envelope as such.
TEST_F(FrontDoorTest, AnAbsoluteFormRequestIsTheRequestForItsPath) {
  StartSite();
  struct Case {
    std::string target;
    int status;
    std::string code;  // of the error envelope; empty for a success
  } cases[] = {
      {"http://node:8080/health", 200, ""},
      {"HTTP://node/api/v1/nowhere?x=1", 404, "NOT_FOUND"},
      {"http://node/api/v1/system/startup-status", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const int fd = DialLoopback(port_);
    ASSERT_TRUE(SendAll(fd, "GET " + c.target + " HTTP/1.1\r\nHost: node\r\n" + kDevice + "Connection: close\r\n\r\n"));
    const std::string answer = ReadAnswer(fd, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer.substr(0, 300);
    if (!c.code.empty()) {
      EXPECT_NE(answer.find("X-Error-Code: " + c.code + "\r\n"), std::string::npos) << answer.substr(0, 300);
      EXPECT_NE(answer.find(R"({"error":{"code":")" + c.code + "\""), std::string::npos) << answer.substr(0, 300);
    }
    ::close(fd);
  }
}

TEST_F(FrontDoorTest, AThousandIdleKeptAliveConnectionsLeaveHealthAnswered) {
  StartSite();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = DialLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: node\r\n\r\n"));
    ASSERT_EQ(ReadAnswer(fd, 5s).rfind("HTTP/1.1 200", 0), 0u) << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(HealthAnsweredWithin(1s));
  // The idle connections are still served when their clients come back.
  for (int fd : {idle.front(), idle[500], idle.back()}) {
    ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: node\r\n\r\n"));
    EXPECT_EQ(ReadAnswer(fd, 5s).rfind("HTTP/1.1 200", 0), 0u);
  }
  for (int fd : idle) ::close(fd);
}

TEST_F(FrontDoorTest, BodiesAndHeadsPastTheirBoundsAreRefusedAndTheAnswerIsRead) {
  StartSite();
  // A chunked body has the bound of one with a length.
  httplib::Client c = Client();
  const std::string body(6'000'000, ' ');
  auto chunked = c.Post(
      "/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
      [&](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t n = std::min<std::size_t>(256u << 10, body.size() - offset);
        sink.write(body.data() + offset, n);
        if (offset + n == body.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(chunked->get_header_value("X-Error-Code"), "PAYLOAD_TOO_LARGE");

  // A head of 1 MiB.
  const int fd = DialLoopback(port_);
  ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: node\r\nX-Padding: " + std::string(1u << 20, 'p') + "\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(ReadUntilClosed(fd, 5s, &answer));
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 200);
  ::close(fd);

  EXPECT_TRUE(HealthAnsweredWithin(1s));
}

// The server's own refusals answer the JSON error form every other refusal uses, its code once.
TEST_F(FrontDoorTest, TheServersOwnRefusalsAnswerTheErrorEnvelope) {
  StartSite();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string code;
  } cases[] = {
      {"an unknown API path", "GET /api/v1/nowhere HTTP/1.1\r\nHost: node\r\n\r\n", 404, "NOT_FOUND"},
      {"a URI past the bound", "GET /api/v1/" + std::string(9000, 'u') + " HTTP/1.1\r\nHost: node\r\n\r\n", 414,
       "URI_TOO_LONG"},
      {"one header line past the bound", "GET /health HTTP/1.1\r\nHost: node\r\nX-Big: " + std::string(9000, 'b') +
                                             "\r\n\r\n",
       431, "REQUEST_HEADERS_TOO_LARGE"},
      {"a body announced past the bound",
       std::string("POST /api/v1/auth/pin-login HTTP/1.1\r\nHost: node\r\n") + kDevice +
           "Content-Type: application/json\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n",
       413, "PAYLOAD_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = DialLoopback(port_);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string answer;
    EXPECT_TRUE(norva::testing::ReadUntilContains(fd, "}}\n", 5s, answer)) << answer.substr(0, 300);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer.substr(0, 300);
    const std::string header = "X-Error-Code: " + c.code + "\r\n";
    const std::size_t first = answer.find(header);
    EXPECT_NE(first, std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.find(header, first + 1), std::string::npos) << "the code is sent once";
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("{\"error\":{\"code\":\"" + c.code + "\""), std::string::npos) << answer.substr(0, 300);
    ::close(fd);
  }
  EXPECT_TRUE(HealthAnsweredWithin(1s));
}

// The peak memory of this process (the back-end runs in it), in KiB.
long PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(FrontDoorTest, ATooDeepDocumentIsAnsweredWithTheEnvelopeAndCostsLittle) {
  StartSite();
  for (std::size_t size : {std::size_t{4096}, std::size_t{(4u << 20) - 1024}}) {
    SCOPED_TRACE(size);
    const long peak_before = PeakRSSKiB();
    const int fd = DialLoopback(port_);
    ASSERT_TRUE(SendAll(fd, std::string("POST /api/v1/auth/pin-login HTTP/1.1\r\nHost: node\r\n") + kDevice +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                                "\r\n\r\n" + std::string(size, '[')));
    const std::string answer = ReadAnswer(fd, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("X-Error-Code: VALIDATION_FAILED"), std::string::npos) << answer;
    EXPECT_NE(answer.find("{\"error\":{\"code\":\"VALIDATION_FAILED\""), std::string::npos) << answer;
    // The body, a few buffers of it and no tree: never a tree many times the document.
    EXPECT_LT(PeakRSSKiB() - peak_before, 64 << 10);
    ::close(fd);
  }
}

TEST_F(FrontDoorTest, StreamsWithoutASessionLeaveRoomForOperatorsStreams) {
  StartSite();
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  std::vector<int> system;
  int streaming = 0;
  int refused = 0;
  // The sessionless streams come from another address than the operator's terminal, so that what is
  // measured is the streams' budget, not the bound on what one address has served at once (a refused
  // stream's connection stays served for a moment after its answer, awaiting a next request).
  for (int i = 0; i < 256; ++i) {
    const int fd = DialLoopbackFrom(port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string("GET /api/v1/system/events HTTP/1.1\r\nHost: node\r\n") + kDevice + "\r\n"));
    system.push_back(fd);
  }
  for (int fd : system) {
    const std::string head = ReadAnswer(fd, 5s);
    if (head.rfind("HTTP/1.1 200", 0) == 0) ++streaming;
    if (head.rfind("HTTP/1.1 429", 0) == 0) ++refused;
  }
  EXPECT_EQ(streaming + refused, 256);
  EXPECT_GT(streaming, 0);

  const int ui = DialLoopback(port_);
  ASSERT_TRUE(SendAll(ui, std::string("GET /api/v1/ui/events HTTP/1.1\r\nHost: node\r\n") + kDevice +
                              "X-Session-ID: " + session + "\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(norva::testing::ReadUntilContains(ui, "event: pos.snapshot.required", 5s, seen)) << seen;
  EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u) << seen;
  ::close(ui);
  for (int fd : system) ::close(fd);
}

TEST_F(FrontDoorTest, TheWebClientFolderRefusesANameWithANulByte) {
  const std::filesystem::path ui = dir_.path() / "ui";
  norva::testing::WriteFile(ui / "index.html", "<!doctype html>index");
  StartSite(R"("POS_UI_DIST_DIR": ")" + ui.string() + "\"");
  const std::string nul = GetOnce(port_, "/index.html%00.js", 5s);
  EXPECT_EQ(nul.rfind("HTTP/1.1 400", 0), 0u) << nul;
  EXPECT_EQ(nul.find("<!doctype html>"), std::string::npos) << nul;
  const std::string root = GetOnce(port_, "/", 5s);
  EXPECT_EQ(root.rfind("HTTP/1.1 200", 0), 0u) << root;
  EXPECT_NE(root.find("<!doctype html>index"), std::string::npos) << root;
}

// A stop while clients leave their answers unread (a page script nobody reads, and a long file read
// a little at a time) ends within the drain's bound and the runtime reports a clean stop: the
// answers waiting for their clients are reset, not waited for. Then the reader that was slow sees its
// connection end.
TEST_F(FrontDoorTest, AStopWithAnswersWaitingForTheirClientsEndsCleanly) {
  const std::filesystem::path ui = dir_.path() / "ui";
  norva::testing::WriteFile(ui / "index.html", "<!doctype html>index");
  norva::testing::WriteFile(ui / "app.js", std::string(51u << 10, 'j'));
  norva::testing::WriteFile(ui / "big.bin", std::string(20u << 20, 'b'));
  StartSite(R"("POS_UI_DIST_DIR": ")" + ui.string() + "\"");
  std::vector<int> waiting;
  for (const char* path : {"/app.js", "/big.bin", "/big.bin", "/big.bin", "/big.bin"}) {
    const int fd = DialLoopback(port_, /*receive_buffer=*/4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: node\r\n\r\n"));
    waiting.push_back(fd);
  }
  // The slow readers take a little of theirs.
  char buf[4096];
  for (std::size_t i = 1; i < waiting.size(); ++i) {
    pollfd p{waiting[i], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ASSERT_GT(::recv(waiting[i], buf, sizeof(buf), 0), 0);
  }
  std::this_thread::sleep_for(300ms);  // the answers wait in the server by then
  const auto started = std::chrono::steady_clock::now();
  Stop();  // fails the test unless the runtime stopped cleanly
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDefaultShutdownTimeout);
  for (int fd : waiting) {
    std::string rest;
    EXPECT_TRUE(ReadUntilClosed(fd, 10s, &rest));
    ::close(fd);
  }
}

}  // namespace norva::edgeruntime::http_front_door_e2e_test
