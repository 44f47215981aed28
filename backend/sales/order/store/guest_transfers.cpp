// The guest transfer's part of the order store: the record of each executed transfer, the move of a
// guest with its lines, their line discounts and kitchen tickets into the settlement order, the
// close of an order every guest left, and the count of an order's payments.

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/order/store/repository.h"
#include "common/platform/base/strings.h"

namespace norva::order::store {

namespace guest_transfers {

// The insert and the select share this list, so its order is a contract: the sixteen placeholders
// and arguments of CreateGuestTransfer and the Scan of FindGuestTransfer follow it position by
// position. A new column has to go in at the same place in all of them.
constexpr std::string_view kTransferColumns =
    "command_id,restaurant_id,source_order_id,child_order_id,guest_id,payload_hash,preview_hash,source_version,"
    "split_mode,settings_revision,tax_delta_minor,source_closed,superseded_precheck_id,allocation_snapshot,"
    "actor_employee_id,created_at";

// The ids of the query's first column, in row order; an empty result is an empty list.
Result<std::vector<std::string>> ListIDs(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                         const sqldb::Args& args) {
  auto ids = sqlite::QueryAll<std::string>(runner, ctx, sql, args,
                                           [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); });
  return sqlite::NormalizeErr(std::move(ids));
}

}  // namespace guest_transfers

// A plain insert with no upsert clause, so a repeated command id fails instead of overwriting the
// first record.
Status Repository::CreateGuestTransfer(const Context& ctx, const GuestTransfer& t) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO order_guest_transfers(" + std::string(guest_transfers::kTransferColumns) +
                          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                      {t.CommandID, t.RestaurantID, t.SourceOrderID, t.ChildOrderID, t.GuestID, t.PayloadHash,
                       t.PreviewHash, t.SourceVersion, t.SplitMode, t.SettingsRevision, t.TaxDeltaMinor,
                       std::int64_t{t.SourceClosed ? 1 : 0}, t.SupersededPrecheckID, t.AllocationSnapshot.Text,
                       t.ActorEmployeeID, sqlite::DBTime(t.CreatedAt)});
}

Result<GuestTransfer> Repository::FindGuestTransfer(const Context& ctx, std::string_view command_id) {
  const sqldb::Args args{command_id};
  return sqlite::QueryOne<GuestTransfer>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(guest_transfers::kTransferColumns) + " FROM order_guest_transfers WHERE command_id = ?",
      args, [](sqldb::Row& row, GuestTransfer& t) -> Status {
        // The flag, the snapshot and the time are scanned into locals because the struct keeps
        // them in other types than the row does.
        std::int64_t closed = 0;
        std::string snapshot, created_at;
        NORVA_TRY_VOID(row.Scan(t.CommandID, t.RestaurantID, t.SourceOrderID, t.ChildOrderID, t.GuestID,
                                t.PayloadHash, t.PreviewHash, t.SourceVersion, t.SplitMode, t.SettingsRevision,
                                t.TaxDeltaMinor, closed, t.SupersededPrecheckID, snapshot, t.ActorEmployeeID,
                                created_at));
        // The insert writes 1 or 0; a stored number other than 1 reads as false.
        t.SourceClosed = closed == 1;
        t.AllocationSnapshot.Text = std::move(snapshot);
        t.CreatedAt = sqlite::ParseDBTime(created_at);
        return Ok();
      });
}

// Children are found through the transfer records, not through orders.source_order_id, so a child
// order without a record is not listed.
Result<std::vector<std::string>> Repository::ListSettlementChildOrderIDs(const Context& ctx,
                                                                         std::string_view source_order_id) {
  // Stored times drop trailing zeros of the fraction, so they are ordered as instants.
  return guest_transfers::ListIDs(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "SELECT child_order_id FROM order_guest_transfers WHERE source_order_id = ? "
                                  "ORDER BY norva_instant(created_at), child_order_id",
                                  {source_order_id});
}

// Re-points rows from the source order to the child in four updates, then reads back what the
// child holds. It begins no transaction itself and stops at the first error, so the steps form one
// unit only when the caller runs them inside a transaction.
Result<MovedGuestRows> Repository::MoveOrderGuestWithLines(const Context& ctx, std::string_view source_order_id,
                                                           std::string_view child_order_id, std::string_view guest_id,
                                                           Time at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // Guest, lines and tickets get the same updated_at; the discount update sets none.
  const std::string instant = sqlite::DBTime(at);
  // The guest first, so a moved line's guest is already of the line's new order.
  NORVA_TRY_VOID(sqlite::ExecChangingRow(runner, ctx,
                                         "UPDATE order_guests SET order_id = ?, updated_at = ? WHERE id = ? AND "
                                         "order_id = ?",
                                         {child_order_id, instant, guest_id, source_order_id}));
  // Order and guest are both matched, so other guests of the source keep their lines. This has to
  // run before the next two updates, which look the lines up under the child.
  NORVA_TRY_VOID(sqlite::Exec(runner, ctx,
                              "UPDATE order_lines SET order_id = ?, updated_at = ? WHERE order_id = ? AND "
                              "order_guest_id = ?",
                              {child_order_id, instant, source_order_id, guest_id}));
  // By now the lines belong to the child while their discounts still carry the source id. Hence
  // the discount is filtered by the source and the subquery by the child; looking among the
  // source's lines would find none of this guest.
  NORVA_TRY_VOID(sqlite::Exec(runner, ctx,
                              "UPDATE order_line_discounts SET order_id = ? WHERE order_id = ? AND order_line_id IN "
                              "(SELECT id FROM order_lines WHERE order_id = ? AND order_guest_id = ?)",
                              {child_order_id, source_order_id, child_order_id, guest_id}));
  // The ids cross as they do for the discounts: ticket by source, line by child. A ticket on
  // another guest's line is not in the subquery and stays behind.
  NORVA_TRY_VOID(sqlite::Exec(runner, ctx,
                              "UPDATE kitchen_tickets SET order_id = ?, updated_at = ? WHERE order_id = ? AND "
                              "order_line_id IN (SELECT id FROM order_lines WHERE order_id = ? AND order_guest_id = ?)",
                              {child_order_id, instant, source_order_id, child_order_id, guest_id}));
  MovedGuestRows moved;
  // Sorted by id as text, so l-10 would come before l-2.
  NORVA_TRY(moved.LineIDs, guest_transfers::ListIDs(
                               runner, ctx, "SELECT id FROM order_lines WHERE order_id = ? AND order_guest_id = ? ORDER BY id",
                               {child_order_id, guest_id}));
  // Filtered by order alone, without the guest, so the list equals the moved tickets as long as
  // the child had none before the move.
  NORVA_TRY(moved.KitchenTicketIDs,
            guest_transfers::ListIDs(runner, ctx, "SELECT id FROM kitchen_tickets WHERE order_id = ? ORDER BY id",
                                     {child_order_id}));
  return moved;
}

Status Repository::CloseOrderWithoutCheck(const Context& ctx, Order& o, std::string_view business_date) {
  using namespace domainerror;
  // The time and the reason are dereferenced in the arguments below, so they must be set. A date
  // of blanks counts as missing, and nothing is written on this path.
  if (!o.ClosedAt || !o.CloseReason || TrimSpace(business_date).empty()) return Fail(kErrInvalidDomainOperation);
  // The status test sits in the WHERE clause, so check and change are one statement. An order
  // already closed, or an unknown id, changes 0 rows.
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(sqlite::StatementRunner(ctx, *db_), ctx,
                                "UPDATE orders SET status = 'closed', closed_at = ?, close_reason = ?, "
                                "close_business_date_local = ?, updated_at = ? WHERE id = ? AND status IN "
                                "('open','locked')",
                                {sqlite::DBTime(*o.ClosedAt), *o.CloseReason, business_date,
                                 sqlite::DBTime(o.UpdatedAt), o.ID}));
  if (changed != 1) return Fail(kErrDomainInvariantViolation);
  // The caller's object changes only after the row did, so a failed close leaves its status as it
  // came in.
  o.Status = kOrderClosed;
  return Ok();
}

// Payments are reached through their prechecks and summed over the whole order: two prechecks with
// one and two payments give 3. No status is looked at.
Result<std::int64_t> Repository::CountOrderPayments(const Context& ctx, std::string_view order_id) {
  const sqldb::Args args{order_id};
  std::int64_t count = 0;
  Status s = sqlite::StatementRunner(ctx, *db_)
                 .QueryRowContext(ctx,
                                  "SELECT COUNT(1) FROM payments p JOIN prechecks pr ON pr.id = p.precheck_id "
                                  "WHERE pr.order_id = ?",
                                  args)
                 .Scan(count);
  if (!s) {
    Error err = sqlite::NormalizeErr(s.error());
    // A count without GROUP BY yields a row even when nothing matches, so 0 normally arrives
    // through the scan. A not-found error is also taken as 0; other errors are returned.
    if (Is(err, domainerror::kErrNotFound)) return std::int64_t{0};
    return Fail(std::move(err));
  }
  return count;
}

}  // namespace norva::order::store
