#pragma once
// The entrance checker's browser pages under "/mobile/checker": PIN login, the personal-shift gate,
// the choice of the entrance section, ticket checks with their history, closing the shift and locking
// the screen. Pages are drawn on the server; a browser with htmx swaps fragments, one without it posts
// plain forms and follows redirects. Signed-in browsers are kept in memory (session_store.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/app/service.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/pos/api/transport.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/reference/domain/time_zone.h"
#include "backend/staff/app/shift_service.h"
#include "backend/terminal/app/startup_status.h"
#include "backend/ticket/checker/app/service.h"
#include "backend/ticket/domain/ticket_unit.h"
#include "backend/ticket/checker/web/catalog.h"
#include "backend/ticket/checker/web/session_store.h"
#include "common/platform/base/result.h"
#include "common/platform/embed/embed.h"
#include "common/platform/htmltmpl/htmltmpl.h"

namespace norva::checker::web {

// The auth service operations the pages call. An operation left empty refuses with the
// capability-not-available kind.
struct AuthOperations {
  std::function<Result<auth::app::PinLoginResult>(const Context&, auth::app::PinLoginCommand)> PinLogin;
  std::function<Result<auth::app::PinLoginResult>(const Context&, std::string_view session_id,
                                                  std::string_view node_device_id, std::string_view client_device_id)>
      GetSession;
  std::function<Result<auth::AuthSession>(const Context&, auth::app::LogoutCommand)> Logout;
};

// The shift service operations the pages call.
struct ShiftOperations {
  std::function<Result<staff::Shift>(const Context&, const shared::CommandMeta&)> GetCurrentShift;
  std::function<Result<staff::Shift>(const Context&, staff::app::OpenShiftCommand)> OpenShift;
  std::function<Result<staff::Shift>(const Context&, staff::app::CloseShiftCommand)> CloseShift;
};

// The entrance checker service operations the pages call.
struct CheckerOperations {
  std::function<Result<app::Context>(const Context&, const shared::CommandMeta&)> ContextAsOperator;
  std::function<Result<app::Context>(const Context&, const shared::CommandMeta&, std::string_view section_id)>
      SelectSectionAsOperator;
  std::function<Result<app::ConfirmResult>(const Context&, const shared::CommandMeta&, std::string_view code)>
      ConfirmTicketAsOperator;
  std::function<Result<std::vector<app::HistoryItem>>(const Context&, const shared::CommandMeta&, int limit)>
      HistoryAsOperator;
  // What an earlier check of the command id decided, read when a check repeated under its id is
  // refused as a duplicate (app::Service::RecordedAttemptAsOperator).
  std::function<Result<app::RecordedAttempt>(const Context&, const shared::CommandMeta&, std::string_view command_id)>
      RecordedAttemptAsOperator;
  // The operator's restaurant, read for its time zone: the history shows its clock times in that
  // zone. When empty, or when the read fails, they are shown in UTC.
  std::function<Result<reference::Restaurant>(const Context&, std::string_view restaurant_id)> GetRestaurant;
  // A ticket unit by its id, read so that a result and the history rows name the ticket as its paper
  // does (its number in the cash shift and the end of its printed code) and tell a used ticket from a
  // voided one. When empty, or when the read fails, the rows name the ticket by the end of its id.
  std::function<Result<ticket::TicketUnit>(const Context&, std::string_view ticket_id)> GetTicketUnit;
};

// The operations of the in-process services (each may be null: its operations then stay empty).
AuthOperations AuthOperationsOf(std::shared_ptr<auth::app::Service> auth);
ShiftOperations ShiftOperationsOf(std::shared_ptr<staff::app::ShiftService> shifts);
CheckerOperations CheckerOperationsOf(std::shared_ptr<app::Service> checker);

// The node's start-up status for a request.
using StartupFunc = std::function<Result<terminal::app::StartupStatus>(const Context&)>;

// What a test may replace: the clock of session expiry, the secure random source of the tokens, the
// embedded file tree (its "templates" and "assets" folders) and the limits of the session store.
struct HandlerOptions {
  std::shared_ptr<const clock::Clock> Clock;  // the system clock when null
  idgen::RandomSource Random;                 // OpenSSL's when empty
  const embed::FileTree* Files = nullptr;     // the checker tree compiled into the program when null
  SessionStoreLimits Sessions;                // idle time and bound of the signed-in browsers
};

// The banner of a status answer.
struct statusView {
  std::string Kind;  // the banner's class: "danger" for every answer here
  std::string Message;
};

// A checked ticket as the pages name it.
struct ticketLabel {
  std::int64_t DisplayNumber = 0;  // its number in the cash shift, as the ticket prints it; 0 when unknown
  std::string CodeEnd;             // the last characters of its code as a 32-column ticket prints it
  std::string Status;              // "active", "used" or "voided"; empty when unknown
};

// The narrowest ticket paper prints its code in 32 columns and cuts what does not fit; the pages show
// the end of what is printed, so that screen and paper share those characters on every ticket.
inline constexpr int kTicketPaperColumns = 32;
inline constexpr std::size_t kTicketCodeEndLength = 8;
// The last characters of the ticket number as a ticket printed at kTicketPaperColumns shows it.
std::string PrintedCodeEnd(std::string_view ticket_number);

// A scan's own id as the page sends it with every sending of that scan ("scan_id"): 16 to 64 URL-safe
// Base64 characters. A check that carries one is journalled under a command id made of the node, it
// and the code, so that the same scan sent again (by the browser after a reset, by the staff, after a
// restart of the node, after the browser lost its cookies and with them its device) is the same
// command.
bool IsScanID(std::string_view text);
// "checker-web-confirm-" and 24 characters of the SHA-256 of the node device id, the scan id and the
// trimmed code.
std::string ScanCommandID(std::string_view node_device_id, std::string_view scan_id, std::string_view code);

// The client device a browser logs in as: "checker-web-", the node device id, "-" and the browser's
// device token (the device cookie).
std::string BrowserClientDevice(std::string_view node_device_id, std::string_view device_token);

// What every template receives.
struct pageData {
  std::string Lang;
  std::string View;  // "login", "shift_gate" or "workspace"
  const catalog* T = nullptr;
  std::optional<terminal::app::StartupStatus> Startup;
  bool Ready = false;
  std::string LoginCSRF;
  std::string CSRF;
  // A signed-in page's session: how long it lasts unused, and how long it has left at most (the page
  // hides whole codes once it has ended); both zero on a page signed out.
  std::chrono::milliseconds SessionIdle{0};
  std::chrono::milliseconds SessionLeft{0};
  app::Context Context;
  std::vector<app::HistoryItem> History;
  reference::TimeZone Zone;  // the restaurant's zone of the history's clock times; UTC by default
  std::optional<app::ConfirmResult> Result;
  Time CheckedAt{};  // when the result's check was recorded; the zero time when unknown
  // The result is what this page's own earlier sending of the same scan decided (its answer was lost
  // on the way back), read back rather than decided again.
  bool Replayed = false;
  std::map<std::string, ticketLabel> Tickets;  // the tickets of the result and the history, by id
  std::optional<statusView> Status;
  std::optional<topology::RestaurantSection> SelectedSection;
  std::vector<std::string> PinDigits;
  std::vector<int> PinDots;
};

// The cookie names and path of the pages.
inline constexpr char kSessionCookie[] = "norva_pos_checker_session";
inline constexpr char kLoginCSRFCookie[] = "norva_pos_checker_login_csrf";
// The browser's own client device: its PIN logins count against this browser, not against every
// browser of the node.
inline constexpr char kDeviceCookie[] = "norva_pos_checker_device";
inline constexpr char kCookiePath[] = "/mobile/checker";

class Handler {
 public:
  // Use New.
  Handler(AuthOperations auth, ShiftOperations shifts, CheckerOperations checker, StartupFunc startup,
          htmltmpl::Set templates, embed::FileTree assets, HandlerOptions options);

  void Index(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void Login(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void OpenShift(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void SelectSection(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void Confirm(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void Lock(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void CloseShift(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void Assets(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);

  // The signed-in browsers held now (tests and diagnostics).
  std::size_t SessionCount() const { return sessions_.Size(); }
  const catalog& Texts() const { return t_; }

 private:
  std::optional<webSession> authenticate(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  std::optional<webSession> requireMutation(posapi::ApiResponseWriter& w, posapi::ApiRequest& req,
                                            std::vector<std::pair<std::string, std::string>>& form);
  shared::CommandMeta meta(const webSession& entry, std::string_view prefix);
  Result<pageData> workspaceData(const Context& ctx, const webSession& entry, std::optional<app::ConfirmResult> result,
                                 std::optional<std::vector<app::HistoryItem>> history);
  reference::TimeZone historyZone(const Context& ctx, std::string_view restaurant_id);
  std::map<std::string, ticketLabel> ticketLabels(const Context& ctx, const std::optional<app::ConfirmResult>& result,
                                                  const std::vector<app::HistoryItem>& history);
  void renderLogin(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void render(posapi::ApiResponseWriter& w, int status, std::string_view name, const pageData& data);
  void renderStatus(posapi::ApiResponseWriter& w, const std::string& message, int status);
  void redirect(posapi::ApiResponseWriter& w, posapi::ApiRequest& req);
  void clearSession(posapi::ApiResponseWriter& w, posapi::ApiRequest& req, std::string_view token);
  Result<std::string> token(std::size_t bytes);
  pageData basePage(std::string view);
  // The session's idle time and what is left of it, for a signed-in page.
  void setSession(pageData& d, const webSession& entry);

  AuthOperations auth_;
  ShiftOperations shifts_;
  CheckerOperations checker_;
  StartupFunc startup_;
  htmltmpl::Set templates_;
  embed::FileTree assets_;
  sessionStore sessions_;
  catalog t_;
  std::shared_ptr<const clock::Clock> clock_;
  idgen::RandomSource random_;
};

// The handler over the services: the embedded "assets" folder is the root of the asset files and
// every "templates/*.tmpl" file is parsed as one template set with the function "denied". A missing
// folder or a template that does not parse fails.
Result<std::shared_ptr<Handler>> New(AuthOperations auth, ShiftOperations shifts, CheckerOperations checker,
                                     StartupFunc startup, HandlerOptions options = {});

// The checker pages' file tree compiled into the program ("templates/checker.tmpl", "assets/...").
const embed::FileTree& CheckerTree();

}  // namespace norva::checker::web
