/*
 * Checks published cancel reasons and order number blocks, and settles the reason an operator
 * gives for a command. The two ValidateReference methods fold their rules into one yes or no, so a
 * refusal does not tell which rule failed. ResolveReasonDecision instead answers with a message
 * per rule, in a fixed order. It does not run ValidateReference on the reason it is given.
 */
#include "backend/delivery/domain/delivery.h"

#include <string_view>

#include "backend/platform/domainerror/domainerror.h"
#include "common/numbering/numbering.h"
#include "common/platform/base/strings.h"

namespace norva::delivery {

namespace delivery {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace delivery

Status CancelReason::ValidateReference() const {
  const bool valid = !delivery::Blank(ID) && !delivery::Blank(Code) && Code.size() <= kMaxCancelReasonCodeBytes &&
                     !delivery::Blank(NameRU) && !delivery::Blank(NameEN) && !delivery::Blank(NameID) &&
                     (StockDisposition == kStockDispositionAsk || StockDisposition == kStockDispositionWriteOff ||
                      StockDisposition == kStockDispositionNoWriteOff) &&
                     SortOrder >= 0;
  if (!valid) return Fail(domainerror::kErrInvalidDomainOperation, "published delivery cancel reason is invalid");
  return Ok();
}

Status NumberBlock::ValidateReference() const {
  // The sequence bounds are inclusive, so a block from 5 to 5 holds a single number. PeriodBucket
  // and NextSeq take no part in the check.
  const bool valid =
      !delivery::Blank(ID) && !delivery::Blank(RestaurantID) && !delivery::Blank(NodeDeviceID) && FromSeq > 0 &&
      ToSeq >= FromSeq && ConfigRevision > 0 && LowWater >= 0 &&
      (ResetPolicy == kResetPolicyNever || ResetPolicy == kResetPolicyYearly || ResetPolicy == kResetPolicyMonthly) &&
      numbering::ValidateTemplate(Template).has_value() && numbering::SingleSequence(Template).has_value();
  if (!valid) return Fail(domainerror::kErrInvalidDomainOperation, "published delivery number block is invalid");
  return Ok();
}

Result<ReasonDecision> ResolveReasonDecision(const CancelReason* reason, std::string_view code,
                                             std::string_view comment, std::string_view chosen_disposition) {
  using namespace domainerror;
  const std::string_view trimmed_code = TrimSpace(code);
  const std::string_view trimmed_comment = TrimSpace(comment);
  if (trimmed_code.empty()) return Fail(kErrInvalidDomainOperation, "reason_code is required");
  // The null test must come first, as the rest reads through the pointer. Comparing the codes also
  // refuses a reason looked up for some other code.
  if (reason == nullptr || reason->Code != trimmed_code || !reason->Active) {
    return Fail(kErrInvalidDomainOperation, "reason_code is unknown or inactive");
  }
  // Measured in bytes after trimming, so outer spaces are free but a Cyrillic letter in UTF-8
  // costs two.
  if (trimmed_comment.size() > kMaxReasonCommentBytes) {
    return Fail(kErrInvalidDomainOperation, "reason comment is too long");
  }
  if (reason->RequiresComment && trimmed_comment.empty()) {
    return Fail(kErrInvalidDomainOperation, "reason comment is required for this reason");
  }
  ReasonDecision decision{.Code = std::string(trimmed_code), .Comment = std::string(trimmed_comment)};
  if (reason->StockDisposition == kStockDispositionAsk) {
    // The choice is not trimmed and must match exactly; "ask" itself is no answer.
    if (chosen_disposition != kStockDispositionWriteOff && chosen_disposition != kStockDispositionNoWriteOff) {
      return Fail(kErrInvalidDomainOperation, "stock_disposition must be chosen for this reason");
    }
    decision.StockDisposition = std::string(chosen_disposition);
  } else {
    // An empty choice accepts the fixed disposition, and repeating it is harmless. For a
    // "write_off" reason, "" and "write_off" both resolve to "write_off", while "no_write_off" is
    // refused.
    if (!chosen_disposition.empty() && chosen_disposition != reason->StockDisposition) {
      return Fail(kErrInvalidDomainOperation, "stock_disposition is fixed by the reason");
    }
    decision.StockDisposition = reason->StockDisposition;
  }
  return decision;
}

}  // namespace norva::delivery
