#pragma once
// The sync exchange coordinator: the service behind the outbound sync sender. Everything the sender
// does to local state goes through it: claiming and settling outbox rows, the queue summary, the
// node's provisioning state, what the next exchange must carry (node identity, credential, the 17
// stream cursors in their fixed order, the package acknowledgements the cloud has not confirmed yet),
// the packages an exchange brings back, the cloud's confirmations of acknowledgements and the
// terminal identity the cloud assigns. It keeps no state and takes no lock; one caller at a time, the
// sender's task, uses it.
//
// The packages of an answer go to the package step. Until one is attached, a package is neither
// applied nor acknowledged: the coordinator says so in its log and reports the step as not applying
// packages (it never claims them applied).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/master_data.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/outbound/ports.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange::coordinator {

// What the coordinator needs of terminal provisioning.
class ProvisioningCoordinator {
 public:
  virtual ~ProvisioningCoordinator() = default;
  virtual Status ApplyTerminalIdentity(const Context& ctx, const TerminalIdentity& identity) = 0;
  virtual Status ConfirmBootstrapVerification(const Context& ctx) = 0;
  // kErrNotFound when the node was never provisioned.
  virtual Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) = 0;
  virtual Result<terminal::ProvisioningStatusView> GetStatus(const Context& ctx) = 0;
  virtual Result<terminal::ProvisioningStatusView> PollAssignment(const Context& ctx) = 0;
};

// What it needs of the master-data store.
class CoordinatorRepository {
 public:
  virtual ~CoordinatorRepository() = default;
  // Moves each listed pending acknowledgement to the verifications.
  virtual Status ConfirmMasterDataPackageACKs(const Context& ctx, const std::vector<std::string>& package_ids) = 0;
  virtual Result<std::vector<MasterDataSyncState>> ListMasterDataSyncStates(const Context& ctx,
                                                                            std::string_view node_device_id) = 0;
  virtual Result<std::vector<MasterDataPackageACK>> ListPendingMasterDataPackageACKs(
      const Context& ctx, std::string_view node_device_id) = 0;
};

// The package step: verifies, applies and acknowledges the packages of one answer.
class CloudPackageStep {
 public:
  virtual ~CloudPackageStep() = default;
  virtual Status ApplySyncExchangeCloudPackages(const Context& ctx, const std::vector<CloudPackage>& packages) = 0;
};

struct Deps {
  std::shared_ptr<shared::OutboxService> Outbox;
  std::shared_ptr<ProvisioningCoordinator> Provisioning;
  std::shared_ptr<CoordinatorRepository> Repo;
  std::shared_ptr<idgen::Generator> IDs;
  std::shared_ptr<const clock::Clock> Clock;
  std::shared_ptr<CloudPackageStep> Packages;  // null: packages are neither applied nor acknowledged
};

class Coordinator final : public outbound::OutboxService {
 public:
  explicit Coordinator(Deps deps);

  // ---- Outbox delegations (the outbox service's results unchanged) ----
  Result<std::vector<OutboxMessage>> ClaimPendingOutbox(const Context& ctx,
                                                        const outbound::ClaimPendingOutboxCommand& cmd) override;
  Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context& ctx,
                                                    const outbound::ReclaimStaleOutboxCommand& cmd) override;
  Result<std::int64_t> ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by) override;
  Status MarkOutboxSent(const Context& ctx, std::string_view id) override;
  Status MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids) override;
  Status MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view reason);
  Status MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view reason) override;
  Status MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view reason,
                                    Duration retry_after) override;
  Status SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason) override;

  // ---- Own operations ----
  // The outbox queue summary; the two cloud connection fields stay empty.
  Result<SyncStatus> GetSyncStatus(const Context& ctx) override;
  // Polls the assignment once while the node waits for approval.
  Status RefreshSyncExchangeState(const Context& ctx);
  Result<outbound::SyncExchangeState> GetSyncExchangeState(const Context& ctx) override;
  Status ApplySyncExchangeCloudPackages(const Context& ctx, const std::vector<CloudPackage>& packages) override;
  bool AppliesSyncExchangeCloudPackages() const override { return packages_ != nullptr; }
  Status ConfirmSyncExchangePackageACKs(const Context& ctx, const std::vector<std::string>& package_ids) override;
  Status ApplySyncExchangeTerminalIdentity(const Context& ctx, const TerminalIdentity& identity) override;

 private:
  std::shared_ptr<shared::OutboxService> outbox_;
  std::shared_ptr<ProvisioningCoordinator> provisioning_;
  std::shared_ptr<CoordinatorRepository> repo_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<CloudPackageStep> packages_;
};

std::shared_ptr<Coordinator> NewCoordinator(Deps deps);

}  // namespace norva::exchange::coordinator
