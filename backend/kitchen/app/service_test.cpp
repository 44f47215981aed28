// The kitchen service's ticket status changes, ticket list and order queue on a migrated database.

#include "backend/kitchen/app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <thread>

#include "backend/kitchen/testing/kitchen_site_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"
#include "testing/refusal.h"

namespace norva::kitchen::app::service_test {

using namespace std::chrono_literals;
using namespace domainerror;
using test_site::KitchenServiceTest;

// Fills the CommandMeta base part first, since that assignment replaces the whole part; the fields
// set after it keep the values given here. An empty command id is passed on as it is, leaving the
// service to choose one.
ChangeTicketStatusCommand Change(std::string ticket, std::string action, std::string command = "") {
  // Starts from defaults, so a test that needs another field, such as Origin, changes it on the
  // returned command.
  ChangeTicketStatusCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.CommandID = std::move(command);
  cmd.TicketID = std::move(ticket);
  cmd.Action = std::move(action);
  return cmd;
}

class KitchenTicketTest : public KitchenServiceTest {
 protected:
  // Runs the action, failing the test on a refusal; the clock moves on by 1 ms after each change.
  Ticket Apply(std::string ticket, std::string action, std::string command = "") {
    // A refusal is recorded with EXPECT because this helper returns a value and ASSERT would need
    // a void function. The message is built only on failure, so error() is never read from a
    // successful result.
    auto changed = service_->ChangeTicketStatus(ctx_, Change(ticket, action, command));
    EXPECT_TRUE(changed) << action << ": " << changed.error().message();
    // Successive changes thus carry different times, while a test that calls the service directly
    // keeps the clock still.
    clock_->Advance(1ms);
    // After a refusal the caller gets a blank ticket instead of reading a value that is not there,
    // so the test runs on with the failure already recorded.
    return changed.value_or(Ticket{});
  }
};

// One serve must leave an event row, an updated ticket row and two outbox messages, all with the
// time of the same clock reading. The padded " serve " also shows that the action is trimmed.
TEST_F(KitchenTicketTest, ServeWritesTheEventThenStatusChangedThenItemServed) {
  CreateTicket(1, kTicketReady);
  // Both values are set straight in the table so that the payloads have something to show: an
  // empty section would be left out of the JSON, and a quantity of 2 must come out as "2.000".
  db_.Exec("UPDATE kitchen_tickets SET restaurant_section_id = 'sec-kitchen', quantity = 2 WHERE id = 'kt-1'");
  const Time at = clock_->Now();
  auto served = service_->ChangeTicketStatus(ctx_, Change("kt-1", " serve ", "cmd-1"));
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->Status, kTicketServed);
  EXPECT_EQ(served->UpdatedAt, at);

  EXPECT_EQ(db_.Text("SELECT from_status || '>' || to_status || ' ' || command_id || ' ' || actor_employee_id || ' ' || "
                     "occurred_at FROM kitchen_ticket_events"),
            "ready>served cmd-1 emp-1 2024-05-01T10:00:00.25Z");
  EXPECT_EQ(db_.Text("SELECT status || ' ' || updated_at FROM kitchen_tickets WHERE id = 'kt-1'"),
            "served 2024-05-01T10:00:00.25Z");
  // The inner query sorts by sequence_no because group_concat promises no order of its own.
  EXPECT_EQ(db_.Text("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox "
                     "ORDER BY sequence_no)"),
            "KitchenTicketStatusChanged,ItemServed");
  // Both messages carry the id of the one command, so a command id is not unique in the outbox.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-1' AND aggregate_type = "
                  "'KitchenTicket' AND aggregate_id = 'kt-1' AND restaurant_id = 'rest-1' AND "
                  "payload_json LIKE '%\"shift_id\":\"sh-1\"%'"),
            2);

  const json::Json changed = EventData(kTicketStatusChanged).at(0);
  // The whole text is compared, so an added, lost or renamed key fails here. The expected keys are
  // in alphabetical order, not in the order in which the record lists them.
  EXPECT_EQ(changed.dump(),
            R"({"changed_at":"2024-05-01T10:00:00.25Z","from_status":"ready","kitchen_section_id":"sec-kitchen",)"
            R"("order_id":"o-1","order_line_id":"l-1","station_id":"hot","ticket_id":"kt-1","to_status":"served"})");
  const json::Json item = EventData(kItemServed).at(0);
  EXPECT_EQ(item["serve_sequence"], 1);
  // A first serve replaces nothing, and the empty field is dropped from the JSON instead of being
  // written as "".
  EXPECT_FALSE(item.contains("supersedes_served_event_id"));
  EXPECT_EQ(item["quantity"], "2.000");
  // The served event is known by the id of its ticket event row, the same id a later serve names
  // as superseded.
  EXPECT_EQ(item["served_event_id"], db_.Text("SELECT id FROM kitchen_ticket_events"));
  EXPECT_EQ(item["unit_code"], "pcs");
  EXPECT_EQ(item["catalog_item_id"], "ci-soup");
  EXPECT_EQ(item["served_at"], "2024-05-01T10:00:00.25Z");
}

// A served ticket can only be recalled, and from "recall" the way back to "served" leads through
// "in_progress" and "ready". The test walks that whole path.
TEST_F(KitchenTicketTest, AReServeAfterARecallSupersedesTheFirstServe) {
  CreateTicket(1, kTicketReady);
  Apply("kt-1", "serve", "c-1");
  // Read before the later changes, by command id, because the table will then hold five events.
  const std::string first = db_.Text("SELECT id FROM kitchen_ticket_events WHERE command_id = 'c-1'");
  for (auto [action, command] : {std::pair{"recall", "c-2"}, {"start", "c-3"}, {"ready", "c-4"}, {"serve", "c-5"}}) {
    Apply("kt-1", action, command);
  }
  const std::vector<json::Json> served = EventData(kItemServed);
  // Stops the test here if a message is missing, since the lines below index the second one.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[1]["serve_sequence"], 2);
  EXPECT_EQ(served[1]["supersedes_served_event_id"], first);
  // Five changes give five events and five status messages, but only the two serves add an
  // ItemServed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kitchen_ticket_events"), 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'KitchenTicketStatusChanged'"), 5);
}

// A command id belongs to one action on one ticket. Sending the same three again is answered as a
// success, while the same id with another action or ticket is refused.
TEST_F(KitchenTicketTest, ARepeatedCommandAnswersTheTicketAndWritesNothing) {
  CreateTicket(1);
  // The second ticket really exists, so its refusal below comes from the used command id and not
  // from a missing ticket.
  CreateTicket(2);
  Apply("kt-1", "accept", "c-1");
  Apply("kt-1", "start", "c-2");
  const std::int64_t written = Written();

  // The first "accept" led to "accepted", but the ticket has since been started. The repeat must
  // neither fail as a forbidden move from "in_progress" nor take the ticket back.
  auto again = service_->ChangeTicketStatus(ctx_, Change("kt-1", "accept", "c-1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Status, kTicketInProgress) << "the ticket as stored now";
  EXPECT_EQ(Written(), written);

  struct Case {
    const char* name;
    ChangeTicketStatusCommand cmd;
  };
  // "hold" would lead to "hold", not to the "accepted" stored for c-1, and kt-2 is not the ticket
  // c-1 changed. Either difference makes the id a duplicate.
  const Case duplicates[] = {
      {"another action", Change("kt-1", "hold", "c-1")},
      {"another ticket", Change("kt-2", "accept", "c-1")},
  };
  for (const Case& c : duplicates) {
    auto refused = service_->ChangeTicketStatus(ctx_, c.cmd);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(Is(refused.error(), kErrDuplicateCommand)) << c.name << ": " << refused.error().message();
    EXPECT_NE(refused.error().message().find("c-1"), std::string::npos);
  }
  // A command id another kind of command left in the outbox.
  ASSERT_TRUE(shared::WriteOutbox(ctx_, *repo_, *ids_, *clock_,
                                  {.Meta = Operator("c-other"), .AggregateType = "Shift", .AggregateID = "x",
                                   .EventType = "ShiftOpened", .Payload = {"{}"}}));
  // Accepting kt-2 would be allowed in itself; only the id already in the outbox stands in the
  // way, although no ticket event uses it.
  auto taken = service_->ChangeTicketStatus(ctx_, Change("kt-2", "accept", "c-other"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), kErrDuplicateCommand));
  // The WriteOutbox call above accounts for the two; the refusals before and after it add nothing.
  EXPECT_EQ(Written(), written + 2);
}

// Without a command id each change gets its own, so the second blank change is never a replay of the first.
TEST_F(KitchenTicketTest, BlankCommandIdsGetTheirOwnIds) {
  CreateTicket(1);
  Apply("kt-1", "accept", "");
  // An id made only of spaces counts as blank, just like the empty one.
  Ticket started = Apply("kt-1", "start", "  ");
  EXPECT_EQ(started.Status, kTicketInProgress);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT command_id) FROM kitchen_ticket_events WHERE command_id <> ''"), 2);
  // The join shows that each outbox message carries the generated id of its own event. Neither
  // change is a serve, so there is one message per event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox o JOIN kitchen_ticket_events e ON e.command_id = o.command_id"),
            2);
}

TEST_F(KitchenTicketTest, RefusalsWriteNothing) {
  CreateTicket(1, kTicketReady);
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');");
  // This ticket is written through the store, past the service, because it has to belong to a
  // restaurant other than the operator's.
  Ticket far = test_seed::SoupTicket("kt-far", "o-1", "l-2", clock_->Now());
  far.RestaurantID = "rest-2";
  ASSERT_TRUE(kitchen_->CreateKitchenTicket(ctx_, far));

  // "serve" is allowed from "ready", so the system seed origin is the only reason left to refuse
  // this command.
  ChangeTicketStatusCommand seed = Change("kt-1", "serve", "c-9");
  seed.Origin = shared::kOriginSystemSeed;
  struct Case {
    const char* name;
    ChangeTicketStatusCommand cmd;
    const ErrorKind* kind;
    const char* text;
  };
  // An unknown action such as "cook" gets the same answer as a known one at the wrong time,
  // because neither pair is in the transition table. The empty text for the unknown ticket is
  // found in any message, so that case checks the error kind only.
  const Case cases[] = {
      {"not allowed", Change("kt-1", "cancel", "c-1"), &kErrDomainInvariantViolation,
       "kitchen ticket transition cancel from ready is not allowed"},
      {"another restaurant", Change("kt-far", "accept", "c-2"), &kErrForbidden,
       "kitchen ticket belongs to another restaurant"},
      {"unknown ticket", Change("kt-none", "accept", "c-3"), &kErrNotFound, ""},
      {"blank action", Change("kt-1", " ", "c-4"), &kErrInvalidDomainOperation, "ticket_id and action are required"},
      {"blank ticket", Change("", "serve", "c-5"), &kErrInvalidDomainOperation, "ticket_id and action are required"},
      {"unknown action", Change("kt-1", "cook", "c-6"), &kErrDomainInvariantViolation,
       "kitchen ticket transition cook from ready is not allowed"},
      {"no operator", seed, &kErrForbidden, "operator session"},
  };
  for (const Case& c : cases) {
    auto refused = service_->ChangeTicketStatus(ctx_, c.cmd);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << c.name << ": " << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << c.name << ": " << refused.error().message();
  }
  EXPECT_EQ(Written(), 0);
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_tickets WHERE id = 'kt-1'"), "ready");

  // With the view permission alone, a serve that the ticket's state would allow is still
  // forbidden.
  db_.Grant({"pos.kitchen.view"});
  auto denied = service_->ChangeTicketStatus(ctx_, Change("kt-1", "serve", "c-7"));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrForbidden)) << denied.error().message();
  EXPECT_EQ(Written(), 0);
}

// The same change sent at once from several threads: one event, every answer the served ticket.
TEST_F(KitchenTicketTest, ConcurrentRepeatsOfOneChangeWriteOneEvent) {
  CreateTicket(1, kTicketReady);
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated. The "not run" error makes a slot that was never filled fail the check below.
  std::vector<Result<Ticket>> results(kThreads, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  // Holds the threads back until all have been created, so that their calls overlap as far as
  // possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = service_->ChangeTicketStatus(ctx_, Change("kt-1", "serve", "c-once"));
    });
  }
  go = true;
  // The join comes before the first ASSERT: an early return with a thread still joinable would end
  // the whole process.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, kTicketServed);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kitchen_ticket_events"), 1);
  // One serve's worth of messages: the status change and the served item.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 2);
}

TEST_F(KitchenTicketTest, TicketListFiltersAndRefusesUnknownStates) {
  CreateTicket(1);
  CreateTicket(2, kTicketReady);
  // Empty filters mean all states and stations.
  auto all = service_->ListTickets(ctx_, Operator(), "", "", 0, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 2u);
  // The tickets have no kitchen section, so the key is left out.
  EXPECT_EQ(json::EncodeText(all->front()).find("restaurant_section_id"), std::string::npos);
  // The station is trimmed, and the out-of-range limit and offset are replaced, not refused.
  auto ready = service_->ListTickets(ctx_, Operator(), "ready", " hot ", 500, -3);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ(ready->front().ID, "kt-2");
  auto refused = service_->ListTickets(ctx_, Operator(), "cooking", "", 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  EXPECT_NE(refused.error().message().find("unsupported kitchen status"), std::string::npos);
  // The right to change tickets does not include the right to list them.
  db_.Grant({"pos.kitchen.status.change"});
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->ListTickets(ctx_, Operator(), "", "", 0, 0)), kErrForbidden));
}

// --- the order queue

class KitchenQueueTest : public KitchenServiceTest {
 protected:
  // Order <id> with one line <id>-l<n> and its ticket per state given, created one second apart from at.
  void Order(const std::string& id, std::vector<std::string> states, Time at, std::string station = "hot") {
    // For example, Order("o-b", {new, hold}, at) makes the lines o-b-l1 and o-b-l2, with the
    // tickets o-b-l1-t at one second and o-b-l2-t at two seconds after at.
    db_.Exec(test_seed::OrderSQL(id));
    int n = 0;
    for (const std::string& state : states) {
      const std::string line = id + "-l" + std::to_string(++n);
      db_.Exec(test_seed::OrderLineSQL(line, id));
      Ticket t = test_seed::SoupTicket(line + "-t", id, line, at + std::chrono::seconds(n));
      // The state is stored directly, without walking the transitions, so a ticket can start in
      // any state.
      t.Status = state;
      t.StationRoutingKey = station;
      // A failure leaves only this helper; the calling test goes on.
      ASSERT_TRUE(kitchen_->CreateKitchenTicket(ctx_, t));
    }
  }
  std::vector<std::string> IDs(const OrderQueue& q) {
    std::vector<std::string> out;
    // A null list reads as an empty one here, so tests that must tell them apart look at Orders
    // itself.
    for (const auto& o : q.Orders.value_or(std::vector<kitchen::Order>{})) out.push_back(o.OrderID);
    return out;
  }
  Result<OrderQueue> Read(std::string_view status = "", std::string_view station = "", std::int64_t limit = 0,
                          std::int64_t offset = 0) {
    return service_->ListOrderQueue(ctx_, Operator(), status, station, limit, offset);
  }
};

TEST_F(KitchenQueueTest, OrdersWithStatusAgeAndFilters) {
  // The 700 ms show that the age is cut to whole seconds: the first ticket of o-a is created
  // exactly at t0, 90.7 seconds ago, and gives 90.
  const Time t0 = clock_->Now() - 90s - 700ms;
  Order("o-b", {kTicketNew, kTicketHold}, t0 + 1s);
  Order("o-a", {kTicketServed, kTicketReady}, t0 - 1s);
  Order("o-done", {kTicketServed, kTicketCancelled}, t0);
  Order("o-gone", {kTicketCancelled}, t0);
  Order("o-cold", {kTicketNew}, t0, "cold");

  auto queue = Read();
  ASSERT_TRUE(queue) << queue.error().message();
  // The first tickets lie at t0 for o-a, t0 + 1s for o-cold and t0 + 2s for o-b. The served and
  // the cancelled order are left out without a filter.
  EXPECT_EQ(IDs(*queue), (std::vector<std::string>{"o-a", "o-cold", "o-b"}));
  EXPECT_EQ(queue->Limit, 50);
  EXPECT_EQ(queue->Offset, 0);
  const kitchen::Order& a = queue->Orders->front();
  // One ticket is served and one ready; the rule for served tickets comes first.
  EXPECT_EQ(a.KitchenOrderStatus, "partially_served");
  EXPECT_EQ(a.EdgeOrderID, "edge-o-a");
  EXPECT_EQ(a.ElapsedSeconds, 90);
  EXPECT_EQ(a.Tickets.size(), 2u);
  EXPECT_EQ((*queue->Orders)[2].KitchenOrderStatus, "mixed");

  // The cancelled ticket of o-done does not count, so its one served ticket makes the whole order
  // served.
  EXPECT_EQ(IDs(*Read("served")), std::vector<std::string>{"o-done"});
  EXPECT_EQ(IDs(*Read("cancelled")), std::vector<std::string>{"o-gone"});
  EXPECT_EQ(IDs(*Read("queued")), std::vector<std::string>{"o-cold"});
  EXPECT_EQ(IDs(*Read("", " hot ")), (std::vector<std::string>{"o-a", "o-b"}));
  EXPECT_EQ(IDs(*Read("queued", "hot")), std::vector<std::string>{});

  // "hold" and "new" are ticket states, not order statuses, and unlike the station the status is
  // not trimmed.
  for (const char* refused : {"hold", "new", " queued"}) {
    auto r = Read(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(Is(r.error(), kErrInvalidDomainOperation));
    EXPECT_NE(r.error().message().find("unsupported kitchen order status"), std::string::npos);
  }
}

TEST_F(KitchenQueueTest, PagingCountsOrders) {
  const Time t0 = clock_->Now() - 1h;
  for (int i = 0; i < 55; ++i) {
    // Starting ten seconds apart, the orders queue up in the order of their numbers, so the id at
    // any offset is known.
    Order(fmt::format("o-{:02d}", i), {kTicketNew}, t0 + std::chrono::seconds(i * 10));
  }
  struct Case {
    std::int64_t limit, offset;
    std::int64_t want_limit, want_offset;
    std::size_t want_orders;
    const char* first;
  };
  // A limit of 101 becomes 50, not 100. With 55 orders, offset 50 leaves five and offset 54 leaves
  // one.
  const Case cases[] = {
      {0, 0, 50, 0, 50, "o-00"},  {101, 0, 50, 0, 50, "o-00"}, {10, -1, 10, 0, 10, "o-00"},
      {10, 50, 10, 50, 5, "o-50"}, {100, 54, 100, 54, 1, "o-54"},
  };
  for (const Case& c : cases) {
    auto q = Read("", "", c.limit, c.offset);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Limit, c.want_limit);
    EXPECT_EQ(q->Offset, c.want_offset);
    ASSERT_TRUE(q->Orders.has_value());
    ASSERT_EQ(q->Orders->size(), c.want_orders) << c.limit << "/" << c.offset;
    EXPECT_EQ(q->Orders->front().OrderID, c.first);
  }
  // Offsets start at 0, so 55 is already past the last of 55 orders.
  auto past = Read("", "", 10, 55);
  ASSERT_TRUE(past);
  EXPECT_FALSE(past->Orders.has_value()) << "past the last order: null";
  EXPECT_EQ(json::EncodeText(*past), R"({"orders":null,"limit":10,"offset":55})");
}

// Unlike a page past the end, a queue without orders gives a list, not null, even though both hold
// nothing.
TEST_F(KitchenQueueTest, AnEmptyQueueIsAnEmptyList) {
  auto q = Read();
  ASSERT_TRUE(q);
  EXPECT_EQ(json::EncodeText(*q), R"({"orders":[],"limit":50,"offset":0})");
}

}  // namespace norva::kitchen::app::service_test
