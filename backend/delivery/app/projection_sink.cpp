/*
 * Publishes a provider order's current state as a chain of projection documents, where a change is
 * a new revision derived from the latest one and not an edit of it. A Record method loads the
 * latest projection of the delivery order from the journal, checks that it still describes the
 * order and fulfilment at hand, and passes the changed members to record, which has
 * amendProjection build and seal the next document before journalling it. The ready time and
 * basket paths share readyAtSnapshot for loading and checking. The next revision is computed from
 * the one just read, so most paths insist on an open transaction.
 */
#include "backend/delivery/app/projection_sink.h"

#include <set>

#include "backend/delivery/domain/projection.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::app {

namespace projection_sink {

using namespace domainerror;

// The members a revision may alter. Identity, status, mode and external pricing are absent, so
// amendProjection carries them over from the previous document and refuses a change set that names
// one of them.
const std::set<std::string, std::less<>> kChangeable = {
    "recipient",   "ready_at",      "basket",          "price",           "provider_commission_minor",
    "confirmed_provider_commission", "financial_state", "courier_state", "fulfillment_state"};

// Invalid mostly answers a call that lacks its inputs, its ports or a transaction; Violation
// mostly answers one whose data disagrees with the stored projection.
std::unexpected<Error> Invalid(std::string_view detail) { return Fail(kErrInvalidDomainOperation, detail); }
std::unexpected<Error> Violation(std::string_view detail) { return Fail(kErrDomainInvariantViolation, detail); }

// A missing member and one of another type both read as an empty string, so the identity checks
// below can compare in one step: against a non-empty expected value, either case is a mismatch.
std::string Text(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The runner in the context is the sign of an open transaction. The projection has to commit or
// roll back together with the change it describes.
bool InTx(const Context& ctx) { return tx::RunnerFromContext(ctx) != nullptr; }

// The text comes from the journal, so an unreadable document is reported as a broken invariant and
// not as bad input.
Result<json::Json> Parse(const exchange::DeliveryProjection& latest) {
  auto doc = json::ParseWhole(latest.JSON);
  if (!doc || !doc->is_object()) return Violation("latest projection is not a document");
  return std::move(*doc);
}

}  // namespace projection_sink

// Copies the latest document, replaces the changed members, and gives the copy its own id, time,
// cause and the next number. With latest at revision 4 and a change of financial_state, the result
// is revision 5 with basket, price and all other unchanged members as they were. Nothing is stored
// here; the caller journals the returned text.
Result<std::string> amendProjection(const exchange::DeliveryProjection& latest,
                                    const std::optional<std::string>& cause_command_id,
                                    const ProjectionChanges& changes, Time at, idgen::Generator& ids) {
  using namespace projection_sink;
  auto doc = json::ParseWhole(latest.JSON);
  if (!doc || !doc->is_object()) return Invalid("latest projection is not an object");
  for (const auto& [key, value] : changes) {
    if (!kChangeable.contains(key)) return Invalid("projection member " + key + " cannot change");
  }
  // Change values are JSON text, not plain strings: a state must arrive with its quotes, as "paid"
  // in quotation marks, while a bare paid fails to parse and ends the call. Callers therefore pass
  // strings through json::Dump.
  for (const auto& [key, value] : changes) {
    NORVA_TRY((*doc)[key], json::ParseWhole(value));
  }
  (*doc)["projection_id"] = ids.NewID();
  (*doc)["edge_revision"] = latest.Revision + 1;
  (*doc)["cause_command_id"] = cause_command_id ? json::Json(*cause_command_id) : json::Json(nullptr);
  (*doc)["occurred_at"] = FormatRFC3339(at);
  // The hash copied from the latest document belongs to the previous revision's content, so it
  // must go before the new content is sealed.
  doc->erase(kProjectionHashMember);
  return SealProjection(json::Dump(*doc, false));
}

// One reading of the latest projection in three forms: the journal record, its parsed document and
// its decoded ready time. Callers check and amend this same reading, so the checks hold for the
// revision that is extended.
struct DeliveryFulfillmentProjectionSink::Snapshot {
  exchange::DeliveryProjection Latest;
  json::Json Doc;
  Time ReadyAt{};
};

// Adds the order reader and the pricing port and returns the sink for chaining. The methods that
// start from an order id refuse to run without the reader; RecordBasket needs pricing only for
// orders with external pricing.
DeliveryFulfillmentProjectionSink& DeliveryFulfillmentProjectionSink::WithPricing(
    std::shared_ptr<projectionReader> repo, std::shared_ptr<PricingPort> pricing) {
  repo_ = std::move(repo);
  pricing_ = std::move(pricing);
  return *this;
}

// The last step of every Record method. It compares nothing with the order, so callers must have
// done their checks first. The cause is left null because these revisions are not tied to a cloud
// command.
Status DeliveryFulfillmentProjectionSink::record(const Context& ctx, const exchange::DeliveryProjection& latest,
                                                 const ProjectionChanges& changes, Time at) {
  NORVA_TRY(std::string document, amendProjection(latest, std::nullopt, changes, at, *ids_));
  NORVA_TRY_VOID(journal_->RecordProjection(ctx, document));
  return Ok();
}

Status DeliveryFulfillmentProjectionSink::RecordFulfillment(const Context& ctx, const Fulfillment& f,
                                                            const order::Order& order, Time at) {
  using namespace projection_sink;
  if (!journal_ || at == Time{} || order.ID != f.OrderID || order.RestaurantID != f.RestaurantID) {
    return Invalid("fulfilment projection is incomplete");
  }
  // An order without a provider counterpart has nothing to project and succeeds without a write.
  // The test follows the argument check, so a fulfilment paired with the wrong order is still
  // refused.
  if (!f.DeliveryOrderID) return Ok();
  if (!InTx(ctx)) return Invalid("fulfilment projection requires an open transaction");
  auto latest = journal_->LatestProjectionForDeliveryOrder(ctx, *f.DeliveryOrderID);
  if (!latest) {
    // A provider order must already have a projection to extend, so a missing one is a broken
    // invariant. Other journal errors pass through unchanged.
    if (Is(latest.error(), kErrNotFound)) return Violation("provider order has no projection");
    return Fail(latest.error());
  }
  NORVA_TRY(json::Json doc, Parse(*latest));
  // The number inside the document must equal the journal's own, because the next revision is
  // counted from the journal's. A state that is already projected is refused too, so a caller must
  // not repeat this call for the same state.
  const auto revision = doc.find("edge_revision");
  if (Text(doc, "delivery_order_id") != *f.DeliveryOrderID || Text(doc, "restaurant_id") != f.RestaurantID ||
      Text(doc, "edge_order_id") != order.EdgeOrderID || Text(doc, "status") != "accepted" || revision == doc.end() ||
      !revision->is_number_integer() || revision->get<std::int64_t>() != latest->Revision ||
      Text(doc, "fulfillment_state") == f.State) {
    return Violation("fulfilment projection does not follow the latest revision");
  }
  return record(ctx, *latest, {{"fulfillment_state", json::Dump(json::Json(f.State))}}, at);
}

// Projects a changed recipient and nothing else. The projected fulfilment state must already equal
// the fulfilment's, so when both change, RecordFulfillment has to come first.
Status DeliveryFulfillmentProjectionSink::RecordRecipient(const Context& ctx, const Fulfillment& f,
                                                          const order::Order& order, Time at) {
  using namespace projection_sink;
  if (!journal_ || !f.DeliveryOrderID || f.OrderID != order.ID || f.Origin != kOriginSystem ||
      f.RestaurantID != order.RestaurantID || order.Purpose == order::kPurposeGuestSettlement || at == Time{} ||
      !InTx(ctx)) {
    return Invalid("recipient projection is incomplete");
  }
  NORVA_TRY(exchange::DeliveryProjection latest, journal_->LatestProjectionForDeliveryOrder(ctx, *f.DeliveryOrderID));
  NORVA_TRY(json::Json doc, Parse(latest));
  if (latest.DeliveryOrderID != *f.DeliveryOrderID || Text(doc, "status") != "accepted" ||
      Text(doc, "restaurant_id") != order.RestaurantID || Text(doc, "target_node_id") != order.DeviceID ||
      Text(doc, "edge_order_id") != order.EdgeOrderID || Text(doc, "fulfillment_state") != f.State) {
    return Violation("recipient projection does not follow the latest revision");
  }
  const std::string recipient = json::EncodeText(f.Recipient, false);
  // The encoded recipient is parsed back so that two JSON values are compared, not two texts. A
  // projection without a recipient member counts as changed; an equal one is refused, not skipped.
  NORVA_TRY(json::Json mine, json::ParseWhole(recipient));
  auto stored = doc.find("recipient");
  if (stored != doc.end() && *stored == mine) return Violation("recipient is unchanged");
  return record(ctx, latest, {{"recipient", recipient}}, at);
}

// The common guard of the ready time and basket methods: a provider order, not a guest settlement,
// in a transaction, whose accepted projection names the same order, restaurant and node. Mode,
// state and ready time are left to the callers, since they need different answers: RecordReadyAt
// wants a new time, the others want the projected one.
Result<DeliveryFulfillmentProjectionSink::Snapshot> DeliveryFulfillmentProjectionSink::readyAtSnapshot(
    const Context& ctx, const Fulfillment& f, const order::Order& order) {
  using namespace projection_sink;
  if (!journal_ || !f.DeliveryOrderID || f.Origin != kOriginSystem || order.ID != f.OrderID ||
      order.RestaurantID != f.RestaurantID || order.Purpose == order::kPurposeGuestSettlement || !InTx(ctx)) {
    return Invalid("ready time projection is incomplete");
  }
  NORVA_TRY(exchange::DeliveryProjection latest, journal_->LatestProjectionForDeliveryOrder(ctx, *f.DeliveryOrderID));
  NORVA_TRY(json::Json doc, Parse(latest));
  auto ready = ParseRFC3339(Text(doc, "ready_at"));
  if (!ready) return Fail(ready.error());
  if (Text(doc, "delivery_order_id") != *f.DeliveryOrderID || Text(doc, "restaurant_id") != order.RestaurantID ||
      Text(doc, "target_node_id") != order.DeviceID || Text(doc, "edge_order_id") != order.EdgeOrderID ||
      Text(doc, "status") != "accepted") {
    return Violation("ready time projection does not follow the latest revision");
  }
  return Snapshot{.Latest = std::move(latest), .Doc = std::move(doc), .ReadyAt = *ready};
}

// Reads the projection as the starting point for a change, writing nothing. The fulfilment must
// still hold the projected ready time, so call this before moving it and RecordReadyAt after.
Result<ReadyAtProjectionBase> DeliveryFulfillmentProjectionSink::ReadReadyAtBase(const Context& ctx,
                                                                                 const Fulfillment& f,
                                                                                 const order::Order& order) {
  using namespace projection_sink;
  NORVA_TRY(Snapshot s, readyAtSnapshot(ctx, f, order));
  ReadyAtProjectionBase base{.Revision = s.Latest.Revision, .Mode = Text(s.Doc, "fulfillment_mode"),
                             .ReadyAt = s.ReadyAt};
  auto basket = s.Doc.find("basket");
  auto price = s.Doc.find("price");
  if (base.Revision < 1 || base.ReadyAt != f.ReadyAt || base.Mode != f.Mode ||
      Text(s.Doc, "fulfillment_state") != f.State || basket == s.Doc.end() || price == s.Doc.end() ||
      !basket->is_object() || !price->is_object()) {
    return Violation("ready time projection does not match the fulfilment");
  }
  // The snapshots keep basket and price whole, including members that the typed forms below do not
  // carry.
  base.BasketSnapshot = json::Dump(*basket, false);
  base.PriceSnapshot = json::Dump(*price, false);
  auto lines = basket->find("lines");
  if (lines == basket->end() || !lines->is_array() || lines->empty()) return Violation("projection basket is empty");
  // A line that is not an object leaves the parsed line blank, and the test for an external line
  // id then refuses it. A quantity that is missing or not an integer is not refused here; the
  // field keeps its default.
  for (const json::Json& line : *lines) {
    BasketLine parsed;
    if (line.is_object()) {
      parsed.ExternalLineID = Text(line, "external_line_id");
      parsed.MenuItemID = Text(line, "menu_item_id");
      if (auto q = line.find("quantity"); q != line.end() && q->is_number_integer()) parsed.Quantity = q->get<std::int64_t>();
      if (auto mods = line.find("modifiers"); mods != line.end() && mods->is_array()) {
        for (const json::Json& m : *mods) {
          SelectedModifier sm{.ModifierGroupID = Text(m, "modifier_group_id"),
                              .ModifierOptionID = Text(m, "modifier_option_id")};
          if (auto q = m.find("quantity"); q != m.end() && q->is_number_integer()) sm.Quantity = q->get<std::int64_t>();
          parsed.Modifiers.push_back(std::move(sm));
        }
      }
    }
    if (parsed.ExternalLineID.empty()) return Violation("projection basket line has no external line id");
    // Both lists grow together, so the same index in ExternalLineIDs and Basket means the same
    // line.
    base.ExternalLineIDs.push_back(parsed.ExternalLineID);
    base.Basket.push_back(std::move(parsed));
  }
  // The price block carries more members than a Price; only the Price's are read.
  json::Json priced = json::Json::object();
  for (const char* key : {"currency", "subtotal_minor", "discount_minor", "fee_minor", "tax_minor", "total_minor"}) {
    if (auto it = price->find(key); it != price->end()) priced[key] = *it;
  }
  json::Json price_lines = json::Json::array();
  if (auto pl = price->find("lines"); pl != price->end() && pl->is_array()) {
    // Price lines are filtered member by member like the totals. Absent members are not filled in,
    // which leaves it to the decoder to accept or refuse them.
    for (const json::Json& l : *pl) {
      json::Json one = json::Json::object();
      for (const char* key : {"external_line_id", "quantity", "unit_price_minor", "subtotal_minor"}) {
        if (auto it = l.find(key); it != l.end()) one[key] = *it;
      }
      // Set even when the line has no modifier prices, so the decoder gets an array for every
      // line.
      json::Json mods = json::Json::array();
      if (auto mp = l.find("modifier_prices"); mp != l.end() && mp->is_array()) {
        for (const json::Json& m : *mp) {
          json::Json mm = json::Json::object();
          for (const char* key : {"modifier_group_id", "modifier_option_id", "quantity", "unit_price_minor"}) {
            if (auto it = m.find(key); it != m.end()) mm[key] = *it;
          }
          mods.push_back(std::move(mm));
        }
      }
      one["modifier_prices"] = std::move(mods);
      price_lines.push_back(std::move(one));
    }
  }
  priced["lines"] = std::move(price_lines);
  auto decoded = json::DecodeValue<Price>(priced);
  if (!decoded) return Violation("projection price is unreadable");
  base.Price = std::move(*decoded);
  return base;
}

// Expects the fulfilment to hold the new time already. With 18:00 projected and 18:30 in the
// fulfilment, a revision with 18:30 is written; a second call then finds equal times and is
// refused.
Status DeliveryFulfillmentProjectionSink::RecordReadyAt(const Context& ctx, const Fulfillment& f,
                                                        const order::Order& order, Time at) {
  using namespace projection_sink;
  NORVA_TRY(Snapshot s, readyAtSnapshot(ctx, f, order));
  if (s.ReadyAt == f.ReadyAt || Text(s.Doc, "fulfillment_mode") != f.Mode ||
      Text(s.Doc, "fulfillment_state") != f.State || at == Time{}) {
    return Violation("ready time projection does not change");
  }
  return record(ctx, s.Latest, {{"ready_at", json::Dump(json::Json(FormatRFC3339(f.ReadyAt)))}}, at);
}

Status DeliveryFulfillmentProjectionSink::RecordBasket(const Context& ctx, const Fulfillment& f,
                                                       const order::Order& order, std::int64_t base_revision,
                                                       const std::string& basket_json, const std::string& price_json,
                                                       Time at) {
  using namespace projection_sink;
  NORVA_TRY(Snapshot s, readyAtSnapshot(ctx, f, order));
  // The base revision ties the new basket to the projection it was worked out from: a basket based
  // on revision 7 is refused once revision 8 exists. Both the projection and the fulfilment must
  // still be scheduled, with the same ready time.
  if (base_revision != s.Latest.Revision || Text(s.Doc, "fulfillment_mode") != f.Mode ||
      Text(s.Doc, "fulfillment_state") != kStateScheduled || f.State != kStateScheduled || s.ReadyAt != f.ReadyAt ||
      basket_json.empty() || price_json.empty() || at == Time{}) {
    return Violation("basket projection does not follow the latest revision");
  }
  // Basket and price go into one revision, so no revision shows a new basket with the old price.
  ProjectionChanges changes{{"basket", basket_json}, {"price", price_json}};
  auto external = s.Doc.find("external_pricing");
  // With external pricing the commission is recalculated in the same revision. The pricing port
  // gets only the order id, not the basket text, so the order's own lines must be changed before
  // this call.
  if (external != s.Doc.end() && !external->is_null() && !external->empty()) {
    if (!pricing_) return Invalid("basket projection needs the pricing port");
    NORVA_TRY(pricing::CalculationResult calc, pricing_->CalculateOrderPricing(ctx, order.ID));
    changes["provider_commission_minor"] = std::to_string(calc.ProviderCommissionTotalMinor);
  }
  return record(ctx, s.Latest, changes, at);
}

Status DeliveryFulfillmentProjectionSink::RecordSystemPricing(const Context& ctx, std::string_view order_id, Time at) {
  using namespace projection_sink;
  if (!journal_ || !repo_ || !pricing_ || order_id.empty() || at == Time{}) {
    return Invalid("pricing projection is incomplete");
  }
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, order_id));
  NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(ctx, order_id));
  if (!f.DeliveryOrderID || f.Origin != kOriginSystem || order.Purpose == order::kPurposeGuestSettlement) {
    return Violation("pricing projection of an order that is not a provider order");
  }
  NORVA_TRY(exchange::DeliveryProjection latest, journal_->LatestProjectionForDeliveryOrder(ctx, *f.DeliveryOrderID));
  NORVA_TRY(json::Json doc, Parse(latest));
  auto external = doc.find("external_pricing");
  auto commission = doc.find("provider_commission_minor");
  // An order without external pricing reads as JSON null. The projection's block must be neither
  // null nor empty, so such an order cannot match and is refused.
  auto stored = json::ParseWhole(order.ExternalPricingJSON.Text.empty() ? "null" : order.ExternalPricingJSON.Text);
  if (Text(doc, "edge_order_id") != order.EdgeOrderID || external == doc.end() || external->is_null() ||
      external->empty() || commission == doc.end() || !stored || *stored != *external) {
    return Violation("pricing projection does not match the order's external pricing");
  }
  NORVA_TRY(pricing::CalculationResult calc, pricing_->CalculateOrderPricing(ctx, order_id));
  // An unchanged commission adds no revision: 1250 projected and 1250 calculated writes nothing,
  // while 1300 writes one. A projected value that is not an integer is replaced.
  if (commission->is_number_integer() && commission->get<std::int64_t>() == calc.ProviderCommissionTotalMinor) {
    return Ok();
  }
  return record(ctx, latest, {{"provider_commission_minor", std::to_string(calc.ProviderCommissionTotalMinor)}}, at);
}

Status DeliveryFulfillmentProjectionSink::RecordSystemFinancialState(const Context& ctx, std::string_view order_id,
                                                                     std::string_view state, Time at) {
  using namespace projection_sink;
  if (!journal_ || !repo_) return Invalid("financial projection is not configured");
  // The target state is checked before the order is looked up, so an unknown state is refused even
  // for orders that are not projected.
  if (state != "paid" && state != "partially_paid" && state != "refund_pending" && state != "refunded") {
    return Invalid("financial state is not projected");
  }
  if (at == Time{} || !InTx(ctx)) return Invalid("financial projection requires an open transaction");
  auto f = repo_->GetFulfillmentByOrder(ctx, order_id);
  if (!f) {
    // Orders without a fulfilment, and those not from a provider, succeed without a write, so a
    // caller need not know what kind of order it has.
    if (Is(f.error(), kErrNotFound)) return Ok();
    return Fail(f.error());
  }
  if (f->Origin != kOriginSystem || !f->DeliveryOrderID) return Ok();
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, order_id));
  NORVA_TRY(exchange::DeliveryProjection latest, journal_->LatestProjectionForDeliveryOrder(ctx, *f->DeliveryOrderID));
  NORVA_TRY(json::Json doc, Parse(latest));
  const std::string status = Text(doc, "status");
  if (Text(doc, "edge_order_id") != order.EdgeOrderID || Text(doc, "restaurant_id") != order.RestaurantID ||
      (status != "accepted" && status != "cancelled")) {
    return Violation("financial projection does not match the order");
  }
  const std::string current = Text(doc, "financial_state");
  // Repeating the projected state succeeds without a revision. This comes before the transition
  // rules, so a repeated paid on a cancelled order is still accepted.
  if (current == state) return Ok();
  // Payments move forward only while the order is accepted; refunds are also open to a cancelled
  // one. From partially_paid the state may go to paid, refund_pending or straight to refunded.
  // From refund_pending only refunded is left, and nothing leads out of refunded.
  bool allowed = false;
  if (state == "paid") allowed = status == "accepted" && (current == "unpaid" || current == "partially_paid");
  if (state == "partially_paid") allowed = status == "accepted" && current == "unpaid";
  if (state == "refund_pending") allowed = current == "partially_paid" || current == "paid";
  if (state == "refunded") allowed = current == "partially_paid" || current == "paid" || current == "refund_pending";
  if (!allowed) return Violation("financial state change is not allowed");
  return record(ctx, latest, {{"financial_state", json::Dump(json::Json(std::string(state)))}}, at);
}

// Adds the confirmed commission as its own member and leaves the calculated
// provider_commission_minor as it is. It can be recorded once per order: later revisions carry the
// member along, so a second proof is refused even when it is identical.
Status DeliveryFulfillmentProjectionSink::RecordProviderCommission(const Context& ctx, std::string_view order_id,
                                                                   const checkout::app::ProviderCommissionProof& proof,
                                                                   Time at) {
  using namespace projection_sink;
  if (!journal_ || !repo_ || at == Time{}) return Violation("provider commission projection is not configured");
  if (!InTx(ctx)) return Invalid("provider commission projection requires an open transaction");
  NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(ctx, order_id));
  if (!f.DeliveryOrderID) return Violation("provider commission of an order that is not a provider order");
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, order_id));
  NORVA_TRY(exchange::DeliveryProjection latest, journal_->LatestProjectionForDeliveryOrder(ctx, *f.DeliveryOrderID));
  NORVA_TRY(json::Json doc, Parse(latest));
  const std::string status = Text(doc, "status");
  if (Text(doc, "edge_order_id") != order.EdgeOrderID || Text(doc, "restaurant_id") != order.RestaurantID ||
      (status != "accepted" && status != "cancelled") || doc.contains("confirmed_provider_commission")) {
    return Violation("provider commission projection does not follow the latest revision");
  }
  json::Json c = {{"id", proof.ID},
                  {"amount_minor", proof.Amount},
                  {"currency", proof.Currency},
                  {"provider_id", proof.ProviderID},
                  {"merchant_account_id", proof.MerchantAccountID},
                  {"document_reference", proof.DocumentReference},
                  {"confirmed_at", FormatRFC3339(proof.ConfirmedAt)},
                  {"recorded_at", FormatRFC3339(proof.RecordedAt)},
                  {"actor_employee_id", proof.ActorEmployeeID},
                  {"source", proof.Source}};
  return record(ctx, latest, {{"confirmed_provider_commission", json::Dump(c, false)}}, at);
}

}  // namespace norva::delivery::app
