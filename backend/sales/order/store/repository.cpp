/*
 * Writes orders, their lines, line modifiers and guests, and the records of integration-created
 * orders to SQLite, and reads them back. A read joins a column constant with a scan function that
 * takes the values in the same order, so the two must change together. Lists that sort by time go
 * through norva_instant, because stored times do not sort correctly as text. Lines are assembled
 * from two reads, first the lines and then their modifiers. The status updates write what the
 * caller's order holds without testing the stored status, so allowed transitions have to be
 * settled before the call.
 */
#include "backend/sales/order/store/repository.h"

#include <map>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::order::store {

namespace repository {

using sqlite::DBTime;
using sqlite::DBTimePtr;
using sqlite::NormalizeErr;
using sqlite::ParseDBTime;
using sqlite::TimePtr;

// The order projection, read by ScanOrder; every query of orders names the table "o".
constexpr std::string_view kOrderColumns =
    "o.id,o.edge_order_id,o.restaurant_id,COALESCE(o.device_id,''),COALESCE(o.shift_id,''),o.status,"
    "COALESCE(o.table_id,''),o.table_name,o.guest_count,o.menu_revision,o.pricing_revision,"
    "COALESCE(o.price_category_id,''),o.price_category_revision,COALESCE(o.price_list_id,''),o.price_list_revision,"
    "o.currency_code,o.menu_context_json,o.tax_context_json,o.external_pricing_json,o.external_commission_pins_json,"
    "o.opened_at,o.closed_at,o.cancelled_at,o.reversed_from_order_id,o.reversal_operation_id,o.created_at,"
    "o.updated_at,COALESCE(o.visit_id,o.id),o.fulfillment_mode,o.version,o.purpose,o.source_order_id,o.close_reason";
// A fragment for WHERE clauses that relies on the alias o. A locked order still counts as active,
// so it keeps showing up in the table and floor lists.
constexpr std::string_view kActive = "o.status IN ('open','locked')";

// Nullable ids are read as empty text, the counterpart of NullIfBlank on the way in: a blank
// category is stored as NULL and comes back blank.
constexpr std::string_view kLineColumns =
    "id,order_id,menu_item_id,catalog_item_id,COALESCE(category_id,''),COALESCE(tag_id,''),name,quantity,"
    "unit_price,total_price,currency_code,tax_profile_id,product_revision,modifier_snapshot_json,tax_snapshot_json,"
    "course,comment,status,created_at,updated_at,COALESCE(order_guest_id,'')";
// Used by the insert as well as the selects, so it holds bare column names; a COALESCE here would
// break the insert.
constexpr std::string_view kModifierColumns =
    "id,order_line_id,modifier_group_id,modifier_option_id,name,quantity,unit_price,total_price";
// Also shared by insert and select; CreateOrderGuest binds its seven values in this order.
constexpr std::string_view kGuestColumns =
    "id,order_id,sequence_no,guest_profile_id,display_label,created_at,updated_at";
// The schedule is the one column of this list read as optional, since an order may have been
// created without it.
constexpr std::string_view kCreationColumns =
    "delivery_order_id,command_id,integration_id,restaurant_id,payload_hash,order_id,created_at,"
    "schedule_snapshot_json";

// Puts both parts into the SQL as they are, so they should be fixed text from the code; values
// travel as arguments.
std::string Select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// An optional id kept as plain text: NULL when blank, else as given.
sqldb::Arg NullIfBlank(const std::string& s) { return TrimSpace(s).empty() ? sqldb::Arg() : sqldb::Arg(s); }

// A template so that one scan serves both a single Row and the Rows of a list. Columns kept as raw
// JSON or as times pass through local strings first.
template <class Source>
Status ScanOrder(Source& source, Order& o) {
  std::string menu_context, tax_context, external_pricing, commission_pins, opened_at, created_at, updated_at;
  // These two columns are NULL until the order is closed or cancelled, so they need optionals; the
  // other times are read as plain strings.
  std::optional<std::string> closed_at, cancelled_at;
  // Thirty-three targets, matched to kOrderColumns by position alone. Swapping two text columns in
  // just one of the places would raise no error and fill the wrong fields.
  NORVA_TRY_VOID(source.Scan(o.ID, o.EdgeOrderID, o.RestaurantID, o.DeviceID, o.ShiftID, o.Status, o.TableID,
                             o.TableName, o.GuestCount, o.MenuRevision, o.PricingRevision, o.PriceCategoryID,
                             o.PriceCategoryRevision, o.PriceListID, o.PriceListRevision, o.CurrencyCode, menu_context,
                             tax_context, external_pricing, commission_pins, opened_at, closed_at, cancelled_at,
                             o.ReversedFromOrderID, o.ReversalOperationID, created_at, updated_at, o.VisitID,
                             o.FulfillmentMode, o.Version, o.Purpose, o.SourceOrderID, o.CloseReason));
  // The JSON documents are carried over as text and not parsed here, so a malformed one does not
  // make the order unreadable.
  o.MenuContextJSON.Text = std::move(menu_context);
  o.TaxContextJSON.Text = std::move(tax_context);
  o.ExternalPricingJSON.Text = std::move(external_pricing);
  o.ExternalCommissionPinsJSON.Text = std::move(commission_pins);
  o.OpenedAt = ParseDBTime(opened_at);
  o.ClosedAt = TimePtr(closed_at);
  o.CancelledAt = TimePtr(cancelled_at);
  o.CreatedAt = ParseDBTime(created_at);
  o.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

// Fills the line's own columns only. Modifiers live in another table and are added by GetOrderLine
// and listLines.
template <class Source>
Status ScanLine(Source& source, OrderLine& l) {
  std::string modifier_snapshot, tax_snapshot, created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(l.ID, l.OrderID, l.MenuItemID, l.CatalogItemID, l.CategoryID, l.TagID, l.Name,
                             l.Quantity, l.UnitPrice, l.TotalPrice, l.CurrencyCode, l.TaxProfileID,
                             l.ProductRevision, modifier_snapshot, tax_snapshot, l.Course, l.Comment, l.Status,
                             created_at, updated_at, l.OrderGuestID));
  l.ModifierSnapshotJSON.Text = std::move(modifier_snapshot);
  l.TaxSnapshotJSON.Text = std::move(tax_snapshot);
  l.CreatedAt = ParseDBTime(created_at);
  l.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

// Modifiers are read only as lists, so this takes Rows directly and can be passed to QueryAll
// without a lambda.
Status ScanModifier(sqldb::Rows& rows, LineModifier& m) {
  return rows.Scan(m.ID, m.OrderLineID, m.ModifierGroupID, m.ModifierOptionID, m.Name, m.Quantity, m.UnitPrice,
                   m.TotalPrice);
}

// Serves GetOrderGuest with a Row and ListOrderGuests with Rows.
template <class Source>
Status ScanGuest(Source& source, OrderGuest& g) {
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(g.ID, g.OrderID, g.SequenceNo, g.GuestProfileID, g.DisplayLabel, created_at, updated_at));
  g.CreatedAt = ParseDBTime(created_at);
  g.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

// A stored schedule document must still be one JSON value; the decoding error is returned as it is.
Result<std::optional<RawJSON>> CheckedSchedule(const std::optional<std::string>& text) {
  // An absent schedule is a valid state and passes through as empty, without parsing.
  if (!text) return std::optional<RawJSON>();
  // Only success matters; the parsed value is dropped and the original text returned, so spacing
  // and key order survive.
  NORVA_TRY_VOID(json::ParseWhole(*text));
  return std::optional<RawJSON>(RawJSON{*text});
}

// An update that must touch exactly one row: kErrDomainInvariantViolation otherwise.
Status ExecExactlyOne(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  // Runs on the runner directly because the number of affected rows is needed afterwards.
  auto r = runner.ExecContext(ctx, sql, args);
  if (!r) return Fail(NormalizeErr(r.error()));
  // SQLite counts a matched row even when the new values equal the old ones, so writing the same
  // price twice still passes. A count of 0 means that no row met the WHERE clause.
  if (r->rows_affected != 1) return Fail(domainerror::kErrDomainInvariantViolation);
  return Ok();
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// ---------------------------------------------------------------------------------------------
// orders

Status Repository::CreateOrder(const Context& ctx, Order& o) {
  // The defaults go into the caller's order, not just into the row, so both agree after the
  // insert. An order without a visit starts its own: id o-1 gives visit o-1.
  if (TrimSpace(o.VisitID).empty()) o.VisitID = o.ID;
  if (o.FulfillmentMode.empty()) o.FulfillmentMode = kFulfillmentDineIn;
  if (o.Purpose.empty()) o.Purpose = kPurposeSale;
  // Versions start at 1: 0 or a negative number becomes 1, while 3 stays 3.
  if (o.Version <= 0) o.Version = 1;
  using repository::NullIfBlank;
  // Thirty-two columns but thirty arguments: closed_at and cancelled_at are literal NULLs, so a
  // ClosedAt or CancelledAt set on the object is not stored. The close reason is not in the list
  // either; CloseOrderWithoutCheck writes it later.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO orders(id,edge_order_id,restaurant_id,device_id,shift_id,status,table_id,table_name,guest_count,"
      "menu_revision,pricing_revision,price_category_id,price_category_revision,price_list_id,price_list_revision,"
      "currency_code,menu_context_json,tax_context_json,external_pricing_json,external_commission_pins_json,"
      "opened_at,closed_at,cancelled_at,reversed_from_order_id,reversal_operation_id,created_at,updated_at,visit_id,"
      "fulfillment_mode,version,purpose,source_order_id) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,NULL,?,?,?,?,?,?,?,?,?)",
      {o.ID,
       o.EdgeOrderID,
       o.RestaurantID,
       NullIfBlank(o.DeviceID),
       NullIfBlank(o.ShiftID),
       o.Status,
       NullIfBlank(o.TableID),
       o.TableName,
       o.GuestCount,
       o.MenuRevision,
       o.PricingRevision,
       NullIfBlank(o.PriceCategoryID),
       o.PriceCategoryRevision,
       NullIfBlank(o.PriceListID),
       o.PriceListRevision,
       o.CurrencyCode,
       o.MenuContextJSON.Text,
       o.TaxContextJSON.Text,
       o.ExternalPricingJSON.Text,
       o.ExternalCommissionPinsJSON.Text,
       repository::DBTime(o.OpenedAt),
       o.ReversedFromOrderID,
       o.ReversalOperationID,
       repository::DBTime(o.CreatedAt),
       repository::DBTime(o.UpdatedAt),
       o.VisitID,
       o.FulfillmentMode,
       o.Version,
       o.Purpose,
       o.SourceOrderID});
}

// There is no status filter, so closed and cancelled orders are found too.
Result<Order> Repository::GetOrder(const Context& ctx, std::string_view order_id) {
  const sqldb::Args args{order_id};
  return sqlite::QueryOne<Order>(sqlite::StatementRunner(ctx, *db_), ctx,
                                     repository::Select(repository::kOrderColumns, "FROM orders o WHERE o.id = ?"),
                                     args, [](sqldb::Row& row, Order& o) { return repository::ScanOrder(row, o); });
}

// Should several active orders share the device and table, the one opened last wins, and the
// highest id among equal instants.
Result<Order> Repository::GetActiveOrderByDeviceAndTable(const Context& ctx, std::string_view device_id,
                                                          std::string_view table_id) {
  const sqldb::Args args{device_id, table_id};
  return sqlite::QueryOne<Order>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kOrderColumns,
                         "FROM orders o WHERE o.device_id = ? AND o.table_id = ? AND " +
                             std::string(repository::kActive) +
                             " ORDER BY norva_instant(o.opened_at) DESC, o.id DESC LIMIT 1"),
      args, [](sqldb::Row& row, Order& o) { return repository::ScanOrder(row, o); });
}

// The given SQL must select kOrderColumns in full, because ScanOrder reads by position.
Result<std::vector<Order>> Repository::listOrders(const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  return sqlite::QueryAll<Order>(sqlite::StatementRunner(ctx, *db_), ctx, sql, args,
                                 [](sqldb::Rows& rows, Order& o) { return repository::ScanOrder(rows, o); });
}

// Runs a query for ids only, then loads each order through GetOrder, so the joins need not carry
// the wide projection. Ten ids cost eleven statements.
Result<std::vector<Order>> Repository::listOrdersByKeys(const Context& ctx, std::string_view key_sql,
                                                       const sqldb::Args& args) {
  // All ids are collected before the first GetOrder, so no cursor is open while another statement
  // runs, which matters when the handle has a single connection.
  NORVA_TRY(std::vector<std::string> ids,
            sqlite::QueryAll<std::string>(sqlite::StatementRunner(ctx, *db_), ctx, key_sql, args,
                                          [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); }));
  std::vector<Order> orders;
  orders.reserve(ids.size());
  for (const std::string& id : ids) {
    // One failed load fails the whole list; the caller does not get a shortened one. The order of
    // the key query is kept.
    NORVA_TRY(Order order, GetOrder(ctx, id));
    orders.push_back(std::move(order));
  }
  return orders;
}

// Reaches the floor plan from the order through its table and the table's section. The inner joins
// drop orders without a table.
Result<std::vector<Order>> Repository::ListActiveOrdersByRestaurantAndFloorPlan(const Context& ctx,
                                                                                std::string_view restaurant_id,
                                                                                std::string_view floor_plan_id) {
  // The restaurant has to match on order, table and section alike. Its id is bound twice, for the
  // order and the table, while the section is compared with the order's column.
  return listOrdersByKeys(ctx,
                          "SELECT o.id FROM orders o JOIN tables t ON t.id = o.table_id "
                          "JOIN restaurant_sections s ON s.id = t.section_id "
                          "WHERE o.restaurant_id = ? AND t.restaurant_id = ? "
                          "AND s.restaurant_id = o.restaurant_id AND s.floor_plan_id = ? AND " +
                              std::string(repository::kActive) + " ORDER BY norva_instant(o.opened_at), o.id",
                          {restaurant_id, restaurant_id, floor_plan_id});
}

// The same joins as for a floor plan, but the last argument picks the section itself.
Result<std::vector<Order>> Repository::ListActiveOrdersByRestaurantAndSection(const Context& ctx,
                                                                              std::string_view restaurant_id,
                                                                              std::string_view section_id) {
  // Oldest first, with the id settling equal instants, so repeated calls return a stable order.
  return listOrdersByKeys(ctx,
                          "SELECT o.id FROM orders o JOIN tables t ON t.id = o.table_id "
                          "JOIN restaurant_sections s ON s.id = t.section_id "
                          "WHERE o.restaurant_id = ? AND t.restaurant_id = ? "
                          "AND s.restaurant_id = o.restaurant_id AND s.id = ? AND " +
                              std::string(repository::kActive) + " ORDER BY norva_instant(o.opened_at), o.id",
                          {restaurant_id, restaurant_id, section_id});
}

// Here the most recently updated order comes first, unlike the floor plan and section lists, which
// start with the oldest.
Result<std::vector<Order>> Repository::ListActiveOrdersByRestaurantAndTable(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            std::string_view table_id) {
  return listOrders(ctx,
                    repository::Select(repository::kOrderColumns,
                                       "FROM orders o WHERE o.restaurant_id = ? AND o.table_id = ? AND " +
                                           std::string(repository::kActive) +
                                           " ORDER BY norva_instant(o.updated_at) DESC, norva_instant(o.opened_at) "
                                           "DESC, o.id DESC"),
                    {restaurant_id, table_id});
}

// Takes the same device and table as GetActiveOrderByDeviceAndTable but returns every match,
// oldest first, and also checks the restaurant.
Result<std::vector<Order>> Repository::ListActiveDirectOrders(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view device_id, std::string_view table_id) {
  return listOrders(ctx,
                    repository::Select(repository::kOrderColumns,
                                       "FROM orders o WHERE o.restaurant_id = ? AND o.device_id = ? AND o.table_id = ? "
                                       "AND " + std::string(repository::kActive) +
                                           " ORDER BY norva_instant(o.opened_at), o.id"),
                    {restaurant_id, device_id, table_id});
}

// Orders of any status are listed if they carry external pricing and are sales, so guest
// settlement orders are left out. With limit 50 and offset 100 the page holds the 101st to the
// 150th; the id as second sort key keeps pages from overlapping while the rows do not change.
Result<std::vector<std::string>> Repository::ListExternalPricingOrderIDs(const Context& ctx,
                                                                         std::string_view restaurant_id, int limit,
                                                                         int offset) {
  return sqlite::QueryAll<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT id FROM orders WHERE restaurant_id = ? AND external_pricing_json <> '' AND purpose = 'sale' "
      "ORDER BY norva_instant(created_at), id LIMIT ? OFFSET ?",
      {restaurant_id, limit, offset}, [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); });
}

// Changes the pins alone: updated_at and version stay, so this write does not show as an edit of
// the order.
Status Repository::UpdateExternalCommissionPins(const Context& ctx, std::string_view order_id, const RawJSON& pins) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "UPDATE orders SET external_commission_pins_json = ? WHERE id = ?", {pins.Text, order_id});
}

// The status comes from the object and not from the method's name, so the caller sets it first.
// Closing and cancelling times already stored are not cleared.
Status Repository::UpdateOrderOpen(const Context& ctx, const Order& o) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "UPDATE orders SET status = ?, updated_at = ? WHERE id = ?",
                          {o.Status, repository::DBTime(o.UpdatedAt), o.ID});
}

// Locking differs from opening only in the status value the caller put into the order, so the same
// statement serves both.
Status Repository::UpdateOrderLocked(const Context& ctx, const Order& o) { return UpdateOrderOpen(ctx, o); }

// Unlike CloseOrderWithoutCheck, this has no condition on the stored status and writes neither a
// close reason nor a business date.
Status Repository::UpdateOrderClosed(const Context& ctx, const Order& o) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "UPDATE orders SET status = ?, closed_at = ?, updated_at = ? WHERE id = ?",
                          {o.Status, repository::DBTimePtr(o.ClosedAt), repository::DBTime(o.UpdatedAt), o.ID});
}

// Writes the cancelling time and leaves closed_at as stored.
Status Repository::UpdateOrderCancelled(const Context& ctx, const Order& o) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "UPDATE orders SET status = ?, cancelled_at = ?, updated_at = ? WHERE id = ?",
                          {o.Status, repository::DBTimePtr(o.CancelledAt), repository::DBTime(o.UpdatedAt), o.ID});
}

// Revisions and the contexts that go with them change in one statement, so a reader does not see a
// new revision beside an old context.
Status Repository::UpdateOrderMenuContext(const Context& ctx, const Order& o) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "UPDATE orders SET menu_revision = ?, pricing_revision = ?, menu_context_json = ?, "
                          "tax_context_json = ?, updated_at = ? WHERE id = ?",
                          {o.MenuRevision, o.PricingRevision, o.MenuContextJSON.Text, o.TaxContextJSON.Text,
                           repository::DBTime(o.UpdatedAt), o.ID});
}

// ---------------------------------------------------------------------------------------------
// lines and modifiers

Status Repository::CreateOrderLine(const Context& ctx, OrderLine& l) {
  // The guest lookup and the insert use the same runner, so the lookup sees guests added earlier
  // on it.
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // A line without a guest goes to the order's guest with the lowest sequence number: with guests
  // 1 and 2 it lands on guest 1.
  if (TrimSpace(l.OrderGuestID).empty()) {
    const sqldb::Args args{l.OrderID};
    std::string guest_id;
    Status found = runner.QueryRowContext(ctx, "SELECT id FROM order_guests WHERE order_id = ? ORDER BY sequence_no "
                                               "LIMIT 1", args)
                       .Scan(guest_id);
    // An order without guests is allowed: the id stays empty and is stored as NULL. Any other
    // lookup error stops here, before the line is inserted.
    if (!found && !Is(found.error(), sqldb::kErrNoRows)) return Fail(repository::NormalizeErr(found.error()));
    // The chosen guest is written into the caller's line, so the object shows the same guest as
    // the row.
    l.OrderGuestID = std::move(guest_id);
  }
  using repository::NullIfBlank;
  // Only the line's row is written. Entries in l.Modifiers are not stored here; they need
  // CreateOrderLineModifier or ReplaceOrderLineModifiers, once the line exists.
  return sqlite::Exec(
      runner, ctx,
      "INSERT INTO order_lines(id,order_id,menu_item_id,catalog_item_id,category_id,tag_id,name,quantity,unit_price,"
      "total_price,currency_code,tax_profile_id,product_revision,modifier_snapshot_json,tax_snapshot_json,course,"
      "comment,status,created_at,updated_at,order_guest_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {l.ID, l.OrderID, l.MenuItemID, l.CatalogItemID, NullIfBlank(l.CategoryID), NullIfBlank(l.TagID), l.Name,
       l.Quantity, l.UnitPrice, l.TotalPrice, l.CurrencyCode, l.TaxProfileID, l.ProductRevision,
       l.ModifierSnapshotJSON.Text, l.TaxSnapshotJSON.Text, l.Course, l.Comment, l.Status,
       repository::DBTime(l.CreatedAt), repository::DBTime(l.UpdatedAt), NullIfBlank(l.OrderGuestID)});
}

// The arguments follow kModifierColumns, the same order in which ScanModifier reads them.
Status Repository::CreateOrderLineModifier(const Context& ctx, const LineModifier& m) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "INSERT INTO order_line_modifiers(" + std::string(repository::kModifierColumns) +
                              ") VALUES (?,?,?,?,?,?,?,?)",
                          {m.ID, m.OrderLineID, m.ModifierGroupID, m.ModifierOptionID, m.Name, m.Quantity,
                           m.UnitPrice, m.TotalPrice});
}

Status Repository::ReplaceOrderLineModifiers(const Context& ctx, std::string_view line_id,
                                             const std::vector<LineModifier>& modifiers) {
  // The old rows go first, so the new list may reuse their ids. An empty list simply leaves the
  // line without modifiers.
  NORVA_TRY_VOID(sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "DELETE FROM order_line_modifiers WHERE order_line_id = ?", {line_id}));
  // Stops at the first failed insert, after the delete has run, so the caller needs a transaction
  // for the old set to come back.
  for (const LineModifier& m : modifiers) NORVA_TRY_VOID(CreateOrderLineModifier(ctx, m));
  return Ok();
}

// Sorted by id, as in listLines, so a line shows its modifiers in the same order whichever way it
// was loaded.
Result<std::vector<LineModifier>> Repository::listLineModifiers(const Context& ctx, std::string_view line_id) {
  return sqlite::QueryAll<LineModifier>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kModifierColumns, "FROM order_line_modifiers WHERE order_line_id = ? ORDER BY id"),
      {line_id}, repository::ScanModifier);
}

// Two reads: the line must be found before its modifiers are looked up, and a line without
// modifiers is returned with an empty list.
Result<OrderLine> Repository::GetOrderLine(const Context& ctx, std::string_view line_id) {
  const sqldb::Args args{line_id};
  NORVA_TRY(OrderLine line,
            sqlite::QueryOne<OrderLine>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                repository::Select(repository::kLineColumns, "FROM order_lines WHERE id = ?"), args,
                [](sqldb::Row& row, OrderLine& l) { return repository::ScanLine(row, l); }));
  NORVA_TRY(line.Modifiers, listLineModifiers(ctx, line.ID));
  return line;
}

// The condition is pasted into both queries and bound with the same arguments. It must therefore
// name plain order_lines columns, without an alias, and hold its placeholders in the order of
// args.
Result<std::vector<OrderLine>> Repository::listLines(const Context& ctx, std::string_view where,
                                                    const sqldb::Args& args) {
  // The line cursor is finished before any modifier is read: the handle may hold one connection.
  NORVA_TRY(std::vector<OrderLine> lines,
            sqlite::QueryAll<OrderLine>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                repository::Select(repository::kLineColumns, "FROM order_lines WHERE " + std::string(where) +
                                                                 " ORDER BY norva_instant(created_at), rowid"),
                args, [](sqldb::Rows& rows, OrderLine& l) { return repository::ScanLine(rows, l); }));
  // Without lines there can be no modifiers, so the second query is saved.
  if (lines.empty()) return lines;
  // Every modifier of those lines in one read, by line and id.
  NORVA_TRY(std::vector<LineModifier> modifiers,
            sqlite::QueryAll<LineModifier>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                repository::Select(repository::kModifierColumns,
                                   "FROM order_line_modifiers WHERE order_line_id IN (SELECT id FROM order_lines "
                                   "WHERE " + std::string(where) + ") ORDER BY order_line_id, id"),
                args, repository::ScanModifier));
  // Grouped by line id; appending keeps the id order of the query within each group.
  std::map<std::string, std::vector<LineModifier>, std::less<>> by_line;
  // The map copies the line id as its key before the modifier itself is moved into the group.
  for (LineModifier& modifier : modifiers) by_line[modifier.OrderLineID].push_back(std::move(modifier));
  for (OrderLine& line : lines) {
    // Line ids are distinct, so each group is moved out once. A line missing from the map keeps an
    // empty list.
    if (auto found = by_line.find(line.ID); found != by_line.end()) line.Modifiers = std::move(found->second);
  }
  return lines;
}

// Lines of every status are returned; a caller that wants active ones has to filter.
Result<std::vector<OrderLine>> Repository::ListOrderLines(const Context& ctx, std::string_view order_id) {
  return listLines(ctx, "order_id = ?", {order_id});
}

// An order may hold the same menu item on several lines, hence a list and not a single line.
Result<std::vector<OrderLine>> Repository::ListActiveOrderLinesByMenuItem(const Context& ctx,
                                                                         std::string_view order_id,
                                                                         std::string_view menu_item_id) {
  return listLines(ctx, "order_id = ? AND menu_item_id = ? AND status = 'active'", {order_id, menu_item_id});
}

// The unit price is not among the columns, so a changed l.UnitPrice is not saved, and total_price
// is taken as given, not computed from the quantity. Modifier rows are not touched either.
Status Repository::UpdateOrderLine(const Context& ctx, const OrderLine& l) {
  return sqlite::ExecTouching(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "UPDATE order_lines SET quantity = ?, total_price = ?, status = ?, "
                                  "modifier_snapshot_json = ?, tax_snapshot_json = ?, updated_at = ? WHERE id = ?",
                                  {l.Quantity, l.TotalPrice, l.Status, l.ModifierSnapshotJSON.Text,
                                   l.TaxSnapshotJSON.Text, repository::DBTime(l.UpdatedAt), l.ID});
}

// Kept apart from UpdateOrderLine so that saving a course or comment cannot write back an outdated
// quantity or total.
Status Repository::UpdateOrderLineDetails(const Context& ctx, const OrderLine& l) {
  return sqlite::ExecTouching(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "UPDATE order_lines SET course = ?, comment = ?, updated_at = ? WHERE id = ?",
                                  {l.Course, l.Comment, repository::DBTime(l.UpdatedAt), l.ID});
}

// Neither the order of the line nor that of the guest is compared here, so the caller must make
// sure that both belong to the same order.
Status Repository::UpdateOrderLineGuest(const Context& ctx, std::string_view line_id, std::string_view guest_id,
                                        Time at) {
  return sqlite::ExecTouching(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "UPDATE order_lines SET order_guest_id = ?, updated_at = ? WHERE id = ?",
                                  {guest_id, repository::DBTime(at), line_id});
}

Status Repository::UpdateSystemDeliveryLinePrice(const Context& ctx, const OrderLine& l) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // The line must exist, belong to the given order and still be active; otherwise the call fails
  // before a modifier is changed.
  NORVA_TRY_VOID(repository::ExecExactlyOne(
      runner, ctx,
      "UPDATE order_lines SET unit_price = ?, total_price = ?, modifier_snapshot_json = ?, updated_at = ? "
      "WHERE id = ? AND order_id = ? AND status = 'active'",
      {l.UnitPrice, l.TotalPrice, l.ModifierSnapshotJSON.Text, repository::DBTime(l.UpdatedAt), l.ID, l.OrderID}));
  // Each listed modifier must already be a row of this line, since nothing is inserted. A line
  // with two modifiers takes three updates. Stored modifiers missing from the list keep their old
  // prices.
  for (const LineModifier& m : l.Modifiers) {
    NORVA_TRY_VOID(repository::ExecExactlyOne(
        runner, ctx,
        "UPDATE order_line_modifiers SET unit_price = ?, total_price = ? WHERE id = ? AND order_line_id = ?",
        {m.UnitPrice, m.TotalPrice, m.ID, l.ID}));
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// guests

Status Repository::CreateOrderGuest(const Context& ctx, const OrderGuest& g) {
  // The sequence number comes from the caller and has an effect beyond display: the lowest one
  // decides who receives lines created without a guest.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "INSERT INTO order_guests(" + std::string(repository::kGuestColumns) +
                              ") VALUES (?,?,?,?,?,?,?)",
                          {g.ID, g.OrderID, g.SequenceNo, g.GuestProfileID, g.DisplayLabel,
                           repository::DBTime(g.CreatedAt), repository::DBTime(g.UpdatedAt)});
}

// Looks up by guest id alone, so a guest moved to another order is still found, with its new order
// id.
Result<OrderGuest> Repository::GetOrderGuest(const Context& ctx, std::string_view guest_id) {
  const sqldb::Args args{guest_id};
  return sqlite::QueryOne<OrderGuest>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kGuestColumns, "FROM order_guests WHERE id = ?"), args,
      [](sqldb::Row& row, OrderGuest& g) { return repository::ScanGuest(row, g); });
}

// The first guest in this list is the one CreateOrderLine falls back to, as both sort by
// sequence_no.
Result<std::vector<OrderGuest>> Repository::ListOrderGuests(const Context& ctx, std::string_view order_id) {
  return sqlite::QueryAll<OrderGuest>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kGuestColumns, "FROM order_guests WHERE order_id = ? ORDER BY sequence_no"),
      {order_id}, [](sqldb::Rows& rows, OrderGuest& g) { return repository::ScanGuest(rows, g); });
}

Status Repository::UpdateOrderGuestProfile(const Context& ctx, const OrderGuest& g) {
  // The order id must match as well, so an object loaded before the guest moved to a settlement
  // order no longer matches a row.
  return sqlite::ExecTouching(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE order_guests SET guest_profile_id = ?, display_label = ?, updated_at = ? WHERE id = ? AND order_id = ?",
      {g.GuestProfileID, g.DisplayLabel, repository::DBTime(g.UpdatedAt), g.ID, g.OrderID});
}

// ---------------------------------------------------------------------------------------------
// integration-created orders

Status Repository::CreateSystemOrderCreation(const Context& ctx, const SystemOrderCreation& c) {
  // Stays empty when the order has no schedule, and the column then becomes NULL.
  std::optional<std::string> schedule;
  if (c.Schedule) {
    // Checked before the insert, so a malformed document is refused and no record is written.
    NORVA_TRY(std::optional<RawJSON> checked, repository::CheckedSchedule(c.Schedule->Text));
    // The check returns a value whenever it was given text, so the dereference holds here.
    schedule = std::move(checked->Text);
  }
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "INSERT INTO system_delivery_order_creations(" + std::string(repository::kCreationColumns) +
                              ") VALUES (?,?,?,?,?,?,?,?)",
                          {c.DeliveryOrderID, c.CommandID, c.IntegrationID, c.RestaurantID, c.PayloadHash, c.OrderID,
                           repository::DBTime(c.CreatedAt), schedule});
}

// Either key is enough, so a repeated command is found, and so is a new command for a delivery
// order that already has a record. If the two ids match different rows, the older row is returned,
// not the one with the command id; rowid settles equal instants.
Result<SystemOrderCreation> Repository::FindSystemOrderCreation(const Context& ctx, std::string_view command_id,
                                                                std::string_view delivery_order_id) {
  const sqldb::Args args{command_id, delivery_order_id};
  // Held outside the scan because the document is checked only after the row has been read.
  std::optional<std::string> schedule;
  NORVA_TRY(SystemOrderCreation creation,
            sqlite::QueryOne<SystemOrderCreation>(
                sqlite::StatementRunner(ctx, *db_), ctx,
                repository::Select(repository::kCreationColumns,
                                   "FROM system_delivery_order_creations WHERE command_id = ? OR delivery_order_id = ? "
                                   "ORDER BY norva_instant(created_at), rowid LIMIT 1"),
                args, [&schedule](sqldb::Row& row, SystemOrderCreation& c) -> Status {
                  std::string created_at;
                  NORVA_TRY_VOID(row.Scan(c.DeliveryOrderID, c.CommandID, c.IntegrationID, c.RestaurantID,
                                          c.PayloadHash, c.OrderID, created_at, schedule));
                  c.CreatedAt = repository::ParseDBTime(created_at);
                  return Ok();
                }));
  // A stored schedule that no longer parses fails the whole lookup with the decoding error, rather
  // than returning the record without it.
  NORVA_TRY(creation.Schedule, repository::CheckedSchedule(schedule));
  return creation;
}

// EXISTS yields one row with 0 or 1, so an unknown order id gives false and not a not-found error.
Result<bool> Repository::IsSystemDeliveryOrder(const Context& ctx, std::string_view order_id) {
  const sqldb::Args args{order_id};
  std::int64_t found = 0;
  Status s = sqlite::StatementRunner(ctx, *db_)
                 .QueryRowContext(ctx, "SELECT EXISTS (SELECT 1 FROM system_delivery_order_creations WHERE order_id = ?)",
                                  args)
                 .Scan(found);
  // Only a failing query gets here; it is reported and not taken for "no".
  if (!s) return Fail(repository::NormalizeErr(s.error()));
  return found == 1;
}

}  // namespace norva::order::store
