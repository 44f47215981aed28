// The storage lifecycle store: database statistics and row counts, the eligibility rule that decides
// which closed business days may leave the runtime database, the counts and blockers of a retention
// dry run, of an archive export plan and of the apply's runtime scope, the rows of an export with the
// metadata of their source, and the destructive apply that deletes what an archive holds.
//
// The rule is written once, as the common table expression eligible_orders at the head of every
// statement that needs it, with the cut-off as its one parameter (?1); eligible_refs extends it to the
// journal and outbox rows of the archived aggregates. Every statement is fixed text.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/domain/business_day.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::posstore {

namespace storage_lifecycle {

using storage::ArchiveExportCounts;
using storage::RetentionEligibleCounts;

// The eligibility rule: closed orders whose check is dated before the cut-off, that took part in no
// guest transfer and carry no payment evidence, provider commission confirmation or evidence
// resolution (of the order, its check or one of its payments), and that have no row still in use: a
// ticket unit still valid for entry, a fulfilment neither completed nor cancelled, a manual delivery
// checkpoint still to be sent, a provider compensation not completed. An order that stays holds back
// the order it names as its source or as the order it reverses (a refund's reopened order names the
// refunded one).
#define NORVA_CANDIDATE_CONDITIONS                                                                             \
  "o.status = 'closed' AND c.business_date_local < ?1 "
#define NORVA_KEPT_BY_RULE(o, c)                                                                               \
  "EXISTS (SELECT 1 FROM order_guest_transfers t WHERE t.source_order_id = " o ".id OR t.child_order_id = " o ".id)"
#define NORVA_HAS_EVIDENCE(o, c)                                                                               \
  "(EXISTS (SELECT 1 FROM payment_evidence e WHERE e.order_id = " o ".id) "                                    \
  "OR EXISTS (SELECT 1 FROM payment_evidence e JOIN payments p ON p.id = e.applied_payment_id "                \
  "JOIN prechecks pc ON pc.id = p.precheck_id WHERE pc.order_id = " o ".id))"
#define NORVA_HAS_COMMISSION(o, c)                                                                             \
  "EXISTS (SELECT 1 FROM provider_commission_confirmations p WHERE p.order_id = " o ".id)"
#define NORVA_HAS_RESOLUTION(o, c)                                                                             \
  "(EXISTS (SELECT 1 FROM payment_evidence_resolutions r WHERE r.order_id = " o ".id OR r.check_id = " c ".id) " \
  "OR EXISTS (SELECT 1 FROM payment_evidence_resolutions r JOIN payments p ON p.id = r.payment_id "            \
  "JOIN prechecks pc ON pc.id = p.precheck_id WHERE pc.order_id = " o ".id))"
#define NORVA_HAS_ACTIVE_TICKET(o, c)                                                                          \
  "EXISTS (SELECT 1 FROM ticket_units u WHERE u.order_id = " o ".id AND u.status = 'active')"
#define NORVA_HAS_OPEN_FULFILLMENT(o, c)                                                                       \
  "EXISTS (SELECT 1 FROM fulfillments f WHERE f.order_id = " o ".id AND f.state NOT IN ('completed', 'cancelled'))"
#define NORVA_HAS_PENDING_CHECKPOINT(o, c)                                                                     \
  "EXISTS (SELECT 1 FROM delivery_manual_current_checkpoint_state k WHERE k.source_order_id = " o ".id "       \
  "AND k.status = 'pending')"
#define NORVA_HAS_OPEN_COMPENSATION(o, c)                                                                      \
  "EXISTS (SELECT 1 FROM financial_compensations fc WHERE fc.order_id = " o ".id AND NOT EXISTS "              \
  "(SELECT 1 FROM financial_compensation_completions cc WHERE cc.compensation_id = fc.id))"

// The rule's exclusions and rows in use of an order r by its id alone (for the orders that name one
// of the candidates).
#define NORVA_ORDER_STAYS(r)                                                                                   \
  "(" NORVA_KEPT_BY_RULE(r, r) " OR EXISTS (SELECT 1 FROM payment_evidence e WHERE e.order_id = " r ".id) "     \
  "OR " NORVA_HAS_COMMISSION(r, r) " OR EXISTS (SELECT 1 FROM payment_evidence_resolutions pr "                \
  "WHERE pr.order_id = " r ".id) OR " NORVA_HAS_ACTIVE_TICKET(r, r) " OR " NORVA_HAS_OPEN_FULFILLMENT(r, r)     \
  " OR " NORVA_HAS_PENDING_CHECKPOINT(r, r) " OR " NORVA_HAS_OPEN_COMPENSATION(r, r) ")"
// A refund's or a compensation's reopened order that was given up (cancelled, without a check of its
// own) names the order it reverses: it goes with that order, unless it has a row still in use itself.
#define NORVA_DEPENDENT(r)                                                                                     \
  "(" r ".status = 'cancelled' AND NOT EXISTS (SELECT 1 FROM checks x WHERE x.order_id = " r ".id) "            \
  "AND NOT " NORVA_ORDER_STAYS(r) ")"
// An order that names o as the order it reverses or as its source, and that does not go with o: not a
// dependent, and not itself a closed order of a check before the cut-off without exclusions or rows in
// use. (Orders named further up a chain are not followed: such a chain fails the apply's commit on its
// foreign key, named in the error, and deletes nothing.)
#define NORVA_NAMED_BY_STAYING_ORDER(o, c)                                                                     \
  "EXISTS (SELECT 1 FROM orders r WHERE (r.reversed_from_order_id = " o ".id OR r.source_order_id = " o ".id) " \
  "AND NOT " NORVA_DEPENDENT("r") " AND NOT (r.status = 'closed' AND EXISTS (SELECT 1 FROM checks rc "          \
  "WHERE rc.order_id = r.id AND rc.business_date_local < ?1) AND NOT " NORVA_ORDER_STAYS("r") "))"

// The candidates of the rule among the orders whose check also meets `checks` (conditions on c, each
// as "AND <condition> "; empty for every check).
#define NORVA_CANDIDATES_CTE(checks)                                                                           \
  "WITH candidate_orders(id) AS (SELECT o.id FROM orders o JOIN checks c ON c.order_id = o.id "                \
  "WHERE " NORVA_CANDIDATE_CONDITIONS checks                                                                   \
  "AND NOT " NORVA_KEPT_BY_RULE("o", "c") " AND NOT " NORVA_HAS_EVIDENCE("o", "c")                             \
  " AND NOT " NORVA_HAS_COMMISSION("o", "c") " AND NOT " NORVA_HAS_RESOLUTION("o", "c")                        \
  " AND NOT " NORVA_HAS_ACTIVE_TICKET("o", "c") " AND NOT " NORVA_HAS_OPEN_FULFILLMENT("o", "c")               \
  " AND NOT " NORVA_HAS_PENDING_CHECKPOINT("o", "c") " AND NOT " NORVA_HAS_OPEN_COMPENSATION("o", "c")         \
  " AND NOT " NORVA_NAMED_BY_STAYING_ORDER("o", "c") ")"

// The eligible orders among those whose check meets `checks`, with the orders that go with them.
#define NORVA_ELIGIBLE_ORDERS(checks)                                                                          \
  NORVA_CANDIDATES_CTE(checks) ", eligible_orders AS (SELECT id FROM candidate_orders UNION ALL "              \
  "SELECT r.id FROM orders r WHERE r.reversed_from_order_id IN candidate_orders AND " NORVA_DEPENDENT("r") ")"

constexpr std::string_view kEligibleOrders = NORVA_ELIGIBLE_ORDERS("");
// The rule's orders by a read of their ids in one statement: what the export's listing in parts gives.
constexpr std::string_view kListingOrders = " SELECT id FROM eligible_orders ORDER BY id";

// The export lists the rule's orders a part at a time: each part is a range of the checks before the
// cut-off in the order of their index on (business date, close time, id), the key of a check. An order
// has one check at most, so the parts divide the candidates between them, and an order that goes with
// a candidate (a refund's given-up reopened order) is listed in its candidate's part alone.
#define NORVA_CHECK_KEY(c) "(" c ".business_date_local, " c ".closed_at, " c ".id)"
// The key of the last check of a part: the (?5 + 1)-th check before the cut-off (?1) after the key
// (?2, ?3, ?4), read from the index alone; no row when fewer are left.
constexpr std::string_view kListingPartEnd =
    "SELECT business_date_local, closed_at, id FROM checks WHERE business_date_local < ?1 AND " NORVA_CHECK_KEY(
        "checks") " > (?2, ?3, ?4) ORDER BY business_date_local, closed_at, id LIMIT 1 OFFSET ?5";
// The rule's orders of the checks after the key (?2, ?3, ?4) up to the key (?5, ?6, ?7).
#define NORVA_CHECKS_OF_PART "AND " NORVA_CHECK_KEY("c") " > (?2, ?3, ?4) AND " NORVA_CHECK_KEY("c") " <= (?5, ?6, ?7) "
constexpr std::string_view kListingPart = NORVA_ELIGIBLE_ORDERS(NORVA_CHECKS_OF_PART) " SELECT id FROM eligible_orders";
// The conditions on c of the checks of such a part, after those of the rule's candidates.
constexpr std::string_view kChecksOfPart = NORVA_CHECKS_OF_PART;
#undef NORVA_CHECKS_OF_PART
#undef NORVA_CHECK_KEY
#undef NORVA_ELIGIBLE_ORDERS
// The same orders given as a JSON array of their ids (?1): the export's statements after its listing.
constexpr std::string_view kGivenOrders = "WITH eligible_orders(id) AS (SELECT value FROM json_each(?1))";
// The same orders as they were listed before the apply's first delete (no parameter), and their
// journal and outbox references listed with them in _tmp_eligible_refs.
constexpr std::string_view kListedOrders = "WITH eligible_orders AS (SELECT id FROM _tmp_eligible_order_ids)";
constexpr std::string_view kListedRefs =
    ", eligible_refs(aggregate_type, aggregate_id) AS (SELECT aggregate_type, aggregate_id FROM _tmp_eligible_refs)";
// The journal and outbox references of the eligible orders' aggregates, read through two references
// to eligible_orders (each reference of a common table expression is expanded anew, with the rule's
// subqueries).
constexpr std::string_view kEligibleRefs =
    ", eligible_refs(aggregate_type, aggregate_id) AS (SELECT 'Order', id FROM eligible_orders "
    "UNION ALL SELECT x.aggregate_type, x.aggregate_id FROM ("
    "SELECT 'Check' AS aggregate_type, id AS aggregate_id, order_id FROM checks "
    "UNION ALL SELECT 'Precheck', id, order_id FROM prechecks "
    "UNION ALL SELECT 'Payment', p.id, pc.order_id FROM payments p JOIN prechecks pc ON pc.id = p.precheck_id "
    "UNION ALL SELECT 'FinancialOperation', f.id, ch.order_id FROM financial_operations f "
    "JOIN checks ch ON ch.id = f.check_id "
    "UNION ALL SELECT 'KitchenTicket', id, order_id FROM kitchen_tickets "
    "UNION ALL SELECT 'Ticket', id, order_id FROM ticket_units "
    "UNION ALL SELECT 'TicketUnit', id, order_id FROM ticket_units) x "
    "WHERE x.order_id IN (SELECT id FROM eligible_orders))";

// Why a closed order before the cut-off stays, each with the condition on o (the order) and c (its
// check), in the order of the rule.
struct HoldReason {
  std::string_view reason;
  std::string_view condition;
};
constexpr std::array<HoldReason, 9> kHoldReasons = {{
    {"guest_transfer", NORVA_KEPT_BY_RULE("o", "c")},
    {"payment_evidence", NORVA_HAS_EVIDENCE("o", "c")},
    {"provider_commission_confirmation", NORVA_HAS_COMMISSION("o", "c")},
    {"payment_evidence_resolution", NORVA_HAS_RESOLUTION("o", "c")},
    {"active_ticket_unit", NORVA_HAS_ACTIVE_TICKET("o", "c")},
    {"open_fulfillment", NORVA_HAS_OPEN_FULFILLMENT("o", "c")},
    {"pending_delivery_checkpoint", NORVA_HAS_PENDING_CHECKPOINT("o", "c")},
    {"open_compensation", NORVA_HAS_OPEN_COMPENSATION("o", "c")},
    {"referenced_by_kept_order", NORVA_NAMED_BY_STAYING_ORDER("o", "c")},
}};
// The closed orders whose check is before the cut-off, each with its check (o and c).
#define NORVA_CLOSED_BEFORE_CUTOFF " FROM orders o JOIN checks c ON c.order_id = o.id WHERE " NORVA_CANDIDATE_CONDITIONS
constexpr std::string_view kHeldByReasonCount = "SELECT COUNT(*)" NORVA_CLOSED_BEFORE_CUTOFF "AND ";
constexpr std::string_view kClosedBeforeCutoff = NORVA_CLOSED_BEFORE_CUTOFF;
#undef NORVA_CLOSED_BEFORE_CUTOFF
#undef NORVA_CANDIDATES_CTE
#undef NORVA_DEPENDENT
#undef NORVA_ORDER_STAYS
#undef NORVA_NAMED_BY_STAYING_ORDER
#undef NORVA_CANDIDATE_CONDITIONS
#undef NORVA_KEPT_BY_RULE
#undef NORVA_HAS_EVIDENCE
#undef NORVA_HAS_COMMISSION
#undef NORVA_HAS_RESOLUTION
#undef NORVA_HAS_ACTIVE_TICKET
#undef NORVA_HAS_OPEN_FULFILLMENT
#undef NORVA_HAS_PENDING_CHECKPOINT
#undef NORVA_HAS_OPEN_COMPENSATION

#define NORVA_ELIGIBLE "(SELECT id FROM eligible_orders)"
#define NORVA_PRECHECKS "(SELECT id FROM prechecks WHERE order_id IN " NORVA_ELIGIBLE ")"
#define NORVA_CHECKS "(SELECT id FROM checks WHERE order_id IN " NORVA_ELIGIBLE ")"
#define NORVA_LINES "(SELECT id FROM order_lines WHERE order_id IN " NORVA_ELIGIBLE ")"
#define NORVA_INTAKES "(SELECT delivery_order_id FROM delivery_intakes WHERE order_id IN " NORVA_ELIGIBLE ")"
#define NORVA_CREATIONS \
  "(SELECT delivery_order_id FROM system_delivery_order_creations WHERE order_id IN " NORVA_ELIGIBLE ")"
#define NORVA_COMPENSATIONS "(SELECT id FROM financial_compensations WHERE order_id IN " NORVA_ELIGIBLE ")"
#define NORVA_REFS "(aggregate_type, aggregate_id) IN (SELECT aggregate_type, aggregate_id FROM eligible_refs)"

#define NORVA_EVENT_SUMMARY_COLUMNS                                                                            \
  "id, event_id, command_id, envelope_version, event_type, aggregate_type, aggregate_id, restaurant_id, "        \
  "device_id, node_device_id, client_device_id, shift_id, actor_employee_id, session_id, occurred_at, created_at, " \
  "'summary_without_payload' AS payload_policy, octet_length(payload_json) AS payload_size_bytes"
#define NORVA_OUTBOX_SUMMARY_COLUMNS                                                                             \
  "id, command_id, sequence_no, origin, restaurant_id, device_id, node_device_id, client_device_id, "            \
  "actor_employee_id, session_id, aggregate_type, aggregate_id, command_type, sync_direction, status, attempts, " \
  "next_retry_at, locked_at, locked_by, sent_at, last_error, created_at, updated_at, "                           \
  "'summary_without_payload' AS payload_policy, octet_length(payload_json) AS payload_size_bytes"
constexpr std::string_view kEventSummaryColumns = NORVA_EVENT_SUMMARY_COLUMNS;
constexpr std::string_view kOutboxSummaryColumns = NORVA_OUTBOX_SUMMARY_COLUMNS;

// One archive row set: its row name, its counter (none for the rows that count in archived_rows
// only), whether it needs eligible_refs, its rows (the select without order) and their order; for the
// export in pages, the table its rows come from, the select list that gives their rowids in that
// order (first column; the order's helpers beside it), and the columns that give one row's object by
// its rowid.
struct RowSet {
  std::string_view name;
  std::int64_t ArchiveExportCounts::*counter;
  bool refs;
  std::string_view select;
  std::string_view order;
  std::string_view table;
  std::string_view rowid_select;
  std::string_view row_columns;
};

// The 21 sets of the count table, then the rows that reference an archived order, check, precheck,
// line or financial operation from other tables: they belong to the same closed day, so the archive
// holds them and the apply deletes them with their orders.
constexpr std::array<RowSet, 38> kRowSets = {{
    {"orders", &ArchiveExportCounts::ClosedOrders, false, "SELECT * FROM orders WHERE id IN " NORVA_ELIGIBLE,
     " ORDER BY closed_at, id",
     "orders", "rowid", "*"},
    {"order_guests", &ArchiveExportCounts::OrderGuests, false,
     "SELECT * FROM order_guests WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY order_id, sequence_no, id",
     "order_guests", "rowid", "*"},
    {"order_lines", &ArchiveExportCounts::OrderLines, false,
     "SELECT * FROM order_lines WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY order_id, id",
     "order_lines", "rowid", "*"},
    {"order_line_modifiers", &ArchiveExportCounts::OrderLineModifiers, false,
     "SELECT m.*, l.order_id AS norva_line_order FROM order_line_modifiers m JOIN order_lines l ON l.id = m.order_line_id "
     "WHERE l.order_id IN " NORVA_ELIGIBLE,
     " ORDER BY norva_line_order, m.id",
     "order_line_modifiers", "m.rowid, l.order_id AS norva_line_order", "*"},
    {"kitchen_tickets", &ArchiveExportCounts::KitchenTickets, false,
     "SELECT * FROM kitchen_tickets WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY order_id, created_at, id",
     "kitchen_tickets", "rowid", "*"},
    {"kitchen_ticket_events", &ArchiveExportCounts::KitchenTicketEvents, false,
     "SELECT * FROM kitchen_ticket_events WHERE ticket_id IN "
     "(SELECT id FROM kitchen_tickets WHERE order_id IN " NORVA_ELIGIBLE ")",
     " ORDER BY ticket_id, created_at, id",
     "kitchen_ticket_events", "rowid", "*"},
    {"order_line_discounts", &ArchiveExportCounts::OrderLineDiscounts, false,
     "SELECT * FROM order_line_discounts WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY order_id, application_index, id",
     "order_line_discounts", "rowid", "*"},
    {"order_surcharges", &ArchiveExportCounts::OrderSurcharges, false,
     "SELECT * FROM order_surcharges WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY order_id, application_index, id",
     "order_surcharges", "rowid", "*"},
    {"prechecks", &ArchiveExportCounts::Prechecks, false, "SELECT * FROM prechecks WHERE order_id IN " NORVA_ELIGIBLE,
     " ORDER BY order_id, version, id",
     "prechecks", "rowid", "*"},
    {"precheck_lines", &ArchiveExportCounts::PrecheckLines, false,
     "SELECT * FROM precheck_lines WHERE precheck_id IN " NORVA_PRECHECKS, " ORDER BY precheck_id, id",
     "precheck_lines", "rowid", "*"},
    {"precheck_line_modifiers", &ArchiveExportCounts::PrecheckLineModifiers, false,
     "SELECT * FROM precheck_line_modifiers WHERE precheck_id IN " NORVA_PRECHECKS, " ORDER BY precheck_id, id",
     "precheck_line_modifiers", "rowid", "*"},
    {"precheck_discounts", &ArchiveExportCounts::PrecheckDiscounts, false,
     "SELECT * FROM precheck_discounts WHERE precheck_id IN " NORVA_PRECHECKS,
     " ORDER BY precheck_id, application_index, id",
     "precheck_discounts", "rowid", "*"},
    {"precheck_surcharges", &ArchiveExportCounts::PrecheckSurcharges, false,
     "SELECT * FROM precheck_surcharges WHERE precheck_id IN " NORVA_PRECHECKS,
     " ORDER BY precheck_id, application_index, id",
     "precheck_surcharges", "rowid", "*"},
    {"precheck_taxes", &ArchiveExportCounts::PrecheckTaxes, false,
     "SELECT * FROM precheck_taxes WHERE precheck_id IN " NORVA_PRECHECKS, " ORDER BY precheck_id, order_line_id, id",
     "precheck_taxes", "rowid", "*"},
    {"payments", &ArchiveExportCounts::Payments, false, "SELECT * FROM payments WHERE precheck_id IN " NORVA_PRECHECKS,
     " ORDER BY precheck_id, created_at, id",
     "payments", "rowid", "*"},
    {"payment_attempts", &ArchiveExportCounts::PaymentAttempts, false,
     "SELECT * FROM payment_attempts WHERE payment_id IN (SELECT id FROM payments WHERE precheck_id IN " NORVA_PRECHECKS
     ")",
     " ORDER BY payment_id, attempt_no, id",
     "payment_attempts", "rowid", "*"},
    {"checks", &ArchiveExportCounts::Checks, false, "SELECT * FROM checks WHERE order_id IN " NORVA_ELIGIBLE,
     " ORDER BY business_date_local, closed_at, id",
     "checks", "rowid", "*"},
    {"financial_operations", &ArchiveExportCounts::FinancialOperations, false,
     "SELECT * FROM financial_operations WHERE check_id IN " NORVA_CHECKS, " ORDER BY created_at, id",
     "financial_operations", "rowid", "*"},
    {"financial_operation_items", &ArchiveExportCounts::FinancialOperationItems, false,
     "SELECT * FROM financial_operation_items WHERE operation_id IN "
     "(SELECT id FROM financial_operations WHERE check_id IN " NORVA_CHECKS ")",
     " ORDER BY operation_id, created_at, id",
     "financial_operation_items", "rowid", "*"},
    {"local_event_log_summary", &ArchiveExportCounts::LocalEventReferences, true,
     "SELECT " NORVA_EVENT_SUMMARY_COLUMNS " FROM local_event_log WHERE " NORVA_REFS,
     " ORDER BY created_at, id",
     "local_event_log", "rowid", kEventSummaryColumns},
    {"pos_sync_outbox_summary", &ArchiveExportCounts::OutboxMessageReferences, true,
     "SELECT " NORVA_OUTBOX_SUMMARY_COLUMNS " FROM pos_sync_outbox WHERE " NORVA_REFS,
     " ORDER BY sequence_no, id",
     "pos_sync_outbox", "rowid", kOutboxSummaryColumns},
    // --- archived_rows only
    {"order_level_discounts", nullptr, false, "SELECT * FROM order_level_discounts WHERE order_id IN " NORVA_ELIGIBLE,
     " ORDER BY order_id, id", "order_level_discounts", "rowid", "*"},
    {"manager_override_audit", nullptr, false,
     "SELECT * FROM manager_override_audit WHERE order_id IN " NORVA_ELIGIBLE " OR precheck_id IN " NORVA_PRECHECKS,
     " ORDER BY created_at, id", "manager_override_audit", "rowid", "*"},
    {"order_payment_draft_states", nullptr, false,
     "SELECT * FROM order_payment_draft_states WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY order_id",
     "order_payment_draft_states", "rowid", "*"},
    {"ticket_units", nullptr, false, "SELECT * FROM ticket_units WHERE order_id IN " NORVA_ELIGIBLE,
     " ORDER BY check_id, cash_shift_sequence, id", "ticket_units", "rowid", "*"},
    {"fulfillments", nullptr, false, "SELECT * FROM fulfillments WHERE order_id IN " NORVA_ELIGIBLE,
     " ORDER BY order_id", "fulfillments", "rowid", "*"},
    {"fulfillment_events", nullptr, false,
     "SELECT * FROM fulfillment_events WHERE fulfillment_id IN "
     "(SELECT id FROM fulfillments WHERE order_id IN " NORVA_ELIGIBLE ")",
     " ORDER BY fulfillment_id, version", "fulfillment_events", "rowid", "*"},
    {"delivery_manual_projection_state", nullptr, false,
     "SELECT * FROM delivery_manual_projection_state WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY order_id",
     "delivery_manual_projection_state", "rowid", "*"},
    {"delivery_manual_current_checkpoint_state", nullptr, false,
     "SELECT * FROM delivery_manual_current_checkpoint_state WHERE source_order_id IN " NORVA_ELIGIBLE,
     " ORDER BY source_order_id", "delivery_manual_current_checkpoint_state", "rowid", "*"},
    {"delivery_intakes", nullptr, false, "SELECT * FROM delivery_intakes WHERE order_id IN " NORVA_ELIGIBLE,
     " ORDER BY delivery_order_id", "delivery_intakes", "rowid", "*"},
    {"delivery_intake_events", nullptr, false,
     "SELECT * FROM delivery_intake_events WHERE delivery_order_id IN " NORVA_INTAKES,
     " ORDER BY delivery_order_id, version", "delivery_intake_events", "rowid", "*"},
    {"delivery_external_shipments", nullptr, false,
     "SELECT * FROM delivery_external_shipments WHERE delivery_order_id IN " NORVA_INTAKES,
     " ORDER BY delivery_order_id, integration_id, provider_id, merchant_account_id, shipment_key",
     "delivery_external_shipments", "rowid", "*"},
    {"delivery_external_fulfillment_facts", nullptr, false,
     "SELECT * FROM delivery_external_fulfillment_facts WHERE delivery_order_id IN " NORVA_INTAKES,
     " ORDER BY delivery_order_id, recorded_at, command_id", "delivery_external_fulfillment_facts", "rowid", "*"},
    {"system_delivery_order_creations", nullptr, false,
     "SELECT * FROM system_delivery_order_creations WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY delivery_order_id",
     "system_delivery_order_creations", "rowid", "*"},
    {"delivery_external_line_bindings", nullptr, false,
     "SELECT * FROM delivery_external_line_bindings WHERE delivery_order_id IN " NORVA_CREATIONS
     " OR local_line_id IN " NORVA_LINES,
     " ORDER BY delivery_order_id, external_line_id", "delivery_external_line_bindings", "rowid", "*"},
    {"financial_compensations", nullptr, false,
     "SELECT * FROM financial_compensations WHERE order_id IN " NORVA_ELIGIBLE, " ORDER BY created_at, id",
     "financial_compensations", "rowid", "*"},
    {"financial_compensation_commands", nullptr, false,
     "SELECT * FROM financial_compensation_commands WHERE compensation_id IN " NORVA_COMPENSATIONS,
     " ORDER BY compensation_id, created_at, command_id", "financial_compensation_commands", "rowid", "*"},
    {"financial_compensation_completions", nullptr, false,
     "SELECT * FROM financial_compensation_completions WHERE compensation_id IN " NORVA_COMPENSATIONS,
     " ORDER BY compensation_id", "financial_compensation_completions", "rowid", "*"},
}};

// The row sets of the retention counts, in their order (indices into kRowSets).
constexpr std::array<std::pair<std::size_t, std::int64_t RetentionEligibleCounts::*>, 14> kRetentionSets = {{
    {0, &RetentionEligibleCounts::ClosedOrders},
    {16, &RetentionEligibleCounts::Checks},
    {8, &RetentionEligibleCounts::Prechecks},
    {9, &RetentionEligibleCounts::PrecheckLines},
    {10, &RetentionEligibleCounts::PrecheckLineModifiers},
    {11, &RetentionEligibleCounts::PrecheckDiscounts},
    {12, &RetentionEligibleCounts::PrecheckSurcharges},
    {13, &RetentionEligibleCounts::PrecheckTaxes},
    {14, &RetentionEligibleCounts::Payments},
    {15, &RetentionEligibleCounts::PaymentAttempts},
    {2, &RetentionEligibleCounts::OrderLines},
    {3, &RetentionEligibleCounts::OrderLineModifiers},
    {17, &RetentionEligibleCounts::FinancialOperations},
    {18, &RetentionEligibleCounts::FinancialOperationItems},
}};

std::string Head(std::string_view eligible, bool refs) {
  std::string head(eligible);
  if (refs) head += eligible == kListedOrders ? kListedRefs : kEligibleRefs;
  head += ' ';
  return head;
}
// How long one page of the export reads at most: a page ends once its time or its bytes
// (Repository::kExportPageBytes) are spent, between two rows or between two pieces of a row's large
// values, and what a page reads after that is one piece or one row of small values.
constexpr std::chrono::milliseconds kExportPageTime{20};
// A value larger than this (a frozen menu, an event's payload) is read into the connection's cache a
// piece at a time before its row is read: a row holds the connection for its small values only.
constexpr std::int64_t kExportLargeValueBytes = 64 * 1024;
constexpr std::int64_t kExportValuePieceBytes = 16 * 1024;
// The rows whose sizes one statement reads.
constexpr std::size_t kExportSizedRows = 16;

// The rowids of the set's rows in archive order, for the orders given as a JSON array (?1): only the
// columns that find the rows and give their order are read.
std::string RowidsStatement(const RowSet& set) {
  const std::size_t from = set.select.find(" FROM ");
  return Head(kGivenOrders, set.refs) + "SELECT " + std::string(set.rowid_select) +
         std::string(set.select.substr(from)) + std::string(set.order);
}
// One row of the set by its rowid, with the columns the archive line holds.
std::string RowStatement(const RowSet& set) {
  return "SELECT " + std::string(set.row_columns) + " FROM " + std::string(set.table) + " WHERE rowid = ?1";
}
std::string CountStatement(const RowSet& set, std::string_view eligible) {
  return Head(eligible, set.refs) + "SELECT COUNT(*) FROM (" + std::string(set.select) + ")";
}
// A set whose rows match by either of two columns (an override's audit by its order or its precheck,
// a delivery line binding by its delivery order or its local line) can have a row that names an order
// of one part of the listed orders through one column and an order of another part through the other:
// such a set is counted by its rows' rowids, once each, across the parts. A row of every other set is
// reached from one order alone (through a check, precheck, line, ticket, fulfillment, intake,
// compensation or aggregate that names a single order), so the counts of its parts add up.
bool MatchesByEitherOfTwoColumns(const RowSet& set) { return set.select.find(" OR ") != std::string_view::npos; }
// The rowids of the set's rows, in no order, for the orders given as a JSON array (?1).
std::string MatchedRowidsStatement(const RowSet& set) {
  const std::size_t from = set.select.find(" FROM ");
  return Head(kGivenOrders, set.refs) + "SELECT " + std::string(set.rowid_select) +
         std::string(set.select.substr(from));
}

// The append-only guards of the tables the apply deletes from, as the schema defines them: dropped
// just before their table's delete and put back right after it, inside the apply's transaction.
struct Guard {
  std::string_view name;
  std::string_view definition;
};
constexpr Guard kFinancialOperationItemsGuard{
    "financial_operation_items_no_delete",
    "CREATE TRIGGER IF NOT EXISTS financial_operation_items_no_delete\nBEFORE DELETE ON financial_operation_items\n"
    "BEGIN\n  SELECT RAISE(ABORT, 'financial_operation_items are append-only');\nEND"};
constexpr Guard kFinancialOperationsGuard{
    "financial_operations_no_delete",
    "CREATE TRIGGER IF NOT EXISTS financial_operations_no_delete\nBEFORE DELETE ON financial_operations\n"
    "BEGIN\n  SELECT RAISE(ABORT, 'financial_operations are append-only');\nEND"};
constexpr Guard kCompensationCompletionsGuard{
    "financial_compensation_completions_no_delete",
    "CREATE TRIGGER IF NOT EXISTS financial_compensation_completions_no_delete\n"
    "BEFORE DELETE ON financial_compensation_completions\n"
    "BEGIN\n  SELECT RAISE(ABORT, 'financial compensation journal is immutable');\nEND"};
constexpr Guard kCompensationCommandsGuard{
    "financial_compensation_commands_no_delete",
    "CREATE TRIGGER IF NOT EXISTS financial_compensation_commands_no_delete\n"
    "BEFORE DELETE ON financial_compensation_commands\n"
    "BEGIN\n  SELECT RAISE(ABORT, 'financial compensation journal is immutable');\nEND"};
constexpr Guard kCompensationsGuard{
    "financial_compensations_no_delete",
    "CREATE TRIGGER IF NOT EXISTS financial_compensations_no_delete\nBEFORE DELETE ON financial_compensations\n"
    "BEGIN\n  SELECT RAISE(ABORT, 'financial compensation journal is immutable');\nEND"};
constexpr Guard kShipmentsGuard{
    "delivery_external_shipments_immutable_delete",
    "CREATE TRIGGER IF NOT EXISTS delivery_external_shipments_immutable_delete BEFORE DELETE ON "
    "delivery_external_shipments\nBEGIN\n  SELECT RAISE(ABORT, 'external shipment binding is immutable');\nEND"};
constexpr Guard kFulfillmentFactsGuard{
    "delivery_external_fulfillment_facts_immutable_delete",
    "CREATE TRIGGER IF NOT EXISTS delivery_external_fulfillment_facts_immutable_delete BEFORE DELETE\n"
    "  ON delivery_external_fulfillment_facts\nBEGIN\n"
    "  SELECT RAISE(ABORT, 'external fulfillment fact is immutable');\nEND"};
constexpr Guard kLineBindingsGuard{
    "delivery_external_line_bindings_no_delete",
    "CREATE TRIGGER IF NOT EXISTS delivery_external_line_bindings_no_delete BEFORE DELETE ON "
    "delivery_external_line_bindings\nBEGIN\n  SELECT RAISE(ABORT, 'delivery line binding is immutable');\nEND"};

// The statements of the apply, children before parents, each matching the orders listed in
// _tmp_eligible_order_ids before the first delete (the rule itself matches fewer orders once their
// rows start to go), with the table it deletes from, and the guard it passes when the table has one.
struct DeleteStatement {
  std::string_view table;
  std::string sql;
  const Guard* guard = nullptr;
};
const std::vector<DeleteStatement>& DeleteStatements() {
  static const std::vector<DeleteStatement> kStatements = [] {
    const std::string e = Head(kListedOrders, false);
    const std::string refs = Head(kListedOrders, true);
    return std::vector<DeleteStatement>{
        {"local_event_log", refs + "DELETE FROM local_event_log WHERE " NORVA_REFS},
        {"pos_sync_outbox", refs + "DELETE FROM pos_sync_outbox WHERE " NORVA_REFS},
        {"manager_override_audit", e + "DELETE FROM manager_override_audit WHERE order_id IN " NORVA_ELIGIBLE
                                       " OR precheck_id IN " NORVA_PRECHECKS},
        // A completion names the compensation's final financial operation.
        {"financial_compensation_completions",
         e + "DELETE FROM financial_compensation_completions WHERE compensation_id IN " NORVA_COMPENSATIONS,
         &kCompensationCompletionsGuard},
        {"financial_operation_items", e + "DELETE FROM financial_operation_items WHERE operation_id IN "
                                          "(SELECT id FROM financial_operations WHERE check_id IN " NORVA_CHECKS ")",
         &kFinancialOperationItemsGuard},
        {"financial_operations", e + "DELETE FROM financial_operations WHERE check_id IN " NORVA_CHECKS,
         &kFinancialOperationsGuard},
        {"financial_compensation_commands",
         e + "DELETE FROM financial_compensation_commands WHERE compensation_id IN " NORVA_COMPENSATIONS,
         &kCompensationCommandsGuard},
        {"financial_compensations", e + "DELETE FROM financial_compensations WHERE order_id IN " NORVA_ELIGIBLE,
         &kCompensationsGuard},
        {"payment_attempts", e + "DELETE FROM payment_attempts WHERE payment_id IN "
                                 "(SELECT id FROM payments WHERE precheck_id IN " NORVA_PRECHECKS ")"},
        {"payments", e + "DELETE FROM payments WHERE precheck_id IN " NORVA_PRECHECKS},
        {"precheck_line_modifiers", e + "DELETE FROM precheck_line_modifiers WHERE precheck_id IN " NORVA_PRECHECKS},
        {"precheck_lines", e + "DELETE FROM precheck_lines WHERE precheck_id IN " NORVA_PRECHECKS},
        {"precheck_discounts", e + "DELETE FROM precheck_discounts WHERE precheck_id IN " NORVA_PRECHECKS},
        {"precheck_surcharges", e + "DELETE FROM precheck_surcharges WHERE precheck_id IN " NORVA_PRECHECKS},
        {"precheck_taxes", e + "DELETE FROM precheck_taxes WHERE precheck_id IN " NORVA_PRECHECKS},
        {"order_level_discounts", e + "DELETE FROM order_level_discounts WHERE order_id IN " NORVA_ELIGIBLE},
        {"order_line_modifiers", e + "DELETE FROM order_line_modifiers WHERE order_line_id IN " NORVA_LINES},
        {"kitchen_ticket_events", e + "DELETE FROM kitchen_ticket_events WHERE ticket_id IN "
                                      "(SELECT id FROM kitchen_tickets WHERE order_id IN " NORVA_ELIGIBLE ")"},
        {"kitchen_tickets", e + "DELETE FROM kitchen_tickets WHERE order_id IN " NORVA_ELIGIBLE},
        {"order_line_discounts", e + "DELETE FROM order_line_discounts WHERE order_id IN " NORVA_ELIGIBLE},
        {"order_surcharges", e + "DELETE FROM order_surcharges WHERE order_id IN " NORVA_ELIGIBLE},
        {"ticket_units", e + "DELETE FROM ticket_units WHERE order_id IN " NORVA_ELIGIBLE},
        {"fulfillment_events", e + "DELETE FROM fulfillment_events WHERE fulfillment_id IN "
                                   "(SELECT id FROM fulfillments WHERE order_id IN " NORVA_ELIGIBLE ")"},
        {"fulfillments", e + "DELETE FROM fulfillments WHERE order_id IN " NORVA_ELIGIBLE},
        {"delivery_intake_events", e + "DELETE FROM delivery_intake_events WHERE delivery_order_id IN " NORVA_INTAKES},
        {"delivery_external_shipments",
         e + "DELETE FROM delivery_external_shipments WHERE delivery_order_id IN " NORVA_INTAKES, &kShipmentsGuard},
        {"delivery_external_fulfillment_facts",
         e + "DELETE FROM delivery_external_fulfillment_facts WHERE delivery_order_id IN " NORVA_INTAKES,
         &kFulfillmentFactsGuard},
        {"delivery_intakes", e + "DELETE FROM delivery_intakes WHERE order_id IN " NORVA_ELIGIBLE},
        {"delivery_external_line_bindings",
         e + "DELETE FROM delivery_external_line_bindings WHERE delivery_order_id IN " NORVA_CREATIONS
             " OR local_line_id IN " NORVA_LINES,
         &kLineBindingsGuard},
        {"system_delivery_order_creations",
         e + "DELETE FROM system_delivery_order_creations WHERE order_id IN " NORVA_ELIGIBLE},
        {"delivery_manual_projection_state",
         e + "DELETE FROM delivery_manual_projection_state WHERE order_id IN " NORVA_ELIGIBLE},
        {"delivery_manual_current_checkpoint_state",
         e + "DELETE FROM delivery_manual_current_checkpoint_state WHERE source_order_id IN " NORVA_ELIGIBLE},
        {"order_payment_draft_states", e + "DELETE FROM order_payment_draft_states WHERE order_id IN " NORVA_ELIGIBLE},
        {"checks", "DELETE FROM checks WHERE order_id IN (SELECT id FROM _tmp_eligible_order_ids)"},
        {"prechecks", "DELETE FROM prechecks WHERE order_id IN (SELECT id FROM _tmp_eligible_order_ids)"},
        {"order_lines", "DELETE FROM order_lines WHERE order_id IN (SELECT id FROM _tmp_eligible_order_ids)"},
        {"order_guests", "DELETE FROM order_guests WHERE order_id IN (SELECT id FROM _tmp_eligible_order_ids)"},
        {"orders", "DELETE FROM orders WHERE id IN (SELECT id FROM _tmp_eligible_order_ids)"},
    };
  }();
  return kStatements;
}

#undef NORVA_ELIGIBLE
#undef NORVA_PRECHECKS
#undef NORVA_CHECKS
#undef NORVA_LINES
#undef NORVA_INTAKES
#undef NORVA_CREATIONS
#undef NORVA_COMPENSATIONS
#undef NORVA_REFS

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

Result<std::int64_t> Int(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  return sqlite::QueryOne<std::int64_t>(runner, ctx, sql, args,
                                        [](sqldb::Row& row, std::int64_t& out) { return row.Scan(out); });
}

// The listed orders (a JSON array of their ids), each once, in id order: an id listed twice is kept
// once, as the one statement's IN over the whole list keeps it.
Result<std::vector<std::string>> GivenOrderIds(std::string_view given) {
  auto parsed = json::ParseWhole(given);
  if (!parsed || !parsed->is_array()) {
    return Fail(Error::New("storage archive: the listed orders are not a JSON array"));
  }
  std::vector<std::string> ids;
  for (json::Json& id : *parsed) {
    if (!id.is_string()) return Fail(Error::New("storage archive: a listed order id is not a string"));
    ids.push_back(id.get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The orders of the largest part of the given orders: as many as one part of their listing reads
// checks (an order has one check at most, so on a day of small orders a part of the counts weighs
// about what a part of the listing does).
std::size_t OrdersPerPart(std::size_t listing_checks) { return std::max<std::size_t>(listing_checks, 1); }

// The clock the parts of the counts are timed by (the store's tests put a clock of their own here).
std::function<std::chrono::steady_clock::time_point()> PartClock = [] { return std::chrono::steady_clock::now(); };

// The orders of the next part of a count, from the orders of the part before and how long its
// statement held the connection: what an order costs varies a hundredfold (a check of 3 items or of
// 300), so a part that took longer than a page of the export halves the next, down to one order, and
// one that took less than half of it doubles the next, up to most orders.
std::size_t NextPartOrders(std::size_t orders, std::chrono::nanoseconds took, std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  if (took > kExportPageTime) return std::clamp<std::size_t>(orders / 2, 1, most);
  if (took * 2 < kExportPageTime) return std::clamp<std::size_t>(orders * 2, 1, most);
  return std::clamp<std::size_t>(orders, 1, most);
}

// Calls visit(part) for the ids cut into consecutive parts, each a JSON array of its own, every id in
// exactly one part: a statement that binds one part holds the connection for the lookups of a few
// orders, never for those of the whole list. What one order of a count costs is not known before it
// is read, so a count's first part is one order, and each next part is sized by NextPartOrders from
// the time the part before took. The parts partition the list, so a count summed over them (or the
// distinct rowids of a set matched by either of two columns) is the one statement's whatever the cut.
// A part is one order at least: an order of tens of thousands of items is still one statement.
template <class Visit>
Status ForEachGivenPart(const std::vector<std::string>& ids, std::size_t most, Visit&& visit) {
  std::size_t orders = 1;
  for (std::size_t from = 0; from < ids.size();) {
    const std::size_t to = std::min(ids.size(), from + orders);
    json::Json part = json::Json::array();
    for (std::size_t i = from; i < to; ++i) part.push_back(ids[i]);
    const auto started = PartClock();
    NORVA_TRY_VOID(visit(json::Dump(part)));
    orders = NextPartOrders(to - from, PartClock() - started, most);
    from = to;
  }
  return Ok();
}

// The key of a check: its business date, close time and id.
using CheckKey = std::array<std::string, 3>;
// Walks the checks before the cut-off a part of per_part checks at a time in the order of their key:
// visit(after, end) for each part, whose checks are those after the key after up to the key end, each
// end read by a statement of its own from the index alone. Keys are never empty, so the first part
// starts before every check; the last ends at the cut-off, after every check of the days before it.
template <class Visit>
Status ForEachChecksPart(sqldb::Runner& runner, const Context& ctx, std::string_view cutoff, std::size_t per_part,
                         Visit&& visit) {
  const auto offset = static_cast<std::int64_t>(std::max<std::size_t>(per_part, 1) - 1);
  CheckKey after;
  for (bool last = false; !last;) {
    CheckKey end = {std::string(cutoff), "", ""};
    auto ends = runner.QueryContext(ctx, kListingPartEnd, {cutoff, after[0], after[1], after[2], offset});
    if (!ends) return Fail(sqlite::NormalizeErr(ends.error()));
    last = !ends->Next();
    Status read = last ? Ok() : ends->Scan(end[0], end[1], end[2]);
    if (read) read = ends->Err();
    ends->Close();
    NORVA_TRY_VOID(sqlite::NormalizeErr(read));
    NORVA_TRY_VOID(visit(std::as_const(after), std::as_const(end)));
    after = std::move(end);
  }
  return Ok();
}

// The sum of one count statement over the parts of the given orders (ForEachGivenPart), each part a
// statement of its own.
Result<std::int64_t> SumOverParts(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                  const std::vector<std::string>& ids, std::size_t most,
                                  const sqldb::Args& before = {}) {
  std::int64_t sum = 0;
  NORVA_TRY_VOID(ForEachGivenPart(ids, most, [&](const std::string& part) -> Status {
    sqldb::Args args = before;
    args.push_back(part);
    NORVA_TRY(const std::int64_t n, Int(runner, ctx, sql, args));
    sum += n;
    return Ok();
  }));
  return sum;
}

// A row's columns as a compact JSON object text, keys in ascending byte order: integers and reals as
// numbers, NULL as null, text and bytes as strings. Columns whose name begins "norva_" are the
// statement's own (ordering helpers) and are left out.
Result<std::string> RowObjectText(const sqldb::RowReader& reader) {
  json::Json object = json::Json::object();
  for (int col = 0; col < reader.ColumnCount(); ++col) {
    std::string name(reader.ColumnName(col));
    if (name.starts_with("norva_")) continue;
    bool as_integer = false;
    double as_real = 0;
    if (reader.IsNull(col)) {
      object[name] = nullptr;
    } else if (reader.Read(col, as_integer)) {  // reads only an INTEGER value
      std::int64_t v = 0;
      NORVA_TRY_VOID(reader.Read(col, v));
      object[name] = v;
    } else if (reader.Read(col, as_real)) {  // now only a REAL value
      object[name] = as_real;
    } else {
      std::string v;
      NORVA_TRY_VOID(reader.Read(col, v));
      object[name] = std::move(v);
    }
  }
  return json::Dump(object);
}

// The rows of a statement, each as its object text, to a visitor.
template <class Visit>
Status queryRowsAsMaps(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args,
                       Visit&& visit) {
  auto rows = runner.QueryContext(ctx, sql, args);
  if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
  while (rows->Next()) {
    auto text = RowObjectText(rows->Reader());
    if (!text) {
      rows->Close();
      return Fail(sqlite::NormalizeErr(text.error()));
    }
    if (Status s = visit(*text); !s) {
      rows->Close();
      return s;
    }
  }
  Status done = rows->Err();
  rows->Close();
  return sqlite::NormalizeErr(done);
}

}  // namespace storage_lifecycle

using namespace storage_lifecycle;

// How one set's rows are read: the statement of one row by its rowid, and for its large values the
// table, its columns, one statement of the sizes of the values of a few rows (their rowids as a JSON
// array), the large values it found of the rows not yet read, and how far the reading of the current
// row's large values has come (they may take several pages).
struct Repository::ExportRowReads {
  std::string row_statement;
  std::string table;
  std::vector<std::string> columns;
  std::string sizes_statement;
  std::size_t sized = 0;  // the rows before this index have their sizes read
  std::map<std::int64_t, std::vector<std::pair<std::size_t, std::int64_t>>> large;  // rowid: column, bytes
  std::size_t value = 0;      // the value of the current row being read
  std::int64_t offset = 0;    // its bytes read so far
};


Result<storage::SQLiteDatabaseStats> Repository::sqliteDatabaseStats(const Context& ctx) {
  sqldb::Runner& q = queryer(ctx);
  storage::SQLiteDatabaseStats stats;
  NORVA_TRY(stats.PageCount, Int(q, ctx, "PRAGMA page_count", {}));
  NORVA_TRY(stats.PageSizeBytes, Int(q, ctx, "PRAGMA page_size", {}));
  NORVA_TRY(stats.FreelistCount, Int(q, ctx, "PRAGMA freelist_count", {}));
  NORVA_TRY(stats.JournalMode, sqlite::QueryOne<std::string>(q, ctx, "PRAGMA journal_mode", {},
                                                             [](sqldb::Row& row, std::string& out) { return row.Scan(out); }));
  stats.EstimatedSizeBytes = stats.PageCount * stats.PageSizeBytes;
  stats.FreelistBytes = stats.FreelistCount * stats.PageSizeBytes;
  return stats;
}

Result<storage::TableCounts> Repository::storageTableCounts(const Context& ctx) {
  sqldb::Runner& q = queryer(ctx);
  storage::TableCounts t;
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      q.QueryRowContext(ctx,
                        "SELECT COUNT(*), COALESCE(SUM(status = 'open'), 0), COALESCE(SUM(status = 'locked'), 0), "
                        "COALESCE(SUM(status = 'closed'), 0), COALESCE(SUM(status = 'cancelled'), 0) FROM orders")
          .Scan(t.Orders, t.OpenOrders, t.LockedOrders, t.ClosedOrders, t.CancelledOrders)));
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      q.QueryRowContext(
           ctx,
           "SELECT (SELECT COUNT(*) FROM order_lines), (SELECT COUNT(*) FROM order_line_modifiers), "
           "(SELECT COUNT(*) FROM prechecks), (SELECT COUNT(*) FROM precheck_lines), "
           "(SELECT COUNT(*) FROM precheck_line_modifiers), (SELECT COUNT(*) FROM precheck_discounts), "
           "(SELECT COUNT(*) FROM precheck_surcharges), (SELECT COUNT(*) FROM precheck_taxes), "
           "(SELECT COUNT(*) FROM payments), (SELECT COUNT(*) FROM payment_attempts), (SELECT COUNT(*) FROM checks), "
           "(SELECT COUNT(*) FROM financial_operations), (SELECT COUNT(*) FROM financial_operation_items), "
           "(SELECT COUNT(*) FROM shifts), (SELECT COUNT(*) FROM shifts WHERE status = 'open'), "
           "(SELECT COUNT(*) FROM cash_sessions), (SELECT COUNT(*) FROM cash_sessions WHERE status = 'open'), "
           "(SELECT COUNT(*) FROM local_event_log), (SELECT COUNT(*) FROM pos_sync_outbox)")
          .Scan(t.OrderLines, t.OrderLineModifiers, t.Prechecks, t.PrecheckLines, t.PrecheckLineModifiers,
                t.PrecheckDiscounts, t.PrecheckSurcharges, t.PrecheckTaxes, t.Payments, t.PaymentAttempts, t.Checks,
                t.FinancialOperations, t.FinancialOperationItems, t.Shifts, t.OpenShifts, t.CashSessions,
                t.OpenCashSessions, t.LocalEvents, t.OutboxMessages)));
  return t;
}

// The unsent edge-to-cloud rows of the archived aggregates: each reference is a seek in
// pos_sync_outbox_aggregate_status_sequence, which holds the direction and the status, so no row (and
// none of the payloads stored before the status) is read (one reference an item of the order's, so
// an order of 300 items costs a hundred times one of 3). By given orders, a part of them a statement
// (ForEachGivenPart; a row names one aggregate, of one order: the parts' counts add up).
Result<std::int64_t> Repository::blockingOutboxMessagesForArchiveScope(const Context& ctx,
                                                                       const std::string* given_orders) {
  static constexpr std::string_view kCount =
      "SELECT COUNT(*) FROM pos_sync_outbox WHERE sync_direction = 'edge_to_cloud' AND "
      "status <> 'sent' AND (aggregate_type, aggregate_id) IN (SELECT aggregate_type, aggregate_id FROM eligible_refs)";
  static const std::string kByGiven = Head(kGivenOrders, true) + std::string(kCount);
  static const std::string kByList = Head(kListedOrders, true) + std::string(kCount);
  if (given_orders != nullptr) {
    NORVA_TRY(const std::vector<std::string> ids, GivenOrderIds(*given_orders));
    return SumOverParts(queryer(ctx), ctx, kByGiven, ids, OrdersPerPart(archiveListingChecks()));
  }
  return Int(queryer(ctx), ctx, kByList, {});
}

Result<Repository::ScopedBoundaries> Repository::openOperationalBoundariesForArchiveScope(const Context& ctx,
                                                                                          std::string_view cutoff) {
  ScopedBoundaries b;
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      queryer(ctx)
          .QueryRowContext(ctx,
                           "SELECT (SELECT COUNT(*) FROM orders o JOIN shifts s ON s.id = o.shift_id "
                           "WHERE o.status IN ('open', 'locked') AND s.business_date_local < ?), "
                           "(SELECT COUNT(*) FROM shifts WHERE status = 'open' AND business_date_local < ?), "
                           "(SELECT COUNT(*) FROM cash_sessions WHERE status = 'open' AND business_date_local < ?)",
                           {cutoff, cutoff, cutoff})
          .Scan(b.ActiveOrders, b.OpenShifts, b.OpenCashSessions)));
  return b;
}

// Every count below goes by the orders listed once for the request (withListedArchiveOrders): one
// evaluation of the rule, then each set is counted by index lookups from the list, each count a
// statement of its own. Given orders are counted a part of them a statement (ForEachGivenPart, parts
// sized by what their statements take), the parts' counts added (a set whose row may match orders of
// two parts by their rowids, each row once), so that no statement holds the connection for the
// lookups of the whole list; the listed orders of the apply's transaction
// are counted in one statement a set.
Result<storage::ArchiveExportCounts> Repository::archiveEligibleCounts(const Context& ctx,
                                                                      const std::string* given_orders,
                                                                      std::vector<storage::ArchiveTableRowCount>* tables,
                                                                      storage::RetentionEligibleCounts* retention) {
  static const std::vector<std::string> kByList = [] {
    std::vector<std::string> statements;
    for (const RowSet& set : kRowSets) statements.push_back(CountStatement(set, kListedOrders));
    return statements;
  }();
  // By one part of the given orders: the set's count, or its rows' rowids when a row may match two parts.
  static const std::vector<std::string> kByPart = [] {
    std::vector<std::string> statements;
    for (const RowSet& set : kRowSets) {
      statements.push_back(MatchesByEitherOfTwoColumns(set) ? MatchedRowidsStatement(set)
                                                            : CountStatement(set, kGivenOrders));
    }
    return statements;
  }();
  std::vector<std::string> ids;
  if (given_orders != nullptr) {
    NORVA_TRY(ids, GivenOrderIds(*given_orders));
  }
  const std::size_t most = OrdersPerPart(archiveListingChecks());
  storage::ArchiveExportCounts counts;
  std::array<std::int64_t, kRowSets.size()> n{};
  for (std::size_t i = 0; i < kRowSets.size(); ++i) {
    const RowSet& set = kRowSets[i];
    if (given_orders == nullptr) {
      NORVA_TRY(n[i], Int(queryer(ctx), ctx, kByList[i], {}));
    } else if (MatchesByEitherOfTwoColumns(set)) {
      std::vector<std::int64_t> rowids;
      NORVA_TRY_VOID(ForEachGivenPart(ids, most, [&](const std::string& part) -> Status {
        return sqlite::NormalizeErr(forEachRowid(ctx, kByPart[i], part, rowids));
      }));
      std::sort(rowids.begin(), rowids.end());
      n[i] = static_cast<std::int64_t>(std::unique(rowids.begin(), rowids.end()) - rowids.begin());
    } else {
      NORVA_TRY(n[i], SumOverParts(queryer(ctx), ctx, kByPart[i], ids, most));
    }
    if (set.counter != nullptr) counts.*(set.counter) = n[i];
    counts.ArchivedRows += n[i];
    if (tables != nullptr && n[i] > 0) tables->push_back({std::string(set.name), n[i]});
  }
  if (retention != nullptr) {
    for (const auto& [index, member] : kRetentionSets) (*retention).*member = n[index];
  }
  return counts;
}

// The closed orders before the cut-off that stay, by reason. Each reason keeps an order out of the
// rule, so when every closed order before the cut-off is on the list none stays and the reasons are
// not counted. Against given orders nothing is counted over all of them in one statement: the closed
// orders before the cut-off are counted a part of the checks at a time (the listing's parts), those on
// the list a part of the list at a time, and the reasons, when some order is off the list, a part of
// the checks at a time again, every reason in the part's one statement.
Result<std::vector<storage::ArchiveHeldOrders>> Repository::heldOrdersForArchiveScope(const Context& ctx,
                                                                                      std::string_view cutoff,
                                                                                      const std::string* given_orders) {
  std::vector<storage::ArchiveHeldOrders> held;
  if (given_orders == nullptr) {
    static const std::string kUnlisted =
        std::string(kHeldByReasonCount) + "o.id NOT IN (SELECT id FROM _tmp_eligible_order_ids)";
    NORVA_TRY(const std::int64_t unlisted, Int(queryer(ctx), ctx, kUnlisted, {cutoff}));
    if (unlisted == 0) return held;
    for (const HoldReason& r : kHoldReasons) {
      NORVA_TRY(std::int64_t n,
                Int(queryer(ctx), ctx, std::string(kHeldByReasonCount) + std::string(r.condition), {cutoff}));
      if (n > 0) held.push_back({std::string(r.reason), n});
    }
    return held;
  }
  static const std::string kClosedOfChecks =
      "SELECT COUNT(*)" + std::string(kClosedBeforeCutoff) + std::string(kChecksOfPart);
  static const std::string kListedOfPart =
      std::string(kHeldByReasonCount) + "o.id IN (SELECT value FROM json_each(?2))";
  static const std::string kReasonsOfChecks = [] {
    std::string sql = "SELECT ";
    for (const HoldReason& r : kHoldReasons) {
      sql += (&r == kHoldReasons.data() ? "COALESCE(SUM(" : ", COALESCE(SUM(") + std::string(r.condition) + "), 0)";
    }
    return sql + std::string(kClosedBeforeCutoff) + std::string(kChecksOfPart);
  }();
  const auto range = [&](const CheckKey& after, const CheckKey& end) -> sqldb::Args {
    return {cutoff, after[0], after[1], after[2], end[0], end[1], end[2]};
  };
  std::vector<std::pair<CheckKey, CheckKey>> ranges;
  std::int64_t closed = 0;
  NORVA_TRY_VOID(ForEachChecksPart(queryer(ctx), ctx, cutoff, archiveListingChecks(),
                                   [&](const CheckKey& after, const CheckKey& end) -> Status {
    NORVA_TRY(const std::int64_t n, Int(queryer(ctx), ctx, kClosedOfChecks, range(after, end)));
    closed += n;
    ranges.emplace_back(after, end);
    return Ok();
  }));
  NORVA_TRY(const std::vector<std::string> ids, GivenOrderIds(*given_orders));
  NORVA_TRY(const std::int64_t listed,
            SumOverParts(queryer(ctx), ctx, kListedOfPart, ids, OrdersPerPart(archiveListingChecks()), {cutoff}));
  if (closed == listed) return held;
  std::array<std::int64_t, kHoldReasons.size()> n{};
  for (const auto& [after, end] : ranges) {
    auto rows = queryer(ctx).QueryContext(ctx, kReasonsOfChecks, range(after, end));
    if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
    Status read = Ok();
    if (rows->Next()) {
      for (std::size_t i = 0; read && i < n.size(); ++i) {
        std::int64_t v = 0;
        read = rows->Reader().Read(static_cast<int>(i), v);
        n[i] += v;
      }
    }
    if (read) read = rows->Err();
    rows->Close();
    NORVA_TRY_VOID(sqlite::NormalizeErr(read));
  }
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] > 0) held.push_back({std::string(kHoldReasons[i].reason), n[i]});
  }
  return held;
}

// Lists the eligible orders of the cut-off once and runs the work by that list. Inside the caller's
// transaction (the apply's) the list is _tmp_eligible_order_ids, read in that transaction. Otherwise
// the orders are listed as the export lists them, a part of the checks at a time, and every count
// after goes by their ids given as a JSON array, a part of them a statement; each statement runs by
// itself outside the caller's lease scope, so the connection goes back to the pool between them and a
// terminal waits for one short statement at most, never for the whole evaluation. The counts then
// come from slightly different moments, as any statements run one after another do; they all go by
// the one list.
Status Repository::withListedArchiveOrders(
    const Context& ctx, std::string_view cutoff,
    const std::function<Status(const Context&, const std::string* given_orders)>& work) {
  if (tx::RunnerFromContext(ctx) != nullptr) {
    NORVA_TRY_VOID(listStorageArchiveOrders(ctx, cutoff));
    return work(ctx, nullptr);
  }
  const Context free = sqldb::WithoutLeaseScope(ctx);
  NORVA_TRY(const std::string orders, listArchiveOrderIds(free, cutoff));
  return work(free, &orders);
}

Result<storage::LifecycleStatus> Repository::GetStorageLifecycleStatus(const Context& ctx) {
  storage::LifecycleStatus status;
  sqldb::Runner& q = queryer(ctx);
  NORVA_TRY(status.SQLite, sqliteDatabaseStats(ctx));
  NORVA_TRY(status.Tables, storageTableCounts(ctx));
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      q.QueryRowContext(ctx,
                        "SELECT COALESCE(MIN(c.business_date_local), ''), COALESCE(MAX(c.business_date_local), '') "
                        "FROM checks c JOIN orders o ON o.id = c.order_id WHERE o.status = 'closed'")
          .Scan(status.ClosedOrderBusinessDateRange.Oldest, status.ClosedOrderBusinessDateRange.Newest)));
  NORVA_TRY(status.ClosedOrdersByBusinessDate,
            sqlite::QueryAll<storage::ClosedOrdersBusinessDateCount>(
                q, ctx,
                "SELECT c.business_date_local, COUNT(DISTINCT o.id), COUNT(DISTINCT c.id), COALESCE(SUM(c.total), 0), "
                "COALESCE(MIN(c.closed_at), ''), COALESCE(MAX(c.closed_at), '') FROM checks c "
                "JOIN orders o ON o.id = c.order_id WHERE o.status = 'closed' GROUP BY c.business_date_local "
                "ORDER BY c.business_date_local DESC",
                {}, [](sqldb::Rows& rows, storage::ClosedOrdersBusinessDateCount& c) {
                  return rows.Scan(c.BusinessDateLocal, c.Orders, c.Checks, c.TotalAmount, c.FirstClosedAt,
                                   c.LastClosedAt);
                }));
  NORVA_TRY(status.Outbox, sqlite::QueryAll<storage::OutboxStatusCount>(
                               q, ctx,
                               "SELECT status, sync_direction, COUNT(*) FROM pos_sync_outbox "
                               "GROUP BY status, sync_direction ORDER BY sync_direction, status",
                               {}, [](sqldb::Rows& rows, storage::OutboxStatusCount& c) {
                                 return rows.Scan(c.Status, c.SyncDirection, c.Count);
                               }));
  NORVA_TRY(status.BlockingOutboxMessages, CountUnsentOutbox(ctx));
  return status;
}

namespace storage_lifecycle {

// The whole-database blockers of the dry run and the plan, in their order.
std::vector<std::string> WholeDatabaseBlockers(const storage::TableCounts& t, std::int64_t unsent) {
  std::vector<std::string> reasons;
  if (t.OpenOrders + t.LockedOrders > 0) reasons.emplace_back("active_orders");
  if (t.OpenShifts > 0) reasons.emplace_back("open_shifts");
  if (t.OpenCashSessions > 0) reasons.emplace_back("open_cash_sessions");
  if (unsent > 0) reasons.emplace_back("pending_edge_to_cloud_outbox");
  return reasons;
}

std::vector<storage::ArchivePlanTableManifest> archivePlanTableManifest(const storage::RetentionEligibleCounts& c) {
  const std::pair<const char*, std::int64_t> entries[] = {
      {"orders", c.ClosedOrders},
      {"order_lines", c.OrderLines},
      {"order_line_modifiers", c.OrderLineModifiers},
      {"prechecks", c.Prechecks},
      {"precheck_lines", c.PrecheckLines},
      {"precheck_line_modifiers", c.PrecheckLineModifiers},
      {"precheck_discounts", c.PrecheckDiscounts},
      {"precheck_surcharges", c.PrecheckSurcharges},
      {"precheck_taxes", c.PrecheckTaxes},
      {"payments", c.Payments},
      {"payment_attempts", c.PaymentAttempts},
      {"checks", c.Checks},
      {"financial_operations", c.FinancialOperations},
      {"financial_operation_items", c.FinancialOperationItems},
  };
  std::vector<storage::ArchivePlanTableManifest> tables;
  for (const auto& [name, rows] : entries) tables.push_back({name, rows, "id"});
  return tables;
}

}  // namespace storage_lifecycle

Result<storage::RetentionDryRunResult> Repository::DryRunStorageRetention(const Context& ctx, std::string_view cutoff) {
  storage::RetentionDryRunResult result;
  NORVA_TRY_VOID(withListedArchiveOrders(ctx, cutoff, [&](const Context& listed, const std::string* given) -> Status {
    NORVA_TRY_VOID(archiveEligibleCounts(listed, given, &result.EligibleTables, &result.Eligible));
    NORVA_TRY(result.HeldOrders, heldOrdersForArchiveScope(listed, cutoff, given));
    return Ok();
  }));
  NORVA_TRY(storage::TableCounts t, storageTableCounts(ctx));
  NORVA_TRY(std::int64_t unsent, CountUnsentOutbox(ctx));
  result.CutoffBusinessDateLocal = std::string(cutoff);
  result.BlockReasons = WholeDatabaseBlockers(t, unsent);
  result.ActiveOrders = t.OpenOrders + t.LockedOrders;
  result.OpenShifts = t.OpenShifts;
  result.OpenCashSessions = t.OpenCashSessions;
  result.BlockingOutboxMessages = unsent;
  return result;
}

Result<storage::ArchiveExportPlan> Repository::BuildStorageArchiveExportPlan(const Context& ctx,
                                                                            std::string_view cutoff) {
  storage::ArchiveExportPlan plan;
  sqldb::Runner& q = queryer(ctx);
  NORVA_TRY_VOID(withListedArchiveOrders(ctx, cutoff, [&](const Context& listed, const std::string* given) -> Status {
    NORVA_TRY_VOID(archiveEligibleCounts(listed, given, nullptr, &plan.ArchiveSet));
    return Ok();
  }));
  // The plan's range: every closed order whose check is before the cut-off, the exclusions included.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      q.QueryRowContext(ctx,
                        "SELECT COALESCE(MIN(c.business_date_local), ''), COALESCE(MAX(c.business_date_local), '') "
                        "FROM checks c JOIN orders o ON o.id = c.order_id "
                        "WHERE o.status = 'closed' AND c.business_date_local < ?",
                        {cutoff})
          .Scan(plan.Manifest.BusinessDateRange.Oldest, plan.Manifest.BusinessDateRange.Newest)));
  NORVA_TRY(plan.Manifest.RestaurantID,
            sqlite::QueryOne<std::string>(
                q, ctx,
                "SELECT COALESCE(NULLIF((SELECT MIN(o.restaurant_id) FROM orders o JOIN checks c ON c.order_id = o.id "
                "WHERE o.status = 'closed' AND c.business_date_local < ?), ''), "
                "(SELECT MIN(id) FROM restaurants WHERE active = 1), '')",
                {cutoff}, [](sqldb::Row& row, std::string& out) { return row.Scan(out); }));
  NORVA_TRY(storage::TableCounts t, storageTableCounts(ctx));
  NORVA_TRY(std::int64_t unsent, CountUnsentOutbox(ctx));
  plan.Mode = "manifest_only";
  plan.DestructiveApplySupported = false;
  plan.Blocked = true;
  plan.CutoffBusinessDateLocal = std::string(cutoff);
  plan.BlockReasons = {"dry_run_only_no_archive_policy"};
  for (std::string& r : WholeDatabaseBlockers(t, unsent)) plan.BlockReasons.push_back(std::move(r));
  plan.ActiveOrders = t.OpenOrders + t.LockedOrders;
  plan.OpenShifts = t.OpenShifts;
  plan.OpenCashSessions = t.OpenCashSessions;
  plan.BlockingOutboxMessages = unsent;
  plan.Manifest.FormatVersion = "storage-archive-manifest-v1";
  plan.Manifest.CutoffBusinessDateLocal = std::string(cutoff);
  plan.Manifest.Tables = archivePlanTableManifest(plan.ArchiveSet);
  return plan;
}

Result<storage::ArchiveSourceMetadata> Repository::storageArchiveSourceMetadata(const Context& ctx) {
  storage::ArchiveSourceMetadata source;
  sqldb::Runner& q = queryer(ctx);
  NORVA_TRY(source.SQLite, sqliteDatabaseStats(ctx));
  auto rows = q.QueryContext(ctx,
                             "SELECT COALESCE(i.node_device_id, ''), COALESCE(i.paired_at, ''), "
                             "COALESCE(d.device_code, ''), COALESCE(d.name, ''), COALESCE(d.type, '') "
                             "FROM edge_node_identity i LEFT JOIN devices d ON d.id = i.node_device_id "
                             "WHERE i.id = 'local'");
  if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
  if (rows->Next()) {
    Status s = rows->Scan(source.SourceNodeDeviceID, source.SourcePairedAt, source.SourceDeviceCode,
                          source.SourceDeviceName, source.SourceDeviceType);
    if (!s) {
      rows->Close();
      return Fail(sqlite::NormalizeErr(s.error()));
    }
  }
  Status done = rows->Err();
  rows->Close();
  NORVA_TRY_VOID(sqlite::NormalizeErr(done));
  // A database without the migration runner's bookkeeping (one made from the baseline alone) has
  // none to report.
  auto metadata = [&](std::string_view table, std::string_view sql, std::vector<std::string>& out) -> Status {
    auto present = Int(q, ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    if (!present) return Fail(Wrap("storage archive metadata", present.error()));
    if (*present == 0) return Ok();
    Status s = queryRowsAsMaps(q, ctx, sql, {}, [&](std::string& text) -> Status {
      out.push_back(std::move(text));
      return Ok();
    });
    if (!s) return Fail(Wrap("storage archive metadata", s.error()));
    return Ok();
  };
  NORVA_TRY_VOID(metadata("db_runtime_versions", "SELECT module_name, module_version, schema_version, checksum_sha256, status, applied_at, "
                          "updated_at FROM db_runtime_versions ORDER BY module_name",
                          source.RuntimeVersions));
  NORVA_TRY_VOID(metadata("db_migration_checksums", "SELECT version, checksum_sha256, status, applied_at FROM db_migration_checksums "
                          "ORDER BY version",
                          source.SchemaMigrations));
  return source;
}

// The export evaluates the rule once: its listing reads the eligible orders' ids (a part of the checks
// at a time), and every statement after it (the range, the unsent count, each set's rows in archive
// order) goes by that list, given as a JSON array. Each statement runs by itself outside the caller's
// lease scope, so the connection goes back to the pool between them, between the listing's parts and
// between the pages of rows: a terminal waits for one short statement at most, never for the export.
// The archive holds the listed orders and their rows; a row listed and gone by its page fails the
// export, and an order that no longer meets the rule by the apply makes the apply's counts differ
// from the archive's, which refuses it.
Result<storage::ArchiveExportScope> Repository::BuildStorageArchiveExportScope(const Context& ctx,
                                                                              std::string_view cutoff,
                                                                              const storage::ArchiveRowSink& sink) {
  const Context free = sqldb::WithoutLeaseScope(ctx);
  storage::ArchiveExportScope scope;
  NORVA_TRY(scope.Source, storageArchiveSourceMetadata(free));
  NORVA_TRY(const std::string orders, listArchiveOrderIds(free, cutoff));
  // The range of the checks the archive holds: an excluded order's date is not in the file.
  static const std::string kRange = Head(kGivenOrders, false) +
                                    "SELECT COALESCE(MIN(business_date_local), ''), COALESCE(MAX(business_date_local), '') "
                                    "FROM checks WHERE order_id IN (SELECT id FROM eligible_orders)";
  NORVA_TRY_VOID(sqlite::NormalizeErr(queryer(free).QueryRowContext(free, kRange, {orders})
                                          .Scan(scope.BusinessDateRange.Oldest, scope.BusinessDateRange.Newest)));
  NORVA_TRY(std::int64_t unsent, blockingOutboxMessagesForArchiveScope(free, &orders));
  NORVA_TRY(ScopedBoundaries b, openOperationalBoundariesForArchiveScope(free, cutoff));
  if (unsent > 0) scope.BlockReasons.emplace_back("pending_edge_to_cloud_outbox");
  if (b.ActiveOrders > 0 || b.OpenShifts > 0 || b.OpenCashSessions > 0) {
    scope.BlockReasons.emplace_back("open_operational_boundary");
  }
  scope.Blocked = !scope.BlockReasons.empty();
  int page = 0;
  for (const RowSet& set : kRowSets) {
    std::vector<std::int64_t> rowids;
    NORVA_TRY_VOID(sqlite::NormalizeErr(forEachRowid(free, RowidsStatement(set), orders, rowids)));
    if (rowids.empty()) continue;
    NORVA_TRY(ExportRowReads reads, exportRowReads(free, set.table, RowStatement(set)));
    std::int64_t n = 0;
    for (std::size_t next = 0; next < rowids.size();) {
      NORVA_TRY_VOID(exportPage(free, reads, rowids, next, [&](std::string& row) -> Status {
        ++n;
        return sink(set.name, row);
      }));
      NORVA_TRY_VOID(StorageArchiveExportPage(ctx, ++page));
    }
    if (set.counter != nullptr) scope.Counts.*(set.counter) += n;
    scope.Counts.ArchivedRows += n;
  }
  scope.Counts.BlockingOutboxMessages = unsent;
  return scope;
}

Status Repository::StorageArchiveExportPage(const Context&, int) { return Ok(); }

Status Repository::StorageArchiveListingPart(const Context&, int) { return Ok(); }

// The ids of the orders the rule gives now, as the JSON array the statements after it bind: the ids of
// the one statement of the rule's listing, read a part of archiveListingChecks() checks at a time,
// each part a statement of its own (the connection goes back to the pool between them), then put in
// the listing's order.
Result<std::string> Repository::listArchiveOrderIds(const Context& ctx, std::string_view cutoff) {
  std::vector<std::string> ids;
  int part = 0;
  NORVA_TRY_VOID(ForEachChecksPart(queryer(ctx), ctx, cutoff, archiveListingChecks(),
                                   [&](const CheckKey& after, const CheckKey& end) -> Status {
    auto rows = queryer(ctx).QueryContext(ctx, kListingPart,
                                          {cutoff, after[0], after[1], after[2], end[0], end[1], end[2]});
    if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
    while (rows->Next()) {
      if (Status s = rows->Scan(ids.emplace_back()); !s) {
        rows->Close();
        return Fail(sqlite::NormalizeErr(s.error()));
      }
    }
    Status done = rows->Err();
    rows->Close();
    NORVA_TRY_VOID(sqlite::NormalizeErr(done));
    return StorageArchiveListingPart(ctx, ++part);
  }));
  // Byte order, as the ids' column compares them.
  std::sort(ids.begin(), ids.end());
  json::Json list = json::Json::array();
  for (std::string& id : ids) list.push_back(std::move(id));
  return json::Dump(list);
}

Status Repository::forEachRowid(const Context& ctx, const std::string& sql, const std::string& orders,
                                std::vector<std::int64_t>& out) {
  // One statement that reads only keys: the connection goes back to the pool when it ends.
  auto rows = queryer(ctx).QueryContext(ctx, sql, {orders});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::int64_t rowid = 0;
    if (Status s = rows->Reader().Read(0, rowid); !s) {
      rows->Close();
      return s;
    }
    out.push_back(rowid);
  }
  Status done = rows->Err();
  rows->Close();
  return done;
}

Result<Repository::ExportRowReads> Repository::exportRowReads(const Context& ctx, std::string_view table,
                                                             std::string row_statement) {
  ExportRowReads reads;
  reads.row_statement = std::move(row_statement);
  reads.table = std::string(table);
  if (db_->postgres()) return reads;
  NORVA_TRY(reads.columns, sqlite::QueryAll<std::string>(queryer(ctx), ctx, "SELECT name FROM pragma_table_info(?1)",
                                                         {reads.table}, [](sqldb::Rows& rows, std::string& name) {
                                                           return rows.Scan(name);
                                                         }));
  // octet_length of a column reads the value's size from the row's header, never the value itself.
  std::string sizes;
  for (const std::string& column : reads.columns) sizes += (sizes.empty() ? "" : ", ") + ("octet_length(\"" + column + "\")");
  if (!sizes.empty()) {
    reads.sizes_statement = "SELECT rowid, " + sizes + " FROM \"" + reads.table +
                            "\" WHERE rowid IN (SELECT value FROM json_each(?1))";
  }
  return reads;
}

Status Repository::exportPage(const Context& ctx, ExportRowReads& reads, const std::vector<std::int64_t>& rowids,
                              std::size_t& next, const std::function<Status(std::string&)>& visit) {
  // A page is read on one connection taken from the pool, never the caller's lease scope's, and given
  // back at its end; inside a caller's transaction it runs on that transaction.
  std::optional<sqldb::Conn> conn;
  sqldb::Runner* runner = tx::RunnerFromContext(ctx);
  const Context page_ctx = sqldb::WithoutLeaseScope(ctx);
  if (runner == nullptr) {
    auto taken = db_->GetConn(page_ctx);
    if (!taken) return Fail(sqlite::NormalizeErr(taken.error()));
    conn.emplace(std::move(*taken));
    runner = &*conn;
  }
  // The large values are read in pieces through the connection's own handle (none inside a caller's
  // transaction: its rows are read whole).
  sqlite3* const raw = conn && conn->Driver() != nullptr && !reads.sizes_statement.empty() ? conn->Driver()->raw()
                                                                                          : nullptr;
  std::size_t rows = 0, bytes = 0;
  bool read_any = false;
  Status status = Ok();
  // A summary line is short while the payload it measures may be megabytes, and one row may hold
  // megabytes of values: the page ends once it has read for kExportPageTime or kExportPageBytes, rows
  // and pieces of large values alike, after at least one of them.
  const auto started = std::chrono::steady_clock::now();
  const auto spent = [&] {
    return read_any && (bytes >= kExportPageBytes || std::chrono::steady_clock::now() - started >= kExportPageTime);
  };
  std::string piece;
  while (status && next < rowids.size() && rows < exportPageRows() && !spent()) {
    const std::int64_t rowid = rowids[next];
    if (raw != nullptr) {
      if (next >= reads.sized) {
        // The sizes of the next few rows in one statement, from their rows' headers: only the rows with
        // large values are read in pieces. Few, since each row's header may be a read of its own.
        const std::size_t end = std::min(rowids.size(), next + kExportSizedRows);
        std::string ids = "[";
        for (std::size_t i = next; i < end; ++i) ids += (i == next ? "" : ",") + std::to_string(rowids[i]);
        ids += "]";
        auto sizes = runner->QueryContext(page_ctx, reads.sizes_statement, {ids});
        if (!sizes) {
          status = Fail(sqlite::NormalizeErr(sizes.error()));
          break;
        }
        // A row gone by now (no sizes) is found missing by its own read below.
        while (sizes->Next()) {
          const sqldb::RowReader& reader = sizes->Reader();
          std::int64_t id = 0;
          if (!reader.Read(0, id)) continue;
          for (int col = 1; col < reader.ColumnCount(); ++col) {
            std::int64_t size = 0;
            if (reader.IsNull(col) || !reader.Read(col, size) || size <= kExportLargeValueBytes) continue;
            reads.large[id].emplace_back(static_cast<std::size_t>(col - 1), size);
          }
        }
        status = sqlite::NormalizeErr(sizes->Err());
        sizes->Close();
        if (!status) break;
        reads.sized = end;
      }
      auto row_large = reads.large.find(rowid);
      static const std::vector<std::pair<std::size_t, std::int64_t>> kNone;
      const std::vector<std::pair<std::size_t, std::int64_t>>& large = row_large == reads.large.end() ? kNone : row_large->second;
      // Each piece is read through a blob handle opened for it and closed at once, so that nothing
      // stays open on the connection between pages; the cursor finds the piece's pages through those
      // read before it, already in the cache.
      while (reads.value < large.size() && !spent()) {
        const auto [col, size] = large[reads.value];
        const int n = static_cast<int>(std::min(kExportValuePieceBytes, size - reads.offset));
        piece.resize(static_cast<std::size_t>(n));
        sqlite3_blob* blob = nullptr;
        int rc = sqlite3_blob_open(raw, "main", reads.table.c_str(), reads.columns[col].c_str(), rowid, 0, &blob);
        if (rc == SQLITE_OK) rc = sqlite3_blob_read(blob, piece.data(), n, static_cast<int>(reads.offset));
        (void)sqlite3_blob_close(blob);
        if (rc != SQLITE_OK) {
          // The value changed under the export, or the row went: the row's own read decides.
          reads.value = large.size();
          break;
        }
        bytes += static_cast<std::size_t>(n);
        read_any = true;
        reads.offset += n;
        if (reads.offset >= size) {
          ++reads.value;
          reads.offset = 0;
        }
      }
      // The row is read once its large values are in the cache, on a page with time left.
      if (reads.value < large.size() || spent()) break;
      if (row_large != reads.large.end()) reads.large.erase(row_large);
      reads.value = 0;
      reads.offset = 0;
    }
    bool found = false;
    status = queryRowsAsMaps(*runner, page_ctx, reads.row_statement, {rowid}, [&](std::string& row) -> Status {
      found = true;
      bytes += row.size();
      return visit(row);
    });
    if (status && !found) {
      // The row was listed and is gone: an archive without it would not be the archive of the cut-off.
      status = Fail(Error::New("storage archive export: the eligible rows changed during the export"));
    }
    read_any = true;
    ++next;
    ++rows;
  }
  if (conn) (void)conn->Close();
  return status;
}

// The blockers that need no count come first: the open boundaries, then the unsent outbox, scoped
// only when some row of the whole outbox waits at all. A scope they block is not counted further
// (Counted false): its apply is refused whatever the counts say. Otherwise every set is counted from
// the one list of the eligible orders, with the held orders.
Result<storage::ArchiveApplyRuntimeScope> Repository::BuildStorageArchiveApplyRuntimeScope(const Context& ctx,
                                                                                          std::string_view cutoff) {
  storage::ArchiveApplyRuntimeScope scope;
  NORVA_TRY(ScopedBoundaries b, openOperationalBoundariesForArchiveScope(ctx, cutoff));
  scope.ActiveOrders = b.ActiveOrders;
  scope.OpenShifts = b.OpenShifts;
  scope.OpenCashSessions = b.OpenCashSessions;
  const bool open = b.ActiveOrders > 0 || b.OpenShifts > 0 || b.OpenCashSessions > 0;
  NORVA_TRY(std::int64_t unsent_anywhere, CountUnsentOutbox(ctx));
  if (open && unsent_anywhere == 0) return scope;
  NORVA_TRY_VOID(withListedArchiveOrders(ctx, cutoff, [&](const Context& listed, const std::string* given) -> Status {
    if (unsent_anywhere > 0) {
      NORVA_TRY(scope.BlockingOutboxMessages, blockingOutboxMessagesForArchiveScope(listed, given));
    }
    if (open || scope.BlockingOutboxMessages > 0) return Ok();
    NORVA_TRY(scope.Counts, archiveEligibleCounts(listed, given, &scope.Tables, nullptr));
    NORVA_TRY(scope.HeldOrders, heldOrdersForArchiveScope(listed, cutoff, given));
    scope.Counted = true;
    return Ok();
  }));
  scope.Counts.BlockingOutboxMessages = scope.BlockingOutboxMessages;
  return scope;
}

// The ids go in as one JSON array a statement, a few hundred at a time, so that each statement is a
// handful of primary-key lookups and the first order found ends the search.
Result<bool> Repository::StorageOrdersRemain(const Context& ctx, const std::vector<std::string>& order_ids) {
  constexpr std::size_t kIdsPerStatement = 500;
  for (std::size_t from = 0; from < order_ids.size(); from += kIdsPerStatement) {
    json::Json ids = json::Json::array();
    for (std::size_t i = from; i < std::min(order_ids.size(), from + kIdsPerStatement); ++i) ids.push_back(order_ids[i]);
    NORVA_TRY(std::int64_t found,
              Int(queryer(ctx), ctx,
                  "SELECT EXISTS (SELECT 1 FROM orders WHERE id IN (SELECT value FROM json_each(?1)))",
                  {json::Dump(ids)}));
    if (found != 0) return true;
  }
  return false;
}

Result<std::string> Repository::StorageRestaurantBusinessDate(const Context& ctx, Time at) {
  auto rows = queryer(ctx).QueryContext(
      ctx,
      "SELECT id, timezone, business_day_mode, business_day_boundary_local_time FROM restaurants "
      "WHERE id = COALESCE((SELECT restaurant_id FROM edge_node_identity WHERE id = 'local'), "
      "(SELECT MIN(id) FROM restaurants WHERE active = 1))");
  if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
  reference::Restaurant restaurant;
  bool found = false;
  if (rows->Next()) {
    Status s = rows->Scan(restaurant.ID, restaurant.Timezone, restaurant.BusinessDayMode,
                          restaurant.BusinessDayBoundaryLocalTime);
    if (!s) {
      rows->Close();
      return Fail(sqlite::NormalizeErr(s.error()));
    }
    found = true;
  }
  Status done = rows->Err();
  rows->Close();
  NORVA_TRY_VOID(sqlite::NormalizeErr(done));
  if (!found) return std::string();
  auto date = reference::BusinessDateLocal(at, restaurant);
  if (!date) return std::string();  // settings that give no date leave the clock's date alone
  return *date;
}

// --- the destructive apply

Status Repository::StorageArchiveApplyStep(const Context&, int) { return Ok(); }

// Inside the apply, after the eligible orders are listed.
Status Repository::ensureStorageArchiveDestructiveSafety(const Context& ctx, std::string_view cutoff) {
  NORVA_TRY(std::int64_t unsent, blockingOutboxMessagesForArchiveScope(ctx));
  NORVA_TRY(ScopedBoundaries b, openOperationalBoundariesForArchiveScope(ctx, cutoff));
  std::vector<std::string> reasons;
  if (unsent >= 1) reasons.emplace_back("pending_edge_to_cloud_outbox");
  if (b.ActiveOrders > 0 || b.OpenShifts > 0 || b.OpenCashSessions > 0) reasons.emplace_back("open_operational_boundary");
  if (reasons.empty()) return Ok();
  return Fail(Error::New("storage archive destructive apply blocked: " + JoinComma(reasons)));
}

// The eligible orders of the cut-off as the rule gives them now, listed once: inside the apply's
// write transaction nothing changes them, and every count and delete after goes by the list instead
// of evaluating the rule again for each statement.
Status Repository::listStorageArchiveOrders(const Context& ctx, std::string_view cutoff) {
  sqldb::Runner& x = execer(ctx);
  NORVA_TRY_VOID(sqlite::Exec(x, ctx, "CREATE TEMP TABLE IF NOT EXISTS _tmp_eligible_order_ids (id TEXT PRIMARY KEY)"));
  NORVA_TRY_VOID(sqlite::Exec(x, ctx, "DELETE FROM _tmp_eligible_order_ids"));
  static const std::string kList =
      Head(kEligibleOrders, false) + "INSERT INTO _tmp_eligible_order_ids (id) SELECT id FROM eligible_orders";
  NORVA_TRY_VOID(sqlite::Exec(x, ctx, kList, {cutoff}));
  // The references of the listed orders' aggregates, gathered once from their checks, prechecks,
  // payments, operations and tickets: the journal and outbox statements after it seek them by index
  // instead of gathering them again each, and those after the deletes still find every reference.
  NORVA_TRY_VOID(sqlite::Exec(x, ctx,
                              "CREATE TEMP TABLE IF NOT EXISTS _tmp_eligible_refs (aggregate_type TEXT NOT NULL, "
                              "aggregate_id TEXT NOT NULL, PRIMARY KEY (aggregate_type, aggregate_id)) WITHOUT ROWID"));
  NORVA_TRY_VOID(sqlite::Exec(x, ctx, "DELETE FROM _tmp_eligible_refs"));
  static const std::string kRefs = std::string(kListedOrders) + std::string(kEligibleRefs) +
                                   " INSERT OR IGNORE INTO _tmp_eligible_refs (aggregate_type, aggregate_id) "
                                   "SELECT aggregate_type, aggregate_id FROM eligible_refs";
  return sqlite::Exec(x, ctx, kRefs);
}

Status Repository::deleteStorageArchiveScope(const Context& ctx, std::string_view) {
  sqldb::Runner& x = execer(ctx);
  int step = 0;
  for (const DeleteStatement& statement : DeleteStatements()) {
    // What failed is named in the error: the table, and the guard when it was the guard's step.
    auto failed = [&](const Error& err) {
      return Fail(Wrap("delete from " + std::string(statement.table), sqlite::NormalizeErr(err)));
    };
    if (statement.guard != nullptr) {
      if (auto dropped = x.ExecContext(ctx, "DROP TRIGGER IF EXISTS " + std::string(statement.guard->name)); !dropped) {
        return failed(dropped.error());
      }
    }
    if (auto done = x.ExecContext(ctx, statement.sql); !done) return failed(done.error());
    if (statement.guard != nullptr) {
      if (auto put = x.ExecContext(ctx, statement.guard->definition); !put) return failed(put.error());
    }
    NORVA_TRY_VOID(StorageArchiveApplyStep(ctx, ++step));
  }
  return Ok();
}

int Repository::StorageArchiveApplyStatements() { return static_cast<int>(DeleteStatements().size()); }

std::string Repository::StorageArchiveOrdersListingStatement() {
  return std::string(kEligibleOrders) + std::string(kListingOrders);
}

std::string Repository::StorageArchiveOrdersListingPartStatement() { return std::string(kListingPart); }

std::string Repository::StorageArchiveRowidsStatement(std::string_view row_name) {
  for (const RowSet& set : kRowSets) {
    if (set.name == row_name) return RowidsStatement(set);
  }
  return {};
}

Result<std::string> Repository::mainDatabasePath(const Context& ctx) {
  auto rows = db_->QueryContext(ctx, "PRAGMA database_list");
  if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
  std::string path;
  while (rows->Next()) {
    std::int64_t seq = 0;
    std::string name, file;
    std::optional<std::string> file_opt;
    if (Status s = rows->Scan(seq, name, file_opt); !s) {
      rows->Close();
      return Fail(sqlite::NormalizeErr(s.error()));
    }
    if (name == "main") path = file_opt.value_or("");
  }
  Status done = rows->Err();
  rows->Close();
  NORVA_TRY_VOID(sqlite::NormalizeErr(done));
  return path;
}

// The file is not compacted here: VACUUM rewrites the whole file under the write lock, and on the
// node's one database every write of every terminal would wait out the busy time-out behind it and fail.
// The pages the apply freed stay in the file and SQLite fills them with new rows before the file grows;
// the database tool's "-vacuum -force" compacts it, with the back-end stopped. The log says so, with the
// pages waiting for it.
Status Repository::reportCompactionAfterStorageApply(const Context& ctx) {
  NORVA_TRY(std::string path, mainDatabasePath(ctx));
  std::int64_t free_pages = 0, page_size = 0;
  NORVA_TRY_VOID(sqlite::NormalizeErr(db_->QueryRowContext(ctx, "PRAGMA freelist_count").Scan(free_pages)));
  NORVA_TRY_VOID(sqlite::NormalizeErr(db_->QueryRowContext(ctx, "PRAGMA page_size").Scan(page_size)));
  logging::Default()->Info(ctx, "storage archive apply left the file's compaction to the database tool",
                           {{"operation", "edge.storage"},
                            {"action", "storage_archive.vacuum"},
                            {"result", "deferred"},
                            {"freelist_pages", free_pages},
                            {"reclaimable_bytes", free_pages * page_size},
                            {"db_path", path},
                            {"compact_with", "norva-backend-dbtool -db <db_path> -vacuum -force, with the back-end stopped"}});
  return Ok();
}

// The foreign keys that the rows left in place break, as "table.column -> parent" (at most a few):
// asked only once the commit refused them.
std::string BrokenForeignKeys(sqldb::Runner& runner, const Context& ctx) {
  auto rows = runner.QueryContext(
      ctx,
      "SELECT DISTINCT c.\"table\" || '.' || k.\"from\" || ' -> ' || c.parent || '.' || COALESCE(k.\"to\", 'id') "
      "FROM pragma_foreign_key_check AS c JOIN pragma_foreign_key_list(c.\"table\") AS k ON k.id = c.fkid LIMIT 8");
  if (!rows) return "unknown (" + rows.error().message() + ")";
  std::vector<std::string> keys;
  while (rows->Next()) {
    std::string key;
    if (Status scanned = rows->Scan(key); !scanned) break;
    keys.push_back(std::move(key));
  }
  rows->Close();
  return keys.empty() ? std::string("unknown") : JoinComma(keys);
}

Result<storage::ArchiveExportCounts> Repository::ApplyStorageArchiveDestructive(const Context& ctx,
                                                                              std::string_view cutoff) {
  NORVA_TRY(sqldb::Conn conn, db_->GetConn(ctx));
  if (auto begun = conn.ExecContext(ctx, "BEGIN IMMEDIATE"); !begun) {
    (void)conn.Close();
    return Fail(sqlite::NormalizeErr(begun.error()));
  }
  // Every way out before the commit rolls back on a context of its own, so a caller that gave up
  // leaves no open transaction behind.
  bool committed = false;
  auto rollback = [&] {
    if (committed) return;
    (void)conn.ExecContext(Context::Background(), "ROLLBACK");
    (void)conn.Close();
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{rollback};
  const Context tx_ctx = tx::WithRunner(ctx, &conn);
  // Foreign keys are checked at the commit, once every row of the closed day is gone: a row of some
  // other table that still names one of them fails the commit, and the error says which key.
  if (auto deferred = conn.ExecContext(ctx, "PRAGMA defer_foreign_keys = ON"); !deferred) {
    return Fail(sqlite::NormalizeErr(deferred.error()));
  }
  NORVA_TRY_VOID(listStorageArchiveOrders(tx_ctx, cutoff));
  NORVA_TRY_VOID(ensureStorageArchiveDestructiveSafety(tx_ctx, cutoff));
  NORVA_TRY(storage::ArchiveExportCounts counts, archiveEligibleCounts(tx_ctx, nullptr, nullptr, nullptr));
  NORVA_TRY_VOID(deleteStorageArchiveScope(tx_ctx, cutoff));
  // The re-count goes by the orders listed before the first delete: the rule itself matches nothing
  // once the checks are gone.
  NORVA_TRY(storage::ArchiveExportCounts left, archiveEligibleCounts(tx_ctx, nullptr, nullptr, nullptr));
  if (left.ArchivedRows != 0) {
    return Fail(Errorf("storage archive destructive apply left {} eligible rows", left.ArchivedRows));
  }
  if (auto done = conn.ExecContext(ctx, "COMMIT"); !done) {
    // A refused commit leaves the transaction open: the broken keys can still be read, then it rolls back.
    const Error err = sqlite::NormalizeErr(done.error());
    if (ToLowerASCII(done.error().message()).find("foreign key constraint") != std::string::npos) {
      return Fail(Wrap("commit: rows outside the archive still reference deleted rows (" +
                           BrokenForeignKeys(conn, Context::Background()) + ")",
                       err));
    }
    return Fail(Wrap("commit", err));
  }
  committed = true;
  // The rows are gone from here on: what fails now is reported in the log, not as a failed apply.
  if (Status given = conn.Close(); !given) {
    logging::Default()->Warn(ctx, "storage archive apply connection return failed",
                             {{"operation", "edge.storage"}, {"error", given.error().message()}});
  }
  if (Status reported = reportCompactionAfterStorageApply(ctx); !reported) {
    logging::Default()->Warn(ctx, "storage archive compaction report failed",
                             {{"operation", "edge.storage"}, {"action", "storage_archive.vacuum"},
                              {"result", "failed"}, {"error", reported.error().message()}});
  }
  return counts;
}

}  // namespace posstore
