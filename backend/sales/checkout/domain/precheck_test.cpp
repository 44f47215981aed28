// The precheck's money rules: what a payment, a cancellation and a supersession may do.

#include <gtest/gtest.h>

#include <limits>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/domain/precheck.h"
#include "testing/refusal.h"

namespace norva::checkout::precheck_test {

using namespace domainerror;

// Gives version 1 of an unpaid bill with the other amounts at zero. The currency goes in as " rub
// ", so every bill built here also passes through the trimming and upper-casing.
Precheck Issued(std::int64_t total) {
  auto p = NewIssuedVersion("p-1", "o-1", 1, std::nullopt, PrecheckTotals{.CurrencyCode = " rub ", .Total = total},
                            Time{});
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Of 1000, a payment of 400 leaves 600 due. Then 601 is refused for being one unit over, and
// exactly 600 closes the bill.
TEST(PrecheckTest, PaymentsAddUpAndTheExactRemainderCloses) {
  Precheck p = Issued(1000);
  EXPECT_EQ(p.CurrencyCode, "RUB");
  ASSERT_TRUE(p.ApplyCapturedPayment(400, Time{}));
  EXPECT_EQ(p.Status, kPrecheckIssued);
  EXPECT_EQ(p.RemainingTotal, 600);
  // Kept to show that the refused overpayment leaves the paid total at 400.
  Precheck before = p;
  auto over = p.ApplyCapturedPayment(601, Time{});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "domain invariant violation: precheck overpayment is not allowed");
  EXPECT_EQ(p.PaidTotal, before.PaidTotal);
  ASSERT_TRUE(p.ApplyCapturedPayment(600, Time{} + std::chrono::seconds(5)));
  EXPECT_TRUE(p.IsFullyPaid());
  EXPECT_EQ(p.RemainingTotal, 0);
  ASSERT_TRUE(p.ClosedAt.has_value());
  // Once closed, even the smallest amount is refused, as an invariant violation.
  EXPECT_TRUE(Is(testkit::RefusalOf(p.ApplyCapturedPayment(1, Time{})), kErrDomainInvariantViolation));
}

TEST(PrecheckTest, RefusedPaymentsChangeNothing) {
  struct Case {
    std::int64_t total, paid, amount;
    const ErrorKind* kind;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Zero and negative amounts are a bad request, whatever is due; an amount beyond what is due
  // breaks a rule of the bill. The two must stay separate error kinds. With a total of 0 nothing
  // is due, so 1 is already too much.
  const Case cases[] = {
      {1000, 0, 0, &kErrInvalidDomainOperation},
      {1000, 0, -1, &kErrInvalidDomainOperation},
      {0, 0, 1, &kErrDomainInvariantViolation},
      // An amount near the int64 limit must not wrap the sum into an accepted one.
      {1000, 999, max, &kErrDomainInvariantViolation},
  };
  for (const Case& c : cases) {
    Precheck p = Issued(c.total);
    // An earlier payment of zero would itself be refused, so it is left out.
    if (c.paid > 0) {
      ASSERT_TRUE(p.ApplyCapturedPayment(c.paid, Time{}));
    }
    auto r = p.ApplyCapturedPayment(c.amount, Time{});
    ASSERT_FALSE(r) << c.amount;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.amount;
    EXPECT_EQ(p.PaidTotal, c.paid);
  }
}

// A part payment of 100 out of 500 is enough to block both operations.
TEST(PrecheckTest, CancelAndSupersedeOnlyUnpaid) {
  Precheck p = Issued(500);
  ASSERT_TRUE(p.ApplyCapturedPayment(100, Time{}));
  EXPECT_EQ(testkit::RefusalOf(p.Cancel(Time{}, "m", "r")).message(),
            "domain invariant violation: cannot cancel paid precheck");
  EXPECT_EQ(testkit::RefusalOf(p.Supersede(Time{})).message(),
            "domain invariant violation: cannot supersede paid precheck");
  Precheck q = Issued(500);
  // A blank employee id does not stop the cancellation but is stored as absent, while the reason
  // is stored trimmed.
  ASSERT_TRUE(q.Cancel(Time{}, "  ", " why "));
  EXPECT_EQ(q.Status, kPrecheckCancelled);
  EXPECT_FALSE(q.CancelledByEmployeeID.has_value());
  EXPECT_EQ(q.CancellationReason, "why");
  // Nothing was paid here; the cancelled status alone makes the refusal.
  EXPECT_FALSE(q.Supersede(Time{}));
}

TEST(PrecheckTest, NewVersionRefusals) {
  struct Case {
    std::string id, order, currency;
    std::int64_t version, total;
    std::optional<std::string> supersedes;
    std::string message;
  };
  // Each row breaks a single rule, so the message shows which check refused it.
  const Case cases[] = {
      {" ", "o", "RUB", 1, 1, std::nullopt, "precheck id and order_id are required"},
      {"p", "o", "RU", 1, 1, std::nullopt, "currency_code is required"},
      {"p", "o", "RUB", 0, 1, std::nullopt, "precheck version must be positive"},
      {"p", "o", "RUB", 1, -1, std::nullopt, "precheck total cannot be negative"},
      {"p", "o", "RUB", 2, 1, std::string(" "), "supersedes_precheck_id cannot be empty"},
  };
  for (const Case& c : cases) {
    auto p = NewIssuedVersion(c.id, c.order, c.version, c.supersedes,
                              PrecheckTotals{.CurrencyCode = c.currency, .Total = c.total}, Time{});
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message(), "invalid domain operation: " + c.message);
  }
}

}  // namespace norva::checkout::precheck_test
