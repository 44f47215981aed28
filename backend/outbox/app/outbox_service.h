#pragma once
// The outbox service: the one place where outbox rows change state after WriteOutbox created them.
// Operators list the outbox, read the sync status, put failed messages back in the queue and close
// producer-sequence gaps (each after the operator-session check); the sync sender claims due messages,
// settles each as sent, failed for now or failed for good, gives back what it holds and reclaims what
// a dead holder left. Every operation is audited under "edge.outbox"; every change runs in a
// transaction of its own, with times from the clock written as DBTime texts.
//
// Row states: "pending" → claim → "processing" → release/reclaim → "pending"; any → sent, retryable
// failure ("pending" after a back-off of 60 s doubling up to 30 min), failure ("failed", waits for an
// operator) or suspend; a row's 21st recorded failure suspends it; an operator retry puts "failed" and
// "suspended" rows back to "pending" with no attempts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/outbox/outbox.h"
#include "backend/outbox/outbox_repository.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/repositories.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::shared {

// What the service needs of the storage: the outbox and local event operations and the reads of the
// operator-session check.
class OutboxServiceRepository : public virtual exchange::OutboxRepository,
                                public virtual exchange::LocalEventRepository,
                                public virtual OperatorRepository {};

// The input of the three gap-recovery operations: the operator's metadata (for a rebuild, CommandID is
// the recovery's own idempotency key) and the producer tuple of the event concerned.
struct EventRecoveryCommand : CommandMeta {
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string Reason;  // why the operator acts
};
NORVA_JSON_RECORD(EventRecoveryCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ProducerID, "producer_id"),
                  (ProducerEpochID, "producer_epoch_id"), (ProducerSequence, "producer_sequence"),
                  (Reason, "reason"));

inline constexpr char kRecoveredFromLocalEventLog[] = "local_event_log";
inline constexpr char kRecoveryReconstructed[] = "reconstructed";
inline constexpr char kRecoveryAlreadyPresent[] = "already_present";

// The local event of a producer sequence, as the lookup answers it.
struct EventRecoveryLookup {
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string EventID;
  std::string CommandID;
  std::string EventType;
  std::string PayloadSHA256Hex;
  std::string EnvelopeJSON;
  std::string RecoveredFrom;  // "local_event_log"
};
NORVA_JSON_RECORD(EventRecoveryLookup, (ProducerID, "producer_id"), (ProducerEpochID, "producer_epoch_id"),
                  (ProducerSequence, "producer_sequence"), (EventID, "event_id"), (CommandID, "command_id"),
                  (EventType, "event_type"), (PayloadSHA256Hex, "payload_sha256_hex"),
                  (EnvelopeJSON, "envelope_json"), (RecoveredFrom, "recovered_from"));

// The answer of a rebuild.
struct OutboxReconstructionResult {
  std::string CommandID;
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string EventID;
  std::string OutboxID;
  std::string Status;         // "pending"
  std::string Result;         // "reconstructed" or "already_present"
  std::string RecoveredFrom;  // "local_event_log"
};
NORVA_JSON_RECORD(OutboxReconstructionResult, (CommandID, "command_id"), (ProducerID, "producer_id"),
                  (ProducerEpochID, "producer_epoch_id"), (ProducerSequence, "producer_sequence"),
                  (EventID, "event_id"), (OutboxID, "outbox_id"), (Status, "status"), (Result, "result"),
                  (RecoveredFrom, "recovered_from"));

inline constexpr int kOutboxMaxAttempts = 20;
inline constexpr std::chrono::seconds kOutboxFirstRetryDelay{60};
inline constexpr std::chrono::seconds kOutboxMaxRetryDelay{30 * 60};

class OutboxService {
 public:
  // Uses the repository, the transaction manager and the clock (no identifiers); sessions is the
  // policy of the operator-session check.
  OutboxService(ServiceDeps<OutboxServiceRepository> deps, SessionPolicy sessions);

  // ---- Operator views (session check first; permission "pos.sync.view" or "pos.sync.retry_failed") ----

  // The outbox rows in ascending sequence number, at most limit (outside 1..500: 100).
  Result<std::vector<exchange::OutboxMessage>> ListOutboxAsOperator(const Context& ctx, const CommandMeta& meta,
                                                                    int limit);
  Result<exchange::SyncStatus> GetSyncStatusAsOperator(const Context& ctx, const CommandMeta& meta);
  // Puts every "failed" and "suspended" row back to "pending"; gives their number.
  Result<std::int64_t> RetryFailedOutboxAsOperator(const Context& ctx, const CommandMeta& meta);

  // ---- The same for internal callers: no session check, no audit ----

  Result<std::vector<exchange::OutboxMessage>> ListOutbox(const Context& ctx, int limit);
  Result<exchange::SyncStatus> GetSyncStatus(const Context& ctx);
  Result<std::int64_t> RetryFailedOutbox(const Context& ctx);

  // ---- The sync sender ----

  // Marks due "edge_to_cloud" rows "processing" for the holder (trimmed; blank is refused), at most
  // limit (outside 1..500: 100); gives them by producer id and epoch, then ascending sequence.
  Result<std::vector<exchange::OutboxMessage>> ClaimPendingOutbox(const Context& ctx, int limit,
                                                                  std::string_view locked_by);
  // Puts "processing" rows locked at or before stale_before (not the zero time) back to "pending".
  Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context& ctx, Time stale_before);
  // Puts the holder's "processing" rows back to "pending".
  Result<std::int64_t> ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by);
  Status MarkOutboxSent(const Context& ctx, std::string_view id);
  // A failure that may pass: "pending" again after the back-off, "suspended" past 20 attempts.
  Status MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view error_text);
  // A failure that will not pass by itself: "failed" until an operator retries, "suspended" past 20.
  Status MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view error_text);
  Status SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason);
  // The sync sender's settlements of a whole answer and of an unreachable cloud: every listed row
  // "sent" in one transaction (all of them or, when one is missing, none: kErrNotFound); and a row
  // "pending" again, due after retry_after (the sender's own capped back-off; zero or less: at once),
  // without counting an attempt, so that an outage of any length never suspends the outbox.
  Status MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids);
  Status MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                    Duration retry_after);

  // ---- Gap recovery (session check first; "sync.gap.diagnose" or "sync.gap.resolve") ----

  // The local event of a producer sequence in the operator's restaurant and node.
  Result<EventRecoveryLookup> LookupLocalEventBySequenceAsOperator(const Context& ctx,
                                                                   const EventRecoveryCommand& cmd);
  // Rebuilds the missing outbox row of a producer sequence from its local event, byte for byte, after
  // proving the event intact; answers "already_present" when an equivalent row exists. Every rebuild
  // appends a recovery audit row; a repeated request with the same command id is answered from it.
  Result<OutboxReconstructionResult> ReconstructOutboxBySequenceAsOperator(const Context& ctx,
                                                                           const EventRecoveryCommand& cmd);
  // Puts the "failed" or "suspended" row of a producer sequence back to "pending"; gives 0 or 1.
  Result<std::int64_t> RetryOutboxBySequenceAsOperator(const Context& ctx, const EventRecoveryCommand& cmd);

 private:
  Result<OutboxReconstructionResult> RebuildOutboxRow(const Context& ctx, const EventRecoveryCommand& cmd,
                                                      const auth::AuthSession& session);

  std::shared_ptr<OutboxServiceRepository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<const clock::Clock> clock_;
  SessionPolicy sessions_;
};

}  // namespace norva::shared
