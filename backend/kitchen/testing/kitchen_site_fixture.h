#pragma once
// The kitchen service's tests on a migrated database: the paired site with its sync producer, the
// dining and menu seeds, the kitchen workshop, order o-1 with lines l-1 to l-4, the role granted every
// kitchen permission, the composite over the kitchen, catalog and recipe stores, a fixed clock and a
// sequence id generator. Helpers read back what the service wrote.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/catalog/store/repository.h"
#include "backend/kitchen/app/service.h"
#include "backend/kitchen/testing/kitchen_seed_fixture.h"
#include "backend/kitchen/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/recipe/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/outbox/envelope_json.h"  // the JSON form of proposals
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"

namespace norva::kitchen::app::test_site {

class KitchenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Exec(testkit::kSyncProducerSQL);
    db_.Exec(testkit::kDiningSeedSQL);
    db_.Exec(order::store_test_seed::kMenuSeedSQL);
    db_.Exec(test_seed::kKitchenSectionSQL);
    db_.Exec(test_seed::OrderSQL("o-1"));
    for (const char* line : {"l-1", "l-2", "l-3", "l-4"}) db_.Exec(test_seed::OrderLineSQL(line, "o-1"));
    db_.Grant({"pos.kitchen.view", "pos.kitchen.status.change", "pos.kitchen.recipe.view",
               "pos.kitchen.catalog.suggest", "pos.kitchen.recipe.suggest"});
  }

  static shared::CommandMeta Operator(std::string command_id = "") {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.CommandID = std::move(command_id);
    return meta;
  }
  // The new ticket kt-<n> of line l-<n>, created at the clock's time.
  void CreateTicket(int n, std::string status = kTicketNew) {
    Ticket t = test_seed::SoupTicket("kt-" + std::to_string(n), "o-1", "l-" + std::to_string(n), clock_->Now());
    t.Status = std::move(status);
    ASSERT_TRUE(kitchen_->CreateKitchenTicket(ctx_, t));
  }
  // The data of the outbox rows of one event type, by sequence number.
  std::vector<json::Json> EventData(std::string_view event_type) {
    std::vector<json::Json> data;
    auto rows = repo_->ListOutboxByCommandType(ctx_, event_type, 500);
    EXPECT_TRUE(rows);
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      data.push_back(json::ParseWhole(it->PayloadJSON).value()["payload"]["data"]);
    }
    return data;
  }
  std::int64_t Count(const std::string& sql) { return db_.Count(sql); }
  // Rows the service may write: ticket events, proposals and outbox rows.
  std::int64_t Written() {
    return Count("SELECT (SELECT COUNT(*) FROM kitchen_ticket_events) + (SELECT COUNT(*) FROM kitchen_proposals) + "
                 "(SELECT COUNT(*) FROM pos_sync_outbox) + (SELECT COUNT(*) FROM local_event_log)");
  }

  testkit::MigratedDb db_;
  std::shared_ptr<store::Repository> kitchen_ = store::NewRepository(db_.db());
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithKitchenRepository(kitchen_),
      posstore::WithCatalogRepository(catalog::store::NewRepository(db_.db())),
      posstore::WithRecipeRepository(recipe::store::NewRepository(db_.db())));
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00.25Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  std::shared_ptr<Service> service_ = NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), ids_, clock_},
                                                 testkit::SiteTestSessions(clock_), Options{});
  Context ctx_ = Context::Background();
};

}  // namespace norva::kitchen::app::test_site
