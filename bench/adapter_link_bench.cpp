// print.send round trips over loopback TCP to the real adapter service with a FIFO printer: the bench
// plays the back-end (it encodes the request and reads the print.result), the adapter's transport
// client serves the link on its own thread, and a reader drains the FIFO. Payloads of 1 KiB, 100 KiB,
// 1 MiB and a little under 3 MiB (the largest a 4 MiB envelope carries after base64); ten times the
// bytes (100 KiB -> 1 MiB) should cost at most twelve times the time. The floor is the same frames
// over the same loopback link answered at once by a bare reader (no service, no store, no device),
// and the "decode_share" counter is the share of a round trip spent in the adapter's frame decode.
// BM_AdapterPrintSendRows runs 1 KiB sends over a store holding 1,000 or 100,000 earlier jobs: what
// one send runs does not grow with the rows.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "adapter/adapter/linux_io.h"
#include "adapter/adapter/logline.h"
#include "adapter/adapter/service.h"
#include "adapter/protocol/bodies.h"
#include "adapter/store/store.h"
#include "adapter/testing/backend_stub_fixture.h"
#include "adapter/testing/stream_fixture.h"
#include "adapter/transport/client.h"
#include "testing/temp_dir.h"

namespace norva::adapter::adapter_link_bench {

using namespace std::chrono_literals;

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The adapter side: its store, a FIFO printer with a draining reader, the service over LinuxIO and
// the transport client serving one TCP connection; the bench holds the back-end's end.
class Rig {
 public:
  explicit Rig(std::int64_t earlier_jobs = 0) : listener_(testing::Listener::TCP()) {
    quiet_ = logline::SetSink([](logline::Level, std::string_view, const std::vector<logline::Field>&) {});
    const std::string store_path = dir_.File("windows-printers.db");
    db_ = *store::OpenDatabase(store_path);
    (void)store::MigrateDatabase(Context::Background(), db_, store_path, "0.4.0-windows-queue", dir_.File("backups"));
    store_ = std::make_unique<store::Store>(db_);
    Seed(earlier_jobs);
    fifo_ = dir_.File("lp0");
    ::mkfifo(fifo_.c_str(), 0600);
    drain_ = std::thread([this] { Drain(); });
    store::DiscoveredDevice d{"usb:0416:5011:0000000000000000", "usb", "USB", "M", "L", "queue_ready", "t", fifo_,
                              "Q", "", "usb://x"};
    (void)store_->UpsertDiscoveredDevice(Context::Background(), d);
    io_ = std::make_unique<LinuxIO>(LinuxIOOptions{dir_.File("dev"), dir_.File("sys"), dir_.File("cups")});
    service_ = NewService(*store_, io_.get());
    auto dialed = transport::DialTCP(Context::Background(), listener_.Address(), 5s);
    backend_ = listener_.Accept(5000);
    adapter_conn_ = std::move(*dialed);
    client_ = std::make_unique<transport::Client>(*adapter_conn_, service_.get());
    serve_ = std::thread([this] { (void)client_->Serve(Context::Background()); });  // ends with the shutdown
    (void)backend_->SetDeadline(std::nullopt);
  }
  ~Rig() {
    (void)protocol::EncodeMessage(*backend_, 1, "bye", protocol::kTypeShutdown, "");
    (void)protocol::DecodeMessage(*backend_);
    serve_.join();
    stop_.store(true);
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);  // wakes the drain's open
    if (fd >= 0) ::close(fd);
    drain_.join();
    (void)db_->Close();
    logline::SetSink(std::move(quiet_));
  }

  // One print.send of a fresh job and its reply; false when it did not come back "sent".
  bool Send(const std::string& body_prefix, const std::string& body_suffix, std::int64_t n) {
    const std::string job = "job-" + std::to_string(n);
    const std::string body = body_prefix + job + body_suffix;
    if (!protocol::EncodeMessage(*backend_, 1, job, protocol::kTypePrintSend, body)) return false;
    auto reply = protocol::DecodeMessage(*backend_);
    return reply && reply->Body == R"({"status":"sent"})";
  }

 private:
  void Seed(std::int64_t n) {
    if (n == 0) return;
    (void)db_->ExecContext(Context::Background(),
                           "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                           "INSERT INTO print_send_state (job_id, binding_ref, status, error_code, attempts, "
                           "first_msg_id, last_msg_id, first_seen_at, last_seen_at) "
                           "SELECT 'old-' || i, 'usb:x', 'sent', '', 1, 'm', 'm', 't', 't' FROM k",
                           {n});
    (void)db_->ExecContext(Context::Background(),
                           "INSERT INTO print_send_audit (job_id, msg_id, binding_ref, attempt_no, status, error_code, "
                           "created_at) SELECT job_id, 'm', 'usb:x', 1, 'sent', '', 't' FROM print_send_state");
  }
  void Drain() {
    std::vector<char> buf(1 << 20);
    while (!stop_.load()) {
      int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }

  norva::testing::TempDir dir_;
  testing::Listener listener_;
  logline::Sink quiet_;
  std::shared_ptr<sqldb::Db> db_;
  std::unique_ptr<store::Store> store_;
  std::string fifo_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
  std::unique_ptr<LinuxIO> io_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<transport::SocketConn> backend_;
  std::unique_ptr<transport::Conn> adapter_conn_;
  std::unique_ptr<transport::Client> client_;
  std::thread serve_;
};

// The body of a print.send around its job id.
std::pair<std::string, std::string> BodyParts(std::size_t payload_bytes) {
  std::string data(payload_bytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>("Receipt line 0123456789\n"[i % 24]);
  const std::string body =
      protocol::EncodeBody(protocol::PrintSendPayload{"usb", "", 0, "usb:0416:5011:0000000000000000", "", Base64(data),
                                                      5000, "@JOB@"});
  const auto at = body.find("@JOB@");
  return {body.substr(0, at), body.substr(at + 5)};
}

// Time of the adapter's decode of one such request frame, from memory.
double DecodeSeconds(const std::string& prefix, const std::string& suffix) {
  testing::BytesWriter w;
  (void)protocol::EncodeMessage(w, 1, "job-0", protocol::kTypePrintSend, prefix + "job-0" + suffix);
  const std::string frame = w.all();
  constexpr int kRounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    testing::BytesReader r(frame);
    auto m = protocol::DecodeMessage(r);
    protocol::PrintSendPayload p;
    (void)protocol::DecodeBody(m->Body, p);
    benchmark::DoNotOptimize(p);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_AdapterPrintSend(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  auto [prefix, suffix] = BodyParts(bytes);
  Rig rig;
  std::int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!rig.Send(prefix, suffix, ++n)) {
      state.SkipWithError("print.send did not come back sent");
      return;
    }
  }
  const double per_trip = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["decode_share"] = DecodeSeconds(prefix, suffix) / per_trip;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AdapterPrintSend)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Arg(3 * (1 << 20) - 4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same request frames over a loopback TCP link, read whole and answered at once.
void BM_AdapterLinkFloor(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  auto [prefix, suffix] = BodyParts(bytes);
  testing::Listener listener = testing::Listener::TCP();
  auto dialed = transport::DialTCP(Context::Background(), listener.Address(), 5s);
  auto backend = listener.Accept(5000);
  std::unique_ptr<transport::Conn> peer = std::move(*dialed);
  std::thread echo([&] {
    std::string buf;
    for (;;) {
      char header[4];
      if (!peer->ReadFull(header, 4)) return;
      const std::uint32_t len = (static_cast<unsigned char>(header[0]) << 24) | (static_cast<unsigned char>(header[1]) << 16) |
                                (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
      buf.resize(len);
      if (!peer->ReadFull(buf.data(), len)) return;
      if (!protocol::EncodeMessage(*peer, 1, "x", protocol::kTypePrintResult, R"({"status":"sent"})")) return;
    }
  });
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string job = "job-" + std::to_string(++n);
    (void)protocol::EncodeMessage(*backend, 1, job, protocol::kTypePrintSend, prefix + job + suffix);
    auto reply = protocol::DecodeMessage(*backend);
    benchmark::DoNotOptimize(reply);
  }
  (void)backend->Close();
  echo.join();
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AdapterLinkFloor)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Arg(3 * (1 << 20) - 4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AdapterPrintSendRows(benchmark::State& state) {
  auto [prefix, suffix] = BodyParts(1 << 10);
  Rig rig(state.range(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!rig.Send(prefix, suffix, ++n)) {
      state.SkipWithError("print.send did not come back sent");
      return;
    }
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdapterPrintSendRows)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace norva::adapter::adapter_link_bench
