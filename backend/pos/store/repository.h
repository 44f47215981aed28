#pragma once
// The composite repository: the one store object the runtime builds at start-up and service
// composition hands, narrowed, to every service. It holds the database handle and one slot per module
// store; it forwards each module operation unchanged to the store in that slot (or answers with the
// not-configured error when the slot is empty), and runs with SQL of its own the data no single module
// owns: the local event journal, the producer sequence and the sync outbox.
//
// Its own statements join the transaction the context carries, else run on the handle; times are
// written in the stored form and database errors become the shared kinds (store_support.h).

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/auth/app/repository.h"
#include "backend/auth/store/operations.h"
#include "backend/catalog/app/repository.h"
#include "backend/catalog/store/operations.h"
#include "backend/exchange/domain/master_data.h"
#include "backend/exchange/domain/outbox_repository.h"
#include "backend/notifications/app/repository.h"
#include "backend/platform/shared/outbox_service.h"
#include "backend/platform/shared/repositories.h"
#include "backend/reference/app/repository.h"
#include "backend/reference/store/operations.h"
#include "backend/staff/app/repository.h"
#include "backend/staff/store/operations.h"
#include "backend/terminal/store/operations.h"
#include "backend/terminal/app/repository.h"
#include "backend/topology/app/repository.h"
#include "backend/topology/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::posstore {

// Where the local event journal stands: its highest and lowest row numbers.
struct LocalEventRevision {
  std::int64_t Latest = 0;
  std::int64_t Earliest = 0;
};

// One cloud_master_sync_state row, and the acknowledgement of an applied master-data package
// (exchange/domain/master_data.h, where the terminal services read them too).
using MasterDataSyncState = exchange::MasterDataSyncState;
using MasterDataPackageACK = exchange::MasterDataPackageACK;

// The slot interfaces: what the composite forwards to each module store.
using authRepository = auth::store::Operations;
using staffRepository = staff::store::Operations;
using terminalRepository = terminal::store::Operations;
using catalogRepository = catalog::store::Operations;
using referenceRepository = reference::store::Operations;
using topologyRepository = topology::store::Operations;

// One slot per module store; an empty slot answers with "<word> repository is not configured".
struct Slots {
  std::shared_ptr<authRepository> auth;
  std::shared_ptr<staffRepository> staff;
  std::shared_ptr<terminalRepository> terminal;
  std::shared_ptr<catalogRepository> catalog;
  std::shared_ptr<referenceRepository> reference;
  std::shared_ptr<topologyRepository> topology;
};

// Applied to the slots of a composite under construction; each sets its own slot and nothing else.
using Option = std::function<void(Slots&)>;
Option WithAuthRepository(std::shared_ptr<authRepository> store);
Option WithStaffRepository(std::shared_ptr<staffRepository> store);
Option WithTerminalRepository(std::shared_ptr<terminalRepository> store);
Option WithCatalogRepository(std::shared_ptr<catalogRepository> store);
Option WithReferenceRepository(std::shared_ptr<referenceRepository> store);
Option WithTopologyRepository(std::shared_ptr<topologyRepository> store);

class Repository : public virtual exchange::LocalEventRepository,
                   public virtual exchange::OutboxRepository,
                   public virtual shared::OperatorRepository,
                   public virtual shared::OutboxSet,
                   public virtual shared::OutboxServiceRepository,
                   public virtual auth::app::Repository,
                   public virtual reference::CurrencyReader,
                   public virtual terminal::app::ProvisioningRepository,
                   public virtual terminal::app::DeviceRepository,
                   public virtual terminal::app::StartupStatusReader,
                   public virtual reference::app::Repository,
                   public virtual topology::app::Repository,
                   public virtual catalog::app::Repository,
                   public virtual staff::app::ShiftRepository,
                   public virtual notifications::app::Repository {
 public:
  Repository(std::shared_ptr<sqldb::Db> db, Slots slots);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // --- auth slot
  Status CreateAuthSession(const Context& ctx, const auth::AuthSession& session) override;
  Result<auth::AuthSession> GetAuthSession(const Context& ctx, std::string_view session_id) override;
  Status RevokeAuthSession(const Context& ctx, std::string_view session_id, std::string_view revoked_at) override;
  Status UpdateAuthSessionSeen(const Context& ctx, std::string_view session_id, std::string_view seen_at) override;

  // --- staff slot
  Status CreateEmployee(const Context& ctx, const staff::Employee& employee);
  Status CreateRole(const Context& ctx, const staff::Role& role);
  Result<staff::Employee> GetEmployee(const Context& ctx, std::string_view employee_id) override;
  Result<staff::Role> GetRole(const Context& ctx, std::string_view role_id) override;
  Result<std::vector<staff::Employee>> ListEmployees(const Context& ctx);
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                 std::string_view restaurant_id) override;
  Result<std::vector<staff::Role>> ListRoles(const Context& ctx);

  // --- staff slot: personal shifts (shift_operations.cpp)
  Status CreateShift(const Context& ctx, const staff::Shift& shift) override;
  Result<staff::Shift> GetOpenShiftByDevice(const Context& ctx, std::string_view device_id);
  Result<staff::Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                              std::string_view employee_id) override;
  Result<staff::Shift> GetShift(const Context& ctx, std::string_view shift_id) override;
  Result<std::vector<staff::Shift>> ListRecentShiftsByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                               std::string_view employee_id, int limit) override;
  Status UpdateShiftClosed(const Context& ctx, const staff::Shift& shift) override;
  // Own SQL: whether the shift has orders that are open or locked; false beside a read error.
  Result<bool> HasOpenOrdersForShift(const Context& ctx, std::string_view shift_id) override;
  // Own SQL until the cash store has a slot: the device's open cash session, kErrNotFound when none.
  Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) override;

  // --- terminal slot
  Status CreateDevice(const Context& ctx, const terminal::Device& device);
  Status CreateClientDevice(const Context& ctx, const terminal::ClientDevice& device) override;
  Result<terminal::ClientDevice> GetClientDevice(const Context& ctx, std::string_view node_device_id,
                                                 std::string_view client_device_id) override;
  Result<terminal::Device> GetDevice(const Context& ctx, std::string_view device_id) override;
  Result<terminal::EdgeNodeIdentity> GetEdgeNodeIdentity(const Context& ctx) override;
  Status TouchClientDevice(const Context& ctx, std::string_view node_device_id, std::string_view client_device_id,
                           std::string_view seen_at) override;
  Status UpsertEdgeNodeIdentity(const Context& ctx, const terminal::EdgeNodeIdentity& identity);
  // Cloud provisioning and pairing (terminal slot).
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) override;
  Status UpsertEdgeProvisioningState(const Context& ctx, const terminal::EdgeProvisioningState& state) override;
  Status UpdateDeviceRestaurant(const Context& ctx, std::string_view device_id, std::string_view restaurant_id,
                                std::string_view updated_at) override;
  // Devices master data.
  Result<std::vector<terminal::Device>> ListDevices(const Context& ctx);
  Status UpsertMasterDevice(const Context& ctx, const terminal::Device& device,
                            const terminal::MasterRecordSyncMeta& meta);

  // --- staff slot: master data
  Status ArchiveEmployee(const Context& ctx, std::string_view employee_id, std::string_view updated_at);
  Status DeactivateMissingMasterEmployees(const Context& ctx, std::string_view restaurant_id,
                                          const std::vector<std::string>& keep_employee_ids,
                                          std::string_view updated_at);
  Status UpsertMasterEmployee(const Context& ctx, const staff::Employee& employee,
                              const staff::MasterRecordSyncMeta& meta);
  Status UpsertMasterRole(const Context& ctx, const staff::Role& role, const staff::MasterRecordSyncMeta& meta);

  // --- staff slot: manager override audit (manager_override_operations.cpp)
  Status CreateManagerOverrideAudit(const Context& ctx, const staff::ManagerOverrideAudit& audit);

  // --- catalog slot
  Result<catalog::CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id);
  Result<std::vector<catalog::CatalogFolder>> ListCatalogFolders(const Context& ctx);
  Result<std::vector<std::string>> ListCatalogItemTagIDs(const Context& ctx, std::string_view catalog_item_id);
  Result<std::vector<catalog::CatalogItem>> ListCatalogItems(const Context& ctx);
  Status UpsertMasterCatalogFolder(const Context& ctx, const catalog::CatalogFolder& folder,
                                   const catalog::MasterRecordSyncMeta& meta);
  Status UpsertMasterCatalogItem(const Context& ctx, const catalog::CatalogItem& item,
                                 const catalog::MasterRecordSyncMeta& meta);
  Status UpsertMasterCatalogItemTag(const Context& ctx, const catalog::CatalogItemTag& link,
                                    const catalog::MasterRecordSyncMeta& meta);
  Status UpsertMasterCatalogTag(const Context& ctx, const catalog::CatalogTag& tag,
                                const catalog::MasterRecordSyncMeta& meta);
  Status UpsertMasterFolderParameter(const Context& ctx, const catalog::FolderParameter& parameter,
                                     const catalog::MasterRecordSyncMeta& meta);

  // --- reference slot
  Status CreateRestaurant(const Context& ctx, const reference::Restaurant& restaurant);
  Result<std::optional<reference::CurrencyProfile>> GetCurrencyProfile(const Context& ctx,
                                                                       std::string_view code) override;
  Result<reference::POSBehaviorSettings> GetPOSBehaviorSettings(const Context& ctx, std::string_view restaurant_id);
  Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id);
  Result<std::vector<reference::Restaurant>> ListRestaurants(const Context& ctx);
  Status ReplaceMasterCurrencyProfiles(const Context& ctx, const std::vector<reference::CurrencyProfile>& profiles,
                                       std::string_view synced_at);
  Status UpsertMasterRestaurant(const Context& ctx, const reference::Restaurant& restaurant,
                                const reference::MasterRecordSyncMeta& meta);

  // --- topology slot
  Status ArchiveFloorPlan(const Context& ctx, std::string_view id, std::string_view updated_at);
  Status ArchiveTable(const Context& ctx, std::string_view id, std::string_view updated_at);
  Status CreateFloorPlan(const Context& ctx, const topology::FloorPlan& plan);
  Status CreateTable(const Context& ctx, const topology::Table& table);
  Result<topology::FloorPlan> GetFloorPlan(const Context& ctx, std::string_view id);
  Result<topology::RestaurantSection> GetRestaurantSection(const Context& ctx, std::string_view id);
  Result<topology::SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id);
  Result<topology::Table> GetTable(const Context& ctx, std::string_view id);
  Result<std::vector<topology::FloorPlan>> ListFloorPlans(const Context& ctx, std::string_view restaurant_id);
  Result<std::vector<topology::RestaurantSection>> ListRestaurantSections(const Context& ctx,
                                                                          std::string_view restaurant_id);
  Result<std::vector<topology::SalesPoint>> ListSalesPoints(const Context& ctx, std::string_view restaurant_id);
  Result<std::vector<topology::Table>> ListTables(const Context& ctx, std::string_view restaurant_id,
                                                  std::string_view floor_plan_id);
  Status UpsertMasterFloorPlan(const Context& ctx, const topology::FloorPlan& plan,
                               const topology::MasterRecordSyncMeta& meta);
  Status UpsertMasterRestaurantSection(const Context& ctx, const topology::RestaurantSection& section,
                                       const topology::MasterRecordSyncMeta& meta);
  Status UpsertMasterSalesPoint(const Context& ctx, const topology::SalesPoint& point,
                                const topology::MasterRecordSyncMeta& meta);
  Status UpsertMasterTable(const Context& ctx, const topology::Table& table, const topology::MasterRecordSyncMeta& meta);

  // --- info-centre notifications (own SQL, notification_operations.cpp; NotificationStoreRevision
  // below is the revision of the same table)
  Result<notifications::Record> UpsertNotificationOccurrence(const Context& ctx,
                                                             const notifications::Record& record) override;
  Result<std::vector<notifications::Record>> ListNotifications(const Context& ctx,
                                                               const notifications::Filter& filter) override;
  Status MarkNotificationRead(const Context& ctx, std::string_view node_device_id, std::string_view id,
                              Time at) override;
  Status AcknowledgeNotification(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                 std::string_view employee_id, Time at) override;
  Status SoftDeleteNotification(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                std::string_view employee_id, Time at) override;
  Status RecoverNotificationOccurrence(const Context& ctx, std::string_view node_device_id, std::string_view key,
                                       Time at) override;
  Result<std::int64_t> SoftDeleteAcknowledgedNotifications(const Context& ctx, std::string_view node_device_id,
                                                           std::string_view employee_id, Time at) override;
  Result<std::int64_t> ApplyNotificationRetention(const Context& ctx, std::string_view node_device_id, int keep,
                                                  Time cutoff) override;

  // --- what the event streams read (own SQL)
  // "<count>|<latest updated_at>" of the node's info-center notifications, deleted ones included; the
  // time part is empty when the node has none.
  Result<std::string> NotificationStoreRevision(const Context& ctx, std::string_view node_device_id);
  // The highest and lowest rowid of local_event_log, 0 for both when it is empty.
  Result<LocalEventRevision> LatestLocalEventRevision(const Context& ctx);
  // The node's master-data sync states (node id as stored), in ascending stream name order.
  Result<std::vector<MasterDataSyncState>> ListMasterDataSyncStates(const Context& ctx,
                                                                    std::string_view node_device_id) override;

  // --- master-data sync state and package acknowledgements (own SQL, masterdata_operations.cpp, which
  // also holds ListMasterDataSyncStates above)
  // Inserts the state of its node and stream, or overwrites everything but id and created_at.
  Status UpsertMasterDataSyncState(const Context& ctx, const MasterDataSyncState& state);
  // kErrNotFound when the node has no state for the stream.
  Result<MasterDataSyncState> GetMasterDataSyncState(const Context& ctx, std::string_view node_device_id,
                                                     std::string_view stream_name);
  // Records a pending acknowledgement (created_at = AppliedAt on the first recording) unless the
  // package is already verified, in which case nothing is written.
  Status UpsertMasterDataPackageACK(const Context& ctx, const MasterDataPackageACK& ack);
  Result<std::vector<MasterDataPackageACK>> ListPendingMasterDataPackageACKs(
      const Context& ctx, std::string_view node_device_id) override;
  // Moves each listed pending acknowledgement (trimmed id) to the verifications, stopping at the first
  // error; an id without a pending row changes nothing, a verification keeps its first time.
  Status ConfirmMasterDataPackageACKs(const Context& ctx, const std::vector<std::string>& package_ids);
  Result<std::vector<MasterDataPackageACK>> ListVerifiedMasterDataPackageACKs(
      const Context& ctx, std::string_view node_device_id) override;

  // --- local event journal (own SQL)
  Status CreateLocalEvent(const Context& ctx, exchange::LocalEvent& event) override;
  Result<std::vector<exchange::LocalEvent>> ListLocalEvents(const Context& ctx, int limit,
                                                            std::string_view event_type) override;
  Result<exchange::LocalEvent> GetLocalEventByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                               std::string_view producer_epoch_id,
                                                               std::int64_t producer_sequence) override;
  Result<exchange::LocalEvent> GetLocalEventByProducerSequenceForScope(
      const Context& ctx, std::string_view restaurant_id, std::string_view node_device_id, std::string_view producer_id,
      std::string_view producer_epoch_id, std::int64_t producer_sequence) override;
  Result<std::int64_t> CountLocalEvents(const Context& ctx) override;

  // --- producer sequence and outbox (own SQL)
  Status EnsureEdgeSyncProducer(const Context& ctx, std::string_view node_device_id, std::string_view epoch_id,
                                std::string_view now) override;
  Result<exchange::EdgeSyncSequenceAllocation> AllocateEdgeSyncSequence(const Context& ctx,
                                                                        std::string_view node_device_id,
                                                                        std::string_view now) override;
  Status CreateOutboxMessage(const Context& ctx, exchange::OutboxMessage& message) override;
  Result<exchange::OutboxMessage> GetOutboxByID(const Context& ctx, std::string_view id) override;
  Result<exchange::OutboxMessage> GetOutboxByEventID(const Context& ctx, std::string_view event_id) override;
  Result<exchange::OutboxMessage> GetOutboxByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                              std::string_view producer_epoch_id,
                                                              std::int64_t producer_sequence) override;
  Result<exchange::OutboxMessage> GetOutboxByCommandID(const Context& ctx, std::string_view command_id) override;
  Result<std::vector<exchange::OutboxMessage>> ListOutbox(const Context& ctx, int limit) override;
  Result<std::vector<exchange::OutboxMessage>> ListOutboxByCommandType(const Context& ctx,
                                                                       std::string_view command_type,
                                                                       int limit) override;
  Result<exchange::SyncStatus> GetSyncStatus(const Context& ctx) override;
  Result<std::int64_t> CountOutbox(const Context& ctx) override;
  Result<std::int64_t> RetryFailedOutbox(const Context& ctx, std::string_view now) override;
  Result<std::int64_t> RetryOutboxByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                     std::string_view producer_epoch_id, std::int64_t producer_sequence,
                                                     std::string_view now) override;
  Result<std::vector<exchange::OutboxMessage>> ClaimPendingOutbox(const Context& ctx, int limit,
                                                                  std::string_view locked_by,
                                                                  std::string_view now) override;
  Result<std::int64_t> ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by,
                                               std::string_view now) override;
  Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context& ctx, std::string_view stale_before,
                                                    std::string_view now) override;
  Status MarkOutboxSent(const Context& ctx, std::string_view id, std::string_view now) override;
  Status MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                    std::optional<std::string> next_retry_at, std::string_view now,
                                    int max_attempts) override;
  Status MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view error_text,
                          std::optional<std::string> next_retry_at, std::string_view now, int max_attempts) override;
  Status SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason,
                              std::string_view now) override;
  Status CreateOutboxRecoveryAudit(const Context& ctx, const exchange::OutboxRecoveryAudit& audit) override;
  Result<exchange::OutboxRecoveryAudit> GetOutboxRecoveryAuditByCommandID(const Context& ctx,
                                                                          std::string_view command_id) override;

 private:
  // The statement runner and the query runner for one statement: the context's transaction, else
  // the handle.
  sqldb::Runner& execer(const Context& ctx) const;
  sqldb::Runner& queryer(const Context& ctx) const;

  // The failed attempts of MarkOutboxRetryableFailure and MarkOutboxFailed, which differ only in the
  // status a row within the maximum gets.
  Status markAttemptFailed(const Context& ctx, std::string_view id, std::string_view error_text,
                           const std::optional<std::string>& next_retry_at, std::string_view now, int max_attempts,
                           std::string_view status_within_maximum);

  const std::shared_ptr<sqldb::Db> db_;
  const Slots slots_;
};

static_assert(std::is_base_of_v<shared::OutboxServiceRepository, Repository>);
static_assert(std::is_base_of_v<shared::OutboxSet, Repository>);
static_assert(std::is_base_of_v<auth::app::Repository, Repository>);
static_assert(std::is_base_of_v<reference::app::Repository, Repository>);
static_assert(std::is_base_of_v<topology::app::Repository, Repository>);
static_assert(std::is_base_of_v<catalog::app::Repository, Repository>);
static_assert(std::is_base_of_v<staff::app::ShiftRepository, Repository>);
static_assert(std::is_base_of_v<notifications::app::Repository, Repository>);

// The composite over the handle: every slot empty, then each option applied in the order given.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options);
template <class... Options>
requires(std::convertible_to<Options, Option>&&...) std::shared_ptr<Repository> NewRepository(
    std::shared_ptr<sqldb::Db> db, Options&&... options) {
  return NewRepository(std::move(db), std::vector<Option>{Option(std::forward<Options>(options))...});
}

}  // namespace norva::posstore
