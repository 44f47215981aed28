#pragma once
// For order tests: the commands of the site's logged-in operator (testing/site.h) that open an order,
// put a line on it and void one. No test framework needed.

#include <cstdint>
#include <string>

#include "backend/sales/order/app/service.h"
#include "testing/site.h"

namespace norva::order::app::test_commands {

inline CreateOrderCommand OpenOnTable(std::string command_id, std::string table_id = "tab-1") {
  CreateOrderCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.CommandID = std::move(command_id);
  cmd.TableID = std::move(table_id);
  cmd.GuestCount = 2;
  return cmd;
}

inline AddOrderLineCommand AddLine(std::string command_id, std::string order_id, std::string menu_item_id,
                                   std::int64_t quantity) {
  AddOrderLineCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.CommandID = std::move(command_id);
  cmd.OrderID = std::move(order_id);
  cmd.MenuItemID = std::move(menu_item_id);
  cmd.Quantity = quantity;
  return cmd;
}

inline VoidOrderLineCommand VoidLine(std::string command_id, std::string order_id, std::string line_id,
                                     std::string reason = {}) {
  VoidOrderLineCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.CommandID = std::move(command_id);
  cmd.OrderID = std::move(order_id);
  cmd.LineID = std::move(line_id);
  cmd.Reason = std::move(reason);
  return cmd;
}

}  // namespace norva::order::app::test_commands
