/*
 * Keeps all rows in one copyable state value, so a transaction can be undone by putting an earlier
 * copy back. Each storage operation first records its name and gives any fault queued under it,
 * and only then reads or changes the state; a write also notes when its context lacks the
 * transaction marker. The transaction manager sets that marker, so work has to pass on the context
 * it is given. Outbox rows are created, claimed into processing under a lease, then settled as
 * sent, pending, failed or suspended, and the retry operations bring failed and suspended rows
 * back to pending.
 */
#pragma once
// Test support of the command pipeline: an in-memory store answering every storage interface the
// package uses (with the rules of the SQL store that the tests lean on: sequence numbers, the
// edge-to-cloud tuple rule, unique event ids and producer tuples, the limit rule, the settle and lease
// transitions, the append-only recovery audit; memory_store_contract_test.cpp runs one table of cases
// against both stores), a transaction manager over it that rolls the store back when the work fails,
// and the test site's operator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/outbox/outbox.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/commandkit/repositories.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/strings.h"
#include "testing/log_capture.h"
#include "testing/site.h"

namespace norva::shared::testsupport {

using namespace domainerror;

// The whole seconds become a Time first and ns is added after that, so ns may exceed a second:
// 1500000000 moves the result by 1.5 seconds. The date is not checked; day 30 of February 2026
// comes out as 2 March.
inline Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  using namespace std::chrono;
  return Time{sys_days{year{y} / month{m} / day{d}} + hours(hh) + minutes(mm) + seconds(ss)} + nanoseconds(ns);
}

// The marker a MemoryTx puts in the context of its work.
struct InMemoryTx {};

// The marker holds no data, its presence alone is the answer. MemoryTx asks here to recognise a
// nested call, and EnterWrite to notice a write without a transaction.
inline bool InTx(const Context& ctx) { return ctx.Value<InMemoryTx>() != nullptr; }

// Lookups walk the vectors from the front and take the first match unless they say otherwise.
// There is no locking, so one store belongs to one thread at a time.
class MemoryStore final : public OutboxServiceRepository, public OutboxSet {
 public:
  // LastSequence is the last number handed out, so 0 means none yet and the first allocation
  // returns 1.
  struct Producer {
    std::string ProducerID;
    std::string NodeDeviceID;
    std::string EpochID;
    std::int64_t LastSequence = 0;
  };
  // Everything a transaction may change, copied whole for a rollback.
  struct State {
    // Empty stands for a node without an identity, which GetEdgeNodeIdentity reports as not found.
    std::optional<terminal::EdgeNodeIdentity> identity;
    std::map<std::string, auth::AuthSession> sessions;
    std::map<std::string, staff::Employee> employees;
    std::map<std::string, staff::Role> roles;
    std::vector<Producer> producers;
    std::vector<exchange::LocalEvent> events;
    std::vector<exchange::OutboxMessage> outbox;
    std::vector<exchange::OutboxRecoveryAudit> audits;
    // No operation here changes this value; a test sets it and GetSyncStatus passes it on.
    std::int64_t last_cloud_version = 0;
  };

  // Open to tests for seeding and checking without leaving a trace in calls. The faults, the call
  // list and the list of stray writes sit outside State on purpose: a rollback must not erase the
  // record of what ran.
  State state;
  // An error to give instead of running the named operation (once per entry).
  std::map<std::string, Error> faults;
  // The names of the write operations that ran outside a transaction.
  std::vector<std::string> writes_outside_tx;
  // Every operation called, in order.
  std::vector<std::string> calls;

  // ---- Helpers for tests ----

  exchange::OutboxMessage* Row(std::string_view id) {
    // The pointer aims into the outbox vector. Creating another message may move the rows and a
    // rollback replaces them, so look the row up again after either.
    for (auto& row : state.outbox) {
      if (row.ID == id) return &row;
    }
    return nullptr;
  }

  // ---- LocalIdentityReader, OperatorRepository ----

  Result<terminal::EdgeNodeIdentity> GetEdgeNodeIdentity(const Context&) override {
    // Entering comes before the lookup, so a queued fault wins over the not-found answer and a
    // failing call is still recorded.
    NORVA_TRY_VOID(Enter("GetEdgeNodeIdentity"));
    if (!state.identity) return Fail(kErrNotFound, "edge node identity");
    return *state.identity;
  }
  Result<auth::AuthSession> GetAuthSession(const Context&, std::string_view id) override {
    NORVA_TRY_VOID(Enter("GetAuthSession"));
    // The map's default comparison takes only std::string keys, hence the copy of the view.
    auto it = state.sessions.find(std::string(id));
    if (it == state.sessions.end()) return Fail(kErrNotFound, "auth session");
    return it->second;
  }
  Result<staff::Employee> GetEmployee(const Context&, std::string_view id) override {
    NORVA_TRY_VOID(Enter("GetEmployee"));
    auto it = state.employees.find(std::string(id));
    if (it == state.employees.end()) return Fail(kErrNotFound, "employee");
    return it->second;
  }
  Result<staff::Role> GetRole(const Context&, std::string_view id) override {
    NORVA_TRY_VOID(Enter("GetRole"));
    auto it = state.roles.find(std::string(id));
    if (it == state.roles.end()) return Fail(kErrNotFound, "role");
    return it->second;
  }

  // ---- Local events ----

  Status CreateLocalEvent(const Context& ctx, exchange::LocalEvent& event) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "CreateLocalEvent"));
    // The event is the caller's own object, so the filled-in node id is visible there afterwards.
    // DeviceID d1 with an empty NodeDeviceID gives d1 for both, while d1 with n1 is refused.
    if (event.NodeDeviceID.empty()) event.NodeDeviceID = event.DeviceID;
    if (event.DeviceID != event.NodeDeviceID) return Fail(kErrInvalidDomainOperation, "local event device check");
    for (const auto& existing : state.events) {
      if (existing.EventID == event.EventID) return Fail(kErrDuplicateResource, "local_event_log.event_id");
    }
    // The position in this vector is the row number that ListLocalEventHeadsAfter reports, so
    // events may only be appended; removing or reordering them would shift numbers that readers
    // already hold.
    state.events.push_back(event);
    return Ok();
  }
  Result<std::vector<exchange::LocalEvent>> ListLocalEvents(const Context&, int limit,
                                                            std::string_view event_type) override {
    NORVA_TRY_VOID(Enter("ListLocalEvents"));
    std::vector<exchange::LocalEvent> events;
    for (const auto& e : state.events) {
      // A blank event_type switches the filter off and lets every event through.
      if (TrimSpace(event_type).empty() || e.EventType == event_type) events.push_back(e);
    }
    // Newest first, with the greater ID first among equal times. The tie-break matters because
    // std::sort does not keep the order of equal elements, and tests need a repeatable list.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
      return a.CreatedAt != b.CreatedAt ? a.CreatedAt > b.CreatedAt : a.ID > b.ID;
    });
    // The cut follows the sort, so it is the oldest events that drop out.
    if (static_cast<int>(events.size()) > Limit(limit)) events.resize(Limit(limit));
    return events;
  }
  // Row numbers follow the order the events were created in, from 1, as the journal's rowid does.
  Result<std::vector<exchange::LocalEventHead>> ListLocalEventHeadsAfter(const Context&, std::int64_t after_row,
                                                                         int limit) override {
    NORVA_TRY_VOID(Enter("ListLocalEventHeadsAfter"));
    std::vector<exchange::LocalEventHead> heads;
    // The last row number a reader has seen equals the index of the next event: after_row 2 starts
    // at index 2, whose row number is 3. A negative value starts at the beginning, and one at or
    // past the end gives an empty list.
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(after_row, 0));
         i < state.events.size() && static_cast<int>(heads.size()) < Limit(limit); ++i) {
      const exchange::LocalEvent& e = state.events[i];
      heads.push_back({static_cast<std::int64_t>(i) + 1, e.ID, e.EventType, e.AggregateID});
    }
    return heads;
  }
  Result<exchange::LocalEvent> GetLocalEventByProducerSequence(const Context&, std::string_view producer_id,
                                                               std::string_view epoch_id,
                                                               std::int64_t sequence) override {
    NORVA_TRY_VOID(Enter("GetLocalEventByProducerSequence"));
    for (const auto& e : state.events) {
      // Only the arguments are trimmed; the stored values are compared as they are.
      if (e.ProducerID == TrimSpace(producer_id) && e.ProducerEpochID == TrimSpace(epoch_id) &&
          e.ProducerSequence == sequence) {
        return e;
      }
    }
    return Fail(kErrNotFound, "local event");
  }
  Result<exchange::LocalEvent> GetLocalEventByProducerSequenceForScope(const Context&, std::string_view restaurant_id,
                                                                       std::string_view node_device_id,
                                                                       std::string_view producer_id,
                                                                       std::string_view epoch_id,
                                                                       std::int64_t sequence) override {
    NORVA_TRY_VOID(Enter("GetLocalEventByProducerSequenceForScope"));
    for (const auto& e : state.events) {
      // The restaurant is optional on an event. One without it belongs to no scope and is not
      // matched even by an empty restaurant_id, which is why presence is tested before the value
      // is read.
      if (e.RestaurantID && *e.RestaurantID == TrimSpace(restaurant_id) && e.NodeDeviceID == TrimSpace(node_device_id) &&
          e.ProducerID == TrimSpace(producer_id) && e.ProducerEpochID == TrimSpace(epoch_id) &&
          e.ProducerSequence == sequence) {
        return e;
      }
    }
    return Fail(kErrNotFound, "local event");
  }
  Result<std::int64_t> CountLocalEvents(const Context&) override {
    NORVA_TRY_VOID(Enter("CountLocalEvents"));
    return static_cast<std::int64_t>(state.events.size());
  }

  // ---- Producer and outbox rows ----

  Status EnsureEdgeSyncProducer(const Context& ctx, std::string_view node_device_id, std::string_view epoch_id,
                                std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "EnsureEdgeSyncProducer"));
    std::string node(TrimSpace(node_device_id));
    std::string epoch(TrimSpace(epoch_id));
    // The time has to be non-blank but is neither parsed nor stored.
    if (node.empty() || epoch.empty() || TrimSpace(now).empty()) return Fail(kErrInvalidDomainOperation, "producer");
    // A known producer keeps its first epoch and its counter. Calling again with another epoch_id
    // succeeds and changes nothing, so repeated calls never restart the numbering.
    for (const auto& p : state.producers) {
      if (p.ProducerID == node) return Ok();
    }
    // The node id serves as the producer id too, which is what AllocateEdgeSyncSequence relies on
    // when it compares both fields with the node.
    state.producers.push_back({node, node, epoch, 0});
    return Ok();
  }
  Result<exchange::EdgeSyncSequenceAllocation> AllocateEdgeSyncSequence(const Context& ctx,
                                                                        std::string_view node_device_id,
                                                                        std::string_view) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "AllocateEdgeSyncSequence"));
    std::string node(TrimSpace(node_device_id));
    if (node.empty()) return Fail(kErrInvalidDomainOperation, "node_device_id is required");
    for (auto& p : state.producers) {
      if (p.ProducerID == node && p.NodeDeviceID == node) {
        // Raised before it is returned, so numbers run 1, 2, 3 and so on. The counter is part of
        // State: if 5 is allocated in a transaction that fails, the rollback takes it back and the
        // next allocation gives 5 again.
        ++p.LastSequence;
        return exchange::EdgeSyncSequenceAllocation{p.ProducerID, p.EpochID, p.LastSequence};
      }
    }
    // EnsureEdgeSyncProducer has to run first, since allocation does not create a producer.
    return Fail(kErrNotFound, "edge sync producer");
  }
  Status CreateOutboxMessage(const Context& ctx, exchange::OutboxMessage& m) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "CreateOutboxMessage"));
    // The message is completed in place, so the caller can read the node, direction and sequence
    // number from its own object afterwards.
    if (m.NodeDeviceID.empty()) m.NodeDeviceID = m.DeviceID;
    // The direction has to be settled before the next check, because the producer tuple and the
    // hash are demanded of edge-to-cloud rows only.
    if (m.SyncDirection.empty()) {
      m.SyncDirection = std::string(exchange::DirectionForOutbox(m.Origin, m.AggregateType, m.CommandType));
    }
    if (m.SyncDirection == exchange::kDirectionEdgeToCloud) {
      // A SHA-256 digest is 32 bytes, thus 64 hex digits, and either letter case passes. The cast
      // is needed because isxdigit is undefined for negative char values.
      bool hex = m.PayloadSHA256Hex.size() == 64 &&
                 std::all_of(m.PayloadSHA256Hex.begin(), m.PayloadSHA256Hex.end(),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
      if (TrimSpace(m.ProducerID).empty() || TrimSpace(m.ProducerEpochID).empty() || m.ProducerSequence < 1 || !hex) {
        return Fail(kErrInvalidDomainOperation, "edge_to_cloud outbox requires a producer tuple and a hash");
      }
      // This replaces any number the caller set. The tuple check has ensured it is at least 1, so
      // such a row skips the automatic numbering at the end.
      m.SequenceNo = m.ProducerSequence;
    }
    // Zero passes here because it asks for a number to be assigned below.
    if (m.SequenceNo < 0) return Fail(kErrInvalidDomainOperation, "sequence_no");
    if (m.Origin != exchange::kOriginEdgeDevice && m.Origin != exchange::kOriginCloudSync &&
        m.Origin != exchange::kOriginSystemSeed) {
      return Fail(kErrInvalidDomainOperation, "origin check");
    }
    // An empty EventID and a producer sequence of 0 mean absent and do not collide, so many rows
    // may lack them. The ID is compared in every case.
    for (const auto& row : state.outbox) {
      if (row.ID == m.ID || (!m.EventID.empty() && row.EventID == m.EventID) ||
          (m.ProducerSequence > 0 && row.ProducerID == m.ProducerID && row.ProducerEpochID == m.ProducerEpochID &&
           row.ProducerSequence == m.ProducerSequence)) {
        return Fail(kErrDuplicateResource, "pos_sync_outbox unique");
      }
    }
    // The next number is one above the highest of all rows, whatever their direction: with 3 and 7
    // stored the new row gets 8, and in an empty outbox it gets 1.
    if (m.SequenceNo == 0) {
      std::int64_t highest = 0;
      for (const auto& row : state.outbox) highest = std::max(highest, row.SequenceNo);
      m.SequenceNo = highest + 1;
    }
    state.outbox.push_back(m);
    return Ok();
  }

  Result<exchange::OutboxMessage> GetOutboxByID(const Context&, std::string_view id) override {
    NORVA_TRY_VOID(Enter("GetOutboxByID"));
    return Find([&](const auto& r) { return r.ID == id; });
  }
  Result<exchange::OutboxMessage> GetOutboxByEventID(const Context&, std::string_view event_id) override {
    NORVA_TRY_VOID(Enter("GetOutboxByEventID"));
    return Find([&](const auto& r) { return r.EventID == event_id; });
  }
  Result<exchange::OutboxMessage> GetOutboxByProducerSequence(const Context&, std::string_view producer_id,
                                                              std::string_view epoch_id,
                                                              std::int64_t sequence) override {
    NORVA_TRY_VOID(Enter("GetOutboxByProducerSequence"));
    return Find([&](const auto& r) {
      return r.ProducerID == producer_id && r.ProducerEpochID == epoch_id && r.ProducerSequence == sequence;
    });
  }
  Result<exchange::OutboxMessage> GetOutboxByCommandID(const Context&, std::string_view command_id) override {
    NORVA_TRY_VOID(Enter("GetOutboxByCommandID"));
    // Creation does not require command ids to be unique, so several rows may match. The lowest
    // sequence number wins, and on a tie the row created earlier, as the comparison is strict.
    const exchange::OutboxMessage* best = nullptr;
    for (const auto& r : state.outbox) {
      if (r.CommandID == command_id && (best == nullptr || r.SequenceNo < best->SequenceNo)) best = &r;
    }
    if (best == nullptr) return Fail(kErrNotFound, "outbox message");
    return *best;
  }
  Result<std::vector<exchange::OutboxMessage>> ListOutbox(const Context&, int limit) override {
    NORVA_TRY_VOID(Enter("ListOutbox"));
    // Kept as the caller passed it, before Limit replaces odd values, so a test can check what was
    // asked for. A call stopped by a fault leaves the earlier value.
    last_list_limit = limit;
    // Sorting a copy leaves the stored rows in creation order. Sequence numbers can repeat, since
    // edge-to-cloud rows take theirs from their own producer, and the stable sort keeps such rows
    // in creation order.
    std::vector<exchange::OutboxMessage> rows = state.outbox;
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.SequenceNo < b.SequenceNo; });
    if (static_cast<int>(rows.size()) > Limit(limit)) rows.resize(Limit(limit));
    return rows;
  }
  Result<std::vector<exchange::OutboxMessage>> ListOutboxByCommandType(const Context&, std::string_view command_type,
                                                                       int limit) override {
    NORVA_TRY_VOID(Enter("ListOutboxByCommandType"));
    // Matches stay in creation order, so the limit keeps the rows created first.
    std::vector<exchange::OutboxMessage> rows;
    for (const auto& r : state.outbox) {
      if (r.CommandType == command_type) rows.push_back(r);
    }
    if (static_cast<int>(rows.size()) > Limit(limit)) rows.resize(Limit(limit));
    return rows;
  }
  Result<exchange::SyncStatus> GetSyncStatus(const Context&) override {
    NORVA_TRY_VOID(Enter("GetSyncStatus"));
    exchange::SyncStatus status;
    for (const auto& r : state.outbox) {
      // Rows of another direction are left out of every count, Total included, so Total can be
      // lower than CountOutbox.
      if (r.SyncDirection != exchange::kDirectionEdgeToCloud) continue;
      ++status.Total;
      if (r.Status == exchange::kOutboxPending) {
        ++status.Pending;
        // The lowest producer sequence among pending rows, including those still waiting for their
        // retry time. It stays empty when nothing is pending.
        if (!status.OldestPendingSequenceNo || r.ProducerSequence < *status.OldestPendingSequenceNo) {
          status.OldestPendingSequenceNo = r.ProducerSequence;
        }
      }
      if (r.Status == exchange::kOutboxProcessing) ++status.Processing;
      if (r.Status == exchange::kOutboxSent) ++status.Sent;
      if (r.Status == exchange::kOutboxFailed) ++status.Failed;
      if (r.Status == exchange::kOutboxSuspended) ++status.Suspended;
    }
    status.LastCloudVersion = state.last_cloud_version;
    return status;
  }
  Result<std::int64_t> CountOutbox(const Context&) override {
    NORVA_TRY_VOID(Enter("CountOutbox"));
    return static_cast<std::int64_t>(state.outbox.size());
  }

  Result<std::int64_t> RetryFailedOutbox(const Context& ctx, std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "RetryFailedOutbox"));
    // The time is parsed before the loop, so malformed text fails the call with no row changed.
    NORVA_TRY(Time at, ParseRFC3339(now));
    std::int64_t count = 0;
    for (auto& r : state.outbox) {
      if (r.Status == exchange::kOutboxFailed || r.Status == exchange::kOutboxSuspended) {
        Requeue(r, at);
        ++count;
      }
    }
    return count;
  }
  Result<std::int64_t> RetryOutboxByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                     std::string_view epoch_id, std::int64_t sequence,
                                                     std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "RetryOutboxByProducerSequence"));
    NORVA_TRY(Time at, ParseRFC3339(now));
    // The tuple is unique among created rows, so the first match ends the search. A missing row,
    // or one that is neither failed nor suspended, gives 0 and not an error.
    for (auto& r : state.outbox) {
      if (r.ProducerID == TrimSpace(producer_id) && r.ProducerEpochID == TrimSpace(epoch_id) &&
          r.ProducerSequence == sequence &&
          (r.Status == exchange::kOutboxFailed || r.Status == exchange::kOutboxSuspended)) {
        Requeue(r, at);
        return 1;
      }
    }
    return 0;
  }
  Result<std::vector<exchange::OutboxMessage>> ClaimPendingOutbox(const Context& ctx, int limit,
                                                                  std::string_view locked_by,
                                                                  std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "ClaimPendingOutbox"));
    NORVA_TRY(Time at, ParseRFC3339(now));
    // Pointers allow sorting and cutting the selection while the stored rows stay in place and can
    // still be updated. They hold because nothing is added to the outbox before the loop ends.
    std::vector<exchange::OutboxMessage*> due;
    for (auto& r : state.outbox) {
      // A retry time equal to now is already due, and a row without one is due at once.
      if (r.SyncDirection == exchange::kDirectionEdgeToCloud && r.Status == exchange::kOutboxPending &&
          (!r.NextRetryAt || *r.NextRetryAt <= at)) {
        due.push_back(&r);
      }
    }
    // Within a producer and epoch the lowest sequence goes first, so a limit cannot skip ahead:
    // with 4, 5 and 6 due and a limit of 2, rows 4 and 5 are claimed.
    std::sort(due.begin(), due.end(), [](const auto* a, const auto* b) {
      return std::tie(a->ProducerID, a->ProducerEpochID, a->ProducerSequence) <
             std::tie(b->ProducerID, b->ProducerEpochID, b->ProducerSequence);
    });
    if (static_cast<int>(due.size()) > Limit(limit)) due.resize(Limit(limit));
    std::vector<exchange::OutboxMessage> claimed;
    for (auto* r : due) {
      r->Status = exchange::kOutboxProcessing;
      r->LockedAt = at;
      r->LockedBy = std::string(locked_by);
      r->UpdatedAt = at;
      // Copied after the changes, so the caller sees the row as processing with its lease.
      // Attempts is untouched by a claim; Settle counts it when the delivery fails.
      claimed.push_back(*r);
    }
    return claimed;
  }
  Result<std::int64_t> ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by,
                                               std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "ReleaseProcessingOutbox"));
    NORVA_TRY(Time at, ParseRFC3339(now));
    std::int64_t count = 0;
    for (auto& r : state.outbox) {
      // Only leases under this exact name are given up; rows held by other workers keep theirs,
      // and a row without a holder does not match.
      if (r.Status == exchange::kOutboxProcessing && r.LockedBy == std::string(locked_by)) {
        Unlock(r, at);
        ++count;
      }
    }
    return count;
  }
  Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context& ctx, std::string_view stale_before,
                                                    std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "ReclaimStaleProcessingOutbox"));
    NORVA_TRY(Time cutoff, ParseRFC3339(stale_before));
    NORVA_TRY(Time at, ParseRFC3339(now));
    std::int64_t count = 0;
    for (auto& r : state.outbox) {
      // A lease taken exactly at the cutoff counts as stale: with a cutoff of 10:00:00, one from
      // 10:00:00 is reclaimed and one from 10:00:01 stays.
      if (r.Status == exchange::kOutboxProcessing && r.LockedAt && *r.LockedAt <= cutoff) {
        Unlock(r, at);
        ++count;
      }
    }
    return count;
  }

  Status MarkOutboxSent(const Context& ctx, std::string_view id, std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "MarkOutboxSent"));
    NORVA_TRY(Time at, ParseRFC3339(now));
    exchange::OutboxMessage* r = Row(id);
    if (r == nullptr) return Fail(kErrNotFound, "outbox message");
    // Retry time, lease and last error are cleared together so that a sent row shows no leftover
    // of earlier failures. Attempts keeps its count.
    r->Status = exchange::kOutboxSent;
    r->SentAt = at;
    r->LockedAt.reset();
    r->LockedBy.reset();
    r->NextRetryAt.reset();
    r->LastError.reset();
    r->UpdatedAt = at;
    return Ok();
  }
  Status MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                    std::optional<std::string> next_retry_at, std::string_view now,
                                    int max_attempts) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "MarkOutboxRetryableFailure"));
    // Pending lets ClaimPendingOutbox take the row again once its retry time is reached.
    return Settle(id, error_text, next_retry_at, now, max_attempts, exchange::kOutboxPending);
  }
  Status MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view error_text,
                          std::optional<std::string> next_retry_at, std::string_view now, int max_attempts) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "MarkOutboxFailed"));
    // A failed row is passed over by ClaimPendingOutbox even after its retry time; one of the
    // retry operations has to requeue it.
    return Settle(id, error_text, next_retry_at, now, max_attempts, exchange::kOutboxFailed);
  }
  Status SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason,
                              std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "SuspendOutboxMessage"));
    NORVA_TRY(Time at, ParseRFC3339(now));
    exchange::OutboxMessage* r = Row(id);
    if (r == nullptr) return Fail(kErrNotFound, "outbox message");
    // The row is parked without a retry time or a lease, and the reason goes into LastError.
    // Attempts is left alone, as a suspension by request is not a failed delivery.
    r->Status = exchange::kOutboxSuspended;
    r->NextRetryAt.reset();
    r->LockedAt.reset();
    r->LockedBy.reset();
    r->LastError = std::string(reason);
    r->UpdatedAt = at;
    return Ok();
  }

  Result<std::int64_t> MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids,
                                          std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "MarkOutboxSentMany"));
    std::int64_t changed = 0;
    for (const std::string& id : ids) {
      // Unknown ids are passed over without an error and are not counted, unlike in
      // MarkOutboxSent, which reports them as not found.
      if (Row(id) == nullptr) continue;
      // Going through the single operation adds a MarkOutboxSent entry to calls for each known id,
      // and a fault queued under that name strikes here too. Rows marked before a failure stay
      // sent unless the surrounding transaction rolls back.
      NORVA_TRY_VOID(MarkOutboxSent(ctx, id, now));
      ++changed;
    }
    return changed;
  }
  Status MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                    std::string_view next_retry_at, std::string_view now) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "MarkOutboxTransientFailure"));
    // Both times are parsed before the row is touched, so a malformed one leaves it as it was.
    NORVA_TRY(Time at, ParseRFC3339(now));
    NORVA_TRY(Time retry, ParseRFC3339(next_retry_at));
    exchange::OutboxMessage* r = Row(id);
    if (r == nullptr) return Fail(kErrNotFound, "outbox message");
    // Attempts is not raised, in contrast to Settle, so failures of this kind can repeat without
    // ever leading to suspension.
    r->Status = exchange::kOutboxPending;
    r->NextRetryAt = retry;
    r->LastError = std::string(error_text);
    r->LockedAt.reset();
    r->LockedBy.reset();
    r->UpdatedAt = at;
    return Ok();
  }

  Status CreateOutboxRecoveryAudit(const Context& ctx, const exchange::OutboxRecoveryAudit& audit) override {
    NORVA_TRY_VOID(EnterWrite(ctx, "CreateOutboxRecoveryAudit"));
    // Spaces at the ends do not count towards the length, though the audit is stored with the
    // reason as given.
    std::string_view reason = TrimSpace(audit.Reason);
    // The table's check counts characters, as SQLite's length() does: UTF-8 lead bytes.
    const auto characters = std::count_if(reason.begin(), reason.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    // Both bounds are inclusive: 8 characters pass and 7 do not. A two-byte letter such as C3 A9
    // counts once, because C3 masked with C0 gives C0 while A9 gives 80, the mark of a
    // continuation byte.
    if (characters < 8 || characters > 500 || (audit.Result != "reconstructed" && audit.Result != "already_present")) {
      return Fail(kErrInvalidDomainOperation, "edge_outbox_recovery_audit check");
    }
    // One audit per command; a second one is refused and the first stays unchanged.
    for (const auto& a : state.audits) {
      if (a.CommandID == audit.CommandID) return Fail(kErrDuplicateResource, "edge_outbox_recovery_audit");
    }
    state.audits.push_back(audit);
    return Ok();
  }
  Result<exchange::OutboxRecoveryAudit> GetOutboxRecoveryAuditByCommandID(const Context&,
                                                                          std::string_view command_id) override {
    NORVA_TRY_VOID(Enter("GetOutboxRecoveryAuditByCommandID"));
    for (const auto& a : state.audits) {
      if (a.CommandID == TrimSpace(command_id)) return a;
    }
    return Fail(kErrNotFound, "outbox recovery audit");
  }

  int last_list_limit = 0;

 private:
  // A value outside 1 to 500 becomes 100 and is not moved to the nearest bound: 0, -1 and 501 all
  // give 100, while 500 stays 500.
  static int Limit(int limit) { return limit < 1 || limit > 500 ? 100 : limit; }

  // The name is recorded before the fault is looked up, so calls lists failed operations too. The
  // map holds one fault per name and using it removes it, so the next call of that operation runs
  // normally. The error is copied first because erasing destroys the entry.
  Status Enter(const std::string& name) {
    calls.push_back(name);
    auto it = faults.find(name);
    if (it == faults.end()) return Ok();
    Error err = it->second;
    faults.erase(it);
    return Fail(err);
  }
  Status EnterWrite(const Context& ctx, const std::string& name) {
    // A write without the marker is noted but not refused, and the operation carries on. A test
    // that cares has to check the list itself.
    if (!InTx(ctx)) writes_outside_tx.push_back(name);
    return Enter(name);
  }

  // Returns a copy of the first matching row in creation order, so changing the result does not
  // change the store.
  template <class Pred>
  Result<exchange::OutboxMessage> Find(Pred pred) {
    for (const auto& r : state.outbox) {
      if (pred(r)) return r;
    }
    return Fail(kErrNotFound, "outbox message");
  }

  // Setting Attempts to 0 gives the row its full allowance of failures again, and clearing the
  // retry time makes it due immediately.
  static void Requeue(exchange::OutboxMessage& r, Time at) {
    r.Status = exchange::kOutboxPending;
    r.Attempts = 0;
    r.NextRetryAt.reset();
    r.LockedAt.reset();
    r.LockedBy.reset();
    r.LastError.reset();
    r.UpdatedAt = at;
  }
  // Attempts, retry time and last error are kept: losing a lease says nothing about the delivery,
  // so it neither counts as a failure nor wipes out earlier ones.
  static void Unlock(exchange::OutboxMessage& r, Time at) {
    r.Status = exchange::kOutboxPending;
    r.LockedAt.reset();
    r.LockedBy.reset();
    r.UpdatedAt = at;
  }
  // Shared by the two failure operations, which pass the status for a row still within its
  // allowance. Their own names are already recorded, so this adds nothing to calls.
  Status Settle(std::string_view id, std::string_view error_text, const std::optional<std::string>& next_retry_at,
                std::string_view now, int max_attempts, const char* within_status) {
    NORVA_TRY(Time at, ParseRFC3339(now));
    exchange::OutboxMessage* r = Row(id);
    if (r == nullptr) return Fail(kErrNotFound, "outbox message");
    ++r->Attempts;
    // The attempt is counted before the comparison, so max_attempts is the number of failures
    // tolerated: with 3 the third failure still gets within_status and the fourth suspends the
    // row. With 0 the first failure suspends it.
    if (r->Attempts > max_attempts) {
      r->Status = exchange::kOutboxSuspended;
      r->NextRetryAt.reset();
    } else {
      r->Status = within_status;
      // Cleared first so that a call without next_retry_at drops the old time; a pending row is
      // then due at once.
      r->NextRetryAt.reset();
      if (next_retry_at) {
        NORVA_TRY(Time next, ParseRFC3339(*next_retry_at));
        r->NextRetryAt = next;
      }
    }
    r->LockedAt.reset();
    r->LockedBy.reset();
    r->LastError = std::string(error_text);
    r->UpdatedAt = at;
    return Ok();
  }
};

// Runs work in a "transaction" of the MemoryStore: a failed work puts the store back as it was.
class MemoryTx final : public tx::Manager {
 public:
  // Only a reference is kept, so the store has to outlive the manager.
  explicit MemoryTx(MemoryStore& store) : store_(store) {}
  using tx::Manager::WithinTx;

  Status WithinTx(const Context& ctx, const tx::Work& work) override {
    // A nested call joins the outer transaction: no new snapshot and no counting. If it fails and
    // the outer work still succeeds, the nested changes stay.
    if (InTx(ctx)) return work(ctx);
    ++begun;
    // Has to be copied before the work runs, as the work changes the store directly and there is
    // no other record of the earlier rows.
    MemoryStore::State snapshot = store_.state;
    // The marker lives in a derived context. Work that writes with the outer context is listed in
    // writes_outside_tx, although a rollback undoes those writes as well.
    Status status = work(ctx.WithValue(InMemoryTx{}));
    if (!status) {
      // The whole state is replaced, so pointers and references to rows obtained before this are
      // no longer valid.
      store_.state = std::move(snapshot);
      ++rolled_back;
    }
    return status;
  }

  // Counts outermost transactions only; once they have finished, begun minus rolled_back is the
  // number that succeeded.
  int begun = 0;
  int rolled_back = 0;

 private:
  MemoryStore& store_;
};

using testkit::kNode;
using testkit::kRestaurant;
using testkit::kSessionEpoch;
using testkit::LogCapture;
using testkit::SiteTestSessions;

// A shared pointer to an object the test owns; nothing is freed through it.
template <class T>
std::shared_ptr<T> Borrowed(T& object) {
  // The aliasing constructor pairs an empty owner with the object's address. The result is
  // non-null but keeps nothing alive, so the object has to outlive every copy.
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

// The test site (testing/site.h) as the in-memory store holds it: the paired node with one active
// operator, employee emp-1 with role role-1 on client device pos-1 in session sess-1.
inline void SeedOperator(MemoryStore& store, std::string permissions_json) {
  // The records refer to one another: the session names the employee, the employee names the role,
  // and node and restaurant agree with the identity. Changing one id alone breaks the chain a test
  // relies on.
  terminal::EdgeNodeIdentity identity;
  identity.ID = terminal::kEdgeNodeIdentityID;
  identity.NodeDeviceID = kNode;
  identity.RestaurantID = kRestaurant;
  identity.Status = terminal::kEdgeNodePaired;
  store.state.identity = identity;

  auth::AuthSession session;
  session.ID = testkit::kSession;
  session.RestaurantID = kRestaurant;
  session.NodeDeviceID = kNode;
  session.ClientDeviceID = "pos-1";
  session.EmployeeID = testkit::kEmployee;
  session.Status = auth::kAuthSessionActive;
  session.ProcessEpoch = kSessionEpoch;
  // Stored under its own ID by assignment, as are the employee and the role, so seeding again
  // replaces these records and a test can switch permissions midway.
  store.state.sessions[session.ID] = session;

  staff::Employee employee;
  employee.ID = testkit::kEmployee;
  employee.RestaurantID = kRestaurant;
  employee.RoleID = testkit::kRole;
  employee.Name = "Anna";
  employee.Active = true;
  store.state.employees[employee.ID] = employee;

  staff::Role role;
  role.ID = testkit::kRole;
  role.Name = "Manager";
  // Kept as given without being parsed, so a test can also pass malformed JSON.
  role.PermissionsJSON = std::move(permissions_json);
  role.Active = true;
  store.state.roles[role.ID] = role;
}

}  // namespace norva::shared::testsupport
