// A "menu" snapshot package of 5,000 items taken in by package intake: verified (size, payload hash,
// canonical hash), decoded, applied in one transaction, archived and acknowledged with the local state
// hash; and the same package offered again, which intake answers from the stored sync state and the
// local state hash as a skip, without applying it again ("skip_share" is the skip's mean time as a
// share of one application's, from the two timings of the same run).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/catalog/store/repository.h"
#include "backend/exchange/apply/package_applier.h"
#include "backend/exchange/apply/store_repository.h"
#include "backend/exchange/packages/intake.h"
#include "backend/menu/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "common/syncjson/syncjson.h"
#include "testing/migrated_db.h"

namespace norva::bench {

namespace masterdata_apply_bench {

// Sets the number of catalog rows, of payload items and the "items" counter together. The
// benchmark's name spells 5000 as text and does not follow a change here.
constexpr int kItems = 5000;

// One seeded database with an intake wired onto it. The pointer members are initialised in
// declaration order and each is built from earlier ones (modifiers_, composite_, service_,
// intake_), so reordering them would hand a null or unbuilt pointer on. The constructor body runs
// after all of them.
class Site {
 public:
  Site() {
    // One transaction around the inserts; without it SQLite would commit each of the 5,000 rows
    // separately.
    db_.Exec("BEGIN");
    for (int i = 0; i < kItems; ++i) {
      db_.Exec(
          "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at, cloud_version) "
          "VALUES (?, 'dish', ?, ?, 'pcs', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', 1)",
          {"ci-" + std::to_string(i), "Dish " + std::to_string(i), "SKU-" + std::to_string(i)});
    }
    db_.Exec("COMMIT");
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < kItems; ++i) {
      // Item i refers to the catalog row seeded above with the same number: "mi-7" points to
      // "ci-7" at price 107. Both loops must keep the same range and id format.
      items.push_back({{"id", "mi-" + std::to_string(i)}, {"catalog_item_id", "ci-" + std::to_string(i)},
                       {"name", "Dish number " + std::to_string(i)}, {"price", 100 + i}, {"currency", "RUB"},
                       {"active", true}});
    }
    // Serialised once and kept as text, so every package carries identical bytes and the canonical
    // hash below need not be computed again.
    payload_ = nlohmann::json{{"menu_items", items}}.dump();
    canonical_ = syncjson::StateHash(payload_).value_or("");
  }

  // Versions differ in the package id, version, revision and checkpoint token, while the content
  // stays the same: version 2 gives "pkg-menu-2" and "cp-2".
  exchange::CloudPackage Package(std::int64_t version) const {
    exchange::CloudPackage p;
    p.PackageID = "pkg-menu-" + std::to_string(version);
    p.StreamName = "menu";
    p.NodeDeviceID = "node-1";
    p.RestaurantID = "rest-1";
    p.SyncMode = "snapshot_replace";
    p.CloudVersion = version;
    p.ToRevision = version;
    p.SnapshotReplace = true;
    p.SchemaVersion = 1;
    p.PayloadJSON = payload_;
    // Size and SHA-256 describe the exact bytes of payload_, so they must be taken from the same
    // string that goes into PayloadJSON.
    p.PayloadSizeBytes = static_cast<std::int64_t>(payload_.size());
    p.PayloadSHA256 = shared::SHA256Hex(payload_);
    p.CanonicalSHA256 = canonical_;
    p.CheckpointToken = "cp-" + std::to_string(version);
    return p;
  }

  exchange::packages::Intake& intake() { return *intake_; }
  testkit::MigratedDb& db() { return db_; }

 private:
  // Answers as a node that is already paired, with the same device and restaurant ids that Package
  // writes; change them in both places.
  class Paired final : public exchange::packages::IntakeProvisioning {
   public:
    Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context&) override {
      return terminal::EdgeProvisioningState{.NodeDeviceID = "node-1", .RestaurantID = "rest-1"};
    }
    Status TryCompletePairing(const Context&) override { return Ok(); }
  };

  // Declared first so that it exists before the repositories that take its handle, and is
  // destroyed after them.
  testkit::MigratedDb db_;
  std::shared_ptr<modifier::store::Repository> modifiers_ = modifier::store::NewRepository(db_.db());
  std::shared_ptr<posstore::Repository> composite_ = posstore::NewRepository(
      db_.db(), posstore::WithCatalogRepository(catalog::store::NewRepository(db_.db())),
      posstore::WithModifierRepository(modifiers_),
      posstore::WithMenuRepository(menu::store::NewRepository(db_.db(), menu::store::ModifierReaderOf(modifiers_))));
  // The apply service and the intake share this generator and the clock below.
  std::shared_ptr<idgen::Generator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  // The system clock: a package applied again would carry a later applied time.
  std::shared_ptr<const clock::Clock> clock_ = std::make_shared<clock::SystemClock>();
  std::shared_ptr<exchange::apply::Service> service_ = exchange::apply::NewService(
      shared::ServiceDeps<exchange::apply::Repository>{
          std::make_shared<exchange::apply::StoreRepository<posstore::Repository>>(composite_),
          std::make_shared<sqlite::TxManager>(db_.db()), ids_, clock_});
  std::shared_ptr<exchange::packages::Intake> intake_ = exchange::packages::NewIntake(exchange::packages::Deps{
      .Repo = std::make_shared<exchange::packages::StoreIntakeRepository<posstore::Repository>>(composite_),
      .Provisioning = std::make_shared<Paired>(),
      .Applier = std::make_shared<exchange::apply::PackageApplier>(service_),
      .IDs = ids_,
      .Clock = clock_});
  std::string payload_;
  std::string canonical_;
};

double g_apply_seconds = 0;

}  // namespace masterdata_apply_bench

// Each iteration a new cloud version of the same 5,000 items: the whole apply path with its hash.
static void BM_ApplyMenuSnapshot5000(benchmark::State& state) {
  masterdata_apply_bench::Site site;
  const Context ctx = Context::Background();
  // The loop increments before use, so the first package is version 2 and the fifth is version 6.
  std::int64_t version = 1;
  for (auto _ : state) {
    // Building a package copies and hashes the whole payload, which is the sender's work and stays
    // out of the measured time.
    state.PauseTiming();
    const auto package = site.Package(++version);
    state.ResumeTiming();
    (void)site.intake().ApplySyncExchangeCloudPackages(ctx, {package});
  }
  // The loop discards the results, so success is read from the stored state: after five iterations
  // the row must be applied at version 6.
  if (site.db().Count("SELECT COUNT(*) FROM cloud_master_sync_state WHERE stream_name = 'menu' AND status = 'applied' "
                      "AND last_cloud_version = ?",
                      {version}) != 1) {
    state.SkipWithError("the menu snapshot was not applied");
  }
  state.counters["items"] = masterdata_apply_bench::kItems;
}
BENCHMARK(BM_ApplyMenuSnapshot5000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The package applied once, then offered again: a skip with the acknowledgement recovered.
static void BM_ReofferedMenuSnapshotIsSkipped(benchmark::State& state) {
  masterdata_apply_bench::Site site;
  const Context ctx = Context::Background();
  // Built once and offered unchanged every time, so that each offer in the loop repeats the same
  // version and hashes.
  const auto package = site.Package(2);
  // The first application is timed by hand before the loop, which keeps it out of the benchmark's
  // reported time.
  const auto started = std::chrono::steady_clock::now();
  (void)site.intake().ApplySyncExchangeCloudPackages(ctx, {package});
  const double apply_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Read after the first application, as the baseline for the check that follows the loop.
  const std::string applied_at =
      site.db().Text("SELECT last_applied_at FROM cloud_master_sync_state WHERE stream_name = 'menu'");
  // Summed separately from the library's timing so that the mean can be divided by apply_seconds.
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)site.intake().ApplySyncExchangeCloudPackages(ctx, {package});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  if (site.db().Text("SELECT last_applied_at FROM cloud_master_sync_state WHERE stream_name = 'menu'") != applied_at) {
    state.SkipWithError("the re-offered package was applied again");
  }
  // With 20 skips taking 0.1 s in total and an application of 0.5 s, the mean is 0.005 s and the
  // share 0.01. The guard gives 0 instead of dividing by zero.
  state.counters["skip_share"] = n > 0 && apply_seconds > 0 ? (total / static_cast<double>(n)) / apply_seconds : 0;
}
BENCHMARK(BM_ReofferedMenuSnapshotIsSkipped)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace norva::bench
