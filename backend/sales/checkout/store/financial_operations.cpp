// The financial operations and their items: inserts, the per-check sum and the filtered list.

#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/checkout/store/repository.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::checkout::store {

namespace financial_operations {

// Writes financial operations and their items to SQLite and reads them back, whole or as sums. The
// reads that return operations share this select list and one scanner, so a header looks the same
// whichever lookup found it, and the discount, surcharge and tax totals are taken from the stored
// snapshot instead of columns of their own. Headers and items are separate inserts tied by the
// operation id, and only the filtered list loads the items again. Column order here, in the
// scanner and in the inserts is positional, so a new column has to be added at the same place in
// each.
constexpr std::string_view kOperationColumns =
    "SELECT id,edge_operation_id,restaurant_id,COALESCE(device_id,''),COALESCE(cash_session_id,''),"
    "COALESCE(shift_id,''),COALESCE(original_shift_id,''),COALESCE(check_id,''),precheck_id,operation_type,"
    "operation_kind,status,amount,currency,business_date_local,inventory_disposition,reason,"
    "COALESCE(created_by_employee_id,''),approved_by_employee_id,reopened_order_id,payment_breakdown,snapshot,"
    "created_at,settlement_scope,COALESCE(compensation_id,''),COALESCE(origin_payment_id,''),"
    "COALESCE(evidence_id,'') FROM financial_operations";

// A snapshot total: a missing key reads as 0, a value that is not an integer fails the read.
Status SnapshotTotal(const json::Json& snapshot, const char* key, std::int64_t* out) {
  // A missing key returns without touching the output, so the field keeps the value it had before
  // the call. A key that is present must hold an integer: 150 is accepted, while null, "150" and
  // 150.5 fail the read of the row.
  auto it = snapshot.find(key);
  if (it == snapshot.end()) return Ok();
  if (!it->is_number_integer()) return Fail(Errorf("financial operation snapshot {} is not a number", key));
  *out = it->get<std::int64_t>();
  return Ok();
}

// Turns one row of kOperationColumns into an operation. The two JSON columns are read into local
// strings first, because they need parsing after the plain columns are in place. Items are not
// filled here.
Status ScanOperation(sqldb::Rows& rows, Operation& op) {
  std::string breakdown, snapshot, created_at;
  // The targets follow the select list one by one. Columns wrapped in COALESCE arrive as an empty
  // string when NULL; approved_by_employee_id is selected bare, so a NULL approver stays distinct
  // from an empty one.
  NORVA_TRY_VOID(rows.Scan(op.ID, op.EdgeOperationID, op.RestaurantID, op.DeviceID, op.CashSessionID, op.ShiftID,
                           op.OriginalShiftID, op.CheckID, op.PrecheckID, op.Type, op.Kind, op.Status, op.Amount,
                           op.Currency, op.BusinessDateLocal, op.InventoryDisposition, op.Reason,
                           op.CreatedByEmployeeID, op.ApprovedByEmployeeID, op.ReopenedOrderID, breakdown, snapshot,
                           created_at, op.SettlementScope, op.CompensationID, op.OriginPaymentID, op.EvidenceID));
  op.Snapshot.Text = std::move(snapshot);
  // The stored text is kept unchanged in the operation and parsed only to derive the totals.
  // Parsing reads op.Snapshot.Text because the local string has just been moved from.
  NORVA_TRY(json::Json doc, json::ParseWhole(op.Snapshot.Text));
  if (!doc.is_object()) return Fail(Error::New("financial operation snapshot is not an object"));
  // For a snapshot of {"discount_total":150,"tax_total":80} the discount becomes 150, the tax 80,
  // and the surcharge is left as it was.
  NORVA_TRY_VOID(SnapshotTotal(doc, "discount_total", &op.DiscountTotal));
  NORVA_TRY_VOID(SnapshotTotal(doc, "surcharge_total", &op.SurchargeTotal));
  NORVA_TRY_VOID(SnapshotTotal(doc, "tax_total", &op.TaxTotal));
  NORVA_TRY(json::Json entries, json::ParseWhole(breakdown));
  // JSON null is what the insert stores for an operation without a breakdown, so the field stays
  // unset in that case. A stored [] is decoded and gives a breakdown that is present but empty.
  if (!entries.is_null()) {
    NORVA_TRY(op.PaymentBreakdown, json::DecodeValue<std::vector<PaymentBreakdownEntry>>(entries));
  }
  op.CreatedAt = sqlite::ParseDBTime(created_at);
  return Ok();
}

// Reads one item row in the order of the items query. Unlike the operation's snapshot, the item's
// text is taken over without being parsed, so malformed JSON in it does not fail the read here.
Status ScanItem(sqldb::Rows& rows, OperationItem& item) {
  std::string snapshot, created_at;
  NORVA_TRY_VOID(rows.Scan(item.ID, item.OperationID, item.Scope, item.OrderLineID, item.PaymentID, item.Quantity,
                           item.Amount, item.Currency, item.TaxAmount, snapshot, created_at));
  item.Snapshot.Text = std::move(snapshot);
  item.CreatedAt = sqlite::ParseDBTime(created_at);
  return Ok();
}

}  // namespace financial_operations

Status Repository::CreateFinancialOperation(const Context& ctx, const Operation& op) {
  // An absent breakdown is stored as the JSON text null, not as SQL NULL, so that ScanOperation
  // can parse the column in every row written here and recognise the absence.
  const std::string breakdown =
      op.PaymentBreakdown ? json::EncodeText(*op.PaymentBreakdown, false) : std::string("null");
  // Inserts the header only; the entries of op.Items need their own CreateFinancialOperationItem
  // calls. Empty optional ids become NULL, which the COALESCE calls of the select list turn back
  // into empty strings. An empty snapshot becomes {} because ScanOperation rejects anything but an
  // object, and an empty settlement scope falls back to kSettlementRestaurant.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO financial_operations(id,edge_operation_id,restaurant_id,device_id,cash_session_id,shift_id,"
      "original_shift_id,check_id,precheck_id,operation_type,operation_kind,status,amount,currency,"
      "business_date_local,inventory_disposition,reason,created_by_employee_id,approved_by_employee_id,"
      "reopened_order_id,payment_breakdown,snapshot,created_at,settlement_scope,compensation_id,origin_payment_id,"
      "evidence_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {op.ID, op.EdgeOperationID, op.RestaurantID, sqlite::NullIfEmpty(op.DeviceID),
       sqlite::NullIfEmpty(op.CashSessionID), sqlite::NullIfEmpty(op.ShiftID), sqlite::NullIfEmpty(op.OriginalShiftID),
       sqlite::NullIfEmpty(op.CheckID), op.PrecheckID, op.Type, op.Kind, op.Status, op.Amount, op.Currency,
       op.BusinessDateLocal, op.InventoryDisposition, op.Reason, sqlite::NullIfEmpty(op.CreatedByEmployeeID),
       op.ApprovedByEmployeeID ? sqldb::Arg(*op.ApprovedByEmployeeID) : sqldb::Arg(), op.ReopenedOrderID, breakdown,
       op.Snapshot.Text.empty() ? std::string("{}") : op.Snapshot.Text, sqlite::DBTime(op.CreatedAt),
       op.SettlementScope.empty() ? std::string(kSettlementRestaurant) : op.SettlementScope,
       sqlite::NullIfEmpty(op.CompensationID), sqlite::NullIfEmpty(op.OriginPaymentID),
       sqlite::NullIfEmpty(op.EvidenceID)});
}

Status Repository::CreateFinancialOperationItem(const Context& ctx, const OperationItem& item) {
  // The order line, payment and quantity are bound as NULL when unset, so an item without a
  // quantity is not confused with a quantity of 0. OperationID is the link by which
  // ListFinancialOperations finds the row again.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO financial_operation_items(id,operation_id,scope,order_line_id,payment_id,quantity,amount,currency,"
      "tax_amount,snapshot,created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      {item.ID, item.OperationID, item.Scope, item.OrderLineID ? sqldb::Arg(*item.OrderLineID) : sqldb::Arg(),
       item.PaymentID ? sqldb::Arg(*item.PaymentID) : sqldb::Arg(),
       item.Quantity ? sqldb::Arg(*item.Quantity) : sqldb::Arg(), item.Amount, item.Currency, item.TaxAmount,
       item.Snapshot.Text.empty() ? std::string("{}") : item.Snapshot.Text, sqlite::DBTime(item.CreatedAt)});
}

Result<std::vector<Operation>> Repository::ListFinancialOperations(const Context& ctx, const OperationListQuery& q) {
  // The condition is made of fixed fragments, one per filter that is given; every value is bound.
  std::string sql(financial_operations::kOperationColumns);
  // The condition that is true for every row lets each filter append " AND ..." without checking
  // whether it is the first.
  sql += " WHERE 1 = 1";
  sqldb::Args args;
  // A blank value adds neither text nor argument. Otherwise the fragment and its value are
  // appended together, which keeps the placeholders and the arguments in step; a fragment must
  // therefore hold exactly one placeholder.
  auto filter = [&](std::string_view fragment, std::string_view value, bool trim = true) {
    const std::string_view bound = trim ? TrimSpace(value) : value;
    if (TrimSpace(value).empty()) return;
    sql += " AND ";
    sql += fragment;
    args.emplace_back(std::string(bound));
  };
  filter("restaurant_id = ?", q.RestaurantID);
  filter("check_id = ?", q.CheckID);
  // Both date bounds are inclusive, so equal from and to values select a single business day, and
  // either bound may be given alone.
  filter("business_date_local >= ?", q.BusinessDateFrom);
  filter("business_date_local <= ?", q.BusinessDateTo);
  // The type is tested and bound as given, without trimming, so a value made only of spaces still
  // adds the condition, unlike the filters above.
  if (!q.OperationType.empty()) {
    sql += " AND operation_type = ?";
    args.emplace_back(q.OperationType);
  }
  filter("shift_id = ?", q.ShiftID);
  filter("original_shift_id = ?", q.OriginalShiftID);
  // Newest first. The id breaks ties between operations of the same instant, so the order is fully
  // determined and pages cut by offset do not depend on how SQLite happens to return equal rows.
  sql += " ORDER BY norva_instant(created_at) DESC, id DESC LIMIT ? OFFSET ?";
  // A limit outside 1 to 200 is replaced by 50 and not clamped to the nearest bound: 200 stays
  // 200, while 0 and 201 both give 50. These two arguments must come after those of the filters,
  // as their placeholders end the statement.
  args.emplace_back(static_cast<std::int64_t>(q.Limit >= 1 && q.Limit <= 200 ? q.Limit : 50));
  args.emplace_back(static_cast<std::int64_t>(q.Offset < 0 ? 0 : q.Offset));
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY(std::vector<Operation> ops,
            sqlite::QueryAll<Operation>(runner, ctx, sql, args, [](sqldb::Rows& rows, Operation& op) {
              return financial_operations::ScanOperation(rows, op);
            }));
  // One further query per operation, so a page of 50 runs 51 statements. Items come oldest first,
  // the reverse of the operations, and a failure on one operation fails the whole list.
  for (Operation& op : ops) {
    NORVA_TRY(op.Items, sqlite::QueryAll<OperationItem>(
                            runner, ctx,
                            "SELECT id,operation_id,scope,order_line_id,payment_id,quantity,amount,currency,tax_amount,"
                            "snapshot,created_at FROM financial_operation_items WHERE operation_id = ? "
                            "ORDER BY norva_instant(created_at), id",
                            {op.ID}, [](sqldb::Rows& rows, OperationItem& item) {
                              return financial_operations::ScanItem(rows, item);
                            }));
  }
  return ops;
}

// Adds up the amounts of one operation type on a check, whatever the status of the operations. SUM
// over no rows is NULL in SQL, so COALESCE makes a check without such operations read as 0;
// amounts of 500 and 300 give 800.
Result<std::int64_t> Repository::SumFinancialOperationAmountByCheck(const Context& ctx, std::string_view check_id,
                                                                     std::string_view operation_type) {
  std::int64_t sum = 0;
  const sqldb::Args args{check_id, operation_type};
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT COALESCE(SUM(amount),0) FROM financial_operations WHERE check_id = ? "
                           "AND operation_type = ?",
                           args)
          .Scan(sum)));
  return sum;
}

// Returns the operations of one compensation oldest first, the opposite direction to
// ListFinancialOperations. The items are not loaded, so a caller must not take an empty Items for
// an operation without items.
Result<std::vector<Operation>> Repository::ListCompensationOperations(const Context& ctx,
                                                                     std::string_view compensation_id) {
  return sqlite::QueryAll<Operation>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(financial_operations::kOperationColumns) +
          " WHERE compensation_id = ? ORDER BY norva_instant(created_at), id",
      {compensation_id}, [](sqldb::Rows& rows, Operation& op) { return financial_operations::ScanOperation(rows, op); });
}

// The same read keyed by the evidence id, again oldest first and without items.
Result<std::vector<Operation>> Repository::ListCompensationOperationsByEvidence(const Context& ctx,
                                                                               std::string_view evidence_id) {
  return sqlite::QueryAll<Operation>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(financial_operations::kOperationColumns) +
          " WHERE evidence_id = ? ORDER BY norva_instant(created_at), id",
      {evidence_id}, [](sqldb::Rows& rows, Operation& op) { return financial_operations::ScanOperation(rows, op); });
}

// Matches the origin payment on the operation itself, not the payment ids of its items. An
// operation stored without an origin payment has NULL there and is never counted, even if one of
// its items names the payment. No match gives 0.
Result<std::int64_t> Repository::SumFinancialOperationAmountByPayment(const Context& ctx,
                                                                       std::string_view payment_id,
                                                                       std::string_view operation_type) {
  std::int64_t sum = 0;
  const sqldb::Args args{payment_id, operation_type};
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT COALESCE(SUM(amount),0) FROM financial_operations WHERE origin_payment_id = ? "
                           "AND operation_type = ?",
                           args)
          .Scan(sum)));
  return sum;
}

}  // namespace norva::checkout::store
