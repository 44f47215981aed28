/*
 * Carries out delivery amendments and the price decisions some of them wait for. ExecuteAmendment
 * journals the envelope, reads the base projection and the payload, works out from their
 * differences which single kind of change is asked for, and runs it through the delivery port
 * inside one transaction. A refusal becomes a recorded "rejected" result, while an error returned
 * from the transaction body aborts the run. A basket whose price does not match is parked with a
 * comparison document, and result revision 1 says "awaiting_action". The decision methods later
 * rebuild that comparison, demand that it is identical, and record result revision 2.
 */
#include "backend/delivery/app/amend_executor.h"

#include "backend/commandkit/audit.h"
#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/member_writer.h"
#include "common/platform/json/raw_json.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery::app {

namespace amend_executor {

using namespace domainerror;

// Used for a limit outside 1 to kMaxListLimit, so 0 and 500 both give 50; a limit that is too
// large is not cut down to 200.
constexpr int kDefaultListLimit = 50;
constexpr int kMaxListLimit = 200;

// When the executor itself returns this error, the transaction fails. The same kind of error
// coming out of a change call is instead turned into a result code by MappedCode.
std::unexpected<Error> Invalid(std::string_view detail) { return Fail(kErrInvalidDomainOperation, detail); }
std::unexpected<Error> Violation(std::string_view detail) { return Fail(kErrDomainInvariantViolation, detail); }

// The members of a JSON object text by name (the last of a repeated name).
Result<std::vector<json::RawMember>> Members(std::string_view text) { return json::RawObjectMembers(text); }

// For members that must be present: an empty raw text means the member was not found and is an
// error. Compacting removes layout differences before the text is stored, compared or passed on.
Result<std::string> RawText(std::string_view raw) {
  if (raw.empty()) return Invalid("member is missing");
  return json::CompactJSON(raw);
}

// Lenient where RawText is strict: a missing member and a JSON null both read as the empty string,
// so a caller that needs a value has to check for emptiness, as ReadBase does for the order ID.
Result<std::string> StringOf(std::string_view raw) {
  if (raw.empty()) return std::string();
  if (raw == "null") return std::string();
  return syncjson::delivery::DecodeJSONString(raw);
}

// What the executor reads of the base projection.
struct BaseView {
  std::string EdgeOrderID;
  std::string Mode;
  Time ReadyAt{};
  // Basket, Price and Recipient stay JSON texts in compact form. They are parsed later, where a
  // change needs them, and the basket and price texts also serve the same-or-different checks.
  std::string Basket;
  std::string Price;
  std::string Recipient;
  bool ExternalPricing = false;
};

// The inner lambda lets NORVA_TRY leave at the first bad member, and the outer part replaces
// whatever went wrong with one message. An empty order ID counts as unreadable too, because the
// change header and the result document both need it.
Result<BaseView> ReadBase(const exchange::DeliveryProjection& base) {
  auto read = [&]() -> Result<BaseView> {
    NORVA_TRY(std::vector<json::RawMember> m, Members(base.JSON));
    BaseView v;
    NORVA_TRY(v.EdgeOrderID, StringOf(json::RawMemberValue(m, "edge_order_id")));
    NORVA_TRY(v.Mode, StringOf(json::RawMemberValue(m, "fulfillment_mode")));
    NORVA_TRY(std::string ready, StringOf(json::RawMemberValue(m, "ready_at")));
    NORVA_TRY(v.ReadyAt, ParseRFC3339(ready));
    NORVA_TRY(v.Basket, RawText(json::RawMemberValue(m, "basket")));
    NORVA_TRY(v.Price, RawText(json::RawMemberValue(m, "price")));
    NORVA_TRY(v.Recipient, RawText(json::RawMemberValue(m, "recipient")));
    const std::string_view external = json::RawMemberValue(m, "external_pricing");
    // An absent member, null and an empty object all mean no external pricing. When true, a basket
    // change must also refresh the provider commission in the next projection.
    v.ExternalPricing = !external.empty() && external != "null" && external != "{}";
    return v;
  };
  auto v = read();
  if (!v || v->EdgeOrderID.empty()) return Invalid("amendment base projection is unreadable");
  return v;
}

// What the executor reads of the amend envelope.
struct AmendPayload {
  std::string RestaurantID;
  std::string Mode;
  // Keeps the time as an OffsetTime because the ready-time change command takes it in that form;
  // comparisons with the base use its UTC part.
  OffsetTime ReadyAt;
  std::string Basket;
  std::string DeclaredPrice;
  std::string Recipient;  // raw
};

// Reads the payload from the journalled envelope, so a later price decision works on the same
// input as the first run. Unlike ReadBase it keeps the inner error text in its message.
Result<AmendPayload> ReadPayload(const inbox::DeliveryCommand& cmd) {
  auto read = [&]() -> Result<AmendPayload> {
    NORVA_TRY(std::vector<json::RawMember> env, Members(cmd.EnvelopeJSON));
    // The comparison is on raw JSON text, so the number 3 passes while a quoted "3" still carries
    // its quotes and is refused.
    if (json::RawMemberValue(env, "schema_version") != "3") return Invalid("amendment schema_version must be 3");
    NORVA_TRY(std::vector<json::RawMember> m, Members(json::RawMemberValue(env, "payload")));
    AmendPayload p;
    NORVA_TRY(p.RestaurantID, StringOf(json::RawMemberValue(m, "restaurant_id")));
    NORVA_TRY(p.Mode, StringOf(json::RawMemberValue(m, "fulfillment_mode")));
    NORVA_TRY(std::string ready, StringOf(json::RawMemberValue(m, "ready_at")));
    NORVA_TRY(p.ReadyAt, ParseOffsetTime(ready));
    NORVA_TRY(p.Basket, RawText(json::RawMemberValue(m, "basket")));
    NORVA_TRY(p.DeclaredPrice, RawText(json::RawMemberValue(m, "declared_price")));
    const std::string_view recipient = json::RawMemberValue(m, "recipient");
    // An absent recipient is treated as an explicit null, so both take the same way through
    // NormalizedRecipient.
    p.Recipient = recipient.empty() ? "null" : std::string(recipient);
    return p;
  };
  auto p = read();
  if (!p) return Invalid("amendment payload is unreadable: " + p.error().message());
  // The command's restaurant comes from the journal; a payload that names a different one must not
  // reach the order.
  if (p->RestaurantID != cmd.RestaurantID) return Invalid("amendment names another restaurant");
  return p;
}

// Parses, decodes and normalises in the same way as is done for the base recipient, so the two can
// be compared with == without differences of form counting as a change.
Result<Recipient> NormalizedRecipient(std::string_view mode, std::string_view raw) {
  NORVA_TRY(json::Json doc, json::ParseWhole(raw));
  NORVA_TRY(Recipient r, json::DecodeValue<Recipient>(doc));
  return NormalizeRecipient(mode, kOriginSystem, r);
}

// The change header of the command over the base.
ChangeSystemRecipientCommand Header(const inbox::DeliveryCommand& cmd, const BaseView& base,
                                    const std::vector<BasketLine>& base_lines, Recipient recipient) {
  ChangeSystemRecipientCommand h{.CommandID = cmd.CommandID,
                                 .DeliveryOrderID = cmd.DeliveryOrderID,
                                 .IntegrationID = cmd.IntegrationID,
                                 .RestaurantID = cmd.RestaurantID,
                                 .NodeDeviceID = cmd.TargetNodeID,
                                 .EdgeOrderID = base.EdgeOrderID,
                                 .Recipient = std::move(recipient)};
  // The line IDs come from the base basket and not from the amendment, so the delivery service is
  // told which lines the amendment was built on.
  for (const BasketLine& l : base_lines) h.ExternalLineIDs.push_back(l.ExternalLineID);
  return h;
}

// Adds to the header both baskets and both prices, each price parsed and also as the JSON text it
// came from. ExecuteAmendment and the price decision both build their command here, so the
// approved change is made from the same fields as the one that waited.
Result<ChangeSystemBasketQuantitiesCommand> BasketCommand(const ChangeSystemRecipientCommand& header,
                                                          const BaseView& base, const std::vector<BasketLine>& lines,
                                                          const AmendPayload& payload, std::int64_t base_revision) {
  ChangeSystemBasketQuantitiesCommand c;
  // Assigns just the base-class part of the command; the basket fields are filled in below.
  static_cast<ChangeSystemRecipientCommand&>(c) = header;
  c.Mode = base.Mode;
  c.BaseBasket = lines;
  auto base_price = priceOfDocument(base.Price);
  auto candidate = basketLinesOf(payload.Basket);
  auto declared = priceOfDocument(payload.DeclaredPrice);
  if (!base_price || !candidate || !declared) return Invalid("amendment basket or price is unreadable");
  c.BasePrice = std::move(*base_price);
  c.BasePriceSnapshot = base.Price;
  c.CandidateBasket = std::move(*candidate);
  c.CandidatePrice = std::move(*declared);
  c.CandidatePriceSnapshot = payload.DeclaredPrice;
  c.BaseRevision = base_revision;
  return c;
}

// The error of a change call as the result's code; none for an error that aborts.
std::optional<std::string> MappedCode(const Error& err) {
  // Splits refusals from failures. An invalid operation, unavailable ordering or an expired ready
  // time gives kCodeCommandInvalid, and an invariant violation gives kCodeAmendmentConflict. For
  // anything else the empty answer makes ExecuteAmendment return the error, so that no final
  // "rejected" result is recorded for it.
  if (Is(err, kErrInvalidDomainOperation) || Is(err, kErrDeliveryOrderingUnavailable) ||
      Is(err, kErrDeliveryReadyAtExpired)) {
    return std::string(kCodeCommandInvalid);
  }
  if (Is(err, kErrDomainInvariantViolation)) return std::string(kCodeAmendmentConflict);
  return std::nullopt;
}

// Runs one change call in a savepoint of its own: a failed call leaves nothing of what it wrote,
// whatever the call itself left behind.
template <class R, class F>
Result<R> InSavepoint(const Context& ctx, F&& call, Status& savepoint_error) {
  // A savepoint needs a transaction around it. The problem goes into savepoint_error as well as
  // the return value, so the caller can tell trouble with the savepoint from a refusal by the
  // change call.
  if (tx::RunnerFromContext(ctx) == nullptr) {
    savepoint_error = Invalid("amendment requires an open transaction");
    return Fail(savepoint_error.error());
  }
  auto savepoint = sqlite::TxManager::Savepoint::Open(ctx, "delivery_amendment_change");
  if (!savepoint) {
    savepoint_error = Fail(savepoint.error());
    return Fail(savepoint.error());
  }
  Result<R> result = call();
  // Success releases the savepoint and failure rolls it back. If that closing step itself fails,
  // its error replaces the call's result, because it is then unknown what the change left in the
  // transaction.
  if (Status closed = result ? savepoint->Release() : savepoint->RollBack(); !closed) {
    savepoint_error = closed;
    return Fail(closed.error());
  }
  return result;
}

// Quotes and escapes plain text, since the values in ProjectionChanges are JSON texts and not bare
// strings.
std::string StringJSON(std::string_view text) { return json::Dump(json::Json(std::string(text))); }

}  // namespace amend_executor

// The comparison a manager decides on: the amendment, the projection it was based on, the three
// prices (the node's, the declared and the approved, as compact JSON texts) and their differences
// (null when none).
struct AmendmentPriceComparisonDocument {
  std::string Hash;
  std::string CommandEnvelopeHash;
  std::string BaseProjectionID;
  std::string BaseProjectionHash;
  std::int64_t MenuRevision = 0;
  std::string Norva;
  std::string Declared;
  std::string Approved;
  // Differences sets the calculated price against the declared one, while Remaining sets the
  // approved price against the declared one and so shows what would still differ after approval.
  std::optional<std::vector<PriceDifference>> Differences;
  std::optional<std::vector<PriceDifference>> Remaining;
};
NORVA_JSON_RECORD(AmendmentPriceComparisonDocument, (Hash, "hash"), (CommandEnvelopeHash, "command_envelope_hash"),
                  (BaseProjectionID, "base_projection_id"), (BaseProjectionHash, "base_projection_hash"),
                  (MenuRevision, "menu_revision"), (Norva, "norva", kRawJSON), (Declared, "declared", kRawJSON),
                  (Approved, "approved", kRawJSON), (Differences, "differences"), (Remaining, "remaining"));

// Builds the document in a fixed way from its inputs: compact price texts, the identity of the
// command and base, and the menu revision. The decision relies on this, as it rebuilds the
// document and compares it with the stored text character by character.
Result<std::string> amendmentPriceComparison(const inbox::DeliveryCommand* command,
                                             const exchange::DeliveryProjection* base,
                                             std::string_view declared_price_json, std::string_view approved_price_json,
                                             const AmendmentPriceMismatch* mismatch) {
  using namespace amend_executor;
  if (command == nullptr || base == nullptr || mismatch == nullptr || mismatch->CalculatedPriceJSON.empty() ||
      declared_price_json.empty() || approved_price_json.empty()) {
    return Invalid("amendment price comparison is incomplete");
  }
  // The parsed prices are needed for the comparisons only; the document itself carries the
  // compacted texts. Parsing first also refuses a text that is JSON but not a price.
  auto norva = priceOfDocument(mismatch->CalculatedPriceJSON);
  auto declared = priceOfDocument(declared_price_json);
  auto approved = priceOfDocument(approved_price_json);
  if (!norva || !declared || !approved) return Invalid("amendment price comparison prices are unreadable");
  NORVA_TRY(std::string norva_text, json::CompactJSON(mismatch->CalculatedPriceJSON));
  NORVA_TRY(std::string declared_text, json::CompactJSON(declared_price_json));
  NORVA_TRY(std::string approved_text, json::CompactJSON(approved_price_json));
  std::vector<PriceDifference> differences = ComparePrices(*norva, *declared);
  std::vector<PriceDifference> remaining = ComparePrices(*approved, *declared);
  AmendmentPriceComparisonDocument doc{.CommandEnvelopeHash = command->EnvelopeSHA256,
                                       .BaseProjectionID = base->ProjectionID,
                                       .BaseProjectionHash = base->Hash,
                                       .MenuRevision = mismatch->MenuRevision,
                                       .Norva = std::move(norva_text),
                                       .Declared = std::move(declared_text),
                                       .Approved = std::move(approved_text)};
  if (!differences.empty()) doc.Differences = std::move(differences);
  if (!remaining.empty()) doc.Remaining = std::move(remaining);
  // The prices were compacted above and are hashed as they stand; the hash is that of the document
  // with an empty "hash".
  NORVA_TRY(std::string unhashed, json::WriteTextWith(doc, &json::AppendRawTextAsItStands));
  // Hash is still empty when the text is hashed, and is then filled in before the document is
  // written again. Anyone checking the hash has to empty that member first.
  doc.Hash = syncjson::delivery::DeliverySHA256Hex(unhashed);
  return json::WriteTextWith(doc, &json::AppendRawTextAsItStands);
}

// Optional unless a basket change touches an order with external pricing: providerCommission then
// refuses without this port, and the whole transaction fails.
DeliveryAmendExecutor& DeliveryAmendExecutor::WithPricing(std::shared_ptr<PricingPort> pricing) {
  pricing_ = std::move(pricing);
  return *this;
}

// Needed before the two operator methods can be used; ExecuteAmendment works without it.
DeliveryAmendExecutor& DeliveryAmendExecutor::WithOperatorAuthorizer(
    std::shared_ptr<amendmentPriceOperatorAuthorizer> authorizer) {
  operator_ = std::move(authorizer);
  return *this;
}

// Calculates from the local order behind the provider's order, so it must run after the basket
// change and on the same transaction context to see the new quantities. The answer is the amount
// as decimal text, for example 1250 as "1250", which is a valid JSON number for the projection.
Result<std::string> DeliveryAmendExecutor::providerCommission(const Context& ctx, std::string_view delivery_order_id) {
  using namespace amend_executor;
  if (!pricing_) return Invalid("basket revision needs the pricing port");
  NORVA_TRY(std::string order_id, delivery_->systemOrderID(ctx, delivery_order_id));
  NORVA_TRY(pricing::CalculationResult calc, pricing_->CalculateOrderPricing(ctx, order_id));
  return std::to_string(calc.ProviderCommissionTotalMinor);
}

Result<exchange::DeliveryResult> DeliveryAmendExecutor::ExecuteAmendment(const Context& ctx, std::string_view envelope,
                                                                         std::string_view restaurant_id,
                                                                         std::string_view node_id,
                                                                         std::int64_t generation) {
  using namespace amend_executor;
  // The pricing port and the authorizer are left out of this check because they are set separately
  // and are not needed by every amendment.
  if (!tx_ || !inbox_ || !delivery_ || !clock_ || !ids_) return Invalid("amend executor is not configured");
  const Time now = clock_->Now();
  std::optional<exchange::DeliveryResult> answer;
  Status status = tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    // The command is journalled before anything is judged, so a refusal is committed together with
    // the command it answers. An error returned further down takes the journal entry back with it.
    NORVA_TRY(inbox::PersistedCommand persisted, inbox_->Persist(c, envelope, restaurant_id, node_id, generation, now));
    const inbox::DeliveryCommand& cmd = persisted.Command;
    if (cmd.CommandType != "delivery.amend") return Invalid("command is not an amendment");
    // A command that already has a result is answered from the store and changes nothing again.
    // This comes before the base is read, so a repeat does not depend on the base. Any lookup
    // error other than "not found" stops the run, since carrying on could apply the amendment
    // twice.
    if (auto latest = inbox_->LatestResult(c, cmd.CommandID); latest) {
      answer = std::move(*latest);
      return Ok();
    } else if (!Is(latest.error(), kErrNotFound)) {
      return Fail(latest.error());
    }
    NORVA_TRY(exchange::DeliveryProjection base, inbox_->GetAcknowledgedAmendmentBase(c, cmd.CommandID));
    NORVA_TRY(BaseView view, ReadBase(base));
    NORVA_TRY(AmendPayload payload, ReadPayload(cmd));
    // Compares instants and not spellings: 18:00+03:00 in the payload equals 15:00Z in the base.
    const bool same_ready = payload.ReadyAt.UTC == view.ReadyAt;
    const bool same_basket = sameAmendJSON(payload.Basket, view.Basket);

    // An empty code means not refused. The state alone tells a finished change from one that waits
    // for approval.
    std::string code;
    std::string state = "succeeded";
    std::optional<Fulfillment> changed;
    enum class Change { kNone, kRecipient, kReadyAt, kBasket } change = Change::kNone;
    bool basket_applied = false;
    // There are two ways out. Setting code or state and returning Ok lets the result be recorded
    // and committed; returning an error abandons the whole transaction. Faults in the amendment
    // take the first way and an unreadable base takes the second.
    const auto decide = [&]() -> Status {
      if (now >= cmd.ExpiresAt) {
        code = kCodeCommandExpired;
        return Ok();
      }
      // The mode can never change, and a new price is accepted only along with a new basket. The
      // same basket at another price is refused as unsupported.
      if (payload.Mode != view.Mode || (same_basket && !sameAmendJSON(payload.DeclaredPrice, view.Price))) {
        code = kCodeAmendmentUnsupported;
        return Ok();
      }
      auto recipient = NormalizedRecipient(view.Mode, payload.Recipient);
      if (!recipient) {
        code = kCodeCommandInvalid;
        return Ok();
      }
      NORVA_TRY(json::Json base_recipient_doc, json::ParseWhole(view.Recipient));
      auto base_recipient_record = json::DecodeValue<Recipient>(base_recipient_doc);
      // The base is the node's own stored projection, so a bad recipient there is an error and not
      // a reason to reject the amendment.
      if (!base_recipient_record) return Invalid("base recipient is unreadable");
      auto base_recipient = NormalizeRecipient(view.Mode, kOriginSystem, *base_recipient_record);
      if (!base_recipient) return Invalid("base recipient does not normalise");
      auto base_lines = basketLinesOf(view.Basket);
      if (!base_lines || base_lines->empty()) return Invalid("base basket is unreadable");
      const ChangeSystemRecipientCommand header = Header(cmd, view, *base_lines, *recipient);
      const bool same_recipient = *recipient == *base_recipient;

      Status savepoint = Ok();
      Result<bool> done = false;
      // The kind of change follows from what differs. Same basket and ready time means a recipient
      // change, even when the recipient is the same too; a different ready time alone means a
      // ready-time change; a different basket allows no other difference. Mixed amendments are
      // refused as unsupported.
      if (same_basket && same_ready) {
        change = Change::kRecipient;
        auto r = InSavepoint<Fulfillment>(c, [&] { return delivery_->ChangeSystemRecipient(c, header); }, savepoint);
        if (r) changed = std::move(*r);
        done = r ? Result<bool>(true) : Result<bool>(Fail(r.error()));
      } else if (same_basket) {
        if (!same_recipient) {
          code = kCodeAmendmentUnsupported;
          return Ok();
        }
        change = Change::kReadyAt;
        ChangeSystemReadyAtCommand ready;
        static_cast<ChangeSystemRecipientCommand&>(ready) = header;
        ready.Mode = view.Mode;
        ready.BaseReadyAt = view.ReadyAt;
        ready.ReadyAt = payload.ReadyAt;
        ready.BaseBasket = *base_lines;
        // The price in force goes along as the expected one, because a ready-time change has to
        // leave the price as it was.
        auto expected = priceOfDocument(view.Price);
        if (!expected) return Invalid("base price is unreadable");
        ready.ExpectedPrice = std::move(*expected);
        ready.ExpectedPriceSnapshot = view.Price;
        auto r = InSavepoint<Fulfillment>(c, [&] { return delivery_->ChangeSystemReadyAt(c, ready); }, savepoint);
        if (r) changed = std::move(*r);
        done = r ? Result<bool>(true) : Result<bool>(Fail(r.error()));
      } else {
        // Apart from its lines the basket must equal the base basket, so other basket members
        // cannot change along with the quantities.
        if (!same_ready || !same_recipient || !sameBasketExceptLines(view.Basket, payload.Basket)) {
          code = kCodeAmendmentUnsupported;
          return Ok();
        }
        change = Change::kBasket;
        NORVA_TRY(ChangeSystemBasketQuantitiesCommand basket,
                  BasketCommand(header, view, *base_lines, payload, base.Revision));
        auto r = InSavepoint<bool>(
            c,
            [&]() -> Result<bool> {
              NORVA_TRY_VOID(delivery_->ChangeSystemBasketQuantities(c, basket));
              return true;
            },
            savepoint);
        // A price mismatch is not a refusal. It is looked at only when the savepoint closed
        // properly, which means the attempted change has been rolled back. The approved price is
        // then evaluated without applying the basket, and the comparison is stored for a manager.
        if (!r && savepoint) {
          if (const AmendmentPriceMismatch* mismatch = AsAmendmentPriceMismatch(r.error())) {
            const AmendmentPriceMismatch kept = *mismatch;
            NORVA_TRY(std::string approved, delivery_->EvaluateApprovedSystemBasketQuantities(c, basket));
            NORVA_TRY(std::string comparison,
                      amendmentPriceComparison(&cmd, &base, payload.DeclaredPrice, approved, &kept));
            NORVA_TRY_VOID(inbox_->RecordPendingPriceApproval(c, cmd.CommandID, base, comparison, now));
            state = "awaiting_action";
            // Returns before done is examined, with code still empty, so the result is recorded as
            // "awaiting_action" and not as "rejected".
            return Ok();
          }
        }
        basket_applied = static_cast<bool>(r);
        done = r;
      }
      // Must come before the check of done: a savepoint failure also shows up as a failed call,
      // and MappedCode could otherwise turn it into an ordinary rejection.
      if (!savepoint) return Fail(savepoint.error());
      if (!done) {
        std::optional<std::string> mapped = MappedCode(done.error());
        if (!mapped) return Fail(done.error());
        code = *mapped;
        changed.reset();
        basket_applied = false;
        return Ok();
      }
      // Checks what the service stored against what was asked. The savepoint is already released
      // here, so a difference is returned as an error to undo the change with the whole
      // transaction.
      if (change == Change::kRecipient &&
          !sameAmendJSON(json::EncodeText(changed->Recipient, false), json::EncodeText(*recipient, false))) {
        return Violation("changed recipient is not the amendment's");
      }
      return Ok();
    };
    NORVA_TRY_VOID(decide());
    if (!code.empty()) state = "rejected";

    // The version moves on only when the order changed. With an expected version of 7, success
    // reports 8, while a rejected or waiting amendment reports 7.
    const std::int64_t status_version = state == "succeeded" ? cmd.ExpectedVersion + 1 : cmd.ExpectedVersion;
    // This is result revision 1, and the decision on a waiting price adds revision 2. The decision
    // methods test for these numbers.
    NORVA_TRY(std::string document, createResultWire(cmd, 1, state, kIntakeAccepted, code, status_version,
                                                     view.EdgeOrderID, now));
    auto recorded = inbox_->RecordResult(c, document);
    if (!recorded) return Fail(Wrap("record amendment result", recorded.error()));
    answer = std::move(*recorded);

    // Rejected and waiting amendments leave the order as it was, so they get no new projection
    // revision.
    if (state != "succeeded") return Ok();
    ProjectionChanges changes;
    if (change == Change::kBasket && basket_applied) {
      changes["basket"] = payload.Basket;
      // The declared price can be used here because the plain basket change went through without a
      // price mismatch.
      changes["price"] = payload.DeclaredPrice;
      if (view.ExternalPricing) {
        NORVA_TRY(changes["provider_commission_minor"], providerCommission(c, cmd.DeliveryOrderID));
      }
    } else if (change == Change::kRecipient && changed) {
      // Taken from the order as changed, not from the payload, so the projection shows the
      // normalised recipient.
      changes["recipient"] = json::EncodeText(changed->Recipient, false);
    } else if (change == Change::kReadyAt && changed) {
      changes["ready_at"] = StringJSON(FormatRFC3339(changed->ReadyAt));
    } else {
      return Ok();
    }
    auto document_next = amendProjection(base, cmd.CommandID, changes, now, *ids_);
    if (!document_next) return Fail(Wrap("record amendment projection", document_next.error()));
    if (auto p = inbox_->RecordProjection(c, *document_next); !p) {
      return Fail(Wrap("record amendment projection", p.error()));
    }
    return Ok();
  });
  if (!status) return Fail(status.error());
  // Every path that returns Ok has set answer, either from the stored result or from RecordResult,
  // so it can be read once status is good.
  return std::move(*answer);
}

Result<std::vector<AmendmentPriceApprovalView>> DeliveryAmendExecutor::ListPendingAmendmentPricesAsOperator(
    const Context& ctx, int limit, const shared::CommandMeta& meta) {
  using namespace amend_executor;
  if (!inbox_ || !operator_) return Invalid("amendment price approvals are not configured");
  // The restaurant comes from the operator's authorisation, so callers cannot choose whose
  // approvals they see.
  NORVA_TRY(std::string restaurant, operator_->AmendmentPriceApprovalRestaurant(ctx, meta));
  const int n = limit >= 1 && limit <= kMaxListLimit ? limit : kDefaultListLimit;
  NORVA_TRY(std::vector<inbox::AmendmentPriceApproval> rows, inbox_->ListPendingPriceApprovals(ctx, restaurant, n));
  std::vector<AmendmentPriceApprovalView> out;
  out.reserve(rows.size());
  for (inbox::AmendmentPriceApproval& a : rows) {
    out.push_back({.CommandID = std::move(a.CommandID),
                   .DeliveryOrderID = std::move(a.DeliveryOrderID),
                   .ComparisonHash = std::move(a.ComparisonHash),
                   .Comparison = std::move(a.ComparisonJSON),
                   .CreatedAt = a.CreatedAt});
  }
  return out;
}

Result<exchange::DeliveryResult> DeliveryAmendExecutor::DecideAmendmentPriceAsOperator(
    const Context& ctx, std::string_view command_id, std::string_view comparison_hash, std::string_view manager_pin,
    const AmendmentPriceDecision& decision) {
  using namespace amend_executor;
  // Refused before any audit entry is made, because the entry needs the command ID as its object.
  if (!tx_ || !inbox_ || !operator_ || command_id.empty()) return Invalid("amendment price decision is incomplete");
  const shared::Audit audit{.Operation = "edge.delivery",
                            .Action = decision.Approve ? "delivery_amendment_price.approve"
                                                       : "delivery_amendment_price.reject",
                            .DataObject = "delivery_amendment",
                            .DataObjectID = std::string(command_id),
                            .DataDirection = "write",
                            .Meta = decision.Meta};
  // Recorded before the transaction opens and on the outer context, so the attempt is not tied to
  // its outcome. The entry tells whether a reason was given, not what it says.
  shared::AuditAttempt(ctx, audit, "delivery amendment price decision requested",
                       {{"reason_provided", !TrimSpace(decision.Reason).empty()}});
  std::optional<exchange::DeliveryResult> answer;
  Status status = tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(std::string restaurant, operator_->AmendmentPriceApprovalRestaurant(c, decision.Meta));
    NORVA_TRY(inbox::AmendmentPriceApproval approval, inbox_->GetPriceApproval(c, command_id));
    // An approval of another restaurant is answered as not found, which does not tell the operator
    // that it exists. This is settled before the manager PIN is checked.
    if (approval.RestaurantID != restaurant) return Fail(kErrNotFound);
    NORVA_TRY(std::string employee,
              operator_->AuthorizeAmendmentPriceDecision(c, approval.RestaurantID, manager_pin, decision.Meta));
    // Runs on the context of this transaction, so the authorisation check and the decision belong
    // to the same unit of work. The employee passed on is the one the authorizer identified.
    NORVA_TRY(answer,
              DecideAmendmentPriceTrusted(c, command_id, comparison_hash, employee, decision.Reason, decision.Approve));
    return Ok();
  });
  Result<exchange::DeliveryResult> result =
      status ? Result<exchange::DeliveryResult>(std::move(*answer)) : Result<exchange::DeliveryResult>(Fail(status.error()));
  // Reached for success and failure alike, so each recorded attempt gets an outcome.
  shared::AuditLifecycleOutcome(ctx, audit, "delivery amendment price decision completed", result);
  return result;
}

// Makes the decision final for an employee already identified. The checks run from cheap to
// costly: the approval matches, it is not decided yet, the result still waits, the base has not
// moved. Only then is the order touched.
Result<exchange::DeliveryResult> DeliveryAmendExecutor::DecideAmendmentPriceTrusted(
    const Context& ctx, std::string_view command_id, std::string_view comparison_hash, std::string_view employee_id,
    std::string_view reason, bool approve) {
  using namespace amend_executor;
  // The trimmed reason is what gets stored and compared, so a repeat that differs only in outer
  // spaces still counts as the same decision. A blank reason is refused.
  const std::string trimmed(TrimSpace(reason));
  if (!tx_ || !inbox_ || !delivery_ || !clock_ || command_id.empty() || comparison_hash.empty() ||
      employee_id.empty() || trimmed.empty()) {
    return Invalid("amendment price decision is incomplete");
  }
  const Time now = clock_->Now();
  std::optional<exchange::DeliveryResult> answer;
  Status status = tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(inbox::DeliveryCommand cmd, inbox_->Get(c, command_id));
    if (cmd.CommandType != "delivery.amend") return Invalid("command is not an amendment");
    NORVA_TRY(inbox::AmendmentPriceApproval approval, inbox_->GetPriceApproval(c, command_id));
    // The hash sent by the operator ties the decision to the comparison that was shown. If the
    // stored one has another hash, the operator has to load it again.
    if (approval.RestaurantID != cmd.RestaurantID || approval.DeliveryOrderID != cmd.DeliveryOrderID ||
        approval.ComparisonHash != comparison_hash) {
      return Fail(kErrDeliveryPriceComparisonChanged);
    }
    NORVA_TRY(exchange::DeliveryResult latest, inbox_->LatestResult(c, command_id));
    const std::string decided = approve ? "approved" : "rejected";
    if (approval.State != "pending") {
      // Repeating the same decision by the same employee with the same reason returns the stored
      // revision 2, so a retry does no harm. Any other decision on a settled approval is an error
      // and does not overwrite it.
      if (approval.State == decided && approval.DecidedEmployeeID == employee_id && approval.Reason == trimmed &&
          latest.Revision == 2) {
        answer = std::move(latest);
        return Ok();
      }
      return Fail(kErrIdempotencyKeyReused);
    }
    if (latest.Revision != 1 || inbox::ResultDocumentState(latest.JSON) != "awaiting_action") {
      return Fail(kErrStateTransitionNotAllowed);
    }
    NORVA_TRY(exchange::DeliveryProjection base, inbox_->GetAcknowledgedAmendmentBase(c, command_id));
    // The comparison was made against one exact projection. If the acknowledged base is now
    // another, the prices and quantities shown no longer describe the order.
    if (base.ProjectionID != approval.BaseProjectionID || base.Hash != approval.BaseProjectionHash) {
      return Fail(kErrExpectedVersionStale);
    }
    NORVA_TRY(BaseView view, ReadBase(base));
    // Expiry binds approvals only. A rejection changes nothing on the order and may still be
    // recorded later, which closes the waiting amendment.
    if (approve && now >= cmd.ExpiresAt) return Violation("amendment expired before its approval");
    if (!approve) {
      NORVA_TRY_VOID(inbox_->DecidePriceApproval(c, command_id, comparison_hash, "rejected", employee_id, trimmed, now));
      // The expected version is reported unchanged and no projection is written, because the order
      // stays as it was.
      NORVA_TRY(std::string document, createResultWire(cmd, 2, "rejected", kIntakeAccepted, kCodePriceRejected,
                                                       cmd.ExpectedVersion, view.EdgeOrderID, now));
      NORVA_TRY(answer, inbox_->RecordResult(c, document));
      return Ok();
    }
    // The approval applies exactly the basket that waited: same restaurant, mode, ready time and
    // recipient, lines the only difference.
    auto payload = ReadPayload(cmd);
    if (!payload) return Violation("amendment payload is unreadable");
    // Repeats the conditions under which ExecuteAmendment lets a basket wait, so an approval
    // cannot bring in any other kind of change.
    if (payload->Mode != view.Mode || payload->ReadyAt.UTC != view.ReadyAt ||
        !sameBasketExceptLines(view.Basket, payload->Basket)) {
      return Violation("amendment is not a basket change of its base");
    }
    NORVA_TRY(json::Json base_recipient_doc, json::ParseWhole(view.Recipient));
    auto base_record = json::DecodeValue<Recipient>(base_recipient_doc);
    if (!base_record) return Invalid("base recipient is unreadable");
    NORVA_TRY(Recipient base_recipient, NormalizeRecipient(view.Mode, kOriginSystem, *base_record));
    auto recipient = NormalizedRecipient(view.Mode, payload->Recipient);
    if (!recipient || *recipient != base_recipient) return Violation("amendment changes the recipient");
    auto base_lines = basketLinesOf(view.Basket);
    if (!base_lines || base_lines->empty()) return Invalid("base basket is unreadable");
    NORVA_TRY(ChangeSystemBasketQuantitiesCommand basket,
              BasketCommand(Header(cmd, view, *base_lines, *recipient), view, *base_lines, *payload, base.Revision));
    // Tries the ordinary change again and expects a price mismatch, which supplies the calculated
    // price and menu revision as they are now. Success means there is nothing left to approve;
    // returning an error then also undoes that change.
    auto plain = delivery_->ChangeSystemBasketQuantities(c, basket);
    if (plain) return Fail(kErrDeliveryPriceComparisonChanged);  // the local price agrees now: reload
    const AmendmentPriceMismatch* mismatch = AsAmendmentPriceMismatch(plain.error());
    if (mismatch == nullptr) return Fail(plain.error());
    const AmendmentPriceMismatch kept = *mismatch;
    NORVA_TRY(std::string approved, delivery_->EvaluateApprovedSystemBasketQuantities(c, basket));
    NORVA_TRY(std::string comparison, amendmentPriceComparison(&cmd, &base, payload->DeclaredPrice, approved, &kept));
    // Compares the complete text, so a new menu revision or any moved price stops the approval.
    // This must come before the basket is applied.
    if (comparison != approval.ComparisonJSON) return Fail(kErrDeliveryPriceComparisonChanged);
    NORVA_TRY(std::string applied, delivery_->ApplyApprovedSystemBasketQuantities(c, basket));
    // Evaluating and applying are separate calls, so the price that was really applied is checked
    // against the one the manager saw. A difference undoes everything.
    if (applied.empty() || !sameAmendJSON(applied, approved)) return Invalid("applied price is not the approved one");
    NORVA_TRY_VOID(inbox_->DecidePriceApproval(c, command_id, comparison_hash, "approved", employee_id, trimmed, now));
    NORVA_TRY(std::string document, createResultWire(cmd, 2, "succeeded", kIntakeAccepted, "",
                                                     cmd.ExpectedVersion + 1, view.EdgeOrderID, now));
    NORVA_TRY(answer, inbox_->RecordResult(c, document));
    // Unlike the direct path, the projection takes the applied price and not the declared one,
    // since the two may still differ where the comparison listed remaining differences.
    ProjectionChanges changes{{"basket", payload->Basket}, {"price", applied}};
    if (view.ExternalPricing) {
      NORVA_TRY(changes["provider_commission_minor"], providerCommission(c, cmd.DeliveryOrderID));
    }
    NORVA_TRY(std::string next, amendProjection(base, cmd.CommandID, changes, now, *ids_));
    // The decision, the result, the order change and this projection are written in one
    // transaction, so a failure here leaves the approval pending.
    NORVA_TRY_VOID(inbox_->RecordProjection(c, next));
    return Ok();
  });
  if (!status) return Fail(status.error());
  return std::move(*answer);
}

}  // namespace norva::delivery::app
