/*
 * Turns an error into an HTTP answer and writes it. ClassifyError picks the status from the
 * error's kind and text, then the code from the error and that status, then the message key from
 * the code, falling back to the status. WriteError adds the request id, logs the error and sets
 * the headers before the JSON body and status go out. Many codes hang on phrases inside the
 * message, matched without regard to case, so rewording an error can change what clients receive.
 * Rules are tried in order and the first that holds wins, so the order of the checks and tables
 * matters.
 */
#include "backend/platform/http/httpx.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/domainerror/storage_failure.h"
#include "backend/platform/http/json_io.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"

namespace norva::httpx {

namespace classify_internal {

using namespace norva::domainerror;

// The message contains the phrase, letter case ignored.
bool Contains(const norva::Error& err, std::string_view phrase) { return ContainsFold(err.message(), phrase); }

// Decides 401 against 400 or 403 in StatusForError. Any mention of session_id is enough, so a
// validation message that names the field for another reason also becomes a 401.
bool SessionRequired(const norva::Error& err) {
  return Contains(err, "session_id") || Contains(err, "operator flow");
}

// CodeForError asks this only for forbidden errors, and ahead of PermissionDenied, so a message
// that fits both is reported as a context mismatch.
bool ContextMismatch(const norva::Error& err) {
  return Contains(err, "session context does not match") || Contains(err, "requested device context");
}

// Both parts must occur, with the permission's name free to stand between them: "permission
// pos.sync.view is required" matches, while "permission denied" does not and ends as plain
// FORBIDDEN.
bool PermissionDenied(const norva::Error& err) {
  return Contains(err, "permission ") && Contains(err, " is required");
}

// An error can carry several kinds, and the first test that holds sets the status: not found
// wrapping forbidden gives 404. The tests expect 409 for kErrTransferPreviewStale, which is not
// named here, so such kinds depend on Is matching them through a listed one.
int StatusForError(const norva::Error& err) {
  if (Is(err, kErrStorageArchiveApplyFailed)) return 500;
  if (Is(err, kErrCapabilityNotAvailable)) return 501;
  if (Is(err, kErrTransferDiscountBaseInsufficient)) return 422;
  // Has to agree with CodeForError, which turns every 401 into a session code before it looks at
  // the validation codes.
  if (Is(err, kErrInvalidDomainOperation)) return SessionRequired(err) ? 401 : 400;
  if (Is(err, kErrNotFound)) return 404;
  // A forbidden error is a 401 when the session itself is the trouble, ended or not given, and a
  // 403 when the session stands but the action is refused.
  if (Is(err, kErrForbidden)) return (Contains(err, "session is not active") || SessionRequired(err)) ? 401 : 403;
  if (Is(err, kErrGuestsUnavailable)) return 503;
  if (Is(err, kErrGuestsCloudUnavailable)) return 503;
  if (Is(err, kErrAdapterUnavailable)) return 503;
  if (Is(err, kErrTooManyRequests)) return 429;
  if (Is(err, kErrSaleUnavailable)) return 409;
  if (Is(err, kErrDomainInvariantViolation)) return 409;
  if (Is(err, kErrDuplicateResource)) return 409;
  if (Is(err, kErrDuplicateCommand)) return 409;
  // Errors without a known kind land here, even when their text equals that of a kind.
  return 500;
}

// One row of a phrase table. The phrase may stand anywhere in the message; both views point at
// string literals, so rows own nothing.
struct PhraseCode {
  std::string_view phrase;
  std::string_view code;
};

// The first phrase the message contains decides; empty when none does.
std::string_view KitchenValidationCode(const norva::Error& err) {
  static constexpr PhraseCode kKitchen[] = {
      {"kitchen warehouse required", "KITCHEN_WAREHOUSE_REQUIRED"},
      {"kitchen receipt line item required", "KITCHEN_RECEIPT_LINE_ITEM_REQUIRED"},
      {"kitchen receipt line total required", "KITCHEN_RECEIPT_LINE_TOTAL_REQUIRED"},
      {"kitchen write-off reason required", "KITCHEN_WRITE_OFF_REASON_REQUIRED"},
      {"kitchen inventory count empty", "KITCHEN_INVENTORY_COUNT_EMPTY"},
      {"kitchen production recipe required", "KITCHEN_PRODUCTION_RECIPE_REQUIRED"},
      {"kitchen recipe suggestion limit exceeded", "KITCHEN_RECIPE_SUGGESTION_LIMIT_EXCEEDED"},
  };
  for (const PhraseCode& entry : kKitchen) {
    if (Contains(err, entry.phrase)) return entry.code;
  }
  // Empty tells CodeForError to use VALIDATION_FAILED.
  return {};
}

// Invariant-violation details with codes of their own, tested in this order.
constexpr PhraseCode kInvariantPhrases[] = {
    {"order revision context", "ORDER_MENU_CONTEXT_STALE"},
    {"live menu refresh is disabled", "ORDER_MENU_REFRESH_DISABLED"},
    {"menu refresh is only available for an open order", "ORDER_MENU_REFRESH_NOT_OPEN"},
    {"excluded from current menu; resolve them before applying menu refresh", "ORDER_MENU_REFRESH_CONFLICT"},
    {"payment drafts require an active order", "PAYMENT_DRAFT_ORDER_INACTIVE"},
    {"pin must uniquely", "DUPLICATE_PIN"},
    {"active precheck", "ACTIVE_PRECHECK_CONFLICT"},
    {"check printer route is required", "CASH_SESSION_PRINTER_ROUTE_REQUIRED"},
    {"open employee shift is required", "ORDER_SHIFT_REQUIRED"},
    {"open cash session is required", "CASH_SESSION_REQUIRED"},
    {"requires open cash session", "CASH_SESSION_REQUIRED"},
    // The Russian texts of the same refusal: a payment, and a drawer event, without an open cash session.
    {"оплата требует открытую кассовую смену", "CASH_SESSION_REQUIRED"},
    {"без открытой кассовой смены", "CASH_SESSION_REQUIRED"},
    {"open order already exists for table", "OPEN_ORDER_ALREADY_EXISTS"},
    {"max_open_orders reached", "MAX_OPEN_ORDERS_REACHED"},
    {"outbox", "OUTBOX_RECOVERY_CONFLICT"},
    {"printer cannot be printed to as configured", "PRINTER_NOT_PRINTABLE"},
};

// Keeps the address of the kind, so Is is asked about the shared kind object and not about its
// text.
struct KindCode {
  const ErrorKind* kind;
  std::string_view code;
};

// The kinds whose code follows from the kind alone, ahead of every phrase rule.
constexpr KindCode kLeadingKinds[] = {
    {&kErrStorageArchiveApplyFailed, "STORAGE_ARCHIVE_APPLY_FAILED"},
    {&kErrCapabilityNotAvailable, "CAPABILITY_NOT_AVAILABLE"},
    {&kErrTransferDiscountBaseInsufficient, "TRANSFER_DISCOUNT_BASE_INSUFFICIENT"},
    {&kErrTransferPreviewStale, "TRANSFER_PREVIEW_STALE"},
    {&kErrTransferBlockedByPayment, "TRANSFER_PAYMENT_IN_PROGRESS"},
    {&kErrIdempotencyKeyReused, "IDEMPOTENCY_CONFLICT"},
    {&kErrExpectedVersionStale, "VERSION_CONFLICT"},
    {&kErrStateTransitionNotAllowed, "STATE_CONFLICT"},
    {&kErrDeliveryOrderingUnavailable, "DELIVERY_ORDERING_UNAVAILABLE"},
    {&kErrDeliveryReadyAtExpired, "DELIVERY_READY_AT_EXPIRED"},
    {&kErrDeliveryPriceApprovalRequired, "DELIVERY_PRICE_APPROVAL_REQUIRED"},
    {&kErrDeliveryPriceComparisonChanged, "DELIVERY_PRICE_CHANGED"},
    {&kErrDeliveryIntakeExpired, "DELIVERY_INTAKE_EXPIRED"},
    {&kErrDeliveryNumberBlockExhausted, "DELIVERY_NUMBER_BLOCK_EXHAUSTED"},
    {&kErrTooManyRequests, "RATE_LIMITED"},
    {&kErrDuplicateCommand, "DUPLICATE_COMMAND"},
    {&kErrQuarantinedItemRequiresExternalOrder, "QUARANTINED_ITEM_RESTRICTED"},
    {&kErrSourceMenuItemRequiresExternalOrder, "MENU_SOURCE_RESTRICTED"},
    {&kErrMenuItemOfAnotherSource, "MENU_SOURCE_MISMATCH"},
};

// Takes the status already chosen by StatusForError, but looks only at whether it is 401. Its
// order of kinds differs from that function's, so an error with two kinds can take its status from
// one and its code from the other: not found wrapping forbidden gives 404 with FORBIDDEN.
std::string_view CodeForError(const norva::Error& err, int status) {
  for (const KindCode& entry : kLeadingKinds) {
    if (Is(err, *entry.kind)) return entry.code;
  }
  // Stands ahead of the validation rules, so a validation error wrapping this kind answers 400
  // with SALE_STOP_LIST_CONFLICT.
  if (Is(err, kErrSaleUnavailable)) {
    return Contains(err, "excluded from current menu") ? "ORDER_EXCLUDED_ITEM" : "SALE_STOP_LIST_CONFLICT";
  }
  // Must precede the rules by kind; otherwise "session_id is required" on a validation error would
  // answer 401 with VALIDATION_FAILED.
  if (status == 401) return Contains(err, "session is not active") ? "SESSION_REVOKED" : "SESSION_REQUIRED";
  // Only the forbidden errors with a telling phrase return here. The plain FORBIDDEN waits until
  // after the guests and adapter kinds, which therefore win when an error carries both.
  if (Is(err, kErrForbidden)) {
    if (ContextMismatch(err)) return "SESSION_CONTEXT_MISMATCH";
    if (PermissionDenied(err)) return "PERMISSION_DENIED";
    if (Contains(err, "pin is invalid")) return "PIN_INVALID";
  }
  // The cloud kind is tested before the general guests kind, so an error that matches both keeps
  // the narrower code.
  if (Is(err, kErrGuestsCloudUnavailable)) return "GUESTS_CLOUD_UNAVAILABLE";
  if (Is(err, kErrGuestsUnavailable)) return "GUESTS_UNAVAILABLE";
  if (Is(err, kErrAdapterUnavailable)) return "ADAPTER_UNAVAILABLE";
  if (Is(err, kErrForbidden)) return "FORBIDDEN";
  if (Is(err, kErrNotFound)) {
    return Contains(err, "kitchen recipe not found") ? "KITCHEN_RECIPE_NOT_FOUND" : "NOT_FOUND";
  }
  if (Is(err, kErrInvalidDomainOperation)) {
    std::string_view kitchen = KitchenValidationCode(err);
    return kitchen.empty() ? "VALIDATION_FAILED" : kitchen;
  }
  if (Is(err, kErrDomainInvariantViolation)) {
    // The first matching row wins, so a phrase that contains another, or a broad one such as
    // "outbox", must not be moved ahead of a narrower one it would hide.
    for (const PhraseCode& entry : kInvariantPhrases) {
      if (Contains(err, entry.phrase)) return entry.code;
    }
    return "CONFLICT";
  }
  if (Is(err, kErrDuplicateResource)) return "CONFLICT";
  return "INTERNAL_ERROR";
}

// Used when the code has no key of its own. STATE_CONFLICT at 409 becomes errors.conflict, and
// ADAPTER_UNAVAILABLE at 503 falls to the default, errors.server.
std::string_view DefaultMessageKey(int status) {
  switch (status) {
    case 400:
    case 422: return "errors.validation";
    case 401: return "errors.session.required";
    case 403: return "errors.permission";
    case 404: return "errors.not_found";
    case 409: return "errors.conflict";
    case 429: return "errors.rateLimit";
    default: return "errors.server";
  }
}

// The key of a code that has one of its own; empty otherwise.
std::string_view MessageKeyForCode(std::string_view code) {
  // The codes are distinct and compared whole, so the order of rows has no effect. A new code
  // works without a row here, but then shares the general key of its status.
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"FORBIDDEN", "errors.permission"},
      {"NOT_FOUND", "errors.not_found"},
      {"PIN_INVALID", "errors.auth.pinInvalid"},
      {"RATE_LIMITED", "errors.rateLimit"},
      {"DUPLICATE_PIN", "errors.conflict_duplicate_pin"},
      {"INTERNAL_ERROR", "errors.server"},
      {"SESSION_REVOKED", "errors.session.revoked"},
      {"SESSION_REQUIRED", "errors.session.required"},
      {"DUPLICATE_COMMAND", "errors.conflict_duplicate_command"},
      {"PERMISSION_DENIED", "errors.permission"},
      {"VALIDATION_FAILED", "errors.validation"},
      {"GUESTS_UNAVAILABLE", "errors.guests.unavailable"},
      {"ORDER_EXCLUDED_ITEM", "errors.order.excludedItem"},
      {"MENU_SOURCE_MISMATCH", "errors.order.sourceMismatch"},
      {"ORDER_SHIFT_REQUIRED", "errors.shift.required"},
      {"CASH_SESSION_REQUIRED", "errors.cashSession.required"},
      {"MENU_SOURCE_RESTRICTED", "errors.order.sourceRestricted"},
      {"MAX_OPEN_ORDERS_REACHED", "errors.order.maxOpenOrdersReached"},
      {"SALE_STOP_LIST_CONFLICT", "errors.stopListConflict"},
      {"KITCHEN_RECIPE_NOT_FOUND", "errors.kitchen.recipeNotFound"},
      {"ORDER_MENU_CONTEXT_STALE", "errors.order.menuContextStale"},
      {"SESSION_CONTEXT_MISMATCH", "errors.session.contextMismatch"},
      {"ACTIVE_PRECHECK_CONFLICT", "errors.conflict_active_precheck"},
      {"CAPABILITY_NOT_AVAILABLE", "errors.delivery.courierUnavailable"},
      {"GUESTS_CLOUD_UNAVAILABLE", "errors.guests.cloudUnavailable"},
      {"OPEN_ORDER_ALREADY_EXISTS", "errors.order.openAlreadyExists"},
      {"KITCHEN_WAREHOUSE_REQUIRED", "errors.kitchen.warehouseRequired"},
      {"ORDER_MENU_REFRESH_NOT_OPEN", "errors.order.menuRefreshNotOpen"},
      {"QUARANTINED_ITEM_RESTRICTED", "errors.order.quarantinedRestricted"},
      {"ORDER_MENU_REFRESH_CONFLICT", "errors.order.menuRefreshConflict"},
      {"ORDER_MENU_REFRESH_DISABLED", "errors.order.menuRefreshDisabled"},
      {"PAYMENT_DRAFT_ORDER_INACTIVE", "errors.order.paymentDraftOrderInactive"},
      {"KITCHEN_INVENTORY_COUNT_EMPTY", "errors.kitchen.inventoryCountEmpty"},
      {"KITCHEN_WRITE_OFF_REASON_REQUIRED", "errors.kitchen.writeOffReasonRequired"},
      {"KITCHEN_PRODUCTION_RECIPE_REQUIRED", "errors.kitchen.productionRecipeRequired"},
      {"KITCHEN_RECEIPT_LINE_ITEM_REQUIRED", "errors.kitchen.receiptLineItemRequired"},
      {"CASH_SESSION_PRINTER_ROUTE_REQUIRED", "errors.cash.printerRouteRequired"},
      {"KITCHEN_RECEIPT_LINE_TOTAL_REQUIRED", "errors.kitchen.receiptLineTotalRequired"},
      {"KITCHEN_RECIPE_SUGGESTION_LIMIT_EXCEEDED", "errors.kitchen.recipeSuggestionLimitExceeded"},
  };
  for (const auto& [known, key] : kKeys) {
    if (known == code) return key;
  }
  return {};
}

// Whole seconds, rounded up; negative waits are 0.
std::string RetryAfterSeconds(Duration wait) {
  // Rounding up keeps a client from coming back too early: 29.2 s becomes 30 and 1 ns becomes 1.
  // For -400 ms ceil yields negative zero, which the test below lets through and the integer cast
  // turns into a plain 0.
  double seconds = std::ceil(std::chrono::duration<double>(wait).count());
  if (seconds < 0) seconds = 0;
  return fmt::format("{}", static_cast<std::int64_t>(seconds));
}

// The identity value of a header, else of the query parameter when the header is empty, masked.
std::string MaskedIdentity(const Request& req, std::string_view header, std::string_view query) {
  // A header that is present but empty counts as missing, so the query value gets its chance.
  std::string value = req.Header(header);
  if (value.empty() && !query.empty()) value = req.Query(query);
  return logging::MaskID(value);
}

// The one place here where the error's full message is put out. The answer carries only code and
// key, so the log record, tied to it by the request id, is where the cause can be read.
void LogAPIError(const Request& req, const norva::Error& err, int status, std::string_view code,
                 const std::string& request_id) {
  // Statuses from 500 up, 501 and 503 included, are logged as errors; refusals of the client's
  // request are warnings.
  logging::Level level = status < 500 ? logging::kLevelWarn : logging::kLevelError;
  std::string action = std::string(req.Method()) + " " + std::string(req.Path());
  logging::Default()->Log(req.Ctx(), level, "api вернул безопасную ошибку",
                          {{"request_id", request_id},
                           {"operation", "http.error"},
                           {"action", std::move(action)},
                           {"result", "rejected"},
                           {"status", status},
                           {"error_code", code},
                           {"node_device_id", MaskedIdentity(req, "X-Node-Device-ID", "node_device_id")},
                           {"client_device_id", MaskedIdentity(req, "X-Client-Device-ID", "client_device_id")},
                           {"session_id", MaskedIdentity(req, "X-Session-ID", "")},
                           {"actor_employee_id", MaskedIdentity(req, "X-Actor-Employee-ID", "")},
                           {"internal_error", err.message()}});
}

}  // namespace classify_internal

// The three steps depend on each other in this order: the code needs the status, and the key needs
// the code. The correlation id is left for WriteError, since no request is known here.
std::pair<int, ErrorBody> ClassifyError(const norva::Error& err) {
  using namespace classify_internal;
  const int status = StatusForError(err);
  ErrorBody body;
  body.Code = std::string(CodeForError(err, status));
  std::string_view key = MessageKeyForCode(body.Code);
  body.MessageKey = std::string(key.empty() ? DefaultMessageKey(status) : key);
  if (status == 429) {
    // An error without a RetryAfter payload still answers 429, only without details.
    if (const RetryAfter* retry = As<RetryAfter>(err)) {
      body.Details["retry_after_seconds"] = RetryAfterSeconds(retry->duration);
    }
  }
  return {status, std::move(body)};
}

// Without a request there is no id to pass on and nothing is logged, but the answer is otherwise
// the same.
void WriteError(ResponseWriter& w, const norva::Error& err, const Request* req) {
  // Comes first so that whatever the handler held can be let go before the classifying, logging
  // and encoding.
  w.AnswerBegins();
  auto [status, body] = ClassifyError(err);
  if (req != nullptr) {
    std::string request_id = RequestIDFromContext(req->Ctx());
    body.CorrelationID = request_id;
    if (!request_id.empty()) w.SetHeader("X-Request-ID", request_id);
    // Must run before the body is moved into the response below, because it reads the code from
    // it.
    classify_internal::LogAPIError(*req, err, status, body.Code, request_id);
  }
  // Also reads the code before the move, and sets the header before JSON writes the status.
  w.SetHeader("X-Error-Code", body.Code);
  JSON(w, status, ErrorResponse{std::move(body)});
}

void JSON(ResponseWriter& w, int status) {
  w.AnswerBegins();
  w.SetHeader("Content-Type", "application/json");
  w.WriteStatus(status);
}

namespace httpx_internal {

// Does not call AnswerBegins: that hook belongs before the encoding, and the text arrives here
// already encoded.
void WriteJSONText(ResponseWriter& w, int status, std::string encoded) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteStatus(status);
  encoded += '\n';
  (void)w.WriteOwned(std::move(encoded));  // the client may be gone; nothing to do about it here
}

}  // namespace httpx_internal

}  // namespace norva::httpx
