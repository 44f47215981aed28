/*
 * Puts an outbox row through three checks, origin, stored direction and command type, and returns
 * the text of the first that fails, so a row that breaks several rules reports just the earliest.
 */
#include "backend/exchange/outbound/direction_guard.h"

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::exchange::outbound {

std::string blockedDirectionReason(const OutboxMessage& message) {
  if (message.Origin != kOriginEdgeDevice) {
    return fmt::format("sync direction blocked: origin {} is not Edge runtime origin", Quote(message.Origin));
  }
  // A row without a stored direction is judged by its command type alone.
  if (!message.SyncDirection.empty() && message.SyncDirection != kDirectionEdgeToCloud) {
    return fmt::format("sync direction blocked: outbox row direction is {}", Quote(message.SyncDirection));
  }
  // The type is passed on untrimmed: " OrderCreated" with its leading blank is refused.
  if (IsEdgeToCloudCommandType(message.CommandType)) return "";
  return fmt::format("sync direction blocked: {} is Cloud-managed/configuration or unsupported Edge->Cloud event",
                     message.CommandType);
}

}  // namespace norva::exchange::outbound
