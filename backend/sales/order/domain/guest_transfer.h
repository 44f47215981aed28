#pragma once
// The guest transfer's stored record: one row per executed transfer of a guest, with the guest's
// lines, into a settlement order of its own; and what the store reports of a move.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/sales/order/domain/order.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::order {

// How order-level discounts are divided: split between both orders by their lines' shares, or kept
// whole on the source order.
using GuestTransferSplitMode = std::string;
inline constexpr char kSplitProportional[] = "proportional";
inline constexpr char kSplitSourceKeepsOrderDiscounts[] = "source_keeps_order_discounts";

// An order_guest_transfers row; written once per command id, never changed.
struct GuestTransfer {
  std::string CommandID;
  std::string RestaurantID;
  std::string SourceOrderID;
  std::string ChildOrderID;
  std::string GuestID;
  std::string PayloadHash;  // 64 lower-case hexadecimal digits
  std::string PreviewHash;  // 64 lower-case hexadecimal digits
  std::int64_t SourceVersion = 0;
  GuestTransferSplitMode SplitMode;
  std::int64_t SettingsRevision = 0;
  std::int64_t TaxDeltaMinor = 0;
  bool SourceClosed = false;
  std::optional<std::string> SupersededPrecheckID;
  RawJSON AllocationSnapshot;  // the whole plan as JSON
  std::optional<std::string> ActorEmployeeID;
  Time CreatedAt{};

  bool operator==(const GuestTransfer&) const = default;
};
NORVA_JSON_RECORD(GuestTransfer, (CommandID, "command_id"), (RestaurantID, "restaurant_id"),
                  (SourceOrderID, "source_order_id"), (ChildOrderID, "child_order_id"), (GuestID, "guest_id"),
                  (PayloadHash, "payload_hash"), (PreviewHash, "preview_hash"), (SourceVersion, "source_version"),
                  (SplitMode, "split_mode"), (SettingsRevision, "settings_revision"),
                  (TaxDeltaMinor, "tax_delta_minor"), (SourceClosed, "source_closed"),
                  (SupersededPrecheckID, "superseded_precheck_id", kOmitEmpty),
                  (AllocationSnapshot, "allocation_snapshot"), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (CreatedAt, "created_at"));

// What a move left in the child order: every line of the guest and every kitchen ticket, ascending
// ids; empty lists when nothing matches.
struct MovedGuestRows {
  std::vector<std::string> LineIDs;
  std::vector<std::string> KitchenTicketIDs;
};
NORVA_JSON_RECORD(MovedGuestRows, (LineIDs, "line_ids"), (KitchenTicketIDs, "kitchen_ticket_ids"));

}  // namespace norva::order
