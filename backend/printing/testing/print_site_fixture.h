#pragma once
// For the print store's and the printing service's tests: on top of the store test site (rest-1 with
// node-1, emp-1 and session sess-1; the dining seed's hall section sec-1 and table tab-1), a kitchen
// workshop, an entrance section, a sales point bound to node-1, two TCP printers and one printer of
// another restaurant.

#include <gtest/gtest.h>

#include <string>

#include "testing/site.h"
#include "backend/printing/domain/print_job.h"
#include "common/platform/base/time.h"

namespace norva::printing::print_test_site {

inline constexpr char kKitchen[] = "sec-kitchen";
inline constexpr char kEntrance[] = "sec-entrance";
inline constexpr char kHall[] = "sec-1";
inline constexpr char kSalesPoint[] = "sp-1";
inline constexpr char kPrinterA[] = "p-a";
inline constexpr char kPrinterB[] = "p-b";
inline constexpr char kOtherRestaurant[] = "rest-2";
inline constexpr char kOtherPrinter[] = "p-other";

inline constexpr char kPrintSiteSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) VALUES "
    "('sec-kitchen', 'rest-1', 'Kitchen', 'kitchen_workshop', 't', 't'),"
    "('sec-entrance', 'rest-1', 'Gate', 'entrance', 't', 't');"
    "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, edge_node_device_id, "
    "created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Front', 'front', 'tab-1', 'node-1', 't', 't');"
    "INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, origin, synced_at) VALUES "
    "('p-a', 'rest-1', 'Alpha', 'tcp', '127.0.0.1', 9100, 48, 'edge', 't'),"
    "('p-b', 'rest-1', 'Beta', 'tcp', '127.0.0.1', 9101, 48, 'edge', 't'),"
    "('p-other', 'rest-2', 'Elsewhere', 'tcp', '10.0.0.9', 9100, 48, 'edge', 't');";

inline Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// The error of a result that must be a refusal; a success fails the test and gives a plain error.
template <class T>
Error Refused(const Result<T>& result) {
  if (result) {
    ADD_FAILURE() << "expected a refusal";
    return Error::New("no refusal");
  }
  return result.error();
}

// A pending target of the job for the printer, routed by the scope; created at the time.
inline PrintJobTarget Target(std::string id, std::string job_id, std::string printer_id, Time created,
                             std::string scope_type = kScopeSalesPoint, std::string scope_id = kSalesPoint) {
  PrintJobTarget t;
  t.ID = std::move(id);
  t.PrintJobID = std::move(job_id);
  t.RestaurantID = testkit::kRestaurant;
  t.PrinterID = std::move(printer_id);
  t.ScopeType = std::move(scope_type);
  if (t.ScopeType != kScopeRestaurant) t.ScopeID = std::move(scope_id);
  t.Status = kPrintPending;
  t.MaxAttempts = 3;
  t.IsRequired = true;
  t.CreatedAt = created;
  t.UpdatedAt = created;
  return t;
}

// A pending job of the document, created at the time.
inline PrintJob Job(std::string id, std::string document_type, std::string source_kind, std::string source_id,
                    Time created) {
  PrintJob j;
  j.ID = std::move(id);
  j.RestaurantID = testkit::kRestaurant;
  j.DocumentType = std::move(document_type);
  j.SourceKind = std::move(source_kind);
  j.SourceID = std::move(source_id);
  j.Status = kPrintPending;
  j.MaxAttempts = 3;
  j.PrinterClass = kPrinterClassGeneric;
  j.CreatedAt = created;
  j.UpdatedAt = created;
  return j;
}

}  // namespace norva::printing::print_test_site
