// The POS API end to end: the real runtime on a free port of 127.0.0.1, a small paired site seeded into
// its migrated database, and an HTTP client.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::api_e2e_test {

using namespace std::chrono_literals;

// Each test gets its own seeded back-end from SetUp, then talks to it over HTTP as client device
// pos-1 unless it names another. Login turns the known PIN into a session id, which tests pass on
// in the query or the X-Session-ID header, and ExecDb changes the database under the running
// server.
class APIEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    // The UPDATE comes last because it changes only rows that the site seed has already inserted.
    // Having no WHERE, it gives every employee the PIN 4821.
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + "UPDATE employees SET pin_hash = '" +
                testkit::TestPINHash("4821") + "';");
  }

  static httplib::Headers Device(std::string client = "pos-1") {
    return {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", std::move(client)}};
  }
  // Logs in with the PIN and gives the session id.
  std::string Login(std::string client = "pos-1") {
    auto c = Client();
    auto r = c.Post("/api/v1/auth/pin-login", Device(std::move(client)), R"({"pin":"4821"})", "application/json");
    // The ASSERT macros need a void function, so a failure is recorded here and an empty id
    // returned; callers must check for it before going on.
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    // The key ends with the opening quote of the value, so for "session":{"id":"abc" the text cut
    // out runs from a up to the next quote, giving abc. It matches only while id is the first
    // member and the JSON has no spaces.
    const std::string key = R"("session":{"id":")";
    const auto at = r->body.find(key);
    EXPECT_NE(at, std::string::npos) << r->body;
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return r->body.substr(start, r->body.find('"', start) - start);
  }
};

TEST_F(APIEndToEndTest, RouterMiddlewareAndErrorEnvelope) {
  auto c = Client();
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  auto missing = c.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto wrong_method = c.Delete("/api/v1/auth/pin-login");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  // get_header_value gives only the first value, so the count proves that Allow is not sent twice.
  EXPECT_EQ(wrong_method->get_header_value_count("Allow"), 1u);
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "POST");

  auto preflight = c.Options("/api/v1/orders", {{"Origin", "http://localhost:5173"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");

  // An unknown member of a request body: 400 in the envelope, with its code and the request id.
  auto unknown = c.Post("/api/v1/auth/pin-login", Device(), R"({"pin":"4821","colour":"red"})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->get_header_value("X-Error-Code"), "VALIDATION_FAILED");
  // An empty id would let the search below match any correlation_id, so its presence is checked
  // first.
  EXPECT_FALSE(unknown->get_header_value("X-Request-ID").empty());
  EXPECT_NE(unknown->body.find(R"("correlation_id":")" + unknown->get_header_value("X-Request-ID")), std::string::npos)
      << unknown->body;

  // 5u << 20 is 5,242,880 bytes. Blanks alone are no JSON value either, so 413 rather than 400
  // shows that the size decides the answer.
  auto oversized = c.Post("/api/v1/auth/pin-login", Device(), std::string(5u << 20, ' '), "application/json");
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->status, 413);

}

TEST_F(APIEndToEndTest, PinLoginSessionReadAndMobileAccess) {
  auto c = Client();
  auto wrong = c.Post("/api/v1/auth/pin-login", Device(), R"({"pin":"1111"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(wrong->get_header_value("X-Error-Code"), "PIN_INVALID");

  // This also shows that a single wrong PIN does not lock out the right one from the same device.
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto read = c.Get("/api/v1/auth/session?session_id=" + session, Device());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200) << read->body;
  EXPECT_NE(read->body.find(R"("actor":{"employee_id":"emp-1")"), std::string::npos) << read->body;

  // The header alone does not name the session to read.
  auto headers = Device();
  headers.emplace("X-Session-ID", session);
  auto header_only = c.Get("/api/v1/auth/session", headers);
  ASSERT_TRUE(header_only);
  EXPECT_EQ(header_only->status, 401);

  auto access = c.Get("/api/v1/system/mobile-access", headers);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->status, 200) << access->body;
  EXPECT_EQ(access->get_header_value("Content-Type"), "application/json");
}

// The waiter screen's identity: the session's restaurant and employee, for a role that may view
// orders; a role without that permission, a forged session and no session are refused.
TEST_F(APIEndToEndTest, TheWaiterContextNamesTheSessionsRestaurantAndEmployee) {
  auto c = Client();
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  // An empty id leaves the session header out altogether, which makes the no-session case
  // different from a forged id.
  const auto context = [&](const std::string& session_id) {
    auto headers = Device();
    headers.emplace("X-Actor-Employee-ID", "emp-1");
    if (!session_id.empty()) headers.emplace("X-Session-ID", session_id);
    return c.Get("/api/v1/waiter/context", headers);
  };
  ExecDb(testkit::GrantSQL({"pos.order.view"}));
  auto ok = context(session);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->body, R"({"restaurant_id":"rest-1","employee_id":"emp-1"})" "\n");

  // The session stays the same, so the change from 200 to 403 shows that this grant replaces the
  // earlier one and takes effect without a new login.
  ExecDb(testkit::GrantSQL({"pos.floor.view"}));
  auto denied = context(session);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403) << denied->body;
  EXPECT_EQ(denied->get_header_value("X-Error-Code"), "PERMISSION_DENIED");
  for (const std::string& forged : {std::string("sess-forged"), std::string()}) {
    auto refused = context(forged);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << forged << " " << refused->body;
  }
}

TEST_F(APIEndToEndTest, UIStreamTellsTwoClientsOfANewEvent) {
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto headers = Device();
  headers.emplace("X-Session-ID", session);

  // Only the reader's own thread touches seen while the stream runs; the test thread watches the
  // atomic flags and reads seen after the join.
  struct Reader {
    std::string seen;
    std::atomic<bool> first{false};
    std::atomic<bool> done{false};
  };
  Reader readers[2];
  std::vector<std::thread> threads;
  for (Reader& reader : readers) {
    // The reader is captured by reference to its array element, which outlives the loop, while
    // each thread gets its own copy of the headers.
    threads.emplace_back([&, headers] {
      auto c = Client();
      (void)c.Get("/api/v1/ui/events", headers, [&](const char* data, std::size_t n) {
        reader.seen.append(data, n);
        // The whole text so far is searched, since an event may arrive split over two chunks.
        if (reader.seen.find("pos.snapshot.required") != std::string::npos) reader.first = true;
        if (reader.seen.find(R"("scope":"auth_session")") != std::string::npos) {
          reader.done = true;
          // Returning false makes the client drop the otherwise endless stream, so Get ends with
          // an error and its result is ignored.
          return false;
        }
        return true;
      });
    });
  }
  // Waits up to 500 times 10 ms, about five seconds, for both streams to be open; a login made
  // earlier could go unseen by a late reader.
  for (int i = 0; i < 500 && !(readers[0].first && readers[1].first); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(readers[0].first && readers[1].first);
  // Another login writes one local event, "AuthSessionStarted".
  ASSERT_FALSE(Login("pos-2").empty());
  for (std::thread& t : threads) t.join();
  for (Reader& reader : readers) {
    EXPECT_TRUE(reader.done) << reader.seen;
    EXPECT_NE(reader.seen.find("event: pos.snapshot.invalidate\n"), std::string::npos) << reader.seen;
    EXPECT_NE(reader.seen.find(R"("stream":"AuthSessionStarted")"), std::string::npos) << reader.seen;
  }
}

}  // namespace norva::edgeruntime::api_e2e_test
