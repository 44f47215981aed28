/*
 * Stores payments, their attempts and a restaurant's published payment methods in SQLite. Reads
 * combine one column list per table with a condition and pass the row to the scan function whose
 * argument order mirrors that list. Writes turn certain empty strings into NULL, and the reads
 * turn them back. Statements run on the runner obtained for the call's context, and nothing here
 * begins or commits a transaction, so writes that belong together, such as a payment and its
 * attempt, need one held by the caller.
 */
#include "backend/payment/store/repository.h"

#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::payment::store {

namespace repository {

using sqlite::DBTime;
using sqlite::ParseDBTime;

// Device, cash session and shift are NULL for externally settled payments, while their fields are
// plain strings, hence the COALESCE. The provider columns and evidence_id are read into optionals
// and keep their NULL. The order must match ScanPayment.
constexpr std::string_view kPaymentColumns =
    "id,edge_payment_id,restaurant_id,COALESCE(device_id,''),COALESCE(cash_session_id,''),COALESCE(shift_id,''),"
    "precheck_id,method,amount,currency,status,business_date_local,provider_name,provider_transaction_id,"
    "provider_reference,fingerprint_hash,created_at,updated_at,COALESCE(settlement_scope,''),evidence_id";
// The order must match ScanMethod. synced_at is left nullable because the scan tells an absent
// time from a present one.
constexpr std::string_view kMethodColumns =
    "id,restaurant_id,code,name,kind,enabled,requires_provider,COALESCE(provider_id,''),COALESCE(accounting_tag,''),"
    "affects_cash_drawer,sort_order,cloud_version,synced_at,created_at,updated_at";

// The second part starts at FROM. Both parts become SQL text, so values belong in bound arguments
// and not in either string.
std::string Select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// Serves single rows and lists alike. PrintConfirmation has no column and stays unset on a payment
// read back. A NULL settlement scope arrives as an empty string, which readers take as
// "restaurant".
template <class Source>
Status ScanPayment(Source& source, Payment& p) {
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(p.ID, p.EdgePaymentID, p.RestaurantID, p.DeviceID, p.CashSessionID, p.ShiftID,
                             p.PrecheckID, p.Method, p.Amount, p.Currency, p.Status, p.BusinessDateLocal,
                             p.ProviderName, p.ProviderTransactionID, p.ProviderReference, p.FingerprintHash,
                             created_at, updated_at, p.SettlementScope, p.EvidenceID));
  p.CreatedAt = ParseDBTime(created_at);
  p.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

// SQLite has no boolean type, so the three flags are read as integers and any value but 0 counts
// as true.
template <class Source>
Status ScanMethod(Source& source, PaymentMethodRef& m) {
  std::int64_t enabled = 0, requires_provider = 0, affects_drawer = 0;
  std::optional<std::string> synced_at;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(m.ID, m.RestaurantID, m.Code, m.Name, m.Kind, enabled, requires_provider, m.ProviderID,
                             m.AccountingTag, affects_drawer, m.SortOrder, m.CloudVersion, synced_at, created_at,
                             updated_at));
  m.Enabled = enabled != 0;
  m.RequiresProvider = requires_provider != 0;
  m.AffectsCashDrawer = affects_drawer != 0;
  // A value made only of spaces becomes empty here, so it looks the same to callers as a provider
  // or tag that was never set.
  m.ProviderID = std::string(TrimSpace(m.ProviderID));
  m.AccountingTag = std::string(TrimSpace(m.AccountingTag));
  // ReplaceMasterPaymentMethods stores this text just as it receives it, so it may be blank as
  // well as NULL; both leave SyncedAt unset instead of reaching the parser.
  if (synced_at && !TrimSpace(*synced_at).empty()) m.SyncedAt = ParseDBTime(*synced_at);
  m.CreatedAt = ParseDBTime(created_at);
  m.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

}  // namespace repository

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// The payment is taken by reference because an empty scope is filled in on the caller's object
// too: after the call, p holds the same "restaurant" that was written to the row.
Status Repository::CreatePayment(const Context& ctx, Payment& p) {
  if (p.SettlementScope.empty()) p.SettlementScope = kScopeRestaurant;
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO payments(id,edge_payment_id,restaurant_id,device_id,cash_session_id,shift_id,precheck_id,method,"
      "amount,currency,status,business_date_local,provider_name,provider_transaction_id,provider_reference,"
      "fingerprint_hash,created_at,updated_at,settlement_scope,evidence_id) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {p.ID, p.EdgePaymentID, p.RestaurantID, sqlite::NullIfEmpty(p.DeviceID), sqlite::NullIfEmpty(p.CashSessionID),
       sqlite::NullIfEmpty(p.ShiftID), p.PrecheckID, p.Method, p.Amount, p.Currency, p.Status, p.BusinessDateLocal,
       p.ProviderName, p.ProviderTransactionID, p.ProviderReference, p.FingerprintHash,
       repository::DBTime(p.CreatedAt), repository::DBTime(p.UpdatedAt), p.SettlementScope, p.EvidenceID});
}

// An attempt for an externally settled payment has no cash session, so the empty id is stored as
// NULL. The attempt number is written as given, not counted here.
Status Repository::CreatePaymentAttempt(const Context& ctx, const PaymentAttempt& a) {
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO payment_attempts(id,payment_id,cash_session_id,attempt_no,method,amount,currency,"
                      "status,provider_name,provider_transaction_id,provider_reference,fingerprint_hash,attempted_at,"
                      "created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                      {a.ID, a.PaymentID, sqlite::NullIfEmpty(a.CashSessionID), a.AttemptNo, a.Method, a.Amount,
                       a.Currency, a.Status, a.ProviderName, a.ProviderTransactionID, a.ProviderReference,
                       a.FingerprintHash, repository::DBTime(a.AttemptedAt), repository::DBTime(a.CreatedAt)});
}

Result<Payment> Repository::GetPayment(const Context& ctx, std::string_view payment_id) {
  const sqldb::Args args{payment_id};
  return sqlite::QueryOne<Payment>(sqlite::StatementRunner(ctx, *db_), ctx,
                                   repository::Select(repository::kPaymentColumns, "FROM payments WHERE id = ?"),
                                   args, [](sqldb::Row& row, Payment& p) { return repository::ScanPayment(row, p); });
}

// Oldest first, with the id deciding between payments created at the same instant, so repeated
// reads give the same order.
Result<std::vector<Payment>> Repository::ListPaymentsByPrecheck(const Context& ctx, std::string_view precheck_id) {
  return sqlite::QueryAll<Payment>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kPaymentColumns,
                         "FROM payments WHERE precheck_id = ? ORDER BY norva_instant(created_at), id"),
      {precheck_id}, [](sqldb::Rows& rows, Payment& p) { return repository::ScanPayment(rows, p); });
}

// Searches only the stored methods and returns a disabled one, or one that needs a processor, like
// any other; the built-in codes and those two conditions are the service's concern.
Result<PaymentMethodRef> Repository::GetPaymentMethodByCode(const Context& ctx, std::string_view restaurant_id,
                                                            std::string_view code) {
  const sqldb::Args args{restaurant_id, code};
  return sqlite::QueryOne<PaymentMethodRef>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kMethodColumns, "FROM payment_methods WHERE restaurant_id = ? AND code = ?"),
      args, [](sqldb::Row& row, PaymentMethodRef& m) { return repository::ScanMethod(row, m); });
}

// Returns disabled methods too. Equal sort orders fall back to the code: (1, "b"), (0, "z"), (1,
// "a") are listed as "z", "a", "b".
Result<std::vector<PaymentMethodRef>> Repository::ListPaymentMethods(const Context& ctx,
                                                                     std::string_view restaurant_id) {
  return sqlite::QueryAll<PaymentMethodRef>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kMethodColumns,
                         "FROM payment_methods WHERE restaurant_id = ? ORDER BY sort_order, code"),
      {restaurant_id}, [](sqldb::Rows& rows, PaymentMethodRef& m) { return repository::ScanMethod(rows, m); });
}

// Makes the given list the restaurant's complete set: a stored method missing from it disappears,
// and an empty list leaves none. The delete has already run when an insert fails, so the caller's
// transaction is needed to bring the old set back.
Status Repository::ReplaceMasterPaymentMethods(const Context& ctx, std::string_view restaurant_id,
                                               const std::vector<PaymentMethodRef>& methods,
                                               std::string_view synced_at) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY_VOID(sqlite::Exec(runner, ctx, "DELETE FROM payment_methods WHERE restaurant_id = ?", {restaurant_id}));
  // Rows are written under the restaurant_id argument, not under m.RestaurantID, so they land in
  // the set just cleared. All of them share the one synced_at text.
  for (const PaymentMethodRef& m : methods) {
    NORVA_TRY_VOID(sqlite::Exec(
        runner, ctx,
        "INSERT INTO payment_methods(id,restaurant_id,code,name,kind,enabled,requires_provider,provider_id,"
        "accounting_tag,affects_cash_drawer,sort_order,cloud_version,synced_at,created_at,updated_at) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {m.ID, restaurant_id, m.Code, m.Name, m.Kind, m.Enabled, m.RequiresProvider, sqlite::NullIfEmpty(m.ProviderID),
         sqlite::NullIfEmpty(m.AccountingTag), m.AffectsCashDrawer, m.SortOrder, m.CloudVersion, synced_at,
         repository::DBTime(m.CreatedAt), repository::DBTime(m.UpdatedAt)}));
  }
  return Ok();
}

}  // namespace norva::payment::store
