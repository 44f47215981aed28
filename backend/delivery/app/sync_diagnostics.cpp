// The operator reads of delivery sync diagnostics.

#include "backend/delivery/app/sync_diagnostics.h"

#include "backend/delivery/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::delivery::app {

// Shares ownership of the reader and returns the service for chaining. Until a reader is attached,
// both diagnostic reads end in the configuration error from syncDiagnosticScope.
Service& Service::WithSyncDiagnosticReader(std::shared_ptr<SyncDiagnosticReader> reader) {
  syncDiagnostics_ = std::move(reader);
  return *this;
}

// The common gate of both reads: it checks origin, session with the manage permission, order id
// and reader, in that order, and returns the operator's restaurant id with the trimmed order id.
Result<std::pair<std::string, std::string>> Service::syncDiagnosticScope(const Context& ctx,
                                                                         std::string_view delivery_order_id,
                                                                         const shared::CommandMeta& meta) {
  // An empty origin passes this check and is left to the session check below; a non-empty one must
  // be the edge device origin.
  if (!meta.Origin.empty() && meta.Origin != shared::kOriginEdgeDevice) {
    return Fail(Error(domainerror::kErrForbidden));
  }
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, kPermissionManage));
  // The session check can succeed without yielding an operator, and these reads need one for the
  // restaurant id, so that case is forbidden too.
  if (!op) return Fail(Error(domainerror::kErrForbidden));
  const std::string id(TrimSpace(delivery_order_id));
  if (id.empty()) return Fail(Error(domainerror::kErrInvalidDomainOperation));
  // Callers dereference syncDiagnostics_ without a check of their own and rely on this test having
  // passed.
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
  // A limit out of range is replaced by the default, not clamped: 0 and 500 both become 50, while
  // 200 stays 200. This keeps the reader's 1..200 contract.
  if (limit < 1 || limit > 200) limit = 50;
  return syncDiagnostics_->ListSyncDiagnostics(ctx, scope.first, scope.second, limit, cursor);
}

}  // namespace norva::delivery::app
