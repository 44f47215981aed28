// Provider money: the operators' confirmations of provider facts, the confirmed provider commissions
// and the settlement report's three queries.

#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/checkout/store/repository.h"

namespace norva::checkout::store {

namespace provider_money {

// Stores and reads back operator confirmations and provider commissions, and computes the
// settlement report. Confirmations are looked up by command id, commissions by command id or by
// order id, and each record is returned with the request hash it was stored with. The report is
// read only: it combines sales taken from checks, settlements gathered from payments, financial
// operations and resolved evidence, and a count of open compensations. Sales and settlements come
// from different tables and are not reconciled with each other here.
constexpr std::string_view kConfirmationSelect =
    "SELECT command_id,restaurant_id,actor_employee_id,delivery_order_id,request_hash,evidence_id,reason,created_at "
    "FROM external_operator_confirmations WHERE command_id = ?";

// The text ends with a space because the two lookups append their WHERE clause directly to it. The
// column order is the one ScanCommission reads.
constexpr std::string_view kCommissionColumns =
    "SELECT id,command_id,restaurant_id,integration_id,delivery_order_id,order_id,request_hash,amount_minor,currency,"
    "provider_id,merchant_account_id,document_reference,confirmed_at,recorded_at,actor_employee_id,reason "
    "FROM provider_commission_confirmations ";

// Shared by both commission lookups, so a commission found by command and one found by order are
// filled identically. The two times are read as text first and converted once the row has been
// scanned.
Status ScanCommission(sqldb::Row& row, ProviderCommissionConfirmation& c) {
  std::string confirmed_at, recorded_at;
  NORVA_TRY_VOID(row.Scan(c.ID, c.CommandID, c.RestaurantID, c.IntegrationID, c.DeliveryOrderID, c.OrderID,
                          c.RequestHash, c.Amount, c.Currency, c.ProviderID, c.MerchantAccountID,
                          c.DocumentReference, confirmed_at, recorded_at, c.ActorEmployeeID, c.Reason));
  c.ConfirmedAt = sqlite::ParseDBTime(confirmed_at);
  c.RecordedAt = sqlite::ParseDBTime(recorded_at);
  // The source has no column: it is not written by the insert, and each commission read back gets
  // this constant, whatever the caller had set before storing it.
  c.Source = kCommissionSourceOperatorVerified;
  return Ok();
}

// Sales: the range's checks by currency, whatever their status.
constexpr std::string_view kSalesQuery =
    "SELECT currency_code, COUNT(*), COALESCE(SUM(total),0) FROM checks "
    "WHERE restaurant_id = ?1 AND business_date_local BETWEEN ?2 AND ?3 "
    "GROUP BY currency_code ORDER BY currency_code";

// Settlements: one money row per captured or refunded payment, per breakdown entry of a financial
// operation, and per evidence row covered by an "external_return_completed" resolution, each by its
// own business date; grouped by scope, method and currency.
constexpr std::string_view kSettlementsQuery =
    "SELECT scope, method, currency, SUM(captured), SUM(refunded), SUM(voided), SUM(captured - refunded - voided) "
    "FROM ("
    "SELECT p.settlement_scope AS scope, p.method AS method, p.currency AS currency, p.amount AS captured, "
    "CASE WHEN p.status = 'refunded' THEN p.amount ELSE 0 END AS refunded, 0 AS voided "
    "FROM payments p WHERE p.restaurant_id = ?1 AND p.business_date_local BETWEEN ?2 AND ?3 "
    "AND p.status IN ('captured','refunded') "
    "UNION ALL "
    "SELECT o.settlement_scope, json_extract(e.value,'$.method'), o.currency, 0, "
    "CASE WHEN o.operation_type = 'refund' THEN json_extract(e.value,'$.amount') ELSE 0 END, "
    "CASE WHEN o.operation_type = 'cancellation' THEN json_extract(e.value,'$.amount') ELSE 0 END "
    "FROM financial_operations o, "
    "json_each(CASE WHEN json_type(o.payment_breakdown) = 'array' THEN o.payment_breakdown ELSE '[]' END) e "
    "WHERE o.restaurant_id = ?1 AND o.business_date_local BETWEEN ?2 AND ?3 "
    "UNION ALL "
    "SELECT 'external', v.method_code, v.currency, "
    "CASE WHEN v.fact_type = 'payment' THEN v.amount_minor ELSE 0 END, "
    "CASE WHEN v.fact_type = 'refund' THEN v.amount_minor ELSE 0 END, "
    "CASE WHEN v.fact_type = 'void' THEN v.amount_minor ELSE 0 END "
    "FROM payment_evidence_resolutions r "
    "JOIN payment_evidence_resolution_entries n ON n.resolution_id = r.id "
    "JOIN payment_evidence v ON v.id = n.evidence_id "
    "WHERE r.restaurant_id = ?1 AND r.action = 'external_return_completed' AND v.restaurant_id = ?1 "
    "AND v.business_date_local BETWEEN ?2 AND ?3"
    ") GROUP BY scope, method, currency ORDER BY scope, method, currency";

// Compensations of the restaurant not yet completed, whatever their date.
constexpr std::string_view kPendingCompensationsQuery =
    "SELECT COUNT(*) FROM financial_compensations c WHERE c.restaurant_id = ? AND NOT EXISTS "
    "(SELECT 1 FROM financial_compensation_completions k WHERE k.compensation_id = c.id)";

}  // namespace provider_money

// Stores one confirmation under its command id, the key GetExternalConfirmation reads by. The
// values are bound exactly as passed, with no empty string turned into NULL, so the caller has to
// fill them in beforehand.
Status Repository::CreateExternalConfirmation(const Context& ctx, const ExternalConfirmation& c) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO external_operator_confirmations(command_id,restaurant_id,actor_employee_id,"
                      "delivery_order_id,request_hash,evidence_id,reason,created_at) VALUES (?,?,?,?,?,?,?,?)",
                      {c.CommandID, c.RestaurantID, c.ActorEmployeeID, c.DeliveryOrderID, c.RequestHash, c.EvidenceID,
                       c.Reason, sqlite::DBTime(c.CreatedAt)});
}

// Fetches the confirmation of a command together with its stored request hash and evidence id. The
// hash is only returned; comparing it with that of a new request is left to the caller.
Result<ExternalConfirmation> Repository::GetExternalConfirmation(const Context& ctx, std::string_view command_id) {
  const sqldb::Args args{command_id};
  return sqlite::QueryOne<ExternalConfirmation>(
      sqlite::StatementRunner(ctx, *db_), ctx, provider_money::kConfirmationSelect, args,
      [](sqldb::Row& row, ExternalConfirmation& c) -> Status {
        // The time is stored as text, so it goes through a local string and is converted after the
        // scan. The scan targets follow the column order of kConfirmationSelect.
        std::string created_at;
        NORVA_TRY_VOID(row.Scan(c.CommandID, c.RestaurantID, c.ActorEmployeeID, c.DeliveryOrderID, c.RequestHash,
                                c.EvidenceID, c.Reason, created_at));
        c.CreatedAt = sqlite::ParseDBTime(created_at);
        return Ok();
      });
}

// Stores a commission with two separate times: when it was confirmed and when it was recorded.
// Amount goes to amount_minor unchanged, so it must already be in minor units of the given
// currency; c.Source is not stored.
Status Repository::CreateProviderCommission(const Context& ctx, const ProviderCommissionConfirmation& c) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO provider_commission_confirmations(id,command_id,restaurant_id,integration_id,delivery_order_id,"
      "order_id,request_hash,amount_minor,currency,provider_id,merchant_account_id,document_reference,confirmed_at,"
      "recorded_at,actor_employee_id,reason) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {c.ID, c.CommandID, c.RestaurantID, c.IntegrationID, c.DeliveryOrderID, c.OrderID, c.RequestHash, c.Amount,
       c.Currency, c.ProviderID, c.MerchantAccountID, c.DocumentReference, sqlite::DBTime(c.ConfirmedAt),
       sqlite::DBTime(c.RecordedAt), c.ActorEmployeeID, c.Reason});
}

// Looks a commission up by the command that recorded it, using the same columns and scanner as the
// lookup by order.
Result<ProviderCommissionConfirmation> Repository::GetProviderCommissionByCommand(const Context& ctx,
                                                                                 std::string_view command_id) {
  const sqldb::Args args{command_id};
  return sqlite::QueryOne<ProviderCommissionConfirmation>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(provider_money::kCommissionColumns) + "WHERE command_id = ?", args, provider_money::ScanCommission);
}

// Looks a commission up by order_id, which is a separate column from delivery_order_id; passing a
// delivery order's id here would search the wrong column.
Result<ProviderCommissionConfirmation> Repository::GetProviderCommissionByOrder(const Context& ctx,
                                                                               std::string_view order_id) {
  const sqldb::Args args{order_id};
  return sqlite::QueryOne<ProviderCommissionConfirmation>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(provider_money::kCommissionColumns) + "WHERE order_id = ?", args, provider_money::ScanCommission);
}

// Builds the report from three reads and returns it only if all of them succeed, so a failure
// never yields a partly filled report. The date range applies to sales and settlements, but not to
// the pending compensations.
Result<SettlementReport> Repository::ReadSettlementReport(const Context& ctx, const SettlementReportQuery& query) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // The order matters: the queries refer to these values by number, ?1 for the restaurant, ?2 and
  // ?3 for the dates. Numbered placeholders let the settlements query use each value in all three
  // of its branches while it is bound once. BETWEEN includes both dates.
  const sqldb::Args range{query.RestaurantID, query.BusinessDateFrom, query.BusinessDateTo};
  SettlementReport report;
  // One row per currency, since amounts in different currencies cannot be added. A range without
  // checks gives an empty list, not a row of zeros.
  NORVA_TRY(report.Sales, sqlite::QueryAll<SalesTotal>(runner, ctx, provider_money::kSalesQuery, range,
                                                       [](sqldb::Rows& rows, SalesTotal& s) {
                                                         return rows.Scan(s.Currency, s.CheckCount, s.GrossMinor);
                                                       }));
  // A captured card payment of 1000 and a refund operation with a card breakdown entry of 300 in
  // the same scope and currency give captured 1000, refunded 300 and net 700. A cancellation entry
  // would count as voided instead. A payment whose own status is refunded adds its amount to both
  // captured and refunded, so it nets to 0. Operations whose breakdown is not a JSON array add no
  // rows.
  NORVA_TRY(report.Settlements,
            sqlite::QueryAll<SettlementTotal>(runner, ctx, provider_money::kSettlementsQuery, range,
                                              [](sqldb::Rows& rows, SettlementTotal& t) {
                                                // The net is computed by the query as captured minus
                                                // refunded minus voided. It can be negative, for
                                                // example when a refund falls in the range but the
                                                // payment it returns was captured on an earlier
                                                // business date.
                                                return rows.Scan(t.SettlementScope, t.Method, t.Currency,
                                                                 t.CapturedMinor, t.RefundedMinor, t.VoidedMinor,
                                                                 t.NetMinor);
                                              }));
  // This query has a single placeholder, so it gets its own argument list instead of the range. A
  // compensation created before the range still counts as long as no completion row exists for it.
  const sqldb::Args restaurant{query.RestaurantID};
  // COUNT without grouping returns exactly one row, so a restaurant with nothing pending reads as
  // 0 and needs no handling of an empty result.
  NORVA_TRY_VOID(sqlite::NormalizeErr(runner.QueryRowContext(ctx, provider_money::kPendingCompensationsQuery, restaurant)
                                          .Scan(report.PendingCompensationsCount)));
  return report;
}

}  // namespace norva::checkout::store
