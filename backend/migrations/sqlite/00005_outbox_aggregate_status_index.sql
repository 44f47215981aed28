-- +goose Up
-- norva-pos: rollback-safe
-- Indexes only: no table, column or answer changes.

-- The archive counts the unsent edge-to-cloud outbox rows of the archived aggregates. status comes
-- after payload_json in the row, so reading it from the table walks every overflow page of every
-- payload of those aggregates: with the aggregate and the status in the index the count reads the
-- index alone, whatever the payloads weigh.
CREATE INDEX pos_sync_outbox_edge_aggregate_status ON "pos_sync_outbox" (aggregate_type, aggregate_id, status)
  WHERE sync_direction = 'edge_to_cloud';
