/*
 * Decides whether a record of money given back is consistent in itself, reading only its own
 * fields and changing nothing. The operation's test goes from identity and payment binding through
 * cash ownership to the amounts and the breakdown, and returns the first failure it meets. It asks
 * only that items exist; each item has its own test, which takes the owning operation's id and
 * currency and is called separately.
 */
#include "backend/sales/checkout/domain/financial.h"

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::checkout {

namespace financial {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The match is exact: neither "Refund" nor " refund" passes for "refund".
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

}  // namespace financial

Status Operation::Validate() const {
  using namespace domainerror;
  using financial::Blank;
  if (Blank(ID) || Blank(EdgeOperationID) || Blank(RestaurantID) || Blank(PrecheckID)) {
    return Fail(kErrInvalidDomainOperation, "financial operation identity is required");
  }
  // Two shapes are allowed. Without a compensation the operation corrects a check, so a check id
  // is needed and no origin payment may be set. With one, the origin payment is needed and the
  // check id may be empty, as an order can be compensated without ever being closed.
  const bool bound = CompensationID.empty() ? OriginPaymentID.empty() && !Blank(CheckID)
                                            : !Blank(CompensationID) && !Blank(OriginPaymentID);
  if (!bound) return Fail(kErrInvalidDomainOperation, "compensation payment binding is required");
  // External money never passed through a cash session, so any cash field is refused. No employee
  // is asked for, since a provider fact can open a compensation.
  if (SettlementScope == kSettlementExternal) {
    if (!DeviceID.empty() || !CashSessionID.empty() || !ShiftID.empty() || !OriginalShiftID.empty() ||
        Blank(EvidenceID) || Blank(CompensationID)) {
      return Fail(kErrInvalidDomainOperation, "external compensation requires evidence without cash ownership");
    }
  } else if (SettlementScope.empty() || SettlementScope == kSettlementRestaurant) {
    // An empty scope lands here too and gets the same demands as "restaurant".
    if (Blank(DeviceID) || Blank(CashSessionID) || Blank(ShiftID) || Blank(OriginalShiftID) ||
        Blank(CreatedByEmployeeID) || !EvidenceID.empty()) {
      return Fail(kErrInvalidDomainOperation, "restaurant compensation requires cash ownership");
    }
  } else {
    return Fail(kErrInvalidDomainOperation, "invalid compensation settlement scope");
  }
  // Runs before the general disposition test, so a compensation with any other disposition, even
  // an unknown one, fails with this message.
  if (!CompensationID.empty() && InventoryDisposition != kNoStockEffect) {
    return Fail(kErrInvalidDomainOperation, "financial compensation does not move stock");
  }
  if (!financial::OneOf(Type, {kOperationCancellation, kOperationRefund}) ||
      !financial::OneOf(Kind, {kOperationFull, kOperationPartial}) || Status != kOperationRecorded) {
    return Fail(kErrInvalidDomainOperation, "unsupported financial operation state");
  }
  if (Amount <= 0 || Blank(Currency)) return Fail(kErrInvalidDomainOperation, "positive amount and currency are required");
  if (DiscountTotal < 0 || SurchargeTotal < 0 || TaxTotal < 0) {
    return Fail(kErrInvalidDomainOperation, "financial operation totals must be non-negative");
  }
  if (!financial::OneOf(InventoryDisposition, {kNoStockEffect, kReturnToStock, kWriteOffWaste, kManualReview})) {
    return Fail(kErrInvalidDomainOperation, "unsupported inventory disposition");
  }
  // A creation time of exactly zero since the epoch counts as not set.
  if (Blank(BusinessDateLocal) || Blank(Reason) || CreatedAt.time_since_epoch().count() == 0) {
    return Fail(kErrInvalidDomainOperation, "business date, reason and created_at are required");
  }
  if (Items.empty()) return Fail(kErrInvalidDomainOperation, "financial operation requires at least one item");
  std::int64_t sum = 0;
  if (PaymentBreakdown) {
    for (const PaymentBreakdownEntry& e : *PaymentBreakdown) {
      if (Blank(e.Method) || e.Amount <= 0) return Fail(kErrInvalidDomainOperation, "payment breakdown entry is invalid");
      sum += e.Amount;
    }
  }
  // An absent or empty breakdown leaves the sum at 0 and fails here, because the amount is already
  // known to be positive. For 500, cash 300 plus card 200 passes.
  if (sum != Amount) return Fail(kErrInvalidDomainOperation, "payment breakdown must equal operation amount");
  return Ok();
}

Status OperationItem::Validate(std::string_view operation_id, std::string_view operation_currency) const {
  using namespace domainerror;
  using financial::Blank;
  if (Blank(ID) || Blank(OperationID) || TrimSpace(OperationID) != TrimSpace(operation_id)) {
    return Fail(kErrInvalidDomainOperation, "operation item identity is required");
  }
  if (!financial::OneOf(Scope,
                        {kItemWholeCheck, kItemOrderLine, kItemModifierLine, kItemServiceCharge, kItemTip, kItemPayment})) {
    return Fail(kErrInvalidDomainOperation, "unsupported operation item scope");
  }
  // Case and outer spaces are ignored in the currency: " rub" matches "RUB".
  if (Amount <= 0 || ToUpperASCII(TrimSpace(Currency)) != ToUpperASCII(TrimSpace(operation_currency))) {
    return Fail(kErrInvalidDomainOperation, "operation item amount/currency is invalid");
  }
  if (TaxAmount < 0) return Fail(kErrInvalidDomainOperation, "operation item tax_amount must be non-negative");
  if (Scope == kItemOrderLine && (!OrderLineID || Blank(*OrderLineID))) {
    return Fail(kErrInvalidDomainOperation, "order_line item requires order_line_id");
  }
  if (Scope == kItemPayment && (!PaymentID || Blank(*PaymentID))) {
    return Fail(kErrInvalidDomainOperation, "payment item requires payment_id");
  }
  // An absent quantity passes; a present 0 does not.
  if (Quantity && *Quantity <= 0) return Fail(kErrInvalidDomainOperation, "operation item quantity must be positive");
  return Ok();
}

}  // namespace norva::checkout
