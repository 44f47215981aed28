/*
 * Decides which moves a kitchen ticket may make and turns flat ticket rows into the order queue.
 * The moves and the known states are constant tables that the small lookup functions search.
 * buildOrderQueue groups the rows by order, takes each order's status from computeOrderStatus,
 * then filters and sorts. Nothing here keeps state between calls or reads a clock; the caller
 * passes the current time in.
 */
#include "backend/kitchen/domain/kitchen.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::kitchen {

namespace kitchen {

// One allowed move. The views point at string constants, which live as long as the program.
struct Transition {
  std::string_view from;
  std::string_view action;
  std::string_view to;
};

// Every allowed pair; any other is refused.
constexpr std::array<Transition, 15> kTransitions{{
    {kTicketNew, "accept", kTicketAccepted},
    {kTicketNew, "cancel", kTicketCancelled},
    {kTicketAccepted, "start", kTicketInProgress},
    {kTicketAccepted, "hold", kTicketHold},
    {kTicketAccepted, "cancel", kTicketCancelled},
    {kTicketInProgress, "hold", kTicketHold},
    {kTicketInProgress, "ready", kTicketReady},
    {kTicketInProgress, "cancel", kTicketCancelled},
    {kTicketHold, "start", kTicketInProgress},
    {kTicketHold, "cancel", kTicketCancelled},
    {kTicketReady, "serve", kTicketServed},
    {kTicketReady, "recall", kTicketRecall},
    {kTicketServed, "recall", kTicketRecall},
    {kTicketRecall, "start", kTicketInProgress},
    {kTicketRecall, "cancel", kTicketCancelled},
}};

// The state an action leads to, whatever state it starts from. It must agree with the "to" column
// of kTransitions: "start", for instance, gives "in_progress" from "accepted", "hold" and "recall"
// alike.
struct ActionState {
  std::string_view action;
  std::string_view status;
};
// A new action needs an entry here as well as its transitions, or actionMatchesStatus answers
// false for it.
constexpr std::array<ActionState, 7> kActionStates{{{"accept", kTicketAccepted},
                                                    {"start", kTicketInProgress},
                                                    {"hold", kTicketHold},
                                                    {"ready", kTicketReady},
                                                    {"serve", kTicketServed},
                                                    {"recall", kTicketRecall},
                                                    {"cancel", kTicketCancelled}}};

// The size must equal the number of entries: a larger one would leave an empty view at the end,
// and IsTicketStatus would then accept "".
constexpr std::array<std::string_view, 8> kTicketStatuses{kTicketNew,   kTicketAccepted, kTicketInProgress,
                                                          kTicketHold,  kTicketReady,    kTicketServed,
                                                          kTicketRecall, kTicketCancelled};
constexpr std::array<std::string_view, 9> kOrderStatuses{kOrderQueued,         kOrderAccepted, kOrderInProgress,
                                                         kOrderPartiallyReady, kOrderReady,    kOrderPartiallyServed,
                                                         kOrderServed,         kOrderCancelled, kOrderMixed};
constexpr std::array<std::string_view, 7> kProposalStatuses{kProposalDraft,    kProposalPendingSync,
                                                            kProposalSynced,   kProposalApproved,
                                                            kProposalRejected, kProposalChangesRequested,
                                                            kProposalFailed};

// Compares exactly, with case and spaces counting.
template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// One order being built: the order and the creation time of its oldest open ticket (its place in the
// queue).
struct group {
  Order order;
  Time earliestTicket{};
};

}  // namespace kitchen

bool IsTicketStatus(std::string_view status) { return kitchen::OneOf(kitchen::kTicketStatuses, status); }

// Tests only for the two closed states, so a string outside the known eight counts as open.
bool IsOpenTicketStatus(std::string_view status) { return status != kTicketServed && status != kTicketCancelled; }

// From "ready", " serve " gives "served"; from "served", "serve" gives none, as only "recall"
// leaves that state. "cancelled" has no row of its own, so nothing leads out of it.
std::optional<TicketStatus> nextStatus(std::string_view current, std::string_view action) {
  const std::string_view trimmed = TrimSpace(action);
  for (const kitchen::Transition& t : kitchen::kTransitions) {
    if (t.from == current && t.action == trimmed) return TicketStatus(t.to);
  }
  return std::nullopt;
}

bool actionMatchesStatus(std::string_view action, std::string_view status) {
  const std::string_view trimmed = TrimSpace(action);
  for (const kitchen::ActionState& pair : kitchen::kActionStates) {
    // Each action stands in the table once, so the first match settles the answer.
    if (pair.action == trimmed) return pair.status == status;
  }
  return false;
}

// Quantities are whole units, so the decimals are fixed text: 2 gives "2.000".
std::string FormatServedQuantity(std::int64_t quantity) { return fmt::format("{}.000", quantity); }

bool IsOrderStatus(std::string_view status) { return kitchen::OneOf(kitchen::kOrderStatuses, status); }

OrderStatus computeOrderStatus(const std::vector<Ticket>& tickets) {
  std::size_t active = 0;
  // The keys are views into the tickets, which outlive this map.
  std::map<std::string_view, std::size_t> count;
  for (const Ticket& t : tickets) {
    // Cancelled tickets are counted by state but not as active, so one served and one cancelled
    // ticket make a served order.
    if (t.Status != kTicketCancelled) ++active;
    ++count[t.Status];
  }
  // Looking up a missing state adds it with a count of 0, which changes no answer.
  auto has = [&](std::string_view status) { return count[status] > 0; };
  auto every_active = [&](std::string_view status) { return count[status] == active; };
  // Must stay first: with no active ticket, 0 served would equal 0 active and the order would be
  // called served.
  if (active == 0) return kOrderCancelled;
  if (every_active(kTicketServed)) return kOrderServed;
  // The order of the rules decides: one served, one ready and one on hold give "partially_served",
  // not "mixed".
  if (has(kTicketServed)) return kOrderPartiallyServed;
  if (every_active(kTicketReady)) return kOrderReady;
  if (has(kTicketReady)) return kOrderPartiallyReady;
  if (has(kTicketHold) || has(kTicketRecall)) return kOrderMixed;
  // The furthest ticket names the order from here on: one new and one in progress give
  // "in_progress".
  if (has(kTicketInProgress)) return kOrderInProgress;
  if (has(kTicketAccepted)) return kOrderAccepted;
  if (every_active(kTicketNew)) return kOrderQueued;
  // Reached only when a ticket has a state outside the known eight.
  return kOrderMixed;
}

std::vector<Order> buildOrderQueue(const std::vector<OrderTicket>& rows, Time now, std::string_view status_filter) {
  std::vector<kitchen::group> groups;
  // Holds positions, not pointers, because groups may move its elements as it grows. The keys are
  // views into rows, which stay unchanged during the call.
  std::map<std::string_view, std::size_t> index;
  for (const OrderTicket& row : rows) {
    // An order seen before keeps its position and the new number is dropped: rows of o-1, o-2, o-1
    // go to 0, 1, 0.
    auto [at, inserted] = index.emplace(row.OrderID, groups.size());
    if (inserted) {
      groups.push_back(kitchen::group{.order = Order{.OrderID = row.OrderID,
                                                     .EdgeOrderID = row.EdgeOrderID,
                                                     .TableName = row.TableName,
                                                     .ShiftID = row.ShiftID,
                                                     .CreatedAt = row.CreatedAt,
                                                     .LastStatusChangedAt = row.UpdatedAt},
                                      .earliestTicket = row.CreatedAt});
    }
    // Taken after the push_back, which could have left an earlier reference dangling.
    kitchen::group& g = groups[at->second];
    if (row.CreatedAt < g.order.CreatedAt) g.order.CreatedAt = row.CreatedAt;
    if (row.UpdatedAt > g.order.LastStatusChangedAt) g.order.LastStatusChangedAt = row.UpdatedAt;
    if (IsOpenTicketStatus(row.Status) && row.CreatedAt < g.earliestTicket) g.earliestTicket = row.CreatedAt;
    // Copies only the Ticket part; the edge order id is kept once, on the order.
    g.order.Tickets.push_back(static_cast<const Ticket&>(row));
  }

  std::vector<kitchen::group> kept;
  kept.reserve(groups.size());
  for (kitchen::group& g : groups) {
    // Needs all tickets of the order, so it waits until every row has been grouped.
    g.order.KitchenOrderStatus = computeOrderStatus(g.order.Tickets);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - g.order.CreatedAt).count();
    // A ticket created later than now gives an age of 0, not a negative one.
    g.order.ElapsedSeconds = elapsed < 0 ? 0 : elapsed;
    const bool keep = status_filter.empty() ? g.order.KitchenOrderStatus != kOrderServed &&
                                                  g.order.KitchenOrderStatus != kOrderCancelled
                                            : g.order.KitchenOrderStatus == status_filter;
    // The group is moved out, so groups must not be read after this loop.
    if (keep) kept.push_back(std::move(g));
  }
  // The order id breaks ties, and no two groups share one. Equal times therefore always sort the
  // same way, and pages cut from the result do not shift between calls.
  std::sort(kept.begin(), kept.end(), [](const kitchen::group& a, const kitchen::group& b) {
    if (a.earliestTicket != b.earliestTicket) return a.earliestTicket < b.earliestTicket;
    return a.order.OrderID < b.order.OrderID;
  });
  std::vector<Order> orders;
  orders.reserve(kept.size());
  for (kitchen::group& g : kept) orders.push_back(std::move(g.order));
  return orders;
}

bool IsProposalKind(std::string_view kind) { return kind == kProposalCatalog || kind == kProposalRecipe; }

bool IsProposalStatus(std::string_view status) { return kitchen::OneOf(kitchen::kProposalStatuses, status); }

// A limit out of range falls back to 50 and is not cut to the nearest bound: 0 and 101 both give
// 50.
std::int64_t NormalizeLimit(std::int64_t limit) { return limit >= 1 && limit <= 100 ? limit : 50; }

std::int64_t NormalizeOffset(std::int64_t offset) { return offset < 0 ? 0 : offset; }

}  // namespace norva::kitchen
