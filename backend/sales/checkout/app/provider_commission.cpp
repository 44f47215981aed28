// Provider commission: what a delivery provider takes out of an externally priced sale order (and its
// guest-settlement children) as priced locally, the list of those states for the restaurant, and the
// one-time confirmation of the real amount from the provider's statement, told to the delivery
// projection through the commission sink.

#include <algorithm>

#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/app/service.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"

namespace norva::checkout::app {

namespace provider_commission {

using namespace domainerror;

// Up to this bound a double holds integers exactly; above it a JSON reader that keeps numbers as
// doubles would round, for example 9007199254740993 to 9007199254740992. It caps both the summed
// totals and the amount a command may confirm.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// The request in the form that is hashed, so a repeated command id can be compared with the stored
// confirmation. Changing what is encoded here changes the hash, and a repeat of an already stored
// command would then be refused.
struct RequestHashRecord {
  std::string DeliveryOrderID;
  std::string ExpectedHash;
  std::string Currency;
  std::string Provider;
  std::string Merchant;
  std::string Reference;
  std::string Reason;
  std::int64_t Amount = 0;
  Time At{};
};
NORVA_JSON_RECORD(RequestHashRecord, (DeliveryOrderID, "DeliveryOrderID"), (ExpectedHash, "ExpectedHash"),
                  (Currency, "Currency"), (Provider, "Provider"), (Merchant, "Merchant"), (Reference, "Reference"),
                  (Reason, "Reason"), (Amount, "Amount"), (At, "At"));

// A text the command names as entered: not blank, at most 200 bytes.
bool EnteredText(std::string_view text) { return !TrimSpace(text).empty() && text.size() <= 200; }

// The "source_connection_id" of an order's external pricing document; empty when it has none.
Result<std::string> SourceConnectionID(const RawJSON& pricing) {
  // Unreadable text and a document that is not a JSON object are both refused, before any member
  // is looked up.
  Result<json::Json> doc = json::ParseWhole(pricing.Text);
  if (!doc || !doc->is_object()) return Fail(kErrInvalidDomainOperation, "external pricing is not readable");
  auto it = doc->find("source_connection_id");
  // A missing, non-text or empty member fails here, so a caller that gets a value holds a
  // non-empty id.
  if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Fail(kErrInvalidDomainOperation, "external pricing names no source connection");
  }
  return it->get<std::string>();
}

// DataObjectID stays unset because the confirmation has no id until it succeeds; the caller fills
// it in before the outcome is audited.
shared::Audit CommissionAudit(const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.provider_commission",
                       .Action = "commission.confirm",
                       .DataObject = "provider_commission_confirmation",
                       .DataDirection = "write",
                       .Meta = meta};
}

}  // namespace provider_commission

// Prices the sale and its settlement children one after another, sums the results, then lays a
// stored confirmation over the estimate. It opens no transaction of its own: its callers run it
// inside theirs, and the confirming path relies on that to compare the hash and write in the same
// transaction.
Result<ProviderCommissionState> Service::providerCommissionState(const Context& ctx, std::string_view order_id) {
  using namespace domainerror;
  if (!settings_.Pricing) return Fail(kErrDomainInvariantViolation, "pricing calculator is not configured");
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, order_id));
  // A settlement child asked for directly also ends as not found, because its purpose is not sale;
  // children are reached through their sale.
  if (order.Purpose != order::kPurposeSale || TrimSpace(order.ExternalPricingJSON.Text).empty()) {
    return Fail(kErrNotFound, "order is not an externally priced sale");
  }
  NORVA_TRY(std::string connection, provider_commission::SourceConnectionID(order.ExternalPricingJSON));
  NORVA_TRY(delivery::Fulfillment fulfillment, repo_->GetFulfillmentByOrder(ctx, order.ID));
  // The delivery order id is dereferenced below, so an absent one must be refused first.
  if (!fulfillment.DeliveryOrderID || fulfillment.RestaurantID != order.RestaurantID) {
    return Fail(kErrDomainInvariantViolation, "order fulfilment has no provider delivery order");
  }
  NORVA_TRY(std::vector<std::string> children, repo_->ListSettlementChildOrderIDs(ctx, order.ID));
  ProviderCommissionState state{.OrderID = order.ID,
                                .DeliveryOrderID = *fulfillment.DeliveryOrderID,
                                .SourceConnectionID = std::move(connection),
                                .Status = order.Status,
                                .Currency = order.CurrencyCode};
  json::OrderedJson parts = json::OrderedJson::array();
  std::vector<std::string> ids{order.ID};
  ids.insert(ids.end(), children.begin(), children.end());
  // The sale comes first and the children follow in the order the repository lists them. That
  // order goes into the hash, so the listing has to be stable for unchanged data.
  for (const std::string& id : ids) {
    order::Order priced_order = order;
    // The sale is already loaded and checked; a child is read here and must match in restaurant,
    // source order and purpose before its money is added.
    if (id != order.ID) {
      NORVA_TRY(priced_order, repo_->GetOrder(ctx, id));
      if (priced_order.RestaurantID != order.RestaurantID) {
        return Fail(kErrDomainInvariantViolation, "settlement child is of another restaurant");
      }
      if (priced_order.SourceOrderID.value_or("") != order.ID || priced_order.Purpose != order::kPurposeGuestSettlement) {
        return Fail(kErrDomainInvariantViolation, "settlement child does not belong to the order");
      }
    }
    NORVA_TRY(pricing::CalculationResult priced, settings_.Pricing->CalculateOrderPricing(ctx, id));
    // Amounts in different currencies cannot be summed, so one differing order fails the whole
    // state.
    if (priced.CurrencyCode != state.Currency) {
      return Fail(kErrDomainInvariantViolation, "priced currency differs from the order's");
    }
    // Negatives are refused first, and the limit is tested by subtraction so the sum itself cannot
    // overflow. With 9007199254740990 already collected, a further 1 passes and a further 2 is
    // refused.
    if (priced.GrandTotalMinor < 0 || priced.ProviderCommissionTotalMinor < 0 ||
        priced.GrandTotalMinor > provider_commission::kMaxSafeInteger - state.GuestTotalMinor ||
        priced.ProviderCommissionTotalMinor >
            provider_commission::kMaxSafeInteger - state.EstimatedProviderCommissionMinor) {
      return Fail(kErrInvalidDomainOperation, "priced totals are out of range");
    }
    state.GuestTotalMinor += priced.GrandTotalMinor;
    state.EstimatedProviderCommissionMinor += priced.ProviderCommissionTotalMinor;
    state.NetAfterExtractionMinor += priced.NetAfterExtractionMinor;
    // The encoded order is parsed back so that it sits in the array as an object and not as a
    // quoted string.
    NORVA_TRY(json::OrderedJson order_doc, shared::ParseRawJSON(RawJSON{order::EncodeOrderJSON(priced_order)}));
    parts.push_back(std::move(order_doc));
    parts.push_back(json::Encode(priced));
  }
  // The estimate stands as the commission until a confirmation replaces it below.
  state.ProviderCommissionMinor = state.EstimatedProviderCommissionMinor;
  auto confirmation = repo_->GetProviderCommissionByOrder(ctx, order.ID);
  if (confirmation) {
    if (confirmation->Currency != state.Currency) {
      return Fail(kErrDomainInvariantViolation, "confirmed commission is in another currency");
    }
    // The cast copies just the proof part of the stored record into the state, leaving out what
    // the full confirmation adds to it.
    state.Confirmation = static_cast<const ProviderCommissionProof&>(*confirmation);
    state.ProviderCommissionMinor = confirmation->Amount;
    // The net already has the estimate taken out, so only the difference is applied. With a net of
    // 800, an estimate of 200 and a confirmed 230, it becomes 800 + 200 - 230 = 770.
    state.NetAfterExtractionMinor += state.EstimatedProviderCommissionMinor - confirmation->Amount;
    parts.push_back(json::Encode(*state.Confirmation));
  } else if (Is(confirmation.error(), kErrNotFound)) {
    // Not found is the normal unconfirmed case. The null keeps a place in the hashed array, so
    // recording a confirmation changes the hash even when orders and prices stay the same.
    parts.push_back(nullptr);
  } else {
    return Fail(confirmation.error());
  }
  // Covers the orders, their prices and the confirmation. A client sends this value back when
  // confirming, which proves which state it was looking at.
  state.StateHash = shared::SHA256Hex(json::Dump(parts));
  return state;
}

Result<ProviderCommissionState> Service::ProviderCommissionAsOperator(const Context& ctx,
                                                                      std::string_view delivery_order_id,
                                                                      const shared::CommandMeta& meta) {
  using namespace domainerror;
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<ProviderCommissionState> {
    // The session check can succeed without yielding an operator; this path needs one for the
    // restaurant comparison, so an empty result is refused.
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.order.view"));
    if (!op) return Fail(kErrForbidden);
    NORVA_TRY(order::SystemOrderCreation creation, repo_->FindSystemOrderCreation(tx_ctx, "", delivery_order_id));
    if (creation.RestaurantID != op->Employee.RestaurantID) {
      return Fail(kErrForbidden, "delivery order is outside operator restaurant");
    }
    return providerCommissionState(tx_ctx, creation.OrderID);
  });
}

Result<std::vector<ProviderCommissionState>> Service::ListProviderCommissionsAsOperator(
    const Context& ctx, std::int64_t limit, std::int64_t offset, const shared::CommandMeta& meta) {
  using namespace domainerror;
  // Page size runs from 1 to 200; values outside are refused and not clamped, unlike a large
  // offset, where 3000000000 becomes 2147483647.
  if (limit < 1 || limit > 200 || offset < 0) return Fail(kErrInvalidDomainOperation);
  // An offset beyond the store's range is past the end of any page.
  offset = std::min<std::int64_t>(offset, INT32_MAX);
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<std::vector<ProviderCommissionState>> {
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.order.view"));
    if (!op) return Fail(kErrForbidden);
    // Both casts to int keep their value because of the limits applied above.
    NORVA_TRY(std::vector<std::string> ids,
              repo_->ListExternalPricingOrderIDs(tx_ctx, op->Employee.RestaurantID, static_cast<int>(limit),
                                                 static_cast<int>(offset)));
    std::vector<ProviderCommissionState> states;
    states.reserve(ids.size());
    for (const std::string& id : ids) {
      // One order whose state cannot be built fails the whole page with that order's error.
      NORVA_TRY(ProviderCommissionState state, providerCommissionState(tx_ctx, id));
      states.push_back(std::move(state));
    }
    return states;
  });
}

// Checks the command, fixes its hash, then runs the confirmation in one transaction with audit
// records before and after it. Sending the same command again returns the stored proof.
Result<ProviderCommissionProof> Service::ConfirmProviderCommissionAsOperator(
    const Context& ctx, const ConfirmProviderCommissionCommand& given) {
  using namespace domainerror;
  ConfirmProviderCommissionCommand cmd = given;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  cmd.Reason = std::string(TrimSpace(cmd.Reason));
  // The expected hash must have 64 characters, the length of a SHA-256 in hex. An amount of zero
  // is allowed, a missing one is not. The reason is measured after trimming, the three entered
  // texts as sent.
  if (meta.CommandID.empty() || cmd.ExpectedStateHash.size() != 64 || !cmd.Amount || *cmd.Amount < 0 ||
      *cmd.Amount > provider_commission::kMaxSafeInteger || cmd.ConfirmedAt == Time{} || cmd.Reason.empty() ||
      cmd.Reason.size() > 1000 || !provider_commission::EnteredText(cmd.ProviderID) ||
      !provider_commission::EnteredText(cmd.MerchantAccountID) ||
      !provider_commission::EnteredText(cmd.DocumentReference)) {
    return Fail(kErrInvalidDomainOperation);
  }
  // The hash takes the trimmed reason but the other texts as sent, so extra spaces around the
  // reason still count as the same request while a space added to the provider id does not.
  const std::string request_hash = shared::SHA256Hex(json::EncodeText(provider_commission::RequestHashRecord{
      .DeliveryOrderID = cmd.DeliveryOrderID,
      .ExpectedHash = cmd.ExpectedStateHash,
      .Currency = cmd.Currency,
      .Provider = cmd.ProviderID,
      .Merchant = cmd.MerchantAccountID,
      .Reference = cmd.DocumentReference,
      .Reason = cmd.Reason,
      .Amount = *cmd.Amount,
      .At = cmd.ConfirmedAt}));
  shared::Audit audit = provider_commission::CommissionAudit(meta);
  // The flag can be a constant because an empty reason was refused above.
  shared::AuditAttempt(ctx, audit, "provider commission confirmation requested", {{"reason_provided", true}});
  Result<ProviderCommissionProof> result = tx_->WithinTx(
      ctx, [&](const Context& tx_ctx) { return confirmCommissionInTx(tx_ctx, cmd, meta, request_hash); });
  if (result) audit.DataObjectID = result->ID;
  shared::AuditLifecycleOutcome(ctx, audit, "provider commission confirmation completed", result,
                                {{"reason_provided", true}});
  return result;
}

Result<ProviderCommissionProof> Service::confirmCommissionInTx(const Context& ctx,
                                                               const ConfirmProviderCommissionCommand& cmd,
                                                               const shared::CommandMeta& meta,
                                                               const std::string& request_hash) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.payments.external.confirm"));
  if (!op) return Fail(kErrForbidden);
  // The repeat is looked up before the state is built. Once the first run has stored its
  // confirmation, a repeat would otherwise stop at the already confirmed check below instead of
  // getting its proof back.
  auto stored = repo_->GetProviderCommissionByCommand(ctx, meta.CommandID);
  if (stored) {
    // A repeat has to come from the same employee and restaurant with the same request; otherwise
    // the id belongs to something else and the stored proof is not handed out.
    if (stored->RestaurantID != op->Employee.RestaurantID || stored->ActorEmployeeID != op->Employee.ID ||
        stored->RequestHash != request_hash) {
      return Fail(kErrDomainInvariantViolation, "command id was used for another commission confirmation");
    }
    return static_cast<const ProviderCommissionProof&>(*stored);
  }
  if (!Is(stored.error(), kErrNotFound)) return Fail(stored.error());
  NORVA_TRY(order::SystemOrderCreation creation, repo_->FindSystemOrderCreation(ctx, "", cmd.DeliveryOrderID));
  if (creation.RestaurantID != op->Employee.RestaurantID) {
    return Fail(kErrForbidden, "delivery order is outside operator restaurant");
  }
  NORVA_TRY(ProviderCommissionState state, providerCommissionState(ctx, creation.OrderID));
  if (state.Confirmation) return Fail(kErrDomainInvariantViolation, "provider commission is already confirmed");
  // The state is rebuilt inside this transaction, so an order, price or child changed after the
  // operator read it gives another hash and the confirmation is refused.
  if (state.StateHash != cmd.ExpectedStateHash) {
    return Fail(kErrDomainInvariantViolation, "provider commission changed since its state was read");
  }
  if (cmd.Currency != state.Currency) return Fail(kErrDomainInvariantViolation, "currency differs from the order's");
  // Checked before the row is written, since a confirmation that cannot be passed on must not be
  // stored.
  if (!provider_commission_projection_) {
    return Fail(kErrDomainInvariantViolation, "provider commission projection is not configured");
  }
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  ProviderCommissionConfirmation confirmation;
  confirmation.ID = ids_->NewID();
  confirmation.Amount = *cmd.Amount;
  confirmation.Currency = cmd.Currency;
  confirmation.ProviderID = cmd.ProviderID;
  confirmation.MerchantAccountID = cmd.MerchantAccountID;
  confirmation.DocumentReference = cmd.DocumentReference;
  // The time of confirmation is the caller's, while the time of recording comes from the server
  // clock.
  confirmation.ConfirmedAt = cmd.ConfirmedAt;
  confirmation.RecordedAt = clock_->Now();
  confirmation.ActorEmployeeID = op->Employee.ID;
  confirmation.Source = kCommissionSourceOperatorVerified;
  confirmation.RestaurantID = creation.RestaurantID;
  // These ids come from the system order creation record found above, so the row ties together the
  // order and delivery that were actually checked.
  confirmation.IntegrationID = creation.IntegrationID;
  confirmation.DeliveryOrderID = creation.DeliveryOrderID;
  confirmation.OrderID = creation.OrderID;
  confirmation.CommandID = meta.CommandID;
  confirmation.RequestHash = request_hash;
  confirmation.Reason = cmd.Reason;
  NORVA_TRY_VOID(repo_->CreateProviderCommission(ctx, confirmation));
  const ProviderCommissionProof& proof = confirmation;
  // The sink runs in the same transaction context as the insert, and its error fails the callback,
  // so the stored row and the projection are meant to succeed or fail together.
  NORVA_TRY_VOID(provider_commission_projection_->RecordProviderCommission(ctx, confirmation.OrderID, proof,
                                                                           clock_->Now()));
  return proof;
}

}  // namespace norva::checkout::app
