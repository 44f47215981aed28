/*
 * Turns the JSON documents of the delivery exchange (commands, results, projections and sync
 * diagnostics) into typed records, or refuses them. StrictObject splits a text into raw members
 * and decodes them on request; the parsers then check ids, ranges and the rules between members.
 * Results, projections and diagnostics must also carry a hash that matches their own content,
 * which is checked near the end, after the cheaper checks. The functions work on their arguments
 * and fixed lists alone, so calls don't depend on one another.
 */
#include "backend/delivery/domain/inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <vector>

#include "backend/delivery/domain/sync_diagnostic.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/raw_json.h"
#include "common/pricing/external.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery::inbox {

namespace delivery_inbox {

using domainerror::kErrInvalidDomainOperation;

// Keeps the invalid-operation kind, which callers can test with Is, and adds the detail to the
// message.
Error Invalid(std::string_view detail) { return Wrap(kErrInvalidDomainOperation, detail); }

// Upper case is refused so that an id or hash has one spelling and can be compared as plain text.
bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The four characters JSON allows between tokens; other blanks, such as a no-break space, are not
// skipped.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a narrower view of the same text; a text of nothing but spaces gives an empty view.
std::string_view TrimJSONSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// An object read strictly: its members as written, each key once, only the keys allowed (any key when
// the list is empty). Values are views into the text, which must outlive the object.
class StrictObject {
 public:
  // An empty text, which is what Raw gives for an absent member, fails the first check, so reading
  // a missing nested object is an error. With an allow list, a repeated or unknown key stops the
  // loop after at most one member more than the list has, so the scan over earlier members stays
  // short.
  static Result<StrictObject> Read(std::string_view text, std::initializer_list<std::string_view> allowed) {
    if (TrimJSONSpace(text).substr(0, 1) != "{") return Fail(Error::New("json: value is not an object"));
    NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(text));
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string& key = members[i].Key;
      if (allowed.size() > 0 && std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return Fail(Errorf("json: unknown field \"{}\"", key));
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (members[j].Key == key) return Fail(Errorf("json: duplicate field \"{}\"", key));
      }
    }
    StrictObject out;
    out.members_ = std::move(members);
    return out;
  }

  // Counts members as written, null ones included. As duplicates are refused, it is also the
  // number of distinct keys.
  std::size_t size() const { return members_.size(); }
  // True for a member that is null; the rules that forbid or require a key rely on this.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // The member's text; empty when absent.
  std::string_view Raw(std::string_view key) const {
    const json::RawMember* m = Find(key);
    return m ? m->Value : std::string_view{};
  }
  // False for an absent member, whose raw text is empty rather than "null".
  bool IsNull(std::string_view key) const { return Raw(key) == "null"; }

  // Absent or null: empty.
  Result<std::string> Str(std::string_view key) const {
    NORVA_TRY(std::optional<std::string> v, NullableStr(key));
    return v.value_or(std::string());
  }
  Result<std::optional<std::string>> NullableStr(std::string_view key) const {
    const std::string_view raw = Raw(key);
    // Absent and null give the same result here; a caller that must tell them apart asks Has.
    if (raw.empty() || raw == "null") return std::optional<std::string>();
    // The first character decides the kind, so a number or an object is reported as a type error
    // before any decoding.
    if (raw.front() != '"') return Fail(TypeError(key, "string"));
    NORVA_TRY(std::string decoded, syncjson::delivery::DecodeJSONString(raw));
    return std::optional<std::string>(std::move(decoded));
  }
  // Absent or null: 0. Only an integer literal within 64 bits decodes.
  Result<std::int64_t> Int(std::string_view key) const {
    NORVA_TRY(std::optional<std::int64_t> v, NullableInt(key));
    return v.value_or(0);
  }
  Result<std::optional<std::int64_t>> NullableInt(std::string_view key) const {
    const std::string_view raw = Raw(key);
    if (raw.empty() || raw == "null") return std::optional<std::int64_t>();
    std::int64_t value = 0;
    // The parse must consume the whole text. "12.0" and "1e3" stop at the '.' and the 'e' and are
    // refused, and 9223372036854775808, one above the largest 64-bit value, fails with a range
    // error.
    const auto parsed = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != raw.data() + raw.size()) return Fail(TypeError(key, "int64"));
    return std::optional<std::int64_t>(value);
  }
  // Absent or null: none. Otherwise the member must be of the kind ('{' object, '[' array).
  Result<std::optional<std::string_view>> Container(std::string_view key, char open) const {
    const std::string_view raw = Raw(key);
    if (raw.empty() || raw == "null") return std::optional<std::string_view>();
    // Looks at the opening character alone. The contents are still raw text and are read when the
    // caller passes the view on to Read or RawArrayElements.
    if (raw.front() != open) return Fail(TypeError(key, open == '{' ? "object" : "array"));
    return std::optional<std::string_view>(raw);
  }
  // Checks the type without returning the value.
  Status Bool(std::string_view key) const {
    const std::string_view raw = Raw(key);
    if (raw.empty() || raw == "null" || raw == "true" || raw == "false") return Ok();
    return Fail(TypeError(key, "bool"));
  }

 private:
  static Error TypeError(std::string_view key, std::string_view type) {
    return Errorf("json: cannot decode member \"{}\" as {}", key, type);
  }
  // The pointer leads into members_ and is valid as long as this object is.
  const json::RawMember* Find(std::string_view key) const {
    for (const json::RawMember& m : members_) {
      if (m.Key == key) return &m;
    }
    return nullptr;
  }

  std::vector<json::RawMember> members_;
};

// Strict decoding of a whole document: the bound, then one object.
Result<StrictObject> ReadDocument(std::string_view text, std::initializer_list<std::string_view> allowed) {
  // The size is tested before any parsing, so an oversized document costs no work. A document of
  // exactly the bound is accepted.
  if (text.size() > kMaxDeliveryDocumentBytes) return Fail(Invalid("document exceeds 1048576 bytes"));
  return StrictObject::Read(text, allowed);
}

Result<Time> ParseTimeMember(const StrictObject& o, std::string_view key) {
  NORVA_TRY(std::string text, o.Str(key));
  return ParseRFC3339(text);
}

// An external pricing snapshot: exactly its five members, accepted by the pricing check.
Result<pricing::ExternalPricingSnapshot> ReadPricingSnapshot(std::string_view raw) {
  // Raw is empty for an absent member, so a missing snapshot and a null one are refused alike.
  if (raw.empty() || raw == "null") return Fail(Invalid("external_pricing is not a snapshot"));
  auto object = StrictObject::Read(raw, {"source_connection_id", "revision", "commission_basis_points",
                                         "commission_calculation_basis", "extraction_order"});
  if (!object) return Fail(Invalid(object.error().message()));
  pricing::ExternalPricingSnapshot snapshot;
  auto fail = [](const Error& e) { return Fail(Invalid(e.message())); };
  // A missing member reads as empty text or 0 here; whether such a value is acceptable is left to
  // ValidateExternalPricingSnapshot at the end.
  auto source = object->Str("source_connection_id");
  auto revision = object->Int("revision");
  auto points = object->Int("commission_basis_points");
  auto basis = object->Str("commission_calculation_basis");
  if (!source) return fail(source.error());
  if (!revision) return fail(revision.error());
  if (!points) return fail(points.error());
  if (!basis) return fail(basis.error());
  snapshot.SourceConnectionID = *source;
  snapshot.Revision = *revision;
  snapshot.CommissionBasisPoints = *points;
  snapshot.CommissionCalculationBasis = *basis;
  auto order = object->Container("extraction_order", '[');
  if (!order) return fail(order.error());
  // An absent or null list leaves ExtractionOrder empty for the same final check to judge.
  if (*order) {
    auto elements = json::RawArrayElements(**order);
    if (!elements) return fail(elements.error());
    for (std::string_view element : *elements) {
      // Unlike an object member, an array element may not be null: it must be a string.
      if (element.front() != '"') return Fail(Invalid("extraction_order holds a non-string"));
      auto name = syncjson::delivery::DecodeJSONString(element);
      if (!name) return fail(name.error());
      snapshot.ExtractionOrder.push_back(*name);
    }
  }
  if (!pricing::ValidateExternalPricingSnapshot(snapshot)) return Fail(Invalid("external pricing snapshot is invalid"));
  return snapshot;
}

// The members that tie an amendment to an earlier admission and projection. Schema 3 amendments
// need valid values for the six of them.
const std::initializer_list<std::string_view> kProofKeys = {
    "order_admission_seq",     "request_hash",       "base_projection_hash",
    "base_edge_projection_id", "base_edge_revision", "base_edge_projection_hash"};

// Asks for presence, not for a value, so a proof key set to null also counts.
bool AnyProofKey(const StrictObject& o) {
  return std::any_of(kProofKeys.begin(), kProofKeys.end(), [&](std::string_view k) { return o.Has(k); });
}

// The typed members of the envelope.
struct CommandWire {
  // Times stay text until ParseDeliveryCommand has checked the rest of the envelope. A missing
  // member is left as empty text, which the id and hash checks refuse where the value is needed.
  std::string CommandID, CommandType, TenantID, ServerID, IntegrationID, DeliveryOrderID, RestaurantID,
      TargetNodeID, PayloadHash, RequestHash, BaseProjectionHash, BaseEdgeProjectionID, BaseEdgeProjectionHash,
      IssuedAt, ExpiresAt, ActorType, ActorIntegrationID;
  // A missing number reads as 0. That fails where at least 1 is required, while a create needs an
  // expected_version of 0.
  std::int64_t SchemaVersion = 0, AssignmentGeneration = 0, ExpectedVersion = 0, OrderAdmissionSeq = 0,
               BaseEdgeRevision = 0;
};

// Fills the wire record from tables of key and target, stopping at the first member of a wrong
// type. A new envelope member needs a row here and its key in the allow list of
// ParseDeliveryCommand; without the latter the document is refused as having an unknown field.
Status DecodeCommandWire(const StrictObject& o, CommandWire& w) {
  struct S {
    std::string_view key;
    std::string* out;
  };
  for (const S& s : {S{"command_id", &w.CommandID}, S{"command_type", &w.CommandType}, S{"tenant_id", &w.TenantID},
                     S{"server_id", &w.ServerID}, S{"integration_id", &w.IntegrationID},
                     S{"delivery_order_id", &w.DeliveryOrderID}, S{"restaurant_id", &w.RestaurantID},
                     S{"target_node_id", &w.TargetNodeID}, S{"payload_hash", &w.PayloadHash},
                     S{"request_hash", &w.RequestHash}, S{"base_projection_hash", &w.BaseProjectionHash},
                     S{"base_edge_projection_id", &w.BaseEdgeProjectionID},
                     S{"base_edge_projection_hash", &w.BaseEdgeProjectionHash}, S{"issued_at", &w.IssuedAt},
                     S{"expires_at", &w.ExpiresAt}}) {
    NORVA_TRY(*s.out, o.Str(s.key));
  }
  struct I {
    std::string_view key;
    std::int64_t* out;
  };
  for (const I& i : {I{"schema_version", &w.SchemaVersion}, I{"assignment_generation", &w.AssignmentGeneration},
                     I{"expected_version", &w.ExpectedVersion}, I{"order_admission_seq", &w.OrderAdmissionSeq},
                     I{"base_edge_revision", &w.BaseEdgeRevision}}) {
    NORVA_TRY(*i.out, o.Int(i.key));
  }
  // Without an actor both actor texts stay empty, and ParseDeliveryCommand then refuses the
  // command because the type must be "integration".
  NORVA_TRY(std::optional<std::string_view> actor, o.Container("actor", '{'));
  if (actor) {
    NORVA_TRY(StrictObject a, StrictObject::Read(*actor, {"type", "integration_id"}));
    NORVA_TRY(w.ActorType, a.Str("type"));
    NORVA_TRY(w.ActorIntegrationID, a.Str("integration_id"));
  }
  return Ok();
}

// Checks that the observation, the payload and the envelope speak of the same order and version.
// It relies on the ids in w having been validated already.
Status ValidFulfillmentContext(const StrictObject& o, const CommandWire& w) {
  // The empty allow list accepts members this check doesn't know, but duplicate keys are still
  // refused. A missing context is refused here as not being an object.
  auto context = StrictObject::Read(o.Raw("fulfillment_context"), {});
  if (!context) return Fail(Invalid(context.error().message()));
  auto payload = StrictObject::Read(o.Raw("payload"), {});
  if (!payload) return Fail(Invalid(payload.error().message()));
  const auto bad = [](const Error& e) { return Fail(Invalid(e.message())); };
  auto observation_raw = context->Container("observation", '{');
  if (!observation_raw) return bad(observation_raw.error());
  std::string order_id, restaurant_id, external_order_id, mode;
  std::int64_t status_version = 0;
  // Without an observation the texts stay empty and the version 0. The comparison with the command
  // then fails, because its ids are valid UUIDs and its expected version is at least 1.
  if (*observation_raw) {
    auto observation = StrictObject::Read(**observation_raw, {});
    if (!observation) return bad(observation.error());
    auto a = observation->Str("order_id");
    auto b = observation->Str("restaurant_id");
    auto c = observation->Str("external_order_id");
    auto d = observation->Str("fulfillment_mode");
    auto e = observation->Int("status_version");
    // The results are gathered by address, so nothing is copied and the first error in this order
    // is reported.
    for (const auto* r : {&a, &b, &c, &d}) {
      if (!*r) return bad(r->error());
    }
    if (!e) return bad(e.error());
    order_id = *a, restaurant_id = *b, external_order_id = *c, mode = *d, status_version = *e;
  }
  auto observation_hash = context->Str("observation_hash");
  auto provider_id = context->Str("provider_id");
  auto merchant = context->Str("merchant_account_id");
  auto service_id = payload->Str("service_id");
  auto payload_external_order_id = payload->Str("external_order_id");
  auto observed_version = payload->Int("observed_version");
  for (const auto* r : {&observation_hash, &provider_id, &merchant, &service_id, &payload_external_order_id}) {
    if (!*r) return bad(r->error());
  }
  if (!observed_version) return bad(observed_version.error());
  // With an expected_version of 5, status_version must be 5 here and observed_version must be 5
  // further down. A pickup order can't pass, since the mode has to be "delivery".
  if (order_id != w.DeliveryOrderID || restaurant_id != w.RestaurantID || status_version != w.ExpectedVersion ||
      mode != "delivery") {
    return Fail(Invalid("fulfillment observation does not match the command"));
  }
  if (!IsHex64(*observation_hash)) return Fail(Invalid("observation_hash is not 64 hex digits"));
  // The provider is named twice, as provider_id in the context and as service_id in the payload,
  // and both must agree.
  if (provider_id->empty() || merchant->empty() || *service_id != *provider_id) {
    return Fail(Invalid("fulfillment provider is invalid"));
  }
  if (*observed_version != w.ExpectedVersion) return Fail(Invalid("observed_version does not match"));
  // The payload may leave out external_order_id; if it gives one, it must be that of the
  // observation.
  if (!payload_external_order_id->empty() && *payload_external_order_id != external_order_id) {
    return Fail(Invalid("external_order_id does not match"));
  }
  return Ok();
}

// Holds the rules that depend on the command type: create takes schema 1 or 3, amend 1, 3 or 4,
// cancel 1, payment fact 3 and fulfilment fact 4. It runs after the general envelope checks and
// counts on them. A new type needs a branch of its own, or it ends in the last refusal as unknown.
Status CheckTypeRules(const StrictObject& o, const CommandWire& w) {
  const std::string& type = w.CommandType;
  const std::int64_t schema = w.SchemaVersion;
  const std::int64_t expected = w.ExpectedVersion;
  if (type == exchange::kDeliveryCreate) {
    if (schema != 1 && schema != 3) return Fail(Invalid("schema_version is not allowed for the type"));
    // There is no earlier version of an order that is yet to be created.
    if (expected != 0) return Fail(Invalid("expected_version of a create must be 0"));
    if (AnyProofKey(o)) return Fail(Invalid("amendment proof keys are not allowed"));
    // Schema decides about the pricing snapshot: 1 forbids the member, 3 requires a valid one.
    if (schema == 1) {
      if (o.Has("external_pricing")) return Fail(Invalid("external_pricing is not allowed"));
    } else {
      NORVA_TRY(pricing::ExternalPricingSnapshot snapshot, ReadPricingSnapshot(o.Raw("external_pricing")));
      // The snapshot must come from the same integration that sends the command.
      if (snapshot.SourceConnectionID != w.IntegrationID) {
        return Fail(Invalid("external pricing names another source connection"));
      }
    }
    return Ok();
  }
  if (type == exchange::kDeliveryAmend) {
    if (schema != 1 && schema != 3 && schema != 4) return Fail(Invalid("schema_version is not allowed for the type"));
    // An expected_version of 1 is enough under schemas 1 and 4 but refused under schema 3, which
    // starts at 2.
    if (expected < 1 || (schema == 3 && expected < 2)) return Fail(Invalid("expected_version is too low"));
    if (schema == 1 && AnyProofKey(o)) return Fail(Invalid("amendment proof keys are not allowed"));
    if (schema == 3) {
      // Missing proof members were decoded as 0 or empty text, so this one condition catches
      // absent and malformed values alike.
      if (w.OrderAdmissionSeq < 1 || !IsHex64(w.RequestHash) || !IsHex64(w.BaseProjectionHash) ||
          !IsHex64(w.BaseEdgeProjectionHash) || !IsUUIDv7Text(w.BaseEdgeProjectionID) || w.BaseEdgeRevision < 1) {
        return Fail(Invalid("amendment proof is invalid"));
      }
    }
    return Ok();
  }
  if (type == exchange::kDeliveryCancel) {
    if (schema != 1) return Fail(Invalid("schema_version is not allowed for the type"));
    if (expected < 1) return Fail(Invalid("expected_version is too low"));
    if (AnyProofKey(o)) return Fail(Invalid("amendment proof keys are not allowed"));
    return Ok();
  }
  if (type == exchange::kDeliveryPaymentFact) {
    if (schema != 3) return Fail(Invalid("schema_version is not allowed for the type"));
    if (expected < 1) return Fail(Invalid("expected_version is too low"));
    if (AnyProofKey(o)) return Fail(Invalid("amendment proof keys are not allowed"));
    // Presence is what counts here, so the key must be written even if the rest of the command is
    // complete.
    if (!o.Has("financial_context")) return Fail(Invalid("financial_context is required"));
    if (o.Has("external_pricing")) return Fail(Invalid("external_pricing is not allowed"));
    return Ok();
  }
  if (type == exchange::kDeliveryFulfillmentFact) {
    if (schema != 4) return Fail(Invalid("schema_version is not allowed for the type"));
    if (expected < 1) return Fail(Invalid("expected_version is too low"));
    if (AnyProofKey(o)) return Fail(Invalid("amendment proof keys are not allowed"));
    if (o.Has("external_pricing")) return Fail(Invalid("external_pricing is not allowed"));
    // Runs last because it compares the context with the expected version, which is known to be at
    // least 1 by now.
    return ValidFulfillmentContext(o, w);
  }
  return Fail(Invalid("command_type is unknown"));
}

// The states a result document may carry; ParseDeliveryResult refuses others.
const std::initializer_list<std::string_view> kResultStates = {"pending", "succeeded", "rejected",
                                                                    "awaiting_action", "reconciliation_required"};
// Shared by results, as intake_status, and by projections, as status.
const std::initializer_list<std::string_view> kIntakeStatuses = {
    "pending_edge", "awaiting_operator", "awaiting_price_approval", "accepted", "rejected", "cancelled", "expired"};

bool OneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Accepts 1 to 100 upper-case letters, digits and underscores. "ORDER_CLOSED" passes; "order
// closed" fails on its lower case and its space, so free text can't travel as a code.
bool SafeCode(std::string_view code) {
  if (code.empty() || code.size() > 100) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool SafeMessageKey(std::string_view key) {
  constexpr std::string_view kPrefix = "errors.";
  // The size must exceed the prefix, so "errors." alone is refused while "errors.x" passes. It
  // also keeps the iterator arithmetic below within the text.
  if (key.size() <= kPrefix.size() || key.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(key.begin() + kPrefix.size(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

// The error member of a result: null, or a safe error object.
Status ValidateSafeResultError(std::string_view raw) {
  if (raw == "null") return Ok();
  // An absent member arrives as empty text and is refused here. ParseDeliveryResult has tested for
  // the key before, so that a missing error gets its own message.
  if (raw.empty() || raw.front() != '{') return Fail(Invalid("error is not an object"));
  auto e = StrictObject::Read(raw, {"code", "message_key", "correlation_id", "details"});
  if (!e) return Fail(Invalid(e.error().message()));
  auto code = e->Str("code");
  auto key = e->Str("message_key");
  auto correlation = e->Str("correlation_id");
  // Missing members pass this line as empty texts; the checks that follow refuse them.
  if (!code || !key || !correlation) return Fail(Invalid("error members are not texts"));
  if (!SafeCode(*code)) return Fail(Invalid("error code is not safe"));
  if (!SafeMessageKey(*key)) return Fail(Invalid("error message_key is not safe"));
  if (correlation->empty() || correlation->size() > 100) return Fail(Invalid("error correlation_id is invalid"));
  const std::string_view details = e->Raw("details");
  // The details object is required, but its three members are optional, so {} is enough.
  if (details.empty() || details.front() != '{') return Fail(Invalid("error details is not an object"));
  auto d = StrictObject::Read(details, {"field", "current_version", "retryable"});
  if (!d) return Fail(Invalid(d.error().message()));
  auto field = d->NullableStr("field");
  auto version = d->NullableInt("current_version");
  // retryable is checked for its type and then dropped, as nothing here depends on its value.
  if (!field || !version || !d->Bool("retryable")) return Fail(Invalid("error details are malformed"));
  // Null and absent pass; a field that is given must have 1 to 100 bytes.
  if (*field && ((*field)->empty() || (*field)->size() > 100)) return Fail(Invalid("error details field is invalid"));
  if (*version && **version < 1) return Fail(Invalid("error details current_version is invalid"));
  return Ok();
}

}  // namespace delivery_inbox

// Expects 36 characters, hyphens at indexes 8, 13, 18 and 23, and lower-case hex digits elsewhere.
// Index 14, the first digit of the third group, holds the UUID version. The length test comes
// first, which keeps that index in range. Among the hex digits no other is examined, so the
// variant bits are not tested.
bool IsUUIDv7Text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!delivery_inbox::IsLowerHexDigit(text[i])) {
      return false;
    }
  }
  return text[14] == '7';
}

// 64 digits are 32 bytes, the length of a SHA-256 digest.
bool IsHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), delivery_inbox::IsLowerHexDigit);
}

// Reads an envelope meant for the given restaurant, node and assignment generation. The checks go
// from form to meaning: allowed keys and types, ids, address, actor, then the rules of the command
// type, then the times. The command is filled after all of them, so a refused envelope yields no
// partly filled record. Keep the id checks ahead of CheckTypeRules, which compares those ids with
// the fulfilment context.
Result<DeliveryCommand> ParseDeliveryCommand(std::string_view envelope, std::string_view restaurant_id,
                                             std::string_view target_node_id, std::int64_t assignment_generation) {
  using delivery_inbox::Invalid;
  NORVA_TRY(delivery_inbox::StrictObject o,
            delivery_inbox::ReadDocument(
                envelope, {"command_id", "command_type", "schema_version", "tenant_id", "server_id", "integration_id",
                           "delivery_order_id", "restaurant_id", "target_node_id", "assignment_generation",
                           "expected_version", "order_admission_seq", "payload_hash", "request_hash",
                           "base_projection_hash", "base_edge_projection_id", "base_edge_revision",
                           "base_edge_projection_hash", "issued_at", "expires_at", "actor", "payload",
                           "external_pricing", "financial_context", "fulfillment_context"}));
  delivery_inbox::CommandWire w;
  NORVA_TRY_VOID(delivery_inbox::DecodeCommandWire(o, w));
  // The versions some command type accepts; which type takes which one is decided in
  // CheckTypeRules.
  if (w.SchemaVersion != 1 && w.SchemaVersion != 3 && w.SchemaVersion != 4) {
    return Fail(Invalid("schema_version is not supported"));
  }
  if (!IsUUIDv7Text(w.CommandID)) return Fail(Invalid("command_id is not a UUIDv7"));
  if (TrimSpace(w.TenantID).empty() || TrimSpace(w.ServerID).empty()) {
    return Fail(Invalid("tenant_id and server_id are required"));
  }
  if (!IsUUIDv7Text(w.IntegrationID) || !IsUUIDv7Text(w.DeliveryOrderID) || !IsUUIDv7Text(w.RestaurantID) ||
      !IsUUIDv7Text(w.TargetNodeID)) {
    return Fail(Invalid("command ids are not UUIDv7s"));
  }
  // The ids are known to be lower case by now, so comparing them as text is exact.
  if (w.TargetNodeID != target_node_id || w.RestaurantID != restaurant_id) {
    return Fail(Invalid("command is addressed to another restaurant or node"));
  }
  // Both conditions are needed: a missing generation reads as 0 and would otherwise match a caller
  // that passes 0.
  if (w.AssignmentGeneration != assignment_generation || w.AssignmentGeneration < 1) {
    return Fail(Invalid("command is of another assignment generation"));
  }
  if (w.ExpectedVersion < 0) return Fail(Invalid("expected_version is negative"));
  // The acting integration must be the one the command belongs to.
  if (w.ActorType != "integration" || w.ActorIntegrationID != w.IntegrationID) {
    return Fail(Invalid("actor is not the integration"));
  }
  if (!IsHex64(w.PayloadHash)) return Fail(Invalid("payload_hash is not 64 hex digits"));
  // Also refuses a missing payload, whose raw text is empty.
  if (o.Raw("payload").substr(0, 1) != "{") return Fail(Invalid("payload is not an object"));
  NORVA_TRY_VOID(delivery_inbox::CheckTypeRules(o, w));
  // The context members belong to one command type each. On other types the key itself is refused,
  // even with a null value.
  if (o.Has("financial_context") && w.CommandType != exchange::kDeliveryPaymentFact) {
    return Fail(Invalid("financial_context is not allowed"));
  }
  if (o.Has("fulfillment_context") && w.CommandType != exchange::kDeliveryFulfillmentFact) {
    return Fail(Invalid("fulfillment_context is not allowed"));
  }
  NORVA_TRY(Time issued, ParseRFC3339(w.IssuedAt));
  NORVA_TRY(Time expires, ParseRFC3339(w.ExpiresAt));
  // Equal times are refused as well, since such a command would have no period of validity.
  // Neither time is compared with the current one here.
  if (expires <= issued) return Fail(Invalid("expires_at is not after issued_at"));
  NORVA_TRY(std::string compact, json::CompactJSON(envelope));
  DeliveryCommand c;
  c.CommandID = w.CommandID;
  c.CommandType = w.CommandType;
  c.TenantID = w.TenantID;
  c.ServerID = w.ServerID;
  c.IntegrationID = w.IntegrationID;
  c.DeliveryOrderID = w.DeliveryOrderID;
  c.RestaurantID = w.RestaurantID;
  c.TargetNodeID = w.TargetNodeID;
  c.AssignmentGeneration = assignment_generation;
  c.ExpectedVersion = w.ExpectedVersion;
  c.PayloadHash = w.PayloadHash;
  // The hash is taken of the compact text that is stored, not of the envelope as received, so it
  // can be recomputed from EnvelopeJSON. It must be computed before the next line moves that text
  // away.
  c.EnvelopeSHA256 = syncjson::delivery::DeliverySHA256Hex(compact);
  c.EnvelopeJSON = std::move(compact);
  c.IssuedAt = issued;
  c.ExpiresAt = expires;
  // A parsed command starts as received; nothing of it has been carried out yet.
  c.State = kCommandReceived;
  return c;
}

// Reads a result document and proves its result_hash. status_version and edge_order_id are held in
// local variables because they are checked here and not copied into the returned record.
Result<ParsedDeliveryResult> ParseDeliveryResult(std::string_view document) {
  using delivery_inbox::Invalid;
  NORVA_TRY(delivery_inbox::StrictObject o,
            delivery_inbox::ReadDocument(document, {"command_id", "delivery_order_id", "target_node_id",
                                                    "assignment_generation", "result_revision", "result_hash",
                                                    "state", "intake_status", "status_version", "edge_order_id",
                                                    "error", "committed_at"}));
  ParsedDeliveryResult r;
  NORVA_TRY(r.Result.CommandID, o.Str("command_id"));
  NORVA_TRY(r.DeliveryOrderID, o.Str("delivery_order_id"));
  NORVA_TRY(r.TargetNodeID, o.Str("target_node_id"));
  NORVA_TRY(r.AssignmentGeneration, o.Int("assignment_generation"));
  NORVA_TRY(r.Result.Revision, o.Int("result_revision"));
  NORVA_TRY(r.Result.Hash, o.Str("result_hash"));
  NORVA_TRY(r.State, o.Str("state"));
  NORVA_TRY(r.IntakeStatus, o.Str("intake_status"));
  NORVA_TRY(std::int64_t status_version, o.Int("status_version"));
  NORVA_TRY(std::optional<std::string> edge_order_id, o.NullableStr("edge_order_id"));
  NORVA_TRY(r.CommittedAt, o.Str("committed_at"));
  if (!IsUUIDv7Text(r.Result.CommandID) || !IsUUIDv7Text(r.DeliveryOrderID) || !IsUUIDv7Text(r.TargetNodeID)) {
    return Fail(Invalid("result ids are not UUIDv7s"));
  }
  // Missing numbers were read as 0, so they are refused here along with negative ones.
  if (r.AssignmentGeneration < 1 || r.Result.Revision < 1 || status_version < 1) {
    return Fail(Invalid("result numbers are out of range"));
  }
  if (!IsHex64(r.Result.Hash)) return Fail(Invalid("result_hash is not 64 hex digits"));
  if (edge_order_id && !IsUUIDv7Text(*edge_order_id)) return Fail(Invalid("edge_order_id is not a UUIDv7"));
  // An accepted order exists on the edge and must be named. With other statuses the id may be
  // missing, but if given it must be well formed.
  if (r.IntakeStatus == "accepted" && !edge_order_id) return Fail(Invalid("an accepted result needs edge_order_id"));
  // The key must be there even when nothing went wrong: a result without an error says so with an
  // explicit null.
  if (!o.Has("error")) return Fail(Invalid("error is required"));
  if (!delivery_inbox::OneOf(r.State, delivery_inbox::kResultStates) ||
      !delivery_inbox::OneOf(r.IntakeStatus, delivery_inbox::kIntakeStatuses)) {
    return Fail(Invalid("result state or intake_status is unknown"));
  }
  // The parse is a check alone; CommittedAt keeps the text as it was written.
  NORVA_TRY_VOID(ParseRFC3339(r.CommittedAt));
  NORVA_TRY_VOID(delivery_inbox::ValidateSafeResultError(o.Raw("error")));
  // The hash covers the document as received, and the second argument names the member that holds
  // the hash itself. The cheaper checks come first, so a malformed document is refused before any
  // hashing.
  NORVA_TRY(std::string hash, syncjson::delivery::CanonicalDocumentHash(document, "result_hash"));
  if (hash != r.Result.Hash) return Fail(Invalid("result_hash does not match the document"));
  // The compact text is kept, so spacing in the received document does not reach the record.
  NORVA_TRY(r.Result.JSON, json::CompactJSON(document));
  return r;
}

namespace delivery_inbox {

// Copying an initializer_list copies no elements. Both names refer to the same array, so a status
// added to kIntakeStatuses is at once allowed in projections too.
const std::initializer_list<std::string_view> kProjectionStatuses = kIntakeStatuses;
const std::initializer_list<std::string_view> kFinancialStates = {
    "paid", "unpaid", "partially_paid", "refunded", "refund_pending", "reconciliation_required"};
const std::initializer_list<std::string_view> kCourierStates = {
    "unknown", "assigned", "en_route_to_pickup", "arrived", "picked_up", "delivered", "unassigned", "problem"};

// An absent text counts as not being a time.
bool ParsesAsTime(const std::optional<std::string>& text) { return text && ParseRFC3339(*text).has_value(); }

// The members of basket, price and recipient that the projection names.
Status CheckOrderContents(const StrictObject& o) {
  const auto bad = [](const Error& e) { return Fail(Invalid(e.message())); };
  // Raw is empty for a missing member, so this also refuses absent ones.
  for (std::string_view key : {"basket", "price", "recipient"}) {
    if (o.Raw(key).substr(0, 1) != "{") return Fail(Invalid("basket, price and recipient must be objects"));
  }
  // Just the members needed below are read, so other keys inside the three objects are accepted;
  // repeated ones are not.
  auto basket = StrictObject::Read(o.Raw("basket"), {});
  auto price = StrictObject::Read(o.Raw("price"), {});
  auto recipient = StrictObject::Read(o.Raw("recipient"), {});
  if (!basket) return bad(basket.error());
  if (!price) return bad(price.error());
  if (!recipient) return bad(recipient.error());
  auto basket_currency = basket->Str("currency");
  auto price_currency = price->Str("currency");
  auto display_name = recipient->Str("display_name");
  if (!basket_currency) return bad(basket_currency.error());
  if (!price_currency) return bad(price_currency.error());
  if (!display_name) return bad(display_name.error());
  // The currency must have three characters, such as "EUR", and be the same in basket and price.
  // Whether the code exists is not looked up.
  if (basket_currency->size() != 3 || *price_currency != *basket_currency) {
    return Fail(Invalid("basket and price currencies are invalid"));
  }
  // Gives none for an absent or null array and 0 for an empty one. The checks below need that
  // difference.
  auto count = [&](const StrictObject& obj, std::string_view key) -> Result<std::optional<std::size_t>> {
    NORVA_TRY(std::optional<std::string_view> raw, obj.Container(key, '['));
    if (!raw) return std::optional<std::size_t>();
    NORVA_TRY(std::vector<std::string_view> elements, json::RawArrayElements(*raw));
    return std::optional<std::size_t>(elements.size());
  };
  auto basket_lines = count(*basket, "lines");
  auto price_lines = count(*price, "lines");
  if (!basket_lines) return bad(basket_lines.error());
  if (!price_lines) return bad(price_lines.error());
  // The tests run from left to right, so the inner optional is known to be set before it is read.
  // A basket with 2 lines needs exactly 2 price lines, and an empty basket is refused. The lines
  // are compared by number, not by content.
  if (!*basket_lines || **basket_lines == 0 || !*price_lines || **price_lines != **basket_lines) {
    return Fail(Invalid("basket and price lines do not match"));
  }
  for (std::string_view key : {"discounts", "fees", "taxes"}) {
    auto n = count(*price, key);
    if (!n) return bad(n.error());
    // An order without discounts, fees or taxes still sends the empty arrays; leaving one out is
    // an error.
    if (!*n) return Fail(Invalid("price lists must be arrays"));
  }
  for (std::string_view key : {"subtotal_minor", "discount_minor", "fee_minor", "tax_minor", "total_minor"}) {
    // NullableInt keeps a missing total apart from a total of 0, which is valid. A fraction such
    // as 1.5 fails to decode.
    auto v = price->NullableInt(key);
    if (!v) return bad(v.error());
    if (!*v) return Fail(Invalid("price totals must be integers"));
  }
  if (display_name->empty()) return Fail(Invalid("recipient display_name is empty"));
  return Ok();
}

// Checks a commission that was confirmed for a provider order. The currency of the price is passed
// in because the two amounts must be in the same one.
Status CheckConfirmedCommission(std::string_view raw, std::string_view price_currency) {
  const auto bad = [](const Error& e) { return Fail(Invalid(e.message())); };
  auto c = StrictObject::Read(raw, {"id", "amount_minor", "currency", "provider_id", "merchant_account_id",
                                    "document_reference", "confirmed_at", "recorded_at", "actor_employee_id",
                                    "source"});
  if (!c) return bad(c.error());
  // The allow list has ten keys and duplicates are refused, so a size of 10 means that all of them
  // are present. A member that is null still counts, and the value checks below refuse it.
  if (c->size() != 10) return Fail(Invalid("confirmed commission must have ten members"));
  auto id = c->Str("id");
  auto amount = c->NullableInt("amount_minor");
  auto currency = c->Str("currency");
  auto confirmed_at = c->Str("confirmed_at");
  auto recorded_at = c->Str("recorded_at");
  auto actor = c->Str("actor_employee_id");
  auto source = c->Str("source");
  for (const auto* r : {&id, &currency, &confirmed_at, &recorded_at, &actor, &source}) {
    if (!*r) return bad(r->error());
  }
  if (!amount) return bad(amount.error());
  if (!IsUUIDv7Text(*id) || !IsUUIDv7Text(*actor)) return Fail(Invalid("confirmed commission ids are invalid"));
  // Zero is a valid commission; missing, null, negative or above kMaxExactInteger is not. The
  // optional is tested before its value is read.
  if (!*amount || **amount < 0 || **amount > kMaxExactInteger) {
    return Fail(Invalid("confirmed commission amount is out of range"));
  }
  if (*currency != price_currency) return Fail(Invalid("confirmed commission currency differs"));
  for (std::string_view key : {"provider_id", "merchant_account_id", "document_reference"}) {
    auto text = c->Str(key);
    if (!text) return bad(text.error());
    // The limit counts bytes, not characters: 150 Cyrillic letters take 300 bytes in UTF-8 and are
    // refused. A text of blanks counts as empty.
    if (TrimSpace(*text).empty() || text->size() > 200) return Fail(Invalid("confirmed commission texts are invalid"));
  }
  for (const std::string* t : {&*confirmed_at, &*recorded_at}) {
    auto parsed = ParseRFC3339(*t);
    // A time that parses but equals Time{} is refused too, so the default value can't pass for a
    // real time.
    if (!parsed || *parsed == Time{}) return Fail(Invalid("confirmed commission times are invalid"));
  }
  if (*source != "operator_verified_provider") return Fail(Invalid("confirmed commission source is invalid"));
  return Ok();
}

}  // namespace delivery_inbox

// Reads a projection and proves its projection_hash. The base members are decoded first, then come
// the rules that depend on status and pricing, then the exact set of members, and last the hash.
// Keep that order in mind when changing the count of members: several checks at the end rely on
// earlier ones having refused missing values.
Result<ParsedDeliveryProjection> ParseDeliveryProjection(std::string_view document) {
  using delivery_inbox::Invalid;
  using delivery_inbox::OneOf;
  if (document.empty()) return Fail(Invalid("projection is empty"));
  auto read = delivery_inbox::ReadDocument(
      document, {"confirmed_provider_commission", "projection_id", "delivery_order_id", "restaurant_id",
                 "target_node_id", "assignment_generation", "edge_revision", "cause_command_id", "occurred_at",
                 "projection_hash", "status", "accepted_at", "edge_order_id", "fulfillment_mode", "basket", "price",
                 "recipient", "ready_at", "fulfillment_state", "financial_state", "courier_state",
                 "external_pricing", "provider_commission_minor"});
  // The size check already returns the invalid-operation kind, while errors of the object reader
  // lack it. Testing for the kind avoids wrapping the first sort twice.
  if (!read) return Fail(Is(read.error(), domainerror::kErrInvalidDomainOperation) ? read.error()
                                                                                    : Invalid(read.error().message()));
  const delivery_inbox::StrictObject& o = *read;
  // The decoding sits in a lambda because NORVA_TRY returns from the function around it. That way
  // a failure comes back to this function, which can wrap it in the invalid-operation kind.
  auto decode = [&]() -> Result<ParsedDeliveryProjection> {
    ParsedDeliveryProjection p;
    NORVA_TRY(p.Projection.ProjectionID, o.Str("projection_id"));
    NORVA_TRY(p.Projection.DeliveryOrderID, o.Str("delivery_order_id"));
    NORVA_TRY(p.RestaurantID, o.Str("restaurant_id"));
    NORVA_TRY(p.TargetNodeID, o.Str("target_node_id"));
    NORVA_TRY(p.AssignmentGeneration, o.Int("assignment_generation"));
    NORVA_TRY(p.Projection.Revision, o.Int("edge_revision"));
    NORVA_TRY(p.CauseCommandID, o.NullableStr("cause_command_id"));
    NORVA_TRY(p.OccurredAt, o.Str("occurred_at"));
    NORVA_TRY(p.Projection.Hash, o.Str("projection_hash"));
    return p;
  };
  auto decoded = decode();
  if (!decoded) return Fail(Invalid(decoded.error().message()));
  ParsedDeliveryProjection p = std::move(*decoded);
  // The values come out in the order of this key list and are picked by index below, 0 for status
  // up to 7 for courier_state. A key inserted in the middle shifts the indexes after it.
  auto texts = [&]() -> Result<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    for (std::string_view key : {"status", "accepted_at", "edge_order_id", "fulfillment_mode", "ready_at",
                                 "fulfillment_state", "financial_state", "courier_state"}) {
      NORVA_TRY(std::optional<std::string> v, o.NullableStr(key));
      out.push_back(std::move(v));
    }
    return out;
  }();
  if (!texts) return Fail(Invalid(texts.error().message()));
  // A missing status, mode, financial or courier state becomes empty text, which the lists of
  // known values refuse. The four others stay optional because their absence has a meaning. The
  // references point into texts, which lives until the function ends.
  const std::string status = (*texts)[0].value_or("");
  const std::optional<std::string>& accepted_at = (*texts)[1];
  const std::optional<std::string>& edge_order_id = (*texts)[2];
  const std::string fulfillment_mode = (*texts)[3].value_or("");
  const std::optional<std::string>& ready_at = (*texts)[4];
  const std::optional<std::string>& fulfillment_state = (*texts)[5];
  const std::string financial_state = (*texts)[6].value_or("");
  const std::string courier_state = (*texts)[7].value_or("");

  if (!IsUUIDv7Text(p.Projection.ProjectionID) || !IsUUIDv7Text(p.Projection.DeliveryOrderID) ||
      !IsUUIDv7Text(p.RestaurantID) || !IsUUIDv7Text(p.TargetNodeID)) {
    return Fail(Invalid("projection ids are not UUIDv7s"));
  }
  if (p.AssignmentGeneration < 1 || p.Projection.Revision < 1) return Fail(Invalid("projection numbers out of range"));
  // Null is allowed here, for a projection that no command caused, but the key itself is required
  // further down.
  if (p.CauseCommandID && !IsUUIDv7Text(*p.CauseCommandID)) return Fail(Invalid("cause_command_id is not a UUIDv7"));
  if (!IsHex64(p.Projection.Hash)) return Fail(Invalid("projection_hash is not 64 hex digits"));
  if (!ParseRFC3339(p.OccurredAt)) return Fail(Invalid("occurred_at is not a time"));
  const bool has_pricing = o.Has("external_pricing");
  const bool has_commission = o.Has("confirmed_provider_commission");
  if (has_commission) {
    if (!has_pricing) return Fail(Invalid("a confirmed commission needs external_pricing"));
    // The price is read here just for its currency; CheckOrderContents examines the object fully
    // later on.
    auto price = delivery_inbox::StrictObject::Read(o.Raw("price"), {});
    if (!price) return Fail(Invalid(price.error().message()));
    auto currency = price->Str("currency");
    if (!currency) return Fail(Invalid(currency.error().message()));
    NORVA_TRY_VOID(delivery_inbox::CheckConfirmedCommission(o.Raw("confirmed_provider_commission"), *currency));
  }
  if (!OneOf(fulfillment_mode, {"delivery", "pickup"}) || !OneOf(status, delivery_inbox::kProjectionStatuses) ||
      !OneOf(financial_state, delivery_inbox::kFinancialStates) ||
      !OneOf(courier_state, delivery_inbox::kCourierStates)) {
    return Fail(Invalid("projection states are unknown"));
  }
  // An accepted order has an edge order, an acceptance time, a ready time and a fulfilment state.
  // Other statuses may leave these null.
  if (status == "accepted") {
    if (!accepted_at || !edge_order_id || !ready_at || !fulfillment_state) {
      return Fail(Invalid("an accepted projection needs its acceptance members"));
    }
    if (!delivery_inbox::ParsesAsTime(accepted_at) || !delivery_inbox::ParsesAsTime(ready_at)) {
      return Fail(Invalid("accepted_at and ready_at must be times"));
    }
  }
  if (edge_order_id && !IsUUIDv7Text(*edge_order_id)) return Fail(Invalid("edge_order_id is not a UUIDv7"));
  // A ready time makes sense just for an order that exists on the edge.
  if (ready_at && !edge_order_id) return Fail(Invalid("ready_at needs edge_order_id"));
  NORVA_TRY_VOID(delivery_inbox::CheckOrderContents(o));
  // The allow list has 23 keys, of which external_pricing, provider_commission_minor and
  // confirmed_provider_commission are optional, which leaves 20. Pricing brings the first two and
  // makes 22; a confirmed commission makes 23. A new key in the list must be reflected here.
  std::size_t expected_members = 20;
  if (has_pricing) {
    auto snapshot = delivery_inbox::ReadPricingSnapshot(o.Raw("external_pricing"));
    if (!snapshot) return Fail(snapshot.error());
    auto commission = o.NullableInt("provider_commission_minor");
    if (!commission) return Fail(Invalid(commission.error().message()));
    // NullableInt tells a missing commission from one of 0, which is valid.
    if (!*commission || **commission < 0) return Fail(Invalid("provider_commission_minor is required"));
    // "cancelled" is allowed because an order can be cancelled after its acceptance. The next
    // check therefore asks for the acceptance members again, as the earlier one covers "accepted"
    // alone.
    if (!OneOf(status, {"accepted", "cancelled"})) return Fail(Invalid("external pricing needs an accepted order"));
    if (!accepted_at || !edge_order_id || !ready_at || !fulfillment_state) {
      return Fail(Invalid("external pricing needs the acceptance members"));
    }
    expected_members = 22;
  } else if (o.Has("provider_commission_minor")) {
    // The commission and the snapshot go together: neither may come without the other.
    return Fail(Invalid("provider_commission_minor needs external_pricing"));
  }
  if (has_commission) ++expected_members;
  // Twelve of the 20 base members are named here, among them those that may be null and whose
  // absence a value check can't see. The other eight, the ids, numbers, time and hash, were
  // refused above if missing.
  for (std::string_view key : {"status", "accepted_at", "edge_order_id", "fulfillment_mode", "basket", "price",
                               "recipient", "ready_at", "fulfillment_state", "financial_state", "courier_state",
                               "cause_command_id"}) {
    if (!o.Has(key)) return Fail(Invalid("projection member is missing"));
  }
  // With unknown and repeated keys refused, this holds the document to exactly the members its
  // pricing calls for.
  if (o.size() != expected_members) return Fail(Invalid("projection has the wrong number of members"));
  auto hash = syncjson::delivery::CanonicalDocumentHash(document, "projection_hash");
  if (!hash) return Fail(Invalid(hash.error().message()));
  // Guards against a document that was altered or cut after it was hashed, even if its members
  // still look valid.
  if (*hash != p.Projection.Hash) return Fail(Invalid("projection_hash does not match the document"));
  auto compact = json::CompactJSON(document);
  if (!compact) return Fail(Invalid(compact.error().message()));
  p.Projection.JSON = std::move(*compact);
  return p;
}

// Reads the state without applying the rules of ParseDeliveryResult. Empty text stands for a
// document that can't be read as well as for a missing, null or non-string state, so a caller
// can't tell these apart.
std::string ResultDocumentState(std::string_view result_json) {
  auto o = delivery_inbox::StrictObject::Read(result_json, {});
  if (!o) return {};
  auto state = o->Str("state");
  return state ? *state : std::string();
}

}  // namespace norva::delivery::inbox

// ---- Sync diagnostics ----------------------------------------------------------------------------
// Read with the inbox's strict object reader, so both documents obey the same decoding rules.

namespace norva::delivery {

namespace delivery_sync_diagnostic {

namespace delivery_inbox = inbox::delivery_inbox;
using delivery_inbox::Invalid;
using inbox::kMaxExactInteger;

// "unknown" and "diverged" also call for a reason code, which is checked in the parser.
const std::initializer_list<std::string_view> kSyncStates = {"pending", "synced", "diverged", "unknown"};
// A stage belongs to a fact, so it may be given just when latest_fact_sequence is above 0.
const std::initializer_list<std::string_view> kStages = {"pending",       "executing",       "confirmed",
                                                         "rejected",      "superseded",      "not_supported",
                                                         "outcome_unknown", "reconciliation_required"};

// Treats a null member like a missing one, unlike Has alone.
bool Present(const delivery_inbox::StrictObject& o, std::string_view key) { return o.Has(key) && !o.IsNull(key); }

// Both ends are included; the lower one differs between counters that start at 1 and sequences
// that start at 0.
bool InExactRange(std::int64_t v, std::int64_t min) { return v >= min && v <= kMaxExactInteger; }

}  // namespace delivery_sync_diagnostic

// Accepts 1 to 100 characters with an upper-case letter first: "E-1.2" passes, "1E" and "_E"
// don't. The empty text is ruled out before front() and begin() + 1 are used. Dots and hyphens are
// allowed here, though not in the error codes of a result.
bool IsSyncReasonCode(std::string_view text) {
  if (text.empty() || text.size() > 100 || text.front() < 'A' || text.front() > 'Z') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

// Reads a sync diagnostic and proves its diagnostic_hash. Presence is checked first, then types,
// ids and ranges, then the rules that link the sync state to the fact, the stage and the reason.
// Failures carry the invalid-operation kind, whichever step finds them.
Result<SyncDiagnostic> ParseDeliverySyncDiagnostic(std::string_view document) {
  namespace dsd = delivery_sync_diagnostic;
  namespace delivery_inbox = dsd::delivery_inbox;
  using dsd::Invalid;
  using inbox::IsHex64;
  using inbox::IsUUIDv7Text;
  // Diagnostics have a smaller bound than the other documents, so it is tested here and the object
  // is read directly instead of through ReadDocument.
  if (document.size() > kMaxSyncDiagnosticBytes) return Fail(Invalid("sync diagnostic exceeds 8192 bytes"));
  auto read = delivery_inbox::StrictObject::Read(
      document, {"tenant_id", "server_id", "integration_id", "restaurant_id", "delivery_order_id", "target_node_id",
                 "assignment_generation", "source_order_version", "latest_fact_sequence", "latest_event_sequence",
                 "sync_state", "source_event_id", "sync_fact_id", "stage", "reason_code", "diagnostic_hash"});
  if (!read) return Fail(Invalid(read.error().message()));
  const delivery_inbox::StrictObject& o = *read;
  // Every member but the four optional ones must be there.
  for (std::string_view key : {"tenant_id", "server_id", "integration_id", "restaurant_id", "delivery_order_id",
                               "target_node_id", "assignment_generation", "source_order_version",
                               "latest_fact_sequence", "latest_event_sequence", "sync_state", "diagnostic_hash"}) {
    if (!dsd::Present(o, key)) return Fail(Invalid(fmt::format("sync diagnostic member {} is missing", key)));
  }
  SyncDiagnostic d;
  // The lambda lets the first decoding error come back to one place, where it is wrapped. A partly
  // filled d is then dropped with the return.
  auto decode = [&]() -> Status {
    NORVA_TRY(d.TenantID, o.Str("tenant_id"));
    NORVA_TRY(d.ServerID, o.Str("server_id"));
    NORVA_TRY(d.IntegrationID, o.Str("integration_id"));
    NORVA_TRY(d.RestaurantID, o.Str("restaurant_id"));
    NORVA_TRY(d.DeliveryOrderID, o.Str("delivery_order_id"));
    NORVA_TRY(d.TargetNodeID, o.Str("target_node_id"));
    NORVA_TRY(d.AssignmentGeneration, o.Int("assignment_generation"));
    NORVA_TRY(d.SourceOrderVersion, o.Int("source_order_version"));
    NORVA_TRY(d.LatestFactSequence, o.Int("latest_fact_sequence"));
    NORVA_TRY(d.LatestEventSequence, o.Int("latest_event_sequence"));
    NORVA_TRY(d.SyncState, o.Str("sync_state"));
    NORVA_TRY(d.SourceEventID, o.NullableStr("source_event_id"));
    NORVA_TRY(d.SyncFactID, o.NullableStr("sync_fact_id"));
    NORVA_TRY(d.Stage, o.NullableStr("stage"));
    NORVA_TRY(d.ReasonCode, o.NullableStr("reason_code"));
    NORVA_TRY(d.DiagnosticHash, o.Str("diagnostic_hash"));
    return Ok();
  };
  if (Status s = decode(); !s) return Fail(Invalid(s.error().message()));

  if (TrimSpace(d.TenantID).empty() || TrimSpace(d.ServerID).empty()) {
    return Fail(Invalid("sync diagnostic tenant or server is empty"));
  }
  // The two optional ids are checked when given; null and absent ones are skipped.
  if (!IsUUIDv7Text(d.IntegrationID) || !IsUUIDv7Text(d.RestaurantID) || !IsUUIDv7Text(d.DeliveryOrderID) ||
      !IsUUIDv7Text(d.TargetNodeID) || (d.SourceEventID && !IsUUIDv7Text(*d.SourceEventID)) ||
      (d.SyncFactID && !IsUUIDv7Text(*d.SyncFactID))) {
    return Fail(Invalid("sync diagnostic ids are not UUIDv7s"));
  }
  // Generation and order version count from 1, while the sequences may be 0 when nothing has been
  // recorded.
  if (!dsd::InExactRange(d.AssignmentGeneration, 1) || !dsd::InExactRange(d.SourceOrderVersion, 1) ||
      !dsd::InExactRange(d.LatestFactSequence, 0) || !dsd::InExactRange(d.LatestEventSequence, 0)) {
    return Fail(Invalid("sync diagnostic numbers are out of range"));
  }
  if (!delivery_inbox::OneOf(d.SyncState, dsd::kSyncStates)) return Fail(Invalid("sync_state is unknown"));
  // A latest_fact_sequence of 0 goes with "pending" and without sync_fact_id and stage, so
  // "synced" with 0 is refused. From 1 on, both members are required. source_event_id is free in
  // either case.
  if (d.LatestFactSequence == 0) {
    if (d.SyncState != "pending" || d.SyncFactID || d.Stage) {
      return Fail(Invalid("a diagnostic without facts is pending and names no fact or stage"));
    }
  } else if (!d.SyncFactID || !d.Stage || d.Stage->empty()) {
    return Fail(Invalid("a diagnostic with facts names its fact and stage"));
  }
  // Empty stages are refused here too, as the list holds no empty text.
  if (d.Stage && !delivery_inbox::OneOf(*d.Stage, dsd::kStages)) return Fail(Invalid("stage is unknown"));
  if (d.ReasonCode && !IsSyncReasonCode(*d.ReasonCode)) return Fail(Invalid("reason_code is malformed"));
  // The states "pending" and "synced" may carry a reason code but don't need one.
  if ((d.SyncState == "unknown" || d.SyncState == "diverged") && !d.ReasonCode) {
    return Fail(Invalid("an unknown or diverged diagnostic needs a reason_code"));
  }
  if (!IsHex64(d.DiagnosticHash)) return Fail(Invalid("diagnostic_hash is not 64 hex digits"));
  // Hashes the document as received, after the other checks, so that the record returned is known
  // to match the hash it carries.
  auto hash = syncjson::delivery::CanonicalDocumentHash(document, "diagnostic_hash");
  if (!hash) return Fail(Invalid(hash.error().message()));
  if (*hash != d.DiagnosticHash) return Fail(Invalid("diagnostic_hash does not match the document"));
  return d;
}

}  // namespace norva::delivery
