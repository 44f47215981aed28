// The inventory service on a migrated database: stop-list updates with their events and replays, the
// refusals that write nothing, the kitchen's view of the stop list, and the warehouse and supplier
// listings of the operator's restaurant.

#include "backend/inventory/app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/catalog/store/repository.h"
#include "backend/inventory/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"

namespace norva::inventory::app::service_test {

using namespace testkit;
using namespace domainerror;

// Runs after SeedSite, because the UPDATE changes role rows that must already be there. It has no
// WHERE, so each role gets exactly these three permissions, and a test takes one away by writing
// the whole JSON again. The id ci-missing used by the tests is deliberately absent from the items.
constexpr char kSeedSQL[] =
    "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
    "created_at, updated_at) VALUES ('local', 'node-1', 'rest-1', 'paired', 'h', 't', 't', 't');"
    "UPDATE roles SET permissions_json = '{\"pos.inventory.stop_list.update\":true,"
    "\"pos.inventory.stop_list.view\":true,\"pos.catalog.view\":true}';"
    "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
    "('ci-soup', 'dish', 'Soup', 'S-1', 'portion', 1, 't', 't'), ('ci-tea', 'good', 'Tea', 'S-2', 'pcs', 1, 't', 't'),"
    "('ci-pie', 'dish', 'Pie', 'S-3', 'pcs', 1, 't', 't');";

// The cloud side of each master row the tests store. CloudVersion 4 comes back in the lift test,
// where the surviving row must still read cloud_version 4.
const MasterRecordSyncMeta kCloud{
    .CloudVersion = 4, .CloudUpdatedAt = "2024-05-01T08:00:00Z", .LastSyncedAt = "2024-05-01T08:00:01Z"};

// The warehouses all carry the same name, so the name cannot decide their order in a listing:
// wh-main comes before wh-bar because it is the default, although wh-bar sorts first by id.
WarehouseReference Warehouse(std::string id, bool is_default, std::string restaurant = kRestaurant) {
  return WarehouseReference{.ID = std::move(id),
                            .RestaurantID = std::move(restaurant),
                            .Name = "Kitchen store",
                            .Kind = "main",
                            .Default = is_default,
                            .Active = true};
}

// Each test gets its own fixture and so its own database. The service works through repo_, while
// the tests seed and inspect the same database through inventory_, repo_ and plain SQL, so what a
// test asserts is stored state and not a mock's record of calls.
class InventoryServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works on a half-seeded site.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(kSeedSQL);
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
    ASSERT_TRUE(inventory_->UpsertMasterWarehouseReference(ctx_, Warehouse("wh-main", true), kCloud));
    ASSERT_TRUE(inventory_->UpsertMasterWarehouseReference(ctx_, Warehouse("wh-bar", false), kCloud));
    // A default warehouse of another restaurant. A default lookup that forgot the restaurant could
    // pick it, and a command that names it must be refused.
    ASSERT_TRUE(inventory_->UpsertMasterWarehouseReference(ctx_, Warehouse("wh-far", true, "rest-2"), kCloud));
  }

  // A command that is valid as it stands: the tests change one field of it to get the case they
  // want. It leaves the entry id and warehouse blank, so the service makes the id and takes the
  // default warehouse.
  static UpdateStopListCommand Update(std::string command, std::string item = "ci-soup") {
    UpdateStopListCommand cmd;
    // Assigns the whole CommandMeta part at once, so the command id has to be set after it or it
    // would be overwritten.
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.CommandID = std::move(command);
    cmd.CatalogItemID = std::move(item);
    cmd.Active = true;
    return cmd;
  }
  std::int64_t Count(const std::string& sql) { return db_.Count(sql); }

  // Declared first because the members below are built from db_.db() and members are initialised
  // in declaration order. It is also destroyed last, after the repositories that use it.
  MigratedDb db_;
  std::shared_ptr<inventory::store::Repository> inventory_ = inventory::store::NewRepository(db_.db());
  // Built over the same inventory_ object the tests seed through, so inventory_ must be declared
  // before it.
  std::shared_ptr<posstore::Repository> repo_ =
      testkit::NewSiteTestRepository(db_.db(), posstore::WithInventoryRepository(inventory_),
                                     posstore::WithCatalogRepository(catalog::store::NewRepository(db_.db())));
  // The quarter second shows how a fraction is written: stored rows and payloads must read
  // 10:00:00.25Z, without padding to milliseconds.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00.25Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  // Comes after repo_, ids_ and clock_, which it takes. The session policy gets the same clock as
  // the service, so advancing clock_ moves both.
  std::shared_ptr<Service> service_ = NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), ids_, clock_},
                                                 testkit::SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

TEST_F(InventoryServiceTest, AnUpdateStoresTheSiteEntryAndOneEventForTheCloud) {
  // Opened before the call so that it sees the request line. The message list is compared before
  // the second update, and so covers the first one alone.
  testkit::LogCapture log;
  UpdateStopListCommand cmd = Update("cmd-1");
  // One quantity, two forms: the table holds the number 2.5, the event carries the text "2.500"
  // with three decimals.
  cmd.AvailableQuantity = 2.5;
  cmd.Reason = "  last portions ";
  auto result = service_->UpdateStopList(ctx_, cmd);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->Replayed);
  EXPECT_EQ(result->WarehouseID, "wh-main");
  EXPECT_EQ(result->EventType, "StopListUpdated");
  const std::string id = result->ID;
  EXPECT_FALSE(id.empty());

  // In SQLite, joining with NULL makes the whole text NULL, so cloud_version is read through IS
  // NULL, which gives the second 1 after the reason. last_synced_at is joined as it is and must
  // therefore be an empty text, seen as the two bars before the time.
  EXPECT_EQ(db_.Text("SELECT id || '|' || restaurant_id || '|' || available_quantity || '|' || source || '|' || "
                     "reason || '|' || active || '|' || (cloud_version IS NULL) || '|' || last_synced_at || '|' || "
                     "updated_at FROM stop_lists"),
            id + "|rest-1|2.5|edge_overlay_requires_manager_review|last portions|1|1||2024-05-01T10:00:00.25Z");
  // The limit of 10 is above the expected one event, so a second event would show up in the size
  // check.
  auto events = repo_->ListOutboxByCommandType(ctx_, "StopListUpdated", 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const exchange::OutboxMessage& event = events->front();
  EXPECT_EQ(event.Status, "pending");
  EXPECT_EQ(event.AggregateType, "StopList");
  EXPECT_EQ(event.AggregateID, id);
  EXPECT_EQ(event.CommandID, "cmd-1");
  EXPECT_EQ(event.RestaurantID, std::optional<std::string>(kRestaurant));
  EXPECT_EQ(event.SyncDirection, "edge_to_cloud");
  // Searched as one unbroken piece of text, which fixes the key order and the absence of spaces as
  // well as the values. The stored source appears here as conflict_policy, while source itself
  // says "edge". The id is spliced in because it was generated.
  EXPECT_NE(
      event.PayloadJSON.find(
          R"("data":{"active":true,"available_quantity":"2.500","catalog_item_id":"ci-soup",)"
          R"("conflict_policy":"edge_overlay_requires_manager_review","reason":"last portions",)"
          R"("restaurant_id":"rest-1","source":"edge","stop_list_id":")" +
          id +
          R"(","updated_at":"2024-05-01T10:00:00.25Z","updated_by_employee_id":"emp-1","warehouse_id":"wh-main"}})"),
      std::string::npos)
      << event.PayloadJSON;
  // The update is also logged locally, under the restaurant but tied to no shift: stop-list
  // changes do not depend on an open one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_event_log WHERE shift_id IS NULL AND restaurant_id = 'rest-1'"), 1);

  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"stop list update requested", "domain action committed",
                                                      "stop list update completed"}));
  auto done = log.One("stop list update completed");
  EXPECT_EQ(done["operation"], "edge.kitchen");
  EXPECT_EQ(done["action"], "kitchen_stop_list.update");
  EXPECT_EQ(done["data_object"], "stop_list_entry");
  EXPECT_EQ(done["catalog_item_id"], "ci-soup");
  EXPECT_EQ(log.One("stop list update requested")["quantity_provided"], true);

  // Without a quantity nothing is stored for it and the payload leaves it out; a given entry id and
  // warehouse are used as given (trimmed).
  UpdateStopListCommand lift = Update("cmd-2", "ci-tea");
  lift.StopListID = " sl-tea ";
  lift.WarehouseID = " wh-bar ";
  auto second = service_->UpdateStopList(ctx_, lift);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, "sl-tea");
  EXPECT_EQ(second->WarehouseID, "wh-bar");
  // A blank reason is stored as NULL, just like a missing quantity.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stop_lists WHERE id = 'sl-tea' AND available_quantity IS NULL AND "
                  "reason IS NULL"),
            1);
  // The payload treats the two differently: the missing quantity drops its key, while the blank
  // reason keeps its key with an empty text.
  const std::string payload = repo_->GetOutboxByCommandID(ctx_, "cmd-2").value().PayloadJSON;
  EXPECT_EQ(payload.find("available_quantity"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("reason":"")"), std::string::npos) << payload;
}

TEST_F(InventoryServiceTest, ARepeatedCommandIDAnswersTheFirstResultAndWritesNothing) {
  auto first = service_->UpdateStopList(ctx_, Update("cmd-1"));
  ASSERT_TRUE(first) << first.error().message();
  // The unknown item and the negative quantity would each be refused in a first command, so a
  // success shows that the replay is answered before the body is validated. The spaces show that
  // the id is trimmed before it is looked up.
  UpdateStopListCommand other = Update("  cmd-1 ", "ci-missing");  // whatever the new body holds
  other.AvailableQuantity = -4;
  auto again = service_->UpdateStopList(ctx_, other);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->ID, first->ID);
  // The warehouse comes from the payload of the stored event, since the replay does not look at
  // the new body.
  EXPECT_EQ(again->WarehouseID, "wh-main");
  EXPECT_EQ(again->EventType, "StopListUpdated");
  // The counts have no WHERE, so a stray row under another command id or entry id would fail them
  // too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_event_log"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stop_lists"), 1);
}

// The same command sent at once from several threads: one update, every answer the same entry.
TEST_F(InventoryServiceTest, ConcurrentRepeatsOfOneCommandWriteOneEvent) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each slot starts as a failure, so a thread that never stored its answer fails the check below.
  std::vector<Result<StockCommandResult>> results(kThreads, Fail(Error::New("not run")));
  // Holds the threads back until all are created; otherwise the first could finish before the last
  // one starts and the calls would not overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own slot of a vector that is never resized, so the results need no lock.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = service_->UpdateStopList(ctx_, Update("cmd-once"));
    });
  }
  go = true;
  // The results may be read only after the joins, which make each thread's write visible here.
  for (auto& t : threads) t.join();
  // One thread must get the fresh answer and the other seven a replay. Which one wins is left
  // open, so the ids are compared with the first slot whatever its Replayed flag says.
  int fresh = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ID, results[0]->ID);
    if (!r->Replayed) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-once'"), 1);
}

TEST_F(InventoryServiceTest, RefusedUpdatesWriteNothing) {
  // A command id already taken by another kind of command.
  ASSERT_TRUE(sqlite::TxManager(db_.db()).WithinTx(ctx_, [&](const Context& c) {
    return shared::WriteOutbox(c, *repo_, *ids_, *clock_,
                               shared::OutboxWrite{.Meta = Update("cmd-shift"),
                                                   .AggregateType = "Shift",
                                                   .AggregateID = "sh-1",
                                                   .EventType = "ShiftOpened",
                                                   .Payload = {"{}"}});
  }));
  // One refusal: change spoils a valid command in one respect, so the error can have no other
  // cause. An empty message means that just the error kind is compared.
  struct Case {
    std::string name;
    std::function<void(UpdateStopListCommand&)> change;
    const ErrorKind* kind;
    std::string message;
  };
  // The last case builds a reason of 3 << 20 = 3145728 characters, too large for an event. Its
  // message is left open, and the zero entry count shows that an update whose event cannot be
  // written leaves no stop-list entry behind.
  const Case cases[] = {
      {"blank command id", [](auto& c) { c.CommandID = "  "; }, &kErrInvalidDomainOperation,
       "invalid domain operation: command_id is required"},
      {"blank catalog item", [](auto& c) { c.CatalogItemID = " "; }, &kErrInvalidDomainOperation,
       "invalid domain operation: catalog_item_id is required"},
      {"no active flag: never read as a lift", [](auto& c) { c.Active.reset(); }, &kErrInvalidDomainOperation,
       "invalid domain operation: active is required"},
      {"negative quantity", [](auto& c) { c.AvailableQuantity = -0.5; }, &kErrInvalidDomainOperation,
       "invalid domain operation: available_quantity must be non-negative"},
      {"unknown item", [](auto& c) { c.CatalogItemID = "ci-missing"; }, &kErrNotFound, "not found"},
      {"warehouse of another restaurant", [](auto& c) { c.WarehouseID = "wh-far"; }, &kErrInvalidDomainOperation,
       "invalid domain operation: kitchen warehouse required"},
      {"another kind of command", [](auto& c) { c.CommandID = "cmd-shift"; }, &kErrDuplicateCommand,
       "duplicate command: cmd-shift"},
      {"session of the system", [](auto& c) { c.Origin = "cloud_sync"; }, &kErrForbidden,
       "forbidden: inventory operations require an operator session"},
      {"reason past the event limit", [](auto& c) { c.Reason = std::string(3u << 20, 'r'); },
       &kErrInvalidDomainOperation, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id serves most of the cases, which works only while refusals leave no outbox row: a
    // leaked one would make the next case a successful replay.
    UpdateStopListCommand cmd = Update("cmd-refused");
    c.change(cmd);
    auto result = service_->UpdateStopList(ctx_, cmd);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), *c.kind)) << result.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM stop_lists"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM local_event_log"), 1);
  }

  // No default warehouse left in the restaurant.
  ASSERT_TRUE(inventory_->UpsertMasterWarehouseReference(ctx_, Warehouse("wh-main", false), kCloud));
  auto no_default = service_->UpdateStopList(ctx_, Update("cmd-x"));
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().message(), "invalid domain operation: kitchen warehouse required");
  // Without the permission.
  db_.Exec("UPDATE roles SET permissions_json = '{\"pos.inventory.stop_list.view\":true}'");
  auto denied = service_->UpdateStopList(ctx_, Update("cmd-y"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "forbidden: permission pos.inventory.stop_list.update is required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stop_lists"), 0);
}

TEST_F(InventoryServiceTest, ASiteLiftOfAnActiveCloudStopKeepsTheStopButStillTellsTheCloud) {
  ASSERT_TRUE(inventory_->UpsertMasterStopListEntry(
      ctx_,
      {.ID = "cloud-soup", .RestaurantID = kRestaurant, .CatalogItemID = "ci-soup", .Source = "cloud", .Active = true},
      kCloud));
  UpdateStopListCommand lift = Update("cmd-lift");
  lift.Active = false;
  auto result = service_->UpdateStopList(ctx_, lift);
  ASSERT_TRUE(result) << result.error().message();
  // The answer names the site's own new entry id, although no row with that id is kept; the event
  // for the cloud carries it.
  EXPECT_NE(result->ID, "cloud-soup");
  // Read without a WHERE: the cloud row is still there, active and at version 4 from kCloud,
  // untouched by the lift.
  EXPECT_EQ(db_.Text("SELECT id || '/' || source || '/' || active || '/' || cloud_version FROM stop_lists"),
            "cloud-soup/cloud/1/4");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE aggregate_id = '" + result->ID + "'"), 1);
  // The item stays blocked on site until the cloud itself changes the stop.
  EXPECT_TRUE(inventory_->GetBlockingStopListEntry(ctx_, kRestaurant, "ci-soup"));
}

TEST_F(InventoryServiceTest, TheStopListShowsEachEntrysDeliveryState) {
  // The change times set the expected order of the list: this one is from 15 April, the old site
  // entry from 1 April, and the updates below are from 1 May.
  ASSERT_TRUE(inventory_->UpsertMasterStopListEntry(ctx_,
                                                    {.ID = "cloud-pie",
                                                     .RestaurantID = kRestaurant,
                                                     .CatalogItemID = "ci-pie",
                                                     .Source = "cloud",
                                                     .Active = true,
                                                     .UpdatedAt = ParseRFC3339("2024-04-15T00:00:00Z").value()},
                                                    kCloud));
  // A site entry whose event is not among the stop-list events.
  ASSERT_TRUE(inventory_->UpsertLocalStopListEntry(ctx_, {.ID = "site-old",
                                                          .RestaurantID = kRestaurant,
                                                          .CatalogItemID = "ci-tea",
                                                          .Source = kEdgeOverlaySource,
                                                          .Active = true,
                                                          .UpdatedAt = ParseRFC3339("2024-04-01T00:00:00Z").value()}));
  auto update = service_->UpdateStopList(ctx_, Update("cmd-1"));
  ASSERT_TRUE(update);
  // Gives the second update a later time, 10:00:01.25, so that it is plainly the newer change.
  clock_->Advance(std::chrono::seconds(1));
  auto again = service_->UpdateStopList(ctx_, Update("cmd-2"));  // a new entry id over the first
  ASSERT_TRUE(again);

  // An event of that type on another aggregate says nothing of the entry of the same id.
  ASSERT_TRUE(sqlite::TxManager(db_.db()).WithinTx(ctx_, [&](const Context& c) {
    return shared::WriteOutbox(c, *repo_, *ids_, *clock_,
                               shared::OutboxWrite{.Meta = Update("cmd-other"),
                                                   .AggregateType = "Other",
                                                   .AggregateID = "site-old",
                                                   .EventType = "StopListUpdated",
                                                   .Payload = {"{}"}});
  }));

  struct Case {
    std::string status;
    std::string state;
  };
  // Five outbox statuses fold into three states: a row being processed still counts as pending,
  // and a suspended one is a problem just like a failed one.
  const Case cases[] = {{"pending", "pending"},
                        {"processing", "pending"},
                        {"sent", "acknowledged"},
                        {"failed", "problem"},
                        {"suspended", "problem"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Sets the delivery outcome directly in the row, so no sender has to run. The attempts value
    // of 2 must come back in the listing.
    db_.Exec("UPDATE pos_sync_outbox SET status = '" + c.status + "', attempts = 2 WHERE command_id = 'cmd-2'");
    // Opened anew for each status, so that it holds the log line of this read alone.
    testkit::LogCapture log;
    auto states = service_->ListStopListState(ctx_, testkit::SiteTestOperator());
    ASSERT_TRUE(states) << states.error().message();
    // Two soup updates, the pie and the tea give three entries, since the second soup update
    // replaced the first instead of adding a row.
    ASSERT_EQ(states->size(), 3u);
    // Newest change first: the soup's latest entry, then the cloud pie, then the old site entry.
    const StopListState& soup = (*states)[0];
    EXPECT_EQ(soup.ID, again->ID);
    EXPECT_EQ(soup.SyncState, c.state);
    EXPECT_EQ(soup.OutboxCommandID, "cmd-2");
    EXPECT_EQ(soup.OutboxStatus, c.status);
    EXPECT_EQ(soup.OutboxAttempts, 2);
    EXPECT_GT(soup.OutboxSequenceNo, 0);
    EXPECT_EQ((*states)[1].ID, "cloud-pie");
    // A cloud entry has no site event to wait for, so it gets a state of its own and an empty
    // command id.
    EXPECT_EQ((*states)[1].SyncState, "cloud_authority");
    EXPECT_EQ((*states)[1].OutboxCommandID, "");
    EXPECT_EQ((*states)[2].ID, "site-old");
    EXPECT_EQ((*states)[2].SyncState, "unknown");
    EXPECT_EQ(log.One("stop list state read completed")["entry_count"], 3);
  }
}

TEST_F(InventoryServiceTest, WarehousesAndSuppliersAreThoseOfTheOperatorsRestaurant) {
  auto warehouses = service_->ListWarehouseReferences(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(warehouses) << warehouses.error().message();
  // wh-far is left out although it is active and a default, because it belongs to rest-2.
  ASSERT_EQ(warehouses->size(), 2u);
  EXPECT_EQ((*warehouses)[0].ID, "wh-main");
  EXPECT_EQ((*warehouses)[1].ID, "wh-bar");

  // A restaurant without suppliers is a success with an empty list, not a "not found" error.
  auto none = service_->ListSupplierReferences(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Both restaurants get a supplier, so the single result below proves the filter by restaurant.
  ASSERT_TRUE(inventory_->ReplaceMasterSuppliers(
      ctx_, "rest-2", {{.ID = "s-far", .RestaurantID = "rest-2", .Name = "Far", .Enabled = true}}, ""));
  ASSERT_TRUE(inventory_->ReplaceMasterSuppliers(
      ctx_, kRestaurant, {{.ID = "s-farm", .RestaurantID = kRestaurant, .Name = "Farm", .Enabled = true}}, ""));
  auto suppliers = service_->ListSupplierReferences(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(suppliers);
  ASSERT_EQ(suppliers->size(), 1u);
  EXPECT_EQ((*suppliers)[0].ID, "s-farm");

  // Leaves the role with an unrelated permission instead of none, so the refusals come from the
  // missing pos.catalog.view, which both listings need.
  db_.Exec("UPDATE roles SET permissions_json = '{\"pos.menu.view\":true}'");
  auto denied = service_->ListWarehouseReferences(ctx_, testkit::SiteTestOperator());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "forbidden: permission pos.catalog.view is required");
  EXPECT_FALSE(service_->ListSupplierReferences(ctx_, testkit::SiteTestOperator()));
}

}  // namespace norva::inventory::app::service_test
