/*
 * Tests the service wiring over a migrated test database with fixed clocks and sequence id
 * generators, so that sessions and times are repeatable. The first group builds compositions over
 * one database and rewrites the stored session row to show which run's epoch and clock decide
 * whether an operator read passes. A second part runs the after-close backup hook and inspects the
 * file and log record it leaves. The last part drives the order port through provider and manual
 * orders. Sessions must be stamped with an epoch after Build, because the epoch comes from the
 * auth service that Build makes.
 */
#include "backend/pos/composition/composition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/delivery_order_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "common/platform/base/time.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::composition::composition_test {

using namespace std::chrono_literals;
using testkit::MigratedDb;

// Two compositions over one database, as two runtimes of one process one after the other: each checks
// operator sessions against its own run's epoch and its own clock.
class BuildTest : public ::testing::Test {
 protected:
  // The default logger is process-wide, so the old one is saved first and given back in TearDown,
  // which GoogleTest runs even when a fatal assertion ends SetUp or the test body.
  void SetUp() override {
    previous_ = logging::SetDefault(
        logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    db_.SeedSite();
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.sync.view"}));
  }
  void TearDown() override { logging::SetDefault(previous_); }

  // Each call makes its own repository, transaction manager and id generator, while the database
  // and the clock are shared by all compositions of the test. The generator argument grows by
  // 0x1000 per call (4096, then 8192), so two compositions are not given the same one.
  std::shared_ptr<Deps> NewDeps() {
    return Build(testkit::NewSiteTestRepository(db_.db()), std::make_shared<sqlite::TxManager>(db_.db()),
                 std::make_shared<idgen::SequenceGenerator>(next_ids_++ * 0x1000), clock_, BuildOptions{});
  }
  // The outcome of one operator read of the seeded session: "ok" or the refusal.
  static std::string ListOutbox(const Deps& deps) {
    auto rows = deps.Outbox->ListOutboxAsOperator(Context::Background(), testkit::SiteTestOperator(), 10);
    return rows ? "ok" : rows.error().message();
  }

  MigratedDb db_;
  // Stands still until a test calls Advance; every composition built by NewDeps holds this same
  // object, so one call moves them all.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::uint64_t next_ids_ = 1;
  std::shared_ptr<logging::Logger> previous_;
};

// Both compositions read the same session row, so stamping it with one epoch must admit one of
// them and shut out the other.
TEST_F(BuildTest, EachCompositionChecksSessionsAgainstItsOwnRun) {
  std::shared_ptr<Deps> first = NewDeps();
  std::shared_ptr<Deps> second = NewDeps();
  // With equal epochs the checks below could not tell the two runs apart, so the test stops here
  // in that case.
  ASSERT_NE(first->Auth->RuntimeSessionEpoch(), second->Auth->RuntimeSessionEpoch());

  // The update has no WHERE clause: each stored session now belongs to the first run.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE auth_sessions SET process_epoch = '" + first->Auth->RuntimeSessionEpoch() + "'"));
  EXPECT_EQ(ListOutbox(*first), "ok");
  EXPECT_EQ(ListOutbox(*second), "forbidden: session is not active");

  // Turning the stamp round rules out that the second composition refuses everything, or that the
  // first accepts any epoch.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE auth_sessions SET process_epoch = '" + second->Auth->RuntimeSessionEpoch() + "'"));
  EXPECT_EQ(ListOutbox(*first), "forbidden: session is not active");
  EXPECT_EQ(ListOutbox(*second), "ok");
}

// The expiry lies one second after the fixed clock and long before the real date, so a check
// against the system clock would already refuse the first read.
TEST_F(BuildTest, SessionExpiryIsReadOnTheCompositionsClock) {
  std::shared_ptr<Deps> deps = NewDeps();
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE auth_sessions SET process_epoch = '" + deps->Auth->RuntimeSessionEpoch() +
                                   "', expires_at = '2024-05-01T10:00:01Z'"));
  EXPECT_EQ(ListOutbox(*deps), "ok");
  // The clock now reads 10:00:01, exactly the expiry time. The refusal shows that the end is
  // exclusive: a session is active only while the time is before it.
  clock_->Advance(1s);
  EXPECT_EQ(ListOutbox(*deps), "forbidden: session is not active");
}

}  // namespace norva::composition::composition_test

namespace norva::composition::composition_test {

// The cash sessions' after-close hook: a named online copy of the database, logged with the session.
TEST(CashSessionBackupTest, TheBackupIsNamedForTheCloseAndCarriesTheSessionAsItsReason) {
  // The hook is called directly, without closing a cash session, so only its naming, its log
  // record and its returned status are under test.
  MigratedDb db;
  norva::testing::TempDir dir;
  const std::string backups = (dir.path() / "backups").string();
  auto capture = std::make_shared<logging::CaptureWriter>();
  // Captures at info level because the test reads the record of a successful backup, which an
  // error-level logger would drop.
  auto previous = logging::SetDefault(logging::NewJSONLogger(capture, logging::kLevelInfo));
  // Asks SQLite itself for the path of the main database file, so the hook gets the path of the
  // very database that the open handle uses.
  const std::string db_path = db.Text("SELECT file FROM pragma_database_list WHERE name = 'main'");
  cash::app::CashSessionBackupFunc backup = NewCashSessionBackupFunc(db.db(), db_path, backups, nullptr);
  Status written = backup(Context::Background(), cash::app::CashSessionBackupRequest{
                                                     .RestaurantID = "rest-1", .CashSessionID = "cs-42"});
  // Restored before the first assertion: a failed ASSERT returns from the test at once and would
  // leave the capturing logger installed for later tests.
  logging::SetDefault(previous);
  ASSERT_TRUE(written) << written.error().message();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(backups)) names.push_back(entry.path().filename().string());
  // Exactly one entry also means that the backup leaves no side file next to the finished copy.
  ASSERT_EQ(names.size(), 1u);
  // Only the fixed parts of the name are compared: the module and label with the first character
  // after them, and the ending. What lies between varies from run to run.
  EXPECT_TRUE(names[0].starts_with("pos-backend_backup_after_cash_session_close_2")) << names[0];
  EXPECT_TRUE(names[0].ends_with("Z.db")) << names[0];
  const std::string logged = capture->Text();
  EXPECT_NE(logged.find(R"("reason":"cash_session_close:cs-42")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("module_name":"pos-backend")"), std::string::npos) << logged;
}

// The order port the delivery service is given reaches the order service with every argument: an
// integration order created, replayed and changed through it, a manual order opened, its guest
// renamed, and a line refused as the order service refuses it without a manual-order projection.
TEST(DeliveryOrderPortTest, EveryOperationReachesTheOrderService) {
  using namespace order::app;
  using namespace order::app::delivery_fixture;
  const testkit::SilencedLogger silenced;
  MigratedDb db;
  db.SeedPairedSite();
  db.Exec(std::string(order::store_test_seed::kMenuSeedSQL) + order::store_test_seed::kSyncStateSeedSQL +
          kIntegrationMenuSQL + kDeliveryFeeSQL);
  // Needed for the operator's AddOrderLine at the end, so that a missing permission is not what
  // refuses the line.
  ASSERT_NO_FATAL_FAILURE(db.Grant({"pos.order.add_line"}));
  auto repo = std::make_shared<posstore::Repository>(db.db(), OrderSiteStores(db.db()));
  const Context ctx = Context::Background();
  ASSERT_TRUE(repo->EnsureEdgeSyncProducer(ctx, testkit::kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  auto tx = std::make_shared<sqlite::TxManager>(db.db());
  std::shared_ptr<Deps> deps = Build(repo, tx, std::make_shared<idgen::SequenceGenerator>(), clock, BuildOptions{});
  // Ties the seeded session to this run. Without it the two operator calls further down would be
  // refused for an inactive session and never reach the behaviour they test.
  db.Exec("UPDATE auth_sessions SET process_epoch = ?", {deps->Auth->RuntimeSessionEpoch()});
  std::shared_ptr<delivery::app::OrderPort> port = DeliveryOrderPortOf(deps->Orders);

  const CreateSystemDeliveryOrderCommand create = DeliveryOrder("cmd-1", "do-1", "2024-05-01T11:00:00Z");
  std::string order_id, soup, tea;
  // The provider operations share one transaction and build on each other: the ids taken from the
  // created order feed the later calls. A failing step returns its error through the lambda, so
  // the assertion after it can print the cause.
  Status provider = tx->WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(SystemDeliveryOrderResult created, port->CreateSystemDeliveryOrder(c, create));
    // The size check guards the indexing below, which takes soup as the first line and tea as the
    // second.
    if (created.Replayed || created.Order.Lines.size() != 2) return Fail(Error::New("not a new order"));
    order_id = created.Order.ID;
    soup = created.Order.Lines[0].ID;
    tea = created.Order.Lines[1].ID;
    // The same command a second time must give back the stored order, marked as replayed, and not
    // create another one.
    NORVA_TRY(SystemDeliveryOrderResult again, port->CreateSystemDeliveryOrder(c, create));
    if (!again.Replayed || again.Order.ID != order_id) return Fail(Error::New("not replayed"));
    NORVA_TRY_VOID(port->ChangeSystemDeliveryQuantities(c, order_id, testkit::kNode, "cmd-q", {{tea, "mi-tea", 3}}));
    NORVA_TRY_VOID(port->ChangeSystemDeliveryLinePrices(c, order_id, testkit::kNode, "cmd-p",
                                                        {{tea, "mi-tea", ApprovedLinePrice{.UnitPriceMinor = 170}}}));
    // One call adds the pass and takes the soup off. Only the added line comes back; the removed
    // one is checked in the hydrated order below.
    NORVA_TRY(std::vector<order::OrderLine> added,
              port->ChangeSystemDeliveryBasketLines(c, order_id, testkit::kNode, "cmd-b", kIntegration,
                                                    {{.MenuItemID = "mi-pass", .Quantity = 1}}, {soup}));
    if (added.size() != 1 || added[0].MenuItemID != "mi-pass") return Fail(Error::New("no line added"));
    return Ok();
  });
  ASSERT_TRUE(provider) << provider.error().message();
  // The node and the integration are passed in their places: another node is refused.
  Status elsewhere = tx->WithinTx(ctx, [&](const Context& c) -> Status {
    return port->ChangeSystemDeliveryQuantities(c, order_id, "node-2", "cmd-q2", {{tea, "mi-tea", 4}});
  });
  EXPECT_FALSE(elsewhere);

  // Read after the refused change, so the expected tea quantity of 3 also shows that the other
  // node's 4 was not kept.
  auto hydrated = port->HydrateOrder(ctx, order_id);
  ASSERT_TRUE(hydrated) << hydrated.error().message();
  std::vector<std::string> lines;
  for (const order::OrderLine& l : hydrated->Lines) {
    lines.push_back(l.MenuItemID + "/" + l.Status + "/" + std::to_string(l.Quantity) + "x" +
                    std::to_string(l.UnitPrice));
  }
  // Each entry reads item/status/quantity x unit price. Tea carries the 3 of "cmd-q" and the 170
  // of "cmd-p", and the removed soup stays on the order as a voided line.
  EXPECT_EQ(lines, (std::vector<std::string>{"mi-soup/voided/2x450", "mi-tea/active/3x170", "mi-pass/active/1x900"}));

  // A manual pickup order.
  std::string manual_id, guest_id;
  Status opened = tx->WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(order::Order o, port->OpenFulfillmentOrder(c, {.Meta = {.CommandID = "cmd-open", .NodeDeviceID = "node-1"},
                                                             .RestaurantID = "rest-1",
                                                             .Mode = "pickup"}));
    manual_id = o.ID;
    return Ok();
  });
  ASSERT_TRUE(opened) << opened.error().message();
  auto manual = port->HydrateOrder(ctx, manual_id);
  ASSERT_TRUE(manual) << manual.error().message();
  EXPECT_EQ(manual->FulfillmentMode, "pickup");
  // An order opened without naming guests has one guest already; the rename below needs its id.
  ASSERT_EQ(manual->Guests.size(), 1u);
  guest_id = manual->Guests[0].ID;

  SetOrderGuestProfileCommand rename;
  // Copies the operator's identity and session into the command's base part. It has to come before
  // CommandID is set, since the assignment overwrites the whole base.
  static_cast<shared::CommandMeta&>(rename) = testkit::SiteTestOperator();
  rename.CommandID = "cmd-guest";
  rename.OrderID = manual_id;
  rename.OrderGuestID = guest_id;
  rename.DisplayLabel = "Anna at the door";
  auto renamed = port->SetOrderGuestProfile(ctx, rename);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->DisplayLabel, "Anna at the door");

  AddOrderLineCommand line;
  static_cast<shared::CommandMeta&>(line) = testkit::SiteTestOperator();
  line.CommandID = "cmd-line";
  line.OrderID = manual_id;
  line.MenuItemID = "mi-local";
  line.Quantity = 1;
  // The line reaches the composition's manual projection, which refuses an order that was never
  // opened as a manual delivery order (here it has not even a delivery store to find one in).
  auto added = port->AddOrderLine(ctx, line);
  ASSERT_FALSE(added);
  // A negative check: a refusal with any other text passes.
  EXPECT_EQ(added.error().message().find("manual delivery projection is unavailable"), std::string::npos)
      << added.error().message();
}

}  // namespace norva::composition::composition_test
