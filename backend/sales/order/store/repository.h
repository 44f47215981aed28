#pragma once
// The order store: orders, their lines and line modifiers, their guests, and the orders delivery
// integrations created. Every statement runs on the transaction the context carries, else on the
// database handle; none opens a transaction.
//
// Stored forms: times in the stored UTC text (a parse failure reads back as the zero time); optional
// ids kept as plain text (device, shift, table, price category and list of an order; category, tag
// and guest of a line) are NULL when blank, else written as given; absent optional values are NULL;
// raw JSON members are their text, empty when absent. A NULL visit id reads back as the order's id.

#include <memory>

#include "backend/sales/order/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::order::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/sales/order/store/operations.inc"

 private:
  // The modifiers of one line, by id.
  Result<std::vector<LineModifier>> listLineModifiers(const Context& ctx, std::string_view line_id);
  // The lines the condition picks (creation order) with their modifiers, in two reads.
  Result<std::vector<OrderLine>> listLines(const Context& ctx, std::string_view where, const sqldb::Args& args);
  Result<std::vector<Order>> listOrders(const Context& ctx, std::string_view sql, const sqldb::Args& args);
  // The orders whose ids the query gives, in its order, each row then read by its key: the query sorts
  // the ids alone, never whole rows with their frozen documents.
  Result<std::vector<Order>> listOrdersByKeys(const Context& ctx, std::string_view key_sql, const sqldb::Args& args);

  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::order::store
