// The storage routes on the running back-end over a database seeded with three closed days, one later
// open shift and every outbox row sent: status, dry run, export under "archives", verification,
// browsing, readiness, the apply refused without its confirmation and done with it, and the apply
// refused again once the rows are gone.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/closed_days_seed_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"
#include "tests/e2e/e2e_backend_fixture.h"

namespace norva::edgeruntime::storage_e2e_test {

using nlohmann::json;
namespace fs = std::filesystem;

class StorageE2ETest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    std::string seed = std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + testkit::ClosedDaysBaseSQL() +
                       testkit::GrantSQL({"pos.sync.view"}) + ";UPDATE employees SET pin_hash = '" +
                       testkit::TestPINHash("4821") + "';";
    for (const std::string& s : testkit::ClosedDaysSQL({.Days = 3, .OrdersPerDay = 2})) seed += s + ";";
    // The later day: an open shift with an open order, dated after the cut-off.
    seed += "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
            "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-later', 'rest-1', 'node-1', 'emp-1', "
            "'open', '2024-04-05', 't', 0, 't', 't');"
            "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
            "guest_count, opened_at, created_at, updated_at) VALUES ('o-later', 'e-later', 'rest-1', 'node-1', "
            "'sh-later', 'open', 'tab-a', 'A1', 1, 't', 't', 't');";
    ASSERT_NO_FATAL_FAILURE(StartSeeded(seed));
    session_ = Login();
    ASSERT_FALSE(session_.empty());
  }
  json Post(const std::string& path, const json& body, int status) {
    return Body(Client().Post("/api/v1" + path, Operator(session_), body.dump(), "application/json"), status);
  }
  std::int64_t Triggers() {
    return CountDb("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                   "('financial_operations_no_delete', 'financial_operation_items_no_delete')");
  }
  std::string session_;
};

TEST_F(StorageE2ETest, ArchiveAndApplyThreeClosedDays) {
  const json status = Body(Client().Get("/api/v1/storage/status", Operator(session_)), 200);
  ASSERT_EQ(status["closed_orders_by_business_date"].size(), 3u) << status;
  EXPECT_EQ(status["closed_orders_by_business_date"][0]["orders"], 2);

  const json cutoff = {{"cutoff_business_date_local", "2024-04-04"}};
  const json dry = Post("/storage/retention/dry-run", cutoff, 200);
  EXPECT_EQ(dry["eligible"]["closed_orders"], 6);

  const json manifest = Post("/storage/archive/export", cutoff, 201);
  const fs::path folder = fs::path(manifest["archive_path"].get<std::string>()).parent_path();
  EXPECT_TRUE(fs::exists(folder / "archive.jsonl"));
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
  EXPECT_EQ(folder.parent_path(), fs::path(DbPath()).parent_path() / "archives");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const json id = {{"archive_id", manifest["archive_id"]}};

  const json verified = Post("/storage/archive/verify", id, 200);
  EXPECT_EQ(verified["valid"], true) << verified;
  EXPECT_FALSE(verified.contains("errors"));
  const json page = Post("/storage/archive/read-plan", id, 200);
  EXPECT_EQ(page["returned"], 6);
  json lookup = id;
  lookup["check_id"] = "c-1-0";
  EXPECT_EQ(Post("/storage/archive/lookup", lookup, 200)["lookup"]["found"], true);

  json apply = id;
  apply["cutoff_business_date_local"] = "2024-04-04";
  EXPECT_EQ(Post("/storage/archive/apply-readiness", apply, 200)["ready_for_destructive_apply"], true);
  EXPECT_EQ(Post("/storage/archive/apply-plan", apply, 200)["block_reasons"],
            json::array({"destructive_apply_not_confirmed"}));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders"), 7);

  apply["confirm_archive_sha256"] = manifest["sha256"];
  const json applied = Post("/storage/archive/apply-plan", apply, 200);
  EXPECT_EQ(applied["result_mode"], "destructive_apply") << applied;
  EXPECT_EQ(applied["eligible_counts"]["closed_orders"], 6);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders"), 1);  // the later day stays
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders WHERE id = 'o-later'"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_EQ(Triggers(), 2);
  EXPECT_EQ(Post("/storage/archive/apply-plan", apply, 200)["block_reasons"], json::array({"archive_counts_mismatch"}));
}

// The back-end's folders: made owner-only whatever the umask, and narrowed at start when an earlier
// install left them open to every local account, one log line for each.
class FoldersE2ETest : public e2e_test::BackendTest {
 protected:
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override {
    e2e_test::BackendTest::TearDown();
    ::umask(previous_umask_);
  }
  static unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  fs::path Data() const { return dir_.path() / "data"; }
  std::string Config() const {
    return R"("POS_SQLITE_BACKUP_DIR": ")" + (Data() / "backups").string() + R"(", "POS_LOG_LEVEL": "INFO")";
  }
  std::string Seed() const { return std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL; }

  mode_t previous_umask_ = 0;
};

TEST_F(FoldersE2ETest, NewFoldersAreOwnerOnlyUnderAPermissiveUmask) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded(Seed(), Config()));
  EXPECT_EQ(ModeOf(Data()), 0700u);
  EXPECT_EQ(ModeOf(Data() / "logs"), 0700u);
  EXPECT_EQ(ModeOf(DbPath()) & 077, 0u);
  // A named backup of a cash session close or the like lands in the same private kind of folder.
  EXPECT_TRUE(!fs::exists(Data() / "backups") || ModeOf(Data() / "backups") == 0700u);
}

TEST_F(FoldersE2ETest, FoldersOpenToOthersAreNarrowedAtStartWithALogLine) {
  for (const fs::path& dir : {Data(), Data() / "logs", Data() / "backups", Data() / "archives"}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  }
  // A folder the back-end does not own as its own (shared, sticky) is left alone, with a line.
  const fs::path shared = dir_.path() / "shared-archives";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_NO_FATAL_FAILURE(StartSeeded(Seed(), Config() + R"(, "POS_SQLITE_ARCHIVE_DIR": ")" + shared.string() + "\""));
  for (const fs::path& dir : {Data(), Data() / "logs", Data() / "backups", Data() / "archives"}) {
    EXPECT_EQ(ModeOf(dir), dir == Data() / "archives" ? 0755u : 0700u) << dir;  // archives are elsewhere now
  }
  EXPECT_EQ(ModeOf(shared), 01777u);
  Stop();
  const std::string log = testing::ReadFile(Data() / "logs" / "pos-edge.log");
  for (const fs::path& dir : {Data(), Data() / "logs", Data() / "backups"}) {
    const std::string line = "folder narrowed to owner-only access";
    const std::size_t at = log.find("folder=" + dir.string() + " previous_mode=0755");
    EXPECT_NE(at, std::string::npos) << dir << "\n" << log;
    if (at != std::string::npos) { EXPECT_NE(log.rfind(line, at), std::string::npos); }
  }
  EXPECT_NE(log.find("folder left open to other accounts"), std::string::npos) << log;
  EXPECT_NE(log.find("folder=" + shared.string()), std::string::npos) << log;
}

}  // namespace norva::edgeruntime::storage_e2e_test
