// The orders and prechecks tables of the baseline schema: the row rules of an order and the version
// counter that the order and precheck triggers keep.

#include <gtest/gtest.h>

#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::migrations::order_tables_test {

using namespace testkit;

// Runs raw SQL against a freshly migrated database, so the constraints and triggers of the schema
// give the answers with no store code in between. SetUp seeds the site rows first and the dining
// rows second, and the order rows of both tests name the device, shift and table as 'node-1',
// 'sh-1' and 'tab-1'. One test inserts orders that keep or break a row rule; the other follows the
// version of a single order through a chain of updates, where each expected number builds on the
// step before.
class OrderTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedSite();
    ASSERT_TRUE(Exec(kDiningSeedSQL));
  }
  // Reduces any failure to false and drops the error text, so a refused statement does not tell
  // which rule refused it. Cases that expect false should therefore differ from an accepted row in
  // as little as possible.
  bool Exec(const std::string& sql) { return db_.db()->ExecContext(ctx_, sql).has_value(); }
  // An order row with the given column values in place of the defaults of a dine-in sale.
  bool InsertOrder(const std::string& id, const std::string& mode, const std::string& device,
                   const std::string& shift, const std::string& table, const std::string& extra_cols = "",
                   const std::string& extra_vals = "") {
    // The device, shift and table go in as raw SQL, so callers pass either a quoted literal such
    // as "'tab-1'" or the bare word NULL; id and mode get their quotes here. Extra columns and
    // values must each start with a comma and match in number. The edge id is derived from the id,
    // 'e-o-1' for 'o-1', and so differs from order to order.
    return Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, "
                "table_name, guest_count, opened_at, created_at, updated_at, fulfillment_mode" + extra_cols +
                ") VALUES ('" + id + "', 'e-" + id + "', 'rest-1', " + device + ", " + shift + ", 'open', " + table +
                ", '', 1, 't', 't', 't', '" + mode + "'" + extra_vals + ")");
  }
  std::int64_t Version(const std::string& id) {
    // EXPECT is used because a gtest ASSERT cannot return from a function with a value. The -1
    // start keeps the variable defined if no row is found.
    std::int64_t v = -1;
    EXPECT_TRUE(db_.db()->QueryRowContext(ctx_, "SELECT version FROM orders WHERE id = ?", {id}).Scan(v));
    return v;
  }

  MigratedDb db_;
  Context ctx_ = Context::Background();
};

TEST_F(OrderTablesTest, FulfilmentAndPurposeRules) {
  struct Case {
    std::string name;
    bool ok;
    // Takes the id from the loop, which lets a case refer to the very row it inserts.
    std::function<bool(const std::string&)> insert;
  };
  const Case cases[] = {
      {"dine-in with device, shift and table", true,
       [&](const std::string& id) { return InsertOrder(id, "dine_in", "'node-1'", "'sh-1'", "'tab-1'"); }},
      {"dine-in without a shift", false,
       [&](const std::string& id) { return InsertOrder(id, "dine_in", "'node-1'", "NULL", "'tab-1'"); }},
      {"dine-in without a device", false,
       [&](const std::string& id) { return InsertOrder(id, "dine_in", "NULL", "'sh-1'", "'tab-1'"); }},
      {"pickup with a table", false,
       [&](const std::string& id) { return InsertOrder(id, "pickup", "'node-1'", "NULL", "'tab-1'"); }},
      {"delivery without a device", true,
       [&](const std::string& id) { return InsertOrder(id, "delivery", "NULL", "NULL", "NULL"); }},
      {"settlement of itself", false,
       [&](const std::string& id) {
         // As the sixth case this inserts 'o-6' with source_order_id 'o-6'. The other columns
         // match the accepted delivery case above, so the refusal comes from the added pair.
         return InsertOrder(id, "delivery", "NULL", "NULL", "NULL", ", purpose, source_order_id",
                            ", 'guest_settlement', '" + id + "'");
       }},
      {"close reason on an open order", false,
       [&](const std::string& id) {
         // The status stays 'open' as InsertOrder writes it, while both close columns are filled.
         return InsertOrder(id, "delivery", "NULL", "NULL", "NULL", ", close_reason, close_business_date_local",
                            ", 'all_guests_transferred', '2024-05-01'");
       }},
  };
  int n = 0;
  // Each case gets its own id, o-1 to o-7, so no row can fail on the key of an earlier one.
  for (const Case& c : cases) EXPECT_EQ(c.insert("o-" + std::to_string(++n)), c.ok) << c.name;
}

TEST_F(OrderTablesTest, VersionCountsOrderAndPrecheckChanges) {
  ASSERT_TRUE(InsertOrder("o-1", "dine_in", "'node-1'", "'sh-1'", "'tab-1'"));
  EXPECT_EQ(Version("o-1"), 1);
  ASSERT_TRUE(Exec("UPDATE orders SET status = 'open' WHERE id = 'o-1'"));  // no value changes
  EXPECT_EQ(Version("o-1"), 2);
  // An update that sets the version itself is not counted on top: 2 becomes 10, not 11.
  ASSERT_TRUE(Exec("UPDATE orders SET version = 10 WHERE id = 'o-1'"));  // a written version stays
  EXPECT_EQ(Version("o-1"), 10);
  // Issuing a precheck moves the version of its order, here from 10 to 11, although no statement
  // touches the orders row.
  ASSERT_TRUE(Exec("INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, "
                   "snapshot, created_at, issued_at) VALUES ('p-1', 'o-1', 'issued', 100, 0, 0, 100, '{}', 't', 't')"));
  EXPECT_EQ(Version("o-1"), 11);
  // Cancelling counts once more, and it also takes p-1 out of the issued state, which makes room
  // for p-3 below.
  ASSERT_TRUE(Exec("UPDATE prechecks SET status = 'cancelled', closed_at = 't' WHERE id = 'p-1'"));
  EXPECT_EQ(Version("o-1"), 12);
  // A closed precheck needs its close time; one issued precheck per order.
  EXPECT_FALSE(Exec("INSERT INTO prechecks (id, order_id, status, version, subtotal, discount_total, tax_total, "
                    "total, snapshot, created_at, issued_at) VALUES ('p-2', 'o-1', 'closed', 2, 1, 0, 0, 1, '{}', "
                    "'t', 't')"));
  // Accepted because p-1 is cancelled by now. The next insert carries version 3 rather than 2, so
  // it fails for being a second issued precheck and not for repeating a version number.
  ASSERT_TRUE(Exec("INSERT INTO prechecks (id, order_id, status, version, subtotal, discount_total, tax_total, "
                   "total, snapshot, created_at, issued_at) VALUES ('p-3', 'o-1', 'issued', 2, 1, 0, 0, 1, '{}', "
                   "'t', 't')"));
  EXPECT_FALSE(Exec("INSERT INTO prechecks (id, order_id, status, version, subtotal, discount_total, tax_total, "
                    "total, snapshot, created_at, issued_at) VALUES ('p-4', 'o-1', 'issued', 3, 1, 0, 0, 1, '{}', "
                    "'t', 't')"));
}

}  // namespace norva::migrations::order_tables_test
