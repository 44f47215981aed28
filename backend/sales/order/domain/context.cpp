#include "backend/sales/order/domain/context.h"

#include <set>

#include "backend/platform/shared/envelope_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::order {

std::vector<std::string> DistinctProfileIDs(const std::vector<std::optional<std::string>>& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::optional<std::string>& id : ids) {
    if (!id) continue;
    const std::string_view trimmed = TrimSpace(*id);
    if (trimmed.empty() || seen.contains(trimmed)) continue;
    seen.emplace(trimmed);
    out.emplace_back(trimmed);
  }
  return out;
}

RawJSON EncodeTaxContext(const TaxContext& context) { return shared::EncodePayload(context); }

Result<TaxContext> DecodeTaxContext(const RawJSON& document) {
  auto decoded = json::DecodeText<TaxContext>(document.Text);
  if (!decoded) return Fail(domainerror::kErrDomainInvariantViolation, "stored order tax context is invalid");
  return std::move(*decoded);
}

Result<RawJSON> LineTaxSnapshot(const Order& order, const std::optional<std::string>& tax_profile_id) {
  const std::string_view id = tax_profile_id ? TrimSpace(*tax_profile_id) : std::string_view();
  if (id.empty()) return RawJSON{"{}"};
  NORVA_TRY(TaxContext context, DecodeTaxContext(order.TaxContextJSON));
  LineTaxSnapshotDocument snapshot;
  if (auto profile = context.Profiles.find(std::string(id)); profile != context.Profiles.end()) {
    snapshot.Profile = profile->second;
  }
  if (auto rules = context.Rules.find(std::string(id)); rules != context.Rules.end()) {
    snapshot.Rules = rules->second;
  }
  return shared::EncodePayload(snapshot);
}

}  // namespace norva::order
