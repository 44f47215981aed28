/*
 * Turns a courier fact received as a "delivery.fulfillment_fact" command into a stored result, and
 * on success into a new revision of the order's delivery projection. ExecuteFulfillmentFact stores
 * the command, reads its envelope, checks the evidence against the local intake, order and
 * projection, then lets decideCourierTransition choose between applying, waiting and rejecting.
 * The steps share one transaction and one timestamp. A fact that comes too early ends as
 * "awaiting_action", and RetryPendingFulfillmentFacts runs such pending commands through the same
 * path again, a page at a time, keeping its position between calls in retryOffsets under retryMu.
 */
#include "backend/delivery/app/fulfillment_executor.h"

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/order_wait.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery::app {

namespace fulfillment_executor {

using namespace domainerror;

// Also the test for the last page: a page shorter than this sends the next retry back to offset 0.
constexpr int kRetryPage = 50;
constexpr char kCommandType[] = "delivery.fulfillment_fact";

// Invalid and Violation end the execution with an error and no result document. Rejected, further
// down, is a decision: it is recorded and answered as a result.
std::unexpected<Error> Invalid(std::string_view detail) { return Fail(kErrInvalidDomainOperation, detail); }
std::unexpected<Error> Violation(std::string_view detail) { return Fail(kErrDomainInvariantViolation, detail); }

std::string_view Trim(std::string_view v) {
  const std::size_t a = v.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  return v.substr(a, v.find_last_not_of(" \t\r\n") - a + 1);
}

// Progress of the courier; a fact must rank strictly above the current state to move it. "problem"
// has no rank, so decideCourierTransition must deal with it before the lookup.
const std::map<std::string_view, int> kRanks = {{"unknown", 0},  {"unassigned", 0},        {"assigned", 1},
                                                {"en_route_to_pickup", 2}, {"arrived", 3}, {"picked_up", 4},
                                                {"delivered", 5}};

// The kinds a fact may report. "unknown" is missing on purpose of the check: it has a rank as a
// current courier state, but a fact that reports it is invalid evidence.
bool IsKind(std::string_view k) {
  return k == "assigned" || k == "en_route_to_pickup" || k == "arrived" || k == "picked_up" || k == "delivered" ||
         k == "unassigned" || k == "problem";
}

// The envelope as the executor reads it.
struct FactEnvelope {
  std::int64_t SchemaVersion = 0;
  // The member's own text rather than the parsed value, because ValidEvidence hashes it and
  // compares the hash with the command's PayloadHash.
  std::string PayloadRaw;
  std::string ExternalEventID;
  std::string ServiceID;
  // Unset and empty differ: without a shipment the fact is keyed by its order, while a shipment id
  // that is present but blank makes the evidence invalid.
  std::optional<std::string> ShipmentID;
  std::string ExternalOrderID;
  std::string Kind;
  // Stays unset when the time is missing or does not parse; ValidEvidence then rejects the fact.
  std::optional<Time> OccurredAt;
  // Stays 0 when the member is missing or not an integer, and must still equal the command's
  // ExpectedVersion.
  std::int64_t ObservedVersion = 0;
  std::optional<std::string> ReasonCode;
  std::string ObservationRaw;
  std::string ObservationHash;
  std::string ProviderID;
  std::string MerchantAccountID;
};

// A missing member and one of another type both read as empty, so a malformed field fails a later
// comparison instead of throwing.
std::string Text(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> OptText(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Fails only when the envelope's structure cannot be read. Defects of single fields are left in
// the result as empty or unset values, so that ValidEvidence can turn them into a recorded
// rejection instead of an error.
Result<FactEnvelope> ReadEnvelope(const inbox::DeliveryCommand& command) {
  NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(command.EnvelopeJSON));
  FactEnvelope out;
  const std::string_view payload_raw = json::RawMemberValue(members, "payload");
  const std::string_view context_raw = json::RawMemberValue(members, "fulfillment_context");
  auto env = json::ParseWhole(command.EnvelopeJSON);
  if (!env || !env->is_object() || payload_raw.empty() || context_raw.empty()) {
    return Invalid("fulfillment fact envelope is unreadable");
  }
  auto schema = env->find("schema_version");
  if (schema == env->end() || !schema->is_number_integer()) return Invalid("schema_version is missing");
  out.SchemaVersion = schema->get<std::int64_t>();
  const json::Json& payload = (*env)["payload"];
  const json::Json& context = (*env)["fulfillment_context"];
  if (!payload.is_object() || !context.is_object()) return Invalid("fulfillment fact envelope is unreadable");
  out.PayloadRaw = std::string(payload_raw);
  out.ExternalEventID = Text(payload, "external_event_id");
  out.ServiceID = Text(payload, "service_id");
  out.ShipmentID = OptText(payload, "external_shipment_id");
  out.ExternalOrderID = Text(payload, "external_order_id");
  out.Kind = Text(payload, "kind");
  if (auto occurred = OptText(payload, "occurred_at")) {
    auto t = ParseRFC3339(*occurred);
    if (t) out.OccurredAt = *t;
  }
  if (auto v = payload.find("observed_version"); v != payload.end() && v->is_number_integer()) {
    out.ObservedVersion = v->get<std::int64_t>();
  }
  out.ReasonCode = OptText(payload, "reason_code");
  NORVA_TRY(std::vector<json::RawMember> context_members, json::RawObjectMembers(context_raw));
  out.ObservationRaw = std::string(json::RawMemberValue(context_members, "observation"));
  out.ObservationHash = Text(context, "observation_hash");
  out.ProviderID = Text(context, "provider_id");
  out.MerchantAccountID = Text(context, "merchant_account_id");
  return out;
}

struct Observation {
  std::string OrderID;
  std::string RestaurantID;
  std::string ExternalOrderID;
  std::int64_t StatusVersion = 0;
  std::string Mode;
};

// Gives nothing when the text is blank, is no JSON object or lacks an integer status_version.
// ValidEvidence treats that as invalid evidence; other missing fields come back empty and fail its
// comparisons.
std::optional<Observation> ReadObservation(std::string_view raw) {
  if (Trim(raw).empty()) return std::nullopt;
  auto doc = json::ParseWhole(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto v = doc->find("status_version");
  if (v == doc->end() || !v->is_number_integer()) return std::nullopt;
  return Observation{.OrderID = Text(*doc, "order_id"),
                     .RestaurantID = Text(*doc, "restaurant_id"),
                     .ExternalOrderID = Text(*doc, "external_order_id"),
                     .StatusVersion = v->get<std::int64_t>(),
                     .Mode = Text(*doc, "fulfillment_mode")};
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// validFulfillmentProof and validFulfillmentFactShape together.
bool ValidEvidence(const inbox::DeliveryCommand& cmd, const FactEnvelope& e, const std::optional<Observation>& o) {
  // This must stay first, since the checks below dereference the observation. A caller that gets
  // true may therefore rely on the observation, and on OccurredAt being set.
  if (!o) return false;
  // The hash is computed again from the observation's text, so the fields compared below are the
  // ones the stated hash covers.
  auto observation_hash = fulfillmentCanonicalHash(e.ObservationRaw);
  if (!observation_hash || *observation_hash != e.ObservationHash) return false;
  if (o->OrderID != cmd.DeliveryOrderID || o->RestaurantID != cmd.RestaurantID) return false;
  // Three versions have to agree: the command's expected one, the observation's and the payload's.
  // With 7 in the observation and the payload but 6 expected, the fact is rejected.
  if (cmd.ExpectedVersion != o->StatusVersion || cmd.ExpectedVersion != e.ObservedVersion || o->Mode != "delivery" ||
      o->ExternalOrderID.empty() || e.ServiceID != e.ProviderID) {
    return false;
  }
  // The payload may leave out the external order id, but one that is given must name the observed
  // order.
  if (!e.ExternalOrderID.empty() && e.ExternalOrderID != o->ExternalOrderID) return false;
  auto payload_hash = fulfillmentCanonicalHash(e.PayloadRaw);
  if (!payload_hash || *payload_hash != cmd.PayloadHash) return false;
  if (Blank(e.ExternalEventID) || e.ExternalEventID.size() > 200) return false;
  if (Blank(e.ProviderID) || e.ProviderID.size() > 100) return false;
  if (Blank(e.MerchantAccountID) || e.MerchantAccountID.size() > 200) return false;
  if (!e.OccurredAt) return false;
  // Something has to identify the delivery: a fact without a shipment id needs the external order
  // id.
  if (!e.ShipmentID && Blank(e.ExternalOrderID)) return false;
  if (e.ShipmentID && (Blank(*e.ShipmentID) || e.ShipmentID->size() > 200)) return false;
  if (!IsKind(e.Kind)) return false;
  // A problem must state its reason; for the other kinds a reason is optional and only its length
  // is checked, in bytes.
  if (e.Kind == "problem") {
    if (!e.ReasonCode || Blank(*e.ReasonCode) || e.ReasonCode->size() > 100) return false;
  } else if (e.ReasonCode && e.ReasonCode->size() > 100) {
    return false;
  }
  return true;
}

// What an execution decided.
struct Outcome {
  std::string State;
  std::string Code;
  // This default goes into the result when the decision falls before the intake's state is taken
  // over: invalid evidence, no intake yet, or a scope conflict.
  std::string IntakeStatus = "pending_edge";
  std::optional<std::string> EdgeOrderID;
  // Set on success only, together with FulfillmentState. Its presence is what makes the executor
  // write an amended projection, so the two must be set as a pair.
  std::optional<std::string> CourierState;
  std::optional<std::string> FulfillmentState;
};

Outcome Rejected(std::string code) { return Outcome{.State = "rejected", .Code = std::move(code)}; }

}  // namespace fulfillment_executor

// Serves both the payload and the observation, so the two hashes in ValidEvidence are taken over
// the same canonical form.
Result<std::string> fulfillmentCanonicalHash(std::string_view text) {
  return syncjson::delivery::CanonicalDocumentHash(text, {}, syncjson::delivery::kProviderFactForm);
}

// Decides from the fact's kind k, the projection's courier state c and the local fulfillment state
// s, without touching any store. The order of the checks is part of the rule: the special cases
// for problems and late facts come before the rank comparison, which would otherwise answer them
// with reconciliation.
CourierTransition decideCourierTransition(std::string_view k, std::string_view c, std::string_view s) {
  using fulfillment_executor::kRanks;
  constexpr char kRecon[] = "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED";
  constexpr char kSuperseded[] = "DELIVERY_FULFILLMENT_SUPERSEDED";
  const CourierTransition recon{"reconciliation_required", kRecon, ""};
  const CourierTransition superseded{"rejected", kSuperseded, ""};
  const CourierTransition awaiting{"awaiting_action", "", ""};
  // A courier already in "problem" blocks every further fact, even a second problem.
  if (c == "problem") return recon;
  if (k == "problem") {
    if (s == kStateCompleted || s == kStateCancelled || s == kStateProblem) return recon;
    return {"succeeded", "", "problem"};
  }
  if (s == kStateProblem) return recon;
  if (k == "unassigned") return recon;
  const bool approach = k == "assigned" || k == "en_route_to_pickup" || k == "arrived";
  // Late approach news is harmless once the order has left. For "arrived" with the courier at
  // "picked_up" and the order handed over, the rank test (3 <= 4) would demand reconciliation;
  // here the fact is just superseded.
  if ((s == kStateHandedOver || s == kStateCompleted) && approach) return superseded;
  if (s == kStateCompleted && c == "delivered" && k == "picked_up") return superseded;
  auto rc = kRanks.find(c);
  auto rk = kRanks.find(k);
  if (rc == kRanks.end() || rk == kRanks.end()) return {"rejected", "DELIVERY_FULFILLMENT_EVIDENCE_INVALID", ""};
  // Equal ranks count as no progress, so a repeated "arrived" needs reconciliation. Skipping ahead
  // is allowed: "assigned" (1) to "arrived" (3) passes.
  if (rk->second <= rc->second) return recon;
  // A pickup needs a ready order. While the order is still scheduled or in preparation the fact
  // waits, and a retry applies it once the state is ready.
  if (k == "picked_up") {
    if (s == kStateReady) return {"succeeded", "", "picked_up"};
    if (s == kStatePreparing || s == kStateScheduled) return awaiting;
    return recon;
  }
  // Delivery completes a handed-over order only. Even a ready order makes the fact wait, because
  // the handover has not been recorded yet.
  if (k == "delivered") {
    if (s == kStateReady || s == kStatePreparing || s == kStateScheduled) return awaiting;
    if (s == kStateHandedOver) return {"succeeded", "", "delivered"};
    return recon;
  }
  if (s == kStateCompleted || s == kStateCancelled) return superseded;
  // What is left are the approach kinds: they move the courier state and leave the fulfillment
  // state alone.
  return {"succeeded", "", std::string(k)};
}

Result<Fulfillment> ServiceFulfillmentApplier::ApplyExternalFulfillment(const Context& ctx,
                                                                        const ExternalFulfillmentCommand& cmd) {
  return service_->ApplyExternalFulfillment(ctx, cmd);
}

Result<exchange::DeliveryResult> DeliveryFulfillmentExecutor::ExecuteFulfillmentFact(const Context& ctx,
                                                                                     std::string_view envelope,
                                                                                     std::string_view restaurant_id,
                                                                                     std::string_view node_id,
                                                                                     std::int64_t generation) {
  using namespace fulfillment_executor;
  // A missing dependency is reported as an error before the transaction starts, so nothing is
  // stored for the command.
  if (!tx_ || !journal_ || !reader_ || !fulfillment_ || !clock_ || !ids_) {
    return Invalid("fulfillment fact executor is not configured");
  }
  // Read once, so the stored command, the fact, the projection, the order action and the result of
  // this execution carry the same time.
  const Time now = clock_->Now();
  std::optional<exchange::DeliveryResult> answer;
  Status status = tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    // Storing comes before reading the envelope, and everything below works on the stored command,
    // not on the arguments' text.
    NORVA_TRY(inbox::PersistedCommand persisted,
              journal_->Persist(c, envelope, restaurant_id, node_id, generation, now));
    const inbox::DeliveryCommand& cmd = persisted.Command;
    if (cmd.CommandType != kCommandType) return Invalid("command is not a fulfillment fact");
    NORVA_TRY(FactEnvelope e, ReadEnvelope(cmd));
    if (e.SchemaVersion != 4) return Invalid("fulfillment fact schema_version must be 4");

    std::optional<exchange::DeliveryResult> previous;
    if (auto latest = journal_->LatestResult(c, cmd.CommandID); latest) {
      // A final result is returned unchanged, which makes a repeated command a replay without a
      // second effect. Only a waiting one is decided again.
      if (inbox::ResultDocumentState(latest->JSON) != "awaiting_action") {
        answer = std::move(*latest);
        return Ok();
      }
      previous = std::move(*latest);
    } else if (!Is(latest.error(), kErrNotFound)) {
      return Fail(latest.error());
    }
    // A fact that waited as revision 1 gets its decision as revision 2; one decided at first sight
    // gets revision 1.
    const std::int64_t revision = previous ? previous->Revision + 1 : 1;
    // A fenced generation takes no new fact; one that already waits is still decided, since the
    // fence receipt waits for its final result (a confirmed fence refuses the new revision).
    NORVA_TRY(bool fenced, journal_->AssignmentFenced(c, restaurant_id, node_id, generation));
    if (fenced && !previous) return Violation("fulfillment fact of a fenced assignment");

    const std::optional<Observation> observation = ReadObservation(e.ObservationRaw);
    inbox::ExternalFulfillmentFact fact{.CommandID = cmd.CommandID,
                                        .DeliveryOrderID = cmd.DeliveryOrderID,
                                        .IntegrationID = cmd.IntegrationID,
                                        .ProviderID = e.ProviderID,
                                        .MerchantID = e.MerchantAccountID,
                                        .ExternalEventID = e.ExternalEventID,
                                        .PayloadHash = cmd.PayloadHash,
                                        .Kind = e.Kind,
                                        .ObservedVersion = e.ObservedVersion,
                                        .OccurredAt = e.OccurredAt.value_or(Time{}),
                                        .RecordedAt = now};
    // The prefixes keep the two sorts of key apart: shipment 42 becomes "shipment:42" and order 42
    // "order:42", which never compare equal.
    if (e.ShipmentID) {
      fact.ShipmentKey = "shipment:" + *e.ShipmentID;
    } else if (observation) {
      fact.ShipmentKey = "order:" + observation->ExternalOrderID;
    }

    Outcome out;
    std::optional<exchange::DeliveryProjection> projection;
    // Takes the reason from out.Code, so the outcome must be filled in before this is called.
    const auto journal = [&](std::string disposition, std::optional<std::int64_t> version) -> Status {
      fact.Disposition = std::move(disposition);
      fact.ReasonCode = out.Code;
      fact.Version = version;
      return journal_->RecordExternalFulfillmentFact(c, fact);
    };
    // Ok means that out holds a decision, rejections included; an error ends the whole execution.
    // Rejections made before the decision table, and waits, leave no entry in the fact journal.
    const auto decide = [&]() -> Status {
      if (!ValidEvidence(cmd, e, observation)) {
        out = Rejected("DELIVERY_FULFILLMENT_EVIDENCE_INVALID");
        return Ok();
      }
      auto intake = reader_->GetDeliveryIntake(c, cmd.DeliveryOrderID);
      if (!intake) {
        if (!Is(intake.error(), kErrNotFound)) return Fail(intake.error());
        // No intake: the fact waits for its order, unless that order will never come.
        NORVA_TRY(std::optional<std::string> gone, endOfOrderWait(c, *journal_, cmd, waitingFactKind::kFulfillment));
        // When the wait is over, gone holds the code to reject with; otherwise the command stays
        // open for a retry.
        out = gone ? Rejected(std::move(*gone)) : Outcome{.State = "awaiting_action"};
        return Ok();
      }
      if (intake->IntegrationID != cmd.IntegrationID || intake->RestaurantID != restaurant_id) {
        out = Rejected("DELIVERY_FULFILLMENT_SCOPE_CONFLICT");
        return Ok();
      }
      std::optional<order::Order> order;
      const bool with_order = intake->State == kIntakeAccepted && intake->OrderID && !intake->OrderID->empty();
      if (with_order) {
        NORVA_TRY(order::Order o, reader_->GetOrder(c, *intake->OrderID));
        // An accepted intake that points to another node's order is an inconsistency in local
        // data, not a fault of the fact, so it fails instead of producing a rejection.
        if (o.RestaurantID != restaurant_id || o.DeviceID != node_id || o.EdgeOrderID.empty()) {
          return Violation("fulfillment fact order is not this node's");
        }
        out.EdgeOrderID = o.EdgeOrderID;
        order = std::move(o);
      }
      out.IntakeStatus = intake->State;
      // The external order id is proved against the create command that produced the intake. If
      // that command is not found or is of another type, the id stays empty and the fact is
      // rejected as an identity conflict.
      auto create = journal_->Get(c, intake->CommandID);
      std::string create_order_id;
      if (create && create->CommandType == "delivery.create") {
        if (auto env = json::ParseWhole(create->EnvelopeJSON); env && env->is_object()) {
          auto p = env->find("payload");
          if (p != env->end() && p->is_object()) create_order_id = Text(*p, "external_order_id");
        }
      } else if (!create && !Is(create.error(), kErrNotFound)) {
        return Fail(create.error());
      }
      if (create_order_id.empty() || create_order_id != observation->ExternalOrderID) {
        out.State = "rejected";
        out.Code = "DELIVERY_FULFILLMENT_ORDER_IDENTITY_CONFLICT";
        return Ok();
      }
      // Checked after the identity, so a fact for the wrong order gets the identity code even when
      // the intake was refused or expired.
      if (intake->State == kIntakeRejected || intake->State == kIntakeExpired) {
        out.State = "rejected";
        out.Code = kFulfillmentOrderNotAccepted;
        return Ok();
      }
      // The intake exists but has no accepted order yet, and it has not ended either: the fact
      // waits.
      if (!with_order) {
        out.State = "awaiting_action";
        return Ok();
      }
      if (!e.ShipmentID) fact.ShipmentKey = "order:" + observation->ExternalOrderID;

      // The decision table.
      const auto reject = [&](std::string code, std::string disposition,
                              std::optional<std::int64_t> version) -> Status {
        out.State = "rejected";
        out.Code = std::move(code);
        return journal(std::move(disposition), version);
      };
      // From here on the refusals are journaled with a disposition. The fulfillment version is
      // passed only once the fulfillment is loaded and matched, hence the empty versions in the
      // first ones.
      auto latest = journal_->LatestProjectionForDeliveryOrder(c, cmd.DeliveryOrderID);
      if (!latest) {
        if (!Is(latest.error(), kErrNotFound)) return Fail(latest.error());
        return reject("DELIVERY_FULFILLMENT_PROJECTION_MISSING", "reconciliation_required", std::nullopt);
      }
      projection = *latest;
      auto doc = json::ParseWhole(latest->JSON);
      // Dereferences doc, so it may be called only after the check for a parsed object; the
      // condition below ensures that by its order. A missing number becomes -1.
      const auto member_int = [&](const char* key) -> std::int64_t {
        auto it = doc->find(key);
        return it != doc->end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
      };
      if (!doc || !doc->is_object() || Text(*doc, "delivery_order_id") != cmd.DeliveryOrderID ||
          Text(*doc, "restaurant_id") != cmd.RestaurantID || Text(*doc, "target_node_id") != cmd.TargetNodeID ||
          member_int("assignment_generation") != cmd.AssignmentGeneration || Text(*doc, "status") != "accepted" ||
          Text(*doc, "edge_order_id").empty()) {
        return reject("DELIVERY_FULFILLMENT_PROJECTION_CONFLICT", "reconciliation_required", std::nullopt);
      }
      NORVA_TRY(Fulfillment f, reader_->GetFulfillmentByOrder(c, order->ID));
      // The projection must mirror local state, down to the fulfillment state. A decision on a
      // projection that lags behind would combine a courier state and an order state that do not
      // belong together.
      if (order->RestaurantID != cmd.RestaurantID || order->DeviceID != cmd.TargetNodeID ||
          order->EdgeOrderID != Text(*doc, "edge_order_id") || f.DeliveryOrderID != cmd.DeliveryOrderID ||
          f.RestaurantID != cmd.RestaurantID || f.Origin != kOriginSystem || f.Mode != order::kFulfillmentDelivery ||
          Text(*doc, "fulfillment_state") != f.State) {
        return reject("DELIVERY_FULFILLMENT_LOCAL_IDENTITY_CONFLICT", "reconciliation_required", std::nullopt);
      }
      if (order->Status == order::kOrderCancelled) {
        return reject("DELIVERY_FULFILLMENT_ORDER_CANCELLED", "reconciliation_required", f.Version);
      }
      if (auto earlier = journal_->FindExternalFulfillmentEvent(c, fact); earlier) {
        // The same event with the same order, shipment and payload is a duplicate. If any of them
        // differs, or the earlier one ended in reconciliation, it is a conflict. A waiting fact is
        // not journaled under a disposition, so this execution path adds no entry for its own
        // retry to collide with.
        if (earlier->Disposition != "reconciliation_required" && earlier->DeliveryOrderID == fact.DeliveryOrderID &&
            earlier->ShipmentKey == fact.ShipmentKey && earlier->PayloadHash == fact.PayloadHash) {
          return reject("DELIVERY_FULFILLMENT_DUPLICATE", "duplicate", f.Version);
        }
        return reject("DELIVERY_FULFILLMENT_EVENT_CONFLICT", "reconciliation_required", f.Version);
      } else if (!Is(earlier.error(), kErrNotFound)) {
        return Fail(earlier.error());
      }
      NORVA_TRY(bool unresolved, journal_->HasUnresolvedExternalFulfillment(c, cmd.DeliveryOrderID));
      // One unresolved fact holds back the later ones for the same order.
      if (unresolved) {
        return reject("DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED", "reconciliation_required", f.Version);
      }
      if (auto shipment = journal_->LatestAppliedExternalShipment(c, cmd.DeliveryOrderID); shipment) {
        // Once a shipment has been applied to the order, facts under another key do not move it.
        if (*shipment != fact.ShipmentKey) {
          return reject("DELIVERY_FULFILLMENT_SHIPMENT_RECONCILIATION_REQUIRED", "reconciliation_required", f.Version);
        }
      } else if (!Is(shipment.error(), kErrNotFound)) {
        return Fail(shipment.error());
      }
      if (auto bound = journal_->BindExternalShipment(c, fact); !bound) {
        // Only a broken invariant counts as a conflict of the fact; other errors, such as a
        // failing store, end the execution.
        if (!Is(bound.error(), kErrDomainInvariantViolation)) return Fail(bound.error());
        return reject("DELIVERY_FULFILLMENT_SHIPMENT_IDENTITY_CONFLICT", "rejected", f.Version);
      }
      const CourierTransition t = decideCourierTransition(e.Kind, Text(*doc, "courier_state"), f.State);
      if (t.Outcome == "awaiting_action") {
        out.State = "awaiting_action";
        return Ok();
      }
      if (t.Outcome == "succeeded") {
        // Stays empty for the approach kinds, so they reach the success step with the fulfillment
        // as it was loaded.
        std::string action;
        if (e.Kind == "problem") action = kActionReportProblem;
        if (e.Kind == "delivered") action = kActionComplete;
        if (e.Kind == "picked_up") action = kActionHandOver;
        if (!action.empty()) {
          // Replaces f, so the state and version reported and journaled below are those after the
          // action. It runs on the transaction's context c.
          NORVA_TRY(f, fulfillment_->ApplyExternalFulfillment(
                           c, ExternalFulfillmentCommand{.CommandID = cmd.CommandID,
                                                         .DeliveryOrderID = cmd.DeliveryOrderID,
                                                         .IntegrationID = cmd.IntegrationID,
                                                         .RestaurantID = cmd.RestaurantID,
                                                         .Action = action,
                                                         .Reason = e.Kind == "problem" ? e.ReasonCode.value_or("") : "",
                                                         .OccurredAt = now}));
        }
        out.State = "succeeded";
        out.CourierState = t.CourierState;
        out.FulfillmentState = f.State;
        return journal("applied", f.Version);
      }
      if (t.Code == "DELIVERY_FULFILLMENT_SUPERSEDED") return reject(t.Code, "superseded", f.Version);
      return reject(t.Code, "reconciliation_required", f.Version);
    };
    NORVA_TRY_VOID(decide());

    // A retry that still has to wait returns the earlier result. Without this, every retry would
    // add another "awaiting_action" revision.
    if (out.State == "awaiting_action" && previous) {
      answer = std::move(*previous);
      return Ok();
    }
    if (out.CourierState && projection) {
      // The changes are passed as JSON text, so the strings are dumped with their quotes.
      ProjectionChanges changes{{"courier_state", json::Dump(json::Json(*out.CourierState))},
                                {"fulfillment_state", json::Dump(json::Json(*out.FulfillmentState))}};
      NORVA_TRY(std::string document, amendProjection(*projection, cmd.CommandID, changes, now, *ids_));
      NORVA_TRY_VOID(journal_->RecordProjection(c, document));
    }
    if (!out.EdgeOrderID && projection) {
      if (auto doc = json::ParseWhole(projection->JSON); doc && doc->is_object()) {
        const std::string edge = Text(*doc, "edge_order_id");
        if (!edge.empty()) out.EdgeOrderID = edge;
      }
    }
    const std::string state = out.State == "reconciliation_required" ? "rejected" : out.State;
    NORVA_TRY(std::string document, createResultWire(cmd, revision, state, out.IntakeStatus, out.Code,
                                                     cmd.ExpectedVersion, out.EdgeOrderID, now));
    NORVA_TRY(answer, journal_->RecordResult(c, document));
    return Ok();
  });
  if (!status) return Fail(status.error());
  // Every path that ends the transaction with Ok has set answer, which is what allows the
  // dereference.
  return std::move(*answer);
}

Status DeliveryFulfillmentExecutor::RetryPendingFulfillmentFacts(const Context& ctx, std::string_view restaurant_id,
                                                                 std::string_view node_id, std::int64_t generation) {
  using namespace fulfillment_executor;
  // Held for the whole pass, executions included, so two passes on this executor cannot read or
  // move the same offset at once.
  std::lock_guard lock(retryMu);
  const std::string key = std::string(restaurant_id) + ":" + std::string(node_id) + ":" + std::to_string(generation);
  // Positions are kept per restaurant, node and generation; an unknown key starts at 0.
  int offset = retryOffsets.contains(key) ? retryOffsets[key] : 0;
  NORVA_TRY(std::vector<inbox::DeliveryCommand> page,
            journal_->PendingFulfillmentCommands(ctx, restaurant_id, node_id, generation, kRetryPage, offset));
  // The offset can lie past the end, for example at 100 when exactly 100 commands are pending. The
  // pass then starts over at once instead of doing nothing.
  if (page.empty() && offset > 0) {
    offset = 0;
    NORVA_TRY(page, journal_->PendingFulfillmentCommands(ctx, restaurant_id, node_id, generation, kRetryPage, 0));
  }
  for (const inbox::DeliveryCommand& command : page) {
    auto executed = ExecuteFulfillmentFact(ctx, command.EnvelopeJSON, restaurant_id, node_id, generation);
    if (executed) continue;
    // Cancellation ends the pass before the offset is saved, so the next pass begins with the same
    // page. Other failures are logged and the remaining commands still run, so one bad command
    // does not block those behind it.
    if (Is(executed.error(), kErrCanceled)) return Fail(executed.error());
    logging::Default()->Warn(ctx, "delivery fulfillment fact retry of one command failed",
                             {{"operation", "edge.delivery"},
                              {"action", "delivery_fulfillment_fact.retry"},
                              {"result", "failed"},
                              {"command_id", logging::MaskID(command.CommandID)},
                              {"internal_error", executed.error().message()}});
  }
  // With 120 commands that stay pending, successive passes start at 0, 50 and 100; the last page
  // has 20 rows, so the next pass starts at 0 again.
  retryOffsets[key] = static_cast<int>(page.size()) < kRetryPage ? 0 : offset + static_cast<int>(page.size());
  return Ok();
}

}  // namespace norva::delivery::app
