#pragma once
// Package intake: the coordinator's package step. Each master-data package of an exchange answer is
// an immutable full replacement of one stream at one cloud version, guarded by its size, the SHA-256
// of its payload and the state hash of its canonical projection. Intake first refuses, writing
// nothing, a package addressed to another node or restaurant than the paired one; it then verifies
// a package, recognises one that is applied already (and acknowledges it again with the local state
// hash), refuses one that would move the stream backwards or contradicts the local checkpoint, and
// hands every good one to the inbound application, which applies it in one transaction and records
// its acknowledgement. A package of this node that fails is quarantined: its stream's sync state
// becomes "failed" with the error, its cursor stays where it was, so the cloud offers the stream
// again. Afterwards provisioning is asked to complete its pairing.
//
// Packages are handled one after another in the order received, on the sender's task; intake keeps
// no state and takes no lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/coordinator/coordinator.h"
#include "backend/exchange/domain/master_data.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange::packages {

// What intake needs of the master-data store.
class IntakeRepository {
 public:
  virtual ~IntakeRepository() = default;
  // kErrNotFound when the node has no state for the stream.
  virtual Result<MasterDataSyncState> GetMasterDataSyncState(const Context& ctx, std::string_view node_device_id,
                                                             std::string_view stream_name) = 0;
  virtual Status UpsertMasterDataSyncState(const Context& ctx, const MasterDataSyncState& state) = 0;
  virtual Status UpsertMasterDataPackageACK(const Context& ctx, const MasterDataPackageACK& ack) = 0;
  virtual Result<std::string> MasterDataStateSHA256(const Context& ctx, std::string_view stream,
                                                    std::string_view restaurant_id) = 0;
};

// The intake repository over any store offering the four operations under their names (the
// composite repository).
template <class Store>
class StoreIntakeRepository final : public IntakeRepository {
 public:
  explicit StoreIntakeRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<MasterDataSyncState> GetMasterDataSyncState(const Context& ctx, std::string_view node_device_id,
                                                     std::string_view stream_name) override {
    return store_->GetMasterDataSyncState(ctx, node_device_id, stream_name);
  }
  Status UpsertMasterDataSyncState(const Context& ctx, const MasterDataSyncState& state) override {
    return store_->UpsertMasterDataSyncState(ctx, state);
  }
  Status UpsertMasterDataPackageACK(const Context& ctx, const MasterDataPackageACK& ack) override {
    return store_->UpsertMasterDataPackageACK(ctx, ack);
  }
  Result<std::string> MasterDataStateSHA256(const Context& ctx, std::string_view stream,
                                            std::string_view restaurant_id) override {
    return store_->MasterDataStateSHA256(ctx, stream, restaurant_id);
  }

 private:
  std::shared_ptr<Store> store_;
};

// What intake needs of terminal provisioning: the paired identity packages must be addressed to, and
// the completion of a pairing once master data has arrived.
class IntakeProvisioning {
 public:
  virtual ~IntakeProvisioning() = default;
  // kErrNotFound when the node was never provisioned.
  virtual Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) = 0;
  virtual Status TryCompletePairing(const Context& ctx) = 0;
};

// The metadata of a verified package, each text trimmed (hashes keep their case). The application
// takes these over whatever the payload says, with command metadata of only the node device id and
// the origin "cloud_sync".
struct PackageHeader {
  std::string StreamName;
  std::string PackageID;
  std::string PayloadSHA256;
  std::string CanonicalSHA256;
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::string SyncMode;
  std::string FullSnapshotReason;
  std::string CheckpointToken;
  std::string CloudUpdatedAt;
  std::int64_t CloudVersion = 0;
};

// The outcome of handing one package to the application: Decoded is false when the payload did not
// decode into a master-data command (then nothing was applied).
struct PackageApplyOutcome {
  bool Decoded = true;
  Status Applied = Ok();
};

// The inbound application as intake calls it: decodes the payload (the bytes as received) into the
// master-data command, takes the header over and applies it in one transaction, acknowledgement
// included.
class PackageApplier {
 public:
  virtual ~PackageApplier() = default;
  virtual PackageApplyOutcome ApplyCloudPackage(const Context& ctx, const PackageHeader& header,
                                                std::string_view payload_json) = 0;
};

struct Deps {
  std::shared_ptr<IntakeRepository> Repo;
  std::shared_ptr<IntakeProvisioning> Provisioning;
  std::shared_ptr<PackageApplier> Applier;  // null: every package that would be applied is quarantined
  std::shared_ptr<idgen::Generator> IDs;
  std::shared_ptr<const clock::Clock> Clock;
};

// The immutability check: a non-blank package id, the metadata of a full replacement at one version
// (schema 1, snapshot_replace, cloud version above 0 equal to the target revision), the payload's
// length equal to the stated size, and both hashes (letter case ignored) equal to the payload's.
Status ValidateImmutableCloudPackage(const CloudPackage& package);

class Intake final : public coordinator::CloudPackageStep {
 public:
  explicit Intake(Deps deps);

  // Never fails: each package is applied, skipped or quarantined on its own; the stores hold the outcome.
  Status ApplySyncExchangeCloudPackages(const Context& ctx, const std::vector<CloudPackage>& packages) override;

 private:
  enum class Outcome { kApplied, kSkipped, kQuarantined };
  Outcome takePackage(const Context& ctx, const CloudPackage& package, const terminal::EdgeProvisioningState* paired);
  void recordSyncExchangePackageProblem(const Context& ctx, const CloudPackage& package, const Error& err);

  std::shared_ptr<IntakeRepository> repo_;
  std::shared_ptr<IntakeProvisioning> provisioning_;
  std::shared_ptr<PackageApplier> applier_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
};

std::shared_ptr<Intake> NewIntake(Deps deps);

}  // namespace norva::exchange::packages
