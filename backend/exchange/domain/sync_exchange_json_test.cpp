/*
 * Pins the exact bytes of the encoded exchange request: member order, members left out when empty,
 * compaction of raw JSON, and the absence of the credential. The tests start from one sample
 * request and compare whole strings, so a reordered or renamed member in the record tables fails
 * here. The checked and the unchecked encoder are also held against each other.
 */
#include "backend/exchange/domain/sync_exchange_json.h"

#include <gtest/gtest.h>

namespace norva::exchange::sync_exchange_json_test {

// The first payload carries spaces, so a match against compact text proves that raw values are
// compacted. The second holds angle brackets, which must come out unescaped. The first stream has
// an empty token and the second a filled one, to show both sides of the omission rule.
SyncExchangeRequest Sample() {
  SyncExchangeRequest r;
  r.ProtocolVersion = kSyncExchangeV2;
  r.NodeDeviceID = "node-1";
  r.RestaurantID = "rest-1";
  r.AuthToken = "secret-token";
  r.EdgeEvents = {{"ob-1", " { \"event_id\" : \"ev-1\" } "}, {"ob-2", "{\"event_id\":\"ev-<2>\"}"}};
  r.Streams = {{"currencies", 0, ""}, {"restaurants", 7, "tok-7"}};
  return r;
}

TEST(EncodeSyncExchangeRequest, MembersInOrderWithoutTheCredential) {
  auto encoded = EncodeSyncExchangeRequest(Sample());
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(*encoded,
            R"({"protocol_version":"sync_exchange.v2","node_device_id":"node-1","restaurant_id":"rest-1",)"
            R"("edge_events":[{"client_item_id":"ob-1","payload":{"event_id":"ev-1"}},)"
            R"({"client_item_id":"ob-2","payload":{"event_id":"ev-<2>"}}],)"
            R"("streams":[{"stream_name":"currencies","last_cloud_version":0},)"
            R"({"stream_name":"restaurants","last_cloud_version":7,"checkpoint_token":"tok-7"}]})");
  // The whole-string match above already excludes the token; this states the rule by itself, so
  // that it survives a change of the expected text.
  EXPECT_EQ(encoded->find("secret-token"), std::string::npos);

  // Empty lists without the omit rule are still written as [], and empty ids as "", while
  // package_acks, edge_app_version and command_exchange disappear.
  SyncExchangeRequest empty;
  empty.ProtocolVersion = kSyncExchangeV2;
  EXPECT_EQ(*EncodeSyncExchangeRequest(empty),
            R"({"protocol_version":"sync_exchange.v2","node_device_id":"","restaurant_id":"","edge_events":[],)"
            R"("streams":[]})");
}

TEST(EncodeSyncExchangeRequest, OptionalMembersAndTheCommandSection) {
  SyncExchangeRequest r = Sample();
  // With events and streams cleared, the expected text shows only what this test is about.
  r.EdgeEvents.clear();
  r.Streams.clear();
  r.EdgeAppVersion = "0.2.33";
  r.PackageACKs = {MasterDataPackageACK{.PackageID = "pkg-1",
                                        .NodeDeviceID = "node-1",
                                        .StreamName = "menu",
                                        .CloudVersion = 3,
                                        .PayloadSHA256 = "p",
                                        .CanonicalStateSHA256 = "c",
                                        .CanonicalVersion = "json-c14n-v1",
                                        .AppliedAt = "2024-05-01T10:00:00Z"}};
  // The protocol version stays at v2 on purpose of the expected text: the encoder writes the
  // command section whenever it is set and does not look at the version. Diagnostics version 0 and
  // the unset acknowledgement list are left out, while empty lists such as calculator_versions
  // stay.
  r.CommandExchange = SyncExchangeV3RequestCommands{
      .Capabilities = {.ProtocolVersion = "v3", .CommandSchemaVersions = {1}, .TargetNodeID = "node-1",
                       .AssignmentGeneration = 2},
      .MaxCommands = 10,
      .Results = {" {\"a\": 1} "},
      .FenceReceipt = SyncExchangeV3Fence{"node-1", 2}};
  auto encoded = EncodeSyncExchangeRequest(r);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(*encoded,
            R"({"protocol_version":"sync_exchange.v2","node_device_id":"node-1","restaurant_id":"rest-1",)"
            R"("edge_events":[],"streams":[],"package_acks":[{"package_id":"pkg-1","node_device_id":"node-1",)"
            R"("stream_name":"menu","cloud_version":3,"payload_sha256":"p","canonical_state_sha256":"c",)"
            R"("canonical_version":"json-c14n-v1","applied_at":"2024-05-01T10:00:00Z"}],"edge_app_version":"0.2.33",)"
            R"("command_exchange":{"capabilities":{"protocol_version":"v3","command_schema_versions":[1],)"
            R"("calculator_versions":[],"target_node_id":"node-1","assignment_generation":2,)"
            R"("command_capabilities":[]},"max_commands":10,"results":[{"a":1}],"pending_command_ids":[],)"
            R"("delivery_projections":[],"fence_receipt":{"target_node_id":"node-1","assignment_generation":2}}})");
}

TEST(EncodeSyncExchangeRequest, APayloadThatIsNotJSONFailsTheWholeRequest) {
  SyncExchangeRequest r = Sample();
  // The object is cut off after its colon, so one bad payload out of two must fail the encoding as
  // a whole.
  r.EdgeEvents[1].Payload = "{\"event_id\":";
  EXPECT_FALSE(EncodeSyncExchangeRequest(r));
  // The trusted form copies payloads as they stand.
  SyncExchangeRequest compact = Sample();
  // Only the first payload needs replacing, since the second is compact already; both encoders
  // must then give the same bytes.
  compact.EdgeEvents[0].Payload = R"({"event_id":"ev-1"})";
  EXPECT_EQ(EncodeCompactSyncExchangeRequest(compact), *EncodeSyncExchangeRequest(Sample()));
}

}  // namespace norva::exchange::sync_exchange_json_test
