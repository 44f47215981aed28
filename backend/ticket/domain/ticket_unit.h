#pragma once
// A ticket unit: the stored, numbered, QR-coded entry ticket of one active order line of a QR
// service item on a closed check. Its JSON form is the per-check list's row and the payload of the
// TicketVoided event.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/base/time.h"
#include "common/platform/json/raw_value.h"
#include "common/platform/json/record.h"

namespace norva::ticket {

using RawJSON = json::RawJSON;

// "cash_session", "business_date" or "absolute_date", as the catalog item holds it. A text of its own
// (written to JSON and stored as the plain text) so that it can tell whether it is one of the three.
class ValidityMode : public std::string {
 public:
  ValidityMode() = default;
  ValidityMode(const std::string& text) : std::string(text) {}  // NOLINT: implicit on purpose
  ValidityMode(std::string&& text) : std::string(std::move(text)) {}  // NOLINT: implicit on purpose
  ValidityMode(const char* text) : std::string(text) {}  // NOLINT: implicit on purpose

  // True only for the three modes, compared exactly (no trimming, case-sensitive).
  bool IsValid() const;
};
inline constexpr char kValidityCashSession[] = "cash_session";
inline constexpr char kValidityBusinessDate[] = "business_date";
inline constexpr char kValidityAbsoluteDate[] = "absolute_date";

// The QR text of a ticket: this prefix, then the ticket number.
inline constexpr char kQRPayloadPrefix[] = "NVT1:";

// The ticket number of a scanned or typed code: the code trimmed of surrounding white space, less a
// leading "NVT1:" (exact case) when the trimmed text starts with it; the rest is not trimmed again.
std::string ParseTicketNumber(std::string_view code);

// "active" until the entrance checker marks it "used" or the sale is undone ("voided").
using TicketStatus = std::string;
inline constexpr char kTicketActive[] = "active";
inline constexpr char kTicketVoided[] = "voided";
inline constexpr char kTicketUsed[] = "used";

struct TicketUnit {
  std::string ID;
  std::string TicketNumber;  // the same as ID; the number the QR code carries
  std::string RestaurantID;
  std::string DeviceID;
  std::string CashSessionID;
  std::string ShiftID;
  std::string CheckID;
  std::string OrderID;
  std::string OrderLineID;
  std::string CatalogItemID;
  std::string MenuItemID;
  std::string Name;
  std::string SaleDateLocal;
  std::string Timezone;
  ticket::ValidityMode ValidityMode;
  std::string ValidityDateLocal;  // empty when the mode has no date
  std::int64_t CashShiftSequence = 0;
  std::string QRPayload;
  std::string PrintStatus;
  TicketStatus Status;
  RawJSON Snapshot;  // the issue snapshot
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(TicketUnit, (ID, "id"), (TicketNumber, "ticket_number"), (RestaurantID, "restaurant_id"),
                  (DeviceID, "device_id"), (CashSessionID, "cash_session_id"), (ShiftID, "shift_id"),
                  (CheckID, "check_id"), (OrderID, "order_id"), (OrderLineID, "order_line_id"),
                  (CatalogItemID, "catalog_item_id"), (MenuItemID, "menu_item_id"), (Name, "name"),
                  (SaleDateLocal, "sale_date_local"), (Timezone, "timezone"), (ValidityMode, "validity_mode"),
                  (ValidityDateLocal, "validity_date_local", kOmitEmpty),
                  (CashShiftSequence, "cash_shift_sequence"), (QRPayload, "qr_payload"),
                  (PrintStatus, "print_status"), (Status, "status"), (Snapshot, "snapshot", kOmitEmpty),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

}  // namespace norva::ticket
