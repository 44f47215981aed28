#pragma once
// The guest commands of the order service: seating and labelling guests, linking them to guest
// profiles, giving lines to guests, and moving one guest with their lines into a settlement order of
// their own (preview, then execution for the previewed version and hash).

#include <cstdint>
#include <string>
#include <vector>

#include "backend/platform/commandmeta/command_meta.h"
#include "backend/sales/order/domain/guest_transfer.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/json/record.h"

namespace norva::order::app {

struct AddOrderGuestCommand : shared::CommandMeta {
  std::string OrderID;
  std::string GuestProfileID;
  std::string DisplayLabel;
};
NORVA_JSON_RECORD(AddOrderGuestCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"),
                  (GuestProfileID, "guest_profile_id", kOmitEmpty), (DisplayLabel, "display_label", kOmitEmpty));

// Links the guest to a profile, or, without one, unlinks it and sets the label (the rename).
struct SetOrderGuestProfileCommand : shared::CommandMeta {
  std::string OrderID;
  std::string OrderGuestID;
  std::string GuestProfileID;
  std::string DisplayLabel;
};
NORVA_JSON_RECORD(SetOrderGuestProfileCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (OrderGuestID, "order_guest_id"),
                  (GuestProfileID, "guest_profile_id", kOmitEmpty), (DisplayLabel, "display_label", kOmitEmpty));

struct AssignOrderLineGuestCommand : shared::CommandMeta {
  std::string OrderID;
  std::string LineID;
  std::string OrderGuestID;
};
NORVA_JSON_RECORD(AssignOrderLineGuestCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (LineID, "line_id"),
                  (OrderGuestID, "order_guest_id"));

struct PreviewGuestTransferCommand : shared::CommandMeta {
  std::string SourceOrderID;
  std::string GuestID;
};
NORVA_JSON_RECORD(PreviewGuestTransferCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (SourceOrderID, "source_order_id"), (GuestID, "guest_id"));

// Executes the move the operator previewed: the order's version they saw and the preview's hash.
struct TransferGuestForPaymentCommand : shared::CommandMeta {
  std::string SourceOrderID;
  std::string GuestID;
  std::int64_t ExpectedVersion = 0;
  std::string PreviewHash;
};
NORVA_JSON_RECORD(TransferGuestForPaymentCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (SourceOrderID, "source_order_id"), (GuestID, "guest_id"),
                  (ExpectedVersion, "expected_version"), (PreviewHash, "preview_hash"));

// Five totals of one pricing result.
struct GuestTransferTotals {
  std::int64_t SubtotalMinor = 0;
  std::int64_t DiscountTotalMinor = 0;
  std::int64_t SurchargeTotalMinor = 0;
  std::int64_t TaxTotalMinor = 0;
  std::int64_t GrandTotalMinor = 0;

  bool operator==(const GuestTransferTotals&) const = default;
};
NORVA_JSON_RECORD(GuestTransferTotals, (SubtotalMinor, "subtotal_minor"), (DiscountTotalMinor, "discount_total_minor"),
                  (SurchargeTotalMinor, "surcharge_total_minor"), (TaxTotalMinor, "tax_total_minor"),
                  (GrandTotalMinor, "grand_total_minor"));

// What the operator confirms; the hash binds every other member.
struct GuestTransferPreview {
  std::string SourceOrderID;
  std::string GuestID;
  std::int64_t SourceVersion = 0;
  std::vector<std::string> LineIDs;
  GuestTransferSplitMode SplitMode;
  std::int64_t SettingsRevision = 0;
  std::string CalculatorVersion;
  std::string AllocationVersion;
  std::string CurrencyCode;
  GuestTransferTotals Before;
  GuestTransferTotals SourceAfter;
  GuestTransferTotals ChildAfter;
  std::int64_t TaxDeltaMinor = 0;
  bool SourceWillClose = false;
  std::string PreviewHash;
};
NORVA_JSON_RECORD(GuestTransferPreview, (SourceOrderID, "source_order_id"), (GuestID, "guest_id"),
                  (SourceVersion, "source_version"), (LineIDs, "line_ids"), (SplitMode, "split_mode"),
                  (SettingsRevision, "settings_revision"), (CalculatorVersion, "calculator_version"),
                  (AllocationVersion, "allocation_version"), (CurrencyCode, "currency_code"), (Before, "before"),
                  (SourceAfter, "source_after"), (ChildAfter, "child_after"), (TaxDeltaMinor, "tax_delta_minor"),
                  (SourceWillClose, "source_will_close"), (PreviewHash, "preview_hash", kOmitEmpty));

struct GuestTransferResult {
  GuestTransfer Transfer;
  Order ChildOrder;
  Order SourceOrder;
  bool Replayed = false;
};
NORVA_JSON_RECORD(GuestTransferResult, (Transfer, "transfer"), (ChildOrder, "child_order"),
                  (SourceOrder, "source_order"), (Replayed, "replayed"));

// The result's JSON form, json::EncodeText(result) byte for byte, written member by member: the orders'
// frozen contexts are copied as they are stored.
std::string EncodeGuestTransferResultJSON(const GuestTransferResult& result);

}  // namespace norva::order::app
