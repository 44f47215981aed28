#pragma once
// The cloud's sync diagnostics of delivery orders as operators read them (the records:
// backend/delivery/domain/sync_diagnostic.h). The reader over the stored rows is attached to the
// delivery service at start-up.

#include <string_view>

#include "backend/delivery/domain/sync_diagnostic.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::delivery::app {

class SyncDiagnosticReader {
 public:
  virtual ~SyncDiagnosticReader() = default;
  // The newest diagnostic of the order; not found without one.
  virtual Result<SyncDiagnostic> GetLatestSyncDiagnostic(const Context& ctx, std::string_view restaurant_id,
                                                         std::string_view delivery_order_id) = 0;
  // One page (limit 1..200) after the cursor; not found when the order has none and no cursor is given.
  virtual Result<SyncDiagnosticPage> ListSyncDiagnostics(const Context& ctx, std::string_view restaurant_id,
                                                         std::string_view delivery_order_id, int limit,
                                                         std::string_view cursor) = 0;
};

}  // namespace norva::delivery::app
