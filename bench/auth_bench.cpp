// The cost of a PIN login: the whole auth service call (limiter, node and device checks, one PBKDF2
// derivation per active employee with a PIN, the session row, the client-device touch and the
// "AuthSessionStarted" outbox row) on a temp-file database holding the real schema.
//
// Arguments of BM_PinLogin: active employees with a PIN, the iteration count stored in their hashes,
// and where the matching employee stands in the restaurant's list (0 first, 1 last). Every hash is
// checked whatever the position, so first and last should cost the same. An iteration count of 1
// leaves only the database work, which shows how much of a login the derivations take.
// BM_VerifyPIN is one derivation alone at the same counts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "backend/auth/app/service.h"
#include "backend/auth/shared/permissions.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "testing/pin_hash.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace auth_bench {

std::string PinOf(int employee) { return std::to_string(100000 + employee); }

}  // namespace auth_bench

static void BM_PinLogin(benchmark::State& state) {
  using namespace testkit;
  const int employees = static_cast<int>(state.range(0));
  const int iterations = static_cast<int>(state.range(1));
  const int matching = state.range(2) == 0 ? 0 : employees - 1;

  testing::TempDir dir;
  auto db = sqlite::OpenWithDriver(dir.File("bench.db"), nullptr).value();
  const Context ctx = Context::Background();
  auto setup = [&]() -> Status {
    NORVA_TRY_VOID(db->ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
    NORVA_TRY_VOID(db->ExecContext(ctx, kSiteSeedSQL));
    NORVA_TRY_VOID(db->ExecContext(ctx, kPairedNodeSQL));
    NORVA_TRY_VOID(db->ExecContext(ctx, GrantSQL({"pos.floor.view", "pos.order.view"})));
    // The seeded emp-1 keeps its blank hash: it is never verified. The list is read in created_at order.
    for (int i = 0; i < employees; ++i) {
      char created[32];
      std::snprintf(created, sizeof created, "2024-05-01T09:%02d:%02dZ", 1 + i / 60, i % 60);
      NORVA_TRY_VOID(db->ExecContext(
          ctx,
          "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
          "VALUES (?, 'rest-1', 'role-1', ?, ?, 1, ?, ?)",
          {"bench-emp-" + std::to_string(i), "Employee " + std::to_string(i),
           TestPINHash(auth_bench::PinOf(i), "salt-" + std::to_string(i), iterations), std::string(created),
           std::string(created)}));
    }
    return Ok();
  };
  if (Status s = setup(); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto repo = testkit::NewSiteTestRepository(db);
  if (Status producer = repo->EnsureEdgeSyncProducer(ctx, kNode, "epoch-1", "2024-05-01T09:00:00Z"); !producer) {
    state.SkipWithError(producer.error().message().c_str());
    return;
  }
  const testkit::SilencedLogger silenced;
  auto service = auth::app::NewService({repo, std::make_shared<sqlite::TxManager>(db),
                                        std::make_shared<idgen::UUIDGenerator>(),
                                        std::make_shared<clock::SystemClock>()});
  // Every login succeeds, and a success clears the device's failure count: the limiter never refuses.
  auth::app::PinLoginCommand cmd;
  cmd.NodeDeviceID = kNode;
  cmd.ClientDeviceID = "pos-bench";
  cmd.PIN = auth_bench::PinOf(matching);
  const std::string expected = "bench-emp-" + std::to_string(matching);

  for (auto _ : state) {
    auto login = service->PinLogin(ctx, cmd);
    if (!login || login->Actor.EmployeeID != expected) {
      state.SkipWithError(login ? "logged in the wrong employee" : login.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(login->Session.ID);
  }

  std::int64_t outbox = 0;
  Status counted =
      db->QueryRowContext(ctx, "SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'AuthSessionStarted'", {})
          .Scan(outbox);
  if (!counted) state.SkipWithError(counted.error().message().c_str());
  state.counters["outbox_rows"] = static_cast<double>(outbox);
  // The figures are taken; the temporary database goes with its folder.
  (void)db->Close();
}
BENCHMARK(BM_PinLogin)
    ->ArgNames({"employees", "iterations", "last"})
    ->Args({10, 1, 1})
    ->Args({100, 1, 1})
    ->Args({10, 1000, 1})
    ->Args({100, 1000, 0})
    ->Args({100, 1000, 1})
    ->Args({10, 100000, 1})
    ->Unit(benchmark::kMillisecond);

static void BM_VerifyPIN(benchmark::State& state) {
  const std::string stored = testkit::TestPINHash("482193", "salt-v", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Status s = auth::VerifyPIN(stored, "482193");
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_VerifyPIN)->ArgName("iterations")->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
