/*
 * Stores and reads prechecks with their price breakdown, checks, payment drafts and compensations
 * as SQL rows. Each method gets its runner from StatementRunner with the caller's context, binds
 * values as arguments and opens no transaction of its own, so steps that belong together depend on
 * the caller's transaction. Reads of prechecks, checks and compensations pair a column list with a
 * scan function, and the two must keep the same order. Times are stored as text and converted on
 * the way in and out. Check numbers are read first and stored later by CreateCheck.
 */
#include "backend/sales/checkout/store/repository.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/json/codec.h"

namespace norva::checkout::store {

namespace repository {

using sqlite::DBTime;
using sqlite::ParseDBTime;
using sqlite::TimePtr;

// Columns are matched to fields by position in ScanPrecheckFields, so a column added or moved here
// must be added or moved there too.
constexpr std::string_view kPrecheckColumns =
    "id,order_id,status,version,supersedes_precheck_id,currency_code,subtotal,discount_total,surcharge_total,"
    "tax_total,total,paid_total,remaining_total,snapshot,created_at,issued_at,closed_at,cancelled_by_employee_id,"
    "cancellation_reason";
// The COALESCE columns can hold NULL: CreateCheck stores NULL for the numbering fields of the
// scope a check does not use. They are scanned into plain strings and integers, so NULL is turned
// into '' or 0 here. print_confirmed_at stays nullable because ScanCheck reads it into an
// optional.
constexpr std::string_view kCheckColumns =
    "id,order_id,status,currency_code,subtotal,discount_total,surcharge_total,tax_total,total,paid_total,"
    "remaining_total,business_date_local,closed_at,print_confirmed_at,COALESCE(cash_session_id,''),"
    "COALESCE(cash_shift_sequence,0),snapshot,created_at,updated_at,COALESCE(restaurant_id,''),numbering_scope,"
    "COALESCE(external_sequence,0)";
// CreateCompensation stores an empty check id or actor as NULL, and COALESCE turns it back into an
// empty string, so both sides see the same value.
constexpr std::string_view kCompensationColumns =
    "id,restaurant_id,order_id,precheck_id,COALESCE(check_id,''),operation_type,amount_minor,currency,"
    "payments_snapshot,reason,COALESCE(actor_employee_id,''),created_at";

// Joins the parts with a single space, so the second part starts at FROM. Both parts are fixed SQL
// text; ids belong in the bound arguments, not in this string.
std::string Select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// The one row reader of the precheck reads, over the nineteen columns in table order.
template <class Source>
Status ScanPrecheckFields(Source& source, Precheck& p) {
  // Times and the snapshot are scanned as text first and converted after the scan has succeeded.
  // closed_at is optional because a precheck that is still open has no closing time.
  std::string snapshot, created_at, issued_at;
  std::optional<std::string> closed_at;
  NORVA_TRY_VOID(source.Scan(p.ID, p.OrderID, p.Status, p.Version, p.SupersedesPrecheckID, p.CurrencyCode,
                             p.Subtotal, p.DiscountTotal, p.SurchargeTotal, p.TaxTotal, p.Total, p.PaidTotal,
                             p.RemainingTotal, snapshot, created_at, issued_at, closed_at, p.CancelledByEmployeeID,
                             p.CancellationReason));
  p.Snapshot.Text = std::move(snapshot);
  p.CreatedAt = ParseDBTime(created_at);
  p.IssuedAt = ParseDBTime(issued_at);
  p.ClosedAt = TimePtr(closed_at);
  return Ok();
}

// Reads the twenty-two columns of kCheckColumns in their order. Unlike a precheck, a check must
// have a closing time, so closed_at is a plain string, while the print confirmation may still be
// missing.
template <class Source>
Status ScanCheck(Source& source, Check& c) {
  std::string closed_at, snapshot, created_at, updated_at;
  std::optional<std::string> confirmed_at;
  NORVA_TRY_VOID(source.Scan(c.ID, c.OrderID, c.Status, c.CurrencyCode, c.Subtotal, c.DiscountTotal,
                             c.SurchargeTotal, c.TaxTotal, c.Total, c.PaidTotal, c.RemainingTotal,
                             c.BusinessDateLocal, closed_at, confirmed_at, c.CashSessionID, c.CashShiftSequence,
                             snapshot, created_at, updated_at, c.RestaurantID, c.NumberingScope,
                             c.ExternalSequence));
  c.ClosedAt = ParseDBTime(closed_at);
  c.PrintConfirmedAt = TimePtr(confirmed_at);
  c.Snapshot.Text = std::move(snapshot);
  c.CreatedAt = ParseDBTime(created_at);
  c.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

// Reads the twelve columns of kCompensationColumns in their order. The payments snapshot is kept
// as raw text and is not parsed here.
template <class Source>
Status ScanCompensation(Source& source, Compensation& c) {
  std::string snapshot, created_at;
  NORVA_TRY_VOID(source.Scan(c.ID, c.RestaurantID, c.OrderID, c.PrecheckID, c.CheckID, c.Type, c.Amount, c.Currency,
                             snapshot, c.Reason, c.ActorEmployeeID, created_at));
  c.PaymentsSnapshot.Text = std::move(snapshot);
  c.CreatedAt = ParseDBTime(created_at);
  return Ok();
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// ---------------------------------------------------------------------------------------------
// prechecks

Status Repository::CreatePrecheck(const Context& ctx, Precheck& p) {
  // The defaults are written into the caller's object, which is why it is taken by non-const
  // reference: afterwards it holds the currency and remainder that were stored.
  if (p.CurrencyCode.empty()) p.CurrencyCode = "RUB";
  // A remainder of zero counts as not filled in. With a total of 1000 and 300 paid it becomes 700;
  // with 1000 paid it stays 0. If more was paid than the total, the condition fails and no
  // negative remainder arises.
  if (p.RemainingTotal == 0 && p.Total >= p.PaidTotal) p.RemainingTotal = p.Total - p.PaidTotal;
  // An empty snapshot is stored as an empty JSON object, but the caller's object keeps its empty
  // text, so a precheck read back can differ from the one passed in. The nineteen arguments follow
  // the column list by position.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO prechecks(id,order_id,status,version,supersedes_precheck_id,currency_code,subtotal,discount_total,"
      "surcharge_total,tax_total,total,paid_total,remaining_total,snapshot,created_at,issued_at,closed_at,"
      "cancelled_by_employee_id,cancellation_reason) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {p.ID, p.OrderID, p.Status, p.Version, p.SupersedesPrecheckID, p.CurrencyCode, p.Subtotal, p.DiscountTotal,
       p.SurchargeTotal, p.TaxTotal, p.Total, p.PaidTotal, p.RemainingTotal,
       p.Snapshot.Text.empty() ? std::string("{}") : p.Snapshot.Text, repository::DBTime(p.CreatedAt),
       repository::DBTime(p.IssuedAt), sqlite::DBTimePtr(p.ClosedAt), p.CancelledByEmployeeID,
       p.CancellationReason});
}

// Spreads one pricing result over five tables, each row carrying the precheck id. The first failed
// insert ends the method and the rows before it are not removed here, so the caller's transaction
// has to make the whole breakdown succeed or fail as one. The figures are stored as calculated and
// nothing is added up again.
Status Repository::CreatePrecheckBreakdown(const Context& ctx, std::string_view precheck_id,
                                           const pricing::CalculationResult& result) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  for (const pricing::LineBreakdown& l : result.Lines) {
    NORVA_TRY_VOID(sqlite::Exec(
        runner, ctx,
        "INSERT INTO precheck_lines(precheck_id,order_line_id,menu_item_id,catalog_item_id,name,quantity,"
        "unit_price_minor,subtotal_minor,discount_total_minor,surcharge_total_minor,taxable_base_minor,"
        "tax_total_minor,tax_added_minor,total_minor,currency_code,tax_profile_id) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {precheck_id, l.OrderLineID, l.MenuItemID, l.CatalogItemID, l.Name, l.Quantity, l.UnitPriceMinor,
         l.SubtotalMinor, l.DiscountTotalMinor, l.SurchargeTotalMinor, l.TaxableBaseMinor, l.TaxTotalMinor,
         l.TaxAddedMinor, l.TotalMinor, l.CurrencyCode, l.TaxProfileID}));
    // Modifiers carry the order line id as well as the precheck id, which ties them to the line
    // inserted just before.
    for (const pricing::LineModifierInput& m : l.Modifiers) {
      NORVA_TRY_VOID(sqlite::Exec(
          runner, ctx,
          "INSERT INTO precheck_line_modifiers(precheck_id,order_line_id,modifier_group_id,modifier_option_id,name,"
          "quantity,unit_price_minor,total_minor) VALUES (?,?,?,?,?,?,?,?)",
          {precheck_id, l.OrderLineID, m.ModifierGroupID, m.ModifierOptionID, m.Name, m.Quantity, m.UnitPriceMinor,
           m.TotalMinor}));
    }
  }
  // The application index is stored because the order of discounts would otherwise be lost: table
  // rows have no order of their own. The scope and the order line id record what the discount
  // applied to.
  for (const pricing::DiscountBreakdown& d : result.Discounts) {
    NORVA_TRY_VOID(sqlite::Exec(
        runner, ctx,
        "INSERT INTO precheck_discounts(precheck_id,discount_id,pricing_policy_id,scope,application_index,"
        "order_line_id,amount_kind,amount_minor,reason) VALUES (?,?,?,?,?,?,?,?,?)",
        {precheck_id, d.DiscountID, d.PricingPolicyID, d.Scope, d.ApplicationIndex, d.OrderLineID, d.AmountKind,
         d.AmountMinor, d.Reason}));
  }
  // Surcharge rows have no order line id, so they belong to the precheck as a whole. They keep
  // their application index for the same reason as discounts.
  for (const pricing::SurchargeBreakdown& s : result.Surcharges) {
    NORVA_TRY_VOID(sqlite::Exec(
        runner, ctx,
        "INSERT INTO precheck_surcharges(precheck_id,surcharge_id,pricing_policy_id,kind,application_index,"
        "amount_kind,amount_minor,reason) VALUES (?,?,?,?,?,?,?,?)",
        {precheck_id, s.SurchargeID, s.PricingPolicyID, s.Kind, s.ApplicationIndex, s.AmountKind, s.AmountMinor,
         s.Reason}));
  }
  // The rate is in basis points, hundredths of a percent, so 2000 means 20 percent. The compound
  // flag and the priority are kept with the base and the amount, so the row shows how the tax was
  // worked out.
  for (const pricing::TaxComponentBreakdown& t : result.Taxes) {
    NORVA_TRY_VOID(sqlite::Exec(
        runner, ctx,
        "INSERT INTO precheck_taxes(precheck_id,order_line_id,tax_profile_id,tax_rule_id,name,kind,mode,"
        "rate_basis_points,taxable_base_minor,tax_amount_minor,compound,priority) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
        {precheck_id, t.OrderLineID, t.TaxProfileID, t.TaxRuleID, t.Name, t.Kind, t.Mode, t.RateBasisPoints,
         t.TaxableBaseMinor, t.TaxAmountMinor, t.Compound, t.Priority}));
  }
  return Ok();
}

Result<Precheck> Repository::GetPrecheck(const Context& ctx, std::string_view precheck_id) {
  const sqldb::Args args{precheck_id};
  return sqlite::QueryOne<Precheck>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kPrecheckColumns, "FROM prechecks WHERE id = ?"), args,
      [](sqldb::Row& row, Precheck& p) { return repository::ScanPrecheckFields(row, p); });
}

// Active means the status is 'issued', so a precheck drops out of this read once
// UpdatePrecheckLifecycle or UpdatePrecheckPayment gives it another status. The query has no
// ordering, so it relies on an order having at most one issued precheck.
Result<Precheck> Repository::GetActivePrecheckByOrder(const Context& ctx, std::string_view order_id) {
  const sqldb::Args args{order_id};
  return sqlite::QueryOne<Precheck>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kPrecheckColumns, "FROM prechecks WHERE order_id = ? AND status = 'issued'"),
      args, [](sqldb::Row& row, Precheck& p) { return repository::ScanPrecheckFields(row, p); });
}

// Returns prechecks of every status, oldest version first, with the creation time deciding between
// equal versions. norva_instant is not built into SQLite, so the connection must have it
// registered or the query fails.
Result<std::vector<Precheck>> Repository::ListPrechecksByOrder(const Context& ctx, std::string_view order_id) {
  return sqlite::QueryAll<Precheck>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kPrecheckColumns,
                         "FROM prechecks WHERE order_id = ? ORDER BY version, norva_instant(created_at)"),
      {order_id}, [](sqldb::Rows& rows, Precheck& p) { return repository::ScanPrecheckFields(rows, p); });
}

// Changes the status of a precheck that is still issued and has no payment. Both conditions sit in
// the UPDATE itself, so no other write can slip in between checking and changing. A precheck with
// 300 already paid matches no row and is left as it was.
Status Repository::UpdatePrecheckLifecycle(const Context& ctx, const Precheck& p) {
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(sqlite::StatementRunner(ctx, *db_), ctx,
                                "UPDATE prechecks SET status = ?, closed_at = ?, cancelled_by_employee_id = ?, "
                                "cancellation_reason = ? WHERE id = ? AND status = 'issued' AND paid_total = 0",
                                {p.Status, sqlite::DBTimePtr(p.ClosedAt), p.CancelledByEmployeeID,
                                 p.CancellationReason, p.ID}));
  // Zero rows can mean an unknown id, a precheck no longer issued or one with money paid on it.
  // All three give the same error, so a caller that must tell them apart has to read the precheck.
  if (changed == 0) return Fail(domainerror::kErrDomainInvariantViolation);
  return Ok();
}

// Stores the paid and remaining sums exactly as given and matches on the id alone, without the
// status and payment conditions of UpdatePrecheckLifecycle. The total is not touched, so the
// caller keeps the sums in step: 300 paid of 1000 must arrive as 300 and 700.
Status Repository::UpdatePrecheckPayment(const Context& ctx, const Precheck& p) {
  return sqlite::ExecChangingRow(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE prechecks SET status = ?, paid_total = ?, remaining_total = ?, closed_at = ? WHERE id = ?",
      {p.Status, p.PaidTotal, p.RemainingTotal, sqlite::DBTimePtr(p.ClosedAt), p.ID});
}

// ---------------------------------------------------------------------------------------------
// checks

Status Repository::CreateCheck(const Context& ctx, Check& c) {
  // As in CreatePrecheck, the defaults go into the caller's object, and a zero remainder is worked
  // out from the total and the paid sum.
  if (c.CurrencyCode.empty()) c.CurrencyCode = "RUB";
  if (c.RemainingTotal == 0 && c.Total >= c.PaidTotal) c.RemainingTotal = c.Total - c.PaidTotal;
  // The default scope has to be set before the comparison below, or a check with an empty scope
  // would be stored with external numbering.
  if (c.NumberingScope.empty()) c.NumberingScope = kNumberingRestaurant;
  const bool restaurant_scope = c.NumberingScope == kNumberingRestaurant;
  // A check keeps the numbers of one scope. In restaurant scope the cash session and shift
  // sequence are stored and the external sequence is NULL; otherwise it is the reverse, so a shift
  // sequence of 7 on an external check is dropped and reads back as 0. An empty restaurant id is
  // bound as NULL so that COALESCE takes the order's restaurant, which is why the order id is
  // bound twice. That restaurant is not copied into the caller's object.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO checks(id,order_id,status,currency_code,subtotal,discount_total,surcharge_total,tax_total,total,"
      "paid_total,remaining_total,business_date_local,closed_at,print_confirmed_at,cash_session_id,"
      "cash_shift_sequence,snapshot,created_at,updated_at,restaurant_id,numbering_scope,external_sequence) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
      "COALESCE(?,(SELECT o.restaurant_id FROM orders o WHERE o.id = ?)),?,?)",
      {c.ID, c.OrderID, c.Status, c.CurrencyCode, c.Subtotal, c.DiscountTotal, c.SurchargeTotal, c.TaxTotal, c.Total,
       c.PaidTotal, c.RemainingTotal, c.BusinessDateLocal, repository::DBTime(c.ClosedAt),
       sqlite::DBTimePtr(c.PrintConfirmedAt),
       restaurant_scope ? sqlite::NullIfEmpty(c.CashSessionID) : sqldb::Arg(),
       restaurant_scope ? sqldb::Arg(c.CashShiftSequence) : sqldb::Arg(),
       c.Snapshot.Text.empty() ? std::string("{}") : c.Snapshot.Text, repository::DBTime(c.CreatedAt),
       repository::DBTime(c.UpdatedAt), sqlite::NullIfEmpty(c.RestaurantID), c.OrderID, c.NumberingScope,
       restaurant_scope ? sqldb::Arg() : sqldb::Arg(c.ExternalSequence)});
}

Result<Check> Repository::GetCheck(const Context& ctx, std::string_view check_id) {
  const sqldb::Args args{check_id};
  return sqlite::QueryOne<Check>(sqlite::StatementRunner(ctx, *db_), ctx,
                                 repository::Select(repository::kCheckColumns, "FROM checks WHERE id = ?"), args,
                                 [](sqldb::Row& row, Check& c) { return repository::ScanCheck(row, c); });
}

// The query neither orders nor limits its rows, so it relies on an order having at most one check.
Result<Check> Repository::GetCheckByOrder(const Context& ctx, std::string_view order_id) {
  const sqldb::Args args{order_id};
  return sqlite::QueryOne<Check>(sqlite::StatementRunner(ctx, *db_), ctx,
                                 repository::Select(repository::kCheckColumns, "FROM checks WHERE order_id = ?"),
                                 args, [](sqldb::Row& row, Check& c) { return repository::ScanCheck(row, c); });
}

// Gives the highest sequence of the cash session plus one: 1 for a session without checks, 6 after
// 1, 2 and 5, so gaps are not filled. It only reads and reserves nothing. Two callers could get
// the same number unless the read and the following CreateCheck run in one write transaction.
Result<std::int64_t> Repository::NextCheckCashShiftSequence(const Context& ctx, std::string_view cash_session_id) {
  std::int64_t next = 0;
  const sqldb::Args args{cash_session_id};
  // An aggregate without GROUP BY returns one row even when nothing matches, so a new session
  // gives 1 and not a missing row.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx, "SELECT COALESCE(MAX(cash_shift_sequence),0)+1 FROM checks WHERE cash_session_id = ?",
                           args)
          .Scan(next)));
  return next;
}

// Counts external checks per restaurant and business date, so numbering starts again at 1 on each
// new date. As with the cash shift sequence, the number is not reserved until CreateCheck stores
// it.
Result<std::int64_t> Repository::NextCheckExternalSequence(const Context& ctx, std::string_view restaurant_id,
                                                           std::string_view business_date) {
  std::int64_t next = 0;
  const sqldb::Args args{restaurant_id, business_date};
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT COALESCE(MAX(external_sequence),0)+1 FROM checks WHERE restaurant_id = ? "
                           "AND business_date_local = ? AND numbering_scope = 'external'",
                           args)
          .Scan(next)));
  return next;
}

// Confirms a check once its own print job has succeeded and every active ticket of it has a
// succeeded ticket job. With two active tickets and one printed it returns false; once the second
// is printed, the next call returns true. A check without active tickets needs its own job alone.
// Testing and setting happen in one UPDATE, and the IS NULL condition keeps the first confirmation
// time on later calls.
Result<bool> Repository::MarkCheckPrintConfirmedIfReady(const Context& ctx, std::string_view check_id, Time now) {
  // One text is bound to both columns, so the confirmation and update times are identical.
  const std::string at = repository::DBTime(now);
  auto changed = sqlite::StatementRunner(ctx, *db_)
                     .ExecContext(ctx,
                                  "UPDATE checks SET print_confirmed_at = ?, updated_at = ? "
                                  "WHERE id = ? AND print_confirmed_at IS NULL "
                                  "AND EXISTS (SELECT 1 FROM print_jobs j WHERE j.document_type = 'check_nonfiscal' "
                                  "AND j.source_kind = 'check' AND j.source_id = checks.id AND j.status = 'succeeded') "
                                  "AND NOT EXISTS (SELECT 1 FROM ticket_units u WHERE u.check_id = checks.id "
                                  "AND u.status = 'active' AND NOT EXISTS (SELECT 1 FROM print_jobs t "
                                  "WHERE t.document_type = 'ticket' AND t.source_kind = 'ticket' "
                                  "AND t.source_id = u.id AND t.status = 'succeeded'))",
                                  {at, at, check_id});
  if (!changed) return Fail(sqlite::NormalizeErr(changed.error()));
  // False is an ordinary answer and not a failure: the check is unknown, already confirmed or
  // still waiting for a print.
  return changed->rows_affected > 0;
}

// ---------------------------------------------------------------------------------------------
// payment drafts

Result<OrderPaymentDraftState> Repository::GetOrderPaymentDraftState(const Context& ctx, std::string_view order_id) {
  OrderPaymentDraftState state;
  std::string drafts, created_at, updated_at;
  const sqldb::Args args{order_id};
  // All drafts of an order live in one JSON column, so they are scanned as text and decoded below.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT order_id,drafts_json,created_at,updated_at FROM order_payment_draft_states "
                           "WHERE order_id = ?",
                           args)
          .Scan(state.OrderID, drafts, created_at, updated_at)));
  NORVA_TRY(json::Json decoded, json::ParseWhole(drafts));
  // A stored JSON null is taken as no drafts and leaves the list empty. Any other value must
  // decode as a list of drafts, or the whole read fails.
  if (!decoded.is_null()) {
    NORVA_TRY(state.Drafts, json::DecodeValue<std::vector<OrderPaymentDraft>>(decoded));
  }
  state.CreatedAt = repository::ParseDBTime(created_at);
  state.UpdatedAt = repository::ParseDBTime(updated_at);
  return state;
}

// Keeps one row per order. A second write replaces the whole draft list and does not merge it, so
// two drafts followed by a write of one leave one. created_at is missing from the update part, so
// the row keeps its first creation time whatever the caller passes.
Status Repository::UpsertOrderPaymentDraftState(const Context& ctx, const OrderPaymentDraftState& state) {
  const std::string drafts = json::EncodeText(state.Drafts, false);
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO order_payment_draft_states(order_id,drafts_json,created_at,updated_at) "
                      "VALUES (?,?,?,?) ON CONFLICT(order_id) DO UPDATE SET drafts_json = excluded.drafts_json, "
                      "updated_at = excluded.updated_at",
                      {state.OrderID, drafts, repository::DBTime(state.CreatedAt), repository::DBTime(state.UpdatedAt)});
}

// Removes the row and not just its drafts, so the next upsert inserts afresh and takes a new
// creation time.
Status Repository::DeleteOrderPaymentDraftState(const Context& ctx, std::string_view order_id) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "DELETE FROM order_payment_draft_states WHERE order_id = ?", {order_id});
}

// ---------------------------------------------------------------------------------------------
// compensations

Status Repository::CreateCompensation(const Context& ctx, const Compensation& c) {
  // An empty check id or actor becomes NULL, so the row does not point at a record with an empty
  // id. The payments snapshot is stored as given, without the empty-object default that prechecks
  // and checks get, so the caller has to supply it.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO financial_compensations(id,restaurant_id,order_id,precheck_id,check_id,"
                      "operation_type,amount_minor,currency,payments_snapshot,reason,actor_employee_id,created_at) "
                      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                      {c.ID, c.RestaurantID, c.OrderID, c.PrecheckID, sqlite::NullIfEmpty(c.CheckID), c.Type, c.Amount,
                       c.Currency, c.PaymentsSnapshot.Text, c.Reason, sqlite::NullIfEmpty(c.ActorEmployeeID),
                       repository::DBTime(c.CreatedAt)});
}

Result<Compensation> Repository::GetCompensation(const Context& ctx, std::string_view compensation_id) {
  const sqldb::Args args{compensation_id};
  return sqlite::QueryOne<Compensation>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kCompensationColumns, "FROM financial_compensations WHERE id = ?"), args,
      [](sqldb::Row& row, Compensation& c) { return repository::ScanCompensation(row, c); });
}

// The query has no ordering, so it relies on an order having at most one compensation.
Result<Compensation> Repository::GetCompensationByOrder(const Context& ctx, std::string_view order_id) {
  const sqldb::Args args{order_id};
  return sqlite::QueryOne<Compensation>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kCompensationColumns, "FROM financial_compensations WHERE order_id = ?"), args,
      [](sqldb::Row& row, Compensation& c) { return repository::ScanCompensation(row, c); });
}

// Completion is a row of its own and the compensation row is not changed, so whether a
// compensation is finished shows in whether this row exists.
Status Repository::CreateCompensationCompletion(const Context& ctx, const CompensationCompletion& c) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO financial_compensation_completions(compensation_id,final_operation_id,"
                      "reopened_order_id,created_at) VALUES (?,?,?,?)",
                      {c.CompensationID, c.FinalOperationID, c.ReopenedOrderID, repository::DBTime(c.CreatedAt)});
}

Result<CompensationCompletion> Repository::GetCompensationCompletion(const Context& ctx,
                                                                     std::string_view compensation_id) {
  const sqldb::Args args{compensation_id};
  return sqlite::QueryOne<CompensationCompletion>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT compensation_id,final_operation_id,reopened_order_id,created_at "
      "FROM financial_compensation_completions WHERE compensation_id = ?",
      args, [](sqldb::Row& row, CompensationCompletion& c) -> Status {
        // The time arrives as text and is parsed once the scan has succeeded, as in the shared
        // scan functions.
        std::string created_at;
        NORVA_TRY_VOID(row.Scan(c.CompensationID, c.FinalOperationID, c.ReopenedOrderID, created_at));
        c.CreatedAt = repository::ParseDBTime(created_at);
        return Ok();
      });
}

// Ties a command id to its compensation and keeps the request type and hash, so a caller can tell
// a repeated request from a different one under the same id. It is a plain insert without a
// conflict clause, so it does not overwrite an earlier command.
Status Repository::CreateCompensationCommand(const Context& ctx, const CompensationCommand& c) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO financial_compensation_commands(command_id,compensation_id,restaurant_id,"
                      "actor_employee_id,request_type,request_hash,created_at) VALUES (?,?,?,?,?,?,?)",
                      {c.CommandID, c.CompensationID, c.RestaurantID, c.ActorEmployeeID, c.RequestType, c.RequestHash,
                       repository::DBTime(c.CreatedAt)});
}

// Looks up by command id alone. The restaurant, actor, request type and hash are returned but not
// checked, so comparing them with the current request is up to the caller.
Result<CompensationCommand> Repository::GetCompensationCommand(const Context& ctx, std::string_view command_id) {
  const sqldb::Args args{command_id};
  return sqlite::QueryOne<CompensationCommand>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT command_id,compensation_id,restaurant_id,actor_employee_id,request_type,request_hash,created_at "
      "FROM financial_compensation_commands WHERE command_id = ?",
      args, [](sqldb::Row& row, CompensationCommand& c) -> Status {
        std::string created_at;
        NORVA_TRY_VOID(row.Scan(c.CommandID, c.CompensationID, c.RestaurantID, c.ActorEmployeeID, c.RequestType,
                                c.RequestHash, created_at));
        c.CreatedAt = repository::ParseDBTime(created_at);
        return Ok();
      });
}

}  // namespace norva::checkout::store
