#pragma once
// What the outbox store offers: every operation of operations.inc. The composite repository's outbox
// slot holds one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/outbox/outbox.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::outbox::store {

// Where the local event journal stands: its highest and lowest row numbers.
struct LocalEventRevision {
  std::int64_t Latest = 0;
  std::int64_t Earliest = 0;
};

// The statement of CountUnsentOutbox, for the one read that takes this count in the same statement as
// counts of other stores (the update readiness).
inline constexpr char kUnsentOutboxCountSQL[] =
    "SELECT count(*) FROM pos_sync_outbox WHERE sync_direction='edge_to_cloud' AND status<>'sent'";

// The statement of OldestWaitingOutboxAgeSeconds: the age in seconds of the oldest edge-to-cloud row
// still waiting (pending or being sent), 0 when none waits. Each status is its own seek in
// pos_sync_outbox_edge_status_created_at, so the read costs the same with six or six thousand rows
// waiting and never touches a payload.
inline constexpr char kOldestWaitingOutboxAgeSQL[] =
    "SELECT COALESCE((julianday('now') - julianday(min(oldest))) * 86400, 0) FROM ("
    "SELECT min(created_at) AS oldest FROM pos_sync_outbox WHERE sync_direction = 'edge_to_cloud' AND status = 'pending' "
    "UNION ALL "
    "SELECT min(created_at) FROM pos_sync_outbox WHERE sync_direction = 'edge_to_cloud' AND status = 'processing')";

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/outbox/store/operations.inc"
};

}  // namespace norva::outbox::store
