/*
 * Rules for print jobs: which scope a document type is routed by, what a new job must contain and
 * which error text may be stored. The scope mapping doubles as the list of accepted types, since
 * the type check asks it for a result and job validation asks the type check. The functions keep
 * no state between calls.
 */
#include "backend/printing/domain/print_job.h"

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::printing {

namespace print_job {

constexpr std::size_t kMaxSafeErrorBytes = 500;

}  // namespace print_job

Result<std::string> ScopeTypeForDocument(std::string_view document_type) {
  if (document_type == kDocumentReport) return std::string(kScopeRestaurant);
  if (document_type == kDocumentTicket || document_type == kDocumentCheckNonfiscal) {
    return std::string(kScopeSalesPoint);
  }
  if (document_type == kDocumentPrecheck || document_type == kDocumentKitchenService) {
    return std::string(kScopeSection);
  }
  return Fail(domainerror::kErrInvalidDomainOperation,
              "unsupported print document_type " + std::string(document_type));
}

// A branch added to the mapping therefore also makes that type pass ValidateForCreate.
bool IsQueueDocumentType(std::string_view document_type) { return ScopeTypeForDocument(document_type).has_value(); }

bool IsReprintSource(std::string_view source_kind) {
  constexpr std::string_view kSuffix = "_reprint";
  // The size test comes first because the unsigned subtraction would wrap on a shorter text;
  // "check_reprint" has 13 bytes, so its last 8 are compared.
  return source_kind.size() >= kSuffix.size() && source_kind.substr(source_kind.size() - kSuffix.size()) == kSuffix;
}

Status ValidateForCreate(const PrintJob& job) {
  using domainerror::kErrInvalidDomainOperation;
  // Trimming serves the test only: the job is const and keeps any surrounding spaces.
  if (TrimSpace(job.ID).empty() || TrimSpace(job.RestaurantID).empty() || TrimSpace(job.SourceKind).empty() ||
      TrimSpace(job.SourceID).empty()) {
    return Fail(kErrInvalidDomainOperation, "print job id, restaurant_id, source_kind and source_id are required");
  }
  if (!IsQueueDocumentType(job.DocumentType)) {
    return Fail(kErrInvalidDomainOperation, "unsupported print job document_type " + Quote(job.DocumentType));
  }
  if (job.Status.empty()) return Fail(kErrInvalidDomainOperation, "print job status is required");
  if (job.MaxAttempts <= 0) return Fail(kErrInvalidDomainOperation, "print job max_attempts must be positive");
  return Ok();
}

std::string SafePrintError(std::string_view text) {
  const std::string_view code = TrimSpace(text);
  // For a text under 6 bytes substr gives what there is, so it simply fails the comparison.
  if (code.size() > print_job::kMaxSafeErrorBytes || code.substr(0, 6) != "PRINT_") return kPrintDeliveryFailed;
  for (char c : code) {
    // One character outside the set rejects the whole text: "PRINT_TIMEOUT: 10s" fails at the
    // colon.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return kPrintDeliveryFailed;
  }
  return std::string(code);
}

}  // namespace norva::printing
