/*
 * Tests how a cancel reason, a comment and a chosen stock disposition resolve to a decision or a
 * refusal, and when a preparation override is in force. The first test runs a table of cases
 * through one loop; the second checks the edges of the time window.
 */
#include <gtest/gtest.h>

#include "backend/delivery/domain/delivery.h"
#include "backend/delivery/domain/prep_override.h"
#include "backend/platform/domainerror/domainerror.h"

namespace norva::delivery::reason_test {

// Builds a reason whose code is "guest_left", active and with no comment required unless told
// otherwise, so a case spells out just what it varies.
CancelReason Reason(std::string disposition, bool requires_comment = false, bool active = true) {
  return CancelReason{.ID = "r1", .Code = "guest_left", .NameRU = "ушёл", .NameEN = "left", .NameID = "pergi",
                      .StockDisposition = std::move(disposition), .RequiresComment = requires_comment,
                      .Active = active};
}

struct Case {
  const char* name;
  // An empty optional reaches the resolver as a null pointer, the form of a reason that was not
  // found.
  std::optional<CancelReason> reason;
  std::string code;
  std::string comment;
  std::string chosen;
  const char* want;  // the decision's disposition, or the refusal's detail
  bool ok;
};

TEST(ResolveReasonDecision, TableOfCases) {
  // The pair sits on both sides of the comment limit: 1000 is accepted and 1001 refused.
  const std::string k1000(1000, 'x');
  const std::string k1001(1001, 'x');
  // The first case passes its code with spaces around it and still expects "guest_left" in the
  // decision, so it also covers trimming of the code.
  std::vector<Case> cases = {
      {"fixed, nothing chosen", Reason("write_off"), " guest_left ", "", "", "write_off", true},
      {"fixed, same chosen", Reason("write_off"), "guest_left", "", "write_off", "write_off", true},
      {"fixed, other chosen", Reason("write_off"), "guest_left", "", "no_write_off",
       "stock_disposition is fixed by the reason", false},
      {"ask, nothing chosen", Reason("ask"), "guest_left", "", "", "stock_disposition must be chosen for this reason",
       false},
      {"ask, chosen", Reason("ask"), "guest_left", "", "write_off", "write_off", true},
      {"blank code", Reason("ask"), "  ", "", "", "reason_code is required", false},
      {"no reason", std::nullopt, "guest_left", "", "", "reason_code is unknown or inactive", false},
      {"other code", Reason("write_off"), "other", "", "", "reason_code is unknown or inactive", false},
      {"inactive", Reason("write_off", false, false), "guest_left", "", "", "reason_code is unknown or inactive",
       false},
      {"comment of 1000 bytes", Reason("write_off"), "guest_left", k1000, "", "write_off", true},
      {"comment of 1001 bytes", Reason("write_off"), "guest_left", k1001, "", "reason comment is too long", false},
      {"comment required, spaces", Reason("write_off", true), "guest_left", "   ", "",
       "reason comment is required for this reason", false},
  };
  for (const Case& c : cases) {
    // Names the running case in a failure message, since the assertions below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    auto got = ResolveReasonDecision(c.reason ? &*c.reason : nullptr, c.code, c.comment, c.chosen);
    if (c.ok) {
      // A failed ASSERT leaves the whole test, so the decision is not read when there is none; the
      // cases after it do not run either.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->StockDisposition, c.want);
      EXPECT_EQ(got->Code, "guest_left");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), domainerror::kErrInvalidDomainOperation));
    // The table holds the detail alone; the prefix comes from the domain error kind.
    EXPECT_EQ(got.error().message(), std::string("invalid domain operation: ") + c.want);
  }
}

TEST(PrepOverrideState, ActiveExtraHoldsFromSetAtUntilExpiresAt) {
  const Time set = Time{} + std::chrono::hours(500000);
  deliveryprep::State s{.RestaurantID = "r", .NodeDeviceID = "n", .ChangeID = "c", .Version = 1,
                        .ExtraMinutes = 15, .SetAt = set, .ExpiresAt = set + std::chrono::minutes(30),
                        .EmployeeID = "e", .Reason = "rush"};
  // One nanosecond on each side of both ends shows that the start is inclusive and the end
  // exclusive: 0, 15, 15, 0.
  EXPECT_EQ(s.ActiveExtra(set - std::chrono::nanoseconds(1)), 0);
  EXPECT_EQ(s.ActiveExtra(set), 15);
  EXPECT_EQ(s.ActiveExtra(s.ExpiresAt - std::chrono::nanoseconds(1)), 15);
  EXPECT_EQ(s.ActiveExtra(s.ExpiresAt), 0);
}

}  // namespace norva::delivery::reason_test
