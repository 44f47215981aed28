// The published delivery references: cancel reasons, number blocks, ordering settings and the
// preparation override, each valid as published and refused on every broken rule.

#include "backend/delivery/domain/delivery.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/delivery/domain/prep_override.h"
#include "backend/platform/domainerror/domainerror.h"

namespace norva::delivery::delivery_test {

using namespace std::chrono_literals;
using pricing::domain::OrderingSettings;
using pricing::domain::ScheduleException;
using pricing::domain::ScheduleInterval;

// Filled by position, so reordering the members of CancelReason changes what these values mean.
// The sort order of 0 is the lowest one accepted.
CancelReason Reason() {
  return {"r-1", "no_courier", "Нет курьера", "No courier", "Tidak ada kurir", "ask", true, true, 0};
}

TEST(CancelReasonTest, RefusesEachBrokenRule) {
  ASSERT_TRUE(Reason().ValidateReference());
  // Each entry spoils one field of a valid reason. "Ask" shows that dispositions are
  // case-sensitive, and 65 bytes is one over the code limit.
  const std::vector<std::function<void(CancelReason&)>> breaks = {
      [](CancelReason& r) { r.ID = " "; },
      [](CancelReason& r) { r.Code = ""; },
      [](CancelReason& r) { r.Code = std::string(65, 'c'); },
      [](CancelReason& r) { r.NameRU = " "; },
      [](CancelReason& r) { r.NameEN = ""; },
      [](CancelReason& r) { r.NameID = "\t"; },
      [](CancelReason& r) { r.StockDisposition = "Ask"; },
      [](CancelReason& r) { r.SortOrder = -1; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh copy for each entry keeps an earlier break from causing a later refusal. The index
    // printed on failure points to the entry in the list.
    CancelReason r = Reason();
    breaks[i](r);
    auto st = r.ValidateReference();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().message(), "invalid domain operation: published delivery cancel reason is invalid") << i;
    EXPECT_TRUE(Is(st.error(), domainerror::kErrInvalidDomainOperation));
  }
  // The exact limit of 64 bytes is still accepted, which pins the boundary from the other side.
  CancelReason longest = Reason();
  longest.Code = std::string(64, 'c');
  EXPECT_TRUE(longest.ValidateReference());
}

// Also filled by position. The first sequence and the configuration revision sit at their minimum
// of 1, and the empty period bucket is valid.
NumberBlock Block() { return {"b-1", "rest-1", "node-1", "", 1, 100, 1, "D-{SEQ:4}", "never", 10, 0}; }

TEST(NumberBlockTest, RefusesEachBrokenRule) {
  ASSERT_TRUE(Block().ValidateReference());
  // ToSeq = 0 fails because it falls below the block's FromSeq of 1. The last two templates hold
  // no sequence placeholder and two of them, where exactly one is required.
  const std::vector<std::function<void(NumberBlock&)>> breaks = {
      [](NumberBlock& b) { b.ID = ""; },           [](NumberBlock& b) { b.RestaurantID = " "; },
      [](NumberBlock& b) { b.NodeDeviceID = ""; }, [](NumberBlock& b) { b.FromSeq = 0; },
      [](NumberBlock& b) { b.ToSeq = 0; },         [](NumberBlock& b) { b.ConfigRevision = 0; },
      [](NumberBlock& b) { b.LowWater = -1; },     [](NumberBlock& b) { b.ResetPolicy = "weekly"; },
      [](NumberBlock& b) { b.Template = "D-"; },   [](NumberBlock& b) { b.Template = "{SEQ:2}-{SEQ:2}"; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    NumberBlock b = Block();
    breaks[i](b);
    auto st = b.ValidateReference();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().message(), "invalid domain operation: published delivery number block is invalid") << i;
  }
}

// Ordering is switched on here, which makes a mode and the pickup preparation minutes mandatory;
// the entries that remove them depend on that.
OrderingSettings Ordering() {
  OrderingSettings s;
  s.OrderingEnabled = true;
  s.FulfillmentModes = std::vector<std::string>{"delivery", "pickup"};
  s.PickupPreparationMinutes = 20;
  // The second interval runs past midnight: an end before the start is valid, and only equal times
  // are refused.
  s.Schedule.Intervals = {{1, "10:00", "22:00"}, {5, "18:00", "02:00"}};
  // 2026-12-15 is a Tuesday.
  s.Schedule.DateExceptions = {{"2026-12-15", false, {{2, "12:00", "16:00"}}}, {"2026-12-31", true, {}}};
  return s;
}

TEST(PublishedOrderingTest, RefusesEachBrokenRule) {
  ASSERT_TRUE(ValidatePublishedOrdering(Ordering()));
  // Apart from the alert limits, which have their own message, these breaks share one refusal
  // text. The first entry pushes a third mode, which breaks both the limit of two and the ban on
  // repeats.
  const std::vector<std::function<void(OrderingSettings&)>> breaks = {
      [](OrderingSettings& s) { s.FulfillmentModes->push_back("delivery"); },
      [](OrderingSettings& s) {
        s.FulfillmentModes = std::vector<std::string>{"pickup", "pickup"};
      },
      [](OrderingSettings& s) { s.FulfillmentModes = std::vector<std::string>{"courier"}; },
      [](OrderingSettings& s) { s.PickupPreparationMinutes = 1441; },
      [](OrderingSettings& s) {
        s.Schedule.Intervals.push_back({8, "10:00", "11:00"});
      },
      [](OrderingSettings& s) {
        // 24:00 is not accepted as a clock time; the next entry fails for its missing leading
        // zero.
        s.Schedule.Intervals.push_back({1, "24:00", "11:00"});
      },
      [](OrderingSettings& s) {
        s.Schedule.Intervals.push_back({1, "9:00", "11:00"});
      },
      [](OrderingSettings& s) {
        s.Schedule.Intervals.push_back({1, "11:00", "11:00"});
      },
      [](OrderingSettings& s) {
        // The date is already among the exceptions, so the repeat is refused even though the new
        // entry is well formed by itself.
        s.Schedule.DateExceptions.push_back({"2026-12-15", true, {}});
      },
      [](OrderingSettings& s) {
        s.Schedule.DateExceptions.push_back({"2026-02-30", true, {}});
      },
      [](OrderingSettings& s) {
        // 2026-12-31 is a Thursday, weekday 4, so the weekday is right and the refusal comes from
        // giving a closed date an interval.
        s.Schedule.DateExceptions[1].Intervals = {{4, "10:00", "11:00"}};
      },
      [](OrderingSettings& s) { s.Schedule.DateExceptions[0].Intervals[0].Weekday = 3; },
      [](OrderingSettings& s) { s.FulfillmentModes = std::vector<std::string>{}; },
      [](OrderingSettings& s) { s.PickupPreparationMinutes.reset(); },
      [](OrderingSettings& s) {
        // One more than the 100 weekly intervals allowed; each copy is valid by itself.
        s.Schedule.Intervals.assign(101, {1, "10:00", "11:00"});
      },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    OrderingSettings s = Ordering();
    breaks[i](s);
    auto st = ValidatePublishedOrdering(s);
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().message(), "invalid domain operation: published delivery ordering is invalid") << i;
  }
  // With ordering switched off, the modes and the preparation minutes may both be absent, while
  // the schedule stays in place.
  OrderingSettings off = Ordering();
  off.OrderingEnabled = false;
  off.FulfillmentModes.reset();
  off.PickupPreparationMinutes.reset();
  EXPECT_TRUE(ValidatePublishedOrdering(off));

  // The rest of the settings must be valid, because the alert range check comes last and names the
  // offending key in its message.
  OrderingSettings alert = Ordering();
  alert.AlertSettings.AlertPrepareWarnMinutes = -1;
  auto st = ValidatePublishedOrdering(alert);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "invalid domain operation: published delivery setting alert_prepare_warn_minutes must be between 0 and 1440");
}

// Set at 10:00 on the date, with 15 extra minutes lasting one hour. The breaks below shift the
// expiry relative to SetAt.
deliveryprep::State Prep() {
  const Time set_at = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 10h;
  return {"rest-1", "node-1", "chg-1", 1, 15, set_at, set_at + 60min, "emp-1", "Kitchen is overloaded"};
}

TEST(PrepOverrideStateTest, RefusesEachBrokenRule) {
  ASSERT_TRUE(Prep().Validate());
  deliveryprep::State cleared = Prep();
  // A cleared override has no extra minutes and expires the moment it is set. The last break keeps
  // the 15 minutes with that same expiry and is refused.
  cleared.ExtraMinutes = 0;
  cleared.ExpiresAt = cleared.SetAt;
  EXPECT_TRUE(cleared.Validate());
  // The expiry breaks cover a span that is too long (25 hours), a negative one, and 90 seconds,
  // which is not a whole number of minutes.
  const std::vector<std::function<void(deliveryprep::State&)>> breaks = {
      [](auto& s) { s.RestaurantID = ""; },
      [](auto& s) { s.NodeDeviceID = ""; },
      [](auto& s) { s.ChangeID = ""; },
      [](auto& s) { s.EmployeeID = ""; },
      [](auto& s) { s.Version = 0; },
      [](auto& s) { s.ExtraMinutes = 1441; },
      [](auto& s) { s.ExtraMinutes = -1; },
      [](auto& s) { s.SetAt = Time{}; },
      [](auto& s) { s.Reason = "  "; },
      [](auto& s) { s.Reason = std::string(1001, 'r'); },
      [](auto& s) { s.ExpiresAt = s.SetAt + 25h; },
      [](auto& s) { s.ExpiresAt = s.SetAt - 1min; },
      [](auto& s) { s.ExpiresAt = s.SetAt + 90s; },
      [](auto& s) { s.ExpiresAt = s.SetAt; },  // extra minutes without a duration
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    deliveryprep::State s = Prep();
    breaks[i](s);
    auto st = s.Validate();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().message(), "invalid delivery preparation state") << i;
  }
}

}  // namespace norva::delivery::delivery_test
