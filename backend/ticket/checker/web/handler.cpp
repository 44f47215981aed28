/*
 * Serves the checker's web pages: PIN login, shift opening and closing, the choice of section, the
 * ticket check, and the static assets. Login turns a PIN into a session of the auth service and
 * stores it under a random cookie token; later requests find it again through authenticate, which
 * asks the auth service anew. The routes that change something first pass requireMutation, which
 * also compares the form token. Pages are collected in a pageData, mostly by workspaceData, then
 * turned into template values by PageValue and written by render. Browser requests marked as htmx
 * get a fragment or a redirect header where others get a plain redirect.
 */
#include "backend/ticket/checker/web/handler.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"
#include "common/platform/receipt/layout/layout.h"

namespace norva::checker::web {

namespace handler {

using htmltmpl::List;
using htmltmpl::Value;
using Form = std::vector<std::pair<std::string, std::string>>;

// Half an hour (1800 / 60 = 30 minutes) for a login form to be sent; after that its cookie is gone
// and the login is refused.
constexpr std::chrono::seconds kLoginCSRFLifetime{1800};
// Eight hours (28800 / 3600), used for both the stored entry and its cookie so that the two end
// together.
constexpr std::chrono::seconds kSessionLifetime{28800};
constexpr std::chrono::seconds kDeviceLifetime{365 * 24 * 3600};
// A multiple of three, so the Base64 text has no partial group: 18 bytes give exactly 24
// characters, the length IsDeviceToken expects.
constexpr std::size_t kDeviceTokenBytes = 18;
constexpr char kAssetsPrefix[] = "/mobile/checker/assets/";
constexpr char kHome[] = "/mobile/checker";
// Lies within the 1 to 100 that the store's HistoryLimit accepts, so that function would leave it
// unchanged.
constexpr int kHistoryLimit = 30;

// Gives an operation that was not supplied the form of an ordinary service error, so the routes
// handle it on the same path as a refused call instead of calling an empty function.
Error NotWired(std::string_view operation) {
  return Wrap(domainerror::kErrCapabilityNotAvailable, std::string(operation) + " is not available to the checker pages");
}

// URL-safe Base64 without padding.
std::string Base64URL(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters for each three bytes, with a remainder of one byte giving two and a remainder
  // of two giving three. For 32 bytes this is (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  // The missing low bytes count as zero bits, and only the characters that carry input bits are
  // written, which is why no padding sign is needed.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    if (rest == 2) out += kDigits[(n >> 6) & 63];
  }
  return out;
}

// 24 characters: the first 18 bytes of the text's SHA-256 in URL-safe Base64.
std::string Digest24(std::string_view text) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64URL(std::span<const std::uint8_t>(digest, 18));
}

Status OpenSSLRandom(std::span<std::uint8_t> out) {
  // RAND_bytes reports success as 1 and nothing else. Passing the failure on keeps token from
  // encoding a buffer that was never filled.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(Error::New("secure random source failed"));
  return Ok();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One percent-encoded form component, '+' standing for a blank; a broken escape fails.
Result<std::string> DecodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41"
      // passes and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0)
        return Fail(Error::New("malformed form escape"));
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The fields of a URL-encoded form body. A body of another content type holds no fields; a body
// whose encoding is broken does not parse.
Result<Form> ParseForm(const posapi::ApiRequest& req) {
  Form form;
  std::string type = ToLowerASCII(TrimSpace(req.Header("Content-Type")));
  // Drops parameters, so "application/x-www-form-urlencoded; charset=UTF-8" is still recognised.
  if (auto semi = type.find(';'); semi != std::string::npos) type = std::string(TrimSpace(type.substr(0, semi)));
  // This counts as a successful parse with no fields. The callers then find an empty csrf_token,
  // which TokensMatch refuses.
  if (type != "application/x-www-form-urlencoded") return form;
  std::string_view rest = req.body;
  // Splits before decoding, so an escaped "%26" or "%3D" stays part of its value. In "a=1&&b" the
  // empty piece is skipped and b gets an empty value; in "a=b=c" only the first sign divides,
  // giving "b=c".
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    NORVA_TRY(auto name, DecodeFormComponent(pair.substr(0, eq)));
    NORVA_TRY(auto value, DecodeFormComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
    form.emplace_back(std::move(name), std::move(value));
  }
  return form;
}

// The first value of the field, or empty.
std::string FormValue(const Form& form, std::string_view name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return {};
}

// The value of the first cookie of that name among the request's Cookie headers, or empty.
std::string CookieValue(const posapi::ApiRequest& req, std::string_view name) {
  for (const auto& [header, line] : req.headers) {
    if (!posapi::SameHeaderName(header, "Cookie")) continue;
    for (std::string_view part : Split(line, ';')) {
      part = TrimSpace(part);
      std::size_t eq = part.find('=');
      // A part without an equals sign is no cookie, and names are compared exactly, with case. The
      // search goes on through later parts and later Cookie headers.
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      // Removes one surrounding pair of quotes; the size test keeps a value that is a single quote
      // from being cut at both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// Whether the text is a browser device token as the pages make them: 18 random bytes in URL-safe
// Base64 without padding.
bool IsDeviceToken(std::string_view text) {
  // For 18 bytes (18 * 4 + 2) / 3 = 74 / 3 = 24 characters. The cookie comes from the browser, so
  // text of another length or alphabet is replaced in Login before it can become part of a client
  // device id.
  if (text.size() != (kDeviceTokenBytes * 4 + 2) / 3) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Both non-empty, of equal length and equal, compared in constant time.
bool TokensMatch(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp compares one given length, so the sizes must agree first. Refusing empty text
  // matters because a missing cookie and a missing form field would otherwise match each other.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HTTPDate(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // HTTP dates use English day and month names, and strftime takes them from the process locale,
  // so this depends on the time locale staying "C".
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// One Set-Cookie value of the pages: path "/mobile/checker", HttpOnly, SameSite Strict, Secure over
// TLS. A lifetime of zero clears the cookie.
std::string CookieLine(std::string_view name, std::string_view value, std::chrono::seconds lifetime, Time now, bool tls) {
  // The path is the same when setting and when clearing, because a browser replaces a cookie only
  // when name and path agree. The lifetime is written both as a date and as seconds, and browsers
  // that know Max-Age prefer it.
  std::string line = fmt::format("{}={}; Path={}", name, value, kCookiePath);
  if (lifetime.count() > 0) {
    line += fmt::format("; Expires={}; Max-Age={}", HTTPDate(now + lifetime), lifetime.count());
  } else {
    line += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  }
  line += "; HttpOnly";
  if (tls) line += "; Secure";
  line += "; SameSite=Strict";
  return line;
}

// Called before a status is written, since headers cannot follow it. With script-src and style-src
// at 'self', inline scripts and inline styles in a template are blocked by the browser, so both
// must be files of this origin, such as those Assets serves.
void SecurityHeaders(posapi::ApiResponseWriter& w) {
  w.SetHeader("Content-Security-Policy",
              "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; script-src 'self'; style-src 'self'; "
              "connect-src 'self'; media-src 'self' blob:; img-src 'self'; form-action 'self'");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Referrer-Policy", "no-referrer");
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Cache-Control", "no-store");
}

// htmx sends this header with its own requests; the routes use it to choose between a fragment and
// a whole navigation.
bool isHX(const posapi::ApiRequest& req) { return ToLowerASCII(req.Header("HX-Request")) == "true"; }

// ---- Page data as template values ------------------------------------------------------------------

Value CatalogValue(const catalog& t) {
  Value v = Value::Object();
// The field's name becomes the member's name, so a template reads T.Title for the field Title.
#define NORVA_CHECKER_CATALOG_VALUE_(field, text) v.Set(#field, t.field);
  NORVA_CHECKER_CATALOG_TEXTS(NORVA_CHECKER_CATALOG_VALUE_)
#undef NORVA_CHECKER_CATALOG_VALUE_
  return v;
}

Value SectionValue(const topology::RestaurantSection& s) {
  return Value::Object({{"ID", s.ID},
                        {"RestaurantID", s.RestaurantID},
                        {"Name", s.Name},
                        {"Mode", s.Mode},
                        {"AccessTagID", s.AccessTagID},
                        {"IsActive", s.IsActive}});
}

// How a row or a result names its ticket: the number and the end of the printed code of the ticket
// unit when it could be read, else the end of its id.
Value TicketValue(std::string_view ticket_id, const std::map<std::string, ticketLabel>& tickets) {
  auto found = tickets.find(std::string(ticket_id));
  if (found == tickets.end()) {
    constexpr std::size_t kShown = 8;
    // Keeps the last eight characters: "ticket-1234567890" is shown as "34567890", and a shorter
    // id is shown whole.
    std::string ref(ticket_id.size() > kShown ? ticket_id.substr(ticket_id.size() - kShown) : ticket_id);
    return Value::Object({{"TicketNumber", Value()}, {"TicketRef", std::move(ref)}, {"TicketStatus", ""}});
  }
  const ticketLabel& t = found->second;
  // A sequence of zero or less gives an empty value instead of a number, while the end of the
  // printed code is still shown.
  return Value::Object({{"TicketNumber", t.DisplayNumber > 0 ? Value(std::to_string(t.DisplayNumber)) : Value()},
                        {"TicketRef", t.CodeEnd},
                        {"TicketStatus", t.Status}});
}

// The refusal of a ticket that is not active, told apart by its current status when that is known:
// used, voided, or the text that covers both.
const std::string& NotActiveText(const catalog& t, std::string_view status) {
  if (status == ticket::kTicketUsed) return t.DeniedTicketUsed;
  if (status == ticket::kTicketVoided) return t.DeniedTicketVoided;
  return t.DeniedTicketNA;
}

// The wall-clock time "HH:MM:SS" of the instant in the zone.
std::string ClockTime(Time t, const reference::TimeZone& zone) {
  auto secs = std::chrono::floor<std::chrono::seconds>(zone.LocalWallClock(t));
  // Taking the start of the local day away leaves the time of day: 3661 seconds after midnight
  // gives 01:01:01. Rounding is downwards, so the fraction of a second is cut and never rounded
  // up.
  std::chrono::hh_mm_ss hms(secs - std::chrono::floor<std::chrono::days>(secs));
  return fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// A start-up status that could not be read shows as a node that is not paired, without versions.
Value StartupValue(const std::optional<terminal::app::StartupStatus>& status) {
  terminal::app::StartupStatus s = status.value_or(terminal::app::StartupStatus{});
  return Value::Object({{"Paired", s.Paired},
                        {"NodeDeviceID", s.NodeDeviceID},
                        {"RestaurantID", s.RestaurantID},
                        {"EdgeVersion", s.EdgeVersion},
                        {"CloudVersion", s.CloudVersion},
                        {"SalesPointReady", s.SalesPointReady},
                        {"EmployeesReady", s.EmployeesReady}});
}

// The refusal text of an attempt when the ticket's status tells more than its reason: a ticket that
// was not active is now used or voided (neither becomes active again). Empty otherwise.
std::string DeniedDetail(const pageData& d, const std::string& ticket_id, std::string_view reason) {
  if (reason != "ticket_not_active" || d.T == nullptr) return {};
  auto found = d.Tickets.find(ticket_id);
  // The status is the one read for this page, not the one at the time of the attempt, so an old
  // row can later be explained more exactly. A ticket without a label passes an empty status and
  // gets the text that covers both cases.
  return NotActiveText(*d.T, found == d.Tickets.end() ? "" : found->second.Status);
}

// The members of a ticket value merged into the object.
void SetTicket(Value& into, std::string_view ticket_id, const std::map<std::string, ticketLabel>& tickets) {
  Value ticket = TicketValue(ticket_id, tickets);
  // The dereference relies on TicketValue setting these three keys in both of its branches; a key
  // added here must be added to both there.
  for (const char* key : {"TicketNumber", "TicketRef", "TicketStatus"}) into.Set(key, *ticket.Member(key));
}

// Turns the page data into the names the templates read, so a key renamed here must be renamed in
// the templates as well. Parts that are absent, such as a result, a status or a selected section,
// are passed as empty values so that a template can test for them.
Value PageValue(const pageData& d, const Value& t) {
  List sections;
  for (const auto& s : d.Context.Sections) sections.push_back(SectionValue(s));
  List history;
  for (const auto& h : d.History) {
    Value row = Value::Object({{"EventID", h.EventID},
                               {"TicketID", h.TicketID},
                               {"SectionID", h.SectionID},
                               {"Allowed", h.Allowed},
                               {"DeniedReason", h.DeniedReason},
                               {"OccurredAt", FormatRFC3339Fixed(h.OccurredAt, 0)},
                               {"OccurredTime", ClockTime(h.OccurredAt, d.Zone)}});
    SetTicket(row, h.TicketID, d.Tickets);
    // Set after the row is built because it depends on the ticket's status, which comes from the
    // label map and not from the history item.
    row.Set("DeniedText", DeniedDetail(d, h.TicketID, h.DeniedReason));
    history.push_back(std::move(row));
  }
  Value result;
  if (d.Result) {
    result = Value::Object({{"Allowed", d.Result->Allowed},
                            {"TicketID", d.Result->TicketID},
                            {"SectionID", d.Result->SectionID},
                            {"DeniedReason", d.Result->DeniedReason},
                            {"DeniedText", ""},
                            {"Replayed", d.Replayed},
                            {"CheckedAt", Value()},
                            {"CheckedTime", Value()}});
    SetTicket(result, d.Result->TicketID, d.Tickets);
    result.Set("DeniedText", DeniedDetail(d, d.Result->TicketID, d.Result->DeniedReason));
    // A zero time means that none was recorded, and the two members then stay empty instead of
    // showing a time in 1970.
    if (d.CheckedAt != Time{}) {
      result.Set("CheckedAt", FormatRFC3339Fixed(d.CheckedAt, 0));
      result.Set("CheckedTime", ClockTime(d.CheckedAt, d.Zone));
    }
  }
  Value status;
  if (d.Status) status = Value::Object({{"Kind", d.Status->Kind}, {"Message", d.Status->Message}});
  List digits(d.PinDigits.begin(), d.PinDigits.end());
  List dots;
  for (int dot : d.PinDots) dots.push_back(Value(dot));
  return Value::Object({{"Lang", d.Lang},
                        {"View", d.View},
                        {"T", t},
                        {"Startup", StartupValue(d.Startup)},
                        {"Ready", d.Ready},
                        {"LoginCSRF", d.LoginCSRF},
                        {"CSRF", d.CSRF},
                        {"SessionIdleMs", static_cast<std::int64_t>(d.SessionIdle.count())},
                        {"SessionLeftMs", static_cast<std::int64_t>(d.SessionLeft.count())},
                        // How a ticket prints its code: the script names a waiting scan by the same end
                        // of it that the result panels show (PrintedCodeEnd).
                        {"TicketCode", Value::Object({{"Prefix", ticket::kQRPayloadPrefix},
                                                      {"Columns", kTicketPaperColumns},
                                                      {"EndLength", static_cast<int>(kTicketCodeEndLength)}})},
                        {"Context", Value::Object({{"EmployeeID", d.Context.EmployeeID},
                                                   {"SectionID", d.Context.SectionID},
                                                   {"Sections", std::move(sections)}})},
                        {"History", std::move(history)},
                        {"Result", std::move(result)},
                        {"Status", std::move(status)},
                        {"SelectedSection", d.SelectedSection ? SectionValue(*d.SelectedSection) : Value()},
                        {"PinDigits", std::move(digits)},
                        {"PinDots", std::move(dots)}});
}

// The function "denied" of the templates: the catalog and a denied reason give the reason's text.
Result<Value> DeniedFunction(std::span<const Value> args) {
  if (args.size() != 2) return Fail(Wrap(htmltmpl::kErrTemplate, "denied takes the catalog and a reason"));
  const Value* fallback = args[0].Member("DeniedTagMismatch");
  if (fallback == nullptr) return Fail(Wrap(htmltmpl::kErrTemplate, "denied needs the catalog"));
  // A reason that is not a string is treated as empty and ends in the default text below, so it
  // does not break the page.
  const std::string* reason = args[1].AsString();
  std::string_view r = reason == nullptr ? std::string_view() : std::string_view(*reason);
  // The tag mismatch text is the default, so a reason missing from this chain is also shown as a
  // mismatch; a new denied reason needs its own branch here.
  const char* field = "DeniedTagMismatch";
  if (r == "invalid_code") field = "InvalidCode";
  else if (r == "ticket_not_found") field = "DeniedTicketNF";
  else if (r == "ticket_not_active") field = "DeniedTicketNA";
  else if (r == "section_tag_missing") field = "DeniedSectionTag";
  return *args[0].Member(field);
}

}  // namespace handler

bool IsScanID(std::string_view text) {
  // The id is made by the browser, so its length and alphabet are checked before it decides a
  // command id. A UUID with its hyphens has 36 characters and passes. Confirm treats other text as
  // if no id had been sent.
  if (text.size() < 16 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The same node, scan and code give the same command id each time, which is what lets a repeated
// send be recognised. The code is trimmed first, so blanks around it do not make a new command,
// while another code under the same scan id does.
std::string ScanCommandID(std::string_view node_device_id, std::string_view scan_id, std::string_view code) {
  // Unit separators keep the three parts apart: no two different triples hash the same text.
  return "checker-web-confirm-" + handler::Digest24(std::string(node_device_id) + '\x1f' + std::string(scan_id) + '\x1f' +
                                                    std::string(TrimSpace(code)));
}

// Holds both the node and the browser's token, so one phone used at two nodes counts as two client
// devices.
std::string BrowserClientDevice(std::string_view node_device_id, std::string_view device_token) {
  return "checker-web-" + std::string(node_device_id) + "-" + std::string(device_token);
}

std::string PrintedCodeEnd(std::string_view ticket_number) {
  // The end is taken from the text as fitted to the ticket's width and not from the raw number, so
  // that what the page shows can be compared with the paper.
  std::string printed = receipt::layout::FitAligned(TrimSpace(ticket_number), kTicketPaperColumns, "left");
  // The last code points: step back over UTF-8 continuation bytes so that no character is split.
  std::size_t start = printed.size();
  // Each round moves back one whole character. For a two-byte letter D0 AF it lands on AF, whose
  // top bits 10 mark a continuation byte, and steps on to D0. A text shorter than the limit stops
  // at zero and is returned whole.
  for (std::size_t kept = 0; start > 0 && kept < kTicketCodeEndLength; ++kept) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(printed[start]) & 0xC0) == 0x80) --start;
  }
  return printed.substr(start);
}

// ---- Service operations ----------------------------------------------------------------------------

AuthOperations AuthOperationsOf(std::shared_ptr<auth::app::Service> auth) {
  // A null service gives an empty set of operations, which the routes report through NotWired.
  // Otherwise each function holds its own shared pointer, so the service lives at least as long as
  // the handler that uses it.
  if (!auth) return {};
  return {.PinLogin = [auth](const Context& ctx, auth::app::PinLoginCommand cmd) { return auth->PinLogin(ctx, std::move(cmd)); },
          .GetSession = [auth](const Context& ctx, std::string_view id, std::string_view node, std::string_view client) {
            return auth->GetSession(ctx, id, node, client);
          },
          .Logout = [auth](const Context& ctx, auth::app::LogoutCommand cmd) { return auth->Logout(ctx, std::move(cmd)); }};
}

ShiftOperations ShiftOperationsOf(std::shared_ptr<staff::app::ShiftService> shifts) {
  if (!shifts) return {};
  return {.GetCurrentShift = [shifts](const Context& ctx, const shared::CommandMeta& meta) {
            return shifts->GetCurrentShift(ctx, meta);
          },
          .OpenShift = [shifts](const Context& ctx, staff::app::OpenShiftCommand cmd) {
            return shifts->OpenShift(ctx, std::move(cmd));
          },
          .CloseShift = [shifts](const Context& ctx, staff::app::CloseShiftCommand cmd) {
            return shifts->CloseShift(ctx, std::move(cmd));
          }};
}

// Sets the five operator calls but not GetTicketUnit or GetRestaurant, which have to be supplied
// separately. The pages work without them: tickets are then named by the end of their id and times
// are shown in UTC.
CheckerOperations CheckerOperationsOf(std::shared_ptr<app::Service> checker) {
  if (!checker) return {};
  return {.ContextAsOperator = [checker](const Context& ctx, const shared::CommandMeta& meta) {
            return checker->ContextAsOperator(ctx, meta);
          },
          .SelectSectionAsOperator = [checker](const Context& ctx, const shared::CommandMeta& meta, std::string_view id) {
            return checker->SelectSectionAsOperator(ctx, meta, id);
          },
          .ConfirmTicketAsOperator = [checker](const Context& ctx, const shared::CommandMeta& meta, std::string_view code) {
            return checker->ConfirmTicketAsOperator(ctx, meta, code);
          },
          .HistoryAsOperator = [checker](const Context& ctx, const shared::CommandMeta& meta, int limit) {
            return checker->HistoryAsOperator(ctx, meta, limit);
          },
          .RecordedAttemptAsOperator = [checker](const Context& ctx, const shared::CommandMeta& meta,
                                                 std::string_view command_id) {
            return checker->RecordedAttemptAsOperator(ctx, meta, command_id);
          }};
}

// ---- Construction ----------------------------------------------------------------------------------

Handler::Handler(AuthOperations auth, ShiftOperations shifts, CheckerOperations checker, StartupFunc startup,
                 htmltmpl::Set templates, embed::FileTree assets, HandlerOptions options)
    : auth_(std::move(auth)),
      shifts_(std::move(shifts)),
      checker_(std::move(checker)),
      startup_(std::move(startup)),
      templates_(std::move(templates)),
      assets_(std::move(assets)),
      sessions_(options.Sessions),
      t_(NewCatalog()),
      clock_(options.Clock ? options.Clock : std::make_shared<clock::SystemClock>()),
      random_(options.Random ? options.Random : idgen::RandomSource(handler::OpenSSLRandom)) {}

// Everything that can be wrong with the embedded files is looked for here, so that a missing
// folder or a broken template stops the construction and does not surface on an operator's
// request.
Result<std::shared_ptr<Handler>> New(AuthOperations auth, ShiftOperations shifts, CheckerOperations checker,
                                     StartupFunc startup, HandlerOptions options) {
  const embed::FileTree& files = options.Files != nullptr ? *options.Files : CheckerTree();
  if (!files.HasFolder("assets")) return Fail(Error::New("checker pages: the embedded folder \"assets\" is missing"));
  if (!files.HasFolder("templates")) return Fail(Error::New("checker pages: the embedded folder \"templates\" is missing"));
  std::vector<std::pair<std::string, std::string>> sources;
  for (const std::string& name : files.List("templates")) {
    if (!name.ends_with(".tmpl")) continue;
    sources.emplace_back("templates/" + name, std::string(*files.Read("templates/" + name)));
  }
  if (sources.empty()) return Fail(Error::New("checker pages: no template in the embedded folder \"templates\""));
  NORVA_TRY(auto set, htmltmpl::Set::Parse(sources, {{"denied", handler::DeniedFunction}}));
  // These are the names the routes pass to render. A route that renders a further template should
  // add its name here.
  for (const char* name : {"document", "status", "workspace_fragment", "confirm_response"}) {
    if (!set.Has(name)) return Fail(Wrap(htmltmpl::kErrTemplate, fmt::format("checker pages: no template {:?}", name)));
  }
  // The assets get a tree of their own rooted at "assets", so a requested asset name cannot name a
  // template.
  return std::make_shared<Handler>(std::move(auth), std::move(shifts), std::move(checker), std::move(startup),
                                   std::move(set), files.Sub("assets"), std::move(options));
}

// ---- Shared steps ----------------------------------------------------------------------------------

Result<std::string> Handler::token(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  NORVA_TRY_VOID(random_(buf));
  std::string out = handler::Base64URL(buf);
  // The raw bytes are as secret as the token made from them, and OPENSSL_cleanse, unlike a plain
  // memset, is not dropped by the optimiser.
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

void Handler::setSession(pageData& d, const webSession& entry) {
  d.SessionIdle = std::chrono::duration_cast<std::chrono::milliseconds>(sessions_.IdleTimeout());
  // Sent as a remaining duration, so the page does not depend on the browser's clock agreeing with
  // the node's. An entry that has just expired gives 0 and not a negative number.
  d.SessionLeft = std::max(std::chrono::milliseconds(0),
                           std::chrono::duration_cast<std::chrono::milliseconds>(entry.ExpiresAt - clock_->Now()));
}

pageData Handler::basePage(std::string view) {
  pageData d;
  d.Lang = "ru";
  d.View = std::move(view);
  d.T = &t_;
  return d;
}

void Handler::render(posapi::ApiResponseWriter& w, int status, std::string_view name, const pageData& data) {
  // The whole page is rendered before a header or status is written. A template error can
  // therefore still be answered with a clean 500 in plain text, where writing as it renders would
  // leave half a page under status 200.
  auto html = templates_.Render(name, handler::PageValue(data, handler::CatalogValue(t_)));
  if (!html) {
    logging::Default()->Error(Context::Background(), "checker page rendering failed", {{"template", std::string(name)}, {"error", html.error().message()}});
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteStatus(500);
    (void)w.Write(t_.RequestFailed);  // the connection may be gone; nothing more to do
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteStatus(status);
  (void)w.Write(*html);  // the connection may be gone; nothing more to do
}

// Answers with the status fragment alone, without a page around it, and needs no session or token,
// so it can be used before either is known.
void Handler::renderStatus(posapi::ApiResponseWriter& w, const std::string& message, int status) {
  handler::SecurityHeaders(w);
  pageData d;
  d.T = &t_;
  d.Status = statusView{.Kind = "danger", .Message = message};
  render(w, status, "status", d);
}

void Handler::redirect(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  // A browser script follows a 303 by itself and would put the whole home page into the fragment's
  // place. HX-Redirect makes htmx navigate the window instead.
  if (handler::isHX(req)) {
    w.SetHeader("HX-Redirect", handler::kHome);
    w.WriteStatus(204);
    return;
  }
  w.SetHeader("Location", handler::kHome);
  // 303 makes the browser fetch the home page with GET after a POST, so reloading it does not send
  // the form again.
  w.WriteStatus(303);
}

void Handler::clearSession(posapi::ApiResponseWriter& w, posapi::ApiRequest& req, std::string_view token) {
  // Removing the stored entry is what ends the session: the token is worthless from then on, even
  // if the browser keeps the cookie.
  sessions_.Remove(token);
  w.AddHeader("Set-Cookie", handler::CookieLine(kSessionCookie, "", std::chrono::seconds(0), clock_->Now(), req.tls));
}

// Has two stages: the cookie must name a stored entry, and the auth service must still know the
// session behind it. A session ended elsewhere therefore stops working here at the next request.
std::optional<webSession> Handler::authenticate(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  std::string cookie = handler::CookieValue(req, kSessionCookie);
  auto entry = sessions_.Lookup(cookie, clock_->Now());
  if (!entry) return std::nullopt;
  Result<auth::app::PinLoginResult> session =
      auth_.GetSession ? auth_.GetSession(req.context, entry->POSSessionID, entry->NodeDeviceID, entry->ClientDeviceID)
                       : Result<auth::app::PinLoginResult>(Fail(handler::NotWired("GetSession")));
  // A failure of any kind counts as signed out, including an auth operation that was not supplied.
  // Nothing is rendered here, only the clearing cookie is added, so the caller chooses the answer.
  if (!session) {
    clearSession(w, req, entry->Token);
    return std::nullopt;
  }
  // The employee and the restaurant are taken from the service's answer at each request, so the
  // command metadata built from this entry follows the current session and not the state at login.
  entry->ActorEmployeeID = session->Actor.EmployeeID;
  entry->RestaurantID = session->Session.RestaurantID;
  sessions_.Store(*entry);
  return entry;
}

// When it returns nothing, the answer has already been written, so the caller must return at once.
// The form is handed over only on success.
std::optional<webSession> Handler::requireMutation(posapi::ApiResponseWriter& w, posapi::ApiRequest& req, handler::Form& form) {
  auto entry = authenticate(w, req);
  if (!entry) {
    renderStatus(w, t_.SessionRequired, 401);
    return std::nullopt;
  }
  auto parsed = handler::ParseForm(req);
  // The token lives in the stored entry and is printed into the pages, so a form on a foreign site
  // cannot supply it even though the browser might send the cookie. A body that does not parse is
  // refused in the same way.
  if (!parsed || !handler::TokensMatch(handler::FormValue(*parsed, "csrf_token"), entry->CSRF)) {
    renderStatus(w, t_.SessionRequired, 403);
    return std::nullopt;
  }
  form = std::move(*parsed);
  return entry;
}

// Each call makes a new command id, so two commands in one request need two calls. The node stands
// as both the device and the node device, while the browser is named by the client device.
shared::CommandMeta Handler::meta(const webSession& entry, std::string_view prefix) {
  // commandSuffix: the random part, or the time in nanoseconds when the random source fails.
  auto suffix = token(18);
  // The id only has to be distinct, not secret, so the time is good enough when the random source
  // fails; the tokens in Login have no such substitute.
  std::string tail = suffix ? *suffix
                            : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  shared::CommandMeta m;
  m.CommandID = std::string(prefix) + "-" + tail;
  m.NodeDeviceID = entry.NodeDeviceID;
  m.DeviceID = entry.NodeDeviceID;
  m.ClientDeviceID = entry.ClientDeviceID;
  m.ActorEmployeeID = entry.ActorEmployeeID;
  m.SessionID = entry.POSSessionID;
  m.Origin = shared::kOriginEdgeDevice;
  return m;
}

// Collects the workspace page in a fixed order: shift, context, history, then the display details.
// A failure of the first three is returned to the route, while a missing ticket label or time zone
// only makes the page plainer.
Result<pageData> Handler::workspaceData(const Context& ctx, const webSession& entry,
                                        std::optional<app::ConfirmResult> result,
                                        std::optional<std::vector<app::HistoryItem>> history) {
  shared::CommandMeta m = meta(entry, "checker-web-context");
  if (!shifts_.GetCurrentShift) return Fail(handler::NotWired("GetCurrentShift"));
  // Asked first and for its error alone: "not found" travels up to Index, which then shows the
  // page for opening a shift.
  NORVA_TRY_VOID(shifts_.GetCurrentShift(ctx, m));
  if (!checker_.ContextAsOperator) return Fail(handler::NotWired("ContextAsOperator"));
  NORVA_TRY(auto context, checker_.ContextAsOperator(ctx, m));
  // Confirm passes the history it has just read, which saves a second read; the other routes pass
  // nothing.
  if (!history) {
    shared::CommandMeta hm = meta(entry, "checker-web-history");
    if (!checker_.HistoryAsOperator) return Fail(handler::NotWired("HistoryAsOperator"));
    NORVA_TRY(auto items, checker_.HistoryAsOperator(ctx, hm, handler::kHistoryLimit));
    history = std::move(items);
  }
  pageData d = basePage("workspace");
  d.CSRF = entry.CSRF;
  setSession(d, entry);
  // If the saved section is no longer in the list, SelectedSection stays empty although the
  // context still names an id. The copy is taken before the context is moved below.
  for (const auto& s : context.Sections) {
    if (s.ID == context.SectionID) {
      d.SelectedSection = s;
      break;
    }
  }
  d.Context = std::move(context);
  d.History = std::move(*history);
  d.Zone = historyZone(ctx, entry.RestaurantID);
  // Has to run before the result is moved into the page data, because it reads the ticket id from
  // it.
  d.Tickets = ticketLabels(ctx, result, d.History);
  // The result's check is the newest attempt of the history when they name the same outcome: its
  // recorded time is the time shown with the result.
  if (result && !d.History.empty()) {
    const app::HistoryItem& newest = d.History.front();
    if (newest.TicketID == result->TicketID && newest.Allowed == result->Allowed &&
        newest.DeniedReason == result->DeniedReason && newest.SectionID == result->SectionID)
      d.CheckedAt = newest.OccurredAt;
  }
  // Without a matching attempt in the history, the present time stands in for the time of the
  // check.
  if (result && d.CheckedAt == Time{}) d.CheckedAt = clock_->Now();
  d.Result = std::move(result);
  return d;
}

// The tickets named by the result and the history, each read once. A ticket that cannot be read is
// left out: its row then shows the end of its id.
std::map<std::string, ticketLabel> Handler::ticketLabels(const Context& ctx, const std::optional<app::ConfirmResult>& result,
                                                         const std::vector<app::HistoryItem>& history) {
  std::map<std::string, ticketLabel> labels;
  if (!checker_.GetTicketUnit) return labels;
  std::vector<std::string_view> ids;
  if (result && !result->TicketID.empty()) ids.push_back(result->TicketID);
  for (const auto& h : history) {
    if (!h.TicketID.empty()) ids.push_back(h.TicketID);
  }
  // Holds the failed ids too, so a ticket that appears in five rows and cannot be read costs one
  // attempt and not five. The views point into the result and the history, which outlive this
  // loop.
  std::set<std::string_view> tried;
  for (std::string_view id : ids) {
    if (!tried.insert(id).second) continue;
    auto unit = checker_.GetTicketUnit(ctx, id);
    if (!unit) continue;
    labels.emplace(std::string(id), ticketLabel{.DisplayNumber = unit->CashShiftSequence,
                                                .CodeEnd = PrintedCodeEnd(unit->TicketNumber),
                                                .Status = unit->Status});
  }
  return labels;
}

// The restaurant's zone for the history's clock times. A restaurant that cannot be read, or whose
// zone is empty or unknown to the zone database, shows them in UTC: the times are only a display, and
// the page stays usable.
reference::TimeZone Handler::historyZone(const Context& ctx, std::string_view restaurant_id) {
  if (!checker_.GetRestaurant) return {};
  auto restaurant = checker_.GetRestaurant(ctx, restaurant_id);
  if (!restaurant) return {};
  auto zone = reference::TimeZone::Load(restaurant->Timezone);
  if (!zone) return {};
  return *zone;
}

void Handler::renderLogin(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  auto csrf = token(32);
  // Without a token the form could not pass the check in Login, so no form is shown at all.
  if (!csrf) {
    renderStatus(w, t_.RequestFailed, 500);
    return;
  }
  w.AddHeader("Set-Cookie", handler::CookieLine(kLoginCSRFCookie, *csrf, handler::kLoginCSRFLifetime, clock_->Now(), req.tls));
  pageData d = basePage("login");
  if (startup_) {
    auto status = startup_(req.context);
    // A failed status call leaves Startup empty, which makes Ready false below; the login page is
    // still shown.
    if (status) d.Startup = *status;
  }
  // The same three conditions are tested again in Login, and the two places should be changed
  // together.
  d.Ready = d.Startup && d.Startup->Paired && d.Startup->SalesPointReady && d.Startup->EmployeesReady;
  d.LoginCSRF = *csrf;
  d.PinDigits = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  d.PinDots = {1, 2, 3, 4};
  render(w, 200, "document", d);
}

// ---- Routes ----------------------------------------------------------------------------------------

void Handler::Index(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  handler::SecurityHeaders(w);
  auto entry = authenticate(w, req);
  if (!entry) {
    renderLogin(w, req);
    return;
  }
  auto data = workspaceData(req.context, *entry, std::nullopt, std::nullopt);
  if (!data) {
    // Not found is read as "no open shift": the operator stays signed in and gets the page that
    // opens one.
    if (Is(data.error(), domainerror::kErrNotFound)) {
      pageData gate = basePage("shift_gate");
      gate.CSRF = entry->CSRF;
      setSession(gate, *entry);
      render(w, 200, "document", gate);
      return;
    }
    // The session is dropped before the redirect on purpose. Were it kept, the home page would
    // meet the same error and redirect again without end; now the next request shows the login
    // form.
    clearSession(w, req, entry->Token);
    redirect(w, req);
    return;
  }
  render(w, 200, "document", *data);
}

void Handler::Login(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  handler::SecurityHeaders(w);
  // verifyLoginCSRF: the login form's token must be the one its page set in the cookie.
  auto form = handler::ParseForm(req);
  // No session exists yet to hold a token, so the cookie set by renderLogin is compared with the
  // form's copy. Another site can make a browser post a form but cannot read the cookie to fill in
  // the field.
  if (!form || !handler::TokensMatch(handler::CookieValue(req, kLoginCSRFCookie), handler::FormValue(*form, "csrf_token"))) {
    renderStatus(w, t_.SessionRequired, 403);
    return;
  }
  std::string pin(TrimUnicodeSpace(handler::FormValue(*form, "pin")));
  auto startup = startup_ ? startup_(req.context) : Result<terminal::app::StartupStatus>(Fail(handler::NotWired("startup status")));
  // Tested again because the page may have been open since before the node's state changed, and a
  // request can also arrive without the page.
  if (!startup || !startup->Paired || !startup->SalesPointReady || !startup->EmployeesReady) {
    renderStatus(w, t_.RequestFailed, 403);
    return;
  }
  // Happens before the PIN is checked, so a wrong PIN also leaves the browser signed out of its
  // earlier session.
  if (std::string old = handler::CookieValue(req, kSessionCookie); !old.empty()) sessions_.Remove(old);

  auto command_token = token(18);
  if (!command_token) {
    renderStatus(w, t_.RequestFailed, 500);
    return;
  }
  // Each browser logs in as its own client device, named by a long-lived cookie, so that wrong PINs
  // typed on one phone lock that phone (and its address) rather than every door of the node.
  std::string device = handler::CookieValue(req, kDeviceCookie);
  if (!handler::IsDeviceToken(device)) {
    auto fresh = token(handler::kDeviceTokenBytes);
    if (!fresh) {
      renderStatus(w, t_.RequestFailed, 500);
      return;
    }
    device = std::move(*fresh);
    // The cookie goes out before the PIN is tried, so that it also reaches a phone whose login
    // fails. Otherwise each wrong PIN from a new phone would come from a new device and the
    // attempts would not add up.
    w.AddHeader("Set-Cookie", handler::CookieLine(kDeviceCookie, device, handler::kDeviceLifetime, clock_->Now(), req.tls));
  }
  auth::app::PinLoginCommand cmd;
  cmd.CommandID = "checker-web-login-" + *command_token;
  cmd.ClientDeviceID = BrowserClientDevice(startup->NodeDeviceID, device);
  cmd.PeerAddress = req.remote_addr;
  cmd.NodeDeviceID = startup->NodeDeviceID;
  cmd.DeviceID = startup->NodeDeviceID;
  cmd.Origin = shared::kOriginEdgeDevice;
  cmd.PIN = std::move(pin);
  auto login = auth_.PinLogin ? auth_.PinLogin(req.context, std::move(cmd))
                              : Result<auth::app::PinLoginResult>(Fail(handler::NotWired("PinLogin")));
  if (!login) {
    auto [status, body] = httpx::ClassifyError(login.error());
    // A pad locked for too many wrong PINs says so, and for how long, rather than "not accepted".
    auto wait = body.Details.find("retry_after_seconds");
    // Both conditions are needed: a 429 without the wait cannot fill in the text and falls through
    // to the general PIN message, with its own status kept.
    if (status == 429 && wait != body.Details.end()) {
      // The wait in whole seconds also as the standard header: the page's keypad counts it down.
      w.SetHeader("Retry-After", wait->second);
      renderStatus(w, pinLockedMessage(t_, wait->second), status);
      return;
    }
    renderStatus(w, t_.InvalidPIN, status);
    return;
  }
  // Both tokens are made new after the PIN was accepted, so nothing the browser held before the
  // login becomes its session.
  auto session_token = token(32);
  auto form_token = token(32);
  if (!session_token || !form_token) {
    renderStatus(w, t_.RequestFailed, 500);
    return;
  }
  Time now = clock_->Now();
  webSession entry{.Token = *session_token,
                   .POSSessionID = login->Session.ID,
                   .NodeDeviceID = login->Session.NodeDeviceID,
                   .ClientDeviceID = login->Session.ClientDeviceID,
                   .RestaurantID = login->Session.RestaurantID,
                   .ActorEmployeeID = login->Actor.EmployeeID,
                   .CSRF = *form_token,
                   .ExpiresAt = now + handler::kSessionLifetime};
  sessions_.StoreLogin(entry, now);
  w.AddHeader("Set-Cookie", handler::CookieLine(kSessionCookie, entry.Token, handler::kSessionLifetime, now, req.tls));
  // The login token has done its work, and clearing it keeps the same form from being sent a
  // second time.
  w.AddHeader("Set-Cookie", handler::CookieLine(kLoginCSRFCookie, "", std::chrono::seconds(0), now, req.tls));
  redirect(w, req);
}

void Handler::OpenShift(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  handler::SecurityHeaders(w);
  handler::Form form;
  auto entry = requireMutation(w, req, form);
  if (!entry) return;
  staff::app::OpenShiftCommand cmd;
  auto m = meta(*entry, "checker-web-shift-open");
  // Assigns only the metadata part of the command through its base type, so the command's own
  // fields are filled in afterwards.
  static_cast<shared::CommandMeta&>(cmd) = m;
  cmd.RestaurantID = entry->RestaurantID;
  cmd.OpenedByEmployeeID = entry->ActorEmployeeID;
  // Fixed at zero: the route reads no amount from the form.
  cmd.OpeningCashAmount = 0;
  auto opened = shifts_.OpenShift ? shifts_.OpenShift(req.context, std::move(cmd))
                                  : Result<staff::Shift>(Fail(handler::NotWired("OpenShift")));
  if (!opened) {
    renderStatus(w, safeError(t_, opened.error()), httpx::ClassifyError(opened.error()).first);
    return;
  }
  redirect(w, req);
}

void Handler::SelectSection(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  handler::SecurityHeaders(w);
  handler::Form form;
  auto entry = requireMutation(w, req, form);
  if (!entry) return;
  auto m = meta(*entry, "checker-web-section");
  // The section id is passed on as it came, or empty when the field is missing; whether it may be
  // chosen is left to the service and the table's triggers.
  auto selected = checker_.SelectSectionAsOperator
                      ? checker_.SelectSectionAsOperator(req.context, m, handler::FormValue(form, "section_id"))
                      : Result<app::Context>(Fail(handler::NotWired("SelectSectionAsOperator")));
  if (!selected) {
    renderStatus(w, safeError(t_, selected.error()), httpx::ClassifyError(selected.error()).first);
    return;
  }
  // The page is read again after the change, so it shows what was saved and not what was asked
  // for.
  auto data = workspaceData(req.context, *entry, std::nullopt, std::nullopt);
  if (!data) {
    renderStatus(w, safeError(t_, data.error()), httpx::ClassifyError(data.error()).first);
    return;
  }
  if (handler::isHX(req)) {
    render(w, 200, "workspace_fragment", *data);
    return;
  }
  redirect(w, req);
}

void Handler::Confirm(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  handler::SecurityHeaders(w);
  handler::Form form;
  auto entry = requireMutation(w, req, form);
  if (!entry) return;
  auto m = meta(*entry, "checker-web-confirm");
  const std::string code = handler::FormValue(form, "code");
  // A scan sent with its own id is the same command every time it is sent: a check of it that already
  // reached the node is refused as a duplicate, and what that check decided is shown again.
  const std::string scan = handler::FormValue(form, "scan_id");
  const bool scanned = IsScanID(scan);
  // Replaces the random id from meta. Suppose a phone sends a scan and the reply is lost: the
  // second send has the same scan id and code, hence the same command id, and is answered as a
  // duplicate instead of checking the ticket again. Without a scan id, each send is a new check.
  if (scanned) m.CommandID = ScanCommandID(entry->NodeDeviceID, scan, code);
  auto result = checker_.ConfirmTicketAsOperator
                    ? checker_.ConfirmTicketAsOperator(req.context, m, code)
                    : Result<app::ConfirmResult>(Fail(handler::NotWired("ConfirmTicketAsOperator")));
  std::optional<app::RecordedAttempt> recorded;
  // Only a duplicate of a scan is looked up. For other errors no earlier decision is implied, and
  // they go to the operator as they are.
  if (!result && scanned && Is(result.error(), domainerror::kErrDuplicateCommand) && checker_.RecordedAttemptAsOperator) {
    auto earlier = checker_.RecordedAttemptAsOperator(req.context, m, m.CommandID);
    // If the earlier attempt cannot be read, the result keeps the duplicate error and the operator
    // sees a failure, not an invented outcome.
    if (earlier) {
      recorded = *earlier;
      result = earlier->Result;
    }
  }
  if (!result) {
    renderStatus(w, safeError(t_, result.error()), httpx::ClassifyError(result.error()).first);
    return;
  }
  auto hm = meta(*entry, "checker-web-history");
  // Read after the check, so the list can already contain the attempt just made; workspaceData
  // compares its first item with the result to find the time.
  auto history = checker_.HistoryAsOperator
                     ? checker_.HistoryAsOperator(req.context, hm, handler::kHistoryLimit)
                     : Result<std::vector<app::HistoryItem>>(Fail(handler::NotWired("HistoryAsOperator")));
  if (!history) {
    renderStatus(w, safeError(t_, history.error()), httpx::ClassifyError(history.error()).first);
    return;
  }
  auto data = workspaceData(req.context, *entry, *result, *history);
  if (!data) {
    renderStatus(w, safeError(t_, data.error()), httpx::ClassifyError(data.error()).first);
    return;
  }
  // Must follow workspaceData, which may have filled in the present time. A repeated answer shows
  // when the guest was really checked and is marked as a replay.
  if (recorded) {
    data->Replayed = true;
    data->CheckedAt = recorded->OccurredAt;
  }
  if (handler::isHX(req)) {
    render(w, 200, "confirm_response", *data);
    return;
  }
  redirect(w, req);
}

// Signs the operator out and leaves the shift open, in contrast to CloseShift.
void Handler::Lock(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  handler::SecurityHeaders(w);
  handler::Form form;
  auto entry = requireMutation(w, req, form);
  if (!entry) return;
  if (auth_.Logout) {
    auth::app::LogoutCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = meta(*entry, "checker-web-lock");
    cmd.SessionID = entry->POSSessionID;
    (void)auth_.Logout(req.context, std::move(cmd));  // the browser is signed out whatever the auth service says
  }
  // Runs whether or not a logout operation was supplied, so the browser's own session ends in
  // either case.
  clearSession(w, req, entry->Token);
  redirect(w, req);
}

void Handler::CloseShift(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  handler::SecurityHeaders(w);
  handler::Form form;
  auto entry = requireMutation(w, req, form);
  if (!entry) return;
  auto m = meta(*entry, "checker-web-current-shift");
  auto current = shifts_.GetCurrentShift ? shifts_.GetCurrentShift(req.context, m)
                                         : Result<staff::Shift>(Fail(handler::NotWired("GetCurrentShift")));
  Status outcome = Ok();
  if (current) {
    staff::app::CloseShiftCommand cmd;
    // A second call of meta gives the closing its own command id, separate from that of the lookup
    // above.
    static_cast<shared::CommandMeta&>(cmd) = meta(*entry, "checker-web-shift-close");
    cmd.ID = current->ID;
    cmd.ClosedByEmployeeID = entry->ActorEmployeeID;
    cmd.ClosingCashAmount = 0;
    auto closed = shifts_.CloseShift ? shifts_.CloseShift(req.context, std::move(cmd))
                                     : Result<staff::Shift>(Fail(handler::NotWired("CloseShift")));
    if (!closed) outcome = Fail(closed.error());
  } else {
    outcome = Fail(current.error());
  }
  // No open shift means there is nothing left to close, so the sign-out goes ahead. Another error
  // stops here with the session intact, and the operator can try again.
  if (!outcome && !Is(outcome.error(), domainerror::kErrNotFound)) {
    renderStatus(w, safeError(t_, outcome.error()), httpx::ClassifyError(outcome.error()).first);
    return;
  }
  if (auth_.Logout) {
    auth::app::LogoutCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = meta(*entry, "checker-web-close-logout");
    cmd.SessionID = entry->POSSessionID;
    (void)auth_.Logout(req.context, std::move(cmd));  // the browser is signed out whatever the auth service says
  }
  clearSession(w, req, entry->Token);
  redirect(w, req);
}

// Asks for no session, so a browser that has not signed in can load these files too.
void Handler::Assets(posapi::ApiResponseWriter& w, posapi::ApiRequest& req) {
  w.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  std::string_view path = req.path;
  auto not_found = [&w] {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteStatus(404);
    (void)w.Write("404 page not found\n");  // the connection may be gone; nothing more to do
  };
  if (!path.starts_with(handler::kAssetsPrefix)) {
    not_found();
    return;
  }
  // "/mobile/checker/assets/app.js" becomes "app.js", a name relative to the assets tree. The
  // prefix was tested above, so the cut stays within the path.
  std::string_view name = path.substr(std::string_view(handler::kAssetsPrefix).size());
  auto file = assets_.Read(name);
  if (!file) {
    not_found();
    return;
  }
  // The type goes by the file's ending, and other endings are sent as plain bytes. An asset of a
  // new kind that the browser must recognise needs its own branch.
  std::string_view type = "application/octet-stream";
  if (name.ends_with(".js")) type = "text/javascript; charset=utf-8";
  else if (name.ends_with(".css")) type = "text/css; charset=utf-8";
  w.SetHeader("Content-Type", type);
  w.WriteStatus(200);
  (void)w.Write(*file);  // the connection may be gone; nothing more to do
}

}  // namespace norva::checker::web
