/*
 * Sends bytes through WriteRaw to a loopback listener or to a plain file standing for a USB
 * printer, and checks both what arrives and which error comes back. WriteRaw runs on the test's
 * own thread, so a test that checks received TCP bytes starts a reader thread first and joins it
 * before looking at the string they share. Sends that must run out of time meet a full accept
 * queue, a peer that never reads or a resolver that hangs. The tests by host name go through a
 * fake resolver, which is released after each test so that its hung lookups can end.
 */
#include "common/platform/receipt/escpos/raw.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/netresolve/testing/fake_resolver.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "testing/joined_thread.h"
#include "testing/temp_dir.h"

namespace norva::receipt::escpos::raw_test {

using namespace std::chrono_literals;

using Listener = testsupport::LoopbackPrinter;

// Waits until the condition holds, at most a bound a loaded machine meets; true when it held.
template <class F>
bool Eventually(F done, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    // The clock is looked at only after a failed check, so the condition is tested at least once,
    // even with a bound of zero.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The blanks and capitals in Type are deliberate input: the sends that succeed with this config
// also show that the type is recognised in spite of them. A port of 0 is passed on unchanged.
PrinterConfig TCP(int port) {
  PrinterConfig c;
  c.Type = " TCP ";
  c.Address = "127.0.0.1";
  c.Port = port;
  return c;
}

TEST(WriteRaw, BytesArriveIntactOverTCP) {
  Listener listener;
  ASSERT_TRUE(listener.bound());
  std::string payload;
  // 7 shares no factor with 256, so the low byte runs through all 256 values before it repeats;
  // the largest product, about 2.1 million, fits an int.
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7));  // every byte value, beyond one buffer
  std::string received;
  // The reader has to run beside the send. Started afterwards, it would leave nobody draining the
  // socket, and a payload of this size could block the send until its write limit.
  std::thread reader([&] { received = listener.AcceptAndReadAll(60s); });
  PrinterConfig config = TCP(listener.port());
  config.ConnectTimeoutMs = 2000;
  config.WriteTimeoutMs = 5000;
  Status s = WriteRaw(Context::Background(), payload, config);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable std::thread ends the process. The join also makes the reader's write to received
  // visible here.
  reader.join();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(received.size(), payload.size());
  // Compared as a bool so that a mismatch does not print two strings of 300000 bytes.
  EXPECT_TRUE(received == payload);
}

TEST(WriteRaw, PortZeroReachesPort9100) {
  Listener listener(8, kDefaultTCPPort);
  // The skip returns from the test, so it has to come before the reader thread exists.
  if (!listener.bound()) GTEST_SKIP() << "port 9100 is in use on this machine";
  std::string received;
  std::thread reader([&] { received = listener.AcceptAndReadAll(60s); });
  Status s = WriteRaw(Context::Background(), "receipt", TCP(0));
  reader.join();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(received, "receipt");
}

TEST(WriteRaw, ARefusedConnectIsATCPConnectFailure) {
  int port = 0;
  {
    Listener closed;  // a port that was just free and is now closed
    port = closed.port();
  }
  Status s = WriteRaw(Context::Background(), "x", TCP(port));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrTCPConnectFailed));
  EXPECT_FALSE(Is(s.error(), kErrPrinterOperationTimedOut));
  // rfind from position 0 can match only at the start, which makes this a prefix check; the
  // system's own text after the last colon is left open.
  EXPECT_EQ(s.error().message().rfind(
                "escpos: tcp connect failed: connect tcp printer 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << s.error().message();
}

// A listener whose accept queue is full drops further connection requests, so a connect to it waits.
class FullListener {
 public:
  FullListener() : listener_(0) {
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, since a connect that finds no room in the queue would otherwise hold up the
      // constructor. For the same reason the result of connect is ignored: a connect still in
      // progress is expected here.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(listener_.port()));
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(fd);
    }
    // The connects may return before the kernel has finished with them; the pause lets them take
    // up the queue before a test makes its own connect.
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  int port() const { return listener_.port(); }

 private:
  Listener listener_;
  // Owned descriptors, held open for the life of the object. The destructor's body closes them
  // before listener_ is destroyed.
  std::vector<int> fillers_;
};

TEST(WriteRaw, ConnectLimitGivesATimeOut) {
  FullListener full;
  PrinterConfig config = TCP(full.port());
  config.ConnectTimeoutMs = 200;
  const auto start = std::chrono::steady_clock::now();
  Status s = WriteRaw(Context::Background(), "x", config);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrPrinterOperationTimedOut)) << s.error().message();
  // Without the limit the kernel's own connect retries would hold it for minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Both halves block in the same kind of connect and differ only in what ends it: a deadline that
// passes must read as a time-out, a cancel call as a plain connect failure.
TEST(WriteRaw, ContextDeadlineGivesATimeOutAndCancellationDoesNot) {
  FullListener full;
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
    Status s = WriteRaw(ctx, "x", TCP(full.port()));
    // Called before the assertions, so that the context is released even when one of them returns
    // early.
    cancel();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), kErrPrinterOperationTimedOut)) << s.error().message();
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    Status s = WriteRaw(ctx, "x", TCP(full.port()));
    canceller.join();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), kErrTCPConnectFailed)) << s.error().message();
  }
}

TEST(WriteRaw, AListenerThatNeverReadsRunsIntoTheWriteDeadline) {
  Listener listener;
  // -1 means that no connection was accepted; the close below relies on it.
  std::atomic<int> conn{-1};
  std::thread acceptor([&] {
    pollfd p{listener.fd(), POLLIN, 0};
    // The poll bounds the wait to 5 s. A bare accept would block for good if the send never
    // connected, and the join below with it.
    if (::poll(&p, 1, 5000) > 0) conn = ::accept(listener.fd(), nullptr, nullptr);
  });
  PrinterConfig config = TCP(listener.port());
  config.WriteTimeoutMs = 300;
  // 64 << 20 is 67108864 bytes, meant to be far more than the socket buffers on both sides hold,
  // so the write stalls once they are full.
  Status s = WriteRaw(Context::Background(), std::string(64 << 20, 'x'), config);
  acceptor.join();
  // Closed only after the send has returned: closing earlier could reset the connection, and the
  // send would then fail with that error instead of reaching its deadline.
  if (conn >= 0) ::close(conn);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrPrinterOperationTimedOut)) << s.error().message();
  EXPECT_EQ(s.error().message(), "escpos: printer operation timed out: printer write: i/o timeout");
}

TEST(WriteRaw, UsbWritesTheDeviceFileWithoutCreatingIt) {
  norva::testing::TempDir dir;
  const std::string path = dir.File("lp0");
  PrinterConfig config;
  config.Type = "usb";
  config.Address = path;
  Status missing = WriteRaw(Context::Background(), "x", config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open usb printer " + path + ": No such file or directory");

  // The same config now meets an existing empty file, so the only thing that changed since the
  // failed send is that the path exists.
  norva::testing::WriteFile(path, "");
  ASSERT_TRUE(WriteRaw(Context::Background(), std::string("\x1B\x40", 2), config).has_value());
  EXPECT_EQ(norva::testing::ReadFile(path), std::string("\x1B\x40", 2));
}

// A printer named by a host name, looked up through a resolver that can hang like one whose name
// server never answers (for 30 s here, far beyond any limit of the send).
class WriteRawByName : public ::testing::Test {
 protected:
  // Release has to come before WaitIdle: lookups that still hang would otherwise keep the resolver
  // busy for the whole 10 s and fail the check.
  void TearDown() override {
    resolver_->Release();
    EXPECT_TRUE(resolver_->WaitIdle(10s)) << "a lookup thread outlived the test";
  }
  PrinterConfig Named(int port) {
    PrinterConfig c = TCP(port);
    c.Address = "kitchen.lan";
    return c;
  }
  Status Write(const Context& ctx, const PrinterConfig& config, std::string_view bytes = "receipt") {
    return WriteRaw(ctx, bytes, config, lookup_);
  }

  // Declared before lookup_, which is built from it; members are initialised in the order of their
  // declaration.
  std::shared_ptr<netresolve::testsupport::FakeResolver> resolver_ =
      std::make_shared<netresolve::testsupport::FakeResolver>();
  // One lookup serves all the sends a test makes through Write, so what it learns in one send can
  // matter in the next. Each test gets a new fixture and with it a new lookup.
  netresolve::HostLookup lookup_{resolver_};
};

TEST_F(WriteRawByName, ANameIsLookedUpAndItsAddressReached) {
  Listener listener;
  resolver_->Answer("kitchen.lan", {"127.0.0.1"});
  std::string received;
  std::thread reader([&] { received = listener.AcceptAndReadAll(60s); });
  Status s = Write(Context::Background(), Named(listener.port()));
  reader.join();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(received, "receipt");

  resolver_->Refuse("nowhere.lan", Wrap(netresolve::kErrLookupFailed, "Name or service not known"));
  // The port is still that of a live listener, so the name is the only thing that can fail. No
  // reader is started, as the send must end before it connects.
  PrinterConfig unknown = Named(listener.port());
  unknown.Address = "nowhere.lan";
  Status failed = Write(Context::Background(), unknown);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), kErrTCPConnectFailed));
  EXPECT_TRUE(netresolve::IsLookupError(failed.error())) << "the name's failure is not told from the printer's";
  EXPECT_EQ(failed.error().message(), "escpos: tcp connect failed: connect tcp printer nowhere.lan:" +
                                          std::to_string(listener.port()) +
                                          ": lookup nowhere.lan: lookup failed: Name or service not known");
}

// While the lookup hangs, a send answers by the earliest of its limits, as a time-out, and leaves the
// lookup running behind it; a cancelled one is no time-out. (Each case meets a name server that just
// went silent: once one send gave up on it, the next ones of that lookup do not wait at all.)
TEST_F(WriteRawByName, AHangingLookupEndsTheSendAtItsLimits) {
  Listener listener;
  resolver_->Hang();
  const struct {
    const char* name;
    int connect_timeout_ms;
    std::chrono::milliseconds context_timeout;  // 0: none
  } cases[] = {
      {"the lookup limit", 0, 0ms},
      {"the connect limit", 200, 0ms},
      {"the context's deadline", 0, 200ms},
  };
  int lookups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the place of the fixture's lookup_, which stays unused until the cancelled send below
    // and so has not given up on the name server by then.
    netresolve::HostLookup fresh(resolver_);
    PrinterConfig config = Named(listener.port());
    config.ConnectTimeoutMs = c.connect_timeout_ms;
    Context ctx = Context::Background();
    // Does nothing, so that cancel can be called below whether or not the case sets a deadline.
    CancelFunc cancel = [] {};
    if (c.context_timeout > 0ms) std::tie(ctx, cancel) = Context::Background().WithTimeout(c.context_timeout);
    Status s = WriteRaw(ctx, "receipt", config, fresh);
    cancel();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), kErrPrinterOperationTimedOut)) << s.error().message();
    EXPECT_TRUE(netresolve::IsLookupError(s.error()));
    EXPECT_EQ(s.error().message(), "escpos: printer operation timed out: connect tcp printer kitchen.lan:" +
                                       std::to_string(listener.port()) + ": lookup kitchen.lan: lookup timed out");
    // The lookup left behind is still hanging in the resolver (its thread may enter it only now).
    ++lookups;
    // Hung lookups add up in the shared resolver, so the expected count goes 1, 2, 3 over the
    // three cases.
    EXPECT_TRUE(Eventually([&] { return resolver_->running() == lookups; })) << "the send waited for the resolver";
  }

  // Cancelled once its lookup hangs in the resolver, not at a time that a loaded machine may reach
  // before the lookup began.
  auto [ctx, cancel] = Context::Background().WithCancel();
  norva::testkit::JoinedThread canceller(
      [&, cancel = cancel] {
        // Waits for the fourth lookup. The result is ignored on purpose: if the lookup never shows
        // up, the cancel still comes and the send can end. lookups is read here by reference and
        // changed again only after the join.
        Eventually([&] { return resolver_->running() == lookups + 1; });
        cancel();
      },
      cancel);
  Status s = Write(ctx, Named(listener.port()));
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrTCPConnectFailed)) << s.error().message();
  EXPECT_FALSE(netresolve::IsLookupError(s.error())) << "a cancelled send is no failure of the name";
  EXPECT_EQ(resolver_->running(), ++lookups);
}

TEST_F(WriteRawByName, AHangingLookupReachesTheLastGoodAddress) {
  Listener listener;
  resolver_->Answer("kitchen.lan", {"127.0.0.1"});
  // The order matters: the answered pass gives lookup_ the address that the hanging pass must fall
  // back on.
  for (bool hanging : {false, true}) {
    SCOPED_TRACE(hanging ? "lookups hang" : "lookups answer");
    if (hanging) resolver_->Hang();
    std::string received;
    std::thread reader([&] { received = listener.AcceptAndReadAll(60s); });
    Status s = Write(Context::Background(), Named(listener.port()));
    reader.join();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(received, "receipt");
  }
  // Only the second pass left a lookup hanging, and its bytes arrived while that lookup was still
  // running.
  EXPECT_EQ(resolver_->running(), 1) << "the send waited for the resolver";
}

TEST_F(WriteRawByName, AnAddressLiteralIsNeverLookedUp) {
  Listener listener;
  // Were the literal looked up after all, the send would stall here, and calls() below would count
  // it.
  resolver_->Hang();
  std::string received;
  std::thread reader([&] { received = listener.AcceptAndReadAll(60s); });
  Status s = Write(Context::Background(), TCP(listener.port()));
  reader.join();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(received, "receipt");
  EXPECT_EQ(resolver_->calls(), 0);
}

struct OpenRefusal {
  const char* name;
  PrinterConfig config;
  // Only the start of the message is compared, since a failed connect ends in text from the
  // system.
  std::string message_prefix;
};

class OpenRefusalTable : public ::testing::TestWithParam<OpenRefusal> {};

TEST_P(OpenRefusalTable, RefusesBeforeAnyConnection) {
  const OpenRefusal& c = GetParam();
  auto conn = Open(Context::Background(), c.config);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message().substr(0, c.message_prefix.size()), c.message_prefix) << conn.error().message();
}

// The first four cases fail on the config itself. The last one gets as far as a connect to port 1
// and shows the brackets that keep the colons of an IPv6 address apart from the one before the
// port.
INSTANTIATE_TEST_SUITE_P(
    Configs, OpenRefusalTable,
    ::testing::Values(OpenRefusal{"unknown_type", PrinterConfig{.Type = "serial", .Address = "x"},
                                  "unsupported printer type \"serial\""},
                      OpenRefusal{"tcp_blank_address", PrinterConfig{.Type = "tcp", .Address = "  "},
                                  "printer tcp address is required"},
                      OpenRefusal{"usb_blank_address", PrinterConfig{.Type = "usb"}, "printer usb address is required"},
                      OpenRefusal{"tcp_port_out_of_range",
                                  PrinterConfig{.Type = "tcp", .Address = "127.0.0.1", .Port = 70000},
                                  "printer tcp port 70000 is out of range"},
                      OpenRefusal{"ipv6_is_bracketed", PrinterConfig{.Type = "tcp", .Address = "::1", .Port = 1},
                                  "escpos: tcp connect failed: connect tcp printer [::1]:1: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace norva::receipt::escpos::raw_test
