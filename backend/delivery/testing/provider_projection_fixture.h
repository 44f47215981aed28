#pragma once
// For tests whose provider fulfilments go through the delivery projection: the delivery inbox's side of
// an accepted provider order, as the create executor leaves it. Its "delivery.create" command for the
// node at generation 1, result revision 1 "succeeded" and projection revision 1 "accepted" with the
// fulfilment's mode, ready time, state and recipient, a basket of one tea and its price. Include only in
// test files (the documents are sealed by the test tree's canonical writer; link OpenSSL::Crypto).

#include <string>

#include "backend/delivery/domain/fulfillment.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::testing {

// The create command id of the provider order (a UUIDv7 of its own kind beside the order's).
inline std::string ProviderCommandID(const std::string& delivery_order_id) {
  return "0190f063" + delivery_order_id.substr(8);
}

// Journals the accepted provider order of the system fulfilment f, whose order has the edge order id
// given and was made on the node, through the integration; one transaction.
inline Status JournalAcceptedProviderOrder(const Context& ctx, delivery::store::InboxRepository& inbox, tx::Manager& tx,
                                           const Fulfillment& f, const std::string& edge_order_id,
                                           const std::string& node, const std::string& integration) {
  namespace docs = exchange::delivery_documents;
  if (!f.DeliveryOrderID) return Fail(Error::New("the fulfilment has no provider order"));
  const std::string& order = *f.DeliveryOrderID;
  const std::string command = ProviderCommandID(order);
  const docs::Assignment a{f.RestaurantID, node, 1};
  docs::Doc envelope = docs::CreateEnvelope(a, command, order, integration);
  envelope["issued_at"] = FormatRFC3339(f.AcceptedAt - std::chrono::minutes(1));
  envelope["expires_at"] = FormatRFC3339(f.AcceptedAt + std::chrono::hours(1));
  docs::Doc result = docs::ResultDocument(a, command, order, 1, "succeeded", "accepted");
  result["status_version"] = 2;
  result["edge_order_id"] = edge_order_id;
  result["committed_at"] = FormatRFC3339(f.AcceptedAt);
  result = docs::Sealed(result, "result_hash");

  docs::Doc p = docs::ProjectionDocument(a, "0190f070" + order.substr(8), order, 1, command);
  p["occurred_at"] = FormatRFC3339(f.AcceptedAt);
  p["status"] = "accepted";
  p["accepted_at"] = FormatRFC3339(f.AcceptedAt);
  p["edge_order_id"] = edge_order_id;
  p["fulfillment_mode"] = f.Mode;
  p["basket"] = docs::Doc::parse(
      R"({"currency":"RUB","lines":[{"external_line_id":"x1","external_menu_item_id":"ext-mi-tea",)"
      R"("menu_item_id":"mi-tea","quantity":1,"unit_code":"pcs","modifiers":[]}]})");
  p["price"] = docs::Doc::parse(
      R"({"currency":"RUB","lines":[{"external_line_id":"x1","quantity":1,"unit_price_minor":200,)"
      R"("subtotal_minor":200,"modifier_prices":[]}],"discounts":[],"fees":[],"taxes":[],"subtotal_minor":200,)"
      R"("discount_minor":0,"fee_minor":0,"tax_minor":0,"total_minor":200})");
  p["recipient"] = docs::Doc::parse(json::EncodeText(f.Recipient, false));
  p["ready_at"] = FormatRFC3339(f.ReadyAt);
  p["fulfillment_state"] = f.State;
  p = docs::Sealed(p, "projection_hash");

  return tx.WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY_VOID(inbox.Persist(c, docs::Text(envelope), f.RestaurantID, node, 1, f.AcceptedAt));
    NORVA_TRY_VOID(inbox.RecordResult(c, docs::Text(result)));
    NORVA_TRY_VOID(inbox.RecordProjection(c, docs::Text(p)));
    return Ok();
  });
}

}  // namespace norva::delivery::testing
