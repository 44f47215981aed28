// A process killed with SIGKILL in the middle of a write load loses nothing it acknowledged: a child
// process runs operator commands through the real store (the back-end's allocator settings and
// background checkpointer included) from several threads, notes each command once its transaction has
// committed, and kills itself while the others are mid-transaction; the database then opens through
// the runtime gate, passes the integrity check, holds every noted command, and its producer sequence
// has no gap.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/allocator/allocator.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/checkpointer.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/operator_command.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::crash_recovery_test {

using namespace std::chrono_literals;

// The folder of the run, handed from the test to the child process it starts.
constexpr char kDirVariable[] = "NORVA_CRASH_RECOVERY_DIR";
constexpr int kWriters = 4;
// Commands acknowledged before the child kills itself.
constexpr int kAcknowledgedBeforeKill = 400;

// The child's part; never returns. Exits with 1 when the store fails, 2 when the load never reaches
// the mark.
[[noreturn]] void WriteUntilKilled(const std::string& dir) {
  using namespace testkit;
  const testkit::SilencedLogger silenced;
  allocator::Configure();
  const std::string path = dir + "/crash.db";
  auto opened = sqlite::OpenWithDriver(path, nullptr);
  if (!opened) std::_Exit(1);
  std::shared_ptr<sqldb::Db> db = *opened;
  const Context ctx = Context::Background();
  if (!SetUpOperatorCommandSite(ctx, *db)) std::_Exit(1);
  const int acks = ::open((dir + "/acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (acks < 0) std::_Exit(1);

  auto [run_ctx, cancel] = ctx.WithCancel();
  std::thread checkpointer([&, run_ctx = run_ctx] { (void)sqlite::RunCheckpointer(run_ctx, path, *db); });
  auto repo = NewSiteTestRepository(db);
  sqlite::TxManager manager(db);
  const auto clock = std::make_shared<clock::SystemClock>();
  const shared::SessionPolicy sessions{.RuntimeSessionEpoch = kSessionEpoch, .Clock = clock};
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      idgen::UUIDGenerator ids;
      shared::CommandMeta meta{.NodeDeviceID = kNode, .ClientDeviceID = "pos-1", .ActorEmployeeID = kEmployee,
                               .SessionID = kSession};
      for (;;) {
        meta.CommandID = ids.NewID();
        const std::string shift_id = ids.NewID();
        Status s = manager.WithinTx(ctx, [&](const Context& c) -> Status {
          return RunOperatorCommand(c, *repo, *db, ids, *clock, sessions, meta, shift_id);
        });
        if (!s) std::_Exit(1);
        // Acknowledged: one write of one line, in the file before the next command starts.
        const std::string line = meta.CommandID + "\n";
        if (::write(acks, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
        acknowledged.fetch_add(1);
      }
    });
  }
  for (int waited = 0; acknowledged.load() < kAcknowledgedBeforeKill; ++waited) {
    if (waited > 60'000) std::_Exit(2);
    std::this_thread::sleep_for(1ms);
  }
  // The writers are inside their next transactions now.
  std::raise(SIGKILL);
  std::_Exit(3);
}

TEST(CrashRecovery, KilledMidWriteLoadKeepsEveryAcknowledgedCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(WriteUntilKilled(dir), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  std::set<std::string> acknowledged;
  std::ifstream acks(dir + "/acks");
  for (std::string line; std::getline(acks, line);) acknowledged.insert(line);
  ASSERT_GE(acknowledged.size(), static_cast<std::size_t>(kAcknowledgedBeforeKill));

  auto opened = sqlite::OpenWithDriver(dir + "/crash.db", nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<sqldb::Db> db = *opened;
  const Context ctx = Context::Background();
  std::string integrity;
  ASSERT_TRUE(db->QueryRowContext(ctx, "PRAGMA integrity_check").Scan(integrity));
  EXPECT_EQ(integrity, "ok");

  std::set<std::string> stored;
  auto rows = db->QueryContext(ctx, "SELECT command_id FROM pos_sync_outbox");
  ASSERT_TRUE(rows.has_value());
  while (rows->Next()) {
    std::string id;
    ASSERT_TRUE(rows->Scan(id));
    stored.insert(id);
  }
  ASSERT_TRUE(rows->Err());
  rows->Close();
  std::size_t missing = 0;
  for (const std::string& id : acknowledged) missing += stored.contains(id) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged commands";

  // Every committed command holds one number of the producer's sequence: 1, 2, ... without a gap, in
  // the local events and in the outbox alike, the last one the producer's own.
  for (const char* table : {"local_event_log", "pos_sync_outbox"}) {
    SCOPED_TRACE(table);
    std::int64_t count = 0, lowest = 0, highest = 0, distinct = 0;
    ASSERT_TRUE(db->QueryRowContext(ctx, std::string("SELECT count(*), min(producer_sequence), max(producer_sequence), "
                                                     "count(DISTINCT producer_sequence) FROM ") + table)
                    .Scan(count, lowest, highest, distinct));
    EXPECT_EQ(count, static_cast<std::int64_t>(stored.size()));
    EXPECT_EQ(lowest, 1);
    EXPECT_EQ(highest, count);
    EXPECT_EQ(distinct, count);
  }
  std::int64_t last = 0;
  ASSERT_TRUE(db->QueryRowContext(ctx, "SELECT last_sequence_no FROM edge_sync_producer WHERE producer_id = 'node-1'")
                  .Scan(last));
  EXPECT_EQ(last, static_cast<std::int64_t>(stored.size()));
  std::int64_t sample_rows = 0;
  ASSERT_TRUE(db->QueryRowContext(ctx, "SELECT count(*) FROM sample_rows").Scan(sample_rows));
  EXPECT_EQ(sample_rows, 2 * static_cast<std::int64_t>(stored.size()));
  ASSERT_TRUE(db->Close());
}

}  // namespace norva::edgeruntime::crash_recovery_test
