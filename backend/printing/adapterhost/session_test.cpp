/*
 * Runs the handshake, the requests, the heartbeat and the client slot against a scripted fake
 * adapter over a connection pair, and checks the codes, statuses and timings a caller sees. Linked
 * does the usual set-up: it starts the fake adapter on one end and runs Host::Accept on the other,
 * so a test begins with an online session or with the handshake's error. The script says which
 * messages the fake answers wrongly, late or not at all. RecordingConn stands in where a test must
 * see deadlines or writes and not just results. Where Run or a blocked call needs company, a
 * second thread is used and joined before its result is read.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/printing/adapterhost/frame.h"
#include "backend/printing/adapterhost/session.h"
#include "backend/printing/adapterhost/testing/fake_adapter_fixture.h"
#include "common/adapterlink/envelope.h"
#include "testing/joined_thread.h"
#include "testing/log_capture.h"

namespace norva::adapterhost::session_test {

using namespace std::chrono_literals;
using testing::FakeAdapter;
using testing::FakeAdapterScript;
using testing::Misbehaviour;

// A connection that notes every deadline set on it, around a real one.
class RecordingConn final : public linkio::Conn {
 public:
  explicit RecordingConn(std::unique_ptr<linkio::Conn> inner) : inner_(std::move(inner)) {}
  Status ReadFull(char* buf, std::size_t n) override { return inner_->ReadFull(buf, n); }
  Status Write(std::string_view bytes) override {
    // Counted before the write is passed on, so a count of zero means that no write was even
    // attempted.
    ++writes;
    return inner_->Write(bytes);
  }
  // Only real deadlines are noted; the call that clears one is passed on unrecorded. The exchange
  // sets its deadline through SetDeadline, which the timeout test expects to arrive here.
  void SetReadDeadline(linkio::Deadline d) override {
    if (d) read_deadlines.push_back(*d);
    inner_->SetReadDeadline(d);
  }
  void SetWriteDeadline(linkio::Deadline d) override { inner_->SetWriteDeadline(d); }
  void Close() override { inner_->Close(); }

  // Plain members without a lock, so a recording connection should be used by one thread at a
  // time.
  std::vector<linkio::Clock::time_point> read_deadlines;
  int writes = 0;

 private:
  std::unique_ptr<linkio::Conn> inner_;
};

// The pong time-out is the product's default: an answered ping is answered well within it also on a
// loaded machine, so only a ping the adapter's script leaves unanswered misses on time.
Config FastConfig() {
  // The miss limit, the shutdown time-out, the id generator and the logger stay unset; Host fills
  // them through withDefaults.
  Config cfg;
  cfg.CoreVersion = "core-test";
  cfg.HelloTimeout = 10s;
  cfg.HeartbeatInterval = 5s;
  cfg.PongTimeout = 3s;
  return cfg;
}

// A back-end session over a socket pair with the fake adapter on the other end.
struct Linked {
  std::shared_ptr<linkio::Conn> backend;
  std::unique_ptr<FakeAdapter> adapter;
  // A Result needs a value or an error from the start; the constructor replaces this one with the
  // outcome of Accept.
  Result<std::shared_ptr<Session>> session = Fail(Error::New("not accepted"));

  // The fake adapter must exist before Accept is called, because Accept blocks this thread until
  // the hello arrives. The Host is a temporary: the session keeps its own copy of the
  // configuration and shares the connection.
  explicit Linked(FakeAdapterScript script = {}, Config cfg = FastConfig(), std::string kind = kWindowsPrintersKind) {
    auto pair = linkio::ConnPair();
    backend = std::shared_ptr<linkio::Conn>(std::move(pair->first));
    adapter = std::make_unique<FakeAdapter>(std::move(pair->second), std::move(script));
    session = Host(kind, std::move(cfg)).Accept(Context::Background(), backend);
  }
};

// ---- frames

TEST(AdapterFrames, TheBodyLimitHoldsBothWaysAndABrokenHeaderIsAnError) {
  // Walks through one connection in stages: a frame of exactly the limit, one byte more going out,
  // one byte more coming in, and a header cut short. The stages share the stream, so their order
  // matters.
  auto pair = linkio::ConnPair();
  auto& [a, b] = *pair;
  // An envelope of exactly the limit: {"v":1,"id":"x","type":"t","payload":"<pad>"}.
  const std::string skeleton = adapterlink::EncodeEnvelope(1, "x", "t", "\"\"");
  // The skeleton already counts the two quotes of the payload, so the pad fills the envelope to
  // exactly 4194304 bytes. The body read back is the pad plus those two quotes.
  const std::string pad(adapterlink::kMaxFrameBytes - skeleton.size(), 'a');
  // Read on a second thread, because a frame this large may not fit into the connection's buffers,
  // and the write would then wait for a reader.
  testkit::JoinedThread reader(
      [&] {
        auto m = readMessage(*b);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->Body.size(), pad.size() + 2);
      },
      [&] { b->Close(); });
  ASSERT_TRUE(writeMessage(*a, 1, "x", "t", "\"" + pad + "\"").has_value());
  reader.join();

  // One byte more is refused before anything is written.
  Status over = writeMessage(*a, 1, "x", "t", "\"" + pad + "a\"");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "adapterhost: outgoing envelope too large: 4194305 bytes");

  // An incoming header of one byte more is refused without reading the body.
  const std::uint32_t n = adapterlink::kMaxFrameBytes + 1;
  // The header is written by hand, as writeMessage would refuse this size. The length goes out
  // with its high byte first: 4194305 is 0x00400001, sent as 00 40 00 01.
  ASSERT_TRUE(b->Write(std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                   static_cast<char>(n)})
                  .has_value());
  auto refused = readMessage(*a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "adapterhost: incoming frame too large: 4194305 bytes");

  // The stream ends inside the next header.
  ASSERT_TRUE(b->Write(std::string("\0\0", 2)).has_value());
  // Two of the four header bytes, then the end of the stream. No body followed the refused header
  // above, so these two bytes are the next thing read.
  b->Close();
  auto cut = readMessage(*a);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), linkio::kErrUnexpectedEOF)) << cut.error().message();
}

// ---- handshake

TEST(AdapterHandshake, HelloChecks) {
  // The rows show that kind and tokens are trimmed while case still counts. "secret1" fails on its
  // length, whereas "secreT" has the right length and fails in the byte comparison.
  struct Case {
    std::string name;
    std::string hello_kind;
    std::int64_t version;
    std::string hello_token;
    std::string expected_token;
    std::string error;  // empty: accepted
  } cases[] = {
      {"kind with spaces", "  windows-printers ", 1, "", "", ""},
      {"kind in capitals", "Windows-Printers", 1, "", "",
       "adapterhost: adapter kind mismatch: expected windows-printers, got Windows-Printers"},
      {"version 2", "windows-printers", 2, "", "", "adapterhost: unsupported protocol version 2"},
      {"blank expected token, any hello token", "windows-printers", 1, "whatever", "", ""},
      {"blank expected token, no hello token", "windows-printers", 1, "", "  ", ""},
      {"token set, none sent", "windows-printers", 1, "", "secret", "adapterhost: adapter token mismatch"},
      {"token set, another sent", "windows-printers", 1, "secreT", "secret", "adapterhost: adapter token mismatch"},
      {"token set, longer sent", "windows-printers", 1, "secret1", "secret", "adapterhost: adapter token mismatch"},
      {"token set, same with spaces", "windows-printers", 1, " secret ", "secret  ", ""},
  };
  for (const Case& c : cases) {
    FakeAdapterScript script;
    script.Kind = c.hello_kind;
    script.HelloVersion = c.version;
    script.Token = c.hello_token;
    Config cfg = FastConfig();
    cfg.ExpectedHelloToken = c.expected_token;
    // A new connection for each row, since a handshake uses up the one hello the fake sends.
    Linked l(script, cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(l.session.has_value()) << c.name << ": " << l.session.error().message();
      EXPECT_EQ((*l.session)->SessionStatus(), "online") << c.name;
    } else {
      ASSERT_FALSE(l.session.has_value()) << c.name;
      // The whole message is compared, so a change of wording in Host::Accept has to be made here
      // as well.
      EXPECT_EQ(l.session.error().message(), c.error) << c.name;
    }
  }
}

// The zero interval has to pass through withDefaults before it is announced: 5 s, written as 5000
// ms.
TEST(AdapterHandshake, TheAcknowledgementEchoesTheHelloWithTheInterval) {
  Config cfg = FastConfig();
  cfg.HeartbeatInterval = Duration::zero();  // the default
  Linked l({}, cfg);
  ASSERT_TRUE(l.session.has_value()) << l.session.error().message();
  // Accept returns once the acknowledgement is written, which may be before the fake has read it,
  // hence the wait.
  auto ack = l.adapter->WaitForAck();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Type, "adapter.hello.ack");
  // The acknowledgement takes over the id of the hello it answers.
  EXPECT_EQ(ack->ID, "hello-1");
  // Compared as raw text, which pins the names and the order of the fields too.
  EXPECT_EQ(ack->Body, R"({"core_version":"core-test","heartbeat_interval_ms":5000})");
}

// No fake adapter here: the test holds the far end itself and writes its frame before Accept is
// called. A frame this small waits in the connection, so one thread is enough.
TEST(AdapterHandshake, AFirstFrameOtherThanTheHelloOrNoneInTime) {
  auto pair = linkio::ConnPair();
  auto& [a, b] = *pair;
  std::shared_ptr<linkio::Conn> backend(std::move(a));
  ASSERT_TRUE(testing::WriteFrame(*b, 1, "p", "health.pong", "").has_value());
  Config cfg = FastConfig();
  auto wrong = Host(kWindowsPrintersKind, cfg).Accept(Context::Background(), backend);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "adapterhost: expected adapter.hello, got health.pong");

  cfg.HelloTimeout = 100ms;
  // The same connection serves again, because a failed Accept leaves it open. The wrong frame has
  // been consumed, so this call finds nothing to read and gives up after 100 ms.
  auto late = Host(kWindowsPrintersKind, cfg).Accept(Context::Background(), backend);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "adapterhost: read adapter.hello: i/o timeout");
}

// ---- requests

std::string CodeOf(const Error& err) { return AdapterErrorCode(err); }

// Separates failures of a request from failures of the stream. A reply with the right id leaves
// the session online even if it is an error; a wrong id, an unreadable frame or a lost peer ends
// the session.
TEST(AdapterRequests, RepliesAndTheirOutcomes) {
  struct Case {
    std::string name;
    FakeAdapterScript script;
    std::string code;  // empty: success
    bool session_ends;
  };
  FakeAdapterScript with_code;
  with_code.ErrorFor["print.send"] = "printer_offline";
  FakeAdapterScript without_code;
  // An error reply whose code is empty, which the caller sees as "unknown".
  without_code.ErrorFor["print.send"] = "";
  FakeAdapterScript wrong_id;
  wrong_id.Misbehave["print.send"] = Misbehaviour::kWrongID;
  FakeAdapterScript oversized;
  oversized.Misbehave["print.send"] = Misbehaviour::kOversized;
  FakeAdapterScript gone;
  gone.Misbehave["print.send"] = Misbehaviour::kExit;
  FakeAdapterScript failed;
  // A proper print result that reports a failure: the call succeeds, and the failure is read from
  // Status and ErrorCode.
  failed.Print = {"failed", "queue_paused", ""};
  Case cases[] = {
      {"sent", {}, "", false},
      {"a failed result is an answer", failed, "", false},
      {"error with a code", with_code, "printer_offline", false},
      {"error without a code", without_code, "unknown", false},
      {"another id", wrong_id, "unknown", true},
      {"an oversized frame", oversized, "agent_lost", true},
      {"the adapter went away", gone, "agent_lost", true},
  };
  for (Case& c : cases) {
    // Each row needs its own session, as some of them end it.
    Linked l(c.script);
    ASSERT_TRUE(l.session.has_value()) << c.name;
    auto reply = (*l.session)->SendPrint(Context::Background(), PrintSendPayload{.Transport = "usb", .JobID = "j"}, 2s);
    if (c.code.empty()) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->Status, c.script.Print.Status) << c.name;
      EXPECT_EQ(reply->ErrorCode, c.script.Print.ErrorCode) << c.name;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(CodeOf(reply.error()), c.code) << c.name;
      // The code is also the whole message; details such as the mismatched ids do not reach the
      // caller.
      EXPECT_EQ(reply.error().message(), c.code) << c.name;
    }
    // A session that ended answers the next request "agent_offline" and writes nothing more.
    EXPECT_EQ((*l.session)->SessionStatus(), c.session_ends ? "offline" : "online") << c.name;
  }
}

// A reply that arrives after its caller gave up must not be taken for the answer to the next
// request. Closing the session at the timeout is what rules that out.
TEST(AdapterRequests, ALateReplyNeverReachesTheNextRequest) {
  FakeAdapterScript script;
  script.Misbehave["discover.request"] = Misbehaviour::kHeld;
  Linked l(script);
  ASSERT_TRUE(l.session.has_value());
  // The fake holds the reply until it is released below, so the 50 ms are sure to run out.
  auto first = (*l.session)->Discover(Context::Background(), {}, 50ms);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(CodeOf(first.error()), "agent_lost");
  EXPECT_EQ((*l.session)->SessionStatus(), "offline");
  // The reply comes only now that the caller gave up on it.
  l.adapter->ReleaseHeld();
  // The next request is not sent on the stream that still holds the late reply.
  auto second = (*l.session)->SendPrint(Context::Background(), {}, 1s);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(CodeOf(second.error()), "agent_offline");
  // The fake is given 300 ms in which a print.send could still show up, and none may.
  EXPECT_FALSE(l.adapter->WaitForRequest("print.send", 1, 300ms));
}

// The request has 30 s to run, and the fake never answers it; the cancel from the second thread
// has to end it.
TEST(AdapterRequests, CancellingTheCallerEndsABlockedRead) {
  FakeAdapterScript script;
  script.Misbehave["queue.ensure"] = Misbehaviour::kStall;
  Linked l(script);
  ASSERT_TRUE(l.session.has_value());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the fake has the request puts the cancel after the write, so that it meets a
    // caller waiting for the reply.
    l.adapter->WaitForRequest("queue.ensure");
    cancel();
  });
  const auto started = linkio::Clock::now();
  auto reply = (*l.session)->EnsureQueue(ctx, {.BindingRef = "usb:1"}, 30s);
  canceller.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(CodeOf(reply.error()), "agent_lost");
  // Far below the 30 s timeout, so the cancel must have ended the call, with room left for a
  // loaded machine.
  EXPECT_LT(linkio::Clock::now() - started, 10s);
}

TEST(AdapterRequests, ATimeoutOfZeroIsFiveSecondsAndAnEarlierCallerDeadlineWins) {
  auto pair = linkio::ConnPair();
  auto recording = std::make_shared<RecordingConn>(std::move(pair->first));
  auto adapter = std::make_unique<FakeAdapter>(std::move(pair->second), FakeAdapterScript{});
  auto session = Host(kWindowsPrintersKind, FastConfig()).Accept(Context::Background(), recording);
  ASSERT_TRUE(session.has_value());
  // The handshake has set a read deadline too; clearing the list makes the first entry the one of
  // the exchange.
  recording->read_deadlines.clear();
  // Taken ahead of the call, so the measured distance is 5 s plus the time spent getting there.
  // The upper limit of 6 s allows one second for that.
  auto before = linkio::Clock::now();
  ASSERT_TRUE((*session)->SendPrint(Context::Background(), {}, 0ms).has_value());
  ASSERT_FALSE(recording->read_deadlines.empty());
  auto d = recording->read_deadlines.front() - before;
  EXPECT_GE(d, 5s);
  EXPECT_LT(d, 6s);

  recording->read_deadlines.clear();
  auto [ctx, cancel] = Context::Background().WithTimeout(1s);
  // Taken after the context was made, so the context's deadline lies at most 1 s ahead of it. The
  // exchange must choose that one over its own 5 s.
  before = linkio::Clock::now();
  ASSERT_TRUE((*session)->SendPrint(ctx, {}, 0ms).has_value());
  cancel();
  d = recording->read_deadlines.front() - before;
  EXPECT_LE(d, 1s);
}

// Covers both ways of having no usable session: an empty slot, and a slot whose session has not
// finished its handshake.
TEST(AdapterClientRef, WithoutASessionNothingIsWritten) {
  ClientRef ref;
  auto print = ref.SendPrint(Context::Background(), {}, 1s);
  auto discover = ref.Discover(Context::Background(), {}, 1s);
  auto ensure = ref.EnsureQueue(Context::Background(), {}, 1s);
  auto update = ref.UpdateQueue(Context::Background(), {}, 1s);
  ASSERT_FALSE(print);
  ASSERT_FALSE(discover);
  ASSERT_FALSE(ensure);
  ASSERT_FALSE(update);
  for (const Error& e : {print.error(), discover.error(), ensure.error(), update.error()}) {
    EXPECT_EQ(CodeOf(e), "agent_offline");
  }
  const RuntimeStatus st = ref.AdapterStatus("windows-printers");
  EXPECT_EQ(st.Kind, "windows-printers");
  EXPECT_EQ(st.Status, "offline");
  EXPECT_TRUE(st.AdapterVersion.empty());

  // A session that is not online writes nothing either.
  auto pair = linkio::ConnPair();
  auto recording = std::make_shared<RecordingConn>(std::move(pair->first));
  // Built directly and never given to Host::Accept, so it stays "connecting". withDefaults does
  // what Host would otherwise have done to the configuration.
  auto connecting = std::make_shared<Session>(recording, withDefaults(FastConfig()));
  ref.SetSession(connecting);
  auto refused = ref.SendPrint(Context::Background(), {}, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), "agent_offline");
  // Without an attempted write, the refusal must come from the status check and not from a failed
  // send.
  EXPECT_EQ(recording->writes, 0);
}

TEST(AdapterClientRef, StatusOfAnOnlineSession) {
  Linked l;
  ASSERT_TRUE(l.session.has_value());
  ClientRef ref;
  ref.SetSession(*l.session);
  // LastExchangeAt stays empty until a request has been answered, so one is made first.
  ASSERT_TRUE(ref.SendPrint(Context::Background(), {}, 1s).has_value());
  // A blank kind asks the session to fill in the one from the adapter's hello.
  const RuntimeStatus st = ref.AdapterStatus("");
  EXPECT_EQ(st.Kind, "windows-printers");
  EXPECT_EQ(st.Status, "online");
  EXPECT_EQ(st.AdapterVersion, "0.4.0-windows-queue");
  EXPECT_EQ(st.InstanceID, "fake-adapter-1");
  EXPECT_EQ(st.Capabilities.size(), 5u);
  // No heartbeat runs in this test; the stamp was set by the handshake.
  EXPECT_TRUE(st.LastHeartbeatAt.ends_with("Z")) << st.LastHeartbeatAt;
  EXPECT_TRUE(st.LastExchangeAt.ends_with("Z")) << st.LastExchangeAt;
}

// ---- heartbeat

Config HeartbeatConfig() {
  Config cfg = FastConfig();
  // Only the interval shrinks, so several pings fit into a short test while an answered ping still
  // has the full 3 s.
  cfg.HeartbeatInterval = 30ms;
  return cfg;
}

// The adapter's answers to the pings in turn: none in time, one of another id, the pong, then three of
// another id. The first two miss, the pong starts the count again, and the three after it give up.
// The order is the script's, not the clock's: only the first ping waits out the pong time-out.
TEST(AdapterHeartbeat, TwoMissesThenAPongResetTheCountAndThreeGiveUp) {
  // Made before Linked, because Host takes the default logger when it is built.
  testkit::LogCapture logs;
  FakeAdapterScript script;
  script.InTurn["health.ping"] = {Misbehaviour::kStall,   Misbehaviour::kWrongID, Misbehaviour::kNone,
                                  Misbehaviour::kWrongID, Misbehaviour::kWrongID, Misbehaviour::kWrongID};
  Linked l(script, HeartbeatConfig());
  ASSERT_TRUE(l.session.has_value());
  Status run = Fail(Error::New("running"));
  // Run blocks until the adapter is given up, so it gets its own thread; run is read only after
  // the join.
  testkit::JoinedThread runner([&] { run = (*l.session)->Run(Context::Background()); }, [&] { l.adapter->Close(); });
  runner.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "adapterhost: adapter is offline");
  EXPECT_EQ((*l.session)->SessionStatus(), "offline");
  std::vector<std::int64_t> counts;
  for (const auto& r : logs.WithMessage("adapter heartbeat missed")) counts.push_back(r["missed_count"].get<std::int64_t>());
  // The count goes 1, 2, back to 0 at the pong, then 1, 2, 3, where the default limit of 3 ends
  // Run. The answered ping logs nothing, so six pings leave five warnings.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 1, 2, 3}));
  EXPECT_EQ(l.adapter->Received("health.ping").size(), 6u);
}

// Run can use the test's own thread here: the wrong pongs arrive without a wait, and the third
// miss ends it.
TEST(AdapterHeartbeat, APongOfAnotherIDIsMissed) {
  FakeAdapterScript wrong;
  wrong.Misbehave["health.ping"] = Misbehaviour::kWrongID;
  Linked l(wrong, HeartbeatConfig());
  ASSERT_TRUE(l.session.has_value());
  Status run = (*l.session)->Run(Context::Background());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "adapterhost: adapter is offline");
}

// Two ways for Run to end: with an error after a request broke the session, and without one when
// its context is cancelled.
TEST(AdapterHeartbeat, ABrokenRequestEndsTheHeartbeatAndTheContextEndsItQuietly) {
  FakeAdapterScript wrong;
  wrong.Misbehave["print.send"] = Misbehaviour::kWrongID;
  Linked l(wrong, FastConfig());
  ASSERT_TRUE(l.session.has_value());
  Status run = Ok();
  // Either side may come first. If the session breaks before Run starts waiting, its wait
  // condition already holds; otherwise closeBroken wakes it, well before the 5 s tick.
  std::thread runner([&] { run = (*l.session)->Run(Context::Background()); });
  (void)(*l.session)->SendPrint(Context::Background(), {}, 1s);
  runner.join();
  ASSERT_FALSE(run.has_value());
  // Only the beginning is compared, because the cause behind it contains a generated request id.
  EXPECT_TRUE(run.error().message().starts_with("adapterhost: session closed: ")) << run.error().message();

  Linked quiet;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread stopper([cancel = cancel] {
    // Much shorter than the 5 s interval, so the cancel arrives while Run waits for its first tick
    // and before any ping.
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_TRUE((*quiet.session)->Run(ctx).has_value());
  stopper.join();
  // Cancelling Run stops the heartbeat only; the session itself remains usable.
  EXPECT_EQ((*quiet.session)->SessionStatus(), "online");
}

TEST(AdapterRequests, ConcurrentCallersAndTheHeartbeatNeverInterleaveTheirFrames) {
  Config cfg = FastConfig();
  // A very short interval makes pings compete with the requests for the connection throughout the
  // test.
  cfg.HeartbeatInterval = 2ms;
  Linked l({}, cfg);
  ASSERT_TRUE(l.session.has_value());
  ClientRef ref;
  ref.SetSession(*l.session);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread beat([&, ctx = ctx] { (void)(*l.session)->Run(ctx); });
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The 2 s count from the moment a request gets the connection, so queueing behind seven
        // other callers does not use them up.
        auto r = ref.SendPrint(Context::Background(), PrintSendPayload{.JobID = fmt::format("{}-{}", t, i)}, 2s);
        if (r && r->Status == "sent") ok.fetch_add(1);
      }
    });
  }
  // The callers finish while the heartbeat is still running; the cancel comes afterwards so that
  // Run can be joined.
  for (auto& c : callers) c.join();
  cancel();
  beat.join();
  // All 200 requests must succeed. A reply handed to the wrong caller would show as an id
  // mismatch, close the session and make the remaining requests fail.
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(l.adapter->Received("print.send").size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ((*l.session)->SessionStatus(), "online");
}

// Runs the goodbye on an idle session without a heartbeat, so nothing else is using the
// connection.
TEST(AdapterShutdown, TheByeTakesTheSessionOffline) {
  Linked l;
  ASSERT_TRUE(l.session.has_value());
  ASSERT_TRUE((*l.session)->Shutdown(Context::Background()).has_value());
  EXPECT_EQ((*l.session)->SessionStatus(), "offline");
  // The adapter's side ends too, although the back-end has not closed the connection at this
  // point.
  EXPECT_TRUE(l.adapter->WaitEnded());
}

}  // namespace norva::adapterhost::session_test
