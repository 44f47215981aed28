#pragma once
// The narrow reads the event streams and the mobile-access document make of other services. Each
// names only what its handler calls; the composition adapts the services and the composite
// repository to them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::posapi {

// The auth service's session read: success for an active session of that device pair, else the
// service's refusal (missing ids, unknown, inactive or foreign session, employee without access).
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  virtual Status GetSession(const Context& ctx, std::string_view session_id, std::string_view node_device_id,
                            std::string_view client_device_id) = 0;
};

// One master-data sync state as stored, with what the streams compare of it.
struct MasterDataSyncStateView {
  std::string StreamName;
  std::int64_t LastCloudVersion = 0;
  std::optional<std::string> CheckpointToken;
  std::optional<std::string> LastAppliedAt;  // stored time text
  std::string Status;
  std::string UpdatedAt;  // stored time text
};

// The master-data sync states of a node, in ascending stream name order.
class MasterDataSyncStateReader {
 public:
  virtual ~MasterDataSyncStateReader() = default;
  virtual Result<std::vector<MasterDataSyncStateView>> ListMasterDataSyncStates(const Context& ctx,
                                                                                std::string_view node_device_id) = 0;
};

// The notification service's store revision of a node: "<count>|<latest update time>".
class NotificationRevisionReader {
 public:
  virtual ~NotificationRevisionReader() = default;
  virtual Result<std::string> StoreRevision(const Context& ctx, std::string_view node_device_id) = 0;
};

// The delivery service's worklist fingerprint; it changes whenever delivery work changes.
class DeliveryWorklistRevisionReader {
 public:
  virtual ~DeliveryWorklistRevisionReader() = default;
  virtual Result<std::string> WorklistRevision(const Context& ctx) = 0;
};

// Where the local event journal stands: the highest and lowest row numbers of local_event_log (its
// SQLite rowid), 0 for both when it is empty. New rows take the next number, so the highest grows by
// one per recorded event, and removing the oldest rows (archiving) raises the lowest. Both are read
// from the table's own row order, never by counting the table (the outbox store's
// LatestLocalEventRevision).
struct LocalEventRevision {
  std::int64_t Latest = 0;
  std::int64_t Earliest = 0;
  friend bool operator==(const LocalEventRevision&, const LocalEventRevision&) = default;
};

class LocalEventRevisionReader {
 public:
  virtual ~LocalEventRevisionReader() = default;
  virtual Result<LocalEventRevision> LatestLocalEventRevision(const Context& ctx) = 0;
};

}  // namespace norva::posapi
