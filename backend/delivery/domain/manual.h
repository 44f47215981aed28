/*
 * Checks UUID version 7 text and defines the rows and pages that carry manual checkpoint jobs and
 * transfer reconciliations as JSON. The records hold data without validating it: ids, statuses and
 * evidence states are plain strings, and the constants give the texts for them. Each page pairs
 * its rows with a cursor in text form.
 */
#pragma once
// Records of manual delivery and pickup orders: the job row of a current checkpoint as operators see
// it, and the limits of checkpoints and projection revisions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

// The highest revision a projection or checkpoint counter may reach (2^53 - 1, exact in JSON).
inline constexpr std::int64_t kMaxManualRevision = 9007199254740991;

// A UUID of version 7 (RFC 9562 variant) in hyphenated text; only lower-case hexadecimal digits
// when lower_only, which makes it the canonical text.
inline bool IsUUIDv7Text(std::string_view s, bool lower_only = false) {
  // Must come first: the fixed positions read below, up to index 23 outside the loop's bound,
  // exist because the length is exactly 36.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The hyphens split the text into groups of 8, 4, 4, 4 and 12 digits, as in
    // 018f3a2b-4c5d-7e6f-8a9b-0c1d2e3f4a5b. A hyphen anywhere else fails the digit test.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Index 19 opens the fourth group and index 14 the third. In the example above they are '8' and
  // '7', so it passes. The variant's two top bits are 10, which leaves 8, 9, a and b as its digit.
  const char variant = s[19];
  return s[14] == '7' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' ||
                          (!lower_only && (variant == 'A' || variant == 'B')));
}
// Use this where ids are compared as text: upper-case digits would let one UUID have several
// spellings.
inline bool IsCanonicalUUIDv7(std::string_view s) { return IsUUIDv7Text(s, true); }

inline constexpr char kCheckpointPending[] = "pending";
inline constexpr char kCheckpointEmitted[] = "emitted";
inline constexpr char kCheckpointGap[] = "gap";
inline constexpr char kCheckpointBlockedOversize[] = "blocked_oversize";

// One row of "delivery_manual_current_checkpoint_state".
struct ManualCurrentCheckpointJob {
  std::string SourceOrderID;
  std::string EdgeOrderID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::int64_t CheckpointRevision = 0;
  std::int64_t BasedOnManualRevision = 0;
  std::int64_t SourceOrderVersion = 0;
  std::int64_t QueueGeneration = 0;
  std::string Status;
  std::string SafeReasonCode;
  Time QueuedAt{};
  std::optional<Time> CapturedAt;
  Time UpdatedAt{};

  // Compares all fields, the times included, so two readings of one row are unequal once UpdatedAt
  // has moved.
  bool operator==(const ManualCurrentCheckpointJob&) const = default;
};
// An empty SafeReasonCode and an unset CapturedAt are left out of the JSON, so a reader must
// accept rows without these members.
NORVA_JSON_RECORD(ManualCurrentCheckpointJob, (SourceOrderID, "source_order_id"), (EdgeOrderID, "edge_order_id"),
                  (RestaurantID, "restaurant_id"), (NodeDeviceID, "node_device_id"),
                  (CheckpointRevision, "checkpoint_revision"), (BasedOnManualRevision, "based_on_manual_revision"),
                  (SourceOrderVersion, "source_order_version"), (QueueGeneration, "queue_generation"),
                  (Status, "status"), (SafeReasonCode, "safe_reason_code", kOmitEmpty), (QueuedAt, "queued_at"),
                  (CapturedAt, "captured_at", kOmitEmpty), (UpdatedAt, "updated_at"));

struct ManualCurrentCheckpointPage {
  std::vector<ManualCurrentCheckpointJob> Items;
  std::string NextCursor;
};
// Neither member is marked kOmitEmpty, so an empty page still carries both.
NORVA_JSON_RECORD(ManualCurrentCheckpointPage, (Items, "items"), (NextCursor, "next_cursor"));

// The evidence of one closing guest transfer of a manual order.
inline constexpr char kSnapshotProven[] = "snapshot_proven";
inline constexpr char kSnapshotUnproven[] = "historical_snapshot_unproven";
inline constexpr char kOpenEventProven[] = "event_proven";
inline constexpr char kOpenEventMissing[] = "event_missing_or_invalid";

struct ManualTransferReconciliation {
  std::string SourceOrderID;
  std::string EdgeOrderID;
  std::string TransferCommandID;
  std::string TerminalChildOrderID;
  std::int64_t SourceVersion = 0;
  Time TransferredAt{};
  std::int64_t SettlementChildCount = 0;
  std::string TransferSnapshotState;
  std::string InitialOpenState;

  bool operator==(const ManualTransferReconciliation&) const = default;
};
// The two State fields appear in the JSON under names ending in "status"; renaming a C++ field
// does not change the JSON name.
NORVA_JSON_RECORD(ManualTransferReconciliation, (SourceOrderID, "source_order_id"), (EdgeOrderID, "edge_order_id"),
                  (TransferCommandID, "transfer_command_id"), (TerminalChildOrderID, "terminal_child_order_id"),
                  (SourceVersion, "source_version"), (TransferredAt, "transferred_at"),
                  (SettlementChildCount, "settlement_child_count"),
                  (TransferSnapshotState, "transfer_snapshot_status"), (InitialOpenState, "initial_open_status"));

struct ManualTransferReconciliationPage {
  std::vector<ManualTransferReconciliation> Items;
  std::string NextCursor;
};
NORVA_JSON_RECORD(ManualTransferReconciliationPage, (Items, "items"), (NextCursor, "next_cursor"));

}  // namespace norva::delivery
