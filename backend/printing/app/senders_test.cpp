// The print senders: what the adapter sender asks of the printer adapter and how it reads the answer,
// what reaches the raw sender, and how the raw sender's transport errors become print failures.

#include "backend/printing/app/senders.h"

#include <gtest/gtest.h>

#include <map>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "backend/printing/app/print_failure.h"
#include "common/platform/receipt/escpos/raw.h"

namespace norva::printing::app::senders_test {

using namespace std::chrono_literals;
using receipt::escpos::testsupport::LoopbackPrinter;

// A fixed instant for the adapter sender's clock, so that the tests can compare the dispatch stamp
// and the time inside a direct job id exactly.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

// An in-memory store of printer bindings. Tests edit the maps directly: a printer missing from
// bindings reads as kErrNotFound, and a target missing from dispatched was not stamped as handed
// over.
class FakeBindings final : public AdapterSenderRepository {
 public:
  Result<PrinterPhysicalBinding> GetPrinterPhysicalBinding(const Context&, std::string_view printer_id) override {
    auto it = bindings.find(std::string(printer_id));
    if (it == bindings.end()) return Fail(domainerror::kErrNotFound);
    return it->second;
  }
  // The second time is ignored. A repeated stamp for the same target overwrites the first, so a
  // test that reuses "t-1" clears the map before it checks that nothing was stamped.
  Status SetPrintJobTargetDispatchedAt(const Context&, std::string_view target_id, Time at, Time) override {
    dispatched[std::string(target_id)] = at;
    return Ok();
  }
  std::map<std::string, PrinterPhysicalBinding> bindings;
  std::map<std::string, Time> dispatched;
};

// A printer adapter that gives the same answer to each call. The request and its timeout are
// recorded before the answer goes back, so a failing answer leaves them to inspect too, and the
// same index in both vectors belongs to the same call.
class FakeClient final : public adapterhost::PrintClient {
 public:
  Result<adapterhost::PrintResultPayload> SendPrint(const Context&, const adapterhost::PrintSendPayload& request,
                                                    std::chrono::milliseconds timeout) override {
    requests.push_back(request);
    timeouts.push_back(timeout);
    return answer;
  }
  Result<adapterhost::PrintResultPayload> answer = adapterhost::PrintResultPayload{.Status = "sent"};
  std::vector<adapterhost::PrintSendPayload> requests;
  std::vector<std::chrono::milliseconds> timeouts;
};

// Takes the place of the raw sender behind the adapter sender. It copies the bytes, because a
// string_view need not outlive the call, and pairs them with the printer id.
class RecordingSender final : public Sender {
 public:
  Status Send(const Context&, const PrinterConfig& config, std::string_view bytes) override {
    sent.emplace_back(config.PrinterID, std::string(bytes));
    return Ok();
  }
  std::vector<std::pair<std::string, std::string>> sent;
};

// The failure code and reason code of a send, or "ok".
std::string Outcome(const Status& s) {
  // A Status converts to true on success, so the error is read only below this line.
  if (s) return "ok";
  const PrintFailure* f = As<PrintFailure>(s.error());
  if (!f) return "not a print failure: " + s.error().message();
  // Checked on the way for each failure that passes through here: the message of a print failure
  // is its bare code. EXPECT does not stop the function, so the outcome text still comes back for
  // the caller's own comparison.
  EXPECT_EQ(s.error().message(), f->Code);
  return f->Code + "/" + f->ReasonCode();
}

// The type is written with blanks and capitals on purpose. A sender that compared it without
// trimming and folding the case would not take the adapter path, and the USB tests would fail.
PrinterConfig USB(std::string printer_id, std::string target_id = "") {
  return PrinterConfig{.PrinterID = std::move(printer_id), .TargetID = std::move(target_id), .Type = " USB "};
}

// Holds one usable binding and a recording raw sender. GoogleTest builds a new fixture for each
// test, so a binding changed in one test does not reach the next.
class AdapterSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_->bindings["p-usb"] = PrinterPhysicalBinding{.PrinterID = "p-usb", .AdapterKind = "windows-printers",
                                                      .BindingRef = "usb:04b8:0202:0123456789abcdef", .Transport = "usb",
                                                      .BoundAt = kNow};
  }
  // Builds a sender over the shared fakes; a null client stands for a site without a printer
  // adapter. Inside the fixture the name Sender means this method and not the interface of that
  // name.
  AdapterSender Sender(std::shared_ptr<adapterhost::PrintClient> client) {
    return AdapterSender(repo_, std::move(client), raw_, [] { return kNow; });
  }

  // Shared with the sender under test, which is often a temporary that is gone by the time the
  // test looks at what was recorded.
  std::shared_ptr<FakeBindings> repo_ = std::make_shared<FakeBindings>();
  std::shared_ptr<RecordingSender> raw_ = std::make_shared<RecordingSender>();
  Context ctx_ = Context::Background();
};

// The bindings are emptied first, so the send can succeed only if a TCP printer needs no binding.
// The bytes have to arrive unchanged and the adapter must not be asked.
TEST_F(AdapterSenderTest, ATCPPrinterGoesToTheRawSenderUntouched) {
  repo_->bindings.clear();
  auto client = std::make_shared<FakeClient>();
  ASSERT_TRUE(Sender(client).Send(ctx_, PrinterConfig{.PrinterID = "p-tcp", .Type = "tcp"}, "bytes"));
  ASSERT_EQ(raw_->sent.size(), 1u);
  EXPECT_EQ(raw_->sent[0].second, "bytes");
  EXPECT_TRUE(client->requests.empty());
}

// A target id is given in both halves, so a stamp would be possible; the empty map shows that none
// was made. The raw sender must stay unused as well: a USB printer does not fall back to TCP.
TEST_F(AdapterSenderTest, WithoutAnAdapterClientAUSBPrinterIsAgentOffline) {
  EXPECT_EQ(Outcome(Sender(nullptr).Send(ctx_, USB("p-usb", "t-1"), "x")), "agent_offline/ADAPTER_UNAVAILABLE");
  EXPECT_TRUE(repo_->dispatched.empty());
  EXPECT_TRUE(raw_->sent.empty());
  // A printer adapter that is configured but has no session answers agent_offline itself: nothing was
  // handed over, so nothing is stamped and nothing may be on paper.
  auto client = std::make_shared<FakeClient>();
  client->answer = Fail(adapterhost::NewAdapterError(adapterhost::kAdapterAgentOffline));
  Status offline = Sender(client).Send(ctx_, USB("p-usb", "t-1"), "x");
  EXPECT_EQ(Outcome(offline), "agent_offline/ADAPTER_UNAVAILABLE");
  EXPECT_FALSE(MayHavePrinted(offline.error()));
  EXPECT_TRUE(repo_->dispatched.empty());
}

// Four ways to have no usable binding end in the same failure: no row for the printer, an
// unsupported transport, a blank binding reference and a blank printer id. A null binding store,
// checked last, counts as the same case.
TEST_F(AdapterSenderTest, BindingsThatCannotPrint) {
  repo_->bindings["p-odd"] = repo_->bindings["p-usb"];
  repo_->bindings["p-odd"].Transport = "bluetooth";
  repo_->bindings["p-blank"] = repo_->bindings["p-usb"];
  repo_->bindings["p-blank"].BindingRef = " ";
  auto client = std::make_shared<FakeClient>();
  for (const char* printer : {"p-none", "p-odd", "p-blank", " "}) {
    SCOPED_TRACE(printer);
    EXPECT_EQ(Outcome(Sender(client).Send(ctx_, USB(printer), "x")), "PRINT_ROUTING_INVALID/PRINTER_NOT_FOUND");
  }
  // The binding is judged before the adapter is asked, so none of the four sends left a request.
  EXPECT_TRUE(client->requests.empty());
  AdapterSender without_store(nullptr, client, raw_, [] { return kNow; });
  EXPECT_EQ(Outcome(without_store.Send(ctx_, USB("p-usb"), "x")), "PRINT_ROUTING_INVALID/PRINTER_NOT_FOUND");
}

// The binding reference goes out exactly as stored, while the queue name is derived from it. The
// address and port stay empty, since the adapter finds the printer by its binding.
TEST_F(AdapterSenderTest, TheRequestNamesTheBinding) {
  struct Case {
    const char* ref;
    const char* transport;
    std::string want_transport;
    std::string want_queue;
  };
  // For a Windows queue the "winq:" prefix is cut and the rest trimmed, so "winq:Kitchen " gives
  // "Kitchen" and a bare "winq:" gives an empty name. A reference without the prefix is the queue
  // name itself. A USB binding has no queue name.
  const Case cases[] = {
      {"usb:04b8:0202:0123456789abcdef", "usb", "usb", ""},
      {"winq:Kitchen ", "windows_queue", "windows_queue", "Kitchen"},
      {"winq:", "windows_queue", "windows_queue", ""},
      {"Bar printer", "windows_queue", "windows_queue", "Bar printer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    repo_->bindings["p-usb"].BindingRef = c.ref;
    repo_->bindings["p-usb"].Transport = c.transport;
    auto client = std::make_shared<FakeClient>();
    // The hex escape ends at "@", which is no hex digit, so the payload is the four bytes 1B 40 68
    // 69, in Base64 "G0BoaQ==". The target id carries blanks to show that it is trimmed before it
    // becomes the job id and the stamp's key.
    ASSERT_TRUE(Sender(client).Send(ctx_, USB("p-usb", " t-1 "), "\x1b@hi"));
    ASSERT_EQ(client->requests.size(), 1u);
    const adapterhost::PrintSendPayload& r = client->requests[0];
    EXPECT_EQ(r.Transport, c.want_transport);
    EXPECT_EQ(r.BindingRef, c.ref);
    EXPECT_EQ(r.QueueName, c.want_queue);
    EXPECT_EQ(r.Address, "");
    EXPECT_EQ(r.Port, 0);
    EXPECT_EQ(r.PayloadBase64, "G0BoaQ==");
    EXPECT_EQ(r.TimeoutMS, 5000);
    // The background context has no deadline, so the full limits apply: 5000 ms for the adapter
    // plus 2000 ms for its answer make 7000 ms.
    EXPECT_EQ(client->timeouts[0], 7000ms) << "the adapter's limit and the allowance for its answer";
    EXPECT_EQ(r.JobID, "t-1");
    EXPECT_FALSE(r.CopyMarked);
    EXPECT_EQ(repo_->dispatched.at("t-1"), kNow) << "the adapter took it";
  }
  // A document the back-end rendered as a copy says so.
  {
    auto client = std::make_shared<FakeClient>();
    PrinterConfig copy = USB("p-usb", "t-1");
    copy.CopyMarked = true;
    ASSERT_TRUE(Sender(client).Send(ctx_, copy, "x"));
    EXPECT_TRUE(client->requests[0].CopyMarked);
  }
  // Without a target (a test print): a direct job id, nothing stamped.
  repo_->dispatched.clear();
  auto client = std::make_shared<FakeClient>();
  ASSERT_TRUE(Sender(client).Send(ctx_, USB(" p-usb "), "x"));
  // The printer id is trimmed here too, and the clock's tick count completes the id. The fixed
  // clock makes the whole text predictable.
  EXPECT_EQ(client->requests[0].JobID, "direct:p-usb:" + std::to_string(kNow.time_since_epoch().count()));
  EXPECT_TRUE(repo_->dispatched.empty());
}

// The answer becomes the outcome, and says whether part of the document may be on paper: the adapter's
// own word that a write of the job began, or a request that broke off on its way. A request without a
// session, refused by the adapter, or never written, put nothing on paper. Only a document the adapter
// took is stamped as handed over.
TEST_F(AdapterSenderTest, TheAnswerBecomesTheOutcome) {
  struct Case {
    const char* name;
    Result<adapterhost::PrintResultPayload> answer;
    std::string outcome;
    bool may_have_printed;
  };
  // A failed answer gives its own code as both code and reason, or "unknown" with a delivery
  // reason if it has none. An error of the link has ADAPTER_UNAVAILABLE as its reason. The code
  // alone does not tell whether paper may exist: agent_lost appears with true for an ended session
  // and with false for another link error.
  const Case cases[] = {
      {"sent", adapterhost::PrintResultPayload{.Status = "sent"}, "ok", false},
      {"failed with a code", adapterhost::PrintResultPayload{.Status = "failed", .ErrorCode = "printer_offline"},
       "printer_offline/printer_offline", false},
      {"failed after the write began",
       adapterhost::PrintResultPayload{.Status = "failed", .ErrorCode = "io_error", .WriteBegun = true},
       "io_error/io_error", true},
      {"failed without a code", adapterhost::PrintResultPayload{.Status = "failed"}, "unknown/ADAPTER_DELIVERY_FAILED",
       false},
      {"failed without a code after the write began", adapterhost::PrintResultPayload{.Status = "failed", .WriteBegun = true},
       "unknown/ADAPTER_DELIVERY_FAILED", true},
      {"no session", Fail(adapterhost::NewAdapterError(adapterhost::kAdapterAgentOffline)),
       "agent_offline/ADAPTER_UNAVAILABLE", false},
      {"the session ended", Fail(adapterhost::NewAdapterError(adapterhost::kAdapterAgentLost)),
       "agent_lost/ADAPTER_UNAVAILABLE", true},
      {"an answer out of turn", Fail(adapterhost::NewAdapterError(adapterhost::kAdapterUnknown)),
       "unknown/ADAPTER_UNAVAILABLE", true},
      {"the adapter's own error", Fail(adapterhost::NewAdapterError("unsupported_format")),
       "unsupported_format/ADAPTER_UNAVAILABLE", false},
      {"any other link error", Fail(Error::New("deadline")), "agent_lost/ADAPTER_UNAVAILABLE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the target "t-1", so a stamp left by the "sent" case would hide a missing or
    // wrong one later.
    repo_->dispatched.clear();
    auto client = std::make_shared<FakeClient>();
    client->answer = c.answer;
    Status s = Sender(client).Send(ctx_, USB("p-usb", "t-1"), "x");
    EXPECT_EQ(Outcome(s), c.outcome);
    // A successful status has no error to read; the test on s comes first and short-circuits the
    // call.
    EXPECT_EQ(!s && MayHavePrinted(s.error()), c.may_have_printed);
    EXPECT_EQ(repo_->dispatched.contains("t-1"), c.outcome == "ok");
  }
}

// Under the worker's step the adapter's limit and the wait for its answer both keep within what the
// step has left, the wait longer than the limit.
TEST_F(AdapterSenderTest, TheWaitForTheAnswerOutlastsTheAdaptersLimitWithinTheStep) {
  // The expected limits are upper bounds, since real time passes between making the context and
  // sending. A 10 s step leaves the usual 5000 ms; steps of 3 s and 1 s allow at most 2500 ms and
  // 500 ms, which is 500 ms less than the step.
  const struct {
    std::chrono::milliseconds step;
    std::int64_t delivery_at_most;
  } cases[] = {{10s, 5000}, {3s, 2500}, {1s, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    auto client = std::make_shared<FakeClient>();
    auto [ctx, cancel] = Context::Background().WithTimeout(c.step);
    ASSERT_TRUE(Sender(client).Send(ctx, USB("p-usb", "t-1"), "x"));
    cancel();
    const std::int64_t delivery = client->requests[0].TimeoutMS;
    EXPECT_GT(delivery, 0);
    EXPECT_LE(delivery, c.delivery_at_most);
    // If the wait were no longer than the adapter's limit, the sender could give up just as the
    // adapter reports its result.
    EXPECT_GT(client->timeouts[0].count(), delivery);
    EXPECT_LE(client->timeouts[0], c.step - kSendReserve);
  }
}

// The outer transport error picks the failure code and a lookup error nested deeper picks the
// reason. A timed-out connect gives TCP_TIMEOUT as its reason, but HOST_LOOKUP_FAILED if the name
// lookup is what timed out. An error that matches no transport kind, such as a missing address,
// becomes a routing failure.
TEST(TransportErrors, Classification) {
  namespace escpos = receipt::escpos;
  struct Case {
    Error err;
    std::string outcome;
  };
  const Case cases[] = {
      {Wrap(escpos::kErrPrinterOperationTimedOut, "connect"), "PRINT_TCP_TIMEOUT/TCP_TIMEOUT"},
      {Wrap(escpos::kErrTCPConnectFailed, "refused"), "PRINT_TCP_CONNECT_FAILED/TCP_CONNECT_FAILED"},
      {Wrap(escpos::kErrPrinterWriteFailed, "reset"), "PRINT_TCP_WRITE_FAILED/TCP_WRITE_FAILED"},
      {Error::New("printer tcp address is required"), "PRINT_ROUTING_INVALID/PRINTER_NOT_FOUND"},
      // The name, not the printer: the connect's code, with the lookup as its reason.
      {Wrap(escpos::kErrPrinterOperationTimedOut,
            Wrap("connect tcp printer kitchen.lan:9100: lookup kitchen.lan", Error(netresolve::kErrLookupTimedOut))),
       "PRINT_TCP_TIMEOUT/HOST_LOOKUP_FAILED"},
      {Wrap(escpos::kErrTCPConnectFailed, Wrap("connect tcp printer kitchen.lan:9100: lookup kitchen.lan",
                                                Wrap(netresolve::kErrLookupFailed, "Name or service not known"))),
       "PRINT_TCP_CONNECT_FAILED/HOST_LOOKUP_FAILED"},
      {Wrap(escpos::kErrTCPConnectFailed,
            Wrap("connect tcp printer kitchen.lan:9100: lookup kitchen.lan",
                 Wrap(netresolve::kErrLookupUnavailable, "Temporary failure in name resolution"))),
       "PRINT_TCP_CONNECT_FAILED/HOST_LOOKUP_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(Outcome(Fail(ClassifyTransportError(c.err))), c.outcome);
  }
}

// Runs the raw sender against a real socket. The port is kept outside the inner scope, so that the
// second send can aim at the same port after the printer object is destroyed.
TEST(RawSender, DeliversTheBytesAndClassifiesWhatFails) {
  RawSender sender;
  const Context ctx = Context::Background();
  int port = 0;
  {
    LoopbackPrinter printer;
    port = printer.port();
    ASSERT_TRUE(sender.Send(ctx, PrinterConfig{.Type = "tcp", .Address = "127.0.0.1", .Port = port}, "receipt"));
    // Send has already returned before the printer accepts, so its success means that the
    // connection took the bytes and not that the printer had read them.
    EXPECT_EQ(printer.AcceptAndReadAll(5s), "receipt");
  }
  // The printer is gone: nothing left, nothing may be on paper.
  Status refused = sender.Send(ctx, PrinterConfig{.Type = "tcp", .Address = "127.0.0.1", .Port = port}, "x");
  EXPECT_EQ(Outcome(refused), "PRINT_TCP_CONNECT_FAILED/TCP_CONNECT_FAILED");
  EXPECT_FALSE(MayHavePrinted(refused.error()));
  EXPECT_EQ(Outcome(sender.Send(ctx, PrinterConfig{.Type = "tcp", .Address = " "}, "x")),
            "PRINT_ROUTING_INVALID/PRINTER_NOT_FOUND");
}

// The payload is 64 << 20, or 67108864 bytes, and nobody reads it, so the write stalls after a
// part. The failure must be a timeout that admits possible paper, and it must come back before the
// 2 s step runs out.
TEST(RawSender, APrinterThatNeverReadsTimesOutBeforeTheStepDoes) {
  LoopbackPrinter printer;  // never accepts, never reads
  RawSender sender;
  // More than the connection's buffers take, so the write has to wait for the printer.
  const std::string payload(64 << 20, 'x');
  auto [ctx, cancel] = Context::Background().WithTimeout(2s);
  const auto started = std::chrono::steady_clock::now();
  Status s = sender.Send(ctx, PrinterConfig{.Type = "tcp", .Address = "127.0.0.1", .Port = printer.port()}, payload);
  const auto took = std::chrono::steady_clock::now() - started;
  cancel();
  EXPECT_EQ(Outcome(s), "PRINT_TCP_TIMEOUT/TCP_TIMEOUT");
  EXPECT_TRUE(MayHavePrinted(s.error())) << "the connection took bytes before the write stopped";
  EXPECT_LT(took, 1900ms);  // its own limit ends the write with time left in the step
}

// The number of bytes written travels as a payload on the error and has to survive the
// classification. No payload or a count of 0 means nothing reached the printer; a single byte is
// enough for true.
TEST(TransportErrors, AWriteThatTookBytesMayHavePrinted) {
  namespace escpos = receipt::escpos;
  const struct {
    Error err;
    bool may_have_printed;
  } cases[] = {
      {Wrap(escpos::kErrPrinterOperationTimedOut, "connect"), false},
      {Wrap(escpos::kErrPrinterOperationTimedOut, "write").WithPayload(escpos::WriteProgress{0}), false},
      {Wrap(escpos::kErrPrinterOperationTimedOut, "write").WithPayload(escpos::WriteProgress{1024}), true},
      {Wrap(escpos::kErrPrinterWriteFailed, "reset").WithPayload(escpos::WriteProgress{1}), true},
      {Wrap(escpos::kErrTCPConnectFailed, "refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(MayHavePrinted(ClassifyTransportError(c.err)), c.may_have_printed);
  }
}

}  // namespace norva::printing::app::senders_test
