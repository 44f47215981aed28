#pragma once
// The JSON form of an order for events and answers, with its frozen menu and tax contexts written
// into it as the stored text they are, instead of being read into a tree and written out again: the
// contexts hold the whole menu of the restaurant, so the cost stays in proportion to their size.

#include "backend/sales/order/domain/order.h"

namespace norva::order {

// The same text as the JSON writer gives for the record (shared::EncodePayload), when the contexts
// are the writer's own output, as every context the order service stores is. The order is left as it
// was.
RawJSON EncodeOrderJSON(Order& order);

}  // namespace norva::order
