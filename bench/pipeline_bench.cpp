// The cost of the command pipeline: one full operator command (duplicate check, session check, two
// domain rows, local event and outbox row with a producer sequence) in one immediate transaction on
// the real schema. Compare with BM_WithinTxTwoInserts: the ratio is what the pipeline adds.

#include <benchmark/benchmark.h>

#include <string>

#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/shared/envelope_json.h"
#include "backend/platform/shared/operator_session.h"
#include "backend/platform/shared/outbox_writer.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/store/repository.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::bench {

static void BM_OperatorCommandPipeline(benchmark::State& state) {
  using namespace testkit;
  testing::TempDir dir;
  auto db = sqlite::OpenWithDriver(dir.File("bench.db"), nullptr).value();
  const Context ctx = Context::Background();
  auto setup = [&]() -> Status {
    NORVA_TRY_VOID(db->ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
    NORVA_TRY_VOID(db->ExecContext(ctx, kSiteSeedSQL));
    NORVA_TRY_VOID(db->ExecContext(ctx, GrantSQL({"pos.shift.open"})));
    NORVA_TRY_VOID(db->ExecContext(ctx, "CREATE TABLE sample_rows (id TEXT PRIMARY KEY, shift_id TEXT NOT NULL)"));
    return Ok();
  };
  if (Status s = setup(); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto repo = testkit::NewSiteTestRepository(db);
  (void)repo->EnsureEdgeSyncProducer(ctx, kNode, "epoch-1", "2024-05-01T09:00:00Z");
  sqlite::TxManager manager(db);
  const testkit::SilencedLogger silenced;
  idgen::UUIDGenerator ids;
  clock::SystemClock clock;
  shared::CommandMeta meta{.NodeDeviceID = kNode, .ClientDeviceID = "pos-1", .ActorEmployeeID = kEmployee,
                           .SessionID = kSession};

  for (auto _ : state) {
    meta.CommandID = ids.NewID();
    const std::string shift_id = ids.NewID();
    Status s = manager.WithinTx(ctx, [&](const Context& c) -> Status {
      NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(c, *repo, meta.CommandID));
      NORVA_TRY(auto op, shared::EnsureOperatorSession(c, *repo, meta, "pos.shift.open"));
      if (!op) return Fail(domainerror::kErrForbidden, "operator session is required");
      sqldb::Runner& runner = tx::RunnerOr(c, *db);
      NORVA_TRY_VOID(runner.ExecContext(c, "INSERT INTO sample_rows (id, shift_id) VALUES (?, ?)", {shift_id + "-a", shift_id}));
      NORVA_TRY_VOID(runner.ExecContext(c, "INSERT INTO sample_rows (id, shift_id) VALUES (?, ?)", {shift_id + "-b", shift_id}));
      json::OrderedJson data = {{"shift_id", shift_id}};
      return shared::WriteOutbox(c, *repo, ids, clock,
                                 {.Meta = meta, .RestaurantID = kRestaurant, .ShiftID = shift_id,
                                  .AggregateType = "Shift", .AggregateID = shift_id, .EventType = "ShiftOpened",
                                  .Payload = shared::EncodePayload(data)});
    });
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_OperatorCommandPipeline);

}  // namespace norva::bench
