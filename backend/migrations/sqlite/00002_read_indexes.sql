-- +goose Up
-- norva-pos: rollback-safe
-- Indexes only: no table, column or answer changes.

-- The journal's newest-first page walks local_event_log_created_at for rows whose created_at has the
-- form the back-end writes ("YYYY-MM-DDTHH:MM:SS[.fffffffff]Z"): there, text order and time order
-- agree to the second. Rows in any other form (an offset, a leap second, foreign text) are few and
-- found here.
CREATE INDEX local_event_log_created_at_irregular ON local_event_log (created_at)
  WHERE NOT (created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-5][0-9]Z'
    OR (created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-5][0-9].[0-9]*Z'
      AND length(created_at) <= 30 AND substr(created_at, 21, length(created_at) - 21) NOT GLOB '*[^0-9]*'));

-- The archive apply deletes the journal and outbox rows of archived aggregates.
CREATE INDEX local_event_log_aggregate ON local_event_log (aggregate_type, aggregate_id);
CREATE INDEX pos_sync_outbox_aggregate ON "pos_sync_outbox" (aggregate_type, aggregate_id);

-- Every foreign key whose parent rows the archive apply deletes: without an index on the child
-- column, each deleted parent row scans the child table.
CREATE INDEX orders_reversed_from_order ON orders (reversed_from_order_id) WHERE reversed_from_order_id IS NOT NULL;
CREATE INDEX manager_override_audit_order ON manager_override_audit (order_id);
CREATE INDEX order_line_discounts_order_line ON order_line_discounts (order_line_id) WHERE order_line_id IS NOT NULL;
CREATE INDEX order_level_discounts_order ON order_level_discounts (order_id);
CREATE INDEX ticket_units_order ON ticket_units (order_id);
CREATE INDEX precheck_lines_precheck ON precheck_lines (precheck_id);
CREATE INDEX precheck_line_modifiers_precheck ON precheck_line_modifiers (precheck_id);
CREATE INDEX precheck_discounts_precheck ON precheck_discounts (precheck_id);
CREATE INDEX precheck_surcharges_precheck ON precheck_surcharges (precheck_id);
CREATE INDEX precheck_taxes_precheck ON precheck_taxes (precheck_id);
CREATE INDEX payment_evidence_applied_payment ON payment_evidence (applied_payment_id) WHERE applied_payment_id IS NOT NULL;
CREATE INDEX financial_compensations_check ON financial_compensations (check_id) WHERE check_id IS NOT NULL;
CREATE INDEX financial_compensations_precheck ON financial_compensations (precheck_id);
CREATE INDEX financial_operations_precheck ON financial_operations (precheck_id);
CREATE INDEX financial_operation_items_payment ON financial_operation_items (payment_id) WHERE payment_id IS NOT NULL;
CREATE INDEX financial_operation_items_order_line ON financial_operation_items (order_line_id) WHERE order_line_id IS NOT NULL;
CREATE INDEX payment_evidence_resolutions_check ON payment_evidence_resolutions (check_id) WHERE check_id IS NOT NULL;
CREATE INDEX payment_evidence_resolutions_payment ON payment_evidence_resolutions (payment_id) WHERE payment_id IS NOT NULL;
CREATE INDEX kitchen_ticket_events_order_line ON kitchen_ticket_events (order_line_id);
CREATE INDEX order_guest_transfers_superseded_precheck ON order_guest_transfers (superseded_precheck_id)
  WHERE superseded_precheck_id IS NOT NULL;
CREATE INDEX order_guest_transfers_guest ON order_guest_transfers (guest_id);
