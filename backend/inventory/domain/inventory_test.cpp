/*
 * Pins the sync-state mapping and the quantity text with tables of inputs and expected results,
 * streaming the input so that a failing row names itself.
 */
#include "backend/inventory/domain/inventory.h"

#include <gtest/gtest.h>

#include <string>

namespace norva::inventory::inventory_test {

TEST(StopListSyncState, FollowsTheOutboxStatusOrTheSource) {
  // "Sent" and the empty text hold the fallback: a status that matches no known spelling exactly
  // is unknown.
  const std::pair<std::string, std::string> statuses[] = {
      {"sent", "acknowledged"}, {"pending", "pending"}, {"processing", "pending"}, {"failed", "problem"},
      {"suspended", "problem"}, {"Sent", "unknown"},    {"", "unknown"},
  };
  for (const auto& [status, state] : statuses) EXPECT_EQ(SyncStateOfOutboxStatus(status), state) << status;
  EXPECT_EQ(SyncStateOfSource(kEdgeOverlaySource), "unknown");
  EXPECT_EQ(SyncStateOfSource("edge_anything"), "unknown");
  EXPECT_EQ(SyncStateOfSource("cloud"), "cloud_authority");
  // The prefix counts only at the start of the source.
  EXPECT_EQ(SyncStateOfSource("manager_edge_"), "cloud_authority");
}

TEST(StopListQuantity, TravelsWithThreeFractionalDigits) {
  // 1e21 keeps large values in plain digits, without an exponent.
  const std::pair<double, std::string> cases[] = {
      {2.5, "2.500"},
      {0, "0.000"},
      {0.1, "0.100"},
      {1.0005, "1.000"},
      {12345.6789, "12345.679"},
      {1e21, "1000000000000000000000.000"},
  };
  for (const auto& [q, text] : cases) EXPECT_EQ(FormatStopListQuantity(q), text) << q;
}

}  // namespace norva::inventory::inventory_test
