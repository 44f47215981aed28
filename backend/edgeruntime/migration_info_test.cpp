/*
 * Pins the report's exact shape, because its readers may depend on the layout, the order of the
 * stores and the migration names.
 */
#include "backend/edgeruntime/migration_info.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/platform/json/codec.h"

namespace norva::edgeruntime::migration_info_test {

TEST(MigrationInfoReport, TwoStoragesCompactWithOneLineBreak) {
  std::ostringstream out;
  ASSERT_TRUE(WriteMigrationInfo(out));
  const std::string text = out.str();
  ASSERT_TRUE(text.ends_with("}\n"));
  // The first line break is also the last character, so there is exactly one.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find(": "), std::string::npos);  // compact
  auto doc = json::ParseWhole(text).value();
  ASSERT_EQ(doc["storages"].size(), 2u);
  EXPECT_EQ(doc["storages"][0]["storage_id"], "pos-backend");
  EXPECT_EQ(doc["storages"][1]["storage_id"], "edge-guests");
  // The back-end's catalogue adds indexes after its baseline; the guests plugin has its baseline alone.
  EXPECT_EQ(doc["storages"][0]["max_version"], 5);
  EXPECT_EQ(doc["storages"][0]["migration_policy"], "rollback-safe");
  EXPECT_EQ(doc["storages"][0]["migrations"][1]["name"], "00002_read_indexes.sql");
  EXPECT_EQ(doc["storages"][0]["migrations"][2]["name"], "00003_outbox_waiting_index.sql");
  EXPECT_EQ(doc["storages"][0]["migrations"][3]["name"], "00004_event_log_aggregate_order_index.sql");
  EXPECT_EQ(doc["storages"][0]["migrations"][4]["name"], "00005_outbox_aggregate_status_index.sql");
  EXPECT_EQ(doc["storages"][1]["max_version"], 1);
  EXPECT_EQ(doc["storages"][1]["migration_policy"], "none");
  for (const auto& storage : doc["storages"]) {
    EXPECT_EQ(storage["migration_engine"], "goose-provider-v1");
    EXPECT_EQ(storage["min_version"], 1);
    EXPECT_EQ(storage["migrations"][0]["name"], "00001_init.sql");
    // Only the checksum's length is checked, so editing a migration's text does not break this
    // test.
    EXPECT_EQ(storage["migrations"][0]["checksum"].get<std::string>().size(), 64u);
  }
  // Compared as raw text because parsing would hide the key order: the engine must come first,
  // followed by the marker format.
  EXPECT_TRUE(text.starts_with(R"({"storages":[{"migration_engine":"goose-provider-v1","marker_format":)"));
}

}  // namespace norva::edgeruntime::migration_info_test
