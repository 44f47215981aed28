#pragma once
// The small paired site tests and benchmarks hang their rows on: a restaurant, this node's device, a
// role, an employee and an operator session on client device "pos-1"; the node's pairing identity and
// sync producer; the dining room an order needs; the operator's command metadata, the session policy
// of the run its session belongs to and the permission grants of the site's role. No test framework,
// no database.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/operator_session.h"

namespace norva::testkit {

inline constexpr char kRestaurant[] = "rest-1";
inline constexpr char kNode[] = "node-1";
inline constexpr char kRole[] = "role-1";
inline constexpr char kEmployee[] = "emp-1";
inline constexpr char kSession[] = "sess-1";
// The runtime session epoch the site's session was made under.
inline constexpr char kSessionEpoch[] = "epoch-1";

inline constexpr char kSiteSeedSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-1', 'Main', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
    "updated_at) VALUES ('node-1', 'rest-1', 'EDGE-1', 'Edge', 'edge-node', 1, '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
    "VALUES ('role-1', 'Cashier', '{}', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
    "VALUES ('emp-1', 'rest-1', 'role-1', 'Anna', '', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
    "status, started_at, last_seen_at, created_at, updated_at, process_epoch) VALUES ('sess-1', 'rest-1', "
    "'node-1', 'node-1', 'pos-1', 'emp-1', 'active', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', 'epoch-1');";

// node-1 paired to rest-1.
inline constexpr char kPairedNodeSQL[] =
    "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
    "created_at, updated_at) VALUES ('local', 'node-1', 'rest-1', 'paired', 'h', '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";

// node-1's sync producer, epoch "epoch-p", no sequence allocated yet.
inline constexpr char kSyncProducerSQL[] =
    "INSERT INTO edge_sync_producer (producer_id, node_device_id, epoch_id, last_sequence_no, created_at, "
    "updated_at) VALUES ('node-1', 'node-1', 'epoch-p', 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";

// On top of the site, what an order of the dining room hangs on: the open shift "sh-1" of emp-1 on
// node-1, the section "sec-1" and its table "tab-1".
inline constexpr char kDiningSeedSQL[] =
    "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
    "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-1', 'rest-1', 'node-1', 'emp-1', "
    "'open', '2024-05-01', 't', 0, 't', 't');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
    "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't');"
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
    "VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't');";

// emp-1 in session sess-1 on node-1, from client device pos-1: the logged-in operator of the site.
inline shared::CommandMeta SiteTestOperator() {
  return shared::CommandMeta{.NodeDeviceID = kNode,
                             .ClientDeviceID = "pos-1",
                             .ActorEmployeeID = kEmployee,
                             .SessionID = kSession,
                             .Origin = shared::kOriginEdgeDevice};
}

// The policy of the run the site's session belongs to, with the given clock.
inline shared::SessionPolicy SiteTestSessions(std::shared_ptr<const clock::Clock> clock) {
  return shared::SessionPolicy{.RuntimeSessionEpoch = kSessionEpoch, .Clock = std::move(clock)};
}

// The role's permissions document granting exactly these permissions, in the order given, e.g.
// {"pos.floor.view":true}; "{}" for none.
std::string PermissionsJSON(std::initializer_list<std::string_view> permissions);

// The statement that gives the role (role-1 unless named) exactly these permissions.
std::string GrantSQL(std::initializer_list<std::string_view> permissions, std::string_view role = kRole);

}  // namespace norva::testkit
