/*
 * Applies a provider's payment, refund or void to a delivery order and records the outcome as a
 * delivery result. One transaction persists the command, reads its latest result and the order's
 * latest projection, hands the money fact to checkout, and then writes the amended projection and
 * the result. A fact whose latest result is final is answered from that result, so the same
 * command can be sent again. One left awaiting action is decided afresh by the retry pass, which
 * sends its stored envelope through the same path.
 */
#include "backend/delivery/app/payment_executor.h"

#include <cctype>

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/order_wait.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"

namespace norva::delivery::app {

namespace payment_executor {

using namespace domainerror;

// Upper bound on the pending commands fetched by one retry pass.
constexpr int kRetryPage = 50;

std::unexpected<Error> Invalid(std::string_view detail) { return Fail(kErrInvalidDomainOperation, detail); }
std::unexpected<Error> Violation(std::string_view detail) { return Fail(kErrDomainInvariantViolation, detail); }

// A missing key and a value that is not a string both give an empty string, so callers test for
// emptiness and cannot tell the two apart.
std::string Text(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Gives the fallback for a missing key or a value that is not an integer. The default of -1 keeps
// an absent version from passing for version 0; the amount is read with a fallback of 0 instead.
std::int64_t Int(const json::Json& obj, const char* key, std::int64_t missing = -1) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return missing;
  return it->get<std::int64_t>();
}

// The envelope as the executor reads it.
struct PaymentEnvelope {
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string TransactionID;
  std::string FactType;
  std::optional<std::string> OriginalTransactionID;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string MethodCode;
  Time OccurredAt{};
  std::string ObservedStatus;
  std::string ObservedBasket;  // raw
  std::string ObservedPrice;   // raw
  std::string EffectHash;
};

// Reads the stored envelope in two passes: the parsed tree gives the typed fields and the checks,
// then the original text is split again to get the basket and price exactly as they were written.
// A failure at any step returns an error before any money is recorded.
Result<PaymentEnvelope> ReadEnvelope(const inbox::DeliveryCommand& cmd) {
  auto env = json::ParseWhole(cmd.EnvelopeJSON);
  if (!env || !env->is_object() || Int(*env, "schema_version") != 3) return Invalid("payment fact envelope is unreadable");
  auto payload = env->find("payload");
  auto context = env->find("financial_context");
  if (payload == env->end() || !payload->is_object() || context == env->end() || !context->is_object()) {
    return Invalid("payment fact envelope is unreadable");
  }
  auto observation = context->find("observation");
  if (observation == context->end() || !observation->is_object()) return Invalid("financial observation is missing");
  PaymentEnvelope out;
  out.ProviderID = Text(*payload, "provider_id");
  out.MerchantAccountID = Text(*payload, "merchant_account_id");
  out.TransactionID = Text(*payload, "external_transaction_id");
  out.FactType = Text(*payload, "fact_type");
  // Stays unset unless the member is a string, so a JSON null counts as no original transaction.
  // The choice between payment and compensation depends on this.
  if (auto o = payload->find("original_transaction_id"); o != payload->end() && o->is_string()) {
    out.OriginalTransactionID = o->get<std::string>();
  }
  out.Amount = Int(*payload, "amount_minor", 0);
  out.Currency = Text(*payload, "currency");
  out.MethodCode = Text(*payload, "method_code");
  auto occurred = ParseRFC3339(Text(*payload, "occurred_at"));
  if (!occurred) return Invalid("payment fact occurred_at is invalid");
  out.OccurredAt = *occurred;
  const std::int64_t observed_version = Int(*payload, "observed_version");
  const std::string observation_hash = Text(*context, "observation_hash");
  out.EffectHash = Text(*context, "effect_hash");
  // The observation must describe the order, restaurant and version the command was issued for.
  // With an expected version of 4, a status_version of 4 and an observed_version of 3 are refused
  // together, because both must equal 4. Both hashes must be 64 characters long.
  if (Text(*observation, "order_id") != cmd.DeliveryOrderID || Text(*observation, "restaurant_id") != cmd.RestaurantID ||
      Int(*observation, "status_version") != cmd.ExpectedVersion || observed_version != cmd.ExpectedVersion ||
      observation_hash.size() != 64 || out.EffectHash.size() != 64) {
    return Invalid("payment fact observation does not match the command");
  }
  out.ObservedStatus = Text(*observation, "status");
  // The observed basket and price are compared by their literal text.
  NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(cmd.EnvelopeJSON));
  NORVA_TRY(std::vector<json::RawMember> ctx_members,
            json::RawObjectMembers(json::RawMemberValue(members, "financial_context")));
  NORVA_TRY(std::vector<json::RawMember> obs_members,
            json::RawObjectMembers(json::RawMemberValue(ctx_members, "observation")));
  out.ObservedBasket = std::string(json::RawMemberValue(obs_members, "basket"));
  out.ObservedPrice = std::string(json::RawMemberValue(obs_members, "price"));
  return out;
}

// Tests whether everything observed is also present locally, recursively and in one direction.
// Observed {"total":500} matches local {"total":500,"tax":40}, but not the other way round, since
// the local side may carry extra object members. Arrays must agree in length and order.
bool Compatible(const json::Json& observed, const json::Json& local) {
  if (observed.is_object()) {
    if (!local.is_object()) return false;
    for (auto it = observed.begin(); it != observed.end(); ++it) {
      auto l = local.find(it.key());
      if (l == local.end() || !Compatible(it.value(), *l)) return false;
    }
    return true;
  }
  if (observed.is_array()) {
    if (!local.is_array() || local.size() != observed.size()) return false;
    for (std::size_t i = 0; i < observed.size(); ++i) {
      if (!Compatible(observed[i], local[i])) return false;
    }
    return true;
  }
  // Comparing as doubles lets 5 match 5.0; strings, booleans and null need plain equality.
  if (observed.is_number()) return local.is_number() && observed.get<double>() == local.get<double>();
  return observed == local;
}

std::string Upper(std::string_view s) {
  std::string out;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char c : s) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace payment_executor

// Chooses how strictly the price is compared by the status the order had when it was observed. An
// accepted order's price must match in full; for any other status the local price may have gained
// members since, so the looser one-way comparison is used. Text that does not parse makes the
// looser comparison fail.
bool financialPriceCompatible(std::string_view observed_status, std::string_view observed_price,
                              std::string_view local_price) {
  if (observed_status == "accepted") return equalProjectionJSON(observed_price, local_price);
  auto observed = json::ParseWhole(observed_price);
  auto local = json::ParseWhole(local_price);
  if (!observed || !local) return false;
  return payment_executor::Compatible(*observed, *local);
}

// Each path that ends the closure with success sets the answer first, which is what allows it to
// be dereferenced after the status check. An error returned from the closure becomes this method's
// error, and no result is handed back.
Result<exchange::DeliveryResult> DeliveryPaymentExecutor::ExecutePaymentFact(const Context& ctx,
                                                                             std::string_view envelope,
                                                                             std::string_view restaurant_id,
                                                                             std::string_view node_id,
                                                                             std::int64_t generation) {
  using namespace payment_executor;
  if (!tx_ || !inbox_ || !checkout_ || !clock_ || !ids_) return Invalid("payment fact executor is not configured");
  // Read once, so the persisted command, the amended projection and the result all carry the same
  // time.
  const Time now = clock_->Now();
  std::optional<exchange::DeliveryResult> answer;
  Status status = tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(inbox::PersistedCommand persisted, inbox_->Persist(c, envelope, restaurant_id, node_id, generation, now));
    const inbox::DeliveryCommand& cmd = persisted.Command;
    if (cmd.CommandType != "delivery.payment_fact") return Invalid("command is not a payment fact");
    NORVA_TRY(PaymentEnvelope e, ReadEnvelope(cmd));

    std::optional<exchange::DeliveryResult> previous;
    if (auto latest = inbox_->LatestResult(c, cmd.CommandID); latest) {
      // Any state other than awaiting_action is final: the stored result is returned as it is, and
      // checkout is not called again.
      if (inbox::ResultDocumentState(latest->JSON) != "awaiting_action") {
        answer = std::move(*latest);
        return Ok();
      }
      previous = std::move(*latest);
    } else if (!Is(latest.error(), kErrNotFound)) {
      // Only "not found" means there is no earlier result; another read failure must not be taken
      // for a first attempt.
      return Fail(latest.error());
    }
    // A first result has revision 1. If revision 1 is still awaiting action, the result that
    // settles it becomes revision 2.
    const std::int64_t revision = previous ? previous->Revision + 1 : 1;

    std::optional<exchange::DeliveryProjection> projection;
    json::Json doc;
    if (auto latest = inbox_->LatestProjectionForDeliveryOrder(c, cmd.DeliveryOrderID); latest) {
      auto parsed = json::ParseWhole(latest->JSON);
      // The projection must belong to the same restaurant, node and generation as the call,
      // otherwise money would be applied under an assignment the order is not part of.
      if (!parsed || !parsed->is_object() || Text(*parsed, "restaurant_id") != restaurant_id ||
          Text(*parsed, "target_node_id") != node_id || Int(*parsed, "assignment_generation") != generation) {
        return Violation("payment fact projection belongs to another assignment");
      }
      doc = std::move(*parsed);
      projection = std::move(*latest);
    } else if (!Is(latest.error(), kErrNotFound)) {
      return Fail(latest.error());
    }
    std::string local_status;
    if (projection) {
      local_status = Text(doc, "status");
    } else {
      // With no projection, the status comes from the intake record, so an order that has already
      // ended can still be recognised below.
      NORVA_TRY(local_status, inbox_->PaymentIntakeStatus(c, cmd.DeliveryOrderID));
    }

    std::string state;
    std::string code;
    // A refund or void must name the transaction it reverses, and a payment must not name one. A
    // refund without an original, or a payment with one, is neither kind and is rejected without
    // reaching checkout.
    const bool compensation = (e.FactType == "refund" || e.FactType == "void") && e.OriginalTransactionID;
    const bool settlement = e.FactType == "payment" && !e.OriginalTransactionID;
    if (!compensation && !settlement) {
      state = "rejected";
      code = "DELIVERY_FINANCIAL_FACT_UNSUPPORTED";
    } else {
      // A fact for an order the node has none of waits for it, unless that order will never come.
      std::string order_gone;
      // Asked only when there is no projection; an empty order_gone then means the order may still
      // come.
      if (!projection) {
        NORVA_TRY(std::optional<std::string> gone,
                  endOfOrderWait(c, *inbox_, cmd, settlement ? waitingFactKind::kPayment : waitingFactKind::kRefund));
        order_gone = gone.value_or("");
      }
      std::string reconciliation;
      if (settlement) {
        // The reasons are tested in turn and a later one replaces an earlier one: the observed
        // status, the local status, the order that will never come, then the snapshot mismatch. An
        // order observed as cancelled but with a local projection that is not accepted therefore
        // ends as financial_snapshot_mismatch.
        if (e.ObservedStatus == "rejected" || e.ObservedStatus == "cancelled" || e.ObservedStatus == "expired") {
          reconciliation = "observed_order_not_payable";
        }
        if (local_status == "rejected" || local_status == "expired" || local_status == "cancelled") {
          reconciliation = "order_not_payable";
        }
        if (!order_gone.empty()) reconciliation = order_gone;
        if (projection) {
          const std::string basket = doc.contains("basket") ? json::Dump(doc["basket"], false) : std::string();
          const std::string price = doc.contains("price") ? json::Dump(doc["price"], false) : std::string();
          // The stored projection is compact text; its members are compared by their literal text.
          std::string raw_basket = basket, raw_price = price;
          // The stored text is preferred; the dumped members serve only when it cannot be split
          // into raw members.
          if (auto members = json::RawObjectMembers(projection->JSON); members) {
            raw_basket = std::string(json::RawMemberValue(*members, "basket"));
            raw_price = std::string(json::RawMemberValue(*members, "price"));
          }
          // A payment matches only an accepted local order with the same basket and a compatible
          // price.
          if (Text(doc, "status") != "accepted" || !equalProjectionJSON(raw_basket, e.ObservedBasket) ||
              !financialPriceCompatible(e.ObservedStatus, e.ObservedPrice, raw_price)) {
            reconciliation = "financial_snapshot_mismatch";
          }
        }
      }
      checkout::app::ExternalSettlementCommand base{.CommandID = cmd.CommandID,
                                                    .NodeDeviceID = std::string(node_id),
                                                    .RestaurantID = std::string(restaurant_id),
                                                    .DeliveryOrderID = cmd.DeliveryOrderID,
                                                    .IntegrationID = cmd.IntegrationID,
                                                    .ProviderID = e.ProviderID,
                                                    .MerchantAccountID = e.MerchantAccountID,
                                                    .TransactionID = e.TransactionID,
                                                    .MethodCode = e.MethodCode,
                                                    .Amount = e.Amount,
                                                    .Currency = e.Currency,
                                                    .OccurredAt = e.OccurredAt,
                                                    .PayloadHash = e.EffectHash,
                                                    .ReconciliationCode = reconciliation};
      Result<checkout::app::ExternalSettlementResult> recorded =
          settlement ? checkout_->RecordExternalSettlement(c, base)
                     : checkout_->RecordExternalCompensation(c, [&] {
                         checkout::app::ExternalCompensationCommand comp;
                         static_cast<checkout::app::ExternalSettlementCommand&>(comp) = base;
                         // The checks above run for payments only, so a compensation's sole reason
                         // for reconciliation is that its order will never come.
                         comp.ReconciliationCode = order_gone;
                         comp.FactType = e.FactType;
                         comp.OriginalTransactionID = *e.OriginalTransactionID;
                         return comp;
                       }());
      if (!recorded) {
        // An identity conflict is a lasting answer and is recorded as a rejected result. Other
        // errors leave the closure, so the command gets no result from this attempt.
        if (!Is(recorded.error(), checkout::app::kErrExternalEvidenceIdentityConflict)) return Fail(recorded.error());
        state = "rejected";
        code = "DELIVERY_FINANCIAL_IDENTITY_CONFLICT";
      } else if (recorded->Evidence.State == payment::kEvidenceApplied && recorded->Replayed) {
        // Tested before the plain applied case, so evidence that was already applied does not
        // amend the projection a second time.
        state = "rejected";
        code = "DELIVERY_FINANCIAL_ALREADY_APPLIED";
      } else if (recorded->Evidence.State == payment::kEvidenceApplied) {
        const std::string status_now = Text(doc, "status");
        // A payment needs an accepted order, while a refund or void may also land on a cancelled
        // one. Applied money without such a projection breaks an invariant and is returned as an
        // error, not as a result.
        if (!projection || Text(doc, "edge_order_id").empty() ||
            !(status_now == "accepted" || (compensation && status_now == "cancelled"))) {
          return Violation("applied payment fact has no usable projection");
        }
        std::string financial;
        if (settlement) {
          // An empty check id from checkout means the order is not yet paid in full.
          financial = recorded->CheckID.empty() ? "partially_paid" : "paid";
        } else {
          if (!recorded->Compensation || recorded->Compensation->State.empty()) {
            return Violation("compensation result carries no state");
          }
          financial = recorded->Compensation->State == checkout::app::kCompensationCompleted ? "refunded"
                                                                                            : "refund_pending";
        }
        NORVA_TRY(std::string document,
                  amendProjection(*projection, cmd.CommandID,
                                  {{"financial_state", json::Dump(json::Json(financial))}}, now, *ids_));
        // Recorded in the same transaction as the result below, so the order's new financial state
        // and the success are written together.
        NORVA_TRY_VOID(inbox_->RecordProjection(c, document));
        state = "succeeded";
      } else if (recorded->Evidence.State == payment::kEvidenceReconciliationRequired) {
        state = "rejected";
        // The reason is carried into the result code: order_not_payable becomes
        // DELIVERY_FINANCIAL_ORDER_NOT_PAYABLE. Evidence without a reason gets the general code.
        code = recorded->Evidence.ReconciliationCode && !recorded->Evidence.ReconciliationCode->empty()
                   ? "DELIVERY_FINANCIAL_" + Upper(*recorded->Evidence.ReconciliationCode)
                   : "DELIVERY_FINANCIAL_RECONCILIATION_REQUIRED";
      } else {
        state = "awaiting_action";
      }
    }
    // A fact that is still waiting returns its earlier result, so repeated retries do not pile up
    // revisions that say the same thing.
    if (state == "awaiting_action" && previous) {
      answer = std::move(*previous);
      return Ok();
    }
    std::optional<std::string> edge_order_id;
    if (projection && !Text(doc, "edge_order_id").empty()) edge_order_id = Text(doc, "edge_order_id");
    // The code is empty unless the fact was rejected, and an unknown local status is reported as
    // pending_edge.
    NORVA_TRY(std::string document,
              createResultWire(cmd, revision, state, local_status.empty() ? "pending_edge" : local_status, code,
                               cmd.ExpectedVersion, edge_order_id, now));
    NORVA_TRY(answer, inbox_->RecordResult(c, document));
    return Ok();
  });
  if (!status) return Fail(status.error());
  return std::move(*answer);
}

// Runs each pending command through the normal path in a transaction of its own, so one that fails
// does not undo those before it. Success here means the pass finished, not that every fact was
// settled.
Status DeliveryPaymentExecutor::RetryPendingPaymentFacts(const Context& ctx, std::string_view restaurant_id,
                                                         std::string_view node_id, std::int64_t generation) {
  using namespace payment_executor;
  NORVA_TRY(std::vector<inbox::DeliveryCommand> page,
            inbox_->PendingPaymentCommands(ctx, restaurant_id, node_id, generation, kRetryPage));
  for (const inbox::DeliveryCommand& command : page) {
    auto executed = ExecutePaymentFact(ctx, command.EnvelopeJSON, restaurant_id, node_id, generation);
    if (executed) continue;
    // Cancellation ends the pass, since the remaining commands share the same context. Any other
    // failure is logged with a masked command id and the next command is tried.
    if (Is(executed.error(), kErrCanceled)) return Fail(executed.error());
    logging::Default()->Warn(ctx, "delivery payment fact retry of one command failed",
                             {{"operation", "edge.delivery"},
                              {"action", "delivery_payment_fact.retry"},
                              {"result", "failed"},
                              {"command_id", logging::MaskID(command.CommandID)},
                              {"internal_error", executed.error().message()}});
  }
  return Ok();
}

}  // namespace norva::delivery::app
