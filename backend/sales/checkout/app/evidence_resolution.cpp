// Evidence resolution: an operator's final decision on a parked provider payment fact, either applying
// it to its order after all or recording that the provider returned it in full through its refund and
// void facts. The decision is stored beside the evidence rows, which never change; the state the
// operator decides on carries a hash that the decision quotes.

#include <algorithm>

#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/app/service.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::checkout::app {

namespace evidence_resolution {

using namespace domainerror;

// Applies twice: to the ids a command may list and to the related facts a state may contain.
inline constexpr std::size_t kMaxRelatedEvidence = 100;

// What a resolution's request hash is taken over: the command as the operator sent it, the reason
// trimmed and the related ids sorted (absent when the command carried no list).
struct RequestHashRecord {
  // The member values are hashed in the form they have after trimming and sorting in
  // ResolveExternalEvidenceAsOperator, so harmless differences in spacing or order do not turn a
  // retry into another request.
  std::string Evidence;
  std::string Delivery;
  std::string State;
  std::string Action;
  std::string Document;
  std::string Reason;
  std::optional<std::vector<std::string>> Related;
};
// These names are part of the hashed text. Renaming one would change the hash of the same command,
// and its replay would be refused as a different resolution.
NORVA_JSON_RECORD(RequestHashRecord, (Evidence, "Evidence"), (Delivery, "Delivery"), (State, "State"),
                  (Action, "Action"), (Document, "Document"), (Reason, "Reason"), (Related, "Related"));

// The payload of "ExternalEvidenceResolved": the resolution and the stored rows it covers.
struct ResolvedPayload {
  // Facts follow the order of Resolution.EvidenceIDs: the resolved payment first, then the related
  // refund and void facts.
  payment::EvidenceResolution Resolution;
  std::vector<ExternalEvidenceView> Facts;
};
NORVA_JSON_RECORD(ResolvedPayload, (Resolution, "resolution"), (Facts, "facts"));

// Built without an object id, since the resolution gets its id inside the transaction. The caller
// adds it on success.
shared::Audit ResolutionAudit(const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.external_settlement",
                       .Action = "evidence.resolve",
                       .DataObject = "payment_evidence_resolution",
                       .DataDirection = "write",
                       .Meta = meta};
}

// A fact is open for a decision while no payment was made from it and it waits for its order or
// for reconciliation. Both the resolved payment and the refund and void facts offered against it
// must meet this.
bool Parked(const payment::PaymentEvidence& e) {
  return !e.AppliedPaymentID &&
         (e.State == payment::kEvidencePendingOrder || e.State == payment::kEvidenceReconciliationRequired);
}

// A missing value passes, because a provider fact may arrive without its binding. Only a binding
// that contradicts the expected one is refused.
bool AbsentOrEqual(const std::optional<std::string>& value, std::string_view expected) {
  return !value || *value == expected;
}

}  // namespace evidence_resolution

// Shapes a stored row for the operator's state and for the event. The fields enter the state hash,
// so adding or dropping one changes it. The integration id and payload hash are left out, which is
// why resolveInTx loads the row itself.
ExternalEvidenceView EvidenceView(const payment::PaymentEvidence& e) {
  return ExternalEvidenceView{.OriginalTransactionID = e.OriginalTransactionID,
                              .ID = e.ID,
                              .DeliveryOrderID = e.DeliveryOrderID,
                              .OrderID = e.OrderID,
                              .ProviderID = e.ProviderID,
                              .MerchantAccountID = e.MerchantAccountID,
                              .TransactionID = e.ExternalTransactionID,
                              .FactType = e.FactType,
                              .Amount = e.Amount,
                              .Currency = e.Currency,
                              .MethodCode = e.MethodCode,
                              .OccurredAt = e.OccurredAt,
                              .ReceivedAt = e.ReceivedAt,
                              .BusinessDateLocal = e.BusinessDateLocal,
                              .SourceKind = e.SourceKind,
                              .State = e.State,
                              .ReconciliationCode = e.ReconciliationCode,
                              .PaymentID = e.AppliedPaymentID,
                              .OperatorReason = e.OperatorReason};
}

// A closed check is reported as "paid" and an order still open as "partially_paid". Without a sink
// this succeeds and does nothing.
Status Service::recordSystemFinancialState(const Context& ctx, std::string_view order_id, bool check_closed, Time at) {
  if (!system_financial_projection_) return Ok();
  return system_financial_projection_->RecordSystemFinancialState(ctx, order_id,
                                                                  check_closed ? "paid" : "partially_paid", at);
}

// ---------------------------------------------------------------------------------------------
// the state an operator decides on

Result<EvidenceResolutionState> Service::evidenceResolutionState(const Context& ctx, std::string_view restaurant_id,
                                                                 std::string_view evidence_id,
                                                                 std::string_view delivery_order_id) {
  using namespace domainerror;
  // Gathers the fact, its order's financial state, an earlier resolution and the related facts,
  // then hashes them. The same method serves the operator's read and the decision, so both hash
  // the same content when nothing has changed.
  NORVA_TRY(payment::PaymentEvidence evidence, repo_->GetPaymentEvidence(ctx, evidence_id));
  if (evidence.RestaurantID != restaurant_id) return Fail(kErrForbidden, "evidence is outside operator restaurant");
  // Refund and void facts are not resolved on their own; they take part as related facts of the
  // payment they return.
  if (evidence.FactType != payment::kFactPayment) {
    return Fail(kErrInvalidDomainOperation, "only a payment fact can be resolved");
  }
  // The operator may name the delivery order for a fact that has none, but cannot override the one
  // the fact carries.
  std::string delivery(delivery_order_id);
  if (evidence.DeliveryOrderID) {
    if (!delivery.empty() && delivery != *evidence.DeliveryOrderID) {
      return Fail(kErrDomainInvariantViolation, "evidence belongs to another delivery order");
    }
    delivery = *evidence.DeliveryOrderID;
  }
  EvidenceResolutionState state{.Evidence = EvidenceView(evidence),
                                .DeliveryOrderID = delivery,
                                .IntegrationID = evidence.IntegrationID.value_or("")};
  if (!delivery.empty()) {
    // A delivery order without a created order is allowed. Financial then stays empty: a return
    // can still be recorded, while applying the payment is refused in resolveInTx.
    auto creation = repo_->FindSystemOrderCreation(ctx, "", delivery);
    if (creation) {
      // Restaurant, integration and order must agree wherever the fact states them. Values the
      // fact lacks are not held against it, and the integration is then taken from the order
      // creation.
      if (creation->RestaurantID != restaurant_id ||
          (!state.IntegrationID.empty() && state.IntegrationID != creation->IntegrationID) ||
          (evidence.OrderID && *evidence.OrderID != creation->OrderID)) {
        return Fail(kErrDomainInvariantViolation, "evidence does not match the delivery order");
      }
      state.IntegrationID = creation->IntegrationID;
      NORVA_TRY(state.Financial, externalFinancialState(ctx, creation->OrderID));
    } else if (!Is(creation.error(), kErrNotFound)) {
      return Fail(creation.error());
    }
  }
  // An existing resolution is part of the state, so deciding on the evidence also changes its
  // hash.
  auto resolution = repo_->GetEvidenceResolution(ctx, evidence.ID);
  if (resolution) {
    state.Resolution = std::move(*resolution);
  } else if (!Is(resolution.error(), kErrNotFound)) {
    return Fail(resolution.error());
  }
  NORVA_TRY(std::vector<payment::PaymentEvidence> related, repo_->ListRelatedCompensationEvidence(ctx, evidence));
  // Too many facts is an error, not a shortened list, because the operator would otherwise decide
  // on an incomplete picture.
  if (related.size() > evidence_resolution::kMaxRelatedEvidence) {
    return Fail(kErrDomainInvariantViolation, "more than 100 related refund and void facts");
  }
  for (const payment::PaymentEvidence& r : related) state.Related.push_back(EvidenceView(r));
  // Must stay the last step: the hash is taken over the filled state while its own field is still
  // unset. Through Financial it also covers the order hash, so a change to the order or its check
  // makes the decision stale as well.
  state.StateHash = shared::SHA256Hex(json::EncodeText(state));
  return state;
}

Result<EvidenceResolutionState> Service::EvidenceResolutionAsOperator(const Context& ctx,
                                                                      std::string_view evidence_id,
                                                                      std::string_view delivery_order_id,
                                                                      const shared::CommandMeta& meta) {
  using namespace domainerror;
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<EvidenceResolutionState> {
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.order.view"));
    if (!op) return Fail(kErrForbidden);
    return evidenceResolutionState(tx_ctx, op->Employee.RestaurantID, evidence_id, delivery_order_id);
  });
}

// ---------------------------------------------------------------------------------------------
// the decision

Result<payment::EvidenceResolution> Service::ResolveExternalEvidenceAsOperator(
    const Context& ctx, const ResolveExternalEvidenceCommand& given) {
  using namespace domainerror;
  // A working copy, since the reason is trimmed and the related ids are sorted in place before
  // hashing.
  ResolveExternalEvidenceCommand cmd = given;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  cmd.Reason = std::string(TrimSpace(cmd.Reason));
  const bool apply = cmd.Action == payment::kResolutionApplyPayment;
  const bool returned = cmd.Action == payment::kResolutionExternalReturnCompleted;
  const std::size_t related_count = cmd.RelatedEvidenceIDs ? cmd.RelatedEvidenceIDs->size() : 0;
  // Applying a payment takes no related facts, so a list with entries is refused for that action.
  // The document reference must not be blank and may have up to 200 bytes; unlike the reason it is
  // kept as sent, with its spaces.
  if (meta.CommandID.empty() || cmd.EvidenceID.empty() || cmd.ExpectedStateHash.size() != 64 || cmd.Reason.empty() ||
      cmd.Reason.size() > 1000 || TrimSpace(cmd.DocumentReference).empty() || cmd.DocumentReference.size() > 200 ||
      related_count > evidence_resolution::kMaxRelatedEvidence || !(apply || returned) ||
      (apply && related_count > 0)) {
    return Fail(kErrInvalidDomainOperation);
  }
  if (cmd.RelatedEvidenceIDs) {
    std::vector<std::string>& related = *cmd.RelatedEvidenceIDs;
    // Sorting puts equal ids next to each other, so comparing neighbours finds duplicates, and it
    // makes {b, a} and {a, b} the same request. A repeated fact would otherwise be counted twice
    // towards the returned amount.
    std::sort(related.begin(), related.end());
    for (std::size_t i = 0; i < related.size(); ++i) {
      if (related[i].empty() || related[i] == cmd.EvidenceID || (i > 0 && related[i] == related[i - 1])) {
        return Fail(kErrInvalidDomainOperation, "related evidence ids must be distinct and differ from the evidence");
      }
    }
  }
  // Taken after trimming and sorting. Moving it above them would make equal requests hash
  // differently.
  const std::string request_hash = shared::SHA256Hex(json::EncodeText(evidence_resolution::RequestHashRecord{
      .Evidence = cmd.EvidenceID,
      .Delivery = cmd.DeliveryOrderID,
      .State = cmd.ExpectedStateHash,
      .Action = cmd.Action,
      .Document = cmd.DocumentReference,
      .Reason = cmd.Reason,
      .Related = cmd.RelatedEvidenceIDs}));
  shared::Audit audit = evidence_resolution::ResolutionAudit(meta);
  shared::AuditAttempt(ctx, audit, "external evidence resolution requested", {{"reason_provided", true}});
  Result<payment::EvidenceResolution> result = tx_->WithinTx(
      ctx, [&](const Context& tx_ctx) { return resolveInTx(tx_ctx, cmd, meta, request_hash); });
  // On failure the id stays empty, because no resolution was stored.
  if (result) audit.DataObjectID = result->ID;
  shared::AuditLifecycleOutcome(ctx, audit, "external evidence resolution completed", result,
                                {{"reason_provided", true}});
  return result;
}

Result<payment::EvidenceResolution> Service::resolveInTx(const Context& ctx, const ResolveExternalEvidenceCommand& cmd,
                                                         const shared::CommandMeta& meta,
                                                         const std::string& request_hash) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.payments.external.confirm"));
  if (!op) return Fail(kErrForbidden);
  const std::string& restaurant_id = op->Employee.RestaurantID;
  // The replay must come first. After a successful decision the evidence is resolved and its state
  // hash has changed, so a retry of the same command would fail both checks below.
  auto stored = repo_->GetEvidenceResolutionByCommand(ctx, meta.CommandID);
  if (stored) {
    if (stored->RestaurantID != restaurant_id || stored->ActorEmployeeID != op->Employee.ID ||
        stored->RequestHash != request_hash) {
      return Fail(kErrDomainInvariantViolation, "command id was used for another evidence resolution");
    }
    return stored;
  }
  if (!Is(stored.error(), kErrNotFound)) return Fail(stored.error());

  NORVA_TRY(EvidenceResolutionState state,
            evidenceResolutionState(ctx, restaurant_id, cmd.EvidenceID, cmd.DeliveryOrderID));
  // Tested before the hash, which would differ too, so the operator learns the real reason for the
  // refusal.
  if (state.Resolution) return Fail(kErrDomainInvariantViolation, "evidence is already resolved");
  if (state.StateHash != cmd.ExpectedStateHash) {
    return Fail(kErrDomainInvariantViolation, "evidence changed since its resolution state was read");
  }
  // The binding may come from the fact, the operator or the order creation, but both ids have to
  // be known by now because the resolution stores them.
  if (state.DeliveryOrderID.empty() || state.IntegrationID.empty()) {
    return Fail(kErrDomainInvariantViolation, "evidence has no delivery order binding");
  }
  NORVA_TRY(payment::PaymentEvidence evidence, repo_->GetPaymentEvidence(ctx, cmd.EvidenceID));
  if (!evidence_resolution::Parked(evidence)) return Fail(kErrDomainInvariantViolation, "evidence is not parked");
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));

  const Time now = clock_->Now();
  payment::EvidenceResolution resolution{.ID = ids_->NewID(),
                                         .CommandID = meta.CommandID,
                                         .RestaurantID = restaurant_id,
                                         .IntegrationID = state.IntegrationID,
                                         .DeliveryOrderID = state.DeliveryOrderID,
                                         .OrderID = state.Financial ? state.Financial->OrderID : std::string(),
                                         .Action = cmd.Action,
                                         .RequestHash = request_hash,
                                         .DocumentReference = cmd.DocumentReference,
                                         .Reason = cmd.Reason,
                                         .ActorEmployeeID = op->Employee.ID,
                                         .CreatedAt = now};
  // The resolved payment takes index 0 and the related facts follow. validateReturnedEvidence
  // depends on this and starts at index 1.
  resolution.EvidenceIDs.push_back(evidence.ID);
  if (cmd.RelatedEvidenceIDs) {
    resolution.EvidenceIDs.insert(resolution.EvidenceIDs.end(), cmd.RelatedEvidenceIDs->begin(),
                                  cmd.RelatedEvidenceIDs->end());
  }
  // A completed return moves no money here and leaves the order as it is; the facts are checked
  // and the decision is stored. The other action goes through the settlement path.
  if (cmd.Action == payment::kResolutionExternalReturnCompleted) {
    NORVA_TRY_VOID(validateReturnedEvidence(ctx, evidence, resolution));
  } else {
    if (!state.Financial || !system_prechecks_ || !system_financial_projection_) {
      return Fail(kErrDomainInvariantViolation, "payment cannot be applied on this node");
    }
    // The binding found for the decision is set on a copy, so a payment fact that arrived without
    // one can be applied to the right order while the loaded row keeps its own values.
    payment::PaymentEvidence bound = evidence;
    bound.DeliveryOrderID = resolution.DeliveryOrderID;
    bound.IntegrationID = resolution.IntegrationID;
    // Rebuilds the settlement from the stored fact. Amount, currency, method and transaction come
    // from the evidence, not from the operator, who chooses only whether it is applied.
    const ExternalSettlementCommand settlement{.CommandID = meta.CommandID,
                                              .NodeDeviceID = meta.NodeDeviceID,
                                              .RestaurantID = resolution.RestaurantID,
                                              .DeliveryOrderID = resolution.DeliveryOrderID,
                                              .IntegrationID = resolution.IntegrationID,
                                              .ProviderID = evidence.ProviderID,
                                              .MerchantAccountID = evidence.MerchantAccountID,
                                              .TransactionID = evidence.ExternalTransactionID,
                                              .MethodCode = evidence.MethodCode,
                                              .Amount = evidence.Amount,
                                              .Currency = evidence.Currency,
                                              .OccurredAt = evidence.OccurredAt,
                                              .PayloadHash = evidence.PayloadHash};
    NORVA_TRY(ExternalSettlementResult applied, applyExternalEvidence(ctx, meta, settlement, std::move(bound), false));
    // The ids of the payment and the check go into the resolution, so it is stored after the
    // settlement. An empty check id means the order is not closed yet and is projected as
    // partially paid.
    resolution.PaymentID = applied.PaymentID;
    resolution.CheckID = applied.CheckID;
    NORVA_TRY_VOID(recordSystemFinancialState(ctx, resolution.OrderID, !resolution.CheckID.empty(), clock_->Now()));
  }
  NORVA_TRY_VOID(repo_->CreateEvidenceResolution(ctx, resolution));
  NORVA_TRY_VOID(writeEvidenceResolution(ctx, meta, resolution));
  return resolution;
}

// Accepts a return only if the related facts give back exactly the amount of the payment, no more
// and no less, and at least one stored record ties it to the order.
Status Service::validateReturnedEvidence(const Context& ctx, const payment::PaymentEvidence& evidence,
                                         const payment::EvidenceResolution& resolution) {
  using namespace domainerror;
  if (resolution.EvidenceIDs.size() < 2) {
    return Fail(kErrInvalidDomainOperation, "a returned payment needs its refund or void facts");
  }
  std::int64_t remaining = evidence.Amount;
  // A delivery order id typed in by the operator is not enough by itself. The link must come from
  // the payment fact, from an order found for that id, or from one of the related facts in the
  // loop.
  bool bound = evidence.DeliveryOrderID.has_value() || !resolution.OrderID.empty();
  auto mismatch = [] { return Fail(kErrDomainInvariantViolation, "related facts do not return the payment"); };
  for (std::size_t i = 1; i < resolution.EvidenceIDs.size(); ++i) {
    NORVA_TRY(payment::PaymentEvidence x, repo_->GetPaymentEvidence(ctx, resolution.EvidenceIDs[i]));
    // Each fact must be an open refund or void of this very transaction, with the same restaurant,
    // provider, account, currency and method. The amount test keeps remaining from going negative:
    // against 1000, facts of 600 and 400 end at 0, while 600 and 500 fail because 500 exceeds the
    // 400 left.
    if (!evidence_resolution::Parked(x) || x.RestaurantID != evidence.RestaurantID ||
        x.ProviderID != evidence.ProviderID || x.MerchantAccountID != evidence.MerchantAccountID ||
        x.Currency != evidence.Currency || x.MethodCode != evidence.MethodCode || !x.OriginalTransactionID ||
        *x.OriginalTransactionID != evidence.ExternalTransactionID ||
        (x.FactType != payment::kFactRefund && x.FactType != payment::kFactVoid) || x.Amount > remaining ||
        !evidence_resolution::AbsentOrEqual(x.DeliveryOrderID, resolution.DeliveryOrderID) ||
        !evidence_resolution::AbsentOrEqual(x.IntegrationID, resolution.IntegrationID)) {
      return mismatch();
    }
    // A fact with a resolution of its own is already accounted for and cannot be used for another
    // return.
    auto own = repo_->GetEvidenceResolution(ctx, x.ID);
    if (own) return mismatch();
    if (!Is(own.error(), kErrNotFound)) return Fail(own.error());
    if (x.DeliveryOrderID) bound = true;
    remaining -= x.Amount;
  }
  // A remainder means a partial return, which cannot be recorded as completed.
  if (remaining != 0 || !bound) return mismatch();
  return Ok();
}

// Publishes the decision with the facts it covers. The rows are read again by id, so in the apply
// case the payment fact is shown as it stands after the settlement.
Status Service::writeEvidenceResolution(const Context& ctx, const shared::CommandMeta& meta,
                                        const payment::EvidenceResolution& resolution) {
  evidence_resolution::ResolvedPayload payload{.Resolution = resolution};
  for (const std::string& id : resolution.EvidenceIDs) {
    NORVA_TRY(payment::PaymentEvidence fact, repo_->GetPaymentEvidence(ctx, id));
    payload.Facts.push_back(EvidenceView(fact));
  }
  return writeEvent(ctx, meta, resolution.RestaurantID, "", "PaymentEvidenceResolution", resolution.ID,
                    "ExternalEvidenceResolved", shared::EncodePayload(payload));
}

}  // namespace norva::checkout::app
