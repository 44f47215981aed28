/*
 * Runs the guard over a table of rows and compares the whole returned text, so a change in
 * wording, quoting or rule order shows up here.
 */
#include "backend/exchange/outbound/direction_guard.h"

#include <gtest/gtest.h>

namespace norva::exchange::outbound::direction_guard_test {

// Fills just the three fields the guard reads, in the order it checks them.
OutboxMessage Row(std::string origin, std::string direction, std::string command_type) {
  OutboxMessage m;
  m.Origin = std::move(origin);
  m.SyncDirection = std::move(direction);
  m.CommandType = std::move(command_type);
  return m;
}

TEST(BlockedDirectionReason, RulesInOrder) {
  struct Case {
    OutboxMessage row;
    // Empty when the row may go. For " OrderCreated" the text has two blanks after the colon, one
    // from the message and one from the type.
    std::string want;
  } cases[] = {
      {Row("edge_device", "edge_to_cloud", "OrderCreated"), ""},
      {Row("edge_device", "", "OrderCreated"), ""},
      // The origin rule comes first, whatever the direction and type.
      {Row("cloud_sync", "edge_to_cloud", "OrderCreated"),
       "sync direction blocked: origin \"cloud_sync\" is not Edge runtime origin"},
      {Row("", "edge_to_cloud", "OrderCreated"), "sync direction blocked: origin \"\" is not Edge runtime origin"},
      {Row("edge\ndevice", "", "OrderCreated"),
       "sync direction blocked: origin \"edge\\ndevice\" is not Edge runtime origin"},
      // The stored direction is looked at before the command type.
      {Row("edge_device", "local_only", "OrderCreated"),
       "sync direction blocked: outbox row direction is \"local_only\""},
      {Row("edge_device", "cloud_to_edge", "MenuItemChanged"),
       "sync direction blocked: outbox row direction is \"cloud_to_edge\""},
      // The command type is printed as it is.
      {Row("edge_device", "edge_to_cloud", "TicketReprinted"),
       "sync direction blocked: TicketReprinted is Cloud-managed/configuration or unsupported Edge->Cloud event"},
      {Row("edge_device", "", " OrderCreated"),
       "sync direction blocked:  OrderCreated is Cloud-managed/configuration or unsupported Edge->Cloud event"},
  };
  for (const auto& c : cases) {
    // A mismatch does not end the loop, so one run reports all failing cases. Cases that share
    // origin and direction, such as "OrderCreated" and "TicketReprinted", are told apart by the
    // compared texts.
    EXPECT_EQ(blockedDirectionReason(c.row), c.want) << c.row.Origin << " / " << c.row.SyncDirection;
  }
}

}  // namespace norva::exchange::outbound::direction_guard_test
