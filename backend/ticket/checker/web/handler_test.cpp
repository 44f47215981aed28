/*
 * Runs the checker's browser pages inside one process, calling the page functions directly with
 * requests built by hand. A fake site stands in for the auth, shift, checker and start-up
 * services, a movable clock drives expiry, and a browser object carries cookies from each answer
 * into its next request. A typical test logs in, reads the form token out of the drawn page, posts
 * with it, then checks the answer together with what the fake services recorded. Sessions live in
 * the handler between requests, so order matters: the login page comes before the login post, and
 * a page read before a form post. Two plain tests cover the printed code end and the text
 * catalogue without a handler.
 */
#include "backend/ticket/checker/web/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/checker_page_handlers.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"

namespace norva::checker::web {
namespace handler_test {

using namespace std::chrono_literals;

using posapi::ApiRecorder;
using posapi::ApiRequest;

// Time stands still until a test moves it, so cookie dates and session limits can be compared with
// exact values. The handler and the test share one instance, and both methods take the lock
// because requests may run on several threads.
class FixedClock final : public clock::Clock {
 public:
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  // Mutable because Now is const and still has to take the lock.
  mutable std::mutex mu_;
  // The expected cookie dates follow from this start of 10:00 UTC on 16 December 2026: a login
  // form good for 1800 seconds ends at 10:30:00, and a session of 28800 seconds ends at 18:00:00.
  // Moving the start means changing those texts too.
  Time now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(10);
};

// The services behind the pages: a node paired as node-1, one employee emp-1 with PIN "4821" in
// rest-1, a personal shift that can be opened and closed, and an entrance section list. Every call
// is counted and its arguments kept.
struct FakeSite {
  // The callbacks hold this lock while they touch the fields below, since the parallel test calls
  // them from many threads. Tests set and read the fields without it, which relies on no request
  // running at that moment.
  std::mutex mu;
  // The node takes PIN logins while this flag and the next two are all true. With one of them off
  // the pad is drawn disabled and a posted PIN must not reach the auth service.
  bool paired = true;
  bool sales_point_ready = true;
  bool employees_ready = true;
  // True from the start, so a login lands on the workspace. A test that wants the shift gate
  // clears it first.
  bool shift_open = true;
  // Fails the context read while the auth session and the shift stay good, which separates a
  // workspace that cannot be built from a session that is refused.
  bool context_fails = false;
  // One choice for the whole site, not one per browser or employee. While it is empty the
  // workspace draws the code field disabled.
  std::string selected_section;
  std::vector<topology::RestaurantSection> sections;
  // What the next new check decides. A repeat under a recorded command id never gets this far, so
  // a test can change the value between two sendings and tell a replayed answer from a second
  // judgement.
  app::ConfirmResult next_result;
  // Returned exactly as set: a check adds no row here, so a test that looks at history rows fills
  // them in itself before it posts.
  std::vector<app::HistoryItem> history;
  std::map<std::string, ticket::TicketUnit> tickets;  // by id; an id not here is not found
  std::vector<std::string> ticket_reads;
  std::string timezone;  // rest-1's zone name
  bool restaurant_fails = false;
  std::vector<std::string> restaurant_reads;
  std::map<std::string, bool> sessions;  // auth session id -> active
  int logins = 0;
  std::vector<auth::app::PinLoginCommand> login_commands;
  std::vector<std::string> logouts;
  // Ids in the order the shift, checker and logout calls received them, which lets a test compare
  // the whole sequence. PIN logins, session reads, attempt reads and the restaurant and ticket
  // reads leave no id here.
  std::vector<std::string> command_ids;
  std::vector<std::string> codes;
  std::vector<shared::CommandMeta> confirm_metas;  // the metadata of every check, in order
  // The checks committed, by command id, as the journal keeps them: a command id seen again is
  // refused as a duplicate.
  std::map<std::string, app::RecordedAttempt> recorded;
  // The time is 21:15:09, unlike the clock's start and unlike the history rows the tests set, so a
  // page that shows it must have taken it from the recorded attempt.
  Time recorded_at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(21) +
                     std::chrono::minutes(15) + std::chrono::seconds(9);
  // Hides recorded attempts from the read-back while their command ids are still refused as
  // duplicates, the one case where a repeated scan has no earlier answer to show.
  bool attempts_unreadable = false;
  // Raised before it is used, so the first login gets "auth-1", the id a later test expects in the
  // metadata of a check.
  int next_session = 0;

  // Starts with one active section that nobody has chosen yet: selected_section stays empty until
  // a test sets it or posts a choice.
  FakeSite() {
    topology::RestaurantSection main;
    main.ID = "sec-main";
    main.RestaurantID = "rest-1";
    main.Name = "Главный вход";
    main.Mode = "entrance";
    main.AccessTagID = "tag-t";
    main.IsActive = true;
    sections.push_back(main);
  }

  // The callbacks capture this object by pointer, here and in the three builders below, so the
  // site has to outlive each handler built from them and must not be moved or copied in between.
  AuthOperations Auth() {
    return {.PinLogin = [this](const Context&, auth::app::PinLoginCommand cmd) -> Result<auth::app::PinLoginResult> {
              std::lock_guard lock(mu);
              // Counted before the PIN is judged, so refused PINs count too. A count of zero
              // therefore proves that the handler turned the request away by itself.
              ++logins;
              login_commands.push_back(cmd);
              // The wait lies between two whole seconds on purpose: 40500 ms must be shown as 41
              // seconds, so the page rounds up and does not invite a retry half a second too
              // early.
              if (cmd.PIN == "9999") return Fail(auth::app::RateLimitedError{std::chrono::milliseconds(40500)}.ToError());
              if (cmd.PIN != "4821") return Fail(domainerror::kErrInvalidDomainOperation, "pin is invalid");
              auth::app::PinLoginResult r;
              r.Session.ID = "auth-" + std::to_string(++next_session);
              r.Session.RestaurantID = "rest-1";
              r.Session.NodeDeviceID = cmd.NodeDeviceID;
              r.Session.ClientDeviceID = cmd.ClientDeviceID;
              r.Session.EmployeeID = "emp-1";
              r.Actor.EmployeeID = "emp-1";
              r.Actor.RestaurantID = "rest-1";
              sessions[r.Session.ID] = true;
              return r;
            },
            .GetSession = [this](const Context&, std::string_view id, std::string_view node,
                                 std::string_view client) -> Result<auth::app::PinLoginResult> {
              std::lock_guard lock(mu);
              auto it = sessions.find(std::string(id));
              // An unknown id and a session that was logged out get the same refusal; the pages
              // answer it by signing the browser out.
              if (it == sessions.end() || !it->second) return Fail(domainerror::kErrForbidden, "session is not active");
              auth::app::PinLoginResult r;
              r.Session.ID = std::string(id);
              r.Session.RestaurantID = "rest-1";
              // The answer repeats the node and client device the caller named, so this fake does
              // not refuse a session that is asked for from another device.
              r.Session.NodeDeviceID = std::string(node);
              r.Session.ClientDeviceID = std::string(client);
              r.Actor.EmployeeID = "emp-1";
              return r;
            },
            .Logout = [this](const Context&, auth::app::LogoutCommand cmd) -> Result<auth::AuthSession> {
              std::lock_guard lock(mu);
              logouts.push_back(cmd.SessionID);
              command_ids.push_back(cmd.CommandID);
              // The entry is marked inactive rather than erased, so a later read with the same id
              // is refused and the map still shows that the session once existed.
              sessions[cmd.SessionID] = false;
              return auth::AuthSession{};
            }};
  }

  ShiftOperations Shifts() {
    return {.GetCurrentShift = [this](const Context&, const shared::CommandMeta& m) -> Result<staff::Shift> {
              std::lock_guard lock(mu);
              // Recorded before the shift is looked at, so a lookup that finds no open shift still
              // takes its place in the sequence.
              command_ids.push_back(m.CommandID);
              // Not-found is the answer that makes the page draw the shift gate, and it lets
              // closing go on to sign the browser out when no shift is left to close.
              if (!shift_open) return Fail(domainerror::kErrNotFound, "no open shift");
              staff::Shift s;
              s.ID = "shift-1";
              return s;
            },
            .OpenShift = [this](const Context&, staff::app::OpenShiftCommand cmd) -> Result<staff::Shift> {
              std::lock_guard lock(mu);
              command_ids.push_back(cmd.CommandID);
              // The form that opens a shift posts just its token, so the restaurant and the
              // employee can match here only if the handler filled them in from the signed-in
              // session.
              if (cmd.RestaurantID != "rest-1" || cmd.OpenedByEmployeeID != "emp-1")
                return Fail(domainerror::kErrForbidden, "wrong operator");
              shift_open = true;
              return staff::Shift{.ID = "shift-1"};
            },
            .CloseShift = [this](const Context&, staff::app::CloseShiftCommand cmd) -> Result<staff::Shift> {
              std::lock_guard lock(mu);
              command_ids.push_back(cmd.CommandID);
              // Accepts the id that the open and current-shift calls hand out, so closing succeeds
              // only when the handler passes on the id of the shift it looked up.
              if (cmd.ID != "shift-1") return Fail(domainerror::kErrNotFound, "shift");
              shift_open = false;
              return staff::Shift{.ID = cmd.ID};
            }};
  }

  CheckerOperations Checker() {
    return {.ContextAsOperator = [this](const Context&, const shared::CommandMeta& m) -> Result<app::Context> {
              std::lock_guard lock(mu);
              command_ids.push_back(m.CommandID);
              // The wording counts as well as the kind: forbidden with this text becomes the
              // permission message, while forbidden with "session is not active" becomes the
              // session message.
              if (context_fails) return Fail(domainerror::kErrForbidden, "permission pos.checker.use is required");
              return app::Context{.EmployeeID = "emp-1", .SectionID = selected_section, .Sections = sections};
            },
            .SelectSectionAsOperator = [this](const Context&, const shared::CommandMeta& m,
                                              std::string_view id) -> Result<app::Context> {
              std::lock_guard lock(mu);
              command_ids.push_back(m.CommandID);
              if (id.empty()) return Fail(domainerror::kErrInvalidDomainOperation, "section_id is required");
              selected_section = std::string(id);
              return app::Context{.EmployeeID = "emp-1", .SectionID = selected_section, .Sections = sections};
            },
            .ConfirmTicketAsOperator = [this](const Context&, const shared::CommandMeta& m,
                                              std::string_view code) -> Result<app::ConfirmResult> {
              std::lock_guard lock(mu);
              command_ids.push_back(m.CommandID);
              // Kept before any refusal, so an empty list after a post proves that the check never
              // reached the service, and a duplicate or blank code is still listed.
              codes.emplace_back(code);
              confirm_metas.push_back(m);
              // The duplicate test comes before next_result is read: a command id seen once is
              // never judged again, whatever a test has put there since.
              if (recorded.contains(m.CommandID)) return Fail(domainerror::kErrDuplicateCommand, m.CommandID);
              // A blank code is refused without being recorded, so its command id is not used up.
              if (code.empty()) return Fail(domainerror::kErrInvalidDomainOperation, "code is required");
              // Stores the decision together with its time, because a replayed answer has to show
              // both as they were at the first sending.
              recorded[m.CommandID] = app::RecordedAttempt{.Result = next_result, .OccurredAt = recorded_at};
              return next_result;
            },
            .HistoryAsOperator = [this](const Context&, const shared::CommandMeta& m,
                                        int limit) -> Result<std::vector<app::HistoryItem>> {
              std::lock_guard lock(mu);
              command_ids.push_back(m.CommandID);
              // The pages must ask for exactly 30 rows. Another limit fails the read with an
              // unclassified error, so a changed limit does not pass unnoticed.
              if (limit != 30) return Fail(Error::New("unexpected history limit"));
              return history;
            },
            .RecordedAttemptAsOperator = [this](const Context&, const shared::CommandMeta&,
                                                std::string_view id) -> Result<app::RecordedAttempt> {
              std::lock_guard lock(mu);
              auto found = recorded.find(std::string(id));
              // A missing attempt and an unreadable one look the same to the handler, which then
              // has to fall back to the duplicate refusal.
              if (found == recorded.end() || attempts_unreadable) return Fail(domainerror::kErrNotFound, "attempt");
              return found->second;
            },
            .GetRestaurant = [this](const Context&, std::string_view id) -> Result<reference::Restaurant> {
              std::lock_guard lock(mu);
              restaurant_reads.emplace_back(id);
              // An error without a domain kind, to show that a failure of another sort than
              // not-found also falls back to UTC.
              if (restaurant_fails) return Fail(Error::New("disk I/O error"));
              if (id != "rest-1") return Fail(domainerror::kErrNotFound, "restaurant");
              // The zone name goes out as the test wrote it, blanks and unknown names included, so
              // trimming it and falling back to UTC are left to the pages.
              return reference::Restaurant{.ID = "rest-1", .Timezone = timezone};
            },
            .GetTicketUnit = [this](const Context&, std::string_view id) -> Result<ticket::TicketUnit> {
              std::lock_guard lock(mu);
              ticket_reads.emplace_back(id);
              auto found = tickets.find(std::string(id));
              // This is the usual answer, since the map starts empty: unless a test files a unit,
              // the pages name the ticket by the end of its id.
              if (found == tickets.end()) return Fail(domainerror::kErrNotFound, "ticket unit");
              return found->second;
            }};
  }

  // The flags are read at each request and not when the handler is built, so a test can flip them
  // after SetUp and see the next page change.
  StartupFunc Startup() {
    return [this](const Context&) -> Result<terminal::app::StartupStatus> {
      std::lock_guard lock(mu);
      terminal::app::StartupStatus s;
      s.Paired = paired;
      s.NodeDeviceID = paired ? "node-1" : "";
      s.SalesPointReady = sales_point_ready;
      s.EmployeesReady = employees_ready;
      s.EdgeVersion = "1.4.0";
      s.CloudVersion = "9.9.9";
      return s;
    };
  }
};

// One browser: its cookies, kept as the answers set and clear them.
class Browser {
 public:
  // Public so that tests can plant a forged value or hand one browser's session cookie to another.
  std::map<std::string, std::string> cookies;
  bool tls = false;
  std::string address = "192.0.2.7";  // the connection's peer address

  // The form has to arrive already URL-encoded, and an empty one sends neither a body nor a
  // content type. With hx set, the request carries the header by which the pages choose fragments
  // and HX-Redirect over whole pages and 303.
  ApiRequest Request(std::string method, std::string path, std::string form = {}, bool hx = false) const {
    ApiRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.tls = tls;
    req.remote_addr = address;
    if (!form.empty()) {
      req.body = std::move(form);
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    if (hx) req.headers.emplace_back("HX-Request", "true");
    std::string line;
    // Joins the cookies into one header, as in "a=1; b=2": the separator is left out while the
    // line is still empty. Paths are not looked at, so each cookie goes with each request.
    for (const auto& [name, value] : cookies) line += (line.empty() ? "" : "; ") + name + "=" + value;
    if (!line.empty()) req.headers.emplace_back("Cookie", line);
    return req;
  }

  void Keep(const ApiRecorder& rec) {
    for (const std::string& set : rec.HeaderValues("Set-Cookie")) {
      // For "norva_pos_checker_session=abc; Path=/mobile/checker" this keeps the part before the
      // first semicolon, then splits it at the first equals sign, so a value may itself contain
      // further equals signs.
      std::string pair = set.substr(0, set.find(';'));
      std::string name = pair.substr(0, pair.find('='));
      std::string value = pair.substr(pair.find('=') + 1);
      // An empty value or Max-Age=0 removes the cookie, as a browser would. Expiry dates are not
      // followed: after the clock moves, a stale cookie is still sent, and that lets the expiry
      // tests show that the server refuses it.
      if (value.empty() || set.find("Max-Age=0") != std::string::npos) cookies.erase(name);
      else cookies[name] = value;
    }
  }
};

// The quoted text that follows the first marker in a page, up to its closing quote, or empty.
std::string QuotedAfter(const std::string& html, const std::string& marker) {
  auto at = html.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // The length is counted from the start of the value. Without a closing quote the rest of the
  // page is returned, and HTML escapes are left as they stand.
  return html.substr(at, html.find('"', at) - at);
}

// The value of the hidden field of that name in a page, or empty.
std::string HiddenField(const std::string& html, const std::string& name) {
  // Depends on the template writing the value attribute directly after the name. With another
  // attribute in between, the result is empty and the posts built from it are refused.
  return QuotedAfter(html, "name=\"" + name + "\" value=\"");
}

// The value of the attribute of that name in a page (its first), or empty.
std::string AttributeValue(const std::string& html, const std::string& name) {
  // The leading blank keeps a name from matching the tail of a longer one: " id=" is not found
  // inside "data-id=".
  return QuotedAfter(html, " " + name + "=\"");
}

// GoogleTest makes a new fixture for each test, so the counters start at zero and no session
// carries over from one test to another. Requests go through the mounted page functions, looked up
// by method and path.
class CheckerPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the clock is replaced. The templates, the assets and the random source are the
    // program's own, so the texts and attributes searched for below come from the real pages.
    auto h = New(site_.Auth(), site_.Shifts(), site_.Checker(), site_.Startup(), {.Clock = clock_});
    ASSERT_TRUE(h) << h.error().message();
    handler_ = *h;
    posapi::CheckerPages pages;
    MountCheckerPages(pages, handler_);
    routes_ = {{"GET /mobile/checker", pages.Index},
               {"POST /mobile/checker/login", pages.Login},
               {"POST /mobile/checker/shift/open", pages.OpenShift},
               {"POST /mobile/checker/section", pages.SelectSection},
               {"POST /mobile/checker/confirm", pages.Confirm},
               {"POST /mobile/checker/lock", pages.Lock},
               {"POST /mobile/checker/shift/close", pages.CloseShift},
               {"GET /mobile/checker/assets", pages.Assets}};
  }

  ApiRecorder Send(Browser& b, const std::string& method, const std::string& path, const std::string& form = {},
                   bool hx = false) {
    // All asset paths share one route: "GET /mobile/checker/assets/checker.css" is looked up as
    // "GET /mobile/checker/assets", while the request itself keeps its full path, by which the
    // handler finds the file.
    std::string key = method + " " + (path.starts_with("/mobile/checker/assets/") ? "/mobile/checker/assets" : path);
    if (key == "GET /mobile/checker/login" || key == "GET /mobile/checker/") key = "GET /mobile/checker";
    ApiRecorder rec;
    ApiRequest req = b.Request(method, path, form, hx);
    // A path without a route throws here, so a mistyped path fails its test instead of passing as
    // some refusal.
    routes_.at(key)(rec, req);
    b.Keep(rec);
    return rec;
  }

  // Opens the login page and logs in with the PIN; the answer of the login post.
  ApiRecorder LogIn(Browser& b, const std::string& pin = "4821", bool hx = true) {
    // The page has to be fetched first: it sets the login cookie and carries the token that
    // belongs to it, and the post needs both. Call this with a signed-out browser, since the token
    // is read off whichever page comes back.
    ApiRecorder page = Send(b, "GET", "/mobile/checker");
    EXPECT_EQ(page.status(), 200);
    return Send(b, "POST", "/mobile/checker/login", "csrf_token=" + HiddenField(page.body(), "csrf_token") + "&pin=" + pin, hx);
  }

  // The form token of a signed-in browser, read off its workspace or shift gate.
  std::string FormToken(Browser& b) {
    // This is a real page request. It restarts the session's idle time and, with an open shift,
    // leaves shift, context and history ids in the site's record, so a test that counts those must
    // clear the record at the right moment.
    ApiRecorder page = Send(b, "GET", "/mobile/checker");
    return HiddenField(page.body(), "csrf_token");
  }

  // Declared before the handler and the routes, and so destroyed after them; their callbacks point
  // into this object.
  FakeSite site_;
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
  std::shared_ptr<Handler> handler_;
  std::map<std::string, posapi::HandlerFunc> routes_;
};

TEST_F(CheckerPagesTest, LoginOpensTheWorkspaceAndTheCookiesCarryTheirAttributes) {
  Browser b;
  ApiRecorder page = Send(b, "GET", "/mobile/checker");
  ASSERT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("data-pin-form"), std::string::npos);
  auto login_cookie = page.Header("Set-Cookie");
  ASSERT_TRUE(login_cookie);
  EXPECT_TRUE(login_cookie->starts_with("norva_pos_checker_login_csrf="));
  EXPECT_NE(login_cookie->find("Path=/mobile/checker"), std::string::npos);
  EXPECT_NE(login_cookie->find("Max-Age=1800"), std::string::npos);
  EXPECT_NE(login_cookie->find("Expires=Wed, 16 Dec 2026 10:30:00 GMT"), std::string::npos);
  EXPECT_NE(login_cookie->find("HttpOnly"), std::string::npos);
  EXPECT_NE(login_cookie->find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(b.cookies.at(kLoginCSRFCookie).size(), 43u);

  // The PIN travels as two blanks, "4821" and a tab: "+" and "%20" both decode to a space and
  // "%09" to a tab. This shows that blanks are stripped from both ends before the auth service
  // sees the PIN.
  ApiRecorder login = Send(b, "POST", "/mobile/checker/login",
                           "csrf_token=" + HiddenField(page.body(), "csrf_token") + "&pin=+%204821%09", true);
  EXPECT_EQ(login.status(), 204);
  EXPECT_EQ(login.Header("HX-Redirect"), "/mobile/checker");
  // The PIN goes to the auth service without its blanks, as this browser's own client device of the
  // node, named by the device cookie the login set.
  ASSERT_EQ(site_.login_commands.size(), 1u);
  EXPECT_EQ(site_.login_commands[0].PIN, "4821");
  ASSERT_EQ(b.cookies.count(kDeviceCookie), 1u);
  const std::string device = b.cookies.at(kDeviceCookie);
  EXPECT_EQ(device.size(), 24u);
  EXPECT_EQ(site_.login_commands[0].ClientDeviceID, "checker-web-node-1-" + device);
  EXPECT_EQ(site_.login_commands[0].NodeDeviceID, "node-1");
  EXPECT_TRUE(site_.login_commands[0].CommandID.starts_with("checker-web-login-"));
  EXPECT_EQ(site_.login_commands[0].CommandID.size(), std::string("checker-web-login-").size() + 24);
  auto cookies = login.HeaderValues("Set-Cookie");
  // The order is fixed: the device cookie, the session cookie, then the cleared login cookie. The
  // checks below pick them by index.
  ASSERT_EQ(cookies.size(), 3u);
  // 31536000 seconds are 365 days. No leap day lies between the two dates, so the expiry falls on
  // the same day and hour one year later.
  EXPECT_EQ(cookies[0], "norva_pos_checker_device=" + device +
                            "; Path=/mobile/checker; Expires=Thu, 16 Dec 2027 10:00:00 GMT; Max-Age=31536000; "
                            "HttpOnly; SameSite=Strict");
  EXPECT_TRUE(cookies[1].starts_with("norva_pos_checker_session="));
  EXPECT_NE(cookies[1].find("Max-Age=28800"), std::string::npos);
  EXPECT_NE(cookies[1].find("Expires=Wed, 16 Dec 2026 18:00:00 GMT"), std::string::npos);
  EXPECT_EQ(cookies[2], "norva_pos_checker_login_csrf=; Path=/mobile/checker; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                        "Max-Age=0; HttpOnly; SameSite=Strict");
  // Dropping the login cookie makes the form good for one successful login, because a second post
  // of it has no cookie left to match its token.
  EXPECT_EQ(b.cookies.count(kLoginCSRFCookie), 0u);
  EXPECT_EQ(b.cookies.at(kSessionCookie).size(), 43u);

  ApiRecorder workspace = Send(b, "GET", "/mobile/checker");
  EXPECT_EQ(workspace.status(), 200);
  EXPECT_NE(workspace.body().find("id=\"checker-workspace\""), std::string::npos);
  EXPECT_NE(workspace.body().find("Главный вход"), std::string::npos);
  EXPECT_EQ(HiddenField(workspace.body(), "csrf_token").size(), 43u);
}

TEST_F(CheckerPagesTest, SecureCookiesOnlyOverTLS) {
  for (bool tls : {false, true}) {
    Browser b;
    b.tls = tls;
    ApiRecorder page = Send(b, "GET", "/mobile/checker");
    ApiRecorder login = LogIn(b);
    ApiRecorder lock = Send(b, "POST", "/mobile/checker/lock", "csrf_token=" + FormToken(b));
    std::vector<std::string> all = page.HeaderValues("Set-Cookie");
    for (const auto& r : {login, lock}) {
      for (const auto& c : r.HeaderValues("Set-Cookie")) all.push_back(c);
    }
    // The first page sets one cookie and the login three, so four is the least to expect before
    // the lock's own are counted. Without this check the loop could pass over an empty list.
    ASSERT_GE(all.size(), 4u);
    for (const std::string& c : all) EXPECT_EQ(c.find("; Secure") != std::string::npos, tls) << c;
  }
}

TEST_F(CheckerPagesTest, FormPostsNeedTheSessionAndItsOwnFormToken) {
  Browser first, second;
  ASSERT_EQ(LogIn(first).status(), 204);
  ASSERT_EQ(LogIn(second).status(), 204);
  // Both tokens are valid, each for its own session. That makes the later refusal a test of whose
  // token it is, not merely of whether it is well formed.
  std::string first_token = FormToken(first);
  std::string second_token = FormToken(second);
  ASSERT_NE(first_token, second_token);
  const std::string posts[] = {"/mobile/checker/shift/open", "/mobile/checker/section", "/mobile/checker/confirm",
                               "/mobile/checker/lock", "/mobile/checker/shift/close"};
  Browser stranger;
  for (const std::string& path : posts) {
    SCOPED_TRACE(path);
    // A post without a session gets 401 even with a token that is good elsewhere, while a session
    // with the wrong token gets 403. The two answers show which of the checks refused.
    ApiRecorder none = Send(stranger, "POST", path, "csrf_token=" + first_token);
    EXPECT_EQ(none.status(), 401);
    EXPECT_NE(none.body().find(handler_->Texts().SessionRequired), std::string::npos);
    ApiRecorder other = Send(first, "POST", path, "csrf_token=" + second_token + "&section_id=sec-main&code=1");
    EXPECT_EQ(other.status(), 403);
    EXPECT_NE(other.body().find(handler_->Texts().SessionRequired), std::string::npos);
    EXPECT_EQ(Send(first, "POST", path, "section_id=sec-main").status(), 403);                  // no token
    // "%zz" is not a percent escape, so the whole form is refused although the token in front of
    // it is right.
    EXPECT_EQ(Send(first, "POST", path, "csrf_token=" + first_token + "%zz").status(), 403);  // does not parse
    // One character short: the token has to match in full, not by its ending.
    EXPECT_EQ(Send(first, "POST", path, "csrf_token=" + first_token.substr(1)).status(), 403);
  }
  // Nothing reached a service on the refused posts; the first browser is still signed in.
  EXPECT_TRUE(site_.logouts.empty());
  EXPECT_TRUE(site_.codes.empty());
  EXPECT_EQ(Send(first, "GET", "/mobile/checker").body().find("data-pin-form"), std::string::npos);
}

TEST_F(CheckerPagesTest, LoginRefusals) {
  // Without the login page's cookie, or with another page's token.
  Browser b;
  ApiRecorder page = Send(b, "GET", "/mobile/checker");
  std::string token = HiddenField(page.body(), "csrf_token");
  Browser other;
  Send(other, "GET", "/mobile/checker");
  // This browser has a login cookie of its own, but the token came from another browser's page.
  // The post needs a cookie and a token that belong together.
  EXPECT_EQ(Send(other, "POST", "/mobile/checker/login", "csrf_token=" + token + "&pin=4821").status(), 403);
  Browser cookieless;
  EXPECT_EQ(Send(cookieless, "POST", "/mobile/checker/login", "csrf_token=" + token + "&pin=4821").status(), 403);
  EXPECT_EQ(site_.logins, 0);

  // A replayed login form: its cookie was cleared by the successful login.
  std::string form = "csrf_token=" + token + "&pin=4821";
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/login", form).status(), 303);
  ApiRecorder replay = Send(b, "POST", "/mobile/checker/login", form);
  EXPECT_EQ(replay.status(), 403);
  EXPECT_NE(replay.body().find(handler_->Texts().SessionRequired), std::string::npos);
  EXPECT_EQ(site_.logins, 1);

  // A refused PIN answers with its classified status and the PIN text.
  Browser wrong;
  ApiRecorder refused = LogIn(wrong, "1111");
  EXPECT_EQ(refused.status(), 400);
  EXPECT_NE(refused.body().find(handler_->Texts().InvalidPIN), std::string::npos);
  EXPECT_EQ(wrong.cookies.count(kSessionCookie), 0u);
  // A locked-out pad says so and for how long, not that the PIN was wrong.
  ApiRecorder locked = LogIn(wrong, "9999");
  EXPECT_EQ(locked.status(), 429);
  EXPECT_NE(locked.body().find(pinLockedMessage(handler_->Texts(), "41")), std::string::npos) << locked.body();
  EXPECT_EQ(locked.body().find(handler_->Texts().InvalidPIN), std::string::npos);
}

TEST_F(CheckerPagesTest, EachBrowserLogsInAsItsOwnClientDeviceFromItsOwnAddress) {
  Browser first, second, forged;
  forged.cookies[kDeviceCookie] = "checker-web-node-1";  // not a token the pages make
  // A device cookie that does not look like a token is replaced, not used, so a browser cannot
  // pick its own device name. The commands are kept in order: index 0 is the first browser, 1 the
  // second, 2 the forged one, and 3 will be the first browser's good login.
  for (Browser* b : {&first, &second, &forged}) ASSERT_EQ(LogIn(*b, "1111").status(), 400);
  ASSERT_EQ(LogIn(first, "4821").status(), 204);
  ASSERT_EQ(site_.login_commands.size(), 4u);
  const std::string prefix = "checker-web-node-1-";
  std::set<std::string> devices;
  for (const auto& cmd : site_.login_commands) {
    EXPECT_TRUE(cmd.ClientDeviceID.starts_with(prefix)) << cmd.ClientDeviceID;
    EXPECT_EQ(cmd.ClientDeviceID.size(), prefix.size() + 24) << cmd.ClientDeviceID;
    EXPECT_EQ(cmd.PeerAddress, "192.0.2.7");
    devices.insert(cmd.ClientDeviceID);
  }
  // Three browsers, three devices; the first browser kept its own through a refusal and a login.
  EXPECT_EQ(devices.size(), 3u);
  EXPECT_EQ(site_.login_commands[0].ClientDeviceID, site_.login_commands[3].ClientDeviceID);
  EXPECT_EQ(site_.login_commands[0].ClientDeviceID, prefix + first.cookies.at(kDeviceCookie));
  EXPECT_NE(forged.cookies.at(kDeviceCookie), "checker-web-node-1");
}

// A signed-in page tells its script how long the session lasts unused and how long it has left at
// most, so that the page hides whole codes once the session has ended; a page signed out tells
// neither. No page names the browser's device token, and the check form names the employee signed in.
TEST_F(CheckerPagesTest, SignedInPagesTellTheSessionsIdleTimeAndWhatIsLeftOfIt) {
  Browser b;
  const std::string kIdle = "data-session-idle-ms", kLeft = "data-session-left-ms";
  ApiRecorder fresh = Send(b, "GET", "/mobile/checker");
  EXPECT_EQ(fresh.body().find(kIdle), std::string::npos);
  EXPECT_EQ(fresh.body().find(kLeft), std::string::npos);
  ASSERT_EQ(LogIn(b).status(), 204);
  const std::string device = b.cookies.at(kDeviceCookie);
  ApiRecorder workspace = Send(b, "GET", "/mobile/checker");
  EXPECT_EQ(AttributeValue(workspace.body(), kIdle), "1800000");
  EXPECT_EQ(AttributeValue(workspace.body(), kLeft), "28800000");
  EXPECT_EQ(AttributeValue(workspace.body(), "data-employee"), "emp-1");
  // The device cookie is HttpOnly, so printing its token in the page would give page scripts the
  // very value the cookie keeps from them.
  EXPECT_EQ(workspace.body().find(device), std::string::npos);
  // How tickets print their codes, for the names of the waiting scans.
  EXPECT_EQ(AttributeValue(workspace.body(), "data-code-prefix"), "NVT1:");
  EXPECT_EQ(AttributeValue(workspace.body(), "data-code-columns"), "32");
  EXPECT_EQ(AttributeValue(workspace.body(), "data-code-end"), "8");
  // The expiry does not move with use; the idle time starts again at every request.
  clock_->Advance(20min);
  ApiRecorder later = Send(b, "GET", "/mobile/checker");
  EXPECT_EQ(AttributeValue(later.body(), kIdle), "1800000");
  // Eight hours are 28800000 ms and twenty minutes are 1200000 ms, so 27600000 ms are left. The
  // gate page further down must show the same figure, because the clock has not moved again.
  EXPECT_EQ(AttributeValue(later.body(), kLeft), std::to_string((8h - 20min) / 1ms));
  site_.shift_open = false;
  ApiRecorder gate = Send(b, "GET", "/mobile/checker");
  ASSERT_NE(gate.body().find("shift/open"), std::string::npos);
  EXPECT_EQ(AttributeValue(gate.body(), kLeft), std::to_string((8h - 20min) / 1ms));
  // Locked: the PIN pad has no session to tell of.
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/lock", "csrf_token=" + FormToken(b)).status(), 303);
  ApiRecorder pad = Send(b, "GET", "/mobile/checker");
  ASSERT_NE(pad.body().find("data-pin-form"), std::string::npos);
  EXPECT_EQ(pad.body().find(kIdle), std::string::npos);
  EXPECT_EQ(pad.body().find(device), std::string::npos);
}

TEST_F(CheckerPagesTest, ANodeNotReadyForPINLoginsChecksNoPIN) {
  struct Case {
    const char* name;
    bool paired, sales_point, employees;
  } cases[] = {{"unpaired", false, true, true}, {"no sales point", true, false, true}, {"no employees", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.paired = c.paired;
    site_.sales_point_ready = c.sales_point;
    site_.employees_ready = c.employees;
    Browser b;
    ApiRecorder page = Send(b, "GET", "/mobile/checker");
    EXPECT_NE(page.body().find("data-pin-digit=\"1\" disabled"), std::string::npos);
    // The pad is disabled in the page, yet the form is posted all the same: the refusal has to
    // come from the server and not from the disabled buttons.
    ApiRecorder login = Send(b, "POST", "/mobile/checker/login", "csrf_token=" + HiddenField(page.body(), "csrf_token") + "&pin=4821");
    EXPECT_EQ(login.status(), 403);
    EXPECT_NE(login.body().find(handler_->Texts().RequestFailed), std::string::npos);
  }
  EXPECT_EQ(site_.logins, 0);
}

TEST_F(CheckerPagesTest, ASecondLoginDropsTheFirstEntryEvenWhenThePINFails) {
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  std::string first = b.cookies.at(kSessionCookie);
  ASSERT_EQ(handler_->SessionCount(), 1u);
  // A login page opened in another tab of the same browser: it carries the session cookie when it posts.
  Browser tab;
  ApiRecorder page = Send(tab, "GET", "/mobile/checker");
  // The cookie is added only after the page was fetched, as when two tabs share their cookies. Had
  // it been there for the fetch, the answer would have been the workspace, which has no login
  // form.
  tab.cookies[kSessionCookie] = first;
  ApiRecorder refused =
      Send(tab, "POST", "/mobile/checker/login", "csrf_token=" + HiddenField(page.body(), "csrf_token") + "&pin=0000");
  EXPECT_EQ(refused.status(), 400);
  // Two logins mean that the second PIN really was tried. The old entry is gone although that PIN
  // was refused, so a failed login leaves the browser signed out.
  EXPECT_EQ(site_.logins, 2);
  EXPECT_EQ(handler_->SessionCount(), 0u);
  // The old cookie no longer signs the browser in.
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/lock", "csrf_token=x").status(), 401);
}

TEST_F(CheckerPagesTest, ExpiredEntriesAreGoneAndALoginSweepsThem) {
  // The browsers in use open the page every twenty minutes, within the entries' idle time.
  auto keep_using = [&](std::initializer_list<Browser*> browsers, Duration d) {
    for (Duration done = 0s; done < d;) {
      // The last step is cut to what remains: 50 minutes pass as 20, 20 and 10. No step exceeds
      // the 30 idle minutes, so these browsers can expire only by their age.
      const Duration step = std::min<Duration>(20min, d - done);
      clock_->Advance(step);
      done += step;
      for (Browser* b : browsers) {
        ASSERT_NE(Send(*b, "GET", "/mobile/checker").body().find("checker-workspace"), std::string::npos);
      }
    }
  };
  Browser old_browser;
  ASSERT_EQ(LogIn(old_browser).status(), 204);
  keep_using({&old_browser}, 7h);
  Browser recent;
  ASSERT_EQ(LogIn(recent).status(), 204);
  ASSERT_EQ(handler_->SessionCount(), 2u);
  keep_using({&old_browser, &recent}, 50min);
  // The old entry is now 7 h + 50 min + 10 min + 1 s old, one second past its eight hours. The
  // recent one is an hour old and was used ten minutes ago, so it is within both limits.
  clock_->Advance(10min + 1s);
  // The first entry expired, eight hours after its login, although in use: a third login removes it,
  // the second stays.
  Browser third;
  ASSERT_EQ(LogIn(third).status(), 204);
  EXPECT_EQ(handler_->SessionCount(), 2u);
  EXPECT_NE(Send(recent, "GET", "/mobile/checker").body().find("checker-workspace"), std::string::npos);
  keep_using({&recent}, 6h);
  clock_->Advance(1h);
  // The second expired now: looked up, it gives the login page and leaves the store.
  ApiRecorder page = Send(recent, "GET", "/mobile/checker");
  EXPECT_NE(page.body().find("data-pin-form"), std::string::npos);
  // The entry left is the third browser's. It has been idle for seven hours, but no lookup of it
  // and no login has come along to remove it.
  EXPECT_EQ(handler_->SessionCount(), 1u);
}

// A browser left alone longer than the idle time is signed out, well before its eight hours.
TEST_F(CheckerPagesTest, AnEntryLeftIdleIsGoneBeforeItsExpiry) {
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  clock_->Advance(29min);
  ASSERT_NE(Send(b, "GET", "/mobile/checker").body().find("checker-workspace"), std::string::npos);
  // One second over the idle limit, counted from the last request and not from the login: the
  // session is just 59 minutes and one second old at this point.
  clock_->Advance(30min + 1s);
  EXPECT_NE(Send(b, "GET", "/mobile/checker").body().find("data-pin-form"), std::string::npos);
  EXPECT_EQ(handler_->SessionCount(), 0u);
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/lock", "csrf_token=x").status(), 401);
}

TEST_F(CheckerPagesTest, RedirectsAnswerHtmxWith204AndPlainPostsWith303) {
  for (bool hx : {true, false}) {
    SCOPED_TRACE(hx ? "htmx" : "plain");
    Browser b;
    ApiRecorder login = LogIn(b, "4821", hx);
    // One token serves both posts below, because using it does not change it.
    std::string token = FormToken(b);
    ApiRecorder open = Send(b, "POST", "/mobile/checker/shift/open", "csrf_token=" + token, hx);
    ApiRecorder lock = Send(b, "POST", "/mobile/checker/lock", "csrf_token=" + token, hx);
    for (const ApiRecorder* r : {&login, &open, &lock}) {
      // A 303 would be followed by the browser underneath htmx, and the page it leads to would be
      // swapped in as a fragment. HX-Redirect makes htmx load the whole page instead, so each kind
      // of post must get its own header and not the other's.
      if (hx) {
        EXPECT_EQ(r->status(), 204);
        EXPECT_EQ(r->Header("HX-Redirect"), "/mobile/checker");
        EXPECT_FALSE(r->Header("Location"));
      } else {
        EXPECT_EQ(r->status(), 303);
        EXPECT_EQ(r->Header("Location"), "/mobile/checker");
        EXPECT_FALSE(r->Header("HX-Redirect"));
      }
    }
  }
}

TEST_F(CheckerPagesTest, SecurityHeadersOnEveryAnswerButAssets) {
  Browser b;
  std::vector<ApiRecorder> answers;
  answers.push_back(Send(b, "GET", "/mobile/checker"));
  answers.push_back(Send(b, "POST", "/mobile/checker/login", "csrf_token=bad&pin=1"));
  answers.push_back(LogIn(b));
  std::string token = FormToken(b);
  answers.push_back(Send(b, "GET", "/mobile/checker"));
  answers.push_back(Send(b, "POST", "/mobile/checker/section", "csrf_token=" + token + "&section_id=sec-main", true));
  answers.push_back(Send(b, "POST", "/mobile/checker/section", "csrf_token=" + token + "&section_id=", true));
  answers.push_back(Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=NVT1:1", true));
  answers.push_back(Send(b, "POST", "/mobile/checker/confirm", "csrf_token=wrong&code=1", true));
  answers.push_back(Send(b, "POST", "/mobile/checker/shift/open", "csrf_token=" + token));
  answers.push_back(Send(b, "POST", "/mobile/checker/shift/close", "csrf_token=" + token));
  // Closing the shift has already signed the browser out, so this post is refused; the answer to a
  // missing session must carry the headers too.
  answers.push_back(Send(b, "POST", "/mobile/checker/lock", "csrf_token=" + token));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const ApiRecorder& r = answers[i];
    // Whatever is not listed is barred by default, and scripts and styles may come only from the
    // pages' own origin. An inline script or style added to a template would therefore be blocked
    // by the browser and has to go into an asset file.
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; script-src 'self'; style-src 'self'; "
              "connect-src 'self'; media-src 'self' blob:; img-src 'self'; form-action 'self'");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  ApiRecorder asset = Send(b, "GET", "/mobile/checker/assets/checker.css");
  EXPECT_FALSE(asset.Header("Content-Security-Policy"));
}

TEST_F(CheckerPagesTest, AssetsAreServedWithTheYearLongCacheHeader) {
  Browser b;
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/mobile/checker/assets/checker.css", 200, "text/css; charset=utf-8"},
      {"/mobile/checker/assets/checker.js", 200, "text/javascript; charset=utf-8"},
      {"/mobile/checker/assets/htmx-2.0.10.min.js", 200, "text/javascript; charset=utf-8"},
      {"/mobile/checker/assets/missing.js", 404, nullptr},
      {"/mobile/checker/assets/", 404, nullptr},
      {"/mobile/checker/assets/../templates/checker.tmpl", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The path with ".." names a file that does exist in the embedded tree, the page template. It
    // lies outside the assets folder and must answer 404 like a missing file.
    ApiRecorder r = Send(b, "GET", c.path);
    EXPECT_EQ(r.status(), c.status);
    // Checked for the 404 answers as well: the header does not depend on the file being found.
    // Browsers may keep an asset for 365 days without asking again, so a changed file reaches them
    // dependably only under a new URL.
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000, immutable");
    if (c.type != nullptr) {
      EXPECT_EQ(r.Header("Content-Type"), c.type);
      EXPECT_FALSE(r.body().empty());
    }
  }
  // The version stands both in the file name and in the script, so an update of htmx has to change
  // the file, its name and this line together.
  EXPECT_NE(Send(b, "GET", "/mobile/checker/assets/htmx-2.0.10.min.js").body().find("version:\"2.0.10\""), std::string::npos);
  // A path without the prefix is not served.
  ApiRecorder bare;
  ApiRequest req = b.Request("GET", "/other/checker.css");
  // Called on the handler directly, because Send has no route for such a path and would throw
  // before a request was made.
  handler_->Assets(bare, req);
  EXPECT_EQ(bare.status(), 404);
}

TEST_F(CheckerPagesTest, CloudNamesAreRenderedEscaped) {
  site_.sections[0].Name = "<script>alert(1)</script>";
  site_.selected_section = "sec-main";
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  ApiRecorder page = Send(b, "GET", "/mobile/checker");
  EXPECT_EQ(page.body().find("<script>alert"), std::string::npos);
  // The escaped form must be present as well: it proves that the name was drawn at all, without
  // which the search for the raw tag would pass for the wrong reason.
  EXPECT_NE(page.body().find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(CheckerPagesTest, ShiftGateOpeningAndClosing) {
  site_.shift_open = false;
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  ApiRecorder gate = Send(b, "GET", "/mobile/checker");
  EXPECT_NE(gate.body().find("/mobile/checker/shift/open"), std::string::npos);
  EXPECT_EQ(gate.body().find("checker-workspace"), std::string::npos);
  // Read off the gate and used again below to close the shift. The token belongs to the session,
  // so opening a shift does not change it.
  std::string token = HiddenField(gate.body(), "csrf_token");
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/shift/open", "csrf_token=" + token, true).status(), 204);
  EXPECT_TRUE(site_.shift_open);
  EXPECT_NE(Send(b, "GET", "/mobile/checker").body().find("checker-workspace"), std::string::npos);

  // Closing closes the shift and signs out; without an open shift it still signs out.
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/shift/close", "csrf_token=" + token).status(), 303);
  EXPECT_FALSE(site_.shift_open);
  EXPECT_EQ(site_.logouts.size(), 1u);
  EXPECT_EQ(b.cookies.count(kSessionCookie), 0u);
  ASSERT_EQ(LogIn(b).status(), 204);
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/shift/close", "csrf_token=" + FormToken(b)).status(), 303);
  EXPECT_EQ(site_.logouts.size(), 2u);
  EXPECT_EQ(handler_->SessionCount(), 0u);
}

TEST_F(CheckerPagesTest, AWorkspaceThatCannotBeBuiltSignsTheBrowserOut) {
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  // Set after the login, so the session is good and just the workspace fails. The redirect has to
  // clear the session too: otherwise the next page request would fail in the same way and redirect
  // again without end.
  site_.context_fails = true;
  ApiRecorder page = Send(b, "GET", "/mobile/checker");
  EXPECT_EQ(page.status(), 303);
  EXPECT_EQ(b.cookies.count(kSessionCookie), 0u);
  EXPECT_EQ(handler_->SessionCount(), 0u);
  ApiRecorder login = Send(b, "GET", "/mobile/checker");
  EXPECT_NE(login.body().find("data-pin-form"), std::string::npos);
  EXPECT_EQ(login.body().find("class=\"banner danger\""), std::string::npos);
}

TEST_F(CheckerPagesTest, ARefusedAuthSessionSignsTheBrowserOut) {
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  // Ends the sessions at the auth service while the handler still holds its own entry, so the
  // refusal can only come from asking that service again at the post.
  for (auto& [id, active] : site_.sessions) active = false;
  // The token is wrong too, yet the answer is 401 and not 403: the session is checked before the
  // form token.
  ApiRecorder post = Send(b, "POST", "/mobile/checker/confirm", "csrf_token=x&code=1");
  EXPECT_EQ(post.status(), 401);
  EXPECT_EQ(b.cookies.count(kSessionCookie), 0u);
  EXPECT_EQ(handler_->SessionCount(), 0u);
}

TEST_F(CheckerPagesTest, ChecksShowTheirResultAndReplaceTheHistoryOutOfBand) {
  site_.selected_section = "sec-main";
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  std::string token = FormToken(b);
  const Time at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(10) +
                  std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(250);
  // None of these tickets is on file, so "ticket_not_active" cannot be narrowed to used or voided
  // and gets the general text. A reason the pages do not know is shown with the tag mismatch text
  // and still counts as denied.
  struct Case {
    app::ConfirmResult result;
    std::string want;
  } cases[] = {
      {{.Allowed = true, .TicketID = "t-1", .SectionID = "sec-main"}, handler_->Texts().AllowedDescription},
      {{.TicketID = "t-1", .SectionID = "sec-main", .DeniedReason = "ticket_not_active"}, handler_->Texts().DeniedTicketNA},
      {{.SectionID = "sec-main", .DeniedReason = "ticket_not_found"}, handler_->Texts().DeniedTicketNF},
      {{.TicketID = "t-1", .SectionID = "sec-main", .DeniedReason = "section_tag_missing"}, handler_->Texts().DeniedSectionTag},
      {{.TicketID = "t-1", .SectionID = "sec-main", .DeniedReason = "tag_mismatch"}, handler_->Texts().DeniedTagMismatch},
      {{.TicketID = "t-1", .SectionID = "sec-main", .DeniedReason = "something_new"}, handler_->Texts().DeniedTagMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.DeniedReason);
    site_.next_result = c.result;
    site_.history = {app::HistoryItem{.EventID = "e-1", .TicketID = c.result.TicketID, .SectionID = "sec-main",
                                      .Allowed = c.result.Allowed, .DeniedReason = c.result.DeniedReason,
                                      .ActorEmployee = "emp-1", .OccurredAt = at}};
    ApiRecorder r = Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=NVT1%3A42", true);
    ASSERT_EQ(r.status(), 200);
    const std::string& html = r.body();
    // The result comes first and the history after it. Cutting the page at the history's id keeps
    // a row with the same wording from satisfying the check meant for the result.
    std::string result_part = html.substr(0, html.find("id=\"checker-history\""));
    EXPECT_NE(result_part.find(c.want), std::string::npos);
    EXPECT_NE(result_part.find(c.result.Allowed ? handler_->Texts().AllowedTitle : handler_->Texts().DeniedTitle),
              std::string::npos);
    // The attribute tells htmx to put this block into the element of the same id elsewhere on the
    // page, so one answer updates the result and the history together.
    EXPECT_NE(html.find("<div id=\"checker-history\" hx-swap-oob=\"innerHTML\">"), std::string::npos);
    // The recorded time is 10:04:05.250; the fraction is dropped in both the machine-readable and
    // the shown form.
    EXPECT_NE(html.find("<time datetime=\"2026-12-16T10:04:05Z\">10:04:05</time>"), std::string::npos);
  }
  EXPECT_EQ(site_.codes.back(), "NVT1:42");
  // A code the service refuses as malformed shows the code text; a plain post is redirected.
  ApiRecorder blank = Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=", true);
  EXPECT_EQ(blank.status(), 400);
  EXPECT_NE(blank.body().find(handler_->Texts().InvalidCode), std::string::npos);
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=1").status(), 303);
}

// A result and the history rows name the ticket as its paper does: the number in the cash shift and
// the end of the code a 32-column ticket prints (the number's first 32 characters), and the time of
// the check; a refusal of a ticket that is not active says whether it was used or voided.
TEST_F(CheckerPagesTest, ResultsAndHistoryRowsNameTheTicketAsItsPaperDoes) {
  site_.selected_section = "sec-main";
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  std::string token = FormToken(b);
  // 36 characters, of which the first 32 are printed: "7f3c2a10-5b4e-4c1d-9a8b-01234567". Their
  // last eight are "01234567", while the id itself ends in "456789ab". As the id and the number
  // are the same text here, the ending shown tells whether the ticket was read or only its id was
  // known.
  const std::string number = "7f3c2a10-5b4e-4c1d-9a8b-0123456789ab";
  const Time at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(9) + std::chrono::seconds(7);
  const catalog& t = handler_->Texts();
  struct Case {
    std::string name;
    std::string status;  // the unit's status now; empty: the unit cannot be read
    app::ConfirmResult result;
    std::string want_text;
    std::string want_ticket;  // how the result and the row name the ticket
  } cases[] = {
      {"admitted", "used", {.Allowed = true, .TicketID = number, .SectionID = "sec-main"}, t.AllowedDescription,
       "<span class=\"ticket-no\">Билет №11</span> <span class=\"ticket-ref\">…01234567</span>"},
      {"used", "used", {.TicketID = number, .SectionID = "sec-main", .DeniedReason = "ticket_not_active"},
       t.DeniedTicketUsed, "<span class=\"ticket-no\">Билет №11</span> <span class=\"ticket-ref\">…01234567</span>"},
      {"voided", "voided", {.TicketID = number, .SectionID = "sec-main", .DeniedReason = "ticket_not_active"},
       t.DeniedTicketVoided, "<span class=\"ticket-no\">Билет №11</span> <span class=\"ticket-ref\">…01234567</span>"},
      {"unreadable", "", {.TicketID = number, .SectionID = "sec-main", .DeniedReason = "ticket_not_active"},
       t.DeniedTicketNA, "<span class=\"ticket-ref\">…456789ab</span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.tickets.clear();
    if (!c.status.empty()) {
      site_.tickets[number] = ticket::TicketUnit{.ID = number, .TicketNumber = number, .CashShiftSequence = 11,
                                                 .Status = c.status};
    }
    site_.next_result = c.result;
    // Two rows name the same ticket, the newer one first. The older, at 08:55:07, would show up if
    // the result took its time from the wrong row, and would cost a second ticket read if the
    // reads were made per row.
    site_.history = {app::HistoryItem{.EventID = "e-2", .TicketID = number, .SectionID = "sec-main",
                                      .Allowed = c.result.Allowed, .DeniedReason = c.result.DeniedReason,
                                      .ActorEmployee = "emp-1", .OccurredAt = at},
                     app::HistoryItem{.EventID = "e-1", .TicketID = number, .SectionID = "sec-main", .Allowed = true,
                                      .ActorEmployee = "emp-1", .OccurredAt = at - std::chrono::minutes(5)}};
    // Earlier page reads may have looked tickets up too; the count below is meant for this one
    // check.
    site_.ticket_reads.clear();
    ApiRecorder r = Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=NVT1%3A" + number, true);
    ASSERT_EQ(r.status(), 200);
    const std::string& html = r.body();
    const std::string result_part = html.substr(0, html.find("id=\"checker-history\""));
    const std::string history_part = html.substr(result_part.size());
    EXPECT_NE(result_part.find(c.want_ticket), std::string::npos) << result_part;
    EXPECT_NE(result_part.find(c.want_text), std::string::npos) << result_part;
    // The time of the check is its history row's.
    EXPECT_NE(result_part.find("<time datetime=\"2026-12-16T09:00:07Z\">09:00:07</time>"), std::string::npos)
        << result_part;
    EXPECT_NE(history_part.find(c.want_ticket), std::string::npos) << history_part;
    EXPECT_NE(history_part.find(c.want_text), std::string::npos) << history_part;
    // One read per ticket, however many rows name it.
    EXPECT_EQ(site_.ticket_reads, std::vector<std::string>{number});
  }
  // An attempt without a ticket names none.
  site_.next_result = {.SectionID = "sec-main", .DeniedReason = "ticket_not_found"};
  site_.history = {app::HistoryItem{.EventID = "e-3", .SectionID = "sec-main", .DeniedReason = "ticket_not_found",
                                    .ActorEmployee = "emp-1", .OccurredAt = at}};
  ApiRecorder r = Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=NVT1%3Ax", true);
  ASSERT_EQ(r.status(), 200);
  EXPECT_EQ(r.body().find("ticket-ref"), std::string::npos) << r.body();
  EXPECT_NE(r.body().find(t.DeniedTicketNF), std::string::npos);
}

TEST(PrintedCodeEnd, IsTheEndOfWhatA32ColumnTicketPrints) {
  struct Case {
    std::string number;
    std::string want;
  } cases[] = {
      {"7f3c2a10-5b4e-4c1d-9a8b-0123456789ab", "01234567"},  // 36 characters: the printed 25th to 32nd
      {"0123456789abcdefghijklmnopqrstuv", "opqrstuv"},      // exactly 32: its last 8
      {"tu-1", "tu-1"},                                      // shorter than 8: all of it
      {"  tu-12345678  ", "12345678"},                        // blanks around are not printed
      {"билет-номер-0123456789-абвгдежзийклмн", "бвгдежзи"},  // characters, not bytes
  };
  // In the Cyrillic case the 32 printed characters end at "и" and the last eight begin at "б".
  // Counting bytes, two to a letter, would stop the printed part sooner and give another ending.
  for (const Case& c : cases) EXPECT_EQ(PrintedCodeEnd(c.number), c.want) << c.number;
}

TEST_F(CheckerPagesTest, HistoryTimesAreShownInTheRestaurantsZone) {
  site_.selected_section = "sec-main";
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  std::string token = FormToken(b);
  // Midnight UTC makes the zones easy to tell apart: Moscow is three hours ahead, Kolkata five and
  // a half, and New York five hours behind, on the day before. A missing or unknown name and a
  // failed read stay at 00:00:00.
  const Time at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};
  site_.history = {app::HistoryItem{.EventID = "e-1", .TicketID = "t-1", .SectionID = "sec-main", .Allowed = true,
                                    .ActorEmployee = "emp-1", .OccurredAt = at}};
  site_.next_result = {.Allowed = true, .TicketID = "t-1", .SectionID = "sec-main"};
  struct Case {
    std::string zone;
    bool read_fails;
    std::string want;
  } cases[] = {
      {"Europe/Moscow", false, "03:00:00"},
      {" Asia/Kolkata ", false, "05:30:00"},
      {"America/New_York", false, "19:00:00"},  // the day before, in winter time
      {"", false, "00:00:00"},
      {"UTC", false, "00:00:00"},
      {"Mars/Olympus_Mons", false, "00:00:00"},
      {"Europe/Moscow", true, "00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + (c.read_fails ? " (read fails)" : ""));
    site_.timezone = c.zone;
    site_.restaurant_fails = c.read_fails;
    site_.restaurant_reads.clear();
    // The machine-readable instant stays in UTC; only the shown clock time moves to the zone.
    const std::string want = "<time datetime=\"2026-12-16T00:00:00Z\">" + c.want + "</time>";
    ApiRecorder page = Send(b, "GET", "/mobile/checker");
    ASSERT_EQ(page.status(), 200);
    EXPECT_NE(page.body().find(want), std::string::npos);
    ApiRecorder confirm = Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=NVT1%3At-1", true);
    ASSERT_EQ(confirm.status(), 200);
    EXPECT_NE(confirm.body().find(want), std::string::npos);
    // One read for the page and one for the check. The zone is read anew at each request, and so a
    // changed zone shows at once without a new login.
    EXPECT_EQ(site_.restaurant_reads, (std::vector<std::string>{"rest-1", "rest-1"}));
  }
}

TEST_F(CheckerPagesTest, SectionChangeOverHtmxAnswersTheWorkspace) {
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  std::string token = FormToken(b);
  ApiRecorder none = Send(b, "GET", "/mobile/checker");
  EXPECT_NE(none.body().find("id=\"checker-code\" name=\"code\" type=\"text\" autocomplete=\"off\" autofocus "
                             "placeholder=\"NVT1:…\" disabled"),
            std::string::npos);
  ApiRecorder r = Send(b, "POST", "/mobile/checker/section", "csrf_token=" + token + "&section_id=sec-main", true);
  ASSERT_EQ(r.status(), 200);
  // The answer has to begin with the workspace element itself, with no page frame around it,
  // because htmx puts it into a page that is already open.
  EXPECT_TRUE(r.body().starts_with("<div id=\"checker-workspace\">"));
  EXPECT_NE(r.body().find("<option value=\"sec-main\" selected>"), std::string::npos);
  EXPECT_NE(r.body().find(handler_->Texts().ChangeSection), std::string::npos);
  // With a section chosen nothing may stay disabled, neither the code field nor another control.
  // The leading blank limits the search to the attribute.
  EXPECT_EQ(r.body().find(" disabled"), std::string::npos);
  EXPECT_EQ(Send(b, "POST", "/mobile/checker/section", "csrf_token=" + token + "&section_id=sec-main").status(), 303);
}

TEST_F(CheckerPagesTest, CommandIdsAreFreshAndNamedByTheirCall) {
  site_.selected_section = "sec-main";
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  // Cleared after the login and before the token is read, so that the sequence starts with exactly
  // one page read.
  site_.command_ids.clear();
  std::string token = FormToken(b);
  Send(b, "POST", "/mobile/checker/confirm", "csrf_token=" + token + "&code=1", true);
  Send(b, "POST", "/mobile/checker/lock", "csrf_token=" + token);
  const std::string known[] = {"checker-web-context", "checker-web-history", "checker-web-confirm", "checker-web-lock"};
  std::vector<std::string> prefixes;
  for (const std::string& id : site_.command_ids) {
    std::string prefix;
    for (const std::string& k : known) {
      // A known name, a hyphen and 24 more characters. The exact length also keeps an id from
      // passing because it merely starts like a known one.
      if (id.starts_with(k + "-") && id.size() == k.size() + 1 + 24) prefix = k;
    }
    EXPECT_FALSE(prefix.empty()) << id;
    prefixes.push_back(prefix);
  }
  // The page read (shift, context, history), then the check with its history and workspace, then lock.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"checker-web-context", "checker-web-context", "checker-web-history",
                                                "checker-web-confirm", "checker-web-history", "checker-web-context",
                                                "checker-web-context", "checker-web-lock"}));
  EXPECT_EQ(site_.command_ids[0], site_.command_ids[1]);  // one for the shift and the context read
  std::set<std::string> distinct(site_.command_ids.begin(), site_.command_ids.end());
  // Eight ids, six of them distinct: the page and the check each draw the workspace once, and each
  // time the shift read and the context read share one id.
  EXPECT_EQ(distinct.size(), site_.command_ids.size() - 2);
}

// Who checks is the session's employee, whatever the form says: a check a page sends for scans made
// under another employee is journalled as the employee signed in on that browser now.
TEST_F(CheckerPagesTest, AChecksEmployeeAndSessionComeFromTheBrowsersSessionNotTheForm) {
  site_.selected_section = "sec-main";
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  // The extra fields name another employee, session and device. The check must still succeed with
  // 200: the fields are ignored, not refused.
  ASSERT_EQ(Send(b, "POST", "/mobile/checker/confirm",
                 "csrf_token=" + FormToken(b) +
                     "&code=NVT1%3A42&scan_id=Q2hlY2tlclNjYW4tMDAx&actor_employee_id=emp-2&employee_id=emp-2"
                     "&session_id=auth-9&client_device_id=pos-9",
                 true)
                .status(),
            200);
  ASSERT_EQ(site_.confirm_metas.size(), 1u);
  const shared::CommandMeta& m = site_.confirm_metas[0];
  EXPECT_EQ(m.ActorEmployeeID, "emp-1");
  EXPECT_EQ(m.SessionID, "auth-1");
  EXPECT_EQ(m.ClientDeviceID, site_.login_commands[0].ClientDeviceID);
  EXPECT_EQ(m.NodeDeviceID, "node-1");
}

// A scan sent with its own id is one command however often it is sent: sent again after its answer
// was lost, the node shows what its first sending decided, with that check's time, and says that
// this door admitted the guest; it is not judged a second time (which would refuse the ticket it has
// just used). So does the same scan from another browser of the door (a browser that lost its cookies
// signs in as a new device, its waiting scans still in its store). Another code or no valid scan id
// make a check of their own.
TEST_F(CheckerPagesTest, AScanSentAgainShowsWhatItsFirstSendingDecided) {
  site_.selected_section = "sec-main";
  Browser b;
  ASSERT_EQ(LogIn(b).status(), 204);
  const std::string scan = "Q2hlY2tlclNjYW4tMDAx";  // 20 URL-safe characters
  auto check = [&](Browser& from, const std::string& code, const std::string& scan_id) {
    const std::string token = FormToken(from);
    // Cleared after the token was read, since that page read leaves ids of its own. The first id
    // left is then the one of the check.
    site_.command_ids.clear();
    ApiRecorder r = Send(from, "POST", "/mobile/checker/confirm",
                         "csrf_token=" + token + "&code=" + code + "&scan_id=" + scan_id, true);
    return std::pair{r, site_.command_ids.empty() ? std::string() : site_.command_ids.front()};
  };
  site_.next_result = {.Allowed = true, .TicketID = "t-1", .SectionID = "sec-main"};
  auto [first, first_id] = check(b, "NVT1%3A42", scan);
  ASSERT_EQ(first.status(), 200);
  EXPECT_TRUE(first_id.starts_with("checker-web-confirm-")) << first_id;
  EXPECT_EQ(first_id.size(), std::string("checker-web-confirm-").size() + 24);
  EXPECT_EQ(first.body().find(handler_->Texts().AllowedThisDoor), std::string::npos);

  // What a second judgement would say now: the ticket is used.
  site_.next_result = {.TicketID = "t-1", .SectionID = "sec-main", .DeniedReason = "ticket_not_active"};
  // The newest row is 30 seconds later than the first check, at 21:15:39, so a result that took
  // its time from the history would show the wrong one.
  site_.history = {app::HistoryItem{.EventID = "e-2", .TicketID = "t-1", .SectionID = "sec-main",
                                    .DeniedReason = "ticket_not_active", .ActorEmployee = "emp-1",
                                    .OccurredAt = site_.recorded_at + std::chrono::seconds(30)}};
  auto [again, again_id] = check(b, "NVT1%3A42", scan);
  ASSERT_EQ(again.status(), 200);
  EXPECT_EQ(again_id, first_id);
  const std::string result = again.body().substr(0, again.body().find("id=\"checker-history\""));
  EXPECT_NE(result.find("class=\"result allowed replayed\""), std::string::npos) << result;
  EXPECT_NE(result.find(handler_->Texts().AllowedTitle), std::string::npos) << result;
  EXPECT_NE(result.find(handler_->Texts().AllowedThisDoor), std::string::npos) << result;
  EXPECT_EQ(result.find(handler_->Texts().DeniedTitle), std::string::npos) << result;
  // The time of the check that admitted the guest, not of the newest history row.
  EXPECT_NE(result.find("<time datetime=\"2026-12-16T21:15:09Z\">21:15:09</time>"), std::string::npos) << result;
  EXPECT_EQ(site_.recorded.size(), 1u);

  // The same scan sent by a browser that signed in as another device.
  Browser other;
  ASSERT_EQ(LogIn(other).status(), 204);
  // Makes sure that the device really differs. The equal command ids below then show that the
  // browser's device has no part in them.
  ASSERT_NE(site_.login_commands.back().ClientDeviceID, site_.login_commands.front().ClientDeviceID);
  auto [moved, moved_id] = check(other, "NVT1%3A42", scan);
  ASSERT_EQ(moved.status(), 200);
  EXPECT_EQ(moved_id, first_id);
  EXPECT_NE(moved.body().find(handler_->Texts().AllowedThisDoor), std::string::npos) << moved.body();
  EXPECT_EQ(site_.recorded.size(), 1u);

  // The same scan id with another code, or an id that is no scan id: checks of their own, judged as
  // they come.
  for (auto [from, code, id] : std::vector<std::tuple<Browser*, std::string, std::string>>{
           {&b, "NVT1%3A43", scan}, {&b, "NVT1%3A42", "short"},
           {&b, "NVT1%3A42", "Q2hlY2tlclNjYW4tMDAx%2F"}, {&b, "NVT1%3A42", ""}}) {
    SCOPED_TRACE(code + " " + id);
    // The first case changes the code under a valid scan id. The others keep the code and spoil
    // the id: five characters are too short, "%2F" decodes to a slash, which is not URL-safe, and
    // an empty one is none. Each gets a new command id, so the refusal now waiting in next_result
    // is what they show.
    auto [r, command] = check(*from, code, id);
    EXPECT_EQ(r.status(), 200);
    EXPECT_NE(command, first_id);
    EXPECT_NE(r.body().find(handler_->Texts().DeniedTitle), std::string::npos);
    EXPECT_EQ(r.body().find(handler_->Texts().AllowedThisDoor), std::string::npos);
  }
  // A duplicate whose attempt cannot be read back is refused as before.
  site_.attempts_unreadable = true;
  auto [unread, unread_id] = check(b, "NVT1%3A42", scan);
  EXPECT_EQ(unread_id, first_id);
  EXPECT_EQ(unread.status(), 409);
  EXPECT_NE(unread.body().find(handler_->Texts().RequestFailed), std::string::npos);
}

TEST_F(CheckerPagesTest, AFailingRandomSourceAnswers500) {
  FakeSite site;
  // The random source is fixed when a handler is built, so this test needs a handler of its own.
  // Building it succeeds; the failure shows first when the login page needs a token.
  auto h = New(site.Auth(), site.Shifts(), site.Checker(), site.Startup(),
               {.Random = [](std::span<std::uint8_t>) -> Status { return Fail(Error::New("no entropy")); }});
  ASSERT_TRUE(h);
  ApiRecorder page;
  ApiRequest req;
  req.path = "/mobile/checker";
  (*h)->Index(page, req);
  EXPECT_EQ(page.status(), 500);
  EXPECT_NE(page.body().find((*h)->Texts().RequestFailed), std::string::npos);
  // Without a token there must be no login cookie either, not even an empty one.
  EXPECT_TRUE(page.HeaderValues("Set-Cookie").empty());
}

TEST_F(CheckerPagesTest, NewRefusesATreeWithoutItsFolders) {
  // Each tree has a single fault. This template parses but its tree has no assets folder; the next
  // has an "if" left open when its definition ends, and its tree does have the folder.
  static const char kTemplate[] = "{{#define document}}{{/define}}";
  static const char kBroken[] = "{{#define document}}{{#if X}}{{/define}}";
  // The size leaves out the zero byte that ends a string literal, which is not part of the
  // template.
  const embed::FileEntry no_assets[] = {{"templates/checker.tmpl", kTemplate, sizeof kTemplate - 1}};
  const embed::FileEntry broken[] = {{"assets/a.js", "", 0}, {"templates/checker.tmpl", kBroken, sizeof kBroken - 1}};
  for (const embed::FileTree& tree : {embed::FileTree(no_assets, 1), embed::FileTree(broken, 2)}) {
    // The services are left empty on purpose: an empty operation is allowed and refuses when
    // called, so the failure can only come from the tree.
    auto h = New({}, {}, {}, {}, {.Files = &tree});
    EXPECT_FALSE(h);
  }
}

TEST_F(CheckerPagesTest, ParallelLoginsAndPostsKeepOneEntryPerBrowser) {
  constexpr int kBrowsers = 16;
  // Sized before the threads start, so no element moves while a thread holds a reference to it.
  // Each thread uses its own browser; the routes are only read, and the fake site takes its lock.
  std::vector<Browser> browsers(kBrowsers);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kBrowsers; ++i) {
    // The index is captured by value, because the loop variable has moved on by the time the
    // thread reads it.
    threads.emplace_back([&, i] {
      Browser& b = browsers[i];
      // An early return leaves the counter as it is, so a thread that fails at any step shows up
      // as a count below 16.
      if (LogIn(b).status() != 204) return;
      std::string token = FormToken(b);
      for (int k = 0; k < 5; ++k) {
        if (Send(b, "POST", "/mobile/checker/section", "csrf_token=" + token + "&section_id=sec-main", true).status() != 200)
          return;
      }
      // Another browser's token is refused however the posts interleave.
      if (Send(b, "POST", "/mobile/checker/lock", "csrf_token=forged").status() != 403) return;
      ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kBrowsers);
  // The refused lock posts must not have ended a session, so each of the 16 browsers still has its
  // entry.
  EXPECT_EQ(handler_->SessionCount(), static_cast<std::size_t>(kBrowsers));
  std::set<std::string> tokens;
  for (const Browser& b : browsers) tokens.insert(b.cookies.at(kSessionCookie));
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kBrowsers));
}

TEST(CheckerCatalog, HoldsItsTextsAndMapsErrors) {
  int count = 0;
// The list macro applies this one to each catalogue text, so each adds one to the count. Adding or
// removing a text means changing the expected number below.
#define NORVA_CHECKER_COUNT_(field, text) ++count;
  NORVA_CHECKER_CATALOG_TEXTS(NORVA_CHECKER_COUNT_)
#undef NORVA_CHECKER_COUNT_
  EXPECT_EQ(count, 63);
  catalog t = NewCatalog();
  EXPECT_EQ(t.Clear, "C");
  EXPECT_EQ(pinLockedMessage(t, "41"), "Ввод PIN заблокирован после неверных попыток. Повторите вход через 41 с.");
  EXPECT_EQ(t.Title, "Проверка билетов");
  struct Case {
    Error err;
    const std::string* want;
  } cases[] = {
      {Wrap(domainerror::kErrInvalidDomainOperation, "client_device_id, actor_employee_id and session_id are required for operator flow"), &t.SessionRequired},
      {Wrap(domainerror::kErrForbidden, "session is not active"), &t.SessionRequired},
      {Wrap(domainerror::kErrForbidden, "permission pos.checker.use is required"), &t.PermissionDenied},
      {Wrap(domainerror::kErrInvalidDomainOperation, "code is required"), &t.InvalidCode},
      {Wrap(domainerror::kErrDomainInvariantViolation, "open employee shift is required"), &t.RequestFailed},
      {Error::New("disk I/O error"), &t.RequestFailed},
  };
  // The kind alone does not decide the text: two forbidden errors map to different messages by
  // their wording, and so do two invalid-operation errors. What matches nothing, such as a disk
  // error, gets the general text, so its details never reach the page.
  for (const Case& c : cases) EXPECT_EQ(safeError(t, c.err), *c.want) << c.err.message();
}

}  // namespace handler_test
}  // namespace norva::checker::web
