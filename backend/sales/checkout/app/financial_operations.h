#pragma once
// The steps of a financial operation that refunds, cancellations and compensations share
// (financial_operations.cpp).

#include <string>
#include <string_view>

#include "backend/sales/checkout/app/service.h"

namespace norva::checkout::app::financial_operations {

// A refund passes whenever; a cancellation only while the sale's shift is open, the node's cash
// session is on that shift and it is still the check's business day.
Status EnsureFinancialBoundary(std::string_view type, const staff::Shift& original_shift,
                               const cash::CashSession& session, std::string_view check_business_date,
                               std::string_view current_business_date);
Result<std::string> PrecheckIDForCheck(const Check& check);
Result<RawJSON> BuildFinancialOperationSnapshot(const Operation& op, const Check* check, Time now);
Status InsertOperation(Repository& repo, const Context& ctx, const Operation& op);

}  // namespace norva::checkout::app::financial_operations
