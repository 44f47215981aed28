// The validation of a financial operation and of its items, test by test in their fixed order.

#include "backend/sales/checkout/domain/financial.h"

#include <gtest/gtest.h>

#include <functional>

namespace norva::checkout::financial_test {

// Builds the baseline that each case alters: a full refund of 500 with no compensation and an
// empty settlement scope, so the restaurant rules apply and the cash fields must be filled. The
// breakdown, the amount and the single item agree on 500; a change to the baseline has to keep the
// breakdown equal to the amount, or the "valid" case fails.
Operation Valid() {
  Operation op{.ID = "op-1",
               .EdgeOperationID = "edge-1",
               .RestaurantID = "rest-1",
               .DeviceID = "node-1",
               .CashSessionID = "cs-1",
               .ShiftID = "sh-1",
               .OriginalShiftID = "sh-1",
               .CheckID = "chk-1",
               .PrecheckID = "pc-1",
               .Type = kOperationRefund,
               .Kind = kOperationFull,
               .Status = kOperationRecorded,
               .Amount = 500,
               .Currency = "RUB",
               .BusinessDateLocal = "2024-05-01",
               .InventoryDisposition = kNoStockEffect,
               .Reason = "wrong dish",
               .CreatedByEmployeeID = "emp-1",
               .PaymentBreakdown = std::vector<PaymentBreakdownEntry>{{.Method = "cash", .Amount = 500}},
               .CreatedAt = Time(std::chrono::seconds(1714550400))};
  op.Items.push_back(OperationItem{.ID = "it-1", .OperationID = "op-1", .Scope = kItemWholeCheck, .Amount = 500,
                                   .Currency = "RUB"});
  return op;
}

// Each case makes one change to a fresh valid operation and names the message expected. Where a
// change breaks two rules, the message also pins which one is tested first.
TEST(FinancialOperationValidate, EachRuleInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    const char* message;  // empty: valid
  };
  // Some rows depend on the order or on exact sums. "zero amount" also breaks the breakdown sum,
  // 500 against 0, yet must report the amount. "entry of 0" leaves the sum at 500, so only the
  // test of the single entry can catch it. "no breakdown" shows that an absent list is treated as
  // a sum of 0.
  const Case cases[] = {
      {"valid", [](Operation&) {}, ""},
      {"blank precheck", [](Operation& o) { o.PrecheckID = " "; }, "financial operation identity is required"},
      {"origin payment without compensation", [](Operation& o) { o.OriginPaymentID = "p-1"; },
       "compensation payment binding is required"},
      {"no check", [](Operation& o) { o.CheckID = ""; }, "compensation payment binding is required"},
      {"order without shift", [](Operation& o) { o.OriginalShiftID = ""; },
       "restaurant compensation requires cash ownership"},
      {"restaurant with evidence", [](Operation& o) { o.EvidenceID = "ev-1"; },
       "restaurant compensation requires cash ownership"},
      {"unknown scope", [](Operation& o) { o.SettlementScope = "elsewhere"; }, "invalid compensation settlement scope"},
      {"partial kind passes", [](Operation& o) { o.Kind = kOperationPartial; }, ""},
      {"unknown type", [](Operation& o) { o.Type = "void"; }, "unsupported financial operation state"},
      {"zero amount", [](Operation& o) { o.Amount = 0; }, "positive amount and currency are required"},
      {"negative tax", [](Operation& o) { o.TaxTotal = -1; }, "financial operation totals must be non-negative"},
      {"unknown disposition", [](Operation& o) { o.InventoryDisposition = "donate"; },
       "unsupported inventory disposition"},
      {"blank reason", [](Operation& o) { o.Reason = "  "; }, "business date, reason and created_at are required"},
      {"no items", [](Operation& o) { o.Items.clear(); }, "financial operation requires at least one item"},
      {"entry of 0", [](Operation& o) { o.PaymentBreakdown->push_back({.Method = "card", .Amount = 0}); },
       "payment breakdown entry is invalid"},
      {"sum 499", [](Operation& o) { o.PaymentBreakdown = {{{.Method = "cash", .Amount = 499}}}; },
       "payment breakdown must equal operation amount"},
      {"no breakdown", [](Operation& o) { o.PaymentBreakdown.reset(); },
       "payment breakdown must equal operation amount"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one change cannot leak into the next.
    Operation op = Valid();
    c.change(op);
    Status s = op.Validate();
    if (std::string(c.message).empty()) {
      // The streamed text is evaluated only when the expectation fails, so the error is not read
      // from a successful status.
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure. It leaves the whole test, so the later cases do not run.
      ASSERT_FALSE(s) << c.name;
      // The prefix comes from the wrapped kErrInvalidDomainOperation, so comparing the full text
      // checks the kind of error as well as the rule.
      EXPECT_EQ(s.error().message(), std::string("invalid domain operation: ") + c.message) << c.name;
    }
  }
}

// Works like the operation test, but on a single item checked against a fixed operation id and
// currency.
TEST(FinancialOperationItemValidate, EachRuleInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(OperationItem&)> change;
    const char* message;
  };
  // An empty message again means valid. The "payment with blank id" row sets the id to a space,
  // which shows that a present but blank id counts as missing, while the order line row leaves its
  // id absent.
  const Case cases[] = {
      {"valid", [](OperationItem&) {}, ""},
      {"lower-case currency matches", [](OperationItem& i) { i.Currency = " rub"; }, ""},
      {"other operation", [](OperationItem& i) { i.OperationID = "op-2"; }, "operation item identity is required"},
      {"unknown scope", [](OperationItem& i) { i.Scope = "check"; }, "unsupported operation item scope"},
      {"other currency", [](OperationItem& i) { i.Currency = "EUR"; }, "operation item amount/currency is invalid"},
      {"negative tax", [](OperationItem& i) { i.TaxAmount = -1; }, "operation item tax_amount must be non-negative"},
      {"order line without id", [](OperationItem& i) { i.Scope = kItemOrderLine; },
       "order_line item requires order_line_id"},
      {"payment with blank id", [](OperationItem& i) { i.Scope = kItemPayment, i.PaymentID = " "; },
       "payment item requires payment_id"},
      {"zero quantity", [](OperationItem& i) { i.Quantity = 0; }, "operation item quantity must be positive"},
  };
  for (const Case& c : cases) {
    // Copies the item out of the temporary operation, which is gone after this statement.
    OperationItem item = Valid().Items[0];
    c.change(item);
    // These match the baseline's id and currency, so a failure comes from the changed field alone.
    Status s = item.Validate("op-1", "RUB");
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), std::string("invalid domain operation: ") + c.message) << c.name;
    }
  }
}

}  // namespace norva::checkout::financial_test
