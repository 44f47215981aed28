#pragma once
// The form in which events carry an order record: its JSON form without the frozen menu and tax
// contexts. The contexts hold the whole local menu (about 2.4 KB per item with three modifier groups),
// so an event carrying them would outgrow the 2 MiB the sync exchange carries per event from about a
// thousand items on, and the restaurant could no longer open orders. The event names the frozen state
// by the order's menu and pricing revisions instead; the lines, written by their own events, carry the
// name, prices, modifiers and tax snapshot each was priced from. Reads of the order over the API still
// answer both contexts.

#include "backend/sales/order/domain/order.h"

namespace norva::order {

// The JSON writer's text of the record with MenuContextJSON and TaxContextJSON left out (as the form
// leaves out empty documents). The two documents are moved aside while the rest is written, not
// copied, and the order is left as it was.
RawJSON EncodeOrderEventJSON(Order& order);

}  // namespace norva::order
