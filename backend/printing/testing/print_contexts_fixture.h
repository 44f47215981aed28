/*
 * Stands in for the print-context repository with plain maps that a test fills and edits directly.
 * SeedSite stores a set of records that refer to each other by ID, and a test then changes, adds
 * or erases entries before running the code under test. Lookups by ID go through one private
 * helper, which consults the table of forced errors first and the map second. The currency lookup
 * follows the same order but treats an absent record as a normal result. Nothing is seeded on
 * construction, so a new object answers not found until its maps are filled.
 */
#pragma once
// For tests of the print contexts: a repository over in-memory records, seeded with one restaurant in
// Moscow and the documents of one order (a precheck, its check, a kitchen ticket, an entrance ticket
// and the cash session's close summary), and the error an operation should give instead.

#include <map>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/printing/app/context_repository.h"
#include "common/platform/base/time.h"

namespace norva::printing::app::testsupport {

// This is 14:07:09.5 in Moscow (UTC+3), so the UTC and local dates are both 2025-03-05, matching
// the business dates seeded below. The half second gives formatting code a fraction to deal with.
inline const Time kNow = *ParseRFC3339("2025-03-05T11:07:09.5Z");
// The same ID is typed out again inside the snapshot text and the check's snapshot, so a change
// here must be made in those literals too.
inline constexpr char kPrecheckID[] = "0190a1b2-c3d4-7000-8000-000000000001";

// A stored precheck snapshot; the extra members (JSON text) come last and replace the base ones.
inline std::string SnapshotJSON(const std::string& extra = "") {
  // The amounts agree with each other: lines of 25000 (2 x 12500) and 20000 give the subtotal
  // 45000, and 45000 - 500 + 100 + 0 gives the total 44600. The commission of 300 and the included
  // fee of 200 are not part of that sum. Only L1 belongs to a guest group; L-sauna is in none.
  std::string base =
      R"("precheck_id":"0190a1b2-c3d4-7000-8000-000000000001","version":1,"currency_code":"RUB",)"
      R"("subtotal":45000,"discount_total":500,"surcharge_total":100,"tax_total":0,"total":44600,)"
      R"("guest_groups":[{"order_guest_id":"g1","display_label":"Guest 1","line_ids":["L1"]}],)"
      R"("breakdown":{"lines":[)"
      R"({"order_line_id":"L1","name":"Tea","quantity":2,"unit_price_minor":12500,"total_minor":25000,)"
      R"("modifiers":[{"name":"Lemon","unit_price_minor":0,"total_minor":0}]},)"
      R"({"order_line_id":"L-sauna","name":"Sauna","quantity":1,"unit_price_minor":20000,"total_minor":20000}],)"
      R"("taxes":[],"discounts":[{"amount_minor":500,"reason":null}],)"
      R"("named_fees":[{"reason":"Service","amount_minor":100,"fee_role":"service","extracted":false}],)"
      R"("provider_commission_total_minor":300,"included_fee_total_minor":200})";
  return "{" + base + (extra.empty() ? "" : "," + extra) + "}";
}

class FakeContextRepository final : public PrintContextRepository {
 public:
  std::map<std::string, sources::Precheck> prechecks;
  std::map<std::string, sources::Check> checks;
  std::map<std::string, sources::Order> orders;
  std::map<std::string, cash::CashSession> cash_sessions;
  // SeedSite leaves this map empty, even though it stores cs-1 with status open, so a test that
  // needs an open session for a device must add it under the device ID.
  std::map<std::string, cash::CashSession> open_sessions;  // by device
  std::map<std::string, sources::CashSessionCloseSummary> summaries;
  std::map<std::string, sources::TicketUnit> ticket_units;
  std::map<std::string, reference::Restaurant> restaurants;
  std::map<std::string, staff::Shift> shifts;
  std::map<std::string, staff::Employee> employees;
  std::map<std::string, terminal::Device> devices;
  std::map<std::string, sources::KitchenTicket> kitchen_tickets;
  std::map<std::string, sources::MenuItem> menu_items;
  std::map<std::string, reference::CurrencyProfile> currencies;
  // Operation name to the error it gives instead of reading.
  std::map<std::string, Error> failures;

  // Writes by key, so calling it again restores the seeded entries but keeps any others, along
  // with the forced errors. Call it before adjusting a seeded record, or the adjustment is
  // overwritten.
  void SeedSite() {
    restaurants["r1"] =
        reference::Restaurant{.ID = "r1", .Name = "Cafe", .Timezone = "Europe/Moscow", .Currency = "RUB"};
    shifts["sh1"] = staff::Shift{.ID = "sh1",
                                 .RestaurantID = "r1",
                                 .OpenedByEmployeeID = "e1",
                                 .BusinessDateLocal = "2025-03-05",
                                 .OpenedAt = *ParseRFC3339("2025-03-05T06:00:00Z")};
    employees["e1"] = staff::Employee{.ID = "e1", .RestaurantID = "r1", .Name = "Anna"};
    devices["dev-1"] = terminal::Device{.ID = "dev-1", .Name = "Front till"};
    // Two minor digits mean that the snapshot total of 44600 stands for 446.00 roubles.
    currencies["RUB"] = reference::CurrencyProfile{.AlphaCode = "RUB", .MinorUnitDigits = 2, .Symbol = "₽"};
    orders["o1"] = sources::Order{
        .ID = "o1", .EdgeOrderID = "edge-1", .RestaurantID = "r1", .DeviceID = "dev-1", .ShiftID = "sh1"};
    prechecks[kPrecheckID] = sources::Precheck{.ID = kPrecheckID, .OrderID = "o1", .Snapshot = SnapshotJSON()};
    cash_sessions["cs-1"] = cash::CashSession{.ID = "cs-1",
                                              .RestaurantID = "r1",
                                              .DeviceID = "dev-1",
                                              .OpenedByEmployeeID = "e1",
                                              .Status = "open",
                                              .SalesPointSequence = 7};
    // The check embeds its own copy of the precheck snapshot, built here as text. Editing the
    // entry in prechecks later does not alter it, so a test that needs both to change must set
    // both.
    checks["chk-1"] =
        sources::Check{.ID = "chk-1",
                       .OrderID = "o1",
                       .CashSessionID = "cs-1",
                       .CashShiftSequence = 41,
                       .Snapshot = R"({"check_id":"chk-1","precheck_id":"0190a1b2-c3d4-7000-8000-000000000001",)"
                                   R"("restaurant_id":"r1","business_date_local":"2025-03-05","precheck_snapshot":)" +
                                   SnapshotJSON() + "}"};
    kitchen_tickets["kt-1"] = sources::KitchenTicket{.ID = "kt-1",
                                                     .OrderID = "o1",
                                                     .TableName = "T1",
                                                     .Name = "Soup",
                                                     .Quantity = 2,
                                                     .StationRoutingKey = "hot",
                                                     .RestaurantSectionID = "sec-1"};
    // The price differs from the 20000 charged for the sauna line in the snapshot, so a result
    // shows which of the two was used.
    menu_items["mi-sauna"] =
        sources::MenuItem{.ID = "mi-sauna", .CategoryID = "cat-spa", .Price = 99900, .Currency = "RUB"};
    // Ties the ticket to the L-sauna line of chk-1. Its sequence of 3 differs from the check's 41
    // and the session's 7, so a mix-up between these numbers is visible.
    ticket_units["tu-1"] = sources::TicketUnit{.ID = "tu-1",
                                               .TicketNumber = "tu-1",
                                               .RestaurantID = "r1",
                                               .CashSessionID = "cs-1",
                                               .ShiftID = "sh1",
                                               .CheckID = "chk-1",
                                               .OrderLineID = "L-sauna",
                                               .MenuItemID = "mi-sauna",
                                               .Name = "Sauna",
                                               .SaleDateLocal = "2025-03-05",
                                               .Timezone = "Europe/Moscow",
                                               .ValidityMode = "business_date",
                                               .ValidityDateLocal = "2025-03-05",
                                               .CashShiftSequence = 3,
                                               .QRPayload = "NVT1:tu-1",
                                               .CreatedAt = kNow};
    // These figures are fixed values, not calculated from the other records: CheckCount is 3
    // although one check is stored. Gross is the sum of the two payment rows, 10000 + 30000 =
    // 40000.
    sources::CashSessionCloseSummary summary;
    summary.CashSessionID = "cs-1";
    summary.Status = "open";
    summary.RestaurantID = "r1";
    summary.DeviceID = "dev-1";
    summary.SalesPointName = "Bar";
    summary.SalesPointLabel = "B1";
    summary.BusinessDateLocal = "2025-03-05";
    summary.OpenedAt = *ParseRFC3339("2025-03-05T06:00:00Z");
    summary.OpeningCashAmount = 5000;
    summary.ExpectedCashAmount = 15000;
    summary.GrossAmount = 40000;
    summary.NetAmount = 40000;
    summary.CheckCount = 3;
    summary.CashDrawerInAmount = 1000;
    summary.CashDrawerOutAmount = 500;
    summary.CashDrawerEventCount = 3;
    // The rows must stay in step with the drawer totals above: 1000 in, 500 out, and one event
    // each for a count of 3. The no_sale row counts as an event but moves no money.
    summary.CashDrawerBreakdown = {{"cash_in", 1000, 1}, {"cash_out", 500, 1}, {"no_sale", 0, 1}};
    summary.PaymentMethods = {{"cash", "", true, 10000, 0, 10000}, {"card", "Card", false, 30000, 0, 30000}};
    summary.FreshnessMarker = "m-1";
    // The map takes a copy, so later changes must go to the stored entry.
    summaries["cs-1"] = summary;
  }

  // An unknown code succeeds with an empty optional rather than a not-found error, which is why
  // this method does not use Find. A forced error still comes first.
  Result<std::optional<reference::CurrencyProfile>> GetCurrencyProfile(const Context&, std::string_view code) override {
    if (auto f = failures.find("GetCurrencyProfile"); f != failures.end()) return Fail(f->second);
    auto it = currencies.find(std::string(code));
    if (it == currencies.end()) return std::optional<reference::CurrencyProfile>();
    return std::optional<reference::CurrencyProfile>(it->second);
  }
  Result<sources::Precheck> GetPrecheck(const Context&, std::string_view id) override {
    return Find("GetPrecheck", prechecks, id);
  }
  Result<sources::Check> GetCheck(const Context&, std::string_view id) override { return Find("GetCheck", checks, id); }
  Result<sources::Order> GetOrder(const Context&, std::string_view id) override { return Find("GetOrder", orders, id); }
  Result<cash::CashSession> GetCashSession(const Context&, std::string_view id) override {
    return Find("GetCashSession", cash_sessions, id);
  }
  // Searches by device ID in open_sessions alone; it never looks through cash_sessions for one
  // with status open.
  Result<cash::CashSession> GetOpenCashSessionByDevice(const Context&, std::string_view device_id) override {
    return Find("GetOpenCashSessionByDevice", open_sessions, device_id);
  }
  Result<sources::CashSessionCloseSummary> GetCashSessionCloseSummary(const Context&, std::string_view id) override {
    return Find("GetCashSessionCloseSummary", summaries, id);
  }
  Result<sources::TicketUnit> GetTicketUnit(const Context&, std::string_view id) override {
    return Find("GetTicketUnit", ticket_units, id);
  }
  Result<reference::Restaurant> GetRestaurant(const Context&, std::string_view id) override {
    return Find("GetRestaurant", restaurants, id);
  }
  Result<staff::Shift> GetShift(const Context&, std::string_view id) override { return Find("GetShift", shifts, id); }
  Result<staff::Employee> GetEmployee(const Context&, std::string_view id) override {
    return Find("GetEmployee", employees, id);
  }
  Result<terminal::Device> GetDevice(const Context&, std::string_view id) override {
    return Find("GetDevice", devices, id);
  }
  Result<sources::KitchenTicket> GetKitchenTicket(const Context&, std::string_view id) override {
    return Find("GetKitchenTicket", kitchen_tickets, id);
  }
  Result<sources::MenuItem> GetMenuItem(const Context&, std::string_view id) override {
    return Find("GetMenuItem", menu_items, id);
  }

 private:
  template <class T>
  Result<T> Find(const std::string& operation, const std::map<std::string, T>& records, std::string_view id) const {
    // Checked before the map, so a forced error applies to every ID, stored or not, and repeats on
    // each call until the test removes it.
    if (auto f = failures.find(operation); f != failures.end()) return Fail(f->second);
    // The maps use the default string ordering, which cannot search by string_view, hence the
    // temporary string.
    auto it = records.find(std::string(id));
    if (it == records.end()) return Fail(Wrap(domainerror::kErrNotFound, operation + " " + std::string(id)));
    return it->second;
  }
};

}  // namespace norva::printing::app::testsupport
