#pragma once
// How a local_event_log row is read back into the local event record, for every read of the journal
// in the outbox store: the columns in the order ScanLocalEvent reads them, and the scan itself (NULL producer
// fields and hash read as empty or 0, times that do not parse as the zero time).

#include <cstdint>
#include <optional>
#include <string>

#include "backend/outbox/outbox.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/result.h"

// The columns in table order, as a literal to splice into statements.
#define NORVA_LOCAL_EVENT_COLUMNS                                                                        \
  "id, event_id, command_id, envelope_version, event_type, aggregate_type, aggregate_id, restaurant_id, " \
  "device_id, node_device_id, client_device_id, shift_id, actor_employee_id, session_id, payload_json, "  \
  "occurred_at, created_at, producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex"

namespace norva::outbox::store {

// Reads one row selected with NORVA_LOCAL_EVENT_COLUMNS (a sqldb::Row or sqldb::Rows).
template <class Source>
Status ScanLocalEvent(Source& source, exchange::LocalEvent& e) {
  std::optional<std::string> producer_id, producer_epoch_id, payload_sha256_hex;
  std::optional<std::int64_t> producer_sequence;
  std::string occurred_at, created_at;
  NORVA_TRY_VOID(source.Scan(e.ID, e.EventID, e.CommandID, e.EnvelopeVersion, e.EventType, e.AggregateType,
                             e.AggregateID, e.RestaurantID, e.DeviceID, e.NodeDeviceID, e.ClientDeviceID, e.ShiftID,
                             e.ActorEmployeeID, e.SessionID, e.PayloadJSON, occurred_at, created_at, producer_id,
                             producer_epoch_id, producer_sequence, payload_sha256_hex));
  e.OccurredAt = sqlite::ParseDBTime(occurred_at);
  e.CreatedAt = sqlite::ParseDBTime(created_at);
  e.ProducerID = producer_id.value_or("");
  e.ProducerEpochID = producer_epoch_id.value_or("");
  e.ProducerSequence = producer_sequence.value_or(0);
  e.PayloadSHA256Hex = payload_sha256_hex.value_or("");
  return Ok();
}

}  // namespace norva::outbox::store
