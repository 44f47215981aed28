-- +goose Up
-- norva-pos: rollback-safe
-- A table only: the tables of the first file keep their columns and answers.

-- A print send is written here before its bytes go to the device, and removed in the transaction that
-- records its outcome. A row left behind means the adapter stopped while it was writing: the device may
-- have printed the job, so a later send of that job prints with the copy marker.
CREATE TABLE print_send_begun (
  job_id TEXT NOT NULL PRIMARY KEY,
  msg_id TEXT NOT NULL,
  binding_ref TEXT NOT NULL,
  begun_at TEXT NOT NULL
);
