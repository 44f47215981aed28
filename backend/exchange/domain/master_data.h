#pragma once
// The bookkeeping of cloud master data on this node: the sync state of each stream and the
// acknowledgements of applied packages, pending until the cloud confirms them and verified afterwards.

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/json/record.h"

namespace norva::exchange {

// Sync state status values.
inline constexpr char kMasterSyncNeverSynced[] = "never_synced";
inline constexpr char kMasterSyncApplying[] = "applying";
inline constexpr char kMasterSyncApplied[] = "applied";
inline constexpr char kMasterSyncFailed[] = "failed";

// The canonical form the state hashes of acknowledgements are computed over.
inline constexpr char kCanonicalVersionJSONC14NV1[] = "json-c14n-v1";

// The sync stamp every master upsert writes into cloud_version, cloud_updated_at, cloud_deleted_at and
// last_synced_at: the applied package's cloud version, when the cloud last changed the data, a
// deletion mark (absent: the row is live) and when it was applied here. Times are stored texts.
struct MasterRecordSyncMeta {
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;
  std::optional<std::string> CloudDeletedAt;
  std::string LastSyncedAt;
};

// One cloud_master_sync_state row (one per node and stream); times are the stored texts.
struct MasterDataSyncState {
  std::string ID;
  std::optional<std::string> RestaurantID;
  std::string NodeDeviceID;
  std::string StreamName;
  std::string Direction;
  std::string SyncMode;
  std::optional<std::string> CheckpointToken;
  std::int64_t LastCloudVersion = 0;
  std::optional<std::string> LastCloudUpdatedAt;
  std::optional<std::string> LastAppliedAt;
  std::string Status;
  std::optional<std::string> LastError;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The acknowledgement of one applied master-data package. In a verified acknowledgement AppliedAt
// holds the time of the verification.
struct MasterDataPackageACK {
  std::string PackageID;
  std::string NodeDeviceID;
  std::string StreamName;
  std::int64_t CloudVersion = 0;
  std::string CheckpointToken;
  std::string PayloadSHA256;
  std::string CanonicalStateSHA256;
  std::string CanonicalVersion;
  std::string AppliedAt;
};
NORVA_JSON_RECORD(MasterDataPackageACK, (PackageID, "package_id"), (NodeDeviceID, "node_device_id"),
                  (StreamName, "stream_name"), (CloudVersion, "cloud_version"),
                  (CheckpointToken, "checkpoint_token", kOmitEmpty), (PayloadSHA256, "payload_sha256"),
                  (CanonicalStateSHA256, "canonical_state_sha256"), (CanonicalVersion, "canonical_version"),
                  (AppliedAt, "applied_at"));

}  // namespace norva::exchange
