// The five stock documents of the inventory service on a migrated database: one event each, the
// replay of a command id, the refusals that write nothing and the envelope limit that bounds a document.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/catalog/store/repository.h"
#include "backend/inventory/app/service.h"
#include "backend/inventory/domain/offset_time_json.h"
#include "backend/inventory/store/repository.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/kitchen/testing/kitchen_seed_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/recipe/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"

namespace norva::inventory::app::stock_documents_test {

using namespace testkit;
using namespace domainerror;

// Sync metadata for the warehouse rows that SetUp stores as if they came from the cloud; the tests
// do not look at its values.
const MasterRecordSyncMeta kCloud{.CloudVersion = 4, .LastSyncedAt = "2024-05-01T08:00:01Z"};

// For literals known to be well formed.
OffsetTime At(std::string_view text) { return ParseOffsetTime(text).value(); }

// Runs the real service over a migrated database with real stores, a fixed clock and sequential
// ids. The static builders make one valid command for each document, and a test changes the one
// thing it is about. Several of them contain stray spaces or blank ids on purpose, so the happy
// paths also cover trimming and defaults.
class StockDocumentTest : public ::testing::Test {
 protected:
  // Prepares a paired site, the catalog and recipe rows, the five permissions and two warehouses.
  // Each test gets its own fixture, so changes made to these rows do not leak into another test.
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Exec(kSyncProducerSQL);
    db_.Exec(order::store_test_seed::kMenuSeedSQL);
    db_.Exec(kitchen::test_seed::kRecipeSeedSQL);
    // These must be the permission texts used in stock_documents.cpp; without its text a document
    // is refused as forbidden.
    db_.Grant({"pos.inventory.stock.receipt", "pos.inventory.stock.inventory_count", "pos.inventory.stock.write_off",
               "pos.inventory.stock.transfer", "pos.inventory.production.complete"});
    // wh-main is the default, so commands that name no warehouse land there. wh-bar serves as the
    // transfer destination and as the warehouse named explicitly. A failed assertion in SetUp
    // keeps the test body from running.
    for (auto [id, is_default] : {std::pair{"wh-main", true}, std::pair{"wh-bar", false}}) {
      ASSERT_TRUE(inventory_->UpsertMasterWarehouseReference(
          ctx_, WarehouseReference{.ID = id, .RestaurantID = kRestaurant, .Name = id, .Kind = "main",
                                   .Default = is_default, .Active = true},
          kCloud));
    }
  }

  // Makes an otherwise empty command with the test operator's session. The default ids differ
  // between the five builders, because an id shared by two kinds of document would be refused as a
  // duplicate.
  template <class Cmd>
  static Cmd WithOperator(std::string command_id) {
    Cmd cmd;
    // Assigns just the metadata base; the command id has to be set afterwards, or this assignment
    // would overwrite it.
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    return cmd;
  }
  // Two lines that differ on purpose: the first has no currency and a padded quantity, the second
  // has no line id and its own currency.
  static CaptureStockReceiptCommand Receipt(std::string command_id = "cmd-r") {
    auto cmd = WithOperator<CaptureStockReceiptCommand>(std::move(command_id));
    // The spaces must be gone from both the returned id and the event.
    cmd.ReceiptID = " rc-1 ";
    cmd.SupplierCounterpartyID = "sup-1";
    cmd.DocumentNumber = " N-7 ";
    cmd.DocumentDate = "2024-04-30";
    // The trailing zeros of the fraction are dropped in the event while the offset stays:
    // .500+03:00 becomes .5+03:00.
    cmd.ReceivedAt = At("2024-05-01T12:30:00.500+03:00");
    // A leap day with spaces around it, so the date check has to accept both.
    cmd.BusinessDateLocal = " 2024-02-29 ";
    cmd.Currency = "RUB";
    // Unit cost 0 with line total 1 is the lowest pair of amounts the service takes.
    cmd.Items = {StockReceiptLineCommand{.LineID = "ln-1", .CatalogItemID = "ci-tea", .Quantity = " 007.250 ",
                                         .UnitCode = "pcs", .UnitCostMinor = 0, .LineTotalMinor = 1},
                 StockReceiptLineCommand{.CatalogItemID = "ci-salt", .NameSnapshot = "Salt", .Quantity = "1",
                                         .UnitCode = "g", .UnitCostMinor = 10, .LineTotalMinor = 10,
                                         .Currency = "EUR"}};
    return cmd;
  }
  // Leaves CountID blank, so the tests read the generated id from the result.
  static CaptureInventoryCountCommand Count(std::string command_id = "cmd-c") {
    auto cmd = WithOperator<CaptureInventoryCountCommand>(std::move(command_id));
    cmd.CountedAt = At("2024-05-01T21:00:00Z");
    cmd.BusinessDateLocal = "2024-05-01";
    cmd.Items = {InventoryCountLineCommand{.LineID = "cl-1", .CatalogItemID = "ci-tea", .CountedQuantity = "12.5",
                                           .UnitCode = "pcs"}};
    return cmd;
  }
  // Gives a reason code without a reason text, which is enough; WriteOffID is blank and gets
  // generated.
  static CaptureStockWriteOffCommand WriteOff(std::string command_id = "cmd-w") {
    auto cmd = WithOperator<CaptureStockWriteOffCommand>(std::move(command_id));
    // A negative offset, to show that the event keeps it and does not convert the time to UTC.
    cmd.WrittenOffAt = At("2024-05-01T10:00:00-01:00");
    cmd.BusinessDateLocal = "2024-05-01";
    cmd.ReasonCode = "spoiled";
    cmd.Items = {StockWriteOffLineCommand{.LineID = "wl-1", .CatalogItemID = "ci-soup", .Quantity = "2",
                                          .UnitCode = "portion"}};
    return cmd;
  }
  // Names no source, so the items leave wh-main, the default, and go to wh-bar.
  static CaptureStockTransferCommand Transfer(std::string command_id = "cmd-t") {
    auto cmd = WithOperator<CaptureStockTransferCommand>(std::move(command_id));
    cmd.TransferID = "tr-1";
    cmd.DestinationWarehouseID = " wh-bar ";
    cmd.TransferredAt = At("2024-05-01T10:00:00Z");
    cmd.BusinessDateLocal = "2024-05-01";
    cmd.Items = {StockWriteOffLineCommand{.LineID = "tl-1", .CatalogItemID = "ci-stock", .Quantity = "3.0",
                                          .UnitCode = "l"}};
    return cmd;
  }
  // ci-stock is a semi-finished item with a recipe, which a production requires.
  static CompleteProductionCommand Production(std::string command_id = "cmd-p") {
    auto cmd = WithOperator<CompleteProductionCommand>(std::move(command_id));
    cmd.ProductionID = "pr-1";
    cmd.SemiFinishedCatalogItemID = " ci-stock ";
    // The trailing zeros must survive into the event, as the quantity is never turned into a
    // number there.
    cmd.Quantity = "10.000";
    cmd.UnitCode = "l";
    cmd.CompletedAt = At("2024-05-01T10:00:00Z");
    cmd.BusinessDateLocal = "2024-05-01";
    return cmd;
  }

  // The data of the only outbox row, as stored.
  std::string OnlyEventData() {
    // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);
    json::Json envelope = json::ParseWhole(db_.Text("SELECT payload_json FROM pos_sync_outbox")).value();
    return envelope["payload"]["data"].dump();
  }
  // An accepted document adds one row to each of the two tables, so one document counts as 2 and a
  // refusal or a replay adds 0.
  std::int64_t Written() {
    return db_.Count("SELECT (SELECT COUNT(*) FROM pos_sync_outbox) + (SELECT COUNT(*) FROM local_event_log)");
  }

  // Members are built in the order they are declared: the database must come before the stores
  // made from it, and the service comes after what it is given.
  MigratedDb db_;
  std::shared_ptr<inventory::store::Repository> inventory_ = inventory::store::NewRepository(db_.db());
  // Shares the inventory store that SetUp writes the warehouses through, so the service sees them.
  std::shared_ptr<posstore::Repository> repo_ =
      NewSiteTestRepository(db_.db(), posstore::WithInventoryRepository(inventory_),
                            posstore::WithCatalogRepository(catalog::store::NewRepository(db_.db())),
                            posstore::WithRecipeRepository(recipe::store::NewRepository(db_.db())));
  // Stands still, so nothing in these tests depends on the time at which they run.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00.25Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  // The session check and the service use the same clock.
  std::shared_ptr<Service> service_ = NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), ids_, clock_},
                                                 SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

// Follows one receipt from command to stored event. The whole text is compared, so an added,
// renamed or missing key fails the test.
TEST_F(StockDocumentTest, AReceiptIsOneEventWithSortedKeysAndVerbatimQuantities) {
  auto result = service_->CaptureStockReceipt(ctx_, Receipt());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->ID, "rc-1");
  EXPECT_EQ(result->WarehouseID, "wh-main") << "the default warehouse";
  EXPECT_EQ(result->EventType, "StockReceiptCaptured");
  EXPECT_FALSE(result->Replayed);
  const std::string data = OnlyEventData();
  // The second line came without an id. The generated value is read back from the event and put
  // into the expected text, so the test does not depend on how many ids were drawn before it.
  const std::string second_line_id = json::ParseWhole(data).value()["items"][1]["line_id"];
  EXPECT_FALSE(second_line_id.empty());
  // What to look for: the first line takes RUB from the document, the second keeps EUR, "007.250"
  // keeps its zeros, and the supplier id appears under both names.
  EXPECT_EQ(data,
            R"({"business_date_local":"2024-02-29","currency":"RUB","document_date":"2024-04-30",)"
            R"("document_number":"N-7","items":[{"catalog_item_id":"ci-tea","catalog_suggestion_id":"",)"
            R"("currency":"RUB","line_id":"ln-1","line_total_minor":1,"name_snapshot":"","quantity":"007.250",)"
            R"("unit_code":"pcs","unit_cost_minor":0},{"catalog_item_id":"ci-salt","catalog_suggestion_id":"",)"
            R"("currency":"EUR","line_id":")" + second_line_id + R"(","line_total_minor":10,"name_snapshot":"Salt",)"
            R"("quantity":"1","unit_code":"g","unit_cost_minor":10}],"receipt_id":"rc-1",)"
            R"("received_at":"2024-05-01T12:30:00.5+03:00","restaurant_id":"rest-1",)"
            R"("supplier_counterparty_id":"sup-1","supplier_id":"sup-1","supplier_name_snapshot":"",)"
            R"("warehouse_id":"wh-main"})");
  // The aggregate id of the outbox row is the trimmed document id, the same one that is inside the
  // payload.
  EXPECT_EQ(db_.Text("SELECT aggregate_type || ' ' || aggregate_id || ' ' || sync_direction FROM pos_sync_outbox"),
            "KitchenStockReceipt rc-1 edge_to_cloud");
}

// The command id alone decides a replay. The second command would be refused if it were new, as it
// has no lines, so its success shows that the lookup comes before the contents are checked.
TEST_F(StockDocumentTest, AResendIsAReplayWhateverItsBody) {
  ASSERT_TRUE(service_->CaptureStockReceipt(ctx_, Receipt("cmd-1")));
  CaptureStockReceiptCommand changed = Receipt("cmd-1");
  changed.ReceiptID = "rc-other";
  changed.Items.clear();
  changed.WarehouseID = "wh-bar";
  auto again = service_->CaptureStockReceipt(ctx_, changed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->ID, "rc-1");
  // The warehouse of the first run, not the wh-bar that the resend asked for.
  EXPECT_EQ(again->WarehouseID, "wh-main");
  EXPECT_EQ(again->EventType, "StockReceiptCaptured");
  // Still the two rows of the first receipt.
  EXPECT_EQ(Written(), 2);

  // The same id with another kind of document is a conflict and not a replay, and it writes
  // nothing.
  auto other = service_->CaptureInventoryCount(ctx_, Count("cmd-1"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrDuplicateCommand)) << other.error().message();
  EXPECT_EQ(Written(), 2);
}

// Sends the other documents one after another into the same database, then finds each event by its
// type.
TEST_F(StockDocumentTest, TheOtherFourDocuments) {
  auto count = service_->CaptureInventoryCount(ctx_, Count());
  ASSERT_TRUE(count) << count.error().message();
  auto write_off = service_->CaptureStockWriteOff(ctx_, WriteOff());
  ASSERT_TRUE(write_off) << write_off.error().message();
  auto transfer = service_->CaptureStockTransfer(ctx_, Transfer());
  ASSERT_TRUE(transfer) << transfer.error().message();
  EXPECT_EQ(transfer->WarehouseID, "wh-main") << "the source";
  auto production = service_->CompleteProduction(ctx_, Production());
  ASSERT_TRUE(production) << production.error().message();

  // Works because each type occurs once here; the query would be ambiguous with two events of one
  // type.
  auto data = [&](std::string_view type) {
    return json::ParseWhole(db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = ?", {type}))
        .value()["payload"]["data"]
        .dump();
  };
  // The count and the write-off were sent without a document id, so the expected text takes the id
  // that the service returned.
  EXPECT_EQ(data("InventoryCountCaptured"),
            R"({"business_date_local":"2024-05-01","count_id":")" + count->ID +
                R"(","counted_at":"2024-05-01T21:00:00Z","items":[{"catalog_item_id":"ci-tea",)"
                R"("counted_quantity":"12.5","line_id":"cl-1","unit_code":"pcs"}],"restaurant_id":"rest-1",)"
                R"("warehouse_id":"wh-main"})");
  EXPECT_EQ(data("StockWriteOffCaptured"),
            R"({"business_date_local":"2024-05-01","items":[{"catalog_item_id":"ci-soup","line_id":"wl-1",)"
            R"("quantity":"2","unit_code":"portion"}],"reason":"","reason_code":"spoiled","restaurant_id":"rest-1",)"
            R"("warehouse_id":"wh-main","write_off_id":")" + write_off->ID +
                R"(","written_off_at":"2024-05-01T10:00:00-01:00"})");
  // Both warehouses are in the event: the default as the source and the trimmed wh-bar as the
  // destination.
  EXPECT_EQ(data("StockTransferCaptured"),
            R"({"business_date_local":"2024-05-01","destination_warehouse_id":"wh-bar","items":[{)"
            R"("catalog_item_id":"ci-stock","line_id":"tl-1","quantity":"3.0","unit_code":"l"}],)"
            R"("restaurant_id":"rest-1","transfer_id":"tr-1","transferred_at":"2024-05-01T10:00:00Z",)"
            R"("warehouse_id":"wh-main"})");
  EXPECT_EQ(data("ProductionCompleted"),
            R"({"business_date_local":"2024-05-01","completed_at":"2024-05-01T10:00:00Z","production_id":"pr-1",)"
            R"("quantity":"10.000","restaurant_id":"rest-1","semi_finished_catalog_item_id":"ci-stock",)"
            R"("unit_code":"l","warehouse_id":"wh-main"})");
  // Ordering by sequence_no shows that the events are queued in the order of the calls.
  EXPECT_EQ(db_.Text("SELECT group_concat(aggregate_type, ',') FROM (SELECT aggregate_type FROM pos_sync_outbox "
                     "ORDER BY sequence_no)"),
            "KitchenInventoryCount,KitchenStockWriteOff,StockTransfer,KitchenProduction");
}

// Each refusal of the table, on an otherwise valid document: an error of its kind, nothing written.
TEST_F(StockDocumentTest, RefusalsWriteNothing) {
  using Run = std::function<Result<StockCommandResult>(Service&)>;
  // One row of the table: how to send the spoiled document, and the kind and part of the message
  // expected in return.
  struct Case {
    const char* name;
    Run run;
    const ErrorKind* kind;
    const char* text;
  };
  // Each helper takes a function that damages one thing in a fresh valid command, so the refusal
  // can be traced to that change. The command is built when the case runs, so the cases do not
  // affect each other.
  auto receipt = [](auto spoil) -> Run {
    return [spoil](Service& s) {
      auto cmd = Receipt();
      spoil(cmd);
      return s.CaptureStockReceipt(Context::Background(), cmd);
    };
  };
  auto count = [](auto spoil) -> Run {
    return [spoil](Service& s) {
      auto cmd = Count();
      spoil(cmd);
      return s.CaptureInventoryCount(Context::Background(), cmd);
    };
  };
  auto write_off = [](auto spoil) -> Run {
    return [spoil](Service& s) {
      auto cmd = WriteOff();
      spoil(cmd);
      return s.CaptureStockWriteOff(Context::Background(), cmd);
    };
  };
  auto transfer = [](auto spoil) -> Run {
    return [spoil](Service& s) {
      auto cmd = Transfer();
      spoil(cmd);
      return s.CaptureStockTransfer(Context::Background(), cmd);
    };
  };
  auto production = [](auto spoil) -> Run {
    return [spoil](Service& s) {
      auto cmd = Production();
      spoil(cmd);
      return s.CompleteProduction(Context::Background(), cmd);
    };
  };
  using R = CaptureStockReceiptCommand;
  // Cases of one kind reuse the same default command id. That works because a refused command is
  // not remembered; if one were stored, the next case would come back as a successful replay and
  // fail.
  const Case cases[] = {
      {"blank command id", receipt([](R& c) { c.CommandID = " "; }), &kErrInvalidDomainOperation,
       "command_id is required"},
      {"unknown warehouse", receipt([](R& c) { c.WarehouseID = "wh-none"; }), &kErrInvalidDomainOperation,
       "kitchen warehouse required"},
      {"no supplier",
       receipt([](R& c) {
         // A single space, to show that the check is made on trimmed text.
         c.SupplierCounterpartyID = " ";
         c.SupplierNameSnapshot = "";
       }),
       &kErrInvalidDomainOperation, "receipt supplier is required"},
      {"date 2024-02-30", receipt([](R& c) { c.DocumentDate = "2024-02-30"; }), &kErrInvalidDomainOperation,
       "receipt document_date, business_date_local and received_at are required"},
      {"no receipt time", receipt([](R& c) { c.ReceivedAt.reset(); }), &kErrInvalidDomainOperation,
       "receipt document_date, business_date_local and received_at are required"},
      {"no currency", receipt([](R& c) { c.Currency = " "; }), &kErrInvalidDomainOperation,
       "receipt currency is required"},
      {"no lines", receipt([](R& c) { c.Items.clear(); }), &kErrInvalidDomainOperation, "receipt items are required"},
      {"line without item",
       receipt([](R& c) {
         // The suggestion id must not stand in for the missing catalog item.
         c.Items[1].CatalogItemID = "";
         c.Items[1].CatalogSuggestionID = "sugg-1";
       }),
       &kErrInvalidDomainOperation, "kitchen receipt line item required"},
      {"service item", receipt([](R& c) { c.Items[1].CatalogItemID = "ci-svc"; }), &kErrInvalidDomainOperation,
       "stock event catalog item must be active stock-capable item"},
      {"inactive item", receipt([](R& c) { c.Items[1].CatalogItemID = "ci-old"; }), &kErrInvalidDomainOperation,
       "stock event catalog item must be active stock-capable item"},
      {"unknown item", receipt([](R& c) { c.Items[1].CatalogItemID = "ci-none"; }), &kErrNotFound, ""},
      {"quantity 1,5", receipt([](R& c) { c.Items[1].Quantity = "1,5"; }), &kErrInvalidDomainOperation,
       "receipt line quantity and unit_code are required"},
      {"quantity 0", receipt([](R& c) { c.Items[1].Quantity = "0.000"; }), &kErrInvalidDomainOperation,
       "receipt line quantity and unit_code are required"},
      {"line total 0", receipt([](R& c) { c.Items[1].LineTotalMinor = 0; }), &kErrInvalidDomainOperation,
       "kitchen receipt line total required"},
      {"negative unit cost", receipt([](R& c) { c.Items[1].UnitCostMinor = -1; }), &kErrInvalidDomainOperation,
       "kitchen receipt line total required"},
      {"count without lines", count([](CaptureInventoryCountCommand& c) { c.Items.clear(); }),
       &kErrInvalidDomainOperation, "kitchen inventory count empty"},
      {"count of zero", count([](CaptureInventoryCountCommand& c) { c.Items[0].CountedQuantity = "0"; }),
       &kErrInvalidDomainOperation, "inventory count line catalog_item_id, counted_quantity and unit_code are required"},
      {"count one-digit month", count([](CaptureInventoryCountCommand& c) { c.BusinessDateLocal = "2024-5-01"; }),
       &kErrInvalidDomainOperation, "inventory count business_date_local and counted_at are required"},
      {"write-off without reason", write_off([](CaptureStockWriteOffCommand& c) { c.ReasonCode = " "; }),
       &kErrInvalidDomainOperation, "kitchen write-off reason required"},
      {"write-off negative", write_off([](CaptureStockWriteOffCommand& c) { c.Items[0].Quantity = "-2"; }),
       &kErrInvalidDomainOperation, "write-off line catalog_item_id, quantity and unit_code are required"},
      {"equal warehouses", transfer([](CaptureStockTransferCommand& c) { c.DestinationWarehouseID = "wh-main"; }),
       &kErrInvalidDomainOperation, "transfer warehouses must differ"},
      {"both default", transfer([](CaptureStockTransferCommand& c) { c.DestinationWarehouseID = ""; }),
       &kErrInvalidDomainOperation, "transfer warehouses must differ"},
      {"transfer without lines", transfer([](CaptureStockTransferCommand& c) { c.Items.clear(); }),
       &kErrInvalidDomainOperation, "transfer date and items are required"},
      {"transfer bad line", transfer([](CaptureStockTransferCommand& c) { c.Items[0].UnitCode = ""; }),
       &kErrInvalidDomainOperation, "transfer line is invalid"},
      {"production of a dish", production([](CompleteProductionCommand& c) { c.SemiFinishedCatalogItemID = "ci-soup"; }),
       &kErrInvalidDomainOperation, "production item must be active semi_finished catalog item"},
      {"production without recipe",
       production([](CompleteProductionCommand& c) { c.SemiFinishedCatalogItemID = "ci-bare"; }),
       &kErrInvalidDomainOperation, "kitchen production recipe required"},
      {"production without quantity", production([](CompleteProductionCommand& c) { c.Quantity = ""; }),
       &kErrInvalidDomainOperation, "production semi_finished_catalog_item_id, quantity and unit_code are required"},
      {"production without time", production([](CompleteProductionCommand& c) { c.CompletedAt.reset(); }),
       &kErrInvalidDomainOperation, "production business_date_local and completed_at are required"},
  };
  // Runs on the one service and database of the fixture, so the count below covers the whole
  // table.
  for (const Case& c : cases) {
    auto refused = c.run(*service_);
    // Fatal, because reading the error of an accepted document on the next line would make no
    // sense.
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << c.name << ": " << refused.error().message();
    // Looks for a part of the message. The unknown item has an empty text, which is found in any
    // message, so there just the error kind is tested.
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << c.name << ": " << refused.error().message();
  }
  EXPECT_EQ(Written(), 0);

  // Replaces the earlier grants: the operator may now write off stock but not receive it, and a
  // valid receipt is forbidden.
  db_.Grant({"pos.inventory.stock.write_off"});
  auto denied = service_->CaptureStockReceipt(ctx_, Receipt());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrForbidden));
  EXPECT_EQ(Written(), 0);
}

// Without a default, a blank warehouse has nothing to resolve to, while a named one still works.
TEST_F(StockDocumentTest, ARestaurantWithoutADefaultWarehouseNamesOne) {
  db_.Exec("UPDATE warehouse_reference SET is_default = 0");
  auto refused = service_->CaptureStockReceipt(ctx_, Receipt());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("kitchen warehouse required"), std::string::npos);
  CaptureStockReceiptCommand named = Receipt();
  // Padded, so the lookup has to trim the id, and the result must hold the trimmed form.
  named.WarehouseID = " wh-bar ";
  // Uses the command id of the refused receipt again; it is accepted as new because the refusal
  // stored nothing.
  auto taken = service_->CaptureStockReceipt(ctx_, named);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->WarehouseID, "wh-bar");
}

// No line cap: the outbox writer's envelope limit bounds a document, and a receipt just over it is
// refused with nothing written.
TEST_F(StockDocumentTest, AReceiptJustOverTheEnvelopeLimitIsRefused) {
  CaptureStockReceiptCommand big = Receipt("cmd-big");
  // Short values keep the line small, so the size of the document can be set closely by the number
  // of lines.
  const StockReceiptLineCommand line{.LineID = "x", .CatalogItemID = "ci-tea", .Quantity = "1", .UnitCode = "pcs",
                                     .LineTotalMinor = 1, .Currency = "RUB"};
  // Size one line in the payload, then fill to just past 2 MiB with a name snapshot on the last line.
  big.Items.assign(1, line);
  // The size is measured from the payload type and not the command, as that is what the envelope
  // holds. The added 1 is the comma between lines. In the compact form shown by the first test
  // such a line takes 179 bytes, so per_line is 180.
  const std::size_t per_line = json::EncodeText(StockReceiptLinePayload{.CatalogItemID = "ci-tea",
                                                                         .Currency = "RUB",
                                                                         .LineID = "x",
                                                                         .LineTotalMinor = 1,
                                                                         .Quantity = "1",
                                                                         .UnitCode = "pcs"})
                                   .size() +
                               1;
  // Stops 10 lines short of the limit. With 180 bytes a line, 2 MiB gives 2097152 / 180 = 11650,
  // less 10 is 11640 lines, or about 2095200 bytes.
  const std::size_t lines = shared::kMaxEdgeToCloudEnvelopeBytes / per_line - 10;
  big.Items.assign(lines, line);
  // Adds the length of 12 lines where 10 were left out, so the lines alone pass the limit: 2095200
  // + 2160 = 2097360 against 2097152. The document header and the envelope come on top.
  big.Items.back().NameSnapshot = std::string(12 * per_line, 'n');
  auto refused = service_->CaptureStockReceipt(ctx_, big);
  ASSERT_FALSE(refused);
  // An oversized document is reported as an invalid operation, like the other refusals, and its
  // message names the limit.
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  EXPECT_NE(refused.error().message().find("2 MiB"), std::string::npos) << refused.error().message();
  EXPECT_EQ(Written(), 0);

  // The same document a little shorter goes through: lines are not capped.
  big.Items.back().NameSnapshot = std::string(per_line, 'n');
  // A thousand lines fewer leaves ample room for the header and the envelope, while more than ten
  // thousand lines remain.
  big.Items.resize(lines - 1000);
  // Sent with the command id of the refused attempt, which is still unused.
  auto accepted = service_->CaptureStockReceipt(ctx_, big);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(Written(), 2);
}

// The same document sent at once from several threads: one event, every answer the same document.
TEST_F(StockDocumentTest, ConcurrentResendsWriteOneEvent) {
  constexpr int kThreads = 8;
  // Starts each slot as a failure, so a thread that never stored its answer would be noticed. The
  // vector has its full size from the start, and each thread writes to its own element, so no lock
  // is needed.
  std::vector<Result<StockCommandResult>> results(kThreads, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  // Holds the threads back until they have all been created, so that their calls overlap as much
  // as possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      CaptureInventoryCountCommand cmd = Count("cmd-once");
      cmd.CountID = "";  // every attempt that is not a replay would make its own id
      // Assertions are left to the main thread; here the answer is just stored.
      results[i] = service_->CaptureInventoryCount(ctx_, cmd);
    });
  }
  go = true;
  // The results may be read after the joins, when no thread can still be writing to them.
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    // Equal ids mean that the losers got the winner's stored document and not one of their own.
    EXPECT_EQ(r->ID, results[0]->ID);
    if (!r->Replayed) ++fresh;
  }
  // One thread wrote the event and the other seven were answered as replays; the outbox row count
  // confirms it from the database side.
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);
}

}  // namespace norva::inventory::app::stock_documents_test
