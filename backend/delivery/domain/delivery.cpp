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
  const bool valid =
      !delivery::Blank(ID) && !delivery::Blank(RestaurantID) && !delivery::Blank(NodeDeviceID) && FromSeq > 0 &&
      ToSeq >= FromSeq && ConfigRevision > 0 && LowWater >= 0 &&
      (ResetPolicy == kResetPolicyNever || ResetPolicy == kResetPolicyYearly || ResetPolicy == kResetPolicyMonthly) &&
      numbering::ValidateTemplate(Template).has_value() && numbering::SingleSequence(Template).has_value();
  if (!valid) return Fail(domainerror::kErrInvalidDomainOperation, "published delivery number block is invalid");
  return Ok();
}

}  // namespace norva::delivery
