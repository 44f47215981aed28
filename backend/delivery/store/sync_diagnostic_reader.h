#pragma once
// The read-only store of the delivery sync diagnostics operators see: queries on the database handle,
// outside any transaction, over the table the delivery sync writes.

#include <memory>
#include <string_view>

#include "backend/delivery/app/sync_diagnostics.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::delivery::store {

class SyncDiagnosticStore final : public app::SyncDiagnosticReader {
 public:
  explicit SyncDiagnosticStore(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Result<app::SyncDiagnostic> GetLatestSyncDiagnostic(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view delivery_order_id) override;
  Result<app::SyncDiagnosticPage> ListSyncDiagnostics(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view delivery_order_id, int limit,
                                                      std::string_view cursor) override;

 private:
  std::shared_ptr<sqldb::Db> db_;
};

}  // namespace norva::delivery::store
