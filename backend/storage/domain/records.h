#pragma once
// The records of the storage-lifecycle service: database statistics and row counts, retention dry
// runs, archive export plans and manifests, verification summaries, archive previews and apply plans.
// Every JSON key is the one the POS API writes. Light: no JSON library; row objects travel as their
// compact JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/commandmeta/command_meta.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::storage {

struct SQLiteDatabaseStats {
  std::int64_t PageCount = 0;
  std::int64_t PageSizeBytes = 0;
  std::int64_t FreelistCount = 0;
  std::int64_t EstimatedSizeBytes = 0;
  std::int64_t FreelistBytes = 0;
  std::string JournalMode;
};
NORVA_JSON_RECORD(SQLiteDatabaseStats, (PageCount, "page_count"), (PageSizeBytes, "page_size_bytes"),
                  (FreelistCount, "freelist_count"), (EstimatedSizeBytes, "estimated_size_bytes"),
                  (FreelistBytes, "freelist_bytes"), (JournalMode, "journal_mode"));

struct TableCounts {
  std::int64_t Orders = 0, OpenOrders = 0, LockedOrders = 0, ClosedOrders = 0, CancelledOrders = 0;
  std::int64_t OrderLines = 0, OrderLineModifiers = 0, Prechecks = 0, PrecheckLines = 0, PrecheckLineModifiers = 0;
  std::int64_t PrecheckDiscounts = 0, PrecheckSurcharges = 0, PrecheckTaxes = 0, Payments = 0, PaymentAttempts = 0;
  std::int64_t Checks = 0, FinancialOperations = 0, FinancialOperationItems = 0, Shifts = 0, OpenShifts = 0;
  std::int64_t CashSessions = 0, OpenCashSessions = 0, LocalEvents = 0, OutboxMessages = 0;
};
NORVA_JSON_RECORD(TableCounts, (Orders, "orders"), (OpenOrders, "open_orders"), (LockedOrders, "locked_orders"),
                  (ClosedOrders, "closed_orders"), (CancelledOrders, "cancelled_orders"), (OrderLines, "order_lines"),
                  (OrderLineModifiers, "order_line_modifiers"), (Prechecks, "prechecks"),
                  (PrecheckLines, "precheck_lines"), (PrecheckLineModifiers, "precheck_line_modifiers"),
                  (PrecheckDiscounts, "precheck_discounts"), (PrecheckSurcharges, "precheck_surcharges"),
                  (PrecheckTaxes, "precheck_taxes"), (Payments, "payments"), (PaymentAttempts, "payment_attempts"),
                  (Checks, "checks"), (FinancialOperations, "financial_operations"),
                  (FinancialOperationItems, "financial_operation_items"), (Shifts, "shifts"),
                  (OpenShifts, "open_shifts"), (CashSessions, "cash_sessions"),
                  (OpenCashSessions, "open_cash_sessions"), (LocalEvents, "local_events"),
                  (OutboxMessages, "outbox_messages"));

// Oldest and newest business date "YYYY-MM-DD"; each left out when empty.
struct BusinessDateRange {
  std::string Oldest;
  std::string Newest;
  friend bool operator==(const BusinessDateRange&, const BusinessDateRange&) = default;
};
NORVA_JSON_RECORD(BusinessDateRange, (Oldest, "oldest", kOmitEmpty), (Newest, "newest", kOmitEmpty));

struct ClosedOrdersBusinessDateCount {
  std::string BusinessDateLocal;
  std::int64_t Orders = 0;
  std::int64_t Checks = 0;
  std::int64_t TotalAmount = 0;
  std::string FirstClosedAt;
  std::string LastClosedAt;
};
NORVA_JSON_RECORD(ClosedOrdersBusinessDateCount, (BusinessDateLocal, "business_date_local"), (Orders, "orders"),
                  (Checks, "checks"), (TotalAmount, "total_amount"), (FirstClosedAt, "first_closed_at", kOmitEmpty),
                  (LastClosedAt, "last_closed_at", kOmitEmpty));

struct OutboxStatusCount {
  std::string Status;
  std::string SyncDirection;
  std::int64_t Count = 0;
};
NORVA_JSON_RECORD(OutboxStatusCount, (Status, "status"), (SyncDirection, "sync_direction"), (Count, "count"));

struct RetentionCapability {
  std::string Mode;
  bool DestructiveApplySupported = false;
  bool FinancialLedgerProtected = false;
  bool ImmutableSnapshotsProtected = false;
  std::string Reason;
};
NORVA_JSON_RECORD(RetentionCapability, (Mode, "mode"), (DestructiveApplySupported, "destructive_apply_supported"),
                  (FinancialLedgerProtected, "financial_ledger_protected"),
                  (ImmutableSnapshotsProtected, "immutable_snapshots_protected"), (Reason, "reason"));

// The named backups since the back-end started (the one after each cash session close, the one before
// a cloud snapshot): how many were written and failed, and the last of each. A failed backup is
// otherwise only a log line, and the nightly off-site copy would send an older one. Times and texts
// are left out while there is none.
struct NamedBackupStatus {
  std::int64_t Successes = 0;
  std::int64_t Failures = 0;
  std::optional<Time> LastSuccessAt;
  std::string LastSuccessBackup;
  std::optional<Time> LastFailureAt;
  std::string LastFailureBackup;
  std::string LastFailureError;
};
NORVA_JSON_RECORD(NamedBackupStatus, (Successes, "successes"), (Failures, "failures"),
                  (LastSuccessAt, "last_success_at", kOmitEmpty), (LastSuccessBackup, "last_success_backup", kOmitEmpty),
                  (LastFailureAt, "last_failure_at", kOmitEmpty), (LastFailureBackup, "last_failure_backup", kOmitEmpty),
                  (LastFailureError, "last_failure_error", kOmitEmpty));

struct LifecycleStatus {
  Time GeneratedAt{};
  SQLiteDatabaseStats SQLite;
  TableCounts Tables;
  BusinessDateRange ClosedOrderBusinessDateRange;
  std::vector<ClosedOrdersBusinessDateCount> ClosedOrdersByBusinessDate;
  std::vector<OutboxStatusCount> Outbox;
  std::int64_t BlockingOutboxMessages = 0;
  RetentionCapability Retention;
  NamedBackupStatus NamedBackups;  // service: the runtime's record of named backups
};
NORVA_JSON_RECORD(LifecycleStatus, (GeneratedAt, "generated_at"), (SQLite, "sqlite"), (Tables, "tables"),
                  (ClosedOrderBusinessDateRange, "closed_order_business_date_range"),
                  (ClosedOrdersByBusinessDate, "closed_orders_by_business_date"), (Outbox, "outbox"),
                  (BlockingOutboxMessages, "blocking_outbox_messages"), (Retention, "retention"),
                  (NamedBackups, "named_backups"));

struct RetentionDryRunCommand : shared::CommandMeta {
  std::string CutoffBusinessDateLocal;
};
NORVA_JSON_RECORD(RetentionDryRunCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (CutoffBusinessDateLocal, "cutoff_business_date_local"));

struct RetentionEligibleCounts {
  std::int64_t ClosedOrders = 0, Checks = 0, Prechecks = 0, PrecheckLines = 0, PrecheckLineModifiers = 0;
  std::int64_t PrecheckDiscounts = 0, PrecheckSurcharges = 0, PrecheckTaxes = 0, Payments = 0, PaymentAttempts = 0;
  std::int64_t OrderLines = 0, OrderLineModifiers = 0, FinancialOperations = 0, FinancialOperationItems = 0;
};
NORVA_JSON_RECORD(RetentionEligibleCounts, (ClosedOrders, "closed_orders"), (Checks, "checks"),
                  (Prechecks, "prechecks"), (PrecheckLines, "precheck_lines"),
                  (PrecheckLineModifiers, "precheck_line_modifiers"), (PrecheckDiscounts, "precheck_discounts"),
                  (PrecheckSurcharges, "precheck_surcharges"), (PrecheckTaxes, "precheck_taxes"),
                  (Payments, "payments"), (PaymentAttempts, "payment_attempts"), (OrderLines, "order_lines"),
                  (OrderLineModifiers, "order_line_modifiers"), (FinancialOperations, "financial_operations"),
                  (FinancialOperationItems, "financial_operation_items"));

// Rows of one table that an archive of the cut-off holds and an apply deletes (its name as the archive
// lines name it).
struct ArchiveTableRowCount {
  std::string Name;
  std::int64_t Rows = 0;
  friend bool operator==(const ArchiveTableRowCount&, const ArchiveTableRowCount&) = default;
};
NORVA_JSON_RECORD(ArchiveTableRowCount, (Name, "name"), (Rows, "rows"));

// Closed orders dated before the cut-off that stay in the runtime database, for one reason (an order
// with several reasons counts under each).
struct ArchiveHeldOrders {
  std::string Reason;
  std::int64_t Orders = 0;
  friend bool operator==(const ArchiveHeldOrders&, const ArchiveHeldOrders&) = default;
};
NORVA_JSON_RECORD(ArchiveHeldOrders, (Reason, "reason"), (Orders, "orders"));

struct RetentionDryRunResult {
  Time GeneratedAt{};
  std::string CutoffBusinessDateLocal;
  std::string Mode;
  std::string ResultMode;
  bool DestructiveApplySupported = false;
  bool Blocked = false;
  std::vector<std::string> BlockReasons;
  RetentionEligibleCounts Eligible;
  std::int64_t ActiveOrders = 0;
  std::int64_t OpenShifts = 0;
  std::int64_t OpenCashSessions = 0;
  std::int64_t BlockingOutboxMessages = 0;
  bool FinancialLedgerProtected = false;
  bool ImmutableSnapshotsProtected = false;
  std::vector<ArchiveTableRowCount> EligibleTables;
  std::vector<ArchiveHeldOrders> HeldOrders;
};
NORVA_JSON_RECORD(RetentionDryRunResult, (GeneratedAt, "generated_at"),
                  (CutoffBusinessDateLocal, "cutoff_business_date_local"), (Mode, "mode"),
                  (ResultMode, "result_mode"), (DestructiveApplySupported, "destructive_apply_supported"),
                  (Blocked, "blocked"), (BlockReasons, "block_reasons"), (Eligible, "eligible"),
                  (ActiveOrders, "active_orders"), (OpenShifts, "open_shifts"),
                  (OpenCashSessions, "open_cash_sessions"), (BlockingOutboxMessages, "blocking_outbox_messages"),
                  (FinancialLedgerProtected, "financial_ledger_protected"),
                  (ImmutableSnapshotsProtected, "immutable_snapshots_protected"),
                  (EligibleTables, "eligible_tables"), (HeldOrders, "held_orders"));

// --- archive export (plan, scope, manifest)

struct ArchiveExportPlanCommand : shared::CommandMeta {
  std::string CutoffBusinessDateLocal;
  std::string Mode;
};
NORVA_JSON_RECORD(ArchiveExportPlanCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (CutoffBusinessDateLocal, "cutoff_business_date_local"),
                  (Mode, "mode"));

struct ArchiveExportCommand : shared::CommandMeta {
  std::string CutoffBusinessDateLocal;
  std::string Reason;
};
NORVA_JSON_RECORD(ArchiveExportCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (CutoffBusinessDateLocal, "cutoff_business_date_local"),
                  (Reason, "reason"));

struct ArchivePlanProtectedFlags {
  bool FinancialLedgerProtected = true;
  bool ImmutableSnapshotsProtected = true;
  bool LocalEventsProtected = true;
  bool OutboxProtected = true;
};
NORVA_JSON_RECORD(ArchivePlanProtectedFlags, (FinancialLedgerProtected, "financial_ledger_protected"),
                  (ImmutableSnapshotsProtected, "immutable_snapshots_protected"),
                  (LocalEventsProtected, "local_events_protected"), (OutboxProtected, "outbox_protected"));

struct ArchivePlanTableManifest {
  std::string Name;
  std::int64_t Rows = 0;
  std::string KeyField;
};
NORVA_JSON_RECORD(ArchivePlanTableManifest, (Name, "name"), (Rows, "rows"), (KeyField, "key_field"));

struct ArchivePlanManifest {
  std::string FormatVersion;
  std::string RestaurantID;
  storage::BusinessDateRange BusinessDateRange;
  std::string CutoffBusinessDateLocal;
  std::vector<ArchivePlanTableManifest> Tables;
};
NORVA_JSON_RECORD(ArchivePlanManifest, (FormatVersion, "format_version"), (RestaurantID, "restaurant_id", kOmitEmpty),
                  (BusinessDateRange, "business_date_range"), (CutoffBusinessDateLocal, "cutoff_business_date_local"),
                  (Tables, "tables"));

struct ArchiveExportPlan {
  Time GeneratedAt{};
  std::string CutoffBusinessDateLocal;
  std::string Mode;
  std::string ResultMode;
  bool DestructiveApplySupported = false;
  bool Blocked = true;
  std::vector<std::string> BlockReasons;
  RetentionEligibleCounts ArchiveSet;
  ArchivePlanProtectedFlags Protected;
  std::int64_t ActiveOrders = 0;
  std::int64_t OpenShifts = 0;
  std::int64_t OpenCashSessions = 0;
  std::int64_t BlockingOutboxMessages = 0;
  ArchivePlanManifest Manifest;
};
NORVA_JSON_RECORD(ArchiveExportPlan, (GeneratedAt, "generated_at"),
                  (CutoffBusinessDateLocal, "cutoff_business_date_local"), (Mode, "mode"),
                  (ResultMode, "result_mode"), (DestructiveApplySupported, "destructive_apply_supported"),
                  (Blocked, "blocked"), (BlockReasons, "block_reasons"), (ArchiveSet, "archive_set"),
                  (Protected, "protected"), (ActiveOrders, "active_orders"), (OpenShifts, "open_shifts"),
                  (OpenCashSessions, "open_cash_sessions"), (BlockingOutboxMessages, "blocking_outbox_messages"),
                  (Manifest, "manifest"));

// The 23 archive counters (21 row sets, the blocking outbox messages, all rows).
struct ArchiveExportCounts {
  std::int64_t ClosedOrders = 0, OrderGuests = 0, OrderLines = 0, OrderLineModifiers = 0, KitchenTickets = 0;
  std::int64_t KitchenTicketEvents = 0, OrderLineDiscounts = 0, OrderSurcharges = 0, Prechecks = 0;
  std::int64_t PrecheckLines = 0, PrecheckLineModifiers = 0, PrecheckDiscounts = 0, PrecheckSurcharges = 0;
  std::int64_t PrecheckTaxes = 0, Payments = 0, PaymentAttempts = 0, Checks = 0, FinancialOperations = 0;
  std::int64_t FinancialOperationItems = 0, LocalEventReferences = 0, OutboxMessageReferences = 0;
  std::int64_t BlockingOutboxMessages = 0;
  std::int64_t ArchivedRows = 0;
  friend bool operator==(const ArchiveExportCounts&, const ArchiveExportCounts&) = default;
};
NORVA_JSON_RECORD(ArchiveExportCounts, (ClosedOrders, "closed_orders"), (OrderGuests, "order_guests"),
                  (OrderLines, "order_lines"), (OrderLineModifiers, "order_line_modifiers"),
                  (KitchenTickets, "kitchen_tickets"), (KitchenTicketEvents, "kitchen_ticket_events"),
                  (OrderLineDiscounts, "order_line_discounts"), (OrderSurcharges, "order_surcharges"),
                  (Prechecks, "prechecks"), (PrecheckLines, "precheck_lines"),
                  (PrecheckLineModifiers, "precheck_line_modifiers"), (PrecheckDiscounts, "precheck_discounts"),
                  (PrecheckSurcharges, "precheck_surcharges"), (PrecheckTaxes, "precheck_taxes"),
                  (Payments, "payments"), (PaymentAttempts, "payment_attempts"), (Checks, "checks"),
                  (FinancialOperations, "financial_operations"),
                  (FinancialOperationItems, "financial_operation_items"),
                  (LocalEventReferences, "local_event_references"),
                  (OutboxMessageReferences, "outbox_message_references"),
                  (BlockingOutboxMessages, "blocking_outbox_messages"), (ArchivedRows, "archived_rows"));

// Where an archive comes from. RuntimeVersions and SchemaMigrations hold one JSON object text per
// row (ArchiveMetadataRow: column name to value).
struct ArchiveSourceMetadata {
  SQLiteDatabaseStats SQLite;
  std::string SourceNodeDeviceID;
  std::string SourceDeviceCode;
  std::string SourceDeviceName;
  std::string SourceDeviceType;
  std::string SourcePairedAt;
  std::vector<std::string> RuntimeVersions;
  std::vector<std::string> SchemaMigrations;
};
NORVA_JSON_RECORD(ArchiveSourceMetadata, (SQLite, "sqlite"), (SourceNodeDeviceID, "source_node_device_id", kOmitEmpty),
                  (SourceDeviceCode, "source_device_code", kOmitEmpty),
                  (SourceDeviceName, "source_device_name", kOmitEmpty),
                  (SourceDeviceType, "source_device_type", kOmitEmpty),
                  (SourcePairedAt, "source_paired_at", kOmitEmpty),
                  (RuntimeVersions, "runtime_versions", kOmitEmpty | kRawJSON),
                  (SchemaMigrations, "schema_migrations", kOmitEmpty | kRawJSON));

// One archived row: its row name and the row as a compact JSON object text whose keys are sorted in
// ascending byte order and whose strings escape '<', '>', '&', U+2028 and U+2029 (the line form).
struct ArchiveExportRow {
  std::string Table;
  std::string Row;
};

// What the store reads for an export (no JSON form).
struct ArchiveExportScope {
  ArchiveExportCounts Counts;
  storage::BusinessDateRange BusinessDateRange;
  ArchiveSourceMetadata Source;
  std::vector<std::string> BlockReasons;
  bool Blocked = false;
  std::vector<ArchiveExportRow> Rows;
};

struct ArchiveTableManifest {
  std::string Name;
  std::int64_t Rows = 0;
  bool PayloadIncluded = false;
  std::string Content;
};
NORVA_JSON_RECORD(ArchiveTableManifest, (Name, "name"), (Rows, "rows"), (PayloadIncluded, "payload_included"),
                  (Content, "content"));

struct ArchiveManifest {
  std::string Version;
  std::string Mode;
  std::string ResultMode;
  bool DestructiveApplySupported = false;
  bool RuntimeRowsDeleted = false;
  Time GeneratedAt{};
  std::string ArchiveID;
  std::string CutoffBusinessDateLocal;
  std::string Reason;
  std::string ArchivePath;
  std::string ManifestPath;
  std::string SHA256;
  ArchiveExportCounts Counts;
  storage::BusinessDateRange BusinessDateRange;
  std::vector<ArchiveTableManifest> Tables;
  ArchiveSourceMetadata Source;
  bool Blocked = false;
  std::optional<std::vector<std::string>> BlockReasons;  // null when there is none
  bool FinancialLedgerProtected = false;
  bool ImmutableSnapshotsProtected = false;
  bool ExportCreated = false;
};
NORVA_JSON_RECORD(ArchiveManifest, (Version, "version"), (Mode, "mode"), (ResultMode, "result_mode"),
                  (DestructiveApplySupported, "destructive_apply_supported"),
                  (RuntimeRowsDeleted, "runtime_rows_deleted"), (GeneratedAt, "generated_at"),
                  (ArchiveID, "archive_id"), (CutoffBusinessDateLocal, "cutoff_business_date_local"),
                  (Reason, "reason", kOmitEmpty), (ArchivePath, "archive_path"), (ManifestPath, "manifest_path"),
                  (SHA256, "sha256"), (Counts, "counts"), (BusinessDateRange, "business_date_range"),
                  (Tables, "tables"), (Source, "source"), (Blocked, "blocked"), (BlockReasons, "block_reasons"),
                  (FinancialLedgerProtected, "financial_ledger_protected"),
                  (ImmutableSnapshotsProtected, "immutable_snapshots_protected"), (ExportCreated, "export_created"));

// --- verification, read plan, lookup

struct ArchiveVerifyCommand : shared::CommandMeta {
  std::string ArchiveID;
  std::string ManifestPath;
  std::string ArchivePath;
};
NORVA_JSON_RECORD(ArchiveVerifyCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ArchiveID, "archive_id"), (ManifestPath, "manifest_path"),
                  (ArchivePath, "archive_path"));

struct ArchiveReadPlanCommand : shared::CommandMeta {
  std::string ArchiveID;
  std::string ManifestPath;
  std::string ArchivePath;
  std::string BusinessDateLocal;
  std::string OrderID;
  std::string CheckID;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};
NORVA_JSON_RECORD(ArchiveReadPlanCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ArchiveID, "archive_id"), (ManifestPath, "manifest_path"),
                  (ArchivePath, "archive_path"), (BusinessDateLocal, "business_date_local"), (OrderID, "order_id"),
                  (CheckID, "check_id"), (Limit, "limit"), (Offset, "offset"));

struct ArchiveLookupCommand : shared::CommandMeta {
  std::string ArchiveID;
  std::string ManifestPath;
  std::string ArchivePath;
  std::string CheckID;
  std::string OrderID;
};
NORVA_JSON_RECORD(ArchiveLookupCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ArchiveID, "archive_id"), (ManifestPath, "manifest_path"),
                  (ArchivePath, "archive_path"), (CheckID, "check_id"), (OrderID, "order_id"));

struct ArchiveVerificationSummary {
  std::string ArchivePath;
  std::string ManifestPath;
  std::string ArchiveSHA256;
  std::string ComputedSHA256;
  ArchiveExportCounts Counts;
  storage::BusinessDateRange BusinessDateRange;
  bool ArchiveExists = false;
  bool ManifestExists = false;
  bool ManifestVersionMatched = false;
  bool SHA256Matched = false;
  bool CountsMatchedManifest = false;
  bool SnapshotPayloadPresent = true;
  bool IdentityFieldsPresent = true;
  bool BusinessDateConsistent = true;
  bool RuntimeRowsNotDeleted = true;
  bool PayloadPolicyPreserved = true;
};
NORVA_JSON_RECORD(ArchiveVerificationSummary, (ArchivePath, "archive_path", kOmitEmpty),
                  (ManifestPath, "manifest_path", kOmitEmpty), (ArchiveSHA256, "archive_sha256", kOmitEmpty),
                  (ComputedSHA256, "computed_sha256", kOmitEmpty), (Counts, "counts"),
                  (BusinessDateRange, "business_date_range"), (ArchiveExists, "archive_exists"),
                  (ManifestExists, "manifest_exists"), (ManifestVersionMatched, "manifest_version_matched"),
                  (SHA256Matched, "sha256_matched"), (CountsMatchedManifest, "counts_matched_manifest"),
                  (SnapshotPayloadPresent, "snapshot_payload_present"),
                  (IdentityFieldsPresent, "identity_fields_present"),
                  (BusinessDateConsistent, "business_date_consistent"),
                  (RuntimeRowsNotDeleted, "runtime_rows_not_deleted"),
                  (PayloadPolicyPreserved, "payload_policy_preserved"));

struct ArchiveVerifyResult {
  Time GeneratedAt{};
  bool Valid = false;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
  std::string ArchiveID;
  std::string CutoffBusinessDateLocal;
  std::string ArchivePath;
  std::string ManifestPath;
  bool RuntimeRowsDeleted = false;
  bool DestructiveApplySupported = false;
  ArchiveExportCounts Counts;
  storage::BusinessDateRange BusinessDateRange;
  std::vector<ArchiveTableManifest> Tables;
  ArchiveVerificationSummary Verification;
};
NORVA_JSON_RECORD(ArchiveVerifyResult, (GeneratedAt, "generated_at"), (Valid, "valid"),
                  (Warnings, "warnings", kOmitEmpty), (Errors, "errors", kOmitEmpty),
                  (ArchiveID, "archive_id", kOmitEmpty), (CutoffBusinessDateLocal, "cutoff_business_date_local", kOmitEmpty),
                  (ArchivePath, "archive_path", kOmitEmpty), (ManifestPath, "manifest_path", kOmitEmpty),
                  (RuntimeRowsDeleted, "runtime_rows_deleted"),
                  (DestructiveApplySupported, "destructive_apply_supported"), (Counts, "counts"),
                  (BusinessDateRange, "business_date_range"), (Tables, "tables", kOmitEmpty),
                  (Verification, "verification"));

struct ArchiveLookupRelatedCounts {
  std::int64_t OrderLines = 0;
  std::int64_t Payments = 0;
  std::int64_t FinancialOperations = 0;
  std::int64_t FinancialOperationItems = 0;
};
NORVA_JSON_RECORD(ArchiveLookupRelatedCounts, (OrderLines, "order_lines"), (Payments, "payments"),
                  (FinancialOperations, "financial_operations"),
                  (FinancialOperationItems, "financial_operation_items"));

struct ArchiveReadPlanClosedOrder {
  std::string OrderID;
  std::string CheckID;
  std::string PrecheckID;
  std::string BusinessDateLocal;
  std::string ClosedAt;
  std::string CurrencyCode;
  std::int64_t Total = 0;
  std::string DocumentState = "archived_preview";
  bool RuntimeRestored = false;
  bool CheckSnapshotPresent = false;
  bool PrecheckSnapshotPresent = false;
  ArchiveLookupRelatedCounts RelatedCounts;
};
NORVA_JSON_RECORD(ArchiveReadPlanClosedOrder, (OrderID, "order_id"), (CheckID, "check_id"),
                  (PrecheckID, "precheck_id", kOmitEmpty), (BusinessDateLocal, "business_date_local", kOmitEmpty),
                  (ClosedAt, "closed_at", kOmitEmpty), (CurrencyCode, "currency_code", kOmitEmpty), (Total, "total"),
                  (DocumentState, "document_state"), (RuntimeRestored, "runtime_restored"),
                  (CheckSnapshotPresent, "check_snapshot_present"),
                  (PrecheckSnapshotPresent, "precheck_snapshot_present"), (RelatedCounts, "related_counts"));

struct ArchiveReadPlan {
  Time GeneratedAt{};
  std::string ResultMode = "read_plan_only";
  bool Blocked = false;
  std::vector<std::string> BlockReasons;
  std::string ArchiveID;
  std::string CutoffBusinessDateLocal;
  std::string ArchiveSHA256;
  std::string ComputedSHA256;
  ArchiveExportCounts Counts;
  storage::BusinessDateRange BusinessDateRange;
  std::optional<std::vector<ArchiveTableManifest>> Tables;  // null without a manifest
  ArchiveVerificationSummary Verification;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::int64_t Returned = 0;
  bool RuntimeRowsDeleted = false;
  bool RuntimeRestored = false;
  std::string PayloadPolicy = "archive_preview_without_sync_payloads";
  std::optional<std::vector<ArchiveReadPlanClosedOrder>> ArchivedClosedOrders;  // null when blocked
};
NORVA_JSON_RECORD(ArchiveReadPlan, (GeneratedAt, "generated_at"), (ResultMode, "result_mode"), (Blocked, "blocked"),
                  (BlockReasons, "block_reasons", kOmitEmpty), (ArchiveID, "archive_id", kOmitEmpty),
                  (CutoffBusinessDateLocal, "cutoff_business_date_local", kOmitEmpty),
                  (ArchiveSHA256, "archive_sha256", kOmitEmpty), (ComputedSHA256, "computed_sha256", kOmitEmpty),
                  (Counts, "counts"), (BusinessDateRange, "business_date_range"), (Tables, "tables"),
                  (Verification, "verification"), (Limit, "limit"), (Offset, "offset"), (Returned, "returned"),
                  (RuntimeRowsDeleted, "runtime_rows_deleted"), (RuntimeRestored, "runtime_restored"),
                  (PayloadPolicy, "payload_policy"), (ArchivedClosedOrders, "archived_closed_orders"));

struct ArchiveLookupKey {
  std::string CheckID;
  std::string OrderID;
  bool Found = false;
};
NORVA_JSON_RECORD(ArchiveLookupKey, (CheckID, "check_id", kOmitEmpty), (OrderID, "order_id", kOmitEmpty),
                  (Found, "found"));

// A document of the archive; Snapshot is its JSON object text.
struct ArchiveLookupDocument {
  std::string ID;
  std::string BusinessDateLocal;
  std::string Snapshot = "{}";
};
NORVA_JSON_RECORD(ArchiveLookupDocument, (ID, "id"), (BusinessDateLocal, "business_date_local", kOmitEmpty),
                  (Snapshot, "snapshot", kRawJSON));

struct ArchiveLookupPreview {
  Time GeneratedAt{};
  std::string ResultMode = "archive_lookup_preview";
  bool Blocked = false;
  std::vector<std::string> BlockReasons;
  std::string ArchiveID;
  ArchiveLookupKey Lookup;
  std::optional<ArchiveLookupDocument> Check;
  std::optional<ArchiveLookupDocument> Precheck;
  ArchiveLookupRelatedCounts RelatedCounts;
  ArchiveVerificationSummary Verification;
  // The fulfilment of a delivery or pickup order: its archived row as the snapshot.
  std::optional<ArchiveLookupDocument> Fulfillment;
};
NORVA_JSON_RECORD(ArchiveLookupPreview, (GeneratedAt, "generated_at"), (ResultMode, "result_mode"),
                  (Blocked, "blocked", kOmitEmpty), (BlockReasons, "block_reasons", kOmitEmpty),
                  (ArchiveID, "archive_id", kOmitEmpty), (Lookup, "lookup"), (Check, "check", kOmitEmpty),
                  (Precheck, "precheck", kOmitEmpty), (RelatedCounts, "related_counts"),
                  (Verification, "verification"), (Fulfillment, "fulfillment", kOmitEmpty));

// --- apply plan and readiness

struct ArchiveApplyPlanCommand : shared::CommandMeta {
  std::string ArchiveID;
  std::string CutoffBusinessDateLocal;
  std::string ArchivePath;
  std::string ManifestPath;
  std::string Mode;
  // The SHA-256 of the verified archive the operator confirms; the destructive apply runs only when it
  // matches.
  std::string ConfirmArchiveSHA256;
};
NORVA_JSON_RECORD(ArchiveApplyPlanCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ArchiveID, "archive_id"),
                  (CutoffBusinessDateLocal, "cutoff_business_date_local"), (ArchivePath, "archive_path"),
                  (ManifestPath, "manifest_path"), (Mode, "mode"),
                  (ConfirmArchiveSHA256, "confirm_archive_sha256", kOmitEmpty));

struct ArchiveApplyReadinessCommand : shared::CommandMeta {
  std::string ArchiveID;
  std::string CutoffBusinessDateLocal;
  std::string ArchivePath;
  std::string ManifestPath;
  std::string Mode;
};
NORVA_JSON_RECORD(ArchiveApplyReadinessCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ArchiveID, "archive_id"),
                  (CutoffBusinessDateLocal, "cutoff_business_date_local"), (ArchivePath, "archive_path"),
                  (ManifestPath, "manifest_path"), (Mode, "mode"));

// What the store reports of the runtime rows an archive of a cut-off would hold now (no JSON form).
struct ArchiveApplyRuntimeScope {
  ArchiveExportCounts Counts;
  std::int64_t ActiveOrders = 0;
  std::int64_t OpenShifts = 0;
  std::int64_t OpenCashSessions = 0;
  std::int64_t BlockingOutboxMessages = 0;
  std::vector<ArchiveTableRowCount> Tables;
  std::vector<ArchiveHeldOrders> HeldOrders;
  // Whether the rows were counted: a scope that its open boundaries or unsent outbox already block
  // is not (Counts, Tables and HeldOrders stay empty).
  bool Counted = false;
};

struct ArchiveApplyPlan {
  Time GeneratedAt{};
  std::string CutoffBusinessDateLocal;
  std::string ArchiveID;
  std::string ArchiveSHA256;
  std::string ResultMode = "apply_blocked";
  std::string Mode = "plan_only";
  bool DestructiveApplySupported = true;
  bool RuntimeRowsDeleted = false;
  bool Blocked = true;
  std::optional<std::vector<std::string>> BlockReasons;  // null when there is none
  ArchiveExportCounts EligibleCounts;
  ArchiveExportCounts ArchiveCounts;
  ArchivePlanProtectedFlags Protected;
  std::int64_t ActiveOrders = 0;
  std::int64_t OpenShifts = 0;
  std::int64_t OpenCashSessions = 0;
  std::int64_t BlockingOutboxMessages = 0;
  ArchiveVerificationSummary Verification;
  // The runtime rows per table (after a destructive apply, those it deleted) and the closed orders
  // before the cut-off that stay, by reason.
  std::vector<ArchiveTableRowCount> EligibleTables;
  std::vector<ArchiveHeldOrders> HeldOrders;
};
NORVA_JSON_RECORD(ArchiveApplyPlan, (GeneratedAt, "generated_at"),
                  (CutoffBusinessDateLocal, "cutoff_business_date_local"), (ArchiveID, "archive_id", kOmitEmpty),
                  (ArchiveSHA256, "archive_sha256", kOmitEmpty), (ResultMode, "result_mode"), (Mode, "mode"),
                  (DestructiveApplySupported, "destructive_apply_supported"),
                  (RuntimeRowsDeleted, "runtime_rows_deleted"), (Blocked, "blocked"),
                  (BlockReasons, "block_reasons"), (EligibleCounts, "eligible_counts"),
                  (ArchiveCounts, "archive_counts"), (Protected, "protected"), (ActiveOrders, "active_orders"),
                  (OpenShifts, "open_shifts"), (OpenCashSessions, "open_cash_sessions"),
                  (BlockingOutboxMessages, "blocking_outbox_messages"), (Verification, "verification"),
                  (EligibleTables, "eligible_tables"), (HeldOrders, "held_orders"));

struct ArchiveOpenOperationalBoundaries {
  std::int64_t ActiveOrders = 0;
  std::int64_t OpenShifts = 0;
  std::int64_t OpenCashSessions = 0;
  bool Open = false;
};
NORVA_JSON_RECORD(ArchiveOpenOperationalBoundaries, (ActiveOrders, "active_orders"), (OpenShifts, "open_shifts"),
                  (OpenCashSessions, "open_cash_sessions"), (Open, "open"));

struct ArchiveApplyReadiness {
  Time GeneratedAt{};
  std::string CutoffBusinessDateLocal;
  std::string ArchiveID;
  std::string ArchiveSHA256;
  std::string ResultMode = "apply_readiness_only";
  bool DestructiveApplySupported = true;
  bool ReadyForDestructiveApply = false;
  bool RuntimeRowsDeleted = false;
  bool ArchiveVerified = false;
  bool ManifestVerified = false;
  bool SnapshotPayloadVerified = false;
  bool RuntimeScopeVerified = false;
  std::int64_t BlockingOutboxCount = 0;
  bool PendingEdgeToCloudOutbox = false;
  ArchiveOpenOperationalBoundaries OpenOperationalBoundaries;
  ArchivePlanProtectedFlags ProtectedData;
  std::optional<std::vector<std::string>> BlockReasons;
  std::string HumanSummary;
  ArchiveExportCounts EligibleCounts;
  ArchiveExportCounts ArchiveCounts;
  ArchiveVerificationSummary Verification;
  std::vector<ArchiveTableRowCount> EligibleTables;
  std::vector<ArchiveHeldOrders> HeldOrders;
};
NORVA_JSON_RECORD(ArchiveApplyReadiness, (GeneratedAt, "generated_at"),
                  (CutoffBusinessDateLocal, "cutoff_business_date_local"), (ArchiveID, "archive_id", kOmitEmpty),
                  (ArchiveSHA256, "archive_sha256", kOmitEmpty), (ResultMode, "result_mode"),
                  (DestructiveApplySupported, "destructive_apply_supported"),
                  (ReadyForDestructiveApply, "ready_for_destructive_apply"),
                  (RuntimeRowsDeleted, "runtime_rows_deleted"), (ArchiveVerified, "archive_verified"),
                  (ManifestVerified, "manifest_verified"), (SnapshotPayloadVerified, "snapshot_payload_verified"),
                  (RuntimeScopeVerified, "runtime_scope_verified"), (BlockingOutboxCount, "blocking_outbox_count"),
                  (PendingEdgeToCloudOutbox, "pending_edge_to_cloud_outbox"),
                  (OpenOperationalBoundaries, "open_operational_boundaries"), (ProtectedData, "protected_data"),
                  (BlockReasons, "block_reasons"), (HumanSummary, "human_summary"),
                  (EligibleCounts, "eligible_counts"), (ArchiveCounts, "archive_counts"),
                  (Verification, "verification"), (EligibleTables, "eligible_tables"),
                  (HeldOrders, "held_orders"));

}  // namespace norva::storage
