// A process killed with SIGKILL in the middle of a ticket confirmation leaves the ticket either used
// with both of its events or active with none: a child process confirms tickets one after another
// through the real store and the entrance checker service, and kills itself inside a confirmation's
// transaction, right after the ticket was marked used and before its events were written; the
// database then opens, passes the integrity check and holds every earlier confirmation whole.

#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/ticket/checker/app/service.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::ticket_crash_test {

constexpr char kDirVariable[] = "NORVA_TICKET_CRASH_DIR";
constexpr int kTickets = 40;
// The confirmation inside which the child kills itself (0-based).
constexpr int kKilledAt = 25;

// The composite that kills the process once the chosen ticket has been marked used in its
// transaction.
class KillingRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  Status MarkTicketUnitUsed(const Context& ctx, std::string_view id, Time at) override {
    Status marked = posstore::Repository::MarkTicketUnitUsed(ctx, id, at);
    if (marked && id == "t-" + std::to_string(kKilledAt)) std::raise(SIGKILL);
    return marked;
  }
};

std::string SeedSQL() {
  std::string sql = std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
                    ticket::testsite::SiteSQL() + testkit::GrantSQL({"pos.checker.use"}) + ";";
  for (int i = 0; i < kTickets; ++i) {
    const std::string n = std::to_string(i);
    sql += ticket::testsite::PassLineSQL("l-" + n, "2024-05-01T09:31:00Z") +
           ticket::testsite::UnitSQL("t-" + n, "l-" + n, i + 1);
  }
  return sql;
}

// The child's part; never returns. Exits with 1 when setting up or a confirmation fails.
[[noreturn]] void ConfirmUntilKilled(const std::string& dir) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/tickets.db", nullptr);
  if (!opened) std::_Exit(1);
  std::shared_ptr<sqldb::Db> db = *opened;
  const Context ctx = Context::Background();
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!baseline || !db->ExecContext(ctx, std::string(*baseline)) || !db->ExecContext(ctx, SeedSQL())) std::_Exit(1);
  auto repo = std::make_shared<KillingRepository>(db, order::app::OrderSiteStores(db));
  const auto clock = std::make_shared<clock::SystemClock>();
  auto checker = checker::app::NewService(
      {repo, std::make_shared<sqlite::TxManager>(db), std::make_shared<idgen::UUIDGenerator>(), clock},
      checker::app::ServiceSettings{.Sessions = testkit::SiteTestSessions(clock)});
  const shared::CommandMeta meta = testkit::SiteTestOperator();
  if (!checker->SelectSectionAsOperator(ctx, meta, "sec-gate")) std::_Exit(1);
  for (int i = 0; i < kTickets; ++i) {
    auto result = checker->ConfirmTicketAsOperator(ctx, meta, "NVT1:t-" + std::to_string(i));
    if (!result || !result->Allowed) std::_Exit(1);
  }
  std::_Exit(3);
}

TEST(TicketCrash, AKillDuringAConfirmationLeavesEachTicketWholeOrUntouched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(ConfirmUntilKilled(dir), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  auto opened = sqlite::OpenWithDriver(dir + "/tickets.db", nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<sqldb::Db> db = *opened;
  const Context ctx = Context::Background();
  std::string integrity;
  ASSERT_TRUE(db->QueryRowContext(ctx, "PRAGMA integrity_check").Scan(integrity));
  EXPECT_EQ(integrity, "ok");

  for (int i = 0; i < kTickets; ++i) {
    const std::string id = "t-" + std::to_string(i);
    std::string status;
    std::int64_t checked = 0, used = 0;
    ASSERT_TRUE(db->QueryRowContext(ctx, "SELECT status FROM ticket_units WHERE id = ?", {id}).Scan(status));
    ASSERT_TRUE(db->QueryRowContext(ctx,
                                    "SELECT (SELECT COUNT(*) FROM local_event_log WHERE event_type = "
                                    "'TicketCodeChecked' AND aggregate_id = ?1), (SELECT COUNT(*) FROM "
                                    "local_event_log WHERE event_type = 'TicketServiceUsed' AND aggregate_id = ?1)",
                                    {id})
                    .Scan(checked, used));
    if (i < kKilledAt) {
      EXPECT_EQ(status + "/" + std::to_string(checked) + "/" + std::to_string(used), "used/1/1") << id;
    } else {
      EXPECT_EQ(status + "/" + std::to_string(checked) + "/" + std::to_string(used), "active/0/0") << id;
    }
  }
  // The outbox holds exactly the events of the journal: two per committed confirmation and the selection.
  std::int64_t outbox = 0;
  ASSERT_TRUE(db->QueryRowContext(ctx, "SELECT COUNT(*) FROM pos_sync_outbox").Scan(outbox));
  EXPECT_EQ(outbox, 2 * kKilledAt + 1);
  ASSERT_TRUE(db->Close());
}

}  // namespace norva::edgeruntime::ticket_crash_test
