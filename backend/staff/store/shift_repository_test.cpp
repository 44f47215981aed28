// The staff store's shift rows: what is written NULL, how rows read back, the recent list's order and
// limit, and the open-shift reads.

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/staff/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::staff::store::shift_repository_test {

using namespace testkit;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

class ShiftStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.SeedSite(); }

  // The record comes out already closed, with the close time equal to the opening time and 900 as
  // closing cash. A test that needs an open shift must change the status and clear the closing
  // employee itself.
  Shift Open(std::string id, std::string opened_at) {
    return Shift{.ID = std::move(id),
                 .RestaurantID = kRestaurant,
                 .DeviceID = kNode,
                 .OpenedByEmployeeID = kEmployee,
                 .ClosedByEmployeeID = std::string(kEmployee),
                 .Status = kShiftClosed,
                 .BusinessDateLocal = "2024-05-01",
                 .OpenedAt = At(opened_at),
                 .ClosedAt = At(opened_at),
                 .OpeningCashAmount = 700,
                 .ClosingCashAmount = 900,
                 .CreatedAt = At(opened_at),
                 .UpdatedAt = At(opened_at)};
  }

  // Must stay above repo_, which is built from this fixture's handle.
  MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(ShiftStoreTest, InsertLeavesClosingFieldsNullAndReadsThemBackAbsent) {
  // ClosedAt and the closing cash of 900 stay set on purpose here: the insert has to drop them.
  // The quarter second checks that fractions are kept.
  Shift shift = Open("s-1", "2024-05-01T10:00:00.25Z");
  shift.Status = kShiftOpen;
  shift.ClosedByEmployeeID.reset();
  ASSERT_TRUE(repo_.CreateShift(ctx_, shift));

  auto read = repo_.GetShift(ctx_, "s-1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->OpenedAt, At("2024-05-01T10:00:00.25Z"));
  EXPECT_EQ(read->OpeningCashAmount, 700);
  EXPECT_FALSE(read->ClosedAt.has_value());            // written NULL whatever the record said
  EXPECT_FALSE(read->ClosingCashAmount.has_value());
  EXPECT_FALSE(read->ClosedByEmployeeID.has_value());
  // Both open reads must find the shift now, so that their not-found answers after the close mean
  // something.
  ASSERT_TRUE(repo_.GetOpenShiftByDevice(ctx_, kNode));
  ASSERT_TRUE(repo_.GetOpenShiftByEmployee(ctx_, kRestaurant, kEmployee));

  read->Status = kShiftClosed;
  read->ClosedByEmployeeID = kEmployee;
  read->ClosedAt = At("2024-05-01T18:00:00Z");
  // Zero is a real closing amount and must come back as 0, not as an absent value.
  read->ClosingCashAmount = 0;
  read->UpdatedAt = *read->ClosedAt;
  ASSERT_TRUE(repo_.UpdateShiftClosed(ctx_, *read));
  auto closed = repo_.GetShift(ctx_, "s-1");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ClosingCashAmount, std::optional<std::int64_t>(0));
  EXPECT_EQ(closed->ClosedAt, std::optional<Time>(At("2024-05-01T18:00:00Z")));

  // Covers an unknown id and the two open reads, which must stop matching now that s-1 is closed.
  for (auto missing : {repo_.GetShift(ctx_, "nope"), repo_.GetOpenShiftByDevice(ctx_, kNode),
                       repo_.GetOpenShiftByEmployee(ctx_, kRestaurant, kEmployee)}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), domainerror::kErrNotFound));
  }

  // A stored time that does not parse reads as the zero time.
  ASSERT_TRUE(fixture_.db()->ExecContext(ctx_, "UPDATE shifts SET opened_at = '2024-05-01 10:00:00'"));
  // The stored text has a space for the T and no zone, so it is not RFC 3339, yet the read itself
  // still succeeds.
  auto odd = repo_.GetShift(ctx_, "s-1");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->OpenedAt, Time{});
}

TEST_F(ShiftStoreTest, RecentShiftsNewestFirstUpToTheLimit) {
  // Inserted as the 1st, 3rd and 2nd of May, so neither insertion order nor its reverse gives the
  // expected 3rd then 2nd.
  for (const char* at : {"2024-05-01T08:00:00Z", "2024-05-03T08:00:00Z", "2024-05-02T08:00:00Z"}) {
    ASSERT_TRUE(repo_.CreateShift(ctx_, Open(std::string("s-") + at, at)));
  }
  auto two = repo_.ListRecentShiftsByEmployee(ctx_, kRestaurant, kEmployee, 2);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(0).OpenedAt, At("2024-05-03T08:00:00Z"));
  EXPECT_EQ(two->at(1).OpenedAt, At("2024-05-02T08:00:00Z"));
  // The employee has shifts, but under another restaurant, so the filter leaves an empty list and
  // no error.
  auto other = repo_.ListRecentShiftsByEmployee(ctx_, "rest-9", kEmployee, 5);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

}  // namespace norva::staff::store::shift_repository_test
