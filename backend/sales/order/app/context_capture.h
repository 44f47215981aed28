#pragma once
// The capture of the menu and tax context an order freezes: every item of the local menu, the tax
// profiles and rules those items name (each profile read once), and the last cloud versions of the
// node's "menu" and "pricing_policy" master data (0 without a sync state). Runs in the caller's
// transaction and writes nothing.

#include <cstdint>
#include <string_view>

#include "backend/sales/order/app/repository.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::order::app {

struct CapturedContext {
  std::int64_t MenuRevision = 0;
  std::int64_t PricingRevision = 0;
  RawJSON MenuContextJSON;
  RawJSON TaxContextJSON;
};

// Store errors come back unchanged, but for a missing sync state.
Result<CapturedContext> captureOrderContext(const Context& ctx, Repository& repo, std::string_view node_device_id);

}  // namespace norva::order::app
