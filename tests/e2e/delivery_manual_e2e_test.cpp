// Manual delivery orders end to end on the running back-end (paired node, open shift and cash
// session, published settings with 20 minutes of pickup preparation, a number block, a menu): an
// operator creates an order over HTTP and replays it, its precheck and payment write the next
// projection revisions, a second order settled by transferring its guest is checkpointed by the
// worker and proven by the transfer evidence, and the worklist, settings and courier routes answer.
// An operator's recipient change of a manual order is the manual journal's next change.

#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/fulfillment_fixture.h"
#include "backend/delivery/testing/manual_order_fixture.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"

namespace norva::edgeruntime::delivery_manual_e2e_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fx = delivery::testing;

// Fixture for the HTTP tests: each test seeds and starts the back-end, logs in once, and passes
// the session it got to the request helpers. The status given to a helper is the one the test
// expects.
class DeliveryManualEndToEndTest : public e2e_test::BackendTest {
 protected:
  // Everything but the session is fixed. The employee, emp-1, is the one whose PIN hash the tests
  // replace before logging in, and the client device is the one the login names.
  static httplib::Headers Headers(const std::string& session) {
    return {{"X-Node-Device-ID", fx::kNodeID},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session}};
  }
  // Sent without a session or employee header, since the session is what it fetches. A fatal
  // assertion cannot be used in a function returning a value, so a failed request is recorded and
  // gives an empty string; callers must check for that before going on.
  std::string Login() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", fx::kNodeID}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return Json::parse(r->body)["session"].value("id", "");
  }
  // The same arguments always build the same body, which the replay checks rely on. Each item
  // becomes its own line with quantity 1, so the number of items also sets how many journal events
  // a creation writes.
  static Json Order(const std::string& command, const std::string& mode, std::vector<std::string> items) {
    Json lines = Json::array();
    for (const std::string& item : items) lines.push_back({{"menu_item_id", item}, {"quantity", 1}});
    // The brace depth matters here: the inner pair list is one JSON object and the extra pair of
    // braces around it makes contacts an array holding that object. The address stays null unless
    // the order is a delivery.
    Json recipient = {{"display_name", "Анна Петрова"},
                      {"contacts", {{{"kind", "phone"}, {"value", "+7 (999) 123-45-67"}, {"source", "operator"}}}},
                      {"external_customer_id", nullptr},
                      {"address", nullptr}};
    if (mode == "delivery") recipient["address"] = {{"formatted", "Тверская 1"}, {"country_code", "RU"}};
    return {{"command_id", command}, {"fulfillment_mode", mode}, {"asap", true},
            {"ready_at", "2020-01-01T00:00:00Z"}, {"recipient", recipient}, {"lines", lines}};
  }
  Json Post(const std::string& path, const Json& body, int status, const std::string& session) {
    return Body(Client().Post(("/api/v1" + path).c_str(), Headers(session), body.dump(), "application/json"), status);
  }
  Json Get(const std::string& path, int status, const std::string& session) {
    return Body(Client().Get(("/api/v1" + path).c_str(), Headers(session)), status);
  }
  // "<event type>#<revision>" of the order's journal, in journal order.
  std::vector<std::string> Journal(const std::string& edge_order_id) {
    std::vector<std::string> out;
    // The rows are sorted in the subquery so that the aggregate receives them in producer order.
    // Checkpoint events carry no revision, so IFNULL falls back to their checkpoint_revision. An
    // order without events gives an empty array, hence an empty vector.
    Json rows = Json::parse(TextDb(
        "SELECT json_group_array(event_type || '#' || IFNULL(json_extract(payload_json, '$.payload.data.revision'), "
        "json_extract(payload_json, '$.payload.data.checkpoint_revision'))) FROM (SELECT * FROM local_event_log "
        "WHERE aggregate_type = 'DeliveryOrder' AND aggregate_id = ? ORDER BY producer_sequence)",
        {edge_order_id}));
    for (const Json& r : rows) out.push_back(r.get<std::string>());
    return out;
  }
};

TEST_F(DeliveryManualEndToEndTest, CreatedPaidSettledCheckpointedAndListedOverHTTP) {
  using namespace order::store_test_seed;
  // Startup runs in a helper, where a fatal failure only leaves the helper; the macro makes it end
  // the test too. The PIN hash has to be in the seed because Login posts 4821.
  ASSERT_NO_FATAL_FAILURE(StartSeeded(fx::ManualSiteSQL() + fx::Uuidified(std::string(kSalesPointSeedSQL) +
                                                                          kCashSessionSeedSQL) +
                                      "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") +
                                      "' WHERE id = 'emp-1';"));
  const std::string session = Login();
  ASSERT_FALSE(session.empty());

  // Created: 201 with the order, its numbered fulfilment, and three projection events.
  const Json body = Order("cmd-manual-1", "delivery", {"mi-local", "mi-side"});
  Json created = Post("/delivery/orders", body, 201, session);
  EXPECT_EQ(created["replayed"], false);
  EXPECT_EQ(created["fulfillment"]["number"]["display"], "D-0001");
  EXPECT_EQ(created["order"]["lines"].size(), 2u);
  const std::string order_id = created["order"]["id"];
  const std::string edge = created["order"]["edge_order_id"];
  // One event opens the journal and each line added is one change: with two items that is 1 + 2 =
  // 3 events, revisions 1 to 3.
  EXPECT_EQ(Journal(edge), (std::vector<std::string>{"DeliveryManualOpened#1", "DeliveryManualChanged#2",
                                                     "DeliveryManualChanged#3"}));
  // Counted between the first post and its repeat. The repeat has to answer 200 instead of 201
  // with the same order id, and leave this total unchanged.
  const std::int64_t events = CountDb("SELECT COUNT(*) FROM local_event_log");
  Json again = Post("/delivery/orders", body, 200, session);
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["order"]["id"], order_id);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log"), events);
  // The command id alone finds the order, so a client that lost the answer to its creation can
  // still learn the result; an id that was never used gives 404.
  Json resolved = Get("/delivery/orders/commands/cmd-manual-1", 200, session);
  EXPECT_EQ(resolved["order"]["id"], order_id);
  EXPECT_EQ(resolved["replayed"], true);
  Get("/delivery/orders/commands/unknown-command", 404, session);

  // The precheck and the payment write the next revisions.
  Json precheck = Post("/orders/" + order_id + "/precheck", {{"command_id", "cmd-precheck-1"}}, 201, session);
  const std::string precheck_id = precheck["id"];
  Post("/prechecks/" + precheck_id + "/payments",
       {{"command_id", "cmd-pay-1"}, {"method", "cash"}, {"amount", precheck["total"]}, {"currency", "RUB"}}, 201,
       session);
  std::vector<std::string> journal = Journal(edge);
  // Fatal, because the next two checks index positions 3 and 4. At least five rather than exactly
  // five: the precheck's change is #4 and the payment's is #5, and events after them are not this
  // check's concern.
  ASSERT_GE(journal.size(), 5u);
  EXPECT_EQ(journal[3], "DeliveryManualChanged#4");
  EXPECT_EQ(journal[4], "DeliveryManualChanged#5");

  // A second order, settled by transferring its only guest: closed, checkpointed by the worker.
  Json second = Post("/delivery/orders", Order("cmd-manual-2", "pickup", {"mi-local"}), 201, session);
  const std::string second_id = second["order"]["id"];
  const std::string guest = second["order"]["guests"][0]["id"];
  // The transfer must send back the version and hash from this preview, so the preview is read
  // after the order exists and before the transfer, with no change to the order in between.
  Json preview = Get("/orders/" + second_id + "/guests/" + guest + "/transfer-preview", 200, session);
  Json moved = Post("/orders/" + second_id + "/guests/" + guest + "/transfer",
                    {{"command_id", "cmd-transfer-1"}, {"expected_version", preview["source_version"]},
                     {"preview_hash", preview["preview_hash"]}},
                    201, session);
  EXPECT_EQ(moved["source_order"]["close_reason"], "all_guests_transferred");
  Json checkpoints;
  // The checkpoint is emitted by the worker and not by the transfer request, so it is polled for:
  // at most 80 rounds of 100 ms, about 8 seconds plus the requests. On a timeout the loop simply
  // ends and the assertions below fail, showing the last answer. The emptiness test comes first
  // because the status is read from item 0.
  for (int i = 0; i < 80; ++i) {
    checkpoints = Get("/delivery/manual-current-checkpoints", 200, session);
    if (!checkpoints["items"].empty() && checkpoints["items"][0]["status"] == "emitted") break;
    std::this_thread::sleep_for(100ms);
  }
  // Two orders exist by now, but only the transferred one is listed; the paid order has no entry
  // here.
  ASSERT_EQ(checkpoints["items"].size(), 1u) << checkpoints.dump();
  EXPECT_EQ(checkpoints["items"][0]["status"], "emitted");
  EXPECT_EQ(checkpoints["items"][0]["checkpoint_revision"], 1);
  // The extracted value is an object, which SQLite returns as JSON text, so it is parsed a second
  // time before its fields can be read.
  const Json checkpointed = Json::parse(TextDb(
      "SELECT json_extract(payload_json, '$.payload.data') FROM local_event_log WHERE event_type = "
      "'DeliveryManualCurrentCheckpointed'"));
  // This is the order's first checkpoint, so it moves the revision from 0 to 1. The listing above
  // shows the 1, and the event records the 0 it started from.
  EXPECT_EQ(checkpointed["previous_checkpoint_revision"], 0);
  // A zero, a too large and a non-numeric limit are each refused with 400, not clamped or replaced
  // by a default.
  for (const char* limit : {"0", "101", "abc"}) {
    Get(std::string("/delivery/manual-current-checkpoints?limit=") + limit, 400, session);
  }
  // Again only the transferred order appears. Both its opening and its transfer must be provable
  // from what was recorded, the first by an event and the second by a snapshot.
  Json evidence = Get("/delivery/manual-transfer-reconciliation", 200, session);
  ASSERT_EQ(evidence["items"].size(), 1u) << evidence.dump();
  EXPECT_EQ(evidence["items"][0]["transfer_snapshot_status"], "snapshot_proven");
  EXPECT_EQ(evidence["items"][0]["initial_open_status"], "event_proven");
  Get("/delivery/manual-transfer-reconciliation?cursor=" + std::string(4097, 'A'), 400, session);

  // The worklist: the first order with its number, recipient and totals; the page is full.
  Json page = Get("/delivery/worklist?limit=1&state=preparing,scheduled", 200, session);
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["items"][0]["number"]["display"], "D-0001");
  EXPECT_EQ(page["items"][0]["recipient"]["name"], "Анна Петрова");
  EXPECT_EQ(page["items"][0]["totals"]["payment_state"], "paid");
  // The limit is 1 and one item came back, so the page counts as full and must offer a cursor.
  EXPECT_FALSE(page.value("next_cursor", "").empty()) << "a full page carries a cursor";
  // The counter is not bounded by the page: it says 2 although the limit let only one item
  // through. Closing the second order by transfer did not finish its fulfilment, so that one is
  // counted as well.
  EXPECT_EQ(page["counters"]["active"], 2) << "the settled order's fulfilment is still to be prepared";
  // The search text is the second order's display number, and it must match that order alone. The
  // flag is written in capitals to show that this spelling is accepted; the state filter below is
  // stricter and refuses a capitalised value.
  Json unpaid_page = Get("/delivery/worklist?include_closed=TRUE&q=" + std::string("D-0002"), 200, session);
  ASSERT_EQ(unpaid_page["items"].size(), 1u) << unpaid_page.dump();
  Get("/delivery/worklist?state=Ready", 400, session);
  // A cursor whose group lies past the signed 64-bit range is refused, never wrapped into a key that
  // reads rows; the largest one in range is a cursor after every row. The cursors are the base64url
  // texts of {"g":N,"s":0,"i":"x"}.
  for (const char* cursor : {"eyJnIjo5MjIzMzcyMDM2ODU0Nzc1ODA4LCJzIjowLCJpIjoieCJ9",     // 2^63
                             "eyJnIjoxODQ0Njc0NDA3MzcwOTU1MTYxNSwicyI6MCwiaSI6IngifQ"}) {  // 2^64 - 1
    SCOPED_TRACE(cursor);
    Get(std::string("/delivery/worklist?cursor=") + cursor, 400, session);
  }
  Json past_all = Get("/delivery/worklist?cursor=eyJnIjo5MjIzMzcyMDM2ODU0Nzc1ODA3LCJzIjowLCJpIjoieCJ9", 200, session);
  EXPECT_EQ(past_all["items"].size(), 0u) << past_all.dump();

  Json settings = Get("/delivery/settings", 200, session);
  EXPECT_EQ(settings["published"], true);
  EXPECT_EQ(settings["pickup_preparation_minutes"], 20);
  EXPECT_EQ(settings["numbering"]["available"], true);
  // The count is taken after two orders drew D-0001 and D-0002 from the block, so another order
  // created earlier in this test would change the expected value.
  EXPECT_EQ(settings["numbering"]["remaining"], 997);
  EXPECT_TRUE(settings["prep_override"].is_null());

  // Courier requests: no courier service, so 501 and nothing written; an empty body is 400.
  const std::string fulfillment_id = created["fulfillment"]["id"];
  // Taken before both courier calls, so that the one comparison at the end covers the 501 and the
  // 400 together.
  const std::int64_t rows = CountDb("SELECT COUNT(*) FROM local_event_log");
  Post("/delivery/fulfillments/" + fulfillment_id + "/courier-requests",
       {{"command_id", "01a280aa-85a3-7978-817a-ab7d0933f744"}}, 501, session);
  // The Post helper cannot send this request: it sends the dump of a JSON value, and even a null
  // value dumps to the four characters of null. The client is therefore called directly, and the
  // result is checked before it is dereferenced.
  auto empty = Client().Post(("/api/v1/delivery/fulfillments/" + fulfillment_id + "/courier-requests").c_str(),
                             Headers(session), "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400) << empty->body;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log"), rows);
}

// A pickup order entered by hand belongs to no staff shift; paid at the till, its check still prints on
// the sales point's printer, with the shift's values empty, and the payment's answer carries the
// confirmed print.
TEST_F(DeliveryManualEndToEndTest, APickupOrdersCheckPrintsOnTheSalesPointsPrinter) {
  using namespace order::store_test_seed;
  // Must exist before the back-end is seeded, because its port is written into the printer row
  // below.
  receipt::escpos::testsupport::LoopbackPrinter printer;
  // The route ties sales point sp-1 to printer p-1, which is how an order without a shift still
  // finds a printer. The template puts the business date and the cashier between brackets, so when
  // both are empty the paper shows [|]. The print worker is switched on with a short poll
  // interval, so that the print can be confirmed within the payment's wait.
  ASSERT_NO_FATAL_FAILURE(StartSeeded(
      fx::ManualSiteSQL() + fx::Uuidified(std::string(kSalesPointSeedSQL) + kCashSessionSeedSQL) +
          cash::testsite::kCurrencyProfileSQL +
          fx::Uuidified("INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, origin, "
                        "synced_at) VALUES ('p-1', 'rest-1', 'Till', 'tcp', '127.0.0.1', " +
                        std::to_string(printer.port()) +
                        ", 48, 'edge', 't');"
                        "INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, "
                        "created_at, updated_at) VALUES ('r-1', 'rest-1', 'sales_point', 'sp-1', 'p-1', "
                        "'edge_override', 't', 't');") +
          "INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) VALUES "
          "('tpl-check', 'check_nonfiscal', 'Check', '{{.restaurant_name}}\nCheck {{.precheck_number}} "
          "[{{.business_date}}|{{.cashier_name}}]\nTOTAL {{.total_minor}}\n', 48, 1, 't');"
          "UPDATE employees SET pin_hash = '" +
          testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';",
      R"("POS_LOG_LEVEL": "ERROR", "POS_PRINT_WORKER_ENABLED": true, "POS_PRINT_WORKER_POLL_INTERVAL": "100ms", )"
      R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 10)"));
  const std::string session = Login();
  ASSERT_FALSE(session.empty());

  Json created = Post("/delivery/orders", Order("cmd-pickup-1", "pickup", {"mi-local"}), 201, session);
  const std::string order_id = created["order"]["id"];
  // The premise of the test: without a shift there is no business date or cashier to print. If the
  // order gained a shift, the bracket check below would no longer test the empty values.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders WHERE id = ? AND shift_id IS NULL", {order_id}), 1);
  Json precheck = Post("/orders/" + order_id + "/precheck", {{"command_id", "cmd-precheck-p"}}, 201, session);
  Json paid = Post("/prechecks/" + precheck["id"].get<std::string>() + "/payments",
                   {{"command_id", "cmd-pay-p"}, {"method", "cash"}, {"amount", precheck["total"]}, {"currency", "RUB"}},
                   201, session);
  ASSERT_TRUE(paid.contains("print_confirmation")) << paid.dump();
  EXPECT_EQ(paid["print_confirmation"]["confirmed"], true) << paid.dump();

  // Read only after the payment has been answered as confirmed, so the confirmation cannot depend
  // on this call.
  const std::string receipt = printer.AcceptAndReadAll(5s);
  EXPECT_NE(receipt.find("[|]"), std::string::npos) << "no business date, no cashier: " << receipt;
  EXPECT_NE(receipt.find("TOTAL " + std::to_string(precheck["total"].get<std::int64_t>())), std::string::npos) << receipt;
  // Status and attempt count are compared as one text: the job has to succeed at the first
  // attempt, without a retry.
  EXPECT_EQ(TextDb("SELECT t.status || ' ' || t.attempts FROM print_job_targets t JOIN print_jobs j "
                   "ON j.id = t.print_job_id WHERE j.document_type = 'check_nonfiscal'"),
            "succeeded 1");
}

// An operator's recipient change of a manual order is told as the manual journal's next change, never
// as a provider revision; the refusals write nothing.
TEST_F(DeliveryManualEndToEndTest, ARecipientChangeOfAManualOrderIsAManualChange) {
  using namespace order::store_test_seed;
  // The two extra seeds serve the refusals further down: one order is cancelled with the reason
  // code guest_left, and one fulfilment is moved to restaurant rest-2.
  ASSERT_NO_FATAL_FAILURE(StartSeeded(fx::ManualSiteSQL() + fx::Uuidified(std::string(kSalesPointSeedSQL) +
                                                                          kCashSessionSeedSQL) +
                                      fx::kCancelReasonsSQL + fx::kOtherRestaurantSQL +
                                      "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") +
                                      "' WHERE id = 'emp-1';"));
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  // The what argument is the last path segment, recipient or ready-at, so the accepted change and
  // the refused ones go through the same call.
  const auto put = [&](const std::string& fulfillment, const std::string& what, const Json& body, int status) {
    return Body(Client().Put(("/api/v1/delivery/fulfillments/" + fulfillment + "/" + what).c_str(), Headers(session),
                             body.dump(), "application/json"),
                status);
  };
  Json created = Post("/delivery/orders", Order("cmd-manual-1", "delivery", {"mi-local"}), 201, session);
  const std::string fulfillment = created["fulfillment"]["id"];
  const std::string edge = created["order"]["edge_order_id"];
  const std::int64_t version = created["fulfillment"]["version"];
  Json recipient = {{"display_name", "Пётр"},
                    {"contacts", {{{"kind", "phone"}, {"value", "+7 (999) 765-43-21"}, {"source", "operator"}}}},
                    {"external_customer_id", nullptr},
                    {"address", {{"formatted", "Арбат 2"}, {"country_code", "RU"}}}};
  // Kept as a constant because it is sent twice. The second time its expected_version is already
  // one behind the fulfilment, yet the answer is 200: a known command is recognised as a replay
  // before its stale version can count against it.
  const Json change = {{"command_id", "cmd-recipient-1"}, {"expected_version", version}, {"recipient", recipient}};
  Json changed = put(fulfillment, "recipient", change, 200);
  EXPECT_EQ(changed["replayed"], false);
  EXPECT_EQ(changed["fulfillment"]["version"], version + 1);
  EXPECT_EQ(changed["fulfillment"]["recipient"]["display_name"], "Пётр");
  // This order has a single line, so creation wrote revisions 1 and 2, and the recipient change is
  // revision 3.
  EXPECT_EQ(Journal(edge), (std::vector<std::string>{"DeliveryManualOpened#1", "DeliveryManualChanged#2",
                                                     "DeliveryManualChanged#3"}));
  // Changes of a provider order would show here; a manual order must leave the table empty.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_projections"), 0);
  const std::int64_t events = CountDb("SELECT COUNT(*) FROM local_event_log");
  EXPECT_EQ(put(fulfillment, "recipient", change, 200)["replayed"], true);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log"), events);

  // A cancelled order, another restaurant's fulfilment, and a ready time, which only a provider order
  // has: each refused, nothing written.
  Json cancelled = Post("/delivery/orders", Order("cmd-manual-2", "delivery", {"mi-local"}), 201, session);
  const std::string cancelled_id = cancelled["fulfillment"]["id"];
  Post("/delivery/fulfillments/" + cancelled_id + "/actions",
       {{"command_id", "cmd-cancel-2"}, {"action", "cancel"}, {"expected_version", cancelled["fulfillment"]["version"]},
        {"reason_code", "guest_left"}},
       200, session);
  Json far = Post("/delivery/orders", Order("cmd-manual-3", "delivery", {"mi-local"}), 201, session);
  const std::string far_id = far["fulfillment"]["id"];
  // Written straight to the database to put the fulfilment under another restaurant while the
  // session stays where it was.
  ExecDb("UPDATE fulfillments SET restaurant_id = 'rest-2' WHERE id = '" + far_id + "';");
  // Reads the current version from the database, so that the refusals below come from the order's
  // state or its restaurant and not from an outdated expected_version.
  const auto version_of = [&](const std::string& id) {
    return CountDb("SELECT version FROM fulfillments WHERE id = ?", {id});
  };
  // An empty code means that only the HTTP status is checked.
  struct Case {
    std::string name, fulfillment, what;
    Json body;
    int status;
    std::string code;
  };
  // For the ready time, version + 1 is the current version after the accepted recipient change.
  // The last case reuses the accepted command's id and version and differs only in the recipient,
  // which is the original one; the same id with other content is a conflict and not a replay.
  const std::vector<Case> cases = {
      {"cancelled order", cancelled_id, "recipient",
       {{"command_id", "cmd-r-2"}, {"expected_version", version_of(cancelled_id)}, {"recipient", recipient}}, 409,
       "STATE_CONFLICT"},
      {"another restaurant", far_id, "recipient",
       {{"command_id", "cmd-r-3"}, {"expected_version", version_of(far_id)}, {"recipient", recipient}}, 404, ""},
      {"ready time of a manual order", fulfillment, "ready-at",
       {{"command_id", "cmd-t-1"}, {"expected_version", version + 1}, {"ready_at", "2030-01-01T12:00:00+03:00"}}, 409,
       "STATE_CONFLICT"},
      {"same command, other recipient", fulfillment, "recipient",
       {{"command_id", "cmd-recipient-1"}, {"expected_version", version}, {"recipient", created["fulfillment"]["recipient"]}},
       409, "IDEMPOTENCY_CONFLICT"},
  };
  // Counted after the setup, since creating and cancelling the extra orders writes rows of its
  // own. From here on, every request must be refused.
  const std::int64_t rows = CountDb("SELECT COUNT(*) FROM fulfillment_events");
  const std::int64_t journal = CountDb("SELECT COUNT(*) FROM local_event_log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json refused = put(c.fulfillment, c.what, c.body, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(refused["error"]["code"], c.code) << refused.dump();
    }
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM fulfillment_events"), rows);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log"), journal);
}

// ---------------------------------------------------------------------------------------------
// kill -9 in the middle of a creation

constexpr char kDirVariable[] = "NORVA_DELIVERY_MANUAL_CRASH_DIR";

// The composition's sink, killing the process once the second line's change is projected: inside the
// creation's transaction, after every one of its writes.
class KillingSink final : public delivery::app::ManualOrderProjectionSink, public order::app::ManualOrderProjectionSink {
 public:
  explicit KillingSink(std::shared_ptr<delivery::app::DeliveryManualProjectionSink> real) : real_(std::move(real)) {}
  Status RecordManualChange(const Context& ctx, const order::Order& o, const shared::CommandMeta& meta,
                            Time at) override {
    // The real sink writes first and the count follows, so the kill comes after the second change
    // was recorded. SIGKILL cannot be caught: no destructor and no rollback runs, and the database
    // file stays as it was at that moment.
    NORVA_TRY_VOID(real_->RecordManualChange(ctx, o, meta, at));
    if (++changes_ == 2) std::raise(SIGKILL);
    return Ok();
  }
  // The two interfaces take the last two arguments in opposite order. Forwarding to the other
  // overload keeps one counter, whichever interface the change comes through.
  Status RecordManualChange(const Context& ctx, const order::Order& o, Time at,
                            const shared::CommandMeta& meta) override {
    return RecordManualChange(ctx, o, meta, at);
  }
  // Opening is passed through without being counted, so changes_ counts line changes only.
  Status RecordManualOpen(const Context& ctx, const order::Order& o, const delivery::Fulfillment& f,
                          const shared::CommandMeta& meta, Time at) override {
    return real_->RecordManualOpen(ctx, o, f, meta, at);
  }
  Status EnsureManualOpen(const Context& ctx, const order::Order& o, const delivery::Fulfillment& f,
                          Time at) override {
    return real_->EnsureManualOpen(ctx, o, f, at);
  }

 private:
  std::shared_ptr<delivery::app::DeliveryManualProjectionSink> real_;
  int changes_ = 0;
};

// The composed application on an already opened database, without an HTTP server. The killed child
// and the surviving parent each build one on the same file.
struct Node {
  explicit Node(std::shared_ptr<sqldb::Db> opened) : db(std::move(opened)) {
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(db);
    stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db)));
    repo = std::make_shared<posstore::Repository>(db, stores);
    deps = composition::Build(repo, std::make_shared<sqlite::TxManager>(db), std::make_shared<idgen::UUIDGenerator>(),
                              std::make_shared<clock::SystemClock>(), {});
    // The seeded session has to carry the epoch of this very composition and a recent last-seen
    // time, so the update can only run after Build, and again for each new Node.
    testkit::Exec(*db, "UPDATE auth_sessions SET process_epoch = ?, last_seen_at = ?",
                  {deps->Auth->RuntimeSessionEpoch(), FormatRFC3339(std::chrono::system_clock::now())});
  }
  // The command id is fixed, so the parent's call is a retry of the command the child was killed
  // in. Two lines are needed for the sink to reach its second change.
  Result<delivery::app::ManualDeliveryOrderResult> Create() {
    return deps->Delivery->CreateManualDeliveryOrderAsOperator(
        Context::Background(), fx::ManualOrderCommand("cmd-crash", "delivery", 2));
  }
  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<composition::Deps> deps;
};

// Runs in the child process. It exits with 1 if the setup fails and with 2 if the creation returns
// without a kill; neither is death by SIGKILL, so both fail the parent's expectation.
[[noreturn]] void CreateUntilKilled(const std::string& dir) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/manual.db", nullptr);
  if (!opened) std::_Exit(1);
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!baseline) std::_Exit(1);
  // Schema and site data are committed before the creation starts, so they survive the kill and
  // the parent can open the file without preparing it again.
  if (!(*opened)->ExecContext(Context::Background(), std::string(*baseline) + fx::ManualSiteSQL())) std::_Exit(1);
  Node node(*opened);
  auto killing = std::make_shared<KillingSink>(node.deps->ManualProjections);
  // Both services get the same sink object, so the count covers changes reported by either of
  // them.
  node.deps->Delivery->WithManualOrderProjectionSink(killing);
  node.deps->Orders->WithManualOrderProjectionSink(killing);
  (void)node.Create();
  std::_Exit(2);
}

TEST(DeliveryManualCrash, AKillDuringACreationLeavesNothingAndTheRetryCreatesItAll) {
  // In this style the child starts the test binary afresh and runs this test again from its
  // beginning up to the death statement. The directory therefore has to reach the child through
  // the environment variable, or it would work on a different one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(CreateUntilKilled(dir), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  // The first open after the kill, on the child's file. SQLite discards the unfinished transaction
  // when the database is next used.
  auto opened = sqlite::OpenWithDriver(dir + "/manual.db", nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  const char* written =
      "SELECT (SELECT COUNT(*) FROM orders) || '|' || (SELECT COUNT(*) FROM fulfillments) || '|' || "
      "(SELECT COUNT(*) FROM fulfillment_events) || '|' || (SELECT COUNT(*) FROM local_event_log) || '|' || "
      "(SELECT COUNT(*) FROM delivery_manual_projection_state) || '|' || (SELECT next_seq FROM delivery_number_blocks)";
  // Five empty tables, and the number block still at 1: the number drawn by the killed creation
  // went back with the rest of its transaction.
  EXPECT_EQ(testkit::Text(**opened, written), "0|0|0|0|0|1");

  Node node(*opened);
  auto created = node.Create();
  ASSERT_TRUE(created) << created.error().message();
  // The retry draws the first number again, so the crash left no gap in the numbering.
  EXPECT_EQ(created->Fulfillment.Number->Display, "D-0001");
  // The journal also starts from revision 1 with all three events, the same sequence as a creation
  // that was never interrupted.
  EXPECT_EQ(testkit::Text(**opened,
                          "SELECT group_concat(event_type || '#' || json_extract(payload_json, '$.payload.data.revision'),"
                          " ' ') FROM (SELECT * FROM local_event_log WHERE aggregate_type = 'DeliveryOrder' ORDER BY "
                          "producer_sequence)"),
            "DeliveryManualOpened#1 DeliveryManualChanged#2 DeliveryManualChanged#3");
  (void)(*opened)->Close();
}

}  // namespace norva::edgeruntime::delivery_manual_e2e_test
