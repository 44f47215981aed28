// The storage routes through the API tree over the real storage service and a migrated database
// seeded with closed days: statuses, strict bodies, refusals and the blocked plan.

#include "backend/pos/api/storage_handlers.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "testing/closed_days_seed_fixture.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::posapi::storage_handlers_test {

using nlohmann::json;
namespace fs = std::filesystem;

class StorageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Grant({"pos.sync.view"});
    db_.Exec(testkit::ClosedDaysBaseSQL());
    for (const std::string& sql : testkit::ClosedDaysSQL({})) db_.Exec(sql);
    auto repo = testkit::NewSiteTestRepository(db_.db());
    auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2024-04-10T10:00:00Z").value());
    Handler handler;
    MountStorageHandlers(handler, storage::NewService(repo, std::make_shared<idgen::SequenceGenerator>(), clock,
                                                      testkit::SiteTestSessions(clock), archives_.string()));
    tree_ = NewRouter(handler);
  }
  ApiRecorder Serve(std::string method, std::string path, std::string body = {}, bool session = true) {
    ApiRequest req = SiteOperatorRequest(std::move(method), std::move(path), {}, std::move(body));
    if (!session) std::erase_if(req.headers, [](const auto& h) { return h.first == "X-Session-ID"; });
    ApiRecorder rec;
    tree_(rec, req);
    return rec;
  }
  std::size_t Folders() const {
    if (!fs::exists(archives_)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(archives_), fs::directory_iterator{}));
  }

  testkit::SilencedLogger quiet_;
  testkit::MigratedDb db_;
  norva::testing::TempDir dir_;
  fs::path archives_ = dir_.path() / "archives";
  HandlerFunc tree_;
};

const std::pair<std::string, std::string> kRoutes[] = {
    {"GET", "/storage/status"},
    {"POST", "/storage/retention/dry-run"},
    {"POST", "/storage/archive/export-plan"},
    {"POST", "/storage/archive/export"},
    {"POST", "/storage/archive/verify"},
    {"POST", "/storage/archive/read-plan"},
    {"POST", "/storage/archive/lookup"},
    {"POST", "/storage/archive/apply-plan"},
    {"POST", "/storage/archive/apply-readiness"},
};

std::string BodyFor(const std::string& path) {
  if (path == "/storage/status") return "";
  if (path == "/storage/archive/lookup") return R"({"check_id":"c-0-0"})";
  if (path.starts_with("/storage/archive/verify") || path.starts_with("/storage/archive/read-plan")) return "{}";
  return R"({"cutoff_business_date_local":"2024-04-04"})";
}

TEST_F(StorageRoutesTest, RefusalsChangeNothing) {
  // No session: 401; a role without "pos.sync.view": 403 for all nine.
  for (const auto& [method, path] : kRoutes) {
    EXPECT_EQ(Serve(method, path, BodyFor(path), false).status(), 401) << path;
  }
  db_.Grant({"pos.order.view"});
  for (const auto& [method, path] : kRoutes) {
    ApiRecorder rec = Serve(method, path, BodyFor(path));
    EXPECT_EQ(rec.status(), 403) << path << " " << rec.body();
  }
  EXPECT_EQ(Folders(), 0u);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders"), 6);
}

TEST_F(StorageRoutesTest, BadInputIsAValidationFailure) {
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/storage/retention/dry-run", R"({"cutoff_business_date_local":"2024-13-01"})"},
      {"/storage/retention/dry-run", R"({"cutoff_business_date_local":"2024-04-11"})"},
      {"/storage/archive/export", R"({"cutoff_business_date_local":"2024-04-04","unknown":1})"},
      {"/storage/archive/apply-readiness", R"({"confirm_archive_sha256":"x"})"},
  };
  for (const Case& c : cases) {
    ApiRecorder rec = Serve("POST", c.path, c.body);
    EXPECT_EQ(rec.status(), 400) << c.path << " " << rec.body();
    EXPECT_EQ(json::parse(rec.body())["error"]["code"], "VALIDATION_FAILED") << rec.body();
  }
  EXPECT_EQ(Folders(), 0u);
}

TEST_F(StorageRoutesTest, ExportIsCreatedAndABlockedPlanIsOK) {
  ApiRecorder exported = Serve("POST", "/storage/archive/export", R"({"cutoff_business_date_local":"2024-04-04"})");
  ASSERT_EQ(exported.status(), 201) << exported.body();
  const json manifest = json::parse(exported.body());
  ApiRecorder plan = Serve("POST", "/storage/archive/apply-plan",
                           json{{"archive_id", manifest["archive_id"]}, {"cutoff_business_date_local", "2024-04-04"}}.dump());
  ASSERT_EQ(plan.status(), 200) << plan.body();
  EXPECT_EQ(json::parse(plan.body())["block_reasons"], json::array({"destructive_apply_not_confirmed"}));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders"), 6);
}

// One site with the closed days on a database and archive folder of its own, served through the API
// tree: the whole way of an archive, export to apply, as an operator takes it.
class ArchiveSite {
 public:
  ArchiveSite() {
    db_.SeedPairedSite();
    db_.Grant({"pos.sync.view"});
    db_.Exec(testkit::ClosedDaysBaseSQL());
    for (const std::string& sql : testkit::ClosedDaysSQL({})) db_.Exec(sql);
    auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2024-04-10T10:00:00Z").value());
    Handler handler;
    MountStorageHandlers(handler, storage::NewService(testkit::NewSiteTestRepository(db_.db()),
                                                      std::make_shared<idgen::SequenceGenerator>(), clock,
                                                      testkit::SiteTestSessions(clock), archives_.string()));
    tree_ = NewRouter(handler);
  }
  ApiRecorder Post(std::string path, const json& body) {
    ApiRequest req = SiteOperatorRequest("POST", std::move(path), {}, body.dump());
    ApiRecorder rec;
    tree_(rec, req);
    return rec;
  }
  json Ok(std::string path, const json& body, int status = 200) {
    ApiRecorder rec = Post(std::move(path), body);
    EXPECT_EQ(rec.status(), status) << rec.body();
    return rec.status() == status ? json::parse(rec.body()) : json::object();
  }
  // Export, verify and apply the cut-off 2024-04-04; the manifest.
  json ExportAndVerify() {
    const json manifest = Ok("/storage/archive/export", {{"cutoff_business_date_local", "2024-04-04"}}, 201);
    const json verified = Ok("/storage/archive/verify", {{"archive_id", manifest.value("archive_id", "")}});
    EXPECT_EQ(verified.value("valid", false), true) << verified.dump();
    return manifest;
  }
  json ReadinessBody(const json& manifest) const {
    return {{"archive_id", manifest.value("archive_id", "")}, {"cutoff_business_date_local", "2024-04-04"}};
  }
  json ApplyBody(const json& manifest) const {
    json body = ReadinessBody(manifest);
    body["confirm_archive_sha256"] = manifest.value("sha256", "");
    return body;
  }
  // The rows of a table in the archive file.
  std::vector<json> Lines(const json& manifest, std::string_view table) const {
    std::vector<json> rows;
    std::ifstream in(manifest.value("archive_path", ""));
    for (std::string line; std::getline(in, line);) {
      json l = json::parse(line);
      if (l["table"] == table) rows.push_back(l["row"]);
    }
    return rows;
  }

  testkit::MigratedDb db_;
  norva::testing::TempDir dir_;
  fs::path archives_ = dir_.path() / "archives";
  HandlerFunc tree_;
};

// Every foreign key of the schema into the tables the apply deletes from, one case each: a row the
// closed day is done with is in the verified archive and gone after the apply; the same row still in
// use keeps its order (counted by reason in the readiness) and the apply of the rest goes through.
TEST(StorageArchiveApply, EveryRowThatNamesAnArchivedOrderGoesWithItOrKeepsIt) {
  const testkit::SilencedLogger quiet;
  for (const testkit::ReferencingRowCase& c : testkit::ReferencingRowCases()) {
    SCOPED_TRACE(c.Table);
    const std::string table = c.Table.substr(0, c.Table.find(' '));
    {
      ArchiveSite site;
      site.db_.Exec(testkit::DeliveryOrderSQL() + c.Setup);
      const std::int64_t rows = site.db_.Count("SELECT COUNT(*) FROM " + table);
      ASSERT_GT(rows, 0);
      const json manifest = site.ExportAndVerify();
      const json ready = site.Ok("/storage/archive/apply-readiness", site.ReadinessBody(manifest));
      EXPECT_EQ(ready.value("ready_for_destructive_apply", false), true) << ready.dump();
      EXPECT_EQ(ready["held_orders"], json::array()) << ready.dump();
      const json applied = site.Ok("/storage/archive/apply-plan", site.ApplyBody(manifest));
      EXPECT_EQ(applied.value("result_mode", ""), "destructive_apply") << applied.dump();
      EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM orders"), 0);
      EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM " + table), 0);
      // Every order of the seed went: so did every journal and outbox row of its aggregates.
      EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM local_event_log"), 0);
      EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);
      EXPECT_EQ(static_cast<std::int64_t>(site.Lines(manifest, table).size()), rows);
      bool listed = false;
      for (const json& t : applied["eligible_tables"]) listed |= t["name"] == table;
      EXPECT_TRUE(listed) << applied["eligible_tables"].dump();
    }
    if (c.Live.empty()) continue;
    ArchiveSite site;
    site.db_.Exec(testkit::DeliveryOrderSQL() + c.Setup + c.Live);
    const std::int64_t rows = site.db_.Count("SELECT COUNT(*) FROM " + table);
    const json manifest = site.ExportAndVerify();
    const json ready = site.Ok("/storage/archive/apply-readiness", site.ReadinessBody(manifest));
    EXPECT_EQ(ready["held_orders"], json::array({{{"reason", c.Reason}, {"orders", 1}}})) << ready.dump();
    EXPECT_EQ(ready.value("ready_for_destructive_apply", false), true) << ready.dump();
    EXPECT_EQ(site.Ok("/storage/archive/apply-plan", site.ApplyBody(manifest)).value("result_mode", ""),
              "destructive_apply");
    EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM orders WHERE id = 'o-0-1'"), 1);
    EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM checks"), 1);
    if (table != "orders") {
      EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM " + table), rows);
    }
  }
}

// A database failure inside the apply is the server's, with a code of its own and the failure in the
// log; nothing is deleted.
TEST(StorageArchiveApply, ADatabaseFailureIsAServerErrorNamedInTheLog) {
  const testkit::SilencedLogger quiet;
  ArchiveSite site;
  const json manifest = site.ExportAndVerify();
  // A constraint breaks inside one of the deletes: the database's own error reads as an invalid
  // operation, which must not reach the operator as a validation failure.
  site.db_.Exec("CREATE TABLE kept_tickets (id TEXT CHECK (id <> ''));"
                "CREATE TRIGGER kitchen_tickets_kept BEFORE DELETE ON kitchen_tickets BEGIN "
                "INSERT INTO kept_tickets VALUES (''); END");
  const testkit::LogCapture logs;
  ApiRecorder rec = site.Post("/storage/archive/apply-plan", site.ApplyBody(manifest));
  EXPECT_EQ(rec.status(), 500) << rec.body();
  EXPECT_EQ(json::parse(rec.body())["error"]["code"], "STORAGE_ARCHIVE_APPLY_FAILED") << rec.body();
  const auto line = logs.One("archive destructive apply failed");
  EXPECT_NE(line.dump().find("delete from kitchen_tickets: invalid domain operation: CHECK constraint failed: id <> ''"),
            std::string::npos)
      << line;
  EXPECT_EQ(site.db_.Count("SELECT COUNT(*) FROM orders"), 6);
}

}  // namespace norva::posapi::storage_handlers_test
