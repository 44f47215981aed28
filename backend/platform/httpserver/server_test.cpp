#include "backend/platform/httpserver/server.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/platform/httpserver/connections.h"
#include "backend/platform/httpserver/worker_pool.h"
#include "testing/raw_http.h"
#include "testing/refusal.h"

namespace norva::httpserver::server_test {

using namespace std::chrono_literals;

TEST(ListenAddressTest, Forms) {
  EXPECT_EQ(ParseListenAddress(":8080")->port, 8080);
  EXPECT_EQ(ParseListenAddress(":8080")->host, "");
  EXPECT_EQ(ParseListenAddress("127.0.0.1:0")->host, "127.0.0.1");
  EXPECT_EQ(ParseListenAddress("[::1]:9000")->host, "::1");
  EXPECT_FALSE(ParseListenAddress("8080").has_value());
  EXPECT_FALSE(ParseListenAddress(":http").has_value());
  EXPECT_FALSE(ParseListenAddress(":70000").has_value());
}

class ServingServer {
 public:
  explicit ServingServer(Handler handler, ServerOptions options = {}) : server(options) {
    server.SetHandler(std::move(handler));
    auto bound = server.Bind("127.0.0.1:0");
    // A server that did not bind fails the test and serves nothing; requests to port 0 then fail.
    EXPECT_TRUE(bound.has_value()) << bound.error().message();
    if (!bound) return;
    addr = *bound;
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~ServingServer() {
    (void)server.Shutdown(1s);
    if (thread.joinable()) thread.join();
  }
  Server server;
  std::string addr;
  int port = 0;
  std::thread thread;
};

TEST(ServerTest, ServesAndRefusesLargeBodiesWithTheEnvelope) {
  ServingServer s([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.path, "text/plain");
  });
  httplib::Client client("127.0.0.1", s.port);
  auto ok = client.Get("/health");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "GET /health");

  auto big = client.Post("/api/v1/orders", std::string((4u << 20) + 1, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->get_header_value("X-Error-Code"), "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(big->get_header_value_count("X-Error-Code"), 1u);
  EXPECT_EQ(big->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(big->body, "{\"error\":{\"code\":\"PAYLOAD_TOO_LARGE\",\"message_key\":\"errors.validation\"}}\n");

  auto at_limit = client.Post("/api/v1/orders", std::string(4u << 20, 'x'), "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
}

TEST(ServerTest, DrainWaitsForRequestsInProgressAndIgnoresIdleConnections) {
  std::atomic<bool> started{false};
  ServingServer s([&](const httplib::Request&, httplib::Response& res) {
    started = true;
    std::this_thread::sleep_for(100ms);
    res.set_content("done", "text/plain");
  });
  httplib::Client idle("127.0.0.1", s.port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/warm-up"));  // leaves a kept-alive idle connection open
  started = false;

  httplib::Client busy("127.0.0.1", s.port);
  std::thread request([&] {
    auto r = busy.Get("/slow");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s.server.Shutdown(5s).has_value());
  request.join();
}

TEST(ServerTest, DrainPastItsBoundDropsTheConnections) {
  std::atomic<bool> started{false};
  ServingServer s([&](const httplib::Request&, httplib::Response& res) {
    started = true;
    std::this_thread::sleep_for(600ms);
    res.set_content("too late", "text/plain");
  });
  std::atomic<bool> answered{false};
  std::thread request([&] {
    httplib::Client client("127.0.0.1", s.port);
    auto r = client.Get("/slow");
    answered = static_cast<bool>(r);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  Status drained = s.server.Shutdown(100ms);
  ASSERT_FALSE(drained.has_value());
  EXPECT_TRUE(Is(drained.error(), kErrDeadlineExceeded));
  request.join();
  EXPECT_FALSE(answered.load());  // the connection was dropped, not answered
}

// ---- Connection threads ----------------------------------------------------------------------------

// Tasks that block until released, counting how many run at once.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until n tasks have started.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int started_ = 0;
};

TEST(WorkerPoolTest, GrowsWithBlockedTasksUpToItsBoundThenQueues) {
  WorkerPool pool(1, 3);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.Enqueue(gate.Task());
  ASSERT_TRUE(gate.WaitStarted(3));  // three held tasks, three threads, though only one is kept ready
  EXPECT_EQ(pool.Threads(), 3u);

  std::atomic<bool> queued_ran{false};
  pool.Enqueue([&] { queued_ran = true; });  // past the bound: waits for a free thread
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_FALSE(queued_ran.load());
  gate.Open();
  pool.Shutdown();  // runs what is queued before the threads end
  EXPECT_TRUE(queued_ran.load());
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPoolTest, ExtraThreadsEndAfterTheirIdleSpell) {
  WorkerPool pool(1, 4, 20ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.Enqueue(gate.Task());
  ASSERT_TRUE(gate.WaitStarted(4));
  gate.Open();
  for (int i = 0; i < 1000 && pool.Threads() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 1u);  // the ready thread stays
  std::atomic<bool> ran{false};
  pool.Enqueue([&] { ran = true; });
  pool.Shutdown();
  EXPECT_TRUE(ran.load());
}

// ---- Streamed answers ------------------------------------------------------------------------------

// A raw client connection: sends one request and collects what comes back until it is closed.
class RawClient {
 public:
  RawClient(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
    EXPECT_EQ(::write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(fd_, buf, sizeof(buf));
        std::lock_guard lock(mu_);
        if (n <= 0) {
          closed_ = true;
          changed_.notify_all();
          return;
        }
        text_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }
  ~RawClient() {
    Hangup();
    reader_.join();
    ::close(fd_);
  }
  // The client goes away.
  void Hangup() { ::shutdown(fd_, SHUT_RDWR); }
  // Waits (bounded) until the received text contains the part.
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return text_.find(part) != std::string::npos; });
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return closed_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

// A handler whose "/stream" path streams "tick" lines until its context ends, and whose other
// paths answer at once.
struct StreamingHandler {
  std::atomic<int> open{0};
  std::atomic<int> ended{0};
  std::atomic<int> refused{0};

  Handler Make() {
    return [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/stream") {
        res.set_content("plain", "text/plain");
        return;
      }
      res.set_header("Cache-Control", "no-cache");
      Status started = StartStream(req, res, "text/event-stream", [this](const Context& ctx, StreamWriter& out) {
        ++open;
        (void)out.Write("hello\n");
        while (!ctx.WaitFor(20ms)) (void)out.Write("tick\n");
        ++ended;
      });
      if (!started) {
        ++refused;
        res.status = Is(started.error(), kErrTooManyStreams) ? 429 : 500;
        res.set_content(started.error().message(), "text/plain");
      }
    };
  }
};

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(StreamTest, StreamsUntilTheClientHangsUp) {
  StreamingHandler h;
  ServingServer s(h.Make());
  {
    RawClient client(s.port, "/stream");
    ASSERT_TRUE(client.WaitFor("tick"));
    std::string head = client.text();
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(head.find("6\r\nhello\n\r\n"), std::string::npos);  // every write is sent as its own chunk
    client.Hangup();
    EXPECT_TRUE(WaitUntil([&] { return h.ended.load() == 1; }));  // the body's context ended with the client
  }
  EXPECT_FALSE(StreamingAvailable());  // outside a handler
  httplib::Response res;
  EXPECT_TRUE(
      Is(testkit::RefusalOf(StartStream(httplib::Request{}, res, "text/plain", nullptr)), kErrStreamingUnavailable));
}

TEST(StreamTest, StreamsCannotTakeEveryThreadFromOrdinaryRequests) {
  StreamingHandler h;
  ServerOptions options;
  options.ready_threads = 1;
  options.max_threads = 3;
  options.max_streams = 5;  // reduced below the threads
  ServingServer s(h.Make(), options);
  RawClient first(s.port, "/stream");
  RawClient second(s.port, "/stream");
  ASSERT_TRUE(first.WaitFor("tick"));
  ASSERT_TRUE(second.WaitFor("tick"));

  RawClient third(s.port, "/stream");  // no room: refused at once, the thread is given back
  ASSERT_TRUE(third.WaitFor("too many open streams"));
  EXPECT_NE(third.text().find("HTTP/1.1 429"), std::string::npos);
  EXPECT_EQ(h.refused.load(), 1);
  third.Hangup();  // an idle kept-alive connection would hold its thread too

  httplib::Client plain("127.0.0.1", s.port);
  plain.set_keep_alive(false);
  auto answer = plain.Get("/health");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "plain");
}

TEST(StreamTest, ShutdownEndsOpenStreamsWithinTheDrain) {
  StreamingHandler h;
  ServingServer s(h.Make());
  RawClient first(s.port, "/stream");
  RawClient second(s.port, "/stream");
  ASSERT_TRUE(first.WaitFor("tick"));
  ASSERT_TRUE(second.WaitFor("tick"));
  EXPECT_TRUE(s.server.Shutdown(5s).has_value());  // the streams ended, so the drain completed
  EXPECT_EQ(h.ended.load(), 2);
  EXPECT_TRUE(first.WaitFor("0\r\n\r\n"));  // each answer was finished properly
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());
}

// ---- Connections: request heads, bodies, idle clients ----------------------------------------------

using norva::testing::DialLoopback;
using norva::testing::ReadAnswer;
using norva::testing::ReadUntilClosed;
using norva::testing::SendAll;

// Answers "<method> <path> <body size>".
Handler Echo() {
  return [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.path + " " + std::to_string(req.body.size()), "text/plain");
  };
}

ServerOptions ShortHeadTimeout() {
  ServerOptions options;
  options.read_header_timeout = 1s;
  return options;
}

std::string Request(std::string_view method, std::string_view path, std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

TEST(ConnectionTest, AHeadNotCompleteInTimeIsClosedWhileIdleConnectionsStay) {
  ServingServer s(Echo(), ShortHeadTimeout());
  const int idle = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(idle, Request("GET", "/first")));
  EXPECT_NE(ReadAnswer(idle, 5s).find("GET /first 0"), std::string::npos);

  const int silent = DialLoopback(s.port);
  norva::testing::TricklingClients trickling(s.port, 20);
  ASSERT_EQ(trickling.connected(), 20u);
  trickling.Run(200ms, 4s);
  // Each byte would have renewed a time-out counted per read; the head's time is counted whole.
  EXPECT_EQ(trickling.closed(), 20u);
  EXPECT_LT(trickling.longest_life(), 2500ms);
  EXPECT_EQ(trickling.answered(), 0u);
  EXPECT_TRUE(ReadUntilClosed(silent, 2s));  // a new connection that sends nothing is closed too

  // A kept-alive connection may stay idle past the head time-out and is served again.
  ASSERT_TRUE(SendAll(idle, Request("GET", "/second")));
  EXPECT_NE(ReadAnswer(idle, 5s).find("GET /second 0"), std::string::npos);
  ::close(idle);
  ::close(silent);
}

TEST(ConnectionTest, IdleConnectionsHoldNoThreadAndTheLongestIdleMakeRoom) {
  ServerOptions options;
  options.ready_threads = 1;
  options.max_threads = 4;
  options.max_connections = 32;
  ServingServer s(Echo(), options);
  std::vector<int> kept;
  for (int i = 0; i < 48; ++i) {
    const int fd = DialLoopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request("GET", "/warm")));
    ASSERT_NE(ReadAnswer(fd, 5s).find("GET /warm 0"), std::string::npos) << "connection " << i;
    kept.push_back(fd);
    // A serving thread keeps a connection for up to 50 ms after its answer, in case the next request
    // follows, before it hands it back as idle; the first one waits out that time here, so that it is
    // the longest idle whatever order the threads hand the others back in.
    if (i == 0) std::this_thread::sleep_for(200ms);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(norva::testing::GetOnce(s.port, "/health", 5s).find("GET /health 0"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(ReadUntilClosed(kept.front(), 2s));  // the longest idle went first
  ASSERT_TRUE(SendAll(kept.back(), Request("GET", "/again")));
  EXPECT_NE(ReadAnswer(kept.back(), 5s).find("GET /again 0"), std::string::npos);
  for (int fd : kept) ::close(fd);
}

TEST(ConnectionTest, BodiesAreBoundedHoweverTheyAreSent) {
  ServingServer s(Echo());
  const std::string envelope = "{\"error\":{\"code\":\"PAYLOAD_TOO_LARGE\",\"message_key\":\"errors.validation\"}}\n";
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool compressed;
    int status;
  } cases[] = {
      {"length at the bound", 4u << 20, false, false, 200},
      {"chunks at the bound", 4u << 20, true, false, 200},
      {"chunks past the bound", 6'000'000, true, false, 413},
      {"compressed, small", 1u << 20, false, true, 200},
      {"compressed, past the bound once inflated", 6'000'000, false, true, 413},
      {"compressed chunks past the bound once inflated", 6'000'000, true, true, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", s.port);
    client.set_compress(c.compressed);
    client.set_read_timeout(10, 0);
    const std::string body(c.size, '0');
    httplib::Result r = c.chunked ? client.Post(
                                        "/upload",
                                        [&](std::size_t offset, httplib::DataSink& sink) {
                                          const std::size_t n = std::min<std::size_t>(64u << 10, body.size() - offset);
                                          sink.write(body.data() + offset, n);
                                          if (offset + n == body.size()) sink.done();
                                          return true;
                                        },
                                        "application/json")
                                  : client.Post("/upload", body, "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.status == 200 ? "POST /upload " + std::to_string(c.size) : envelope);
  }
}

TEST(ConnectionTest, AHeadPastItsLimitIsAnswered431) {
  ServingServer s(Echo());
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"one line of 1 MiB", "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(1u << 20, 'a') + "\r\n\r\n", 431},
      {"many short lines", "GET / HTTP/1.1\r\nHost: test\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 20000; ++i) lines += "X-Line: " + std::to_string(i) + "\r\n";
         return lines;
       }() + "\r\n", 431},
      // One header line longer than the HTTP library reads, in a head well below the limit.
      {"one line of 9 KiB", "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(9u << 10, 'a') + "\r\n\r\n", 431},
      {"one line of 8000 bytes", "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 200},
      {"just below the limit", "GET / HTTP/1.1\r\nHost: test\r\n" + [] {
         std::string lines;
         while (lines.size() < (60u << 10)) lines += "X-Line: " + std::string(1000, 'b') + "\r\n";
         return lines;
       }() + "\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = DialLoopback(s.port);
    ASSERT_TRUE(SendAll(fd, c.head));
    const std::string answer = ReadAnswer(fd, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer.substr(0, 200);
    if (c.status == 431) {
      EXPECT_NE(answer.find("{\"error\":{\"code\":\"REQUEST_HEADERS_TOO_LARGE\""), std::string::npos) << answer;
      EXPECT_TRUE(ReadUntilClosed(fd, 5s));
    }
    ::close(fd);
  }
}

// The server's own refusals carry the JSON error envelope and its code once, as the handlers' do.
TEST(ConnectionTest, TheServersOwnRefusalsAnswerTheErrorEnvelope) {
  ServingServer s(Echo());
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string code;
  } cases[] = {
      {"a request line past the library's bound", "GET /" + std::string(9000, 'u') + " HTTP/1.1\r\nHost: test\r\n\r\n",
       414, "URI_TOO_LONG"},
      {"a body announced past the bound",
       "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n", 413,
       "PAYLOAD_TOO_LARGE"},
      {"a body sent past the bound",
       "POST /upload HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + [] {
         std::string chunks;
         for (int i = 0; i < 5; ++i) chunks += fmt::format("{:x}\r\n", 1u << 20) + std::string(1u << 20, 'x') + "\r\n";
         return chunks + "0\r\n\r\n";
       }(), 413, "PAYLOAD_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = DialLoopback(s.port);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string answer;
    EXPECT_TRUE(norva::testing::ReadUntilContains(fd, "}}\n", 5s, answer)) << answer.substr(0, 300);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer.substr(0, 300);
    const std::string header = "X-Error-Code: " + c.code + "\r\n";
    const std::size_t first = answer.find(header);
    EXPECT_NE(first, std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.find(header, first + 1), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("{\"error\":{\"code\":\"" + c.code + "\""), std::string::npos) << answer.substr(0, 300);
    ::close(fd);
  }
}

TEST(ConnectionTest, AnAnswerGivenBeforeTheBodyIsReadReachesTheClient) {
  ServingServer s(Echo());
  // The client sends everything before it reads: the server answers at once and drops the body.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const std::string body(6'000'000, 'x');
    std::string request = "POST /upload HTTP/1.1\r\nHost: test\r\n";
    if (chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 100'000) {
        request += fmt::format("{:x}\r\n", std::min<std::size_t>(100'000, body.size() - at)) +
                   body.substr(at, 100'000) + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const int fd = DialLoopback(s.port);
    ASSERT_TRUE(SendAll(fd, request));
    std::string answer;
    EXPECT_TRUE(ReadUntilClosed(fd, 5s, &answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("PAYLOAD_TOO_LARGE"), std::string::npos);
    ::close(fd);
  }
}

TEST(ConnectionTest, PipelinedRequestsAreAnsweredInOrderAndABodyNobodyReadEndsTheConnection) {
  ServingServer s(Echo());
  const int fd = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(fd, Request("POST", "/a", "abc") + Request("GET", "/b") + Request("DELETE", "/c", "12345")));
  std::string answers;
  EXPECT_TRUE(norva::testing::ReadUntilContains(fd, "DELETE /c 5", 5s, answers)) << answers;
  const std::size_t a = answers.find("POST /a 3");
  const std::size_t b = answers.find("GET /b 0");
  const std::size_t c = answers.find("DELETE /c 5");
  ASSERT_NE(a, std::string::npos) << answers;
  ASSERT_NE(b, std::string::npos) << answers;
  ASSERT_NE(c, std::string::npos) << answers;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // A GET does not read a body: its bytes must never be taken for the next request.
  ASSERT_TRUE(SendAll(fd, Request("GET", "/d", "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n")));
  std::string rest;
  EXPECT_TRUE(ReadUntilClosed(fd, 5s, &rest));
  EXPECT_NE(rest.find("GET /d 0"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("smuggled"), std::string::npos) << rest;
  ::close(fd);
}

// An answer leaves in one piece, head and body together (one segment, one wake-up of the client),
// and so does one without a body; a streamed answer's head goes out before its body has anything
// to send.
TEST(ConnectionTest, AnAnswerLeavesInOneSendAndAStreamsHeadBeforeItsBody) {
  std::atomic<bool> release{false};
  ServingServer s([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/later") {
      res.set_content("plain", "text/plain");
      return;
    }
    (void)StartStream(req, res, "text/event-stream", [&](const Context& ctx, StreamWriter& out) {
      while (!release.load() && !ctx.WaitFor(5ms)) {
      }
      (void)out.Write("late\n");
    });
  });
  const int fd = DialLoopback(s.port);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string method;
    std::string ends_with;
  };
  for (const Case& c : {Case{"GET", "\r\n\r\nplain"}, Case{"HEAD", "\r\n\r\n"}, Case{"GET", "\r\n\r\nplain"}}) {
    SCOPED_TRACE(c.method);
    const long before = norva::testing::DataSegmentsIn(fd);
    ASSERT_GE(before, 0);
    ASSERT_TRUE(SendAll(fd, Request(c.method, "/a")));
    std::string answer;
    ASSERT_TRUE(norva::testing::ReadUntilContains(fd, c.ends_with, 5s, answer)) << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(c.ends_with)) << answer;
    EXPECT_EQ(norva::testing::DataSegmentsIn(fd), before + 1);
  }
  ::close(fd);

  RawClient stream(s.port, "/later");
  ASSERT_TRUE(stream.WaitFor("Transfer-Encoding: chunked")) << stream.text();
  EXPECT_EQ(stream.text().find("late"), std::string::npos);
  release = true;
  EXPECT_TRUE(stream.WaitFor("5\r\nlate\n\r\n")) << stream.text();
}

TEST(ConnectionTest, ABurstOfConnectsIsAcceptedAtOnce) {
  norva::testing::RaiseDescriptorLimit();
  ServingServer s(Echo());
  constexpr int kClients = 256;
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    fds.push_back(fd);
  }
  // Every connect completes, none waits for the system to retry it.
  std::vector<bool> done(kClients, false);
  int connected = 0;
  while (connected < kClients && std::chrono::steady_clock::now() - started < 1s) {
    std::vector<pollfd> waiting;
    std::vector<int> index;
    for (int i = 0; i < kClients; ++i) {
      if (done[i]) continue;
      waiting.push_back(pollfd{fds[i], POLLOUT, 0});
      index.push_back(i);
    }
    if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      int error = 0;
      socklen_t len = sizeof(error);
      getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &error, &len);
      EXPECT_EQ(error, 0);
      done[index[k]] = true;
      ++connected;
    }
  }
  EXPECT_EQ(connected, kClients);
  // And each is served.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(SendAll(fd, Request("GET", "/burst")));
  }
  for (int fd : fds) {
    EXPECT_NE(ReadAnswer(fd, 5s).find("GET /burst 0"), std::string::npos);
    ::close(fd);
  }
}

// ---- The whole request's time, a peer's share of the threads, the target's form ---------------------

// A request, head and body together, must come at a rate: a body trickled below it, or one that stops,
// is answered 408 and its connection closes; a long body sent above the rate is served even when it
// takes longer in all than the head's time.
TEST(ConnectionTest, ARequestMustComeAtItsRateHeadAndBodyTogether) {
  ServerOptions options;
  options.read_header_timeout = 1s;
  options.min_body_rate = 1000;  // bytes a second
  ServingServer s(Echo(), options);
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t piece;
    std::chrono::milliseconds every;
    std::size_t sent_in_all;  // the client stops after this much
    int status;
  } cases[] = {
      {"a byte every 100 ms", 100, 1, 100ms, 100, 408},
      {"half the body, then nothing", 100, 50, 10ms, 50, 408},
      {"twice the rate for 1.5 s", 3000, 200, 100ms, 3000, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = DialLoopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(c.length) +
                                "\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (std::size_t sent = 0; sent < c.sent_in_all && !stop.load(); sent += c.piece) {
        if (!SendAll(fd, std::string(c.piece, 'b'))) return;
        std::this_thread::sleep_for(c.every);
      }
    });
    const std::string answer = ReadAnswer(fd, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer.substr(0, 300);
    if (c.status == 408) {
      EXPECT_NE(answer.find("X-Error-Code: REQUEST_TIMEOUT\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find(R"({"error":{"code":"REQUEST_TIMEOUT","message_key":"errors.validation"}})"),
                std::string::npos)
          << answer;
      EXPECT_TRUE(ReadUntilClosed(fd, 5s));
    } else {
      EXPECT_NE(answer.find("POST /upload " + std::to_string(c.length)), std::string::npos) << answer;
    }
    stop = true;
    sender.join();
    ::close(fd);
  }
}

// One peer address is served only so many connections at once: past them its requests are answered
// 429 with Retry-After at once, without a thread, and closed, while other addresses are served; the
// peer is served again as soon as its connections are done.
TEST(ConnectionTest, OnePeerIsServedSoManyConnectionsAtOnceWhileOthersAreServed) {
  std::mutex mu;
  std::condition_variable changed;
  int holding = 0;
  bool release = false;
  ServerOptions options;
  options.max_served_per_peer = 4;
  ServingServer s(
      [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/hold") {
          std::unique_lock lock(mu);
          ++holding;
          changed.notify_all();
          changed.wait_for(lock, 20s, [&] { return release; });
        }
        res.set_content(req.method + " " + req.path, "text/plain");
      },
      options);
  constexpr int kClients = 16;
  std::vector<std::string> answers(kClients);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int fd = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
      if (fd < 0 || !SendAll(fd, Request("GET", "/hold"))) return;
      answers[i] = ReadAnswer(fd, 20s);
      if (answers[i].rfind("HTTP/1.1 429", 0) == 0) {
        ++refused;
        if (!ReadUntilClosed(fd, 5s)) answers[i] += "<not closed>";
      }
      ::close(fd);
    });
  }
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return holding == 4 && refused.load() == kClients - 4;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(holding, 4);
  }
  // Another address is served meanwhile; one more request of the busy one is refused.
  EXPECT_NE(norva::testing::GetOnce(s.port, "/other", 5s).find("GET /other"), std::string::npos);
  const int more = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
  ASSERT_TRUE(SendAll(more, Request("GET", "/more")));
  const std::string refusal = ReadAnswer(more, 5s);
  EXPECT_EQ(refusal.rfind("HTTP/1.1 429", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Retry-After: 1\r\n"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("X-Error-Code: RATE_LIMITED\r\n"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(R"({"error":{"code":"RATE_LIMITED","message_key":"errors.rateLimit",)"
                         R"("details":{"retry_after_seconds":"1"}}})"),
            std::string::npos)
      << refusal;
  ::close(more);

  {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  }
  for (std::thread& t : clients) t.join();
  int served = 0;
  for (const std::string& answer : answers) {
    if (answer.find("GET /hold") != std::string::npos) ++served;
    EXPECT_EQ(answer.find("<not closed>"), std::string::npos);
  }
  EXPECT_EQ(served, 4);
  EXPECT_EQ(refused.load(), kClients - 4);
  // Done (the served ones now idle, kept alive): the peer is served again.
  const int again = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
  ASSERT_TRUE(SendAll(again, Request("GET", "/again")));
  EXPECT_NE(ReadAnswer(again, 5s).find("GET /again"), std::string::npos);
  ::close(again);
}

// Connections of one address that were served and are now kept alive, idle, with the client holding
// them open, count against max_connections only: the address is served again while more of them
// stay idle than its bound of served connections.
TEST(ConnectionTest, IdleKeptAliveConnectionsDoNotCountAgainstTheirPeersBound) {
  ServerOptions options;
  options.max_served_per_peer = 2;
  ServingServer s(Echo(), options);
  // After its answer a serving thread keeps the connection for a moment (counted as served) in case
  // the next request follows; a request that comes meanwhile may be refused with 429, and is asked
  // again as a client does, within a bound far above that moment.
  auto served_from = [&](const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (true) {
      const int fd = norva::testing::DialLoopbackFrom(s.port, "127.0.0.3");
      if (fd < 0) return -1;
      if (SendAll(fd, Request("GET", path))) {
        const std::string answer = ReadAnswer(fd, 10s);
        if (answer.find("GET " + path + " 0") != std::string::npos) return fd;  // kept alive
        EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
      }
      ::close(fd);
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(20ms);
    }
  };
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    const int fd = served_from("/warm-" + std::to_string(i));
    ASSERT_GE(fd, 0) << "connection " << i << " was never served beside " << idle.size() << " idle ones";
    idle.push_back(fd);
  }
  const int next = served_from("/next");
  EXPECT_GE(next, 0) << "the address was not served again beside its five idle connections";
  // The idle ones are still open, unanswered and unclosed: the server kept them (and did not make
  // room by closing them).
  for (int fd : idle) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "an idle connection was closed or answered";
  }
  if (next >= 0) ::close(next);
  for (int fd : idle) ::close(fd);
}

// A target in absolute form, as a client sends it to a proxy, is the request for its path.
TEST(ConnectionTest, AnAbsoluteFormTargetIsTheRequestForItsPath) {
  ServingServer s([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path + "|" + req.target + "|" + req.get_param_value("x"), "text/plain");
  });
  struct Case {
    std::string target;
    std::string seen;
  } cases[] = {
      {"http://node:8080/api/v1/orders?x=1", "/api/v1/orders|/api/v1/orders?x=1|1"},
      {"HTTPS://node/a%20b", "/a b|/a%20b|"},
      {"http://node", "/|/|"},
      {"http://node?x=2", "/|/?x=2|2"},
      {"/plain/http://not-a-scheme", "/plain/http://not-a-scheme|/plain/http://not-a-scheme|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const int fd = DialLoopback(s.port);
    ASSERT_TRUE(SendAll(fd, "GET " + c.target + " HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n"));
    const std::string answer = ReadAnswer(fd, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + c.seen), std::string::npos) << answer;
    ::close(fd);
  }
}


// ---- Bodies still coming, and the drain after a refused body ----------------------------------------

// Slow bodies with a length from two addresses, many more than there are serving threads: each is
// collected without a thread and none is refused, while whole requests from a third address are
// answered. Bodies read on the threads would hold every one of them.
TEST(BodyTest, WholeRequestsAreServedBesideSlowBodiesFromTwoAddresses) {
  norva::testing::RaiseDescriptorLimit();
  ServerOptions options;
  options.ready_threads = 2;
  options.max_threads = 8;
  options.max_served_per_peer = 0;  // the bound per address plays no part here
  options.read_header_timeout = 30s;  // a trickle keeps its request alive for the whole test
  options.min_body_rate = 0;
  ServingServer s(Echo(), options);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n";
  norva::testing::SlowBodyClients second(s.port, 60, "127.0.0.2", head);
  norva::testing::SlowBodyClients third(s.port, 60, "127.0.0.3", head);
  ASSERT_EQ(second.connected() + third.connected(), 120u);
  std::thread trickle_second([&] { second.Run(200ms, 6s); });
  std::thread trickle_third([&] { third.Run(200ms, 6s); });
  std::this_thread::sleep_for(500ms);  // the heads are in and have reached the serving threads

  // A whole request in one write, one from a client writing head and body apart, and a GET.
  const int whole = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(whole, Request("POST", "/orders", std::string(3000, 'o'))));
  EXPECT_NE(ReadAnswer(whole, 20s).find("POST /orders 3000"), std::string::npos);
  ::close(whole);
  httplib::Client terminal("127.0.0.1", s.port);
  terminal.set_read_timeout(20s);
  auto order = terminal.Post("/orders", std::string(50'000, 'o'), "application/json");
  ASSERT_TRUE(order) << httplib::to_string(order.error());
  EXPECT_EQ(order->body, "POST /orders 50000");
  EXPECT_NE(norva::testing::GetOnce(s.port, "/health", 20s).find("GET /health 0"), std::string::npos);

  trickle_second.join();
  trickle_third.join();
  // None of the slow bodies was refused or cut short: each is still being collected.
  EXPECT_EQ(second.statuses(), (std::map<std::string, std::size_t>{{"", 60}}));
  EXPECT_EQ(third.statuses(), (std::map<std::string, std::size_t>{{"", 60}}));
  EXPECT_EQ(second.closed() + third.closed(), 0u);
}

// Bodies that still come hold a bounded share of the server whatever the number of addresses: a
// flood of them at once keeps only so many waiting and refuses the rest with 429 and Retry-After,
// closing their connections; whole requests are answered meanwhile.
TEST(BodyTest, BodiesStillComingKeepToTheirBoundUnderAConcurrentFlood) {
  norva::testing::RaiseDescriptorLimit();
  struct Case {
    const char* name;
    std::string start;  // sent at once; the body then trickles
    std::size_t max_body_waits;
    std::size_t max_pending_body_bytes;
    std::size_t most_kept;  // still waiting at the end, at most
  } cases[] = {
      // A chunked body is read by a serving thread: only max_body_waits of them wait at once.
      {"chunked bodies", "POST /upload HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n", 2, 256u << 20, 2},
      // Bodies with a length are collected within the bytes the server holds for them, each held
      // whole (its declared length) from the start of its collection.
      {"bodies with a length",
       "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n" + std::string(10'000, 'b'), 128,
       1u << 20, (1u << 20) / 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.ready_threads = 2;
    options.max_threads = 8;
    options.max_served_per_peer = 0;
    options.read_header_timeout = 30s;
    options.min_body_rate = 0;
    options.max_body_waits = c.max_body_waits;
    options.max_pending_body_bytes = c.max_pending_body_bytes;
    ServingServer s(Echo(), options);
    constexpr std::size_t kGroups = 4;
    constexpr std::size_t kPerGroup = 10;
    std::vector<std::unique_ptr<norva::testing::SlowBodyClients>> groups(kGroups);
    std::latch go(kGroups);
    std::vector<std::thread> floods;
    for (std::size_t g = 0; g < kGroups; ++g) {
      floods.emplace_back([&, g] {
        go.arrive_and_wait();
        groups[g] = std::make_unique<norva::testing::SlowBodyClients>(s.port, kPerGroup,
                                                                     g % 2 == 0 ? "127.0.0.2" : "127.0.0.3", c.start);
        groups[g]->Run(200ms, 6s);
      });
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(norva::testing::GetOnce(s.port, "/health", 20s).find("GET /health 0"), std::string::npos);
    for (std::thread& t : floods) t.join();
    std::size_t kept = 0;
    std::size_t refused = 0;
    for (const auto& group : groups) {
      ASSERT_EQ(group->connected(), kPerGroup);
      for (const auto& [status, count] : group->statuses()) {
        if (status.empty()) {
          kept += count;
        } else {
          EXPECT_EQ(status, "429");
          refused += count;
        }
      }
      const std::string refusal = group->answer_with("429");
      if (!refusal.empty()) {
        EXPECT_NE(refusal.find("Retry-After: 1\r\n"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(R"({"error":{"code":"RATE_LIMITED","message_key":"errors.rateLimit",)"),
                  std::string::npos)
            << refusal;
      }
    }
    EXPECT_LE(kept, c.most_kept);
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(kept + refused, kGroups * kPerGroup);
    std::size_t closed = 0;
    for (const auto& group : groups) closed += group->closed();
    EXPECT_EQ(closed, refused);  // each refused connection was closed
  }
}

// A client that waits for "100 Continue" before its body gets it once, though the request is tried
// again once its body has come, and the body sent in pieces then is read whole.
TEST(BodyTest, ABodyCollectedAfter100ContinueIsAnsweredOnce) {
  ServingServer s(Echo());
  const int fd = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(fd, "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 30000\r\nExpect: 100-continue\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(norva::testing::ReadUntilContains(fd, "HTTP/1.1 100 Continue\r\n\r\n", 5s, received)) << received;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(fd, std::string(10000, 'c')));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(norva::testing::ReadUntilContains(fd, "POST /upload 30000", 5s, received)) << received;
  const std::size_t first = received.find("HTTP/1.1 100 ");
  EXPECT_EQ(received.find("HTTP/1.1 100 ", first + 1), std::string::npos) << received;
  EXPECT_NE(received.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << received;
  ::close(fd);
}

// A chunked body, read by its serving thread, waits for a client that waits for "100 Continue" before
// sending it: the "100 Continue" goes out at once, not held back with the answer's head.
TEST(BodyTest, AChunkedBodyAfter100ContinueGetsItAtOnce) {
  ServerOptions options;
  options.read_header_timeout = 30s;  // a held-back "100 Continue" would leave the client waiting this long
  ServingServer s(Echo(), options);
  const int fd = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(fd, "POST /upload HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n"
                          "Expect: 100-continue\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(norva::testing::ReadUntilContains(fd, "HTTP/1.1 100 Continue\r\n\r\n", 10s, received)) << received;
  ASSERT_TRUE(SendAll(fd, "5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_TRUE(norva::testing::ReadUntilContains(fd, "POST /upload 5", 10s, received)) << received;
  ::close(fd);
}

// A drain that goes on while the client sends at a fair pace still ends after its time in all.
TEST(BodyTest, ADrainEndsAfterItsTimeInAllHoweverFastTheClientSends) {
  ConnectionLimits limits;
  limits.min_body_rate = 1000;
  limits.linger_bytes = 64u << 20;
  limits.linger_timeout = 1s;
  limits.linger_most = 2s;
  ConnectionHub* self = nullptr;
  ConnectionHub hub(limits, [&](std::unique_ptr<Connection> conn) { self->Linger(std::move(conn)); });
  self = &hub;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  hub.Adopt(pair[0]);
  ASSERT_TRUE(SendAll(pair[1], "GET / HTTP/1.1\r\nHost: test\r\n\r\n"));  // answered at once, then drained
  const auto started = std::chrono::steady_clock::now();
  const std::string piece(4096, 'd');  // 40 KiB/s: far above the rate
  while (std::chrono::steady_clock::now() - started < 20s) {
    if (::send(pair[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the drain went on while the client sent";
  ::close(pair[1]);
}

// A body past the bound is refused 413 before it is read; what the client still sends of it is read
// and dropped for as long as it comes at a fair pace, so a client that sends it whole before reading,
// however slowly it is able to, reads the 413 rather than a reset. One that trickles it is closed
// soon, and holds no serving thread meanwhile.
TEST(BodyTest, AClientSendingARefusedBodyWholeReadsThe413) {
  ServerOptions options;
  options.ready_threads = 1;
  options.max_threads = 2;
  ServingServer s(Echo(), options);
  const std::size_t size = 5u << 20;
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string body(size, 'x');
  struct Case {
    const char* name;
    std::size_t piece;
    std::chrono::milliseconds every;
    int tries;
  } cases[] = {
      {"at once", size, 0ms, 10},
      // A busy client: well above any rate bound, yet longer in all than a drain bounded by time.
      {"in pieces over 3 s", 64u << 10, 35ms, 2},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < c.tries; ++i) {
      SCOPED_TRACE(std::string(c.name) + ", try " + std::to_string(i));
      const int fd = DialLoopback(s.port);
      ASSERT_TRUE(SendAll(fd, head));
      bool sent = true;
      for (std::size_t at = 0; at < size && sent; at += c.piece) {
        sent = SendAll(fd, std::string_view(body).substr(at, c.piece));
        if (c.every > 0ms) std::this_thread::sleep_for(c.every);
      }
      EXPECT_TRUE(sent) << "the server reset the connection while the body was sent";
      std::string answer;
      EXPECT_TRUE(ReadUntilClosed(fd, 10s, &answer));
      EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
      EXPECT_NE(answer.find("PAYLOAD_TOO_LARGE"), std::string::npos);
      ::close(fd);
    }
  }

  // A client that trickles the refused body: its connection is closed within the drain's bounds,
  // and both serving threads stay free for others meanwhile.
  const int trickler = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(trickler, head + "x"));
  std::string refusal;
  EXPECT_TRUE(norva::testing::ReadUntilContains(trickler, "}}\n", 5s, refusal)) << refusal;
  EXPECT_EQ(refusal.rfind("HTTP/1.1 413", 0), 0u) << refusal.substr(0, 200);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop.load() && SendAll(trickler, "x")) std::this_thread::sleep_for(100ms);
  });
  const int a = DialLoopback(s.port);
  const int b = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(a, Request("GET", "/a")));
  ASSERT_TRUE(SendAll(b, Request("GET", "/b")));
  EXPECT_NE(ReadAnswer(a, 5s).find("GET /a 0"), std::string::npos);
  EXPECT_NE(ReadAnswer(b, 5s).find("GET /b 0"), std::string::npos);
  EXPECT_TRUE(ReadUntilClosed(trickler, 20s));
  stop = true;
  drip.join();
  ::close(a);
  ::close(b);
  ::close(trickler);
}

// ---- Devices that misbehave, each with a terminal beside it ----------------------------------------

// The server a device meets: "/big" answers 256 KiB, "/huge" 16 MiB, "/hold" keeps its request (and its body) until
// the test lets it go, counting the body bytes its handlers hold at once; everything else answers
// "<method> <path> <body size>".
struct DeviceSite {
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  std::set<std::string> big_ports;  // connections (address and port) answered "/big" or "/huge"
  std::size_t held = 0;            // body bytes of "/hold" handlers running now
  std::size_t most_held = 0;
  std::size_t holding = 0;
  std::atomic<int> bodies_intact{0};
  std::atomic<int> bodies_damaged{0};
  std::atomic<std::size_t> small_answers{0};  // everything but "/big", "/huge" and "/hold"

  Handler Make() {
    return [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/big" || req.path == "/huge") {
        {
          std::lock_guard lock(mu);
          big_ports.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
          changed.notify_all();
        }
        // A huge answer is more than every buffer between the server and its client holds.
        res.set_content(std::string(req.path == "/huge" ? 16u << 20 : 256u << 10, 'b'), "text/plain");
        return;
      }
      if (req.path == "/hold") {
        const bool intact = req.body == BodyOf(req.body.size());
        ++(intact ? bodies_intact : bodies_damaged);
        std::unique_lock lock(mu);
        held += req.body.size();
        most_held = std::max(most_held, held);
        ++holding;
        changed.notify_all();
        changed.wait_for(lock, 20s, [&] { return release; });
        held -= req.body.size();
        --holding;
      } else {
        ++small_answers;
      }
      res.set_content(req.method + " " + req.path + " " + std::to_string(req.body.size()), "text/plain");
    };
  }
  static std::string BodyOf(std::size_t size) {
    std::string body(size, 'x');
    for (std::size_t i = 0; i < size; i += 4093) body[i] = static_cast<char>('a' + (i / 4093) % 26);
    return body;
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, done);
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  }
};

// A device's connections and the threads that drive them, ended and closed when it goes.
struct DeviceConnections {
  int port = 0;  // the server's
  std::vector<int> fds;
  std::vector<std::thread> threads;
  ~DeviceConnections() {
    for (std::thread& t : threads) t.join();
    for (int fd : fds) ::close(fd);
  }
};

// Connections that each send many pipelined requests for "/big" (or one for "/huge") and never read
// an answer.
void OpenNonReading(DeviceConnections& device, int port, const std::string& from, std::size_t count,
                    bool huge = false) {
  std::string requests;
  for (int i = 0; i < (huge ? 1 : 64); ++i) requests += Request("GET", huge ? "/huge" : "/big");
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(port, from);
    if (fd < 0) break;
    device.fds.push_back(fd);
    (void)SendAll(fd, requests);
  }
}

// A connection from the address given whose receive buffer is as small as the system allows, so
// what its kernel takes in for it, read or not, is next to nothing; -1 when it fails.
int DialSmallBuffer(int port, const std::string& from) { return norva::testing::DialLoopbackFrom(port, from, 4096); }

// Connections that each send as many pipelined requests for "/p" as the server takes in at once
// and never read an answer; their own buffers take in next to nothing.
void OpenNonReadingPipeliners(DeviceConnections& device, int port, const std::string& from, std::size_t count) {
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += Request("GET", "/p");
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = DialSmallBuffer(port, from);
    if (fd < 0) break;
    device.fds.push_back(fd);
    (void)::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// Connections that each send as many pipelined requests for "/p" as the server takes in at once
// (of 20,000) and never read an answer, with the receive buffers of their kernel's choosing: it
// takes in for them more than the server's own buffers hold, and may offer them the same window
// all the while.
void OpenNonReadingPipelinersOfAnyBuffer(DeviceConnections& device, int port, const std::string& from,
                                         std::size_t count) {
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += Request("GET", "/p");
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(port, from);
    if (fd < 0) break;
    device.fds.push_back(fd);
    (void)::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// What the kernel takes in for the connection at most, read or not.
std::size_t ReceiveBufferOf(int fd) {
  int bytes = 0;
  socklen_t len = sizeof(bytes);
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

// What the server holds at most of a connection's answers that its client has not read: its socket's
// send buffer (the kernel doubles what is asked for it) and what it keeps past it before it stops
// serving the connection.
constexpr std::size_t kServerBuffersPerConnection =
    2 * static_cast<std::size_t>(ConnectionLimits{}.send_buffer_bytes) + ConnectionLimits{}.answer_high_mark;

// The size of the whole answer to a GET of the path on a kept-alive connection (0 when none came).
std::size_t AnswerBytes(int port, std::string_view path) {
  const int fd = norva::testing::DialLoopback(port);
  if (fd < 0) return 0;
  (void)SendAll(fd, Request("GET", path));
  const std::size_t size = norva::testing::ReadAnswer(fd, 5s).size();
  ::close(fd);
  return size;
}

// The state of the TCP socket of this host whose own address is from and whose peer is to
// (TCP_ESTABLISHED and so on), asked of the kernel by the four addresses; 0 when there is none, -1
// when the kernel could not be asked.
int SocketState(const sockaddr_in& from, const sockaddr_in& to) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = from.sin_port;
  ask.request.id.idiag_dport = to.sin_port;
  ask.request.id.idiag_src[0] = from.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = to.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  int state = -1;
  alignas(nlmsghdr) char answer[4096];
  if (::send(diag, &ask, sizeof(ask), 0) == static_cast<ssize_t>(sizeof(ask))) {
    const ssize_t n = ::recv(diag, answer, sizeof(answer), 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n))) {
      if (header->nlmsg_type == NLMSG_ERROR) {
        state = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT ? 0 : -1;
      } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // A lookup with no connection of these addresses finds the listener of the port.
        state = found->id.idiag_dport == to.sin_port ? found->idiag_state : 0;
      }
    }
  }
  ::close(diag);
  return state;
}

// Whether the server holds no open socket for the client's connection any more, asked of the
// kernel (false when it cannot tell).
bool ServerLetGo(int fd) {
  sockaddr_in client{};
  sockaddr_in server{};
  socklen_t len = sizeof(client);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &len) != 0 || client.sin_family != AF_INET) return false;
  len = sizeof(server);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &len) != 0) return false;
  // The client's own socket is there: the kernel answers lookups, so "none" means none.
  if (SocketState(client, server) <= 0) return false;
  const int state = SocketState(server, client);
  return state == 0 || state == TCP_TIME_WAIT || state == TCP_CLOSE;
}

// Whether the server has reset the connection, or (with fin) at least ended its side, looked at
// without reading (which would let the server go on). A client whose receive buffer is as small as
// the system allows may drop segments sent within the window it offered (its memory is counted with
// their overhead); the server's reset then falls past the window the client still has, and the
// client's kernel discards it. Only the server's side of the connection tells it is gone then.
bool HungUpByServer(int fd, bool fin = false) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | (fin ? POLLRDHUP : 0))) != 0) return true;
  return ServerLetGo(fd);
}

// The server's sockets on the port still closing with bytes their client never took: those in
// FIN-WAIT-1, the kernel holding the answers and the end of the connection.
std::size_t FinWait1Sockets(int port) {
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      unsigned local_port = 0;
      unsigned state = 0;
      // "  sl  local_address rem_address   st ...": "0: 0100007F:1F90 0200007F:C350 04 ..."
      const std::size_t colon = line.find(':', line.find(':') + 1);
      if (colon == std::string::npos) continue;
      if (std::sscanf(line.c_str() + colon + 1, "%x %*s %x", &local_port, &state) != 2) continue;
      if (local_port == static_cast<unsigned>(port) && state == 0x04) ++count;
    }
  }
  return count;
}

// A connection with the head of a request and a little of its body, the rest never sent.
int OpenUnfinished(int port, const std::string& from) {
  const int fd = norva::testing::DialLoopbackFrom(port, from);
  if (fd < 0) return -1;
  (void)SendAll(fd, "POST /orders HTTP/1.1\r\nHost: node\r\nContent-Length: 1000\r\n\r\n0123456789");
  return fd;
}

// Whether the server has closed the connection (without waiting).
bool ClosedByServer(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// The terminal on 127.0.0.1: each request on a fresh connection must be answered at all within a
// generous deadline.
int TerminalAnswers(int port, int tries, std::string_view method) {
  int answered = 0;
  for (int i = 0; i < tries; ++i) {
    const int fd = DialLoopback(port);
    if (fd < 0) continue;
    const std::string body = method == "POST" ? std::string(3000, 'o') : std::string();
    const std::string want = std::string(method) + (method == "POST" ? " /orders 3000" : " /health 0");
    if (!SendAll(fd, Request(method, method == "POST" ? "/orders" : "/health", body))) {
      ADD_FAILURE() << "terminal request " << i << " not sent";
    } else if (const std::string answer = ReadAnswer(fd, 10s); answer.find(want) == std::string::npos) {
      ADD_FAILURE() << "terminal request " << i << " answered: " << answer.substr(0, 300);
    } else {
      ++answered;
    }
    ::close(fd);
  }
  return answered;
}

// The terminal on 127.0.0.1 keeping one connection open, as browsers and HTTP libraries do: an order
// write on it, then idle for the gap (long enough for the server to hold it as idle), again and
// again. Counts the writes answered on that one connection; a closed connection fails the rest.
int KeptAliveTerminalAnswers(int port, int tries, std::chrono::milliseconds gap) {
  const int fd = DialLoopback(port);
  if (fd < 0) return 0;
  int answered = 0;
  const std::string body(300, 'o');
  for (int i = 0; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    if (!SendAll(fd, Request("POST", "/orders", body))) {
      ADD_FAILURE() << "terminal write " << i << " not sent on its connection";
      break;
    }
    if (const std::string answer = ReadAnswer(fd, 10s); answer.find("POST /orders 300") == std::string::npos) {
      ADD_FAILURE() << "terminal write " << i << " answered: " << answer.substr(0, 300);
      break;
    }
    ++answered;
  }
  ::close(fd);
  return answered;
}

// Four addresses opening connections that ask for long answers and never read them, more than the
// server keeps: each answer waits in the hub for its client, and each address opens its next
// connection as one of its own is given up, so every new one meets the bound.
void NonReadersPastTheConnectionBound(DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>& stop) {
  constexpr int kAddresses = 4;
  auto from = [](std::size_t i) { return fmt::format("127.0.3.{}", i % kAddresses + 1); };
  const std::string requests = Request("GET", "/big") + Request("GET", "/big");
  for (std::size_t i = 0; i < 160; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(port, from(i));
    device.fds.push_back(fd);
    if (fd >= 0) (void)SendAll(fd, requests);
  }
  // Out of service: its answer begun (the rest waits in the hub for it), or closed by the server.
  // The cases give each address room for all its answers, so none waits for its address's share.
  auto out_of_service = [](int fd) {
    int pending = 0;
    return fd < 0 || HungUpByServer(fd, /*fin=*/true) || (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0);
  };
  EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 100; }));
  // In place once none is in service: until then every connection the server keeps may hold its
  // serving thread, and a newcomer meeting the bound is refused then, as it should be. A slow server
  // (under a sanitizer) is there well after the handlers have run.
  EXPECT_TRUE(WaitUntil([&] { return std::all_of(device.fds.begin(), device.fds.end(), out_of_service); }));
  device.threads.emplace_back([port, &device, &stop, from, requests, out_of_service] {
    std::size_t next = 0;
    while (!stop.load()) {
      // One whose connection the server gave up opens another, once the one it opened last is out of
      // service: the device holds answers waiting for it, not the server's threads, however slowly
      // the server serves (a device opening faster than it serves would have every connection it
      // keeps in service).
      if (device.fds[next] < 0 || HungUpByServer(device.fds[next])) {
        if (device.fds[next] >= 0) ::close(device.fds[next]);
        device.fds[next] = norva::testing::DialLoopbackFrom(port, from(next));
        if (device.fds[next] >= 0) (void)SendAll(device.fds[next], requests);
        for (int i = 0; i < 2000 && !stop.load() && !out_of_service(device.fds[next]); ++i) {
          std::this_thread::sleep_for(1ms);
        }
      }
      next = (next + 1) % device.fds.size();
      if (next == 0) std::this_thread::sleep_for(5ms);
    }
  });
}

struct DeviceCase {
  const char* name;
  std::function<void(ServerOptions&)> configure;
  // Puts the device in place beside the server (returns once it holds what it holds), and may go on
  // in the background until stop is set.
  std::function<void(DeviceSite&, int port, DeviceConnections&, std::atomic<bool>& stop)> device;
  std::string_view terminal_method;
  int terminal_tries;
  // What is checked of the device once the terminal is done.
  std::function<void(DeviceSite&, DeviceConnections&)> check;
  // Zero: each terminal request on a fresh connection. Else the terminal keeps one connection, idle
  // this long between two writes (KeptAliveTerminalAnswers).
  std::chrono::milliseconds kept_alive_gap{0};
};

TEST(DeviceTest, NoDeviceTakesTheServerFromATerminalBesideIt) {
  norva::testing::RaiseDescriptorLimit();
  const std::vector<DeviceCase> cases = {
      {"non-reading connections from two addresses",
       [](ServerOptions& o) {
         o.max_threads = 128;
         o.max_served_per_peer = 64;  // two addresses could take every thread
         o.reserved_threads = 32;     // for addresses with fewer than two served
         o.read_header_timeout = 60s;  // no write runs out of time while the terminal asks
         o.max_held_answer_bytes_per_peer = 32u << 20;  // every one of them is served
       },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         OpenNonReading(device, port, "127.0.0.2", 80);
         OpenNonReading(device, port, "127.0.0.3", 80);
         EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 96; }));
       },
       "GET", 4, nullptr},
      {"non-reading connections from ten addresses",
       [](ServerOptions& o) {
         o.max_threads = 128;
         o.max_served_per_peer = 64;
         o.reserved_threads = 32;
         o.read_header_timeout = 60s;
       },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         for (int i = 2; i < 12; ++i) OpenNonReading(device, port, fmt::format("127.0.0.{}", i), 16);
         EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 96; }));
       },
       "GET", 4, nullptr},
      {"non-reading connections holding every thread until their next answers wait too long",
       [](ServerOptions& o) {
         o.ready_threads = 2;
         o.max_threads = 4;
         o.max_served_per_peer = 0;  // nothing but the write's time frees the threads
         o.answer_stall_timeout = 1s;
       },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         OpenNonReading(device, port, "127.0.0.2", 8);
         EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 4; }));
       },
       "GET", 4,
       [](DeviceSite&, DeviceConnections& device) {
         // Each was reset once it had taken nothing for its stall time.
         for (int fd : device.fds) EXPECT_TRUE(WaitUntil([fd] { return HungUpByServer(fd); }));
       }},
      {"non-reading connections holding every thread until their writes run out of time",
       [](ServerOptions& o) {
         o.ready_threads = 2;
         o.max_threads = 4;
         o.max_served_per_peer = 0;
         o.answer_stall_timeout = 1s;
       },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         OpenNonReading(device, port, "127.0.0.2", 8, /*huge=*/true);
         EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 4; }));
       },
       "GET", 4,
       [](DeviceSite&, DeviceConnections& device) {
         for (int fd : device.fds) EXPECT_TRUE(WaitUntil([fd] { return HungUpByServer(fd); }));
       }},
      {"non-reading pipelining connections from twelve addresses",
       [](ServerOptions& o) {
         o.max_threads = 64;
         o.max_served_per_peer = 8;
         o.reserved_threads = 16;
         o.answer_stall_timeout = 2s;
       },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         device.port = port;
         for (int i = 2; i < 14; ++i) OpenNonReadingPipeliners(device, port, fmt::format("127.0.0.{}", i), 24);
         EXPECT_TRUE(site.WaitFor([&] { return site.small_answers.load() >= 96; }));
       },
       "GET", 4,
       [](DeviceSite& site, DeviceConnections& device) {
         // Each was served a few answers ahead of what it took, not as many as the server's buffer
         // holds (each asked for 2,000).
         EXPECT_LT(site.small_answers.load(), device.fds.size() * 400);
         // Each is closed once it has taken nothing for its stall time, or refused for its address's
         // share of the threads; none is left to the kernel with answers it will never take.
         for (int fd : device.fds) EXPECT_TRUE(WaitUntil([fd] { return HungUpByServer(fd, /*fin=*/true); }));
         EXPECT_TRUE(WaitUntil([&] { return FinWait1Sockets(device.port) == 0; }))
             << FinWait1Sockets(device.port) << " server sockets in FIN-WAIT-1";
       }},
      {"non-reading pipelining connections of any buffer from twelve addresses",
       [](ServerOptions& o) { o.answer_stall_timeout = 60s; },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         device.port = port;
         for (int i = 2; i < 14; ++i) OpenNonReadingPipelinersOfAnyBuffer(device, port, fmt::format("127.0.0.{}", i), 8);
         EXPECT_TRUE(site.WaitFor([&] { return site.small_answers.load() >= device.fds.size(); }));
       },
       "GET", 8,
       [](DeviceSite& site, DeviceConnections& device) {
         // Each is served only as far ahead as the buffers on the way hold, the server's own counted
         // by its marks, not the 20,000 it asked for, whatever its window shows: once they are full,
         // nothing more of it is read.
         const std::size_t answer = AnswerBytes(device.port, "/p");
         ASSERT_GT(answer, 0u);
         std::size_t room = 0;
         for (int fd : device.fds) room += ReceiveBufferOf(fd) + kServerBuffersPerConnection + answer;
         const auto served = [&] { return site.small_answers.load() * answer; };
         // Once the count stands still, it stands within the room.
         std::size_t last = 0;
         while (served() != last) {
           last = served();
           std::this_thread::sleep_for(500ms);
         }
         EXPECT_LE(served(), room) << site.small_answers.load() << " answers of " << answer << " bytes";
       }},
      {"long answers waiting for their clients while the serving threads are few",
       [](ServerOptions& o) {
         o.ready_threads = 2;
         o.max_threads = 4;
         o.max_served_per_peer = 0;  // no reserve: only the threads the answers leave free serve
         o.max_held_answer_bytes = 512u << 20;  // room for every answer's rest
         o.max_held_answer_bytes_per_peer = 512u << 20;
       },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         // Twice as many as there are threads: each answer is more than the sockets' buffers hold
         // and its client takes nothing of it yet.
         OpenNonReading(device, port, "127.0.0.2", 8, /*huge=*/true);
         EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 8; }));
       },
       "GET", 4,
       [](DeviceSite&, DeviceConnections& device) {
         // Their answers still wait for them: none was given up.
         for (int fd : device.fds) EXPECT_FALSE(HungUpByServer(fd));
       }},
      {"one address opening unfinished requests without end at the connection bound",
       [](ServerOptions& o) {
         o.max_connections = 64;
         o.max_served_per_peer = 16;     // as the real bounds, fewer than the connections kept
         o.max_unfinished_per_peer = 0;  // only the choice of what makes room protects the terminal
         o.read_header_timeout = 60s;
         o.min_body_rate = 0;
       },
       [](DeviceSite&, int port, DeviceConnections& device, std::atomic<bool>& stop) {
         // Held at once on the device's side: more than the server keeps, fewer than this process
         // may open.
         for (int i = 0; i < 100; ++i) device.fds.push_back(OpenUnfinished(port, "127.0.0.2"));
         device.threads.emplace_back([port, &device, &stop] {
           std::size_t next = 0;
           while (!stop.load()) {
             const int fd = OpenUnfinished(port, "127.0.0.2");
             if (fd < 0) continue;
             ::close(device.fds[next]);  // the device's oldest, which the server may have closed
             device.fds[next] = fd;
             next = (next + 1) % device.fds.size();
           }
         });
       },
       "POST", 40, nullptr},
      {"a kept-alive terminal at the connection bound beside 40 addresses holding unfinished requests",
       [](ServerOptions& o) {
         o.max_connections = 256;
         o.read_header_timeout = 60s;
         o.min_body_rate = 0;
       },
       [](DeviceSite&, int port, DeviceConnections& device, std::atomic<bool>& stop) {
         // 16 from each address, 640 in all: far more than the server keeps. Each address opens its
         // next as soon as one is closed, so every new one meets the bound while the terminal idles.
         constexpr int kAddresses = 40;
         constexpr int kEach = 16;
         auto from = [](int address) { return fmt::format("127.0.1.{}", address + 1); };
         for (int i = 0; i < kAddresses * kEach; ++i) device.fds.push_back(OpenUnfinished(port, from(i % kAddresses)));
         device.threads.emplace_back([port, &device, &stop, from] {
           std::size_t next = 0;
           while (!stop.load()) {
             const int fd = OpenUnfinished(port, from(static_cast<int>(next % kAddresses)));
             if (fd < 0) continue;
             ::close(device.fds[next]);
             device.fds[next] = fd;
             next = (next + 1) % device.fds.size();
           }
         });
       },
       "POST", 100, nullptr, 60ms},
      {"a kept-alive terminal at the connection bound beside addresses whose answers wait for them",
       [](ServerOptions& o) {
         o.max_connections = 128;
         o.answer_stall_timeout = 120s;  // nothing is given up for its time while the terminal asks
         o.max_held_answer_bytes_per_peer = 32u << 20;  // every answer waits for its client
       },
       NonReadersPastTheConnectionBound, "POST", 60, nullptr, 60ms},
      {"a terminal on new connections at the connection bound beside addresses whose answers wait for them",
       [](ServerOptions& o) {
         o.max_connections = 128;
         o.answer_stall_timeout = 120s;
         o.max_held_answer_bytes_per_peer = 32u << 20;
       },
       NonReadersPastTheConnectionBound, "POST", 40, nullptr},
      {"one address holding more unfinished request heads than it may",
       [](ServerOptions& o) {
         o.max_unfinished_per_peer = 16;
         o.read_header_timeout = 60s;
       },
       [](DeviceSite&, int port, DeviceConnections& device, std::atomic<bool>&) {
         for (int i = 0; i < 40; ++i) {
           const int fd = norva::testing::DialLoopbackFrom(port, "127.0.0.2");
           if (fd < 0) continue;
           device.fds.push_back(fd);
           (void)SendAll(fd, "GET /health HTTP/1.1\r\nHost: node\r\n");  // the head never ends
         }
       },
       "GET", 4,
       [](DeviceSite&, DeviceConnections& device) {
         auto closed = [&] {
           std::size_t n = 0;
           for (int fd : device.fds) n += ClosedByServer(fd) ? 1 : 0;
           return n;
         };
         EXPECT_TRUE(WaitUntil([&] { return closed() >= 24; }));
         EXPECT_EQ(closed(), 24u);
       }},
      {"one address holding more unfinished requests than it may",
       [](ServerOptions& o) {
         o.max_unfinished_per_peer = 16;
         o.read_header_timeout = 60s;
         o.min_body_rate = 0;
       },
       [](DeviceSite&, int port, DeviceConnections& device, std::atomic<bool>&) {
         for (int i = 0; i < 40; ++i) device.fds.push_back(OpenUnfinished(port, "127.0.0.2"));
       },
       "POST", 4,
       [](DeviceSite&, DeviceConnections& device) {
         // Those beyond the bound were closed (the oldest, in the order their bodies began to be
         // collected), the others are still being collected.
         auto closed = [&] {
           std::size_t n = 0;
           for (int fd : device.fds) n += ClosedByServer(fd) ? 1 : 0;
           return n;
         };
         EXPECT_TRUE(WaitUntil([&] { return closed() >= 24; }));
         EXPECT_EQ(closed(), 24u);
       }},
      {"big bodies from one address whose handlers take their time",
       [](ServerOptions& o) {
         o.max_body_bytes = 1u << 20;
         o.max_pending_body_bytes = 8u << 20;
       },
       [](DeviceSite& site, int port, DeviceConnections& device, std::atomic<bool>&) {
         const std::string body = DeviceSite::BodyOf(1u << 20);
         for (int i = 0; i < 16; ++i) {
           const int fd = norva::testing::DialLoopbackFrom(port, "127.0.0.2");
           if (fd < 0) continue;
           device.fds.push_back(fd);
           device.threads.emplace_back([fd, body] { (void)SendAll(fd, Request("POST", "/hold", body)); });
         }
         // Some are held by their handlers, the rest refused: every connection has its answer or
         // its handler.
         EXPECT_TRUE(site.WaitFor([&] { return site.holding >= 1; }));
       },
       "POST", 4,
       [](DeviceSite& site, DeviceConnections& device) {
         std::size_t refused = 0;
         for (int fd : device.fds) {
           std::string answer;
           if (norva::testing::ReadUntilContains(fd, "HTTP/1.1 429", 1s, answer)) ++refused;
         }
         EXPECT_GE(refused, 1u);
         {
           std::lock_guard lock(site.mu);
           EXPECT_LE(site.most_held, std::size_t{8u << 20});
         }
         site.Release();
         EXPECT_EQ(site.bodies_damaged.load(), 0);
         EXPECT_GE(site.bodies_intact.load(), 1);
       }},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSite site;
    ServerOptions options;
    c.configure(options);
    std::atomic<bool> stop{false};
    DeviceConnections device;
    ServingServer s(site.Make(), options);
    c.device(site, s.port, device, stop);
    const int answered = c.kept_alive_gap.count() == 0
                             ? TerminalAnswers(s.port, c.terminal_tries, c.terminal_method)
                             : KeptAliveTerminalAnswers(s.port, c.terminal_tries, c.kept_alive_gap);
    EXPECT_EQ(answered, c.terminal_tries);
    stop = true;
    if (c.check) c.check(site, device);
    site.Release();
  }
}

// ---- What each bound leaves to whom ------------------------------------------------------------------

// What came on the connection so far, without waiting.
std::string ReceivedNow(int fd) {
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) received.append(buf, static_cast<std::size_t>(n));
  return received;
}

// At the connection bound the address holding the most gives up its oldest unfinished request, not
// its newest, for a new connection of another address.
TEST(BoundTest, AtTheConnectionBoundTheAddressHoldingMostGivesUpItsOldest) {
  ServerOptions options;
  options.max_connections = 16;
  options.max_unfinished_per_peer = 0;
  options.read_header_timeout = 60s;
  ServingServer s(Echo(), options);
  // Heads that never end, each begun when its connection was taken in, in the order they connect.
  std::vector<int> hoarded;
  for (int i = 0; i < 16; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: node\r\n"));
    hoarded.push_back(fd);
  }
  EXPECT_NE(norva::testing::GetOnce(s.port, "/health", 5s).find("GET /health 0"), std::string::npos);
  EXPECT_TRUE(ReadUntilClosed(hoarded.front(), 5s));
  for (std::size_t i = 1; i < hoarded.size(); ++i) EXPECT_FALSE(ClosedByServer(hoarded[i])) << "connection " << i;
  for (int fd : hoarded) ::close(fd);
}

// Of the serving threads, the last reserved_threads are kept for addresses served little: a busy
// address takes every other one and its next request is refused at once, while addresses served
// nothing yet take the reserve.
TEST(BoundTest, TheReservedThreadsAreKeptForAddressesServedLittle) {
  DeviceSite site;
  ServerOptions options;
  options.ready_threads = 16;
  options.max_threads = 16;
  options.reserved_threads = 4;  // for addresses with fewer than one connection served
  options.max_served_per_peer = 64;
  ServingServer s(site.Make(), options);
  std::vector<int> busy;
  for (int i = 0; i < 13; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request("GET", "/hold")));
    busy.push_back(fd);
  }
  std::vector<std::string> received(busy.size());
  auto refused = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < busy.size(); ++i) {
      received[i] += ReceivedNow(busy[i]);
      n += received[i].starts_with("HTTP/1.1 429") ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return refused() >= 1; }));
  EXPECT_TRUE(site.WaitFor([&] { return site.holding >= 12; }));
  {
    std::lock_guard lock(site.mu);
    EXPECT_EQ(site.holding, 12u);
  }
  EXPECT_EQ(refused(), 1u);
  std::vector<int> terminals;
  for (int i = 3; i < 7; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(s.port, fmt::format("127.0.0.{}", i));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request("GET", "/hold")));
    terminals.push_back(fd);
  }
  EXPECT_TRUE(site.WaitFor([&] { return site.holding >= 16; }));
  site.Release();
  for (int fd : terminals) {
    EXPECT_NE(ReadAnswer(fd, 10s).find("GET /hold 0"), std::string::npos);
    ::close(fd);
  }
  for (int fd : busy) ::close(fd);
}

// The head of a request with a body that has not all come, and some of the body, sent by one
// address from the given connection: the server collects the rest without a thread.
int OpenBody(int port, const std::string& from, std::size_t length, std::size_t sent) {
  const int fd = norva::testing::DialLoopbackFrom(port, from);
  if (fd < 0) return -1;
  (void)SendAll(fd, "POST /orders HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(length) +
                        "\r\n\r\n" + std::string(sent, 'b'));
  return fd;
}

// The bytes sent on the connection that its peer has not taken yet.
int Unsent(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

// The last quarter of the bound on body bytes held is kept for addresses holding little: one address
// sending more than the whole bound is refused once it holds three quarters, and another address's
// body is still taken.
TEST(BoundTest, OneAddressTakesNoMoreThanThreeQuartersOfTheBodyBound) {
  ServerOptions options;
  options.max_pending_body_bytes = 8u << 20;  // a share of the last quarter: 256 KiB
  options.read_header_timeout = 60s;
  options.min_body_rate = 0;
  ServingServer s(Echo(), options);
  std::vector<int> hoard;
  for (int i = 0; i < 10; ++i) hoard.push_back(OpenBody(s.port, "127.0.0.2", 1u << 20, 900u << 10));
  // Every byte sent was taken in, or the body was refused.
  std::vector<std::string> received(hoard.size());
  EXPECT_TRUE(WaitUntil([&] {
    for (std::size_t i = 0; i < hoard.size(); ++i) {
      received[i] += ReceivedNow(hoard[i]);
      if (!received[i].starts_with("HTTP/1.1 429") && Unsent(hoard[i]) != 0) return false;
    }
    return true;
  }));
  const std::string body(200u << 10, 'o');
  const int other = norva::testing::DialLoopbackFrom(s.port, "127.0.0.3");
  ASSERT_TRUE(SendAll(other, Request("POST", "/orders", body)));
  EXPECT_NE(ReadAnswer(other, 10s).find("POST /orders 204800"), std::string::npos);
  ::close(other);
  for (int fd : hoard) ::close(fd);
}

// A body collected without a thread is held once: when it is whole its request is served, even when
// holding it a second time would pass the address's share of the bound.
TEST(BoundTest, ABodyCollectedWithoutAThreadIsServedOnceWhole) {
  ServerOptions options;
  options.max_pending_body_bytes = 8u << 20;
  options.read_header_timeout = 60s;
  options.min_body_rate = 0;
  ServingServer s(Echo(), options);
  constexpr std::size_t kLength = 3584u << 10;  // more than half of three quarters of the bound
  const int fd = OpenBody(s.port, "127.0.0.2", kLength, 64u << 10);
  ASSERT_GE(fd, 0);
  // The client sends the rest a little later, as a slow link does: the server has put the request
  // off by then and collects the body.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(SendAll(fd, std::string(kLength - (64u << 10), 'b')));
  EXPECT_NE(ReadAnswer(fd, 10s).find("POST /orders " + std::to_string(kLength)), std::string::npos);
  ::close(fd);
}

// A client pipelining requests is served only as fast as it takes the answers: one that never reads
// gets a few thousand small answers at most, not as many as the sockets' buffers hold, and once it
// reads it gets them all in order.
TEST(DeviceTest, APipeliningClientIsServedOnlyAsFastAsItReads) {
  std::atomic<int> served{0};
  ServerOptions options;
  options.read_header_timeout = 60s;  // the client is not closed while the test looks
  ServingServer s(
      [&](const httplib::Request& req, httplib::Response& res) {
        ++served;
        res.set_content(req.path, "text/plain");
      },
      options);
  constexpr int kRequests = 40000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += Request("GET", "/p");
  const int fd = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  std::thread sender([&] { (void)SendAll(fd, requests); });
  // Until the server stops serving: the count stays the same for half a second.
  int last = -1;
  for (int i = 0; i < 200 && served.load() != last; ++i) {
    last = served.load();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LT(served.load(), 8000) << "served while the client read nothing";
  std::string received;
  std::size_t answers = 0;
  char buf[65536];
  while (answers < static_cast<std::size_t>(kRequests)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = received.find("\r\n\r\n/p")) != std::string::npos;) {
      ++answers;
      received.erase(0, at + 6);
    }
  }
  EXPECT_EQ(answers, static_cast<std::size_t>(kRequests));
  sender.join();
  ::close(fd);
}

// A client is gone only once it takes nothing of its answers for its stall time, however long it
// takes in all. Each reader here has a receive buffer as small as the system allows and takes its
// answers in bursts with pauses shorter than the stall time but longer than the server looks: a
// server judging it on one look, or counting the time from its first wait instead of the last bytes
// taken, resets it. One that stops taking is still reset.
TEST(SlowReaderTest, AClientIsGoneOnlyOnceItTakesNothingForItsStallTime) {
  ServerOptions options;
  options.answer_stall_timeout = 1s;
  // "/answer/<n>": n bytes ending "#end\n".
  ServingServer s(
      [](const httplib::Request& req, httplib::Response& res) {
        std::string body(std::stoul(req.path.substr(std::string_view("/answer/").size())), 'a');
        body.replace(body.size() - 5, 5, "#end\n");
        res.set_content(std::move(body), "text/plain");
      },
      options);
  struct Case {
    const char* name;
    std::size_t answers;      // pipelined at once
    std::size_t answer_size;  // more than the server's socket takes in at once
    std::size_t stop_after;   // bytes taken before it stops taking; all of them when not less
    bool close = false;       // the request asks to close the connection after its answer
  };
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::vector<Case> cases = {
      {"one long answer taken in bursts", 1, 8u << 20, kAll},
      {"pipelined long answers taken in bursts", 3, 2u << 20, kAll},
      // The answer is all written long before the client has taken it: the connection closes as
      // asked, and the kernel still delivers the rest.
      {"one long answer taken in bursts, the connection closing after it", 1, 8u << 20, kAll, true},
      {"one long answer, the client stopping", 1, 8u << 20, 256u << 10},
      {"pipelined long answers, the client stopping", 3, 2u << 20, 256u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = DialSmallBuffer(s.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    std::string requests;
    for (std::size_t i = 0; i < c.answers; ++i) {
      requests += fmt::format("GET /answer/{} HTTP/1.1\r\nHost: test\r\n{}\r\n", c.answer_size,
                              c.close ? "Connection: close\r\n" : "");
    }
    ASSERT_TRUE(SendAll(fd, requests));
    std::size_t taken = 0;
    std::size_t ends = 0;
    bool reset = false;
    std::string tail;
    char buf[65536];
    while (ends < c.answers && taken < c.stop_after && !reset) {
      // A burst of 256 KiB (the client reads as it comes), then a pause.
      for (std::size_t burst = 0; burst < (256u << 10) && ends < c.answers && taken < c.stop_after;) {
        pollfd p{fd, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 10000) > 0 ? ::recv(fd, buf, sizeof(buf), 0) : -1;
        if (n <= 0) {
          reset = true;
          break;
        }
        taken += static_cast<std::size_t>(n);
        burst += static_cast<std::size_t>(n);
        tail.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = tail.find("#end\n")) != std::string::npos;) {
          ++ends;
          tail.erase(0, at + 5);
        }
        if (tail.size() > 8) tail.erase(0, tail.size() - 8);
      }
      std::this_thread::sleep_for(300ms);  // the client's own pace: longer than the server's looks
    }
    if (c.stop_after == kAll) {
      EXPECT_EQ(ends, c.answers) << "reset after " << taken << " bytes";
    } else {
      // It takes nothing more: the server resets it once its stall time has passed.
      EXPECT_LT(ends, c.answers);
      EXPECT_TRUE(WaitUntil([fd] { return HungUpByServer(fd); }));
    }
    ::close(fd);
  }
}

// A body that came whole becomes the request's body without a copy; one followed by the next
// request is cut from the buffer, and a chunked one is read through the library. The handler sees
// the same bytes in every case.
TEST(BodyTest, ABodyMovedIntoTheRequestIsTheBodyReadThroughTheLibrary) {
  ServingServer s([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path + " " + std::to_string(std::hash<std::string>{}(req.body)), "text/plain");
  });
  for (const std::size_t size : {std::size_t{1}, std::size_t{70'000}, std::size_t{1u << 20}}) {
    SCOPED_TRACE(size);
    const std::string body = DeviceSite::BodyOf(size);
    const std::string want = std::to_string(std::hash<std::string>{}(body));
    std::string chunked = "POST /chunked HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < size; at += 30'000) {
      const std::string part = body.substr(at, 30'000);
      chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    chunked += "0\r\n\r\n";
    const int fd = DialLoopback(s.port);
    ASSERT_GE(fd, 0);
    // Alone, then with the next request in the same write, then chunked.
    ASSERT_TRUE(SendAll(fd, Request("POST", "/alone", body)));
    EXPECT_NE(ReadAnswer(fd, 10s).find("/alone " + want), std::string::npos);
    ASSERT_TRUE(SendAll(fd, Request("POST", "/followed", body) + Request("GET", "/next")));
    std::string both;
    const std::string next = "/next " + std::to_string(std::hash<std::string>{}(""));
    EXPECT_TRUE(norva::testing::ReadUntilContains(fd, next, 10s, both)) << both.substr(0, 300);
    EXPECT_NE(both.find("/followed " + want), std::string::npos) << both.substr(0, 300);
    ASSERT_TRUE(SendAll(fd, chunked));
    EXPECT_NE(ReadAnswer(fd, 10s).find("/chunked " + want), std::string::npos);
    ::close(fd);
  }
}

}  // namespace norva::httpserver::server_test

namespace norva::httpserver::server_test {

// The bytes of answers the hub holds for clients that have not made room for them never pass its
// bound, however many serving threads hold and give back at once.
TEST(BoundTest, HeldAnswerBytesKeepToTheirBoundUnderConcurrentWriters) {
  ConnectionLimits limits;
  limits.max_held_answer_bytes = 1u << 20;
  ConnectionHub hub(limits, [](std::unique_ptr<Connection>) {});
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      Connection conn;
      for (int i = 0; i < 2000; ++i) {
        const std::size_t n = (64u << 10) + static_cast<std::size_t>((w * 7919 + i * 104729) % (192u << 10));
        if (!hub.HoldAnswer(conn, n)) continue;
        // Counted after the hold and given back before the release: never more than the hub holds.
        const std::size_t now = held.fetch_add(n) + n;
        for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        held.fetch_sub(n);
        hub.ReleaseAnswer(conn, n);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_LE(most.load(), limits.max_held_answer_bytes);
  // All given back: the whole bound is free again, and while one connection holds it no other holds
  // a byte more (whether the writers above met the bound depends on how the machine ran them).
  Connection conn, other;
  EXPECT_TRUE(hub.HoldAnswer(conn, limits.max_held_answer_bytes));
  EXPECT_FALSE(hub.HoldAnswer(other, 1));
  hub.ReleaseAnswer(conn, limits.max_held_answer_bytes);
  EXPECT_TRUE(hub.HoldAnswer(other, 1));
  hub.ReleaseAnswer(other, 1);
}

// The connections a hub hands to serving threads, taken by the test as a serving thread would.
struct HandedOver {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Connection>> conns;
  ConnectionHub::Dispatch Make() {
    return [this](std::unique_ptr<Connection> conn) {
      std::lock_guard lock(mu);
      conns.push_back(std::move(conn));
      changed.notify_all();
    };
  }
  // The next one handed over, or null when none comes within the time.
  std::unique_ptr<Connection> Take(std::chrono::milliseconds within) {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, within, [&] { return !conns.empty(); })) return nullptr;
    std::unique_ptr<Connection> conn = std::move(conns.front());
    conns.erase(conns.begin());
    return conn;
  }
};

// A loopback listener whose accepted connections a hub adopts, as the server's accept loop does.
struct HubListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  HubListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~HubListener() { ::close(fd); }
  HubListener(const HubListener&) = delete;
  HubListener& operator=(const HubListener&) = delete;
  // A client of 127.0.0.1 (its receive buffer as given, 0: the system's); the hub has its server side.
  int Dial(ConnectionHub& hub, int receive_buffer = 0) const {
    const int client = DialLoopback(port, receive_buffer);
    hub.Adopt(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    return client;
  }
};

// A connection that its serving thread parked after its answer and gives back parked, however it
// gives it back, leaves its address's count of served connections as it was: the hub unparks it as
// it stops counting it, so the address never looks served by it in between, nor less served later.
TEST(BoundTest, AConnectionGivenBackParkedLeavesItsAddressCountedAsBefore) {
  struct Way {
    const char* name;
    std::function<void(ConnectionHub&, std::unique_ptr<Connection>)> give_back;
  } ways[] = {
      {"kept alive", [](ConnectionHub& hub, std::unique_ptr<Connection> c) { hub.Return(std::move(c)); }},
      {"closed", [](ConnectionHub& hub, std::unique_ptr<Connection> c) { hub.Close(std::move(c)); }},
      {"closed after its answer", [](ConnectionHub& hub, std::unique_ptr<Connection> c) { hub.CloseAnswered(std::move(c)); }},
      {"drained", [](ConnectionHub& hub, std::unique_ptr<Connection> c) { hub.Linger(std::move(c)); }},
  };
  HubListener listener;
  ASSERT_GT(listener.port, 0);
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ConnectionLimits limits;
    limits.max_served_per_peer = 1;
    HandedOver handed;
    ConnectionHub hub(limits, handed.Make());
    std::vector<int> clients;
    // A client of 127.0.0.1 with a request sent; the hub has its server side.
    auto ask = [&] {
      const int fd = listener.Dial(hub);
      clients.push_back(fd);
      EXPECT_TRUE(SendAll(fd, Request("GET", "/health")));
      return fd;
    };
    ask();
    std::unique_ptr<Connection> first = handed.Take(10s);
    ASSERT_NE(first, nullptr);
    first->buffer.clear();  // its request served
    hub.Parked(*first, true);
    way.give_back(hub, std::move(first));
    // The address serves nothing now: its next request is served, and, while that one is, the one
    // after it is refused for the address's share.
    ask();
    std::unique_ptr<Connection> second = handed.Take(10s);
    EXPECT_NE(second, nullptr) << "refused for a connection given back";
    const int third = ask();
    EXPECT_NE(ReadAnswer(third, 10s).find("429 Too Many Requests"), std::string::npos);
    EXPECT_EQ(handed.Take(0ms), nullptr) << "served past the address's share";
    if (second) hub.Close(std::move(second));
    hub.End();
    for (int fd : clients) ::close(fd);
  }
}

// A pipelined request refused for its address's share while the rest of the answer before it still
// waits for its client is refused after that rest: the client reads the whole answer, then the 429.
TEST(BoundTest, ARefusalFollowsTheRestOfTheAnswerBeforeIt) {
  HubListener listener;
  ASSERT_GT(listener.port, 0);
  ConnectionLimits limits;
  limits.max_served_per_peer = 1;
  limits.send_buffer_bytes = 4096;  // the socket takes the rest a few KiB at a time
  HandedOver handed;
  ConnectionHub hub(limits, handed.Make());
  // The pipeliner's first request is answered with more than the sockets hold; its second is whole.
  const int pipeliner = listener.Dial(hub, 4096);
  ASSERT_TRUE(SendAll(pipeliner, Request("GET", "/long") + Request("GET", "/next")));
  std::unique_ptr<Connection> served = handed.Take(10s);
  ASSERT_NE(served, nullptr);
  // The hub read both: the first is served, the second stays in the buffer.
  ASSERT_EQ(served->buffer, Request("GET", "/long") + Request("GET", "/next"));
  served->buffer.erase(0, Request("GET", "/long").size());
  const std::string body(256u << 10, 'l');
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(hub.HoldAnswer(*served, answer.size()));
  served->unsent = answer;  // none of it taken yet
  hub.Return(std::move(served));
  // Another connection of the address is served meanwhile: the second request is past the share.
  const int other = listener.Dial(hub);
  ASSERT_TRUE(SendAll(other, Request("GET", "/other")));
  std::unique_ptr<Connection> busy = handed.Take(10s);
  ASSERT_NE(busy, nullptr);
  // The pipeliner reads a little at a time, so what waits for it falls below the low mark in steps.
  std::string received;
  char buf[2048];
  while (received.size() < answer.size() + 100) {
    pollfd p{pipeliner, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(pipeliner, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(200us);
  }
  ASSERT_GE(received.size(), answer.size());
  EXPECT_TRUE(received.compare(0, answer.size(), answer) == 0) << "the answer before the refusal was cut";
  EXPECT_EQ(received.substr(answer.size(), 30).rfind("HTTP/1.1 429 Too Many Requests", 0), 0u)
      << received.substr(answer.size() > 64 ? answer.size() - 64 : 0, 200);
  hub.Close(std::move(busy));
  hub.End();
  ::close(pipeliner);
  ::close(other);
}

// Past the bound on all held answer bytes, the address holding the most gives up its answer waiting
// longest for its client (reset), and another address's long answer is held and taken whole; no
// serving thread waits for either client meanwhile.
TEST(BoundTest, PastTheHeldBytesBoundTheAddressHoldingMostGivesUp) {
  ServerOptions options;
  options.ready_threads = 2;
  options.max_threads = 2;
  options.max_held_answer_bytes = 24u << 20;
  options.max_held_answer_bytes_per_peer = 0;  // only the bound on all
  DeviceSite site;
  ServingServer s(site.Make(), options);
  // 127.0.0.2 holds most of a 16 MiB answer that its client never reads.
  const int hoarder = DialSmallBuffer(s.port, "127.0.0.2");
  ASSERT_GE(hoarder, 0);
  ASSERT_TRUE(SendAll(hoarder, Request("GET", "/huge")));
  EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 1; }));
  std::this_thread::sleep_for(300ms);  // its answer is written and held by then
  // Its answer is held without a thread: both are free for the terminal.
  EXPECT_NE(norva::testing::GetOnce(s.port, "/health", 10s).find("GET /health 0"), std::string::npos);
  // 127.0.0.3 asks for one as long and reads it slowly: the bound has no room for both.
  const int reader = DialSmallBuffer(s.port, "127.0.0.3");
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(SendAll(reader, Request("GET", "/huge")));
  std::size_t received = 0;
  char buf[65536];
  while (received < (16u << 20)) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(reader, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  EXPECT_GE(received, std::size_t{16u << 20});
  EXPECT_TRUE(WaitUntil([&] { return HungUpByServer(hoarder); })) << "the address holding the most gave up nothing";
  ::close(reader);
  ::close(hoarder);
}

}  // namespace norva::httpserver::server_test

namespace norva::httpserver::server_test {

// Clients that pipeline requests and read every answer at once are each served in full, beside one
// another: none waits long for any answer, whatever its window shows (it reads at once, so it shows
// the same all the while).
TEST(PipelineTest, HonestPipeliningClientsAreServedBesideOneAnother) {
  ServingServer s(Echo());
  constexpr int kClients = 20;
  constexpr int kInFlight = 100;
  constexpr int kRequests = 1000;
  std::atomic<int> starved{0};
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = norva::testing::DialLoopbackFrom(s.port, fmt::format("127.0.2.{}", c + 1));
      if (fd < 0) return;
      const std::string request = Request("GET", "/p");
      std::string batch;
      for (int i = 0; i < kInFlight; ++i) batch += request;
      if (!SendAll(fd, batch)) return;
      int sent = kInFlight;
      int answered = 0;
      std::string received;
      char buf[65536];
      while (answered < kRequests) {
        pollfd p{fd, POLLIN, 0};
        // An answer that takes this long is starved: the server serves tens of thousands a second.
        if (::poll(&p, 1, 10000) <= 0) {
          ++starved;
          break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
        std::string more;
        for (std::size_t at; (at = received.find("GET /p 0")) != std::string::npos;) {
          received.erase(0, at + 8);
          ++answered;
          if (sent < kRequests) {
            more += request;
            ++sent;
          }
        }
        if (!more.empty() && !SendAll(fd, more)) break;
      }
      if (answered == kRequests) ++complete;
      ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(starved.load(), 0);
  EXPECT_EQ(complete.load(), kClients);
}

// A request pipelined behind an answer the socket could not take at once is served as soon as
// that answer is out: the client reading it is all it waits for, not a later look of the server's.
// The stall time is long, so a server that looks again only a part of it later is seen to.
TEST(PipelineTest, ARequestBehindAHeldAnswerIsServedOnceTheAnswerIsOut) {
  ServerOptions options;
  options.answer_stall_timeout = 120s;  // a look an eighth of it later would take 15 s
  DeviceSite site;
  ServingServer s(site.Make(), options);
  const int fd = DialSmallBuffer(s.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Request("GET", "/huge") + Request("GET", "/after")));
  EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 1; }));
  // The client reads nothing for a while: the answer waits in the hub.
  std::this_thread::sleep_for(300ms);
  std::string tail;
  std::size_t received = 0;
  char buf[65536];
  bool after = false;
  // The first answer, then the second: each read waits at most 5 s for more.
  while (!after) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
    tail.append(buf, static_cast<std::size_t>(n));
    after = tail.find("GET /after 0") != std::string::npos;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  EXPECT_TRUE(after) << "after " << received << " bytes";
  EXPECT_GT(received, std::size_t{16u << 20});
  ::close(fd);
}

// A stop answers the requests being answered and resets the connections whose answers wait for
// their clients, within its bound: the drain ends without running out of time, and a handler
// answering meanwhile is answered.
TEST(PipelineTest, AStopResetsAnswersWaitingForTheirClientsWithinItsBound) {
  ServerOptions options;
  options.answer_stall_timeout = 120s;
  std::atomic<bool> in_handler{false};
  std::atomic<bool> release{false};
  auto server = std::make_unique<ServingServer>(
      [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/slow") {
          in_handler = true;
          while (!release.load()) std::this_thread::sleep_for(5ms);
        }
        res.set_content(std::string(req.path == "/huge" ? 16u << 20 : 10, 'h'), "text/plain");
      },
      options);
  std::vector<int> fds;
  // Non-readers of long answers, and a slow reader.
  for (int i = 0; i < 4; ++i) {
    fds.push_back(DialSmallBuffer(server->port, "127.0.0.2"));
    ASSERT_TRUE(SendAll(fds.back(), Request("GET", "/huge")));
  }
  const int slow = DialLoopback(server->port);
  ASSERT_TRUE(SendAll(slow, Request("GET", "/slow")));
  ASSERT_TRUE(WaitUntil([&] { return in_handler.load(); }));
  std::this_thread::sleep_for(200ms);  // the long answers are held by then
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    release = true;
  });
  const Status stopped = server->server.Shutdown(5s);
  releaser.join();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
  // The request being answered was answered.
  EXPECT_NE(ReadAnswer(slow, 5s).find("hhhhhhhhhh"), std::string::npos);
  for (int fd : fds) EXPECT_TRUE(WaitUntil([fd] { return HungUpByServer(fd); }));
  server.reset();
  for (int fd : fds) ::close(fd);
  ::close(slow);
}

// An address whose clients leave more answer bytes untaken than its share is served no further
// until they take enough: its next requests wait in the hub without a thread, another address is
// served meanwhile, and once its clients read, its waiting requests are served.
TEST(BoundTest, AnAddressPastItsShareOfHeldAnswersWaitsWithoutAThread) {
  ServerOptions options;
  options.ready_threads = 2;
  options.max_threads = 2;
  options.max_held_answer_bytes_per_peer = 20u << 20;  // one /huge answer and a bit
  DeviceSite site;
  ServingServer s(site.Make(), options);
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    fds.push_back(DialSmallBuffer(s.port, "127.0.0.2"));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(SendAll(fds.back(), Request("GET", "/huge")));
  }
  // Two answers pass the share; the requests a thread took before it saw them held wait no more,
  // the others (two at least) wait.
  EXPECT_TRUE(site.WaitFor([&] { return site.big_ports.size() >= 2; }));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(site.mu);
    EXPECT_LE(site.big_ports.size(), 2u + options.max_threads);
  }
  // Neither thread waits for those clients: the terminal is served on both, again and again.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(norva::testing::GetOnce(s.port, "/health", 10s).find("GET /health 0"), std::string::npos);
  }
  // Once the clients read, every request is answered.
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int fd : fds) {
    readers.emplace_back([fd, &whole] {
      std::size_t received = 0;
      char buf[65536];
      while (received < (16u << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        received += static_cast<std::size_t>(n);
      }
      ++whole;
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(whole.load(), 6);
  for (int fd : fds) ::close(fd);
}

// An answer whose request asked to close the connection is all written when the connection closes,
// though its client has not read it yet: the kernel delivers it, the client is not reset.
TEST(ConnectionTest, AnAnswerWhoseRequestAskedToCloseReachesAClientThatReadsItLater) {
  ServingServer s([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20000, 'c') + "#end", "text/plain");
  });
  const int fd = DialSmallBuffer(s.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /x HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // the server has written and closed by then
  std::string answer;
  EXPECT_TRUE(ReadUntilClosed(fd, 10s, &answer));
  EXPECT_TRUE(answer.ends_with("#end")) << answer.size() << " bytes";
  ::close(fd);
}

// An address that opened and closed many connections, holding one now, is not the address holding
// the most at the connection bound: its kept-alive connection stays.
TEST(BoundTest, ClosedConnectionsAreNotCountedAtTheConnectionBound) {
  ServerOptions options;
  options.max_connections = 16;
  options.max_unfinished_per_peer = 0;
  options.read_header_timeout = 60s;
  ServingServer s(Echo(), options);
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(norva::testing::GetOnce(s.port, "/health", 5s).find("GET /health 0"), std::string::npos);
  }
  const int kept = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(kept, Request("GET", "/first")));
  EXPECT_NE(ReadAnswer(kept, 5s).find("GET /first 0"), std::string::npos);
  std::this_thread::sleep_for(200ms);  // handed back to the hub as idle
  std::vector<int> others;
  for (int i = 0; i < 30; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: node\r\n"));
    others.push_back(fd);
  }
  // The last of them was taken in by then.
  EXPECT_TRUE(WaitUntil([&] { return ClosedByServer(others.front()); }));
  ASSERT_TRUE(SendAll(kept, Request("GET", "/again")));
  EXPECT_NE(ReadAnswer(kept, 5s).find("GET /again 0"), std::string::npos);
  ::close(kept);
  for (int fd : others) ::close(fd);
}

// Queued tasks are taken lane by lane: a task of every lane that has one before a second of any.
TEST(WorkerPoolTest, QueuedTasksAreTakenLaneByLane) {
  WorkerPool pool(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> order;
  pool.Enqueue("block", [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  auto task = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  for (int i = 0; i < 4; ++i) pool.Enqueue("flood", task("flood"));
  pool.Enqueue("terminal", task("terminal"));
  pool.Enqueue("other", task("other"));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  pool.Shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"flood", "terminal", "other", "flood", "flood", "flood"}));
}

}  // namespace norva::httpserver::server_test

namespace norva::httpserver::server_test {

// At the connection bound, a terminal's one kept-alive connection is never given up for another
// address's newcomer, even when every connection of the address holding the most is being served
// (none of them can give up): that newcomer is refused instead.
TEST(BoundTest, AnAddressHoldingOneKeepsItAtTheConnectionBound) {
  ServerOptions options;
  options.max_connections = 16;  // the fewest the server keeps
  options.max_threads = 32;
  options.reserved_threads = 0;
  DeviceSite site;
  ServingServer s(site.Make(), options);
  const int terminal = DialLoopback(s.port);
  ASSERT_TRUE(SendAll(terminal, Request("GET", "/first")));
  EXPECT_NE(ReadAnswer(terminal, 5s).find("GET /first 0"), std::string::npos);
  std::this_thread::sleep_for(200ms);  // handed back to the hub as idle
  // Fifteen of another address, each held by its handler.
  std::vector<int> held;
  for (int i = 0; i < 15; ++i) {
    held.push_back(norva::testing::DialLoopbackFrom(s.port, "127.0.0.2"));
    ASSERT_TRUE(SendAll(held.back(), Request("GET", "/hold")));
  }
  EXPECT_TRUE(site.WaitFor([&] { return site.holding >= 15; }));
  // More of that address meet the bound: each is refused, the terminal's idle one stays.
  for (int i = 0; i < 4; ++i) {
    const int fd = norva::testing::DialLoopbackFrom(s.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ReadUntilClosed(fd, 5s)) << "newcomer " << i;
    ::close(fd);
  }
  EXPECT_FALSE(ClosedByServer(terminal));
  ASSERT_TRUE(SendAll(terminal, Request("GET", "/again")));
  EXPECT_NE(ReadAnswer(terminal, 5s).find("GET /again 0"), std::string::npos);
  site.Release();
  for (int fd : held) ::close(fd);
  ::close(terminal);
}

}  // namespace norva::httpserver::server_test

namespace norva::httpserver::server_test {

// A client that pauses longer than a request may take, but less than the stall time, keeps its
// answer: what counts is the stall time, from the last byte its socket took.
TEST(SlowReaderTest, APauseLongerThanARequestsTimeIsNotAStall) {
  ServerOptions options;
  options.read_header_timeout = 1s;
  options.answer_stall_timeout = 4s;
  ServingServer s([](const httplib::Request&, httplib::Response& res) {
    std::string body(1u << 20, 'a');
    body.replace(body.size() - 5, 5, "#end\n");
    res.set_content(std::move(body), "text/plain");
  }, options);
  const int fd = DialSmallBuffer(s.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Request("GET", "/answer")));
  std::string tail;
  bool whole = false;
  char buf[65536];
  while (!whole) {
    std::size_t burst = 0;
    bool gone = false;
    while (burst < (256u << 10) && !whole) {
      pollfd p{fd, POLLIN, 0};
      const ssize_t n = ::poll(&p, 1, 10000) > 0 ? ::recv(fd, buf, sizeof(buf), 0) : -1;
      if (n <= 0) {
        gone = true;
        break;
      }
      burst += static_cast<std::size_t>(n);
      tail.append(buf, static_cast<std::size_t>(n));
      whole = tail.find("#end\n") != std::string::npos;
      if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    }
    if (gone) break;
    if (!whole) std::this_thread::sleep_for(2s);  // twice the request's time, half the stall time
  }
  EXPECT_TRUE(whole);
  ::close(fd);
}

// A streamed answer keeps its thread and waits for its client itself: a client that reads nothing of
// it makes its writes fail once its socket has taken nothing for the stall time, however much room
// the bound on held answer bytes has.
TEST(StreamTest, AStreamWhoseClientReadsNothingEndsAfterTheStallTime) {
  ServerOptions options;
  options.answer_stall_timeout = 1s;
  options.max_held_answer_bytes = 512u << 20;
  options.max_held_answer_bytes_per_peer = 512u << 20;
  std::atomic<int> ended{0};
  ServingServer s(
      [&](const httplib::Request& req, httplib::Response& res) {
        (void)StartStream(req, res, "text/event-stream", [&](const Context& ctx, StreamWriter& out) {
          const std::string chunk(64u << 10, 's');
          while (!ctx.Done() && out.Write(chunk)) std::this_thread::sleep_for(10ms);
          ++ended;
        });
      },
      options);
  const int fd = DialSmallBuffer(s.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Request("GET", "/stream")));
  EXPECT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  ::close(fd);
}

}  // namespace norva::httpserver::server_test

namespace norva::httpserver::server_test {

// A client that pipelines many requests for long answers and reads nothing is served only as far as
// the server's own buffers go: its socket's and the high mark past it, not every request it sent;
// once it reads, the rest are served, in order.
TEST(PipelineTest, ANonReaderIsServedOnlyAsFarAsTheServersBuffersGo) {
  std::atomic<int> served{0};
  ServingServer s([&](const httplib::Request& req, httplib::Response& res) {
    ++served;
    res.set_content(std::string(64u << 10, 'x') + req.path + "#", "text/plain");
  });
  const int fd = DialSmallBuffer(s.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  constexpr int kRequests = 40;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += Request("GET", fmt::format("/{}", i));
  ASSERT_TRUE(SendAll(fd, requests));  // all of them fit in one read of the server's
  // Until the server stops serving: the count stands still for half a second.
  int last = -1;
  for (int i = 0; i < 40 && served.load() != last; ++i) {
    last = served.load();
    std::this_thread::sleep_for(500ms);
  }
  const std::size_t answer = (64u << 10) + 200;
  const std::size_t room = ReceiveBufferOf(fd) + kServerBuffersPerConnection + answer;
  EXPECT_LE(static_cast<std::size_t>(served.load()) * answer, room + answer) << served.load() << " served";
  std::string received;
  std::string order;
  char buf[65536];
  const std::string last_one = fmt::format("/{} ", kRequests - 1);
  while (!order.ends_with(last_one)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = received.find('#')) != std::string::npos;) {
      const std::size_t slash = received.rfind('/', at);
      order += received.substr(slash, at - slash) + " ";
      received.erase(0, at + 1);
    }
  }
  std::string want;
  for (int i = 0; i < kRequests; ++i) want += fmt::format("/{} ", i);
  EXPECT_EQ(order, want);
  ::close(fd);
}

}  // namespace norva::httpserver::server_test
