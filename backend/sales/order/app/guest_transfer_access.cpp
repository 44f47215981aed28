// Whether the reading operator may transfer a guest of the order they read.

#include <algorithm>

#include "backend/sales/order/app/service.h"

namespace norva::order::app {

// Reports restaurant, device, status, purpose and reopen eligibility only; the transfer commands
// alone test guests, lines and payments.
void Service::setGuestTransferAccess(const Context& ctx, Order& order,
                                     const std::optional<shared::OperatorContext>& op) {
  order.GuestTransferAllowed = false;
  if (!op || op->Session.ID.empty() || op->Role.ID.empty()) return;
  // The role's permissions as the session check read them from its permissions document.
  const std::vector<std::string>& granted = op->Permissions;
  if (std::find(granted.begin(), granted.end(), "pos.guests.transfer") == granted.end()) return;
  if (guestTransferSource(ctx, order.ID, op, op->Session.NodeDeviceID)) order.GuestTransferAllowed = true;
}

}  // namespace norva::order::app
