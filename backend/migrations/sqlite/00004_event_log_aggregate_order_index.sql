-- +goose Up
-- norva-pos: rollback-safe
-- Indexes only: no table, column or answer changes.

-- The archive export lists the journal rows of the archived aggregates in archive order (created_at,
-- id). payload_json comes before created_at in the row, so reading created_at from the table walks
-- every overflow page of the payload: with the order's columns in the index the listing reads the
-- index alone, whatever the payloads weigh and whether the file is in the cache or not.
CREATE INDEX local_event_log_aggregate_created_at ON local_event_log (aggregate_type, aggregate_id, created_at, id);
