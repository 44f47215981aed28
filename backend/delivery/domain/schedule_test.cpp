// Admission of requested ready times against a restaurant's delivery schedule: night intervals past
// midnight, interval ends, date exceptions, immediate orders, the zone's offset at the instant, the
// configuration checks and the release time.

#include "backend/delivery/domain/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/delivery/domain/schedule_json.h"

namespace norva::delivery::schedule_test {

using namespace domainerror;

// Keeps the offset the text was written with, which AcceptSchedule compares with the zone's; the
// helper below yields a bare instant.
OffsetTime At(std::string_view text) { return ParseOffsetTime(text).value(); }
Time UTC(std::string_view text) { return ParseRFC3339(text).value(); }

// UTC, both modes, 20 minutes of preparation; Friday (5) 22:00-02:00 and every weekday 09:00-17:00.
ScheduleConfiguration Configuration() {
  std::vector<ScheduleInterval> intervals{{5, "22:00", "02:00"}};
  // Friday ends up with two intervals, the night one first, so cases on that day and on Saturday
  // morning exercise both.
  for (std::int64_t day = 1; day <= 7; ++day) intervals.push_back({day, "09:00", "17:00"});
  // Paused keeps its default of false and DateExceptions stays absent, so each test sets only what
  // it is about.
  return ScheduleConfiguration{.RestaurantID = "rest-1",
                               .Revision = 3,
                               .Timezone = "UTC",
                               .OrderingEnabled = true,
                               .Modes = std::vector<std::string>{"delivery", "pickup"},
                               .PickupPreparationMinutes = 20,
                               .Intervals = intervals};
}

// The default configuration is built anew on each call, so a test may change its request without
// touching another's. AllowImmediate stays false.
ScheduleRequest Request(std::string_view ready_at, ScheduleConfiguration c = Configuration()) {
  return ScheduleRequest{.ReadyAt = At(ready_at), .Configuration = std::move(c)};
}

// The acceptance time of the cases: Wednesday 2024-05-01, long before any ready time below.
const Time kAccepted = UTC("2024-05-01T08:00:00Z");

// The zone is UTC, so the written time is also the local one. 2 May 2024 is a Thursday, 3 May a
// Friday and 4 May a Saturday.
TEST(AcceptSchedule, ReadyTimesAgainstIntervals) {
  ScheduleConfiguration closed_saturday = Configuration();
  // The date is a Saturday. Closing it removes its 09:00-17:00 but not the hours up to 02:00,
  // which belong to Friday's interval.
  closed_saturday.DateExceptions = std::vector<ScheduleException>{{.Date = "2024-05-04", .Closed = true}};
  ScheduleConfiguration saturday_morning_only = Configuration();
  // The interval must carry weekday 6 to match the date; any other number would make the whole
  // configuration invalid and hide the rule under test.
  saturday_morning_only.DateExceptions =
      std::vector<ScheduleException>{{.Date = "2024-05-04", .Intervals = {{6, "10:00", "11:00"}}}};
  // The night hours of Saturday morning come from Friday's list, so this exception makes 01:00 on
  // Saturday unavailable.
  ScheduleConfiguration friday_closed = Configuration();
  friday_closed.DateExceptions = std::vector<ScheduleException>{{.Date = "2024-05-03", .Closed = true}};
  struct Case {
    const char* name;
    const char* ready_at;
    ScheduleConfiguration configuration;
    bool admitted;
  };
  // The pairs around an end pin its exclusive minute: 01:59:59 floors to minute 119, below the end
  // of 120, while 02:00:00 is minute 120 and out. The same holds for 16:59:59 and 17:00:00.
  const Case cases[] = {
      {"Friday night 23:30", "2024-05-03T23:30:00Z", Configuration(), true},
      {"Saturday 01:59 of Friday's night", "2024-05-04T01:59:59Z", Configuration(), true},
      {"Saturday 02:00 ends Friday's night", "2024-05-04T02:00:00Z", Configuration(), false},
      {"Thursday 23:30 has no night", "2024-05-02T23:30:00Z", Configuration(), false},
      {"day interval start", "2024-05-02T09:00:00Z", Configuration(), true},
      {"day interval last second", "2024-05-02T16:59:59Z", Configuration(), true},
      {"day interval end", "2024-05-02T17:00:00Z", Configuration(), false},
      {"closed Saturday keeps Friday's night", "2024-05-04T01:00:00Z", closed_saturday, true},
      {"closed Saturday closes its day", "2024-05-04T10:00:00Z", closed_saturday, false},
      {"exception replaces the weekday", "2024-05-04T10:30:00Z", saturday_morning_only, true},
      {"exception drops the weekly day interval", "2024-05-04T12:00:00Z", saturday_morning_only, false},
      {"closed Friday has no night either", "2024-05-04T01:00:00Z", friday_closed, false},
  };
  for (const Case& c : cases) {
    auto accepted = AcceptSchedule("rest-1", "delivery", kAccepted, Request(c.ready_at, c.configuration));
    if (c.admitted) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from an admitted result.
      EXPECT_TRUE(accepted) << c.name << ": " << accepted.error().message();
    } else {
      // A fatal assertion leaves the test here, so the error reads below run only on a refusal.
      ASSERT_FALSE(accepted) << c.name;
      EXPECT_TRUE(Is(accepted.error(), ErrOrderingUnavailable)) << c.name;
      // The full text is compared because paused ordering and a mode not offered share the same
      // error kind; only the suffix shows that the intervals refused it.
      EXPECT_EQ(accepted.error().message(),
                "domain invariant violation: delivery ordering is unavailable: ready_at is outside working intervals")
          << c.name;
    }
  }
}

// 10:00 on a Thursday lies inside 09:00-17:00 and the offset matches, so the comparison with the
// acceptance time alone decides.
TEST(AcceptSchedule, ReadyTimeEqualToAcceptanceNeedsImmediate) {
  const Time now = UTC("2024-05-02T10:00:00Z");
  ScheduleRequest request = Request("2024-05-02T10:00:00Z");
  auto refused = AcceptSchedule("rest-1", "pickup", now, request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrReadyAtExpired));
  EXPECT_EQ(refused.error().message(), "domain invariant violation: delivery ready_at has expired");
  // Only the flag changes between the two calls, so the different outcome comes from it.
  request.AllowImmediate = true;
  EXPECT_TRUE(AcceptSchedule("rest-1", "pickup", now, request));
  // Earlier than the acceptance time is expired, immediate or not.
  auto past = AcceptSchedule("rest-1", "pickup", now + std::chrono::seconds(1), request);
  // Acceptance is moved one second past the ready time, which AllowImmediate does not cover.
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), ErrReadyAtExpired));
}

// The offset written in the request must equal the zone's even when the instant is the same, and
// the intervals are then read in the zone's local time.
TEST(AcceptSchedule, TheOffsetMustBeTheZonesAtTheInstant) {
  ScheduleConfiguration moscow = Configuration();
  moscow.Timezone = "Europe/Moscow";  // +03:00 all year
  // 12:00 at +03:00 is 09:00 UTC. The local minute is 720, inside 540 to 1020.
  auto local = AcceptSchedule("rest-1", "delivery", kAccepted, Request("2024-05-02T12:00:00+03:00", moscow));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(FormatRFC3339(local->ReadyAt), "2024-05-02T09:00:00Z");  // in UTC
  // The same instant written in UTC, and a UTC restaurant given +03:00, are refused.
  for (const auto& [ready_at, configuration] :
       {std::pair{"2024-05-02T09:00:00Z", moscow}, std::pair{"2024-05-02T12:00:00+03:00", Configuration()}}) {
    // The first pair gives an offset of 0 seconds where the zone has 10800, the second 10800 where
    // it has 0. Both times fall inside the intervals, so nothing but the offset can refuse them.
    auto refused = AcceptSchedule("rest-1", "delivery", kAccepted, Request(ready_at, configuration));
    ASSERT_FALSE(refused) << ready_at;
    EXPECT_EQ(refused.error().message(),
              "invalid domain operation: delivery ready_at offset does not match restaurant timezone");
  }
  // The local time decides the interval: 16:30 in Moscow is inside, 17:00 is not.
  EXPECT_TRUE(AcceptSchedule("rest-1", "delivery", kAccepted, Request("2024-05-02T16:30:00+03:00", moscow)));
  // 17:00 in Moscow is 14:00 UTC, which would be inside 09:00-17:00. The refusal proves that the
  // zone's wall clock is used and not the UTC instant.
  EXPECT_FALSE(AcceptSchedule("rest-1", "delivery", kAccepted, Request("2024-05-02T17:00:00+03:00", moscow)));
}

// Each case breaks one rule of an otherwise valid configuration, so a refusal points at that rule.
TEST(AcceptSchedule, InvalidConfigurations) {
  // Applies one change to a fresh configuration and returns it by value, so no case sees another's
  // change.
  auto with = [](auto change) {
    ScheduleConfiguration c = Configuration();
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    ScheduleConfiguration configuration;
  };
  // Several cases sit one step past a limit: 101 bytes against 100, 1441 minutes against 1440, and
  // 2^53 against 2^53 - 1.
  const Case cases[] = {
      {"zone Local", with([](auto& c) { c.Timezone = "Local"; })},
      {"zone blank", with([](auto& c) { c.Timezone = ""; })},
      {"zone of 101 bytes", with([](auto& c) { c.Timezone = std::string(101, 'A'); })},
      {"zone unknown", with([](auto& c) { c.Timezone = "Mars/Olympus_Mons"; })},
      {"date that does not exist", with([](auto& c) {
         // February 2024 has 29 days, so the text has the right shape and only the calendar check
         // can refuse it.
         c.DateExceptions = std::vector<ScheduleException>{{.Date = "2024-02-30", .Closed = true}};
       })},
      {"exception interval on another weekday", with([](auto& c) {
         // 6 May 2024 is a Monday, weekday 1, while the interval says 2.
         c.DateExceptions = std::vector<ScheduleException>{{.Date = "2024-05-06", .Intervals = {{2, "10:00", "11:00"}}}};
       })},
      {"closed exception with an interval", with([](auto& c) {
         // The interval has the right weekday, which leaves the closed flag as the only conflict.
         c.DateExceptions =
             std::vector<ScheduleException>{{.Date = "2024-05-06", .Closed = true, .Intervals = {{1, "10:00", "11:00"}}}};
       })},
      {"two exceptions of one date", with([](auto& c) {
         // Each entry is valid alone; the second fails because its date is already in the set.
         c.DateExceptions = std::vector<ScheduleException>{{.Date = "2024-05-06", .Closed = true},
                                                           {.Date = "2024-05-06", .Closed = true}};
       })},
      {"interval 24:00", with([](auto& c) { c.Intervals->push_back({1, "10:00", "24:00"}); })},
      {"empty interval", with([](auto& c) { c.Intervals->push_back({1, "10:00", "10:00"}); })},
      {"no restaurant", with([](auto& c) { c.RestaurantID.clear(); })},
      {"revision 0", with([](auto& c) { c.Revision = 0; })},
      {"revision past 2^53-1", with([](auto& c) { c.Revision = 9007199254740992; })},
      {"no preparation minutes", with([](auto& c) { c.PickupPreparationMinutes.reset(); })},
      {"1441 preparation minutes", with([](auto& c) { c.PickupPreparationMinutes = 1441; })},
      {"a mode twice", with([](auto& c) { c.Modes = std::vector<std::string>{"delivery", "delivery"}; })},
      {"a mode courier", with([](auto& c) { c.Modes = std::vector<std::string>{"courier"}; })},
  };
  for (const Case& c : cases) {
    // The configuration is checked before the offset, so the cases with a bad zone give this
    // message too and not the one about offsets.
    auto refused = AcceptSchedule("rest-1", "delivery", kAccepted, Request("2024-05-02T10:00:00Z", c.configuration));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), "invalid domain operation: delivery schedule configuration is invalid")
        << c.name;
  }
  // A zone the database knows is accepted, at its summer offset.
  auto london = AcceptSchedule("rest-1", "delivery", kAccepted,
                               Request("2024-05-02T11:00:00+01:00", with([](auto& c) { c.Timezone = "Europe/London"; })));
  // London is at +01:00 in May, so the written offset matches and the local time, 11:00, is inside
  // the day interval.
  EXPECT_TRUE(london) << london.error().message();
}

// Covers the refusals that come before the offset, expiry and interval checks. The 10:00 ready
// time would pass those, so it cannot cause the result.
TEST(AcceptSchedule, RefusalsBeforeTheReadyTime) {
  ScheduleConfiguration paused = Configuration();
  paused.Paused = true;
  ScheduleConfiguration off = Configuration();
  off.OrderingEnabled = false;
  ScheduleConfiguration pickup_only = Configuration();
  pickup_only.Modes = std::vector<std::string>{"pickup"};
  for (const auto& c : {paused, off, pickup_only}) {
    auto refused = AcceptSchedule("rest-1", "delivery", kAccepted, Request("2024-05-02T10:00:00Z", c));
    ASSERT_FALSE(refused);
    // The message has no suffix here, unlike a refusal by the intervals, so callers can tell the
    // two apart by text.
    EXPECT_EQ(refused.error().message(), "domain invariant violation: delivery ordering is unavailable");
  }
  // The configuration belongs to rest-1 and is valid, so only the restaurant argument differs.
  auto other = AcceptSchedule("rest-2", "delivery", kAccepted, Request("2024-05-02T10:00:00Z"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid domain operation: delivery schedule restaurant mismatch");
  // The first pair leaves ReadyAt at its default, the second passes a zero acceptance time.
  // Without the explicit check, the first would be reported as expired and the second admitted,
  // since any later ready time is after 1970.
  for (const auto& [accepted_at, request] :
       {std::pair{kAccepted, ScheduleRequest{.Configuration = Configuration()}},
        std::pair{Time{}, Request("2024-05-02T10:00:00Z")}}) {
    auto missing = AcceptSchedule("rest-1", "delivery", accepted_at, request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "invalid domain operation: delivery ready_at and acceptance time are required");
  }
}

// The preparation minutes are subtracted whatever the mode: 10:00 less 20 minutes is 09:40 for
// delivery as for pickup.
TEST(AcceptSchedule, ReleaseIsReadyLessThePreparationMinutesForBothModesAndTheJSONRoundTrips) {
  for (const char* mode : {"delivery", "pickup"}) {
    auto accepted = AcceptSchedule("rest-1", mode, kAccepted, Request("2024-05-02T10:00:00Z"));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(FormatRFC3339(accepted->ReadyAt), "2024-05-02T10:00:00Z");
    EXPECT_EQ(FormatRFC3339(accepted->ReleaseAt), "2024-05-02T09:40:00Z") << mode;
    EXPECT_EQ(accepted->Configuration, Configuration());
    // Decoding must restore every field, including which lists are absent, or the defaulted
    // comparison below fails.
    auto back = json::DecodeText<AcceptedSchedule>(json::EncodeText(*accepted));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *accepted);
  }
  // Absent lists are written as null and read back absent.
  ScheduleConfiguration bare = Configuration();
  bare.DateExceptions.reset();
  EXPECT_NE(json::EncodeText(bare).find("\"date_exceptions\":null"), std::string::npos);
  // An absent optional and one holding an empty list compare unequal, so this fails if null were
  // read back as an empty list.
  EXPECT_EQ(json::DecodeText<ScheduleConfiguration>(json::EncodeText(bare)).value(), bare);
  // The request writes AllowImmediate under its field name and the ready time in its own offset.
  ScheduleRequest request = Request("2024-05-02T13:00:00+03:00");
  // Searching backwards from position 0 can match only at the start, so this pins the key order
  // and the first values as a prefix.
  EXPECT_EQ(json::EncodeText(request).rfind("{\"AllowImmediate\":false,\"ready_at\":\"2024-05-02T13:00:00+03:00\",", 0),
            0u);
}

TEST(ScheduleConfigurationFrom, CopiesSettingsAndRefusesUnpublished) {
  // The modes are left unset on purpose, to show below that the snapshot turns them into a
  // present, empty list.
  pricing::domain::OrderingSettings settings{.OrderingEnabled = true, .PickupPreparationMinutes = 15};
  settings.Schedule.Intervals = {{1, "09:00", "17:00"}};
  auto c = ScheduleConfigurationFrom("rest-1", "UTC", 2, settings);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->Modes.has_value());  // an empty list, never null
  EXPECT_TRUE(c->Modes->empty());
  EXPECT_EQ(c->PickupPreparationMinutes, 15);
  EXPECT_EQ(c->Intervals->size(), 1u);
  // The settings are the ones that succeeded above, so revision 0 alone causes the refusal.
  auto unpublished = ScheduleConfigurationFrom("rest-1", "UTC", 0, settings);
  ASSERT_FALSE(unpublished);
  // The kind is still recognised although the error was wrapped with further text.
  EXPECT_TRUE(Is(unpublished.error(), ErrOrderingUnavailable));
  EXPECT_EQ(unpublished.error().message(),
            "domain invariant violation: delivery ordering is unavailable: delivery configuration is not published");
}

}  // namespace norva::delivery::schedule_test
