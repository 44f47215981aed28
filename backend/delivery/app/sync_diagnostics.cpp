// The operator reads of delivery sync diagnostics, and the list cursor's text.

#include "backend/delivery/app/sync_diagnostics.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/delivery/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"

namespace norva::delivery::app {

namespace sync_diagnostics {

Error BadCursor() { return Error(domainerror::kErrInvalidDomainOperation); }

}  // namespace sync_diagnostics

std::string EncodeSyncDiagnosticCursor(const SyncDiagnosticCursor& c) {
  nlohmann::ordered_json j{{"v", 1},
                           {"r", c.RestaurantID},
                           {"o", c.DeliveryOrderID},
                           {"sv", c.SourceOrderVersion},
                           {"ag", c.AssignmentGeneration},
                           {"n", c.TargetNodeID},
                           {"t", c.TenantID},
                           {"s", c.ServerID},
                           {"i", c.IntegrationID}};
  return cryptotext::Base64URLEncode(j.dump());
}

Result<std::optional<SyncDiagnosticCursor>> DecodeSyncDiagnosticCursor(std::string_view text,
                                                                       std::string_view restaurant_id,
                                                                       std::string_view delivery_order_id) {
  using sync_diagnostics::BadCursor;
  if (text.empty()) return std::optional<SyncDiagnosticCursor>();
  if (text.size() > kMaxSyncDiagnosticCursor) return Fail(BadCursor());
  auto bytes = cryptotext::Base64URLDecode(text);
  if (!bytes) return Fail(BadCursor());
  const nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return Fail(BadCursor());
  auto text_of = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return !out.empty();
  };
  auto number_of = [&](const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return out > 0;
  };
  SyncDiagnosticCursor c;
  std::int64_t version = 0;
  if (!number_of("v", version) || version != 1 || !text_of("r", c.RestaurantID) ||
      !text_of("o", c.DeliveryOrderID) || !number_of("sv", c.SourceOrderVersion) ||
      !number_of("ag", c.AssignmentGeneration) || !text_of("n", c.TargetNodeID) || !text_of("t", c.TenantID) ||
      !text_of("s", c.ServerID) || !text_of("i", c.IntegrationID)) {
    return Fail(BadCursor());
  }
  if (c.RestaurantID != restaurant_id || c.DeliveryOrderID != delivery_order_id) return Fail(BadCursor());
  return std::optional<SyncDiagnosticCursor>(std::move(c));
}

std::string ShownSyncReasonCode(std::string_view stored) {
  static constexpr std::string_view kKnown[] = {"PROVIDER_REJECTED",       "PROVIDER_EDIT_REJECTED",
                                                "PROVIDER_RESPONSE_LOST",  "PROVIDER_RESULT_UNKNOWN",
                                                "PROVIDER_CAPABILITY_UNAVAILABLE", kSyncReasonUnavailable};
  if (std::find(std::begin(kKnown), std::end(kKnown), stored) != std::end(kKnown)) return std::string(stored);
  return kSyncReasonUnavailable;
}

// ---- The service's operations --------------------------------------------------------------------

Service& Service::WithSyncDiagnosticReader(std::shared_ptr<SyncDiagnosticReader> reader) {
  syncDiagnostics_ = std::move(reader);
  return *this;
}

Result<std::pair<std::string, std::string>> Service::syncDiagnosticScope(const Context& ctx,
                                                                         std::string_view delivery_order_id,
                                                                         const shared::CommandMeta& meta) {
  if (!meta.Origin.empty() && meta.Origin != shared::kOriginEdgeDevice) {
    return Fail(Error(domainerror::kErrForbidden));
  }
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, kPermissionManage));
  if (!op) return Fail(Error(domainerror::kErrForbidden));
  const std::string id(TrimSpace(delivery_order_id));
  if (id.empty()) return Fail(Error(domainerror::kErrInvalidDomainOperation));
  if (!syncDiagnostics_) return Fail(Error::New("delivery sync diagnostic reader is not configured"));
  return std::make_pair(op->Employee.RestaurantID, id);
}

Result<SyncDiagnostic> Service::GetSyncDiagnosticAsOperator(const Context& ctx, std::string_view delivery_order_id,
                                                            const shared::CommandMeta& meta) {
  NORVA_TRY(auto scope, syncDiagnosticScope(ctx, delivery_order_id, meta));
  return syncDiagnostics_->GetLatestSyncDiagnostic(ctx, scope.first, scope.second);
}

Result<SyncDiagnosticPage> Service::ListSyncDiagnosticsAsOperator(const Context& ctx,
                                                                  std::string_view delivery_order_id, int limit,
                                                                  std::string_view cursor,
                                                                  const shared::CommandMeta& meta) {
  NORVA_TRY(auto scope, syncDiagnosticScope(ctx, delivery_order_id, meta));
  if (limit < 1 || limit > 200) limit = 50;
  return syncDiagnostics_->ListSyncDiagnostics(ctx, scope.first, scope.second, limit, cursor);
}

}  // namespace norva::delivery::app
