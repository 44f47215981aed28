#pragma once
// The store of the cloud's delivery sync diagnostics (table delivery_sync_diagnostics): each validated
// diagnostic is stored once, as received, and marked acknowledged once an exchange carrying its
// acknowledgement succeeded; operators read them through the delivery service. Rows are never
// deleted. The store keeps no state and takes no locks; its writes run in their own immediate
// transaction or join the caller's, its reads run on the handle outside any transaction. It is the
// sync sender's diagnostics port and the delivery service's diagnostic reader.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/delivery/app/sync_diagnostics.h"
#include "backend/delivery/domain/sync_diagnostic.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/outbound/delivery_ports.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::delivery::store {

class SyncDiagnosticRepository final : public exchange::outbound::DeliverySyncDiagnostics,
                                       public app::SyncDiagnosticReader {
 public:
  explicit SyncDiagnosticRepository(std::shared_ptr<sqldb::Db> db);

  // Own or joined. Validates the document for the restaurant, node and generation and stores it
  // once: the same key with the same hash again changes nothing, with another hash is the
  // idempotency error. Another tenant, server or integration for the order's assignment, and
  // sequences that cross a stored chain of the same order version, are domain invariant violations.
  Status PersistDiagnostic(const Context& ctx, std::string_view document, std::string_view restaurant_id,
                           std::string_view node_id, std::int64_t assignment_generation, Time received_at) override;
  // On the handle. The generation's unacknowledged diagnostics (limit 1..50), oldest received first.
  Result<std::vector<exchange::DeliverySyncDiagnosticACK>> PendingDiagnosticACKs(const Context& ctx,
                                                                                 std::string_view restaurant_id,
                                                                                 std::string_view node_id,
                                                                                 std::int64_t assignment_generation,
                                                                                 int limit) override;
  // Own or joined. Every acknowledgement of the list is recorded, or none: one that names no stored
  // diagnostic fails the call with "diagnostic ACK identity is not stored".
  Status AcknowledgeDiagnosticACKs(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                   std::int64_t assignment_generation,
                                   const std::vector<exchange::DeliverySyncDiagnosticACK>& acks,
                                   Time acknowledged_at) override;
  // On the handle. Generations above the start (limit 1..50) known from create commands or diagnostics.
  Result<std::vector<std::int64_t>> KnownDiagnosticAssignments(const Context& ctx, std::string_view restaurant_id,
                                                               std::string_view node_id,
                                                               std::int64_t after_generation, int limit) override;
  // On the handle. Up to 8 generations that still have unacknowledged diagnostics.
  Result<std::vector<std::int64_t>> PendingDiagnosticAssignments(const Context& ctx, std::string_view restaurant_id,
                                                                 std::string_view node_id);

  // On the handle, with the reason codes as operators see them (ShownSyncReasonCode).
  Result<SyncDiagnostic> GetLatestSyncDiagnostic(const Context& ctx, std::string_view restaurant_id,
                                                 std::string_view delivery_order_id) override;
  Result<SyncDiagnosticPage> ListSyncDiagnostics(const Context& ctx, std::string_view restaurant_id,
                                                 std::string_view delivery_order_id, int limit,
                                                 std::string_view cursor) override;

 private:
  std::shared_ptr<sqldb::Db> db_;
  sqlite::TxManager tx_;
};

std::shared_ptr<SyncDiagnosticRepository> NewSyncDiagnosticRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::delivery::store
