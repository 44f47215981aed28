#pragma once
// A print failure: why one delivery attempt of a document did not print. Its failure code is the
// error's text and becomes the target's last error (kept only when it is a "PRINT_" code); its reason
// code goes to the target's reason code, the failure code standing in for a blank one.

#include <string>
#include <string_view>

#include "common/platform/base/error.h"

namespace norva::printing::app {

struct PrintFailure {
  std::string Code;
  std::string Reason;
  // The reason code to store: the reason, or the code when the reason is blank.
  std::string ReasonCode() const { return Reason.empty() ? Code : Reason; }
};

// An error whose message is the code, carrying the failure.
inline Error NewPrintFailure(std::string code, std::string reason = "") {
  return Error::New(code).WithPayload(PrintFailure{std::move(code), std::move(reason)});
}

// The failures the print road raises itself (senders add their own).
inline constexpr char kPrintExpired[] = "expired";
inline constexpr char kPrintRoutingInvalid[] = "PRINT_ROUTING_INVALID";
inline constexpr char kReasonPrinterNotFound[] = "PRINTER_NOT_FOUND";
inline constexpr char kPrintTemplateNotConfigured[] = "PRINT_TEMPLATE_NOT_CONFIGURED";
inline constexpr char kReasonTemplateFailed[] = "TEMPLATE_FAILED";
inline constexpr char kPrintPayloadRenderFailed[] = "PRINT_PAYLOAD_RENDER_FAILED";
inline constexpr char kReasonRenderFailed[] = "RENDER_FAILED";
inline constexpr char kPrintTemplateRenderFailed[] = "PRINT_TEMPLATE_RENDER_FAILED";
inline constexpr char kPrintCodepageFailed[] = "PRINT_CODEPAGE_FAILED";
inline constexpr char kReasonCodepageFailed[] = "CODEPAGE_FAILED";
// A claim whose worker never recorded an outcome, found once its lease outlived the step limit.
inline constexpr char kPrintLeaseExpired[] = "PRINT_LEASE_EXPIRED";
inline constexpr char kReasonLeaseExpired[] = "LEASE_EXPIRED";

}  // namespace norva::printing::app
