/*
 * Maps outbox statuses and entry sources to sync states by exact, case-sensitive comparison, and
 * renders quantities as event text.
 */
#include "backend/inventory/domain/inventory.h"

#include <fmt/format.h>

namespace norva::inventory {

std::string_view SyncStateOfOutboxStatus(std::string_view status) {
  if (status == "sent") return kSyncAcknowledged;
  if (status == "pending" || status == "processing") return kSyncPending;
  if (status == "failed" || status == "suspended") return kSyncProblem;
  return kSyncUnknown;
}

std::string_view SyncStateOfSource(std::string_view source) {
  return source.starts_with("edge_") ? kSyncUnknown : kSyncCloudAuthority;
}

// Rounding works on the stored binary value: 1.0005 lies just below the half and gives "1.000".
std::string FormatStopListQuantity(double quantity) { return fmt::format("{:.3f}", quantity); }

}  // namespace norva::inventory
