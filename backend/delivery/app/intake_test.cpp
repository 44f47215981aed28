// Provider intakes on a migrated database through the services as the composition wires them: the
// create executor, admission and trial pricing, operator decisions, expiry and order numbers.

#include <gtest/gtest.h>

#include <thread>

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/intake_site_fixture.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"

namespace norva::delivery::app::intake_test {

using namespace std::chrono_literals;
using namespace domainerror;
namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;

// Every envelope time and the fixed clock start from this instant, so limits such as "expires
// exactly now" can be tested to the second without the wall clock.
const Time kNow = ParseRFC3339("2026-12-16T10:30:00Z").value();

// GoogleTest builds a new fixture object for each test, so each one starts with its own migrated
// database, clock and services. The member initializers make only the database, clock, id
// generator and transaction manager; the rest stays null until SetUp or the test itself wires it.
class IntakeTest : public ::testing::Test {
 protected:
  // The block runs from 1 to 12 with 1 as the next number, so a first accepted order takes number
  // 1 and 12 are left before that.
  void SetUp() override { Seed(true, fx::NumberBlockSQL("nb-1", 1, 12, 1)); }

  // Writes the site rows, then wires the repository, services, outcome sink and create executor
  // over them. The order matters: the session row can take its process epoch only once Build has
  // made the Auth service, and the executor needs the service, journal and pricing port made
  // before it.
  void Seed(bool auto_accept, const std::string& blocks) {
    db_.Exec(fx::IntakeSiteBaseSQL({kPermissionManage}) + fx::PublishedSettingsSQL(auto_accept) + blocks);
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(db_.db());
    stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db_.db())));
    repo_ = std::make_shared<posstore::Repository>(db_.db(), stores);
    // The composition gets the same clock, id generator and transaction manager as the fixture, so
    // advancing clock_ in a test moves time for the services too.
    deps_ = composition::Build(repo_, tx_, ids_, clock_, {});
    // The site's session belongs to this run and was seen just now.
    db_.Exec("UPDATE auth_sessions SET process_epoch = ?, last_seen_at = ?",
             {deps_->Auth->RuntimeSessionEpoch(), FormatRFC3339(kNow)});
    service_ = deps_->Delivery;
    // inbox_ and journal_ point to one object. The executor and the sink write through journal_,
    // and the tests read results and projections back through inbox_.
    inbox_ = std::make_shared<delivery::store::InboxRepository>(db_.db());
    journal_ = inbox_;
    pricing_ = composition::DeliveryPricingPortOf(deps_->Pricing);
    // The sink carries later decisions, such as an approval, a rejection or an expiry, back to the
    // provider command as a new result revision. It uses the same journal as the executor, so
    // LatestResult sees both the first result and the later ones.
    service_->WithDecisionOutcomeSink(std::make_shared<DeliveryDecisionOutcomeSink>(journal_, pricing_));
    executor_ = std::make_shared<DeliveryCreateExecutor>(tx_, journal_, std::make_shared<ServiceIntakeSubmitter>(service_),
                                                         pricing_, clock_);
  }

  // A "delivery.create" envelope of the lines, priced as declared, ready at the time.
  std::string Envelope(const std::string& command, const std::string& order, const std::vector<fx::CloudLine>& lines,
                       const Price& declared, Time ready_at, const std::function<void(docs::Doc&)>& edit = nullptr) {
    docs::Doc e = docs::CreateEnvelope({fx::kRestaurantID, fx::kNodeID, 1}, command, order, fx::kIntegrationID);
    // Issued a minute ago and good for an hour, the command is live by default. The refusal cases
    // move expires_at to kNow to make it expired.
    e["issued_at"] = FormatRFC3339(kNow - 1min);
    e["expires_at"] = FormatRFC3339(kNow + 1h);
    docs::Doc payload;
    payload["external_order_id"] = "ext-" + order;
    payload["restaurant_id"] = fx::kRestaurantID;
    payload["fulfillment_mode"] = "delivery";
    payload["ready_at"] = FormatRFC3339(ready_at);
    payload["recipient"] = docs::Doc::parse(
        R"({"display_name":"Анна","contacts":[{"kind":"phone","value":"+79990000000","source":"customer"}],)"
        R"("external_customer_id":null,"address":{"formatted":"Тверская 1","country_code":"RU"}})");
    // The basket takes its currency from the declared price, so the two agree unless an edit
    // changes one of them. That lets a test reach the check against the site's currency by
    // changing only the declared price.
    payload["basket"] = {{"currency", declared.Currency}, {"lines", docs::Doc::parse(fx::BasketLinesJSON(lines))}};
    payload["declared_price"] = docs::Doc::parse(json::EncodeText(declared));
    e["payload"] = payload;
    // The edit runs last, on the finished envelope, so it can override any header or payload field
    // set above. A null function leaves the envelope as built.
    if (edit) edit(e);
    return docs::Text(e);
  }
  // Calls the executor directly with the same restaurant, node and 1 that Envelope writes into the
  // header, so a refusal comes from the envelope's other content or from the state of the site.
  Result<exchange::DeliveryResult> Execute(const std::string& envelope) {
    return executor_->ExecuteCreate(ctx_, envelope, fx::kRestaurantID, fx::kNodeID, 1);
  }
  json::Json Doc(const exchange::DeliveryResult& r) { return json::Json::parse(r.JSON); }
  // The result is dereferenced without a check, so call this only for an order whose intake is
  // already stored; a test that expects no intake counts rows instead.
  Intake Stored(const std::string& order) { return *deps_->Repo->GetDeliveryIntake(ctx_, order); }
  // The table name is joined into the statement because SQL parameters can bind values but not
  // table names.
  std::int64_t Count(const std::string& table) { return db_.Count("SELECT COUNT(*) FROM " + table); }

  static shared::CommandMeta Operator() {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.NodeDeviceID = fx::kNodeID;
    return meta;
  }
  // Assigning through the base reference fills only the CommandMeta part and leaves the other
  // fields at their defaults, so callers add a reason code themselves. The version is the one the
  // operator believes current; an intake just stored as waiting has version 1.
  IntakeCommand Decision(const std::string& command, const std::string& order, std::int64_t version) {
    IntakeCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.NodeDeviceID = fx::kNodeID;
    cmd.CommandID = command;
    cmd.DeliveryOrderID = order;
    cmd.ExpectedVersion = version;
    return cmd;
  }

  // Declared first because tx_ takes db_.db() in its initializer, and members are initialized in
  // declaration order. Destruction runs the other way, so the database outlives everything that
  // holds its handle.
  testkit::MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<idgen::Generator> ids_ = std::make_shared<idgen::UUIDGenerator>();
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<posstore::Repository> repo_;
  std::shared_ptr<composition::Deps> deps_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<delivery::store::InboxRepository> inbox_;
  std::shared_ptr<store::InboxRepository> journal_;
  std::shared_ptr<PricingPort> pricing_;
  std::shared_ptr<DeliveryCreateExecutor> executor_;
  Context ctx_ = Context::Background();
};

// One line with modifiers and one without, so pricing and line binding see both kinds. The line
// ids x1 and x2 come back in the binding check.
const std::vector<fx::CloudLine> kBasket = {{"x1", "mi-soup", 2, true}, {"x2", "mi-tea", 1, false}};

TEST_F(IntakeTest, AMatchingPriceIsAcceptedWithItsNumberBindingsResultAndProjection) {
  const std::string cmd = docs::Id('c', 1), order = docs::Id('d', 1);
  auto r = Execute(Envelope(cmd, order, kBasket, fx::MenuPrice(kBasket), kNow + 2h));
  ASSERT_TRUE(r) << r.error().message();
  json::Json doc = Doc(*r);
  ASSERT_EQ(doc["state"], "succeeded") << r->JSON << "\n" << json::EncodeText(Stored(order).Comparison);
  // The first result of a create has status version 2 and result revision 1. A later decision on
  // the same command moves these to 3 and 2, as the price approval test checks.
  EXPECT_EQ(doc["status_version"], 2);
  EXPECT_EQ(doc["result_revision"], 1);
  EXPECT_TRUE(doc["error"].is_null());
  const Intake in = Stored(order);
  EXPECT_EQ(in.State, kIntakeAccepted);
  ASSERT_TRUE(in.FulfillmentID);
  auto f = deps_->Repo->GetFulfillment(ctx_, *in.FulfillmentID);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->State, kStateScheduled);
  ASSERT_TRUE(f->Number);
  EXPECT_EQ(f->Number->Display, "D-0001");
  // The bindings tie each provider line id to the order line made for it. Both are recorded under
  // this command at edge revision 1, the order's first.
  EXPECT_EQ(db_.Text("SELECT group_concat(external_line_id || '@' || first_edge_revision) FROM "
                     "delivery_external_line_bindings WHERE first_bound_command_id = ?",
                     {cmd}),
            "x1@1,x2@1");
  auto projection = inbox_->LatestProjectionForDeliveryOrder(ctx_, order);
  ASSERT_TRUE(projection) << projection.error().message();
  json::Json p = json::Json::parse(projection->JSON);
  // The exact size guards the projection's shape: a member added or dropped fails here. The test
  // with external pricing expects two more, 22.
  EXPECT_EQ(p.size(), 20u) << "no external pricing: 20 members";
  EXPECT_EQ(p["financial_state"], "unpaid");
  EXPECT_EQ(p["courier_state"], "unknown");
  EXPECT_EQ(p["cause_command_id"], cmd);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_intake_events WHERE action = 'auto_accept'"), 1);

  // The same envelope again: the stored result, nothing added.
  const std::int64_t results = Count("delivery_command_results");
  auto again = Execute(Envelope(cmd, order, kBasket, fx::MenuPrice(kBasket), kNow + 2h));
  ASSERT_TRUE(again);
  // An equal hash shows that the answer is the stored result and not one built again, and the
  // counts below show that neither a second result nor a second order was written.
  EXPECT_EQ(again->Hash, r->Hash);
  EXPECT_EQ(Count("delivery_command_results"), results);
  EXPECT_EQ(Count("orders"), 1);
}

TEST_F(IntakeTest, AnExternalPricingSnapshotAddsTwoProjectionMembers) {
  // Marketplace prices include their tax.
  db_.Exec("UPDATE tax_rules SET mode = 'inclusive'");
  Price declared = fx::MenuPrice(kBasket);
  // With tax inside the price there is nothing to add on top, so the declared tax is 0 and the
  // total equals the subtotal. The declaration has to match the trial price, since a difference
  // would leave the intake waiting for approval instead of accepted.
  declared.TaxMinor = 0;
  declared.TotalMinor = declared.SubtotalMinor;
  const std::string cmd = docs::Id('c', 2), order = docs::Id('d', 2);
  const std::string envelope = Envelope(cmd, order, kBasket, declared, kNow + 2h, [](docs::Doc& e) {
    e["schema_version"] = 3;
    // The snapshot is made for the same integration as the envelope. Admission refuses one that
    // belongs to another integration.
    e["external_pricing"] = docs::PricingSnapshot(fx::kIntegrationID);
  });
  auto r = Execute(envelope);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(Doc(*r)["state"], "succeeded") << r->JSON << "\n" << json::EncodeText(Stored(order).Comparison);
  json::Json p = json::Json::parse(inbox_->LatestProjectionForDeliveryOrder(ctx_, order)->JSON);
  EXPECT_EQ(p.size(), 22u);
  EXPECT_TRUE(p.contains("provider_commission_minor"));
}

TEST_F(IntakeTest, RefusedCommandsBecomeRejectedResults) {
  const Price price = fx::MenuPrice(kBasket);
  // The last member says whether an intake row is expected. The first four cases fail on the
  // envelope or payload before an intake is stored; the last three reach admission and leave a
  // rejected intake behind.
  struct Case {
    std::string name;
    std::function<void(docs::Doc&)> edit;
    Price declared;
    Time ready_at;
    std::string intake_status;
    std::string code;
    bool intake;
  };
  // Envelope copies this currency into the basket too, so basket and price agree with each other
  // and the command passes the payload check. It is then refused because both differ from the
  // site's currency.
  Price rub_usd = price;
  rub_usd.Currency = "USD";
  // The first case and the "ready time now" case both use kNow itself, which pins the limits: a
  // command is expired at its expiry instant, and a ready time equal to the present is already too
  // late.
  const std::vector<Case> cases = {
      {"expired command", [](docs::Doc& e) { e["expires_at"] = FormatRFC3339(kNow); }, price, kNow + 2h, "expired",
       kCodeCommandExpired, false},
      {"payload of another restaurant", [](docs::Doc& e) { e["payload"]["restaurant_id"] = docs::Id('r', 9); }, price,
       kNow + 2h, "rejected", kCodeCommandInvalid, false},
      {"empty external order id", [](docs::Doc& e) { e["payload"]["external_order_id"] = ""; }, price, kNow + 2h,
       "rejected", kCodeCommandInvalid, false},
      {"basket and price currencies differ", [](docs::Doc& e) { e["payload"]["basket"]["currency"] = "USD"; }, price,
       kNow + 2h, "rejected", kCodeCommandInvalid, false},
      {"currency mismatch", nullptr, rub_usd, kNow + 2h, "rejected", "DELIVERY_CURRENCY_MISMATCH", true},
      {"ready time now", nullptr, price, kNow, "rejected", "DELIVERY_READY_AT_EXPIRED", true},
      {"unknown item",
       [](docs::Doc& e) { e["payload"]["basket"]["lines"][1]["menu_item_id"] = "mi-nothing"; }, price, kNow + 2h,
       "rejected", "DELIVERY_BASKET_INVALID", true},
  };
  // The counter is raised before use, so the cases get ids 11 to 17 in list order. The message key
  // check after the loop reads id 15, the fifth case, currency mismatch; a case inserted before it
  // shifts that number.
  int n = 10;
  for (const Case& c : cases) {
    const std::string cmd = docs::Id('c', ++n), order = docs::Id('d', n);
    Price declared = c.declared;
    auto r = Execute(Envelope(cmd, order, kBasket, declared, c.ready_at, c.edit));
    // A refused command is still a successful call: the executor returns a result with state
    // "rejected", which the provider can be told, and not an error.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    json::Json doc = Doc(*r);
    EXPECT_EQ(doc["state"], "rejected") << c.name;
    EXPECT_EQ(doc["intake_status"], c.intake_status) << c.name;
    EXPECT_EQ(doc["status_version"], 2) << c.name;
    EXPECT_TRUE(doc["edge_order_id"].is_null()) << c.name;
    ASSERT_TRUE(doc["error"].is_object()) << c.name;
    EXPECT_EQ(doc["error"]["code"], c.code) << c.name;
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_intakes WHERE delivery_order_id = ?", {order}), c.intake ? 1 : 0)
        << c.name;
  }
  EXPECT_EQ(db_.Text("SELECT json_extract(result_json, '$.error.message_key') FROM delivery_command_results WHERE "
                     "command_id = ?",
                     {docs::Id('c', 15)}),
            "errors.delivery.currency_mismatch");
  EXPECT_EQ(Count("orders"), 0) << "nothing of a refused trial stays";
  EXPECT_EQ(Count("delivery_external_line_bindings"), 0);
}

// Fails every pricing of the first projection.
class FailingPricing final : public PricingPort {
 public:
  // Only the executor under test gets this port. The service keeps the real one, so the trial and
  // the acceptance succeed and the failure strikes as the first projection is built.
  Result<pricing::CalculationResult> CalculateOrderPricing(const Context&, std::string_view) override {
    return Fail(Error::New("pricing is down"));
  }
};

TEST_F(IntakeTest, AFirstProjectionThatCannotBeBuiltAbortsWithNothingStored) {
  const std::string cmd = docs::Id('c', 3), order = docs::Id('d', 3);
  const std::string envelope = Envelope(cmd, order, kBasket, fx::MenuPrice(kBasket), kNow + 2h);
  // It shares the transaction manager, journal and service with the fixture's executor, so
  // whatever it left behind would show in the same tables.
  DeliveryCreateExecutor failing(tx_, journal_, std::make_shared<ServiceIntakeSubmitter>(service_),
                                 std::make_shared<FailingPricing>(), clock_);
  auto r = failing.ExecuteCreate(ctx_, envelope, fx::kRestaurantID, fx::kNodeID, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pricing is down");
  // The inbox row, intake, order, bindings and result stand or fall together. If the inbox row
  // alone stayed, the command would look received and a resend could not start afresh.
  for (const char* table : {"delivery_intakes", "orders", "delivery_command_inbox", "delivery_command_results",
                            "delivery_external_line_bindings"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  // The order number taken during the failed run is given back as well, so the next order gets 1
  // and the block has no gap.
  EXPECT_EQ(db_.Count("SELECT next_seq FROM delivery_number_blocks"), 1);

  // A basket shorter than the order: the first projection is refused.
  ASSERT_TRUE(Execute(envelope));
  // The same envelope could run again just above because the failed attempt left no trace of its
  // command.
  auto command = inbox_->Get(ctx_, cmd);
  ASSERT_TRUE(command);
  auto accepted = service_->GetIntakeAsOperator(ctx_, order, Operator());
  ASSERT_TRUE(accepted) << accepted.error().message();
  // The order now has three lines against the two in the basket, so they can no longer be paired
  // one to one. Pushing back an element of the same vector is allowed; push_back copes with the
  // reallocation.
  accepted->Order->Lines.push_back(accepted->Order->Lines[0]);
  idgen::UUIDGenerator ids;
  // Called directly because the executor builds its projection from what admission returned, which
  // leaves no place to alter the order in between.
  auto projection = buildAcceptedProjection(ctx_, *command, *accepted, pricing_.get(), ids, kNow);
  ASSERT_FALSE(projection);
  EXPECT_TRUE(Is(projection.error(), kErrInvalidDomainOperation));
}

TEST_F(IntakeTest, AdmissionAnswersRepeatsAndRefusesReusedKeys) {
  // This test goes to the service without the envelope and executor, so it sets by hand what the
  // executor would take from the payload. The spaces around the id are deliberate, for the
  // trimming checks below.
  SubmitSystemIntakeCommand cmd{.CommandID = " cmd-a ",
                                .DeliveryOrderID = "do-a",
                                .IntegrationID = fx::kIntegrationID,
                                .RestaurantID = fx::kRestaurantID,
                                .NodeDeviceID = fx::kNodeID};
  cmd.Request.Mode = "delivery";
  cmd.Request.ReadyAt = OffsetTime{.UTC = kNow + 2h};
  cmd.Request.Recipient.DisplayName = "Анна";
  cmd.Request.Recipient.Contacts = {Contact{.Kind = "phone", .Value = "+79990000000", .Source = "customer"}};
  cmd.Request.Recipient.Address = Address{.Formatted = "Тверская 1", .CountryCode = "RU"};
  for (const fx::CloudLine& l : kBasket) {
    BasketLine line{.ExternalLineID = l.ExternalLineID, .MenuItemID = l.MenuItemID, .Quantity = l.Quantity};
    if (l.Modifiers) line.Modifiers = {{"mg-size", "mo-big", 1}, {"mg-size", "mo-bread", 1}};
    cmd.Request.Lines.push_back(line);
  }
  cmd.Request.DeclaredPrice = fx::MenuPrice(kBasket);
  // A difference of one minor unit in the total is enough to stop automatic acceptance, which
  // leaves a waiting intake for the replay checks.
  cmd.Request.DeclaredPrice.TotalMinor += 1;  // differs: waits for approval
  auto first = service_->SubmitSystemIntake(ctx_, cmd);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Intake.State, kIntakeAwaitingPriceApproval);
  EXPECT_EQ(first->Intake.CommandID, "cmd-a") << "stored trimmed";
  // The stored hash came from the id with spaces and is compared with one computed from the
  // trimmed id. If they differed, a resend that varied only in spaces would be taken for a reused
  // key.
  SubmitSystemIntakeCommand trimmed = cmd;
  trimmed.CommandID = "cmd-a";
  EXPECT_EQ(first->Intake.PayloadHash, intakePayloadHash(trimmed)) << "trimmed ids hash alike";

  auto replay = service_->SubmitSystemIntake(ctx_, cmd);
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->Replayed);

  // A key can be reused in two ways: here a new command id names a delivery order that already has
  // an intake, and below the old command id comes with other content.
  SubmitSystemIntakeCommand other_id = cmd;
  other_id.CommandID = "cmd-b";
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->SubmitSystemIntake(ctx_, other_id)), kErrIdempotencyKeyReused));
  SubmitSystemIntakeCommand changed = cmd;
  // The quantity changes in the basket and in the declared price together, so the request stays
  // consistent in itself and only its hash gives the change away.
  changed.Request.Lines[1].Quantity = 2;
  changed.Request.DeclaredPrice.Lines[1].Quantity = 2;
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->SubmitSystemIntake(ctx_, changed)), kErrIdempotencyKeyReused));

  SubmitSystemIntakeCommand snapshot = cmd;
  // Fresh command and order ids keep this request clear of the reuse checks, so the snapshot is
  // the reason it is refused.
  snapshot.CommandID = "cmd-s";
  snapshot.DeliveryOrderID = "do-s";
  snapshot.Request.ExternalPricing = order::app::delivery_fixture::Snapshot();  // of "int-1", not this integration
  auto refused = service_->SubmitSystemIntake(ctx_, snapshot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid domain operation: external pricing snapshot is invalid");

  // Replayed after an operator decided it.
  IntakeCommand reject = Decision("op-1", "do-a", 1);
  reject.ReasonCode = "guest_left";
  // The rejection names guest_left, so an active reason with that code, which asks for no comment,
  // is put in place before the call.
  db_.Exec("INSERT INTO delivery_cancel_reasons (id, code, name_ru, name_en, name_id, stock_disposition, "
           "requires_comment, active, sort_order) VALUES ('cr-1', 'guest_left', 'a', 'b', 'c', 'write_off', 0, 1, 1)");
  auto rejected = service_->RejectIntakeAsOperator(ctx_, reject);
  ASSERT_TRUE(rejected) << rejected.error().message();
  EXPECT_EQ(rejected->Intake.DecisionReason, std::optional<std::string>("guest_left"));
  auto after = service_->SubmitSystemIntake(ctx_, cmd);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Replayed);
  // A replay answers with the intake as it stands now and not as it was first answered: the first
  // call said awaiting price approval, this one says rejected.
  EXPECT_EQ(after->Intake.State, kIntakeRejected);
  EXPECT_EQ(Count("delivery_intakes"), 1);
}

// For a site whose delivery settings were never published. Seed always publishes them, so the test
// wires the services on its own.
class UnpublishedIntakeTest : public IntakeTest {
 protected:
  // Empty on purpose: running the parent's SetUp would call Seed and publish the settings.
  void SetUp() override {}
};

TEST_F(UnpublishedIntakeTest, SettingsNeverPublishedRefuseBeforeAnyPrice) {
  // Only the base site rows are written: no published settings and no number block. service_ and
  // pricing_ also stay null here, so the executor below takes both from deps_ directly.
  db_.Exec(fx::IntakeSiteBaseSQL({kPermissionManage}));
  std::vector<posstore::Option> stores = order::app::OrderSiteStores(db_.db());
  stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db_.db())));
  repo_ = std::make_shared<posstore::Repository>(db_.db(), stores);
  deps_ = composition::Build(repo_, tx_, ids_, clock_, {});
  inbox_ = std::make_shared<delivery::store::InboxRepository>(db_.db());
  journal_ = inbox_;
  executor_ = std::make_shared<DeliveryCreateExecutor>(
      tx_, journal_, std::make_shared<ServiceIntakeSubmitter>(deps_->Delivery),
      composition::DeliveryPricingPortOf(deps_->Pricing), clock_);
  auto r = Execute(Envelope(docs::Id('c', 4), docs::Id('d', 4), kBasket, fx::MenuPrice(kBasket), kNow + 2h));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Doc(*r)["error"]["code"], "DELIVERY_ORDERING_UNAVAILABLE");
}

// For a site that accepts automatically but has run out of order numbers.
class NoNumberIntakeTest : public IntakeTest {
 protected:
  // The block covers 1 to 3 and its next number is 4, one past the end, so it exists but has
  // nothing left to give.
  void SetUp() override { Seed(true, fx::NumberBlockSQL("nb-1", 1, 3, 4)); }
};

TEST_F(NoNumberIntakeTest, EqualPricesWithoutANumberWaitForAnOperatorAndKeepNothing) {
  const std::string order = docs::Id('d', 5);
  auto r = Execute(Envelope(docs::Id('c', 5), order, kBasket, fx::MenuPrice(kBasket), kNow + 2h));
  ASSERT_TRUE(r) << r.error().message();
  // Automatic acceptance is on and the prices agree, so the lack of a number is what holds the
  // order back. The provider is told that it waits, not that it was refused.
  EXPECT_EQ(Doc(*r)["state"], "awaiting_action");
  EXPECT_EQ(Stored(order).State, kIntakeAwaitingOperator);
  // The trial order was needed only for the price comparison. None of its rows may stay, or a
  // waiting intake would already own an order.
  for (const char* table : {"orders", "order_lines", "delivery_external_line_bindings", "fulfillments",
                            "system_delivery_order_creations"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  // Accepting without a number fails and writes nothing.
  const std::int64_t events = Count("delivery_intake_events");
  auto accept = service_->AcceptIntakeAsOperator(ctx_, Decision("op-a", order, 1));
  ASSERT_FALSE(accept);
  EXPECT_TRUE(Is(accept.error(), kErrDeliveryNumberBlockExhausted)) << accept.error().message();
  EXPECT_EQ(Stored(order).Version, 1);
  EXPECT_EQ(Count("orders"), 0);
  EXPECT_EQ(Count("delivery_intake_events"), events);
  EXPECT_EQ(db_.Count("SELECT next_seq FROM delivery_number_blocks"), 4);
}

TEST_F(IntakeTest, APriceApprovalNeedsTheCurrentHashAndAnApprover) {
  const std::string cmd = docs::Id('c', 6), order = docs::Id('d', 6);
  Price declared = fx::MenuPrice(kBasket);
  // Only one line's unit price changes and the declared totals stay as they were, so the
  // comparison has to look at the lines to notice it.
  declared.Lines[0].UnitPriceMinor = 450;
  auto r = Execute(Envelope(cmd, order, kBasket, declared, kNow + 2h));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(Doc(*r)["intake_status"], kIntakeAwaitingPriceApproval);
  const Intake waiting = Stored(order);
  ASSERT_TRUE(waiting.Comparison);
  EXPECT_EQ(Count("orders"), 0);

  // Each attempt has its own command id but expects version 1, which holds because a refused
  // attempt leaves the version alone. The hash names the comparison the approver saw, so an
  // approval cannot apply to a price that has changed since.
  const auto approval = [&](std::string command, std::string hash, std::string pin) {
    ApproveIntakePriceCommand a;
    static_cast<IntakeCommand&>(a) = Decision(command, order, 1);
    a.PriceHash = std::move(hash);
    a.ManagerPIN = std::move(pin);
    a.Reason = "provider promotion";
    return a;
  };
  // Accepting first: the approval is what it waits for.
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->AcceptIntakeAsOperator(ctx_, Decision("op-acc", order, 1))),
                 kErrDeliveryPriceApprovalRequired));
  // A stale hash, then a wrong PIN and no PIN: refused, nothing written.
  auto stale = service_->ApproveIntakePriceAsOperator(ctx_, approval("op-1", std::string(64, 'f'), fx::kManagerPIN));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrDeliveryPriceComparisonChanged));
  auto wrong = service_->ApproveIntakePriceAsOperator(ctx_, approval("op-2", waiting.Comparison->Hash, "0000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "forbidden: manager override permission is required");
  // With no PIN the operator's own right to approve is checked, and this operator lacks it. A
  // wrong PIN above fails on the manager override instead, hence the two messages.
  auto none = service_->ApproveIntakePriceAsOperator(ctx_, approval("op-3", waiting.Comparison->Hash, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "forbidden: permission pos.delivery.price.approve is required");
  EXPECT_EQ(Stored(order).Version, 1);

  auto approved = service_->ApproveIntakePriceAsOperator(ctx_, approval("op-4", waiting.Comparison->Hash, fx::kManagerPIN));
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->Intake.State, kIntakeAccepted);
  // The decision is credited to the manager whose PIN was given and not to the operator who sent
  // the command.
  EXPECT_EQ(approved->Intake.DecidedEmployee, std::optional<std::string>("emp-mgr"));
  EXPECT_EQ(approved->Intake.ApprovedHash, waiting.Comparison->Hash);
  ASSERT_TRUE(approved->Order);
  EXPECT_EQ(approved->Order->Lines[0].UnitPrice, 450) << "the order keeps the provider's price";
  auto latest = inbox_->LatestResult(ctx_, cmd);
  ASSERT_TRUE(latest);
  json::Json doc = Doc(*latest);
  // Revision 1 told the provider that the order was waiting. The approval adds revision 2 through
  // the outcome sink and does not overwrite the first.
  EXPECT_EQ(doc["result_revision"], 2);
  EXPECT_EQ(doc["state"], "succeeded");
  EXPECT_EQ(doc["status_version"], 3);
  EXPECT_TRUE(inbox_->LatestProjectionForDeliveryOrder(ctx_, order));
  // The same command again: the stored answer, replayed.
  auto replay = service_->ApproveIntakePriceAsOperator(ctx_, approval("op-4", waiting.Comparison->Hash, fx::kManagerPIN));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Replayed);
}

TEST_F(IntakeTest, AnOverdueAcceptanceExpiresTheIntakeAndAnswersSoAgain) {
  // Without this the matching price would be accepted at once and nothing would be left waiting to
  // expire.
  db_.Exec("UPDATE restaurant_delivery_settings SET delivery_auto_accept_enabled = 0");
  const std::string cmd = docs::Id('c', 7), order = docs::Id('d', 7);
  ASSERT_TRUE(Execute(Envelope(cmd, order, kBasket, fx::MenuPrice(kBasket), kNow + 5s)));
  ASSERT_EQ(Stored(order).State, kIntakeAwaitingOperator);
  // Ready at 5 seconds and now at 10, the intake is 5 seconds overdue, and no expiry run has
  // touched it yet.
  clock_->Advance(10s);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The call returns an error, yet the expiry it found is kept. The first attempt moves the
    // intake to expired; the second, with the same command id and version, gets the same error and
    // writes nothing more.
    auto accept = service_->AcceptIntakeAsOperator(ctx_, Decision("op-late", order, 1));
    ASSERT_FALSE(accept);
    EXPECT_TRUE(Is(accept.error(), kErrDeliveryIntakeExpired)) << accept.error().message();
  }
  const Intake in = Stored(order);
  EXPECT_EQ(in.State, kIntakeExpired);
  EXPECT_EQ(in.ReasonCode, std::optional<std::string>("ready_at_expired"));
  // There is one expiry event, and it carries the operator's command id because that late
  // acceptance caused it.
  EXPECT_EQ(db_.Text("SELECT command_id FROM delivery_intake_events WHERE action = 'expire'"), "op-late");
  json::Json doc = Doc(*inbox_->LatestResult(ctx_, cmd));
  EXPECT_EQ(doc["result_revision"], 2);
  EXPECT_EQ(doc["error"]["code"], "DELIVERY_READY_AT_EXPIRED");
  // The two results are the waiting answer from the create and the expired one from the first
  // attempt; a third would mean that the repeat was recorded again.
  EXPECT_EQ(Count("delivery_command_results"), 2) << "the resend wrote nothing";
}

// Refuses the outcome of one intake, as an inbox whose generation was fenced would.
class RefusingSink final : public DecisionOutcomeSink {
 public:
  // Takes the real sink and the delivery order to refuse, so the other intakes are still recorded
  // as usual.
  RefusingSink(std::shared_ptr<DecisionOutcomeSink> inner, std::string refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  Status RecordDecision(const Context& ctx, const IntakeResult& r, Time at) override {
    // Refuses before the inner sink is called, so nothing of this decision reaches the journal.
    if (r.Intake.DeliveryOrderID == refused_) return Fail(kErrDomainInvariantViolation, "generation is fenced");
    return inner_->RecordDecision(ctx, r, at);
  }

 private:
  std::shared_ptr<DecisionOutcomeSink> inner_;
  std::string refused_;
};

TEST_F(IntakeTest, AnExpiryRunSkipsTheIntakeThatFailsAndGoesOn) {
  db_.Exec("UPDATE restaurant_delivery_settings SET delivery_auto_accept_enabled = 0");
  // The ready times are 1, 2 and 3 seconds from now with ids 21 to 23, so the middle one can fail
  // with one intake due before it and one after.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Execute(Envelope(docs::Id('c', 20 + i), docs::Id('d', 20 + i), kBasket, fx::MenuPrice(kBasket),
                                 kNow + std::chrono::seconds(i))));
  }
  // Replaces the sink set by Seed, and only after the intakes are stored.
  service_->WithDecisionOutcomeSink(std::make_shared<RefusingSink>(
      std::make_shared<DeliveryDecisionOutcomeSink>(journal_, pricing_), docs::Id('d', 22)));
  clock_->Advance(1min);
  // A minute later all three are overdue and the limit of 100 takes them in. The report carries
  // both the two that expired and the error of the one that did not.
  ExpiryReport report = service_->ExpireDueIntakes(ctx_, 100);
  EXPECT_EQ(report.Count, 2);
  ASSERT_TRUE(report.Err);
  EXPECT_EQ(Stored(docs::Id('d', 21)).State, kIntakeExpired);
  // An intake and its outcome change together: when the outcome cannot be recorded the intake
  // keeps its old state, so a later run can find it again.
  EXPECT_EQ(Stored(docs::Id('d', 22)).State, kIntakeAwaitingOperator);
  EXPECT_EQ(Stored(docs::Id('d', 23)).State, kIntakeExpired);
  EXPECT_EQ(Doc(*inbox_->LatestResult(ctx_, docs::Id('c', 23)))["error"]["code"], "DELIVERY_READY_AT_EXPIRED");
}

TEST_F(IntakeTest, NumbersComeFromTheBlockOfTheCurrentPeriodInTheRestaurantsZone) {
  // Two monthly blocks are set up. The January one covers 1 to 100 and is unused, so it would
  // serve if the period were ignored; the February one covers 40 to 100 and continues at 42.
  db_.Exec("DELETE FROM delivery_number_blocks; UPDATE restaurants SET timezone = 'Europe/Moscow';" +
           fx::NumberBlockSQL("nb-old", 1, 100, 1, 10, "D-{YYYY}-{SEQ:4}", "monthly", "2025-01") +
           fx::NumberBlockSQL("nb-feb", 40, 100, 42, 10, "{TYPE}-{YYYY}-{SEQ:4}", "monthly", "2025-02"));
  // Moscow is three hours ahead of UTC, so this instant is still January in UTC but already
  // February at the restaurant. Taking the period from UTC would pick the wrong block.
  const Time midnight = ParseRFC3339("2025-01-31T21:00:00Z").value();  // 00:00 on 1 February in Moscow
  Fulfillment f{.RestaurantID = fx::kRestaurantID, .Mode = kModeDelivery};
  ASSERT_TRUE(service_->assignNumber(ctx_, f, "Europe/Moscow", fx::kNodeID, midnight));
  EXPECT_EQ(f.Number, (FulfillmentNumber{"D-2025-0042", "0042", 42, "2025-02"})) << "last month's block is skipped";
  Fulfillment p{.RestaurantID = fx::kRestaurantID, .Mode = kModePickup};
  ASSERT_TRUE(service_->assignNumber(ctx_, p, "Europe/Moscow", fx::kNodeID, midnight));
  // Pickup draws from the same block as delivery: the sequence goes on from 42 to 43 and only the
  // {TYPE} letter changes.
  EXPECT_EQ(p.Number->Display, "P-2025-0043");
  EXPECT_EQ(db_.Count("SELECT next_seq FROM delivery_number_blocks WHERE id = 'nb-old'"), 1);
  // In March neither block fits the period, so no number is available even though both still have
  // unused ones.
  EXPECT_FALSE(service_->numberAvailable(ctx_, fx::kRestaurantID, "Europe/Moscow", fx::kNodeID,
                                         ParseRFC3339("2025-03-01T12:00:00Z").value()));
}

TEST_F(IntakeTest, TheSchedulerAsksForNumbersAtLowWaterOnceWithinTheSpacing) {
  const auto requests = [&] {
    return db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'DeliveryNumberBlockRequested'");
  };
  // 12 left, low water 10: nothing; 11 left with low water 11: a request.
  EXPECT_FALSE(*service_->EnsureNumberBlocks(ctx_));
  // With 2 as the next number, 12 - 2 + 1 = 11 are left, which equals the new low water, so the
  // limit itself already triggers a request.
  db_.Exec("UPDATE delivery_number_blocks SET next_seq = 2, low_water = 11");
  auto asked = service_->EnsureNumberBlocks(ctx_);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_TRUE(*asked);
  EXPECT_EQ(requests(), 1);
  json::Json payload = json::Json::parse(db_.Text("SELECT payload_json FROM pos_sync_outbox"))["payload"]["data"];
  EXPECT_EQ(payload, json::Json::parse(R"({"target":"delivery_order","period_bucket":"","remaining":11})"));
  // Requests are spaced 600 seconds apart: at 599 nothing is sent, and one second later the same
  // shortage is reported again.
  clock_->Advance(599s);
  EXPECT_FALSE(*service_->EnsureNumberBlocks(ctx_));
  clock_->Advance(1s);
  EXPECT_TRUE(*service_->EnsureNumberBlocks(ctx_));
  EXPECT_EQ(requests(), 2);
  // A node that is not paired asks nothing.
  db_.Exec("UPDATE edge_provisioning_state SET status = 'error'");
  // The hour takes the run well past the spacing, so the silence comes from the provisioning
  // status and not from the last request.
  clock_->Advance(1h);
  EXPECT_FALSE(*service_->EnsureNumberBlocks(ctx_));
}

TEST_F(IntakeTest, ListsAreBoundedAndScopedToTheOperatorsRestaurant) {
  db_.Exec("UPDATE restaurant_delivery_settings SET delivery_auto_accept_enabled = 0");
  ASSERT_TRUE(Execute(Envelope(docs::Id('c', 8), docs::Id('d', 8), kBasket, fx::MenuPrice(kBasket), kNow + 1h)));
  shared::CommandMeta meta = testkit::SiteTestOperator();
  meta.NodeDeviceID = fx::kNodeID;
  EXPECT_EQ(service_->ListIntakesAsOperator(ctx_, true, 500, meta)->size(), 1u);
  // Moves the intake to another restaurant directly in the database, while the operator's session
  // stays with the first.
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES "
           "('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't'); UPDATE delivery_intakes SET restaurant_id = 'rest-2'");
  EXPECT_TRUE(service_->ListIntakesAsOperator(ctx_, false, 0, meta)->empty());
  // An intake of another restaurant gives the same answer as one that does not exist, so the
  // operator does not learn that the id is in use.
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->GetIntakeAsOperator(ctx_, docs::Id('d', 8), meta)), kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->AcceptIntakeAsOperator(ctx_, Decision("op-x", docs::Id('d', 8), 1))),
                 kErrNotFound));
}

// An operator decision needs the delivery right, and its command id is its own: used on another
// intake it is refused and leaves that intake as it was.
TEST_F(IntakeTest, DecisionsNeedTheRightAndAnUnusedCommandId) {
  db_.Exec("UPDATE restaurant_delivery_settings SET delivery_auto_accept_enabled = 0;"
           "INSERT INTO delivery_cancel_reasons (id, code, name_ru, name_en, name_id, stock_disposition, "
           "requires_comment, active, sort_order) VALUES ('cr-1', 'guest_left', 'a', 'b', 'c', 'write_off', 0, 1, 1)");
  const std::string d1 = docs::Id('d', 21), d2 = docs::Id('d', 22);
  ASSERT_TRUE(Execute(Envelope(docs::Id('c', 21), d1, kBasket, fx::MenuPrice(kBasket), kNow + 1h)));
  ASSERT_TRUE(Execute(Envelope(docs::Id('c', 22), d2, kBasket, fx::MenuPrice(kBasket), kNow + 1h)));
  const auto reject = [&](const std::string& command, const std::string& order) {
    IntakeCommand cmd = Decision(command, order, 1);
    cmd.ReasonCode = "guest_left";
    return service_->RejectIntakeAsOperator(ctx_, cmd);
  };

  // The refusal given, and no answer else.
  const auto refused = [](const auto& result, const ErrorKind& code) { return !result && Is(result.error(), code); };
  // The grant replaces the operator's rights: with create but without manage, both reading and
  // deciding are refused.
  db_.Exec(testkit::GrantSQL({kPermissionCreate}));
  EXPECT_TRUE(refused(reject("op-1", d1), kErrForbidden));
  EXPECT_TRUE(refused(service_->AcceptIntakeAsOperator(ctx_, Decision("op-2", d1, 1)), kErrForbidden));
  EXPECT_TRUE(refused(service_->ListIntakesAsOperator(ctx_, true, 10, Operator()), kErrForbidden));
  EXPECT_TRUE(refused(service_->GetIntakeAsOperator(ctx_, d1, Operator()), kErrForbidden));
  EXPECT_EQ(Stored(d1).Version, 1);

  db_.Exec(testkit::GrantSQL({kPermissionManage}));
  // The same command id was refused for lack of the right above and works now, so a forbidden
  // attempt does not use the id up.
  ASSERT_TRUE(reject("op-1", d1));
  // op-1 now belongs to the decision on the first intake, so using it on the second is refused as
  // a reused key and not answered as a replay.
  EXPECT_TRUE(refused(reject("op-1", d2), kErrIdempotencyKeyReused));
  EXPECT_EQ(Stored(d2).State, kIntakeAwaitingOperator);
  EXPECT_EQ(Stored(d2).Version, 1);
}

// The create executor runs create commands only: another type, or a create that expects an existing
// version, is refused with nothing stored.
TEST_F(IntakeTest, TheCreateExecutorRefusesOtherCommands) {
  const std::string base = Envelope(docs::Id('c', 31), docs::Id('d', 31), kBasket, fx::MenuPrice(kBasket), kNow + 1h);
  const std::vector<std::pair<std::string, std::function<void(docs::Doc&)>>> cases = {
      {"an amendment", [](docs::Doc& e) { e["command_type"] = "delivery.amend"; }},
      {"an expected version", [](docs::Doc& e) { e["expected_version"] = 1; }},
  };
  for (const auto& [name, edit] : cases) {
    // Each case parses the base text anew, so one case's edit does not carry over into the next.
    docs::Doc e = docs::Doc::parse(base);
    edit(e);
    auto r = Execute(docs::Text(e));
    // Unlike a refused create, which is stored and answered as a rejected result, a command of the
    // wrong kind fails the call itself, and not even the inbox keeps a row.
    EXPECT_FALSE(r) << name;
    for (const char* table : {"delivery_command_inbox", "delivery_intakes", "delivery_command_results", "orders"}) {
      EXPECT_EQ(Count(table), 0) << name << ": " << table;
    }
  }
}

}  // namespace norva::delivery::app::intake_test
