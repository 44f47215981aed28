// Personal shifts end to end: the real runtime on a free port of 127.0.0.1 over a seeded, paired site.
// An operator logs in with the PIN, opens and closes a shift in that session; a restart of the back-end
// ends the old session; a logout runs once per command id.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "backend/auth/shared/pin_test_hash.h"
#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_test_site.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::shift_e2e_test {

using namespace std::chrono_literals;

// The text of the first string member "key" in a JSON body, or empty.
std::string Member(const std::string& body, const std::string& key) {
  // The search text includes the colon and the opening quote, so a member that is null, a number
  // or written with a space after the colon is not found. In {"id":"s1","status":"open"} the key
  // id gives s1. Escapes are not decoded: the value ends at the next quote.
  const std::string open = "\"" + key + "\":\"";
  const auto at = body.find(open);
  if (at == std::string::npos) return {};
  const auto start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

// Runs one Runtime at a time over a database file that outlives it, so a test can restart the
// back-end and find its earlier rows again.
class ShiftEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = (dir_.path() / "config.json").string();
    // Port 0 lets the system choose a free port; Start reads the real one back from the runtime.
    testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() + "\"}");
    options_ = Options{config, 2s, nullptr, std::vector<PluginRegistration>{}};
    // A first run migrates the database; the site goes in before the run the test talks to.
    Start();
    // The first runtime is stopped before Seed writes, so the next one starts with the paired
    // identity already in the database.
    Stop();
    Seed();
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    // The runtime gets a pointer to ctx_, so the context must outlive it. If the start fails, the
    // ASSERT leaves this helper with rt_ still null, and Stop then has nothing to do.
    auto rt = Runtime::Start(&ctx_, options_);
    ASSERT_TRUE(rt) << rt.error().message();
    rt_ = *rt;
    port_ = std::stoi(rt_->Addr().substr(rt_->Addr().rfind(':') + 1));
  }
  void Stop() {
    // Makes a second call harmless: TearDown calls Stop whatever state the test left behind.
    if (!rt_) return;
    rt_->Stop();
    EXPECT_TRUE(rt_->Wait());
    rt_.reset();
  }

  void Seed() {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    // The order matters: the site rows go in first, because the two updates at the end change
    // roles and employees that must already exist. Neither update has a WHERE clause, so all roles
    // get the four shift permissions and all employees the PIN 4821 that Login sends. The node-1
    // of the identity row is the device id sent in the request headers.
    const std::string sql =
        std::string(sqlite::store_test_db::kSiteSeedSQL) +
        "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
        "created_at, updated_at) VALUES ('local', 'node-1', 'rest-1', 'paired', 'h', '2024-05-01T09:00:00Z', "
        "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "INSERT INTO edge_sync_producer (producer_id, node_device_id, epoch_id, last_sequence_no, created_at, "
        "updated_at) VALUES ('node-1', 'node-1', 'epoch-p', 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "UPDATE roles SET permissions_json = '{\"pos.employee_shift.open\":true,\"pos.employee_shift.close\":true,"
        "\"pos.employee_shift.view_current\":true,\"pos.employee_shift.recent\":true}';"
        "UPDATE employees SET pin_hash = '" + auth::TestPINHash("4821") + "';";
    auto r = (*db)->ExecContext(Context::Background(), sql);
    // An EXPECT rather than an ASSERT, so that the connection is still closed when the SQL fails.
    EXPECT_TRUE(r) << r.error().message();
    (void)(*db)->Close();
  }

  std::string DbPath() const { return (dir_.path() / "data" / "pos-edge.db").string(); }
  // Built anew on each call, so it picks up the current port_. A reply that takes longer than 10
  // seconds gives an empty result, which the callers check before they read the status.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  // The node, client and employee ids are the same for each request; the session is the part that
  // varies, so a refusal after a restart or a logout comes down to the session.
  static httplib::Headers Operator(const std::string& session) {
    return {{"X-Node-Device-ID", "node-1"},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session}};
  }
  // Sends the two device headers but no employee or session, since neither is known before the
  // login. On failure it returns an empty string, which the tests check with ASSERT_FALSE; a
  // function that returns a value cannot use ASSERT itself.
  std::string Login() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return Member(r->body, "id");  // the session comes first
  }
  // The caller chooses the command id, so it decides whether a request is a new command or a
  // repeat.
  httplib::Result OpenShift(const std::string& session, const std::string& command) {
    return Client().Post("/api/v1/employee-shifts/open", Operator(session),
                         R"({"command_id":")" + command +
                             R"(","restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})",
                         "application/json");
  }
  // Reads through its own connection to the database file while the runtime is up, and so checks
  // what was stored, not what a reply claims. If the database does not open, the result stays -1,
  // which no expected count equals.
  std::int64_t Count(const std::string& sql) {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    EXPECT_TRUE(db) << db.error().message();
    std::int64_t n = -1;
    if (db) {
      EXPECT_TRUE((*db)->QueryRowContext(Context::Background(), sql, {}).Scan(n));
      (void)(*db)->Close();
    }
    return n;
  }

  // Members are destroyed in reverse order, so the folder goes last, after the runtime and the
  // context it points to.
  norva::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  Options options_;
  std::shared_ptr<Runtime> rt_;
  int port_ = 0;
};

TEST_F(ShiftEndToEndTest, SessionOpensAndClosesAShift) {
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto c = Client();

  auto none = c.Get("/api/v1/employee-shifts/current", Operator(session));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  // Having no open shift is a normal answer: status 200 with a JSON null and a line end, not a
  // 404.
  EXPECT_EQ(none->body, "null\n");

  // The opening cash has no key: a body naming it is refused before the service.
  auto with_cash = c.Post("/api/v1/employee-shifts/open", Operator(session),
                          R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1","opening_cash_amount":500})",
                          "application/json");
  ASSERT_TRUE(with_cash);
  EXPECT_EQ(with_cash->status, 400) << with_cash->body;

  auto opened = OpenShift(session, "cmd-open-1");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 201) << opened->body;
  const std::string shift = Member(opened->body, "id");
  ASSERT_FALSE(shift.empty());
  EXPECT_EQ(Member(opened->body, "status"), "open");
  EXPECT_EQ(opened->body.find("cash"), std::string::npos) << opened->body;

  // The new command id shows that the 409 comes from the shift already open and not from a
  // repeated command.
  auto again = OpenShift(session, "cmd-open-2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;

  auto current = c.Get("/api/v1/employee-shifts/current", Operator(session));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 200);
  EXPECT_EQ(Member(current->body, "id"), shift);

  // The path names the shift, whatever the body says.
  auto closed = c.Post("/api/v1/employee-shifts/" + shift + "/close", Operator(session),
                       R"({"command_id":"cmd-close-1","id":"other","closed_by_employee_id":"emp-1"})",
                       "application/json");
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->status, 200) << closed->body;
  EXPECT_EQ(Member(closed->body, "status"), "closed");
  // The stored row is looked up by the id from the path, so the "other" in the body had no effect.
  // Both cash amounts are 0, as no request that was accepted named one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shifts WHERE id = '" + shift +
                  "' AND status = 'closed' AND opening_cash_amount = 0 AND closing_cash_amount = 0"),
            1);

  auto unknown = c.Post("/api/v1/employee-shifts/nope/close", Operator(session),
                        R"({"command_id":"cmd-close-2","closed_by_employee_id":"emp-1"})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;

  // A limit that is not a number does not fail the request, and the closed shift is listed first.
  auto recent = c.Get("/api/v1/employee-shifts/recent?limit=x", Operator(session));
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->status, 200) << recent->body;
  EXPECT_EQ(Member(recent->body, "id"), shift);
}

TEST_F(ShiftEndToEndTest, RestartEndsTheSessionAndLogoutRunsOncePerCommand) {
  const std::string old_session = Login();
  ASSERT_FALSE(old_session.empty());
  auto opened = OpenShift(old_session, "cmd-open-1");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 201) << opened->body;

  // The database file stays, so the open shift and the old session row are both there for the new
  // runtime; what changes is whether that session may still act.
  Stop();
  Start();

  // A session of the earlier run no longer acts, and the session read revokes it.
  auto stale = OpenShift(old_session, "cmd-open-2");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401) << stale->body;
  EXPECT_EQ(stale->get_header_value("X-Error-Code"), "SESSION_REVOKED");
  auto read = Client().Get("/api/v1/auth/session?session_id=" + old_session, Operator(old_session));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 401) << read->body;
  // Must follow the session read above, since that read is what marks the row as revoked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_sessions WHERE id = '" + old_session + "' AND status = 'revoked'"), 1);

  // A new login works with the shift that is still open.
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto current = Client().Get("/api/v1/employee-shifts/current", Operator(session));
  ASSERT_TRUE(current);
  // The same shift id under a new session shows that an open shift belongs to the employee, not to
  // the session that opened it.
  EXPECT_EQ(Member(current->body, "id"), Member(opened->body, "id"));

  const std::string logout = R"({"command_id":"cmd-logout-1","session_id":")" + session + "\"}";
  auto first = Client().Post("/api/v1/auth/logout", Operator(session), logout, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(Member(first->body, "status"), "revoked");
  // Repeats the very same body. The session is revoked by now, yet the answer is 409 and not 401:
  // the repeated command id is reported ahead of the dead session.
  auto second = Client().Post("/api/v1/auth/logout", Operator(session), logout, "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409) << second->body;
  // One outbox row for two requests: the repeat queued nothing more to be synced.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-logout-1'"), 1);

  // An ordinary request in the logged-out session gets the 401 that the repeated logout did not.
  auto after = Client().Get("/api/v1/employee-shifts/current", Operator(session));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401) << after->body;
}

}  // namespace norva::edgeruntime::shift_e2e_test
