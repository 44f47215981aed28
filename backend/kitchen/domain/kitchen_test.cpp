/*
 * Checks the kitchen's ticket transitions, the status worked out for an order, the order queue and
 * a few small helpers, with tickets built in memory and no store involved. The transition tests
 * pass plain state and action strings, the order status test uses tickets that carry a state
 * alone, and the queue tests add ids and creation times around one fixed instant. The current time
 * is an argument of buildOrderQueue, so ages and sort order come out the same on each run.
 */
#include "backend/kitchen/domain/kitchen.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace norva::kitchen::kitchen_test {

using namespace std::chrono_literals;

// Takes the value straight out of the parse result, so the literals passed in have to be valid RFC
// 3339 times.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// Every state against every action: the allowed pairs and where they lead; everything else refused.
TEST(KitchenTransitions, EightStatesBySevenActions) {
  // Keyed by state and action, with the next state as value. Eight states by seven actions make 56
  // pairs; 15 are listed, so the other 41 must be refused. Cancelled has no row and is final,
  // while served can still be left through recall.
  const std::map<std::pair<std::string, std::string>, std::string> allowed{
      {{"new", "accept"}, "accepted"},        {{"new", "cancel"}, "cancelled"},
      {{"accepted", "start"}, "in_progress"}, {{"accepted", "hold"}, "hold"},
      {{"accepted", "cancel"}, "cancelled"},  {{"in_progress", "hold"}, "hold"},
      {{"in_progress", "ready"}, "ready"},    {{"in_progress", "cancel"}, "cancelled"},
      {{"hold", "start"}, "in_progress"},     {{"hold", "cancel"}, "cancelled"},
      {{"ready", "serve"}, "served"},         {{"ready", "recall"}, "recall"},
      {{"served", "recall"}, "recall"},       {{"recall", "start"}, "in_progress"},
      {{"recall", "cancel"}, "cancelled"},
  };
  const char* states[] = {"new", "accepted", "in_progress", "hold", "ready", "served", "recall", "cancelled"};
  const char* actions[] = {"accept", "start", "hold", "ready", "serve", "recall", "cancel"};
  int allowed_seen = 0;
  for (const char* state : states) {
    for (const char* action : actions) {
      const auto next = nextStatus(state, action);
      const auto want = allowed.find({state, action});
      if (want == allowed.end()) {
        EXPECT_FALSE(next.has_value()) << state << " " << action << " gave " << next.value_or("");
      } else {
        ++allowed_seen;
        EXPECT_EQ(next, want->second) << state << " " << action;
      }
    }
  }
  // Guards the table itself: a key with a misspelt state or action would never be looked up by the
  // loops, and the count would stop short of 15.
  EXPECT_EQ(allowed_seen, 15);
  // The action is trimmed, the state is not.
  EXPECT_EQ(nextStatus("ready", " serve "), "served");
  EXPECT_FALSE(nextStatus(" ready", "serve").has_value());
  // Trimming does not fold case, so an action in capitals is unknown.
  EXPECT_FALSE(nextStatus("ready", "SERVE").has_value());
}

TEST(KitchenTransitions, ActionsMatchTheStateTheyLeadTo) {
  const std::pair<const char*, const char*> pairs[] = {{"accept", "accepted"}, {"start", "in_progress"},
                                                       {"hold", "hold"},       {"ready", "ready"},
                                                       {"serve", "served"},    {"recall", "recall"},
                                                       {"cancel", "cancelled"}};
  for (auto [action, state] : pairs) {
    EXPECT_TRUE(actionMatchesStatus(action, state)) << action;
    EXPECT_TRUE(actionMatchesStatus(std::string(" ") + action + " ", state)) << action;
    // No action leads to "new", which makes it a wrong answer for each pair in the table.
    EXPECT_FALSE(actionMatchesStatus(action, "new")) << action;
  }
  // An unknown action matches nothing, even beside a state that exists.
  EXPECT_FALSE(actionMatchesStatus("cook", "in_progress"));
}

// Leaves the other fields at their defaults, so the results below can depend on nothing but the
// states.
Ticket WithStatus(std::string status) { return Ticket{.Status = std::move(status)}; }

// The ten rules, the first that applies winning.
TEST(KitchenOrderStatus, TheTenRules) {
  struct Case {
    std::vector<std::string> states;
    std::string want;
  };
  // Rows with two candidate rules pin down the precedence. Cancelled tickets drop out beside
  // others: ready, ready, cancelled gives ready. An order counts as cancelled when nothing else is
  // left, the empty list included.
  const Case cases[] = {
      {{}, "cancelled"},                                   // 1
      {{"cancelled", "cancelled"}, "cancelled"},           // 1
      {{"served", "cancelled"}, "served"},                 // 2
      {{"served", "ready"}, "partially_served"},           // 3
      {{"served", "new"}, "partially_served"},             // 3 before 9
      {{"ready", "ready", "cancelled"}, "ready"},          // 4
      {{"ready", "in_progress"}, "partially_ready"},       // 5
      {{"ready", "hold"}, "partially_ready"},              // 5 before 6
      {{"new", "hold"}, "mixed"},                          // 6
      {{"recall", "in_progress"}, "mixed"},                // 6 before 7
      {{"new", "in_progress"}, "in_progress"},             // 7
      {{"accepted", "in_progress"}, "in_progress"},        // 7 before 8
      {{"new", "accepted"}, "accepted"},                   // 8
      {{"new", "new", "cancelled"}, "queued"},             // 9
  };
  for (const Case& c : cases) {
    std::vector<Ticket> tickets;
    for (const std::string& s : c.states) tickets.push_back(WithStatus(s));
    EXPECT_EQ(computeOrderStatus(tickets), c.want) << ::testing::PrintToString(c.states);
  }
  // Rule 10 is reached only by a state outside the eight (never stored).
  EXPECT_EQ(computeOrderStatus({WithStatus("new"), WithStatus("odd")}), "mixed");
}

// A default Time for updated means "same as created". The edge id and table name are derived from
// the order id, so a test can tell which order they came from.
OrderTicket Row(std::string id, std::string order, std::string status, Time created, Time updated = {}) {
  OrderTicket t;
  t.ID = std::move(id);
  t.OrderID = order;
  t.EdgeOrderID = "edge-" + order;
  t.TableName = "T-" + order;
  t.ShiftID = "sh-1";
  t.Status = std::move(status);
  t.CreatedAt = created;
  t.UpdatedAt = updated == Time{} ? created : updated;
  return t;
}

TEST(KitchenOrderQueue, GroupsTimesAgeAndOrdering) {
  const Time t0 = At("2024-05-01T10:00:00Z");
  // The two tickets of o-a are split by b1, so grouping has to go by order id and not by
  // neighbouring rows. All of o-d is cancelled, and the empty filter leaves it out: four orders go
  // in, three come out.
  const std::vector<OrderTicket> rows = {
      Row("a1", "o-a", "served", t0, t0 + 50s),
      Row("b1", "o-b", "new", t0 + 1s),
      Row("a2", "o-a", "new", t0 + 5s, t0 + 6s),
      Row("c1", "o-c", "new", t0 + 1s),
      Row("d1", "o-d", "cancelled", t0),
  };
  const Time now = t0 + 90s + 700ms;
  std::vector<Order> orders = buildOrderQueue(rows, now, "");
  ASSERT_EQ(orders.size(), 3u);
  // o-a sorts at its first listed ticket (a1, t0, served though it is); o-b and o-c tie at t0+1s and go
  // by id.
  EXPECT_EQ(orders[0].OrderID, "o-a");
  EXPECT_EQ(orders[1].OrderID, "o-b");
  EXPECT_EQ(orders[2].OrderID, "o-c");
  const Order& a = orders[0];
  EXPECT_EQ(a.EdgeOrderID, "edge-o-a");
  EXPECT_EQ(a.TableName, "T-o-a");
  EXPECT_EQ(a.KitchenOrderStatus, "partially_served");
  EXPECT_EQ(a.CreatedAt, t0);
  // The latest update among the order's tickets wins: a1 at 50 s beats a2 at 6 s, although a2 was
  // created later.
  EXPECT_EQ(a.LastStatusChangedAt, t0 + 50s);
  EXPECT_EQ(a.ElapsedSeconds, 90) << "90.7 s truncates to 90";
  ASSERT_EQ(a.Tickets.size(), 2u);
  EXPECT_EQ(a.Tickets[0].ID, "a1");
  EXPECT_EQ(orders[1].KitchenOrderStatus, "queued");

  // A creation in the future shows no negative age.
  EXPECT_EQ(buildOrderQueue({Row("f", "o-f", "new", now + 10s)}, now, "")[0].ElapsedSeconds, 0);
  // Only a later-listed open ticket created earlier lowers the sort time: o-e's served e2 does not,
  // o-g's open g2 does.
  const std::vector<OrderTicket> later = {
      Row("e1", "o-e", "new", t0 + 3s), Row("g1", "o-g", "new", t0 + 4s),
      Row("e2", "o-e", "served", t0), Row("g2", "o-g", "ready", t0 + 2s)};
  // By sort time o-g drops from 4 s to 2 s after t0 and passes o-e, which stays at 3 s even though
  // its served ticket dates from t0. The sort time and the reported creation time are therefore
  // two separate values.
  std::vector<Order> lowered = buildOrderQueue(later, now, "");
  ASSERT_EQ(lowered.size(), 2u);
  EXPECT_EQ(lowered[0].OrderID, "o-g");
  EXPECT_EQ(lowered[1].OrderID, "o-e");
  EXPECT_EQ(lowered[1].CreatedAt, t0) << "the creation time is lowered by any ticket";
}

TEST(KitchenOrderQueue, FilterKeepsExactlyThatStatus) {
  const Time t0 = At("2024-05-01T10:00:00Z");
  const std::vector<OrderTicket> rows = {
      Row("x1", "o-cancelled", "cancelled", t0),
      Row("y1", "o-served", "served", t0),
      Row("y2", "o-served", "cancelled", t0),
      Row("z1", "o-ready", "ready", t0),
  };
  auto ids = [&](std::string_view filter) {
    std::vector<std::string> out;
    for (const Order& o : buildOrderQueue(rows, t0, filter)) out.push_back(o.OrderID);
    return out;
  };
  // Without a filter both finished orders disappear. The order o-served holds a served and a
  // cancelled ticket and still counts as served, so it is found under that name below.
  EXPECT_EQ(ids(""), std::vector<std::string>{"o-ready"});
  EXPECT_EQ(ids("cancelled"), std::vector<std::string>{"o-cancelled"});
  EXPECT_EQ(ids("served"), std::vector<std::string>{"o-served"});
  // A valid status that no order has gives an empty list.
  EXPECT_EQ(ids("queued"), std::vector<std::string>{});
}

TEST(KitchenDomain, StatusSetsAndPaging) {
  EXPECT_TRUE(IsTicketStatus("recall"));
  EXPECT_FALSE(IsTicketStatus(" new"));
  EXPECT_TRUE(IsOrderStatus("partially_served"));
  EXPECT_FALSE(IsOrderStatus("hold")) << "a ticket state, not an order status";
  EXPECT_TRUE(IsProposalStatus("failed"));
  EXPECT_FALSE(IsProposalStatus("pending"));
  EXPECT_TRUE(IsProposalKind("recipe"));
  EXPECT_FALSE(IsProposalKind("dish"));
  // A limit outside 1 to 100 falls back to 50 and is not clamped: 101 gives 50, not 100. The first
  // element names std::pair, which fixes the type for the bare braces after it.
  for (auto [given, want] : {std::pair{0, 50}, {1, 1}, {100, 100}, {101, 50}, {-5, 50}}) {
    EXPECT_EQ(NormalizeLimit(given), want) << given;
  }
  EXPECT_EQ(NormalizeOffset(-1), 0);
  EXPECT_EQ(NormalizeOffset(7), 7);
  EXPECT_EQ(FormatServedQuantity(2), "2.000");
}

}  // namespace norva::kitchen::kitchen_test
