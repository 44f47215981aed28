/*
 * Defines the JSON reply that the operators' worklist is sent as, from the page down to the parts
 * of a single row. An item is first filled from its stored row and recipient document, then given
 * line previews and totals, and finally placed in the page with the counters and cursor. Optional
 * parts stay unset when their source data is missing, so a client can tell "unknown" from zero.
 * Amounts are whole minor units and go with the currency beside them.
 */
#pragma once
// The operator-facing worklist page: each row with its number, recipient summary, money summary, line
// previews, courier and problem information, the per-state counters and the next cursor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/delivery/domain/worklist.h"
#include "common/platform/json/record.h"

namespace norva::delivery {
// Placed in the outer namespace because WorklistCounters is a domain type, not one of the app
// types below; WorklistPage nests it in its own record.
NORVA_JSON_RECORD(WorklistCounters, (Active, "active"), (NeedsDecision, "needs_decision"), (ByState, "by_state"));
}  // namespace norva::delivery

namespace norva::delivery::app {

// Display and Short come from the row's number, ExternalRef and SourceName from provider data, so
// either pair may be empty without the other.
struct WorklistNumber {
  std::string Display;
  std::string Short;
  std::string ExternalRef;
  std::string SourceName;
};
NORVA_JSON_RECORD(WorklistNumber, (Display, "display", kOmitEmpty), (Short, "short", kOmitEmpty),
                  (ExternalRef, "external_ref", kOmitEmpty), (SourceName, "source_name", kOmitEmpty));

// The name is written even when empty, whereas the other fields disappear from the JSON.
struct WorklistRecipient {
  std::string Name;
  std::string Phone;
  std::string Address;
  std::string Instructions;
  std::string ContactStatus;
};
NORVA_JSON_RECORD(WorklistRecipient, (Name, "name"), (Phone, "phone", kOmitEmpty), (Address, "address", kOmitEmpty),
                  (Instructions, "instructions", kOmitEmpty), (ContactStatus, "contact_status", kOmitEmpty));

// RemainingMinor is never negative: it is the total less the paid sum, cut at zero, and it is zero
// for a compensated order.
struct WorklistTotals {
  std::int64_t TotalMinor = 0;
  std::string Currency;
  std::int64_t PaidMinor = 0;
  std::int64_t RemainingMinor = 0;
  // One of "compensated", "external", "paid", "partial" or "unpaid" for fulfilment rows; empty for
  // intake rows, which have no payment yet.
  std::string PaymentState;

  bool operator==(const WorklistTotals&) const = default;
};
NORVA_JSON_RECORD(WorklistTotals, (TotalMinor, "total_minor"), (Currency, "currency"), (PaidMinor, "paid_minor"),
                  (RemainingMinor, "remaining_minor"), (PaymentState, "payment_state", kOmitEmpty));

struct WorklistLinePreview {
  std::string Name;
  std::int64_t Quantity = 0;
};
NORVA_JSON_RECORD(WorklistLinePreview, (Name, "name"), (Quantity, "quantity"));

// Count may exceed the size of Preview, and intake rows carry a count with no preview at all.
struct WorklistLines {
  std::int64_t Count = 0;
  std::vector<WorklistLinePreview> Preview;
};
NORVA_JSON_RECORD(WorklistLines, (Count, "count"), (Preview, "preview"));

struct WorklistCourier {
  std::string LastFactKind;
  Time At{};
};
NORVA_JSON_RECORD(WorklistCourier, (LastFactKind, "last_fact_kind"), (At, "at"));

// Created only when at least one of the two fields is filled.
struct WorklistProblem {
  std::string ReasonCode;
  std::string Comment;
};
NORVA_JSON_RECORD(WorklistProblem, (ReasonCode, "reason_code", kOmitEmpty), (Comment, "comment", kOmitEmpty));

struct WorklistItem {
  std::string Kind;
  std::string ID;
  std::string OrderID;
  std::string DeliveryOrderID;
  std::string Origin;
  std::string Mode;
  std::string State;
  std::int64_t Version = 0;
  // True exactly when the row's sort group is 0.
  bool Pinned = false;
  WorklistNumber Number;
  Time ReadyAt{};
  std::optional<Time> ReleaseAt;
  std::optional<Time> ReleasedAt;
  Time AcceptedAt{};
  Time StateSince{};
  WorklistRecipient Recipient;
  // Unset when an intake row declares no total, or when an order has neither recorded figures nor
  // a successful calculation.
  std::optional<WorklistTotals> Totals;
  WorklistLines Lines;
  std::optional<WorklistCourier> Courier;
  std::optional<WorklistProblem> Problem;
  bool PendingPrice = false;
};
NORVA_JSON_RECORD(WorklistItem, (Kind, "kind"), (ID, "id"), (OrderID, "order_id", kOmitEmpty),
                  (DeliveryOrderID, "delivery_order_id", kOmitEmpty), (Origin, "origin"), (Mode, "mode"),
                  (State, "state"), (Version, "version"), (Pinned, "pinned", kOmitEmpty), (Number, "number"),
                  (ReadyAt, "ready_at"), (ReleaseAt, "release_at", kOmitEmpty),
                  (ReleasedAt, "released_at", kOmitEmpty), (AcceptedAt, "accepted_at"), (StateSince, "state_since"),
                  (Recipient, "recipient"), (Totals, "totals", kOmitEmpty), (Lines, "lines"),
                  (Courier, "courier", kOmitEmpty), (Problem, "problem", kOmitEmpty),
                  (PendingPrice, "pending_price_approval"));

struct WorklistPage {
  std::vector<WorklistItem> Items;
  WorklistCounters Counters;
  // Marks the last row of a full page and is passed back as the query's cursor; empty when the
  // page came out shorter than the limit.
  std::string NextCursor;
  Time ServerNow{};
  // The restaurant's business day at ServerNow, not the day the query filtered by.
  std::string BusinessDate;
};
NORVA_JSON_RECORD(WorklistPage, (Items, "items"), (Counters, "counters"), (NextCursor, "next_cursor", kOmitEmpty),
                  (ServerNow, "server_now"), (BusinessDate, "business_date"));

// The money summary of a fulfilment row: the paid check's or issued precheck's figures, else the
// calculated total when a calculation is given (none without one); the payment state and remaining.
std::optional<WorklistTotals> worklistTotals(const OrderPaymentFacts& facts,
                                             const std::optional<std::pair<std::int64_t, std::string>>& calculated);

}  // namespace norva::delivery::app
