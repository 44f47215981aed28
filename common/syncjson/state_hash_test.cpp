/*
 * Checks which differences between two projections StateHash ignores and which it must show. One
 * golden hash fixes the exact canonical bytes, two tables compare pairs of projections for equal
 * and for different hashes, and the last tests fix the error messages. The comparison tables use
 * MustHash, which reports a failed hash itself, while the error tests call StateHash directly.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/syncjson/syncjson.h"

namespace norva::syncjson::state_hash_test {

// Reports a failure but lets the test go on with an empty string. Two failing projections would
// then compare equal, and it is the failed expectation here that keeps such a case from passing.
std::string MustHash(const std::string& projection) {
  auto hash = StateHash(projection);
  EXPECT_TRUE(hash) << projection << ": " << (hash ? "" : hash.error().message());
  return hash ? *hash : std::string();
}

// Covers several reductions at once: updated_at and node_device_id drop out, is_active 1 becomes
// true, the unknown permission zz.unknown is left out, and r1 is placed before r2. Any change to
// the state fields used here or to the canonical form changes this hash, and with it all hashes
// stored or compared elsewhere.
TEST(StateHash, GoldenValue) {
  // Reduced and canonical: {"roles":[{"id":"r1","is_active":true,"permissions_json":{"pos.order.view":true}},
  // {"id":"r2","name":"B"}]}
  const std::string projection = R"({
    "roles": [
      {"id": "r2", "name": "B", "updated_at": "2024-03-01T07:00:00Z", "node_device_id": "n1"},
      {"id": "r1", "is_active": 1, "permissions_json": "{\"zz.unknown\":true,\"pos.order.view\":true}"}
    ]
  })";
  EXPECT_EQ(MustHash(projection), "b2f1b2868c85105f2965696ce6a6c3736cf663736be1b04509e613988e1f6ed9");
}

TEST(StateHash, SameStateSameHash) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
  };
  // Some pairs agree because both sides reduce to the same text: 1.50 and 15e-1 are the same
  // number, and 10:00+03:00 and 07:00Z are the same moment. Nested arrays are sorted from the
  // inside out, so [[2,1],[0]] becomes [[1,2],[0]] and then [[0],[1,2]]. Rows holding only x or
  // only y both reduce to an empty object.
  const Case cases[] = {
      {"rows in another order", R"({"menu":[{"id":"1","name":"Soup"},{"id":"2","name":"Tea"}]})",
       R"({"menu":[{"name":"Tea","id":"2"},{"id":"1","name":"Soup"}]})"},
      {"streams in another order", R"({"a":[{"id":"1"}],"b":[{"id":"2"}]})", R"({"b":[{"id":"2"}],"a":[{"id":"1"}]})"},
      {"permissions array in another order", R"({"roles":[{"id":"r","permissions":["pos.order.view","pos.menu.view"]}]})",
       R"({"roles":[{"id":"r","permissions":["pos.menu.view","pos.order.view"]}]})"},
      {"permission order inside a role document",
       R"({"roles":[{"id":"r","permissions_json":"{\"pos.order.view\":true,\"pos.menu.view\":true}"}]})",
       R"({"roles":[{"id":"r","permissions_json":"{\"permissions\":[\"pos.menu.view\"],\"pos.order.view\":true}"}]})"},
      {"permission document only unknown ids", R"({"roles":[{"id":"r","permissions_json":"{\"x.y\":true}"}]})",
       R"({"roles":[{"id":"r","permissions_json":"{}"}]})"},
      {"updated_at ignored", R"({"menu":[{"id":"1","updated_at":"2024-01-01T00:00:00Z"}]})",
       R"({"menu":[{"id":"1"}]})"},
      {"excluded names ignored", R"({"menu":[{"id":"1","node_device_id":"d","sync_mode":"x","cloud_version":3}]})",
       R"({"menu":[{"id":"1"}]})"},
      {"names compared exactly", R"({"menu":[{"id":"1","Name":"Soup","ID":"x"}]})", R"({"menu":[{"id":"1"}]})"},
      {"empty stream like an absent one", R"({"menu":[{"id":"1"}],"staff":[]})", R"({"menu":[{"id":"1"}]})"},
      {"top-level string ignored", R"({"menu":[{"id":"1"}],"note":"x","count":3})", R"({"menu":[{"id":"1"}]})"},
      {"other stream holding an object ignored", R"({"menu":[{"id":"1"}],"staff":{"id":"2"}})",
       R"({"menu":[{"id":"1"}]})"},
      {"empty projection like one of empty streams", R"({})", R"({"menu":[],"staff":null})"},
      {"is_active 1 like true", R"({"s":[{"id":"1","is_active":1}]})", R"({"s":[{"id":"1","is_active":true}]})"},
      {"active 0 like false", R"({"s":[{"id":"1","active":0}]})", R"({"s":[{"id":"1","active":false}]})"},
      {"empty name like none", R"({"s":[{"id":"1","name":""}]})", R"({"s":[{"id":"1"}]})"},
      {"null name like none", R"({"s":[{"id":"1","name":null}]})", R"({"s":[{"id":"1"}]})"},
      {"delivery_settings object like an array of it", R"({"delivery_settings":{"id":"d","mode":"x"}})",
       R"({"delivery_settings":[{"id":"d","mode":"x"}]})"},
      {"row without state fields still counts, like any other such row", R"({"s":[{"x":1}]})", R"({"s":[{"y":2}]})"},
      {"times in another offset", R"({"s":[{"id":"1","expires_at":"2024-03-01T10:00:00+03:00"}]})",
       R"({"s":[{"id":"1","expires_at":"2024-03-01T07:00:00.000Z"}]})"},
      {"number notation", R"({"s":[{"id":"1","price":1.50}]})", R"({"s":[{"id":"1","price":15e-1}]})"},
      {"nested arrays sorted", R"({"s":[{"id":"1","layout":[[2,1],[0]]}]})", R"({"s":[{"id":"1","layout":[[0],[1,2]]}]})"},
      {"white space", R"({ "s" : [ { "id" : "1" } ] })", R"({"s":[{"id":"1"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustHash(c.a), MustHash(c.b)) << c.name;
  }
}

// Guards against reducing too much, which would make two different states look alike.
TEST(StateHash, DifferentStateDifferentHash) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
  };
  // Flags are matched by field name and by exact spelling: 1.0 stays a number, and so does 1 in
  // quantity, which is not a flag. Rows without state fields are kept as empty objects and not
  // merged, so two of them differ from one, and one differs from no stream at all.
  const Case cases[] = {
      {"is_active 2 is not true", R"({"s":[{"id":"1","is_active":2}]})", R"({"s":[{"id":"1","is_active":true}]})"},
      {"is_active 1.0 is not true", R"({"s":[{"id":"1","is_active":1.0}]})", R"({"s":[{"id":"1","is_active":true}]})"},
      {"1 in a field that is no flag", R"({"s":[{"id":"1","quantity":1}]})", R"({"s":[{"id":"1","quantity":true}]})"},
      {"a field ending in _id counts", R"({"s":[{"id":"1","store_id":"a"}]})", R"({"s":[{"id":"1","store_id":"b"}]})"},
      {"a row without state fields still counts", R"({"s":[{"x":1}]})", R"({})"},
      {"two such rows are not one", R"({"s":[{"x":1},{"x":2}]})", R"({"s":[{"x":1}]})"},
      {"stream name matters", R"({"s":[{"id":"1"}]})", R"({"t":[{"id":"1"}]})"},
      {"granted permission matters", R"({"r":[{"id":"1","permissions_json":"{\"pos.order.view\":true}"}]})",
       R"({"r":[{"id":"1","permissions_json":"{}"}]})"},
      {"state value matters", R"({"s":[{"id":"1","sku":"a"}]})",
       R"({"s":[{"id":"1","sku":"b"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(MustHash(c.a), MustHash(c.b)) << c.name;
  }
}

TEST(StateHash, Errors) {
  // The messages are compared whole, so rewording one breaks this test. The number 1e2000000 fits
  // the JSON grammar and passes the reader; it is refused only when the canonical text is written.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"id":"1"}])", "sync state projection must be a JSON object"},
      {R"("x")", "sync state projection must be a JSON object"},
      {R"({"menu":[{"id":"1"},"x"]})", "sync state array \"menu\" must contain objects"},
      {R"({"menu":[[]]})", "sync state array \"menu\" must contain objects"},
      {R"({"roles":[{"id":"r","permissions_json":{"pos.order.view":true}}]})",
       "sync state field permissions_json must be a JSON string"},
      {R"({"roles":[{"id":"r","permissions_json":"[\"pos.order.view\"]"}]})",
       "sync state field permissions_json: json: cannot unmarshal array into value of type map"},
      {R"({"s":[{"id":"1","price":1e2000000}]})", "invalid JSON number \"1e2000000\""},
      {R"({"s":[{"id":"1"}]} {})", "multiple JSON values"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [input, message] : cases) {
    auto got = StateHash(input);
    // Must stop here on success, since a result that holds a value has no error to read.
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().message(), message) << input;
  }
  // A member that is left out is never examined.
  EXPECT_TRUE(StateHash(R"({"s":[{"id":"1","updated_at":1e2000000,"permissions_json":null}]})"));
}

// The permissions text is a JSON document inside a JSON string, so the outer projection reads well
// and the failure comes from the inner one.
TEST(StateHash, PermissionsDocumentErrorKeepsItsCause) {
  auto got = StateHash(R"({"roles":[{"id":"r","permissions_json":"{oops"}]})");
  ASSERT_FALSE(got);
  // Only the prefix is checked, because the rest of the message comes from the inner parser.
  EXPECT_TRUE(got.error().message().starts_with("sync state field permissions_json: "));
  // The inner error must stay attached as a cause and not merely be copied into the message.
  ASSERT_EQ(got.error().causes().size(), 1u);
}

}  // namespace norva::syncjson::state_hash_test
