// The JSON texts of a guest transfer written by the member-by-member JSON writer: the stored allocation
// snapshot and the result.

#include "backend/sales/order/app/guest_transfer_snapshot.h"

#include "backend/outbox/envelope_json.h"
#include "common/platform/json/member_writer.h"
#include "common/pricing/codec.h"

namespace norva::order::app {

std::string EncodeGuestTransferSnapshot(const GuestTransferPlan& plan) {
  // About 2 KB of JSON per line of the order, for the three full pricing results.
  return json::WriteText(plan, 4096 + 2048 * (plan.Before.Lines.size() + 1));
}

std::string EncodeGuestTransferResultJSON(const GuestTransferResult& result) {
  const std::size_t reserve = 4096 + 2 * (result.SourceOrder.MenuContextJSON.Text.size() +
                                          result.SourceOrder.TaxContextJSON.Text.size()) +
                              768 * (result.SourceOrder.Lines.size() + result.ChildOrder.Lines.size());
  return json::WriteText(result, reserve);
}

}  // namespace norva::order::app
