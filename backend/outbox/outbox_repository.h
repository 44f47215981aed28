#pragma once
// The storage side of the local event journal, the producer sequence and the outbox. The composite
// repository implements both interfaces; every operation runs on the transaction the context carries,
// else on the database handle. Time arguments ("now", cut-offs, retry times) are stored time texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/outbox/outbox.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange {

class LocalEventRepository {
 public:
  virtual ~LocalEventRepository() = default;

  // Fills an empty NodeDeviceID from DeviceID (in the caller's record too), then inserts the row.
  virtual Status CreateLocalEvent(const Context& ctx, LocalEvent& event) = 0;
  // Newest first; a blank event type lists every type; a limit outside 1..500 counts as 100.
  virtual Result<std::vector<LocalEvent>> ListLocalEvents(const Context& ctx, int limit,
                                                          std::string_view event_type) = 0;
  // The heads of the events recorded after the journal's row number after_row, by row number, at
  // most limit of them (1..500, else 100), without reading any payload: one statement, so a reader
  // that asks again after the last row it was given misses none of those committed meanwhile.
  virtual Result<std::vector<LocalEventHead>> ListLocalEventHeadsAfter(const Context& ctx, std::int64_t after_row,
                                                                       int limit) = 0;
  virtual Result<LocalEvent> GetLocalEventByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                             std::string_view producer_epoch_id,
                                                             std::int64_t producer_sequence) = 0;
  virtual Result<LocalEvent> GetLocalEventByProducerSequenceForScope(const Context& ctx,
                                                                     std::string_view restaurant_id,
                                                                     std::string_view node_device_id,
                                                                     std::string_view producer_id,
                                                                     std::string_view producer_epoch_id,
                                                                     std::int64_t producer_sequence) = 0;
  virtual Result<std::int64_t> CountLocalEvents(const Context& ctx) = 0;
};

class OutboxRepository {
 public:
  virtual ~OutboxRepository() = default;

  virtual Status EnsureEdgeSyncProducer(const Context& ctx, std::string_view node_device_id,
                                        std::string_view epoch_id, std::string_view now) = 0;
  virtual Result<EdgeSyncSequenceAllocation> AllocateEdgeSyncSequence(const Context& ctx,
                                                                      std::string_view node_device_id,
                                                                      std::string_view now) = 0;
  // Writes the stored sequence number back into the message.
  virtual Status CreateOutboxMessage(const Context& ctx, OutboxMessage& message) = 0;

  virtual Result<OutboxMessage> GetOutboxByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<OutboxMessage> GetOutboxByEventID(const Context& ctx, std::string_view event_id) = 0;
  virtual Result<OutboxMessage> GetOutboxByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                            std::string_view producer_epoch_id,
                                                            std::int64_t producer_sequence) = 0;
  virtual Result<OutboxMessage> GetOutboxByCommandID(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<std::vector<OutboxMessage>> ListOutbox(const Context& ctx, int limit) = 0;
  virtual Result<std::vector<OutboxMessage>> ListOutboxByCommandType(const Context& ctx,
                                                                     std::string_view command_type, int limit) = 0;
  virtual Result<SyncStatus> GetSyncStatus(const Context& ctx) = 0;
  virtual Result<std::int64_t> CountOutbox(const Context& ctx) = 0;

  virtual Result<std::int64_t> RetryFailedOutbox(const Context& ctx, std::string_view now) = 0;
  virtual Result<std::int64_t> RetryOutboxByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                             std::string_view producer_epoch_id,
                                                             std::int64_t producer_sequence,
                                                             std::string_view now) = 0;
  virtual Result<std::vector<OutboxMessage>> ClaimPendingOutbox(const Context& ctx, int limit,
                                                                std::string_view locked_by,
                                                                std::string_view now) = 0;
  virtual Result<std::int64_t> ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by,
                                                       std::string_view now) = 0;
  virtual Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context& ctx, std::string_view stale_before,
                                                            std::string_view now) = 0;

  virtual Status MarkOutboxSent(const Context& ctx, std::string_view id, std::string_view now) = 0;
  virtual Status MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                            std::optional<std::string> next_retry_at, std::string_view now,
                                            int max_attempts) = 0;
  virtual Status MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view error_text,
                                  std::optional<std::string> next_retry_at, std::string_view now,
                                  int max_attempts) = 0;
  virtual Status SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason,
                                      std::string_view now) = 0;
  // Cloud sync: the rows of the listed ids "sent" at now, giving how many rows changed; and a row
  // "pending" again with the failure and a retry time, its attempts unchanged.
  virtual Result<std::int64_t> MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids,
                                                  std::string_view now) = 0;
  virtual Status MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                            std::string_view next_retry_at, std::string_view now) = 0;

  virtual Status CreateOutboxRecoveryAudit(const Context& ctx, const OutboxRecoveryAudit& audit) = 0;
  virtual Result<OutboxRecoveryAudit> GetOutboxRecoveryAuditByCommandID(const Context& ctx,
                                                                        std::string_view command_id) = 0;
};

// The journal reads of other stores: a command's event, and an employee's events of one type. The
// outbox store answers them; the stores that read the journal beside their own rows call it.
class LocalEventLookup {
 public:
  virtual ~LocalEventLookup() = default;

  // A local event of the command with the key's event type, aggregate, restaurant and node, compared
  // as given; kErrNotFound when there is none.
  virtual Result<LocalEvent> FindCommandLocalEvent(const Context& ctx, const CommandEventKey& key) = 0;
  // Newest first by occurred_at and then id, as stored; a limit outside 1..500 counts as 100.
  virtual Result<std::vector<LocalEvent>> ListLocalEventsByActor(const Context& ctx, std::string_view restaurant_id,
                                                                 std::string_view actor_employee_id,
                                                                 std::string_view event_type, int limit) = 0;
};

// What the node's gauges and quiet-point checks read of the edge-to-cloud queue.
class OutboxBacklogReader {
 public:
  virtual ~OutboxBacklogReader() = default;

  // The edge-to-cloud rows not yet sent, whatever their status.
  virtual Result<std::int64_t> CountUnsentOutbox(const Context& ctx) = 0;
  // The age of the oldest edge-to-cloud row waiting or in progress, by the database's clock against the
  // stored creation times; 0 when there is none.
  virtual Result<double> OldestWaitingOutboxAgeSeconds(const Context& ctx) = 0;
};

}  // namespace norva::exchange
