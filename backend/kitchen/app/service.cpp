/*
 * Changes the status of kitchen tickets and answers the two ticket reads, the flat list and the
 * queue grouped by order. Each operation normalizes a copy of the device metadata and gets its
 * operator through operatorFor, whose restaurant then limits what is read or changed. A status
 * change does its session check, replay check, writes and outbox rows inside one transaction and
 * audits the outcome after it. The reads open no transaction and write nothing to the repository.
 * The constructor takes over the shared dependencies and replaces an unusable setting with its
 * default.
 */
#include "backend/kitchen/app/service.h"

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::kitchen::app {

namespace service {

using namespace domainerror;

// Common audit record of the ticket operations. The data object id stays unset; ChangeTicketStatus
// fills it in, while the two list reads concern no single ticket.
shared::Audit TicketAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.kitchen",
                       .Action = std::string(action),
                       .DataObject = "kitchen_ticket",
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// Builds the outbox write for a ticket event. Restaurant, shift and aggregate id come from the
// ticket, so both events of one serve point to the same aggregate.
shared::OutboxWrite TicketEvent(const shared::CommandMeta& meta, const Ticket& ticket, std::string event_type,
                                json::RawJSON payload) {
  return shared::OutboxWrite{.Meta = meta,
                             .RestaurantID = ticket.RestaurantID,
                             .ShiftID = ticket.ShiftID,
                             .AggregateType = kTicketAggregate,
                             .AggregateID = ticket.ID,
                             .EventType = std::move(event_type),
                             .Payload = std::move(payload)};
}

}  // namespace service

Options OptionsFromSetting(std::int64_t recipe_suggestion_max_prep_time_delta_minutes) {
  Options options;
  // Starting from a default Options means a rejected value needs no branch: 0 or -5 leaves 120 in
  // place, while 45 replaces it.
  if (recipe_suggestion_max_prep_time_delta_minutes >= 1) {
    options.RecipeSuggestionMaxPrepTimeDeltaMinutes = recipe_suggestion_max_prep_time_delta_minutes;
  }
  return options;
}

// The options pass through OptionsFromSetting again, so a limit below 1 is replaced even when the
// caller filled Options by hand.
Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions, Options options)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)),
      options_(OptionsFromSetting(options.RecipeSuggestionMaxPrepTimeDeltaMinutes)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions,
                                    Options options) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions), options);
}

// Gate shared by the operations here and by GetRecipe. Callers use the returned employee's
// restaurant as their scope, so it has to run before any kitchen data is read.
Result<shared::OperatorContext> Service::operatorFor(const Context& ctx, const shared::CommandMeta& meta,
                                                     std::string_view permission) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, permission));
  // The session check can succeed without an operator, as it does for system origins. These
  // operations need an employee and a restaurant, so that case becomes a refusal.
  if (!op) return Fail(Wrap(kErrForbidden, "kitchen operations require an operator session"));
  return std::move(*op);
}

// Checks the command's form outside the transaction and everything that depends on stored state
// inside it, so the ticket that was checked is the ticket that gets updated.
Result<Ticket> Service::ChangeTicketStatus(const Context& ctx, ChangeTicketStatusCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string action(TrimSpace(cmd.Action));
  if (TrimSpace(cmd.TicketID).empty() || action.empty()) {
    return Fail(kErrInvalidDomainOperation, "ticket_id and action are required");
  }
  shared::Audit audit = service::TicketAudit("kitchen_ticket.change_status", "write", meta);
  audit.DataObjectID = cmd.TicketID;
  // Recorded before the transaction, so a refusal inside it still has a matching attempt. Commands
  // refused above leave no attempt record from this method.
  shared::AuditAttempt(ctx, audit, "kitchen ticket status change requested", {{"ticket_action", action}});

  // Lives outside the lambda so the audit below can report the ticket's status even when the
  // change is refused. It stays empty if the ticket was never loaded.
  std::optional<TicketStatus> final_status;
  // Every repository call inside takes tx_ctx rather than ctx, so that the checks and the writes
  // belong to the same transaction.
  Result<Ticket> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Ticket> {
    NORVA_TRY(shared::OperatorContext op, operatorFor(tx_ctx, meta, "pos.kitchen.status.change"));
    NORVA_TRY(Ticket ticket, repo_->GetKitchenTicket(tx_ctx, cmd.TicketID));
    final_status = ticket.Status;
    // Comes before the replay lookup, so a repeated command id can't return a ticket of another
    // restaurant.
    if (ticket.RestaurantID != op.Employee.RestaurantID) {
      return Fail(kErrForbidden, "kitchen ticket belongs to another restaurant");
    }
    // A blank command id gets its own id before the replay lookup, so two changes sent without one are
    // never taken for each other; the event and both outbox rows carry it.
    shared::CommandMeta write_meta = meta;
    write_meta.CommandID = std::string(TrimSpace(meta.CommandID));
    if (write_meta.CommandID.empty()) write_meta.CommandID = ids_->NewID();

    // The replay check comes before the transition check. A repeated serve finds the ticket
    // already served, and judged as a new transition it could be refused instead of answered.
    Result<kitchen::TicketEvent> seen = repo_->GetKitchenTicketEventByCommandID(tx_ctx, write_meta.CommandID);
    if (seen) {
      // Returns the ticket loaded above, with its present status, which may be later than the one
      // this command set.
      if (seen->TicketID == ticket.ID && actionMatchesStatus(action, seen->ToStatus)) return ticket;
      return Fail(kErrDuplicateCommand, write_meta.CommandID);
    }
    // Only "not found" means the command is new. Another error must stop the change, or a failed
    // lookup could let a command be applied twice.
    if (!Is(seen.error(), kErrNotFound)) return Fail(seen.error());
    // The lookup above knows only ticket events; this one catches an id already used by another
    // kind of command.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, write_meta.CommandID));

    const std::optional<TicketStatus> next = nextStatus(ticket.Status, action);
    if (!next) {
      return Fail(kErrDomainInvariantViolation,
                  fmt::format("kitchen ticket transition {} from {} is not allowed", action, ticket.Status));
    }
    // One clock reading serves the event, the ticket row and both payloads, so their times agree.
    const Time now = clock_->Now();
    std::int64_t serve_sequence = 0;
    std::string supersedes;
    // Numbers the serves of a ticket. The first has count 0, so it gets sequence 1 and supersedes
    // nothing; after two serves the next gets 3 and names the second. Both reads must come before
    // the new event is stored, or the serve would count and supersede itself.
    if (*next == kTicketServed) {
      NORVA_TRY(std::int64_t served, repo_->CountKitchenServedEvents(tx_ctx, ticket.ID));
      serve_sequence = served + 1;
      Result<kitchen::TicketEvent> latest = repo_->GetLatestKitchenServedEvent(tx_ctx, ticket.ID);
      if (latest) {
        supersedes = latest->ID;
      } else if (!Is(latest.error(), kErrNotFound)) {
        return Fail(latest.error());
      }
    }
    // FromStatus is taken while the ticket still holds its old status. The event's id is used
    // again as the served event id in the "ItemServed" payload.
    const kitchen::TicketEvent event{.ID = ids_->NewID(),
                                     .TicketID = ticket.ID,
                                     .OrderLineID = ticket.OrderLineID,
                                     .FromStatus = ticket.Status,
                                     .ToStatus = *next,
                                     .CommandID = write_meta.CommandID,
                                     .ActorEmployeeID = op.Employee.ID,
                                     .OccurredAt = now,
                                     .CreatedAt = now};
    NORVA_TRY_VOID(repo_->CreateKitchenTicketEvent(tx_ctx, event));
    NORVA_TRY_VOID(repo_->UpdateKitchenTicketStatus(tx_ctx, ticket.ID, *next, sqlite::DBTime(now)));
    // Keeps the old status for the payload, since the next line overwrites it. The ticket in
    // memory is then brought level with the stored row, because the outbox rows and the answer are
    // built from it.
    const TicketStatus from = ticket.Status;
    ticket.Status = *next;
    ticket.UpdatedAt = now;

    const std::string changed_at = FormatRFC3339(now);
    // Uses write_meta, not meta, so a generated command id reaches the outbox as well.
    NORVA_TRY_VOID(shared::WriteOutbox(
        tx_ctx, *repo_, *ids_, *clock_,
        service::TicketEvent(write_meta, ticket, kTicketStatusChanged,
                             shared::EncodePayload(TicketStatusChangedPayload{
                                 .TicketID = ticket.ID,
                                 .OrderID = ticket.OrderID,
                                 .OrderLineID = ticket.OrderLineID,
                                 .FromStatus = from,
                                 .ToStatus = ticket.Status,
                                 .ChangedAt = changed_at,
                                 .StationID = ticket.StationRoutingKey,
                                 .KitchenSectionID = ticket.RestaurantSectionID}))));
    // A serve adds a second outbox row after the status change. It carries the sequence and the
    // superseded id, by which a reader can tell a repeated serve from the first.
    if (ticket.Status == kTicketServed) {
      NORVA_TRY_VOID(shared::WriteOutbox(
          tx_ctx, *repo_, *ids_, *clock_,
          service::TicketEvent(write_meta, ticket, kItemServed,
                               shared::EncodePayload(ItemServedPayload{
                                   .ServedEventID = event.ID,
                                   .TicketID = ticket.ID,
                                   .ServeSequence = serve_sequence,
                                   .SupersedesServedEventID = supersedes,
                                   .OrderID = ticket.OrderID,
                                   .OrderLineID = ticket.OrderLineID,
                                   .CatalogItemID = ticket.CatalogItemID,
                                   .Quantity = FormatServedQuantity(ticket.Quantity),
                                   .UnitCode = ticket.UnitCode,
                                   .ServedAt = changed_at,
                                   .StationID = ticket.StationRoutingKey,
                                   .KitchenSectionID = ticket.RestaurantSectionID}))));
    }
    // Replaces the status noted at load, so a completed change is audited with its new status.
    final_status = ticket.Status;
    return ticket;
  });

  std::vector<logging::Attr> attrs{{"ticket_action", action}};
  if (final_status) attrs.push_back({"ticket_status", *final_status});
  // Runs after the transaction and receives its result, so success and refusal are both recorded.
  shared::AuditLifecycleOutcome(ctx, audit, "kitchen ticket status change completed", result, std::move(attrs));
  return result;
}

// Each way out has its own audit outcome: denied, rejected or completed. That is why the errors
// are handled by hand here instead of with NORVA_TRY.
Result<std::vector<Ticket>> Service::ListTickets(const Context& ctx, const shared::CommandMeta& request,
                                                 std::string_view status, std::string_view station,
                                                 std::int64_t limit, std::int64_t offset) {
  using namespace domainerror;
  shared::CommandMeta meta = request;
  shared::NormalizeDeviceMeta(meta);
  const shared::Audit audit = service::TicketAudit("kitchen_ticket.list", "read", meta);
  const std::string trimmed_station(TrimSpace(station));
  shared::AuditTrace(ctx, audit, "kitchen tickets list requested",
                     {{"status", status}, {"station", trimmed_station}, {"limit", limit}, {"offset", offset}});
  Result<shared::OperatorContext> op = operatorFor(ctx, meta, "pos.kitchen.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "kitchen tickets list denied", op);
    return Fail(op.error());
  }
  // An empty status means no filter and skips the check; other text must be a known ticket status
  // before it reaches the query.
  if (!status.empty() && !IsTicketStatus(status)) {
    const Error refused = Wrap(kErrInvalidDomainOperation, "unsupported kitchen status");
    shared::AuditOutcome(ctx, audit, "kitchen tickets list rejected", std::optional<Error>(refused));
    return Fail(refused);
  }
  Result<std::vector<Ticket>> tickets = repo_->ListKitchenTickets(ctx, TicketListQuery{.RestaurantID = op->Employee.RestaurantID,
                                                                                       .Status = TicketStatus(status),
                                                                                       .Station = trimmed_station,
                                                                                       .Limit = limit,
                                                                                       .Offset = offset});
  // A failed read is audited too, with a count of 0, and its error is then returned unchanged.
  shared::AuditOutcome(ctx, audit, "kitchen tickets list completed", tickets,
                       {{"ticket_count", static_cast<std::int64_t>(tickets ? tickets->size() : 0)}});
  return tickets;
}

// Reads ticket rows, groups them into orders and cuts the page from the orders, so the limit
// counts orders and not tickets.
Result<OrderQueue> Service::ListOrderQueue(const Context& ctx, const shared::CommandMeta& request,
                                           std::string_view status, std::string_view station, std::int64_t limit,
                                           std::int64_t offset) {
  using namespace domainerror;
  shared::CommandMeta meta = request;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op, operatorFor(ctx, meta, "pos.kitchen.view"));
  if (!status.empty() && !IsOrderStatus(status)) {
    return Fail(kErrInvalidDomainOperation, "unsupported kitchen order status");
  }
  // Normalized once, so the query, the page cut and the values reported in the answer all agree.
  const std::int64_t applied_limit = NormalizeLimit(limit);
  const std::int64_t applied_offset = NormalizeOffset(offset);
  const std::string trimmed_station(TrimSpace(station));
  // Only an order with an open ticket at the station can be anything but served or cancelled.
  const bool open_only = status != kOrderServed && status != kOrderCancelled;
  // With no filter, or with one for an unfinished status, only orders with an open ticket are
  // asked for. A filter for served or cancelled orders lifts that restriction, since such orders
  // may have no open ticket left.
  NORVA_TRY(std::vector<OrderTicket> rows,
            repo_->ListKitchenOrderQueueTickets(ctx, OrderQueueQuery{.RestaurantID = op.Employee.RestaurantID,
                                                                     .Station = trimmed_station,
                                                                     .Limit = applied_limit,
                                                                     .Offset = applied_offset,
                                                                     .OnlyOrdersWithOpenTickets = open_only}));
  std::vector<Order> built = buildOrderQueue(rows, clock_->Now(), status);

  OrderQueue queue{.Limit = applied_limit, .Offset = applied_offset};
  const auto size = static_cast<std::int64_t>(built.size());
  // An offset past the end gives no list at all, while an empty queue at offset 0 gives an empty
  // list. With 50 orders, offset 50 is already past the end.
  if (applied_offset > 0 && applied_offset >= size) {
    queue.Orders = std::nullopt;  // past the last order
  } else {
    const auto first = built.begin() + applied_offset;
    // Keeps the end inside the vector: with 7 orders, offset 5 and limit 50, min(50, 2) is 2 and
    // the page holds the last two. The check above guarantees that the difference is not negative.
    const auto last = first + std::min(applied_limit, size - applied_offset);
    // Moves the orders out instead of copying them; built is not read after this.
    queue.Orders = std::vector<Order>(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  // Counts the orders on this page, not all that matched, and treats a missing list as 0.
  const std::int64_t count = queue.Orders ? static_cast<std::int64_t>(queue.Orders->size()) : 0;
  shared::AuditSuccess(ctx, service::TicketAudit("kitchen_order_queue.read", "read", meta),
                       "kitchen order queue read completed", {{"order_count", count}, {"station", trimmed_station}});
  return queue;
}

}  // namespace norva::kitchen::app
