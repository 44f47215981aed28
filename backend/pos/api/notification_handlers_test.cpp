// The info-centre routes through the API tree over the real service and a migrated database: a report
// and the list, the limit and offset checks, a mark by path id and a body with an unknown key.

#include "backend/pos/api/notification_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::posapi::notification_handlers_test {

using testkit::MigratedDb;

// Runs the notification routes over a real service and a seeded database belonging to each test.
// The fixed clock and the sequence generator keep times and ids the same from run to run, and the
// whole path from router to storage is exercised.
class NotificationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = logging::SetDefault(
        logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    db_.SeedSite();
    auto repo = testkit::NewSiteTestRepository(db_.db());
    auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
    auto service = notifications::app::NewService(
        {repo, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(), clock},
        testkit::SiteTestSessions(clock));
    Handler handler;
    MountNotificationHandlers(handler, service);
    tree_ = NewRouter(handler);
  }
  void TearDown() override { logging::SetDefault(previous_); }

  // A request of the operator emp-1 on pos-1 (sess-1) through node-1.
  ApiRecorder Serve(std::string method, std::string path, HeaderList query = {}, std::string body = {}) {
    ApiRequest req = SiteOperatorRequest(std::move(method), std::move(path), std::move(query), std::move(body));
    ApiRecorder rec;
    tree_(rec, req);
    return rec;
  }

  // Members are destroyed in reverse order, so the database declared here outlives tree_, whose
  // handlers use a service built on it.
  MigratedDb db_;
  HandlerFunc tree_;
  std::shared_ptr<logging::Logger> previous_;
};

TEST_F(NotificationRoutesTest, ReportListAndDelete) {
  // The password in support_details is there to show that its value is masked in the answer.
  const std::string report =
      R"({"notification_key":"printer.offline","level":"warning","scope":"print","source":"pos-ui",)"
      R"("title":"Printer","message":"Offline","support_details":"password=x"})";
  ApiRecorder posted = Serve("POST", "/ui/notifications", {}, report);
  ASSERT_EQ(posted.status(), 200) << posted.body();
  // The same key is reported again: the list keeps one entry and its occurrence_count rises to 2,
  // as checked below. The posted answer still holds the list from the first report.
  Serve("POST", "/ui/notifications", {}, report);
  const nlohmann::json list = nlohmann::json::parse(posted.body());
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["support_details"], "password=[redacted]");
  // Keys without a value are left out of the JSON here; the report gave no page.
  EXPECT_FALSE(list[0].contains("page"));
  EXPECT_FALSE(list[0].contains("created_by_employee_id"));
  const std::string id = list[0]["id"];

  // One entry is stored, so an offset of 3 would leave the list empty if it were applied.
  ApiRecorder listed = Serve("GET", "/ui/notifications", {{"limit", "5"}, {"offset", "3"}});
  ASSERT_EQ(listed.status(), 200) << listed.body();
  const nlohmann::json read = nlohmann::json::parse(listed.body());
  ASSERT_EQ(read.size(), 1u);  // the offset has no effect
  EXPECT_EQ(read[0]["occurrence_count"], 2);

  // Each key is sent alone, so both checks are proven separately; the handler returns before it
  // calls the service's List.
  for (const char* key : {"offset", "limit"}) {
    ApiRecorder refused = Serve("GET", "/ui/notifications", {{key, "-1"}});
    EXPECT_EQ(refused.status(), 400) << key;
    EXPECT_EQ(nlohmann::json::parse(refused.body())["error"]["code"], "VALIDATION_FAILED") << key;
  }
  // A key that the command does not know makes decoding fail, so nothing is recorded.
  EXPECT_EQ(Serve("POST", "/ui/notifications", {}, R"({"notification_key":"k","unknown":1})").status(), 400);

  // The mark routes answer with the list as well, so the acknowledged entry is read from its first
  // element.
  ApiRecorder acked = Serve("POST", "/ui/notifications/" + id + "/acknowledge");
  ASSERT_EQ(acked.status(), 200) << acked.body();
  EXPECT_TRUE(nlohmann::json::parse(acked.body())[0].contains("acknowledged_at"));
  // An id that matches no notification reaches the service, and its error is answered as 404.
  EXPECT_EQ(Serve("POST", "/ui/notifications/nope/read").status(), 404);
  // This removes the only entry, and the empty list must be written as [] rather than null.
  ApiRecorder deleted = Serve("DELETE", "/ui/notifications/" + id);
  ASSERT_EQ(deleted.status(), 200) << deleted.body();
  EXPECT_EQ(nlohmann::json::parse(deleted.body()), nlohmann::json::array());
}

}  // namespace norva::posapi::notification_handlers_test
