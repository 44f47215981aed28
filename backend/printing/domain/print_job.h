#pragma once
// The print queue's records: a print job names one document (its type, its source kind and the id of
// the thing to print); a print target names one printer that must print it, with the scope (restaurant,
// sales point or section) through which the printer was routed. Delivery state lives on the targets;
// a job's state is recomputed from its targets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::printing {

// Document types of the queue (print_jobs.document_type). Templates know two more (printer.h).
inline constexpr char kDocumentPrecheck[] = "precheck";
inline constexpr char kDocumentCheckNonfiscal[] = "check_nonfiscal";
inline constexpr char kDocumentTicket[] = "ticket";
inline constexpr char kDocumentKitchenService[] = "kitchen_service";
inline constexpr char kDocumentReport[] = "report";

// Source kinds and what their source id is: the document's own id, or for the three reprints the
// reprinted document's id, "|" and the reprint command's id.
inline constexpr char kSourcePrecheck[] = "precheck";
inline constexpr char kSourceCheck[] = "check";
inline constexpr char kSourceTicket[] = "ticket";
inline constexpr char kSourceKitchenTicket[] = "kitchen_ticket";
inline constexpr char kSourceCashSession[] = "cash_session";
inline constexpr char kSourcePrecheckReprint[] = "precheck_reprint";
inline constexpr char kSourceCheckReprint[] = "check_reprint";
inline constexpr char kSourceTicketReprint[] = "ticket_reprint";

// Statuses shared by jobs and targets.
inline constexpr char kPrintPending[] = "pending";
inline constexpr char kPrintProcessing[] = "processing";
inline constexpr char kPrintSucceeded[] = "succeeded";
inline constexpr char kPrintFailed[] = "failed";
inline constexpr char kPrintCancelled[] = "cancelled";

// Scope types of routes and targets.
inline constexpr char kScopeRestaurant[] = "restaurant";
inline constexpr char kScopeSalesPoint[] = "sales_point";
inline constexpr char kScopeSection[] = "section";

// The last error of a job stored without targets because its scope has no active route.
inline constexpr char kPrintRoutingNotConfigured[] = "PRINT_ROUTING_NOT_CONFIGURED";
// What a target's last error holds in place of any text that is not a safe "PRINT_" code.
inline constexpr char kPrintDeliveryFailed[] = "PRINT_DELIVERY_FAILED";
// The printer class every job carries.
inline constexpr char kPrinterClassGeneric[] = "generic";

struct PrintJobTarget {
  std::string ID;
  std::string PrintJobID;
  std::string RestaurantID;
  std::string PrinterID;
  std::string ScopeType;
  std::optional<std::string> ScopeID;
  std::string Status;
  std::int64_t Attempts = 0;
  std::int64_t MaxAttempts = 0;
  bool IsRequired = false;
  std::optional<std::string> LastError;
  std::optional<Time> NextAttemptAt;
  std::optional<std::string> LockedBy;
  std::optional<Time> LockedAt;
  std::optional<Time> PrintedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<std::string> ReasonCode;
  std::optional<Time> DispatchedAt;
  std::optional<Time> ExpiresAt;
};
NORVA_JSON_RECORD(PrintJobTarget, (ID, "id"), (PrintJobID, "print_job_id"), (RestaurantID, "restaurant_id"),
                  (PrinterID, "printer_id"), (ScopeType, "scope_type"), (ScopeID, "scope_id", kOmitEmpty),
                  (Status, "status"), (Attempts, "attempts"), (MaxAttempts, "max_attempts"),
                  (IsRequired, "is_required"), (LastError, "last_error", kOmitEmpty),
                  (NextAttemptAt, "next_attempt_at", kOmitEmpty), (LockedBy, "locked_by", kOmitEmpty),
                  (LockedAt, "locked_at", kOmitEmpty), (PrintedAt, "printed_at", kOmitEmpty),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"), (ReasonCode, "reason_code", kOmitEmpty),
                  (DispatchedAt, "dispatched_at", kOmitEmpty), (ExpiresAt, "expires_at", kOmitEmpty));

struct PrintJob {
  std::string ID;
  std::string RestaurantID;
  std::string DocumentType;
  std::optional<std::string> ScopeID;  // the section or sales point routed by; none for a report
  std::string SourceKind;
  std::string SourceID;
  std::string Status;
  std::int64_t Attempts = 0;
  std::int64_t MaxAttempts = 0;
  std::string PrinterClass;
  std::optional<std::string> LastError;
  std::optional<Time> NextAttemptAt;
  std::optional<std::string> LockedBy;
  std::optional<Time> LockedAt;
  std::optional<Time> PrintedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
  // Filled only by the reads that say so.
  std::vector<PrintJobTarget> Targets;
};
NORVA_JSON_RECORD(PrintJob, (ID, "id"), (RestaurantID, "restaurant_id"), (DocumentType, "document_type"),
                  (ScopeID, "scope_id", kOmitEmpty), (SourceKind, "source_kind"), (SourceID, "source_id"),
                  (Status, "status"), (Attempts, "attempts"), (MaxAttempts, "max_attempts"),
                  (PrinterClass, "printer_class"), (LastError, "last_error", kOmitEmpty),
                  (NextAttemptAt, "next_attempt_at", kOmitEmpty), (LockedBy, "locked_by", kOmitEmpty),
                  (LockedAt, "locked_at", kOmitEmpty), (PrintedAt, "printed_at", kOmitEmpty),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"), (Targets, "targets", kOmitEmpty));

// The job list's filter; an empty text means any. Limit 1..200, anything else 100.
struct PrintJobListQuery {
  std::string RestaurantID;
  std::string Status;
  std::string DocumentType;
  std::int64_t Limit = 0;
};

// What the precheck, check and ticket reprints of other subsystems return and write as the payload of
// their reprint events; DocumentType is "precheck", "check" or "ticket".
struct ReprintDocument {
  std::string DocumentType;
  std::string SourceID;
  std::string CopyMarker;
  std::string ActorEmployeeID;
  Time ReprintedAt{};
  std::string Snapshot;  // the document's stored snapshot JSON, written as it stands
};
NORVA_JSON_RECORD(ReprintDocument, (DocumentType, "document_type"), (SourceID, "source_id"),
                  (CopyMarker, "copy_marker"), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (ReprintedAt, "reprinted_at"), (Snapshot, "snapshot", kRawJSON));

// The claim a worker holds on a target: its id and the claim time written into the row.
struct PrintLease {
  std::string WorkerID;
  Time LockedAt{};
};

// A target the worker claimed, with its job.
struct ClaimedPrintTarget {
  PrintJob Job;
  PrintJobTarget Target;
};

// The scope type a document type is routed by; an unknown type is
// "invalid domain operation: unsupported print document_type <type>".
Result<std::string> ScopeTypeForDocument(std::string_view document_type);
bool IsQueueDocumentType(std::string_view document_type);
// Whether a source kind is one of the three reprints ("..._reprint").
bool IsReprintSource(std::string_view source_kind);

// The checks of a new job, in order, each "invalid domain operation: ...": id, restaurant, source kind
// and source id present; a known document type; a status; max attempts above 0.
Status ValidateForCreate(const PrintJob& job);

// What a target's last error may hold: the trimmed text when it begins with "PRINT_", is at most 500
// bytes and holds only A-Z, 0-9 and "_"; any other text gives "PRINT_DELIVERY_FAILED".
std::string SafePrintError(std::string_view text);

}  // namespace norva::printing
