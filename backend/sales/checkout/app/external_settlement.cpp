// Provider facts: a payment fact stored as evidence and applied to the delivery order's local order
// (system precheck, external payment, check with its numbering), a refund or void fact turned into one
// piece of the order's compensation, and the replay of a fact reported again.

#include "backend/commandkit/audit.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/reference/domain/business_day.h"
#include "backend/reference/domain/currency.h"
#include "backend/sales/checkout/app/service.h"
#include "common/platform/base/strings.h"

namespace norva::checkout::app {

namespace external_settlement {

using namespace domainerror;

// Largest value up to which a double can hold each whole number exactly. The compensation
// validation refuses an amount above it.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Both record methods build their audit entry here and differ only in the action. DataObjectID
// stays unset because the evidence id is known only after the transaction has returned a result.
shared::Audit SettlementAudit(std::string_view action, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.external_settlement",
                       .Action = std::string(action),
                       .DataObject = "payment_evidence",
                       .DataDirection = "write",
                       .Meta = meta};
}

// The metadata of every step a provider fact runs: its command id and the node, no operator.
shared::CommandMeta FactMeta(const ExternalSettlementCommand& cmd) {
  return shared::CommandMeta{.CommandID = cmd.CommandID,
                             .NodeDeviceID = cmd.NodeDeviceID,
                             .DeviceID = cmd.NodeDeviceID,
                             .Origin = "edge_device"};
}

// Turns an empty string into an absent value, so optional evidence columns hold either real text
// or nothing. Blanks count as text here, so callers that want them ignored trim first.
std::optional<std::string> Present(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// An absent stored value never matches, not even against an empty given string. The identity and
// binding tests below rely on this to treat a missing id as a mismatch.
bool Equals(const std::optional<std::string>& stored, std::string_view given) {
  return stored.has_value() && *stored == given;
}

// Returned when a report reuses the identity of a stored fact but differs in its content. It is an
// error and not a parked state, so the stored evidence stays as it was.
Error IdentityConflict() { return Error(kErrExternalEvidenceIdentityConflict); }

// A new evidence row of the fact in state "received"; operator evidence when an operator confirmed it.
payment::PaymentEvidence NewEvidence(std::string id, const ExternalSettlementCommand& cmd,
                                     std::string_view fact_type, std::optional<std::string> integration_id,
                                     std::optional<std::string> original_transaction_id, std::string business_date,
                                     Time now) {
  // ReceivedAt, CreatedAt and UpdatedAt share one clock reading, while OccurredAt keeps the time
  // the provider gave. The fact type comes from the caller because payments, refunds and voids
  // share this row shape.
  payment::PaymentEvidence e{.ID = std::move(id),
                             .RestaurantID = cmd.RestaurantID,
                             .IntegrationID = std::move(integration_id),
                             .DeliveryOrderID = cmd.DeliveryOrderID,
                             .ProviderID = cmd.ProviderID,
                             .MerchantAccountID = cmd.MerchantAccountID,
                             .ExternalTransactionID = cmd.TransactionID,
                             .FactType = std::string(fact_type),
                             .OriginalTransactionID = std::move(original_transaction_id),
                             .Amount = cmd.Amount,
                             .Currency = cmd.Currency,
                             .MethodCode = cmd.MethodCode,
                             .OccurredAt = cmd.OccurredAt,
                             .ReceivedAt = now,
                             .BusinessDateLocal = std::move(business_date),
                             .PayloadHash = cmd.PayloadHash,
                             .SourceKind = payment::kSourceIntegration,
                             .State = payment::kEvidenceReceived,
                             .CreatedAt = now,
                             .UpdatedAt = now};
  // The actor id alone decides the source kind. A reason given without an actor is not stored, and
  // the row remains integration evidence.
  if (!cmd.operatorActorID.empty()) {
    e.SourceKind = payment::kSourceOperator;
    e.ActorEmployeeID = cmd.operatorActorID;
    e.OperatorReason = cmd.operatorReason;
  }
  return e;
}

}  // namespace external_settlement

// Shape checks that need no repository, shared by the payment and the compensation path. They run
// before the transaction starts, so a malformed command leaves no evidence row.
Status validateExternalSettlement(const ExternalSettlementCommand& cmd) {
  using namespace domainerror;
  const std::pair<std::string_view, const std::string*> required[] = {
      {"command_id", &cmd.CommandID},
      {"node_device_id", &cmd.NodeDeviceID},
      {"restaurant_id", &cmd.RestaurantID},
      {"delivery_order_id", &cmd.DeliveryOrderID},
      {"integration_id", &cmd.IntegrationID},
      {"provider_id", &cmd.ProviderID},
      {"merchant_account_id", &cmd.MerchantAccountID},
      {"external_transaction_id", &cmd.TransactionID},
      {"method_code", &cmd.MethodCode},
      {"currency", &cmd.Currency}};
  // The first missing field in the order of the list is the one reported. A value made only of
  // blanks counts as missing, but the command itself is not trimmed here.
  for (const auto& [key, value] : required) {
    if (TrimSpace(*value).empty()) return Fail(kErrInvalidDomainOperation, std::string(key) + " is required");
  }
  // An amount of 0 is refused along with negative ones, and so is a default-constructed time. Only
  // the length of the hash is tested: 63 or 65 characters fail, while the characters themselves
  // are not examined.
  if (cmd.Amount <= 0 || cmd.OccurredAt == Time{} || cmd.PayloadHash.size() != 64) {
    return Fail(kErrInvalidDomainOperation, "positive amount, occurred_at and payload hash are required");
  }
  return Ok();
}

Status validateExternalCompensation(const ExternalCompensationCommand& cmd) {
  using namespace domainerror;
  // The common checks come first, so the tests below can assume a positive amount and non-blank
  // ids.
  NORVA_TRY_VOID(validateExternalSettlement(cmd));
  if (cmd.FactType != payment::kFactRefund && cmd.FactType != payment::kFactVoid) {
    return Fail(kErrInvalidDomainOperation);
  }
  // A reversal is tied to its payment only through this id, which is later used to look up the
  // original payment evidence.
  if (TrimSpace(cmd.OriginalTransactionID).empty()) return Fail(kErrInvalidDomainOperation);
  if (cmd.Amount > external_settlement::kMaxSafeInteger) return Fail(kErrInvalidDomainOperation);
  // The code must already be the catalogue's own form: no normalisation on this path.
  Result<std::string> canonical = reference::ValidateCurrencyCode(cmd.Currency);
  // The payment path replaces the code with the canonical one. Here the command is const and is
  // compared as given, so a code that the catalogue would change is refused.
  if (!canonical || *canonical != cmd.Currency) return Fail(kErrInvalidDomainOperation);
  return Ok();
}

// Lays a stored resolution over a copy of the evidence row, and the row itself is not written.
// Callers must judge state and ids by the returned copy, since a resolved fact can still have its
// earlier state in the stored row.
Result<std::pair<payment::PaymentEvidence, std::optional<payment::EvidenceResolution>>> Service::effectiveEvidence(
    const Context& ctx, const payment::PaymentEvidence& evidence) {
  using Pair = std::pair<payment::PaymentEvidence, std::optional<payment::EvidenceResolution>>;
  auto resolution = repo_->GetEvidenceResolution(ctx, evidence.ID);
  if (!resolution) {
    // Having no resolution is the normal case and returns the row unchanged. Other lookup errors
    // are passed on, because treating them as "no resolution" could apply a fact that was already
    // settled.
    if (Is(resolution.error(), domainerror::kErrNotFound)) return Pair{evidence, std::nullopt};
    return Fail(resolution.error());
  }
  payment::PaymentEvidence effective = evidence;
  // The resolution's delivery order and integration replace the reported ones for either action,
  // so later comparisons of a repeated report use the resolved ids.
  effective.DeliveryOrderID = resolution->DeliveryOrderID;
  effective.IntegrationID = resolution->IntegrationID;
  if (resolution->Action == payment::kResolutionApplyPayment) {
    effective.State = payment::kEvidenceApplied;
    effective.OrderID = external_settlement::Present(resolution->OrderID);
    effective.AppliedPaymentID = external_settlement::Present(resolution->PaymentID);
    effective.AppliedAt = resolution->CreatedAt;
  } else {
    // An action other than applying the payment leaves the fact in reconciliation with the code
    // for a completed external return. A repeated report is then replayed and does not capture
    // money.
    effective.State = payment::kEvidenceReconciliationRequired;
    effective.ReconciliationCode = std::string(payment::kResolutionExternalReturnCompleted);
  }
  return Pair{std::move(effective), std::move(*resolution)};
}

// ---------------------------------------------------------------------------------------------
// payment facts

Result<ExternalSettlementResult> Service::RecordExternalSettlement(const Context& ctx, ExternalSettlementCommand cmd) {
  using namespace domainerror;
  // Trimmed before validation and storage, because a repeated report is compared with the stored
  // method code by exact equality.
  cmd.MethodCode = std::string(TrimSpace(cmd.MethodCode));
  NORVA_TRY_VOID(validateExternalSettlement(cmd));
  // Tested before the transaction because applyExternalEvidence dereferences the issuer without a
  // further test when the order has no active precheck.
  if (!system_prechecks_) return Fail(kErrDomainInvariantViolation, "system precheck issuer is not configured");
  Result<std::string> currency = reference::ValidateCurrencyCode(cmd.Currency);
  if (!currency) return Fail(kErrInvalidDomainOperation, currency.error().message());
  // From here on the canonical code is the one stored, compared with the precheck and passed to
  // the capture.
  cmd.Currency = *currency;
  const shared::CommandMeta meta = external_settlement::FactMeta(cmd);
  shared::Audit audit = external_settlement::SettlementAudit("settlement.record", meta);
  shared::AuditAttempt(ctx, audit, "external settlement requested",
                       {{"delivery_order_id", logging::MaskID(cmd.DeliveryOrderID)},
                        {"provider_id", cmd.ProviderID},
                        {"amount_minor", cmd.Amount},
                        {"currency", cmd.Currency}});
  // Evidence, precheck, payment and check are all written within this one call. A parked or
  // pending fact comes back as a successful result, so its evidence state is kept for later
  // handling, while an error means the command failed.
  Result<ExternalSettlementResult> result = tx_->WithinTx(
      ctx, [&](const Context& tx_ctx) { return applyExternalSettlement(tx_ctx, meta, cmd); });
  // The result may be read only on success, so the failure branch logs the outcome without
  // evidence fields. An empty CheckID is logged as a check that was not closed, as happens after a
  // partial payment.
  if (result) {
    audit.DataObjectID = result->Evidence.ID;
    shared::AuditLifecycleOutcome(ctx, audit, "external settlement completed", result,
                                  {{"application_state", result->Evidence.State},
                                   {"replayed", result->Replayed},
                                   {"check_closed", !result->CheckID.empty()}});
  } else {
    shared::AuditLifecycleOutcome(ctx, audit, "external settlement completed", result);
  }
  return result;
}

// Finds or creates the evidence row, then decides between a conflict, a replay and applying the
// fact. Only a new row, or one not yet applied or parked, goes on to applyExternalEvidence.
Result<ExternalSettlementResult> Service::applyExternalSettlement(const Context& ctx, const shared::CommandMeta& meta,
                                                                  const ExternalSettlementCommand& cmd) {
  using namespace domainerror;
  const Time now = clock_->Now();
  // The integration id is stored trimmed, so a report is matched against it trimmed: a retry of the
  // same fact with surrounding blanks is the same fact.
  const std::string integration_id(TrimSpace(cmd.IntegrationID));
  // The fact type is part of the identity, so a refund that carries the same transaction id as a
  // payment does not match here.
  auto found = repo_->GetPaymentEvidenceByIdentity(
      ctx, payment::EvidenceIdentity{cmd.RestaurantID, cmd.ProviderID, cmd.MerchantAccountID, cmd.TransactionID,
                                     payment::kFactPayment});
  payment::PaymentEvidence evidence;
  if (!found) {
    if (!Is(found.error(), kErrNotFound)) return Fail(found.error());
    NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, cmd.RestaurantID));
    // The business date is derived from when the payment occurred, not from when it was reported.
    // A late report therefore still counts for the day of the payment.
    NORVA_TRY(std::string business_date, reference::BusinessDateLocal(cmd.OccurredAt, restaurant));
    evidence = external_settlement::NewEvidence(ids_->NewID(), cmd, payment::kFactPayment,
                                                external_settlement::Present(integration_id), std::nullopt,
                                                std::move(business_date), now);
    // The row must exist before the fact is applied, since each later outcome, parked, pending or
    // applied, is written as an update of it.
    NORVA_TRY_VOID(repo_->CreatePaymentEvidence(ctx, evidence));
  } else {
    NORVA_TRY(auto effective, effectiveEvidence(ctx, *found));
    const payment::PaymentEvidence& e = effective.first;
    // The fields that make two reports the same fact are compared in full, not by hash alone.
    // Reusing the transaction id with, say, 1200 in place of a stored 1000 is a conflict and not a
    // second payment.
    const bool same = e.PayloadHash == cmd.PayloadHash && e.Amount == cmd.Amount && e.Currency == cmd.Currency &&
                      external_settlement::Equals(e.DeliveryOrderID, cmd.DeliveryOrderID) &&
                      external_settlement::Equals(e.IntegrationID, integration_id) &&
                      e.MethodCode == cmd.MethodCode && e.OccurredAt == cmd.OccurredAt;
    if (!same) return Fail(external_settlement::IdentityConflict());
    // These two states are final for a repeated report, which gets the stored outcome without new
    // writes. A fact still waiting for its order passes this test and is tried again, so a later
    // report can apply it once the order exists.
    if (e.State == payment::kEvidenceApplied || e.State == payment::kEvidenceReconciliationRequired) {
      return replayedSettlement(ctx, e);
    }
    evidence = std::move(effective.first);
  }
  return applyExternalEvidence(ctx, meta, cmd, std::move(evidence), true);
}

// Runs the business checks and then captures the payment, with the checks ordered so that a
// refusal comes before money is recorded. When record is false the evidence row is not written
// here, and an outcome that would park or wait becomes an error. The caller then has only the
// returned evidence to work from.
Result<ExternalSettlementResult> Service::applyExternalEvidence(const Context& ctx, const shared::CommandMeta& meta,
                                                                const ExternalSettlementCommand& cmd,
                                                                payment::PaymentEvidence evidence, bool record) {
  using namespace domainerror;
  const Time now = clock_->Now();
  // Parking is a successful result with a reason code, not an error, so the fact is kept although
  // it could not be applied.
  auto park = [&](std::string_view code) -> Result<ExternalSettlementResult> {
    if (!record) return Fail(kErrDomainInvariantViolation);
    return settleEvidenceState(ctx, evidence, payment::kEvidenceReconciliationRequired, code, now);
  };
  // A code supplied with the command parks the fact before an order is looked up, whatever state
  // the order is in.
  if (!TrimSpace(cmd.ReconciliationCode).empty()) return park(cmd.ReconciliationCode);
  auto creation = repo_->FindSystemOrderCreation(ctx, "", cmd.DeliveryOrderID);
  if (!creation) {
    if (!Is(creation.error(), kErrNotFound)) return Fail(creation.error());
    if (!record) return Fail(kErrDomainInvariantViolation);
    // The payment may be reported before its local order exists. It is stored as pending without a
    // code, and the next report of the same fact runs these checks again.
    return settleEvidenceState(ctx, evidence, payment::kEvidencePendingOrder, "", now);
  }
  // The creation record ties the delivery order to an integration and a restaurant. The command's
  // integration id is trimmed here to match the form in which it was stored.
  if (creation->IntegrationID != TrimSpace(cmd.IntegrationID) || creation->RestaurantID != cmd.RestaurantID) {
    return park("order_binding_mismatch");
  }
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, creation->OrderID));
  auto compensation = repo_->GetCompensationByOrder(ctx, order.ID);
  // Finding a compensation is the refusal here, and "not found" is the good case. Once money is
  // being returned for the order, no further payment is added to it.
  if (compensation) return park("compensation_started");
  if (!Is(compensation.error(), kErrNotFound)) return Fail(compensation.error());
  // A reversal can be reported before its payment and is then parked for lack of an original.
  // Capturing the payment now would leave that reversal out of account, so the payment is parked
  // as well.
  NORVA_TRY(bool reversal_open, repo_->HasUnappliedCompensationEvidence(ctx, payment::IdentityOf(evidence)));
  if (reversal_open) return park("refund_awaiting_resolution");
  if (order.RestaurantID != evidence.RestaurantID) return park("order_binding_mismatch");
  if (order.Purpose != order::kPurposeSale || (order.FulfillmentMode != order::kFulfillmentDelivery &&
                                               order.FulfillmentMode != order::kFulfillmentPickup)) {
    return park("order_unsupported");
  }
  // A closed order gets its own code and must be tested first, because the next test would
  // otherwise report it as merely not payable.
  if (order.Status == order::kOrderClosed) return park("order_has_final_check");
  if (order.Status != order::kOrderOpen && order.Status != order::kOrderLocked) return park("order_not_payable");
  NORVA_TRY(std::vector<order::OrderLine> lines, repo_->ListOrderLines(ctx, order.ID));
  if (Status sellable = precheck::EnsureLinesSellable(ctx, *repo_, lines); !sellable) {
    // Only an unavailable item parks the fact. Other failures, such as a failed read, are returned
    // as errors so that the report can be repeated.
    if (Is(sellable.error(), kErrSaleUnavailable)) return park("menu_item_unavailable");
    return Fail(sellable.error());
  }
  if (!settings_.Payments) return Fail(Error::New("payment repository is not configured"));
  // The method is resolved before a precheck is issued, so an unusable method code parks the fact
  // without leaving a new precheck on the order.
  if (auto method = settings_.Payments->ResolveExternalMethod(ctx, order.RestaurantID, evidence.MethodCode); !method) {
    if (Is(method.error(), kErrInvalidDomainOperation) || Is(method.error(), kErrDomainInvariantViolation)) {
      return park("method_unavailable");
    }
    return Fail(method.error());
  }
  // An active precheck is used as it is. One is issued only when none exists, so a second partial
  // payment is counted against the same totals.
  auto active = repo_->GetActivePrecheckByOrder(ctx, order.ID);
  if (!active) {
    if (!Is(active.error(), kErrNotFound)) return Fail(active.error());
    // Pricing is consulted before issuing, so a wrong currency or too large an amount parks the
    // fact with no precheck created. With a priced total of 4000, an amount of 4500 parks and 4000
    // goes on. Without a pricing service, the same two tests still run on the issued precheck
    // below.
    if (settings_.Pricing) {
      NORVA_TRY(pricing::CalculationResult priced, settings_.Pricing->CalculateOrderPricing(ctx, order.ID));
      if (!priced.CurrencyCode.empty() && priced.CurrencyCode != evidence.Currency) return park("currency_mismatch");
      if (priced.GrandTotalMinor < evidence.Amount) return park("amount_exceeds_remaining");
    }
    active = system_prechecks_->IssueSystemPrecheck(ctx, meta, order.ID);
    if (!active) return Fail(active.error());
  }
  Precheck precheck = std::move(*active);
  if (!precheck.CurrencyCode.empty() && precheck.CurrencyCode != evidence.Currency) return park("currency_mismatch");
  // Partial payments are allowed, overpayment is not. With 3000 remaining, an amount of 3000 or
  // less goes on and 3001 parks.
  if (precheck.RemainingTotal < evidence.Amount) return park("amount_exceeds_remaining");
  // This changes the local precheck only, and the row is written after the capture. It must come
  // before the capture because the totals passed there are read from the updated object.
  if (!precheck.ApplyCapturedPayment(evidence.Amount, now)) return park("precheck_conflict");
  NORVA_TRY(payment::Payment captured,
            settings_.Payments->Capture(ctx, payment::app::CaptureInput{
                                                 .Meta = meta,
                                                 .RestaurantID = order.RestaurantID,
                                                 .PrecheckID = precheck.ID,
                                                 .Method = evidence.MethodCode,
                                                 .Amount = evidence.Amount,
                                                 .Currency = evidence.Currency,
                                                 .BusinessDateLocal = evidence.BusinessDateLocal,
                                                 .ProviderName = evidence.ProviderID,
                                                 .ProviderTransactionID = evidence.ExternalTransactionID,
                                                 .ProviderReference = evidence.MerchantAccountID,
                                                 .SettlementScope = payment::kScopeExternal,
                                                 .EvidenceID = evidence.ID,
                                                 .Now = now,
                                                 .PrecheckCurrencyCode = precheck.CurrencyCode,
                                                 .PrecheckGrandTotalMinor = precheck.Total,
                                                 .PrecheckPaidTotalMinor = precheck.PaidTotal,
                                                 .PrecheckRemainingTotalMinor = precheck.RemainingTotal}));
  NORVA_TRY_VOID(repo_->UpdatePrecheckPayment(ctx, precheck));
  ExternalSettlementResult result{.PaymentID = captured.ID};
  // A check is made only once the precheck is closed and paid in full. After a partial payment
  // CheckID stays empty and the order's payment draft is kept.
  if (precheck.Status == kPrecheckClosed && precheck.PaidTotal == precheck.Total) {
    NORVA_TRY(Check check, finalizeExternalCheck(ctx, meta, order, precheck, evidence, now));
    result.CheckID = check.ID;
    NORVA_TRY_VOID(repo_->DeleteOrderPaymentDraftState(ctx, order.ID));
  }
  evidence.State = payment::kEvidenceApplied;
  evidence.OrderID = order.ID;
  evidence.AppliedPaymentID = captured.ID;
  evidence.AppliedAt = now;
  // A code left over from an earlier attempt would contradict the applied state, so it is cleared.
  evidence.ReconciliationCode.reset();
  evidence.UpdatedAt = now;
  if (record) NORVA_TRY_VOID(repo_->UpdatePaymentEvidenceState(ctx, evidence));
  result.Evidence = std::move(evidence);
  return result;
}

// Chooses the number series for the final check: that of a cash session when a captured restaurant
// payment exists, otherwise the external series of the restaurant and business date.
Result<Check> Service::finalizeExternalCheck(const Context& ctx, const shared::CommandMeta& meta,
                                             const order::Order& order, const Precheck& precheck,
                                             const payment::PaymentEvidence& evidence, Time now) {
  NORVA_TRY(std::vector<payment::Payment> payments, repo_->ListPaymentsByPrecheck(ctx, precheck.ID));
  const payment::Payment* restaurant_paid = nullptr;
  for (const payment::Payment& p : payments) {
    // Only captured payments of the restaurant scope count. With several of them the last in list
    // order decides, and the pointer stays valid because the vector is not changed afterwards.
    if (p.SettlementScope == payment::kScopeRestaurant && p.Status == payment::kPaymentCaptured) restaurant_paid = &p;
  }
  if (restaurant_paid != nullptr) {
    // Paid partly at the restaurant: the check is numbered in that cash payment's cash session.
    NORVA_TRY(std::int64_t sequence, repo_->NextCheckCashShiftSequence(ctx, restaurant_paid->CashSessionID));
    // The check takes the restaurant payment's business date, not the provider fact's, so that its
    // date and its session number come from the same payment. The external sequence is passed as
    // 0.
    return finalizeCheck(ctx, meta, order, precheck, restaurant_paid->BusinessDateLocal, now, kNumberingRestaurant,
                         restaurant_paid->CashSessionID, sequence, 0, "");
  }
  NORVA_TRY(std::int64_t sequence,
            repo_->NextCheckExternalSequence(ctx, order.RestaurantID, evidence.BusinessDateLocal));
  // The mirror case: no cash session and a session sequence of 0, with the number counted per
  // restaurant and per business date of the evidence.
  return finalizeCheck(ctx, meta, order, precheck, evidence.BusinessDateLocal, now, kNumberingExternal, "", 0,
                       sequence, "");
}

// Writes a state that is not "applied" and returns a result holding only the evidence, with no
// payment or check. The evidence is taken by value, so the caller's copy is unchanged.
Result<ExternalSettlementResult> Service::settleEvidenceState(const Context& ctx, payment::PaymentEvidence evidence,
                                                              std::string_view state, std::string_view code,
                                                              Time now) {
  evidence.State = std::string(state);
  evidence.UpdatedAt = now;
  // A blank code clears the stored one, which is how a pending fact ends up without a reason.
  evidence.ReconciliationCode = external_settlement::Present(TrimSpace(code));
  NORVA_TRY_VOID(repo_->UpdatePaymentEvidenceState(ctx, evidence));
  return ExternalSettlementResult{.Evidence = std::move(evidence)};
}

// Rebuilds the answer of the earlier report from stored rows and writes nothing. A parked fact
// without a payment returns just its evidence and code.
Result<ExternalSettlementResult> Service::replayedSettlement(const Context& ctx,
                                                             const payment::PaymentEvidence& evidence) {
  ExternalSettlementResult result{.Evidence = evidence, .Replayed = true};
  if (evidence.AppliedPaymentID) {
    result.PaymentID = *evidence.AppliedPaymentID;
    if (evidence.OrderID) {
      auto check = repo_->GetCheckByOrder(ctx, *evidence.OrderID);
      // A missing check is a valid outcome, since the payment may have covered only part of the
      // total. If another payment has closed the order since, the replay returns that check's id,
      // although the first answer had none.
      if (check) {
        result.CheckID = check->ID;
      } else if (!Is(check.error(), domainerror::kErrNotFound)) {
        return Fail(check.error());
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// refund and void facts

Result<ExternalSettlementResult> Service::RecordExternalCompensation(const Context& ctx,
                                                                     const ExternalCompensationCommand& cmd) {
  NORVA_TRY_VOID(validateExternalCompensation(cmd));
  const shared::CommandMeta meta = external_settlement::FactMeta(cmd);
  shared::Audit audit = external_settlement::SettlementAudit("compensation.record", meta);
  shared::AuditAttempt(ctx, audit, "external compensation requested",
                       {{"fact_type", cmd.FactType}, {"amount_minor", cmd.Amount}});
  Result<ExternalSettlementResult> result = tx_->WithinTx(
      ctx, [&](const Context& tx_ctx) { return applyExternalCompensation(tx_ctx, meta, cmd); });
  // The id is set only on success, because a failed result holds no evidence.
  if (result) audit.DataObjectID = result->Evidence.ID;
  shared::AuditLifecycleOutcome(ctx, audit, "external compensation completed", result);
  return result;
}

// Follows the payment path up to the order lookup, then requires an applied original payment and
// records the amount against it as a part of the order's compensation.
Result<ExternalSettlementResult> Service::applyExternalCompensation(const Context& ctx,
                                                                    const shared::CommandMeta& meta,
                                                                    const ExternalCompensationCommand& cmd) {
  using namespace domainerror;
  const Time now = clock_->Now();
  // The lookup uses the reversal's own transaction id and its fact type, so a refund and a void
  // that share an id are separate facts.
  auto found = repo_->GetPaymentEvidenceByIdentity(
      ctx, payment::EvidenceIdentity{cmd.RestaurantID, cmd.ProviderID, cmd.MerchantAccountID, cmd.TransactionID,
                                     cmd.FactType});
  payment::PaymentEvidence evidence;
  if (!found) {
    if (!Is(found.error(), kErrNotFound)) return Fail(found.error());
    NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, cmd.RestaurantID));
    NORVA_TRY(std::string business_date, reference::BusinessDateLocal(cmd.OccurredAt, restaurant));
    evidence = external_settlement::NewEvidence(ids_->NewID(), cmd, cmd.FactType,
                                                external_settlement::Present(cmd.IntegrationID),
                                                cmd.OriginalTransactionID, std::move(business_date), now);
    NORVA_TRY_VOID(repo_->CreatePaymentEvidence(ctx, evidence));
  } else {
    NORVA_TRY(auto effective, effectiveEvidence(ctx, *found));
    const payment::PaymentEvidence& e = effective.first;
    // The original transaction id is compared too, so the same reversal cannot be pointed at
    // another payment by a second report.
    const bool same = e.PayloadHash == cmd.PayloadHash && e.Amount == cmd.Amount && e.Currency == cmd.Currency &&
                      e.MethodCode == cmd.MethodCode && e.OccurredAt == cmd.OccurredAt &&
                      external_settlement::Equals(e.OriginalTransactionID, cmd.OriginalTransactionID) &&
                      external_settlement::Equals(e.DeliveryOrderID, cmd.DeliveryOrderID) &&
                      external_settlement::Equals(e.IntegrationID, cmd.IntegrationID);
    if (!same) return Fail(external_settlement::IdentityConflict());
    if (e.State == payment::kEvidenceApplied || e.State == payment::kEvidenceReconciliationRequired) {
      return replayedCompensation(ctx, e);
    }
    evidence = std::move(effective.first);
  }
  // Here a parked fact is always written to its row, unlike in applyExternalEvidence, where the
  // record flag decides.
  auto park = [&](std::string_view code) {
    return settleEvidenceState(ctx, evidence, payment::kEvidenceReconciliationRequired, code, now);
  };
  if (!TrimSpace(cmd.ReconciliationCode).empty()) return park(cmd.ReconciliationCode);
  auto creation = repo_->FindSystemOrderCreation(ctx, "", cmd.DeliveryOrderID);
  if (!creation) {
    if (!Is(creation.error(), kErrNotFound)) return Fail(creation.error());
    return settleEvidenceState(ctx, evidence, payment::kEvidencePendingOrder, "", now);
  }
  if (creation->RestaurantID != cmd.RestaurantID || creation->IntegrationID != cmd.IntegrationID) {
    return park("order_binding_mismatch");
  }
  // The original is looked up under the same restaurant, provider and merchant account as the
  // reversal, so a payment taken through another account is not found.
  auto original_row = repo_->GetPaymentEvidenceByIdentity(
      ctx, payment::EvidenceIdentity{cmd.RestaurantID, cmd.ProviderID, cmd.MerchantAccountID,
                                     cmd.OriginalTransactionID, payment::kFactPayment});
  if (!original_row) {
    if (Is(original_row.error(), kErrNotFound)) return park("original_payment_missing");
    return Fail(original_row.error());
  }
  // The original is read with its resolution as well, so a payment applied by a resolution can be
  // reversed even if its stored row shows another state.
  NORVA_TRY(auto original_effective, effectiveEvidence(ctx, *original_row));
  const payment::PaymentEvidence& original = original_effective.first;
  if (original.State != payment::kEvidenceApplied || !original.AppliedPaymentID) {
    return park("original_payment_missing");
  }
  // Matching transaction ids are not enough: the original must also belong to the same local
  // order, delivery order and integration.
  if (!external_settlement::Equals(original.OrderID, creation->OrderID) ||
      !external_settlement::Equals(original.DeliveryOrderID, cmd.DeliveryOrderID) ||
      !external_settlement::Equals(original.IntegrationID, cmd.IntegrationID)) {
    return park("order_binding_mismatch");
  }
  NORVA_TRY(payment::Payment paid, repo_->GetPayment(ctx, *original.AppliedPaymentID));
  // A mismatch here is an error and not a parked fact, because it contradicts the link between two
  // local records and does not come from what the provider reported.
  if (paid.RestaurantID != cmd.RestaurantID || paid.SettlementScope != payment::kScopeExternal ||
      !external_settlement::Equals(paid.EvidenceID, original.ID)) {
    return Fail(kErrDomainInvariantViolation, "original payment does not belong to its evidence");
  }
  if (paid.Currency != cmd.Currency) return park("currency_mismatch");
  if (paid.Method != cmd.MethodCode) return park("method_unavailable");
  NORVA_TRY(std::int64_t refunded, repo_->SumFinancialOperationAmountByPayment(ctx, paid.ID, kOperationRefund));
  NORVA_TRY(std::int64_t cancelled,
            repo_->SumFinancialOperationAmountByPayment(ctx, paid.ID, kOperationCancellation));
  // Refunds and cancellations draw on the same payment amount. With 5000 paid, 1500 refunded and
  // 1000 cancelled, 2500 is left: a reversal of 2500 passes and 2501 parks.
  if (paid.Amount - (refunded + cancelled) < cmd.Amount) return park("refund_exceeds_payment");
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, creation->OrderID));
  // A void is recorded as a cancellation and a refund as a refund. This type goes on the single
  // operation, and the sums above read the two types separately.
  const std::string type = cmd.FactType == payment::kFactVoid ? kOperationCancellation : kOperationRefund;
  // An operator's reason takes precedence. Otherwise a fixed text is built around the fact type,
  // so the operation always carries a reason.
  const std::string reason =
      !cmd.operatorReason.empty() ? cmd.operatorReason : "external_" + cmd.FactType + "_confirmed";
  NORVA_TRY(Compensation compensation,
            ensureCompensation(ctx, order, kOperationRefund, reason, cmd.operatorActorID, now));
  // EvidenceID links the operation to the fact, and a replay depends on it to find the
  // compensation again. The business date is that of the reversal, not of the original payment.
  Operation op{.EvidenceID = evidence.ID,
               .Type = type,
               .Amount = cmd.Amount,
               .BusinessDateLocal = evidence.BusinessDateLocal,
               .Reason = reason,
               .CreatedByEmployeeID = cmd.operatorActorID};
  NORVA_TRY_VOID(recordCompensationPart(ctx, compensation, paid, std::move(op), now, meta));
  // Marked as applied only after the part has been recorded, since a replay treats an applied
  // reversal without an operation as a broken invariant. AppliedPaymentID is not set here.
  evidence.State = payment::kEvidenceApplied;
  evidence.OrderID = order.ID;
  evidence.AppliedAt = now;
  evidence.UpdatedAt = now;
  evidence.ReconciliationCode.reset();
  NORVA_TRY_VOID(repo_->UpdatePaymentEvidenceState(ctx, evidence));
  // Read after the part was recorded, so the returned state takes this reversal into account.
  NORVA_TRY(CompensationState state, compensationState(ctx, compensation));
  return ExternalSettlementResult{.Evidence = std::move(evidence),
                                  .Compensation = std::move(state),
                                  .CheckID = compensation.CheckID};
}

Result<ExternalSettlementResult> Service::replayedCompensation(const Context& ctx,
                                                               const payment::PaymentEvidence& evidence) {
  using namespace domainerror;
  ExternalSettlementResult result{.Evidence = evidence, .Replayed = true};
  // A parked reversal has no operation to look up, so only its evidence and code are returned.
  if (evidence.State != payment::kEvidenceApplied) return result;
  NORVA_TRY(std::vector<Operation> ops, repo_->ListCompensationOperationsByEvidence(ctx, evidence.ID));
  if (ops.empty()) return Fail(kErrDomainInvariantViolation, "applied reversal has no financial operation");
  // The first operation is enough to reach the compensation. The state returned is computed now,
  // so it can include parts recorded after the first report.
  NORVA_TRY(Compensation compensation, repo_->GetCompensation(ctx, ops.front().CompensationID));
  result.CheckID = compensation.CheckID;
  NORVA_TRY(result.Compensation, compensationState(ctx, compensation));
  return result;
}

}  // namespace norva::checkout::app
