-- +goose Up
-- norva-pos: rollback-safe
-- Indexes only: no table, column or answer changes.

-- The archive reads the outbox rows of the archived aggregates twice: it counts those still unsent to
-- the cloud, and it lists them all in archive order (sequence_no, id). status comes after payload_json
-- in the row, and every row's first page has to be read to reach sequence_no: with the direction, the
-- status and the order's columns in the index both read the index alone, whatever the payloads weigh
-- and whether the file is in the cache or not.
CREATE INDEX pos_sync_outbox_aggregate_status_sequence
  ON "pos_sync_outbox" (aggregate_type, aggregate_id, sync_direction, status, sequence_no, id);
