#include "backend/sales/order/app/context_capture.h"

#include <optional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"

namespace norva::order::app {

namespace context_capture {

// The last cloud version of the node's stream, 0 when the node has no state for it.
Result<std::int64_t> StreamRevision(const Context& ctx, Repository& repo, std::string_view node_device_id,
                                    std::string_view stream) {
  auto state = repo.GetMasterDataSyncState(ctx, node_device_id, stream);
  if (state) return state->LastCloudVersion;
  if (Is(state.error(), domainerror::kErrNotFound)) return std::int64_t{0};
  return Fail(state.error());
}

}  // namespace context_capture

Result<CapturedContext> captureOrderContext(const Context& ctx, Repository& repo, std::string_view node_device_id) {
  NORVA_TRY(std::vector<menu::MenuItem> items, repo.ListMenuItems(ctx));
  std::vector<std::optional<std::string>> named_profiles;
  named_profiles.reserve(items.size());
  for (const menu::MenuItem& item : items) named_profiles.push_back(item.TaxProfileID);
  const std::vector<std::string> profile_ids = DistinctProfileIDs(named_profiles);
  TaxContext taxes;
  if (!profile_ids.empty()) {
    NORVA_TRY(taxes.Profiles, repo.ListTaxProfilesByIDs(ctx, profile_ids));
    NORVA_TRY(taxes.Rules, repo.ListTaxRulesByProfileIDs(ctx, profile_ids));
  }
  // The items are written straight as read, each under its id (a later item of the same id wins).
  CapturedContext captured{.MenuContextJSON = EncodeMenuContextOf(items), .TaxContextJSON = EncodeTaxContext(taxes)};
  NORVA_TRY(captured.MenuRevision, context_capture::StreamRevision(ctx, repo, node_device_id, "menu"));
  NORVA_TRY(captured.PricingRevision, context_capture::StreamRevision(ctx, repo, node_device_id, "pricing_policy"));
  return captured;
}

}  // namespace norva::order::app
