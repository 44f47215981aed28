/*
 * Runs the three document parsers of the inbox (command envelope, result, projection) against
 * documents the fixture builds, and pins which ones they accept. The tables take a freshly built
 * valid document, apply one edit, turn it into text and compare acceptance with the expected flag.
 * Result and projection documents carry a hash of their own content, so their tables seal the
 * document again after the edit, while separate tests leave the hash stale on purpose. The
 * remaining tests work on the text itself: trailing input, white space, repeated members, the
 * compact form that is kept and the size bound.
 */
#include "backend/delivery/domain/inbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery::inbox::inbox_test {

namespace docs = exchange::delivery_documents;
using docs::Doc;
using docs::Id;
using exchange::kDeliveryAmend;
using exchange::kDeliveryCancel;
using exchange::kDeliveryCreate;
using exchange::kDeliveryFulfillmentFact;
using exchange::kDeliveryPaymentFact;

// The assignment shared by the built documents and by the arguments Parse passes, so an unedited
// envelope matches its exchange. The cases "another restaurant", "another node" and "another
// generation" (3 against the 2 here) rely on differing from it.
const docs::Assignment kAt{Id('r', 1), Id('n', 1), 2};

// The envelope of each type in a form its rules accept.
Doc EnvelopeOf(std::string_view type) {
  // Every type starts from the create envelope and is then adapted, so a change to the fixture's
  // create reaches all five types.
  Doc e = docs::CreateEnvelope(kAt, Id('c', 1), Id('o', 1));
  e["command_type"] = type;
  if (type == kDeliveryCreate) return e;
  // The types other than create act on an order that already has a version. The table shows the
  // two sides: a create with expected version 1 is refused, and so is a schema-3 amend with 1,
  // which is why 2 is used here.
  e["expected_version"] = 2;
  if (type == kDeliveryAmend) {
    // Schema 3 is the amend form that carries the six proof members set below. The schema-1 and
    // schema-4 cases of the table have to erase them again, so a member added here must be added
    // to those erase lists too.
    e["schema_version"] = 3;
    e["order_admission_seq"] = 1;
    e["request_hash"] = docs::Hex64('b');
    e["base_projection_hash"] = docs::Hex64('c');
    e["base_edge_projection_id"] = Id('p', 1);
    e["base_edge_revision"] = 1;
    e["base_edge_projection_hash"] = docs::Hex64('d');
  } else if (type == kDeliveryPaymentFact) {
    // A payment fact must have the financial_context key, though its value may be null: the table
    // accepts null and refuses the envelope once the key is dropped.
    e["schema_version"] = 3;
    e["financial_context"] = Doc::parse(R"({"paid_minor":1000})");
  } else if (type == kDeliveryFulfillmentFact) {
    // Payload and context describe the same fact twice and have to agree: service_id with
    // provider_id ("prov-1"), external_order_id with the observation's ("ext-1"), observed_version
    // with status_version (2). Changing just one side, say observed_version to 3, makes the
    // envelope refused. An empty external_order_id in the payload is the exception and passes.
    e["schema_version"] = 4;
    e["payload"] = Doc::parse(R"({"service_id":"prov-1","external_order_id":"ext-1","observed_version":2,"kind":"assigned"})");
    e["fulfillment_context"] = {
        {"observation",
         {{"order_id", Id('o', 1)}, {"restaurant_id", kAt.RestaurantID}, {"external_order_id", "ext-1"},
          {"status_version", 2}, {"fulfillment_mode", "delivery"}}},
        {"observation_hash", docs::Hex64('e')},
        {"provider_id", "prov-1"},
        {"merchant_account_id", "merchant-1"}};
  }
  // A cancel matches no branch above and differs from the create in its type and expected version
  // alone. It therefore keeps the schema version of the create envelope; the table refuses 2 and 3
  // for it.
  return e;
}

// Holds the exchange side fixed at kAt. A mismatch is tested by editing the envelope, never by
// passing other arguments.
Result<DeliveryCommand> Parse(std::string_view text) {
  return ParseDeliveryCommand(text, kAt.RestaurantID, kAt.NodeID, kAt.Generation);
}

// One table for all command types. The unedited envelope of each type comes first as a control: if
// one of those rows fails, the refusals further down for that type prove nothing.
TEST(DeliveryCommandEnvelope, FollowsTheRulesOfEachType) {
  // The type picks the envelope to start from, edit changes it in place, and accepted is the
  // expected outcome. The name is printed on failure, as the loop gives no other hint of which row
  // failed.
  struct Case {
    std::string name;
    std::string type;
    std::function<void(Doc&)> edit;
    bool accepted;
  };
  // The returned function captures by copy because it runs in the loop below, long after the key
  // and value parameters are gone; capturing by reference would leave it reading dead objects.
  const auto set = [](std::string key, Doc v) { return [=](Doc& e) { e[key] = v; }; };
  // Removes the key altogether, which is not the same as set(key, nullptr): several rules look at
  // whether a member is present, not at its value.
  const auto drop = [](std::string key) { return [=](Doc& e) { e.erase(key); }; };
  // Rows near a limit come in pairs where possible. For the times, an expires_at equal to
  // issued_at is refused, while one nanosecond later (10:00:00.000000001Z) is accepted, so the
  // comparison is strict and keeps full precision.
  const Case cases[] = {
      {"create as built", kDeliveryCreate, [](Doc&) {}, true},
      {"amend as built", kDeliveryAmend, [](Doc&) {}, true},
      {"cancel", kDeliveryCancel, [](Doc&) {}, true},
      {"payment fact", kDeliveryPaymentFact, [](Doc&) {}, true},
      {"fulfillment fact", kDeliveryFulfillmentFact, [](Doc&) {}, true},
      {"unknown type", "delivery.other", [](Doc&) {}, false},
      {"an extra member", kDeliveryCreate, set("note", "x"), false},
      {"an extra actor member", kDeliveryCreate, [](Doc& e) { e["actor"]["name"] = "x"; }, false},
      {"schema 2 create", kDeliveryCreate, set("schema_version", 2), false},
      {"schema 2 amend", kDeliveryAmend, set("schema_version", 2), false},
      {"schema 2 cancel", kDeliveryCancel, set("schema_version", 2), false},
      {"cancel schema 3", kDeliveryCancel, set("schema_version", 3), false},
      {"create expected version 1", kDeliveryCreate, set("expected_version", 1), false},
      {"schema-1 create with external_pricing null", kDeliveryCreate, set("external_pricing", nullptr), false},
      {"schema-3 create with its snapshot", kDeliveryCreate,
       [](Doc& e) {
         e["schema_version"] = 3;
         // The snapshot is built for the envelope's own integration_id, which it has to match. The
         // next row uses Id('i', 9) instead and is refused for that difference.
         e["external_pricing"] = docs::PricingSnapshot(e["integration_id"]);
       },
       true},
      {"schema-3 create with another connection's snapshot", kDeliveryCreate,
       [](Doc& e) {
         e["schema_version"] = 3;
         e["external_pricing"] = docs::PricingSnapshot(Id('i', 9));
       },
       false},
      {"schema-3 create with a snapshot of an extra member", kDeliveryCreate,
       [](Doc& e) {
         e["schema_version"] = 3;
         e["external_pricing"] = docs::PricingSnapshot(e["integration_id"]);
         // Strict decoding reaches into the nested snapshot: a member it does not define is
         // refused there just as at the top level.
         e["external_pricing"]["extra"] = 1;
       },
       false},
      {"schema-3 create without a snapshot", kDeliveryCreate, set("schema_version", 3), false},
      {"schema-3 create with a snapshot the pricing check refuses", kDeliveryCreate,
       [](Doc& e) {
         e["schema_version"] = 3;
         e["external_pricing"] = docs::PricingSnapshot(e["integration_id"]);
         // One above 10000 basis points, which is 100 percent. The snapshot is well formed, so
         // this row reaches the check of its values and not just the decoding.
         e["external_pricing"]["commission_basis_points"] = 10001;
       },
       false},
      {"create with a proof key", kDeliveryCreate, set("request_hash", docs::Hex64('b')), false},
      {"schema-3 amend expected version 1", kDeliveryAmend, set("expected_version", 1), false},
      {"schema-3 amend with a short request hash", kDeliveryAmend, set("request_hash", "abc"), false},
      {"schema-3 amend with a v4 base id", kDeliveryAmend,
       set("base_edge_projection_id", "0190f070-0000-4000-8000-000000000001"), false},
      {"schema-3 amend with base revision 0", kDeliveryAmend, set("base_edge_revision", 0), false},
      {"schema-1 amend with request_hash", kDeliveryAmend,
       [](Doc& e) {
         // Erases five of the six proof members and leaves request_hash, so that a single leftover
         // is enough for the schema-1 amend to be refused.
         for (const char* k : {"order_admission_seq", "base_projection_hash", "base_edge_projection_id",
                               "base_edge_revision", "base_edge_projection_hash"}) {
           e.erase(k);
         }
         e["schema_version"] = 1;
       },
       false},
      {"schema-1 amend with request_hash null", kDeliveryAmend,
       [](Doc& e) {
         for (const char* k : {"order_admission_seq", "base_projection_hash", "base_edge_projection_id",
                               "base_edge_revision", "base_edge_projection_hash"}) {
           e.erase(k);
         }
         e["schema_version"] = 1;
         // The key stays but holds null, and the envelope is still refused: in schema 1 the
         // presence of a proof key counts, whatever its value.
         e["request_hash"] = nullptr;
       },
       false},
      {"schema-1 amend without proof keys", kDeliveryAmend,
       [](Doc& e) {
         // All six proof members go this time, request_hash included. This is the accepted
         // counterpart of the two rows above.
         for (const char* k : {"order_admission_seq", "request_hash", "base_projection_hash",
                               "base_edge_projection_id", "base_edge_revision", "base_edge_projection_hash"}) {
           e.erase(k);
         }
         e["schema_version"] = 1;
       },
       true},
      {"schema-4 amend without proof keys", kDeliveryAmend,
       [](Doc& e) {
         for (const char* k : {"order_admission_seq", "request_hash", "base_projection_hash",
                               "base_edge_projection_id", "base_edge_revision", "base_edge_projection_hash"}) {
           e.erase(k);
         }
         // Schema 4 also takes an amend without proof members, so their absence is not a mark of
         // schema 1.
         e["schema_version"] = 4;
       },
       true},
      {"payment fact with financial_context null", kDeliveryPaymentFact, set("financial_context", nullptr), true},
      {"payment fact without financial_context", kDeliveryPaymentFact, drop("financial_context"), false},
      {"payment fact with external_pricing", kDeliveryPaymentFact, set("external_pricing", nullptr), false},
      {"create with financial_context", kDeliveryCreate, set("financial_context", nullptr), false},
      {"cancel with financial_context", kDeliveryCancel, set("financial_context", Doc::object()), false},
      {"create with fulfillment_context", kDeliveryCreate, set("fulfillment_context", Doc::object()), false},
      {"pickup fulfillment fact", kDeliveryFulfillmentFact,
       [](Doc& e) { e["fulfillment_context"]["observation"]["fulfillment_mode"] = "pickup"; }, false},
      {"fulfillment fact of an empty external order id", kDeliveryFulfillmentFact,
       [](Doc& e) { e["payload"]["external_order_id"] = ""; }, true},
      {"fulfillment fact of another external order", kDeliveryFulfillmentFact,
       [](Doc& e) { e["payload"]["external_order_id"] = "ext-2"; }, false},
      {"fulfillment fact of another provider", kDeliveryFulfillmentFact,
       [](Doc& e) { e["payload"]["service_id"] = "prov-2"; }, false},
      {"fulfillment fact of another observed version", kDeliveryFulfillmentFact,
       [](Doc& e) { e["payload"]["observed_version"] = 3; }, false},
      {"fulfillment fact without a context", kDeliveryFulfillmentFact, drop("fulfillment_context"), false},
      {"upper-case command id", kDeliveryCreate, set("command_id", "0190F063-0000-7000-8000-000000000001"), false},
      {"braced command id", kDeliveryCreate, set("command_id", "{0190f063-0000-7000-8000-000000000001}"), false},
      {"v4 command id", kDeliveryCreate, set("command_id", "0190f063-0000-4000-8000-000000000001"), false},
      {"any variant of command id", kDeliveryCreate, set("command_id", "0190f063-0000-7000-0000-000000000001"), true},
      {"upper-case delivery order id", kDeliveryCreate,
       set("delivery_order_id", "0190F06F-0000-7000-8000-000000000001"), false},
      {"v4 integration id", kDeliveryCreate,
       [](Doc& e) {
         e["integration_id"] = "0190f069-0000-4000-8000-000000000001";
         // The actor's integration_id has to equal the envelope's, as the "another actor" row
         // shows. Both are changed together so that the refusal comes from the version digit 4 and
         // not from a mismatch between them.
         e["actor"]["integration_id"] = e["integration_id"];
       },
       false},
      {"expires_at equal to issued_at", kDeliveryCreate, set("expires_at", "2026-12-16T10:00:00Z"), false},
      {"expires_at an instant later", kDeliveryCreate, set("expires_at", "2026-12-16T10:00:00.000000001Z"), true},
      {"another restaurant", kDeliveryCreate, set("restaurant_id", Id('r', 2)), false},
      {"another node", kDeliveryCreate, set("target_node_id", Id('n', 2)), false},
      {"another generation", kDeliveryCreate, set("assignment_generation", 3), false},
      {"another actor", kDeliveryCreate, [](Doc& e) { e["actor"]["integration_id"] = Id('i', 2); }, false},
      {"actor of another type", kDeliveryCreate, [](Doc& e) { e["actor"]["type"] = "employee"; }, false},
      {"upper-case payload hash", kDeliveryCreate, set("payload_hash", std::string(64, 'A')), false},
      {"payload an array", kDeliveryCreate, set("payload", Doc::array()), false},
      {"payload missing", kDeliveryCreate, drop("payload"), false},
      {"blank tenant", kDeliveryCreate, set("tenant_id", "  "), false},
      {"schema_version 1.0", kDeliveryCreate, set("schema_version", 1.0), false},
      {"issued_at not a time", kDeliveryCreate, set("issued_at", "yesterday"), false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no edit carries over into the next one.
    Doc e = EnvelopeOf(c.type);
    c.edit(e);
    auto got = Parse(docs::Text(e));
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it. The error text is
    // added only when there is an error to read.
    EXPECT_EQ(got.has_value(), c.accepted) << c.name << (got ? "" : ": " + got.error().message());
  }
}

TEST(DeliveryCommandEnvelope, RefusesTextThatIsNotOneEnvelope) {
  const std::string text = docs::Text(EnvelopeOf(kDeliveryCreate));
  // Establishes that the plain text is accepted, so the refusals below can come only from what is
  // added to it.
  ASSERT_TRUE(Parse(text));
  EXPECT_FALSE(Parse(text + " {}"));
  EXPECT_FALSE(Parse(text + "x"));
  // White space around the value is not a second value and does not count as trailing input.
  EXPECT_TRUE(Parse(" \n" + text + " \t"));
  // A repeated member.
  EXPECT_FALSE(Parse(R"({"tenant_id":"t",)" + text.substr(1)));
  // Bounded before it is read: one byte over 1 MiB of white space.
  std::string big = text;
  // Pads with spaces to 1048577 bytes. The envelope inside stays valid, so the size alone decides.
  big.append(kMaxDeliveryDocumentBytes + 1 - big.size(), ' ');
  EXPECT_FALSE(Parse(big));
  // Cutting the last space gives exactly 1048576 bytes, which is accepted. The limit is inclusive
  // and is measured on the text as received, white space included, not on its compact form.
  EXPECT_TRUE(Parse(big.substr(0, kMaxDeliveryDocumentBytes)));
}

// The stored envelope loses its white space and nothing else. Member order, number texts and
// escapes have to survive, because the stored hash is taken over this text.
TEST(DeliveryCommandEnvelope, KeepsTheCompactTextAsWritten) {
  Doc e = EnvelopeOf(kDeliveryCreate);
  // Taken out because the next lines write a payload by hand at the front; leaving it would repeat
  // the member and have the envelope refused.
  e.erase("payload");
  const std::string base = docs::Text(e);
  const std::string spaced = "{ \"payload\" : { \"q\" : 1.0 , \"s\":\"\\u00e9\" } ,\n " + base.substr(1);
  auto c = Parse(spaced);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->EnvelopeJSON, R"({"payload":{"q":1.0,"s":"\u00e9"},)" + base.substr(1));
  // The hash covers the compact text, not the spaced text that was passed in.
  EXPECT_EQ(c->EnvelopeSHA256, syncjson::delivery::DeliverySHA256Hex(c->EnvelopeJSON));
  EXPECT_EQ(c->State, kCommandReceived);
  EXPECT_EQ(c->AssignmentGeneration, kAt.Generation);
  // The expiry's offset is read: 11:00:00.5+01:00 is 10:00:00.5 UTC.
  EXPECT_EQ(c->ExpiresAt - c->IssuedAt, std::chrono::milliseconds(500));
}

Result<ParsedDeliveryResult> ParseResultDoc(const Doc& d) { return ParseDeliveryResult(docs::Text(d)); }

// Same scheme as the command table, with one step more: the document is sealed after the edit.
TEST(DeliveryResultDocument, FollowsTheFormatAndTheHash) {
  struct Case {
    std::string name;
    std::function<void(Doc&)> edit;
    bool accepted;
  };
  // A valid error object that the error rows copy before spoiling one thing. Its code mixes
  // upper-case letters, a digit and an underscore, so the accepted row "a safe error" covers these
  // characters together.
  const Doc error = Doc::parse(
      R"({"code":"STOCK_OUT_2","message_key":"errors.delivery.stock_out","correlation_id":"c-1","details":{"field":"lines","current_version":3,"retryable":false}})");
  const Case cases[] = {
      {"as built", [](Doc&) {}, true},
      {"accepted with null edge_order_id", [](Doc& r) { r["intake_status"] = "accepted"; }, false},
      {"accepted with an edge order", [](Doc& r) {
         // Intake status "accepted" requires an edge order: the row before sets the status alone
         // and is refused, this one adds the id and passes. With the status as built, the
         // edge_order_id key may even be missing.
         r["intake_status"] = "accepted";
         r["edge_order_id"] = Id('e', 1);
       }, true},
      {"without edge_order_id", [](Doc& r) { r.erase("edge_order_id"); }, true},
      {"no error key", [](Doc& r) { r.erase("error"); }, false},
      {"a safe error", [&](Doc& r) { r["error"] = error; }, true},
      {"a lower-case code", [&](Doc& r) { r["error"] = error; r["error"]["code"] = "Stock_out"; }, false},
      {"a code of 101 characters", [&](Doc& r) { r["error"] = error; r["error"]["code"] = std::string(101, 'A'); },
       false},
      {"errors. alone", [&](Doc& r) { r["error"] = error; r["error"]["message_key"] = "errors."; }, false},
      {"message key with a dash", [&](Doc& r) { r["error"] = error; r["error"]["message_key"] = "errors.a-b"; },
       false},
      {"details null", [&](Doc& r) { r["error"] = error; r["error"]["details"] = nullptr; }, false},
      {"details with nulls", [&](Doc& r) {
         r["error"] = error;
         // The members of details may each be null, although details itself may not, as the row
         // before shows.
         r["error"]["details"] = Doc::parse(R"({"field":null,"current_version":null,"retryable":null})");
       }, true},
      {"details with another member", [&](Doc& r) { r["error"] = error; r["error"]["details"]["x"] = 1; }, false},
      {"details current_version 0", [&](Doc& r) { r["error"] = error; r["error"]["details"]["current_version"] = 0; },
       false},
      {"error with another member", [&](Doc& r) { r["error"] = error; r["error"]["stack"] = "x"; }, false},
      {"empty correlation", [&](Doc& r) { r["error"] = error; r["error"]["correlation_id"] = ""; }, false},
      {"an unknown state", [](Doc& r) { r["state"] = "done"; }, false},
      {"an unknown intake status", [](Doc& r) { r["intake_status"] = "open"; }, false},
      {"revision 0", [](Doc& r) { r["result_revision"] = 0; }, false},
      {"status version 0", [](Doc& r) { r["status_version"] = 0; }, false},
      {"an extra member", [](Doc& r) { r["extra"] = 1; }, false},
      {"committed_at not a time", [](Doc& r) { r["committed_at"] = "soon"; }, false},
  };
  for (const Case& c : cases) {
    Doc r = docs::ResultDocument(kAt, Id('c', 1), Id('o', 1), 1);
    c.edit(r);
    // Recomputes result_hash over the edited document. Without this, every edited row would be
    // refused for its stale hash and the rules under test would never be what decides.
    r = docs::Sealed(std::move(r), "result_hash");
    auto got = ParseResultDoc(r);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name << (got ? "" : ": " + got.error().message());
  }
}

TEST(DeliveryResultDocument, RefusesAHashTakenOverTheWrongText) {
  Doc r = docs::ResultDocument(kAt, Id('c', 1), Id('o', 1), 1);
  ASSERT_TRUE(ParseResultDoc(r));
  // Taken with the hash member still inside.
  Doc inside = r;
  // A document cannot contain a hash of itself, so the hash is defined over the document without
  // that member. A sender that forgets to leave it out must be refused.
  inside["result_hash"] = docs::CanonicalHash(r, "");
  EXPECT_FALSE(ParseResultDoc(inside));
  // Any change after sealing.
  Doc changed = r;
  // Unlike in the table, the document is not sealed again, so its hash still belongs to the
  // earlier value.
  changed["status_version"] = 2;
  EXPECT_FALSE(ParseResultDoc(changed));
  // The hash is over the value, so white space and member order do not matter to it.
  const std::string text = docs::Text(r);
  // Adds a space in front, one before the closing brace and one at the end. The document is
  // accepted and its stored JSON is the compact text again.
  auto spaced = ParseDeliveryResult(" " + text.substr(0, text.size() - 1) + " } ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->Result.JSON, text);
}

Result<ParsedDeliveryProjection> ParseProjectionDoc(const Doc& d) { return ParseDeliveryProjection(docs::Text(d)); }

TEST(DeliveryProjectionDocument, FollowsTheFormatAndTheHash) {
  struct Case {
    std::string name;
    std::function<void(Doc&)> edit;
    bool accepted;
  };
  // A complete confirmed commission in EUR. The rows below copy it and break one thing: the
  // currency, the amount or a missing member.
  const Doc commission = Doc::parse(
      R"({"id":"0190f06d-0000-7000-8000-000000000001","amount_minor":150,"currency":"EUR","provider_id":"prov-1","merchant_account_id":"m-1","document_reference":"INV-1","confirmed_at":"2026-12-16T12:00:00Z","recorded_at":"2026-12-16T12:00:01Z","actor_employee_id":"0190f061-0000-7000-8000-000000000001","source":"operator_verified_provider"})");
  const auto accept = [](Doc& p) { p = docs::Accepted(std::move(p), Id('e', 1)); };
  // External pricing is laid over an accepted projection and needs provider_commission_minor
  // beside it; erasing that member, or setting it to -1, has the document refused.
  const auto priced = [=](Doc& p) {
    accept(p);
    p["external_pricing"] = docs::PricingSnapshot(Id('i', 1));
    p["provider_commission_minor"] = 150;
  };
  const Case cases[] = {
      {"as built", [](Doc&) {}, true},
      {"accepted", accept, true},
      {"accepted without ready_at", [=](Doc& p) { accept(p); p["ready_at"] = nullptr; }, false},
      {"without the ready_at key", [](Doc& p) { p.erase("ready_at"); }, false},
      {"ready_at without an edge order", [](Doc& p) { p["ready_at"] = "2026-12-16T10:30:00Z"; }, false},
      {"an unknown status", [](Doc& p) { p["status"] = "open"; }, false},
      {"an unknown courier state", [](Doc& p) { p["courier_state"] = "lost"; }, false},
      {"with external pricing", priced, true},
      {"external pricing with status rejected", [=](Doc& p) { priced(p); p["status"] = "rejected"; }, false},
      {"external pricing with status cancelled", [=](Doc& p) { priced(p); p["status"] = "cancelled"; }, true},
      {"external pricing without a commission", [=](Doc& p) { priced(p); p.erase("provider_commission_minor"); },
       false},
      {"a negative commission", [=](Doc& p) { priced(p); p["provider_commission_minor"] = -1; }, false},
      {"a commission without external pricing", [](Doc& p) { p["provider_commission_minor"] = 1; }, false},
      {"external_pricing null", [=](Doc& p) { accept(p); p["external_pricing"] = nullptr; p["provider_commission_minor"] = 1; },
       false},
      {"a confirmed commission", [=](Doc& p) { priced(p); p["confirmed_provider_commission"] = commission; }, true},
      {"a confirmed commission without pricing", [=](Doc& p) { accept(p); p["confirmed_provider_commission"] = commission; },
       false},
      {"a confirmed commission of another currency", [=](Doc& p) {
         priced(p);
         p["confirmed_provider_commission"] = commission;
         p["confirmed_provider_commission"]["currency"] = "USD";
       }, false},
      {"a confirmed commission of 2^53", [=](Doc& p) {
         priced(p);
         p["confirmed_provider_commission"] = commission;
         // 2^53 is 9007199254740992, one above kMaxExactInteger, so this is the smallest amount
         // that is too large to be exact.
         p["confirmed_provider_commission"]["amount_minor"] = 9007199254740992LL;
       }, false},
      {"a confirmed commission with a member less", [=](Doc& p) {
         priced(p);
         p["confirmed_provider_commission"] = commission;
         p["confirmed_provider_commission"].erase("source");
       }, false},
      {"price currency differs", [](Doc& p) { p["price"]["currency"] = "USD"; }, false},
      {"no basket lines", [](Doc& p) { p["basket"]["lines"] = Doc::array(); }, false},
      {"more price lines", [](Doc& p) { p["price"]["lines"].push_back(Doc::object()); }, false},
      {"taxes null", [](Doc& p) { p["price"]["taxes"] = nullptr; }, false},
      {"total null", [](Doc& p) { p["price"]["total_minor"] = nullptr; }, false},
      {"an empty recipient name", [](Doc& p) { p["recipient"]["display_name"] = ""; }, false},
      {"a cause of version 4", [](Doc& p) { p["cause_command_id"] = "0190f063-0000-4000-8000-000000000001"; }, false},
      {"no cause", [](Doc& p) { p["cause_command_id"] = nullptr; }, true},
      {"an extra member", [](Doc& p) { p["extra"] = 1; }, false},
  };
  for (const Case& c : cases) {
    Doc p = docs::ProjectionDocument(kAt, Id('p', 1), Id('o', 1), 1, Id('c', 1));
    c.edit(p);
    // Sealed after the edit for the same reason as the results: the edited rule has to decide, not
    // the hash.
    p = docs::Sealed(std::move(p), "projection_hash");
    auto got = ParseProjectionDoc(p);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name << (got ? "" : ": " + got.error().message());
    if (!got) {
      // Projections promise this one error for every refusal, decoding errors and bad times
      // included. The command and result parsers pass those on as they are, so their tables have
      // no such check.
      EXPECT_TRUE(Is(got.error(), domainerror::kErrInvalidDomainOperation)) << c.name;
    }
  }
}

// The reverse of the table above: edits are made to a sealed document and the hash is left as it
// was, or replaced by a wrong one.
TEST(DeliveryProjectionDocument, RefusesAHashThatIsNotOverItsText) {
  const Doc sealed = docs::ProjectionDocument(kAt, Id('p', 1), Id('o', 1), 1, Id('c', 1));
  ASSERT_TRUE(ParseProjectionDoc(sealed));
  struct Case {
    const char* name;
    std::function<void(Doc&)> edit;
  };
  const Case cases[] = {
      {"a member changed after sealing", [](Doc& p) { p["financial_state"] = "paid"; }},
      {"the basket changed after sealing", [](Doc& p) { p["basket"]["lines"][0]["qty"] = 3; }},
      {"a hash of other text", [](Doc& p) { p["projection_hash"] = docs::Hex64('0'); }},
      {"the hash taken with itself inside", [&](Doc& p) { p["projection_hash"] = docs::CanonicalHash(sealed, ""); }},
  };
  for (const Case& c : cases) {
    Doc p = sealed;
    c.edit(p);
    auto got = ParseProjectionDoc(p);
    ASSERT_FALSE(got) << c.name;
    // Compares the whole message, since a refusal by some other rule would also carry the same
    // error kind and make the test pass without reaching the hash check.
    EXPECT_EQ(got.error().message(), "invalid domain operation: projection_hash does not match the document")
        << c.name;
  }
}

TEST(DeliveryProjectionDocument, IsBoundedToOneMebibyte) {
  Doc p = docs::ProjectionDocument(kAt, Id('p', 1), Id('o', 1), 1, Id('c', 1));
  const std::size_t base = docs::Text(p).size();
  p["recipient"]["note"] = "";
  const std::size_t with_note = docs::Text(p).size();
  // Gives a sealed document of exactly the asked size. The size with an empty note already counts
  // the key and quotes, and each 'x' adds one byte as it needs no escape: were that size 2000, a
  // document of 1048576 bytes would take 1046576 of them. The argument must not be below
  // with_note, or the unsigned subtraction wraps round.
  auto of_size = [&](std::size_t bytes) {
    Doc q = p;
    q["recipient"]["note"] = std::string(bytes - with_note, 'x');
    return docs::Sealed(std::move(q), "projection_hash");
  };
  ASSERT_GT(with_note, base);
  // Checks the helper first. If sealing changed the length, the two lines below would no longer
  // sit on either side of the limit.
  EXPECT_EQ(docs::Text(of_size(kMaxDeliveryDocumentBytes)).size(), kMaxDeliveryDocumentBytes);
  EXPECT_TRUE(ParseProjectionDoc(of_size(kMaxDeliveryDocumentBytes)));
  // The one extra byte lies in the note, inside the value, so here the compact document itself is
  // over the limit, not just padding around it.
  EXPECT_FALSE(ParseProjectionDoc(of_size(kMaxDeliveryDocumentBytes + 1)));
  EXPECT_FALSE(ParseDeliveryProjection(""));
}

}  // namespace norva::delivery::inbox::inbox_test
