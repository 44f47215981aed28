// The stored allocation snapshot of a guest transfer, written by the member-by-member JSON writer.

#include "backend/sales/order/app/guest_transfer_snapshot.h"

#include "common/platform/json/member_writer.h"
#include "common/pricing/codec.h"

namespace norva::order::app {

std::string EncodeGuestTransferSnapshot(const GuestTransferPlan& plan) {
  // About 2 KB of JSON per line of the order, for the three full pricing results.
  return json::WriteText(plan, 4096 + 2048 * (plan.Before.Lines.size() + 1));
}

}  // namespace norva::order::app
