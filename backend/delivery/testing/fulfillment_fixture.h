#pragma once
// Rows that delivery tests, benchmarks and the end-to-end tests hang fulfilments on: delivery and
// pickup orders of the site's restaurant, the accepted intake a provider order needs, two catalogue
// cancel reasons, published delivery settings with preparation-override limits, and fulfilment records
// ready for the store. Ids are the caller's but the provider order's, a UUIDv7 as the delivery inbox
// requires; times are fixed texts. No test framework.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "backend/delivery/domain/fulfillment.h"
#include "common/platform/base/time.h"

namespace norva::delivery::testing {

// A UUIDv7 text of its own for the text and the kind: 0190f0KK-0000-7000-8000-<48 bits of the FNV-1a
// hash of the text>, KK the kind's character in hexadecimal.
inline std::string HashedUUIDv7(char kind, const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190f0%02x-0000-7000-8000-%012llx", static_cast<unsigned>(static_cast<unsigned char>(kind)),
                static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
  return buf;
}

// The provider delivery order behind the order, and the edge order id a provider order's order gets:
// UUIDv7s, as the delivery inbox takes nothing else.
inline std::string ProviderOrderID(const std::string& order_id) { return HashedUUIDv7('d', order_id); }
inline std::string ProviderEdgeOrderID(const std::string& order_id) { return HashedUUIDv7('e', order_id); }

// An order of the restaurant "rest-1" made on the device (a delivery or pickup order has no shift
// and no table), in the status given.
inline std::string OrderSQL(const std::string& id, const std::string& mode, const std::string& status = "open",
                            const std::string& device = "node-1", const std::string& purpose = "sale",
                            const std::string& restaurant = "rest-1") {
  return "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, guest_count, "
         "opened_at, created_at, updated_at, fulfillment_mode, purpose, source_order_id, reversed_from_order_id, "
         "reversal_operation_id) VALUES ('" +
         id + "', 'e-" + id + "', '" + restaurant + "', '" + device + "', '" + status + "', '', 1, 't', 't', 't', '" +
         mode + "', '" + purpose + "', " + (purpose == "guest_settlement" ? "'" + id + "-src'" : "NULL") + ", " +
         (purpose == "compensation_reopen" ? "'" + id + "-src', 'rev-1'" : "NULL, NULL") + ");";
}

// The accepted intake of a provider order (the fulfilment of a system order references it).
inline std::string AcceptedIntakeSQL(const std::string& delivery_order_id, const std::string& order_id,
                                     const std::string& mode = "delivery") {
  return "INSERT INTO delivery_intakes (delivery_order_id, command_id, integration_id, restaurant_id, payload_hash, "
         "fulfillment_mode, ready_at, request_json, state, version, settings_revision, auto_accept, order_id, "
         "decided_actor, received_at, decided_at, updated_at) VALUES ('" +
         delivery_order_id + "', 'cmd-" + delivery_order_id + "', 'integ-1', 'rest-1', '" + std::string(64, 'a') +
         "', '" + mode + "', '2024-05-01T12:00:00.000000000Z', '{}', 'accepted', 2, 1, 1, '" + order_id +
         "', 'system', 't', 't', 't');";
}

// Two catalogue reasons: "guest_left" (write-off fixed) and "kitchen_late" (the operator chooses).
inline constexpr char kCancelReasonsSQL[] =
    "INSERT INTO delivery_cancel_reasons (id, code, name_ru, name_en, name_id, stock_disposition, requires_comment, "
    "active, sort_order) VALUES "
    "('cr-1', 'guest_left', 'Гость ушёл', 'Guest left', 'Tamu pergi', 'write_off', 0, 1, 1), "
    "('cr-2', 'kitchen_late', 'Кухня опоздала', 'Kitchen late', 'Dapur telat', 'ask', 0, 1, 2), "
    "('cr-3', 'retired', 'Старый', 'Old', 'Lama', 'no_write_off', 0, 0, 3);";

// Published delivery settings of "rest-1": revision 4, both modes, the override at most 60 extra
// minutes for at most 120 minutes.
inline constexpr char kPublishedSettingsSQL[] =
    "INSERT INTO restaurant_delivery_settings (restaurant_id, revision, delivery_auto_accept_enabled, "
    "ordering_enabled, ordering_paused, ordering_json, applied_at) VALUES ('rest-1', 4, 1, 1, 0, "
    "'{\"fulfillment_modes\":[\"delivery\",\"pickup\"],\"pickup_preparation_minutes\":20,"
    "\"schedule\":{\"intervals\":[],\"date_exceptions\":[]},"
    "\"prep_override_max_extra_minutes\":60,\"prep_override_max_duration_minutes\":120}', "
    "'2024-05-01T08:00:00Z');";

// A second restaurant, "rest-2", whose orders and fulfilments the operator of "rest-1" never sees.
inline constexpr char kOtherRestaurantSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";

// A fulfilment of the restaurant accepted at the time, ready two hours later with twenty preparation
// minutes, of the given origin (a system one names the delivery order ProviderOrderID(order id)) and
// mode.
inline Fulfillment FulfillmentRecord(const std::string& id, const std::string& order_id, const std::string& origin,
                                     const std::string& mode, Time accepted_at, std::string state = kStateScheduled,
                                     const std::string& restaurant = "rest-1") {
  Fulfillment f;
  f.ID = id;
  f.OrderID = order_id;
  f.RestaurantID = restaurant;
  if (origin == kOriginSystem) f.DeliveryOrderID = ProviderOrderID(order_id);
  f.Origin = origin;
  f.Mode = mode;
  f.State = std::move(state);
  if (f.State != kStateScheduled && f.State != kStateCancelled) f.ReleasedAt = accepted_at;
  f.Version = 1;
  f.ReadyAt = accepted_at + std::chrono::hours(2);
  f.ReleaseAt = f.ReadyAt - std::chrono::minutes(20);
  f.PreparationMinutes = 20;
  f.ConfigRevision = 4;
  f.Schedule.ReadyAt = f.ReadyAt;
  f.Schedule.ReleaseAt = f.ReleaseAt;
  f.Schedule.Configuration.RestaurantID = restaurant;
  f.Schedule.Configuration.Revision = 4;
  f.Schedule.Configuration.Timezone = "UTC";
  f.Schedule.Configuration.PickupPreparationMinutes = 20;
  f.Recipient.DisplayName = "Анна";
  f.Recipient.Contacts.push_back(Contact{.Kind = "phone", .Value = "+79990000000", .Source = "customer"});
  if (mode == kModeDelivery) f.Recipient.Address = Address{.Formatted = "Тверская 1", .CountryCode = "RU"};
  f.AcceptedActor = kActorSystem;
  f.AcceptedAt = accepted_at;
  f.CreatedAt = accepted_at;
  f.UpdatedAt = accepted_at;
  return f;
}

}  // namespace norva::delivery::testing
