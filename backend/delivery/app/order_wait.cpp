/*
 * Turns the inbox's answer about a command's order into the code its waiting fact ends with, or
 * into no code while the order may still come.
 */
#include "backend/delivery/app/order_wait.h"

namespace norva::delivery::app {

Result<std::optional<std::string>> endOfOrderWait(const Context& ctx, orderArrivalJournal& inbox,
                                                  const inbox::DeliveryCommand& command, waitingFactKind kind) {
  NORVA_TRY(inbox::OrderArrival arrival, inbox.DeliveryOrderArrival(ctx, command.CommandID));
  if (arrival == inbox::OrderArrival::kMayCome) return std::optional<std::string>();
  switch (kind) {
    case waitingFactKind::kFulfillment:
      // Only a fulfilment fact tells a refused order from the other endings; payments and refunds
      // use one code each.
      return std::optional<std::string>(arrival == inbox::OrderArrival::kRefused ? kFulfillmentOrderNotAccepted
                                                                                 : kFulfillmentOrderNotFulfillable);
    case waitingFactKind::kPayment:
      return std::optional<std::string>(kPaymentOrderNotPayable);
    case waitingFactKind::kRefund:
      return std::optional<std::string>(kRefundOrderNotRefundable);
  }
  return std::optional<std::string>();
}

}  // namespace norva::delivery::app
