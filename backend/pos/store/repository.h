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

#include "backend/auth/store/operations.h"
#include "backend/exchange/domain/outbox_repository.h"
#include "backend/platform/shared/outbox_service.h"
#include "backend/platform/shared/repositories.h"
#include "backend/staff/store/operations.h"
#include "backend/terminal/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::posstore {

// The slot interfaces: what the composite forwards to each module store.
using authRepository = auth::store::Operations;
using staffRepository = staff::store::Operations;
using terminalRepository = terminal::store::Operations;

// One slot per module store; an empty slot answers with "<word> repository is not configured".
struct Slots {
  std::shared_ptr<authRepository> auth;
  std::shared_ptr<staffRepository> staff;
  std::shared_ptr<terminalRepository> terminal;
};

// Applied to the slots of a composite under construction; each sets its own slot and nothing else.
using Option = std::function<void(Slots&)>;
Option WithAuthRepository(std::shared_ptr<authRepository> store);
Option WithStaffRepository(std::shared_ptr<staffRepository> store);
Option WithTerminalRepository(std::shared_ptr<terminalRepository> store);

class Repository : public virtual exchange::LocalEventRepository,
                   public virtual exchange::OutboxRepository,
                   public virtual shared::OperatorRepository,
                   public virtual shared::OutboxSet,
                   public virtual shared::OutboxServiceRepository {
 public:
  Repository(std::shared_ptr<sqldb::Db> db, Slots slots);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // --- auth slot
  Status CreateAuthSession(const Context& ctx, const auth::AuthSession& session);
  Result<auth::AuthSession> GetAuthSession(const Context& ctx, std::string_view session_id) override;
  Status RevokeAuthSession(const Context& ctx, std::string_view session_id, std::string_view revoked_at);
  Status UpdateAuthSessionSeen(const Context& ctx, std::string_view session_id, std::string_view seen_at);

  // --- staff slot
  Status CreateEmployee(const Context& ctx, const staff::Employee& employee);
  Status CreateRole(const Context& ctx, const staff::Role& role);
  Result<staff::Employee> GetEmployee(const Context& ctx, std::string_view employee_id) override;
  Result<staff::Role> GetRole(const Context& ctx, std::string_view role_id) override;
  Result<std::vector<staff::Employee>> ListEmployees(const Context& ctx);
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx, std::string_view restaurant_id);
  Result<std::vector<staff::Role>> ListRoles(const Context& ctx);

  // --- terminal slot
  Status CreateDevice(const Context& ctx, const terminal::Device& device);
  Result<terminal::Device> GetDevice(const Context& ctx, std::string_view device_id);
  Result<terminal::EdgeNodeIdentity> GetEdgeNodeIdentity(const Context& ctx) override;
  Status UpsertEdgeNodeIdentity(const Context& ctx, const terminal::EdgeNodeIdentity& identity);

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

// The composite over the handle: every slot empty, then each option applied in the order given.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options);
template <class... Options>
requires(std::convertible_to<Options, Option>&&...) std::shared_ptr<Repository> NewRepository(
    std::shared_ptr<sqldb::Db> db, Options&&... options) {
  return NewRepository(std::move(db), std::vector<Option>{Option(std::forward<Options>(options))...});
}

}  // namespace norva::posstore
