#pragma once
// The records printing reads of documents whose owning stores are not built yet: each holds exactly
// the members the print contexts read. When an owner's store lands, the alias here names the owner's
// own record instead, and the context builders read the same members from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/cash/domain/close_summary.h"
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

// A cash session's close summary and its lines (cash sessions), computed when it is read.
using CashSessionCloseSummary = cash::CashSessionCloseSummary;
using PaymentMethodSummary = cash::CashSessionPaymentMethodSummary;
using CashDrawerBreakdownLine = cash::CashSessionDrawerEventTypeSummary;

}  // namespace norva::printing::app::sources
