// Provider intakes end to end: between the migrating and the serving run three "delivery.create"
// commands run through the create executor as the runtime builds it (one priced as the node prices
// it, two priced differently, the last ready a few seconds ahead); then over HTTP the waiting list, a
// manager's price approval with its result and projection, refusals that write nothing, the
// scheduler's number-block request at low water and the expiry of the overdue intake. An operator's
// acceptance without a number left or after the ready time is refused, and a listing is bounded.

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/intake_site_fixture.h"
#include "backend/edgeruntime/delivery_wiring.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "common/platform/json/codec.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"

namespace norva::edgeruntime::delivery_intake_e2e_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;

// Cut to whole seconds. A wait of the form "while Now() <= t" therefore ends only when the clock
// has reached the full second after t.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Both the lines sent in an envelope and the menu price come from this basket, so they agree
// unless a test alters the price. Its two lines are what the binding count of 2 refers to later.
const std::vector<fx::CloudLine> kBasket = {{"x1", "mi-soup", 2, true}, {"x2", "mi-tea", 1, false}};

// Helpers in two groups: Envelope and ExecuteAll put intakes into the database file while the
// backend is stopped, and LoginOnNode and Headers give the HTTP calls a session once it serves.
// Result, State and Requests read the database directly, so a test compares the stored rows with
// the answers it got.
class DeliveryIntakeEndToEndTest : public e2e_test::BackendTest {
 protected:
  // Device and employee must fit the session: LoginOnNode logs in from the same node and client
  // device, and the seeding gives emp-1 the PIN it uses.
  static httplib::Headers Headers(const std::string& session) {
    return {{"X-Node-Device-ID", fx::kNodeID},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session}};
  }
  // Works only after the seeding has stored the hash of 4821 for emp-1. Without a response it
  // records a failure and returns an empty string, so callers assert that the session is not empty
  // before going on.
  std::string LoginOnNode() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", fx::kNodeID}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return Json::parse(r->body)["session"].value("id", "");
  }
  // The basket always holds the lines of kBasket, while the price is passed in separately. That is
  // how a test makes an intake whose declared price departs from the menu.
  std::string Envelope(const std::string& command, const std::string& order, const delivery::Price& declared,
                       Time ready_at) {
    docs::Doc e = docs::CreateEnvelope({fx::kRestaurantID, fx::kNodeID, 1}, command, order, fx::kIntegrationID);
    // The command's own validity, from a minute ago to an hour ahead, is independent of ready_at.
    // An intake that expires in these tests does so by its ready time, not because its envelope
    // ran out.
    e["issued_at"] = FormatRFC3339(Now() - 1min);
    e["expires_at"] = FormatRFC3339(Now() + 1h);
    docs::Doc payload;
    payload["external_order_id"] = "ext-" + order;
    payload["restaurant_id"] = fx::kRestaurantID;
    payload["fulfillment_mode"] = "delivery";
    payload["ready_at"] = FormatRFC3339(ready_at);
    payload["recipient"] = docs::Doc::parse(
        R"({"display_name":"Анна","contacts":[{"kind":"phone","value":"+79990000000","source":"customer"}],)"
        R"("external_customer_id":null,"address":{"formatted":"Тверская 1","country_code":"RU"}})");
    // The currency is taken from the declared price, so basket and price never differ in currency,
    // only in the amounts a test changes.
    payload["basket"] = {{"currency", declared.Currency}, {"lines", docs::Doc::parse(fx::BasketLinesJSON(kBasket))}};
    payload["declared_price"] = docs::Doc::parse(json::EncodeText(declared));
    e["payload"] = payload;
    return docs::Text(e);
  }
  // Runs the envelopes through the create executor built as the runtime builds it, on the file.
  void ExecuteAll(const std::vector<std::string>& envelopes) {
    // Opens its own connection to the file, so call it between Stop and Start. The ASSERT macros
    // only leave this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    // The order stores and the delivery repository are gathered first because the repository takes
    // them in its constructor. They, the transaction manager and the inbox share one database
    // handle, since writes through separate connections could not belong to one SQLite
    // transaction.
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(*db);
    stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(*db)));
    auto repo = std::make_shared<posstore::Repository>(*db, stores);
    auto deps = composition::Build(repo, std::make_shared<sqlite::TxManager>(*db),
                                   std::make_shared<idgen::UUIDGenerator>(), std::make_shared<clock::SystemClock>(), {});
    DeliveryWiring wiring = WireDelivery(*deps, std::make_shared<delivery::store::InboxRepository>(*db));
    for (const std::string& envelope : envelopes) {
      // Envelopes run one after another in the order given, so the first accepted one gets the
      // first number. Success here means only that the command was handled: an intake left waiting
      // for approval also returns without error, and the outcome has to be read from the tables.
      auto r = wiring.CreateExecutor->ExecuteCreate(ctx_, envelope, fx::kRestaurantID, fx::kNodeID, 1);
      ASSERT_TRUE(r) << r.error().message();
    }
    (void)(*db)->Close();
  }
  // A command can have several results, one row per revision. The highest is taken, so the same
  // call gives revision 1 after the create and revision 2 once the intake has been decided.
  Json Result(const std::string& command) {
    return Json::parse(TextDb("SELECT result_json FROM delivery_command_results WHERE command_id = ? "
                              "ORDER BY result_revision DESC LIMIT 1",
                              {command}));
  }
  std::string State(const std::string& order) {
    return TextDb("SELECT state FROM delivery_intakes WHERE delivery_order_id = ?", {order});
  }
  // Counts the outbox rows of this one type whatever has become of them, so a repeated request
  // shows as 2.
  std::int64_t Requests() {
    return CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'DeliveryNumberBlockRequested'");
  }
};

TEST_F(DeliveryIntakeEndToEndTest, IntakesAreAcceptedApprovedAndExpired) {
  // Port 0 lets the system choose a free port. The one-second scheduler interval gives several
  // runs within the waits below.
  testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() +
                                       R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                       R"("POS_DELIVERY_SCHEDULER_INTERVAL": "1s"})");
  options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
  // This start is there for the migrations: the seeding needs the tables they create. The backend
  // is stopped again so that the seeding and the executor work on the file without it.
  ASSERT_NO_FATAL_FAILURE(Start());
  Stop();
  ASSERT_NO_FATAL_FAILURE(ExecDb(fx::IntakeSiteBaseSQL({delivery::app::kPermissionManage}) +
                                 "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") +
                                 "' WHERE id = 'emp-1';" + fx::PublishedSettingsSQL(true) +
                                 fx::NumberBlockSQL("nb-1", 1, 12, 1, 10)));

  // The menu price of the very basket that is sent, so the first intake has nothing to approve.
  // The second price is a copy with one changed unit price, and that single difference is enough
  // to make an intake wait.
  const delivery::Price matching = fx::MenuPrice(kBasket);
  delivery::Price differing = matching;
  differing.Lines[0].UnitPriceMinor = 450;
  const std::string c1 = docs::Id('c', 1), c2 = docs::Id('c', 2), c3 = docs::Id('c', 3);
  const std::string d1 = docs::Id('d', 1), d2 = docs::Id('d', 2), d3 = docs::Id('d', 3);
  // Six seconds has to be long enough for the create, the second start, the login and the listing,
  // where the third intake must still be waiting, and short enough to run out within the polling
  // further down.
  const Time ready_soon = Now() + 6s;
  ASSERT_NO_FATAL_FAILURE(ExecuteAll({Envelope(c1, d1, matching, Now() + 2h), Envelope(c2, d2, differing, Now() + 2h),
                                      Envelope(c3, d3, differing, ready_soon)}));

  // The first: accepted with its order, numbered fulfilment, bindings, result and projection.
  EXPECT_EQ(State(d1), "accepted");
  // The seeded block starts at 1 and this is the first intake accepted, so it takes number 1,
  // shown with four digits.
  EXPECT_EQ(TextDb("SELECT state || ' ' || number_display FROM fulfillments WHERE delivery_order_id = ?", {d1}),
            "scheduled D-0001");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_external_line_bindings WHERE delivery_order_id = ? AND "
                    "first_edge_revision = 1",
                    {d1}),
            2);
  Json r1 = Result(c1);
  EXPECT_EQ(r1["state"], "succeeded");
  EXPECT_EQ(r1["result_revision"], 1);
  // Accepted straight away, the status ends at version 2. The second intake, which waits first,
  // ends at 3 after its approval.
  EXPECT_EQ(r1["status_version"], 2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ? AND edge_revision = 1",
                    {d1}),
            1);
  // The second waits for a price approval and left no order behind.
  EXPECT_EQ(State(d2), "awaiting_price_approval");
  EXPECT_EQ(Result(c2)["state"], "awaiting_action");
  // The count covers the whole table, so the one order is that of the first intake.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders"), 1);

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string session = LoginOnNode();
  ASSERT_FALSE(session.empty());

  // The filter is written in capitals to show that its case does not matter: the accepted first
  // intake must be missing from the answer.
  Json waiting = Body(Client().Get("/api/v1/delivery/intakes?waiting=TRUE&limit=500", Headers(session)), 200);
  ASSERT_TRUE(waiting.is_array());
  // Collected in a set, because the order of the list is not under test.
  std::set<std::string> ids;
  for (const Json& in : waiting) ids.insert(in["delivery_order_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{d2, d3}));

  // An approval has to name the price comparison it approves, so the hash is read from the stored
  // one.
  const std::string hash = TextDb("SELECT json_extract(price_comparison_json, '$.hash') FROM delivery_intakes "
                                  "WHERE delivery_order_id = ?",
                                  {d2});
  // Each call gets a command id of its own, so that no attempt is taken for a resend of an earlier
  // one.
  const auto approve = [&](const std::string& command, std::int64_t version, const std::string& h,
                           const std::string& pin) {
    Json body = {{"command_id", command}, {"expected_version", version}, {"price_hash", h},
                 {"reason", "provider promotion"}, {"manager_pin", pin}};
    return Client().Post("/api/v1/delivery/intakes/" + d2 + "/price-approval", Headers(session), body.dump(),
                         "application/json");
  };
  // Refusals that write nothing: a stale version, a stale hash, a wrong PIN.
  Json stale = Body(approve("op-1", 7, hash, fx::kManagerPIN), 409);
  EXPECT_EQ(stale["error"]["code"], "VERSION_CONFLICT") << stale.dump();
  Json changed = Body(approve("op-2", 1, std::string(64, 'f'), fx::kManagerPIN), 409);
  EXPECT_EQ(changed["error"]["code"], "DELIVERY_PRICE_CHANGED") << changed.dump();
  Json wrong = Body(approve("op-3", 1, hash, "0000"), 403);
  EXPECT_EQ(wrong["error"]["code"], "PERMISSION_DENIED") << wrong.dump();
  // The version must still be 1, or the valid approval that follows, which expects 1, would fail
  // as well.
  EXPECT_EQ(CountDb("SELECT version FROM delivery_intakes WHERE delivery_order_id = ?", {d2}), 1);

  Json approved = Body(approve("op-4", 1, hash, fx::kManagerPIN), 200);
  EXPECT_EQ(approved["intake"]["state"], "accepted");
  // The decision adds a second result to the create command c2. It is not filed under op-4, the id
  // of the approval.
  Json r2 = Result(c2);
  EXPECT_EQ(r2["result_revision"], 2);
  EXPECT_EQ(r2["state"], "succeeded");
  EXPECT_EQ(r2["status_version"], 3);
  // The projection starts at revision 1 although the intake has moved on, since the order came
  // into being only with the approval.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ? AND edge_revision = 1",
                    {d2}),
            1);

  // Ten numbers are left: the scheduler asks once; the third intake expires after its ready time.
  for (int i = 0; i < 100 && (Requests() == 0 || State(d3) != "expired"); ++i) std::this_thread::sleep_for(100ms);
  // The loop above polls for at most 100 times 100 ms, ten seconds, which covers the six-second
  // ready time and a scheduler run. The block had 12 numbers and two acceptances took one each,
  // which leaves the ten.
  EXPECT_EQ(Requests(), 1);
  EXPECT_EQ(State(d3), "expired");
  Json r3 = Result(c3);
  EXPECT_EQ(r3["result_revision"], 2);
  EXPECT_EQ(r3["state"], "rejected");
  EXPECT_EQ(r3["error"]["code"], "DELIVERY_READY_AT_EXPIRED");
  // Two seconds allow about two more scheduler runs while the block still has ten numbers, so only
  // the spacing can hold back a second request.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Requests(), 1) << "no second request within the spacing";

  // Wrong PINs past the device's budget, in parallel: refused with 429 once the budget is spent.
  // The expired third intake is put back to waiting for this (its comparison is still stored).
  ExecDb("UPDATE delivery_intakes SET state = 'awaiting_price_approval', reason_code = NULL, decided_actor = NULL, "
         "decided_at = NULL WHERE delivery_order_id = '" + d3 + "'");
  // The correct hash is used so that the PIN is the only wrong value in the requests below.
  const std::string hash3 = TextDb("SELECT json_extract(price_comparison_json, '$.hash') FROM delivery_intakes "
                                   "WHERE delivery_order_id = ?",
                                   {d3});
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only the slot of its own index, so no lock
  // is needed, and the index is captured by value because the loop goes on changing it.
  std::vector<int> statuses(16, 0);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Version 2 is right here: the intake was created at 1, its expiry raised that to 2, and the
      // update that put it back to waiting left the version alone.
      Json body = {{"command_id", "op-pin-" + std::to_string(i)}, {"expected_version", 2}, {"price_hash", hash3},
                   {"reason", "r"}, {"manager_pin", "9999"}};
      auto r = Client().Post("/api/v1/delivery/intakes/" + d3 + "/price-approval", Headers(session), body.dump(),
                             "application/json");
      // A request without a response becomes -1, which fails the status check after the join.
      statuses[i] = r ? r->status : -1;
    });
  }
  for (std::thread& t : threads) t.join();
  int limited = 0;
  for (int status : statuses) {
    // 403 is the answer to a PIN that was checked and found wrong, 429 the one after the budget is
    // spent. How the parallel requests divide between them depends on timing, so the test asks
    // only for at least one 429.
    EXPECT_TRUE(status == 429 || status == 403) << status;
    limited += status == 429;
  }
  EXPECT_GT(limited, 0);
  EXPECT_EQ(CountDb("SELECT version FROM delivery_intakes WHERE delivery_order_id = ?", {d3}), 2) << "nothing written";

  // Another restaurant's intake is not found.
  ExecDb("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES ('rest-2', "
         "'Other', 'UTC', 'RUB', 1, 't', 't'); UPDATE delivery_intakes SET restaurant_id = 'rest-2' WHERE "
         "delivery_order_id = '" + d3 + "'");
  Body(Client().Get("/api/v1/delivery/intakes/" + d3, Headers(session)), 404);
}

// Intakes that wait for the operator (no automatic acceptance) on a number block already spent: an
// acceptance is refused without writing anything; once a fresh block is there, an acceptance after the
// ready time expires the intake and answers so again on a resend; a list asked for 500 gives 50.
TEST_F(DeliveryIntakeEndToEndTest, AcceptancesWithoutANumberOrPastTheReadyTimeAndABoundedList) {
  // With an hour between scheduler runs, the second intake is left for the acceptance to expire,
  // not for a periodic run.
  testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() +
                                       R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                       R"("POS_DELIVERY_SCHEDULER_INTERVAL": "1h"})");
  options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
  ASSERT_NO_FATAL_FAILURE(Start());
  Stop();
  // The block runs from 1 to 3 and its next number is 4, one past the end, so it is spent from the
  // start.
  ASSERT_NO_FATAL_FAILURE(ExecDb(fx::IntakeSiteBaseSQL({delivery::app::kPermissionManage}) +
                                 "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") +
                                 "' WHERE id = 'emp-1';" + fx::PublishedSettingsSQL(false) +
                                 fx::NumberBlockSQL("nb-1", 1, 3, 4)));
  const delivery::Price matching = fx::MenuPrice(kBasket);
  const std::string c1 = docs::Id('c', 1), c2 = docs::Id('c', 2);
  const std::string d1 = docs::Id('d', 1), d2 = docs::Id('d', 2);
  // The intake must be created before these four seconds are over. The test later waits until they
  // have passed.
  const Time ready_soon = Now() + 4s;
  ASSERT_NO_FATAL_FAILURE(
      ExecuteAll({Envelope(c1, d1, matching, Now() + 2h), Envelope(c2, d2, matching, ready_soon)}));
  ASSERT_EQ(State(d1), "awaiting_operator");
  ASSERT_EQ(State(d2), "awaiting_operator");
  // Sixty more intakes waiting, copies of the first.
  ExecDb("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
         "INSERT INTO delivery_intakes (delivery_order_id, command_id, integration_id, restaurant_id, payload_hash, "
         "fulfillment_mode, ready_at, request_json, state, version, settings_revision, auto_accept, received_at, "
         "updated_at) SELECT printf('0190f064-0000-7000-8000-%012d', 1000 + i), "
         "printf('0190f063-0000-7000-8000-%012d', 1000 + i), integration_id, restaurant_id, payload_hash, "
         "fulfillment_mode, ready_at, request_json, state, version, settings_revision, auto_accept, received_at, "
         "updated_at FROM delivery_intakes, n WHERE delivery_order_id = '" + d1 + "'");

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string session = LoginOnNode();
  ASSERT_FALSE(session.empty());
  const auto accept = [&](const std::string& order, const std::string& command) {
    Json body = {{"command_id", command}, {"expected_version", 1}};
    return Client().Post("/api/v1/delivery/intakes/" + order + "/accept", Headers(session), body.dump(),
                         "application/json");
  };
  // One figure for everything an acceptance could write: the row counts of six tables plus the sum
  // of the intake versions. The sum is needed because a change of state updates a row in place and
  // would leave the counts as they were.
  const auto written = [&] {
    return CountDb("SELECT (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM fulfillments) + "
                   "(SELECT COUNT(*) FROM delivery_intake_events) + (SELECT COUNT(*) FROM delivery_command_results) + "
                   "(SELECT COUNT(*) FROM delivery_projections) + (SELECT COUNT(*) FROM pos_sync_outbox) + "
                   "(SELECT SUM(version) FROM delivery_intakes)");
  };

  // No number left: refused, nothing written.
  const std::int64_t before = written();
  Json exhausted = Body(accept(d1, "op-1"), 409);
  EXPECT_EQ(exhausted["error"]["code"], "DELIVERY_NUMBER_BLOCK_EXHAUSTED") << exhausted.dump();
  EXPECT_EQ(written(), before);
  EXPECT_EQ(State(d1), "awaiting_operator");
  // The block is not part of the figure above, so it is checked by itself: a refused acceptance
  // must not move the next number.
  EXPECT_EQ(CountDb("SELECT next_seq FROM delivery_number_blocks WHERE id = 'nb-1'"), 4);

  // A fresh block, and the ready time passed: the acceptance expires the intake.
  ExecDb(fx::NumberBlockSQL("nb-2", 4, 12, 4));
  while (Now() <= ready_soon) std::this_thread::sleep_for(100ms);
  // The fresh block rules out a lack of numbers as the reason for the refusal. Both sends carry
  // the same command id and expected version 1, and the second must repeat the first answer, not
  // report a version conflict.
  for (int send = 0; send < 2; ++send) {
    SCOPED_TRACE(send);
    Json expired = Body(accept(d2, "op-2"), 409);
    EXPECT_EQ(expired["error"]["code"], "DELIVERY_INTAKE_EXPIRED") << expired.dump();
    EXPECT_EQ(State(d2), "expired");
    Json r2 = Result(c2);
    EXPECT_EQ(r2["result_revision"], 2);
    EXPECT_EQ(r2["state"], "rejected");
    EXPECT_EQ(r2["error"]["code"], "DELIVERY_READY_AT_EXPIRED");
  }
  // One result from the create and one from the expiry; the resend added none.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ?", {c2}), 2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders"), 0);

  // Asked for 500, the list gives 50; the waiting ones are 61.
  for (const char* query : {"?limit=500", "?waiting=true&limit=500"}) {
    SCOPED_TRACE(query);
    Json listed = Body(Client().Get(std::string("/api/v1/delivery/intakes") + query, Headers(session)), 200);
    ASSERT_TRUE(listed.is_array());
    // Both queries match more than 50 rows, 62 without the filter and 61 with it, so a size of 50
    // can only come from the bound.
    EXPECT_EQ(listed.size(), 50u);
  }
  // The first intake and its sixty copies. The copies share its ready time, two hours ahead, so
  // none of them is due, and the second intake has expired.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_intakes WHERE state = 'awaiting_operator'"), 61);
}

}  // namespace norva::edgeruntime::delivery_intake_e2e_test
