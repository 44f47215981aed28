#include "backend/pos/composition/composition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/platform/clock/fixed_clock.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/time.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::composition::composition_test {

using namespace std::chrono_literals;
using testkit::MigratedDb;

// Two compositions over one database, as two runtimes of one process one after the other: each checks
// operator sessions against its own run's epoch and its own clock.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = logging::SetDefault(
        logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    db_.SeedSite();
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.sync.view"}));
  }
  void TearDown() override { logging::SetDefault(previous_); }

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
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::uint64_t next_ids_ = 1;
  std::shared_ptr<logging::Logger> previous_;
};

TEST_F(BuildTest, EachCompositionChecksSessionsAgainstItsOwnRun) {
  std::shared_ptr<Deps> first = NewDeps();
  std::shared_ptr<Deps> second = NewDeps();
  ASSERT_NE(first->Auth->RuntimeSessionEpoch(), second->Auth->RuntimeSessionEpoch());

  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE auth_sessions SET process_epoch = '" + first->Auth->RuntimeSessionEpoch() + "'"));
  EXPECT_EQ(ListOutbox(*first), "ok");
  EXPECT_EQ(ListOutbox(*second), "forbidden: session is not active");

  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE auth_sessions SET process_epoch = '" + second->Auth->RuntimeSessionEpoch() + "'"));
  EXPECT_EQ(ListOutbox(*first), "forbidden: session is not active");
  EXPECT_EQ(ListOutbox(*second), "ok");
}

TEST_F(BuildTest, SessionExpiryIsReadOnTheCompositionsClock) {
  std::shared_ptr<Deps> deps = NewDeps();
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE auth_sessions SET process_epoch = '" + deps->Auth->RuntimeSessionEpoch() +
                                   "', expires_at = '2024-05-01T10:00:01Z'"));
  EXPECT_EQ(ListOutbox(*deps), "ok");
  clock_->Advance(1s);
  EXPECT_EQ(ListOutbox(*deps), "forbidden: session is not active");
}

}  // namespace norva::composition::composition_test

namespace norva::composition::composition_test {

// The cash sessions' after-close hook: a named online copy of the database, logged with the session.
TEST(CashSessionBackupTest, TheBackupIsNamedForTheCloseAndCarriesTheSessionAsItsReason) {
  MigratedDb db;
  norva::testing::TempDir dir;
  const std::string backups = (dir.path() / "backups").string();
  auto capture = std::make_shared<logging::CaptureWriter>();
  auto previous = logging::SetDefault(logging::NewJSONLogger(capture, logging::kLevelInfo));
  const std::string db_path = db.Text("SELECT file FROM pragma_database_list WHERE name = 'main'");
  cash::app::CashSessionBackupFunc backup = NewCashSessionBackupFunc(db.db(), db_path, backups, nullptr);
  Status written = backup(Context::Background(), cash::app::CashSessionBackupRequest{
                                                     .RestaurantID = "rest-1", .CashSessionID = "cs-42"});
  logging::SetDefault(previous);
  ASSERT_TRUE(written) << written.error().message();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(backups)) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("pos-backend_backup_after_cash_session_close_2")) << names[0];
  EXPECT_TRUE(names[0].ends_with("Z.db")) << names[0];
  const std::string logged = capture->Text();
  EXPECT_NE(logged.find(R"("reason":"cash_session_close:cs-42")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("module_name":"pos-backend")"), std::string::npos) << logged;
}

}  // namespace norva::composition::composition_test
