#pragma once
// The records printing reads of documents whose owning stores are not built yet: each holds exactly
// the members the print contexts read. When an owner's store lands, the alias here names the owner's
// own record instead, and the context builders read the same members from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/base/time.h"

namespace norva::printing::app::sources {

// A precheck (checkout): the stored snapshot is the JSON document written with it.
struct Precheck {
  std::string ID;
  std::string OrderID;
  std::string Snapshot;
};

// A closed check (checkout): its stored snapshot embeds the precheck snapshot it was paid on.
struct Check {
  std::string ID;
  std::string OrderID;
  std::string CashSessionID;
  std::int64_t CashShiftSequence = 0;
  std::string Snapshot;
};

// An order (orders): the device and staff shift are empty when it has none.
struct Order {
  std::string ID;
  std::string EdgeOrderID;
  std::string RestaurantID;
  std::string DeviceID;
  std::string ShiftID;
};

// A kitchen ticket (kitchen): one order line as the kitchen sees it.
struct KitchenTicket {
  std::string ID;
  std::string OrderID;
  std::string TableName;
  std::string Name;
  std::int64_t Quantity = 0;
  std::string StationRoutingKey;
  std::string RestaurantSectionID;  // empty when none
  std::optional<std::string> Course;
  std::optional<std::string> Comment;
};

// A menu item (menu): the category is empty when the item has none.
struct MenuItem {
  std::string ID;
  std::string CategoryID;
  std::int64_t Price = 0;
  std::string Currency;
};

// A menu category (menu master data): its printable name.
struct MenuCategory {
  std::string ID;
  std::string Name;
};

// An entrance ticket unit (tickets): one per sold line of a QR-confirmed service.
struct TicketUnit {
  std::string ID;
  std::string TicketNumber;
  std::string RestaurantID;
  std::string CashSessionID;
  std::string ShiftID;
  std::string CheckID;
  std::string OrderLineID;
  std::string MenuItemID;
  std::string Name;
  std::string SaleDateLocal;
  std::string Timezone;
  std::string ValidityMode;
  std::string ValidityDateLocal;
  std::int64_t CashShiftSequence = 0;
  std::string QRPayload;
  Time CreatedAt{};
};

// One drawer event type of a cash session's close summary.
struct CashDrawerBreakdownLine {
  std::string EventType;
  std::int64_t Amount = 0;
  std::int64_t EventCount = 0;
};

// One payment method of a cash session's close summary.
struct PaymentMethodSummary {
  std::string Method;
  std::string MethodName;
  bool AffectsCashDrawer = false;
  std::int64_t CapturedAmount = 0;
  std::int64_t RefundAmount = 0;
  std::int64_t NetAmount = 0;
};

// A cash session's close summary (cash sessions), computed when it is read. Money is minor units.
struct CashSessionCloseSummary {
  std::string CashSessionID;
  std::string Status;
  std::string RestaurantID;
  std::string DeviceID;
  std::string SalesPointName;
  std::string SalesPointLabel;
  std::string BusinessDateLocal;
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  std::int64_t OpeningCashAmount = 0;
  std::optional<std::int64_t> ActualClosingCashAmount;
  std::int64_t ExpectedCashAmount = 0;
  std::optional<std::string> WithdrawalMode;
  std::optional<std::int64_t> WithdrawalAmount;
  std::optional<std::int64_t> ExpectedCashAfterWithdrawal;
  std::optional<std::int64_t> VarianceAmount;
  std::int64_t GrossAmount = 0;
  std::int64_t RefundAmount = 0;
  std::int64_t CancellationAmount = 0;
  std::int64_t NetAmount = 0;
  std::int64_t CheckCount = 0;
  std::int64_t RefundedCheckCount = 0;
  std::int64_t CancelledOperationCount = 0;
  std::int64_t CashDrawerInAmount = 0;
  std::int64_t CashDrawerOutAmount = 0;
  std::int64_t CashDrawerEventCount = 0;
  std::vector<CashDrawerBreakdownLine> CashDrawerBreakdown;
  std::vector<PaymentMethodSummary> PaymentMethods;
  bool Incomplete = false;
  std::string FreshnessMarker;
};

}  // namespace norva::printing::app::sources
