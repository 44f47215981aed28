// The floor and catalog reads end to end: the real runtime on a free port of 127.0.0.1, a paired site
// with floor plans, sections, tables and a catalog seeded into its migrated database, an operator
// logged in with a PIN, and an HTTP client.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <filesystem>

#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::masterdata_e2e_test {

using namespace std::chrono_literals;

// rest-1 has two floor plans (one without tables), the default hall section and two more, a kitchen
// workshop and a catalog; rest-2 has a plan and a table of its own. emp-2 may log in but not read.
constexpr char kSiteSQL[] =
    "INSERT INTO currencies (currency_alpha_code, currency_code, minor_unit_digits, display_name, symbol, "
    "locale, synced_at) VALUES ('RUB', 643, 2, 'Russian ruble', '₽', 'ru-RU', '2024-05-01T09:00:00Z');"
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO floor_plans (id, restaurant_id, name, active, created_at, updated_at) VALUES "
    "('fp-m', 'rest-1', 'Main hall', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('fp-e', 'rest-1', 'Empty room', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('fp-x', 'rest-2', 'Elsewhere', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, floor_plan_id, is_default, is_active, "
    "created_at, updated_at) VALUES "
    "('sec-def', 'rest-1', 'Default', 'hall_section', NULL, 1, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-win', 'rest-1', 'Window', 'hall_section', 'fp-m', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-bar', 'rest-1', 'Bar', 'hall_section', 'fp-m', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-kit', 'rest-1', 'Grill', 'kitchen_workshop', NULL, 0, 1, '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z'),"
    "('sec-x', 'rest-2', 'Hall', 'hall_section', 'fp-x', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at, x_percent, "
    "y_percent, width_percent, height_percent, shape, rotation_degrees) VALUES "
    "('t-w1', 'rest-1', 'sec-win', 'W1', 2, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', '10', '20', "
    "'10.5', '10', 'rectangle', 0),"
    "('t-b1', 'rest-1', 'sec-bar', 'B1', 2, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', NULL, NULL, NULL, "
    "NULL, NULL, NULL),"
    "('t-x', 'rest-2', 'sec-x', 'X', 2, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', NULL, NULL, NULL, "
    "NULL, NULL, NULL);"
    "INSERT INTO catalog_folders (id, parent_id, name, sort_order, active) VALUES ('f-food', NULL, 'Food', 1, 1);"
    "INSERT INTO catalog_items (id, type, folder_id, name, sku, base_unit, active, created_at, updated_at) VALUES "
    "('i-soup', 'dish', 'f-food', 'Soup', 'SKU-1', 'portion', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES "
    "('role-2', 'Trainee', '{\"pos.kitchen.view\":true}', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
    "VALUES ('emp-2', 'rest-1', 'role-2', 'Boris', '', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "UPDATE roles SET permissions_json = '{\"pos.floor.view\":true,\"pos.catalog.view\":true}' WHERE id = 'role-1';";

// Reads floor and catalog data as two operators with different rights. Device gives the headers of
// a terminal with no session, and Operator logs in with a PIN and adds the session and the
// employee to them. The tests send these sets, whole or altered, with each request.
class MasterDataEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The order of the SQL counts: kSiteSQL changes role-1 and adds rows for rest-1, which the site
  // seed has to create first. emp-2 is inserted with an empty hash, so its PIN is set afterwards;
  // an UPDATE of a row not yet there would change nothing and report no error. The PINs differ
  // because a login sends nothing else to tell the employees apart.
  void SetUp() override {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + kSiteSQL + e2e_test::kPairedNodeSQL +
                "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';" +
                "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("5555") + "' WHERE id = 'emp-2';");
  }

  // Enough to log in with, but not to read: the refusal cases use it alone to get
  // SESSION_REQUIRED.
  static httplib::Headers Device() { return {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}}; }
  // The identity headers of an operator logged in with the PIN.
  httplib::Headers Operator(std::string_view pin = "4821") {
    // Each call opens a new session, even for the same PIN, which lets one test log out of one
    // session and keep another.
    auto c = Client();
    auto r = c.Post("/api/v1/auth/pin-login", Device(), R"({"pin":")" + std::string(pin) + "\"}", "application/json");
    EXPECT_TRUE(r);
    httplib::Headers headers = Device();
    // Without an answer the device headers go back as they are, so later requests are refused for
    // want of a session and the test does not crash here.
    if (!r) return headers;
    EXPECT_EQ(r->status, 201) << r->body;
    // The session id is cut out of the text, so this depends on "id" being the first field of the
    // session object.
    const std::string key = R"("session":{"id":")";
    const auto at = r->body.find(key);
    EXPECT_NE(at, std::string::npos) << r->body;
    if (at == std::string::npos) return headers;
    // The id starts right after the 17 characters of the key and runs up to the next quote: from
    // "session":{"id":"abc" the result is abc.
    const auto start = at + key.size();
    // The PIN does not say whose it is, so the employee is taken from the answer. Anything other
    // than emp-2 is treated as emp-1.
    const std::string employee = r->body.find(R"("employee_id":"emp-2")") != std::string::npos ? "emp-2" : "emp-1";
    headers.emplace("X-Session-ID", r->body.substr(start, r->body.find('"', start) - start));
    headers.emplace("X-Actor-Employee-ID", employee);
    return headers;
  }

};

// Checks what each listing holds, how it is ordered and what it leaves out. The rows of rest-2 are
// there to show up if the filter by restaurant fails.
TEST_F(MasterDataEndToEndTest, ListingsAnswerForTheOperatorsRestaurant) {
  const httplib::Headers op = Operator();
  auto c = Client();

  auto plans = c.Get("/api/v1/floor-plans?restaurant_id=rest-1", op);
  ASSERT_TRUE(plans);
  EXPECT_EQ(plans->status, 200) << plans->body;
  EXPECT_EQ(plans->get_header_value("Content-Type"), "application/json");
  // The opening bracket in the text pins the plan to the first place: "Empty room" comes before
  // "Main hall", though it was inserted after it.
  EXPECT_NE(plans->body.find(R"([{"id":"fp-e",)"), std::string::npos) << plans->body;  // by name
  EXPECT_NE(plans->body.find(R"("id":"fp-m")"), std::string::npos) << plans->body;
  EXPECT_EQ(plans->body.find("fp-x"), std::string::npos) << plans->body;

  auto sections = c.Get("/api/v1/floor/sections?restaurant_id=rest-1", op);
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->status, 200) << sections->body;
  // "Bar" comes before "Window" for the same reason. The default section and the kitchen workshop
  // also belong to rest-1 but are not listed.
  EXPECT_NE(sections->body.find(R"([{"id":"sec-bar",)"), std::string::npos) << sections->body;
  EXPECT_NE(sections->body.find(R"("id":"sec-win")"), std::string::npos) << sections->body;
  EXPECT_EQ(sections->body.find("sec-def"), std::string::npos) << sections->body;
  EXPECT_EQ(sections->body.find("sec-kit"), std::string::npos) << sections->body;

  // Tables have no plan of their own; they belong to fp-m through their sections, sec-win and
  // sec-bar.
  auto tables = c.Get("/api/v1/tables?restaurant_id=rest-1&floor_plan_id=fp-m", op);
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->status, 200) << tables->body;
  EXPECT_NE(tables->body.find(R"([{"id":"t-b1",)"), std::string::npos) << tables->body;
  // B1 has no coordinates, and its layout is one null, not an object full of nulls.
  EXPECT_NE(tables->body.find(R"("layout":null)"), std::string::npos) << tables->body;
  // The percentages are strings, so "10.5" comes back exactly as stored, while the rotation is a
  // number.
  EXPECT_NE(tables->body.find(R"("layout":{"x_percent":"10","y_percent":"20","width_percent":"10.5",)"
                              R"("height_percent":"10","shape":"rectangle","rotation_degrees":0})"),
            std::string::npos)
      << tables->body;
  // A plan without tables answers the JSON null.
  auto empty = c.Get("/api/v1/tables?restaurant_id=rest-1&floor_plan_id=fp-e", op);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  // Compared whole, with the line break that ends the body.
  EXPECT_EQ(empty->body, "null\n");

  // Items, folders and the currency are asked for without a restaurant_id, which the floor plans
  // require.
  auto items = c.Get("/api/v1/catalog/items", op);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->status, 200) << items->body;
  EXPECT_NE(items->body.find(R"([{"id":"i-soup","type":"dish","folder_id":"f-food","name":"Soup")"), std::string::npos)
      << items->body;
  auto folders = c.Get("/api/v1/catalog/folders", op);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->status, 200) << folders->body;
  // The whole body is compared, which also shows that a folder without a parent has no parent_id
  // field.
  EXPECT_EQ(folders->body, R"([{"id":"f-food","name":"Food","sort_order":1,"active":true}])"
                           "\n");

  auto currency = c.Get("/api/v1/currency", op);
  ASSERT_TRUE(currency);
  EXPECT_EQ(currency->status, 200) << currency->body;
  // The answer's currency_code holds the letters RUB; the number 643, kept in the column of that
  // name, is not what is sent here.
  EXPECT_NE(currency->body.find(R"("currency_code":"RUB")"), std::string::npos) << currency->body;
  EXPECT_NE(currency->body.find(R"("minor_unit_digits":2)"), std::string::npos) << currency->body;
}

// Checks that a refusal gives the same code in the X-Error-Code header and in the JSON body.
TEST_F(MasterDataEndToEndTest, RefusalsCarryTheEnvelopeCodes) {
  const httplib::Headers op = Operator();
  const httplib::Headers trainee = Operator("5555");
  // A second session of the same employee as op. It is logged out below while op stays valid, so
  // the op cases further down are refused for the restaurant and not for the session.
  httplib::Headers revoked = Operator();
  {
    auto c = Client();
    auto out = c.Post("/api/v1/auth/logout", revoked, "{}", "application/json");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->status, 200) << out->body;
  }
  httplib::Headers mismatched = op;
  // Headers is a multimap, so emplace alone would add a second value beside pos-1. The old one has
  // to be erased first.
  mismatched.erase("X-Client-Device-ID");
  mismatched.emplace("X-Client-Device-ID", "pos-2");

  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
    std::string code;
  };
  // Each case breaks one condition and keeps the others. The trainee asks for its own restaurant,
  // so only the missing permission can refuse it. rest-2 really has a plan and a table, and asking
  // for them gives 403, not an empty list. The mismatched headers carry a valid session, but from
  // device pos-2 where pos-1 logged in.
  const Case cases[] = {
      {"/api/v1/floor-plans?restaurant_id=rest-2", op, 403, "FORBIDDEN"},
      {"/api/v1/floor/sections?restaurant_id=rest-2", op, 403, "FORBIDDEN"},
      {"/api/v1/tables?restaurant_id=rest-2", op, 403, "FORBIDDEN"},
      {"/api/v1/tables?restaurant_id=rest-2&floor_plan_id=fp-x", op, 403, "FORBIDDEN"},
      {"/api/v1/floor-plans", op, 400, "VALIDATION_FAILED"},
      {"/api/v1/floor-plans?restaurant_id=rest-1", Device(), 401, "SESSION_REQUIRED"},
      {"/api/v1/catalog/items", Device(), 401, "SESSION_REQUIRED"},
      {"/api/v1/catalog/folders", revoked, 401, "SESSION_REVOKED"},
      {"/api/v1/floor/sections?restaurant_id=rest-1", revoked, 401, "SESSION_REVOKED"},
      {"/api/v1/tables?restaurant_id=rest-1", mismatched, 403, "SESSION_CONTEXT_MISMATCH"},
      {"/api/v1/catalog/items", trainee, 403, "PERMISSION_DENIED"},
      {"/api/v1/floor-plans?restaurant_id=rest-1", trainee, 403, "PERMISSION_DENIED"},
  };
  auto c = Client();
  for (const Case& cs : cases) {
    auto r = c.Get(cs.path, cs.headers);
    // Without a response there is nothing to read below, so the test stops here and names the
    // path.
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, cs.status) << cs.path << " " << r->body;
    EXPECT_EQ(r->get_header_value("X-Error-Code"), cs.code) << cs.path << " " << r->body;
    // The closing quote belongs to the search text, so a longer code that merely begins with the
    // expected one does not match.
    EXPECT_NE(r->body.find(R"({"error":{"code":")" + cs.code + "\""), std::string::npos) << r->body;
  }
}

}  // namespace norva::edgeruntime::masterdata_e2e_test
