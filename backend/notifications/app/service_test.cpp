// The notification service on a migrated database: occurrence counting per node and key, recovery,
// the checks of a report, the marks, the retention pass of every change, the list limit and the
// store revision.

#include "backend/notifications/app/service.h"

#include <gtest/gtest.h>

#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::notifications::app::service_test {

using namespace std::chrono_literals;
using namespace testkit;
using namespace domainerror;

// Runs the real service and store on a migrated database with a clock that moves when a test
// advances it and ids drawn in sequence. Times can therefore be compared exactly, and records of
// the same instant have a predictable order.
class NotificationServiceTest : public ::testing::Test {
 protected:
  // The site is seeded first because the rows of the second node refer to its restaurant and
  // employee. The added session lets tests act on node-2 without a mismatch between command and
  // session.
  void SetUp() override {
    db_.SeedSite();
    // A second node of the site with its own operator session.
    ASSERT_NO_FATAL_FAILURE(db_.Exec(
        "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
        "updated_at) VALUES ('node-2', 'rest-1', 'EDGE-2', 'Edge 2', 'edge-node', 1, '2024-05-01T09:00:00Z', "
        "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
        "status, started_at, last_seen_at, created_at, updated_at, process_epoch) VALUES ('sess-2', 'rest-1', "
        "'node-2', 'node-2', 'pos-2', 'emp-1', 'active', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', "
        "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', '" + std::string(kSessionEpoch) + "');"));
  }

  // The operator emp-1 on pos-1 through node-1 (sess-1), or on pos-2 through node-2 (sess-2).
  static shared::CommandMeta Meta(std::string node = kNode) {
    // A node id other than kNode selects the client device and session of node-2, so the meta fits
    // its session for these two nodes. Tests of a mismatch change a field afterwards.
    const bool first = node == kNode;
    return shared::CommandMeta{.NodeDeviceID = node,
                               .ClientDeviceID = first ? "pos-1" : "pos-2",
                               .ActorEmployeeID = kEmployee,
                               .SessionID = first ? kSession : "sess-2",
                               .Origin = "edge_device"};
  }
  // Builds a report that passes the checks as it stands, so a test can break one field at a time.
  // Kind stays blank and becomes "incident"; page, error code and details stay empty.
  static RecordNotificationCommand Report(std::string key, std::string title = "Printer offline",
                                          std::string node = kNode) {
    RecordNotificationCommand cmd;
    // Assigns just the CommandMeta base part of the command; the notification fields are filled
    // separately below.
    static_cast<shared::CommandMeta&>(cmd) = Meta(std::move(node));
    cmd.NotificationKey = std::move(key);
    cmd.Level = "warning";
    cmd.Scope = "print";
    cmd.Source = "pos-ui";
    cmd.Title = std::move(title);
    cmd.Message = "Check the cable";
    return cmd;
  }
  // Uses EXPECT because ASSERT macros need a function returning void. After a failure it hands
  // back an empty list.
  RecordList MustReport(const RecordNotificationCommand& cmd) {
    auto list = service_->Record(ctx_, cmd);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : RecordList{};
  }
  // Returns the node's revision string, or an empty one after recording the failure.
  std::string Revision(std::string_view node = kNode) {
    auto rev = service_->StoreRevision(ctx_, node);
    EXPECT_TRUE(rev) << rev.error().message();
    return rev ? *rev : "";
  }

  // Declared first because the repository and transaction manager below are built from it; members
  // are initialised in this order and destroyed in reverse.
  MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(db_.db());
  // Starts one hour after the 09:00 times of the node-2 session added in SetUp.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  // The service and its session policy share one clock, so advancing it moves record times and
  // session checks together.
  std::shared_ptr<Service> service_ =
      NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(),
                  clock_},
                 testkit::SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

// Three reports of one key, a minute apart, must leave one record with a count of 3, first seen at
// 10:00 and last seen at 10:02, showing the text of the latest report.
TEST_F(NotificationServiceTest, RepeatedReportsOfAnOpenKeyCountOnOneRecord) {
  RecordNotificationCommand first = Report("printer.offline", "First title");
  // Padding, a line break and a tab are put in on purpose; the second half of the test reuses this
  // command to check how they are cleaned.
  first.Page = "  /orders\n";
  first.ErrorCode = "\tE_PRINT ";
  first.SupportDetails = "token=abc123 call 1234567890";
  const Time t1 = clock_->Now();
  MustReport(first);
  clock_->Advance(1min);
  MustReport(Report("printer.offline", "Second title"));
  clock_->Advance(1min);
  RecordNotificationCommand third = Report("printer.offline", "Third title");
  third.Message = "Still offline";
  const RecordList list = MustReport(third);

  ASSERT_EQ(list.size(), 1u);
  const notifications::Record& r = list[0];
  // One from the insert and two from the later reports.
  EXPECT_EQ(r.OccurrenceCount, 3);
  EXPECT_EQ(r.FirstSeenAt, t1);
  EXPECT_EQ(r.LastSeenAt, clock_->Now());
  EXPECT_EQ(r.Title, "Third title");
  EXPECT_EQ(r.Message, "Still offline");
  EXPECT_EQ(r.Kind, "incident");
  EXPECT_EQ(r.RestaurantID, kRestaurant);
  EXPECT_EQ(r.NodeDeviceID, kNode);
  // The last report had no page, error code or details: the bump takes its (empty) values.
  EXPECT_EQ(r.Page, "");
  // Looks at the stored row itself: the creator is kept from the session, while page and details
  // have been overwritten with empty text.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications WHERE created_by_employee_id = 'emp-1' AND "
                      "created_by_client_device_id = 'pos-1' AND page = '' AND support_details = ''"),
            1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);  // local only

  // The first report's cleaned values, as stored before the bumps.
  clock_->Advance(1min);
  // The printer record no longer shows the first report's values, so the same command is sent
  // under a fresh key, which inserts a new row with them.
  RecordNotificationCommand fresh = first;
  fresh.NotificationKey = "scanner.offline";
  const RecordList two = MustReport(fresh);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Key, "scanner.offline");  // newest first
  EXPECT_EQ(two[0].Page, "/orders");
  EXPECT_EQ(two[0].ErrorCode, "E_PRINT");
  // The value after "token=" and the ten-digit number are replaced, and the words around them stay
  // readable.
  EXPECT_EQ(two[0].SupportDetails, "token=[redacted] call [redacted-number]");
}

// The same key on two nodes must give two records, each with a count of 1, because an open record
// is looked up by node and key together.
TEST_F(NotificationServiceTest, EachNodeCountsItsOwnIncidents) {
  MustReport(Report("sync.down"));
  // The answer is the list of node-2, so a size of 1 also shows that the record of node-1 does not
  // leak into it.
  const RecordList second = MustReport(Report("sync.down", "Printer offline", "node-2"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].NodeDeviceID, "node-2");
  EXPECT_EQ(second[0].OccurrenceCount, 1);
  auto first = service_->List(ctx_, Meta(), 0);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].NodeDeviceID, kNode);
  EXPECT_NE((*first)[0].ID, second[0].ID);
}

// Recovery ends an occurrence: the next report of the key starts a new record at count 1 instead
// of raising the old one to 2.
TEST_F(NotificationServiceTest, AReportAfterRecoveryOpensANewRecord) {
  const RecordList opened = MustReport(Report("printer.offline"));
  clock_->Advance(1min);
  RecoverNotificationCommand recover;
  static_cast<shared::CommandMeta&>(recover) = Meta();
  // Padded on purpose; Recover must trim it to find the record reported without spaces.
  recover.NotificationKey = " printer.offline ";
  auto recovered = service_->Recover(ctx_, recover);
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].RecoveredAt, std::optional<Time>(clock_->Now()));
  // Recovery at 10:01 also sets the acknowledged time, although no one called Acknowledge.
  EXPECT_EQ((*recovered)[0].AcknowledgedAt, std::optional<Time>(clock_->Now()));
  // Nothing open any more: a second recovery changes nothing and succeeds.
  ASSERT_TRUE(service_->Recover(ctx_, recover));

  clock_->Advance(1min);
  const RecordList list = MustReport(Report("printer.offline"));
  ASSERT_EQ(list.size(), 2u);
  // The new record comes first because it was last seen at 10:02, later than the recovered one.
  EXPECT_EQ(list[0].OccurrenceCount, 1);
  EXPECT_NE(list[0].ID, opened[0].ID);
  EXPECT_FALSE(list[0].RecoveredAt.has_value());
  EXPECT_EQ(list[1].ID, opened[0].ID);  // the recovered record stays listed
}

// Acknowledging does not close a record, unlike recovery: the next report still counts on it and
// leaves both marks at their original time.
TEST_F(NotificationServiceTest, AnAcknowledgedOpenKeyStaysAcknowledgedWhenReportedAgain) {
  const RecordList opened = MustReport(Report("printer.offline"));
  clock_->Advance(1min);
  const Time now = clock_->Now();
  auto acked = service_->Acknowledge(ctx_, Meta(), opened[0].ID);
  ASSERT_TRUE(acked) << acked.error().message();
  // Acknowledge sets the read time too, without a MarkRead before it.
  EXPECT_EQ((*acked)[0].ReadAt, std::optional<Time>(now));
  clock_->Advance(1min);
  const RecordList again = MustReport(Report("printer.offline"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].OccurrenceCount, 2);
  // Still 10:01, although the second report came in at 10:02.
  EXPECT_EQ(again[0].AcknowledgedAt, std::optional<Time>(now));
  EXPECT_EQ(again[0].ReadAt, std::optional<Time>(now));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications WHERE acknowledged_by_employee_id = 'emp-1'"), 1);
}

// Each case edits one valid report and names the expected message, which pins the wording of the
// checks as well as their order.
TEST_F(NotificationServiceTest, ReportChecksInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*edit)(RecordNotificationCommand&);
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"blank key", [](RecordNotificationCommand& c) { c.NotificationKey = "  "; }, "notification_key is required"},
      {"key of 121", [](RecordNotificationCommand& c) { c.NotificationKey = std::string(121, 'k'); },
       "notification_key is too long"},
      {"key of 120", [](RecordNotificationCommand& c) { c.NotificationKey = std::string(120, 'k'); }, ""},
      {"key of 120 code points", [](RecordNotificationCommand& c) {
         c.NotificationKey = "";
         // Each of these characters takes two bytes in UTF-8, so the key has 240 bytes but 120
         // code points. A limit counted in bytes would refuse it.
         for (int i = 0; i < 120; ++i) c.NotificationKey += "\u00e9";
       }, ""},
      {"kind Incident", [](RecordNotificationCommand& c) { c.Kind = "Incident"; },
       "only incident notifications are persisted"},
      {"kind alert", [](RecordNotificationCommand& c) { c.Kind = "alert"; }, "only incident notifications are persisted"},
      {"blank kind", [](RecordNotificationCommand& c) { c.Kind = " "; }, ""},
      {"level INFO", [](RecordNotificationCommand& c) { c.Level = "INFO"; }, "valid level is required"},
      {"level danger", [](RecordNotificationCommand& c) { c.Level = " danger "; }, ""},
      {"blank scope", [](RecordNotificationCommand& c) { c.Scope = "\t\x01"; }, "scope is required"},
      {"blank source", [](RecordNotificationCommand& c) { c.Source = ""; }, "source is required"},
      {"title of spaces and control characters", [](RecordNotificationCommand& c) { c.Title = " \x02\n\x1f "; },
       "title and message are required"},
      {"blank message", [](RecordNotificationCommand& c) { c.Message = ""; }, "title and message are required"},
      {"the first failing check decides", [](RecordNotificationCommand& c) {
         // Both level and scope are wrong here; the level is checked earlier, so its message must
         // win.
         c.Level = "loud";
         c.Scope = "";
       }, "valid level is required"},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    // The case name goes into the key so that accepted cases insert separate rows. With one shared
    // key they would count on a single record and the total below would not match.
    RecordNotificationCommand cmd = Report("key-" + std::string(c.name));
    c.edit(cmd);
    auto list = service_->Record(ctx_, cmd);
    if (c.want.empty()) {
      EXPECT_TRUE(list) << c.name << ": " << list.error().message();
      ++accepted;
      continue;
    }
    ASSERT_FALSE(list) << c.name;
    EXPECT_TRUE(Is(list.error(), kErrInvalidDomainOperation)) << c.name;
    // The message is the text of the error kind, a colon, and the detail given at the failing
    // check.
    EXPECT_EQ(list.error().message(), "invalid domain operation: " + c.want) << c.name;
  }
  // Four cases are accepted, so four rows are expected; a refused report must leave nothing
  // behind.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications"), accepted);
  EXPECT_EQ(
      db_.Count("SELECT COUNT(*) FROM ui_notifications WHERE kind = 'incident' AND level IN ('warning', 'danger')"),
      accepted);

  RecordNotificationCommand long_title = Report("long-title", std::string(401, 't'));
  // Over-long titles are cut, not refused: 401 characters go in and 400 come back.
  const RecordList list = MustReport(long_title);
  EXPECT_EQ(list[0].Title, std::string(400, 't'));
}

// Covers the ways a request is turned down before or by the repository: no operator, no session,
// the wrong node, a blank id or key, and an id that the node does not hold.
TEST_F(NotificationServiceTest, OperatorAndIdChecks) {
  shared::CommandMeta cloud = Meta();
  // This origin gets past the session policy without an operator, so the refusal checked below is
  // the one OperatorOf makes itself.
  cloud.Origin = "cloud_sync";
  auto system = service_->List(ctx_, cloud, 0);
  ASSERT_FALSE(system);
  EXPECT_TRUE(Is(system.error(), kErrForbidden));
  EXPECT_EQ(system.error().message(), "forbidden: operator context is required");

  shared::CommandMeta no_session = Meta();
  no_session.SessionID = "";
  // The lambda builds a valid report and then replaces its meta, leaving the missing session id as
  // the one thing wrong.
  EXPECT_FALSE(service_->Record(ctx_, [&] {
    RecordNotificationCommand cmd = Report("k");
    static_cast<shared::CommandMeta&>(cmd) = no_session;
    return cmd;
  }()));
  shared::CommandMeta other_node = Meta();
  other_node.NodeDeviceID = "node-2";  // sess-1 belongs to node-1
  // A command that names another node than its session is refused, instead of quietly working on
  // either of the two.
  auto mismatch = service_->ClearAcknowledged(ctx_, other_node);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), kErrForbidden));

  // Runs the three id-based operations through member pointers, since they share one signature. A
  // blank id is refused by the service, while an unknown one reaches the repository and is
  // reported as not found.
  for (auto mark : {&Service::MarkRead, &Service::Acknowledge, &Service::Delete}) {
    auto blank = (service_.get()->*mark)(ctx_, Meta(), "  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "invalid domain operation: notification_id is required");
    auto unknown = (service_.get()->*mark)(ctx_, Meta(), "nope");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(Is(unknown.error(), kErrNotFound));
  }
  RecoverNotificationCommand recover;
  static_cast<shared::CommandMeta&>(recover) = Meta();
  // The key was left unset, so Recover sees an empty string.
  auto blank_key = service_->Recover(ctx_, recover);
  ASSERT_FALSE(blank_key);
  EXPECT_EQ(blank_key.error().message(), "invalid domain operation: notification_key is required");

  // A record of node-2 is not found through node-1.
  const RecordList foreign = MustReport(Report("k2", "t", "node-2"));
  // The id does exist, but on node-2; the caller gets the same kErrNotFound as for an id that
  // exists nowhere.
  auto cross = service_->Delete(ctx_, Meta(), foreign[0].ID);
  ASSERT_FALSE(cross);
  EXPECT_TRUE(Is(cross.error(), kErrNotFound));
}

TEST_F(NotificationServiceTest, DeleteAndClearAcknowledgedHideRecordsFromTheList) {
  // The three reports share one instant, and among equal times the higher id is listed first, so
  // index 0 is the record just made.
  const std::string a = MustReport(Report("a"))[0].ID;
  const std::string b = MustReport(Report("b"))[0].ID;
  const std::string c = MustReport(Report("c"))[0].ID;
  ASSERT_TRUE(service_->Acknowledge(ctx_, Meta(), a));
  ASSERT_TRUE(service_->Acknowledge(ctx_, Meta(), b));
  auto deleted = service_->Delete(ctx_, Meta(), b);
  ASSERT_TRUE(deleted);
  // Record b is gone from the answer; a, though acknowledged, and c remain.
  EXPECT_EQ(deleted->size(), 2u);
  // Deleting again and marking a deleted record read both succeed without change.
  ASSERT_TRUE(service_->Delete(ctx_, Meta(), b));
  ASSERT_TRUE(service_->MarkRead(ctx_, Meta(), b));
  // Clears a, the one acknowledged record not yet deleted; c was not acknowledged and stays.
  auto cleared = service_->ClearAcknowledged(ctx_, Meta());
  ASSERT_TRUE(cleared) << cleared.error().message();
  ASSERT_EQ(cleared->size(), 1u);
  EXPECT_EQ((*cleared)[0].ID, c);
  // Counts b, removed by Delete, and a, removed by ClearAcknowledged. The rows are still in the
  // table, marked with the employee.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications WHERE deleted_by_employee_id = 'emp-1'"), 2);
}

TEST_F(NotificationServiceTest, EveryChangeKeepsTheNewest200) {
  // Two reports at the same instant: of equal last_seen_at, the lower id goes first.
  MustReport(Report("tie-1"));
  MustReport(Report("tie-2"));
  // Adds 198 rows to the two above, which reaches exactly 200, so the pass has nothing to remove
  // yet.
  for (int i = 0; i < 198; ++i) {
    clock_->Advance(1s);
    MustReport(Report("k" + std::to_string(i)));
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications"), 200);
  clock_->Advance(1s);
  // This is row 201, so one must go. The two tie rows are the oldest, and tie-1 has the lower id
  // of the two.
  const RecordList list = MustReport(Report("k-201"));
  EXPECT_EQ(list.size(), 200u);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications"), 200);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications WHERE notification_key = 'tie-1'"), 0);
  EXPECT_EQ(list.back().Key, "tie-2");
  EXPECT_EQ(list.front().Key, "k-201");
}

// Retention by age physically removes rows, soft-deleted ones included, but touches just the node
// on which the change was made.
TEST_F(NotificationServiceTest, RowsLastSeenOver30DaysAgoGoWithTheNextChange) {
  MustReport(Report("old"));
  // Index 0 is this record although "old" has the same time, because its id was drawn later.
  const std::string deleted = MustReport(Report("old-deleted"))[0].ID;
  ASSERT_TRUE(service_->Delete(ctx_, Meta(), deleted));
  MustReport(Report("other-node", "t", "node-2"));
  clock_->Advance(31 * 24h);
  const RecordList list = MustReport(Report("new"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Key, "new");
  // Counts the table, not the list, so it shows that the soft-deleted row was removed as well.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications WHERE node_device_id = 'node-1'"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ui_notifications WHERE node_device_id = 'node-2'"), 1);  // not its change

  // A row exactly 30 days old stays.
  clock_->Advance(30 * 24h);
  // "new" was last seen exactly at the cut-off, and the pass removes what lies before it, so both
  // rows are listed.
  EXPECT_EQ(MustReport(Report("newest")).size(), 2u);
}

TEST_F(NotificationServiceTest, ListAnswersAtMost200) {
  // The rows are inserted by SQL because reports would prune the node back to 200 as they go; List
  // does not prune, so 205 rows remain to test the limit.
  for (int i = 0; i < 205; ++i) {
    // The SQL quotes are part of the string, as it is pasted in twice, as id and as key.
    const std::string id = "'n" + std::to_string(1000 + i) + "'";
    ASSERT_NO_FATAL_FAILURE(db_.Exec(
        "INSERT INTO ui_notifications (id, restaurant_id, node_device_id, notification_key, level, scope, source, "
        "title, message, first_seen_at, last_seen_at, created_at, updated_at) VALUES (" +
        id + ", 'rest-1', 'node-1', " + id +
        ", 'info', 's', 'src', 't', 'm', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', "
        "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')"));
  }
  // 0 and 500 lie on either side of the accepted range 1..200, and both fall back to 200.
  for (std::int64_t limit : {0, 500}) {
    auto list = service_->List(ctx_, Meta(), limit);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), 200u) << limit;
  }
  auto three = service_->List(ctx_, Meta(), 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
}

// The revision must move even when the row count does not, so that a reader comparing two of them
// notices a mark on an existing record.
TEST_F(NotificationServiceTest, RevisionChangesWithEveryWrite) {
  // With no rows the count is 0 and the part after the bar is empty.
  EXPECT_EQ(Revision(), "0|");
  EXPECT_EQ(Revision(" node-1 "), "0|");
  const std::string id = MustReport(Report("k"))[0].ID;
  EXPECT_EQ(Revision(), "1|2024-05-01T10:00:00Z");
  clock_->Advance(1s);
  ASSERT_TRUE(service_->MarkRead(ctx_, Meta(), id));
  const std::string read_once = Revision();
  clock_->Advance(1s);
  // Marking an already read record still moves its update time, here from 10:00:01 to 10:00:02,
  // while the count stays at 1.
  ASSERT_TRUE(service_->MarkRead(ctx_, Meta(), id));
  EXPECT_NE(Revision(), read_once);
  EXPECT_EQ(Revision(), "1|2024-05-01T10:00:02Z");
  EXPECT_EQ(Revision("node-2"), "0|");
}

// Sends one accepted and one refused report, then searches the captured log for their lines and
// for the masked key.
TEST_F(NotificationServiceTest, AuditRecordsOfAReport) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  // Replaces the default logger and keeps the former one. The level is trace so that the
  // "requested" lines are captured too.
  auto previous = logging::SetDefault(logging::NewJSONLogger(capture, logging::kLevelTrace));
  RecordNotificationCommand cmd = Report("printer.offline");
  cmd.ErrorCode = " E1\n";
  MustReport(cmd);
  cmd.Level = "loud";
  EXPECT_FALSE(service_->Record(ctx_, cmd));
  // Put back before the captured text is examined, so that later tests do not log into this
  // capture.
  logging::SetDefault(previous);

  const std::string text = capture->Text();
  EXPECT_NE(text.find("info center notification record requested"), std::string::npos);
  EXPECT_NE(text.find("info center notification record completed"), std::string::npos);
  EXPECT_NE(text.find("info center notification record rejected"), std::string::npos);
  // The report carried " E1\n"; the completion line shows the cleaned code that was stored.
  EXPECT_NE(text.find(R"("error_code":"E1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("notification_count":1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("operation":"edge.info_center")"), std::string::npos) << text;
  EXPECT_EQ(text.find("printer.offline"), std::string::npos);  // the key is masked
}

}  // namespace norva::notifications::app::service_test
