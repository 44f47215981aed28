// The shift service on a migrated database: open and close with their events, the refusals of a
// second open and of a close that would leave orders or a cash session behind, repeated command ids,
// and the recent-shifts list.

#include "backend/staff/app/shift_service.h"

#include <gtest/gtest.h>

#include "backend/auth/store/repository.h"
#include "backend/cash/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::staff::app::shift_service_test {

using namespace std::chrono_literals;
using namespace testkit;
using namespace domainerror;

// The single quotes are part of the value, so it can be joined into the SQL texts below as a ready
// literal. It lies an hour before the fixture's clock starts.
constexpr char kAt[] = "'2024-05-01T09:00:00Z'";

// GoogleTest builds a new fixture for each test, so the database, clock and id sequence are never
// carried from one test to the next. The tests hold the same repository and clock as the service:
// they read its events through repo_ and move its time through clock_.
class ShiftServiceTest : public ::testing::Test {
 protected:
  // Adds to the paired site what the tests need beyond it: a second restaurant for emp-1, a second
  // employee with a session on another client device, and the table and sales point that orders
  // and cash sessions refer to later.
  void SetUp() override {
    db_.SeedPairedSite();
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.employee_shift.open", "pos.employee_shift.close",
                                       "pos.employee_shift.view_current", "pos.employee_shift.recent"}));
    const std::string at = kAt;
    // Rows go in parents first: the employee before the session, the section before the table, the
    // table before the sales point that names it as default.
    ASSERT_NO_FATAL_FAILURE(db_.Exec(
        "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
        "VALUES ('rest-2', 'Second', 'UTC', 'RUB', 1, " +
        at + ", " + at +
        ");"
        "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
        "VALUES ('emp-2', 'rest-1', 'role-1', 'Boris', '', 1, " +
        at + ", " + at +
        ");"
        "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
        "status, started_at, last_seen_at, created_at, updated_at, process_epoch) VALUES ('sess-2', 'rest-1', "
        "'node-1', 'node-1', 'pos-2', 'emp-2', 'active', " +
        at + ", " + at + ", " + at + ", " + at +
        ", '" +
        std::string(kSessionEpoch) + "');"
        "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
        "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', " +
        at + ", " + at +
        ");"
        "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
        "VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, " +
        at + ", " + at +
        ");"
        "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, created_at, updated_at) "
        "VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 'tab-1', " +
        at + ", " + at + ");"));
    // Set up for the node before any test makes the service write an outbox event.
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  // Metadata of emp-1 on pos-1 (sess-1), or of emp-2 on pos-2 (sess-2).
  static shared::CommandMeta Meta(std::string command, std::string employee = kEmployee) {
    // Client device and session are chosen together so that they fit the employee. Any id other
    // than kEmployee gets the pair of emp-2, so a third employee would need a branch of its own.
    const bool first = employee == kEmployee;
    // Both employees share one node device and differ only in the client device. The cash session
    // case below relies on this: a session opened by emp-2 stands in the way of emp-1.
    return shared::CommandMeta{.CommandID = std::move(command),
                               .NodeDeviceID = kNode,
                               .ClientDeviceID = first ? "pos-1" : "pos-2",
                               .ActorEmployeeID = employee,
                               .SessionID = first ? kSession : "sess-2",
                               .Origin = "edge_device"};
  }
  // Builds a command the service accepts as it stands, with the opener equal to the actor. Tests
  // for refusals change one field afterwards, so the refusal can only come from that field.
  static OpenShiftCommand Open(std::string command, std::string employee = kEmployee,
                               std::string restaurant = kRestaurant) {
    OpenShiftCommand cmd;
    // Assigns only the CommandMeta base of the command; the fields the command adds itself are
    // filled in below.
    static_cast<shared::CommandMeta&>(cmd) = Meta(std::move(command), employee);
    cmd.RestaurantID = std::move(restaurant);
    cmd.OpenedByEmployeeID = employee;
    return cmd;
  }
  // The shift argument is the id of the shift, and the closer is the actor, as the service
  // demands.
  static CloseShiftCommand Close(std::string command, std::string shift, std::string employee = kEmployee) {
    CloseShiftCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta(std::move(command), employee);
    cmd.ID = std::move(shift);
    cmd.ClosedByEmployeeID = employee;
    return cmd;
  }
  // Opens a shift as a precondition. It uses EXPECT because ASSERT needs a function returning
  // void; after a failure the test goes on with a blank Shift, and later checks that use its ID
  // may fail as well.
  Shift MustOpen(std::string command, std::string employee = kEmployee, std::string restaurant = kRestaurant) {
    auto shift = service_->OpenShift(ctx_, Open(std::move(command), employee, restaurant));
    EXPECT_TRUE(shift) << shift.error().message();
    return shift ? *shift : Shift{};
  }

  // Must stay the first member: members are built in order of declaration, and the initialisers
  // below use db_, then repo_, ids_ and clock_ for the service.
  MigratedDb db_;
  // The reference and cash repositories are opened on the same database, so rows a test inserts
  // with plain SQL are visible to the reads that go through them.
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())),
      posstore::WithCashRepository(cash::store::NewRepository(db_.db())));
  // The half second is deliberate input: the tests expect ".5Z" in the event payload and in the
  // closed_at column, which a time cut to whole seconds would fail.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00.5Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  // The session policy gets the same clock as the service, so advancing clock_ moves the time for
  // both.
  std::shared_ptr<ShiftService> service_ = NewShiftService(
      {repo_, std::make_shared<sqlite::TxManager>(db_.db()), ids_, clock_}, testkit::SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

// Follows one shift through its whole life and checks each step in three places: the returned
// value, the stored row and the outbox event.
TEST_F(ShiftServiceTest, OpenAndCloseRecordTheShiftAndOneEventEach) {
  // Reads pass an empty command id; only opening and closing need one that is unique.
  auto none = service_->GetCurrentShift(ctx_, Meta(""));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));

  OpenShiftCommand open = Open("cmd-open");
  // A non-zero amount, so that the row check below can tell a stored amount from the default of 0.
  open.OpeningCashAmount = 1500;
  auto opened = service_->OpenShift(ctx_, open);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Status, "open");
  // The shift belongs to the node device of the metadata, not to the client device pos-1 that sent
  // the command.
  EXPECT_EQ(opened->DeviceID, kNode);
  EXPECT_EQ(opened->BusinessDateLocal, "2024-05-01");
  EXPECT_EQ(opened->OpenedAt, clock_->Now());
  EXPECT_FALSE(opened->ClosedAt.has_value());
  const std::string id = opened->ID;
  // Count returns the number the query selects, here the amount itself. The conditions on the
  // closing columns sit in the WHERE clause, so 1500 comes back only if they are all still NULL.
  EXPECT_EQ(db_.Count("SELECT opening_cash_amount FROM shifts WHERE id = '" + id +
                      "' AND closed_at IS NULL "
                      "AND closing_cash_amount IS NULL AND closed_by_employee_id IS NULL"),
            1500);

  auto current = service_->GetCurrentShift(ctx_, Meta(""));
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->ID, id);

  // The limit of 10 is above the one event expected, so a second event would show in the size.
  auto events = repo_->ListOutboxByCommandType(ctx_, "ShiftOpened", 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().AggregateType, "Shift");
  EXPECT_EQ(events->front().AggregateID, id);
  EXPECT_EQ(events->front().SyncDirection, "edge_to_cloud");
  // The payload is the shift's JSON form: no cash amounts, no closing fields while open.
  EXPECT_NE(events->front().PayloadJSON.find(R"("data":{"id":")" + id +
                                             R"(","restaurant_id":"rest-1","device_id":"node-1",)"
                                             R"("opened_by_employee_id":"emp-1","status":"open",)"
                                             R"("business_date_local":"2024-05-01","opened_at":"2024-05-01T10:00:00.5Z",)"
                                             R"("created_at":"2024-05-01T10:00:00.5Z","updated_at":"2024-05-01T10:00:00.5Z"})"),
            std::string::npos)
      << events->front().PayloadJSON;
  EXPECT_EQ(
      db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'ShiftOpened' AND shift_id = '" + id + "'"),
      1);

  // 10:00:00.5 plus eight hours gives 18:00:00.5, the closed_at expected in the row below.
  clock_->Advance(8h);
  auto closed = service_->CloseShift(ctx_, Close("cmd-close", id));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Status, "closed");
  EXPECT_EQ(closed->ClosedByEmployeeID, std::optional<std::string>(kEmployee));
  EXPECT_EQ(closed->ClosedAt, std::optional<Time>(clock_->Now()));
  // The command left ClosingCashAmount at its default, and the close records that as 0, not as a
  // missing amount.
  EXPECT_EQ(closed->ClosingCashAmount, std::optional<std::int64_t>(0));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM shifts WHERE id = '" + id +
                      "' AND status = 'closed' "
                      "AND closing_cash_amount = 0 AND closed_at = '2024-05-01T18:00:00.5Z' "
                      "AND updated_at = closed_at AND closed_by_employee_id = 'emp-1'"),
            1);
  auto closed_events = repo_->ListOutboxByCommandType(ctx_, "ShiftClosed", 10);
  ASSERT_TRUE(closed_events);
  ASSERT_EQ(closed_events->size(), 1u);
  // The closing employee stands directly before the status because the payload keeps the key order
  // of Shift's JSON record.
  EXPECT_NE(closed_events->front().PayloadJSON.find(R"("closed_by_employee_id":"emp-1","status":"closed")"),
            std::string::npos)
      << closed_events->front().PayloadJSON;

  auto after = service_->GetCurrentShift(ctx_, Meta(""));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), kErrNotFound));
}

// The limit applies to the pair of employee and restaurant. The device plays no part: all shifts
// here are opened through the same node.
TEST_F(ShiftServiceTest, OneOpenShiftPerEmployeeAndRestaurant) {
  const Shift first = MustOpen("cmd-1");
  auto again = service_->OpenShift(ctx_, Open("cmd-2"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDomainInvariantViolation));
  EXPECT_EQ(again.error().message(), "domain invariant violation: у сотрудника уже есть открытая личная смена");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM shifts"), 1);
  // A refused command leaves nothing in the outbox, just as it leaves no second row in shifts.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-2'"), 0);

  // Another restaurant and another employee each have their own.
  MustOpen("cmd-3", kEmployee, "rest-2");
  MustOpen("cmd-4", "emp-2");

  // After a close the employee opens a new shift with an id of its own.
  ASSERT_TRUE(service_->CloseShift(ctx_, Close("cmd-5", first.ID)));
  const Shift next = MustOpen("cmd-6");
  EXPECT_NE(next.ID, first.ID);
  // The three are emp-1 in rest-2, emp-2 in rest-1 and the new shift of emp-1 in rest-1; the first
  // one is closed.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 3);

  // The unique index is the last guard behind the test.
  auto dup = repo_->CreateShift(ctx_, Shift{.ID = "raw",
                                            .RestaurantID = kRestaurant,
                                            .DeviceID = kNode,
                                            .OpenedByEmployeeID = kEmployee,
                                            .Status = "open",
                                            .BusinessDateLocal = "2024-05-01"});
  // This call went past the service, so the error is of another kind: a duplicate resource from
  // the repository, where the service reports a broken domain invariant.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), kErrDuplicateResource)) << dup.error().message();
}

// Runs the refusals one after another on the same two shifts, then removes the last obstacle and
// closes one of them.
TEST_F(ShiftServiceTest, CloseRefusalsLeaveTheShiftOpen) {
  const Shift mine = MustOpen("cmd-mine");
  const Shift theirs = MustOpen("cmd-theirs", "emp-2");
  const std::string at = kAt;
  // The lambda returns nothing, as the ASSERT macro inside it requires. It attaches an order with
  // the given status to the shift of emp-1.
  auto order = [&](std::string id, std::string status) {
    ASSERT_NO_FATAL_FAILURE(
        db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
                 "guest_count, opened_at, created_at, updated_at) VALUES ('" +
             id + "', 'e-" + id + "', 'rest-1', 'node-1', '" + mine.ID + "', '" + status + "', 'tab-1', 'T1', 2, " +
             at + ", " + at + ", " + at + ")"));
  };

  struct Case {
    std::string name;
    std::function<void()> arrange;
    CloseShiftCommand cmd;
    const ErrorKind* kind;
    std::string message;
  };
  // The actor stays emp-1 and only the closer differs, which separates this case from the one
  // where emp-2 acts on a shift that is not theirs.
  CloseShiftCommand other_closer = Close("c-3", mine.ID);
  other_closer.ClosedByEmployeeID = "emp-2";
  // The order of the cases matters, since each arrange step builds on the rows left before it.
  // Order o-1 is open in the first case and locked from the second on. It is still locked in the
  // third and fourth, yet those answer "forbidden", so the checks of closer and owner come before
  // the check of orders.
  const Case cases[] = {
      {"open order", [&] { order("o-1", "open"); }, Close("c-1", mine.ID), &kErrDomainInvariantViolation,
       "domain invariant violation: shift has open orders"},
      {"locked order", [&] { db_.Exec("UPDATE orders SET status = 'locked'"); }, Close("c-2", mine.ID),
       &kErrDomainInvariantViolation, "domain invariant violation: shift has open orders"},
      {"closer is not the actor", [] {}, other_closer, &kErrForbidden,
       "forbidden: closed_by_employee_id must match actor_employee_id"},
      {"another employee's shift", [] {}, Close("c-4", mine.ID, "emp-2"), &kErrForbidden,
       "forbidden: личная смена принадлежит другому сотруднику"},
      // A cash session on the device, opened by the other employee in the other shift.
      {"open cash session on the device",
       [&] {
         // Orders are first brought to closed and cancelled, so that only the cash session can
         // cause the refusal. The session hangs on the shift of emp-2, yet closing the shift of
         // emp-1 is refused: the search goes by device, not by shift.
         ASSERT_NO_FATAL_FAILURE(db_.Exec(
             "UPDATE orders SET status = 'closed';"
             "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, "
             "table_name, guest_count, opened_at, created_at, updated_at) VALUES ('o-2', 'e-o-2', 'rest-1', "
             "'node-1', '" +
             mine.ID + "', 'cancelled', 'tab-1', 'T1', 1, " + at + ", " + at + ", " + at +
             ");"
             "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, "
             "shift_id, opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, "
             "created_at, updated_at, sales_point_sequence) VALUES ('cs-1', 'e-cs-1', 'rest-1', 'node-1', 'sp-1', '" +
             theirs.ID + "', 'emp-2', 'open', '2024-05-01', 0, " + at + ", " + at + ", " + at + ", 1)"));
       },
       Close("c-5", mine.ID), &kErrDomainInvariantViolation,
       "domain invariant violation: у личной смены есть открытая кассовая смена"},
      {"unknown shift", [] {}, Close("c-6", "nope"), &kErrNotFound, "not found"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    auto r = service_->CloseShift(ctx_, c.cmd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Six refusals later both shifts are still open and no close event was written.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'ShiftClosed'"), 0);

  // Closed and cancelled orders do not hold the shift; the closed cash session does not either.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET status = 'closed', closed_at = " + at));
  auto closed = service_->CloseShift(ctx_, Close("c-7", mine.ID));
  ASSERT_TRUE(closed) << closed.error().message();

  // A closed shift is "not open", before the test of who opened it.
  auto twice = service_->CloseShift(ctx_, Close("c-8", mine.ID, "emp-2"));
  // While the shift was open, the same employee got "forbidden" for it in case c-4. The different
  // answer now shows that the status is checked first.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "domain invariant violation: shift is not open");
}

TEST_F(ShiftServiceTest, InputChecksAndRepeatedCommandIds) {
  OpenShiftCommand blank = Open("cmd-x");
  // Spaces alone count as missing, so a check for an empty string would not be enough. The close
  // below treats its id the same way.
  blank.RestaurantID = "  ";
  auto refused = service_->OpenShift(ctx_, blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid domain operation: restaurant_id, device_id и opened_by_employee_id обязательны");
  auto no_id = service_->CloseShift(ctx_, Close("cmd-y", " "));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "invalid domain operation: id и closed_by_employee_id обязательны");

  OpenShiftCommand for_other = Open("cmd-z");
  for_other.OpenedByEmployeeID = "emp-2";
  auto other = service_->OpenShift(ctx_, for_other);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "forbidden: opened_by_employee_id must match actor_employee_id");

  // No restaurant rest-9 was seeded; the service answers with "not found".
  auto unknown_restaurant = service_->OpenShift(ctx_, Open("cmd-r", kEmployee, "rest-9"));
  ASSERT_FALSE(unknown_restaurant);
  EXPECT_TRUE(Is(unknown_restaurant.error(), kErrNotFound));

  const Shift shift = MustOpen("cmd-1");
  ASSERT_TRUE(service_->CloseShift(ctx_, Close("cmd-2", shift.ID)));
  // The same ids again: refused as duplicates, whatever the state now is.
  auto reopen = service_->OpenShift(ctx_, Open("cmd-1"));
  ASSERT_FALSE(reopen);
  EXPECT_TRUE(Is(reopen.error(), kErrDuplicateCommand)) << reopen.error().message();
  const Shift next = MustOpen("cmd-3");
  // The repeated id is aimed at a different shift, one that is open and belongs to the actor. It
  // is refused all the same: the id alone decides, not the content of the command.
  auto reclose = service_->CloseShift(ctx_, Close("cmd-2", next.ID));
  ASSERT_FALSE(reclose);
  EXPECT_TRUE(Is(reclose.error(), kErrDuplicateCommand)) << reclose.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 1);
}

TEST_F(ShiftServiceTest, RecentShiftsAreTheOperatorsOwnWithABoundedLimit) {
  // 22 shifts are more than the largest limit of 20, so no list below is short merely for lack of
  // rows. Each shift is closed before the next because an employee can hold only one open shift
  // per restaurant.
  for (int i = 0; i < 22; ++i) {
    const Shift s = MustOpen("open-" + std::to_string(i));
    ASSERT_TRUE(service_->CloseShift(ctx_, Close("close-" + std::to_string(i), s.ID)));
    // Keeps the opening times an hour apart, so that "newest first" has one possible order.
    clock_->Advance(1h);
  }
  // Opened last, this is the newest shift of all. A list that failed to filter by employee would
  // put it first.
  MustOpen("open-other", "emp-2");

  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // 0, -1 and 50 lie outside 1..20 and fall back to 5; in particular, 50 is not cut down to 20.
  // The limits 1 and 20 are the two ends of the range and are taken as given.
  for (const Case& c : {Case{0, 5}, Case{-1, 5}, Case{50, 5}, Case{1, 1}, Case{20, 20}}) {
    auto list = service_->ListRecentShifts(ctx_, RecentShiftsQuery{.Meta = Meta(""), .Limit = c.limit});
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), c.want) << c.limit;
  }
  // Naming one's own ids is allowed as well, and the spaces around the restaurant id are ignored.
  auto own = service_->ListRecentShifts(
      ctx_, RecentShiftsQuery{.Meta = Meta(""), .RestaurantID = " rest-1 ", .EmployeeID = "emp-1", .Limit = 3});
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 3u);
  EXPECT_GT(own->at(0).OpenedAt, own->at(1).OpenedAt);  // newest first
  for (const Shift& s : *own) EXPECT_EQ(s.OpenedByEmployeeID, kEmployee);

  // Each pair names one foreign id and leaves the other blank, so one mismatch is enough. The
  // answer is an error and not an empty list.
  for (auto [restaurant, employee] : {std::pair{"rest-2", ""}, std::pair{"", "emp-2"}}) {
    auto other = service_->ListRecentShifts(
        ctx_, RecentShiftsQuery{.Meta = Meta(""), .RestaurantID = restaurant, .EmployeeID = employee, .Limit = 5});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "forbidden: последние личные смены доступны только текущему сотруднику");
  }

  // Without the permission the reads are refused by the session check.
  ASSERT_NO_FATAL_FAILURE(db_.Grant({}));
  // All shifts of emp-1 are closed, so a lookup would give "not found". Getting "forbidden" shows
  // that the permission is checked before the shift is searched.
  auto denied = service_->GetCurrentShift(ctx_, Meta(""));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrForbidden));
}

// Asks the repository directly for the two facts that can hold up a close, without the service in
// between.
TEST_F(ShiftServiceTest, CompositeReadsOfOrdersAndCashSessions) {
  const Shift shift = MustOpen("cmd-1");
  const std::string at = kAt;
  // Records a failed read through EXPECT and then returns false, since a lambda with a result
  // cannot use ASSERT.
  auto has_open = [&](const std::string& id) {
    auto r = repo_->HasOpenOrdersForShift(ctx_, id);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  };
  // An unknown shift id is no error here: it simply has no open orders.
  EXPECT_FALSE(has_open("no-such-shift"));
  EXPECT_FALSE(has_open(shift.ID));
  for (const char* status : {"closed", "cancelled", "locked"}) {
    ASSERT_NO_FATAL_FAILURE(
        db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
                 "guest_count, opened_at, created_at, updated_at) VALUES ('o-" +
             std::string(status) + "', 'e-" + status + "', 'rest-1', 'node-1', '" + shift.ID + "', '" + status +
             "', 'tab-1', 'T1', 1, " + at + ", " + at + ", " + at + ")"));
  }
  EXPECT_TRUE(has_open(shift.ID));  // the locked one
  // Changing only the locked order turns the answer to false, which proves that the closed and
  // cancelled ones never counted.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE orders SET status = 'closed' WHERE status = 'locked'"));
  EXPECT_FALSE(has_open(shift.ID));

  // Having no open cash session is reported as kErrNotFound, so a caller must tell this error
  // apart from a real failure.
  auto none = repo_->GetOpenCashSessionByDevice(ctx_, kNode);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
  // The amount 250 and sequence 3 differ from zero, so the checks below fail if a column is not
  // read.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(
      "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
      "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, updated_at, "
      "sales_point_sequence) VALUES ('cs-1', 'e-cs-1', 'rest-1', 'node-1', 'sp-1', '" +
      shift.ID +
      "', 'emp-1', "
      "'open', '2024-05-01', 250, " +
      at + ", " + at + ", " + at + ", 3)"));
  auto open = repo_->GetOpenCashSessionByDevice(ctx_, kNode);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->ShiftID, shift.ID);
  EXPECT_EQ(open->OpeningCashAmount, 250);
  EXPECT_EQ(open->SalesPointSequence, 3);
  // The INSERT did not set these columns, and they come back as empty optionals instead of zero or
  // blank values.
  EXPECT_FALSE(open->ClosingCashAmount.has_value());
  EXPECT_FALSE(open->WithdrawalMode.has_value());
}

}  // namespace norva::staff::app::shift_service_test
