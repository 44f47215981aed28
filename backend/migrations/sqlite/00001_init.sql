-- Текущая схема до выпуска в эксплуатацию: несовместимое хранилище разработки пересоздаётся явно.

CREATE TABLE auth_sessions (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  node_device_id TEXT NOT NULL REFERENCES devices(id),
  client_device_id TEXT NOT NULL CHECK (client_device_id <> ''),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  started_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  expires_at TEXT,
  revoked_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  process_epoch TEXT NOT NULL DEFAULT '',
  CHECK (device_id = node_device_id)
);

CREATE TABLE catalog_folder_parameters (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  folder_id TEXT NOT NULL REFERENCES catalog_folders(id),
  parameter_key TEXT NOT NULL,
  value_type TEXT NOT NULL,
  value_json TEXT NOT NULL CHECK (json_valid(value_json)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  UNIQUE (folder_id, parameter_key)
);

CREATE TABLE catalog_folders (
  id TEXT PRIMARY KEY,
  parent_id TEXT REFERENCES catalog_folders(id),
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

CREATE TABLE catalog_item_tags (
  catalog_item_id TEXT NOT NULL REFERENCES catalog_items(id),
  tag_id TEXT NOT NULL REFERENCES catalog_tags(id),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  PRIMARY KEY (catalog_item_id, tag_id)
);

CREATE TABLE catalog_items (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('dish', 'good', 'semi_finished', 'service')),
  folder_id TEXT,
  name TEXT NOT NULL,
  sku TEXT NOT NULL UNIQUE,
  base_unit TEXT NOT NULL,
  accounting_category TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  qr_confirmation_enabled INTEGER NOT NULL DEFAULT 0,
  single_unit_per_line INTEGER NOT NULL DEFAULT 0,
  validity_mode TEXT NOT NULL DEFAULT '',
  validity_expires_at TEXT,
  quarantined INTEGER NOT NULL DEFAULT 0 CHECK (quarantined IN (0, 1))
);

CREATE TABLE catalog_tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code TEXT NOT NULL UNIQUE,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

-- One row per POS client device that has logged in through a node.
CREATE TABLE client_devices (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  node_device_id TEXT NOT NULL REFERENCES devices(id),
  client_device_id TEXT NOT NULL CHECK (client_device_id <> ''),
  status TEXT NOT NULL CHECK (status IN ('active')),
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (node_device_id, client_device_id)
);

CREATE INDEX client_devices_restaurant_node_status ON client_devices (restaurant_id, node_device_id, status);

CREATE TABLE cloud_master_sync_state (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT CHECK (restaurant_id IS NULL OR restaurant_id <> ''),
  node_device_id TEXT NOT NULL CHECK (node_device_id <> ''),
  stream_name TEXT NOT NULL CHECK (stream_name IN ('restaurants', 'devices', 'staff', 'floor', 'catalog', 'menu',
    'pricing_policy', 'recipes', 'inventory_reference', 'currencies', 'proposal_feedback', 'receipt_templates',
    'printers', 'sales_points', 'restaurant_sections', 'payment_methods', 'suppliers')),
  direction TEXT NOT NULL CHECK (direction = 'cloud_to_edge'),
  sync_mode TEXT NOT NULL CHECK (sync_mode IN ('full_snapshot', 'snapshot_replace', 'incremental')),
  checkpoint_token TEXT CHECK (checkpoint_token IS NULL OR checkpoint_token <> ''),
  last_cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (last_cloud_version >= 0),
  last_cloud_updated_at TEXT,
  last_applied_at TEXT,
  status TEXT NOT NULL CHECK (status IN ('never_synced', 'applying', 'applied', 'failed')),
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (node_device_id, stream_name)
);

CREATE TABLE currencies (
  currency_alpha_code TEXT NOT NULL PRIMARY KEY CHECK (currency_alpha_code GLOB '[A-Z][A-Z][A-Z]'),
  currency_code INTEGER NOT NULL,
  minor_unit_digits INTEGER NOT NULL CHECK (minor_unit_digits BETWEEN 0 AND 4),
  display_name TEXT NOT NULL,
  symbol TEXT NOT NULL,
  curr_basic_name TEXT NOT NULL DEFAULT '',
  curr_add_name TEXT NOT NULL DEFAULT '',
  show_add INTEGER NOT NULL DEFAULT 0,
  show_currency_basic_name INTEGER NOT NULL DEFAULT 0,
  locale TEXT NOT NULL DEFAULT '',
  synced_at TEXT NOT NULL
);

CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_code TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  active INTEGER NOT NULL,
  registered_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  UNIQUE (restaurant_id, device_code)
);

CREATE TABLE edge_node_identity (
  id TEXT PRIMARY KEY CHECK (id = 'local'),
  node_device_id TEXT NOT NULL REFERENCES devices(id),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  status TEXT NOT NULL CHECK (status IN ('paired')),
  pairing_code_hash TEXT NOT NULL CHECK (pairing_code_hash <> ''),
  paired_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- The node's one cloud provisioning row: its id towards the cloud, the assignment and the credentials.
CREATE TABLE edge_provisioning_state (
  id TEXT PRIMARY KEY CHECK (id = 'local'),
  node_device_id TEXT NOT NULL CHECK (node_device_id <> ''),
  cloud_url TEXT,
  restaurant_id TEXT,
  status TEXT NOT NULL CHECK (status IN ('not_configured','pending_admin_approval','assigned_downloading_snapshot','paired','error')),
  credentials_type TEXT,
  credentials_token TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  display_name_version INTEGER NOT NULL DEFAULT 0,
  lifecycle_state TEXT NOT NULL DEFAULT 'active',
  bootstrap_verified INTEGER NOT NULL DEFAULT 0 CHECK (bootstrap_verified IN (0,1))
);

-- One row per operator recovery command; rows are never changed or removed.
CREATE TABLE edge_outbox_recovery_audit (
  command_id TEXT PRIMARY KEY,
  producer_id TEXT NOT NULL CHECK (producer_id <> ''),
  producer_epoch_id TEXT NOT NULL CHECK (producer_epoch_id <> ''),
  producer_sequence INTEGER NOT NULL CHECK (producer_sequence > 0),
  event_id TEXT NOT NULL CHECK (event_id <> ''),
  outbox_id TEXT NOT NULL CHECK (outbox_id <> ''),
  node_device_id TEXT NOT NULL CHECK (node_device_id <> ''),
  restaurant_id TEXT NOT NULL CHECK (restaurant_id <> ''),
  actor_employee_id TEXT NOT NULL REFERENCES employees(id),
  session_id TEXT NOT NULL REFERENCES auth_sessions(id),
  reason TEXT NOT NULL CHECK (length(trim(reason)) BETWEEN 8 AND 500),
  result TEXT NOT NULL CHECK (result IN ('reconstructed', 'already_present')),
  created_at TEXT NOT NULL,
  UNIQUE (producer_id, producer_epoch_id, producer_sequence, command_id)
);

-- The node's producer counter: the last sequence number handed to an edge-to-cloud event.
CREATE TABLE edge_sync_producer (
  producer_id TEXT PRIMARY KEY,
  node_device_id TEXT NOT NULL UNIQUE CHECK (node_device_id <> ''),
  epoch_id TEXT NOT NULL CHECK (epoch_id <> ''),
  last_sequence_no INTEGER NOT NULL DEFAULT 0 CHECK (last_sequence_no >= 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (producer_id = node_device_id)
);

-- Master-data package acknowledgements: pending until the cloud confirms them, then moved to the
-- verifications, which are never changed.
CREATE TABLE edge_master_data_package_acks (
  package_id TEXT PRIMARY KEY,
  node_device_id TEXT NOT NULL,
  stream_name TEXT NOT NULL,
  cloud_version INTEGER NOT NULL CHECK (cloud_version > 0),
  checkpoint_token TEXT NOT NULL DEFAULT '',
  payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64),
  applied_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  canonical_state_sha256 TEXT NOT NULL DEFAULT '',
  canonical_version TEXT NOT NULL DEFAULT 'json-c14n-v1'
);

CREATE INDEX idx_edge_master_data_package_acks_pending ON edge_master_data_package_acks (node_device_id, created_at);

CREATE TABLE edge_master_data_package_verifications (
  package_id TEXT PRIMARY KEY,
  node_device_id TEXT NOT NULL,
  stream_name TEXT NOT NULL,
  cloud_version INTEGER NOT NULL CHECK (cloud_version > 0),
  checkpoint_token TEXT NOT NULL DEFAULT '',
  payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64),
  canonical_state_sha256 TEXT NOT NULL CHECK (length(canonical_state_sha256) = 64),
  canonical_version TEXT NOT NULL,
  verified_at TEXT NOT NULL
);

CREATE INDEX idx_edge_master_data_package_verifications_node_stream
  ON edge_master_data_package_verifications (node_device_id, stream_name, cloud_version DESC);

CREATE TABLE employees (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  role_id TEXT NOT NULL REFERENCES roles(id),
  name TEXT NOT NULL,
  pin_hash TEXT NOT NULL,
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

CREATE TABLE floor_plans (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  name TEXT NOT NULL,
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  UNIQUE (restaurant_id, name)
);

CREATE TABLE local_event_log (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL UNIQUE,
  command_id TEXT NOT NULL,
  envelope_version TEXT NOT NULL,
  event_type TEXT NOT NULL,
  aggregate_type TEXT NOT NULL,
  aggregate_id TEXT NOT NULL,
  restaurant_id TEXT CHECK (restaurant_id IS NULL OR restaurant_id <> ''),
  device_id TEXT NOT NULL CHECK (device_id <> ''),
  node_device_id TEXT NOT NULL CHECK (node_device_id <> ''),
  client_device_id TEXT CHECK (client_device_id IS NULL OR client_device_id <> ''),
  shift_id TEXT CHECK (shift_id IS NULL OR shift_id <> ''),
  actor_employee_id TEXT REFERENCES employees(id),
  session_id TEXT REFERENCES auth_sessions(id),
  payload_json TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  producer_id TEXT,
  producer_epoch_id TEXT,
  producer_sequence INTEGER CHECK (producer_sequence IS NULL OR producer_sequence > 0),
  payload_sha256_hex TEXT,
  CHECK (device_id = node_device_id)
);

CREATE TABLE "pos_sync_outbox" (
  id TEXT PRIMARY KEY,
  command_id TEXT NOT NULL,
  sequence_no INTEGER NOT NULL CHECK (sequence_no > 0),
  origin TEXT NOT NULL CHECK (origin IN ('edge_device', 'cloud_sync', 'system_seed')),
  restaurant_id TEXT CHECK (restaurant_id IS NULL OR restaurant_id <> ''),
  device_id TEXT NOT NULL CHECK (device_id <> ''),
  node_device_id TEXT NOT NULL CHECK (node_device_id <> ''),
  client_device_id TEXT CHECK (client_device_id IS NULL OR client_device_id <> ''),
  actor_employee_id TEXT REFERENCES employees(id),
  session_id TEXT REFERENCES auth_sessions(id),
  aggregate_type TEXT NOT NULL,
  aggregate_id TEXT NOT NULL,
  command_type TEXT NOT NULL,
  sync_direction TEXT NOT NULL DEFAULT 'edge_to_cloud'
    CHECK (sync_direction IN ('edge_to_cloud', 'cloud_to_edge', 'local_only')),
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'sent', 'failed', 'suspended')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  next_retry_at TEXT,
  locked_at TEXT,
  locked_by TEXT CHECK (locked_by IS NULL OR locked_by <> ''),
  sent_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  producer_id TEXT,
  producer_epoch_id TEXT,
  producer_sequence INTEGER CHECK (producer_sequence IS NULL OR producer_sequence > 0),
  payload_sha256_hex TEXT,
  event_id TEXT,
  CHECK (status = 'processing' OR (locked_at IS NULL AND locked_by IS NULL)),
  CHECK ((locked_at IS NULL AND locked_by IS NULL) OR (locked_at IS NOT NULL AND locked_by IS NOT NULL)),
  CHECK (sent_at IS NULL OR status = 'sent'),
  CHECK (device_id = node_device_id)
);

CREATE TABLE restaurants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  timezone TEXT NOT NULL,
  currency TEXT NOT NULL,
  business_day_mode TEXT NOT NULL DEFAULT 'standard' CHECK (business_day_mode IN ('standard', '24_7')),
  business_day_boundary_local_time TEXT NOT NULL DEFAULT '05:00'
    CHECK (business_day_boundary_local_time GLOB '[0-1][0-9]:[0-5][0-9]'
      OR business_day_boundary_local_time GLOB '2[0-3]:[0-5][0-9]'),
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

-- The cloud chooses a restaurant's currency once; replayed master data never changes it.
CREATE TRIGGER restaurants_currency_immutable
BEFORE UPDATE OF currency ON restaurants
WHEN NEW.currency <> OLD.currency
BEGIN
  SELECT RAISE(ABORT, 'RESTAURANT_CURRENCY_IMMUTABLE');
END;

CREATE TABLE restaurant_pos_behavior (
  restaurant_id TEXT PRIMARY KEY REFERENCES restaurants(id),
  max_open_orders INTEGER NOT NULL DEFAULT 3 CHECK (max_open_orders BETWEEN 1 AND 5),
  allow_multiple_orders_per_table INTEGER NOT NULL DEFAULT 0 CHECK (allow_multiple_orders_per_table IN (0, 1)),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  kitchen_print_timing TEXT NOT NULL DEFAULT 'on_add'
    CHECK (kitchen_print_timing IN ('on_add', 'on_payment_start', 'on_order_closed')),
  allow_live_menu_refresh_for_open_orders INTEGER NOT NULL DEFAULT 0
    CHECK (allow_live_menu_refresh_for_open_orders IN (0, 1))
);

-- Hall sections group tables and may lie on a floor plan (the default one never does); kitchen
-- workshops and entrances lie on none; only hall sections carry no access tag, only entrances no warehouse.
CREATE TABLE restaurant_sections (
  id TEXT NOT NULL PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  name TEXT NOT NULL CHECK (name <> ''),
  mode TEXT NOT NULL CHECK (mode IN ('hall_section', 'kitchen_workshop', 'entrance')),
  floor_plan_id TEXT REFERENCES floor_plans(id),
  warehouse_id TEXT,
  access_tag_id TEXT REFERENCES catalog_tags(id),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  synced_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  CHECK ((mode = 'hall_section' AND access_tag_id IS NULL AND (is_default = 0 OR floor_plan_id IS NULL))
    OR (mode = 'kitchen_workshop' AND floor_plan_id IS NULL)
    OR (mode = 'entrance' AND floor_plan_id IS NULL AND warehouse_id IS NULL))
);

CREATE TABLE roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  permissions_json TEXT NOT NULL,
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

CREATE TABLE sales_points (
  id TEXT NOT NULL PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  name TEXT NOT NULL CHECK (name <> ''),
  analytics_tag TEXT NOT NULL CHECK (analytics_tag <> ''),
  default_table_id TEXT NOT NULL REFERENCES tables(id),
  edge_node_device_id TEXT CHECK (edge_node_device_id IS NULL OR edge_node_device_id <> ''),
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  synced_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  UNIQUE (restaurant_id, analytics_tag)
);

CREATE TABLE shifts (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  opened_by_employee_id TEXT NOT NULL REFERENCES employees(id),
  closed_by_employee_id TEXT REFERENCES employees(id),
  status TEXT NOT NULL CHECK (status IN ('open', 'closed')),
  business_date_local TEXT NOT NULL CHECK (business_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  opening_cash_amount INTEGER NOT NULL,
  closing_cash_amount INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE cash_sessions (
  id TEXT PRIMARY KEY,
  edge_cash_session_id TEXT NOT NULL UNIQUE,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  sales_point_id TEXT NOT NULL REFERENCES sales_points(id),
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  opened_by_employee_id TEXT NOT NULL REFERENCES employees(id),
  closed_by_employee_id TEXT REFERENCES employees(id),
  status TEXT NOT NULL CHECK (status IN ('open', 'closed')),
  business_date_local TEXT NOT NULL CHECK (business_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  opening_cash_amount INTEGER NOT NULL CHECK (opening_cash_amount >= 0),
  closing_cash_amount INTEGER CHECK (closing_cash_amount IS NULL OR closing_cash_amount >= 0),
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sales_point_sequence INTEGER NOT NULL CHECK (sales_point_sequence > 0),
  -- The close-time withdrawal belongs to the same cash-session command. The typed drawer operation for
  -- it stays the cash_out event, and the reason 'cash_withdrawal' marks the purpose of closing the
  -- session without changing payment data.
  withdrawal_mode TEXT CHECK (withdrawal_mode IS NULL OR withdrawal_mode IN ('full', 'partial')),
  withdrawal_amount INTEGER CHECK (withdrawal_amount IS NULL OR withdrawal_amount >= 0),
  expected_cash_before_withdrawal INTEGER
    CHECK (expected_cash_before_withdrawal IS NULL OR expected_cash_before_withdrawal >= 0),
  expected_cash_after_withdrawal INTEGER
    CHECK (expected_cash_after_withdrawal IS NULL OR expected_cash_after_withdrawal >= 0),
  UNIQUE (sales_point_id, sales_point_sequence)
);

CREATE TABLE orders (
  id TEXT PRIMARY KEY,
  edge_order_id TEXT NOT NULL UNIQUE,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT REFERENCES devices(id),
  shift_id TEXT REFERENCES shifts(id),
  status TEXT NOT NULL CHECK (status IN ('open', 'locked', 'closed', 'cancelled')),
  table_id TEXT REFERENCES tables(id),
  table_name TEXT NOT NULL,
  guest_count INTEGER NOT NULL,
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  cancelled_at TEXT,
  reversed_from_order_id TEXT REFERENCES orders(id),
  reversal_operation_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  menu_revision INTEGER NOT NULL DEFAULT 0 CHECK (menu_revision >= 0),
  pricing_revision INTEGER NOT NULL DEFAULT 0 CHECK (pricing_revision >= 0),
  price_category_id TEXT,
  price_category_revision INTEGER NOT NULL DEFAULT 0 CHECK (price_category_revision >= 0),
  price_list_id TEXT,
  price_list_revision INTEGER NOT NULL DEFAULT 0 CHECK (price_list_revision >= 0),
  currency_code TEXT NOT NULL DEFAULT 'RUB' CHECK (currency_code GLOB '[A-Z][A-Z][A-Z]'),
  menu_context_json TEXT NOT NULL DEFAULT '',
  tax_context_json TEXT NOT NULL DEFAULT '',
  visit_id TEXT,
  fulfillment_mode TEXT NOT NULL DEFAULT 'dine_in' CHECK (fulfillment_mode IN ('dine_in', 'delivery', 'pickup')),
  version INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
  purpose TEXT NOT NULL DEFAULT 'sale' CHECK (purpose IN ('sale', 'guest_settlement', 'compensation_reopen')),
  source_order_id TEXT REFERENCES orders(id),
  close_reason TEXT CHECK (close_reason IS NULL OR close_reason = 'all_guests_transferred'),
  close_business_date_local TEXT CHECK (close_business_date_local IS NULL
    OR close_business_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  external_pricing_json TEXT NOT NULL DEFAULT '' CHECK (external_pricing_json = '' OR json_valid(external_pricing_json)),
  external_commission_pins_json TEXT NOT NULL DEFAULT ''
    CHECK (external_commission_pins_json = '' OR json_valid(external_commission_pins_json)),
  CHECK ((fulfillment_mode = 'dine_in' AND device_id IS NOT NULL AND shift_id IS NOT NULL AND table_id IS NOT NULL)
    OR (fulfillment_mode IN ('delivery', 'pickup') AND shift_id IS NULL AND table_id IS NULL)),
  CHECK ((purpose = 'sale' AND source_order_id IS NULL)
    OR (purpose = 'guest_settlement' AND source_order_id IS NOT NULL AND source_order_id <> id)
    OR (purpose = 'compensation_reopen' AND source_order_id IS NULL AND reversed_from_order_id IS NOT NULL
      AND reversal_operation_id IS NOT NULL)),
  CHECK (close_reason IS NULL OR (status = 'closed' AND close_business_date_local IS NOT NULL))
);

CREATE TABLE prechecks (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL REFERENCES orders(id),
  status TEXT NOT NULL CHECK (status IN ('issued', 'closed', 'cancelled', 'superseded')),
  version INTEGER NOT NULL DEFAULT 1 CHECK (version > 0),
  supersedes_precheck_id TEXT CHECK (supersedes_precheck_id IS NULL OR supersedes_precheck_id <> ''),
  currency_code TEXT NOT NULL DEFAULT 'RUB' CHECK (currency_code GLOB '[A-Z][A-Z][A-Z]'),
  subtotal INTEGER NOT NULL CHECK (subtotal >= 0),
  discount_total INTEGER NOT NULL CHECK (discount_total >= 0),
  surcharge_total INTEGER NOT NULL DEFAULT 0 CHECK (surcharge_total >= 0),
  tax_total INTEGER NOT NULL CHECK (tax_total >= 0),
  total INTEGER NOT NULL CHECK (total >= 0),
  paid_total INTEGER NOT NULL DEFAULT 0 CHECK (paid_total >= 0),
  remaining_total INTEGER NOT NULL DEFAULT 0 CHECK (remaining_total >= 0),
  snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
  created_at TEXT NOT NULL,
  issued_at TEXT NOT NULL,
  closed_at TEXT,
  cancelled_by_employee_id TEXT REFERENCES employees(id),
  cancellation_reason TEXT CHECK (cancellation_reason IS NULL OR cancellation_reason <> ''),
  CHECK (paid_total <= total),
  CHECK (closed_at IS NULL OR status IN ('closed', 'cancelled', 'superseded')),
  CHECK (closed_at IS NOT NULL OR status = 'issued')
);

-- Manager-approved order actions, one row each, written in the action's own transaction; the node
-- only inserts them.
CREATE TABLE manager_override_audit (
  id TEXT PRIMARY KEY,
  command_id TEXT NOT NULL,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  node_device_id TEXT NOT NULL REFERENCES devices(id),
  client_device_id TEXT CHECK (client_device_id IS NULL OR client_device_id <> ''),
  shift_id TEXT REFERENCES shifts(id) CHECK (shift_id IS NULL OR shift_id <> ''),
  order_id TEXT NOT NULL REFERENCES orders(id),
  precheck_id TEXT REFERENCES prechecks(id) CHECK (precheck_id IS NULL OR precheck_id <> ''),
  manager_employee_id TEXT NOT NULL REFERENCES employees(id),
  actor_employee_id TEXT REFERENCES employees(id),
  session_id TEXT REFERENCES auth_sessions(id),
  action TEXT NOT NULL CHECK (action IN ('cancel_precheck', 'cancel_unconfirmed_order', 'order_delete')),
  reason TEXT NOT NULL CHECK (reason <> ''),
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  CHECK (device_id = node_device_id)
);

CREATE INDEX manager_override_audit_precheck_created_at ON manager_override_audit (precheck_id, created_at);
CREATE INDEX manager_override_audit_manager_created_at ON manager_override_audit (manager_employee_id, created_at);

-- A table's layout is in percent of the floor canvas; the bounds hold for the unrotated box, the
-- rotated box is checked before the row is written.
CREATE TABLE tables (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  section_id TEXT NOT NULL REFERENCES restaurant_sections(id),
  name TEXT NOT NULL,
  seats INTEGER NOT NULL CHECK (seats >= 0),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  x_percent TEXT,
  y_percent TEXT,
  width_percent TEXT,
  height_percent TEXT,
  shape TEXT,
  rotation_degrees INTEGER,
  CONSTRAINT tables_layout_complete CHECK (
    (x_percent IS NULL AND y_percent IS NULL AND width_percent IS NULL AND height_percent IS NULL
      AND shape IS NULL AND rotation_degrees IS NULL)
    OR (x_percent IS NOT NULL AND y_percent IS NOT NULL AND width_percent IS NOT NULL
      AND height_percent IS NOT NULL AND shape IS NOT NULL AND rotation_degrees IS NOT NULL)),
  CONSTRAINT tables_layout_bounds CHECK (x_percent IS NULL OR (
    CAST(x_percent AS REAL) >= 0 AND CAST(y_percent AS REAL) >= 0
    AND CAST(width_percent AS REAL) > 0 AND CAST(height_percent AS REAL) > 0
    AND CAST(x_percent AS REAL) + CAST(width_percent AS REAL) <= 100
    AND CAST(y_percent AS REAL) + CAST(height_percent AS REAL) <= 100
    AND shape IN ('rectangle', 'circle')
    AND rotation_degrees BETWEEN 0 AND 359
    AND (shape <> 'circle' OR CAST(width_percent AS REAL) = CAST(height_percent AS REAL)))),
  UNIQUE (section_id, name)
);

-- The info centre's incident notifications of each node; local only, never sent to the cloud.
CREATE TABLE ui_notifications (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  node_device_id TEXT NOT NULL,
  notification_key TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'incident',
  level TEXT NOT NULL,
  scope TEXT NOT NULL,
  page TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  error_code TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  message TEXT NOT NULL,
  support_details TEXT NOT NULL DEFAULT '',
  occurrence_count INTEGER NOT NULL DEFAULT 1,
  created_by_employee_id TEXT,
  created_by_client_device_id TEXT,
  acknowledged_by_employee_id TEXT,
  deleted_by_employee_id TEXT,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  read_at TEXT,
  acknowledged_at TEXT,
  recovered_at TEXT,
  deleted_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX ui_notifications_device_last_seen ON ui_notifications (node_device_id, deleted_at, last_seen_at DESC);
CREATE UNIQUE INDEX ui_notifications_open_occurrence ON ui_notifications (node_device_id, notification_key)
  WHERE recovered_at IS NULL AND deleted_at IS NULL;
CREATE INDEX ui_notifications_retention ON ui_notifications (node_device_id, last_seen_at);

CREATE INDEX auth_sessions_device_employee_status ON auth_sessions (node_device_id, client_device_id, employee_id, status);

CREATE INDEX cloud_master_sync_state_node_status ON cloud_master_sync_state (node_device_id, status);

CREATE INDEX local_event_log_created_at ON local_event_log (created_at);
CREATE INDEX local_event_log_event_type_created_at ON local_event_log (event_type, created_at);
CREATE INDEX local_event_log_command_id_created_at ON local_event_log (command_id, created_at);
CREATE INDEX local_event_log_occurred_at ON local_event_log (occurred_at, id);
CREATE INDEX local_event_log_producer_sequence ON local_event_log (producer_id, producer_epoch_id, producer_sequence)
  WHERE producer_id IS NOT NULL AND producer_epoch_id IS NOT NULL AND producer_sequence IS NOT NULL;

CREATE INDEX pos_sync_outbox_status_sequence_no ON "pos_sync_outbox" (status, sequence_no);
CREATE INDEX pos_sync_outbox_pending_retry_sequence ON "pos_sync_outbox" (next_retry_at, sequence_no)
  WHERE status = 'pending';
CREATE INDEX pos_sync_outbox_processing_locked_at ON "pos_sync_outbox" (locked_at) WHERE status = 'processing';
CREATE INDEX pos_sync_outbox_command_id_created_at ON "pos_sync_outbox" (command_id, created_at);
CREATE INDEX pos_sync_outbox_created_at ON "pos_sync_outbox" (created_at, id);
CREATE UNIQUE INDEX pos_sync_outbox_producer_sequence_unique
  ON "pos_sync_outbox" (producer_id, producer_epoch_id, producer_sequence)
  WHERE producer_id IS NOT NULL AND producer_epoch_id IS NOT NULL AND producer_sequence IS NOT NULL;
CREATE UNIQUE INDEX pos_sync_outbox_event_id_unique ON "pos_sync_outbox" (event_id) WHERE event_id IS NOT NULL;

-- An edge-to-cloud row carries one whole producer tuple, its sequence number is its producer
-- sequence, and its payload hash is 64 hexadecimal digits.
CREATE TRIGGER pos_sync_outbox_v2_sequence_insert
BEFORE INSERT ON "pos_sync_outbox"
WHEN NEW.sync_direction = 'edge_to_cloud' AND (
  NEW.producer_id IS NULL OR NEW.producer_id = ''
  OR NEW.producer_epoch_id IS NULL OR NEW.producer_epoch_id = ''
  OR NEW.producer_sequence IS NULL OR NEW.producer_sequence <= 0
  OR NEW.sequence_no IS NOT NEW.producer_sequence
  OR NEW.payload_sha256_hex IS NULL OR length(NEW.payload_sha256_hex) <> 64
  OR NEW.payload_sha256_hex GLOB '*[^0-9A-Fa-f]*')
BEGIN
  SELECT RAISE(ABORT, 'edge_to_cloud outbox requires one producer tuple and matching sequence');
END;

CREATE TRIGGER pos_sync_outbox_v2_sequence_update
BEFORE UPDATE OF sync_direction, producer_id, producer_epoch_id, producer_sequence, sequence_no, payload_sha256_hex
ON "pos_sync_outbox"
WHEN NEW.sync_direction = 'edge_to_cloud' AND (
  NEW.producer_id IS NULL OR NEW.producer_id = ''
  OR NEW.producer_epoch_id IS NULL OR NEW.producer_epoch_id = ''
  OR NEW.producer_sequence IS NULL OR NEW.producer_sequence <= 0
  OR NEW.sequence_no IS NOT NEW.producer_sequence
  OR NEW.payload_sha256_hex IS NULL OR length(NEW.payload_sha256_hex) <> 64
  OR NEW.payload_sha256_hex GLOB '*[^0-9A-Fa-f]*')
BEGIN
  SELECT RAISE(ABORT, 'edge_to_cloud outbox requires one producer tuple and matching sequence');
END;

CREATE INDEX edge_outbox_recovery_audit_tuple_created_at
  ON edge_outbox_recovery_audit (producer_id, producer_epoch_id, producer_sequence, created_at);

CREATE TRIGGER edge_outbox_recovery_audit_no_update
BEFORE UPDATE ON edge_outbox_recovery_audit
BEGIN
  SELECT RAISE(ABORT, 'edge outbox recovery audit is append-only');
END;

CREATE TRIGGER edge_outbox_recovery_audit_no_delete
BEFORE DELETE ON edge_outbox_recovery_audit
BEGIN
  SELECT RAISE(ABORT, 'edge outbox recovery audit is append-only');
END;

CREATE INDEX catalog_items_quarantined_idx ON catalog_items (id) WHERE quarantined = 1;

CREATE INDEX tables_restaurant_section ON tables (restaurant_id, section_id);
CREATE UNIQUE INDEX tables_one_default_per_restaurant ON tables (restaurant_id) WHERE is_default = 1;

CREATE INDEX restaurant_sections_restaurant_floor_plan ON restaurant_sections (restaurant_id, floor_plan_id);
CREATE INDEX restaurant_sections_restaurant_mode_active ON restaurant_sections (restaurant_id, mode, is_active, id);
CREATE UNIQUE INDEX restaurant_sections_one_default_hall_section ON restaurant_sections (restaurant_id)
  WHERE mode = 'hall_section' AND is_default = 1;
CREATE UNIQUE INDEX restaurant_sections_access_tag_unique ON restaurant_sections (restaurant_id, access_tag_id)
  WHERE access_tag_id IS NOT NULL;

CREATE INDEX sales_points_restaurant_active ON sales_points (restaurant_id, is_active, id);

CREATE UNIQUE INDEX shifts_one_open_per_employee ON shifts (restaurant_id, opened_by_employee_id)
  WHERE status = 'open';

CREATE UNIQUE INDEX cash_sessions_one_open_per_device ON cash_sessions (device_id) WHERE status = 'open';
CREATE INDEX cash_sessions_shift_id ON cash_sessions (shift_id);
CREATE INDEX cash_sessions_sales_point_sequence ON cash_sessions (sales_point_id, sales_point_sequence);

CREATE INDEX orders_active_restaurant_table_updated ON orders (restaurant_id, table_id, status, updated_at, opened_at, id)
  WHERE status IN ('open', 'locked');
CREATE INDEX orders_closed_device_closed_at ON orders (device_id, status, closed_at, id);
CREATE INDEX orders_closed_restaurant_closed_at ON orders (restaurant_id, status, closed_at, id);
CREATE INDEX orders_closed_restaurant_created_at ON orders (restaurant_id, status, created_at, id);
CREATE INDEX orders_closed_shift_closed_at ON orders (shift_id, status, closed_at, id);
CREATE INDEX orders_fulfillment_mode ON orders (restaurant_id, fulfillment_mode, status, opened_at);
CREATE INDEX orders_open_menu_revision ON orders (status, menu_revision) WHERE status IN ('open', 'locked');
CREATE INDEX orders_source_order ON orders (source_order_id) WHERE source_order_id IS NOT NULL;
CREATE INDEX orders_visit ON orders (visit_id);

CREATE UNIQUE INDEX prechecks_one_issued_per_order ON prechecks (order_id) WHERE status = 'issued';
CREATE UNIQUE INDEX prechecks_order_version ON prechecks (order_id, version);
CREATE INDEX prechecks_order_id_created_at ON prechecks (order_id, created_at);

-- The order aggregate's version: any update of the row that leaves version alone, and every change
-- of its prechecks, add one.
CREATE TRIGGER orders_version_on_update
AFTER UPDATE ON orders
WHEN NEW.version = OLD.version
BEGIN
  UPDATE orders SET version = OLD.version + 1 WHERE id = NEW.id;
END;

CREATE TRIGGER orders_version_on_precheck_insert
AFTER INSERT ON prechecks
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER orders_version_on_precheck_update
AFTER UPDATE ON prechecks
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER prechecks_no_compensation_reopen
BEFORE INSERT ON prechecks
WHEN EXISTS (SELECT 1 FROM orders o WHERE o.id = NEW.order_id AND o.purpose = 'compensation_reopen')
BEGIN
  SELECT RAISE(ABORT, 'compensation reopen cannot create a sale');
END;

CREATE TRIGGER tables_section_floor_plan_mode_insert
BEFORE INSERT ON tables
WHEN NOT EXISTS (SELECT 1 FROM restaurant_sections s
                 WHERE s.id = NEW.section_id AND s.restaurant_id = NEW.restaurant_id AND s.mode = 'hall_section')
BEGIN
  SELECT RAISE(ABORT, 'table must reference hall_section restaurant section');
END;

CREATE TRIGGER tables_section_floor_plan_mode_update
BEFORE UPDATE OF restaurant_id, section_id ON tables
WHEN NOT EXISTS (SELECT 1 FROM restaurant_sections s
                 WHERE s.id = NEW.section_id AND s.restaurant_id = NEW.restaurant_id AND s.mode = 'hall_section')
BEGIN
  SELECT RAISE(ABORT, 'table must reference hall_section restaurant section');
END;

CREATE TRIGGER sales_points_default_table_insert
BEFORE INSERT ON sales_points
WHEN NOT EXISTS (SELECT 1 FROM tables t
                 WHERE t.id = NEW.default_table_id AND t.restaurant_id = NEW.restaurant_id AND t.active = 1)
BEGIN
  SELECT RAISE(ABORT, 'sales point must reference active table from same restaurant');
END;

CREATE TRIGGER sales_points_default_table_update
BEFORE UPDATE OF restaurant_id, default_table_id ON sales_points
WHEN NOT EXISTS (SELECT 1 FROM tables t
                 WHERE t.id = NEW.default_table_id AND t.restaurant_id = NEW.restaurant_id AND t.active = 1)
BEGIN
  SELECT RAISE(ABORT, 'sales point must reference active table from same restaurant');
END;

-- The edge-to-cloud queue and the failed master-data packages in metric form.
CREATE VIEW sync_safe_metrics AS
SELECT 'sync_edge_outbox_pending' AS metric_name, '' AS metric_labels, CAST(COUNT(*) AS REAL) AS metric_value
  FROM "pos_sync_outbox"
  WHERE sync_direction = 'edge_to_cloud' AND status = 'pending'
UNION ALL
SELECT 'sync_edge_outbox_oldest_seconds', '',
       CAST(MAX(0, CAST((julianday('now') - julianday(created_at)) * 86400 AS INTEGER)) AS REAL)
  FROM "pos_sync_outbox"
  WHERE sync_direction = 'edge_to_cloud' AND status = 'pending'
UNION ALL
SELECT 'sync_package_apply_failures_total', 'side=edge', CAST(COUNT(*) AS REAL)
  FROM cloud_master_sync_state
  WHERE status = 'failed';

-- Menu, modifiers, recipes, the stop list, warehouses and suppliers (and the tax profiles that menu
-- items name). Cloud master data but for the site's stop-list entries.
CREATE TABLE tax_profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  tax_exempt INTEGER NOT NULL DEFAULT 0 CHECK (tax_exempt IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

CREATE TABLE modifier_groups (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  name TEXT NOT NULL,
  required INTEGER NOT NULL DEFAULT 0 CHECK (required IN (0, 1)),
  min_count INTEGER NOT NULL DEFAULT 0 CHECK (min_count >= 0),
  max_count INTEGER NOT NULL DEFAULT 0 CHECK (max_count >= 0),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  CHECK (max_count = 0 OR max_count >= min_count)
);

CREATE TABLE modifier_options (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  modifier_group_id TEXT NOT NULL REFERENCES modifier_groups(id),
  linked_catalog_item_id TEXT,
  name TEXT NOT NULL,
  price_minor INTEGER NOT NULL DEFAULT 0 CHECK (price_minor >= 0),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

CREATE TABLE modifier_group_bindings (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  modifier_group_id TEXT NOT NULL REFERENCES modifier_groups(id),
  target_type TEXT NOT NULL CHECK (target_type IN ('menu_item', 'catalog_item', 'folder', 'tag')),
  target_id TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  UNIQUE (modifier_group_id, target_type, target_id)
);

CREATE TABLE menu_items (
  id TEXT PRIMARY KEY,
  catalog_item_id TEXT NOT NULL REFERENCES catalog_items(id),
  category_id TEXT,
  tag_id TEXT,
  name TEXT NOT NULL,
  price INTEGER NOT NULL CHECK (price >= 0),
  currency TEXT NOT NULL,
  tax_profile_id TEXT REFERENCES tax_profiles(id),
  runtime_status TEXT NOT NULL DEFAULT 'available' CHECK (runtime_status IN ('available', 'unavailable', 'hidden')),
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  source_connection_id TEXT
);

CREATE INDEX menu_items_source_connection_idx ON menu_items (source_connection_id)
  WHERE source_connection_id IS NOT NULL;

CREATE TABLE menu_item_modifier_groups (
  menu_item_id TEXT NOT NULL REFERENCES menu_items(id),
  modifier_group_id TEXT NOT NULL REFERENCES modifier_groups(id),
  sort_order INTEGER NOT NULL DEFAULT 0,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  PRIMARY KEY (menu_item_id, modifier_group_id)
);

CREATE TABLE recipe_versions (
  id TEXT PRIMARY KEY,
  dish_catalog_item_id TEXT NOT NULL REFERENCES catalog_items(id),
  version INTEGER NOT NULL CHECK (version > 0),
  name TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('draft', 'active', 'archived')),
  yield_quantity INTEGER NOT NULL CHECK (yield_quantity > 0),
  yield_unit TEXT NOT NULL,
  active INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  UNIQUE (dish_catalog_item_id, version)
);

CREATE TABLE recipe_lines (
  id TEXT PRIMARY KEY,
  recipe_version_id TEXT NOT NULL REFERENCES recipe_versions(id),
  catalog_item_id TEXT NOT NULL REFERENCES catalog_items(id),
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit TEXT NOT NULL,
  loss_percent INTEGER NOT NULL CHECK (loss_percent >= 0 AND loss_percent <= 100),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  UNIQUE (recipe_version_id, catalog_item_id)
);

-- A recipe belongs to a dish or a semi-finished item and is made of goods and semi-finished items.
CREATE TRIGGER recipe_versions_owner_catalog_item_insert
BEFORE INSERT ON recipe_versions
WHEN NOT EXISTS (SELECT 1 FROM catalog_items c
                 WHERE c.id = NEW.dish_catalog_item_id AND c.type IN ('dish', 'semi_finished'))
BEGIN
  SELECT RAISE(ABORT, 'recipe version must reference dish or semi_finished catalog item');
END;

CREATE TRIGGER recipe_versions_owner_catalog_item_update
BEFORE UPDATE OF dish_catalog_item_id ON recipe_versions
WHEN NOT EXISTS (SELECT 1 FROM catalog_items c
                 WHERE c.id = NEW.dish_catalog_item_id AND c.type IN ('dish', 'semi_finished'))
BEGIN
  SELECT RAISE(ABORT, 'recipe version must reference dish or semi_finished catalog item');
END;

CREATE TRIGGER recipe_lines_good_or_semi_finished_insert
BEFORE INSERT ON recipe_lines
WHEN NOT EXISTS (SELECT 1 FROM catalog_items c
                 WHERE c.id = NEW.catalog_item_id AND c.type IN ('good', 'semi_finished'))
BEGIN
  SELECT RAISE(ABORT, 'recipe line must reference good or semi_finished catalog item');
END;

CREATE TRIGGER recipe_lines_good_or_semi_finished_update
BEFORE UPDATE OF catalog_item_id ON recipe_lines
WHEN NOT EXISTS (SELECT 1 FROM catalog_items c
                 WHERE c.id = NEW.catalog_item_id AND c.type IN ('good', 'semi_finished'))
BEGIN
  SELECT RAISE(ABORT, 'recipe line must reference good or semi_finished catalog item');
END;

-- One entry per restaurant and item, from the cloud or from the site.
CREATE TABLE stop_lists (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  catalog_item_id TEXT NOT NULL,
  available_quantity REAL,
  source TEXT NOT NULL,
  reason TEXT,
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  cloud_version INTEGER,
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  updated_at TEXT NOT NULL
);

CREATE UNIQUE INDEX stop_lists_restaurant_item ON stop_lists (restaurant_id, catalog_item_id);

CREATE TABLE warehouse_reference (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  name TEXT NOT NULL CHECK (name <> ''),
  kind TEXT NOT NULL CHECK (kind <> ''),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  cloud_version INTEGER,
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  updated_at TEXT NOT NULL
);

CREATE INDEX warehouse_reference_restaurant_active ON warehouse_reference (restaurant_id, active, id);
-- At most one active, undeleted default warehouse per restaurant.
CREATE UNIQUE INDEX warehouse_reference_one_default ON warehouse_reference (restaurant_id)
  WHERE is_default = 1 AND active = 1 AND cloud_deleted_at IS NULL;

CREATE TABLE suppliers (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  name TEXT NOT NULL CHECK (name <> ''),
  legal_name TEXT CHECK (legal_name IS NULL OR legal_name <> ''),
  tax_id TEXT CHECK (tax_id IS NULL OR tax_id <> ''),
  contact_name TEXT CHECK (contact_name IS NULL OR contact_name <> ''),
  contact_phone TEXT CHECK (contact_phone IS NULL OR contact_phone <> ''),
  contact_email TEXT CHECK (contact_email IS NULL OR contact_email <> ''),
  notes TEXT CHECK (notes IS NULL OR notes <> ''),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  synced_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX suppliers_restaurant_enabled ON suppliers (restaurant_id, enabled, name);

-- Orders and pricing: the lines, modifiers and guests of an order, the integration-created orders,
-- the discounts and surcharges applied to orders, the delivery settings, and the tax rules and
-- pricing policies the cloud keeps for the restaurant.
CREATE TABLE order_guests (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL REFERENCES orders(id),
  sequence_no INTEGER NOT NULL CHECK (sequence_no >= 1),
  guest_profile_id TEXT CHECK (guest_profile_id IS NULL
    OR (length(trim(guest_profile_id, ' ')) >= 1 AND length(guest_profile_id) <= 64)),
  display_label TEXT NOT NULL DEFAULT '' CHECK (length(display_label) <= 200),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (order_id, sequence_no)
);

CREATE TABLE order_lines (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL REFERENCES orders(id),
  menu_item_id TEXT NOT NULL REFERENCES menu_items(id),
  catalog_item_id TEXT NOT NULL REFERENCES catalog_items(id),
  category_id TEXT,
  tag_id TEXT,
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_price INTEGER NOT NULL CHECK (unit_price >= 0),
  total_price INTEGER NOT NULL CHECK (total_price >= 0),
  currency_code TEXT NOT NULL DEFAULT 'RUB' CHECK (currency_code GLOB '[A-Z][A-Z][A-Z]'),
  tax_profile_id TEXT REFERENCES tax_profiles(id),
  course TEXT,
  comment TEXT,
  status TEXT NOT NULL CHECK (status IN ('active', 'cancelled', 'voided')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  product_revision INTEGER NOT NULL DEFAULT 0 CHECK (product_revision >= 0),
  modifier_snapshot_json TEXT NOT NULL DEFAULT '',
  tax_snapshot_json TEXT NOT NULL DEFAULT '',
  order_guest_id TEXT REFERENCES order_guests(id)
);

CREATE TABLE order_line_modifiers (
  id TEXT PRIMARY KEY,
  order_line_id TEXT NOT NULL REFERENCES order_lines(id) ON DELETE CASCADE,
  modifier_group_id TEXT NOT NULL REFERENCES modifier_groups(id),
  modifier_option_id TEXT NOT NULL REFERENCES modifier_options(id),
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_price INTEGER NOT NULL CHECK (unit_price >= 0),
  total_price INTEGER NOT NULL CHECK (total_price >= 0)
);

CREATE TABLE system_delivery_order_creations (
  delivery_order_id TEXT PRIMARY KEY,
  command_id TEXT NOT NULL UNIQUE,
  integration_id TEXT NOT NULL,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
  order_id TEXT NOT NULL UNIQUE REFERENCES orders(id),
  created_at TEXT NOT NULL,
  schedule_snapshot_json TEXT
);

CREATE TABLE order_line_discounts (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL REFERENCES orders(id),
  order_line_id TEXT REFERENCES order_lines(id),
  pricing_policy_id TEXT,
  scope TEXT NOT NULL CHECK (scope IN ('line', 'order')),
  application_index INTEGER NOT NULL CHECK (application_index > 0),
  amount_kind TEXT NOT NULL CHECK (amount_kind IN ('percentage', 'fixed')),
  amount_minor INTEGER NOT NULL DEFAULT 0 CHECK (amount_minor >= 0),
  value_basis_points INTEGER NOT NULL DEFAULT 0 CHECK (value_basis_points >= 0),
  reason TEXT,
  created_at TEXT NOT NULL,
  pinned_allocations_json TEXT CHECK (pinned_allocations_json IS NULL OR json_valid(pinned_allocations_json)),
  CHECK (scope = 'order' OR order_line_id IS NOT NULL)
);

CREATE TABLE order_level_discounts (
  id TEXT PRIMARY KEY,
  order_discount_id TEXT NOT NULL UNIQUE REFERENCES order_line_discounts(id),
  order_id TEXT NOT NULL REFERENCES orders(id),
  created_at TEXT NOT NULL
);

-- Ordered surcharges share the application index space of the order's discounts; named fees
-- ("named_basis") have their own, by phase.
CREATE TABLE order_surcharges (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL REFERENCES orders(id),
  pricing_policy_id TEXT,
  kind TEXT NOT NULL CHECK (kind IN ('service_charge', 'pb1_service_fee', 'manual')),
  application_index INTEGER NOT NULL CHECK (application_index > 0),
  amount_kind TEXT NOT NULL CHECK (amount_kind IN ('percentage', 'fixed')),
  amount_minor INTEGER NOT NULL DEFAULT 0 CHECK (amount_minor >= 0),
  value_basis_points INTEGER NOT NULL DEFAULT 0 CHECK (value_basis_points >= 0),
  reason TEXT,
  created_at TEXT NOT NULL,
  calculation_mode TEXT NOT NULL DEFAULT 'ordered',
  calculation_basis TEXT NOT NULL DEFAULT '',
  application_phase TEXT NOT NULL DEFAULT '',
  include_previous_fees INTEGER NOT NULL DEFAULT 0,
  fee_tax_behavior TEXT NOT NULL DEFAULT 'none',
  policy_revision INTEGER NOT NULL DEFAULT 0,
  source_kind TEXT NOT NULL DEFAULT 'manual',
  source_id TEXT NOT NULL DEFAULT '',
  pinned_allocations_json TEXT CHECK (pinned_allocations_json IS NULL OR json_valid(pinned_allocations_json))
);

CREATE TABLE restaurant_delivery_settings (
  restaurant_id TEXT PRIMARY KEY REFERENCES restaurants(id),
  revision INTEGER NOT NULL CHECK (revision >= 0),
  delivery_fee_enabled INTEGER NOT NULL DEFAULT 0 CHECK (delivery_fee_enabled IN (0, 1)),
  delivery_fee_policy_id TEXT,
  split_discounts_proportionally INTEGER NOT NULL DEFAULT 0 CHECK (split_discounts_proportionally IN (0, 1)),
  delivery_auto_accept_enabled INTEGER NOT NULL DEFAULT 0 CHECK (delivery_auto_accept_enabled IN (0, 1)),
  ordering_enabled INTEGER NOT NULL DEFAULT 0 CHECK (ordering_enabled IN (0, 1)),
  ordering_paused INTEGER NOT NULL DEFAULT 0 CHECK (ordering_paused IN (0, 1)),
  ordering_json TEXT,
  applied_at TEXT,
  CHECK (delivery_fee_enabled = 0 OR delivery_fee_policy_id IS NOT NULL)
);

CREATE TABLE tax_rules (
  id TEXT PRIMARY KEY,
  tax_profile_id TEXT NOT NULL REFERENCES tax_profiles(id),
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('percentage', 'fixed')),
  mode TEXT NOT NULL CHECK (mode IN ('inclusive', 'exclusive')),
  rate_basis_points INTEGER NOT NULL DEFAULT 0 CHECK (rate_basis_points >= 0),
  amount_minor INTEGER NOT NULL DEFAULT 0 CHECK (amount_minor >= 0),
  compound INTEGER NOT NULL DEFAULT 0 CHECK (compound IN (0, 1)),
  calculation_moment TEXT NOT NULL DEFAULT 'after_discounts_surcharges'
    CHECK (calculation_moment IN ('before_discounts_surcharges', 'after_discounts_surcharges', 'final_order_total')),
  priority INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);

CREATE TABLE pricing_policies (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  kind TEXT NOT NULL CHECK (kind IN ('discount', 'surcharge')),
  name TEXT NOT NULL,
  scope TEXT NOT NULL CHECK (scope IN ('line', 'order')),
  amount_kind TEXT NOT NULL CHECK (amount_kind IN ('percentage', 'fixed')),
  amount_minor INTEGER NOT NULL DEFAULT 0 CHECK (amount_minor >= 0),
  value_basis_points INTEGER NOT NULL DEFAULT 0 CHECK (value_basis_points >= 0),
  application_index INTEGER NOT NULL CHECK (application_index > 0),
  requires_permission TEXT NOT NULL DEFAULT '',
  manual INTEGER NOT NULL DEFAULT 0 CHECK (manual IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  calculation_mode TEXT NOT NULL DEFAULT 'ordered',
  calculation_basis TEXT NOT NULL DEFAULT '',
  application_phase TEXT NOT NULL DEFAULT '',
  include_previous_fees INTEGER NOT NULL DEFAULT 0,
  fee_tax_behavior TEXT NOT NULL DEFAULT 'none',
  policy_revision INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX order_guests_order_profile ON order_guests (order_id, guest_profile_id)
  WHERE guest_profile_id IS NOT NULL;
CREATE INDEX order_guests_profile ON order_guests (guest_profile_id) WHERE guest_profile_id IS NOT NULL;
CREATE INDEX order_lines_order_guest ON order_lines (order_guest_id);
CREATE INDEX order_lines_order_status ON order_lines (order_id, status, created_at);
CREATE INDEX order_line_discounts_order_created_at ON order_line_discounts (order_id, created_at);
CREATE UNIQUE INDEX order_line_discounts_order_line_application_index
  ON order_line_discounts (order_id, COALESCE(order_line_id, ''), application_index);
CREATE INDEX order_surcharges_order_created_at ON order_surcharges (order_id, created_at);
CREATE UNIQUE INDEX order_surcharges_order_application_index ON order_surcharges (order_id, application_index)
  WHERE calculation_mode = 'ordered';
CREATE UNIQUE INDEX order_named_fees_order_phase_index
  ON order_surcharges (order_id, application_phase, application_index) WHERE calculation_mode = 'named_basis';
CREATE UNIQUE INDEX order_named_fees_order_policy ON order_surcharges (order_id, pricing_policy_id)
  WHERE calculation_mode = 'named_basis';
CREATE UNIQUE INDEX order_named_fees_order_source
  ON order_surcharges (order_id, source_kind, source_id, pricing_policy_id) WHERE calculation_mode = 'named_basis';
CREATE UNIQUE INDEX order_delivery_auto_fee_once ON order_surcharges (order_id)
  WHERE calculation_mode = 'named_basis' AND source_kind = 'delivery_auto';
CREATE INDEX tax_rules_profile_priority ON tax_rules (tax_profile_id, priority, id);
CREATE INDEX pricing_policies_restaurant_active ON pricing_policies (restaurant_id, active, application_index);

-- A line's guest is a guest of the line's own order.
CREATE TRIGGER order_lines_guest_same_order_insert
BEFORE INSERT ON order_lines
WHEN NEW.order_guest_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM order_guests g WHERE g.id = NEW.order_guest_id AND g.order_id = NEW.order_id)
BEGIN
  SELECT RAISE(ABORT, 'order_lines.order_guest_id must belong to the same order');
END;

CREATE TRIGGER order_lines_guest_same_order_update
BEFORE UPDATE OF order_id, order_guest_id ON order_lines
WHEN NEW.order_guest_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM order_guests g WHERE g.id = NEW.order_guest_id AND g.order_id = NEW.order_id)
BEGIN
  SELECT RAISE(ABORT, 'order_lines.order_guest_id must belong to the same order');
END;

-- A discount and an ordered surcharge of one order never share an application index.
CREATE TRIGGER order_line_discounts_application_index_unique_insert
BEFORE INSERT ON order_line_discounts
WHEN EXISTS (SELECT 1 FROM order_surcharges s WHERE s.order_id = NEW.order_id AND s.calculation_mode = 'ordered'
             AND s.application_index = NEW.application_index)
BEGIN
  SELECT RAISE(ABORT, 'duplicate application_index for order financial modifiers');
END;

CREATE TRIGGER order_line_discounts_application_index_unique_update
BEFORE UPDATE OF order_id, application_index ON order_line_discounts
WHEN EXISTS (SELECT 1 FROM order_surcharges s WHERE s.order_id = NEW.order_id AND s.calculation_mode = 'ordered'
             AND s.application_index = NEW.application_index)
BEGIN
  SELECT RAISE(ABORT, 'duplicate application_index for order financial modifiers');
END;

CREATE TRIGGER order_surcharges_application_index_unique_insert
BEFORE INSERT ON order_surcharges
WHEN NEW.calculation_mode = 'ordered'
  AND EXISTS (SELECT 1 FROM order_line_discounts d WHERE d.order_id = NEW.order_id
              AND d.application_index = NEW.application_index)
BEGIN
  SELECT RAISE(ABORT, 'duplicate application_index for order financial modifiers');
END;

CREATE TRIGGER order_surcharges_application_index_unique_update
BEFORE UPDATE OF order_id, application_index, calculation_mode ON order_surcharges
WHEN NEW.calculation_mode = 'ordered'
  AND EXISTS (SELECT 1 FROM order_line_discounts d WHERE d.order_id = NEW.order_id
              AND d.application_index = NEW.application_index)
BEGIN
  SELECT RAISE(ABORT, 'duplicate application_index for order financial modifiers');
END;

-- Every change of an order's lines, guests, discounts and surcharges adds one to the order's
-- version; an update adds one to the old and to the new order (once when they are the same).
CREATE TRIGGER orders_version_on_line_insert
AFTER INSERT ON order_lines
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER orders_version_on_line_update
AFTER UPDATE ON order_lines
BEGIN
  UPDATE orders SET version = version + 1 WHERE id IN (OLD.order_id, NEW.order_id);
END;

CREATE TRIGGER orders_version_on_line_delete
AFTER DELETE ON order_lines
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = OLD.order_id;
END;

CREATE TRIGGER orders_version_on_guest_insert
AFTER INSERT ON order_guests
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER orders_version_on_guest_update
AFTER UPDATE ON order_guests
BEGIN
  UPDATE orders SET version = version + 1 WHERE id IN (OLD.order_id, NEW.order_id);
END;

CREATE TRIGGER orders_version_on_guest_delete
AFTER DELETE ON order_guests
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = OLD.order_id;
END;

CREATE TRIGGER orders_version_on_discount_insert
AFTER INSERT ON order_line_discounts
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER orders_version_on_discount_update
AFTER UPDATE ON order_line_discounts
BEGIN
  UPDATE orders SET version = version + 1 WHERE id IN (OLD.order_id, NEW.order_id);
END;

CREATE TRIGGER orders_version_on_discount_delete
AFTER DELETE ON order_line_discounts
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = OLD.order_id;
END;

CREATE TRIGGER orders_version_on_surcharge_insert
AFTER INSERT ON order_surcharges
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = NEW.order_id;
END;

CREATE TRIGGER orders_version_on_surcharge_update
AFTER UPDATE ON order_surcharges
BEGIN
  UPDATE orders SET version = version + 1 WHERE id IN (OLD.order_id, NEW.order_id);
END;

CREATE TRIGGER orders_version_on_surcharge_delete
AFTER DELETE ON order_surcharges
BEGIN
  UPDATE orders SET version = version + 1 WHERE id = OLD.order_id;
END;
-- Printing: receipt printers and templates, the physical bindings of USB printers, print routes with
-- their change audit, the print queue (jobs and their per-printer targets); and the ticket units of
-- checks, whose print jobs a check's print targets include.
CREATE TABLE receipt_printers (
  id TEXT NOT NULL PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('tcp', 'usb')),
  address TEXT,
  port INTEGER CHECK (port IS NULL OR (port >= 1 AND port <= 65535)),
  codepage TEXT NOT NULL DEFAULT '' CHECK (codepage IN ('', 'cp437', 'cp866')),
  paper_cut_type TEXT NOT NULL DEFAULT 'partial' CHECK (paper_cut_type IN ('partial', 'full')),
  cpl INTEGER NOT NULL CHECK (cpl IN (32, 42, 48, 56, 80)),
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
  origin TEXT NOT NULL DEFAULT 'cloud' CHECK (origin IN ('cloud', 'edge')),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  synced_at TEXT NOT NULL,
  base_revision INTEGER NOT NULL DEFAULT 0,
  pending_mutation_id TEXT,
  CHECK (type <> 'tcp' OR (address IS NOT NULL AND address <> '' AND port IS NOT NULL AND port > 0))
);
CREATE INDEX receipt_printers_restaurant_active ON receipt_printers (restaurant_id, is_active, id);
CREATE UNIQUE INDEX receipt_printers_pending_mutation ON receipt_printers (pending_mutation_id)
  WHERE pending_mutation_id IS NOT NULL;

CREATE TABLE receipt_templates (
  id TEXT NOT NULL PRIMARY KEY,
  restaurant_id TEXT,
  document_type TEXT NOT NULL,
  name TEXT NOT NULL,
  content TEXT NOT NULL,
  level INTEGER NOT NULL DEFAULT 1,
  cpl INTEGER NOT NULL,
  printer_class TEXT NOT NULL DEFAULT 'generic',
  is_default INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 1,
  synced_at TEXT NOT NULL
);
CREATE INDEX receipt_templates_type_default ON receipt_templates (document_type, is_default);

CREATE TABLE printer_physical_bindings (
  printer_id TEXT NOT NULL PRIMARY KEY REFERENCES receipt_printers(id),
  adapter_kind TEXT NOT NULL CHECK (adapter_kind <> ''),
  binding_ref TEXT NOT NULL CHECK (binding_ref <> ''),
  transport TEXT NOT NULL CHECK (transport IN ('usb', 'windows_queue')),
  display_label TEXT,
  bound_at TEXT NOT NULL,
  bound_by_employee_id TEXT REFERENCES employees(id)
);

CREATE TABLE print_routes (
  id TEXT NOT NULL PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  scope_type TEXT NOT NULL CHECK (scope_type IN ('restaurant', 'sales_point', 'section')),
  scope_id TEXT,
  printer_id TEXT NOT NULL REFERENCES receipt_printers(id),
  is_required INTEGER NOT NULL DEFAULT 1 CHECK (is_required IN (0, 1)),
  sort_order INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL DEFAULT 'cloud' CHECK (origin IN ('cloud', 'edge_override')),
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0, 1)),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  synced_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((scope_type = 'restaurant' AND scope_id IS NULL)
    OR (scope_type IN ('sales_point', 'section') AND scope_id IS NOT NULL))
);
CREATE INDEX print_routes_scope_active ON print_routes (restaurant_id, scope_type, scope_id, is_active, sort_order);
CREATE INDEX print_routes_printer_active ON print_routes (printer_id, is_active);
CREATE UNIQUE INDEX print_routes_unique_active_printer_scope
  ON print_routes (restaurant_id, scope_type, COALESCE(scope_id, '')) WHERE is_active = 1;

CREATE TRIGGER print_routes_required_section_mode_insert
BEFORE INSERT ON print_routes
WHEN NEW.scope_type = 'section'
  AND NOT EXISTS (SELECT 1 FROM restaurant_sections s
                  WHERE s.id = NEW.scope_id AND s.restaurant_id = NEW.restaurant_id
                    AND s.mode IN ('hall_section', 'kitchen_workshop') AND s.is_active = 1)
BEGIN
  SELECT RAISE(ABORT, 'print route section must be an active floor_plan or kitchen section');
END;

CREATE TRIGGER print_routes_required_section_mode_update
BEFORE UPDATE OF scope_type, scope_id, restaurant_id ON print_routes
WHEN NEW.scope_type = 'section'
  AND NOT EXISTS (SELECT 1 FROM restaurant_sections s
                  WHERE s.id = NEW.scope_id AND s.restaurant_id = NEW.restaurant_id
                    AND s.mode IN ('hall_section', 'kitchen_workshop') AND s.is_active = 1)
BEGIN
  SELECT RAISE(ABORT, 'print route section must be an active floor_plan or kitchen section');
END;

CREATE TABLE printer_route_override_audit (
  id TEXT NOT NULL PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  actor_employee_id TEXT,
  action TEXT NOT NULL CHECK (action IN ('create', 'update', 'delete')),
  route_id TEXT,
  scope_type TEXT NOT NULL CHECK (scope_type IN ('restaurant', 'sales_point', 'section')),
  scope_id TEXT,
  before_json TEXT CHECK (before_json IS NULL OR json_valid(before_json)),
  after_json TEXT CHECK (after_json IS NULL OR json_valid(after_json)),
  outbox_command_id TEXT,
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  CHECK ((action = 'create' AND after_json IS NOT NULL)
    OR (action = 'delete' AND before_json IS NOT NULL)
    OR (action = 'update' AND before_json IS NOT NULL AND after_json IS NOT NULL))
);
CREATE INDEX printer_route_override_audit_restaurant_created ON printer_route_override_audit (restaurant_id, created_at);
CREATE INDEX printer_route_override_audit_outbox_command ON printer_route_override_audit (outbox_command_id)
  WHERE outbox_command_id IS NOT NULL;

CREATE TABLE print_jobs (
  id TEXT NOT NULL PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  document_type TEXT NOT NULL
    CHECK (document_type IN ('precheck', 'check_nonfiscal', 'ticket', 'kitchen_service', 'report')),
  scope_id TEXT,
  source_kind TEXT NOT NULL
    CHECK (source_kind IN ('precheck', 'check', 'ticket', 'kitchen_ticket', 'cash_session', 'precheck_reprint',
                           'check_reprint', 'ticket_reprint')),
  source_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'succeeded', 'failed', 'cancelled')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  max_attempts INTEGER NOT NULL DEFAULT 3 CHECK (max_attempts > 0),
  printer_class TEXT NOT NULL DEFAULT 'generic',
  last_error TEXT,
  next_attempt_at TEXT,
  locked_by TEXT,
  locked_at TEXT,
  printed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (document_type, source_id)
);
CREATE INDEX print_jobs_pending_due ON print_jobs (status, next_attempt_at, created_at);
CREATE INDEX print_jobs_restaurant_status_created ON print_jobs (restaurant_id, status, created_at);

CREATE TABLE print_job_targets (
  id TEXT NOT NULL PRIMARY KEY,
  print_job_id TEXT NOT NULL REFERENCES print_jobs(id) ON DELETE CASCADE,
  restaurant_id TEXT NOT NULL,
  printer_id TEXT NOT NULL REFERENCES receipt_printers(id),
  scope_type TEXT NOT NULL CHECK (scope_type IN ('restaurant', 'sales_point', 'section')),
  scope_id TEXT,
  status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'succeeded', 'failed', 'cancelled')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  max_attempts INTEGER NOT NULL DEFAULT 3 CHECK (max_attempts > 0),
  is_required INTEGER NOT NULL DEFAULT 1 CHECK (is_required IN (0, 1)),
  last_error TEXT,
  next_attempt_at TEXT,
  locked_by TEXT,
  locked_at TEXT,
  printed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  reason_code TEXT,
  dispatched_at TEXT,
  expires_at TEXT,
  UNIQUE (print_job_id, printer_id, scope_type, scope_id),
  CHECK ((scope_type = 'restaurant' AND scope_id IS NULL)
    OR (scope_type IN ('sales_point', 'section') AND scope_id IS NOT NULL))
);
CREATE UNIQUE INDEX print_job_targets_unique_printer_scope
  ON print_job_targets (print_job_id, printer_id, scope_type, COALESCE(scope_id, ''));
CREATE INDEX print_job_targets_pending_due ON print_job_targets (status, next_attempt_at, created_at);
CREATE INDEX print_job_targets_job_status ON print_job_targets (print_job_id, status);
CREATE INDEX print_job_targets_restaurant_status_created ON print_job_targets (restaurant_id, status, created_at);

CREATE TABLE ticket_units (
  id TEXT PRIMARY KEY,
  ticket_number TEXT NOT NULL UNIQUE CHECK (ticket_number <> ''),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  cash_session_id TEXT NOT NULL REFERENCES cash_sessions(id),
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  check_id TEXT NOT NULL REFERENCES checks(id),
  order_id TEXT NOT NULL REFERENCES orders(id),
  order_line_id TEXT NOT NULL UNIQUE REFERENCES order_lines(id),
  catalog_item_id TEXT NOT NULL REFERENCES catalog_items(id),
  menu_item_id TEXT NOT NULL REFERENCES menu_items(id),
  name TEXT NOT NULL CHECK (name <> ''),
  sale_date_local TEXT NOT NULL CHECK (sale_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  timezone TEXT NOT NULL CHECK (timezone <> ''),
  validity_mode TEXT NOT NULL CHECK (validity_mode IN ('cash_session', 'business_date', 'absolute_date')),
  validity_date_local TEXT
    CHECK (validity_date_local IS NULL OR validity_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  cash_shift_sequence INTEGER NOT NULL CHECK (cash_shift_sequence > 0),
  qr_payload TEXT NOT NULL CHECK (qr_payload <> ''),
  print_status TEXT NOT NULL CHECK (print_status IN ('pending', 'printed')),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'voided', 'used')),
  snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (cash_session_id, cash_shift_sequence)
);
CREATE INDEX ticket_units_check_id ON ticket_units (check_id, cash_shift_sequence);
CREATE INDEX ticket_units_cash_session_sequence ON ticket_units (cash_session_id, cash_shift_sequence);
CREATE INDEX ticket_units_restaurant_sale_date ON ticket_units (restaurant_id, sale_date_local, created_at);

-- The entrance checker: the entrance section each checker operator stands at, one row per restaurant
-- and employee; only an active entrance section of the same restaurant may be saved.
CREATE TABLE checker_operator_settings (
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  section_id TEXT NOT NULL REFERENCES restaurant_sections(id),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (restaurant_id, employee_id)
);
CREATE INDEX checker_operator_settings_section ON checker_operator_settings (restaurant_id, section_id);

CREATE TRIGGER checker_operator_settings_section_insert
BEFORE INSERT ON checker_operator_settings
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM restaurant_sections s
                 WHERE s.id = NEW.section_id AND s.restaurant_id = NEW.restaurant_id
                   AND s.mode = 'entrance' AND s.is_active = 1)
BEGIN
  SELECT RAISE(ABORT, 'checker operator must reference active entrance section from same restaurant');
END;

CREATE TRIGGER checker_operator_settings_section_update
BEFORE UPDATE OF restaurant_id, section_id ON checker_operator_settings
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM restaurant_sections s
                 WHERE s.id = NEW.section_id AND s.restaurant_id = NEW.restaurant_id
                   AND s.mode = 'entrance' AND s.is_active = 1)
BEGIN
  SELECT RAISE(ABORT, 'checker operator must reference active entrance section from same restaurant');
END;
-- Cloud sync: the sender's claim walks the due edge-to-cloud rows in producer order straight from this
-- index (no sort of the whole queue, and it stops at the batch size), reading the retry time from it.
CREATE INDEX pos_sync_outbox_edge_claim ON "pos_sync_outbox" (status, producer_id, producer_epoch_id,
  producer_sequence, next_retry_at) WHERE sync_direction = 'edge_to_cloud';

-- Checkout, payments and financial operations: the frozen price breakdown of each precheck, the payment
-- methods, payments and their attempts, checks, the payment drafts of orders, the append-only financial
-- operations with their items, provider payment evidence, compensations with their command journal and
-- completions, evidence resolutions, operator confirmations of provider money and provider commissions.
CREATE TABLE precheck_lines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  order_line_id TEXT NOT NULL,
  menu_item_id TEXT NOT NULL,
  catalog_item_id TEXT NOT NULL,
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_price_minor INTEGER NOT NULL CHECK (unit_price_minor >= 0),
  subtotal_minor INTEGER NOT NULL CHECK (subtotal_minor >= 0),
  discount_total_minor INTEGER NOT NULL CHECK (discount_total_minor >= 0),
  surcharge_total_minor INTEGER NOT NULL CHECK (surcharge_total_minor >= 0),
  taxable_base_minor INTEGER NOT NULL CHECK (taxable_base_minor >= 0),
  tax_total_minor INTEGER NOT NULL CHECK (tax_total_minor >= 0),
  tax_added_minor INTEGER NOT NULL DEFAULT 0 CHECK (tax_added_minor >= 0),
  total_minor INTEGER NOT NULL CHECK (total_minor >= 0),
  currency_code TEXT NOT NULL CHECK (currency_code GLOB '[A-Z][A-Z][A-Z]'),
  tax_profile_id TEXT
);

CREATE TABLE precheck_line_modifiers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  order_line_id TEXT NOT NULL,
  modifier_group_id TEXT NOT NULL,
  modifier_option_id TEXT NOT NULL,
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_price_minor INTEGER NOT NULL CHECK (unit_price_minor >= 0),
  total_minor INTEGER NOT NULL CHECK (total_minor >= 0)
);

CREATE TABLE precheck_discounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  discount_id TEXT NOT NULL,
  pricing_policy_id TEXT,
  scope TEXT NOT NULL CHECK (scope IN ('line', 'order')),
  application_index INTEGER NOT NULL CHECK (application_index > 0),
  order_line_id TEXT,
  amount_kind TEXT NOT NULL CHECK (amount_kind IN ('percentage', 'fixed')),
  amount_minor INTEGER NOT NULL CHECK (amount_minor >= 0),
  reason TEXT
);

CREATE TABLE precheck_surcharges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  surcharge_id TEXT NOT NULL,
  pricing_policy_id TEXT,
  kind TEXT NOT NULL CHECK (kind IN ('service_charge', 'pb1_service_fee', 'manual')),
  application_index INTEGER NOT NULL CHECK (application_index > 0),
  amount_kind TEXT NOT NULL CHECK (amount_kind IN ('percentage', 'fixed')),
  amount_minor INTEGER NOT NULL CHECK (amount_minor >= 0),
  reason TEXT
);

CREATE TABLE precheck_taxes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  order_line_id TEXT NOT NULL,
  tax_profile_id TEXT NOT NULL,
  tax_rule_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('percentage', 'fixed')),
  mode TEXT NOT NULL CHECK (mode IN ('inclusive', 'exclusive')),
  rate_basis_points INTEGER NOT NULL DEFAULT 0 CHECK (rate_basis_points >= 0),
  taxable_base_minor INTEGER NOT NULL CHECK (taxable_base_minor >= 0),
  tax_amount_minor INTEGER NOT NULL CHECK (tax_amount_minor >= 0),
  compound INTEGER NOT NULL DEFAULT 0 CHECK (compound IN (0, 1)),
  priority INTEGER NOT NULL DEFAULT 0
);

-- A restaurant's own payment methods, a read model of cloud master data; "cash", "card" and "other" are
-- built in and never stored.
CREATE TABLE payment_methods (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  code TEXT NOT NULL CHECK (code <> ''),
  name TEXT NOT NULL CHECK (name <> ''),
  kind TEXT NOT NULL CHECK (kind IN ('cash', 'card', 'other')),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  requires_provider INTEGER NOT NULL DEFAULT 0 CHECK (requires_provider IN (0, 1)),
  provider_id TEXT CHECK (provider_id IS NULL OR provider_id <> ''),
  accounting_tag TEXT CHECK (accounting_tag IS NULL OR accounting_tag <> ''),
  affects_cash_drawer INTEGER NOT NULL DEFAULT 0 CHECK (affects_cash_drawer IN (0, 1)),
  sort_order INTEGER NOT NULL DEFAULT 0,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  synced_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (restaurant_id, code)
);
CREATE INDEX payment_methods_restaurant_enabled ON payment_methods (restaurant_id, enabled, sort_order, code);

-- A delivery provider's payment, refund or void fact; the fact itself never changes, only how it was applied.
CREATE TABLE payment_evidence (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  integration_id TEXT CHECK (integration_id IS NULL OR integration_id <> ''),
  provider_id TEXT NOT NULL CHECK (provider_id <> ''),
  merchant_account_id TEXT NOT NULL CHECK (merchant_account_id <> ''),
  external_transaction_id TEXT NOT NULL CHECK (external_transaction_id <> ''),
  fact_type TEXT NOT NULL CHECK (fact_type IN ('payment', 'refund', 'void')),
  original_transaction_id TEXT CHECK (original_transaction_id IS NULL OR original_transaction_id <> ''),
  amount_minor INTEGER NOT NULL CHECK (amount_minor > 0),
  currency TEXT NOT NULL CHECK (currency GLOB '[A-Z][A-Z][A-Z]'),
  method_code TEXT NOT NULL CHECK (method_code <> ''),
  occurred_at TEXT NOT NULL,
  received_at TEXT NOT NULL,
  business_date_local TEXT NOT NULL CHECK (business_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  order_id TEXT REFERENCES orders(id),
  payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('integration', 'operator')),
  actor_employee_id TEXT REFERENCES employees(id),
  operator_reason TEXT CHECK (operator_reason IS NULL OR operator_reason <> ''),
  application_state TEXT NOT NULL
    CHECK (application_state IN ('received', 'pending_order', 'applied', 'reconciliation_required')),
  reconciliation_code TEXT CHECK (reconciliation_code IS NULL OR reconciliation_code <> ''),
  applied_payment_id TEXT REFERENCES payments(id),
  applied_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  delivery_order_id TEXT CHECK (delivery_order_id IS NULL OR trim(delivery_order_id) <> ''),
  UNIQUE (restaurant_id, provider_id, merchant_account_id, external_transaction_id, fact_type),
  CHECK (fact_type = 'payment' OR original_transaction_id IS NOT NULL),
  CHECK (application_state <> 'reconciliation_required' OR reconciliation_code IS NOT NULL),
  CHECK (application_state <> 'applied' OR applied_at IS NOT NULL),
  CHECK (source_kind <> 'operator' OR (actor_employee_id IS NOT NULL AND operator_reason IS NOT NULL))
);
CREATE INDEX payment_evidence_order ON payment_evidence (order_id) WHERE order_id IS NOT NULL;
CREATE INDEX payment_evidence_state ON payment_evidence (restaurant_id, application_state, created_at, id);
CREATE INDEX payment_evidence_original_transaction
  ON payment_evidence (restaurant_id, provider_id, merchant_account_id, original_transaction_id)
  WHERE fact_type IN ('refund', 'void');

CREATE TABLE checks (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL UNIQUE REFERENCES orders(id),
  status TEXT NOT NULL CHECK (status IN ('open', 'paid', 'refunded', 'voided')),
  currency_code TEXT NOT NULL DEFAULT 'RUB' CHECK (currency_code GLOB '[A-Z][A-Z][A-Z]'),
  subtotal INTEGER NOT NULL CHECK (subtotal >= 0),
  discount_total INTEGER NOT NULL CHECK (discount_total >= 0),
  surcharge_total INTEGER NOT NULL DEFAULT 0 CHECK (surcharge_total >= 0),
  tax_total INTEGER NOT NULL CHECK (tax_total >= 0),
  total INTEGER NOT NULL CHECK (total >= 0),
  paid_total INTEGER NOT NULL CHECK (paid_total >= 0),
  remaining_total INTEGER NOT NULL DEFAULT 0 CHECK (remaining_total >= 0),
  business_date_local TEXT NOT NULL CHECK (business_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  closed_at TEXT NOT NULL,
  print_confirmed_at TEXT,
  cash_session_id TEXT REFERENCES cash_sessions(id),
  cash_shift_sequence INTEGER CHECK (cash_shift_sequence IS NULL OR cash_shift_sequence > 0),
  snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  restaurant_id TEXT REFERENCES restaurants(id),
  numbering_scope TEXT NOT NULL DEFAULT 'restaurant' CHECK (numbering_scope IN ('restaurant', 'external')),
  external_sequence INTEGER CHECK (external_sequence IS NULL OR external_sequence > 0),
  UNIQUE (cash_session_id, cash_shift_sequence),
  CHECK ((numbering_scope = 'restaurant' AND cash_session_id IS NOT NULL AND cash_shift_sequence IS NOT NULL
          AND external_sequence IS NULL)
    OR (numbering_scope = 'external' AND restaurant_id IS NOT NULL AND external_sequence IS NOT NULL
        AND cash_session_id IS NULL AND cash_shift_sequence IS NULL))
);
CREATE INDEX checks_cash_session_sequence ON checks (cash_session_id, cash_shift_sequence);
CREATE INDEX checks_business_date_closed_at ON checks (business_date_local, closed_at, id);
CREATE INDEX checks_order_id_closed_at ON checks (order_id, closed_at);
CREATE UNIQUE INDEX checks_external_number ON checks (restaurant_id, business_date_local, external_sequence)
  WHERE external_sequence IS NOT NULL;

CREATE TRIGGER checks_restaurant_from_order
AFTER INSERT ON checks
WHEN NEW.restaurant_id IS NULL
BEGIN
  UPDATE checks SET restaurant_id = (SELECT o.restaurant_id FROM orders o WHERE o.id = NEW.order_id)
  WHERE id = NEW.id;
END;

CREATE TABLE payments (
  id TEXT PRIMARY KEY,
  edge_payment_id TEXT NOT NULL UNIQUE,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT REFERENCES devices(id),
  cash_session_id TEXT REFERENCES cash_sessions(id),
  shift_id TEXT REFERENCES shifts(id),
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  method TEXT NOT NULL CHECK (method <> ''),
  amount INTEGER NOT NULL CHECK (amount > 0),
  currency TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('captured', 'refunded', 'failed')),
  business_date_local TEXT NOT NULL CHECK (business_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  provider_name TEXT CHECK (provider_name IS NULL OR provider_name <> ''),
  provider_transaction_id TEXT CHECK (provider_transaction_id IS NULL OR provider_transaction_id <> ''),
  provider_reference TEXT CHECK (provider_reference IS NULL OR provider_reference <> ''),
  fingerprint_hash TEXT CHECK (fingerprint_hash IS NULL OR fingerprint_hash <> ''),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  settlement_scope TEXT NOT NULL DEFAULT 'restaurant' CHECK (settlement_scope IN ('restaurant', 'external')),
  evidence_id TEXT REFERENCES payment_evidence(id),
  CHECK ((settlement_scope = 'restaurant' AND device_id IS NOT NULL AND cash_session_id IS NOT NULL
          AND shift_id IS NOT NULL AND evidence_id IS NULL)
    OR (settlement_scope = 'external' AND device_id IS NULL AND cash_session_id IS NULL AND shift_id IS NULL
        AND evidence_id IS NOT NULL))
);
CREATE INDEX payments_precheck_id_created_at ON payments (precheck_id, created_at);
CREATE INDEX payments_cash_session_created_at ON payments (cash_session_id, created_at);
CREATE INDEX payments_business_date_cash_session_method ON payments (business_date_local, cash_session_id, method);
CREATE INDEX payments_provider_transaction_id ON payments (provider_name, provider_transaction_id)
  WHERE provider_transaction_id IS NOT NULL;
CREATE INDEX payments_fingerprint_hash ON payments (fingerprint_hash) WHERE fingerprint_hash IS NOT NULL;
CREATE INDEX payments_business_date_shift_created_at ON payments (business_date_local, shift_id, created_at, id);
CREATE INDEX payments_business_date_cash_session_created_at
  ON payments (business_date_local, cash_session_id, created_at, id);
CREATE UNIQUE INDEX payments_evidence_once ON payments (evidence_id) WHERE evidence_id IS NOT NULL;
CREATE INDEX payments_external_business_date ON payments (restaurant_id, business_date_local, created_at, id)
  WHERE settlement_scope = 'external';

CREATE TABLE payment_attempts (
  id TEXT PRIMARY KEY,
  payment_id TEXT NOT NULL REFERENCES payments(id),
  cash_session_id TEXT REFERENCES cash_sessions(id),
  attempt_no INTEGER NOT NULL CHECK (attempt_no > 0),
  method TEXT NOT NULL CHECK (method <> ''),
  amount INTEGER NOT NULL CHECK (amount > 0),
  currency TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('captured', 'refunded', 'failed')),
  provider_name TEXT CHECK (provider_name IS NULL OR provider_name <> ''),
  provider_transaction_id TEXT CHECK (provider_transaction_id IS NULL OR provider_transaction_id <> ''),
  provider_reference TEXT CHECK (provider_reference IS NULL OR provider_reference <> ''),
  fingerprint_hash TEXT CHECK (fingerprint_hash IS NULL OR fingerprint_hash <> ''),
  attempted_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (payment_id, attempt_no)
);
CREATE INDEX payment_attempts_payment_id_attempt_no ON payment_attempts (payment_id, attempt_no);
CREATE INDEX payment_attempts_cash_session_attempted_at ON payment_attempts (cash_session_id, attempted_at);
CREATE INDEX payment_attempts_provider_transaction_id ON payment_attempts (provider_name, provider_transaction_id)
  WHERE provider_transaction_id IS NOT NULL;

-- The planned split of an order's payment, one list per order, replaced whole on each save.
CREATE TABLE order_payment_draft_states (
  order_id TEXT PRIMARY KEY REFERENCES orders(id) ON DELETE CASCADE,
  drafts_json TEXT NOT NULL CHECK (json_valid(drafts_json) AND json_type(drafts_json) = 'array'),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX order_payment_draft_states_updated_at ON order_payment_draft_states (updated_at);

-- At most one compensation per order: the full reversal of what a delivery or pickup order was paid.
CREATE TABLE financial_compensations (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  order_id TEXT NOT NULL UNIQUE REFERENCES orders(id),
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  check_id TEXT REFERENCES checks(id),
  operation_type TEXT NOT NULL CHECK (operation_type IN ('refund', 'cancellation')),
  amount_minor INTEGER NOT NULL CHECK (amount_minor > 0),
  currency TEXT NOT NULL CHECK (currency GLOB '[A-Z][A-Z][A-Z]'),
  payments_snapshot TEXT NOT NULL CHECK (json_valid(payments_snapshot)),
  reason TEXT NOT NULL CHECK (trim(reason) <> ''),
  actor_employee_id TEXT REFERENCES employees(id),
  created_at TEXT NOT NULL
);
CREATE INDEX financial_compensations_restaurant ON financial_compensations (restaurant_id, created_at, id);

CREATE TABLE financial_operations (
  id TEXT PRIMARY KEY,
  edge_operation_id TEXT NOT NULL UNIQUE,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT REFERENCES devices(id),
  cash_session_id TEXT REFERENCES cash_sessions(id),
  shift_id TEXT REFERENCES shifts(id),
  original_shift_id TEXT REFERENCES shifts(id),
  check_id TEXT REFERENCES checks(id),
  precheck_id TEXT NOT NULL REFERENCES prechecks(id),
  operation_type TEXT NOT NULL CHECK (operation_type IN ('cancellation', 'refund')),
  operation_kind TEXT NOT NULL CHECK (operation_kind IN ('full', 'partial')),
  status TEXT NOT NULL CHECK (status = 'recorded'),
  amount INTEGER NOT NULL CHECK (amount > 0),
  currency TEXT NOT NULL CHECK (currency GLOB '[A-Z][A-Z][A-Z]'),
  business_date_local TEXT NOT NULL CHECK (business_date_local GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  inventory_disposition TEXT NOT NULL
    CHECK (inventory_disposition IN ('no_stock_effect', 'return_to_stock', 'write_off_waste', 'manual_review')),
  reason TEXT NOT NULL CHECK (reason <> ''),
  created_by_employee_id TEXT REFERENCES employees(id),
  approved_by_employee_id TEXT REFERENCES employees(id),
  reopened_order_id TEXT NOT NULL DEFAULT '',
  payment_breakdown TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(payment_breakdown)),
  snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
  created_at TEXT NOT NULL,
  settlement_scope TEXT NOT NULL DEFAULT 'restaurant' CHECK (settlement_scope IN ('restaurant', 'external')),
  compensation_id TEXT REFERENCES financial_compensations(id),
  origin_payment_id TEXT REFERENCES payments(id),
  evidence_id TEXT REFERENCES payment_evidence(id),
  CHECK ((settlement_scope = 'restaurant' AND device_id IS NOT NULL AND cash_session_id IS NOT NULL
          AND shift_id IS NOT NULL AND original_shift_id IS NOT NULL AND created_by_employee_id IS NOT NULL
          AND evidence_id IS NULL)
    OR (settlement_scope = 'external' AND device_id IS NULL AND cash_session_id IS NULL AND shift_id IS NULL
        AND original_shift_id IS NULL AND evidence_id IS NOT NULL AND compensation_id IS NOT NULL)),
  CHECK ((compensation_id IS NULL AND origin_payment_id IS NULL AND check_id IS NOT NULL)
    OR (compensation_id IS NOT NULL AND origin_payment_id IS NOT NULL)),
  CHECK (compensation_id IS NULL OR inventory_disposition = 'no_stock_effect')
);
CREATE INDEX financial_operations_business_date_cash_session_created_at
  ON financial_operations (business_date_local, cash_session_id, created_at, id);
CREATE INDEX financial_operations_cash_session_created_at ON financial_operations (cash_session_id, created_at);
CREATE INDEX financial_operations_check_created_at ON financial_operations (check_id, created_at, id);
CREATE INDEX financial_operations_check_type_created_at
  ON financial_operations (check_id, operation_type, created_at);
CREATE INDEX financial_operations_original_shift_created_at
  ON financial_operations (original_shift_id, created_at, id);
CREATE INDEX financial_operations_restaurant_business_date_type_created_at
  ON financial_operations (restaurant_id, business_date_local, operation_type, created_at, id);
CREATE INDEX financial_operations_shift_created_at ON financial_operations (shift_id, created_at);
CREATE UNIQUE INDEX financial_operations_evidence_payment ON financial_operations (evidence_id, origin_payment_id)
  WHERE evidence_id IS NOT NULL;
CREATE INDEX financial_operations_compensation ON financial_operations (compensation_id, created_at, id);
CREATE INDEX financial_operations_origin_payment ON financial_operations (origin_payment_id);

CREATE TABLE financial_operation_items (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL REFERENCES financial_operations(id),
  scope TEXT NOT NULL
    CHECK (scope IN ('whole_check', 'order_line', 'modifier_line', 'service_charge', 'tip', 'payment')),
  order_line_id TEXT REFERENCES order_lines(id),
  payment_id TEXT REFERENCES payments(id),
  quantity INTEGER CHECK (quantity IS NULL OR quantity > 0),
  amount INTEGER NOT NULL CHECK (amount > 0),
  currency TEXT NOT NULL CHECK (currency GLOB '[A-Z][A-Z][A-Z]'),
  tax_amount INTEGER NOT NULL DEFAULT 0 CHECK (tax_amount >= 0),
  snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
  created_at TEXT NOT NULL,
  CHECK (scope <> 'order_line' OR order_line_id IS NOT NULL),
  CHECK (scope <> 'payment' OR payment_id IS NOT NULL)
);
CREATE INDEX financial_operation_items_operation_id ON financial_operation_items (operation_id);
CREATE INDEX financial_operation_items_payment_id ON financial_operation_items (payment_id)
  WHERE payment_id IS NOT NULL;
CREATE INDEX financial_operation_items_order_line_id ON financial_operation_items (order_line_id)
  WHERE order_line_id IS NOT NULL;

CREATE TABLE financial_compensation_completions (
  compensation_id TEXT PRIMARY KEY REFERENCES financial_compensations(id),
  final_operation_id TEXT NOT NULL UNIQUE REFERENCES financial_operations(id),
  reopened_order_id TEXT NOT NULL UNIQUE REFERENCES orders(id),
  created_at TEXT NOT NULL
);

CREATE TABLE financial_compensation_commands (
  command_id TEXT PRIMARY KEY CHECK (command_id <> ''),
  compensation_id TEXT NOT NULL REFERENCES financial_compensations(id),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  actor_employee_id TEXT NOT NULL REFERENCES employees(id),
  request_type TEXT NOT NULL CHECK (request_type IN ('request', 'confirm_restaurant')),
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  created_at TEXT NOT NULL
);
CREATE INDEX financial_compensation_commands_compensation ON financial_compensation_commands (compensation_id);

CREATE TABLE payment_evidence_resolutions (
  id TEXT PRIMARY KEY,
  command_id TEXT NOT NULL UNIQUE CHECK (command_id <> ''),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  integration_id TEXT NOT NULL CHECK (integration_id <> ''),
  delivery_order_id TEXT NOT NULL CHECK (delivery_order_id <> ''),
  order_id TEXT REFERENCES orders(id),
  action TEXT NOT NULL CHECK (action IN ('apply_payment', 'external_return_completed')),
  payment_id TEXT REFERENCES payments(id),
  check_id TEXT REFERENCES checks(id),
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  document_reference TEXT NOT NULL CHECK (length(trim(document_reference)) BETWEEN 1 AND 200),
  reason TEXT NOT NULL CHECK (length(trim(reason)) BETWEEN 1 AND 1000),
  actor_employee_id TEXT NOT NULL REFERENCES employees(id),
  created_at TEXT NOT NULL,
  CHECK ((action = 'apply_payment' AND order_id IS NOT NULL AND payment_id IS NOT NULL)
    OR (action = 'external_return_completed' AND payment_id IS NULL AND check_id IS NULL))
);
CREATE INDEX payment_evidence_resolutions_delivery
  ON payment_evidence_resolutions (restaurant_id, delivery_order_id, created_at, id);
CREATE INDEX payment_evidence_resolutions_order ON payment_evidence_resolutions (order_id);

CREATE TABLE payment_evidence_resolution_entries (
  evidence_id TEXT PRIMARY KEY REFERENCES payment_evidence(id),
  resolution_id TEXT NOT NULL REFERENCES payment_evidence_resolutions(id)
);
CREATE INDEX payment_evidence_resolution_entries_resolution
  ON payment_evidence_resolution_entries (resolution_id, evidence_id);

CREATE TABLE external_operator_confirmations (
  command_id TEXT PRIMARY KEY CHECK (command_id <> ''),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  actor_employee_id TEXT NOT NULL REFERENCES employees(id),
  delivery_order_id TEXT NOT NULL CHECK (delivery_order_id <> ''),
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  evidence_id TEXT NOT NULL REFERENCES payment_evidence(id),
  reason TEXT NOT NULL CHECK (trim(reason) <> ''),
  created_at TEXT NOT NULL
);
CREATE INDEX external_operator_confirmations_evidence ON external_operator_confirmations (evidence_id);

CREATE TABLE provider_commission_confirmations (
  id TEXT PRIMARY KEY,
  command_id TEXT NOT NULL UNIQUE CHECK (command_id <> ''),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  integration_id TEXT NOT NULL CHECK (integration_id <> ''),
  delivery_order_id TEXT NOT NULL CHECK (delivery_order_id <> ''),
  order_id TEXT NOT NULL UNIQUE REFERENCES orders(id),
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  amount_minor INTEGER NOT NULL CHECK (amount_minor BETWEEN 0 AND 9007199254740991),
  currency TEXT NOT NULL CHECK (length(currency) = 3),
  provider_id TEXT NOT NULL CHECK (length(provider_id) BETWEEN 1 AND 200),
  merchant_account_id TEXT NOT NULL CHECK (length(merchant_account_id) BETWEEN 1 AND 200),
  document_reference TEXT NOT NULL CHECK (length(document_reference) BETWEEN 1 AND 200),
  confirmed_at TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  actor_employee_id TEXT NOT NULL REFERENCES employees(id),
  reason TEXT NOT NULL CHECK (length(trim(reason)) BETWEEN 1 AND 1000),
  UNIQUE (restaurant_id, integration_id, delivery_order_id)
);
CREATE INDEX provider_commission_confirmations_restaurant
  ON provider_commission_confirmations (restaurant_id, recorded_at, id);

-- Once a compensation of a precheck exists, the precheck takes no more money.
CREATE TRIGGER payments_no_capture_during_compensation
BEFORE INSERT ON payments
WHEN NEW.status = 'captured'
  AND EXISTS (SELECT 1 FROM financial_compensations c WHERE c.precheck_id = NEW.precheck_id)
BEGIN
  SELECT RAISE(ABORT, 'compensation already started');
END;

CREATE TRIGGER payment_evidence_requires_binding
BEFORE INSERT ON payment_evidence
WHEN NEW.source_kind = 'integration' AND (NEW.delivery_order_id IS NULL OR NEW.integration_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'payment evidence binding required');
END;

CREATE TRIGGER payment_evidence_fact_immutable
BEFORE UPDATE OF id, restaurant_id, integration_id, delivery_order_id, provider_id, merchant_account_id,
  external_transaction_id, fact_type, original_transaction_id, amount_minor, currency, method_code, occurred_at,
  received_at, business_date_local, payload_hash, source_kind, actor_employee_id, operator_reason, created_at
ON payment_evidence
BEGIN
  SELECT RAISE(ABORT, 'payment evidence fact is immutable');
END;

CREATE TRIGGER financial_operations_no_update
BEFORE UPDATE ON financial_operations
BEGIN
  SELECT RAISE(ABORT, 'financial_operations are append-only');
END;

CREATE TRIGGER financial_operations_no_delete
BEFORE DELETE ON financial_operations
BEGIN
  SELECT RAISE(ABORT, 'financial_operations are append-only');
END;

CREATE TRIGGER financial_operation_items_no_update
BEFORE UPDATE ON financial_operation_items
BEGIN
  SELECT RAISE(ABORT, 'financial_operation_items are append-only');
END;

CREATE TRIGGER financial_operation_items_no_delete
BEFORE DELETE ON financial_operation_items
BEGIN
  SELECT RAISE(ABORT, 'financial_operation_items are append-only');
END;

-- A compensation component fits its compensation and the captured payment it gives back, never more
-- than is left of either; an external one is backed by the provider's reversal of that payment.
CREATE TRIGGER financial_operations_compensation_binding
BEFORE INSERT ON financial_operations
WHEN NEW.compensation_id IS NOT NULL AND NOT EXISTS (
  SELECT 1
  FROM financial_compensations c
  JOIN payments p ON p.id = NEW.origin_payment_id
  WHERE c.id = NEW.compensation_id
    AND c.restaurant_id = NEW.restaurant_id AND c.precheck_id = NEW.precheck_id AND c.currency = NEW.currency
    AND c.check_id IS NEW.check_id
    AND p.precheck_id = c.precheck_id AND p.restaurant_id = c.restaurant_id AND p.status = 'captured'
    AND p.currency = c.currency AND p.settlement_scope = NEW.settlement_scope
    AND NEW.amount <= p.amount - (SELECT COALESCE(SUM(f.amount), 0) FROM financial_operations f
                                  WHERE f.origin_payment_id = p.id)
    AND NEW.amount <= c.amount_minor - (SELECT COALESCE(SUM(f.amount), 0) FROM financial_operations f
                                        WHERE f.compensation_id = c.id)
    AND (NEW.settlement_scope <> 'external' OR EXISTS (
      SELECT 1
      FROM payment_evidence r
      JOIN payment_evidence o ON o.id = p.evidence_id
      WHERE r.id = NEW.evidence_id AND r.fact_type IN ('refund', 'void')
        AND r.restaurant_id = c.restaurant_id AND r.currency = c.currency
        AND r.provider_id = o.provider_id AND r.merchant_account_id = o.merchant_account_id
        AND r.integration_id IS o.integration_id AND r.delivery_order_id IS o.delivery_order_id
        AND r.original_transaction_id = o.external_transaction_id AND r.method_code = p.method
        AND r.amount_minor >= NEW.amount
        AND ((r.fact_type = 'refund' AND NEW.operation_type = 'refund')
          OR (r.fact_type = 'void' AND NEW.operation_type = 'cancellation'))))
)
BEGIN
  SELECT RAISE(ABORT, 'compensation component mismatch');
END;

CREATE TRIGGER financial_compensations_binding
BEFORE INSERT ON financial_compensations
WHEN NOT EXISTS (
  SELECT 1
  FROM prechecks pc
  JOIN orders o ON o.id = pc.order_id
  WHERE pc.id = NEW.precheck_id AND o.id = NEW.order_id AND o.restaurant_id = NEW.restaurant_id
    AND o.purpose IN ('sale', 'guest_settlement') AND o.fulfillment_mode IN ('delivery', 'pickup')
    AND pc.currency_code = NEW.currency
    AND (NEW.check_id IS NULL OR EXISTS (SELECT 1 FROM checks ch WHERE ch.id = NEW.check_id
                                         AND ch.order_id = NEW.order_id))
    AND NEW.amount_minor = (SELECT COALESCE(SUM(p.amount), 0) FROM payments p
                            WHERE p.precheck_id = NEW.precheck_id AND p.status = 'captured')
)
BEGIN
  SELECT RAISE(ABORT, 'compensation origin mismatch');
END;

CREATE TRIGGER financial_compensation_completions_binding
BEFORE INSERT ON financial_compensation_completions
WHEN NOT EXISTS (
  SELECT 1
  FROM financial_compensations c
  JOIN financial_operations f ON f.id = NEW.final_operation_id
  JOIN orders r ON r.id = NEW.reopened_order_id
  WHERE c.id = NEW.compensation_id AND f.compensation_id = c.id AND f.reopened_order_id = NEW.reopened_order_id
    AND r.purpose = 'compensation_reopen' AND r.reversed_from_order_id = c.order_id
    AND r.reversal_operation_id = f.id
    AND c.amount_minor = (SELECT COALESCE(SUM(x.amount), 0) FROM financial_operations x
                          WHERE x.compensation_id = c.id)
)
BEGIN
  SELECT RAISE(ABORT, 'compensation is incomplete');
END;

CREATE TRIGGER financial_compensations_no_update
BEFORE UPDATE ON financial_compensations
BEGIN
  SELECT RAISE(ABORT, 'financial compensation journal is immutable');
END;

CREATE TRIGGER financial_compensations_no_delete
BEFORE DELETE ON financial_compensations
BEGIN
  SELECT RAISE(ABORT, 'financial compensation journal is immutable');
END;

CREATE TRIGGER financial_compensation_commands_no_update
BEFORE UPDATE ON financial_compensation_commands
BEGIN
  SELECT RAISE(ABORT, 'financial compensation journal is immutable');
END;

CREATE TRIGGER financial_compensation_commands_no_delete
BEFORE DELETE ON financial_compensation_commands
BEGIN
  SELECT RAISE(ABORT, 'financial compensation journal is immutable');
END;

CREATE TRIGGER financial_compensation_completions_no_update
BEFORE UPDATE ON financial_compensation_completions
BEGIN
  SELECT RAISE(ABORT, 'financial compensation journal is immutable');
END;

CREATE TRIGGER financial_compensation_completions_no_delete
BEFORE DELETE ON financial_compensation_completions
BEGIN
  SELECT RAISE(ABORT, 'financial compensation journal is immutable');
END;

CREATE TRIGGER payment_evidence_resolutions_no_update
BEFORE UPDATE ON payment_evidence_resolutions
BEGIN
  SELECT RAISE(ABORT, 'evidence resolution is immutable');
END;

CREATE TRIGGER payment_evidence_resolutions_no_delete
BEFORE DELETE ON payment_evidence_resolutions
BEGIN
  SELECT RAISE(ABORT, 'evidence resolution is immutable');
END;

CREATE TRIGGER payment_evidence_resolution_entries_no_update
BEFORE UPDATE ON payment_evidence_resolution_entries
BEGIN
  SELECT RAISE(ABORT, 'evidence resolution is immutable');
END;

CREATE TRIGGER payment_evidence_resolution_entries_no_delete
BEFORE DELETE ON payment_evidence_resolution_entries
BEGIN
  SELECT RAISE(ABORT, 'evidence resolution is immutable');
END;

-- An evidence row joins a resolution only while it is parked and unapplied, bound to the resolution's
-- delivery order; an applied payment resolution names the external payment made from it.
CREATE TRIGGER payment_evidence_resolution_entries_binding
BEFORE INSERT ON payment_evidence_resolution_entries
WHEN NOT EXISTS (
  SELECT 1
  FROM payment_evidence e
  JOIN payment_evidence_resolutions r ON r.id = NEW.resolution_id
  WHERE e.id = NEW.evidence_id AND e.restaurant_id = r.restaurant_id
    AND e.application_state IN ('pending_order', 'reconciliation_required') AND e.applied_payment_id IS NULL
    AND (e.integration_id IS NULL OR e.integration_id = r.integration_id)
    AND (e.delivery_order_id IS NULL OR e.delivery_order_id = r.delivery_order_id)
    AND (e.order_id IS NULL OR e.order_id = r.order_id)
    AND (r.action = 'external_return_completed'
      OR (e.fact_type = 'payment' AND EXISTS (
        SELECT 1 FROM payments p JOIN prechecks pc ON pc.id = p.precheck_id
        WHERE p.id = r.payment_id AND p.evidence_id = e.id AND p.restaurant_id = r.restaurant_id
          AND p.settlement_scope = 'external' AND pc.order_id = r.order_id
          AND p.amount = e.amount_minor AND p.currency = e.currency)))
)
BEGIN
  SELECT RAISE(ABORT, 'evidence resolution binding mismatch');
END;

CREATE TRIGGER external_operator_confirmations_no_update
BEFORE UPDATE ON external_operator_confirmations
BEGIN
  SELECT RAISE(ABORT, 'external operator confirmation is immutable');
END;

CREATE TRIGGER external_operator_confirmations_no_delete
BEFORE DELETE ON external_operator_confirmations
BEGIN
  SELECT RAISE(ABORT, 'external operator confirmation is immutable');
END;

CREATE TRIGGER provider_commission_confirmations_binding
BEFORE INSERT ON provider_commission_confirmations
WHEN NOT EXISTS (
  SELECT 1
  FROM system_delivery_order_creations s
  JOIN orders o ON o.id = s.order_id
  WHERE s.order_id = NEW.order_id AND s.restaurant_id = NEW.restaurant_id
    AND s.integration_id = NEW.integration_id AND s.delivery_order_id = NEW.delivery_order_id
    AND o.purpose = 'sale'
)
BEGIN
  SELECT RAISE(ABORT, 'commission confirmation binding mismatch');
END;

CREATE TRIGGER provider_commission_confirmations_no_update
BEFORE UPDATE ON provider_commission_confirmations
BEGIN
  SELECT RAISE(ABORT, 'commission confirmation is immutable');
END;

CREATE TRIGGER provider_commission_confirmations_no_delete
BEFORE DELETE ON provider_commission_confirmations
BEGIN
  SELECT RAISE(ABORT, 'commission confirmation is immutable');
END;
-- Kitchen: one ticket per dine-in order line and one event per status change of a ticket; the change
-- proposals the kitchen sends to the cloud and the latest review feedback the cloud returned on them.
CREATE TABLE kitchen_tickets (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  order_id TEXT NOT NULL REFERENCES orders(id),
  order_line_id TEXT NOT NULL UNIQUE REFERENCES order_lines(id),
  table_name TEXT NOT NULL,
  menu_item_id TEXT NOT NULL REFERENCES menu_items(id),
  catalog_item_id TEXT NOT NULL REFERENCES catalog_items(id),
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_code TEXT NOT NULL CHECK (unit_code <> ''),
  station_routing_key TEXT NOT NULL DEFAULT '',
  restaurant_section_id TEXT REFERENCES restaurant_sections(id),
  course TEXT,
  comment TEXT,
  status TEXT NOT NULL
    CHECK (status IN ('new', 'accepted', 'in_progress', 'hold', 'ready', 'served', 'recall', 'cancelled')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX kitchen_tickets_restaurant_status_created_at ON kitchen_tickets (restaurant_id, status, created_at, id);
CREATE INDEX kitchen_tickets_order_id ON kitchen_tickets (order_id);

CREATE TABLE kitchen_ticket_events (
  id TEXT PRIMARY KEY,
  ticket_id TEXT NOT NULL REFERENCES kitchen_tickets(id),
  order_line_id TEXT NOT NULL REFERENCES order_lines(id),
  from_status TEXT NOT NULL
    CHECK (from_status IN ('new', 'accepted', 'in_progress', 'hold', 'ready', 'served', 'recall', 'cancelled')),
  to_status TEXT NOT NULL
    CHECK (to_status IN ('new', 'accepted', 'in_progress', 'hold', 'ready', 'served', 'recall', 'cancelled')),
  command_id TEXT NOT NULL,
  actor_employee_id TEXT REFERENCES employees(id),
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX kitchen_ticket_events_ticket_created_at ON kitchen_ticket_events (ticket_id, created_at);
CREATE INDEX kitchen_ticket_events_command_id ON kitchen_ticket_events (command_id);

CREATE TABLE kitchen_proposals (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL CHECK (restaurant_id <> ''),
  proposal_group_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL CHECK (kind IN ('catalog', 'recipe')),
  status TEXT NOT NULL
    CHECK (status IN ('draft', 'pending_sync', 'synced', 'approved', 'rejected', 'changes_requested', 'failed')),
  action TEXT NOT NULL CHECK (action <> ''),
  owner_catalog_item_id TEXT NOT NULL DEFAULT '',
  owner_catalog_suggestion_id TEXT NOT NULL DEFAULT '',
  recipe_version_id TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  outbox_command_id TEXT NOT NULL UNIQUE CHECK (outbox_command_id <> ''),
  outbox_event_type TEXT NOT NULL
    CHECK (outbox_event_type IN ('CatalogItemChangeSuggested', 'RecipeChangeSuggested')),
  created_by_employee_id TEXT NOT NULL REFERENCES employees(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER,
  cloud_updated_at TEXT
);
CREATE INDEX kitchen_proposals_restaurant_kind_status ON kitchen_proposals (restaurant_id, kind, status, created_at);
CREATE INDEX kitchen_proposals_group ON kitchen_proposals (proposal_group_id);
CREATE INDEX kitchen_proposals_owner_recipe ON kitchen_proposals (owner_catalog_item_id, recipe_version_id);

CREATE TABLE proposal_feedback_state (
  restaurant_id TEXT NOT NULL CHECK (restaurant_id <> ''),
  kind TEXT NOT NULL CHECK (kind IN ('catalog', 'recipe')),
  suggestion_id TEXT NOT NULL CHECK (suggestion_id <> ''),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'rejected', 'changes_requested')),
  review_comment TEXT NOT NULL DEFAULT '',
  reviewed_by_employee_id TEXT NOT NULL DEFAULT '',
  cloud_version INTEGER NOT NULL CHECK (cloud_version > 0),
  cloud_updated_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (restaurant_id, kind, suggestion_id)
);
CREATE INDEX proposal_feedback_state_restaurant_kind_status
  ON proposal_feedback_state (restaurant_id, kind, status, suggestion_id);
-- Cloud sync, inbound: the service charge rules of the pricing stream, and the delivery references it
-- carries (cancel reasons, number blocks with the requests they answer, the preparation override).
CREATE TABLE service_charge_rules (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('service_charge', 'pb1_service_fee', 'manual')),
  amount_kind TEXT NOT NULL CHECK (amount_kind IN ('percentage', 'fixed')),
  amount_minor INTEGER NOT NULL DEFAULT 0 CHECK (amount_minor >= 0),
  value_basis_points INTEGER NOT NULL DEFAULT 0 CHECK (value_basis_points >= 0),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);
CREATE TABLE delivery_cancel_reasons (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE CHECK (length(code) > 0),
  name_ru TEXT NOT NULL CHECK (length(name_ru) > 0),
  name_en TEXT NOT NULL CHECK (length(name_en) > 0),
  name_id TEXT NOT NULL CHECK (length(name_id) > 0),
  stock_disposition TEXT NOT NULL CHECK (stock_disposition IN ('write_off', 'no_write_off', 'ask')),
  requires_comment INTEGER NOT NULL DEFAULT 0 CHECK (requires_comment IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  sort_order INTEGER NOT NULL DEFAULT 0 CHECK (sort_order >= 0),
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT
);
CREATE TABLE delivery_number_blocks (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  node_device_id TEXT NOT NULL CHECK (length(node_device_id) > 0),
  period_bucket TEXT NOT NULL DEFAULT '',
  from_seq INTEGER NOT NULL CHECK (from_seq >= 1),
  to_seq INTEGER NOT NULL,
  config_revision INTEGER NOT NULL CHECK (config_revision >= 1),
  template TEXT NOT NULL CHECK (length(template) > 0),
  reset_policy TEXT NOT NULL CHECK (reset_policy IN ('never', 'yearly', 'monthly')),
  low_water INTEGER NOT NULL CHECK (low_water >= 0),
  next_seq INTEGER NOT NULL,
  cloud_version INTEGER NOT NULL DEFAULT 0 CHECK (cloud_version >= 0),
  cloud_updated_at TEXT,
  cloud_deleted_at TEXT,
  last_synced_at TEXT,
  CHECK (to_seq >= from_seq),
  CHECK (next_seq BETWEEN from_seq AND to_seq + 1)
);
CREATE INDEX delivery_number_blocks_usable ON delivery_number_blocks (restaurant_id, node_device_id, period_bucket,
  from_seq) WHERE cloud_deleted_at IS NULL;
CREATE TABLE delivery_number_requests (
  id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  node_device_id TEXT NOT NULL CHECK (length(node_device_id) > 0),
  period_bucket TEXT NOT NULL,
  based_on_to_seq INTEGER NOT NULL CHECK (based_on_to_seq >= 0),
  requested_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX delivery_number_requests_open ON delivery_number_requests (restaurant_id, node_device_id, period_bucket)
  WHERE resolved_at IS NULL;
CREATE TABLE delivery_prep_override (
  restaurant_id TEXT PRIMARY KEY REFERENCES restaurants(id),
  node_device_id TEXT NOT NULL,
  change_id TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version > 0),
  extra_minutes INTEGER NOT NULL CHECK (extra_minutes BETWEEN 0 AND 1440),
  set_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  employee_id TEXT NOT NULL,
  reason TEXT NOT NULL CHECK (length(trim(reason)) > 0)
);
CREATE TABLE delivery_prep_override_events (
  command_id TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  payload_hash TEXT NOT NULL,
  snapshot_json TEXT NOT NULL CHECK (json_valid(snapshot_json))
);
CREATE TRIGGER delivery_prep_override_events_immutable_update BEFORE UPDATE ON delivery_prep_override_events
BEGIN
  SELECT RAISE(ABORT, 'delivery preparation audit is immutable');
END;
CREATE TRIGGER delivery_prep_override_events_immutable_delete BEFORE DELETE ON delivery_prep_override_events
BEGIN
  SELECT RAISE(ABORT, 'delivery preparation audit is immutable');
END;
-- Delivery intake: one row per provider order offered to the node, and its append-only history.
CREATE TABLE delivery_intakes (
  delivery_order_id TEXT PRIMARY KEY,
  command_id TEXT NOT NULL UNIQUE,
  integration_id TEXT NOT NULL,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
  fulfillment_mode TEXT NOT NULL CHECK (fulfillment_mode IN ('delivery', 'pickup')),
  ready_at TEXT NOT NULL,
  request_json TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('awaiting_operator', 'awaiting_price_approval', 'accepted', 'rejected',
    'expired')),
  version INTEGER NOT NULL CHECK (version >= 1),
  settings_revision INTEGER NOT NULL CHECK (settings_revision >= 0),
  auto_accept INTEGER NOT NULL CHECK (auto_accept IN (0, 1)),
  price_comparison_json TEXT,
  approved_price_hash TEXT CHECK (approved_price_hash IS NULL OR length(approved_price_hash) = 64),
  reason_code TEXT,
  order_id TEXT UNIQUE REFERENCES orders(id),
  decided_actor TEXT CHECK (decided_actor IS NULL OR decided_actor IN ('system', 'employee')),
  decided_employee_id TEXT,
  decision_reason TEXT,
  received_at TEXT NOT NULL,
  decided_at TEXT,
  updated_at TEXT NOT NULL,
  CHECK ((state = 'accepted') = (order_id IS NOT NULL)),
  CHECK (state <> 'awaiting_price_approval' OR price_comparison_json IS NOT NULL),
  CHECK ((state IN ('rejected', 'expired')) = (reason_code IS NOT NULL)),
  CHECK (decided_actor IS NULL OR decided_actor <> 'employee' OR decided_employee_id IS NOT NULL)
);
CREATE INDEX delivery_intakes_waiting ON delivery_intakes (restaurant_id, state, received_at)
  WHERE state IN ('awaiting_operator', 'awaiting_price_approval');
CREATE INDEX delivery_intakes_expiry ON delivery_intakes (ready_at)
  WHERE state IN ('awaiting_operator', 'awaiting_price_approval');
CREATE INDEX delivery_intakes_history ON delivery_intakes (restaurant_id, ready_at, delivery_order_id)
  WHERE state IN ('rejected', 'expired');
CREATE TABLE delivery_intake_events (
  id TEXT PRIMARY KEY,
  delivery_order_id TEXT NOT NULL REFERENCES delivery_intakes(delivery_order_id),
  command_id TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version >= 1),
  actor_type TEXT NOT NULL CHECK (actor_type IN ('system', 'employee')),
  employee_id TEXT,
  reason TEXT,
  price_hash TEXT,
  reason_code TEXT,
  stock_disposition TEXT CHECK (stock_disposition IS NULL OR stock_disposition IN ('write_off', 'no_write_off')),
  occurred_at TEXT NOT NULL,
  UNIQUE (delivery_order_id, version),
  CHECK (stock_disposition IS NULL OR reason_code IS NOT NULL)
);
-- Delivery fulfilment: one row per delivery or pickup order from acceptance on, and its append-only
-- history. Times are UTC text with nine fraction digits, so comparing the text compares the times.
CREATE TABLE fulfillments (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL UNIQUE REFERENCES orders(id),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  delivery_order_id TEXT UNIQUE REFERENCES delivery_intakes(delivery_order_id),
  origin TEXT NOT NULL CHECK (origin IN ('system', 'manual')),
  mode TEXT NOT NULL CHECK (mode IN ('delivery', 'pickup')),
  state TEXT NOT NULL CHECK (state IN ('scheduled', 'preparing', 'ready', 'handed_over', 'completed', 'problem',
    'cancelled')),
  problem_from_state TEXT CHECK (problem_from_state IS NULL OR problem_from_state IN ('scheduled', 'preparing',
    'ready', 'handed_over')),
  version INTEGER NOT NULL CHECK (version >= 1),
  ready_at TEXT NOT NULL,
  release_at TEXT NOT NULL,
  preparation_minutes INTEGER NOT NULL CHECK (preparation_minutes BETWEEN 0 AND 1440),
  config_revision INTEGER NOT NULL CHECK (config_revision >= 1),
  schedule_snapshot_json TEXT NOT NULL,
  recipient_snapshot_json TEXT NOT NULL,
  accepted_actor TEXT NOT NULL CHECK (accepted_actor IN ('system', 'employee')),
  accepted_employee_id TEXT,
  accepted_at TEXT NOT NULL,
  released_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  number_display TEXT,
  number_short TEXT,
  number_seq INTEGER CHECK (number_seq IS NULL OR number_seq >= 1),
  number_period TEXT,
  CHECK ((number_display IS NULL AND number_short IS NULL AND number_seq IS NULL AND number_period IS NULL)
    OR (number_display IS NOT NULL AND number_short IS NOT NULL AND number_seq IS NOT NULL
      AND number_period IS NOT NULL)),
  CHECK ((state = 'problem') = (problem_from_state IS NOT NULL)),
  CHECK ((accepted_actor = 'employee') = (accepted_employee_id IS NOT NULL)),
  CHECK ((origin = 'system') = (delivery_order_id IS NOT NULL)),
  CHECK (released_at IS NOT NULL OR state IN ('scheduled', 'cancelled')
    OR (state = 'problem' AND problem_from_state = 'scheduled'))
);
CREATE INDEX fulfillments_release_due ON fulfillments (release_at) WHERE state = 'scheduled';
CREATE UNIQUE INDEX fulfillments_number_unique ON fulfillments (restaurant_id, number_period, number_seq)
  WHERE number_seq IS NOT NULL;
CREATE INDEX fulfillments_number_short ON fulfillments (restaurant_id, number_short) WHERE number_seq IS NOT NULL;
CREATE INDEX fulfillments_active ON fulfillments (restaurant_id, state, ready_at)
  WHERE state NOT IN ('completed', 'cancelled');
CREATE INDEX fulfillments_history ON fulfillments (restaurant_id, ready_at, id);
CREATE INDEX fulfillments_problem ON fulfillments (restaurant_id, ready_at) WHERE state = 'problem';
CREATE TRIGGER fulfillments_no_compensation_reopen BEFORE INSERT ON fulfillments
WHEN (SELECT purpose FROM orders WHERE id = NEW.order_id) = 'compensation_reopen'
BEGIN
  SELECT RAISE(ABORT, 'compensation reopen cannot create fulfillment');
END;
CREATE TABLE fulfillment_events (
  id TEXT PRIMARY KEY,
  fulfillment_id TEXT NOT NULL REFERENCES fulfillments(id),
  command_id TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version >= 1),
  actor_type TEXT NOT NULL CHECK (actor_type IN ('system', 'schedule', 'employee', 'integration')),
  employee_id TEXT,
  reason TEXT,
  reason_code TEXT,
  stock_disposition TEXT CHECK (stock_disposition IS NULL OR stock_disposition IN ('write_off', 'no_write_off')),
  occurred_at TEXT NOT NULL,
  UNIQUE (fulfillment_id, version),
  CHECK ((actor_type = 'employee') = (employee_id IS NOT NULL)),
  CHECK (stock_disposition IS NULL OR reason_code IS NOT NULL)
);
-- Provider lines bound to the local lines of the order made for them; a binding never changes.
CREATE TABLE delivery_external_line_bindings (
  delivery_order_id TEXT NOT NULL REFERENCES system_delivery_order_creations(delivery_order_id),
  external_line_id TEXT NOT NULL CHECK (length(trim(external_line_id)) > 0 AND length(external_line_id) <= 200),
  local_line_id TEXT NOT NULL REFERENCES order_lines(id),
  first_bound_command_id TEXT NOT NULL CHECK (length(first_bound_command_id) > 0),
  first_edge_revision INTEGER NOT NULL CHECK (first_edge_revision BETWEEN 1 AND 9007199254740991),
  created_at TEXT NOT NULL,
  PRIMARY KEY (delivery_order_id, external_line_id)
);
CREATE UNIQUE INDEX delivery_external_line_bindings_local_line ON delivery_external_line_bindings (local_line_id);
CREATE TRIGGER delivery_external_line_bindings_insert_scope BEFORE INSERT ON delivery_external_line_bindings
BEGIN
  SELECT RAISE(ABORT, 'delivery line binding already exists')
  WHERE EXISTS (SELECT 1 FROM delivery_external_line_bindings
                WHERE (delivery_order_id = NEW.delivery_order_id AND external_line_id = NEW.external_line_id)
                   OR local_line_id = NEW.local_line_id);
  SELECT RAISE(ABORT, 'delivery line does not belong to the system order')
  WHERE NOT EXISTS (SELECT 1 FROM system_delivery_order_creations c JOIN order_lines l ON l.id = NEW.local_line_id
                    WHERE c.delivery_order_id = NEW.delivery_order_id AND c.order_id = l.order_id);
END;
CREATE TRIGGER delivery_external_line_bindings_no_update BEFORE UPDATE ON delivery_external_line_bindings
BEGIN
  SELECT RAISE(ABORT, 'delivery line binding is immutable');
END;
CREATE TRIGGER delivery_external_line_bindings_no_delete BEFORE DELETE ON delivery_external_line_bindings
BEGIN
  SELECT RAISE(ABORT, 'delivery line binding is immutable');
END;
-- Manual delivery orders: the revision counter of their projection for the cloud, and the queued
-- current checkpoints of orders closed by moving all their guests.
CREATE TABLE delivery_manual_projection_state (
  order_id TEXT PRIMARY KEY REFERENCES orders(id),
  edge_order_id TEXT NOT NULL UNIQUE CHECK (length(edge_order_id) > 0),
  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 9007199254740991),
  updated_at TEXT NOT NULL
);
CREATE TABLE delivery_manual_current_checkpoint_state (
  source_order_id TEXT PRIMARY KEY REFERENCES orders(id),
  edge_order_id TEXT NOT NULL UNIQUE CHECK (length(edge_order_id) > 0),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  node_device_id TEXT NOT NULL CHECK (length(node_device_id) > 0),
  checkpoint_revision INTEGER NOT NULL DEFAULT 0 CHECK (checkpoint_revision BETWEEN 0 AND 9007199254740991),
  based_on_manual_revision INTEGER NOT NULL DEFAULT 0
    CHECK (based_on_manual_revision BETWEEN 0 AND 9007199254740991),
  source_order_version INTEGER NOT NULL DEFAULT 0 CHECK (source_order_version BETWEEN 0 AND 9007199254740991),
  queue_generation INTEGER NOT NULL DEFAULT 1 CHECK (queue_generation BETWEEN 1 AND 9007199254740991),
  status TEXT NOT NULL CHECK (status IN ('pending', 'emitted', 'gap', 'blocked_oversize')),
  reason_code TEXT NOT NULL DEFAULT '' CHECK (length(reason_code) <= 64 AND reason_code NOT GLOB '*[^a-z0-9_]*'),
  last_trigger_command_id TEXT NOT NULL DEFAULT '' CHECK (length(last_trigger_command_id) <= 128),
  queued_at TEXT NOT NULL,
  captured_at TEXT,
  updated_at TEXT NOT NULL,
  CHECK ((checkpoint_revision = 0 AND based_on_manual_revision = 0 AND source_order_version = 0
      AND captured_at IS NULL)
    OR (checkpoint_revision > 0 AND based_on_manual_revision > 0 AND source_order_version > 0
      AND captured_at IS NOT NULL)),
  CHECK ((status IN ('pending', 'emitted')) = (reason_code = '')),
  CHECK (status <> 'emitted' OR checkpoint_revision > 0)
);
CREATE INDEX delivery_manual_current_checkpoint_pending ON delivery_manual_current_checkpoint_state (status,
  source_order_id);
CREATE INDEX delivery_manual_current_checkpoint_scope_page ON delivery_manual_current_checkpoint_state (
  restaurant_id, source_order_id);
-- Cash sessions: the drawer events of a session (cash in and out, counts, no-sale openings); the
-- close's withdrawal is one of its cash_out events.
CREATE TABLE cash_drawer_events (
  id TEXT PRIMARY KEY,
  edge_cash_drawer_event_id TEXT NOT NULL UNIQUE,
  cash_session_id TEXT NOT NULL REFERENCES cash_sessions(id),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  created_by_employee_id TEXT NOT NULL REFERENCES employees(id),
  event_type TEXT NOT NULL CHECK (event_type IN ('cash_in', 'cash_out', 'no_sale', 'cash_count')),
  amount INTEGER NOT NULL CHECK (amount >= 0),
  reason TEXT CHECK (reason IS NULL OR reason <> ''),
  note TEXT CHECK (note IS NULL OR note <> ''),
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX cash_drawer_events_cash_session_created_at ON cash_drawer_events (cash_session_id, created_at);
CREATE INDEX cash_drawer_events_shift_created_at ON cash_drawer_events (shift_id, created_at);
-- Orders: an order's line modifiers are read by their lines (every order read with its lines, and
-- the reopened order's copy), never by scanning the whole table.
CREATE INDEX order_line_modifiers_line ON order_line_modifiers (order_line_id, id);
-- Orders III: one row per executed guest transfer, written once and never changed; the allocation
-- snapshot is the whole transfer plan as JSON.
CREATE TABLE order_guest_transfers (
  command_id TEXT PRIMARY KEY CHECK (command_id <> ''),
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  source_order_id TEXT NOT NULL REFERENCES orders(id),
  child_order_id TEXT NOT NULL UNIQUE REFERENCES orders(id),
  guest_id TEXT NOT NULL REFERENCES order_guests(id),
  payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
  preview_hash TEXT NOT NULL CHECK (length(preview_hash) = 64),
  source_version INTEGER NOT NULL CHECK (source_version >= 1),
  split_mode TEXT NOT NULL CHECK (split_mode IN ('proportional', 'source_keeps_order_discounts')),
  settings_revision INTEGER NOT NULL CHECK (settings_revision >= 0),
  tax_delta_minor INTEGER NOT NULL,
  source_closed INTEGER NOT NULL CHECK (source_closed IN (0, 1)),
  superseded_precheck_id TEXT REFERENCES prechecks(id),
  allocation_snapshot TEXT NOT NULL CHECK (json_valid(allocation_snapshot)),
  actor_employee_id TEXT REFERENCES employees(id),
  created_at TEXT NOT NULL,
  CHECK (child_order_id <> source_order_id)
);
CREATE INDEX order_guest_transfers_source ON order_guest_transfers (source_order_id, created_at);
CREATE INDEX order_guest_transfers_terminal_reconciliation_page ON order_guest_transfers (restaurant_id,
  source_closed, created_at DESC, command_id DESC);
-- Delivery channel: the cloud's delivery commands, once per command id, with the current result of
-- each; the provider shipment bindings and fulfilment facts (written once); the result and projection
-- journals; the node's assignment record per restaurant; the fences of assignment generations; the
-- amendment price approvals.
CREATE TABLE delivery_command_inbox (
  command_id TEXT PRIMARY KEY,
  command_type TEXT NOT NULL CHECK (command_type IN ('delivery.create', 'delivery.amend', 'delivery.cancel',
    'delivery.payment_fact', 'delivery.fulfillment_fact')),
  tenant_id TEXT NOT NULL,
  server_id TEXT NOT NULL,
  integration_id TEXT NOT NULL,
  delivery_order_id TEXT NOT NULL,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  target_node_id TEXT NOT NULL,
  assignment_generation INTEGER NOT NULL CHECK (assignment_generation >= 1),
  expected_version INTEGER NOT NULL CHECK (expected_version >= 0),
  payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
  envelope_sha256 TEXT NOT NULL CHECK (length(envelope_sha256) = 64),
  envelope_json TEXT NOT NULL CHECK (json_valid(envelope_json)),
  issued_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'received' CHECK (state IN ('received', 'result_pending', 'result_acked')),
  result_revision INTEGER NOT NULL DEFAULT 0 CHECK (result_revision >= 0),
  result_hash TEXT CHECK (result_hash IS NULL OR length(result_hash) = 64),
  result_json TEXT CHECK (result_json IS NULL OR json_valid(result_json)),
  result_acked_at TEXT,
  received_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((state = 'received') = (result_revision = 0)),
  CHECK ((result_revision = 0) = (result_hash IS NULL AND result_json IS NULL)),
  CHECK ((state = 'result_acked') = (result_acked_at IS NOT NULL))
);
CREATE INDEX delivery_command_inbox_pending_result ON delivery_command_inbox (received_at, command_id)
  WHERE state = 'result_pending';
CREATE INDEX delivery_command_inbox_generation ON delivery_command_inbox (target_node_id, assignment_generation,
  state);
CREATE INDEX delivery_command_inbox_create_assignment_scan ON delivery_command_inbox (restaurant_id, target_node_id,
  assignment_generation) WHERE command_type = 'delivery.create';
CREATE TABLE delivery_external_shipments (
  integration_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  merchant_account_id TEXT NOT NULL,
  shipment_key TEXT NOT NULL,
  delivery_order_id TEXT NOT NULL REFERENCES delivery_intakes(delivery_order_id),
  created_at TEXT NOT NULL,
  PRIMARY KEY (integration_id, provider_id, merchant_account_id, shipment_key)
);
CREATE TRIGGER delivery_external_shipments_immutable_update BEFORE UPDATE ON delivery_external_shipments
BEGIN
  SELECT RAISE(ABORT, 'external shipment binding is immutable');
END;
CREATE TRIGGER delivery_external_shipments_immutable_delete BEFORE DELETE ON delivery_external_shipments
BEGIN
  SELECT RAISE(ABORT, 'external shipment binding is immutable');
END;
CREATE TABLE delivery_external_fulfillment_facts (
  command_id TEXT PRIMARY KEY REFERENCES delivery_command_inbox(command_id),
  delivery_order_id TEXT NOT NULL REFERENCES delivery_intakes(delivery_order_id),
  integration_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  merchant_account_id TEXT NOT NULL,
  external_event_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL CHECK (length(payload_hash) = 64),
  shipment_key TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('assigned', 'en_route_to_pickup', 'arrived', 'unassigned', 'picked_up',
    'delivered', 'problem')),
  observed_version INTEGER NOT NULL CHECK (observed_version >= 1),
  occurred_at TEXT NOT NULL,
  disposition TEXT NOT NULL CHECK (disposition IN ('applied', 'duplicate', 'superseded', 'reconciliation_required',
    'rejected', 'awaiting_action')),
  reason_code TEXT,
  fulfillment_version INTEGER,
  recorded_at TEXT NOT NULL
);
CREATE INDEX delivery_external_facts_identity ON delivery_external_fulfillment_facts (integration_id, provider_id,
  merchant_account_id, external_event_id);
CREATE INDEX delivery_external_facts_order ON delivery_external_fulfillment_facts (delivery_order_id, recorded_at);
CREATE TRIGGER delivery_external_fulfillment_facts_immutable_update BEFORE UPDATE
  ON delivery_external_fulfillment_facts
BEGIN
  SELECT RAISE(ABORT, 'external fulfillment fact is immutable');
END;
CREATE TRIGGER delivery_external_fulfillment_facts_immutable_delete BEFORE DELETE
  ON delivery_external_fulfillment_facts
BEGIN
  SELECT RAISE(ABORT, 'external fulfillment fact is immutable');
END;
CREATE TABLE delivery_command_results (
  command_id TEXT NOT NULL REFERENCES delivery_command_inbox(command_id),
  result_revision INTEGER NOT NULL CHECK (result_revision >= 1),
  result_hash TEXT NOT NULL CHECK (length(result_hash) = 64),
  result_json TEXT NOT NULL CHECK (json_valid(result_json)),
  committed_at TEXT NOT NULL,
  acked_at TEXT,
  PRIMARY KEY (command_id, result_revision)
);
CREATE INDEX delivery_command_results_pending ON delivery_command_results (command_id, result_revision)
  WHERE acked_at IS NULL;
CREATE TABLE delivery_projections (
  journal_sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  projection_id TEXT NOT NULL UNIQUE,
  delivery_order_id TEXT NOT NULL,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  target_node_id TEXT NOT NULL,
  assignment_generation INTEGER NOT NULL CHECK (assignment_generation >= 1),
  edge_revision INTEGER NOT NULL CHECK (edge_revision >= 1),
  cause_command_id TEXT REFERENCES delivery_command_inbox(command_id),
  projection_hash TEXT NOT NULL CHECK (length(projection_hash) = 64),
  projection_json TEXT NOT NULL CHECK (json_valid(projection_json)),
  occurred_at TEXT NOT NULL,
  acked_at TEXT,
  UNIQUE (delivery_order_id, target_node_id, assignment_generation, edge_revision)
);
CREATE INDEX delivery_projections_pending ON delivery_projections (journal_sequence) WHERE acked_at IS NULL;
CREATE INDEX delivery_projections_pending_assignment_scan ON delivery_projections (restaurant_id, target_node_id,
  assignment_generation) WHERE acked_at IS NULL;
CREATE TABLE delivery_assignment_discovery (
  restaurant_id TEXT PRIMARY KEY,
  node_device_id TEXT NOT NULL,
  assignment_generation INTEGER NOT NULL DEFAULT 0 CHECK (assignment_generation >= 0),
  state TEXT NOT NULL CHECK (state IN ('unassigned', 'active', 'fencing')),
  observed_at TEXT NOT NULL
);
CREATE INDEX delivery_assignment_discovery_node_state ON delivery_assignment_discovery (node_device_id, state);
CREATE TABLE delivery_command_fences (
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  target_node_id TEXT NOT NULL,
  assignment_generation INTEGER NOT NULL CHECK (assignment_generation >= 1),
  state TEXT NOT NULL CHECK (state IN ('required', 'confirmed')),
  observed_at TEXT NOT NULL,
  confirmed_at TEXT,
  PRIMARY KEY (restaurant_id, assignment_generation),
  CHECK ((state = 'confirmed') = (confirmed_at IS NOT NULL))
);
CREATE UNIQUE INDEX delivery_command_fences_pending_restaurant ON delivery_command_fences (restaurant_id)
  WHERE state = 'required';
-- The cloud's sync diagnostics of delivery orders, each stored once as received; acknowledged_at is set
-- when an exchange carrying its acknowledgement succeeded.
CREATE TABLE delivery_sync_diagnostics (
  tenant_id TEXT NOT NULL,
  server_id TEXT NOT NULL,
  integration_id TEXT NOT NULL,
  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),
  delivery_order_id TEXT NOT NULL,
  target_node_id TEXT NOT NULL,
  assignment_generation INTEGER NOT NULL CHECK (assignment_generation >= 1),
  source_order_version INTEGER NOT NULL CHECK (source_order_version >= 1),
  latest_fact_sequence INTEGER NOT NULL CHECK (latest_fact_sequence >= 0),
  latest_event_sequence INTEGER NOT NULL CHECK (latest_event_sequence >= 0),
  sync_state TEXT NOT NULL CHECK (sync_state IN ('pending', 'synced', 'diverged', 'unknown')),
  source_event_id TEXT,
  sync_fact_id TEXT,
  stage TEXT,
  reason_code TEXT,
  diagnostic_hash TEXT NOT NULL CHECK (length(diagnostic_hash) = 64),
  diagnostic_json TEXT NOT NULL CHECK (json_valid(diagnostic_json)),
  received_at TEXT NOT NULL,
  acknowledged_at TEXT,
  PRIMARY KEY (tenant_id, server_id, integration_id, restaurant_id, delivery_order_id, target_node_id,
    assignment_generation, source_order_version, latest_fact_sequence, latest_event_sequence)
);
CREATE INDEX delivery_sync_diagnostics_pending_ack ON delivery_sync_diagnostics (restaurant_id, target_node_id,
  assignment_generation, received_at) WHERE acknowledged_at IS NULL;
CREATE INDEX delivery_sync_diagnostics_latest_order ON delivery_sync_diagnostics (restaurant_id, delivery_order_id,
  source_order_version DESC, latest_fact_sequence DESC, latest_event_sequence DESC);
CREATE INDEX delivery_sync_diagnostics_assignment_scan ON delivery_sync_diagnostics (restaurant_id, target_node_id,
  assignment_generation);
CREATE TABLE delivery_amendment_price_approvals (
  command_id TEXT PRIMARY KEY REFERENCES delivery_command_inbox(command_id),
  delivery_order_id TEXT NOT NULL,
  restaurant_id TEXT NOT NULL,
  base_projection_id TEXT NOT NULL,
  base_projection_hash TEXT NOT NULL CHECK (length(base_projection_hash) = 64),
  comparison_hash TEXT NOT NULL CHECK (length(comparison_hash) = 64),
  comparison_json TEXT NOT NULL CHECK (json_valid(comparison_json)),
  state TEXT NOT NULL CHECK (state IN ('pending', 'approved', 'rejected')),
  created_at TEXT NOT NULL,
  decided_at TEXT,
  decided_employee_id TEXT,
  reason TEXT,
  CHECK ((state = 'pending' AND decided_at IS NULL AND decided_employee_id IS NULL AND reason IS NULL)
    OR (state <> 'pending' AND decided_at IS NOT NULL AND decided_employee_id IS NOT NULL
      AND trim(coalesce(reason, '')) <> ''))
);
CREATE INDEX delivery_amendment_price_approvals_order ON delivery_amendment_price_approvals (delivery_order_id)
  WHERE state = 'pending';
CREATE INDEX delivery_amendment_price_approvals_pending ON delivery_amendment_price_approvals (restaurant_id,
  created_at, command_id) WHERE state = 'pending';
