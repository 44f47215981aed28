#pragma once
// A print failure: why one delivery attempt of a document did not print. Its failure code is the
// error's text and becomes the target's last error (kept only when it is a "PRINT_" code); its reason
// code goes to the target's reason code, the failure code standing in for a blank one. A failure
// after part of the document may have left for the printer says so: the document's next send then
// prints as a copy.

#include <string>
#include <string_view>

#include "common/platform/base/error.h"

namespace norva::printing::app {

struct PrintFailure {
  std::string Code;
  std::string Reason;
  // Some of the document's bytes may be on paper: a write that failed after its first byte left, a
  // request the adapter may have begun to print, a claim that expired while it was being sent.
  bool MayHavePrinted = false;
  // The reason code to store: the reason, or the code when the reason is blank.
  std::string ReasonCode() const { return Reason.empty() ? Code : Reason; }
};

// An error whose message is the code, carrying the failure.
inline Error NewPrintFailure(std::string code, std::string reason = "", bool may_have_printed = false) {
  return Error::New(code).WithPayload(PrintFailure{std::move(code), std::move(reason), may_have_printed});
}

// Whether the error is a print failure after which part of the document may be on paper.
inline bool MayHavePrinted(const Error& err) {
  const PrintFailure* failure = As<PrintFailure>(err);
  return failure != nullptr && failure->MayHavePrinted;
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
