// Operator confirmations: a provider payment, refund or void that an operator enters by hand from the
// provider's proof goes through the same application as a provider fact, as evidence of source
// "operator", against the order hash the operator saw; an immutable confirmation row ties the command
// to the evidence it produced. And the list of the restaurant's payment evidence.

#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/reference/domain/currency.h"
#include "backend/sales/checkout/app/service.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/normalized.h"

namespace norva::checkout::app {

namespace operator_confirmations {

using namespace domainerror;

// Beyond this a double can't tell neighbouring integers apart: 9007199254740993 would be read back
// as 9007199254740992. The payment confirmation refuses larger amounts.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// The payment confirmation's request hash record: the command as the operator sent it, the reason
// trimmed.
struct PaymentRequestHash {
  std::string DeliveryOrderID;
  std::string ProviderID;
  std::string MerchantID;
  std::string TransactionID;
  std::string Method;
  std::string Currency;
  std::string Reason;
  std::string OrderHash;
  std::int64_t Amount = 0;
  Time OccurredAt{};
};
// These keys are part of the hashed text. Renaming, adding or dropping one changes the hash of
// every request, and a repeat of a command already confirmed would then no longer match its stored
// row. Note that "MerchantID" and "Method" are filled from MerchantAccountID and MethodCode.
NORVA_JSON_RECORD(PaymentRequestHash, (DeliveryOrderID, "DeliveryOrderID"), (ProviderID, "ProviderID"),
                  (MerchantID, "MerchantID"), (TransactionID, "TransactionID"), (Method, "Method"),
                  (Currency, "Currency"), (Reason, "Reason"), (OrderHash, "OrderHash"), (Amount, "Amount"),
                  (OccurredAt, "OccurredAt"));

// The caller passes the reason already trimmed, so a repeat that differs only in the spaces around
// it has the same hash. The command id and the employee aren't hashed: confirmPaymentInTx finds
// the row by the one and compares the other itself.
std::string PaymentHash(const ConfirmExternalPaymentCommand& cmd, const std::string& reason) {
  return shared::SHA256Hex(json::EncodeText(PaymentRequestHash{.DeliveryOrderID = cmd.DeliveryOrderID,
                                                               .ProviderID = cmd.ProviderID,
                                                               .MerchantID = cmd.MerchantAccountID,
                                                               .TransactionID = cmd.TransactionID,
                                                               .Method = cmd.MethodCode,
                                                               .Currency = cmd.Currency,
                                                               .Reason = reason,
                                                               .OrderHash = cmd.ExpectedOrderHash,
                                                               .Amount = cmd.Amount,
                                                               .OccurredAt = cmd.OccurredAt}));
}

std::string CompensationHash(const ConfirmExternalCompensationCommand& cmd, const std::string& reason) {
  // The values are hashed by position, without keys, so their order must not change, or repeats
  // stop matching the stored rows. The JSON quoting keeps neighbours apart: "ab","c" and "a","bc"
  // give different texts, which plain joining would not.
  json::OrderedJson list = json::OrderedJson::array(
      {cmd.DeliveryOrderID, cmd.ProviderID, cmd.MerchantAccountID, cmd.TransactionID, cmd.OriginalTransactionID,
       cmd.FactType, cmd.MethodCode, cmd.Amount, cmd.Currency, FormatRFC3339(cmd.OccurredAt), reason,
       cmd.ExpectedOrderHash});
  return shared::SHA256Hex(json::Dump(list));
}

// The payload hash stored on operator evidence: the fact as a provider would report it, its keys in
// ascending order.
Result<std::string> OperatorFactHash(const ConfirmExternalPaymentCommand& cmd, std::string_view fact_type,
                                     const std::optional<std::string>& original_transaction_id) {
  // Covers only the fact itself. The command id, the employee, the reason and the expected order
  // hash stay out, and the event id and observed version are constants, so the same fact gives the
  // same hash whichever command enters it.
  json::Json fact = json::Json::object();
  fact["external_event_id"] = "effect";
  fact["provider_id"] = cmd.ProviderID;
  fact["merchant_account_id"] = cmd.MerchantAccountID;
  fact["external_transaction_id"] = cmd.TransactionID;
  fact["fact_type"] = std::string(fact_type);
  // A payment has no original transaction. Its key is still written, with null, so the set of keys
  // is the same for all fact types.
  fact["original_transaction_id"] = original_transaction_id ? json::Json(*original_transaction_id) : json::Json();
  fact["amount_minor"] = cmd.Amount;
  fact["currency"] = cmd.Currency;
  fact["method_code"] = cmd.MethodCode;
  fact["occurred_at"] = FormatRFC3339(cmd.OccurredAt);
  fact["observed_version"] = 1;
  // Encoding can fail, and that error goes to the caller before any evidence is applied.
  NORVA_TRY(std::string text, syncjson::EncodeNormalized(fact));
  return shared::SHA256Hex(text);
}

// DataObjectID is left unset, since the evidence id isn't known until the transaction has
// succeeded; the callers fill it in before they write the outcome.
shared::Audit ConfirmationAudit(std::string_view action, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.external_settlement",
                       .Action = std::string(action),
                       .DataObject = "payment_evidence",
                       .DataDirection = "write",
                       .Meta = meta};
}

// The limit counts bytes, not characters: 600 Cyrillic letters in UTF-8 take 1200 bytes and don't
// fit. Callers trim first, so a reason of spaces alone arrives empty and fails.
bool ReasonFits(std::string_view reason) { return !reason.empty() && reason.size() <= 1000; }

// The settlement command of an operator's fact on the creation's order.
ExternalSettlementCommand SettlementOf(const ConfirmExternalPaymentCommand& cmd, const shared::CommandMeta& meta,
                                       const order::SystemOrderCreation& creation, std::string payload_hash,
                                       const std::string& actor_id, const std::string& reason) {
  // Restaurant, delivery order and integration come from the stored creation, not from what the
  // operator sent. Amount, currency, method and transaction come from the command. Compensations
  // use this too and add their own two fields afterwards.
  return ExternalSettlementCommand{.CommandID = meta.CommandID,
                                   .NodeDeviceID = meta.NodeDeviceID,
                                   .RestaurantID = creation.RestaurantID,
                                   .DeliveryOrderID = creation.DeliveryOrderID,
                                   .IntegrationID = creation.IntegrationID,
                                   .ProviderID = cmd.ProviderID,
                                   .MerchantAccountID = cmd.MerchantAccountID,
                                   .TransactionID = cmd.TransactionID,
                                   .MethodCode = cmd.MethodCode,
                                   .Amount = cmd.Amount,
                                   .Currency = cmd.Currency,
                                   .OccurredAt = cmd.OccurredAt,
                                   .PayloadHash = std::move(payload_hash),
                                   .operatorActorID = actor_id,
                                   .operatorReason = reason};
}

}  // namespace operator_confirmations

// ---------------------------------------------------------------------------------------------
// the payment confirmation

Result<ExternalSettlementResult> Service::ConfirmExternalPaymentAsOperator(const Context& ctx,
                                                                           const ConfirmExternalPaymentCommand& given) {
  using namespace domainerror;
  // Works on a copy, because the reason is trimmed below and the trimmed text is what gets hashed
  // and stored.
  ConfirmExternalPaymentCommand cmd = given;
  // This is a separate copy of the metadata, and only this copy is normalized; the metadata inside
  // cmd stays as sent. Later steps must therefore use meta for the command and device ids.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  cmd.Reason = std::string(TrimSpace(cmd.Reason));
  Result<std::string> canonical = reference::ValidateCurrencyCode(cmd.Currency);
  // Currency and method must arrive in their final form: a code the validator would rewrite, or a
  // method with spaces around it, is refused instead of corrected. Only the upper bound of the
  // amount is tested here; the whole settlement is validated later, inside the transaction.
  if (!canonical || *canonical != cmd.Currency || TrimSpace(cmd.MethodCode) != cmd.MethodCode ||
      cmd.Amount > operator_confirmations::kMaxSafeInteger) {
    return Fail(kErrInvalidDomainOperation);
  }
  // 64 characters is the length of a SHA-256 in hex. Only the length is tested here; the value is
  // compared with the order's current state inside the transaction.
  if (TrimSpace(meta.CommandID).empty() || !operator_confirmations::ReasonFits(cmd.Reason) ||
      cmd.ExpectedOrderHash.size() != 64) {
    return Fail(kErrInvalidDomainOperation, "command identity and reason are required");
  }
  shared::Audit audit = operator_confirmations::ConfirmationAudit("settlement.confirm", meta);
  // The reason's text isn't put in the audit fields, only the fact that one was given, which the
  // test above guarantees.
  shared::AuditAttempt(ctx, audit, "external settlement confirmation requested", {{"reason_provided", true}});
  // The session check, the evidence and the confirmation row share one transaction, so a
  // confirmation row can't be committed without the evidence it points to.
  Result<ExternalSettlementResult> result =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) { return confirmPaymentInTx(tx_ctx, cmd, meta); });
  if (result) audit.DataObjectID = result->Evidence.ID;
  shared::AuditLifecycleOutcome(ctx, audit, "external settlement confirmation completed", result,
                                {{"reason_provided", true}});
  return result;
}

// The order of steps matters. A repeat of a command is looked up before anything else is judged,
// so it gets its first result back even if the order has changed since. Only a new command goes on
// to the restaurant check, the order hash comparison, the settlement and, last, its confirmation
// row.
Result<ExternalSettlementResult> Service::confirmPaymentInTx(const Context& ctx,
                                                             const ConfirmExternalPaymentCommand& cmd,
                                                             const shared::CommandMeta& meta) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.payments.external.confirm"));
  if (!op) return Fail(kErrForbidden);
  const std::string hash = operator_confirmations::PaymentHash(cmd, cmd.Reason);
  auto stored = repo_->GetExternalConfirmation(ctx, meta.CommandID);
  if (stored) {
    // A repeat must match in restaurant, employee, delivery order and request hash. The same
    // command id sent with another amount, for example, has a different hash and is refused.
    if (stored->RestaurantID != op->Employee.RestaurantID || stored->ActorEmployeeID != op->Employee.ID ||
        stored->DeliveryOrderID != cmd.DeliveryOrderID || stored->RequestHash != hash) {
      return Fail(kErrDomainInvariantViolation, "command id was used for another confirmation");
    }
    NORVA_TRY(payment::PaymentEvidence evidence, repo_->GetPaymentEvidence(ctx, stored->EvidenceID));
    // The result is rebuilt from the stored evidence; the settlement isn't applied a second time.
    return replayedSettlement(ctx, evidence);
  }
  // Only "not found" means a new command. Any other error has to stop here, or a failed read would
  // be taken for a first attempt and the payment applied again.
  if (!Is(stored.error(), kErrNotFound)) return Fail(stored.error());
  NORVA_TRY(order::SystemOrderCreation creation, repo_->FindSystemOrderCreation(ctx, "", cmd.DeliveryOrderID));
  if (creation.RestaurantID != op->Employee.RestaurantID) {
    return Fail(kErrForbidden, "delivery order is outside operator restaurant");
  }
  // The same transaction may already be known, from the provider or from another command, so it is
  // looked up by what identifies the fact and not by the command id.
  auto existing = repo_->GetPaymentEvidenceByIdentity(
      ctx, payment::EvidenceIdentity{creation.RestaurantID, cmd.ProviderID, cmd.MerchantAccountID, cmd.TransactionID,
                                     payment::kFactPayment});
  if (!existing && !Is(existing.error(), kErrNotFound)) return Fail(existing.error());
  // Evidence already applied or awaiting reconciliation skips the order hash comparison below.
  // Taking that payment in may itself have changed the order, and the operator's hash would then
  // fail for a fact that is already recorded. Evidence in any other state is still compared.
  const bool settled = existing && (existing->State == payment::kEvidenceApplied ||
                                    existing->State == payment::kEvidenceReconciliationRequired);
  if (!settled) {
    NORVA_TRY(ExternalFinancialState seen, externalFinancialState(ctx, creation.OrderID));
    // The operator decided on the state shown to them. If the order's financial state has moved
    // on, they must read it again and confirm anew. The comparison runs in the transaction that
    // applies the payment.
    if (seen.OrderHash != cmd.ExpectedOrderHash) {
      return Fail(kErrDomainInvariantViolation, "order changed since its financial state was read");
    }
  }
  // A repeat of a confirmed command has already returned above, so this concerns ids that have no
  // confirmation row.
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  NORVA_TRY(std::string payload_hash,
            operator_confirmations::OperatorFactHash(cmd, payment::kFactPayment, std::nullopt));
  const ExternalSettlementCommand settlement = operator_confirmations::SettlementOf(
      cmd, meta, creation, std::move(payload_hash), op->Employee.ID, cmd.Reason);
  NORVA_TRY_VOID(validateExternalSettlement(settlement));
  // Tested before the settlement is applied, so a node set up without the issuer gets a clear
  // error and nothing is written. The compensation path has no such condition.
  if (!system_prechecks_) return Fail(kErrDomainInvariantViolation, "system precheck issuer is not configured");
  NORVA_TRY(ExternalSettlementResult result, applyExternalSettlement(ctx, meta, settlement));
  // The order's financial state is recorded only for evidence newly applied to an order. Replayed
  // evidence, and evidence held for reconciliation, skip this step. The flag passed on says
  // whether the settlement produced a check.
  if (result.Evidence.State == payment::kEvidenceApplied && !result.Replayed && result.Evidence.OrderID) {
    NORVA_TRY_VOID(
        recordSystemFinancialState(ctx, *result.Evidence.OrderID, !result.CheckID.empty(), clock_->Now()));
  }
  // Written last because it needs the evidence id. It is also written when the settlement found
  // existing evidence: the new command id then gets its own row pointing to that evidence, and a
  // later repeat of it is answered from the top of this method.
  NORVA_TRY_VOID(repo_->CreateExternalConfirmation(ctx, ExternalConfirmation{.CommandID = meta.CommandID,
                                                                             .RestaurantID = creation.RestaurantID,
                                                                             .ActorEmployeeID = op->Employee.ID,
                                                                             .DeliveryOrderID = creation.DeliveryOrderID,
                                                                             .RequestHash = hash,
                                                                             .EvidenceID = result.Evidence.ID,
                                                                             .Reason = cmd.Reason,
                                                                             .CreatedAt = clock_->Now()}));
  return result;
}

// ---------------------------------------------------------------------------------------------
// the refund or void confirmation

Result<ExternalSettlementResult> Service::ConfirmExternalCompensationAsOperator(
    const Context& ctx, const ConfirmExternalCompensationCommand& given) {
  using namespace domainerror;
  // Before the transaction this tests only the write metadata, the command id, the reason and the
  // length of the order hash. The refund or void itself is validated inside, by
  // validateExternalCompensation.
  ConfirmExternalCompensationCommand cmd = given;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  cmd.Reason = std::string(TrimSpace(cmd.Reason));
  if (meta.CommandID.empty() || !operator_confirmations::ReasonFits(cmd.Reason) || cmd.ExpectedOrderHash.size() != 64) {
    return Fail(kErrInvalidDomainOperation);
  }
  shared::Audit audit = operator_confirmations::ConfirmationAudit("compensation.confirm", meta);
  shared::AuditAttempt(ctx, audit, "external compensation confirmation requested", {{"reason_provided", true}});
  Result<ExternalSettlementResult> result =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) { return confirmCompensationInTx(tx_ctx, cmd, meta); });
  // The evidence id exists only on success, so the outcome of a failed confirmation is written
  // without it.
  if (result) audit.DataObjectID = result->Evidence.ID;
  shared::AuditLifecycleOutcome(ctx, audit, "external compensation confirmation completed", result,
                                {{"reason_provided", true}});
  return result;
}

// Runs the same sequence as confirmPaymentInTx, so a change to the replay or order hash rules
// there usually belongs here as well. The differences are the fact type, the original transaction,
// and the projection recorded at the end.
Result<ExternalSettlementResult> Service::confirmCompensationInTx(const Context& ctx,
                                                                  const ConfirmExternalCompensationCommand& cmd,
                                                                  const shared::CommandMeta& meta) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.payments.external.confirm"));
  if (!op) return Fail(kErrForbidden);
  // The hash covers the fact type and the original transaction too, so reusing a command id for a
  // void after a refund is refused as another confirmation.
  const std::string hash = operator_confirmations::CompensationHash(cmd, cmd.Reason);
  auto stored = repo_->GetExternalConfirmation(ctx, meta.CommandID);
  if (stored) {
    if (stored->RestaurantID != op->Employee.RestaurantID || stored->ActorEmployeeID != op->Employee.ID ||
        stored->DeliveryOrderID != cmd.DeliveryOrderID || stored->RequestHash != hash) {
      return Fail(kErrDomainInvariantViolation, "command id was used for another confirmation");
    }
    NORVA_TRY(payment::PaymentEvidence evidence, repo_->GetPaymentEvidence(ctx, stored->EvidenceID));
    return replayedCompensation(ctx, evidence);
  }
  // As with payments, a read error other than "not found" must not pass for a first attempt.
  if (!Is(stored.error(), kErrNotFound)) return Fail(stored.error());
  NORVA_TRY(order::SystemOrderCreation creation, repo_->FindSystemOrderCreation(ctx, "", cmd.DeliveryOrderID));
  if (creation.RestaurantID != op->Employee.RestaurantID) {
    return Fail(kErrForbidden, "delivery order is outside operator restaurant");
  }
  // The fact type is part of the identity, so a refund and a void that carry the same transaction
  // id are separate pieces of evidence.
  auto existing = repo_->GetPaymentEvidenceByIdentity(
      ctx, payment::EvidenceIdentity{creation.RestaurantID, cmd.ProviderID, cmd.MerchantAccountID, cmd.TransactionID,
                                     cmd.FactType});
  if (!existing && !Is(existing.error(), kErrNotFound)) return Fail(existing.error());
  const bool settled = existing && (existing->State == payment::kEvidenceApplied ||
                                    existing->State == payment::kEvidenceReconciliationRequired);
  // Evidence already applied or held for reconciliation isn't compared with the order hash, since
  // the compensation may itself have changed the order.
  if (!settled) {
    NORVA_TRY(ExternalFinancialState seen, externalFinancialState(ctx, creation.OrderID));
    if (seen.OrderHash != cmd.ExpectedOrderHash) {
      return Fail(kErrDomainInvariantViolation, "order changed since its financial state was read");
    }
  }
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  NORVA_TRY(std::string payload_hash,
            operator_confirmations::OperatorFactHash(cmd, cmd.FactType, cmd.OriginalTransactionID));
  // SettlementOf fills only the settlement part through the cast. The fact type and the original
  // transaction have to be set after it and before the validation, which takes the whole command.
  ExternalCompensationCommand compensation;
  static_cast<ExternalSettlementCommand&>(compensation) = operator_confirmations::SettlementOf(
      cmd, meta, creation, std::move(payload_hash), op->Employee.ID, cmd.Reason);
  compensation.FactType = cmd.FactType;
  compensation.OriginalTransactionID = cmd.OriginalTransactionID;
  NORVA_TRY_VOID(validateExternalCompensation(compensation));
  NORVA_TRY(ExternalSettlementResult result, applyExternalCompensation(ctx, meta, compensation));
  // Here the presence of a compensation decides, not the evidence state: a result without one, or
  // a replayed one, records nothing. The order is the one found through the creation.
  if (!result.Replayed && result.Compensation) {
    NORVA_TRY_VOID(recordCompensationProjection(ctx, creation.OrderID, *result.Compensation));
  }
  // Payments and compensations share this store and look it up by command id alone, so one id
  // can't confirm both: the request hashes would differ.
  NORVA_TRY_VOID(repo_->CreateExternalConfirmation(ctx, ExternalConfirmation{.CommandID = meta.CommandID,
                                                                             .RestaurantID = creation.RestaurantID,
                                                                             .ActorEmployeeID = op->Employee.ID,
                                                                             .DeliveryOrderID = creation.DeliveryOrderID,
                                                                             .RequestHash = hash,
                                                                             .EvidenceID = result.Evidence.ID,
                                                                             .Reason = cmd.Reason,
                                                                             .CreatedAt = clock_->Now()}));
  return result;
}

// ---------------------------------------------------------------------------------------------
// the evidence list

Result<std::vector<ExternalEvidenceView>> Service::ListExternalEvidenceAsOperator(const Context& ctx,
                                                                                  std::string_view delivery_order_id,
                                                                                  std::int64_t limit,
                                                                                  std::int64_t offset,
                                                                                  const shared::CommandMeta& meta) {
  using namespace domainerror;
  // Zero has to become the default before the range test, which would refuse it. Other values out
  // of range are refused, not cut: 100 passes, 101 and -1 fail.
  if (limit == 0) limit = 50;
  if (limit < 1 || limit > 100 || offset < 0) return Fail(kErrInvalidDomainOperation);
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.order.view"));
  if (!op) return Fail(kErrForbidden);
  // The restaurant comes from the operator's session, so the delivery order id can only narrow the
  // list within it.
  NORVA_TRY(std::vector<payment::PaymentEvidence> rows,
            repo_->ListPaymentEvidence(ctx, op->Employee.RestaurantID, delivery_order_id, limit, offset));
  std::vector<ExternalEvidenceView> views;
  views.reserve(rows.size());
  for (const payment::PaymentEvidence& row : rows) {
    ExternalEvidenceView view = EvidenceView(row);
    // Each row takes one lookup, at most 100 for a page because of the limit above. "Not found" is
    // the normal case of evidence without a resolution. Any other error fails the whole list, so
    // that a failed read can't make resolved evidence look unresolved.
    auto resolution = repo_->GetEvidenceResolution(ctx, row.ID);
    if (resolution) {
      view.Resolution = std::move(*resolution);
    } else if (!Is(resolution.error(), kErrNotFound)) {
      return Fail(resolution.error());
    }
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace norva::checkout::app
