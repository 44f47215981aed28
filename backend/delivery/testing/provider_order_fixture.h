/*
 * Builds a seeded, fully wired delivery site around one database and gives tests short calls that
 * drive provider orders through it. The constructor seeds the rows, builds the services over one
 * repository, attaches the sinks and then makes the executors, all sharing one clock and one
 * pricing port. Accept sends a create envelope through the create executor, acknowledges the
 * resulting projection and follows the intake to the fulfilment; Act then works on that fulfilment
 * by the delivery order's id. Failed results are turned into exceptions, so a test can use the
 * returned values directly.
 */
#pragma once
// An accepted provider order and everything that works on it afterwards, for delivery tests and
// benchmarks: the intake site of intake_site_fixture.h on a migrated database, the services as the
// composition builds them with the provider projection sink and the fact reader attached, the create,
// courier-fact, payment-fact and amend executors over the delivery inbox, and the "delivery.create"
// that accepts an order with its projection revision 1 acknowledged. No test framework; every
// failure of a set-up step throws.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/delivery/app/amend_executor.h"
#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/fulfillment_executor.h"
#include "backend/delivery/app/payment_executor.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/intake_site_fixture.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"

namespace norva::delivery::testing {

namespace provider_docs = exchange::delivery_documents;

// Takes the place of 'emp-mgr' in the constructor, so SQL and commands for this site must name the
// manager by this id.
inline constexpr char kManagerID[] = "0190f065-0000-7000-8000-000000000002";
inline const Time kProviderNow = ParseRFC3339("2026-12-16T10:30:00Z").value();
// At MenuPrice the soup line is 500 * 2 + 80 = 1080, the modifiers being counted once and not per
// portion, and the tea is 200. That makes a subtotal of 1280, tax of 128 and a total of 1408.
inline const std::vector<CloudLine> kProviderBasket = {{"x1", "mi-soup", 2, true}, {"x2", "mi-tea", 1, false}};

// The composite repository as the projection sink's reader.
class SiteProjectionReader final : public app::projectionReader {
 public:
  // Shares ownership, so the sink that holds this reader keeps the repository alive too.
  explicit SiteProjectionReader(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}
  Result<Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view id) override {
    return repo_->GetFulfillmentByOrder(ctx, id);
  }
  Result<order::Order> GetOrder(const Context& ctx, std::string_view id) override { return repo_->GetOrder(ctx, id); }

 private:
  std::shared_ptr<posstore::Repository> repo_;
};

// Needs a database that is already migrated and not yet seeded, because the constructor inserts
// rows with fixed ids. Two kinds of id run through the methods: the provider's delivery order id,
// which finds intakes and projections, and the site's own order id, taken from the intake's
// OrderID, which finds the fulfilment.
class ProviderOrderSite {
 public:
  explicit ProviderOrderSite(std::shared_ptr<sqldb::Db> db, const std::string& extra_sql = "")
      : db_(std::move(db)), tx_(std::make_shared<sqlite::TxManager>(db_)) {
    // extra_sql runs last, so it can change any seeded row, but it isn't passed through Uuidified:
    // it has to use kRestaurantID, kNodeID and kManagerID, not 'rest-1', 'node-1' or 'emp-mgr'.
    testkit::Exec(*db_, IntakeSiteBaseSQL({app::kPermissionManage}) + PublishedSettingsSQL(true) +
                            NumberBlockSQL("nb-1", 1, 900, 1) +
                            // The inbox records deciding employees by their UUIDv7 ids.
                            "UPDATE employees SET id = '" + kManagerID + "' WHERE id = 'emp-mgr';" + extra_sql);
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(db_);
    // The delivery store has to join the options before the composite repository is constructed
    // from them.
    stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db_)));
    repo = std::make_shared<posstore::Repository>(db_, stores);
    deps = composition::Build(repo, tx_, ids, clock, {});
    // The session epoch exists only once Build has made the auth service, so the seeded sessions
    // are matched to it here and not in the seed SQL. Their last activity is set to the fixed
    // clock's starting time.
    testkit::Exec(*db_, "UPDATE auth_sessions SET process_epoch = ?, last_seen_at = ?",
                  {deps->Auth->RuntimeSessionEpoch(), FormatRFC3339(kProviderNow)});
    service = deps->Delivery;
    inbox = std::make_shared<delivery::store::InboxRepository>(db_);
    // The same object as inbox, so what the sinks write through one is read back through the
    // other.
    journal = inbox;
    pricing = composition::DeliveryPricingPortOf(deps->Pricing);
    // The sinks and the reader are attached before any order can be accepted; Accept reads a
    // projection back and throws if it can't get one.
    service->WithDecisionOutcomeSink(std::make_shared<app::DeliveryDecisionOutcomeSink>(journal, pricing));
    projections = std::make_shared<app::DeliveryFulfillmentProjectionSink>(journal);
    projections->WithPricing(std::make_shared<SiteProjectionReader>(repo), pricing);
    service->WithFulfillmentProjectionSink(projections);
    service->WithExternalFactReader(inbox);
    create = std::make_shared<app::DeliveryCreateExecutor>(tx_, journal,
                                                            std::make_shared<app::ServiceIntakeSubmitter>(service),
                                                            pricing, clock);
    facts = std::make_shared<app::DeliveryFulfillmentExecutor>(
        tx_, inbox, std::make_shared<app::RepositoryFactReader>(repo),
        std::make_shared<app::ServiceFulfillmentApplier>(service), clock);
    // One object serves the amend executor twice, as its amendment ports and as its operator
    // authorizer.
    auto ports = std::make_shared<app::ServiceAmendmentPorts>(service);
    amend = std::make_shared<app::DeliveryAmendExecutor>(tx_, inbox, ports, clock);
    amend->WithPricing(pricing).WithOperatorAuthorizer(ports);
  }

  // The operator of the site on this node.
  static shared::CommandMeta Operator() {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    // The seed's node id was rewritten to kNodeID, so the command must carry the same one.
    meta.NodeDeviceID = kNodeID;
    return meta;
  }

  // The create envelope of the basket priced as declared, ready at the time.
  std::string CreateEnvelope(const std::string& command, const std::string& order, const std::vector<CloudLine>& lines,
                             const Price& declared, Time ready_at) const {
    // The restaurant, node and 1 given here are the same three values Accept passes to
    // ExecuteCreate; change them together.
    provider_docs::Doc e = provider_docs::CreateEnvelope({kRestaurantID, kNodeID, 1}, command, order, kIntegrationID);
    // Valid from 10:29 to 11:30 around the 10:30 start. Both times come from kProviderNow and not
    // from clock, so moving the clock doesn't shift them.
    e["issued_at"] = FormatRFC3339(kProviderNow - std::chrono::minutes(1));
    e["expires_at"] = FormatRFC3339(kProviderNow + std::chrono::hours(1));
    provider_docs::Doc payload;
    payload["external_order_id"] = "ext-" + order;
    payload["restaurant_id"] = kRestaurantID;
    payload["fulfillment_mode"] = "delivery";
    payload["ready_at"] = FormatRFC3339(ready_at);
    payload["recipient"] = provider_docs::Doc::parse(RecipientJSON("Анна"));
    // The currency is taken from the declared price, so the two agree, while the amounts are
    // independent: a caller can declare a price that differs from the menu's.
    payload["basket"] = {{"currency", declared.Currency},
                         {"lines", provider_docs::Doc::parse(BasketLinesJSON(lines))}};
    // Encoded and parsed again so that the price is nested as an object and not as a string.
    payload["declared_price"] = provider_docs::Doc::parse(json::EncodeText(declared));
    e["payload"] = payload;
    return provider_docs::Text(e);
  }
  static std::string RecipientJSON(const std::string& name) {
    // The name is pasted in unescaped, so it must be free of quotes and backslashes.
    return R"({"display_name":")" + name +
           R"(","contacts":[{"kind":"phone","value":"+79990000000","source":"customer"}],)"
           R"("external_customer_id":null,"address":{"formatted":"Тверская 1","country_code":"RU"}})";
  }

  // Accepts a provider order of the basket at menu prices, ready two hours ahead, and acknowledges
  // its projection revision 1. Answers the fulfilment.
  ::norva::delivery::Fulfillment Accept(const std::string& command, const std::string& order,
                     const std::vector<CloudLine>& lines = kProviderBasket) {
    // Ready at 12:30, two hours after kProviderNow.
    auto r = create->ExecuteCreate(ctx, CreateEnvelope(command, order, lines, MenuPrice(lines), kProviderNow + std::chrono::hours(2)),
                                   kRestaurantID, kNodeID, 1);
    // A result without an error doesn't yet prove acceptance; the intake's OrderID below does, and
    // the result's JSON goes into the exception when it is absent.
    if (!r) throw std::runtime_error("create: " + r.error().message());
    AcknowledgeLatest(order);
    auto in = repo->GetDeliveryIntake(ctx, order);
    if (!in || !in->OrderID) throw std::runtime_error("create did not accept the order: " + r->JSON);
    return FulfillmentOfOrder(*in->OrderID);
  }

  exchange::DeliveryProjection Latest(const std::string& delivery_order_id) {
    auto p = inbox->LatestProjectionForDeliveryOrder(ctx, delivery_order_id);
    if (!p) throw std::runtime_error("projection: " + p.error().message());
    return *p;
  }
  json::Json LatestDoc(const std::string& delivery_order_id) { return json::Json::parse(Latest(delivery_order_id).JSON); }
  void AcknowledgeLatest(const std::string& delivery_order_id) {
    exchange::DeliveryProjection p = Latest(delivery_order_id);
    // Id, revision and hash come from the same projection just read, so they belong together. Only
    // the latest revision is acknowledged; a later one needs another call.
    auto st = inbox->AcknowledgeProjection(ctx, p.ProjectionID, p.Revision, p.Hash, kProviderNow);
    if (!st) throw std::runtime_error("ack: " + st.error().message());
  }
  ::norva::delivery::Fulfillment FulfillmentOfOrder(const std::string& order_id) {
    auto f = repo->GetFulfillmentByOrder(ctx, order_id);
    if (!f) throw std::runtime_error("fulfilment: " + f.error().message());
    return *f;
  }
  ::norva::delivery::Fulfillment FulfillmentOf(const std::string& delivery_order_id) {
    auto in = repo->GetDeliveryIntake(ctx, delivery_order_id);
    if (!in || !in->OrderID) throw std::runtime_error("no accepted intake");
    return FulfillmentOfOrder(*in->OrderID);
  }
  // An operator action on the provider fulfilment of the delivery order.
  ::norva::delivery::Fulfillment Act(const std::string& delivery_order_id, const std::string& action,
                                     const std::string& command) {
    ::norva::delivery::Fulfillment f = FulfillmentOf(delivery_order_id);
    app::FulfillmentActionCommand cmd;
    // The whole metadata base is assigned first, so that it can't overwrite the fields set below.
    static_cast<shared::CommandMeta&>(cmd) = Operator();
    cmd.CommandID = command;
    cmd.FulfillmentID = f.ID;
    cmd.Action = action;
    // Read just before the call, so the action is sent with the current version. A test of a stale
    // version has to call the service itself.
    cmd.ExpectedVersion = f.Version;
    auto r = service->ApplyFulfillmentActionAsOperator(ctx, cmd);
    if (!r) throw std::runtime_error(action + ": " + r.error().message());
    return r->Fulfillment;
  }

  // Initialised here because the constructor body already hands clock and ids to Build.
  std::shared_ptr<clock::FixedClock> clock = std::make_shared<clock::FixedClock>(kProviderNow);
  std::shared_ptr<idgen::Generator> ids = std::make_shared<idgen::UUIDGenerator>();
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<composition::Deps> deps;
  std::shared_ptr<app::Service> service;
  std::shared_ptr<delivery::store::InboxRepository> inbox;
  std::shared_ptr<store::InboxRepository> journal;
  std::shared_ptr<app::PricingPort> pricing;
  std::shared_ptr<app::DeliveryFulfillmentProjectionSink> projections;
  std::shared_ptr<app::DeliveryCreateExecutor> create;
  std::shared_ptr<app::DeliveryFulfillmentExecutor> facts;
  std::shared_ptr<app::DeliveryAmendExecutor> amend;
  Context ctx = Context::Background();

 private:
  // Must stay declared before tx_, which is initialised from it.
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<tx::Manager> tx_;
};

}  // namespace norva::delivery::testing
