// The checker store on a migrated database: the saved section per restaurant and employee with the
// table's guard on it, and the attempt history read back from the journal.

#include "backend/ticket/checker/store/repository.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "testing/migrated_db.h"

namespace norva::checker::store::repository_test {

// A second restaurant with an active entrance of its own, a hall section and an inactive entrance
// here, and a second employee.
constexpr char kMoreSitesSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, is_active, created_at, updated_at) VALUES "
    "('sec-other', 'rest-2', 'Their gate', 'entrance', 1, 't', 't'),"
    "('sec-closed', 'rest-1', 'Closed gate', 'entrance', 0, 't', 't');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
    "VALUES ('emp-2', 'rest-1', 'role-1', 'Boris', '', 1, 't', 't');";

// A journalled event of the operator in the restaurant.
std::string EventSQL(const std::string& id, const std::string& type, const std::string& employee,
                     const std::string& occurred_at, const std::string& restaurant = "rest-1") {
  // The event and command ids are derived from the row id, so "a-2" gives "ev-a-2" and "cmd-a-2",
  // which the tests rely on. The arguments are pasted between quotes without escaping and must
  // hold no apostrophe.
  return "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
         "aggregate_id, restaurant_id, device_id, node_device_id, actor_employee_id, payload_json, occurred_at, "
         "created_at) VALUES ('" +
         id + "', 'ev-" + id + "', 'cmd-" + id + "', 'v2', '" + type + "', 'CheckerAttempt', 'sec-gate', '" +
         restaurant + "', 'node-1', 'node-1', '" + employee + "', '{}', '" + occurred_at + "', '" + occurred_at +
         "');";
}

// GoogleTest builds a new fixture object for each test, so the rows one test saves are not seen
// through the store of the next.
class CheckerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    // The extra rows refer to rest-1 and role-1, which they do not create, so they have to be
    // inserted after the base site.
    ASSERT_NO_FATAL_FAILURE(db_.Exec(ticket::testsite::SiteSQL() + kMoreSitesSQL));
  }
  static OperatorSetting Setting(const std::string& section, const std::string& restaurant = "rest-1") {
    // The employee is fixed, so two settings of one restaurant share a key and the second replaces
    // the first.
    return OperatorSetting{.RestaurantID = restaurant,
                           .EmployeeID = "emp-1",
                           .SectionID = section,
                           .UpdatedAt = *ParseRFC3339("2024-05-01T10:00:00.25Z")};
  }

  testkit::MigratedDb db_;
  // Members are initialised in declaration order, and this initialiser calls db_.db(), so db_ must
  // stay declared above it.
  std::shared_ptr<Repository> store_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

// Follows one key through its life: not found before the first save, replaced by the second save,
// and still readable when its time is damaged.
TEST_F(CheckerStoreTest, ASettingIsSavedOncePerEmployeeAndReplaced) {
  auto none = store_->GetCheckerOperatorSetting(ctx_, "rest-1", "emp-1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), domainerror::kErrNotFound));

  ASSERT_TRUE(store_->UpsertCheckerOperatorSetting(ctx_, Setting("sec-gate")));
  OperatorSetting later = Setting("sec-notag");
  later.UpdatedAt = *ParseRFC3339("2024-05-01T11:00:00Z");
  ASSERT_TRUE(store_->UpsertCheckerOperatorSetting(ctx_, later));
  // Two saves and one row show that the second took the conflict branch instead of adding a row.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM checker_operator_settings"), 1);
  auto read = store_->GetCheckerOperatorSetting(ctx_, "rest-1", "emp-1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->SectionID, "sec-notag");
  EXPECT_EQ(read->UpdatedAt, later.UpdatedAt);

  // Written past the store, because the store itself formats the time and could not produce such
  // text.
  db_.Exec("UPDATE checker_operator_settings SET updated_at = 'garbage'");
  auto unparsed = store_->GetCheckerOperatorSetting(ctx_, "rest-1", "emp-1");
  ASSERT_TRUE(unparsed);
  EXPECT_EQ(unparsed->UpdatedAt, Time{});
}

// Saves one valid choice first, so that the refusals can also be shown to leave it untouched.
TEST_F(CheckerStoreTest, OnlyAnActiveEntranceOfTheSameRestaurantCanBeSaved) {
  ASSERT_TRUE(store_->UpsertCheckerOperatorSetting(ctx_, Setting("sec-gate")));
  // The hall section, an inactive entrance, another restaurant's entrance (both ways round).
  for (const OperatorSetting& s : {Setting("sec-1"), Setting("sec-closed"), Setting("sec-other"),
                                   Setting("sec-gate", "rest-2")}) {
    // The first three settings collide with the saved row of rest-1, while the fourth has a new
    // key under rest-2, so the guard is seen both when replacing and when inserting.
    Status saved = store_->UpsertCheckerOperatorSetting(ctx_, s);
    ASSERT_FALSE(saved) << s.SectionID;
    EXPECT_NE(saved.error().message().find(
                  "checker operator must reference active entrance section from same restaurant"),
              std::string::npos)
        << saved.error().message();
  }
  // With no WHERE clause this reads the table's only row; the refused saves neither changed it nor
  // added another.
  EXPECT_EQ(db_.Text("SELECT section_id FROM checker_operator_settings"), "sec-gate");
  // The update trigger guards a direct change too.
  EXPECT_FALSE(db_.db()->ExecContext(ctx_, "UPDATE checker_operator_settings SET section_id = 'sec-1'"));
}

// Three rows qualify and three differ from them in one respect each: e-4 in the event type, e-5 in
// the employee and e-6 in the restaurant. Those three are also the latest, so a missing filter
// would put them at the top.
TEST_F(CheckerStoreTest, HistoryIsTheOperatorsCheckedEventsNewestFirstWithinTheLimit) {
  // Two attempts of one time: the later id first.
  std::string sql;
  sql += EventSQL("e-1", "TicketCodeChecked", "emp-1", "2024-05-01T10:00:00Z");
  sql += EventSQL("e-2", "TicketCodeChecked", "emp-1", "2024-05-01T10:00:00Z");
  sql += EventSQL("e-3", "TicketCodeChecked", "emp-1", "2024-05-01T10:00:01Z");
  sql += EventSQL("e-4", "TicketServiceUsed", "emp-1", "2024-05-01T10:00:02Z");
  sql += EventSQL("e-5", "TicketCodeChecked", "emp-2", "2024-05-01T10:00:03Z");
  sql += EventSQL("e-6", "TicketCodeChecked", "emp-1", "2024-05-01T10:00:04Z", "rest-2");
  ASSERT_NO_FATAL_FAILURE(db_.Exec(sql));
  auto ids = [&](int limit) {
    auto events = store_->ListCheckerHistoryEvents(ctx_, "rest-1", "emp-1", limit);
    EXPECT_TRUE(events) << events.error().message();
    std::vector<std::string> out;
    if (events) {
      for (const auto& e : *events) out.push_back(e.ID);
    }
    return out;
  };
  EXPECT_EQ(ids(30), (std::vector<std::string>{"e-3", "e-2", "e-1"}));
  // A limit of 2 drops e-1, the oldest by time and then by id, so the limit applies after the
  // ordering.
  EXPECT_EQ(ids(2), (std::vector<std::string>{"e-3", "e-2"}));

  // Limits outside 1 to 100 list 50.
  sql.clear();
  // Sixty rows, one a second. Adding 100 and dropping the first digit pads the seconds: i = 10
  // gives 100 and "00", i = 69 gives 159 and "59".
  for (int i = 10; i < 70; ++i) {
    sql += EventSQL("m-" + std::to_string(i), "TicketCodeChecked", "emp-1",
                    "2024-05-02T10:00:" + std::to_string(i - 10 + 100).substr(1) + "Z");
  }
  ASSERT_NO_FATAL_FAILURE(db_.Exec(sql));
  // 63 rows qualify by now, so a result of exactly 50 can only come from the substituted limit.
  for (int limit : {0, -1, 101}) EXPECT_EQ(ids(limit).size(), 50u) << limit;
  // The 60 new rows and the 3 earlier ones all fit, which shows that 100 itself is accepted and
  // not replaced by 50.
  EXPECT_EQ(ids(100).size(), 63u);
  auto one = store_->ListCheckerHistoryEvents(ctx_, "rest-1", "emp-1", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // Cutting the two characters "m-" off the id leaves the number, so "m-69" has to come with the
  // event "ev-m-69".
  EXPECT_EQ((*one)[0].EventID, "ev-m-" + (*one)[0].ID.substr(2));
  EXPECT_EQ((*one)[0].ActorEmployeeID, std::optional<std::string>("emp-1"));
}

// Checks the one match first, then changes one condition at a time to show that each part of the
// lookup is needed.
TEST_F(CheckerStoreTest, TheAttemptOfACommandIsItsCheckedEventInTheRestaurant) {
  // EventSQL gives each row the command "cmd-<id>".
  std::string sql = EventSQL("a-1", "TicketServiceUsed", "emp-1", "2024-05-01T10:00:00Z") +
                    EventSQL("a-2", "TicketCodeChecked", "emp-1", "2024-05-01T10:00:01Z") +
                    EventSQL("a-3", "TicketCodeChecked", "emp-1", "2024-05-01T10:00:02Z", "rest-2");
  ASSERT_NO_FATAL_FAILURE(db_.Exec(sql));
  auto found = store_->GetCheckerAttemptByCommandID(ctx_, "rest-1", "cmd-a-2");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, "a-2");
  EXPECT_EQ(found->EventType, "TicketCodeChecked");
  EXPECT_EQ(FormatRFC3339(found->OccurredAt), "2024-05-01T10:00:01Z");
  // In turn: a command with another event type, a command of the other restaurant, the right
  // command asked for from the wrong restaurant, and a command that was never written.
  for (const auto& [restaurant, command] : std::vector<std::pair<std::string, std::string>>{
           {"rest-1", "cmd-a-1"}, {"rest-1", "cmd-a-3"}, {"rest-2", "cmd-a-2"}, {"rest-1", "cmd-none"}}) {
    auto missing = store_->GetCheckerAttemptByCommandID(ctx_, restaurant, command);
    ASSERT_FALSE(missing) << restaurant << " " << command;
    EXPECT_TRUE(Is(missing.error(), domainerror::kErrNotFound)) << missing.error().message();
  }
  // The journal's index on the command id serves it, not a scan of the journal.
  std::string plan;
  // The WHERE clause repeats the one in GetCheckerAttemptByCommandID and has to be kept in step
  // with it, or the plan checked here is no longer that of the store's query.
  auto rows = db_.db()->QueryContext(
      ctx_, "EXPLAIN QUERY PLAN SELECT id FROM local_event_log WHERE command_id = ? AND "
            "event_type = 'TicketCodeChecked' AND restaurant_id = ? LIMIT 1",
      {std::string("cmd-a-2"), std::string("rest-1")});
  // SQLite describes a plan in rows of four columns, of which the last is the readable text; the
  // steps are joined so that the index may appear in any of them.
  while (rows && rows->Next()) {
    std::int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    ASSERT_TRUE(rows->Scan(id, parent, unused, detail));
    plan += detail + "\n";
  }
  EXPECT_NE(plan.find("USING INDEX local_event_log_command_id_created_at"), std::string::npos) << plan;
}

}  // namespace norva::checker::store::repository_test
