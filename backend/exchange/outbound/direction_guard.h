#pragma once
// The sender's last check on every claimed row: only edge events of this node that the cloud accepts
// may leave it. A refused row is suspended with the reason.

#include <string>

#include "backend/outbox/outbox.h"

namespace norva::exchange::outbound {

// Why the row must not be sent, or the empty text when it may.
std::string blockedDirectionReason(const OutboxMessage& message);

}  // namespace norva::exchange::outbound
