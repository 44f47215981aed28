#include <gtest/gtest.h>

#include "backend/outbox/outbox.h"

namespace norva::exchange::direction_test {

TEST(DirectionForOutbox, RulesInOrder) {
  struct Case {
    std::string origin, aggregate_type, command_type;
    std::string_view want;
  } cases[] = {
      // An accepted edge event wins over the cloud-managed aggregate.
      {"edge_device", "Device", "DeviceRegistered", kDirectionEdgeToCloud},
      {"edge_device", "Order", "OrderCreated", kDirectionEdgeToCloud},
      // First and last of the list.
      {"edge_device", "AuthSession", "AuthSessionRevoked", kDirectionEdgeToCloud},
      {"edge_device", "Ticket", "TicketServiceUsed", kDirectionEdgeToCloud},
      // Any other event on cloud-managed data goes nowhere but down.
      {"edge_device", "Device", "DeviceRenamed", kDirectionCloudToEdge},
      {"edge_device", "MenuItem", "OrderCreated2", kDirectionCloudToEdge},
      {"edge_device", "InventoryReference", "Whatever", kDirectionCloudToEdge},
      // Not on the list and not cloud data.
      {"edge_device", "Ticket", "TicketReprinted", kDirectionLocalOnly},
      // Seed data: by aggregate only, whatever the command type.
      {"system_seed", "Role", "OrderCreated", kDirectionCloudToEdge},
      {"system_seed", "Order", "OrderCreated", kDirectionLocalOnly},
      // Cloud changes, even of a listed type.
      {"cloud_sync", "Order", "OrderCreated", kDirectionCloudToEdge},
      // Exact comparisons: blanks, case and empty texts do not match.
      {"edge_device", "Order", " OrderCreated", kDirectionLocalOnly},
      {"edge_device", "Order", "OrderCreated ", kDirectionLocalOnly},
      {"edge_device", "Order", "ordercreated", kDirectionLocalOnly},
      {"edge_device", "Order", "", kDirectionLocalOnly},
      {"edge_device", "device", "DeviceRenamed", kDirectionLocalOnly},
      {"", "Order", "OrderCreated", kDirectionLocalOnly},
      {"Edge_Device", "Order", "OrderCreated", kDirectionLocalOnly},
      {"cloud_sync ", "Order", "OrderCreated", kDirectionLocalOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectionForOutbox(c.origin, c.aggregate_type, c.command_type), c.want)
        << c.origin << " / " << c.aggregate_type << " / " << c.command_type;
  }
}

TEST(DirectionForOutbox, AcceptedTypesAreExactNames) {
  EXPECT_TRUE(IsEdgeToCloudCommandType("CheckRefunded"));
  EXPECT_TRUE(IsEdgeToCloudCommandType("CheckReprinted"));
  EXPECT_TRUE(IsEdgeToCloudCommandType("CheckerEntranceSectionSelected"));
  EXPECT_FALSE(IsEdgeToCloudCommandType("Check"));
  EXPECT_FALSE(IsEdgeToCloudCommandType("EdgeNodePaired"));
  EXPECT_FALSE(IsEdgeToCloudCommandType(std::string_view("ItemServed\0", 11)));
}

}  // namespace norva::exchange::direction_test
