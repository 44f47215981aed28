/*
 * Runs the client and the TCP dial over real sockets, with the test playing the back-end. Most
 * cases join both ends through Link: a request goes to Dispatch directly or through a running
 * Serve, RecordingHandler notes what reached the service, and the reply is read back as a decoded
 * frame and compared exactly. The dial cases use a loopback listener and a fake resolver instead,
 * so no name server is needed. Where Hello or Serve blocks, one side runs in its own thread, and
 * the link must outlive that thread.
 */
#include "adapter/transport/client.h"

#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/protocol/bodies.h"
#include "adapter/transport/conn.h"
#include "common/platform/netresolve/testing/fake_resolver.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"

namespace norva::adapter::transport::client_test {

using namespace std::chrono_literals;

// Both ends of a connected socket pair: the adapter's end and the test's, playing the back-end.
struct Link {
  // Each end owns its descriptor and closes it when the Link is destroyed. Client keeps only a
  // reference to the adapter's end, so a Link is declared before the client and before any future
  // that serves on it.
  std::unique_ptr<SocketConn> adapter;
  std::unique_ptr<SocketConn> backend;
  // Both descriptors are non-blocking, like those ConnectFD makes: SocketConn does its waiting in
  // poll, where the deadline and a Close take effect, and not inside recv or send.
  Link() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    adapter = std::make_unique<SocketConn>(fds[0]);
    backend = std::make_unique<SocketConn>(fds[1]);
  }
  // The assertion leaves only this helper when it fails, not the test that called it; the test
  // then goes on and fails at its next Receive.
  void Send(std::string_view id, std::string_view type, std::string_view body) {
    ASSERT_TRUE(protocol::EncodeMessage(*backend, 1, id, type, body).has_value());
  }
  // Reads one frame within 5 s, so a missing reply fails the test instead of hanging it. The
  // deadline stays on the back-end's end afterwards and also bounds later sends, until the next
  // Receive moves it. A failed read yields an empty message, which lets the caller's comparisons
  // fail without touching an absent value.
  protocol::Message Receive() {
    (void)backend->SetDeadline(Context::Clock::now() + 5s);  // a socket deadline never fails
    auto m = protocol::DecodeMessage(*backend);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(protocol::Message{});
  }
};

// Answers with fixed outcomes and records each call as a short string holding the arguments a test
// compares. The list has no lock, so it is read only when no other thread can be inside a handler
// call.
class RecordingHandler final : public Handler {
 public:
  std::vector<std::string> calls;
  std::vector<protocol::DiscoveredDevice> Discover(const Context&, bool, bool, bool, const std::vector<std::int64_t>&,
                                                   const std::vector<std::string>&, std::int64_t) override {
    calls.push_back("discover");
    // No devices still gives a result frame, with an empty array: {"devices":[]}.
    return {};
  }
  Outcome EnsureQueue(const Context&, const std::string& b, const std::string&, const std::string&) override {
    calls.push_back("ensure " + b);
    return {"ready", ""};
  }
  Outcome DeleteQueue(const Context&, const std::string& b, const std::string&) override {
    calls.push_back("delete " + b);
    return {"deleted", ""};
  }
  Outcome UpdateQueue(const Context&, const std::string& b, const std::string&, const std::string&,
                      const std::string&) override {
    calls.push_back("update " + b);
    return {"updated", ""};
  }
  // A success unless a test replaces it before dispatching; the omitted WriteBegun takes its
  // default, false.
  PrintOutcome print_answer{"sent", "", ""};
  PrintOutcome SendPrint(const Context&, const std::string& msg_id, const std::string&, const std::string&,
                         std::int64_t, const std::string&, const std::string&, const std::string&, std::int64_t,
                         const std::string& job_id, bool copy_marked) override {
    // The mark adds a suffix, so message "r-1" with job "j" is recorded as "print r-1 j", and as
    // "print r-1 j marked" when the copy mark arrived.
    calls.push_back("print " + msg_id + " " + job_id + (copy_marked ? " marked" : ""));
    return print_answer;
  }
};

// The back-end's address names its host through the bounded lookup: the name is reached at the
// address it resolves to; a name server that never answers ends the dial at its time-out, as a lookup
// time-out, and the context's end ends it sooner.
TEST(DialTCP, TheBackendsHostNameIsLookedUpWithinTheDial) {
  // The printer fixture serves here as a plain TCP listener. Dial and write can both finish before
  // anything accepts, because the kernel completes the connection from the listen queue.
  receipt::escpos::testsupport::LoopbackPrinter backend;
  auto resolver = std::make_shared<netresolve::testsupport::FakeResolver>();
  netresolve::HostLookup lookup(resolver);
  resolver->Answer("core.lan", {"127.0.0.1"});
  const std::string port = std::to_string(backend.port());
  {
    // The connection lives only in this block: its destructor closes the descriptor, which gives
    // the listener an end of stream to read up to.
    auto c = DialTCP(Context::Background(), "core.lan:" + port, 2s, lookup);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE((*c)->Write("hello").has_value());
  }
  EXPECT_EQ(backend.AcceptAndReadAll(5s), "hello");

  // From here on the resolver answers nothing, so only the dial's own bounds can end the two dials
  // below. Each uses a new name, so the answer given for "core.lan" cannot serve them.
  resolver->Hang();
  auto silent = DialTCP(Context::Background(), "silent.lan:" + port, 200ms, lookup);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "lookup silent.lan: lookup timed out");
  // The dial may take an hour but the context ends after 200 ms; DialDeadline takes the earlier of
  // the two, so the lookup gets about 200 ms.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto ended = DialTCP(ctx, "other.lan:" + port, 1h, lookup);
  cancel();
  ASSERT_FALSE(ended.has_value());
  // The error is compared by kind, since DialTCP wraps it with the name that was looked up.
  EXPECT_TRUE(Is(ended.error(), netresolve::kErrLookupTimedOut)) << ended.error().message();
  // Both lookups are still running although both dials have returned: a dial leaves a hung lookup
  // behind and does not join it.
  EXPECT_EQ(resolver->running(), 2) << "a dial waited for the resolver";
  // The hung lookups are released and waited for while the resolver and the lookup still exist.
  resolver->Release();
  EXPECT_TRUE(resolver->WaitIdle(10s));
}

// An address with an empty host (":7070") is the back-end on 127.0.0.1 of this machine: reached
// without asking any name server, through the given lookup and the process's own.
TEST(DialTCP, AnEmptyHostIsTheLoopback) {
  receipt::escpos::testsupport::LoopbackPrinter backend;
  auto resolver = std::make_shared<netresolve::testsupport::FakeResolver>();
  netresolve::HostLookup lookup(resolver);
  const std::string address = ":" + std::to_string(backend.port());
  {
    auto c = DialTCP(Context::Background(), address, 5s, lookup);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE((*c)->Write("empty host").has_value());
  }
  EXPECT_EQ(backend.AcceptAndReadAll(5s), "empty host");
  EXPECT_EQ(resolver->calls(), 0) << "an empty host was looked up";
  {
    // Without a lookup argument the process-wide default is used. Its resolver cannot be counted
    // here, so this part shows only that the connection is made.
    auto c = DialTCP(Context::Background(), address, 5s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE((*c)->Write("default lookup").has_value());
  }
  EXPECT_EQ(backend.AcceptAndReadAll(5s), "default lookup");
}

// Runs one request per row on a fresh link and compares the reply exactly. The rows also fix the
// order of the checks: a "print.send" with a bad body answers "agent_offline" without a service,
// but "unsupported_format" with one, so the service is looked for before the body is decoded.
// Other requests with a bad body answer "unknown". Types match by exact case, and unknown body
// fields are ignored.
TEST(Dispatch, EveryRequestGetsOneReplyUnderItsID) {
  struct Case {
    std::string type;
    std::string body;  // "" : no payload
    // False passes a null handler to the client; "health.ping" is answered all the same.
    bool with_service;
    std::string reply_type;
    std::string reply_body;  // exact
    std::string call;        // what reached the service, "" for nothing
  } cases[] = {
      {"health.ping", "", false, "health.pong", "", ""},
      {"health.ping", "", true, "health.pong", "", ""},
      {"no.such.type", "", true, "error", R"({"error_code":"unknown","in_reply_to":"r-1"})", ""},
      {"adapter.hello", R"({"kind":"windows-printers"})", true, "error", R"({"error_code":"unknown","in_reply_to":"r-1"})", ""},
      {"HEALTH.PING", "", true, "error", R"({"error_code":"unknown","in_reply_to":"r-1"})", ""},
      {"print.send", R"("a string")", true, "error", R"({"error_code":"unsupported_format","in_reply_to":"r-1"})", ""},
      {"print.send", "", true, "error", R"({"error_code":"unsupported_format","in_reply_to":"r-1"})", ""},
      {"queue.ensure", R"("a string")", true, "error", R"({"error_code":"unknown","in_reply_to":"r-1"})", ""},
      {"discover.request", "", true, "error", R"({"error_code":"unknown","in_reply_to":"r-1"})", ""},
      {"queue.delete", R"({"binding_ref":1})", true, "error", R"({"error_code":"unknown","in_reply_to":"r-1"})", ""},
      {"queue.ensure", R"({"binding_ref":"b"})", false, "error", R"({"error_code":"agent_offline","in_reply_to":"r-1"})", ""},
      {"print.send", R"("a string")", false, "error", R"({"error_code":"agent_offline","in_reply_to":"r-1"})", ""},
      {"discover.request", R"({"scan_usb":true})", true, "discover.result", R"({"devices":[]})", "discover"},
      {"queue.ensure", R"({"binding_ref":"b","other":true})", true, "queue.ensure.result", R"({"status":"ready"})", "ensure b"},
      {"queue.delete", R"({"binding_ref":"b"})", true, "queue.delete.result", R"({"status":"deleted"})", "delete b"},
      {"queue.update", R"({"binding_ref":"b"})", true, "queue.update.result", R"({"status":"updated"})", "update b"},
      {"print.send", R"({"transport":"usb","job_id":"j","payload_base64":"","timeout_ms":1})", true, "print.result",
       R"({"status":"sent"})", "print r-1 j"},
  };
  for (const auto& c : cases) {
    Link link;
    RecordingHandler handler;
    Client client(*link.adapter, c.with_service ? &handler : nullptr);
    // The request is handed over directly and never crosses the socket, so what the back-end's end
    // receives can only come from Dispatch.
    protocol::Message request{1, "r-1", c.type, c.body};
    bool done = false;
    // A refused request is still a successful Dispatch: the refusal travels in the "error" frame,
    // not in the returned status.
    ASSERT_TRUE(client.Dispatch(Context::Background(), request, done).has_value()) << c.type;
    EXPECT_FALSE(done);
    protocol::Message reply = link.Receive();
    EXPECT_EQ(reply.ID, "r-1") << c.type;
    EXPECT_EQ(reply.Version, 1);
    EXPECT_EQ(reply.Type, c.reply_type) << c.type << " " << c.body;
    EXPECT_EQ(reply.Body, c.reply_body) << c.type << " " << c.body;
    // For a refused request the expected call is empty, which proves that the service was not
    // reached.
    EXPECT_EQ(handler.calls.empty() ? "" : handler.calls[0], c.call) << c.type;
  }
}

// The back-end's copy mark reaches the service, and a failed write that began says so in the result;
// a success never carries the flag.
TEST(Dispatch, PrintSendCarriesTheCopyMarkAndTheBegunWrite) {
  // The last row pairs "sent" with WriteBegun true: the reply is still just {"status":"sent"},
  // because the flag is written only beside a failure. The second row, a failure with the flag,
  // gets "write_begun":true.
  struct Case {
    std::string body;
    PrintOutcome answer;
    std::string reply_body;
    std::string call;
  } cases[] = {
      {R"({"transport":"usb","job_id":"j","payload_base64":"","timeout_ms":1,"copy_marked":true})",
       {"sent", "", "", false}, R"({"status":"sent"})", "print r-1 j marked"},
      {R"({"transport":"usb","job_id":"j","payload_base64":"","timeout_ms":1})", {"failed", "io_error", "", true},
       R"({"error_code":"io_error","status":"failed","write_begun":true})", "print r-1 j"},
      {R"({"transport":"usb","job_id":"j","payload_base64":"","timeout_ms":1})", {"failed", "printer_offline", "", false},
       R"({"error_code":"printer_offline","status":"failed"})", "print r-1 j"},
      {R"({"transport":"usb","job_id":"j","payload_base64":"","timeout_ms":1})", {"sent", "", "", true},
       R"({"status":"sent"})", "print r-1 j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_body);
    Link link;
    RecordingHandler handler;
    handler.print_answer = c.answer;
    Client client(*link.adapter, &handler);
    bool done = false;
    ASSERT_TRUE(client.Dispatch(Context::Background(), protocol::Message{1, "r-1", "print.send", c.body}, done).has_value());
    EXPECT_EQ(link.Receive().Body, c.reply_body);
    // This stops the test before the first element of an empty list could be read.
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0], c.call);
  }
}

// The first row answers under another id and still succeeds; the second answers under the right id
// with the wrong type and fails. Both carry the same body, so the type alone decides.
TEST(Hello, AckIsTakenByTypeAloneAndTheDeadlineIsCleared) {
  struct Case {
    std::string reply_type;
    std::string reply_id;
    std::string error;  // empty: success
  } cases[] = {
      {"adapter.hello.ack", "other-id", ""},
      {"health.ping", "h-1", "transport: expected adapter.hello.ack, got health.ping"},
  };
  for (const auto& c : cases) {
    Link link;
    Client client(*link.adapter, nullptr);
    // Hello blocks until its answer comes, so the back-end's side needs its own thread.
    std::thread backend([&] {
      protocol::Message hello = link.Receive();
      EXPECT_EQ(hello.Type, "adapter.hello");
      EXPECT_EQ(hello.ID, "h-1");
      protocol::HelloPayload body;
      // A failed assertion leaves only this thread's function. No answer is then sent, and Hello
      // ends at its 10 s limit instead of waiting forever.
      ASSERT_TRUE(protocol::DecodeBody(hello.Body, body).has_value());
      EXPECT_EQ(body.Kind, "windows-printers");
      EXPECT_EQ(body.AdapterVersion, "0.4.0-windows-queue");
      EXPECT_EQ(body.Capabilities, (std::vector<std::string>{"usb_discovery", "raw_print"}));
      EXPECT_EQ(body.InstanceID, "inst");
      EXPECT_EQ(body.Token, "tok");
      link.Send(c.reply_id, c.reply_type, R"({"core_version":"9.1","heartbeat_interval_ms":5000,"new":1})");
    });
    auto ack = client.Hello(Context::Background(), "h-1", 10s, "windows-printers", "0.4.0-windows-queue",
                            {"usb_discovery", "raw_print"}, "inst", "tok");
    // The join comes before the assertions: one that returned early with the thread still joinable
    // would end the process through std::terminate.
    backend.join();
    if (c.error.empty()) {
      ASSERT_TRUE(ack.has_value()) << ack.error().message();
      EXPECT_EQ(ack->CoreVersion, "9.1");
      EXPECT_EQ(ack->HeartbeatIntervalMS, 5000);
    } else {
      ASSERT_FALSE(ack.has_value());
      EXPECT_EQ(ack.error().message(), c.error);
    }
    // After the hello an idle back-end may take as long as it likes: a read waits past the hello's limit.
    auto later = std::async(std::launch::async, [&] { return protocol::DecodeMessage(*link.adapter); });
    // The status is a timeout while the read is still blocked. Closing the adapter's end then
    // wakes it; without that, get would wait for a frame nobody sends.
    EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
    (void)link.adapter->Close();
    (void)later.get();
  }
}

// The hello fits in the socket's buffer although nobody reads it, so the time runs out while
// waiting for the answer, and the error names that step.
TEST(Hello, SilentBackendFailsAtTheTimeOut) {
  Link link;
  Client client(*link.adapter, nullptr);
  auto ack = client.Hello(Context::Background(), "h", 100ms, "k", "v", {}, "i", "");
  ASSERT_FALSE(ack.has_value());
  EXPECT_EQ(ack.error().message(), "transport: read adapter.hello.ack: i/o timeout");
}

TEST(Serve, ShutdownEndsTheSessionWithBye) {
  Link link;
  RecordingHandler handler;
  Client client(*link.adapter, &handler);
  // Serve runs beside the test. The future is declared last and therefore destroyed first, and its
  // destructor waits for Serve, so the link, handler and client outlive it.
  auto served = std::async(std::launch::async, [&] { return client.Serve(Context::Background()); });
  link.Send("p-1", "health.ping", "");
  EXPECT_EQ(link.Receive().Type, "health.pong");
  link.Send("s-1", "adapter.shutdown", "");
  protocol::Message bye = link.Receive();
  EXPECT_EQ(bye.Type, "adapter.bye");
  // The goodbye answers under the shutdown's own id, and only after it does Serve return without
  // an error.
  EXPECT_EQ(bye.ID, "s-1");
  EXPECT_TRUE(bye.Body.empty());
  EXPECT_TRUE(served.get().has_value());
}

TEST(Serve, CancellingTheContextClosesTheConnectionAndEndsWithoutError) {
  Link link;
  Client client(*link.adapter, nullptr);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The context is copied into the lambda by name because capturing a structured binding directly
  // is not allowed before C++20.
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return client.Serve(ctx); });
  // The pause gives Serve time to block in its read, so the cancellation has to wake a waiting
  // thread and not merely be seen on entry.
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  // The back-end sees its end of the link close.
  (void)link.backend->SetDeadline(Context::Clock::now() + 5s);
  // The link still holds the adapter's descriptor open, so this end of stream comes from the
  // shutdown in Close and not from a destructor.
  auto m = protocol::DecodeMessage(*link.backend);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), protocol::kErrEOF));
}

TEST(Serve, ABrokenConnectionIsAReadError) {
  Link link;
  Client client(*link.adapter, nullptr);
  (void)link.backend->Close();
  // The peer is already closed, so Serve can run on this thread: its first read gets zero bytes
  // before any of a frame. Unlike a cancelled context, this is reported as an error.
  auto s = client.Serve(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "transport: read message: EOF");
}

TEST(Serve, AnOversizedFrameEndsTheSession) {
  Link link;
  Client client(*link.adapter, nullptr);
  // The length prefix is big-endian: 0x40 x 65536 + 1 = 4194305, one byte more than 4 MiB.
  const char header[4] = {0x00, 0x40, 0x00, 0x01};
  // The view is given its length because the first byte is zero and would end a C string. No body
  // follows, so the frame must be refused on its header alone; waiting for the body would hang.
  ASSERT_TRUE(link.backend->Write(std::string_view(header, 4)).has_value());
  auto s = client.Serve(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "transport: read message: protocol: incoming frame too large: 4194305 bytes");
}

}  // namespace norva::adapter::transport::client_test
