// Whether the reading operator may transfer a guest of the order they read.

#include "backend/sales/order/app/service.h"

namespace norva::order::app {

// Guest transfer is not offered yet: every operator read answers false.
void Service::setGuestTransferAccess(const Context&, Order& order, const std::optional<shared::OperatorContext>&) {
  order.GuestTransferAllowed = false;
}

}  // namespace norva::order::app
