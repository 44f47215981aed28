// The evidence of manual orders settled by guest transfers: for each closing transfer, whether the
// journal holds its "DeliveryManualChanged" event untouched and describing exactly the closed order,
// its fulfilment and its settlement children, and whether it holds the order's "DeliveryManualOpened"
// event bound to the fulfilment's "accept" event. Evidence that fails a rule is a verdict, never an
// error. Everything of a page is read in one read-only transaction on a connection of its own.

#include <set>

#include "backend/delivery/store/repository.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/tx/tx.h"
#include "backend/sales/order/domain/order.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/pricing/codec.h"

namespace norva::delivery::store {

namespace transfer_reconciliation {

using namespace domainerror;

// One row of the page query, filled by position, so the field list, the SELECT list and the Scan
// call must keep the same order. CreatedAt stays as the stored text because the cursor and the SQL
// comparison both work on that text.
struct terminalManualTransfer {
  std::string CommandID;
  std::string SourceOrderID;
  std::string ChildOrderID;
  std::string EdgeOrderID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string FulfillmentID;
  std::int64_t SourceVersion = 0;
  std::string CreatedAt;
};

// The sort position of the last row shown on a page. Both parts are needed: two transfers may
// share a created_at, and the command id then decides which comes first.
struct manualTransferCursor {
  std::string At;
  std::string Command;
};

// Checked before the Base64 decoding, so an oversized cursor is refused without being decoded or
// parsed.
constexpr std::size_t kMaxCursorBytes = 4096;

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "€" is E2 82 AC: only
// E2 counts, giving 1. It does not check that the text is valid UTF-8.
std::size_t CodePointCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// With more settlement children than this, the transfer snapshot is left unproven without being
// looked up. The LIMIT 201 in the child query is this number plus one, so change both together.
constexpr std::int64_t kMaxExactChildren = 200;

std::unexpected<Error> BadCursor() { return Fail(kErrInvalidDomainOperation, "manual transfer cursor is invalid"); }

// Empty text means the first page and gives an empty optional, not an error. Every other text must
// decode fully or the call fails, so a damaged cursor does not silently restart the listing from
// the top.
Result<std::optional<manualTransferCursor>> decodeManualTransferCursor(std::string_view text,
                                                                        std::string_view restaurant_id) {
  if (text.empty()) return std::optional<manualTransferCursor>();
  if (text.size() > kMaxCursorBytes) return BadCursor();
  std::optional<std::string> bytes = cryptotext::Base64URLDecode(text);
  if (!bytes) return BadCursor();
  auto doc = json::ParseWhole(*bytes);
  if (!doc || !doc->is_object()) return BadCursor();
  auto v = doc->find("v");
  auto r = doc->find("r");
  auto at = doc->find("at");
  auto c = doc->find("c");
  // Each end() test stands before the use of its iterator, which must not be dereferenced when the
  // key is missing. The restaurant id must equal the caller's, so a cursor issued for one
  // restaurant is refused for another.
  if (v == doc->end() || !v->is_number_integer() || v->get<std::int64_t>() != 1 || r == doc->end() ||
      !r->is_string() || r->get<std::string>() != restaurant_id || at == doc->end() || !at->is_string() ||
      c == doc->end() || !c->is_string()) {
    return BadCursor();
  }
  manualTransferCursor out{.At = at->get<std::string>(), .Command = c->get<std::string>()};
  // The time is parsed only to prove its form; the parsed value is dropped and the original text
  // kept, since the query compares it with the stored column. The limits of 64 and 512 count
  // bytes.
  if (out.At.empty() || out.At.size() > 64 || !ParseRFC3339(out.At) || out.Command.empty() ||
      out.Command.size() > 512) {
    return BadCursor();
  }
  return std::optional<manualTransferCursor>(std::move(out));
}

// Writes the keys the decoder above looks for: a position "cmd-9" for restaurant "r1" becomes
// {"v":1,"r":"r1","at":"...","c":"cmd-9"} before encoding. A change of shape here needs the same
// change there, including the version number it accepts.
std::string encodeManualTransferCursor(std::string_view restaurant_id, const terminalManualTransfer& row) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["v"] = 1;
  doc["r"] = std::string(restaurant_id);
  doc["at"] = row.CreatedAt;
  doc["c"] = row.CommandID;
  return cryptotext::Base64URLEncode(json::Dump(doc, false));
}

// After trimming: at least "{}", braces at both ends, valid JSON.
bool jsonObject(std::string_view bytes) {
  // The size test comes first because front() and back() must not be called on an empty view. The
  // brace tests are needed because arrays, strings and numbers are valid JSON too.
  const std::string_view t = TrimSpace(bytes);
  return t.size() >= 2 && t.front() == '{' && t.back() == '}' && json::CompactJSON(t).has_value();
}

// The object's members when every required key is present with a value neither empty nor null.
std::optional<std::vector<json::RawMember>> manualSnapshotFields(std::string_view bytes,
                                                                 std::initializer_list<std::string_view> required) {
  if (!jsonObject(bytes)) return std::nullopt;
  auto members = json::RawObjectMembers(bytes);
  if (!members) return std::nullopt;
  for (std::string_view key : required) {
    // The value is raw JSON text, so an empty string still passes here as its two quote
    // characters, and so do 0, false and []. Callers that need more test the decoded value
    // themselves.
    const std::string_view value = TrimSpace(json::RawMemberValue(*members, key));
    if (value.empty() || value == "null") return std::nullopt;
  }
  return std::move(*members);
}

// The envelope rule: the event's "data" when the stored envelope names the event and its aggregate and
// its payload bytes hash to the journal's hash.
std::optional<std::string> parseManualEvidenceEnvelope(std::string_view payload_json, std::string_view journal_hash,
                                                       std::string_view event_type, std::string_view command_id,
                                                       const terminalManualTransfer& row) {
  // Works from the outside in: the envelope's identity fields, then the hash of the payload bytes,
  // then the payload's own "origin" and "data". Nothing inside the payload is read until its hash
  // has matched.
  auto members = json::RawObjectMembers(payload_json);
  if (!members) return std::nullopt;
  // A missing member and one that is not a string both give nullopt, which compares unequal to any
  // string, so the comparisons below fail without a separate presence test.
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto doc = json::ParseWhole(json::RawMemberValue(*members, key));
    if (!doc || !doc->is_string()) return std::nullopt;
    return doc->get<std::string>();
  };
  if (text("command_id") != std::string(command_id) || text("event_type") != std::string(event_type) ||
      text("aggregate_type") != std::string("DeliveryOrder") || text("aggregate_id") != row.EdgeOrderID ||
      text("restaurant_id") != row.RestaurantID || text("node_device_id") != row.NodeDeviceID) {
    return std::nullopt;
  }
  // An empty journal hash is refused outright. Otherwise three values must agree: the journal's
  // hash, the one written in the envelope, and the one computed below from the payload.
  if (journal_hash.empty() || text("payload_sha256_hex") != std::string(journal_hash)) return std::nullopt;
  // The raw slice is hashed exactly as stored. Parsing and writing it out again could change
  // spacing or key order, and with them the digest.
  const std::string_view payload = json::RawMemberValue(*members, "payload");
  if (!jsonObject(payload) || cryptotext::SHA256Hex(payload) != journal_hash) return std::nullopt;
  auto inner = json::RawObjectMembers(payload);
  if (!inner) return std::nullopt;
  auto origin = json::ParseWhole(json::RawMemberValue(*inner, "origin"));
  const std::string_view data = json::RawMemberValue(*inner, "data");
  if (!origin || *origin != "edge_device" || !jsonObject(data)) return std::nullopt;
  // Returns a copy, so the caller's evidence does not depend on how long the envelope text lives.
  return std::string(data);
}

// Shared by the closed source order, the opened order and the settlement children, so it demands
// no particular status or purpose. The raw key check runs before decoding, so an absent total is
// refused instead of being left to the decoder's handling of missing fields.
std::optional<order::Order> parseManualOrderSnapshot(std::string_view bytes) {
  if (!manualSnapshotFields(bytes, {"id", "edge_order_id", "restaurant_id", "device_id", "status", "fulfillment_mode",
                                    "purpose", "version", "currency_code", "subtotal", "discount_total",
                                    "surcharge_total", "tax_total", "total", "opened_at", "created_at",
                                    "updated_at"})) {
    return std::nullopt;
  }
  auto o = json::DecodeText<order::Order>(bytes);
  // Presence of a key is not enough: an empty id, a zero time or a version of 0 is refused here.
  // The currency code is measured in code points, not bytes.
  if (!o || o->ID.empty() || o->EdgeOrderID.empty() || o->RestaurantID.empty() || o->DeviceID.empty() ||
      (o->FulfillmentMode != "delivery" && o->FulfillmentMode != "pickup") || o->Version <= 0 ||
      CodePointCount(o->CurrencyCode) != 3 || o->OpenedAt == Time{} || o->CreatedAt == Time{} ||
      o->UpdatedAt == Time{}) {
    return std::nullopt;
  }
  return std::move(*o);
}

// Ties a pricing snapshot to its order by comparing the currency and five totals one by one.
// Amounts of 1000, 100, 0, 50 and 950 pass only if the order carries the same five; no sum is
// recomputed. Lines, taxes and the added tax total need only be present.
bool parseManualPricingSnapshot(std::string_view bytes, const order::Order& o) {
  auto members = manualSnapshotFields(
      bytes, {"calculator_version", "allocation_version", "currency_code", "subtotal_minor", "discount_total_minor",
              "surcharge_total_minor", "tax_total_minor", "tax_added_total_minor", "grand_total_minor", "lines",
              "discounts", "surcharges", "taxes", "rounding_policy", "pipeline"});
  if (!members) return false;
  auto p = json::DecodeText<pricing::CalculationResult>(bytes);
  return p && !p->CalculatorVersion.empty() && !p->AllocationVersion.empty() && p->CurrencyCode == o.CurrencyCode &&
         !p->RoundingPolicy.empty() && !p->Pipeline.empty() && p->SubtotalMinor == o.Subtotal &&
         p->DiscountTotalMinor == o.DiscountTotal && p->SurchargeTotalMinor == o.SurchargeTotal &&
         p->TaxTotalMinor == o.TaxTotal && p->GrandTotalMinor == o.Total;
}

// The mode comes from the order in the same snapshot, so a pickup fulfilment beside a delivery
// order fails. The state must be present, but its value is not compared.
bool parseManualFulfillmentSnapshot(std::string_view bytes, const terminalManualTransfer& row, std::string_view mode) {
  auto members = manualSnapshotFields(
      bytes, {"id", "order_id", "restaurant_id", "origin", "mode", "state", "version", "ready_at", "release_at",
              "preparation_minutes", "config_revision", "schedule", "recipient", "accepted_actor", "accepted_at",
              "created_at", "updated_at"});
  if (!members) return false;
  // The key check covers one level at a time, so the schedule, its configuration and the recipient
  // each need a pass of their own.
  auto schedule = manualSnapshotFields(json::RawMemberValue(*members, "schedule"),
                                       {"ready_at", "release_at", "configuration"});
  if (!schedule || !manualSnapshotFields(json::RawMemberValue(*members, "recipient"), {"display_name", "contacts"}) ||
      !manualSnapshotFields(json::RawMemberValue(*schedule, "configuration"),
                            {"restaurant_id", "revision", "timezone", "modes", "pickup_preparation_minutes"})) {
    return false;
  }
  auto f = json::DecodeText<Fulfillment>(bytes);
  if (!f || !NormalizeRecipient(f->Mode, f->Origin, f->Recipient)) return false;
  // Values that the snapshot holds twice must agree: a config_revision of 7 with a schedule
  // configuration at revision 6 fails, as do differing ready or release times. The manual origin
  // and the absent delivery order repeat the page query's filter, this time against the recorded
  // evidence.
  return f->ID == row.FulfillmentID && f->OrderID == row.SourceOrderID && f->RestaurantID == row.RestaurantID &&
         f->Origin == kOriginManual && !f->DeliveryOrderID && f->Mode == mode && f->Version > 0 &&
         f->ConfigRevision > 0 && f->ReadyAt != Time{} && f->ReleaseAt != Time{} && f->AcceptedAt != Time{} &&
         f->CreatedAt != Time{} && f->UpdatedAt != Time{} && f->Schedule.ReadyAt == f->ReadyAt &&
         f->Schedule.ReleaseAt == f->ReleaseAt && f->ConfigRevision == f->Schedule.Configuration.Revision &&
         !f->Schedule.Configuration.Timezone.empty() && f->Schedule.Configuration.PickupPreparationMinutes &&
         f->Schedule.Configuration.RestaurantID == row.RestaurantID;
}

// Gives nullopt for a missing member and for a wrong type alike: 2 is accepted, while 2.0 and "2"
// are not.
std::optional<std::int64_t> Integer(const std::vector<json::RawMember>& members, std::string_view key) {
  auto doc = json::ParseWhole(json::RawMemberValue(members, key));
  if (!doc || !doc->is_number_integer()) return std::nullopt;
  return doc->get<std::int64_t>();
}
// Callers compare the result directly with the expected id; nullopt equals no string, so a missing
// field counts as a mismatch.
std::optional<std::string> String(const std::vector<json::RawMember>& members, std::string_view key) {
  auto doc = json::ParseWhole(json::RawMemberValue(members, key));
  if (!doc || !doc->is_string()) return std::nullopt;
  return doc->get<std::string>();
}

bool exactManualTransferSnapshot(std::string_view payload_json, std::string_view hash,
                                 const std::set<std::string>& children, const terminalManualTransfer& row) {
  // The envelope is checked against the closing transfer's own command, so an event written by
  // another command cannot serve as its evidence.
  auto data = parseManualEvidenceEnvelope(payload_json, hash, "DeliveryManualChanged", row.CommandID, row);
  if (!data) return false;
  auto members = manualSnapshotFields(*data, {"order_id", "restaurant_id", "edge_order_id", "revision",
                                              "previous_revision", "order", "pricing", "fulfillment"});
  if (!members) return false;
  const auto revision = Integer(*members, "revision");
  const auto previous = Integer(*members, "previous_revision");
  // The smallest pair that passes is previous 1 and revision 2. Revision 1 belongs to the opening
  // event, and a gap such as 3 to 5 fails. Both optionals are tested before they are dereferenced.
  if (String(*members, "order_id") != row.EdgeOrderID || String(*members, "edge_order_id") != row.EdgeOrderID ||
      String(*members, "restaurant_id") != row.RestaurantID || !revision || !previous || *revision <= 1 ||
      *revision != *previous + 1) {
    return false;
  }
  // This array is not among the required keys above; a value that cannot be read as an array fails
  // here. Equal size is the first half of the proof that both sets of children match, and the loop
  // below supplies the rest. The child of the closing transfer must be among them.
  auto list = json::RawArrayElements(json::RawMemberValue(*members, "settlement_children"));
  if (!list || list->size() != children.size() || !children.contains(row.ChildOrderID)) return false;
  auto source = parseManualOrderSnapshot(json::RawMemberValue(*members, "order"));
  if (!source || source->ID != row.SourceOrderID || source->EdgeOrderID != row.EdgeOrderID ||
      source->RestaurantID != row.RestaurantID || source->DeviceID != row.NodeDeviceID ||
      source->Purpose != order::kPurposeSale || source->Status != "closed" ||
      !parseManualPricingSnapshot(json::RawMemberValue(*members, "pricing"), *source) ||
      !parseManualFulfillmentSnapshot(json::RawMemberValue(*members, "fulfillment"), row, source->FulfillmentMode)) {
    return false;
  }
  // Ids already seen in the array. With equal sizes, known ids and no repeats, the list must be
  // exactly the expected set: against {A, B, C}, the list [A, B, B] fails on the second B and [A,
  // B, D] fails on D.
  std::set<std::string> listed;
  for (std::string_view element : *list) {
    auto child = manualSnapshotFields(element, {"order", "pricing"});
    if (!child) return false;
    const std::string_view order_bytes = json::RawMemberValue(*child, "order");
    const std::string_view pricing_bytes = json::RawMemberValue(*child, "pricing");
    if (!jsonObject(order_bytes) || !jsonObject(pricing_bytes)) return false;
    auto o = parseManualOrderSnapshot(order_bytes);
    // The insert happens inside the condition and after the membership test, so its place in the
    // chain matters. Each child must also point back to the source order and share its restaurant,
    // device and fulfilment mode.
    if (!o || !children.contains(o->ID) || !listed.insert(o->ID).second || o->RestaurantID != row.RestaurantID ||
        o->DeviceID != row.NodeDeviceID || o->Purpose != order::kPurposeGuestSettlement ||
        o->FulfillmentMode != source->FulfillmentMode || o->SourceOrderID != row.SourceOrderID ||
        !parseManualPricingSnapshot(pricing_bytes, *o)) {
      return false;
    }
  }
  return true;
}

// The journal reads run in the reconciliation's own read transaction (ctx carries it).
Result<bool> initialManualOpenEventProven(sqldb::Runner& runner, outbox::store::Repository& journal,
                                          const Context& ctx, const terminalManualTransfer& row) {
  // The command that accepted the fulfillment (its first step), then that command's opening event.
  auto accepted = sqlite::QueryOne<std::string>(
      runner, ctx,
      "SELECT command_id FROM fulfillment_events WHERE fulfillment_id = ? AND version = 1 AND action = 'accept'",
      {row.FulfillmentID}, [](sqldb::Row& r, std::string& command) { return r.Scan(command); });
  // Only "not found" becomes a negative verdict. Any other failure is passed on, or a database
  // fault would be reported as missing evidence.
  if (!accepted && Is(accepted.error(), kErrNotFound)) return false;
  if (!accepted) return Fail(accepted.error());
  // The lookup uses the accepting command, not row.CommandID, which names the closing transfer.
  auto found = journal.FindCommandLocalEvent(ctx, {.CommandID = *accepted,
                                                   .EventType = "DeliveryManualOpened",
                                                   .AggregateType = "DeliveryOrder",
                                                   .AggregateID = row.EdgeOrderID,
                                                   .RestaurantID = row.RestaurantID,
                                                   .NodeDeviceID = row.NodeDeviceID});
  if (!found) {
    if (Is(found.error(), kErrNotFound)) return false;
    return Fail(found.error());
  }
  auto data = parseManualEvidenceEnvelope(found->PayloadJSON, found->PayloadSHA256Hex, "DeliveryManualOpened",
                                          found->CommandID, row);
  if (!data) return false;
  auto members = manualSnapshotFields(*data, {"order_id", "restaurant_id", "edge_order_id", "revision", "order",
                                              "pricing", "fulfillment"});
  // The opening event must carry revision 1. An unreadable revision is nullopt, which differs from
  // 1 and so fails as well.
  if (!members || String(*members, "order_id") != row.EdgeOrderID ||
      String(*members, "edge_order_id") != row.EdgeOrderID || String(*members, "restaurant_id") != row.RestaurantID ||
      Integer(*members, "revision") != 1) {
    return false;
  }
  auto o = parseManualOrderSnapshot(json::RawMemberValue(*members, "order"));
  // The same order id must appear here with status "open", while the transfer snapshot needs it
  // "closed". The test of o comes first because the rest dereferences it.
  return o && o->ID == row.SourceOrderID && o->EdgeOrderID == row.EdgeOrderID && o->RestaurantID == row.RestaurantID &&
         o->Status == "open" &&
         parseManualFulfillmentSnapshot(json::RawMemberValue(*members, "fulfillment"), row, o->FulfillmentMode) &&
         parseManualPricingSnapshot(json::RawMemberValue(*members, "pricing"), *o);
}

// Both states start at their negative value and are raised only after a full proof, so any path
// that skips a check leaves the negative verdict standing.
Result<ManualTransferReconciliation> readManualTransferEvidence(sqldb::Runner& runner,
                                                                outbox::store::Repository& journal,
                                                                const Context& ctx,
                                                                const terminalManualTransfer& row) {
  // The transfer row's own time is not treated as evidence: if it cannot be parsed, the whole call
  // fails.
  auto at = ParseRFC3339(row.CreatedAt);
  if (!at) return Fail(Error::New("parse manual transfer timestamp: " + at.error().message()));
  ManualTransferReconciliation item{.SourceOrderID = row.SourceOrderID,
                                    .EdgeOrderID = row.EdgeOrderID,
                                    .TransferCommandID = row.CommandID,
                                    .TerminalChildOrderID = row.ChildOrderID,
                                    .SourceVersion = row.SourceVersion,
                                    .TransferredAt = *at,
                                    .TransferSnapshotState = kSnapshotUnproven,
                                    .InitialOpenState = kOpenEventMissing};
  // Counted apart from the id list so that the true number is reported even when it is above the
  // cap. With 201 children the count says 201, the transfer snapshot stays unproven, and the
  // opening event is still examined.
  NORVA_TRY(item.SettlementChildCount,
            sqlite::QueryOne<std::int64_t>(
                runner, ctx, "SELECT COUNT(*) FROM order_guest_transfers WHERE restaurant_id = ? AND source_order_id = ?",
                {row.RestaurantID, row.SourceOrderID}, [](sqldb::Row& r, std::int64_t& n) { return r.Scan(n); }));
  if (item.SettlementChildCount <= kMaxExactChildren) {
    NORVA_TRY(std::vector<std::string> ids,
              sqlite::NormalizeErr(sqlite::QueryAll<std::string>(
                  runner, ctx,
                  "SELECT child_order_id FROM order_guest_transfers WHERE restaurant_id = ? AND source_order_id = ? "
                  "ORDER BY command_id LIMIT 201",
                  {row.RestaurantID, row.SourceOrderID}, [](sqldb::Rows& r, std::string& id) { return r.Scan(id); })));
    const std::set<std::string> children(ids.begin(), ids.end());
    // The set collapses repeated ids: a count of 3 with ids A, B, B leaves 2, so no proof is
    // attempted and the state stays unproven.
    if (static_cast<std::int64_t>(children.size()) == item.SettlementChildCount) {
      auto changed = journal.FindCommandLocalEvent(ctx, {.CommandID = row.CommandID,
                                                         .EventType = "DeliveryManualChanged",
                                                         .AggregateType = "DeliveryOrder",
                                                         .AggregateID = row.EdgeOrderID,
                                                         .RestaurantID = row.RestaurantID,
                                                         .NodeDeviceID = row.NodeDeviceID});
      if (changed) {
        if (exactManualTransferSnapshot(changed->PayloadJSON, changed->PayloadSHA256Hex, children, row)) {
          item.TransferSnapshotState = kSnapshotProven;
        }
      } else if (!Is(changed.error(), kErrNotFound)) {
        return Fail(changed.error());
      }
    }
  }
  // Runs whatever the transfer snapshot gave, since the two verdicts are independent.
  NORVA_TRY(bool opened, initialManualOpenEventProven(runner, journal, ctx, row));
  if (opened) item.InitialOpenState = kOpenEventProven;
  return item;
}

}  // namespace transfer_reconciliation

Result<ManualTransferReconciliationPage> Repository::ListManualTransferReconciliation(const Context& ctx,
                                                                                      std::string_view restaurant_id,
                                                                                      int limit,
                                                                                      std::string_view cursor_text) {
  using namespace transfer_reconciliation;
  if (restaurant_id.empty() || limit < 1 || limit > 100) return Fail(kErrInvalidDomainOperation);
  // Decoded before a connection is taken, so a bad cursor costs no database work.
  NORVA_TRY(std::optional<manualTransferCursor> cursor, decodeManualTransferCursor(cursor_text, restaurant_id));
  // Its own read-only transaction: with one connection, it must not run inside another.
  if (tx::RunnerFromContext(ctx) != nullptr) {
    return Fail(Error::New("manual transfer reconciliation must not run inside a transaction"));
  }
  NORVA_TRY(sqldb::Conn conn, db_->GetConn(ctx));
  // Ends the transaction and closes the connection once BEGIN has been tried. The rollback uses a
  // context that cannot be cancelled, because a cancelled request must still be able to end its
  // transaction. Its own result is dropped so that the first failure is the one returned.
  const auto finish = [&](Status s) -> Status {
    if (!s) (void)conn.ExecContext(Context::Background().WithoutCancel(), "ROLLBACK");
    (void)conn.Close();
    return s;
  };
  if (auto begun = conn.ExecContext(ctx, "BEGIN DEFERRED"); !begun) return Fail(finish(Fail(begun.error())).error());
  ManualTransferReconciliationPage page;
  // The reads sit in a lambda so that an early return from NORVA_TRY leaves only the lambda, and
  // finish still runs. Returning straight from the method would skip the rollback and the close.
  Status read = [&]() -> Status {
    // INDEXED BY makes SQLite reject the statement if that index is missing or unusable, instead
    // of choosing another plan, so renaming or dropping the index breaks this query.
    std::string sql =
        "SELECT t.command_id, t.source_order_id, t.child_order_id, o.edge_order_id, o.restaurant_id, o.device_id, "
        "f.id, t.source_version, t.created_at FROM order_guest_transfers t "
        "INDEXED BY order_guest_transfers_terminal_reconciliation_page "
        "JOIN orders o ON o.id = t.source_order_id AND o.restaurant_id = t.restaurant_id "
        "JOIN fulfillments f ON f.order_id = o.id AND f.restaurant_id = o.restaurant_id "
        "WHERE t.restaurant_id = ? AND t.source_closed = 1 AND o.status = 'closed' AND o.purpose = 'sale' "
        "AND f.origin = 'manual' AND f.delivery_order_id IS NULL";
    // Arguments are bound by position: restaurant, then the two cursor parts if present, then the
    // limit. Each append must follow the order in which its placeholder is added to the text.
    sqldb::Args args{restaurant_id};
    if (cursor) {
      // Compares the pair as a whole: after ("10:00", "c5") come ("10:00", "c4") and ("09:59",
      // "c9"), while "c5" itself is not repeated. It fits only the descending order on the same
      // two columns.
      sql += " AND (t.created_at, t.command_id) < (?, ?)";
      args.emplace_back(cursor->At);
      args.emplace_back(cursor->Command);
    }
    sql += " ORDER BY t.created_at DESC, t.command_id DESC LIMIT ?";
    // Asks for one row more than the page shows, purely to learn whether another page exists: a
    // limit of 50 reads up to 51.
    args.emplace_back(limit + 1);
    NORVA_TRY(std::vector<terminalManualTransfer> rows,
              sqlite::NormalizeErr(sqlite::QueryAll<terminalManualTransfer>(
                  conn, ctx, sql, args, [](sqldb::Rows& r, terminalManualTransfer& t) {
                    return r.Scan(t.CommandID, t.SourceOrderID, t.ChildOrderID, t.EdgeOrderID, t.RestaurantID,
                                  t.NodeDeviceID, t.FulfillmentID, t.SourceVersion, t.CreatedAt);
                  })));
    const std::size_t shown = std::min(rows.size(), static_cast<std::size_t>(limit));
    // The journal through the outbox store, on this connection and inside this read.
    outbox::store::Repository journal(db_);
    // Puts this connection into the context as the runner, which is how the journal's lookups join
    // the open transaction; they must be given in_read, not ctx.
    const Context in_read = tx::WithRunner(ctx, &conn);
    for (std::size_t i = 0; i < shown; ++i) {
      NORVA_TRY(ManualTransferReconciliation item, readManualTransferEvidence(conn, journal, in_read, rows[i]));
      page.Items.push_back(std::move(item));
    }
    if (rows.size() > static_cast<std::size_t>(limit)) {
      // Built from the last row shown, not from the extra one. With limit 2 and rows A, B, C the
      // page holds A and B and the cursor names B, so the next page starts at C; a cursor naming C
      // would skip it. The limit is at least 1, so shown - 1 is a valid index.
      page.NextCursor = encodeManualTransferCursor(restaurant_id, rows[shown - 1]);
    }
    // A failed COMMIT is returned as an error, so finish then rolls back.
    if (auto committed = conn.ExecContext(ctx, "COMMIT"); !committed) return Fail(committed.error());
    return Ok();
  }();
  // The page is returned only after the transaction has ended without error; on a failure, items
  // already collected are dropped and no partial page is returned.
  NORVA_TRY_VOID(finish(std::move(read)));
  return page;
}

}  // namespace norva::delivery::store
