#pragma once
// The stored allocation snapshot of a guest transfer: the whole plan as JSON, written straight into
// one text instead of through a JSON tree. The bytes are exactly those of json::EncodeText(plan)
// (members in table order, omit-empty members left out, '<', '>' and '&' escaped), at a fraction of
// its time: a plan of 100 lines is some 200 KB of JSON.

#include <string>

#include "backend/sales/order/app/guest_transfer_plan.h"

namespace norva::order::app {

std::string EncodeGuestTransferSnapshot(const GuestTransferPlan& plan);

}  // namespace norva::order::app
