/*
 * Turns a cloud create command into a stored result document and, for an accepted order, its first
 * projection. ExecuteCreate journals the envelope, answers a repeat from the stored result, and
 * otherwise decodes the payload, submits it as an intake and maps the intake's state to an
 * outcome. RecordDecision uses the same mapping for a later decision and records the next
 * revision. Both write the result before the projection inside one transaction, which
 * ExecuteCreate opens and RecordDecision requires from its caller. The basket-line and
 * price-document readers copy only named keys before decoding, so additional members do not reach
 * the decoder.
 */
#include "backend/delivery/app/create_executor.h"

#include <cctype>

#include "backend/delivery/domain/full_price.h"
#include "backend/delivery/domain/projection.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery::app {

namespace create_executor {

using namespace domainerror;

// One outcome of a command: the members of its result document that vary.
struct Outcome {
  std::string State;
  std::string IntakeStatus;
  std::string Code;
  std::int64_t StatusVersion = 0;
  std::optional<std::string> EdgeOrderID;
};

// Serves commands that end without an intake to read from. The fixed version 2 equals what
// OutcomeOf gives for an intake at version 1, and EdgeOrderID stays empty, so the result document
// carries null there.
Outcome Rejected(std::string intake_status, std::string code) {
  return Outcome{.State = "rejected", .IntakeStatus = std::move(intake_status), .Code = std::move(code),
                 .StatusVersion = 2};
}

// A reason "out_of_stock" becomes "DELIVERY_OUT_OF_STOCK"; createResultWire undoes this to form
// the message key, so the prefix must stay the same in both places. The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string ReasonCodeOf(const std::string& reason) {
  std::string code = "DELIVERY_";
  for (char c : reason) code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return code;
}

// What an intake's state makes of the command's result; invalid for a state outside the table.
Result<Outcome> OutcomeOf(const IntakeResult& result, bool reason_code_required) {
  const Intake& in = result.Intake;
  // The reported version runs one ahead of the intake's own: an intake at version 1 is reported as
  // 2. RecordDecision computes the same sum itself, so the two must change together.
  Outcome out{.IntakeStatus = in.State, .StatusVersion = in.Version + 1};
  if (in.State == kIntakeAccepted) {
    // The fulfilment is not used here, but buildAcceptedProjection needs it; checking now stops
    // the command before a "succeeded" result is recorded.
    if (!result.Order || result.Order->EdgeOrderID.empty() || !result.Fulfillment) {
      return Fail(kErrInvalidDomainOperation, "accepted intake carries no order or fulfilment");
    }
    out.State = "succeeded";
    out.EdgeOrderID = result.Order->EdgeOrderID;
  } else if (in.State == kIntakeRejected || in.State == kIntakeExpired) {
    const bool has_code = in.ReasonCode && !in.ReasonCode->empty();
    // ExecuteCreate passes false and tolerates a missing reason, which leaves Code empty and the
    // document's error null. RecordDecision passes true, so a decision without a reason fails.
    if (reason_code_required && !has_code) return Fail(kErrInvalidDomainOperation, "decided intake has no reason");
    out.State = "rejected";
    if (has_code) out.Code = ReasonCodeOf(*in.ReasonCode);
  } else if (IntakeWaiting(in.State)) {
    // Neither a code nor an order id is set while the intake waits; a later decision supplies them
    // in the next result revision.
    out.State = "awaiting_action";
  } else {
    return Fail(kErrInvalidDomainOperation, "intake state is not known");
  }
  return out;
}

// A non-object, an absent key and a JSON null all give nullptr, so callers treat them alike. The
// pointer refers into obj, which must outlive it and stay unmodified while it is used.
const json::Json* Member(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null member yields an empty string, not an error; only a value of another type
// fails. Callers that require the text must test for emptiness themselves.
Result<std::string> TextMember(const json::Json& obj, const char* key) {
  const json::Json* v = Member(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Fail(kErrInvalidDomainOperation, std::string(key) + " is not a text");
  return v->get<std::string>();
}

// A basket line as the cloud sends it, read for the members of a basket line only.
Result<BasketLine> ReadBasketLine(const json::Json& line) {
  if (!line.is_object()) return Fail(kErrInvalidDomainOperation, "basket line is not an object");
  json::Json pruned = json::Json::object();
  for (const char* key : {"external_line_id", "menu_item_id", "quantity"}) {
    // An absent key stays absent and a null is copied as null, which leaves the judgement on both
    // to the decoder.
    if (auto it = line.find(key); it != line.end()) pruned[key] = *it;
  }
  if (auto mods = line.find("modifiers"); mods != line.end() && mods->is_array()) {
    json::Json kept = json::Json::array();
    for (const json::Json& m : *mods) {
      // A modifier that is not an object still adds an empty object, so the list keeps its length
      // and positions and the bad entry reaches the decoder instead of vanishing.
      json::Json one = json::Json::object();
      if (m.is_object()) {
        for (const char* key : {"modifier_group_id", "modifier_option_id", "quantity"}) {
          if (auto it = m.find(key); it != m.end()) one[key] = *it;
        }
      }
      kept.push_back(std::move(one));
    }
    pruned["modifiers"] = std::move(kept);
  } else if (mods != line.end()) {
    // A value that is not an array is passed on unchanged, so the decoder meets the wrong type
    // rather than a line that seems to have no modifiers.
    pruned["modifiers"] = *mods;
  }
  return json::DecodeValue<BasketLine>(pruned);
}

Result<json::Json> Envelope(const inbox::DeliveryCommand& command) {
  NORVA_TRY(json::Json env, json::ParseWhole(command.EnvelopeJSON));
  if (!env.is_object()) return Fail(kErrInvalidDomainOperation, "command envelope is not an object");
  return env;
}

}  // namespace create_executor

Result<std::string> createResultWire(const inbox::DeliveryCommand& command, std::int64_t result_revision,
                                     std::string_view state, std::string_view intake_status, std::string_view code,
                                     std::int64_t status_version, const std::optional<std::string>& edge_order_id,
                                     Time decided_at) {
  json::Json doc = json::Json::object();
  doc["assignment_generation"] = command.AssignmentGeneration;
  doc["command_id"] = command.CommandID;
  doc["committed_at"] = FormatRFC3339(decided_at);
  doc["delivery_order_id"] = command.DeliveryOrderID;
  doc["edge_order_id"] = edge_order_id ? json::Json(*edge_order_id) : json::Json(nullptr);
  if (code.empty()) {
    doc["error"] = nullptr;
  } else {
    // The message key is derived from the code: "DELIVERY_COMMAND_EXPIRED" loses its 9-character
    // prefix and is lowercased, giving "errors.delivery.command_expired". A code without the
    // prefix is only lowercased.
    std::string key(code);
    if (key.starts_with("DELIVERY_")) key = key.substr(9);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    doc["error"] = {{"code", std::string(code)},
                    {"message_key", "errors.delivery." + key},
                    {"correlation_id", command.CommandID},
                    {"details", json::Json::object()}};
  }
  doc["intake_status"] = std::string(intake_status);
  doc["result_revision"] = result_revision;
  doc["state"] = std::string(state);
  doc["status_version"] = status_version;
  doc["target_node_id"] = command.TargetNodeID;
  // The hash covers the document as it stands before "result_hash" is added, so every other member
  // must be set above this line. A member added later would be sent but not covered by the hash.
  NORVA_TRY(std::string hash, syncjson::delivery::CanonicalDocumentHash(json::Dump(doc, false), ""));
  doc["result_hash"] = hash;
  return syncjson::delivery::CanonicalDocumentText(json::Dump(doc, false));
}

// An absent or null list is an error here, whereas decodeCreatePayload accepts it and leaves the
// request without lines. An empty array gives an empty vector, order is kept, and the first
// unreadable line fails the whole call.
Result<std::vector<BasketLine>> basketLinesOf(std::string_view basket_json) {
  using namespace domainerror;
  NORVA_TRY(json::Json basket, json::ParseWhole(basket_json));
  const json::Json* lines = create_executor::Member(basket, "lines");
  if (lines == nullptr || !lines->is_array()) return Fail(kErrInvalidDomainOperation, "basket lines are not a list");
  std::vector<BasketLine> out;
  for (const json::Json& line : *lines) {
    NORVA_TRY(BasketLine parsed, create_executor::ReadBasketLine(line));
    out.push_back(std::move(parsed));
  }
  return out;
}

Result<Price> priceOfDocument(std::string_view price_json) {
  using namespace domainerror;
  NORVA_TRY(json::Json price, json::ParseWhole(price_json));
  if (!price.is_object()) return Fail(kErrInvalidDomainOperation, "price is not an object");
  json::Json pruned = json::Json::object();
  for (const char* key : {"currency", "subtotal_minor", "discount_minor", "fee_minor", "tax_minor", "total_minor"}) {
    if (auto it = price.find(key); it != price.end()) pruned[key] = *it;
  }
  // The list is written to the pruned document in every case, so a price whose "lines" is missing
  // or not an array decodes as one with an empty list. An entry that is not an object fails the
  // call.
  json::Json lines = json::Json::array();
  if (auto pl = price.find("lines"); pl != price.end() && pl->is_array()) {
    for (const json::Json& l : *pl) {
      if (!l.is_object()) return Fail(kErrInvalidDomainOperation, "price line is not an object");
      json::Json one = json::Json::object();
      for (const char* key : {"external_line_id", "quantity", "unit_price_minor", "subtotal_minor"}) {
        if (auto it = l.find(key); it != l.end()) one[key] = *it;
      }
      json::Json mods = json::Json::array();
      if (auto mp = l.find("modifier_prices"); mp != l.end() && mp->is_array()) {
        for (const json::Json& m : *mp) {
          json::Json mm = json::Json::object();
          if (m.is_object()) {
            for (const char* key : {"modifier_group_id", "modifier_option_id", "quantity", "unit_price_minor"}) {
              if (auto it = m.find(key); it != m.end()) mm[key] = *it;
            }
          }
          mods.push_back(std::move(mm));
        }
      }
      // Set even when the source line has no modifier prices, so the decoder finds a list on each
      // line.
      one["modifier_prices"] = std::move(mods);
      lines.push_back(std::move(one));
    }
  }
  pruned["lines"] = std::move(lines);
  return json::DecodeValue<Price>(pruned);
}

// ExecuteCreate turns any failure from here into a recorded "rejected" result rather than a
// rollback, so errors should describe only the content of the command, never a passing condition
// such as an unavailable store.
Result<IntakeRequest> decodeCreatePayload(const inbox::DeliveryCommand& command) {
  using namespace domainerror;
  using create_executor::Member;
  using create_executor::TextMember;
  NORVA_TRY(json::Json env, create_executor::Envelope(command));
  const json::Json* payload = Member(env, "payload");
  if (payload == nullptr || !payload->is_object()) return Fail(kErrInvalidDomainOperation, "payload is missing");
  IntakeRequest request;
  NORVA_TRY(std::string external_order_id, TextMember(*payload, "external_order_id"));
  NORVA_TRY(std::string restaurant_id, TextMember(*payload, "restaurant_id"));
  NORVA_TRY(request.Mode, TextMember(*payload, "fulfillment_mode"));
  NORVA_TRY(std::string ready_at, TextMember(*payload, "ready_at"));
  if (!ready_at.empty()) {
    NORVA_TRY(request.ReadyAt, ParseOffsetTime(ready_at));
  }
  if (const json::Json* recipient = Member(*payload, "recipient")) {
    NORVA_TRY(request.Recipient, json::DecodeValue<Recipient>(*recipient));
  }
  std::string basket_currency;
  if (const json::Json* basket = Member(*payload, "basket")) {
    NORVA_TRY(basket_currency, TextMember(*basket, "currency"));
    if (const json::Json* lines = Member(*basket, "lines")) {
      if (!lines->is_array()) return Fail(kErrInvalidDomainOperation, "basket lines are not a list");
      for (const json::Json& line : *lines) {
        NORVA_TRY(BasketLine parsed, create_executor::ReadBasketLine(line));
        request.Lines.push_back(std::move(parsed));
      }
    }
  }
  if (const json::Json* declared = Member(*payload, "declared_price")) {
    NORVA_TRY(request.DeclaredPrice, json::DecodeValue<Price>(*declared));
  }
  // The pricing snapshot sits beside the payload in the envelope, not inside it, hence the lookup
  // in env.
  if (const json::Json* snapshot = Member(env, "external_pricing")) {
    NORVA_TRY(pricing::ExternalPricingSnapshot parsed, json::DecodeValue<pricing::ExternalPricingSnapshot>(*snapshot));
    request.ExternalPricing = std::move(parsed);
  }
  // Runs after all members are read because it compares across them: the payload's restaurant must
  // be the command's, and basket and declared price must share one currency. The zero-time test is
  // what refuses a payload with no ready_at, since the parse above is skipped for an empty text.
  if (restaurant_id != command.RestaurantID || external_order_id.empty() ||
      basket_currency != request.DeclaredPrice.Currency || request.ReadyAt.UTC == Time{}) {
    return Fail(kErrInvalidDomainOperation, "delivery create payload is inconsistent");
  }
  return request;
}

Result<std::string> buildAcceptedProjection(const Context& ctx, const inbox::DeliveryCommand& command,
                                            const IntakeResult& result, PricingPort* pricing, idgen::Generator& ids,
                                            Time at) {
  using namespace domainerror;
  // A replayed intake is refused because this document is the order's first projection, with a new
  // id and revision 1; building it again would give a second, different first projection.
  if (!result.Order || !result.Fulfillment || pricing == nullptr || result.Replayed) {
    return Fail(kErrInvalidDomainOperation, "accepted projection needs the order, its fulfilment and pricing");
  }
  const Intake& in = result.Intake;
  const order::Order& order = *result.Order;
  const Fulfillment& f = *result.Fulfillment;
  // Command, intake, order and fulfilment must all describe the same delivery. A mismatch is
  // reported as an invariant violation, not as bad input, because the last three are the node's
  // own records.
  if (in.DeliveryOrderID != command.DeliveryOrderID || command.RestaurantID != order.RestaurantID ||
      command.RestaurantID != f.RestaurantID || order.ID != f.OrderID || f.Mode != in.Request.Mode ||
      f.Mode != order.FulfillmentMode || f.ReadyAt == Time{} || f.AcceptedAt == Time{} || order.EdgeOrderID.empty()) {
    return Fail(kErrDomainInvariantViolation, "accepted projection does not match its order");
  }
  NORVA_TRY(json::Json env, create_executor::Envelope(command));
  const json::Json* payload = create_executor::Member(env, "payload");
  const json::Json* raw_basket = payload ? create_executor::Member(*payload, "basket") : nullptr;
  // raw_basket points into env, so env has to live until the basket is copied into the document
  // below.
  if (raw_basket == nullptr) return Fail(kErrInvalidDomainOperation, "create command has no basket");
  NORVA_TRY(ProjectionBasket basket, ReadProjectionBasket(json::Dump(*raw_basket, false)));
  // The size comparison must precede the loop, which indexes order.Lines with the basket's index.
  if (basket.Currency.size() != 3 || basket.Lines.empty() || basket.Lines.size() != order.Lines.size()) {
    return Fail(kErrInvalidDomainOperation, "projection basket does not match the order");
  }
  std::vector<std::string> external_ids;
  for (std::size_t i = 0; i < basket.Lines.size(); ++i) {
    const ProjectionBasketLine& line = basket.Lines[i];
    // Lines are matched by position, not looked up by id. A basket of 2 "mi-soup" then 1 "mi-tea"
    // needs order lines in that same sequence; the same items swapped would fail.
    if (line.ExternalLineID.empty() || line.ExternalMenuItemID.empty() || line.MenuItemID.empty() ||
        line.UnitCode.empty() || line.Quantity <= 0 || order.Lines[i].MenuItemID != line.MenuItemID ||
        order.Lines[i].Quantity != line.Quantity) {
      return Fail(kErrInvalidDomainOperation, "projection basket does not match the order");
    }
    // Entry i names the external line of order.Lines[i]; FullProjectionPrice receives both, so the
    // order must not be disturbed.
    external_ids.push_back(line.ExternalLineID);
  }
  // The order may have been written in the still open transaction, so ctx has to be the one that
  // carries it.
  NORVA_TRY(pricing::CalculationResult calc, pricing->CalculateOrderPricing(ctx, order.ID));
  NORVA_TRY(std::string price, FullProjectionPrice(order, basket.Currency, external_ids, calc));

  json::Json doc = json::Json::object();
  doc["projection_id"] = ids.NewID();
  doc["delivery_order_id"] = command.DeliveryOrderID;
  doc["restaurant_id"] = command.RestaurantID;
  doc["target_node_id"] = command.TargetNodeID;
  doc["assignment_generation"] = command.AssignmentGeneration;
  doc["edge_revision"] = 1;
  doc["cause_command_id"] = command.CommandID;
  doc["occurred_at"] = FormatRFC3339(at);
  doc["status"] = "accepted";
  doc["accepted_at"] = FormatRFC3339(f.AcceptedAt);
  doc["edge_order_id"] = order.EdgeOrderID;
  doc["fulfillment_mode"] = f.Mode;
  // The basket is copied as received, including members the checks above do not look at.
  doc["basket"] = *raw_basket;
  // The price arrives as JSON text and is parsed so that it nests as an object instead of an
  // escaped string.
  NORVA_TRY(doc["price"], json::ParseWhole(price));
  NORVA_TRY(doc["recipient"], json::ParseWhole(json::EncodeText(f.Recipient, false)));
  doc["ready_at"] = FormatRFC3339(f.ReadyAt);
  doc["fulfillment_state"] = f.State;
  doc["financial_state"] = "unpaid";
  doc["courier_state"] = "unknown";
  const std::string& external = order.ExternalPricingJSON.Text;
  // Both an empty text and the literal "null" mean no external pricing. In that case the snapshot
  // and the provider commission are left out entirely rather than written as null.
  if (!external.empty() && external != "null") {
    NORVA_TRY(doc["external_pricing"], json::ParseWhole(external));
    doc["provider_commission_minor"] = calc.ProviderCommissionTotalMinor;
  }
  // Sealing comes last because the hash has to cover the finished document.
  return SealProjection(json::Dump(doc, false));
}

Result<exchange::DeliveryResult> DeliveryCreateExecutor::ExecuteCreate(const Context& ctx, std::string_view envelope,
                                                                       std::string_view restaurant_id,
                                                                       std::string_view node_device_id,
                                                                       std::int64_t assignment_generation) {
  using namespace domainerror;
  if (!tx_ || !inbox_ || !intake_ || !pricing_ || !clock_ || !ids_) {
    return Fail(kErrInvalidDomainOperation, "delivery create executor is not configured");
  }
  // One reading of the clock serves as receipt time, expiry test, commit time and projection time,
  // so the records of one run agree with each other.
  const Time now = clock_->Now();
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<exchange::DeliveryResult> {
    NORVA_TRY(inbox::PersistedCommand persisted,
              inbox_->Persist(tx_ctx, envelope, restaurant_id, node_device_id, assignment_generation, now));
    const inbox::DeliveryCommand& command = persisted.Command;
    if (command.CommandType != exchange::kDeliveryCreate || command.ExpectedVersion != 0) {
      return Fail(kErrInvalidDomainOperation, "command is not a delivery create");
    }
    // The lookup comes before the expiry test, so a command repeated after its deadline still gets
    // its earlier answer and not a rejection. It returns the latest revision, which may stem from
    // a later decision.
    auto latest = inbox_->LatestResult(tx_ctx, command.CommandID);
    if (latest) return std::move(*latest);
    // Only "not found" marks a first run; any other error is returned, since going on could submit
    // the command twice.
    if (!Is(latest.error(), kErrNotFound)) return Fail(latest.error());

    create_executor::Outcome outcome;
    std::optional<IntakeResult> accepted;
    // The deadline itself counts as expired: with an expiry of 11:30:00, a command handled at
    // 11:30:00 is rejected and one at 11:29:59 goes on.
    if (now >= command.ExpiresAt) {
      outcome = create_executor::Rejected(kIntakeExpired, kCodeCommandExpired);
    } else if (auto request = decodeCreatePayload(command); !request) {
      outcome = create_executor::Rejected(kIntakeRejected, kCodeCommandInvalid);
    } else {
      auto submitted = intake_->SubmitSystemIntake(tx_ctx, SubmitSystemIntakeCommand{
                                                               .CommandID = command.CommandID,
                                                               .DeliveryOrderID = command.DeliveryOrderID,
                                                               .IntegrationID = command.IntegrationID,
                                                               .RestaurantID = command.RestaurantID,
                                                               .NodeDeviceID = command.TargetNodeID,
                                                               .Request = std::move(*request)});
      if (!submitted) {
        // Only an invalid operation is the command's own fault and becomes a stored rejection.
        // Other errors are returned so the transaction is undone and the command can be executed
        // again.
        if (!Is(submitted.error(), kErrInvalidDomainOperation)) return Fail(submitted.error());
        outcome = create_executor::Rejected(kIntakeRejected, kCodeCommandInvalid);
      } else {
        NORVA_TRY(outcome, create_executor::OutcomeOf(*submitted, false));
        // The intake is moved only after the outcome has taken its own copies, and is kept because
        // the projection is built after the result is stored.
        if (outcome.State == "succeeded") accepted = std::move(*submitted);
      }
    }
    NORVA_TRY(std::string document, createResultWire(command, 1, outcome.State, outcome.IntakeStatus, outcome.Code,
                                                     outcome.StatusVersion, outcome.EdgeOrderID, now));
    NORVA_TRY(exchange::DeliveryResult stored, inbox_->RecordResult(tx_ctx, document));
    if (accepted) {
      // A failure here fails the whole transaction, so a "succeeded" result is not committed
      // without its projection.
      NORVA_TRY(std::string projection, buildAcceptedProjection(tx_ctx, command, *accepted, pricing_.get(), *ids_, now));
      NORVA_TRY_VOID(inbox_->RecordProjection(tx_ctx, projection));
    }
    return stored;
  });
}

Status DeliveryDecisionOutcomeSink::RecordDecision(const Context& ctx, const IntakeResult& result, Time at) {
  using namespace domainerror;
  if (!journal_ || !pricing_ || at == Time{}) {
    return Fail(kErrInvalidDomainOperation, "decision outcome sink is not configured");
  }
  // Without the caller's transaction, the result and the projection could be committed separately
  // from each other and from the decision they report.
  if (tx::RunnerFromContext(ctx) == nullptr) {
    return Fail(kErrInvalidDomainOperation, "decision outcome requires an open transaction");
  }
  const Intake& in = result.Intake;
  // A replayed decision adds no further revision, and an intake without a command id has no
  // command to answer.
  if (result.Replayed || in.CommandID.empty()) return Ok();
  auto command = journal_->Get(ctx, in.CommandID);
  if (!command) {
    // An id the journal does not know is no error: there is no stored create command whose result
    // could be continued.
    if (Is(command.error(), kErrNotFound)) return Ok();
    return Fail(command.error());
  }
  if (command->CommandType != exchange::kDeliveryCreate || command->DeliveryOrderID != in.DeliveryOrderID ||
      command->RestaurantID != in.RestaurantID) {
    return Fail(kErrDomainInvariantViolation, "decision does not belong to its create command");
  }
  auto latest = journal_->LatestResult(ctx, in.CommandID);
  if (!latest) {
    if (Is(latest.error(), kErrNotFound)) {
      // ExecuteCreate commits the intake and its result together, so a journalled command with a
      // decided intake but no result means the records are inconsistent.
      return Fail(kErrDomainInvariantViolation, "decision of a create command that has no result");
    }
    return Fail(latest.error());
  }
  NORVA_TRY(create_executor::Outcome outcome, create_executor::OutcomeOf(result, true));
  // The revision continues from the latest stored one: a first result "awaiting_action" at
  // revision 1 is followed by the decision at revision 2.
  NORVA_TRY(std::string document, createResultWire(*command, latest->Revision + 1, outcome.State, outcome.IntakeStatus,
                                                   outcome.Code, in.Version + 1, outcome.EdgeOrderID, at));
  NORVA_TRY_VOID(journal_->RecordResult(ctx, document));
  if (outcome.State == "succeeded") {
    NORVA_TRY(std::string projection, buildAcceptedProjection(ctx, *command, result, pricing_.get(), *ids_, at));
    NORVA_TRY_VOID(journal_->RecordProjection(ctx, projection));
  }
  return Ok();
}

}  // namespace norva::delivery::app
