// Payment evidence and evidence resolutions: the provider facts as they were reported, their
// application state, and the operator decisions stored beside them.

#include "backend/payment/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"

namespace norva::payment::store {

namespace evidence {

using sqlite::DBTime;
using sqlite::ParseDBTime;

// The column order is a contract with ScanEvidence, which reads by position: delivery_order_id
// comes last here although the struct holds it near the top. A new column has to be added at the
// same place in both. The text ends in a space, so a caller can append its WHERE directly.
constexpr std::string_view kEvidenceSelect =
    "SELECT id,restaurant_id,integration_id,provider_id,merchant_account_id,external_transaction_id,fact_type,"
    "original_transaction_id,amount_minor,currency,method_code,occurred_at,received_at,business_date_local,order_id,"
    "payload_hash,source_kind,actor_employee_id,operator_reason,application_state,reconciliation_code,"
    "applied_payment_id,applied_at,created_at,updated_at,delivery_order_id FROM payment_evidence ";

// CreateEvidenceResolution stores an empty order, payment or check id as NULL, and the COALESCE
// calls turn that NULL back into the empty string that the plain string fields hold. The alias r
// is part of the contract too, because the conditions appended by the callers of ReadResolution
// refer to it.
constexpr std::string_view kResolutionSelect =
    "SELECT r.id,r.command_id,r.restaurant_id,r.integration_id,r.delivery_order_id,COALESCE(r.order_id,''),r.action,"
    "COALESCE(r.payment_id,''),COALESCE(r.check_id,''),r.request_hash,r.document_reference,r.reason,"
    "r.actor_employee_id,r.created_at FROM payment_evidence_resolutions r ";

// A template so that one mapping serves both a single sqldb::Row and the sqldb::Rows of a list;
// the two only need a Scan that takes these arguments.
template <class Source>
Status ScanEvidence(Source& source, PaymentEvidence& e) {
  std::string occurred_at, received_at, created_at, updated_at;
  std::optional<std::string> applied_at;
  // Most targets are strings, so two swapped arguments would still compile and put values into the
  // wrong fields. Times arrive as text and are parsed only after the whole scan has succeeded.
  NORVA_TRY_VOID(source.Scan(e.ID, e.RestaurantID, e.IntegrationID, e.ProviderID, e.MerchantAccountID,
                             e.ExternalTransactionID, e.FactType, e.OriginalTransactionID, e.Amount, e.Currency,
                             e.MethodCode, occurred_at, received_at, e.BusinessDateLocal, e.OrderID, e.PayloadHash,
                             e.SourceKind, e.ActorEmployeeID, e.OperatorReason, e.State, e.ReconciliationCode,
                             e.AppliedPaymentID, applied_at, created_at, updated_at, e.DeliveryOrderID));
  e.OccurredAt = ParseDBTime(occurred_at);
  e.ReceivedAt = ParseDBTime(received_at);
  e.CreatedAt = ParseDBTime(created_at);
  e.UpdatedAt = ParseDBTime(updated_at);
  // The column is NULL until the evidence is applied, so an absent text stays an absent time and
  // is not handed to the parser.
  e.AppliedAt = applied_at ? std::optional<Time>(ParseDBTime(*applied_at)) : std::nullopt;
  return Ok();
}

// Fills the columns of the resolution row only. EvidenceIDs lives in a second table and is left
// untouched here; ReadResolution adds it.
template <class Source>
Status ScanResolution(Source& source, EvidenceResolution& r) {
  std::string created_at;
  NORVA_TRY_VOID(source.Scan(r.ID, r.CommandID, r.RestaurantID, r.IntegrationID, r.DeliveryOrderID, r.OrderID,
                             r.Action, r.PaymentID, r.CheckID, r.RequestHash, r.DocumentReference, r.Reason,
                             r.ActorEmployeeID, created_at));
  r.CreatedAt = ParseDBTime(created_at);
  return Ok();
}

// The resolution row of the query, with its evidence ids in ascending order.
Result<EvidenceResolution> ReadResolution(sqldb::Runner& runner, const Context& ctx, std::string_view where,
                                          std::string_view key) {
  // The condition becomes part of the SQL text, so it has to be fixed text with exactly one
  // placeholder; the caller's value travels only through this bound argument.
  const sqldb::Args args{key};
  NORVA_TRY(EvidenceResolution r,
            sqlite::QueryOne<EvidenceResolution>(runner, ctx, std::string(kResolutionSelect) + std::string(where), args,
                                                 [](sqldb::Row& row, EvidenceResolution& out) {
                                                   return ScanResolution(row, out);
                                                 }));
  // The second query needs the id found by the first, and when the first fails NORVA_TRY has
  // already returned its error. The ascending order gives the same list however the entries were
  // inserted: ids stored as "b", "a" come back as "a", "b".
  NORVA_TRY(r.EvidenceIDs,
            sqlite::QueryAll<std::string>(
                runner, ctx,
                "SELECT evidence_id FROM payment_evidence_resolution_entries WHERE resolution_id = ? ORDER BY evidence_id",
                {r.ID}, [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); }));
  return r;
}

}  // namespace evidence

// Stores the row as given, including its first application state; nothing is defaulted or checked
// here. This is the only statement in the file that writes the fact columns, since the later
// update touches just the application columns. Absent optionals are bound as they are, without the
// NullIfEmpty step that resolutions use.
Status Repository::CreatePaymentEvidence(const Context& ctx, const PaymentEvidence& e) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO payment_evidence(id,restaurant_id,integration_id,provider_id,merchant_account_id,"
      "external_transaction_id,fact_type,original_transaction_id,amount_minor,currency,method_code,occurred_at,"
      "received_at,business_date_local,order_id,payload_hash,source_kind,actor_employee_id,operator_reason,"
      "application_state,reconciliation_code,applied_payment_id,applied_at,created_at,updated_at,delivery_order_id) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {e.ID, e.RestaurantID, e.IntegrationID, e.ProviderID, e.MerchantAccountID, e.ExternalTransactionID, e.FactType,
       e.OriginalTransactionID, e.Amount, e.Currency, e.MethodCode, evidence::DBTime(e.OccurredAt),
       evidence::DBTime(e.ReceivedAt), e.BusinessDateLocal, e.OrderID, e.PayloadHash, e.SourceKind, e.ActorEmployeeID,
       e.OperatorReason, e.State, e.ReconciliationCode, e.AppliedPaymentID, sqlite::DBTimePtr(e.AppliedAt),
       evidence::DBTime(e.CreatedAt), evidence::DBTime(e.UpdatedAt), e.DeliveryOrderID});
}

Result<PaymentEvidence> Repository::GetPaymentEvidence(const Context& ctx, std::string_view id) {
  const sqldb::Args args{id};
  return sqlite::QueryOne<PaymentEvidence>(
      sqlite::StatementRunner(ctx, *db_), ctx, std::string(evidence::kEvidenceSelect) + "WHERE id = ?", args,
      [](sqldb::Row& row, PaymentEvidence& e) { return evidence::ScanEvidence(row, e); });
}

// The fact type belongs to the key, so a payment and a refund that a provider reports under the
// same transaction id "T1" are two identities and are found separately.
Result<PaymentEvidence> Repository::GetPaymentEvidenceByIdentity(const Context& ctx, const EvidenceIdentity& id) {
  const sqldb::Args args{id.RestaurantID, id.ProviderID, id.MerchantAccountID, id.ExternalTransactionID, id.FactType};
  return sqlite::QueryOne<PaymentEvidence>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(evidence::kEvidenceSelect) +
          "WHERE restaurant_id = ? AND provider_id = ? AND merchant_account_id = ? AND external_transaction_id = ? "
          "AND fact_type = ?",
      args, [](sqldb::Row& row, PaymentEvidence& e) { return evidence::ScanEvidence(row, e); });
}

// Moves waiting evidence to the state held in e. The old state is tested inside the UPDATE itself,
// so of two callers that both read the row as "received" and try to apply it, the second changes
// no row and gets the invariant error. All six columns are overwritten: a caller passes the
// complete row it read, because an OrderID left unset would clear the stored one.
Status Repository::UpdatePaymentEvidenceState(const Context& ctx, const PaymentEvidence& e) {
  Result<std::int64_t> changed = sqlite::ExecChanged(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE payment_evidence SET application_state = ?, reconciliation_code = ?, order_id = ?, "
      "applied_payment_id = ?, applied_at = ?, updated_at = ? "
      "WHERE id = ? AND application_state IN ('received', 'pending_order')",
      {e.State, e.ReconciliationCode, e.OrderID, e.AppliedPaymentID, sqlite::DBTimePtr(e.AppliedAt),
       evidence::DBTime(e.UpdatedAt), e.ID});
  // A failed statement has no count, so its error must be returned before the count is read. A
  // count of zero also covers an id that does not exist, which therefore gets the same error as a
  // row already applied or parked.
  if (!changed) return Fail(changed.error());
  // Only a row still waiting can move: an applied or parked one stays as it is.
  if (*changed == 0) return Fail(domainerror::kErrDomainInvariantViolation, "payment evidence is not awaiting application");
  return Ok();
}

// The delivery order id is bound twice: once to test whether it is empty, which switches the
// filter off, and once to compare. With "D1", only rows of that order match, and evidence without
// a delivery order is left out. The id breaks ties between equal creation instants; without it,
// such rows could change places between two pages and be shown twice or missed.
Result<std::vector<PaymentEvidence>> Repository::ListPaymentEvidence(const Context& ctx,
                                                                     std::string_view restaurant_id,
                                                                     std::string_view delivery_order_id,
                                                                     std::int64_t limit, std::int64_t offset) {
  return sqlite::QueryAll<PaymentEvidence>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(evidence::kEvidenceSelect) +
          "WHERE restaurant_id = ? AND (? = '' OR delivery_order_id = ?) "
          "ORDER BY norva_instant(created_at) DESC, id DESC LIMIT ? OFFSET ?",
      {restaurant_id, delivery_order_id, delivery_order_id, limit, offset},
      [](sqldb::Rows& rows, PaymentEvidence& e) { return evidence::ScanEvidence(rows, e); });
}

// The identity passed in is that of the payment: its transaction id is compared with
// original_transaction_id, and its FactType is not used. Any state but "applied" counts, so a
// refund parked as "reconciliation_required" answers true just as one still "received" does.
Result<bool> Repository::HasUnappliedCompensationEvidence(const Context& ctx, const EvidenceIdentity& id) {
  // EXISTS yields one row holding 0 or 1 even when nothing matches, so the absence of compensation
  // is a plain false and not a not-found error.
  std::int64_t found = 0;
  const sqldb::Args args{id.RestaurantID, id.ProviderID, id.MerchantAccountID, id.ExternalTransactionID};
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT EXISTS (SELECT 1 FROM payment_evidence WHERE restaurant_id = ? AND provider_id = ? "
                           "AND merchant_account_id = ? AND original_transaction_id = ? "
                           "AND fact_type IN ('refund', 'void') AND application_state <> 'applied')",
                           args)
          .Scan(found)));
  return found != 0;
}

// Follows the same link from payment to refunds and voids as HasUnappliedCompensationEvidence, but
// returns applied rows too. Nothing is cut off here: with 150 matches the caller receives 101 rows
// and has to treat the last one as the sign that the list is incomplete.
Result<std::vector<PaymentEvidence>> Repository::ListRelatedCompensationEvidence(const Context& ctx,
                                                                                 const PaymentEvidence& payment) {
  // One row more than the 100 shown reveals that there are more.
  return sqlite::QueryAll<PaymentEvidence>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(evidence::kEvidenceSelect) +
          "WHERE restaurant_id = ? AND provider_id = ? AND merchant_account_id = ? AND original_transaction_id = ? "
          "AND fact_type IN ('refund', 'void') ORDER BY id LIMIT 101",
      {payment.RestaurantID, payment.ProviderID, payment.MerchantAccountID, payment.ExternalTransactionID},
      [](sqldb::Rows& rows, PaymentEvidence& e) { return evidence::ScanEvidence(rows, e); });
}

// Finds the decision through any one of the rows it covers and returns it whole: if a resolution
// covers E1 and E2, asking for E2 gives a result whose EvidenceIDs lists both.
Result<EvidenceResolution> Repository::GetEvidenceResolution(const Context& ctx, std::string_view evidence_id) {
  return evidence::ReadResolution(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "JOIN payment_evidence_resolution_entries e ON e.resolution_id = r.id WHERE e.evidence_id = ?", evidence_id);
}

// The result carries the stored RequestHash, so a caller that meets a command id again can compare
// the earlier request with the present one.
Result<EvidenceResolution> Repository::GetEvidenceResolutionByCommand(const Context& ctx,
                                                                      std::string_view command_id) {
  return evidence::ReadResolution(sqlite::StatementRunner(ctx, *db_), ctx, "WHERE r.command_id = ?", command_id);
}

// Writes one resolution row and then one entry for each evidence id, all through the same runner.
// No transaction is opened here: if an entry fails, the inserts before it have already run, so the
// caller's transaction is what makes the decision all or nothing.
Status Repository::CreateEvidenceResolution(const Context& ctx, const EvidenceResolution& r) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY_VOID(sqlite::Exec(
      runner, ctx,
      "INSERT INTO payment_evidence_resolutions(id,command_id,restaurant_id,integration_id,delivery_order_id,order_id,"
      "action,payment_id,check_id,request_hash,document_reference,reason,actor_employee_id,created_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {r.ID, r.CommandID, r.RestaurantID, r.IntegrationID, r.DeliveryOrderID, sqlite::NullIfEmpty(r.OrderID), r.Action,
       sqlite::NullIfEmpty(r.PaymentID), sqlite::NullIfEmpty(r.CheckID), r.RequestHash, r.DocumentReference, r.Reason,
       r.ActorEmployeeID, evidence::DBTime(r.CreatedAt)}));
  // The entries name the resolution by its id, so they follow its row. With an empty list the loop
  // writes nothing and the call still succeeds, but GetEvidenceResolution, which goes through the
  // entries, cannot find that resolution; the lookup by command can.
  for (const std::string& evidence_id : r.EvidenceIDs) {
    NORVA_TRY_VOID(sqlite::Exec(runner, ctx,
                                "INSERT INTO payment_evidence_resolution_entries(evidence_id,resolution_id) VALUES (?,?)",
                                {evidence_id, r.ID}));
  }
  return Ok();
}

}  // namespace norva::payment::store
