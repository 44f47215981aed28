// The sync sender's delivery stage against the stub cloud over loopback, on a migrated file database,
// through the real exchange client.
//
// BM_DeliveryCurrentPass: one pass (the main exchange, then the delivery exchange) of a node holding
// generation 1 with 5 and with 50 pending results and projections; the projections are of 20 KiB
// (the result documents are fixed by their schema, about 0.5 KiB). The stub acknowledges nothing, so
// every pass reports the same batch. Counters: "delivery_requests" per pass (one current request; a
// fenced generation adds one receipt) and, for 50, "vs_5" (the bound is 12 for ten times the items).
//
// BM_DeliveryHistoricalPass: a pass of a node holding generation 30 with 2 and with 20 older
// generations that still hold outcomes, 6 s apart so the historical step is due at every pass.
// Counters: "historical_requests" per pass (1 for both sizes) and, for 20, "vs_2".

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/exchange/httpclient/client.h"
#include "backend/exchange/outbound/worker.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/sync_diagnostic_repository.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"

namespace norva::bench {

namespace delivery_sync_bench {

namespace docs = exchange::delivery_documents;
using namespace std::chrono_literals;

// An outbox with nothing to send and a provisioned node.
class IdleOutbox final : public exchange::outbound::OutboxService {
 public:
  // Filled in by NewSite after construction and handed out as it is by GetSyncExchangeState.
  exchange::outbound::SyncExchangeState state;
  Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context&,
                                                    const exchange::outbound::ReclaimStaleOutboxCommand&) override {
    return 0;
  }
  Result<std::vector<exchange::OutboxMessage>> ClaimPendingOutbox(const Context&,
                                                        const exchange::outbound::ClaimPendingOutboxCommand&) override {
    // An empty claim leaves the main exchange without messages, so the pass carries no outbox load
    // that would blur the delivery figures.
    return std::vector<exchange::OutboxMessage>{};
  }
  Result<std::int64_t> ReleaseProcessingOutbox(const Context&, std::string_view) override { return 0; }
  Status MarkOutboxSent(const Context&, std::string_view) override { return Ok(); }
  Status MarkOutboxSentMany(const Context&, const std::vector<std::string>&) override { return Ok(); }
  Status MarkOutboxRetryableFailure(const Context&, std::string_view, std::string_view) override { return Ok(); }
  Status MarkOutboxTransientFailure(const Context&, std::string_view, std::string_view, Duration) override {
    return Ok();
  }
  Status SuspendOutboxMessage(const Context&, std::string_view, std::string_view) override { return Ok(); }
  Result<exchange::SyncStatus> GetSyncStatus(const Context&) override { return exchange::SyncStatus{}; }
  Result<exchange::outbound::SyncExchangeState> GetSyncExchangeState(const Context&) override { return state; }
  Status ApplySyncExchangeCloudPackages(const Context&, const std::vector<exchange::CloudPackage>&) override {
    return Ok();
  }
  // Packages count as applied here although the method above just accepts and drops them.
  bool AppliesSyncExchangeCloudPackages() const override { return true; }
  Status ApplySyncExchangeTerminalIdentity(const Context&, const exchange::TerminalIdentity&) override { return Ok(); }
  Status ConfirmSyncExchangePackageACKs(const Context&, const std::vector<std::string>&) override { return Ok(); }
};

// The inbox's operations; creates are stored by the set-up, never offered.
class InboxExchange final : public exchange::outbound::DeliveryExchange {
 public:
  // A thin adapter: apart from ExecuteCreate each method passes its arguments to the inbox
  // unchanged, so the real queries are part of the measured pass.
  explicit InboxExchange(std::shared_ptr<delivery::store::InboxRepository> inbox) : inbox_(std::move(inbox)) {}
  Result<exchange::DeliveryAssignmentHint> CurrentAssignment(const Context& c, std::string_view r,
                                                             std::string_view n) override {
    return inbox_->CurrentAssignment(c, r, n);
  }
  Result<std::vector<exchange::DeliveryResult>> PendingResultsForAssignment(const Context& c, std::string_view r,
                                                                            std::string_view n, std::int64_t g,
                                                                            int l) override {
    return inbox_->PendingResultsForAssignment(c, r, n, g, l);
  }
  Result<std::vector<exchange::DeliveryProjection>> PendingProjectionsForAssignment(const Context& c,
                                                                                    std::string_view r,
                                                                                    std::string_view n,
                                                                                    std::int64_t g, int l) override {
    return inbox_->PendingProjectionsForAssignment(c, r, n, g, l);
  }
  Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& c, std::string_view r, std::string_view n,
                                                              std::int64_t g, int l) override {
    return inbox_->PendingOutcomeAssignments(c, r, n, g, l);
  }
  Status AcknowledgeResult(const Context& c, std::string_view id, std::int64_t v, std::string_view h, Time t) override {
    return inbox_->AcknowledgeResult(c, id, v, h, t);
  }
  Status AcknowledgeProjection(const Context& c, std::string_view id, std::int64_t v, std::string_view h,
                               Time t) override {
    return inbox_->AcknowledgeProjection(c, id, v, h, t);
  }
  // Fails rather than pretending success, so that a create reaching this point shows up as an
  // error.
  Result<exchange::DeliveryResult> ExecuteCreate(const Context&, std::string_view, std::string_view, std::string_view,
                                                 std::int64_t) override {
    return Fail(Error::New("no commands are offered here"));
  }

 private:
  std::shared_ptr<delivery::store::InboxRepository> inbox_;
};

// Members are destroyed in reverse order: the worker goes first, while the stub cloud and the
// database it uses are still there. NewSite builds the site on the heap, so the address of the
// database stays the same when the site is handed over.
struct Site {
  testkit::MigratedDb db;
  terminal::fake_cloud_test::FakeCloud cloud;
  std::shared_ptr<delivery::store::InboxRepository> inbox;
  std::shared_ptr<IdleOutbox> outbox = std::make_shared<IdleOutbox>();
  // Time stands still unless a benchmark advances it, so which steps of a pass are due does not
  // depend on the machine's speed. The start is two hours after the time NewSite stores its
  // commands with.
  std::shared_ptr<clock::FixedClock> clock =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2026-12-16T12:00:00Z").value());
  std::shared_ptr<exchange::outbound::Worker> worker;
  // The identity shared by the stored documents, the outbox state and the stub cloud. NewSite
  // copies it and replaces the generation for each entry.
  docs::Assignment at{docs::Id('r', 1), docs::Id('n', 1), 1};
};

// A node of the given current generation with one stored command (result and projection of the
// padding) per listed generation entry.
std::unique_ptr<Site> NewSite(std::int64_t current, const std::vector<std::int64_t>& generations,
                              std::size_t projection_bytes) {
  // Returns null if a command or the assignment hint can't be stored, and both benchmarks check
  // for that before they use the site.
  auto site = std::make_unique<Site>();
  const Context ctx = Context::Background();
  // The restaurant row carries the same id as the documents stored below. The 'x' values merely
  // fill the timestamp columns.
  site->db.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                "VALUES (?, 'R', 'UTC', 'EUR', 1, 'x', 'x')",
                {site->at.RestaurantID});
  site->inbox = std::make_shared<delivery::store::InboxRepository>(site->db.db());
  sqlite::TxManager tx(site->db.db());
  const Time at = ParseRFC3339("2026-12-16T10:00:00Z").value();
  // Numbers the commands across the whole list, so ids stay distinct even where a generation
  // repeats. Five entries of 1 give commands 1 to 5, all in generation 1, while the entries 1 to
  // 20 give one command to each generation.
  std::uint64_t n = 0;
  for (std::int64_t g : generations) {
    ++n;
    docs::Assignment a = site->at;
    a.Generation = g;
    docs::Doc p = docs::ProjectionDocument(a, docs::Id('p', n), docs::Id('o', n), 1, docs::Id('c', n));
    // The size before padding, with an allowance for the note that may be added.
    const std::size_t base = docs::Text(p).size() + 12;
    // The comparison also protects the unsigned subtraction from wrapping round. If base is 912
    // and 20480 bytes are asked for, the note gets 19568 characters. With 0 bytes asked for, the
    // document stays as it is.
    if (projection_bytes > base) p["recipient"]["note"] = std::string(projection_bytes - base, 'n');
    // Sealed after the padding, so that the hash belongs to the text that is stored.
    const std::string projection = docs::Text(docs::Sealed(p, "projection_hash"));
    // The command, its result and its projection are written in one transaction and share the same
    // command and order ids. The first step that fails leaves the lambda with its error, and the
    // set-up is given up.
    Status stored = tx.WithinTx(ctx, [&](const Context& c) -> Status {
      NORVA_TRY_VOID(site->inbox->Persist(c, docs::Text(docs::CreateEnvelope(a, docs::Id('c', n), docs::Id('o', n))),
                                          a.RestaurantID, a.NodeID, g, at));
      NORVA_TRY_VOID(site->inbox->RecordResult(
          c, docs::Text(docs::ResultDocument(a, docs::Id('c', n), docs::Id('o', n), 1))));
      NORVA_TRY_VOID(site->inbox->RecordProjection(c, projection));
      return Ok();
    });
    if (!stored) return nullptr;
  }
  // The current generation is recorded apart from the stored commands. With 30 here and commands
  // in 1 to 20, all the stored outcomes belong to older generations.
  if (!site->inbox->RecordAssignmentHint(
          ctx, site->at.RestaurantID, site->at.NodeID,
          {.State = "active", .TargetNodeID = site->at.NodeID, .AssignmentGeneration = current}, at)) {
    return nullptr;
  }
  // The node and restaurant must be the ones the documents were stored under, because the inbox is
  // queried by both.
  site->outbox->state.NodeDeviceID = site->at.NodeID;
  site->outbox->state.RestaurantID = site->at.RestaurantID;
  site->outbox->state.AuthToken = "tok";
  // The stub cloud announces the same node and generation as the local hint, so the two sides
  // agree from the first pass on.
  site->cloud.Sync().SetDeliveryAssignment(
      nlohmann::json{{"state", "active"}, {"target_node_id", site->at.NodeID}, {"assignment_generation", current}});
  site->cloud.Sync().AcknowledgeDelivery(false);

  exchange::outbound::Config config;
  config.WorkerID = "bench";
  // With one nanosecond between pulls, the smallest step a benchmark makes with the clock is
  // enough for the next pull to be due.
  config.CloudPullInterval = std::chrono::nanoseconds(1);
  config.Clock = site->clock;
  // One inbox stands behind the fence barrier, the assignment discovery and the delivery exchange,
  // so all three see the same stored state.
  config.FenceBarrier = site->inbox;
  config.AssignmentDiscovery = site->inbox;
  config.DeliveryExchange = std::make_shared<InboxExchange>(site->inbox);
  config.DeliverySyncDiagnostics = delivery::store::NewSyncDiagnosticRepository(site->db.db());
  // The stub is reached over loopback without TLS, which the client has to be told to accept. The
  // timeout keeps a stuck request from hanging the benchmark.
  auto client = exchange::httpclient::NewClient(
      site->cloud.URL() + "/api/v1/sync/exchange",
      {exchange::httpclient::WithHTTPClient(std::make_shared<exchange::httpcall::Client>(
          exchange::httpcall::Options{.Timeout = 10s, .AllowInsecureHTTP = true}))});
  // The config is moved away here, so it must be complete by this point.
  site->worker = exchange::outbound::NewWorker(site->outbox, client, nullptr, std::move(config));
  return site;
}

// Both benchmarks keep their figures in this one map. The current pass uses its item count as key
// and the historical pass the negated number of older generations, so 5 and 50 can't collide with
// -2 and -20.
std::map<std::int64_t, double>& Seconds() {
  static std::map<std::int64_t, double> seconds;
  return seconds;
}

}  // namespace delivery_sync_bench

static void BM_DeliveryCurrentPass(benchmark::State& state) {
  using namespace delivery_sync_bench;
  const testkit::SilencedLogger silenced;
  const int items = static_cast<int>(state.range(0));
  // The round brackets matter: they make a vector of that many ones, where braces would make a
  // vector of two numbers.
  auto site = NewSite(1, std::vector<std::int64_t>(static_cast<std::size_t>(items), 1), 20 * 1024);
  if (!site) {
    state.SkipWithError("set-up failed");
    return;
  }
  const Context ctx = Context::Background();
  // The first pass runs the discovery too; the measured ones do not.
  if (Status first = site->worker->RunOnce(ctx); !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  // Requests made by the first pass are left out of the count per iteration.
  const std::size_t before = site->cloud.Sync().DeliveryRequests().size();
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    // Moves the fixed clock past the pull interval. Without it the clock would show the same
    // instant at each pass.
    site->clock->Advance(1ms);
    const auto start = std::chrono::steady_clock::now();
    Status pass = site->worker->RunOnce(ctx);
    spent += std::chrono::steady_clock::now() - start;
    if (!pass) {
      state.SkipWithError(pass.error().message().c_str());
      return;
    }
  }
  const auto requests = site->cloud.Sync().DeliveryRequests();
  // Checked once, on the last request: all items must have gone out in a single batch. If the
  // batch were capped, the time for 50 items would stand for fewer.
  if (requests.back()["results"].size() != static_cast<std::size_t>(items)) state.SkipWithError("batch not reported");
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Seconds()[items] = seconds;
  // Requests since the first pass, divided by the iterations: from 2 to 102 requests over 100
  // iterations gives 1.
  state.counters["delivery_requests"] =
      static_cast<double>(requests.size() - before) / static_cast<double>(state.iterations());
  // Needs the run with 5 items to have come before. With 4 ms for 5 items and 20 ms for 50 the
  // counter shows 5.
  if (items == 50 && Seconds().contains(5)) state.counters["vs_5"] = seconds / Seconds()[5];
}
BENCHMARK(BM_DeliveryCurrentPass)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

static void BM_DeliveryHistoricalPass(benchmark::State& state) {
  using namespace delivery_sync_bench;
  const testkit::SilencedLogger silenced;
  const int older = static_cast<int>(state.range(0));
  std::vector<std::int64_t> generations;
  // Generations 1 to the argument, one command each. They must stay below the current generation
  // 30 to count as older.
  for (int g = 1; g <= older; ++g) generations.push_back(g);
  // A projection size of 0 turns the padding off, so the figures reflect the number of generations
  // rather than the size of the documents.
  auto site = NewSite(30, generations, 0);
  if (!site) {
    state.SkipWithError("set-up failed");
    return;
  }
  const Context ctx = Context::Background();
  std::size_t historical = 0;
  // There is no unmeasured first pass here, so the first iteration includes whatever a first pass
  // does besides. The mark moves on after each pass.
  std::size_t before = site->cloud.Sync().DeliveryRequests().size();
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    // The clock jumps before each pass, the first included, so no real waiting is needed for the
    // historical step to fall due.
    site->clock->Advance(6s);
    const auto start = std::chrono::steady_clock::now();
    Status pass = site->worker->RunOnce(ctx);
    spent += std::chrono::steady_clock::now() - start;
    if (!pass) {
      state.SkipWithError(pass.error().message().c_str());
      return;
    }
    state.PauseTiming();
    // Fetched with the timer paused, because the list of requests grows with each pass and reading
    // it would weigh more and more on the figures.
    const auto requests = site->cloud.Sync().DeliveryRequests();
    // Looks at the requests of this pass alone, starting where the previous one ended.
    for (std::size_t i = before; i < requests.size(); ++i) {
      const std::int64_t g = requests[i]["capabilities"]["assignment_generation"];
      // A request that names generation 0 or the current 30 is left out. If a pass sent requests
      // for 30 and 7, one would be counted.
      if (g != 0 && g != 30) ++historical;
    }
    before = requests.size();
    state.ResumeTiming();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  // The negative key keeps this figure apart from those of the current pass.
  Seconds()[-older] = seconds;
  state.counters["historical_requests"] = static_cast<double>(historical) / static_cast<double>(state.iterations());
  // Compares with the figure under -2, so the run with 2 older generations must come first.
  if (older == 20 && Seconds().contains(-2)) state.counters["vs_2"] = seconds / Seconds()[-2];
}
// The smaller size is registered first, as the ratio depends on it.
BENCHMARK(BM_DeliveryHistoricalPass)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
