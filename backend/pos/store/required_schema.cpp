/*
 * Lists, as plain data, the tables the POS store counts on, with the columns of each and, for
 * some, the indexes. Nothing here opens a database or compares anything; the caller gets the list
 * and works with it. The entries cover migration bookkeeping, the site with its staff and
 * sessions, currencies, and the cloud sync tables. Tables for orders, menus or payments do not
 * appear.
 */
#include "backend/pos/store/required_schema.h"

namespace norva::posstore {

// Builds a new vector on every call, so the caller owns the result and may change it without
// affecting later calls. No state is kept between calls and no order of calls is needed.
std::vector<dbmigrate::SchemaRequirement> RequiredSchema() {
  using R = dbmigrate::SchemaRequirement;
  // The names are plain strings, so a misspelled table, column or index still compiles; they have
  // to match the database's names letter for letter. Designated initializers must follow the order
  // in which the members are declared, so Table comes first, then Columns, then Indexes. An entry
  // that leaves out Indexes, such as roles, gets that member's default, while pos_sync_outbox
  // names seven. When a migration renames or drops something listed here, its entry has to change
  // with it.
  return {
      // The runner's own bookkeeping.
      R{.Table = "goose_db_version", .Columns = {"id", "version_id", "is_applied", "tstamp"}},
      R{.Table = "db_migration_checksums", .Columns = {"version", "checksum_sha256", "policy", "status", "applied_at"}},
      R{.Table = "db_runtime_versions",
        .Columns = {"module_name", "module_version", "schema_version", "checksum_sha256", "status", "applied_at",
                    "updated_at"}},
      // Site, staff and operator sessions.
      R{.Table = "restaurants",
        .Columns = {"id", "name", "timezone", "currency", "business_day_mode", "business_day_boundary_local_time",
                    "active", "created_at", "updated_at"}},
      R{.Table = "devices",
        .Columns = {"id", "restaurant_id", "device_code", "name", "type", "active", "registered_at"}},
      R{.Table = "edge_node_identity", .Columns = {"id", "node_device_id", "restaurant_id", "status"}},
      R{.Table = "roles", .Columns = {"id", "name", "permissions_json", "active", "created_at", "updated_at"}},
      R{.Table = "employees",
        .Columns = {"id", "restaurant_id", "role_id", "name", "pin_hash", "active", "created_at", "updated_at"}},
      R{.Table = "auth_sessions",
        .Columns = {"id", "restaurant_id", "device_id", "node_device_id", "client_device_id", "employee_id", "status",
                    "started_at", "last_seen_at", "expires_at"},
        .Indexes = {"auth_sessions_device_employee_status"}},
      R{.Table = "currencies",
        .Columns = {"currency_alpha_code", "currency_code", "minor_unit_digits", "display_name", "symbol",
                    "curr_basic_name", "curr_add_name", "show_add", "show_currency_basic_name", "locale",
                    "synced_at"}},
      // Cloud sync: master-data state, the producer counter, the event journal, the outbox.
      R{.Table = "cloud_master_sync_state",
        .Columns = {"id", "restaurant_id", "node_device_id", "stream_name", "direction", "sync_mode",
                    "checkpoint_token", "last_cloud_version", "last_cloud_updated_at", "last_applied_at"},
        .Indexes = {"cloud_master_sync_state_node_status"}},
      R{.Table = "edge_sync_producer",
        .Columns = {"producer_id", "node_device_id", "epoch_id", "last_sequence_no", "created_at", "updated_at"}},
      R{.Table = "local_event_log",
        .Columns = {"id", "event_id", "command_id", "envelope_version", "event_type", "aggregate_type",
                    "aggregate_id", "restaurant_id", "device_id", "node_device_id", "client_device_id", "shift_id",
                    "actor_employee_id", "session_id", "payload_json", "occurred_at", "created_at"},
        .Indexes = {"local_event_log_created_at", "local_event_log_event_type_created_at",
                    "local_event_log_command_id_created_at", "local_event_log_occurred_at",
                    "local_event_log_producer_sequence"}},
      R{.Table = "pos_sync_outbox",
        .Columns = {"id", "command_id", "sequence_no", "origin", "restaurant_id", "device_id", "node_device_id",
                    "client_device_id", "actor_employee_id", "session_id", "aggregate_type", "aggregate_id",
                    "command_type", "sync_direction", "payload_json", "status", "attempts", "next_retry_at",
                    "locked_at", "locked_by", "sent_at"},
        .Indexes = {"pos_sync_outbox_status_sequence_no", "pos_sync_outbox_pending_retry_sequence",
                    "pos_sync_outbox_processing_locked_at", "pos_sync_outbox_command_id_created_at",
                    "pos_sync_outbox_created_at", "pos_sync_outbox_producer_sequence_unique",
                    "pos_sync_outbox_event_id_unique"}},
      R{.Table = "edge_outbox_recovery_audit",
        .Columns = {"command_id", "producer_id", "producer_epoch_id", "producer_sequence", "event_id", "outbox_id",
                    "node_device_id", "restaurant_id", "actor_employee_id", "session_id", "reason", "result",
                    "created_at"},
        .Indexes = {"edge_outbox_recovery_audit_tuple_created_at"}},
  };
}

}  // namespace norva::posstore
