#pragma once
// The full local price of a provider order as the edge reports it to the cloud: order totals, one
// block per line with its discount and fee shares, and the discount, fee and tax components with
// their policy references. Pure function; safe from any thread.

#include <string>
#include <vector>

#include "backend/sales/order/domain/order.h"
#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::delivery {

// The compact JSON text of the "price" object (members in ascending key order at every depth).
// external_line_ids[i] belongs to the i-th line of the order. Any inconsistency between the order,
// the ids and the calculation is the bare invalid-operation kind; nothing partial is returned.
Result<std::string> FullProjectionPrice(const order::Order& order, const std::string& currency,
                                        const std::vector<std::string>& external_line_ids,
                                        const pricing::CalculationResult& calculation);

}  // namespace norva::delivery
