/*
 * Pins down the device id fallback, the JSON form, the write checks and the stored time text of
 * command metadata. The write checks run against an in-memory store that serves as the identity
 * reader, a fresh one for each table row. A refusal in that table also goes through the HTTP error
 * mapping, so its message, status and code are checked together.
 */
#include "backend/platform/commandmeta/command_meta.h"

#include <gtest/gtest.h>

#include "backend/platform/http/httpx.h"
#include "backend/outbox/testing/memory_store_fixture.h"
#include "common/platform/json/codec.h"

namespace norva::shared::command_meta_test {

using namespace norva::shared::testsupport;

TEST(NormalizeDeviceMeta, TrimsDeviceIdsAndLeavesTheRestAsItCame) {
  struct Case {
    const char* name;
    const char* node;
    const char* device;
    const char* want_node;
  } cases[] = {
      {"blank node takes the older device id", "  ", " node-a ", "node-a"},
      {"node device id wins over the older one", " node-b ", " node-a ", "node-b"},
      {"both blank stay blank", "", " ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each member is padded with blanks, so a trim that reached beyond the device ids would show
    // in the checks below.
    CommandMeta meta{.CommandID = " cmd ",
                     .NodeDeviceID = c.node,
                     .ClientDeviceID = " pos-1 ",
                     .DeviceID = c.device,
                     .ActorEmployeeID = " emp ",
                     .SessionID = " sess ",
                     .Origin = " edge_device"};
    // Asked before normalising: afterwards DeviceID equals NodeDeviceID and the fallback would no
    // longer be exercised.
    EXPECT_EQ(EffectiveNodeDeviceID(meta), c.want_node);
    NormalizeDeviceMeta(meta);
    EXPECT_EQ(meta.NodeDeviceID, c.want_node);
    EXPECT_EQ(meta.DeviceID, c.want_node);
    EXPECT_EQ(meta.ClientDeviceID, "pos-1");
    EXPECT_EQ(meta.CommandID, " cmd ");
    EXPECT_EQ(meta.ActorEmployeeID, " emp ");
    EXPECT_EQ(meta.SessionID, " sess ");
    EXPECT_EQ(meta.Origin, " edge_device");
  }
}

TEST(CommandMetaJSON, DeviceIDNeverTravels) {
  CommandMeta meta{.CommandID = "c1", .NodeDeviceID = "n1", .DeviceID = "n1", .Origin = "cloud_sync"};
  EXPECT_EQ(json::EncodeText(meta), R"({"command_id":"c1","node_device_id":"n1","origin":"cloud_sync"})");
  // Decoding fails on the older key instead of skipping it, so a sender still using it gets an
  // error, not a command with a silently blank node id.
  EXPECT_FALSE(json::DecodeText<CommandMeta>(R"({"device_id":"n1"})").has_value());
}

TEST(ValidateWriteMeta, OriginAndPairedIdentity) {
  struct Case {
    const char* name;
    const char* node;
    const char* origin;
    bool paired;
    int status;  // 0: passes
    const char* message;
    const char* code;
  } cases[] = {
      {"edge device of another node", "node-x", "edge_device", true, 403,
       "forbidden: node_device_id does not match this edge node's paired identity", "FORBIDDEN"},
      {"empty origin counts as edge device", "node-x", "", true, 403,
       "forbidden: node_device_id does not match this edge node's paired identity", "FORBIDDEN"},
      {"the paired node", "node-1", "edge_device", true, 0, "", ""},
      {"a node not paired yet accepts any id", "node-x", "edge_device", false, 0, "", ""},
      {"cloud_sync is never compared", "node-x", "cloud_sync", true, 0, "", ""},
      {"system_seed is never compared", "node-x", "system_seed", true, 0, "", ""},
      {"origin in capitals", "node-1", "EDGE_DEVICE", true, 400, "invalid domain operation: valid origin is required",
       "VALIDATION_FAILED"},
      {"origin with a leading blank", "node-1", " edge_device", true, 400,
       "invalid domain operation: valid origin is required", "VALIDATION_FAILED"},
      {"no node device id, before the origin", " ", "bogus", true, 400,
       "invalid domain operation: node_device_id is required", "VALIDATION_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    // Seeding pairs the store as node-1, which is why node-1 passes and node-x is forbidden;
    // unseeded, the store has no pairing to compare with.
    if (c.paired) SeedOperator(store, "{}");
    CommandMeta meta{.NodeDeviceID = c.node, .Origin = c.origin};
    Status status = ValidateWriteMeta(Context::Background(), &store, meta);
    if (c.status == 0) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
      continue;
    }
    // Fatal on purpose: the lines below read the error, which a passing status does not have.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.message);
    auto [http_status, body] = httpx::ClassifyError(status.error());
    EXPECT_EQ(http_status, c.status);
    EXPECT_EQ(body.Code, c.code);
  }
}

TEST(ValidateWriteMeta, IdentityReadErrorsOtherThanNotFoundPassThrough) {
  MemoryStore store;
  SeedOperator(store, "{}");
  Error disk = Error::New("disk I/O error");
  // The fault is keyed by the store's own operation name, not by the reader method that validation
  // calls.
  store.faults.emplace("GetEdgeNodeIdentity", disk);
  // The empty origin counts as edge device, so the lookup is made, and node-1 is the paired id, so
  // only the failed read can cause the refusal.
  Status status = ValidateWriteMeta(Context::Background(), &store, CommandMeta{.NodeDeviceID = "node-1"});
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(IsSame(status.error(), disk));

  // Without a reader nothing is read or compared.
  store.calls.clear();
  // With a reader node-x would be refused here; the call list, cleared just above, stays empty
  // because nothing was looked up.
  EXPECT_TRUE(ValidateWriteMeta(Context::Background(), nullptr, CommandMeta{.NodeDeviceID = "node-x"}).has_value());
  EXPECT_TRUE(store.calls.empty());
}

TEST(DBTime, UTCWithTrimmedFraction) {
  // The last argument counts nanoseconds: 500'000'000 shortens to .5, while 123'456'789 below
  // keeps its nine digits.
  EXPECT_EQ(DBTime(At(2024, 3, 5, 10, 0, 0, 500'000'000)), "2024-03-05T10:00:00.5Z");
  EXPECT_EQ(DBTime(At(2024, 3, 5, 10, 0, 0)), "2024-03-05T10:00:00Z");
  EXPECT_EQ(DBTime(At(2024, 3, 5, 10, 0, 0, 123'456'789)), "2024-03-05T10:00:00.123456789Z");
  // An instant read in another zone is written as the same instant in UTC.
  EXPECT_EQ(DBTime(ParseRFC3339("2024-03-05T13:00:00.25+03:00").value()), "2024-03-05T10:00:00.25Z");
}

}  // namespace norva::shared::command_meta_test
