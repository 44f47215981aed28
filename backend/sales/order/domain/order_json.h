#pragma once
// The JSON text of order records, written member by member (byte for byte the JSON writer's form of the
// record) without building a JSON tree: the frozen menu and tax contexts an order holds, which are the
// whole local menu (about 2.4 KB per item with three modifier groups), are copied into the text as
// they are stored when they are already in the writer's compact form, and parsed and written again only
// when they are not.
//
// Events carry an order in its JSON form, frozen contexts included, whenever the event's envelope fits
// the 2 MiB the sync exchange carries per event. An order whose envelope would not fit (a menu of about
// 800 items and more) is carried in the lean form instead: the record without the two contexts, naming
// the frozen state by the order's menu and pricing revisions; its lines, written by their own events,
// carry the name, prices, modifiers and tax snapshot each was priced from.

#include <string>
#include <vector>

#include "backend/sales/order/domain/order.h"

namespace norva::order {

// The record's JSON form with both frozen contexts: json::EncodeText(order), byte for byte.
std::string EncodeOrderJSON(const Order& order);

// A list of orders as the JSON writer gives it ('[' the orders ']'), each as EncodeOrderJSON writes it.
std::string EncodeOrderListJSON(const std::vector<Order>& orders);

// The JSON writer's text of the record with MenuContextJSON and TaxContextJSON left out (as the form
// leaves out empty documents). The two documents are moved aside while the rest is written, not
// copied, and the order is left as it was.
RawJSON EncodeOrderEventJSON(Order& order);

// The data of an event that carries an order: Payload its JSON form with the frozen contexts, and
// LeanPayload the lean form, which the outbox writer sends instead when the envelope with Payload
// would pass the sync exchange's bound.
struct OrderEventPayload {
  RawJSON Payload;
  RawJSON LeanPayload;
};
OrderEventPayload EncodeOrderEvent(Order& order);

}  // namespace norva::order
