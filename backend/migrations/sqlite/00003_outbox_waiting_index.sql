-- +goose Up
-- norva-pos: rollback-safe
-- Indexes only: no table, column or answer changes.

-- The telemetry collector and the sync status read the edge-to-cloud outbox every few seconds: its
-- counts by status and the creation time of the oldest row still waiting come from this index alone,
-- never from the rows, whose payloads may be large and many while the node cannot send.
CREATE INDEX pos_sync_outbox_edge_status_created_at ON "pos_sync_outbox" (status, created_at)
  WHERE sync_direction = 'edge_to_cloud';
