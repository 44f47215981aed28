/*
 * Turns one audited operation and its outcome into a structured log record. The public functions
 * choose the level and the result word and pass them to Write, which joins them with the audit's
 * identity and data fields and hands everything to LogData. The two outcome functions branch on
 * the optional error: without one they take the plain success path, with one they go through
 * WriteFailure, which derives result, level, error code and reason from the error. Nothing is kept
 * between calls, and the caller's attributes are moved along the chain.
 */
#include "backend/commandkit/audit.h"

#include "backend/platform/http/httpx.h"
#include "common/platform/base/strings.h"

namespace norva::shared {

namespace audit_internal {

// The limit counts decoded characters, not bytes, so 512 two-byte letters (1024 bytes) still fit
// whole.
constexpr std::size_t kMaxReasonCodePoints = 512;

logging::DataLogFields FieldsOf(const Audit& audit, std::string_view result, std::string_view error_code) {
  logging::DataLogFields fields;
  fields.Operation = audit.Operation;
  fields.Action = audit.Action;
  fields.Result = std::string(result);
  fields.ErrorCode = std::string(error_code);
  // request_id stays empty: the audit names the command, the HTTP error log names the request.
  fields.NodeDeviceID = EffectiveNodeDeviceID(audit.Meta);
  // Copied as it stands, whereas the node id goes through EffectiveNodeDeviceID first.
  fields.ClientDeviceID = audit.Meta.ClientDeviceID;
  fields.SessionID = audit.Meta.SessionID;
  fields.ActorEmployeeID = audit.Meta.ActorEmployeeID;
  fields.DataObject = audit.DataObject;
  fields.DataObjectID = audit.DataObjectID;
  fields.DataDirection = audit.DataDirection;
  return fields;
}

void Write(const Context& ctx, const Audit& audit, logging::Level level, std::string_view msg,
           std::string_view result, std::string_view error_code, std::vector<logging::Attr> attrs) {
  logging::LogData(ctx, nullptr, level, msg, std::move(attrs), FieldsOf(audit, result, error_code));
}

// The error's message on one line, cut after 512 code points; empty when the message is blank.
std::string FailureReason(const Error& err) {
  // Trimming comes before the line breaks are replaced, so breaks at either end vanish instead of
  // turning into spaces.
  std::string_view message = TrimSpace(err.message());
  std::string reason;
  reason.reserve(message.size());
  std::size_t code_points = 0;
  std::size_t i = 0;
  while (i < message.size()) {
    // Tested only while input is left: a message of exactly 512 characters ends the loop uncut,
    // and the 513th brings the dots.
    if (code_points == kMaxReasonCodePoints) {
      reason += "...";
      break;
    }
    char32_t rune = 0;
    std::size_t len = DecodeRune(message, i, &rune);
    // Without this step a zero length would leave i where it is and the loop would never end.
    if (len == 0) len = 1;  // a stray byte counts as one character
    char c = message[i];
    // Each break character becomes its own space, so "\r\n" gives two.
    if (len == 1 && (c == '\r' || c == '\n' || c == '\t')) {
      reason += ' ';
    } else {
      reason.append(message.substr(i, len));
    }
    i += len;
    ++code_points;
  }
  return reason;
}

void WriteFailure(const Context& ctx, const Audit& audit, std::string_view msg, const Error& err,
                  std::vector<logging::Attr> attrs) {
  auto [status, body] = httpx::ClassifyError(err);
  std::string_view result = "failed";
  // An error classified as 2xx is recorded as "success" but still at WARN, because only "failed"
  // raises the level to ERROR. Statuses outside 2xx and 4xx keep "failed".
  if (status >= 200 && status <= 299) {
    result = "success";
  } else if (status >= 400 && status <= 499) {
    result = "rejected";
  }
  logging::Level level = result == "failed" ? logging::kLevelError : logging::kLevelWarn;
  std::string reason = FailureReason(err);
  // Appended last so that the caller's attributes keep their places before it.
  if (!reason.empty()) attrs.push_back({"reason", std::move(reason)});
  Write(ctx, audit, level, msg, result, body.Code, std::move(attrs));
}

}  // namespace audit_internal

void AuditAttempt(const Context& ctx, const Audit& audit, std::string_view msg, std::vector<logging::Attr> attrs) {
  audit_internal::Write(ctx, audit, logging::kLevelDebug, msg, "attempt", "", std::move(attrs));
}

void AuditTrace(const Context& ctx, const Audit& audit, std::string_view msg, std::vector<logging::Attr> attrs) {
  audit_internal::Write(ctx, audit, logging::kLevelTrace, msg, "attempt", "", std::move(attrs));
}

void AuditSuccess(const Context& ctx, const Audit& audit, std::string_view msg, std::vector<logging::Attr> attrs) {
  audit_internal::Write(ctx, audit, logging::kLevelDebug, msg, "success", "", std::move(attrs));
}

void AuditLifecycle(const Context& ctx, const Audit& audit, std::string_view msg, std::vector<logging::Attr> attrs) {
  audit_internal::Write(ctx, audit, logging::kLevelInfo, msg, "success", "", std::move(attrs));
}

void AuditOutcome(const Context& ctx, const Audit& audit, std::string_view msg, const std::optional<Error>& err,
                  std::vector<logging::Attr> attrs) {
  if (err) {
    audit_internal::WriteFailure(ctx, audit, msg, *err, std::move(attrs));
    return;
  }
  AuditSuccess(ctx, audit, msg, std::move(attrs));
}

void AuditLifecycleOutcome(const Context& ctx, const Audit& audit, std::string_view msg,
                           const std::optional<Error>& err, std::vector<logging::Attr> attrs) {
  if (err) {
    audit_internal::WriteFailure(ctx, audit, msg, *err, std::move(attrs));
    return;
  }
  AuditLifecycle(ctx, audit, msg, std::move(attrs));
}

}  // namespace norva::shared
