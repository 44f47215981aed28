// The entrance checker pages in a real browser: headless Chromium, driven over the DevTools protocol,
// against the running back-end. One browser serves every case.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "backend/ticket/testing/ticket_site_fixture.h"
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

// In every page: __log() lists the htmx requests of the tab (path, time, the form's pin and code),
// kept in the tab's session storage so a request survives the navigation it leads to.
constexpr char kRequestLog[] = R"(
  window.__log = function () { return JSON.parse(sessionStorage.getItem('__requests') || '[]'); };
  document.addEventListener('htmx:beforeRequest', function (e) {
    var data = new FormData(e.detail.elt.closest('form') || undefined);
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
// Types the text into the code field key by key, after what it holds already, as a person or a
// keyboard scanner does, then presses the check button.
std::string TypeCode(const std::string& text) {
  return "(function () { var f = document.getElementById('checker-code'); var t = " + json::Dump(json::Json(text)) +
         "; for (var i = 0; i < t.length; i++) { f.value += t[i]; f.dispatchEvent(new Event('input', {bubbles: true})); } "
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
  Phone(int port, std::string address) : client_("127.0.0.1", port) { client_.set_interface(std::move(address)); }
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
    if (!page) return {0, "no page"};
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
  ASSERT_EQ(status, 200);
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
        if (t == 0 && i % 20 == 0) EXPECT_EQ(in_use.Page().second.find(kSignedOut), std::string::npos) << i;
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
