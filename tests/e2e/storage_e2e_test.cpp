// The storage routes on the running back-end over a database seeded with three closed days, one later
// open shift and every outbox row sent: status, dry run, export under "archives", verification,
// browsing, readiness, the apply refused without its confirmation and done with it, and the apply
// refused again once the rows are gone.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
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
    seed += extra_seed_;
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
  std::string extra_seed_;
};

// The ids of o-0-1's rows of a referencing-row case moved to another order of the seed ("0-1" is in
// every id of that order's rows and in nothing else).
std::string ForOrder(std::string sql, const std::string& order) {
  for (std::size_t at = sql.find("0-1"); at != std::string::npos; at = sql.find("0-1", at + order.size())) {
    sql.replace(at, 3, order);
  }
  return sql;
}
std::string CaseSetup(const std::string& table) {
  for (const testkit::ReferencingRowCase& c : testkit::ReferencingRowCases()) {
    if (c.Table == table) return c.Setup;
  }
  ADD_FAILURE() << "no case " << table;
  return "";
}

// A day of the floor with delivery and the door: o-0-1 a manual delivery order, finished; o-1-0 a
// provider's delivery order, finished; o-2-0 sold an entrance ticket that was used at the door, o-2-1
// one still valid. The next day's archive takes every check but o-2-1's.
class StorageDeliveryE2ETest : public StorageE2ETest {
 protected:
  static std::string DaySQL() {
    std::string sql = testkit::DeliveryOrderSQL() + CaseSetup("fulfillment_events") +
                      CaseSetup("delivery_manual_projection_state");
    sql += ForOrder(testkit::DeliveryOrderSQL() + CaseSetup("fulfillments (provider order)") +
                        CaseSetup("delivery_external_line_bindings"),
                    "1-0");
    auto ticket = [](const std::string& order, int sequence, const std::string& status) {
      const std::string s = order.substr(2);
      return "INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, "
             "check_id, order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, "
             "validity_mode, cash_shift_sequence, qr_payload, print_status, status, snapshot, created_at, updated_at) "
             "VALUES ('tu-" + s + "', 'tu-" + s + "', 'rest-1', 'node-1', 'cs-2', 'sh-2', 'c-" + s + "', '" + order +
             "', 'l-" + s + "-2', 'ci-a', 'mi-a', 'Entry', '2024-04-03', 'UTC', 'business_date', " +
             std::to_string(sequence) + ", 'NVT1:tu-" + s + "', 'printed', '" + status + "', '{}', 't', 't');";
    };
    return sql + ticket("o-2-0", 10, "used") + ticket("o-2-1", 11, "active");
  }
  void SetUp() override {
    extra_seed_ = DaySQL();
    StorageE2ETest::SetUp();
  }
};

TEST_F(StorageDeliveryE2ETest, ADayWithDeliveryAndTicketsIsArchivedWhole) {
  const json cutoff = {{"cutoff_business_date_local", "2024-04-04"}};
  const json dry = Post("/storage/retention/dry-run", cutoff, 200);
  EXPECT_EQ(dry["eligible"]["closed_orders"], 5);
  EXPECT_EQ(dry["held_orders"], json::array({{{"reason", "active_ticket_unit"}, {"orders", 1}}}));

  const json manifest = Post("/storage/archive/export", cutoff, 201);
  json apply = {{"archive_id", manifest["archive_id"]}, {"cutoff_business_date_local", "2024-04-04"}};
  EXPECT_EQ(Post("/storage/archive/verify", {{"archive_id", manifest["archive_id"]}}, 200)["valid"], true);
  const json ready = Post("/storage/archive/apply-readiness", apply, 200);
  ASSERT_EQ(ready["ready_for_destructive_apply"], true) << ready;
  EXPECT_EQ(ready["held_orders"], dry["held_orders"]);

  // What the apply is to delete, per table, as the database holds it now.
  std::map<std::string, std::int64_t> before;
  for (const json& t : ready["eligible_tables"]) {
    const std::string name = t["name"];
    const std::string table = name.ends_with("_summary") ? name.substr(0, name.size() - 8) : name;
    before[table] = CountDb("SELECT COUNT(*) FROM " + table);
  }
  for (const char* t : {"fulfillments", "fulfillment_events", "delivery_manual_projection_state", "delivery_intakes",
                        "system_delivery_order_creations", "delivery_external_line_bindings", "ticket_units"}) {
    EXPECT_TRUE(before.contains(t)) << t << " " << ready["eligible_tables"];
  }
  apply["confirm_archive_sha256"] = manifest["sha256"];
  const json applied = Post("/storage/archive/apply-plan", apply, 200);
  ASSERT_EQ(applied["result_mode"], "destructive_apply") << applied;
  EXPECT_EQ(applied["eligible_counts"]["closed_orders"], 5);

  // Every check the rule admits is gone (the delivery orders' and the used ticket's); the valid
  // ticket keeps its order and check; the archive file holds every deleted row.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM checks"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM checks WHERE id = 'c-2-1'"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM ticket_units WHERE status = 'active'"), 1);
  std::map<std::string, std::int64_t> lines;
  {
    std::ifstream in(manifest["archive_path"].get<std::string>());
    for (std::string line; std::getline(in, line);) {
      const std::string name = json::parse(line)["table"];
      ++lines[name.ends_with("_summary") ? name.substr(0, name.size() - 8) : name];
    }
  }
  for (const auto& [table, rows] : before) {
    const std::int64_t deleted = rows - CountDb("SELECT COUNT(*) FROM " + table);
    EXPECT_GT(deleted, 0) << table;
    EXPECT_EQ(lines[table], deleted) << table;
  }
  json lookup = {{"archive_id", manifest["archive_id"]}, {"check_id", "c-0-1"}};
  const json found = Post("/storage/archive/lookup", lookup, 200);
  EXPECT_EQ(found["lookup"]["found"], true) << found;
  EXPECT_EQ(found["fulfillment"]["id"], "f-0-1") << found;
  EXPECT_EQ(found["fulfillment"]["snapshot"]["state"], "completed") << found;
}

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
  // The same archive sent again (a retry after a lost answer) is told as applied, and deletes nothing.
  EXPECT_EQ(Post("/storage/archive/apply-plan", apply, 200)["block_reasons"], json::array({"archive_already_applied"}));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders"), 1);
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
