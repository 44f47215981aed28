/*
 * Stores and reads kitchen tickets, their status events, proposals and proposal feedback through
 * the sqlite helpers. Each method gets its runner from StatementRunner with the caller's context
 * and binds caller values as arguments, so the SQL text is put together from constants alone. Rows
 * come back through the scan helpers, which read by position: a column list, its scan and its
 * insert must change together. Whether a status change is allowed is not checked here, and the
 * methods that run two statements open no transaction around them.
 */
#include "backend/kitchen/store/repository.h"

#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::kitchen::store {

namespace repository {

// Nineteen columns, in the order ScanTicket reads them and CreateKitchenTicket binds them.
// Inserting a column in the middle shifts the values after it in both places.
constexpr std::string_view kTicketColumns =
    "id, restaurant_id, device_id, shift_id, order_id, order_line_id, table_name, menu_item_id, catalog_item_id, "
    "name, quantity, unit_code, station_routing_key, restaurant_section_id, course, comment, status, created_at, "
    "updated_at";
// The same columns of the alias kt, the section as empty text when NULL, and the order's edge id.
constexpr std::string_view kQueueColumns =
    "kt.id, kt.restaurant_id, kt.device_id, kt.shift_id, kt.order_id, kt.order_line_id, kt.table_name, "
    "kt.menu_item_id, kt.catalog_item_id, kt.name, kt.quantity, kt.unit_code, kt.station_routing_key, "
    "COALESCE(kt.restaurant_section_id, ''), kt.course, kt.comment, kt.status, kt.created_at, kt.updated_at, "
    "o.edge_order_id";
// Nine columns, matched by position in ScanEvent and in the insert of CreateKitchenTicketEvent.
constexpr std::string_view kEventColumns =
    "id, ticket_id, order_line_id, from_status, to_status, command_id, actor_employee_id, occurred_at, created_at";
// Seventeen columns, matched by position in ScanProposal and in the insert of
// CreateKitchenProposal.
constexpr std::string_view kProposalColumns =
    "id, restaurant_id, proposal_group_id, kind, status, action, owner_catalog_item_id, "
    "owner_catalog_suggestion_id, recipe_version_id, payload_json, outbox_command_id, outbox_event_type, "
    "created_by_employee_id, created_at, updated_at, cloud_version, cloud_updated_at";

// Serves single rows and row sets alike, since it needs nothing from the source but Scan. A
// non-null edge_order_id selects the queue form, which expects the edge id as a twentieth column
// after the ticket's own. The ticket is built in a local and assigned at the end, so a failed scan
// leaves the caller's ticket as it was.
template <class Source>
Status ScanTicket(Source& source, Ticket& ticket, std::string* edge_order_id = nullptr) {
  Ticket read;
  std::optional<std::string> section;
  std::string created_at, updated_at;
  if (edge_order_id) {
    NORVA_TRY_VOID(source.Scan(read.ID, read.RestaurantID, read.DeviceID, read.ShiftID, read.OrderID,
                               read.OrderLineID, read.TableName, read.MenuItemID, read.CatalogItemID, read.Name,
                               read.Quantity, read.UnitCode, read.StationRoutingKey, section, read.Course,
                               read.Comment, read.Status, created_at, updated_at, *edge_order_id));
  } else {
    NORVA_TRY_VOID(source.Scan(read.ID, read.RestaurantID, read.DeviceID, read.ShiftID, read.OrderID,
                               read.OrderLineID, read.TableName, read.MenuItemID, read.CatalogItemID, read.Name,
                               read.Quantity, read.UnitCode, read.StationRoutingKey, section, read.Course,
                               read.Comment, read.Status, created_at, updated_at));
  }
  // A NULL section, which is how a ticket without one is stored, reads as empty text.
  read.RestaurantSectionID = section.value_or("");
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  ticket = std::move(read);
  return Ok();
}

// The actor column may be NULL and then reads as empty text, the reverse of what the insert does.
// As with tickets, the target is assigned after the scan has succeeded.
template <class Source>
Status ScanEvent(Source& source, TicketEvent& event) {
  TicketEvent read;
  std::optional<std::string> actor;
  std::string occurred_at, created_at;
  NORVA_TRY_VOID(source.Scan(read.ID, read.TicketID, read.OrderLineID, read.FromStatus, read.ToStatus,
                             read.CommandID, actor, occurred_at, created_at));
  read.ActorEmployeeID = actor.value_or("");
  read.OccurredAt = sqlite::ParseDBTime(occurred_at);
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  event = std::move(read);
  return Ok();
}

// Creation and update times are parsed, while CloudUpdatedAt is handed on just as stored. The
// payload is read as raw text and not parsed here.
template <class Source>
Status ScanProposal(Source& source, Proposal& proposal) {
  Proposal read;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(read.ID, read.RestaurantID, read.ProposalGroupID, read.Kind, read.Status, read.Action,
                             read.OwnerCatalogItemID, read.OwnerCatalogSuggestionID, read.RecipeVersionID,
                             read.Payload.Text, read.OutboxCommandID, read.OutboxEventType, read.CreatedByEmployeeID,
                             created_at, updated_at, read.CloudVersion, read.CloudUpdatedAt));
  read.CreatedAt = sqlite::ParseDBTime(created_at);
  read.UpdatedAt = sqlite::ParseDBTime(updated_at);
  proposal = std::move(read);
  return Ok();
}

// Returns an owned copy, so the result does not depend on the lifetime of the view passed in.
std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// A map of two text columns of the order's tickets, the condition added to the order's own.
Result<SectionMap> SectionsOfOrder(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                   std::string_view order_id) {
  SectionMap sections;
  const std::string id = Trimmed(order_id);
  // A blank order id gives an empty map without touching the database.
  if (id.empty()) return sections;
  NORVA_TRY(sqldb::Rows rows, runner.QueryContext(ctx, sql, {id}));
  while (rows.Next()) {
    // Both columns are scanned into plain strings, which is why the statements passed in exclude
    // rows whose section is NULL.
    std::string key, section;
    if (Status s = rows.Scan(key, section); !s) {
      rows.Close();
      return Fail(sqlite::NormalizeErr(s.error()));
    }
    sections.emplace(std::move(key), std::move(section));
  }
  // Next returns false at the end of the rows and also after a failure, so Err has to be asked
  // before a partial map could pass for a full one. The rows are closed on both paths.
  Status done = rows.Err();
  rows.Close();
  if (!done) return Fail(sqlite::NormalizeErr(done.error()));
  return sections;
}

}  // namespace repository

// The repository shares ownership of the database handle. Its methods dereference the handle
// without a check, so it must not be null.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// --- tickets

Status Repository::CreateKitchenTicket(const Context& ctx, const Ticket& t) {
  // A blank section is stored as NULL, which keeps the ticket out of both section maps below. A
  // section with text is stored as given, surrounding spaces included.
  const sqldb::Arg section = TrimSpace(t.RestaurantSectionID).empty() ? sqldb::Arg() : sqldb::Arg(t.RestaurantSectionID);
  // Ids are trimmed on the way in so that lookups with trimmed ids find them. The name, table,
  // course, comment and status are stored unchanged.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO kitchen_tickets (" + std::string(repository::kTicketColumns) +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {repository::Trimmed(t.ID), repository::Trimmed(t.RestaurantID), repository::Trimmed(t.DeviceID),
                       repository::Trimmed(t.ShiftID), repository::Trimmed(t.OrderID),
                       repository::Trimmed(t.OrderLineID), t.TableName, repository::Trimmed(t.MenuItemID),
                       repository::Trimmed(t.CatalogItemID), t.Name, t.Quantity, t.UnitCode, t.StationRoutingKey,
                       section, t.Course, t.Comment, t.Status, sqlite::DBTime(t.CreatedAt),
                       sqlite::DBTime(t.UpdatedAt)});
}

// The id is bound as given, while stored ids are trimmed, so the caller has to pass it without
// surrounding spaces.
Result<Ticket> Repository::GetKitchenTicket(const Context& ctx, std::string_view ticket_id) {
  const sqldb::Args args{ticket_id};
  return sqlite::QueryOne<Ticket>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kTicketColumns) + " FROM kitchen_tickets WHERE id = ?", args,
      [](sqldb::Row& row, Ticket& t) { return repository::ScanTicket(row, t); });
}

// An order line can match more than one ticket; the one created last is returned. Ordering goes
// through norva_instant because stored time texts do not sort by time.
Result<Ticket> Repository::GetKitchenTicketByOrderLineID(const Context& ctx, std::string_view order_line_id) {
  const sqldb::Args args{repository::Trimmed(order_line_id)};
  return sqlite::QueryOne<Ticket>(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "SELECT " + std::string(repository::kTicketColumns) +
                                      " FROM kitchen_tickets WHERE order_line_id = ? "
                                      "ORDER BY norva_instant(created_at) DESC LIMIT 1",
                                  args, [](sqldb::Row& row, Ticket& t) { return repository::ScanTicket(row, t); });
}

// Builds the statement step by step. Each condition adds its placeholder and its argument
// together, which keeps the two in the same order. An empty status or a blank station means no
// restriction; the status is compared untrimmed, the station trimmed.
Result<std::vector<Ticket>> Repository::ListKitchenTickets(const Context& ctx, TicketListQuery q) {
  std::string sql = "SELECT " + std::string(repository::kTicketColumns) + " FROM kitchen_tickets WHERE restaurant_id = ?";
  sqldb::Args args{repository::Trimmed(q.RestaurantID)};
  if (!q.Status.empty()) {
    sql += " AND status = ?";
    args.emplace_back(q.Status);
  }
  if (const std::string station = repository::Trimmed(q.Station); !station.empty()) {
    sql += " AND station_routing_key = ?";
    args.emplace_back(station);
  }
  // The id settles equal creation times, so that successive pages neither repeat nor skip such
  // tickets. A limit of 0 and an offset of -1 become LIMIT 50 OFFSET 0.
  sql += " ORDER BY norva_instant(created_at), id LIMIT ? OFFSET ?";
  args.emplace_back(NormalizeLimit(q.Limit));
  args.emplace_back(NormalizeOffset(q.Offset));
  return sqlite::NormalizeErr(sqlite::QueryAll<Ticket>(
      sqlite::StatementRunner(ctx, *db_), ctx, sql, args,
      [](sqldb::Rows& rows, Ticket& t) { return repository::ScanTicket(rows, t); }));
}

// The open-ticket narrowing reads the restaurant's open tickets through its status index (one range per
// open state) and then the tickets of their orders through the order index, so a queue over a long
// history costs what its open orders cost. The unary plus keeps the planner off the restaurant's whole
// range of the status index for the outer rows.
Result<std::vector<OrderTicket>> Repository::ListKitchenOrderQueueTickets(const Context& ctx, OrderQueueQuery q) {
  const std::string restaurant = repository::Trimmed(q.RestaurantID);
  const std::string station = repository::Trimmed(q.Station);
  // The inner join supplies the edge id and drops tickets whose order has no row in orders.
  std::string sql = "SELECT " + std::string(repository::kQueueColumns) +
                    " FROM kitchen_tickets kt JOIN orders o ON o.id = kt.order_id WHERE " +
                    (q.OnlyOrdersWithOpenTickets ? "+kt.restaurant_id = ?" : "kt.restaurant_id = ?");
  sqldb::Args args{restaurant};
  if (!station.empty()) {
    sql += " AND kt.station_routing_key = ?";
    args.emplace_back(station);
  }
  // The station narrows both levels: an order qualifies by an open ticket at that station, and its
  // tickets from other stations are not listed. With a station given, the arguments run
  // restaurant, station, restaurant, station, following the placeholders from outer to inner
  // query.
  if (q.OnlyOrdersWithOpenTickets) {
    // These six are the ticket states other than served and cancelled. The subquery picks orders,
    // not tickets, so an order with one served and one new ticket returns both rows, as the status
    // "partially_served" requires.
    sql +=
        " AND kt.order_id IN (SELECT ot.order_id FROM kitchen_tickets ot WHERE ot.restaurant_id = ? AND "
        "ot.status IN ('new', 'accepted', 'in_progress', 'hold', 'ready', 'recall')";
    args.emplace_back(restaurant);
    if (!station.empty()) {
      sql += " AND ot.station_routing_key = ?";
      args.emplace_back(station);
    }
    sql += ")";
  }
  // Oldest first, with the id for ties. The order matters to buildOrderQueue, which starts an
  // order's sort time from its first listed ticket.
  sql += " ORDER BY norva_instant(kt.created_at), kt.id";
  return sqlite::NormalizeErr(sqlite::QueryAll<OrderTicket>(
      sqlite::StatementRunner(ctx, *db_), ctx, sql, args, [](sqldb::Rows& rows, OrderTicket& t) {
        // Scans the base part and the edge id separately. ScanTicket assigns the Ticket part
        // alone, so the edge id already written to the derived object stays in place.
        return repository::ScanTicket(rows, static_cast<Ticket&>(t), &t.EdgeOrderID);
      }));
}

// Keyed by order line id and covering tickets in any state. The next method returns the same type
// keyed by ticket id, so the two maps cannot stand in for each other.
Result<SectionMap> Repository::ListKitchenSectionsByOrderID(const Context& ctx, std::string_view order_id) {
  return repository::SectionsOfOrder(sqlite::StatementRunner(ctx, *db_), ctx,
                                     "SELECT order_line_id, restaurant_section_id FROM kitchen_tickets "
                                     "WHERE order_id = ? AND restaurant_section_id IS NOT NULL",
                                     order_id);
}

// Keyed by ticket id and limited to tickets still in "new"; those accepted or further along are
// left out.
Result<SectionMap> Repository::ListNewKitchenTicketSectionsByOrderID(const Context& ctx, std::string_view order_id) {
  return repository::SectionsOfOrder(sqlite::StatementRunner(ctx, *db_), ctx,
                                     "SELECT id, restaurant_section_id FROM kitchen_tickets "
                                     "WHERE order_id = ? AND status = 'new' AND restaurant_section_id IS NOT NULL",
                                     order_id);
}

// Cancels what is still open in an order and returns the ids it changed, sorted. For tickets in
// new, ready and served, the first two are cancelled and the served one keeps its status and
// update time. This goes further than the single-ticket action, which nextStatus refuses for a
// ready ticket. No ticket events are written here.
Result<std::vector<std::string>> Repository::CancelKitchenTicketsByOrderID(const Context& ctx,
                                                                           std::string_view order_id, Time at) {
  const std::string id = repository::Trimmed(order_id);
  if (id.empty()) return std::vector<std::string>{};
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // The ids must be read before the update: afterwards the same condition would no longer match
  // the tickets just cancelled. Both statements repeat that condition and have to stay alike, or
  // the returned ids would differ from the rows changed.
  NORVA_TRY(std::vector<std::string> ids,
            sqlite::NormalizeErr(sqlite::QueryAll<std::string>(
                runner, ctx,
                "SELECT id FROM kitchen_tickets WHERE order_id = ? AND status NOT IN ('served', 'cancelled') "
                "ORDER BY id",
                {id}, [](sqldb::Rows& rows, std::string& ticket_id) { return rows.Scan(ticket_id); })));
  // With nothing open, the update is skipped and the empty list is returned.
  if (ids.empty()) return ids;
  NORVA_TRY_VOID(sqlite::Exec(runner, ctx,
                              "UPDATE kitchen_tickets SET status = 'cancelled', updated_at = ? "
                              "WHERE order_id = ? AND status NOT IN ('served', 'cancelled')",
                              {sqlite::DBTime(at), id}));
  return ids;
}

// Applies to all tickets of the order line, whatever their state. The update time arrives as
// finished text, so it must be in a form that ParseDBTime and norva_instant can read.
Status Repository::UpdateKitchenTicketQuantity(const Context& ctx, std::string_view order_line_id,
                                               std::int64_t quantity, std::string_view updated_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                 "UPDATE kitchen_tickets SET quantity = ?, updated_at = ? WHERE order_line_id = ?",
                                 {quantity, updated_at, repository::Trimmed(order_line_id)});
}

// Overwrites the status without looking at the current one, so the transition has to be settled
// beforehand, as nextStatus does. The ticket id is bound untrimmed.
Status Repository::UpdateKitchenTicketStatus(const Context& ctx, std::string_view ticket_id,
                                             const TicketStatus& status, std::string_view updated_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                 "UPDATE kitchen_tickets SET status = ?, updated_at = ? WHERE id = ?",
                                 {status, updated_at, ticket_id});
}

// Writes both columns on each call. To change the course alone, the caller has to pass the present
// comment as well, since an absent value is bound too and does not mean "keep".
Status Repository::UpdateKitchenTicketLineDetails(const Context& ctx, std::string_view order_line_id,
                                                  const std::optional<std::string>& course,
                                                  const std::optional<std::string>& comment,
                                                  std::string_view updated_at) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "UPDATE kitchen_tickets SET course = ?, comment = ?, updated_at = ? WHERE order_line_id = ?",
                      {course, comment, updated_at, repository::Trimmed(order_line_id)});
}

// --- ticket events

Status Repository::CreateKitchenTicketEvent(const Context& ctx, const TicketEvent& e) {
  // An event without an actor, or with a blank one, is stored with NULL in that column.
  const std::string actor = repository::Trimmed(e.ActorEmployeeID);
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO kitchen_ticket_events (" + std::string(repository::kEventColumns) +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {repository::Trimmed(e.ID), repository::Trimmed(e.TicketID), repository::Trimmed(e.OrderLineID),
                       e.FromStatus, e.ToStatus, repository::Trimmed(e.CommandID), sqlite::NullIfEmpty(actor),
                       sqlite::DBTime(e.OccurredAt), sqlite::DBTime(e.CreatedAt)});
}

// If several events carry the same command id, the earliest is returned, with the id deciding
// between equal creation times.
Result<TicketEvent> Repository::GetKitchenTicketEventByCommandID(const Context& ctx, std::string_view command_id) {
  const sqldb::Args args{repository::Trimmed(command_id)};
  return sqlite::QueryOne<TicketEvent>(sqlite::StatementRunner(ctx, *db_), ctx,
                                       "SELECT " + std::string(repository::kEventColumns) +
                                           " FROM kitchen_ticket_events WHERE command_id = ? "
                                           "ORDER BY norva_instant(created_at), id LIMIT 1",
                                       args, [](sqldb::Row& row, TicketEvent& e) { return repository::ScanEvent(row, e); });
}

// By instant: stored times drop trailing zeros, so two serves within one second would compare wrong as
// texts (".5Z" sorts after ".50001Z").
Result<TicketEvent> Repository::GetLatestKitchenServedEvent(const Context& ctx, std::string_view ticket_id) {
  // A ticket can be served again after a recall, so several rows may match. Creation time and then
  // id break ties on the serving time, which makes the answer the same on each read.
  const sqldb::Args args{repository::Trimmed(ticket_id)};
  return sqlite::QueryOne<TicketEvent>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(repository::kEventColumns) +
          " FROM kitchen_ticket_events WHERE ticket_id = ? AND to_status = 'served' "
          "ORDER BY norva_instant(occurred_at) DESC, norva_instant(created_at) DESC, id DESC LIMIT 1",
      args, [](sqldb::Row& row, TicketEvent& e) { return repository::ScanEvent(row, e); });
}

// Can exceed one: a ticket that goes from served through recall, in_progress and ready to served
// again counts two. COUNT returns a row even when nothing matches, so a ticket never served gives
// 0 and not a missing row.
Result<std::int64_t> Repository::CountKitchenServedEvents(const Context& ctx, std::string_view ticket_id) {
  const sqldb::Args args{repository::Trimmed(ticket_id)};
  return sqlite::QueryOne<std::int64_t>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT COUNT(1) FROM kitchen_ticket_events WHERE ticket_id = ? AND to_status = 'served'", args,
      [](sqldb::Row& row, std::int64_t& n) { return row.Scan(n); });
}

// --- proposals and feedback

Status Repository::CreateKitchenProposal(const Context& ctx, const Proposal& p) {
  // Unlike ticket ids, the proposal's ids are stored as given. The lookups below trim their
  // arguments, so the ids have to arrive here already free of surrounding spaces.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO kitchen_proposals (" + std::string(repository::kProposalColumns) +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {p.ID, p.RestaurantID, p.ProposalGroupID, p.Kind, p.Status, p.Action, p.OwnerCatalogItemID,
                       p.OwnerCatalogSuggestionID, p.RecipeVersionID, p.Payload.Text, p.OutboxCommandID,
                       p.OutboxEventType, p.CreatedByEmployeeID, sqlite::DBTime(p.CreatedAt),
                       sqlite::DBTime(p.UpdatedAt), p.CloudVersion, p.CloudUpdatedAt});
}

// Returns the oldest proposal if more than one was stored under the command id.
Result<Proposal> Repository::GetKitchenProposalByCommandID(const Context& ctx, std::string_view command_id) {
  const sqldb::Args args{repository::Trimmed(command_id)};
  return sqlite::QueryOne<Proposal>(sqlite::StatementRunner(ctx, *db_), ctx,
                                    "SELECT " + std::string(repository::kProposalColumns) +
                                        " FROM kitchen_proposals WHERE outbox_command_id = ? "
                                        "ORDER BY norva_instant(created_at) LIMIT 1",
                                    args, [](sqldb::Row& row, Proposal& p) { return repository::ScanProposal(row, p); });
}

Result<std::vector<Proposal>> Repository::ListKitchenProposals(const Context& ctx, ProposalListQuery q) {
  std::string sql = "SELECT " + std::string(repository::kProposalColumns) + " FROM kitchen_proposals WHERE restaurant_id = ?";
  sqldb::Args args{repository::Trimmed(q.RestaurantID)};
  if (!q.Kind.empty()) {
    sql += " AND kind = ?";
    args.emplace_back(q.Kind);
  }
  if (!q.Status.empty()) {
    sql += " AND status = ?";
    args.emplace_back(q.Status);
  }
  // Pairs a fixed column name with the query field that filters it. Only the values come from the
  // caller and they are bound, so appending the name to the SQL is sound. The pointers refer to q,
  // a by-value parameter that outlives the loop.
  const std::pair<std::string_view, const std::string*> optional_filters[] = {
      {"owner_catalog_item_id", &q.OwnerCatalogItemID},
      {"recipe_version_id", &q.RecipeVersionID},
      {"outbox_event_type", &q.OutboxEventType},
      {"outbox_command_id", &q.OutboxCommandID}};
  for (const auto& [column, value] : optional_filters) {
    const std::string trimmed = repository::Trimmed(*value);
    // A blank filter means no restriction, not a search for empty text.
    if (trimmed.empty()) continue;
    sql += " AND " + std::string(column) + " = ?";
    args.emplace_back(trimmed);
  }
  // The default view is limited to these five statuses. Naming a status lifts the limit, so a
  // finished proposal can be listed by its status without setting IncludeTerminal as well.
  if (!q.IncludeTerminal && q.Status.empty()) {
    sql += " AND status IN ('draft', 'pending_sync', 'synced', 'changes_requested', 'failed')";
  }
  // Newest first, and the id runs the same way, so proposals created at the same instant keep a
  // fixed place across pages.
  sql += " ORDER BY norva_instant(created_at) DESC, id DESC LIMIT ? OFFSET ?";
  args.emplace_back(NormalizeLimit(q.Limit));
  args.emplace_back(NormalizeOffset(q.Offset));
  NORVA_TRY(sqldb::Rows rows, sqlite::StatementRunner(ctx, *db_).QueryContext(ctx, sql, args));
  std::vector<Proposal> out;
  while (rows.Next()) {
    Proposal p;
    // One unreadable row fails the whole list; the proposals read so far are discarded. The rows
    // are closed before returning.
    if (Status s = repository::ScanProposal(rows, p); !s) {
      rows.Close();
      return Fail(sqlite::NormalizeErr(s.error()));
    }
    out.push_back(std::move(p));
  }
  // Tells a finished read from one that broke off, since Next returns false for both.
  Status done = rows.Err();
  rows.Close();
  if (!done) return Fail(sqlite::NormalizeErr(done.error()));
  return out;
}

// Records the feedback first and then carries its outcome over to the proposal. The two statuses
// are separate values: feedback_status goes to the feedback row, proposal_status to the proposal.
// A failure in the first statement returns before the proposal is touched.
Status Repository::ApplyKitchenProposalFeedback(const Context& ctx, const ProposalKind& kind,
                                                std::string_view restaurant_id, std::string_view suggestion_id,
                                                std::string_view feedback_status, const ProposalStatus& proposal_status,
                                                std::string_view review_comment, std::string_view reviewer_employee_id,
                                                std::int64_t cloud_version, std::string_view cloud_updated_at,
                                                std::string_view updated_at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  const std::string restaurant = repository::Trimmed(restaurant_id);
  const std::string suggestion = repository::Trimmed(suggestion_id);
  // Keeps one feedback row for each restaurant, kind and suggestion, and SQLite needs a unique
  // index or key on exactly these three columns for the conflict clause. "excluded" names the
  // values of this insert, so a repeated call replaces the earlier feedback and adds no second
  // row.
  NORVA_TRY_VOID(sqlite::Exec(
      runner, ctx,
      "INSERT INTO proposal_feedback_state (restaurant_id, kind, suggestion_id, status, review_comment, "
      "reviewed_by_employee_id, cloud_version, cloud_updated_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(restaurant_id, kind, suggestion_id) DO UPDATE SET status = excluded.status, "
      "review_comment = excluded.review_comment, reviewed_by_employee_id = excluded.reviewed_by_employee_id, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "updated_at = excluded.updated_at",
      {restaurant, kind, suggestion, repository::Trimmed(feedback_status), review_comment,
       repository::Trimmed(reviewer_employee_id), cloud_version, cloud_updated_at, updated_at}));
  // The suggestion id is matched against the proposal's own id. Restaurant and kind must agree
  // too, so feedback for one kind leaves a proposal of another kind alone.
  return sqlite::Exec(runner, ctx,
                      "UPDATE kitchen_proposals SET status = ?, cloud_version = ?, cloud_updated_at = ?, updated_at = ? "
                      "WHERE restaurant_id = ? AND id = ? AND kind = ?",
                      {proposal_status, cloud_version, cloud_updated_at, updated_at, restaurant, suggestion, kind});
}

}  // namespace norva::kitchen::store
