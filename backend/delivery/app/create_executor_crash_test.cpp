// A process killed with SIGKILL inside the transaction of a "delivery.create" command leaves nothing of
// it: no journalled command, intake, order, fulfilment, spent number, line binding, result or
// projection; killed just after the commit, it leaves all of them. Executing the command again on the
// reopened file gives the outcome a first run gives: a fresh acceptance, or the stored result.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/intake_site_fixture.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"

namespace norva::delivery::app::create_executor_crash_test {

using namespace std::chrono_literals;
namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;

constexpr char kDirVariable[] = "NORVA_DELIVERY_CREATE_CRASH_DIR";
const Time kNow = ParseRFC3339("2026-12-16T10:30:00Z").value();
const std::vector<fx::CloudLine> kBasket = {{"x1", "mi-soup", 2, true}, {"x2", "mi-tea", 1, false}};
const std::string kCommand = docs::Id('c', 1);
const std::string kOrder = docs::Id('d', 1);

// Where the process kills itself.
enum class KillAt {
  kResultWrite,      // the intake, order, fulfilment, number and bindings written, the result not yet
  kProjectionWrite,  // every row written, the transaction not yet committed
  kAfterCommit,      // ExecuteCreate has returned
};

// The inbox as the executor sees it, killing the process on the way through.
class KillingInbox final : public deliveryCommandInbox {
 public:
  KillingInbox(std::shared_ptr<store::InboxRepository> inner, KillAt at) : inner_(std::move(inner)), at_(at) {}
  Result<inbox::PersistedCommand> Persist(const Context& ctx, std::string_view envelope, std::string_view restaurant_id,
                                          std::string_view node_id, std::int64_t generation,
                                          Time received_at) override {
    return inner_->Persist(ctx, envelope, restaurant_id, node_id, generation, received_at);
  }
  Result<exchange::DeliveryResult> LatestResult(const Context& ctx, std::string_view command_id) override {
    return inner_->LatestResult(ctx, command_id);
  }
  Result<exchange::DeliveryResult> RecordResult(const Context& ctx, std::string_view document) override {
    if (at_ == KillAt::kResultWrite) std::raise(SIGKILL);
    return inner_->RecordResult(ctx, document);
  }
  Result<exchange::DeliveryProjection> RecordProjection(const Context& ctx, std::string_view document) override {
    auto recorded = inner_->RecordProjection(ctx, document);
    if (at_ == KillAt::kProjectionWrite) std::raise(SIGKILL);
    return recorded;
  }

 private:
  std::shared_ptr<store::InboxRepository> inner_;
  KillAt at_;
};

// The services over the file as the runtime wires them, with the create executor over the inbox the
// caller wraps (none: the inbox itself).
struct Node {
  explicit Node(std::shared_ptr<sqldb::Db> opened, std::optional<KillAt> kill = std::nullopt) : db(std::move(opened)) {
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(db);
    stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db)));
    auto repo = std::make_shared<posstore::Repository>(db, stores);
    auto clock = std::make_shared<clock::FixedClock>(kNow);
    auto tx = std::make_shared<sqlite::TxManager>(db);
    deps = composition::Build(repo, tx, std::make_shared<idgen::UUIDGenerator>(), clock, {});
    auto journal = std::make_shared<store::InboxRepository>(db);
    auto pricing = composition::DeliveryPricingPortOf(deps->Pricing);
    deps->Delivery->WithDecisionOutcomeSink(std::make_shared<DeliveryDecisionOutcomeSink>(journal, pricing));
    std::shared_ptr<deliveryCommandInbox> inbox = journal;
    if (kill) inbox = std::make_shared<KillingInbox>(journal, *kill);
    executor = std::make_shared<DeliveryCreateExecutor>(
        tx, inbox, std::make_shared<ServiceIntakeSubmitter>(deps->Delivery), pricing, clock);
  }
  Result<exchange::DeliveryResult> Execute() {
    return executor->ExecuteCreate(Context::Background(), Envelope(), fx::kRestaurantID, fx::kNodeID, 1);
  }

  // The command: the basket priced as the node prices it, ready in two hours.
  static std::string Envelope() {
    docs::Doc e = docs::CreateEnvelope({fx::kRestaurantID, fx::kNodeID, 1}, kCommand, kOrder, fx::kIntegrationID);
    e["issued_at"] = FormatRFC3339(kNow - 1min);
    e["expires_at"] = FormatRFC3339(kNow + 1h);
    const Price declared = fx::MenuPrice(kBasket);
    docs::Doc payload;
    payload["external_order_id"] = "ext-" + kOrder;
    payload["restaurant_id"] = fx::kRestaurantID;
    payload["fulfillment_mode"] = "delivery";
    payload["ready_at"] = FormatRFC3339(kNow + 2h);
    payload["recipient"] = docs::Doc::parse(
        R"({"display_name":"Анна","contacts":[{"kind":"phone","value":"+79990000000","source":"customer"}],)"
        R"("external_customer_id":null,"address":{"formatted":"Тверская 1","country_code":"RU"}})");
    payload["basket"] = {{"currency", declared.Currency}, {"lines", docs::Doc::parse(fx::BasketLinesJSON(kBasket))}};
    payload["declared_price"] = docs::Doc::parse(json::EncodeText(declared));
    e["payload"] = payload;
    return docs::Text(e);
  }

  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<composition::Deps> deps;
  std::shared_ptr<DeliveryCreateExecutor> executor;
};

// The child's part; never returns. Exits with 1 when setting up or the command fails. The file gets
// the baseline and the intake site; the command runs until the process kills itself.
[[noreturn]] void ExecuteUntilKilled(const std::string& dir, KillAt at) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/intake.db", nullptr);
  if (!opened) std::_Exit(1);
  const Context ctx = Context::Background();
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!baseline || !(*opened)->ExecContext(ctx, std::string(*baseline))) std::_Exit(1);
  if (!(*opened)->ExecContext(ctx, fx::IntakeSiteBaseSQL({kPermissionManage}) + fx::PublishedSettingsSQL(true) +
                                       fx::NumberBlockSQL("nb-1", 1, 12, 1))) {
    std::_Exit(1);
  }
  Node node(*opened, at);
  if (!node.Execute()) std::_Exit(1);
  std::raise(SIGKILL);
  std::_Exit(3);
}

// What the command left, table by table, in one text.
std::string Left(sqldb::Db& db) {
  return testkit::Text(
      db,
      "SELECT 'inbox=' || (SELECT COUNT(*) FROM delivery_command_inbox) || ' intakes=' || "
      "(SELECT COUNT(*) FROM delivery_intakes) || ' orders=' || (SELECT COUNT(*) FROM orders) || ' lines=' || "
      "(SELECT COUNT(*) FROM order_lines) || ' fulfilments=' || (SELECT COUNT(*) FROM fulfillments) || "
      "' next_seq=' || (SELECT next_seq FROM delivery_number_blocks WHERE id = 'nb-1') || ' bindings=' || "
      "(SELECT COUNT(*) FROM delivery_external_line_bindings) || ' results=' || "
      "(SELECT COUNT(*) FROM delivery_command_results) || ' projections=' || "
      "(SELECT COUNT(*) FROM delivery_projections) || ' events=' || (SELECT COUNT(*) FROM pos_sync_outbox)");
}
constexpr char kNothing[] =
    "inbox=0 intakes=0 orders=0 lines=0 fulfilments=0 next_seq=1 bindings=0 results=0 projections=0 events=0";
constexpr char kEverything[] =
    "inbox=1 intakes=1 orders=1 lines=2 fulfilments=1 next_seq=2 bindings=2 results=1 projections=1 events=4";

class CreateExecutorCrash : public ::testing::TestWithParam<KillAt> {};

TEST_P(CreateExecutorCrash, LeavesNothingOrEverythingAndRunsAgainAsAFirstRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const KillAt at = GetParam();
  const bool committed = at == KillAt::kAfterCommit;
  const norva::testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(ExecuteUntilKilled(dir, at), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  auto opened = sqlite::OpenWithDriver(dir + "/intake.db", nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<sqldb::Db> db = *opened;
  EXPECT_EQ(testkit::Text(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Left(*db), committed ? kEverything : kNothing);
  const std::string stored = committed ? testkit::Text(*db, "SELECT result_json FROM delivery_command_results") : "";

  Node node(db);
  auto again = node.Execute();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Left(*db), kEverything);
  const json::Json doc = json::Json::parse(again->JSON);
  EXPECT_EQ(doc["state"], "succeeded");
  EXPECT_EQ(doc["result_revision"], 1);
  EXPECT_EQ(doc["status_version"], 2);
  EXPECT_EQ(testkit::Text(*db, "SELECT state || ' ' || number_display FROM fulfillments"), "scheduled D-0001");
  if (committed) {
    EXPECT_EQ(again->JSON, stored) << "a replay answers the stored result";
  }
  ASSERT_TRUE(db->Close());
}

INSTANTIATE_TEST_SUITE_P(InsideAndAfterTheTransaction, CreateExecutorCrash,
                         ::testing::Values(KillAt::kResultWrite, KillAt::kProjectionWrite, KillAt::kAfterCommit),
                         [](const ::testing::TestParamInfo<KillAt>& info) {
                           switch (info.param) {
                             case KillAt::kResultWrite: return std::string("BeforeTheResult");
                             case KillAt::kProjectionWrite: return std::string("BeforeTheCommit");
                             case KillAt::kAfterCommit: return std::string("AfterTheCommit");
                           }
                           return std::string();
                         });

}  // namespace norva::delivery::app::create_executor_crash_test
