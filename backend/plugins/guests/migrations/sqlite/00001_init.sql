-- Актуальная pre-production схема; несовместимое dev-хранилище пересоздаётся явно.
CREATE TABLE guest_contact_index (
    profile_id TEXT NOT NULL REFERENCES guest_profiles(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('phone', 'email', 'masked_phone')),
    normalized_value TEXT NOT NULL
);

CREATE TABLE guest_intents (
    command_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('create_profile', 'update_display_name', 'add_contact', 'add_address')),
    profile_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'applied', 'rejected')),
    error_code TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE guest_profiles (
    id TEXT PRIMARY KEY,
    revision INTEGER NOT NULL CHECK (revision >= 0),
    display_name TEXT,
    display_name_lower TEXT NOT NULL DEFAULT '',
    tombstoned INTEGER NOT NULL DEFAULT 0 CHECK (tombstoned IN (0, 1)),
    pending_sync INTEGER NOT NULL DEFAULT 0 CHECK (pending_sync IN (0, 1)),
    payload_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE guest_purge_audit (
    id TEXT PRIMARY KEY,
    reason TEXT NOT NULL,
    profiles_removed INTEGER NOT NULL,
    policy_revision INTEGER NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE guest_sync_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    mode TEXT NOT NULL DEFAULT 'unknown' CHECK (mode IN ('unknown', 'edge_replica', 'cloud_only')),
    policy_revision INTEGER NOT NULL DEFAULT 0,
    cursor INTEGER NOT NULL DEFAULT 0 CHECK (cursor >= 0),
    bootstrap_complete INTEGER NOT NULL DEFAULT 0 CHECK (bootstrap_complete IN (0, 1)),
    last_success_at TEXT,
    last_error_code TEXT NOT NULL DEFAULT ''
);

INSERT INTO guest_sync_state (id, mode, policy_revision, cursor, bootstrap_complete, last_success_at, last_error_code)
VALUES (1, 'unknown', 0, 0, 0, NULL, '');

CREATE INDEX guest_profiles_active ON guest_profiles(id) WHERE tombstoned = 0;
CREATE INDEX guest_contact_index_lookup ON guest_contact_index(kind, normalized_value);
CREATE INDEX guest_contact_index_profile ON guest_contact_index(profile_id);
CREATE INDEX guest_intents_pending ON guest_intents(state, created_at);
