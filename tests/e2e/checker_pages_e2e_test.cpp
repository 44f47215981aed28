// The entrance checker pages in a real browser: headless Chromium, driven over the DevTools protocol,
// against the running back-end. One browser serves every case.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "backend/platform/clock/clock.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "tests/e2e/door_link.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/browser_driver.h"
#include "testing/pin_hash.h"

namespace norva::edgeruntime::e2e_test {
namespace checker_pages_e2e_test {

using testkit::BrowserDriver;

// The test site ready for PIN logins at the door: node-1 paired with its sales point bound, emp-1 with
// PIN 4821 and the checker's permissions, no open personal shift yet, the entrance "Gate" (tag-a) and
// three active tickets tu-1, tu-2, tu-3 of an item tagged tag-a.
std::string DoorSeed() {
  using namespace ticket::testsite;
  return std::string(testkit::kSiteSeedSQL) + kPairedNodeSQL + SiteSQL() + PassLineSQL("l-1", "2024-05-01T09:31:00Z") +
         PassLineSQL("l-2", "2024-05-01T09:31:01Z") + PassLineSQL("l-3", "2024-05-01T09:31:02Z") +
         UnitSQL("tu-1", "l-1", 1) + UnitSQL("tu-2", "l-2", 2) + UnitSQL("tu-3", "l-3", 3) +
         "UPDATE sales_points SET edge_node_device_id = 'node-1';"
         "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';"
         "UPDATE shifts SET status = 'closed', closed_by_employee_id = 'emp-1', closed_at = '2024-05-01T20:00:00Z';" +
         testkit::GrantSQL({"pos.checker.use", "pos.employee_shift.view_current", "pos.employee_shift.open",
                            "pos.employee_shift.close"});
}

// In every page: __log() lists the htmx requests of the tab (path, time, the pin and code they send),
// kept in the tab's session storage so a request survives the navigation it leads to.
constexpr char kRequestLog[] = R"(
  window.__log = function () { return JSON.parse(sessionStorage.getItem('__requests') || '[]'); };
  document.addEventListener('htmx:beforeRequest', function (e) {
    var data = e.detail.requestConfig.formData;
    var log = window.__log();
    log.push({path: e.detail.requestConfig.path, t: performance.timeOrigin + performance.now(), pin: data.get('pin'), code: data.get('code')});
    sessionStorage.setItem('__requests', JSON.stringify(log));
  });
)";

// A fake native scanner bridge: what the page posts, and __emit to send it a message.
constexpr char kFakeScanner[] = R"(
  window.__getUserMediaCalls = 0;
  if (navigator.mediaDevices) navigator.mediaDevices.getUserMedia = function () { window.__getUserMediaCalls++; return Promise.reject(new Error('no')); };
  window.norvaScanner = {
    posted: [], listeners: [],
    postMessage: function (m) { this.posted.push(JSON.parse(m)); },
    addEventListener: function (type, f) { if (type === 'message') this.listeners.push(f); }
  };
  window.__emit = function (msg) { window.norvaScanner.listeners.forEach(function (f) { f({data: JSON.stringify(msg)}); }); };
)";

// htmx has taken over the check form and no swap is still settling.
const std::string kSettled =
    "!!document.getElementById('checker-confirm-form')['htmx-internal-data'] && "
    "!document.querySelector('.htmx-settling, .htmx-swapping, .htmx-request')";

std::string Click(const std::string& selector) {
  return "document.querySelector(" + json::Dump(json::Json(selector)) + ").click()";
}
std::string Digit(char d) { return Click(std::string("[data-pin-digit=\"") + d + "\"]"); }
std::string Digits(const std::string& ds) {
  std::string out;
  for (char d : ds) out += Digit(d) + ";";
  return out;
}
// Types the text into the code field key by key, as a person or a keyboard scanner does: each key
// replaces what is selected (a code the page keeps in the field, selected, is replaced by the next
// scan) or goes in at the caret, after what the field holds. Then presses the check button.
std::string TypeCode(const std::string& text) {
  return "(function () { var f = document.getElementById('checker-code'); var t = " + json::Dump(json::Json(text)) +
         "; for (var i = 0; i < t.length; i++) { f.setRangeText(t[i], f.selectionStart, f.selectionEnd, 'end'); "
         "f.dispatchEvent(new Event('input', {bubbles: true})); } "
         "document.querySelector('#checker-confirm-form button').click(); return true; })()";
}
std::string Sleep(int ms) { return "new Promise(r => setTimeout(() => r(true), " + std::to_string(ms) + "))"; }
std::string TextOf(const std::string& selector) {
  return "((document.querySelector(" + json::Dump(json::Json(selector)) + ") || {}).textContent || '')";
}

class CheckerPagesBrowserTest : public BackendTest {};

TEST_F(CheckerPagesBrowserTest, DoorStaffSignInOpenTheShiftAndCheckTickets) {
  if (std::string why = BrowserDriver::Unavailable(); !why.empty()) GTEST_SKIP() << "no browser to drive: " << why;
  ASSERT_NO_FATAL_FAILURE(StartSeeded(DoorSeed()));
  auto started = BrowserDriver::Start();
  ASSERT_TRUE(started) << started.error().message();
  BrowserDriver& b = **started;
  const std::string home = "http://127.0.0.1:" + std::to_string(port_) + "/mobile/checker";
  auto eval = [&](const std::string& expr) {
    auto v = b.Eval(expr);
    EXPECT_TRUE(v) << expr << ": " << (v ? "" : v.error().message());
    return v ? *v : json::Json();
  };
  auto wait = [&](const std::string& expr) {
    auto v = b.Wait(expr);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v.has_value();
  };
  ASSERT_TRUE(b.OnNewDocument(kRequestLog));

  {
    SCOPED_TRACE("keypad and PIN login");
    ASSERT_TRUE(b.Goto(home));
    EXPECT_EQ(eval("document.querySelectorAll('[data-pin-form] [data-pin-digit]').length"), 10);
    EXPECT_EQ(eval("document.querySelector('[data-pin-digit=\"1\"]').disabled"), false);
    // No cloud version is known yet: the line names none rather than an empty one.
    EXPECT_EQ(eval(TextOf(".versions") + ".includes('Версия Cloud')"), false) << eval(TextOf(".versions"));
    // Thirteen digits: the thirteenth is not added; the twelve are sent once, 180 ms after the last.
    EXPECT_EQ(eval(Digits("1111111111111") + "document.querySelector('input[name=pin]').value"), "111111111111");
    EXPECT_EQ(eval("document.querySelectorAll('.pin-dot.filled').length"), 4);
    ASSERT_TRUE(wait("__log().length === 1 && " + TextOf("#login-status") + ".includes('PIN-код не принят')"));
    EXPECT_EQ(eval("__log()[0].pin"), "111111111111");
    // The refused PIN leaves the pad empty.
    ASSERT_TRUE(wait("document.querySelector('input[name=pin]').value === ''"));
    EXPECT_EQ(eval("document.querySelectorAll('.pin-dot.filled').length"), 0);
    // The refused PIN entered again is not sent again; three digits send nothing.
    eval(Click("[data-pin-clear]") + ";" + Digits("111111111111"));
    eval(Sleep(400));
    eval(Click("[data-pin-clear]") + ";" + Digits("482"));
    eval(Sleep(400));
    EXPECT_EQ(eval("__log().length"), 1);
    // The fourth digit sends the four digits 180 ms later, not earlier.
    eval(Digit('1') + "; sessionStorage.setItem('__fourth', String(performance.timeOrigin + performance.now())); true");
    ASSERT_TRUE(wait("__log().length === 2 && document.readyState === 'complete' && "
                     "document.querySelector('form[action=\"/mobile/checker/shift/open\"] button')"));
    EXPECT_EQ(eval("__log()[1].pin"), "4821");
    EXPECT_GE(eval("__log()[1].t - Number(sessionStorage.getItem('__fourth'))").get<double>(), 180.0);
  }
  {
    SCOPED_TRACE("shift gate");
    ASSERT_TRUE(wait("document.querySelector('form[action=\"/mobile/checker/shift/open\"] button')"));
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 0);
    eval(Click("form[action=\"/mobile/checker/shift/open\"] button"));
    ASSERT_TRUE(wait("document.getElementById('checker-workspace')"));
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM shifts WHERE status = 'open' AND opened_by_employee_id = 'emp-1'"), 1);
    EXPECT_EQ(eval("document.getElementById('checker-code').disabled"), true);
    // The check button cannot be used yet, and looks it.
    EXPECT_LT(eval("Number(getComputedStyle(document.querySelector('#checker-confirm-form button')).opacity)").get<double>(),
              1.0);
    EXPECT_NE(eval("getComputedStyle(document.querySelector('#checker-confirm-form button')).backgroundColor"),
              eval("getComputedStyle(document.querySelector('form[action=\"/mobile/checker/lock\"] button')).backgroundColor"));
  }
  {
    SCOPED_TRACE("section choice swaps the workspace");
    eval("window.__samePage = true; document.getElementById('checker-section').value = 'sec-gate'; " +
         Click("form[action=\"/mobile/checker/section\"] button"));
    ASSERT_TRUE(wait("!document.getElementById('checker-code').disabled && " + kSettled));
    EXPECT_EQ(eval("window.__samePage === true"), true);
    EXPECT_NE(eval(TextOf(".section-line")).get<std::string>().find("Gate"), std::string::npos);
    EXPECT_EQ(eval("document.activeElement && document.activeElement.id"), "checker-code");
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('#checker-confirm-form button')).opacity"), "1");
  }
  {
    SCOPED_TRACE("typed codes");
    // Two tickets typed one after the other: each check empties the field and keeps the focus, so
    // the second code does not land behind the first.
    eval("window.__base = __log().length; true");
    eval(TypeCode("NVT1:tu-1"));
    ASSERT_TRUE(wait("__log().length === __base + 1 && " + TextOf("#checker-result") + ".includes('Проход разрешён') && " + kSettled));
    EXPECT_EQ(eval("document.getElementById('checker-code').value"), "");
    EXPECT_EQ(eval("document.activeElement && document.activeElement.id"), "checker-code");
    eval(TypeCode("NVT1:tu-3"));
    ASSERT_TRUE(wait("__log().length === __base + 2 && " + kSettled));
    EXPECT_EQ(eval("__log()[__base].code"), "NVT1:tu-1");
    EXPECT_EQ(eval("__log()[__base + 1].code"), "NVT1:tu-3");
    EXPECT_NE(eval(TextOf("#checker-result")).get<std::string>().find("Проход разрешён"), std::string::npos);
    EXPECT_EQ(TextDb("SELECT group_concat(id || ' ' || status, ', ') FROM ticket_units WHERE id IN ('tu-1', 'tu-3') "
                     "ORDER BY id"),
              "tu-1 used, tu-3 used");
    eval(TypeCode("NVT1:tu-1"));
    ASSERT_TRUE(wait("__log().length === __base + 3 && " + TextOf("#checker-result") + ".includes('Проход запрещён')"));
    std::string denied = eval(TextOf("#checker-result")).get<std::string>();
    EXPECT_NE(denied.find("Билет уже использован"), std::string::npos) << denied;
    // The history was replaced out of band: the three attempts, newest first, in the one history
    // area, each naming its ticket.
    EXPECT_EQ(eval("document.querySelectorAll('#checker-history').length"), 1);
    EXPECT_EQ(eval("document.querySelectorAll('#checker-history li').length"), 3);
    EXPECT_EQ(eval("document.querySelector('#checker-history li').className"), "denied");
    EXPECT_EQ(eval("Array.from(document.querySelectorAll('#checker-history li .ticket-ref')).map(e => e.textContent).join(',')"),
              "…tu-1,…tu-3,…tu-1");
    EXPECT_EQ(eval("window.__samePage === true"), true);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 3);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 2);
  }
  {
    SCOPED_TRACE("native scanner bridge");
    ASSERT_TRUE(b.OnNewDocument(kFakeScanner));
    eval("sessionStorage.removeItem('__requests'); true");
    ASSERT_TRUE(b.Goto(home));
    ASSERT_TRUE(wait("!document.getElementById('checker-code').disabled && " + kSettled));
    eval(Click("[data-camera-toggle]"));
    EXPECT_EQ(eval("window.norvaScanner.posted[0]"),
              json::Json::parse(R"({"type":"scanner.start","version":1,"formats":["qr_code"]})"));
    EXPECT_EQ(eval(TextOf("[data-camera-toggle]")), "Выключить камеру");
    // A message of another version is ignored: scanning goes on and nothing is sent.
    eval("window.__emit({type: 'scanner.result', version: 2, value: 'NVT1:tu-2'})");
    eval(Sleep(300));
    EXPECT_EQ(eval(TextOf("[data-camera-toggle]")), "Выключить камеру");
    EXPECT_EQ(eval("__log().length"), 0);
    // A value longer than 2048 characters is not submitted.
    eval("window.__emit({type: 'scanner.result', version: 1, value: 'NVT1:' + 'x'.repeat(2044)})");
    eval(Sleep(300));
    EXPECT_EQ(eval("__log().length"), 0);
    EXPECT_EQ(eval(TextOf("[data-camera-toggle]")), "Включить камеру");
    // A scanned ticket is submitted.
    eval(Click("[data-camera-toggle]"));
    eval("window.__emit({type: 'scanner.result', version: 1, value: 'NVT1:tu-2'})");
    ASSERT_TRUE(wait(TextOf("#checker-result") + ".includes('Проход разрешён')"));
    EXPECT_EQ(eval("__log().length === 1 && __log()[0].code"), "NVT1:tu-2");
    EXPECT_EQ(eval("window.__getUserMediaCalls"), 0);
    EXPECT_EQ(TextDb("SELECT status FROM ticket_units WHERE id = 'tu-2'"), "used");
    ASSERT_TRUE(b.ClearNewDocument());
    ASSERT_TRUE(b.OnNewDocument(kRequestLog));
  }
  {
    SCOPED_TRACE("theme from the browser's storage");
    eval("localStorage.setItem('norva-pos.theme_scheme', 'x'); localStorage.removeItem('norva-pos.theme_mode'); true");
    ASSERT_TRUE(b.Goto(home));
    EXPECT_EQ(eval("document.documentElement.getAttribute('data-scheme')"), "noir-gold");
    EXPECT_EQ(eval("document.documentElement.classList.contains('dark')"), true);
    eval("localStorage.setItem('norva-pos.theme_scheme', 'baltic-blue'); localStorage.setItem('norva-pos.theme_mode', 'light'); true");
    ASSERT_TRUE(b.Goto(home));
    EXPECT_EQ(eval("document.documentElement.getAttribute('data-scheme')"), "baltic-blue");
    EXPECT_EQ(eval("document.documentElement.classList.contains('dark')"), false);
  }
  {
    SCOPED_TRACE("lock");
    eval(Click("form[action=\"/mobile/checker/lock\"] button"));
    ASSERT_TRUE(wait("document.querySelector('[data-pin-form]')"));
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 1);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE client_device_id LIKE 'checker-web-node-1-%' AND "
                      "status = 'active'"),
              0);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE client_device_id LIKE 'checker-web-node-1-%'"), 1);
  }
  // No script failed and the security policy refused nothing on any page.
  auto problems = b.Problems();
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty()) << json::Dump(json::Json(*problems));
  pid_t pid = b.pid();
  b.Stop();
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
}

// One phone of the door staff at a LAN address, talking to the pages over plain HTTP with its own
// cookie jar.
class Phone {
 public:
  // The library's 5 s for an answer is less than a loaded machine may take (the suite runs beside
  // other back-ends); the server's own request time-out bounds the wait instead.
  Phone(int port, std::string address) : client_("127.0.0.1", port) {
    client_.set_interface(std::move(address));
    client_.set_read_timeout(30, 0);
    client_.set_write_timeout(30, 0);
  }
  // Opens the login page and posts the PIN from it; the answer's status and body.
  std::pair<int, std::string> LogIn(const std::string& pin) {
    auto page = client_.Get("/mobile/checker", Cookies());
    if (!page) return {0, "no page"};
    Keep(*page);
    const std::string marker = "name=\"csrf_token\" value=\"";
    const auto at = page->body.find(marker);
    if (at == std::string::npos) return {0, "no form"};
    const std::string token = page->body.substr(at + marker.size(), 43);
    auto r = client_.Post("/mobile/checker/login", Cookies(), "csrf_token=" + token + "&pin=" + pin,
                          "application/x-www-form-urlencoded");
    if (!r) return {0, "no answer"};
    Keep(*r);
    return {r->status, r->body};
  }
  // The signed-in page.
  std::pair<int, std::string> Page() {
    auto page = client_.Get("/mobile/checker", Cookies());
    if (!page) return {0, "no page: " + httplib::to_string(page.error())};
    Keep(*page);
    return {page->status, page->body};
  }
  // Posts the form with the page's form token; the answer's status.
  int Post(const std::string& path, const std::string& form) {
    const std::string page = Page().second;
    const std::string marker = "name=\"csrf_token\" value=\"";
    const auto at = page.find(marker);
    if (at == std::string::npos) return 0;
    auto r = client_.Post(path, Cookies(), "csrf_token=" + page.substr(at + marker.size(), 43) + (form.empty() ? "" : "&" + form),
                          "application/x-www-form-urlencoded");
    if (!r) return 0;
    Keep(*r);
    return r->status;
  }

  // The form token of the signed-in page.
  std::string FormToken() {
    const std::string page = Page().second;
    const std::string marker = "name=\"csrf_token\" value=\"";
    const auto at = page.find(marker);
    return at == std::string::npos ? std::string() : page.substr(at + marker.size(), 43);
  }
  // Posts a check of the code (form-encoded) under the scan id as the page's script does (an htmx
  // request); the answer's status and body.
  std::pair<int, std::string> Check(const std::string& token, const std::string& code, const std::string& scan_id) {
    httplib::Headers headers = Cookies();
    headers.emplace("HX-Request", "true");
    auto r = client_.Post("/mobile/checker/confirm", headers,
                          "csrf_token=" + token + "&code=" + code + "&scan_id=" + scan_id,
                          "application/x-www-form-urlencoded");
    if (!r) return {0, "no answer"};
    return {r->status, r->body};
  }
  // The cookies, for another connection of the same browser.
  std::map<std::string, std::string> Jar() const { return jar_; }
  void UseJar(std::map<std::string, std::string> jar) { jar_ = std::move(jar); }

 private:
  httplib::Headers Cookies() const {
    std::string line;
    for (const auto& [name, value] : jar_) line += (line.empty() ? "" : "; ") + name + "=" + value;
    return line.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", line}};
  }
  void Keep(const httplib::Response& r) {
    for (const auto& [name, value] : r.headers) {
      if (name != "Set-Cookie") continue;
      const std::string pair = value.substr(0, value.find(';'));
      const std::string key = pair.substr(0, pair.find('='));
      const std::string text = pair.substr(pair.find('=') + 1);
      if (text.empty()) jar_.erase(key);
      else jar_[key] = text;
    }
  }
  httplib::Client client_;
  std::map<std::string, std::string> jar_;
};

class CheckerPagesHttpTest : public BackendTest {};

TEST_F(CheckerPagesHttpTest, WrongPinsOnOneCheckerPhoneLockThatPhoneNotTheOtherDoors) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded(DoorSeed(), R"("POS_LOG_LEVEL": "ERROR")"));
  Phone stolen(port_, "127.0.0.2");
  for (int i = 0; i < 9; ++i) {
    auto [status, body] = stolen.LogIn("1111");
    EXPECT_EQ(status, 403) << i;
    EXPECT_NE(body.find("PIN-код не принят"), std::string::npos) << i;
  }
  // The tenth locks the pad: it says so and for how long.
  auto [status, body] = stolen.LogIn("1111");
  EXPECT_EQ(status, 429);
  EXPECT_NE(body.find("Ввод PIN заблокирован после неверных попыток. Повторите вход через 60 с."), std::string::npos)
      << body;
  EXPECT_EQ(body.find("PIN-код не принят"), std::string::npos);
  EXPECT_EQ(stolen.LogIn("4821").first, 429);
  // Another phone at the door logs in at once.
  Phone door(port_, "127.0.0.3");
  EXPECT_EQ(door.LogIn("4821").first, 303);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM auth_sessions WHERE client_device_id LIKE 'checker-web-node-1-%' AND "
                    "status = 'active'"),
            1);
}

TEST_F(CheckerPagesHttpTest, TheHistoryShowsCheckTimesInTheRestaurantsZone) {
  // Kolkata is 05:30 east of UTC all year, so the shown time is the UTC time moved by 05:30.
  ASSERT_NO_FATAL_FAILURE(StartSeeded(DoorSeed() + ";UPDATE restaurants SET timezone = 'Asia/Kolkata';",
                                      R"("POS_LOG_LEVEL": "ERROR")"));
  Phone door(port_, "127.0.0.2");
  ASSERT_EQ(door.LogIn("4821").first, 303);
  ASSERT_EQ(door.Post("/mobile/checker/shift/open", ""), 303);
  ASSERT_EQ(door.Post("/mobile/checker/section", "section_id=sec-gate"), 303);
  ASSERT_EQ(door.Post("/mobile/checker/confirm", "code=NVT1%3Atu-1"), 303);
  auto [status, page] = door.Page();
  ASSERT_EQ(status, 200) << page;
  const std::string marker = "<time datetime=\"";
  const auto at = page.find(marker);
  ASSERT_NE(at, std::string::npos) << page;
  // <time datetime="YYYY-MM-DDTHH:MM:SSZ">HH:MM:SS</time>
  const std::string instant = page.substr(at + marker.size(), 20);
  ASSERT_EQ(instant.size(), 20u);
  ASSERT_EQ(instant.back(), 'Z') << instant;
  const int utc = std::stoi(instant.substr(11, 2)) * 3600 + std::stoi(instant.substr(14, 2)) * 60 +
                  std::stoi(instant.substr(17, 2));
  const int local = (utc + 5 * 3600 + 30 * 60) % (24 * 3600);
  EXPECT_EQ(page.substr(at + marker.size() + 20, 11),
            fmt::format("\">{:02}:{:02}:{:02}<", local / 3600, local / 60 % 60, local % 60))
      << page.substr(at, 64);
}

// ---- The door on weak Wi-Fi ----------------------------------------------------------------------

// Tickets with full-length numbers, as the node issues them: a 32-column ticket prints the first 32
// characters of the number, so the pages show "…" and the last 8 of those.
constexpr char kTicketA[] = "7f3c2a10-5b4e-4c1d-9a8b-0123456789ab";  // No. 11, printed end "01234567"
constexpr char kTicketB[] = "0d9e8f7a-6b5c-4d3e-8f2a-fedcba987654";  // No. 12, printed end "fedcba98"
constexpr char kTicketC[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";  // No. 13, printed end "0e1f2a3b"
constexpr char kTicketV[] = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";  // No. 14, voided, printed end "c4d5e6f7"

std::string WeakWifiSeed() {
  using namespace ticket::testsite;
  return DoorSeed() + ";" + PassLineSQL("l-11", "2024-05-01T09:32:00Z") + PassLineSQL("l-12", "2024-05-01T09:32:01Z") +
         PassLineSQL("l-13", "2024-05-01T09:32:02Z") + PassLineSQL("l-14", "2024-05-01T09:32:03Z") +
         UnitSQL(kTicketA, "l-11", 11) + UnitSQL(kTicketB, "l-12", 12) + UnitSQL(kTicketC, "l-13", 13) +
         UnitSQL(kTicketV, "l-14", 14, "voided");
}

std::string Code(const char* ticket) { return std::string("NVT1:") + ticket; }

// The result of a check sent again whose first sending the node had admitted.
constexpr char kAdmittedHere[] = "Гость уже пропущен этим входом по этому скану";

// Three more active tickets, for a queue of six guests: No. 15, 16 and 17; and a second employee at
// the door, emp-2 (PIN 5930), with the same role.
constexpr char kTicketD[] = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr char kTicketE[] = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr char kTicketF[] = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";

std::string QueueSeed() {
  using namespace ticket::testsite;
  return WeakWifiSeed() + ";" + PassLineSQL("l-15", "2024-05-01T09:32:04Z") + PassLineSQL("l-16", "2024-05-01T09:32:05Z") +
         PassLineSQL("l-17", "2024-05-01T09:32:06Z") + UnitSQL(kTicketD, "l-15", 15) + UnitSQL(kTicketE, "l-16", 16) +
         UnitSQL(kTicketF, "l-17", 17) +
         "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
         "('emp-2', 'rest-1', 'role-1', 'Boris', '" + testkit::TestPINHash("5930") +
         "', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";
}

// How a page names a waiting ticket where its whole code is not to be shown: "…" and the end of its
// number as a 32-column ticket prints it (the number's characters 25 to 32).
std::string PrintedEnd(const char* ticket) { return "\u2026" + std::string(ticket).substr(24, 8); }

// The page holds none of the tickets' numbers, in its text or its markup.
std::string ShowsNone(const std::vector<const char*>& tickets) {
  json::Json numbers = json::Json::array();
  for (const char* t : tickets) numbers.push_back(t);
  return "(function () { var html = document.documentElement.outerHTML; return " + json::Dump(numbers) +
         ".every(function (n) { return html.indexOf(n) < 0; }); })()";
}

// In the page: __results lists the text of every answer of the node swapped into the result area, in
// order (not the page's own "checking" and "no connection" panels between them).
constexpr char kResultLog[] = R"((function () {
  window.__results = [];
  document.addEventListener('htmx:afterSwap', function (e) {
    var area = e.detail && e.detail.target;
    if (area && area.id === 'checker-result') window.__results.push(area.textContent.replace(/\s+/g, ' ').trim());
  });
  return true;
})())";

// In every page: __answers() lists the text of every answer swapped into the result area, kept in
// the tab's session storage so that it outlives a reload or a new sign-in.
constexpr char kAnswerLog[] = R"(
  window.__answers = function () { return JSON.parse(sessionStorage.getItem('__answers') || '[]'); };
  document.addEventListener('htmx:afterSwap', function (e) {
    var area = e.detail && e.detail.target;
    if (!area || area.id !== 'checker-result') return;
    var log = window.__answers();
    log.push(area.textContent.replace(/\s+/g, ' ').trim());
    sessionStorage.setItem('__answers', JSON.stringify(log));
  });
)";

// In every page: __timers lists the delays of the timers the page sets for a second or more.
constexpr char kTimerLog[] = R"(
  window.__timers = [];
  (function (set) {
    window.setTimeout = function (f, ms) {
      if (ms >= 1000) window.__timers.push(ms);
      return set.apply(window, arguments);
    };
  })(window.setTimeout);
)";

// The services' clock of the back-end: the system clock moved on by what the test adds.
class MovableClock final : public clock::Clock {
 public:
  Time Now() const override { return clock::SystemClock().Now() + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// One browser serves every case of the suite (starting Chromium costs seconds); each case has its
// own back-end, and leaves the browser's network as it found it.
class CheckerPagesWeakWifiTest : public BackendTest {
 protected:
  static void SetUpTestSuite() {
    if (!BrowserDriver::Unavailable().empty()) return;
    auto started = BrowserDriver::Start();
    if (!started) {
      start_error_ = started.error().message();
      return;
    }
    shared_ = std::move(*started);
    if (!shared_->OnNewDocument(kRequestLog)) start_error_ = "cannot install the request log";
    if (!shared_->OnNewDocument(kAnswerLog)) start_error_ = "cannot install the answer log";
    if (!shared_->OnNewDocument(kTimerLog)) start_error_ = "cannot install the timer log";
  }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    if (std::string why = BrowserDriver::Unavailable(); !why.empty()) GTEST_SKIP() << "no browser to drive: " << why;
    ASSERT_TRUE(shared_) << start_error_;
    browser_ = shared_.get();
    ASSERT_TRUE(browser_->Network({}));
    ASSERT_TRUE(browser_->Problems());  // what earlier cases left (htmx logs every request lost offline)
    ASSERT_TRUE(browser_->Dialogs());   // the pages that asked as an earlier case left them
    service_clock_ = clock_;
    ASSERT_NO_FATAL_FAILURE(StartSeeded(QueueSeed(), R"("POS_LOG_LEVEL": "ERROR")"));
    home_ = "http://127.0.0.1:" + std::to_string(port_) + "/mobile/checker";
  }
  void TearDown() override {
    if (browser_) {
      EXPECT_TRUE(browser_->Network({}));
      // The door's stored scans go with the case: a later case's node may get the same port, and its
      // pages the same origin.
      EXPECT_TRUE(browser_->Eval("location.protocol === 'http:' && localStorage.clear(); true"));
      EXPECT_TRUE(browser_->Goto("about:blank"));
    }
    BackendTest::TearDown();
  }

  json::Json Eval(const std::string& expr) {
    auto v = browser_->Eval(expr);
    EXPECT_TRUE(v) << expr << ": " << (v ? "" : v.error().message());
    return v ? *v : json::Json();
  }
  bool Wait(const std::string& expr, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto v = browser_->Wait(expr, timeout);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v.has_value();
  }
  std::string Text(const std::string& selector) { return Eval(TextOf(selector)).get<std::string>(); }
  std::vector<std::string> Texts(const std::string& selector) {
    return Eval("Array.from(document.querySelectorAll(" + json::Dump(json::Json(selector)) +
                ")).map(e => e.textContent.replace(/\\s+/g, ' ').trim())")
        .get<std::vector<std::string>>();
  }
  // A PNG of the page in the folder NORVA_SCREENSHOT_DIR names, when it names one.
  void Shot(const std::string& name) {
    const char* dir = std::getenv("NORVA_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') return;
    EXPECT_TRUE(browser_->Screenshot(std::string(dir) + "/" + name + ".png"));
  }
  // The PIN typed on the pad.
  void TypePin(const std::string& pin) { Eval(Click("[data-pin-clear]") + ";" + Digits(pin) + "; true"); }
  // Signs emp-1 in, opens the shift and chooses the Gate.
  void SignInAtTheGate() {
    ASSERT_TRUE(browser_->Goto(home_));
    TypePin("4821");
    ASSERT_TRUE(Wait("document.querySelector('form[action=\"/mobile/checker/shift/open\"] button')"));
    Eval(Click("form[action=\"/mobile/checker/shift/open\"] button"));
    ASSERT_TRUE(Wait("document.getElementById('checker-section')"));
    Eval("document.getElementById('checker-section').value = 'sec-gate'; " +
         Click("form[action=\"/mobile/checker/section\"] button"));
    ASSERT_TRUE(Wait("!document.getElementById('checker-code').disabled && " + kSettled));
    ASSERT_EQ(Eval(kResultLog), true);
  }

  // The browser reaches the node through the link from now on.
  void ThroughTheLink(const DoorLink& link) {
    ASSERT_NE(link.port(), 0) << "the link relay cannot listen";
    home_ = "http://127.0.0.1:" + std::to_string(link.port()) + "/mobile/checker";
  }
  // Polls the back-end's database until the count query gives at least n (a bound of many seconds).
  bool EventuallyCount(const std::string& sql, const std::vector<std::string>& args, std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CountDb(sql, args) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::string Status(const char* ticket) { return TextDb("SELECT status FROM ticket_units WHERE id = ?", {ticket}); }

  static inline std::unique_ptr<BrowserDriver> shared_;
  static inline std::string start_error_;
  std::shared_ptr<MovableClock> clock_ = std::make_shared<MovableClock>();
  BrowserDriver* browser_ = nullptr;
  std::string home_;
};

TEST_F(CheckerPagesWeakWifiTest, ScansMadeWhileACheckIsOnItsWayAreEachCheckedInTurn) {
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  ASSERT_TRUE(browser_->Network({.Latency = std::chrono::milliseconds(900)}));
  Eval("window.__base = __log().length; true");
  Eval(TypeCode(Code(kTicketA)));
  Eval(Sleep(300));
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), "");
  Eval(TypeCode(Code(kTicketB)));
  Eval(Sleep(300));
  Eval(TypeCode(Code(kTicketC)));
  Shot("weak-wifi-1-three-scans-on-their-way");
  ASSERT_TRUE(Wait("__log().length === __base + 3 && (__results[__results.length - 1] || '').includes('№13') && " +
                       kSettled,
                   std::chrono::seconds(20)));
  Shot("weak-wifi-2-three-scans-checked");
  ASSERT_TRUE(browser_->Network({}));
  // Three requests, one code each, in the order scanned; all three tickets admitted.
  EXPECT_EQ(Eval("__log().slice(__base).map(r => r.code)"),
            json::Json::array({Code(kTicketA), Code(kTicketB), Code(kTicketC)}));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM ticket_units WHERE status = 'used' AND id IN (?, ?, ?)",
                    {kTicketA, kTicketB, kTicketC}),
            3);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 3);
  // Each result shown named its own ticket: admitted, No. 11, 12, 13 with the ends of their codes.
  auto results = Eval("__results").get<std::vector<std::string>>();
  ASSERT_EQ(results.size(), 3u) << json::Dump(json::Json(results));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"№11", "…01234567"}, {"№12", "…fedcba98"}, {"№13", "…0e1f2a3b"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(results[i].find("Проход разрешён"), std::string::npos) << results[i];
    EXPECT_NE(results[i].find(expected[i].first), std::string::npos) << results[i];
    EXPECT_NE(results[i].find(expected[i].second), std::string::npos) << results[i];
  }
  EXPECT_EQ(Texts("#checker-history li .ticket-no"),
            (std::vector<std::string>{"Билет №13", "Билет №12", "Билет №11"}));
}

TEST_F(CheckerPagesWeakWifiTest, AScanThatCannotReachTheNodeSaysSoAndGoesThroughOnceTheNetworkIsBack) {
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№11') && " + kSettled));
  ASSERT_TRUE(browser_->Network({.Offline = true}));
  Eval(TypeCode(Code(kTicketB)));
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled));
  // The last guest's green result is gone; the screen says the scan did not get through.
  const std::string shown = Text("#checker-result");
  EXPECT_EQ(shown.find("Проход разрешён"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Нет связи с Edge"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Проверка не дошла до Edge. Нажмите «Проверить билет», когда связь вернётся."), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Ждут проверки: 1"), std::string::npos) << shown;
  EXPECT_EQ(Eval("document.querySelectorAll('#checker-result .result.allowed').length"), 0);
  // The code waits in the field, selected, so the button sends it again and a new scan replaces it.
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), Code(kTicketB));
  EXPECT_EQ(Eval("(function (f) { return document.activeElement === f && f.selectionStart === 0 && "
                 "f.selectionEnd === f.value.length; })(document.getElementById('checker-code'))"),
            true);
  EXPECT_EQ(TextDb("SELECT status FROM ticket_units WHERE id = ?", {kTicketB}), "active");
  Shot("offline-1-scan-not-sent");
  ASSERT_TRUE(browser_->Network({}));
  Eval(Click("#checker-confirm-form button"));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№12') && " + kSettled));
  EXPECT_NE(Text("#checker-result").find("Проход разрешён"), std::string::npos);
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), "");
  EXPECT_EQ(TextDb("SELECT status FROM ticket_units WHERE id = ?", {kTicketB}), "used");
  EXPECT_EQ(Eval("__log().filter(r => r.code === " + json::Dump(json::Json(Code(kTicketB))) + ").length"), 2);
  Shot("offline-2-sent-again");
}

// The field holds the given code, selected, with the focus: the button sends it again and a new scan
// replaces it.
std::string KeptInField(const std::string& code) {
  return "(function (f) { return f.value === " + json::Dump(json::Json(code)) +
         " && document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length; })"
         "(document.getElementById('checker-code'))";
}

TEST_F(CheckerPagesWeakWifiTest, SixScansOnASlowLinkThatDropsMidQueueAreAllCheckedOnceTheLinkIsBack) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  const std::vector<const char*> tickets = {kTicketA, kTicketB, kTicketC, kTicketD, kTicketE, kTicketF};
  std::vector<std::string> codes;
  for (const char* t : tickets) codes.push_back(Code(t));
  const std::string six = "SELECT COUNT(*) FROM ticket_units WHERE status = 'used' AND id IN (?, ?, ?, ?, ?, ?)";
  const std::vector<std::string> ids(tickets.begin(), tickets.end());
  // Answers take 3 s to come back: each check reaches the node at once, its answer the browser 3 s later.
  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(3000));
  Eval("window.__base = __log().length; true");
  // Six guests scanned one after the other while the first check is on its way: each scan empties the
  // field and the area says a check is on its way.
  for (const std::string& code : codes) {
    EXPECT_EQ(Eval(TypeCode(code) + " && [document.getElementById('checker-code').value, "
                                    "document.querySelectorAll('#checker-result .result.checking').length]"),
              json::Json::array({"", 1}))
        << code;
  }
  EXPECT_NE(Text("#checker-result").find("Ждут проверки: 6"), std::string::npos) << Text("#checker-result");
  Shot("link-1-six-scans-on-their-way");
  // The link drops while the second guest's answer is on its way back: the node has admitted that
  // ticket, the browser never hears it.
  ASSERT_TRUE(EventuallyCount(six, ids, 2));
  link.Drop();
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled, std::chrono::seconds(30)));
  // Nothing was sent behind the check that got no answer: five guests wait, in the order scanned, the
  // oldest in the field, and the area says how many.
  EXPECT_EQ(Texts("#checker-result .waiting-codes li"), std::vector<std::string>(codes.begin() + 1, codes.end()));
  EXPECT_NE(Text("#checker-result").find("Ждут проверки: 5"), std::string::npos) << Text("#checker-result");
  EXPECT_NE(Text("#checker-result").find("Нет связи с Edge"), std::string::npos);
  EXPECT_EQ(Eval(KeptInField(codes[1])), true);
  EXPECT_EQ(Eval("__log().slice(__base).map(r => r.code)"), json::Json::array({codes[0], codes[1]}));
  EXPECT_EQ(Status(kTicketB), "used");
  for (const char* t : {kTicketC, kTicketD, kTicketE, kTicketF}) EXPECT_EQ(Status(t), "active") << t;
  Shot("link-2-dropped-five-wait");

  // The link is back: one press sends the five, in order.
  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  link.Up();
  Eval(Click("#checker-confirm-form button"));
  ASSERT_TRUE(Wait("__log().length > __base + 2 && "
                   "!document.querySelector('#checker-result .result.checking, #checker-result .result.offline') && " +
                       kSettled,
                   std::chrono::seconds(30)));
  Shot("link-3-all-checked");
  EXPECT_EQ(Eval("__log().slice(__base).map(r => r.code)"),
            json::Json::array({codes[0], codes[1], codes[1], codes[2], codes[3], codes[4], codes[5]}));
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), "");
  // Every guest checked, every ticket admitted exactly once: the second guest's check, sent again, is
  // answered with the admission its first sending got, not as a ticket already used.
  EXPECT_EQ(CountDb(six, ids), 6);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 6);
  EXPECT_EQ(CountDb("SELECT COUNT(DISTINCT aggregate_id) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 6);
  const auto results = Eval("__results").get<std::vector<std::string>>();
  ASSERT_EQ(results.size(), 6u) << json::Dump(json::Json(results));
  const std::vector<std::string> numbers = {"№11", "№12", "№13", "№15", "№16", "№17"};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_NE(results[i].find(numbers[i]), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("Проход разрешён"), std::string::npos) << results[i];
    EXPECT_EQ(results[i].find("Проход запрещён"), std::string::npos) << results[i];
    EXPECT_EQ(results[i].find(kAdmittedHere) != std::string::npos, i == 1) << results[i];
  }
  // The history holds one attempt per guest: the answer shown again wrote nothing.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 6);
}

TEST_F(CheckerPagesWeakWifiTest, OnAQuietLinkTheNextScanShowsACheckOnItsWayAndTheCodeIsKept) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Проход разрешён') && " + kSettled));
  link.Quiet();
  // The next guest: the last guest's green goes as the code is sent, and the area says a check is on
  // its way, naming the code.
  const json::Json at_once = Eval(
      "(function () { " + TypeCode(Code(kTicketB)) + "; var a = document.getElementById('checker-result'); "
      "return {allowed: a.querySelectorAll('.allowed').length, checking: a.querySelectorAll('.result.checking').length, "
      "text: a.textContent.replace(/\\s+/g, ' ').trim()}; })()");
  EXPECT_EQ(at_once["allowed"], 0) << json::Dump(at_once);
  EXPECT_EQ(at_once["checking"], 1) << json::Dump(at_once);
  const std::string checking = at_once["text"].get<std::string>();
  EXPECT_NE(checking.find("Проверяем билет…"), std::string::npos) << checking;
  EXPECT_NE(checking.find(Code(kTicketB)), std::string::npos) << checking;
  EXPECT_EQ(checking.find("Проход разрешён"), std::string::npos) << checking;
  Shot("quiet-1-checking");
  // A few seconds without an answer: no connection, the code kept in the field, while the check is
  // still on its way.
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline')", std::chrono::seconds(30)));
  EXPECT_EQ(Eval(KeptInField(Code(kTicketB))), true);
  EXPECT_NE(Text("#checker-result").find("Ждут проверки: 1"), std::string::npos) << Text("#checker-result");
  EXPECT_EQ(Eval("document.querySelectorAll('#checker-result .allowed').length"), 0);
  EXPECT_EQ(Status(kTicketB), "active");
  Shot("quiet-2-no-connection");

  // The check times out. When the link comes back, what it held reaches the node: the node admits the
  // ticket, and the browser never hears it.
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled, std::chrono::seconds(30)));
  link.Up();
  ASSERT_TRUE(EventuallyCount("SELECT COUNT(*) FROM ticket_units WHERE status = 'used' AND id = ?", {kTicketB}, 1));
  // Sent again from the field (the staff's Enter on the kept code), it is answered with the admission
  // its first sending got, with that check's time: admitted once, and never shown as already used.
  EXPECT_EQ(Eval(KeptInField(Code(kTicketB))), true);
  Eval("document.getElementById('checker-code').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); "
       "document.getElementById('checker-confirm-form').requestSubmit(); true");
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№12') && " + kSettled, std::chrono::seconds(30)));
  EXPECT_NE(Text("#checker-result").find("Проход разрешён"), std::string::npos) << Text("#checker-result");
  EXPECT_NE(Text("#checker-result").find(kAdmittedHere), std::string::npos) << Text("#checker-result");
  EXPECT_EQ(Text("#checker-result").find("Билет уже использован"), std::string::npos) << Text("#checker-result");
  EXPECT_EQ(Eval("document.querySelector('#checker-result time').getAttribute('datetime')"),
            Eval("document.querySelector('#checker-history li time').getAttribute('datetime')"));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed' AND aggregate_id = ?",
                    {kTicketB}),
            1);
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), "");

  // An answer that comes late, after the no-connection panel but before the time-out, is shown, and
  // the code leaves the field.
  link.Quiet();
  Eval(TypeCode(Code(kTicketC)));
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline')", std::chrono::seconds(30)));
  EXPECT_EQ(Eval(KeptInField(Code(kTicketC))), true);
  link.Up();
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№13') && " + kSettled, std::chrono::seconds(30)));
  EXPECT_NE(Text("#checker-result").find("Проход разрешён"), std::string::npos) << Text("#checker-result");
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), "");
  EXPECT_EQ(Eval("__log().filter(r => r.code === " + json::Dump(json::Json(Code(kTicketC))) + ").length"), 1);
  EXPECT_EQ(Status(kTicketC), "used");
}

TEST_F(CheckerPagesWeakWifiTest, AfterALockOutOrALostLoginTheRightPinLogsInWithoutAReload) {
  ASSERT_TRUE(browser_->Goto(home_));
  Eval("window.__samePage = true; true");
  // Ten wrong PINs from this address, the last typed on the pad: it locks the pad for a minute.
  Phone same_address(port_, "127.0.0.1");
  for (int i = 0; i < 9; ++i) ASSERT_EQ(same_address.LogIn(fmt::format("20{:02}", i)).first, 403) << i;
  TypePin("1000");
  ASSERT_TRUE(Wait("__log().length === 1 && document.querySelector('input[name=pin]').value === ''"));
  ASSERT_TRUE(Wait(TextOf("#login-status") + ".includes('Ввод PIN заблокирован')"));
  // The wait counts down.
  const std::string seconds_left = "Number((" + TextOf("#login-status") + ".match(/через (\\d+) с/) || [0, -1])[1])";
  const int first = Eval(seconds_left).get<int>();
  EXPECT_GE(first, 55);
  EXPECT_LE(first, 60);
  ASSERT_TRUE(Wait(seconds_left + " > 0 && " + seconds_left + " < " + std::to_string(first), std::chrono::seconds(3)));
  Shot("pin-1-locked-counting-down");
  // The right PIN during the lock-out is refused with the lock-out text.
  TypePin("4821");
  ASSERT_TRUE(Wait("__log().length === 2 && document.querySelector('input[name=pin]').value === ''"));
  EXPECT_NE(Text("#login-status").find("Ввод PIN заблокирован"), std::string::npos);
  // Once the lock-out has passed on the node, the same PIN goes through: the shift gate, no reload.
  clock_->Advance(std::chrono::seconds(61));
  TypePin("4821");
  ASSERT_TRUE(Wait("document.querySelector('form[action=\"/mobile/checker/shift/open\"] button')"));
  EXPECT_EQ(Eval("__log().length"), 3);
  EXPECT_EQ(Eval("__log()[2].pin"), "4821");

  // A login lost on the network: the pad says so, and the same PIN is sent again.
  Eval(Click("form[action=\"/mobile/checker/lock\"] button"));
  ASSERT_TRUE(Wait("document.querySelector('[data-pin-form]') && document.readyState === 'complete'"));
  Eval("sessionStorage.removeItem('__requests'); true");
  ASSERT_TRUE(browser_->Network({.Offline = true}));
  TypePin("4821");
  ASSERT_TRUE(Wait(TextOf("#login-status") + ".includes('Нет связи с Edge: PIN не проверен')"));
  Shot("pin-2-login-lost");
  ASSERT_TRUE(browser_->Network({}));
  TypePin("4821");
  ASSERT_TRUE(Wait("document.querySelector('form[action=\"/mobile/checker/shift/open\"] button')"));
  EXPECT_EQ(Eval("__log().map(r => r.pin)"), json::Json::array({"4821", "4821"}));
}

TEST_F(CheckerPagesWeakWifiTest, TwoAdmissionsInARowShowTwoTicketNumbersAndTimesAndRefusalsSayWhy) {
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Проход разрешён') && " + kSettled));
  const std::string first = Text("#checker-result");
  const std::string first_time = Text("#checker-result time");
  clock_->Advance(std::chrono::seconds(7));
  Eval(TypeCode(Code(kTicketB)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + " !== " + json::Dump(json::Json(first)) + " && " + kSettled));
  const std::string second = Text("#checker-result");
  const std::string second_time = Text("#checker-result time");
  Shot("names-1-two-admissions");
  // Each names its ticket as the paper does: the number and the end of the printed code.
  EXPECT_NE(first.find("Билет №11"), std::string::npos) << first;
  EXPECT_NE(first.find("…01234567"), std::string::npos) << first;
  EXPECT_NE(second.find("Проход разрешён"), std::string::npos) << second;
  EXPECT_NE(second.find("Билет №12"), std::string::npos) << second;
  EXPECT_NE(second.find("…fedcba98"), std::string::npos) << second;
  EXPECT_EQ(second.find("ba987654"), std::string::npos) << second;  // not the end of the id
  // And the time of its check, the time of its history row.
  EXPECT_EQ(first_time.size(), 8u) << first_time;
  EXPECT_EQ(second_time.size(), 8u) << second_time;
  EXPECT_NE(first_time, second_time);
  EXPECT_EQ(Eval("document.querySelector('#checker-result time').getAttribute('datetime')"),
            Eval("document.querySelector('#checker-history li time').getAttribute('datetime')"));
  EXPECT_EQ(Texts("#checker-history li .ticket-no"), (std::vector<std::string>{"Билет №12", "Билет №11"}));
  EXPECT_EQ(Texts("#checker-history li .ticket-ref"), (std::vector<std::string>{"…fedcba98", "…01234567"}));

  // Refusals say why: used, voided.
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Проход запрещён') && " + kSettled));
  const std::string used = Text("#checker-result");
  EXPECT_NE(used.find("Билет №11"), std::string::npos) << used;
  EXPECT_NE(used.find("Билет уже использован. Повторный проход по нему запрещён."), std::string::npos) << used;
  Shot("names-2-refused-used");
  Eval(TypeCode(Code(kTicketV)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№14') && " + kSettled));
  const std::string voided = Text("#checker-result");
  EXPECT_NE(voided.find("Проход запрещён"), std::string::npos) << voided;
  EXPECT_NE(voided.find("Билет аннулирован. Проход по нему запрещён."), std::string::npos) << voided;
  EXPECT_NE(voided.find("…c4d5e6f7"), std::string::npos) << voided;
  // The history rows say the same.
  const auto rows = Texts("#checker-history li");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[0].find("Билет аннулирован. Проход по нему запрещён."), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("Билет уже использован. Повторный проход по нему запрещён."), std::string::npos) << rows[1];
  Shot("names-3-refused-voided");
  auto problems = browser_->Problems();
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty()) << json::Dump(json::Json(*problems));
}

// How many scans the browser keeps for this door (its local storage, under the store's names).
// The scans stored for the door, under the store's name and any name an earlier page version used.
const std::string kStoredScans =
    "Object.keys(localStorage).filter(k => k.startsWith('norva-pos.checker_waiting'))"
    ".reduce((n, k) => n + JSON.parse(localStorage.getItem(k)).length, 0)";

// No check of this door's page, in flight or waiting, nor a result on its screen.
const std::string kNothingWaits =
    "(" + kStoredScans + ") === 0 && "
    "!document.querySelector('#checker-result .result.checking, #checker-result .result.offline')";

std::string CodesSent(const char* since = "__base") {
  return std::string("__log().slice(") + since + ").filter(r => r.code !== null).map(r => r.code)";
}

// The node admits the ticket, and the link resets the connection before the answer is back: the
// browser sends the same request again by itself, and the screen shows the admission the first one
// got, not a ticket already used. A ticket used before still shows red.
TEST_F(CheckerPagesWeakWifiTest, AnAnswerLostToAResetIsSentAgainByTheBrowserAndShowsTheAdmission) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№11') && " + kSettled));
  Eval("window.__base = __log().length; true");
  // At once, so that the next check goes on the connection the last one used.
  link.CutAnswerOfNext("POST /mobile/checker/confirm");
  Eval(TypeCode(Code(kTicketB)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№12') && " + kSettled, std::chrono::seconds(30)));
  Shot("reset-1-sent-again-by-the-browser");
  EXPECT_EQ(link.Taken(), 1);
  // The page sent it once; the node had it twice (the browser's own second sending).
  EXPECT_EQ(Eval(CodesSent()), json::Json::array({Code(kTicketB)}));
  EXPECT_EQ(link.Passed("POST /mobile/checker/confirm"), 3);
  const std::string shown = Text("#checker-result");
  EXPECT_NE(shown.find("Проход разрешён"), std::string::npos) << shown;
  EXPECT_NE(shown.find(kAdmittedHere), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Проход запрещён"), std::string::npos) << shown;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed' AND aggregate_id = ?",
                    {kTicketB}),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 2);
  EXPECT_EQ(Texts("#checker-history li .ticket-no"), (std::vector<std::string>{"Билет №12", "Билет №11"}));

  // The first guest's ticket shown again (a new scan) is refused as used.
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Проход запрещён') && " + kSettled));
  EXPECT_NE(Text("#checker-result").find("Билет уже использован. Повторный проход по нему запрещён."), std::string::npos)
      << Text("#checker-result");
}

// The node stops while six scans wait (a power cut: its answer of the first check is lost, and its new
// run has no door session). The page keeps all six, brings back the PIN pad with the six listed, and
// after the PIN sends them in order: the first, which the node had admitted before it stopped, shows
// that admission; the five that never reached it are admitted now; each ticket once.
TEST_F(CheckerPagesWeakWifiTest, ARestartOfTheNodeWithSixScansWaitingLosesNoneAndAdmitsEachOnce) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  const std::vector<const char*> tickets = {kTicketA, kTicketB, kTicketC, kTicketD, kTicketE, kTicketF};
  std::vector<std::string> codes;
  for (const char* t : tickets) codes.push_back(Code(t));
  const std::string six = "SELECT COUNT(*) FROM ticket_units WHERE status = 'used' AND id IN (?, ?, ?, ?, ?, ?)";
  const std::vector<std::string> ids(tickets.begin(), tickets.end());
  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(2000));
  Eval("sessionStorage.setItem('__base', String(__log().length)); sessionStorage.removeItem('__answers'); true");
  for (const std::string& code : codes) Eval(TypeCode(code));
  ASSERT_TRUE(EventuallyCount("SELECT COUNT(*) FROM ticket_units WHERE status = 'used' AND id = ?", {kTicketA}, 1));
  link.Drop();
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());
  link.Retarget(port_);
  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled, std::chrono::seconds(30)));
  EXPECT_EQ(Texts("#checker-result .waiting-codes li"), codes);
  link.Up();
  // The staff send them again: the new run knows no door session, and the PIN pad comes back with the
  // six listed, none of them checked meanwhile.
  Eval(Click("#checker-confirm-form button"));
  ASSERT_TRUE(Wait("document.querySelector('[data-pin-form]') && document.readyState === 'complete'",
                   std::chrono::seconds(30)));
  Shot("restart-1-pin-pad-six-wait");
  // Each named by the end of its code that the guest's ticket prints, with its scan time; no whole
  // code anywhere in the page.
  const auto listed = Texts("#checker-waiting li");
  ASSERT_EQ(listed.size(), tickets.size()) << json::Dump(json::Json(listed));
  for (std::size_t i = 0; i < tickets.size(); ++i) EXPECT_TRUE(listed[i].starts_with(PrintedEnd(tickets[i]) + " ")) << listed[i];
  EXPECT_EQ(Eval(ShowsNone(tickets)), true);
  EXPECT_NE(Text("#checker-waiting").find("Ждут проверки: 6"), std::string::npos) << Text("#checker-waiting");
  EXPECT_EQ(Eval("document.getElementById('checker-waiting').hidden"), false);
  EXPECT_EQ(CountDb(six, ids), 1);
  TypePin("4821");
  ASSERT_TRUE(Wait("document.getElementById('checker-workspace') && " + kNothingWaits + " && " + kSettled,
                   std::chrono::seconds(30)));
  Shot("restart-2-all-six-checked");
  EXPECT_EQ(CountDb(six, ids), 6);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 6);
  EXPECT_EQ(CountDb("SELECT COUNT(DISTINCT aggregate_id) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 6);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 6);
  // In order, each of the five sent once after the PIN; the first sent again under its own id.
  const auto sent = Eval(CodesSent("Number(sessionStorage.getItem('__base'))")).get<std::vector<std::string>>();
  ASSERT_GE(sent.size(), 7u) << json::Dump(json::Json(sent));
  EXPECT_EQ(std::vector<std::string>(sent.end() - 6, sent.end()), codes) << json::Dump(json::Json(sent));
  for (std::size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(std::count(sent.begin(), sent.end(), codes[i]), 1) << codes[i];
  // Every answer after the PIN an admission, the first one the admission from before the stop.
  const auto answers = Eval("__answers()").get<std::vector<std::string>>();
  ASSERT_GE(answers.size(), 6u) << json::Dump(json::Json(answers));
  const std::vector<std::string> last(answers.end() - 6, answers.end());
  const std::vector<std::string> numbers = {"№11", "№12", "№13", "№15", "№16", "№17"};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_NE(last[i].find(numbers[i]), std::string::npos) << last[i];
    EXPECT_NE(last[i].find("Проход разрешён"), std::string::npos) << last[i];
    EXPECT_EQ(last[i].find(kAdmittedHere) != std::string::npos, i == 0) << last[i];
  }
  for (const std::string& a : answers) EXPECT_EQ(a.find("Проход запрещён"), std::string::npos) << a;
}

// A code scanned again while it waits (the guest holds the ticket to the scanner twice) is checked once.
TEST_F(CheckerPagesWeakWifiTest, ARescanOfACodeThatIsWaitingIsCheckedOnce) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(1500));
  Eval("window.__base = __log().length; true");
  for (const char* t : {kTicketA, kTicketB, kTicketB, kTicketA}) Eval(TypeCode(Code(t)));
  EXPECT_NE(Text("#checker-result").find("Ждут проверки: 2"), std::string::npos) << Text("#checker-result");
  ASSERT_TRUE(Wait("__results.length >= 2 && " + kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
  EXPECT_EQ(Eval(CodesSent()), json::Json::array({Code(kTicketA), Code(kTicketB)}));
  const auto results = Eval("__results").get<std::vector<std::string>>();
  ASSERT_EQ(results.size(), 2u) << json::Dump(json::Json(results));
  for (const std::string& r : results) EXPECT_NE(r.find("Проход разрешён"), std::string::npos) << r;
}

// Answers that judge no ticket keep the code listed until one does: the node failing (500) waits for
// the staff; the node busy (429) waits out its Retry-After and sends again by itself; a refusal of the
// page's form (403) loads the page again from the node and goes on from there.
TEST_F(CheckerPagesWeakWifiTest, AnswersThatJudgeNoTicketKeepTheCodeUntilOneDoes) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  {
    SCOPED_TRACE("500");
    ExecDb("CREATE TRIGGER checks_fail BEFORE INSERT ON local_event_log WHEN NEW.event_type = 'TicketCodeChecked' "
           "BEGIN SELECT RAISE(ABORT, 'disk failure'); END;");
    Eval(TypeCode(Code(kTicketA)));
    ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Операция чекера не выполнена') && " + kSettled));
    EXPECT_NE(Text("#checker-result").find("Ждут проверки: 1"), std::string::npos) << Text("#checker-result");
    EXPECT_EQ(Eval(KeptInField(Code(kTicketA))), true);
    EXPECT_EQ(Eval(kStoredScans), 1);
    EXPECT_EQ(Status(kTicketA), "active");
    ExecDb("DROP TRIGGER checks_fail");
    Eval(Click("#checker-confirm-form button"));
    ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№11') && " + kNothingWaits + " && " + kSettled));
    EXPECT_NE(Text("#checker-result").find("Проход разрешён"), std::string::npos);
  }
  {
    SCOPED_TRACE("429");
    Eval("window.__base = __log().length; true");
    const std::string body = R"({"error":{"code":"RATE_LIMITED","message_key":"errors.rateLimit"}})";
    link.AnswerNext("POST /mobile/checker/confirm",
                    "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Eval(TypeCode(Code(kTicketB)));
    ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Edge занят: проверка уйдёт снова через 1 с.')"));
    EXPECT_EQ(Text("#checker-result").find("RATE_LIMITED"), std::string::npos);
    ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№12') && " + kNothingWaits + " && " + kSettled));
    EXPECT_EQ(link.Taken(), 1);
    EXPECT_EQ(Eval(CodesSent()), json::Json::array({Code(kTicketB), Code(kTicketB)}));
    EXPECT_NE(Text("#checker-result").find("Проход разрешён"), std::string::npos);
  }
  {
    SCOPED_TRACE("403");
    const std::string body = "<div class=\"banner danger\" role=\"alert\">Сессия истекла. Войдите по PIN повторно.</div>";
    link.AnswerNext("POST /mobile/checker/confirm",
                    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Eval("window.__samePage = true; true");
    Eval(TypeCode(Code(kTicketC)));
    ASSERT_TRUE(Wait("window.__samePage !== true && document.readyState === 'complete' && " +
                         TextOf("#checker-result") + ".includes('№13') && " + kNothingWaits + " && " + kSettled,
                     std::chrono::seconds(30)));
    EXPECT_EQ(link.Taken(), 2);
    EXPECT_NE(Text("#checker-result").find("Проход разрешён"), std::string::npos);
  }
  for (const char* t : {kTicketA, kTicketB, kTicketC}) EXPECT_EQ(Status(t), "used") << t;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 3);
}

// A check that gets no answer for a few seconds is stuck on its connection: the next scan drops it
// and sends it again on a fresh one, then the new scan after it.
TEST_F(CheckerPagesWeakWifiTest, AStuckCheckIsSentAgainWithTheNextScan) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  Eval("window.__base = __log().length; true");
  link.StallNext("POST /mobile/checker/confirm");
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline')", std::chrono::seconds(30)));
  EXPECT_EQ(Status(kTicketA), "active");
  // The next guest's code replaces the kept one, selected in the field.
  Eval("document.getElementById('checker-code').value = ''; " + TypeCode(Code(kTicketB)));
  ASSERT_TRUE(Wait("__results.length >= 2 && " + kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
  EXPECT_EQ(link.Taken(), 1);
  EXPECT_EQ(Eval(CodesSent()), json::Json::array({Code(kTicketA), Code(kTicketA), Code(kTicketB)}));
  for (const char* t : {kTicketA, kTicketB}) EXPECT_EQ(Status(t), "used") << t;
}

// The scans that wait when the screen is locked are the first employee's: the PIN pad lists them by
// the ends of their codes only; another employee signing in sees them with their scan times and they
// go to the node only on that employee's tap, so the journal names who let the guests in. The same
// employee signing in again sends theirs at once.
TEST_F(CheckerPagesWeakWifiTest, ScansOfAnotherEmployeeAreShownAndSentOnlyOnTheTapOfTheOneSignedIn) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  const std::vector<const char*> three = {kTicketA, kTicketB, kTicketC};
  const std::string confirm = "POST /mobile/checker/confirm";
  // The phone loses the Wi-Fi: none of the three reaches the node. Each guest is scanned once the
  // screen says the scans before did not get through, the oldest kept in the field, selected.
  const auto scan_offline = [&](const std::vector<const char*>& tickets) {
    for (std::size_t i = 0; i < tickets.size(); ++i) {
      Eval(TypeCode(Code(tickets[i])));
      ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled + " && (" +
                           kStoredScans + ") === " + std::to_string(i + 1) + " && " + KeptInField(Code(tickets[0])),
                       std::chrono::seconds(30)))
          << tickets[i];
    }
  };
  ASSERT_TRUE(browser_->Network({.Offline = true}));
  ASSERT_NO_FATAL_FAILURE(scan_offline(three));
  EXPECT_EQ(Eval(kStoredScans), 3);
  ASSERT_TRUE(browser_->Network({}));
  Eval(Click("form[action=\"/mobile/checker/lock\"] button"));
  ASSERT_TRUE(Wait("document.querySelector('[data-pin-form]') && document.readyState === 'complete'"));
  Shot("employees-1-locked-pad-three-wait");
  {
    SCOPED_TRACE("the locked pad");
    EXPECT_NE(Text("#checker-waiting").find("Ждут проверки: 3"), std::string::npos) << Text("#checker-waiting");
    const auto listed = Texts("#checker-waiting li");
    ASSERT_EQ(listed.size(), 3u) << json::Dump(json::Json(listed));
    for (std::size_t i = 0; i < three.size(); ++i) EXPECT_TRUE(listed[i].starts_with(PrintedEnd(three[i]) + " ")) << listed[i];
    EXPECT_EQ(Eval(ShowsNone(three)), true);
    // The page's own step to the pad asked nothing.
    EXPECT_EQ(browser_->Dialogs().value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  }
  const int before = link.Passed(confirm);
  {
    SCOPED_TRACE("another employee signs in");
    TypePin("5930");
    ASSERT_TRUE(Wait("document.querySelector('form[action=\"/mobile/checker/shift/open\"] button')"));
    EXPECT_EQ(Eval(ShowsNone(three)), true);
    Eval(Click("form[action=\"/mobile/checker/shift/open\"] button"));
    ASSERT_TRUE(Wait("document.getElementById('checker-section')"));
    Eval("document.getElementById('checker-section').value = 'sec-gate'; " +
         Click("form[action=\"/mobile/checker/section\"] button"));
    ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.confirm [data-confirm-scans]') && " + kSettled));
    Shot("employees-2-confirm-the-three");
    // Shown with their scan times, none sent: the page waits for the tap.
    EXPECT_NE(Text("#checker-result").find("Сканы до вашего входа: 3"), std::string::npos) << Text("#checker-result");
    const auto listed = Texts("#checker-result li");
    ASSERT_EQ(listed.size(), 3u) << json::Dump(json::Json(listed));
    for (std::size_t i = 0; i < three.size(); ++i) {
      EXPECT_TRUE(listed[i].starts_with(PrintedEnd(three[i]) + " ")) << listed[i];
      EXPECT_EQ(Eval("/^\\d\\d:\\d\\d:\\d\\d$/.test(document.querySelectorAll('#checker-result li time')[" +
                     std::to_string(i) + "].textContent)"),
                true)
          << listed[i];
    }
    EXPECT_EQ(link.Passed(confirm), before);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 0);
    for (const char* t : three) EXPECT_EQ(Status(t), "active") << t;
    EXPECT_EQ(Eval(kStoredScans), 3);
  }
  {
    SCOPED_TRACE("the tap");
    Eval(Click("[data-confirm-scans]"));
    ASSERT_TRUE(Wait(kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
    for (const char* t : three) EXPECT_EQ(Status(t), "used") << t;
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed' AND "
                      "actor_employee_id = 'emp-2' AND aggregate_id IN (?, ?, ?)",
                      {kTicketA, kTicketB, kTicketC}),
              3);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE actor_employee_id = 'emp-1' AND "
                      "event_type IN ('TicketCodeChecked', 'TicketServiceUsed')"),
              0);
  }
  {
    SCOPED_TRACE("the same employee signs in again");
    ASSERT_TRUE(browser_->Network({.Offline = true}));
    ASSERT_NO_FATAL_FAILURE(scan_offline({kTicketD, kTicketE}));
    ASSERT_TRUE(browser_->Network({}));
    Eval(Click("form[action=\"/mobile/checker/lock\"] button"));
    ASSERT_TRUE(Wait("document.querySelector('[data-pin-form]') && document.readyState === 'complete'"));
    EXPECT_EQ(Eval(ShowsNone({kTicketD, kTicketE})), true);
    TypePin("5930");
    ASSERT_TRUE(Wait("document.getElementById('checker-workspace') && " + kNothingWaits + " && " + kSettled,
                     std::chrono::seconds(30)));
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed' AND "
                      "actor_employee_id = 'emp-2' AND aggregate_id IN (?, ?)",
                      {kTicketD, kTicketE}),
              2);
  }
}

// A tab closed with two scans waiting asks first; opened again in the same browser, it still has them
// and sends them: the one the node had admitted before the tab closed shows that admission, the other
// is admitted now, each ticket once.
TEST_F(CheckerPagesWeakWifiTest, ATabClosedWithScansWaitingAsksFirstAndTheNewTabSendsThemOnce) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(2000));
  for (const char* t : {kTicketA, kTicketB}) Eval(TypeCode(Code(t)));
  // The node admits the first; its answer never comes back.
  ASSERT_TRUE(EventuallyCount("SELECT COUNT(*) FROM ticket_units WHERE status = 'used' AND id = ?", {kTicketA}, 1));
  link.Drop();
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled, std::chrono::seconds(30)));
  EXPECT_EQ(Eval(kStoredScans), 2);
  ASSERT_TRUE(browser_->Dialogs());
  ASSERT_TRUE(browser_->ReopenTab());
  EXPECT_EQ(browser_->Dialogs().value_or(std::vector<std::string>{}), std::vector<std::string>{"beforeunload"});

  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
  link.Up();
  ASSERT_TRUE(browser_->Goto(home_));
  ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Ждут проверки: 2')"));
  Shot("reopen-1-two-wait-in-the-new-tab");
  ASSERT_TRUE(Wait("__answers().length >= 2 && " + kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
  Shot("reopen-2-both-checked");
  const auto answers = Eval("__answers()").get<std::vector<std::string>>();
  ASSERT_EQ(answers.size(), 2u) << json::Dump(json::Json(answers));
  EXPECT_NE(answers[0].find("№11"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find(kAdmittedHere), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find("№12"), std::string::npos) << answers[1];
  EXPECT_NE(answers[1].find("Проход разрешён"), std::string::npos) << answers[1];
  for (const char* t : {kTicketA, kTicketB}) {
    EXPECT_EQ(Status(t), "used") << t;
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed' AND aggregate_id = ?", {t}), 1)
        << t;
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 2);
  // The first sent at least twice (before the close and after), the second at least once: a page
  // whose answer is slow may send a scan once more, which the node takes as the same command.
  EXPECT_GE(link.Passed("POST /mobile/checker/confirm"), 3);
}

// The browser's cookies are cleared (session and device) while two scans wait: the PIN pad still
// lists them, and after the PIN, which signs the browser in as a new device, both go to the node once
// and each guest is admitted once. A scan an earlier version of the page left under its device's name
// joins them; nothing is left under any name afterwards.
TEST_F(CheckerPagesWeakWifiTest, TwoScansWaitingSurviveClearingEveryCookieAndAreSentOnceAfterThePin) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  const std::vector<const char*> two = {kTicketA, kTicketB};
  link.Drop();
  for (std::size_t i = 0; i < two.size(); ++i) {
    Eval(TypeCode(Code(two[i])));
    ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled + " && (" + kStoredScans +
                         ") === " + std::to_string(i + 1),
                     std::chrono::seconds(30)))
        << two[i];
  }
  // Where an earlier page kept a scan of its device, made before the two.
  Eval("localStorage.setItem('norva-pos.checker_waiting.Zm9yZ290dGVuLWRldmljZS0x', JSON.stringify([{code: " +
       json::Dump(json::Json(Code(kTicketC))) + ", scan: 'RWFybGllclBhZ2VTY2FuLTAx', at: Date.now() - 60000, " +
       "by: 'emp-1'}])); true");
  ASSERT_TRUE(browser_->ClearCookies());
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 0);
  link.Up();
  Eval("sessionStorage.setItem('__base', String(__log().length)); true");
  ASSERT_TRUE(browser_->Goto(home_));
  ASSERT_TRUE(Wait("document.querySelector('[data-pin-form]') && document.readyState === 'complete'"));
  Shot("cookies-1-pin-pad-three-wait");
  const std::vector<const char*> three = {kTicketC, kTicketA, kTicketB};
  const auto listed = Texts("#checker-waiting li");
  ASSERT_EQ(listed.size(), three.size()) << json::Dump(json::Json(listed));
  for (std::size_t i = 0; i < three.size(); ++i) EXPECT_TRUE(listed[i].starts_with(PrintedEnd(three[i]) + " ")) << listed[i];
  EXPECT_EQ(Eval(ShowsNone(three)), true);
  EXPECT_NE(Text("#checker-waiting").find("Ждут проверки: 3"), std::string::npos) << Text("#checker-waiting");
  TypePin("4821");
  ASSERT_TRUE(Wait("document.getElementById('checker-workspace') && " + kNothingWaits + " && " + kSettled,
                   std::chrono::seconds(30)));
  Shot("cookies-2-all-checked");
  // The browser signed in as a new device; each scan went once, oldest first; each guest admitted once.
  EXPECT_EQ(CountDb("SELECT COUNT(DISTINCT client_device_id) FROM auth_sessions WHERE client_device_id LIKE "
                    "'checker-web-node-1-%'"),
            2);
  std::vector<std::string> codes;
  for (const char* t : three) codes.push_back(Code(t));
  EXPECT_EQ(Eval(CodesSent("Number(sessionStorage.getItem('__base'))")), json::Json(codes));
  for (const char* t : three) {
    EXPECT_EQ(Status(t), "used") << t;
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed' AND aggregate_id = ?", {t}), 1)
        << t;
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 3);
  // No code, scan or name of a store is left in the browser's storage.
  EXPECT_EQ(Eval("Object.keys(localStorage).filter(k => k.startsWith('norva-pos.checker_waiting')).length"), 0);
  EXPECT_EQ(Eval("(function () { var all = JSON.stringify(Object.assign({}, localStorage)); return " +
                 json::Dump(json::Json(std::vector<std::string>(three.begin(), three.end()))) +
                 ".every(function (t) { return all.indexOf(t) < 0; }); })()"),
            true);
}

// While a check is on its way, another tab of the door puts an older scan ahead of it in the store (one
// an earlier version of the page had kept elsewhere): the check's answer takes only its own scan off,
// and the other scan is checked after it rather than dropped unchecked.
TEST_F(CheckerPagesWeakWifiTest, AnAnswerTakesOnlyItsOwnScanOffTheStore) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  // The link holds the check until the other scan is in the store.
  link.Quiet();
  Eval("window.__base = __log().length; true");
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait("__log().length === __base + 1"));
  EXPECT_EQ(Eval("(function () { var k = 'norva-pos.checker_waiting'; var list = JSON.parse(localStorage.getItem(k)); "
                 "list.unshift({code: " + json::Dump(json::Json(Code(kTicketB))) +
                 ", scan: 'T3RoZXJUYWJTY2FuLTAwMQ', at: Date.now() - 60000, by: 'emp-1'}); "
                 "localStorage.setItem(k, JSON.stringify(list)); return list.length; })()"),
            2);
  link.Up();
  ASSERT_TRUE(Wait("__results.length >= 2 && " + kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
  EXPECT_EQ(Eval(CodesSent()), json::Json::array({Code(kTicketA), Code(kTicketB)}));
  for (const char* t : {kTicketA, kTicketB}) {
    EXPECT_EQ(Status(t), "used") << t;
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed' AND aggregate_id = ?", {t}), 1)
        << t;
  }
}

// The whole codes of the waiting scans (the offline panel's list, the code kept in the field) leave the
// screen as soon as the page knows that its session has ended: when the session's idle time has run
// out on the page's clock, nobody touching the phone, and once its 8 hours have, which no answer of the
// node moves. The scans still wait, named by their printed ends.
TEST_F(CheckerPagesWeakWifiTest, WholeCodesLeaveTheScreenOnceThePageKnowsItsSessionHasEnded) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  const std::vector<const char*> two = {kTicketA, kTicketB};
  link.Drop();
  for (std::size_t i = 0; i < two.size(); ++i) {
    Eval(TypeCode(Code(two[i])));
    ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled + " && (" + kStoredScans +
                         ") === " + std::to_string(i + 1) + " && " + KeptInField(Code(two[0])),
                     std::chrono::seconds(30)))
        << two[i];
  }
  EXPECT_EQ(Texts("#checker-result .waiting-codes li"), (std::vector<std::string>{Code(two[0]), Code(two[1])}));
  // The phone sleeps past the 30 minutes the session lasts unused: its wall clock moves on, the page's
  // steady clock stood still.
  Eval("(function (now) { Date.now = function () { return now() + 31 * 60 * 1000; }; })(Date.now); true");
  ASSERT_TRUE(Wait(ShowsNone(two), std::chrono::seconds(10)));
  Shot("session-1-idle-codes-hidden");
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), "");
  EXPECT_EQ(Eval(kStoredScans), 2);
  const auto listed = Texts("#checker-result li");
  ASSERT_EQ(listed.size(), two.size()) << json::Dump(json::Json(listed));
  for (std::size_t i = 0; i < two.size(); ++i) EXPECT_TRUE(listed[i].starts_with(PrintedEnd(two[i]) + " ")) << listed[i];
  EXPECT_NE(Text("#checker-result").find("Сессия истекла. Войдите по PIN повторно."), std::string::npos)
      << Text("#checker-result");
  EXPECT_NE(Text("#checker-result").find("Ждут проверки: 2"), std::string::npos) << Text("#checker-result");
  // The node had kept the session after all (its own clock): the next press is answered and the two
  // go through.
  link.Up();
  Eval(Click("#checker-confirm-form button"));
  ASSERT_TRUE(Wait(kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
  for (const char* t : two) EXPECT_EQ(Status(t), "used") << t;
  EXPECT_EQ(Eval("document.querySelector('#checker-result .result.allowed') !== null"), true);

  // Eight hours on: the page hides the waiting code, and still does after the node answers it.
  link.Drop();
  Eval(TypeCode(Code(kTicketC)));
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled + " && " +
                       KeptInField(Code(kTicketC)),
                   std::chrono::seconds(30)));
  Eval("(function (now) { Date.now = function () { return now() + 8 * 3600 * 1000; }; })(Date.now); true");
  ASSERT_TRUE(Wait(ShowsNone({kTicketC}) + " && document.getElementById('checker-code').value === ''",
                   std::chrono::seconds(10)));
  link.Up();
  Eval(Click("#checker-confirm-form button"));
  ASSERT_TRUE(Wait(kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
  EXPECT_EQ(Status(kTicketC), "used");
  link.Drop();
  Eval(TypeCode(Code(kTicketD)));
  ASSERT_TRUE(Wait("document.querySelector('#checker-result .result.offline') && " + kSettled + " && (" + kStoredScans +
                       ") === 1",
                   std::chrono::seconds(30)));
  EXPECT_EQ(Eval(ShowsNone({kTicketD})), true);
  EXPECT_EQ(Eval("document.getElementById('checker-code').value"), "");
  EXPECT_EQ(Texts("#checker-result li"), std::vector<std::string>{PrintedEnd(kTicketD) + " " +
                                                                  Eval("document.querySelector('#checker-result li time').textContent")
                                                                      .get<std::string>()});
}

// A blank scan (the node refuses it, 400) and a code refused as malformed (400) are judged like any
// result: each shows its refusal and the guest behind them is checked.
TEST_F(CheckerPagesWeakWifiTest, BlankAndMalformedScansAreJudgedAndDoNotHoldTheScansBehindThem) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  const std::string banner = "<div class=\"banner danger\" role=\"alert\">Введите полный QR-код NVT1 или номер билета.</div>";
  link.AnswerNext("bad-scan", "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(banner.size()) + "\r\n\r\n" + banner);
  link.Delay(std::chrono::milliseconds(0), std::chrono::milliseconds(800));
  Eval("window.__base = __log().length; true");
  Eval(Click("#checker-confirm-form button"));  // the field empty
  Eval(TypeCode("NVT1:bad-scan"));
  Eval(TypeCode(Code(kTicketA)));
  ASSERT_TRUE(Wait("__results.length >= 3 && " + kNothingWaits + " && " + kSettled, std::chrono::seconds(30)));
  EXPECT_EQ(link.Taken(), 1);
  EXPECT_EQ(Eval(CodesSent()), json::Json::array({"", "NVT1:bad-scan", Code(kTicketA)}));
  const auto results = Eval("__results").get<std::vector<std::string>>();
  ASSERT_EQ(results.size(), 3u) << json::Dump(json::Json(results));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(results[i].find("Введите полный QR-код NVT1 или номер билета."), std::string::npos) << results[i];
  }
  EXPECT_NE(results[2].find("Проход разрешён"), std::string::npos) << results[2];
  EXPECT_NE(results[2].find("№11"), std::string::npos) << results[2];
  EXPECT_EQ(Status(kTicketA), "used");
}

// A busy node (429) is waited out for its Retry-After in whole seconds, and for no more than a minute
// whatever it asks.
TEST_F(CheckerPagesWeakWifiTest, ABusyNodeIsWaitedOutForItsRetryAfterAndNoLongerThanAMinute) {
  DoorLink link(port_);
  ASSERT_NO_FATAL_FAILURE(ThroughTheLink(link));
  ASSERT_NO_FATAL_FAILURE(SignInAtTheGate());
  auto busy = [](const std::string& seconds) {
    const std::string body = R"({"error":{"code":"RATE_LIMITED","message_key":"errors.rateLimit"}})";
    return "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nRetry-After: " + seconds +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  {
    SCOPED_TRACE("Retry-After: 2");
    Eval("window.__base = __log().length; true");
    link.AnswerNext("POST /mobile/checker/confirm", busy("2"));
    Eval(TypeCode(Code(kTicketA)));
    ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Edge занят: проверка уйдёт снова через 2 с.')"));
    ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('№11') && " + kNothingWaits + " && " + kSettled,
                     std::chrono::seconds(10)));
    EXPECT_EQ(link.Taken(), 1);
    EXPECT_EQ(Eval(CodesSent()), json::Json::array({Code(kTicketA), Code(kTicketA)}));
    // Sent again no sooner than the two seconds after the first sending (later is only the link).
    EXPECT_GE(Eval("__log()[__log().length - 1].t - __log()[__base].t").get<double>(), 2000.0);
  }
  {
    SCOPED_TRACE("Retry-After: 3600");
    Eval("window.__timers = []; true");
    link.AnswerNext("POST /mobile/checker/confirm", busy("3600"));
    Eval(TypeCode(Code(kTicketB)));
    ASSERT_TRUE(Wait(TextOf("#checker-result") + ".includes('Edge занят')"));
    EXPECT_NE(Text("#checker-result").find("Edge занят: проверка уйдёт снова через 60 с."), std::string::npos)
        << Text("#checker-result");
    // The sending again is set for one minute, and no timer of the page for longer.
    EXPECT_EQ(Eval("__timers.indexOf(60000) >= 0 && Math.max.apply(null, __timers) === 60000"), true)
        << json::Dump(Eval("__timers"));
    EXPECT_EQ(Status(kTicketB), "active");
  }
}

// One scan sent at once many times, from two phones of the door signed in as two devices (a browser
// that lost its cookies is a new device, its waiting scans still its own): the guest is admitted once,
// the attempt journalled once, and every answer says the guest was admitted.
TEST_F(CheckerPagesHttpTest, OneScanSentAtOnceFromTwoDevicesAdmitsTheGuestOnce) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded(DoorSeed(), R"("POS_LOG_LEVEL": "ERROR")"));
  Phone first(port_, "127.0.0.2"), second(port_, "127.0.0.3");
  ASSERT_EQ(first.LogIn("4821").first, 303);
  ASSERT_EQ(second.LogIn("4821").first, 303);
  ASSERT_EQ(first.Post("/mobile/checker/shift/open", ""), 303);
  ASSERT_EQ(first.Post("/mobile/checker/section", "section_id=sec-gate"), 303);
  ASSERT_EQ(CountDb("SELECT COUNT(DISTINCT client_device_id) FROM auth_sessions WHERE status = 'active' AND "
                    "client_device_id LIKE 'checker-web-node-1-%'"),
            2);
  constexpr int kSenders = 8;
  std::vector<std::unique_ptr<Phone>> phones;
  std::vector<std::string> tokens;
  for (int i = 0; i < kSenders; ++i) {
    Phone& from = i % 2 == 0 ? first : second;
    phones.push_back(std::make_unique<Phone>(port_, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    phones.back()->UseJar(from.Jar());
    tokens.push_back(phones.back()->FormToken());
    ASSERT_EQ(tokens.back().size(), 43u) << i;
  }
  std::atomic<int> ready = 0;
  std::vector<std::pair<int, std::string>> answers(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kSenders) std::this_thread::yield();
      answers[i] = phones[i]->Check(tokens[i], "NVT1%3Atu-1", "T25lU2NhbkZyb21UaGVEb29yLTE");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_EQ(answers[i].first, 200) << i << ": " << answers[i].second;
    EXPECT_NE(answers[i].second.find("Проход разрешён"), std::string::npos) << i << ": " << answers[i].second;
    EXPECT_EQ(answers[i].second.find("Проход запрещён"), std::string::npos) << i << ": " << answers[i].second;
  }
  EXPECT_EQ(TextDb("SELECT status FROM ticket_units WHERE id = 'tu-1'"), "used");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 1);
}

// Phones that sign in and never come back do not pile up on the back-end: past the store's bound, each
// new login pushes out the browser unused the longest, while the browsers in use stay signed in.
TEST_F(CheckerPagesHttpTest, LoginsOfPhonesThatNeverComeBackLeaveTheSessionStoreBounded) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded(DoorSeed(), R"("POS_LOG_LEVEL": "ERROR")"));
  const std::string kSignedOut = "data-pin-form";
  Phone first(port_, "127.0.0.2");
  ASSERT_EQ(first.LogIn("4821").first, 303);
  Phone in_use(port_, "127.0.0.2");
  ASSERT_EQ(in_use.LogIn("4821").first, 303);
  // More logins than the store holds (1,024), from a few addresses at once.
  constexpr int kThreads = 8, kEach = 135;
  std::atomic<int> signed_in = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Phone phone(port_, "127.0.0." + std::to_string(3 + t));
        if (phone.LogIn("4821").first == 303) ++signed_in;
        // The door phone in use keeps working meanwhile.
        if (t == 0 && i % 20 == 0) { EXPECT_EQ(in_use.Page().second.find(kSignedOut), std::string::npos) << i; }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(signed_in.load(), kThreads * kEach);
  EXPECT_NE(first.Page().second.find(kSignedOut), std::string::npos) << "the browser unused the longest was let go";
  EXPECT_EQ(in_use.Page().second.find(kSignedOut), std::string::npos) << "the browser in use stays signed in";
}

}  // namespace checker_pages_e2e_test
}  // namespace norva::edgeruntime::e2e_test
