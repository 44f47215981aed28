// A process killed with SIGKILL inside the transaction that records a command's next result and the
// projection it caused leaves both journals and the inbox row at the earlier revision, or, once the
// transaction has committed, at the new one: never a half-written revision.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "backend/delivery/store/inbox_repository.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"

namespace norva::delivery::store::inbox_crash_test {

namespace docs = exchange::delivery_documents;
using docs::Id;
using exchange::DeliveryProjection;
using inbox::ParseDeliveryProjection;

constexpr char kDirVariable[] = "NORVA_DELIVERY_INBOX_CRASH_DIR";
const docs::Assignment kAt{Id('r', 1), Id('n', 1), 1};

// The child's part; never returns. Exits with 1 when setting up or a write fails. Revision 1 is
// committed; revision 2 is written in one transaction, and the process kills itself before the commit
// (kill_after_commit false) or just after it.
[[noreturn]] void RecordUntilKilled(const std::string& dir, bool kill_after_commit) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/inbox.db", nullptr);
  if (!opened) std::_Exit(1);
  std::shared_ptr<sqldb::Db> db = *opened;
  const Context ctx = Context::Background();
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!baseline || !db->ExecContext(ctx, std::string(*baseline))) std::_Exit(1);
  if (!db->ExecContext(ctx,
                       "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                       "VALUES (?, 'R', 'UTC', 'EUR', 1, 'x', 'x')",
                       {kAt.RestaurantID})) {
    std::_Exit(1);
  }
  InboxRepository repo(db);
  sqlite::TxManager tx(db);
  const Time now = ParseRFC3339("2026-12-16T10:00:00Z").value();
  if (!repo.Persist(ctx, docs::Text(docs::CreateEnvelope(kAt, Id('c', 1), Id('o', 1))), kAt.RestaurantID, kAt.NodeID,
                    1, now)) {
    std::_Exit(1);
  }
  const auto revision = [&](std::int64_t n) {
    return tx.WithinTx(ctx, [&](const Context& c) -> Status {
      NORVA_TRY_VOID(repo.RecordResult(c, docs::Text(docs::ResultDocument(kAt, Id('c', 1), Id('o', 1), n))));
      // The large projection makes the transaction span many pages of the write-ahead log.
      docs::Doc p = docs::ProjectionDocument(kAt, Id('p', n), Id('o', 1), n, Id('c', 1));
      p["recipient"]["note"] = std::string(512 * 1024, static_cast<char>('a' + n));
      NORVA_TRY_VOID(repo.RecordProjection(c, docs::Text(docs::Sealed(p, "projection_hash"))));
      if (n == 2 && !kill_after_commit) std::raise(SIGKILL);
      return Ok();
    });
  };
  if (!revision(1) || !revision(2)) std::_Exit(1);
  std::raise(SIGKILL);
  std::_Exit(3);
}

class DeliveryInboxCrash : public ::testing::TestWithParam<bool> {};

TEST_P(DeliveryInboxCrash, LeavesTheEarlierRevisionOrTheWholeNewOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool committed = GetParam();
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(RecordUntilKilled(dir, committed), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  auto opened = sqlite::OpenWithDriver(dir + "/inbox.db", nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<sqldb::Db> db = *opened;
  const Context ctx = Context::Background();
  std::string integrity;
  ASSERT_TRUE(db->QueryRowContext(ctx, "PRAGMA integrity_check").Scan(integrity));
  EXPECT_EQ(integrity, "ok");
  std::string journals;
  ASSERT_TRUE(db->QueryRowContext(ctx,
                                  "SELECT (SELECT group_concat(result_revision) FROM delivery_command_results) || '/' || "
                                  "(SELECT group_concat(edge_revision) FROM delivery_projections) || '/' || "
                                  "(SELECT result_revision || ':' || result_hash FROM delivery_command_inbox) || '/' || "
                                  "(SELECT result_hash FROM delivery_command_results ORDER BY result_revision DESC "
                                  "LIMIT 1)")
                  .Scan(journals));
  const std::string h1 = docs::ResultDocument(kAt, Id('c', 1), Id('o', 1), 1)["result_hash"];
  const std::string h2 = docs::ResultDocument(kAt, Id('c', 1), Id('o', 1), 2)["result_hash"];
  if (committed) {
    EXPECT_EQ(journals, "1,2/1,2/2:" + h2 + "/" + h2);
  } else {
    EXPECT_EQ(journals, "1/1/1:" + h1 + "/" + h1);
  }
  // Every stored projection is whole: its text is the document its hash was taken over.
  InboxRepository repo(db);
  auto latest = repo.LatestProjectionForDeliveryOrder(ctx, Id('o', 1));
  ASSERT_TRUE(latest);
  auto parsed = ParseDeliveryProjection(latest->JSON);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  ASSERT_TRUE(db->Close());
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterCommit, DeliveryInboxCrash, ::testing::Values(false, true));

}  // namespace norva::delivery::store::inbox_crash_test
