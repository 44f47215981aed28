// The storage routes through the API tree over the real storage service and a migrated database
// seeded with closed days: statuses, strict bodies, refusals and the blocked plan.

#include "backend/pos/api/storage_handlers.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "testing/closed_days_seed_fixture.h"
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

}  // namespace norva::posapi::storage_handlers_test
