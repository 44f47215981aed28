// The menu and the stop list end to end: the real runtime on a free port of 127.0.0.1 over a paired
// site whose catalog, modifiers, menu, warehouses and a cloud stop were applied through the stores'
// master upserts, an operator logged in with the PIN, and an HTTP client.

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/catalog/store/repository.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/inventory/store/repository.h"
#include "backend/menu/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::menu_e2e_test {

// The UPDATE has no WHERE, so every seeded role gets exactly these three permissions in place of
// what it had. The closing semicolon lets SetUp append the next statement directly.
constexpr char kPermissionsSQL[] =
    "UPDATE roles SET permissions_json = '{\"pos.menu.view\":true,\"pos.catalog.view\":true,"
    "\"pos.inventory.stop_list.update\":true,\"pos.inventory.stop_list.view\":true}';";

// Takes a successful parse for granted, so it suits only the fixed literals of these tests.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// The master data of rest-1 as the cloud sync would apply it: three dishes and a tea, a soup with
// three groups (two sharing a sort order), a default warehouse and one of rest-2, and a cloud stop of
// the pie.
Status ApplyMasterData(const std::shared_ptr<sqldb::Db>& db) {
  const Context ctx = Context::Background();
  // One sync stamp for every upsert below. The warehouse test reads it back as cloud_version 3 and
  // last_synced_at 09:00, so changing it here changes that expected body.
  const catalog::MasterRecordSyncMeta meta{.CloudVersion = 3, .LastSyncedAt = "2024-05-01T09:00:00Z"};
  catalog::store::Repository catalog(db);
  auto modifiers = modifier::store::NewRepository(db);
  menu::store::Repository menu(db, menu::store::ModifierReaderOf(modifiers));
  inventory::store::Repository inventory(db);
  int sku = 0;
  // The catalog items go in first because the menu items and the stop below name them by id. The
  // counter gives each its own SKU, from SKU-1 for the soup to SKU-4 for the salad.
  for (const char* id : {"ci-soup", "ci-tea", "ci-pie", "ci-salad"}) {
    NORVA_TRY_VOID(catalog.UpsertMasterCatalogItem(ctx,
                                                   {.ID = id,
                                                    .Type = "dish",
                                                    .Name = id,
                                                    .SKU = "SKU-" + std::to_string(++sku),
                                                    .BaseUnit = "portion",
                                                    .Active = true,
                                                    .CreatedAt = At("2024-05-01T08:00:00Z"),
                                                    .UpdatedAt = At("2024-05-01T08:00:00Z")},
                                                   meta));
  }
  // The groups are written out of id order, so the order g-a, g-c, g-b expected later cannot come
  // from insertion. MinCount is left unset and reads back as 0.
  for (const char* id : {"g-b", "g-a", "g-c"}) {
    NORVA_TRY_VOID(modifiers->UpsertMasterModifierGroup(
        ctx, {.ID = id, .RestaurantID = "rest-1", .Name = id, .MaxCount = 2, .Active = true}, meta));
  }
  // Sour cream is written before Garlic, so Garlic coming first in the menu shows that the read
  // sorts. Both options belong to g-a; g-b and g-c stay without any.
  for (const auto& [id, name] : {std::pair{"o-2", "Sour cream"}, std::pair{"o-1", "Garlic"}}) {
    NORVA_TRY_VOID(modifiers->UpsertMasterModifierOption(ctx,
                                                         {.ID = id,
                                                          .RestaurantID = "rest-1",
                                                          .ModifierGroupID = "g-a",
                                                          .Name = name,
                                                          .PriceMinor = 3000,
                                                          .Active = true},
                                                         meta));
  }
  // Gives each menu item its own creation minute: soup 08:00, tea 08:01, pie 08:02, salad 08:03.
  // The text supplies the leading zero, so this form holds for at most ten items.
  int minute = 0;
  for (const char* id : {"soup", "tea", "pie", "salad"}) {
    const std::string item = std::string("mi-") + id;
    NORVA_TRY_VOID(menu.UpsertMasterMenuItem(ctx,
                                             {.ID = item,
                                              .CatalogItemID = std::string("ci-") + id,
                                              .Name = id,
                                              .Price = 45000,
                                              .Currency = "RUB",
                                              .RuntimeStatus = "available",
                                              .Active = true,
                                              .CreatedAt = At("2024-05-01T08:0" + std::to_string(minute++) + ":00Z"),
                                              .UpdatedAt = At("2024-05-01T08:00:00Z")},
                                             meta));
  }
  // Only the soup gets groups. With g-a and g-c both at sort 1 and g-b at 2, the id has to break
  // the tie, which gives g-a, g-c, g-b.
  for (const auto& [group, sort] : {std::pair{"g-b", 2}, std::pair{"g-c", 1}, std::pair{"g-a", 1}}) {
    NORVA_TRY_VOID(menu.UpsertMasterMenuItemModifierGroup(ctx, {"mi-soup", group, sort}, meta));
  }
  // The active default warehouse of rest-1. Stop-list updates that name no warehouse are expected
  // to land on it.
  NORVA_TRY_VOID(inventory.UpsertMasterWarehouseReference(ctx,
                                                          {.ID = "wh-main",
                                                           .RestaurantID = "rest-1",
                                                           .Name = "Main",
                                                           .Kind = "main",
                                                           .Default = true,
                                                           .Active = true,
                                                           .UpdatedAt = At("2024-05-01T08:00:00Z")},
                                                          meta));
  // Also active and default, but of rest-2. The tests use it to show that a warehouse of another
  // restaurant is refused when named, is not a fallback, and is not listed.
  NORVA_TRY_VOID(inventory.UpsertMasterWarehouseReference(
      ctx, {.ID = "wh-far", .RestaurantID = "rest-2", .Name = "Far", .Kind = "main", .Default = true, .Active = true},
      meta));
  // The stop carries no quantity, which is what makes the menu report the pie as blocked. Its
  // source, cloud, lets the refusal test tell this row from rows an update would write.
  return inventory.UpsertMasterStopListEntry(
      ctx, {.ID = "cloud-pie", .RestaurantID = "rest-1", .CatalogItemID = "ci-pie", .Source = "cloud", .Active = true},
      meta);
}

class MenuEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The order matters: the back-end starts on the seeded database, the master data is then written
  // to the same file, and the login comes last because its session id goes into the headers each
  // test sends.
  void SetUp() override {
    // A fatal assertion inside StartSeeded only leaves StartSeeded; the wrapper makes SetUp stop
    // too. The PIN hash is set for every employee and must match the PIN posted below.
    ASSERT_NO_FATAL_FAILURE(StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
                                        kPermissionsSQL + "UPDATE employees SET pin_hash = '" +
                                        testkit::TestPINHash("4821") + "';"));
    // A second connection to the database file the back-end is using. It is closed before the
    // result is asserted, so a failed upsert does not leave it open.
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto applied = ApplyMasterData(*db);
    (void)(*db)->Close();
    ASSERT_TRUE(applied) << applied.error().message();
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    // The session id is cut out of the raw text: the search ends just past the key, and the value
    // runs to the next quote. This relies on id being the first field of the session object.
    const std::string key = R"("session":{"id":")";
    const auto start = r->body.find(key) + key.size();
    operator_ = {{"X-Node-Device-ID", "node-1"},
                 {"X-Client-Device-ID", "pos-1"},
                 {"X-Actor-Employee-ID", "emp-1"},
                 {"X-Session-ID", r->body.substr(start, r->body.find('"', start) - start)}};
  }

  // The result is empty when the request itself fails, so callers check it before reading the
  // status or body.
  httplib::Result Get(const std::string& path) { return Client().Get("/api/v1" + path, operator_); }
  // The body is sent as given, which lets the tests post input that a JSON builder would not
  // produce, such as 1e400.
  httplib::Result Update(const std::string& body) {
    return Client().Post("/api/v1/kitchen/stop-list-updates", operator_, body, "application/json");
  }
  // The stop-list events (the PIN login wrote one event of its own).
  std::int64_t StopListEvents() {
    // The filter also leaves out the ShiftOpened row that the refusal test inserts, so zero there
    // means that no refused update queued an event.
    return CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'StopListUpdated'");
  }

  // Filled by SetUp after the login and sent with every Get and Update; it ties the requests to
  // emp-1 and its session.
  httplib::Headers operator_;
};

TEST_F(MenuEndToEndTest, TheKitchenStopsAnItemAndTheMenuShowsIt) {
  auto menu = Get("/menu/items");
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->status, 200) << menu->body;
  // Groups by sort order, then id; options by name; the cloud stop blocks the pie.
  EXPECT_NE(menu->body.find(R"("modifier_groups":[{"id":"g-a","restaurant_id":"rest-1","name":"g-a",)"
                            R"("required":false,"min_count":0,"max_count":2,"active":true,"options":[{"id":"o-1",)"),
            std::string::npos)
      << menu->body;
  EXPECT_NE(menu->body.find(R"("name":"Garlic","price_minor":3000,"active":true},{"id":"o-2",)"), std::string::npos);
  // A group without options has no options key at all: g-c closes right after active and g-b
  // follows.
  EXPECT_NE(menu->body.find(R"({"id":"g-c","restaurant_id":"rest-1","name":"g-c","required":false,"min_count":0,)"
                            R"("max_count":2,"active":true},{"id":"g-b",)"),
            std::string::npos)
      << menu->body;
  // A stop without a quantity reads as blocked. The soup, stopped below with 2.5 left, gets
  // stop_list_available_quantity instead and no blocked flag between the same fields.
  EXPECT_NE(menu->body.find(R"("currency":"RUB","runtime_status":"available","stop_list_active":true,)"
                            R"("stop_list_blocked":true,"active":true,)"),
            std::string::npos)
      << menu->body;

  const std::string body =
      R"({"command_id":"cmd-stop","catalog_item_id":"ci-soup","active":true,"available_quantity":2.5,"reason":"few"})";
  auto stopped = Update(body);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 201) << stopped->body;
  // The request named no warehouse, so wh-main here is the restaurant's default, filled in by the
  // back-end.
  EXPECT_NE(stopped->body.find(R"("warehouse_id":"wh-main","event_type":"StopListUpdated","replayed":false})"),
            std::string::npos)
      << stopped->body;
  // The stored row carries the review policy as its source, while the event payload below says
  // edge and puts the policy under conflict_policy.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM stop_lists WHERE catalog_item_id = 'ci-soup' AND available_quantity = 2.5 "
                    "AND source = 'edge_overlay_requires_manager_review' AND active = 1"),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'StopListUpdated' AND "
                    "status = 'pending' AND command_id = 'cmd-stop'"),
            1);
  // The event carries the quantity as text with three decimals, so 2.5 becomes "2.500". The keys
  // are matched as one run in alphabetical order, so a new key sorting between them would break
  // this match.
  const std::string payload = TextDb("SELECT payload_json FROM pos_sync_outbox WHERE command_id = 'cmd-stop'");
  EXPECT_NE(payload.find(R"("data":{"active":true,"available_quantity":"2.500","catalog_item_id":"ci-soup",)"
                         R"("conflict_policy":"edge_overlay_requires_manager_review","reason":"few",)"
                         R"("restaurant_id":"rest-1","source":"edge","stop_list_id":")"),
            std::string::npos)
      << payload;

  auto after = Get("/menu/items");
  ASSERT_TRUE(after);
  // Only the soup has modifier groups, so this fragment is the soup's: the stop leaves its
  // runtime_status at available and shows only in the stop_list fields.
  EXPECT_NE(after->body.find(R"("runtime_status":"available","modifier_groups":[)"), std::string::npos);
  EXPECT_NE(after->body.find(R"("stop_list_active":true,"stop_list_available_quantity":2.5,"active":true,)"),
            std::string::npos)
      << after->body;

  auto state = Get("/kitchen/stop-list");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->status, 200) << state->body;
  EXPECT_NE(state->body.find(R"("catalog_item_id":"ci-soup","available_quantity":2.5,)"
                             R"("source":"edge_overlay_requires_manager_review","reason":"few","active":true,)"),
            std::string::npos)
      << state->body;
  // The kitchen's list joins the stop with its outbox event, so the operator can see that cmd-stop
  // is still waiting to be sent.
  EXPECT_NE(state->body.find(R"("sync_state":"pending","outbox_command_id":"cmd-stop","outbox_status":"pending",)"),
            std::string::npos)
      << state->body;
  EXPECT_NE(state->body.find(R"("id":"cloud-pie","catalog_item_id":"ci-pie","source":"cloud","active":true,)"),
            std::string::npos)
      << state->body;

  // The same command id: the first result, replayed, and no new row.
  auto again = Update(R"({"command_id":"cmd-stop","catalog_item_id":"ci-tea","active":false})");
  ASSERT_TRUE(again);
  // The repeat names the tea and active false, yet it answers 201 with the first result: the
  // command id alone decides, and the new body is not applied.
  EXPECT_EQ(again->status, 201) << again->body;
  EXPECT_NE(again->body.find(R"("warehouse_id":"wh-main","event_type":"StopListUpdated","replayed":true})"),
            std::string::npos)
      << again->body;
  EXPECT_EQ(StopListEvents(), 1);

  // A quantity reads back with the fewest digits that make the same number.
  auto tenth =
      Update(R"({"command_id":"cmd-tenth","catalog_item_id":"ci-salad","active":true,"available_quantity":0.1})");
  ASSERT_TRUE(tenth);
  ASSERT_EQ(tenth->status, 201) << tenth->body;
  auto tenth_state = Get("/kitchen/stop-list");
  EXPECT_NE(tenth_state->body.find(R"("catalog_item_id":"ci-salad","available_quantity":0.1,)"), std::string::npos)
      << tenth_state->body;
  EXPECT_NE(Get("/menu/items")->body.find(R"("stop_list_available_quantity":0.1,)"), std::string::npos);
  // The same 0.1 has two forms: the shortest digits in the reads above, and three fixed decimals
  // as text in the event.
  EXPECT_NE(TextDb("SELECT payload_json FROM pos_sync_outbox WHERE command_id = 'cmd-tenth'")
                .find(R"("available_quantity":"0.100")"),
            std::string::npos);
}

TEST_F(MenuEndToEndTest, RefusedUpdatesAnswerTheirErrorAndWriteNothing) {
  // A shift event under the command id a stop-list update then reuses.
  ExecDb(
      "INSERT INTO pos_sync_outbox (id, command_id, sequence_no, origin, device_id, node_device_id, "
      "aggregate_type, aggregate_id, command_type, sync_direction, payload_json, status, attempts, created_at, "
      "updated_at) VALUES ('ob-1', 'cmd-shift', 1, 'edge_device', 'node-1', 'node-1', 'Shift', 'sh-1', "
      "'ShiftOpened', 'local_only', '{}', 'pending', 0, 't', 't')");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
  };
  // The c-8 case matters beyond the loop: the id is sent again afterwards and judged afresh, so a
  // refused command does not use up its id. The long reason is 3 × 2^20 = 3,145,728 characters.
  const Case cases[] = {
      {"blank command id", R"({"command_id":" ","catalog_item_id":"ci-soup","active":true})", 400, "VALIDATION_FAILED"},
      {"blank catalog item", R"({"command_id":"c-1","catalog_item_id":"  ","active":true})", 400, "VALIDATION_FAILED"},
      {"negative quantity", R"({"command_id":"c-2","catalog_item_id":"ci-soup","active":true,"available_quantity":-1})",
       400, "VALIDATION_FAILED"},
      {"unknown body key", R"({"command_id":"c-3","catalog_item_id":"ci-soup","active":true,"colour":"red"})", 400,
       "VALIDATION_FAILED"},
      {"number past the double range",
       R"({"command_id":"c-4","catalog_item_id":"ci-soup","active":true,"available_quantity":1e400})", 400,
       "VALIDATION_FAILED"},
      {"reason past the event limit",
       R"({"command_id":"c-5","catalog_item_id":"ci-soup","active":true,"reason":")" + std::string(3u << 20, 'r') +
           R"("})",
       400, "VALIDATION_FAILED"},
      {"no active key: not a lift", R"({"command_id":"c-8","catalog_item_id":"ci-soup"})", 400, "VALIDATION_FAILED"},
      {"active null", R"({"command_id":"c-9","catalog_item_id":"ci-soup","active":null})", 400, "VALIDATION_FAILED"},
      {"unknown item", R"({"command_id":"c-6","catalog_item_id":"ci-none","active":true})", 404, "NOT_FOUND"},
      {"warehouse of another restaurant",
       R"({"command_id":"c-7","catalog_item_id":"ci-soup","warehouse_id":"wh-far","active":true})", 400,
       "KITCHEN_WAREHOUSE_REQUIRED"},
      {"command id of another command", R"({"command_id":"cmd-shift","catalog_item_id":"ci-soup","active":true})", 409,
       "DUPLICATE_COMMAND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Update(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 400);
    EXPECT_EQ(r->get_header_value("X-Error-Code"), c.code);
    // Checked after each case rather than once at the end, so the trace names the case that first
    // wrote something. The pie's cloud stop is the one row left out.
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM stop_lists WHERE source <> 'cloud'"), 0);
    EXPECT_EQ(StopListEvents(), 0);
  }

  // No usable warehouse at all: the default one gone.
  ExecDb("UPDATE warehouse_reference SET active = 0 WHERE id = 'wh-main'");
  // wh-far is still active and default, but it belongs to rest-2, so the update finds no
  // warehouse. This runs after the loop because it takes away the default the cases above run
  // with.
  auto none = Update(R"({"command_id":"c-8","catalog_item_id":"ci-soup","active":true})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->get_header_value("X-Error-Code"), "KITCHEN_WAREHOUSE_REQUIRED");
  EXPECT_EQ(StopListEvents(), 0);
}

TEST_F(MenuEndToEndTest, WarehousesAndSuppliersOfTheOperatorsRestaurant) {
  auto suppliers = Get("/inventory/suppliers");
  ASSERT_TRUE(suppliers);
  EXPECT_EQ(suppliers->status, 200);
  // No suppliers reads as an empty array with a newline, not as null.
  EXPECT_EQ(suppliers->body, "[]\n");

  auto warehouses = Get("/inventory/warehouses");
  ASSERT_TRUE(warehouses);
  EXPECT_EQ(warehouses->status, 200) << warehouses->body;
  // The whole body is compared, so it also proves that wh-far of rest-2 is absent.
  EXPECT_EQ(warehouses->body,
            R"([{"id":"wh-main","restaurant_id":"rest-1","name":"Main","kind":"main","is_default":true,"active":true,)"
            R"("cloud_version":3,"last_synced_at":"2024-05-01T09:00:00Z","updated_at":"2024-05-01T08:00:00Z"}])"
            "\n");

  auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
  ASSERT_TRUE(db);
  inventory::store::Repository inventory(*db);
  // The restaurant and the sync time are arguments of the call, not fields of the supplier; they
  // come back below as restaurant_id and synced_at. The running back-end serves the new row
  // without a restart.
  ASSERT_TRUE(inventory.ReplaceMasterSuppliers(Context::Background(), "rest-1",
                                               {{.ID = "s-farm",
                                                 .Name = "Farm",
                                                 .Enabled = true,
                                                 .CloudVersion = 2,
                                                 .CreatedAt = At("2024-05-01T08:00:00Z"),
                                                 .UpdatedAt = At("2024-05-01T08:00:00Z")}},
                                               "2024-05-01T09:00:00Z"));
  (void)(*db)->Close();
  auto listed = Get("/inventory/suppliers");
  ASSERT_TRUE(listed);
  EXPECT_EQ(
      listed->body,
      R"([{"id":"s-farm","restaurant_id":"rest-1","name":"Farm","enabled":true,"cloud_version":2,)"
      R"("synced_at":"2024-05-01T09:00:00Z","created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z"}])"
      "\n");
}

}  // namespace norva::edgeruntime::menu_e2e_test
