// Personal shifts end to end: the real runtime on a free port of 127.0.0.1 over a seeded, paired site.
// An operator logs in with the PIN, opens and closes a shift in that session; a restart of the back-end
// ends the old session; a logout runs once per command id.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::shift_e2e_test {

using namespace std::chrono_literals;

// The text of the first string member "key" in a JSON body, or empty.
std::string Member(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const auto at = body.find(open);
  if (at == std::string::npos) return {};
  const auto start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

class ShiftEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(
        std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
        "UPDATE roles SET permissions_json = '{\"pos.employee_shift.open\":true,\"pos.employee_shift.close\":true,"
        "\"pos.employee_shift.view_current\":true,\"pos.employee_shift.recent\":true}';"
        "UPDATE employees SET pin_hash = '" +
        testkit::TestPINHash("4821") + "';");
  }

  std::string Login() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return Member(r->body, "id");  // the session comes first
  }
  httplib::Result OpenShift(const std::string& session, const std::string& command) {
    return Client().Post("/api/v1/employee-shifts/open", Operator(session),
                         R"({"command_id":")" + command +
                             R"(","restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})",
                         "application/json");
  }

};

TEST_F(ShiftEndToEndTest, SessionOpensAndClosesAShift) {
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto c = Client();

  auto none = c.Get("/api/v1/employee-shifts/current", Operator(session));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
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
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM shifts WHERE id = '" + shift +
                  "' AND status = 'closed' AND opening_cash_amount = 0 AND closing_cash_amount = 0"),
            1);

  auto unknown = c.Post("/api/v1/employee-shifts/nope/close", Operator(session),
                        R"({"command_id":"cmd-close-2","closed_by_employee_id":"emp-1"})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;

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

  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());

  // A session of the earlier run no longer acts, and the session read revokes it.
  auto stale = OpenShift(old_session, "cmd-open-2");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401) << stale->body;
  EXPECT_EQ(stale->get_header_value("X-Error-Code"), "SESSION_REVOKED");
  auto read = Client().Get("/api/v1/auth/session?session_id=" + old_session, Operator(old_session));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 401) << read->body;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE id = '" + old_session + "' AND status = 'revoked'"), 1);

  // A new login works with the shift that is still open.
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto current = Client().Get("/api/v1/employee-shifts/current", Operator(session));
  ASSERT_TRUE(current);
  EXPECT_EQ(Member(current->body, "id"), Member(opened->body, "id"));

  const std::string logout = R"({"command_id":"cmd-logout-1","session_id":")" + session + "\"}";
  auto first = Client().Post("/api/v1/auth/logout", Operator(session), logout, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(Member(first->body, "status"), "revoked");
  auto second = Client().Post("/api/v1/auth/logout", Operator(session), logout, "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409) << second->body;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-logout-1'"), 1);

  auto after = Client().Get("/api/v1/employee-shifts/current", Operator(session));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401) << after->body;
}

}  // namespace norva::edgeruntime::shift_e2e_test
