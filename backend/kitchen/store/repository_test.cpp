/*
 * Runs the kitchen repository against a migrated database and checks what it stores, what it
 * refuses and in which order it lists rows. Tests write through the repository, then read back
 * through it or with plain SQL where the stored text or a NULL matters. The base fixture seeds the
 * site, two orders and their lines before each test, so tests share ids such as "kt-1" but no
 * rows. A second fixture builds on it with helpers for proposals and their feedback. Several cases
 * use times with fractions of different length, since such times sort differently as text than as
 * instants.
 */
#include "backend/kitchen/store/repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/kitchen/testing/kitchen_seed_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::kitchen::store::repository_test {

using namespace testkit;
using namespace domainerror;
using test_seed::SoupTicket;

// The text must be valid RFC 3339, because the parse result is unwrapped without a check.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// The site with orders o-1 (lines l-1 to l-4) and o-2 (lines m-1, m-2), no tickets yet.
class KitchenStoreTest : public ::testing::Test {
 protected:
  // Rows go in parents first: the site and menu, then the orders, then the lines that name those
  // orders.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(kDiningSeedSQL);
    db_.Exec(order::store_test_seed::kMenuSeedSQL);
    db_.Exec(test_seed::kKitchenSectionSQL);
    for (const char* order : {"o-1", "o-2"}) db_.Exec(test_seed::OrderSQL(order));
    for (const char* line : {"l-1", "l-2", "l-3", "l-4"}) db_.Exec(test_seed::OrderLineSQL(line, "o-1"));
    for (const char* line : {"m-1", "m-2"}) db_.Exec(test_seed::OrderLineSQL(line, "o-2"));
  }

  // Creates the ticket, failing the test when the store refuses it.
  void Create(Ticket t) { ASSERT_TRUE(repo_->CreateKitchenTicket(ctx_, t)) << t.ID; }

  // Takes the ticket by value, so the caller's copy keeps its status. This puts a ticket straight
  // into a later state without a call to UpdateKitchenTicketStatus.
  Ticket WithStatus(Ticket t, std::string status) {
    t.Status = std::move(status);
    return t;
  }

  // Must stay above repo_: members are initialised in declaration order and repo_ is built from
  // db_.db(). Destruction runs the other way round, so the fixture lets go of its repository
  // before the database closes.
  MigratedDb db_;
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
  // A whole second, stored without a fraction as "2024-05-01T10:00:00Z". The cancel test compares
  // updated_at with exactly that text.
  Time t0_ = At("2024-05-01T10:00:00Z");
};

TEST_F(KitchenStoreTest, TicketRoundTripsWithNullableColumns) {
  Ticket with = SoupTicket("kt-1", "o-1", "l-1", t0_);
  with.RestaurantSectionID = test_seed::kKitchenSection;
  with.Course = "2";
  with.Comment = "no salt";
  // ASSERT_TRUE leaves only the function it stands in, so a refused ticket ends Create and marks
  // the test failed, but the lines below still run.
  Create(with);
  // The quarter second shows that fractions survive the round trip.
  Ticket without = SoupTicket("kt-2", "o-1", "l-2", At("2024-05-01T10:00:00.25Z"));
  // Blanks must become NULL before the insert. Kept as text they would name a section that does
  // not exist, which the store refuses.
  without.RestaurantSectionID = "   ";
  Create(without);

  auto read = repo_->GetKitchenTicket(ctx_, "kt-1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->RestaurantSectionID, test_seed::kKitchenSection);
  EXPECT_EQ(read->Course, "2");
  EXPECT_EQ(read->Comment, "no salt");
  EXPECT_EQ(read->CreatedAt, t0_);

  auto bare = repo_->GetKitchenTicket(ctx_, "kt-2");
  ASSERT_TRUE(bare);
  // The section is a plain string, so NULL reads back as "". Course and comment are optionals and
  // read back as no value.
  EXPECT_EQ(bare->RestaurantSectionID, "");
  EXPECT_FALSE(bare->Course.has_value());
  EXPECT_FALSE(bare->Comment.has_value());
  EXPECT_EQ(bare->CreatedAt, At("2024-05-01T10:00:00.25Z"));
  // The repository's "" could stand for either NULL or empty text, so the column itself is read;
  // NullableText gives "<null>" for NULL.
  EXPECT_EQ(db_.NullableText("SELECT restaurant_section_id FROM kitchen_tickets WHERE id = 'kt-2'"), "<null>");
  EXPECT_EQ(db_.NullableText("SELECT course FROM kitchen_tickets WHERE id = 'kt-2'"), "<null>");

  // Unlike the ticket id, the order line id is trimmed before the lookup.
  auto by_line = repo_->GetKitchenTicketByOrderLineID(ctx_, " l-2 ");
  ASSERT_TRUE(by_line);
  EXPECT_EQ(by_line->ID, "kt-2");
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetKitchenTicket(ctx_, "missing")), kErrNotFound));
  // Line l-3 exists in the seed but has no ticket, so the refusal is about the ticket and not the
  // line.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetKitchenTicketByOrderLineID(ctx_, "l-3")), kErrNotFound));
  // The ticket id is used as given.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetKitchenTicket(ctx_, " kt-1")), kErrNotFound));
}

// Every case starts from a valid ticket and spoils one field, so a refusal can be traced to that
// field. The last part checks a clash, which has its own error kind.
TEST_F(KitchenStoreTest, ChecksRefuseBadTicketsAsInvalidOperation) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(Ticket&);
  };
  const Case cases[] = {
      {"zero quantity", [](Ticket& t) { t.Quantity = 0; }},
      {"empty unit", [](Ticket& t) { t.UnitCode = ""; }},
      {"unknown state", [](Ticket& t) { t.Status = "cooking"; }},
      {"unknown order line", [](Ticket& t) { t.OrderLineID = "nope"; }},
      {"unknown section", [](Ticket& t) { t.RestaurantSectionID = "nope"; }},
  };
  // All cases share the id "kt-bad" and line l-1. That works because a refused ticket leaves no
  // row; a leftover would clash with the next case and with the valid ticket created after the
  // loop.
  for (const Case& c : cases) {
    Ticket t = SoupTicket("kt-bad", "o-1", "l-1", t0_);
    c.spoil(t);
    Status s = repo_->CreateKitchenTicket(ctx_, t);
    // Has to stop the test here, since s.error() below needs a failed status.
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), kErrInvalidDomainOperation)) << c.name << ": " << s.error().message();
  }
  Create(SoupTicket("kt-1", "o-1", "l-1", t0_));
  // The ticket id is new and only the order line repeats, so the clash comes from the line.
  Status twice = repo_->CreateKitchenTicket(ctx_, SoupTicket("kt-2", "o-1", "l-1", t0_));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), kErrDuplicateResource)) << "one ticket per order line";
  // One row in total: neither the five refused tickets nor the duplicate left anything behind.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_tickets"), 1);
}

// What checkout and printing read of an order's tickets.
TEST_F(KitchenStoreTest, SectionsOfAnOrdersTickets) {
  Ticket a = SoupTicket("kt-a", "o-1", "l-1", t0_);
  a.RestaurantSectionID = test_seed::kKitchenSection;
  // Ready instead of new, so this ticket belongs in the first map below but not in the second.
  Ticket b = WithStatus(SoupTicket("kt-b", "o-1", "l-2", t0_), kTicketReady);
  // Must be a section the seed provides, as an unknown one is refused.
  b.RestaurantSectionID = "sec-1";
  Create(a);
  Create(b);
  Create(SoupTicket("kt-c", "o-1", "l-3", t0_));  // no section
  // Has a section but belongs to o-2, so it would show up below if the order filter were lost.
  Ticket other = SoupTicket("kt-d", "o-2", "m-1", t0_);
  other.RestaurantSectionID = test_seed::kKitchenSection;
  Create(other);

  auto by_line = repo_->ListKitchenSectionsByOrderID(ctx_, "o-1");
  ASSERT_TRUE(by_line);
  // Keyed by order line id. The ticket on l-3 has no section and is left out, rather than listed
  // with an empty value.
  EXPECT_EQ(*by_line, (SectionMap{{"l-1", test_seed::kKitchenSection}, {"l-2", "sec-1"}}));
  auto new_ones = repo_->ListNewKitchenTicketSectionsByOrderID(ctx_, " o-1 ");
  ASSERT_TRUE(new_ones);
  // Keyed by ticket id this time, not by line id. Of o-1's three tickets, kt-b is ready and kt-c
  // has no section, which leaves kt-a.
  EXPECT_EQ(*new_ones, (SectionMap{{"kt-a", test_seed::kKitchenSection}}));
  // A blank order id is a successful read with an empty map, not an error.
  EXPECT_TRUE(repo_->ListKitchenSectionsByOrderID(ctx_, "  ")->empty());
  EXPECT_TRUE(repo_->ListNewKitchenTicketSectionsByOrderID(ctx_, "")->empty());
}

// Order deletion: only the tickets still open are cancelled, and no event is written.
TEST_F(KitchenStoreTest, CancellingAnOrderTouchesOnlyItsOpenTickets) {
  // One ticket for each outcome: open, served, already cancelled, and open in another order.
  Create(SoupTicket("kt-new", "o-1", "l-1", t0_));
  Create(WithStatus(SoupTicket("kt-served", "o-1", "l-2", t0_), kTicketServed));
  Create(WithStatus(SoupTicket("kt-gone", "o-1", "l-3", t0_), kTicketCancelled));
  Create(SoupTicket("kt-other", "o-2", "m-1", t0_));
  const Time at = At("2024-05-01T11:00:00.5Z");

  auto ids = repo_->CancelKitchenTicketsByOrderID(ctx_, "o-1", at);
  ASSERT_TRUE(ids) << ids.error().message();
  // The result names the tickets this call changed, not all cancelled tickets of the order:
  // kt-gone is missing.
  EXPECT_EQ(*ids, std::vector<std::string>{"kt-new"});
  // The time is written with just the fraction digits it needs, ".5Z" here, and is the one passed
  // in rather than the clock's.
  EXPECT_EQ(db_.Text("SELECT status || ' ' || updated_at FROM kitchen_tickets WHERE id = 'kt-new'"),
            "cancelled 2024-05-01T11:00:00.5Z");
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_tickets WHERE id = 'kt-served'"), "served");
  // The status of kt-gone is "cancelled" either way, so only an unchanged updated_at proves that
  // the row was not written again.
  EXPECT_EQ(db_.Text("SELECT updated_at FROM kitchen_tickets WHERE id = 'kt-gone'"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_tickets WHERE id = 'kt-other'"), "new");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_ticket_events"), 0);

  // Repeating the call is allowed: no open ticket is left, so it succeeds with an empty list.
  auto again = repo_->CancelKitchenTicketsByOrderID(ctx_, "o-1", at);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(repo_->CancelKitchenTicketsByOrderID(ctx_, " ", at)->empty());
}

// Order handling's line changes: merging a quantity must find the ticket; details need not.
TEST_F(KitchenStoreTest, LineChangesOfOrderHandling) {
  Create(SoupTicket("kt-1", "o-1", "l-1", t0_));
  // The 3 replaces the old quantity and is not added to it. A ticket cannot start at zero, so
  // adding would not give 3.
  ASSERT_TRUE(repo_->UpdateKitchenTicketQuantity(ctx_, " l-1 ", 3, "2024-05-01T10:05:00Z"));
  EXPECT_EQ(db_.Text("SELECT quantity || ' ' || updated_at FROM kitchen_tickets WHERE id = 'kt-1'"),
            "3 2024-05-01T10:05:00Z");
  // Line l-2 exists but has no ticket. A quantity with nowhere to go must be reported.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpdateKitchenTicketQuantity(ctx_, "l-2", 3, "t")), kErrNotFound));

  ASSERT_TRUE(repo_->UpdateKitchenTicketLineDetails(ctx_, "l-1", "1", "hot", "2024-05-01T10:06:00Z"));
  EXPECT_EQ(db_.Text("SELECT course || ' ' || comment FROM kitchen_tickets WHERE id = 'kt-1'"), "1 hot");
  // nullopt clears the column; it does not mean "leave as it is". The "hot" written above is gone
  // afterwards.
  ASSERT_TRUE(repo_->UpdateKitchenTicketLineDetails(ctx_, "l-1", std::nullopt, std::nullopt, "2024-05-01T10:07:00Z"));
  EXPECT_EQ(db_.NullableText("SELECT comment FROM kitchen_tickets WHERE id = 'kt-1'"), "<null>");
  EXPECT_TRUE(repo_->UpdateKitchenTicketLineDetails(ctx_, "l-2", "1", std::nullopt, "t")) << "no ticket is no error";

  ASSERT_TRUE(repo_->UpdateKitchenTicketStatus(ctx_, "kt-1", kTicketAccepted, "2024-05-01T10:08:00Z"));
  EXPECT_EQ(repo_->GetKitchenTicket(ctx_, "kt-1")->Status, kTicketAccepted);
  // Status changes go by ticket id, which is matched as given, so the leading blank finds nothing.
  // The line-based calls above trim their id.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpdateKitchenTicketStatus(ctx_, " kt-1", kTicketReady, "t")), kErrNotFound));
}

TEST_F(KitchenStoreTest, TicketListingPagesAndFilters) {
  // Five tickets created within one second: ".5Z" is earlier than ".50001Z" although its text sorts after.
  const char* times[] = {"2024-05-01T10:00:00.50001Z", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z",
                         "2024-05-01T10:00:01Z", "2024-05-01T10:00:00.7Z"};
  const char* lines[] = {"l-1", "l-2", "l-3", "l-4", "m-1"};
  for (int i = 0; i < 5; ++i) {
    // Ticket kt-i takes the i-th time and line, so insert order differs from time order. The last
    // line, m-1, belongs to o-2, hence the switch of order at 4.
    Ticket t = SoupTicket("kt-" + std::to_string(i), i == 4 ? "o-2" : "o-1", lines[i], At(times[i]));
    if (i == 3) t.StationRoutingKey = "cold";
    if (i == 4) t.Status = kTicketReady;
    Create(t);
  }
  // The blanks around the restaurant id make every listing below check trimming too.
  auto ids = [&](TicketListQuery q) {
    q.RestaurantID = " rest-1 ";
    std::vector<std::string> out;
    // Held in a variable so that the tickets outlive the temporary result while the loop reads
    // them.
    const std::vector<Ticket> listed = repo_->ListKitchenTickets(ctx_, q).value();
    for (const Ticket& t : listed) out.push_back(t.ID);
    return out;
  };
  // Oldest first by instant: :00 (kt-2), .5 (kt-1), .50001 (kt-0), .7 (kt-4), :01 (kt-3). Sorting
  // the text would put kt-0 before kt-1, because "0" sorts before "Z", and would move kt-2 behind
  // the fractions of its second.
  EXPECT_EQ(ids({}), (std::vector<std::string>{"kt-2", "kt-1", "kt-0", "kt-4", "kt-3"}));
  EXPECT_EQ(ids({.Status = kTicketReady}), std::vector<std::string>{"kt-4"});
  EXPECT_EQ(ids({.Station = " cold "}), std::vector<std::string>{"kt-3"});
  // The offset applies to the sorted list: kt-2 is skipped and the next two rows are returned.
  EXPECT_EQ(ids({.Limit = 2, .Offset = 1}), (std::vector<std::string>{"kt-1", "kt-0"}));
  // A negative offset counts as 0, so all five rows come back.
  EXPECT_EQ(ids({.Offset = -3}).size(), 5u);
  EXPECT_TRUE(ids({.Offset = 5}).empty());
}

TEST_F(KitchenStoreTest, TicketListingLimitOutsideRangeIsFifty) {
  // Sixty rows lie between the fallback of 50 and the largest accepted limit tested, 100, so the
  // row count shows which limit was applied.
  for (int i = 0; i < 60; ++i) {
    const std::string line = "x-" + std::to_string(i);
    // Each ticket needs its own order line, as a second ticket on a line is refused.
    db_.Exec(test_seed::OrderLineSQL(line, "o-1"));
    Create(SoupTicket("kt-" + std::to_string(i), "o-1", line, t0_));
  }
  // A limit of 101 gives 50 rows. Cutting it down to 100 instead would return all 60, so
  // out-of-range values fall back and are not clamped.
  for (std::int64_t limit : {0, 101, 500, -1}) {
    EXPECT_EQ(repo_->ListKitchenTickets(ctx_, {.RestaurantID = kRestaurant, .Limit = limit})->size(), 50u) << limit;
  }
  EXPECT_EQ(repo_->ListKitchenTickets(ctx_, {.RestaurantID = kRestaurant, .Limit = 100})->size(), 60u);
}

TEST_F(KitchenStoreTest, QueueRowsCarryTheEdgeOrderIdAndNarrowToOpenOrders) {
  Ticket sectioned = SoupTicket("kt-1", "o-1", "l-1", t0_);
  sectioned.RestaurantSectionID = test_seed::kKitchenSection;
  Create(sectioned);
  // Created a minute before the others, so it leads the queue although it is inserted second.
  Create(WithStatus(SoupTicket("kt-2", "o-1", "l-2", At("2024-05-01T09:59:00Z")), kTicketServed));
  Create(WithStatus(SoupTicket("kt-3", "o-2", "m-1", t0_), kTicketServed));
  Ticket cold = SoupTicket("kt-4", "o-2", "m-2", t0_);
  // The other three tickets keep the station SoupTicket gives them, which the "hot" filter below
  // matches.
  cold.StationRoutingKey = "cold";
  Create(cold);

  auto all = repo_->ListKitchenOrderQueueTickets(ctx_, {.RestaurantID = kRestaurant});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].ID, "kt-2");
  // The queue row carries the order's edge id next to the ticket's own fields.
  EXPECT_EQ((*all)[0].EdgeOrderID, "edge-o-1");
  EXPECT_EQ((*all)[1].RestaurantSectionID, test_seed::kKitchenSection);

  auto ids = [&](OrderQueueQuery q) {
    q.RestaurantID = kRestaurant;
    std::vector<std::string> out;
    const std::vector<OrderTicket> listed = repo_->ListKitchenOrderQueueTickets(ctx_, q).value();
    for (const OrderTicket& t : listed) out.push_back(t.ID);
    return out;
  };
  // o-2's only open ticket is at "cold": at "hot" the order has none, so none of its rows is read.
  EXPECT_EQ(ids({.Station = "hot", .OnlyOrdersWithOpenTickets = true}), (std::vector<std::string>{"kt-2", "kt-1"}));
  // Without the narrowing, o-2's served ticket at "hot" is listed too. kt-1 and kt-3 share a
  // created time, so this also fixes the order of a tie.
  EXPECT_EQ(ids({.Station = "hot"}), (std::vector<std::string>{"kt-2", "kt-1", "kt-3"}));
  // The narrowing picks orders, not tickets. Both orders have an open ticket (kt-1 and kt-4), so
  // the served kt-2 and kt-3 are listed as well.
  EXPECT_EQ(ids({.OnlyOrdersWithOpenTickets = true}).size(), 4u);
  // At "cold" o-2 does have an open ticket, but the station filter still drops its kt-3, and o-1
  // has nothing there.
  EXPECT_EQ(ids({.Station = " cold ", .OnlyOrdersWithOpenTickets = true}), std::vector<std::string>{"kt-4"});
}

TEST_F(KitchenStoreTest, EventsReplayLookupAndServes) {
  Create(SoupTicket("kt-1", "o-1", "l-1", t0_));
  // Builds an event of kt-1 in which one instant fills both times. Without an actor the field
  // stays empty, which is stored as NULL.
  auto event = [&](std::string id, std::string to, std::string command, std::string at, std::string actor = "") {
    return TicketEvent{.ID = std::move(id),
                       .TicketID = "kt-1",
                       .OrderLineID = "l-1",
                       .FromStatus = kTicketReady,
                       .ToStatus = std::move(to),
                       .CommandID = std::move(command),
                       .ActorEmployeeID = std::move(actor),
                       .OccurredAt = At(at),
                       .CreatedAt = At(at)};
  };
  // Two serves within one second: the later one is ".50001Z", whose text sorts before ".5Z".
  ASSERT_TRUE(repo_->CreateKitchenTicketEvent(ctx_, event("ev-1", kTicketServed, "cmd-1", "2024-05-01T10:00:00.5Z",
                                                          " emp-1 ")));
  ASSERT_TRUE(repo_->CreateKitchenTicketEvent(ctx_, event("ev-2", kTicketRecall, "cmd-2", "2024-05-01T10:00:00.6Z")));
  ASSERT_TRUE(
      repo_->CreateKitchenTicketEvent(ctx_, event("ev-0", kTicketServed, "cmd-3", "2024-05-01T10:00:00.50001Z")));
  // Reuses cmd-1, which the store accepts: a command id may appear on more than one event. The
  // lookup by command then has to choose between ev-1 and ev-9.
  ASSERT_TRUE(repo_->CreateKitchenTicketEvent(ctx_, event("ev-9", kTicketServed, "cmd-1", "2024-05-01T10:00:01Z")));

  EXPECT_EQ(db_.Text("SELECT actor_employee_id FROM kitchen_ticket_events WHERE id = 'ev-1'"), "emp-1");
  EXPECT_EQ(db_.NullableText("SELECT actor_employee_id FROM kitchen_ticket_events WHERE id = 'ev-2'"), "<null>");

  auto by_command = repo_->GetKitchenTicketEventByCommandID(ctx_, " cmd-1 ");
  ASSERT_TRUE(by_command);
  EXPECT_EQ(by_command->ID, "ev-1") << "the earliest of the command's events";
  EXPECT_EQ(by_command->ActorEmployeeID, "emp-1");
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetKitchenTicketEventByCommandID(ctx_, "cmd-x")), kErrNotFound));

  // Serves are ev-1, ev-0 and ev-9; the recall ev-2 does not count. A ticket without events gives
  // 0 and no error.
  EXPECT_EQ(repo_->CountKitchenServedEvents(ctx_, "kt-1").value(), 3);
  EXPECT_EQ(repo_->CountKitchenServedEvents(ctx_, "kt-none").value(), 0);
  // Inserted last and with the id that sorts last, yet at .9 it is earlier than ev-9 at :01.
  // Neither insert order nor id may decide the latest serve.
  ASSERT_TRUE(repo_->CreateKitchenTicketEvent(ctx_, event("ev-9b", kTicketServed, "cmd-4", "2024-05-01T10:00:00.9Z")));
  auto latest = repo_->GetLatestKitchenServedEvent(ctx_, "kt-1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, "ev-9");
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetLatestKitchenServedEvent(ctx_, "kt-none")), kErrNotFound));
}

// Here no serve in a later second hides the comparison: .50001 is the later instant, while as text
// ".5Z" sorts last and would make ev-a the winner.
TEST_F(KitchenStoreTest, LatestServeWithinOneSecondIsChosenByInstant) {
  Create(SoupTicket("kt-1", "o-1", "l-1", t0_));
  for (auto [id, at] : {std::pair{"ev-a", "2024-05-01T10:00:00.5Z"}, std::pair{"ev-b", "2024-05-01T10:00:00.50001Z"}}) {
    ASSERT_TRUE(repo_->CreateKitchenTicketEvent(ctx_, TicketEvent{.ID = id,
                                                                  .TicketID = "kt-1",
                                                                  .OrderLineID = "l-1",
                                                                  .FromStatus = kTicketReady,
                                                                  .ToStatus = kTicketServed,
                                                                  .CommandID = id,
                                                                  .OccurredAt = At(at),
                                                                  .CreatedAt = At(at)}));
  }
  EXPECT_EQ(repo_->GetLatestKitchenServedEvent(ctx_, "kt-1")->ID, "ev-b");
}

// --- proposals and feedback

class KitchenProposalStoreTest : public KitchenStoreTest {
 protected:
  // Action, recipe version and event type follow from the kind, and command id and payload from
  // the id: "p-1" gives "cmd-p-1" and {"suggestion_id":"p-1"}. The id goes into the JSON
  // unescaped, so it must not contain quotes. Id and kind are used several times and therefore
  // copied; only the status is moved.
  Proposal Make(std::string id, std::string kind, std::string status, Time at) {
    return Proposal{.ID = id,
                    .RestaurantID = kRestaurant,
                    .Kind = kind,
                    .Status = std::move(status),
                    .Action = kind == kProposalCatalog ? "create" : "update_recipe",
                    .OwnerCatalogItemID = "ci-soup",
                    .RecipeVersionID = kind == kProposalRecipe ? "rv-1" : "",
                    .Payload = {R"({"suggestion_id":")" + id + R"("})"},
                    .OutboxCommandID = "cmd-" + id,
                    .OutboxEventType = kind == kProposalCatalog ? kCatalogItemChangeSuggested : kRecipeChangeSuggested,
                    .CreatedByEmployeeID = kEmployee,
                    .CreatedAt = at,
                    .UpdatedAt = at};
  }
  std::vector<std::string> IDs(ProposalListQuery q) {
    q.RestaurantID = kRestaurant;
    std::vector<std::string> out;
    auto listed = repo_->ListKitchenProposals(ctx_, q);
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a vector.
    EXPECT_TRUE(listed) << listed.error().message();
    for (const Proposal& p : *listed) out.push_back(p.ID);
    return out;
  }
};

TEST_F(KitchenProposalStoreTest, ProposalRoundTripAndCommandLookup) {
  Proposal p = Make("p-1", kProposalCatalog, kProposalPendingSync, t0_);
  p.ProposalGroupID = "g-1";
  ASSERT_TRUE(repo_->CreateKitchenProposal(ctx_, p));
  auto read = repo_->GetKitchenProposalByCommandID(ctx_, " cmd-p-1 ");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->ID, "p-1");
  EXPECT_EQ(read->ProposalGroupID, "g-1");
  EXPECT_EQ(read->Payload.Text, R"({"suggestion_id":"p-1"})");
  // The cloud fields stay unset until feedback arrives; the feedback test below sees them filled.
  EXPECT_FALSE(read->CloudVersion.has_value());
  EXPECT_FALSE(read->CloudUpdatedAt.has_value());
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetKitchenProposalByCommandID(ctx_, "cmd-x")), kErrNotFound));

  // The second proposal gets its own command id, so the clash can only come from the repeated
  // proposal id.
  Status same_id = repo_->CreateKitchenProposal(ctx_, [&] {
    Proposal again = Make("p-1", kProposalCatalog, kProposalPendingSync, t0_);
    again.OutboxCommandID = "cmd-other";
    return again;
  }());
  ASSERT_FALSE(same_id);
  EXPECT_TRUE(Is(same_id.error(), kErrDuplicateResource));
  Proposal bad = Make("p-2", kProposalCatalog, kProposalPendingSync, t0_);
  bad.RestaurantID = "";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateKitchenProposal(ctx_, bad)), kErrInvalidDomainOperation));
  bad = Make("p-3", kProposalCatalog, kProposalPendingSync, t0_);
  // The payload has to parse as JSON. Broken text is refused with the same error kind as a blank
  // restaurant.
  bad.Payload.Text = "{not json";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateKitchenProposal(ctx_, bad)), kErrInvalidDomainOperation));
}

TEST_F(KitchenProposalStoreTest, ListingFiltersOrderAndTerminalStatuses) {
  const char* statuses[] = {kProposalPendingSync, kProposalApproved, kProposalRejected, kProposalSynced,
                            kProposalFailed};
  // Odd numbers become recipe proposals (p-1, p-3) and even ones catalog proposals (p-0, p-2,
  // p-4), each with a different status.
  for (int i = 0; i < 5; ++i) {
    // Within one second: p-4 (".50001Z") is newer than p-3 (".5Z").
    const char* at[] = {"2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", "2024-05-01T10:00:02Z",
                        "2024-05-01T10:00:03.5Z", "2024-05-01T10:00:03.50001Z"};
    ASSERT_TRUE(repo_->CreateKitchenProposal(
        ctx_, Make("p-" + std::to_string(i), i % 2 ? kProposalRecipe : kProposalCatalog, statuses[i], At(at[i]))));
  }
  // Newest first. By default approved (p-1) and rejected (p-2) are hidden, while synced and failed
  // proposals are still listed.
  EXPECT_EQ(IDs({}), (std::vector<std::string>{"p-4", "p-3", "p-0"}));
  // Asking for a status by name shows it even when the default listing hides it.
  EXPECT_EQ(IDs({.Status = kProposalApproved}), std::vector<std::string>{"p-1"});
  EXPECT_EQ(IDs({.IncludeTerminal = true}), (std::vector<std::string>{"p-4", "p-3", "p-2", "p-1", "p-0"}));
  // p-1 is a recipe proposal too, but it is approved and so needs IncludeTerminal, as in the next
  // query.
  EXPECT_EQ(IDs({.Kind = kProposalRecipe}), std::vector<std::string>{"p-3"});
  EXPECT_EQ(IDs({.Kind = kProposalRecipe, .RecipeVersionID = " rv-1 ", .IncludeTerminal = true}),
            (std::vector<std::string>{"p-3", "p-1"}));
  EXPECT_EQ(IDs({.OutboxCommandID = "cmd-p-4"}), std::vector<std::string>{"p-4"});
  EXPECT_EQ(IDs({.OutboxEventType = kRecipeChangeSuggested, .IncludeTerminal = true}),
            (std::vector<std::string>{"p-3", "p-1"}));
  EXPECT_EQ(IDs({.OwnerCatalogItemID = "ci-tea"}), std::vector<std::string>{});
  EXPECT_EQ(IDs({.IncludeTerminal = true, .Limit = 2, .Offset = 1}), (std::vector<std::string>{"p-3", "p-2"}));
  EXPECT_EQ(IDs({.IncludeTerminal = true, .Offset = -1}).size(), 5u);
}

TEST_F(KitchenProposalStoreTest, FeedbackMovesTheProposalOfItsKindWithoutAGuard) {
  ASSERT_TRUE(repo_->CreateKitchenProposal(ctx_, Make("s-1", kProposalCatalog, kProposalPendingSync, t0_)));
  // A pending recipe proposal that no feedback below names; it must still be pending at the end.
  ASSERT_TRUE(repo_->CreateKitchenProposal(ctx_, [&] {
    Proposal p = Make("s-1r", kProposalRecipe, kProposalPendingSync, t0_);
    return p;
  }()));
  // Feedback carries two words: the feedback word goes to proposal_feedback_state, the status to
  // the proposal itself. The blanks around restaurant, id and feedback word check that these are
  // trimmed.
  auto apply = [&](std::string kind, std::string id, std::string feedback, std::string status, std::int64_t version,
                   std::string comment = "", std::string reviewer = "") {
    return repo_->ApplyKitchenProposalFeedback(ctx_, kind, " rest-1 ", " " + id + " ", " " + feedback + " ", status,
                                               comment, reviewer, version, "2024-05-02T08:00:00Z",
                                               "2024-05-02T08:00:01Z");
  };
  ASSERT_TRUE(apply(kProposalCatalog, "s-1", "approved", kProposalApproved, 3, "  fine  ", " boss "));
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_proposals WHERE id = 's-1'"), "approved");
  // The reviewer is trimmed, but the comment keeps its blanks, being free text.
  EXPECT_EQ(db_.Text("SELECT status || '|' || review_comment || '|' || reviewed_by_employee_id FROM "
                     "proposal_feedback_state WHERE suggestion_id = 's-1'"),
            "approved|  fine  |boss");
  auto read = repo_->GetKitchenProposalByCommandID(ctx_, "cmd-s-1");
  EXPECT_EQ(read->CloudVersion, 3);
  EXPECT_EQ(read->CloudUpdatedAt, "2024-05-02T08:00:00Z");

  // A later "pending" leaves the terminal status: the last feedback wins.
  ASSERT_TRUE(apply(kProposalCatalog, "s-1", "pending", kProposalSynced, 4));
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_proposals WHERE id = 's-1'"), "synced");
  EXPECT_EQ(db_.Text("SELECT status FROM proposal_feedback_state WHERE suggestion_id = 's-1'"), "pending");
  // Still one row: new feedback for the same kind and suggestion overwrites the stored one.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM proposal_feedback_state"), 1);

  // Kind "recipe" under the catalog proposal's id: its own feedback row, and the catalog one stays.
  ASSERT_TRUE(apply(kProposalRecipe, "s-1", "rejected", kProposalRejected, 5));
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_proposals WHERE id = 's-1'"), "synced");
  // The kind is part of what identifies a feedback row. From here on suggestion_id "s-1" matches
  // two rows, so the test counts rows instead of reading one by that id.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM proposal_feedback_state"), 2);

  // An unknown suggestion only stores the feedback.
  ASSERT_TRUE(apply(kProposalRecipe, "elsewhere", "changes_requested", kProposalChangesRequested, 5));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM proposal_feedback_state"), 3);
  // Two recipe feedbacks have been applied by now, and neither reached this recipe proposal: kind
  // and id must both match.
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_proposals WHERE id = 's-1r'"), "pending_sync");
}

TEST_F(KitchenProposalStoreTest, FeedbackOutsideTheChecksIsInvalidOperation) {
  ASSERT_TRUE(repo_->CreateKitchenProposal(ctx_, Make("s-1", kProposalCatalog, kProposalPendingSync, t0_)));
  struct Case {
    const char* name;
    std::string kind, restaurant, suggestion, feedback, status;
    std::int64_t version;
  };
  // Each case breaks one argument. "unknown word" and "unknown proposal status" are separate
  // because the feedback word and the proposal status are checked against different lists.
  const Case cases[] = {
      {"version 0", kProposalCatalog, kRestaurant, "s-1", "approved", kProposalApproved, 0},
      {"unknown word", kProposalCatalog, kRestaurant, "s-1", "accepted", kProposalApproved, 1},
      {"blank restaurant", kProposalCatalog, " ", "s-1", "approved", kProposalApproved, 1},
      {"blank suggestion", kProposalCatalog, kRestaurant, " ", "approved", kProposalApproved, 1},
      {"unknown kind", "menu", kRestaurant, "s-1", "approved", kProposalApproved, 1},
      {"unknown proposal status", kProposalCatalog, kRestaurant, "s-1", "approved", "done", 1},
  };
  for (const Case& c : cases) {
    Status s = repo_->ApplyKitchenProposalFeedback(ctx_, c.kind, c.restaurant, c.suggestion, c.feedback, c.status,
                                                   "", "", c.version, "t", "t");
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), kErrInvalidDomainOperation)) << c.name << ": " << s.error().message();
  }
  // Several refused calls carried a valid proposal status, such as the one with version 0. The
  // proposal is still pending, so refused feedback does not move it either.
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_proposals WHERE id = 's-1'"), "pending_sync");
}

}  // namespace norva::kitchen::store::repository_test
