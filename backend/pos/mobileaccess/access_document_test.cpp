/*
 * Checks the access document by building it from hand-made inputs and comparing the JSON or the
 * endpoint record that comes out. Snapshots are filled by hand or come from BuildSnapshot, relays
 * mostly start from one ready sample, and a fixed clock decides what is fresh, so the results do
 * not depend on the machine's own interfaces or time. Whole documents go through BuildDTO and
 * Encoded; the relay rules are tested on RelayEndpointDTO alone, with one variation of the ready
 * sample per case.
 */
#include "backend/pos/mobileaccess/access_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/platform/json/codec.h"

namespace norva::mobileaccess::access_document_test {

using namespace std::chrono_literals;
using nlohmann::json;

// The expected time strings are worked out from this instant, 03:00:00 UTC: five seconds earlier
// prints as 02:59:55, ten as 02:59:50.
const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) + 3h;

// Parsing the encoder's own text lets the tests see the keys and values a client would; text that
// is not valid JSON throws.
json Encoded(const MobileAccessDTO& dto) { return json::parse(norva::json::EncodeText(dto)); }

Snapshot Unrefreshed() {
  Snapshot snap;
  snap.Status = "unavailable";
  snap.Source = "auto_detected";
  snap.ReasonCode = "not_refreshed";
  return snap;
}

Snapshot OneAdapter(Time observed) {
  ScanPolicy policy;
  policy.StaleAfter = 45s;
  policy.listener = ParseListener(":8080");
  ObservedInterface eth{3, "Ethernet", kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning,
                        {NetAddr::IPNet({192, 168, 1, 20}, {255, 255, 255, 0})}};
  return BuildSnapshot(observed, {eth}, std::nullopt, policy);
}

// Meets the relay rules as it stands, so a test can break one and know what caused the result. The
// window runs from 10 seconds before kNow to 50 after, and the slash ending the base URL is there
// to be trimmed.
RelaySnapshot ReadyRelay() {
  RelaySnapshot relay;
  relay.Status = "ready";
  relay.BaseURL = "https://relay.norva.example/r/abc/";
  relay.CheckerURL = "https://relay.norva.example/r/abc/mobile/checker";
  relay.Health = "healthy";
  relay.ObservedAt = kNow - 10s;
  relay.StaleAfter = kNow + 50s;
  relay.EndToEndReady = true;
  return relay;
}

TEST(AccessDocumentTest, WithoutResolverOrRelay) {
  RelaySnapshot planned;
  planned.Status = "planned";
  json doc = Encoded(BuildDTO(Unrefreshed(), planned, kNow));
  // Comparing whole objects also fails on an extra key, so the relay's unset times must be left
  // out, not printed empty. The parsed form does not keep key order, which is why the text is
  // searched as well.
  EXPECT_EQ(doc, json::parse(R"({"status":"unavailable","recommended_endpoint_id":null,"observed_at":"","stale_after":"",
    "source":"auto_detected","reason_code":"not_refreshed","endpoints":[{"id":"cloud-relay","kind":"cloud_relay",
    "status":"planned","display_label":"Cloud Relay","base_url":"","checker_url":"","source":"cloud_contract",
    "reason_code":"cloud_relay_planned","relay_health":"not_configured"}],"cloud_relay_status":"planned"})"));
  // Keys in the document's own order.
  EXPECT_EQ(norva::json::EncodeText(BuildDTO(Unrefreshed(), planned, kNow)).find("{\"status\":\"unavailable\",\"recommended_endpoint_id\":null,"), 0u);
}

TEST(AccessDocumentTest, OneScannedAdapter) {
  json doc = Encoded(BuildDTO(OneAdapter(kNow - 5s), RelaySnapshot{}, kNow));
  EXPECT_EQ(doc["status"], "ready");
  EXPECT_EQ(doc["source"], "auto_detected");
  EXPECT_EQ(doc["reason_code"], "recommended_by_score");
  EXPECT_EQ(doc["observed_at"], "2026-12-15T02:59:55Z");
  ASSERT_EQ(doc["endpoints"].size(), 2u);
  const json& lan = doc["endpoints"][0];
  EXPECT_EQ(doc["recommended_endpoint_id"], lan["id"]);
  EXPECT_EQ(lan["kind"], "lan");
  EXPECT_EQ(lan["status"], "ready");
  EXPECT_EQ(lan["display_label"], "Ethernet · 192.168.1.20/24");
  EXPECT_EQ(lan["base_url"], "http://192.168.1.20:8080");
  EXPECT_EQ(lan["ip"], "192.168.1.20");
  EXPECT_EQ(lan["interface_index"], 3);
  EXPECT_EQ(lan["prefix_length"], 24);
  EXPECT_EQ(lan["subnet"], "192.168.1.0/24");
  EXPECT_TRUE(lan.contains("interface_id") && lan.contains("interface_name") && lan.contains("cidr"));
  EXPECT_FALSE(lan.contains("relay_health"));
  EXPECT_EQ(doc["endpoints"][1]["id"], "cloud-relay");
}

TEST(AccessDocumentTest, StaleSnapshotAndOverride) {
  // Observed 60 seconds ago with a 45 second life, so it ran out 15 seconds before kNow.
  Snapshot stale = OneAdapter(kNow - 60s);
  json doc = Encoded(BuildDTO(stale, RelaySnapshot{}, kNow));
  EXPECT_EQ(doc["endpoints"][0]["status"], "stale");
  EXPECT_EQ(doc["status"], "unavailable");
  EXPECT_EQ(doc["reason_code"], "snapshot_stale");
  // The recommendation is kept although the status drops to unavailable.
  EXPECT_EQ(doc["recommended_endpoint_id"], stale.RecommendedEndpointID);

  ScanPolicy policy;
  policy.StaleAfter = 45s;
  policy.listener = ParseListener(":8080");
  policy.override = ParseDeploymentOverride("http://pos.restaurant.example:8080/");
  // Just as old, but an override does not age: its endpoint must stay ready.
  Snapshot with_override = BuildSnapshot(kNow - 60s, {}, std::nullopt, policy);
  json o = Encoded(BuildDTO(with_override, RelaySnapshot{}, kNow));
  EXPECT_EQ(o["endpoints"][0]["status"], "ready");
  EXPECT_EQ(o["endpoints"][0]["display_label"], "POS_ADVERTISED_URL · pos.restaurant.example:8080");
  // The override has a host name and no address, so these fields are present but empty; a missing
  // key would read as null and fail.
  EXPECT_EQ(o["endpoints"][0]["ip"], "");
  EXPECT_EQ(o["endpoints"][0]["cidr"], "");
  EXPECT_EQ(o["endpoints"][0]["interface_index"], 0);
  EXPECT_EQ(o["status"], "ready");
}

TEST(AccessDocumentTest, ReadyRelayStandsInForTheLan) {
  json doc = Encoded(BuildDTO(Unrefreshed(), ReadyRelay(), kNow));
  EXPECT_EQ(doc["status"], "ready");
  EXPECT_EQ(doc["source"], "cloud_contract");
  EXPECT_EQ(doc["reason_code"], "cloud_relay_ready");
  EXPECT_EQ(doc["recommended_endpoint_id"], "cloud-relay");
  const json& relay = doc["endpoints"][0];
  EXPECT_EQ(relay["base_url"], "https://relay.norva.example/r/abc");
  EXPECT_EQ(relay["relay_health"], "healthy");
  EXPECT_EQ(relay["relay_observed_at"], "2026-12-15T02:59:50Z");
}

TEST(AccessDocumentTest, RelayDecisions) {
  struct Case {
    std::string name;
    std::function<void(RelaySnapshot&)> change;
    std::string status;
    std::string health;
    std::string reason;
  };
  // Edges to keep: a StaleAfter equal to kNow already counts as stale, an ObservedAt one second
  // ahead is refused, and a reason of 65 characters is one over the limit. A reason that fails
  // cleaning falls back to the code for the decision and does not change the status.
  const Case cases[] = {
      {"ready", [](RelaySnapshot&) {}, "ready", "healthy", "cloud_relay_ready"},
      {"not end to end", [](RelaySnapshot& r) { r.EndToEndReady = false; }, "unavailable", "offline", "cloud_relay_end_to_end_not_ready"},
      {"checker on another port", [](RelaySnapshot& r) { r.CheckerURL = "https://relay.norva.example:8443/c"; },
       "unavailable", "offline", "cloud_relay_url_invalid"},
      {"private base host", [](RelaySnapshot& r) { r.BaseURL = "https://10.0.0.8/r"; }, "unavailable", "offline", "cloud_relay_url_invalid"},
      {"single-label base host", [](RelaySnapshot& r) { r.BaseURL = "https://relay/r"; }, "unavailable", "offline", "cloud_relay_url_invalid"},
      {"local name", [](RelaySnapshot& r) { r.BaseURL = "https://relay.home.arpa/r"; }, "unavailable", "offline", "cloud_relay_url_invalid"},
      {"plain http", [](RelaySnapshot& r) { r.BaseURL = "http://relay.norva.example/r"; }, "unavailable", "offline", "cloud_relay_url_invalid"},
      {"unhealthy", [](RelaySnapshot& r) { r.Health = "connecting"; }, "unavailable", "offline", "cloud_relay_health_unready"},
      {"observed in the future", [](RelaySnapshot& r) { r.ObservedAt = kNow + 1s; }, "unavailable", "offline", "cloud_relay_freshness_invalid"},
      {"past its freshness", [](RelaySnapshot& r) { r.StaleAfter = kNow; }, "stale", "stale", "cloud_relay_stale"},
      {"provisioning", [](RelaySnapshot& r) { r.Status = "provisioning"; r.Health = "bogus"; }, "provisioning", "connecting", "cloud_relay_provisioning"},
      {"unknown status", [](RelaySnapshot& r) { r.Status = "exploded"; }, "unavailable", "offline", "cloud_relay_status_invalid"},
      {"reason cleaned", [](RelaySnapshot& r) { r.ReasonCode = "  Relay_OK "; }, "ready", "healthy", "relay_ok"},
      {"reason with a hyphen", [](RelaySnapshot& r) { r.ReasonCode = "relay-ok"; }, "ready", "healthy", "cloud_relay_ready"},
      {"reason too long", [](RelaySnapshot& r) { r.ReasonCode = std::string(65, 'a'); }, "ready", "healthy", "cloud_relay_ready"},
      {"reason not ascii", [](RelaySnapshot& r) { r.Status = "stale"; r.ReasonCode = "relé"; }, "stale", "healthy", "cloud_relay_stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySnapshot relay = ReadyRelay();
    c.change(relay);
    EndpointDTO dto = RelayEndpointDTO(relay, kNow);
    EXPECT_EQ(dto.Status, c.status);
    // An unset RelayHealth equals no string, so this also checks that it is set.
    EXPECT_EQ(dto.RelayHealth, c.health);
    EXPECT_EQ(dto.ReasonCode, c.reason);
  }
  RelaySnapshot other_port = ReadyRelay();
  other_port.CheckerURL = "https://relay.norva.example:8443/c";
  // The checker must share the base URL's origin, port included; otherwise its URL is blanked as
  // well as the status lowered.
  EXPECT_EQ(RelayEndpointDTO(other_port, kNow).CheckerURL, "");
}

}  // namespace norva::mobileaccess::access_document_test
