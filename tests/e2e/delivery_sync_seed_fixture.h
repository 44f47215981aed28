#pragma once
// For the delivery end-to-end tests against the stub cloud: the site provider orders are admitted on
// (backend/delivery/testing/intake_site_fixture.h), its restaurant, node and integration ids UUIDv7s
// as the delivery inbox requires, paired with the stub cloud through seeded provisioning with a
// credential, the operator emp-1 with the site's PIN "4821", published settings with automatic
// acceptance and a number block; the configuration of a node syncing with it; the headers and PIN
// login of the operator on that node; the assignment hint and fence directive the stub cloud answers
// for it. Include only in test files.

#include <httplib.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/delivery/testing/intake_site_fixture.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "common/platform/base/time.h"
#include "common/platform/json/codec.h"
#include "testing/pin_hash.h"

namespace norva::edgeruntime::delivery_sync_seed_test {

namespace fx = delivery::testing;

inline constexpr char kCloudToken[] = "tok-e2e";
inline constexpr char kOperatorPIN[] = "4821";

// The configuration members (for BackendTest::StartSeeded) of a node syncing with the cloud at
// cloud_url over plain HTTP with short sender intervals (and a call bound that an answer of a few
// MiB meets on a loaded machine).
inline std::string CloudSyncConfig(const std::string& cloud_url) {
  return R"("POS_CLOUD_SYNC_URL": ")" + cloud_url +
         R"(", "POS_CLOUD_ALLOW_INSECURE_HTTP": true, "POS_PROVISIONING_POLL_INTERVAL": "1h",)"
         R"( "POS_SYNC_SENDER_POLL_INTERVAL": "20ms", "POS_SYNC_SENDER_POLL_JITTER": "1ms",)"
         R"( "POS_SYNC_SENDER_MAX_BACKOFF": "100ms", "POS_SYNC_SENDER_CLOUD_PULL_INTERVAL": "20ms",)"
         R"( "POS_SYNC_SENDER_SEND_TIMEOUT": "30s", "POS_SYNC_SENDER_RECLAIM_AFTER": "300ms", "POS_LOG_LEVEL": "WARN")";
}

// The provisioning row of the node paired with the cloud at cloud_url, bearer credential kCloudToken.
inline std::string CloudPairingSQL(const std::string& cloud_url) {
  return std::string("UPDATE edge_provisioning_state SET cloud_url = '") + cloud_url +
         "', credentials_type = 'bearer', credentials_token = '" + kCloudToken +
         "', created_at = '2024-05-01T09:00:00Z', updated_at = '2024-05-01T09:00:00Z' WHERE id = 'local';";
}

// The whole seed: the intake site with the role of emp-1 holding the permissions given, paired with
// the cloud at cloud_url, emp-1's PIN, published settings (automatic acceptance unless told) and the
// number block "nb-1" of 1..to_seq with its low water.
inline std::string DeliveryCloudSiteSQL(const std::string& cloud_url,
                                        std::initializer_list<std::string_view> permissions, bool auto_accept = true,
                                        std::int64_t to_seq = 12, std::int64_t low_water = 10) {
  return fx::IntakeSiteBaseSQL(permissions) + CloudPairingSQL(cloud_url) + "UPDATE employees SET pin_hash = '" +
         testkit::TestPINHash(kOperatorPIN) + "' WHERE id = 'emp-1';" + fx::PublishedSettingsSQL(auto_accept) +
         fx::NumberBlockSQL("nb-1", 1, to_seq, 1, low_water);
}

// The assignment hint of the node in a stub cloud answer: generation g in the state given.
inline nlohmann::json AssignmentHint(std::int64_t generation = 1, const std::string& state = "active") {
  if (state == "unassigned") return {{"state", state}};
  return {{"state", state}, {"target_node_id", fx::kNodeID}, {"assignment_generation", generation}};
}

// Now in whole seconds, as the stub cloud's commands state their times.
inline Time WholeSecondsNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A "delivery.create" of generation 1 for the basket, priced as the node prices it, ready in two hours
// and valid for the next hour.
inline exchange::delivery_documents::Doc ProviderCreate(const std::string& command, const std::string& order,
                                                        const std::vector<fx::CloudLine>& basket) {
  namespace docs = exchange::delivery_documents;
  using namespace std::chrono_literals;
  const Time now = WholeSecondsNow();
  docs::Doc e = docs::CreateEnvelope({fx::kRestaurantID, fx::kNodeID, 1}, command, order, fx::kIntegrationID);
  e["issued_at"] = FormatRFC3339(now - 1min);
  e["expires_at"] = FormatRFC3339(now + 1h);
  const delivery::Price declared = fx::MenuPrice(basket);
  docs::Doc payload;
  payload["external_order_id"] = "ext-" + order;
  payload["restaurant_id"] = fx::kRestaurantID;
  payload["fulfillment_mode"] = "delivery";
  payload["ready_at"] = FormatRFC3339(now + 2h);
  payload["recipient"] = docs::Doc::parse(
      R"({"display_name":"Анна","contacts":[{"kind":"phone","value":"+79990000000","source":"customer"}],)"
      R"("external_customer_id":null,"address":{"formatted":"Тверская 1","country_code":"RU"}})");
  payload["basket"] = {{"currency", declared.Currency}, {"lines", docs::Doc::parse(fx::BasketLinesJSON(basket))}};
  payload["declared_price"] = docs::Doc::parse(json::EncodeText(declared));
  e["payload"] = payload;
  return e;
}

// The stub cloud's fence directive for the node's generation g.
inline nlohmann::json FenceDirective(std::int64_t generation = 1, const std::string& state = "required") {
  return {{"target_node_id", fx::kNodeID}, {"assignment_generation", generation}, {"state", state}};
}

// The request headers of emp-1 on pos-1 of the node in the given session.
inline httplib::Headers OperatorHeaders(const std::string& session) {
  return {{"X-Node-Device-ID", fx::kNodeID},
          {"X-Client-Device-ID", "pos-1"},
          {"X-Actor-Employee-ID", "emp-1"},
          {"X-Session-ID", session}};
}

// emp-1's PIN login on the node through the client; the new session's id, empty after a failure.
inline std::string LoginOnNode(httplib::Client& client) {
  auto r = client.Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", fx::kNodeID}, {"X-Client-Device-ID", "pos-1"}},
                       std::string(R"({"pin":")") + kOperatorPIN + "\"}", "application/json");
  if (!r || r->status != 201) return {};
  return nlohmann::json::parse(r->body, nullptr, false)["session"].value("id", "");
}

}  // namespace norva::edgeruntime::delivery_sync_seed_test
