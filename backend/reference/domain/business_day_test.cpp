/*
 * Pins the rule that assigns an instant to a business date, and the reverse step that gives a
 * date's start and end. Site builds a restaurant from a zone, mode and boundary, At reads an
 * instant, and DateOf asks both forms of the rule and demands one answer. Several tests feed the
 * bounds back into DateOf, which shows that the two directions fit together. Where the forms
 * differ, on bad modes, boundaries and zones, the tests call each one directly.
 */
#include "backend/reference/domain/business_day.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/reference/domain/restaurant.h"

namespace norva::reference::business_day_test {

using domainerror::kErrInvalidDomainOperation;
using std::chrono::hours;
using std::chrono::nanoseconds;

Time At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  // ASSERT macros need a function that returns void, so a bad text is recorded as a failure here
  // and the test goes on with a default Time.
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

// The rule reads only the zone, mode and boundary; the id and currency merely fill the record.
Restaurant Site(std::string zone, std::string mode = "standard", std::string boundary = "05:00") {
  Restaurant r;
  r.ID = "rest-1";
  r.Timezone = std::move(zone);
  r.Currency = "RUB";
  r.BusinessDayMode = std::move(mode);
  r.BusinessDayBoundaryLocalTime = std::move(boundary);
  return r;
}

// Both forms of the rule, which must agree on settings the checked form accepts.
std::string DateOf(const Restaurant& r, Time t) {
  auto plain = r.BusinessDate(t);
  auto checked = BusinessDateLocal(t, r);
  // The message is streamed only when the expectation fails, so error() is not read from a result
  // that holds a value.
  EXPECT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_TRUE(checked.has_value()) << checked.error().message();
  // The failure is already recorded above; the empty string only avoids dereferencing a result
  // without a value.
  if (!plain || !checked) return "";
  EXPECT_EQ(*plain, *checked);
  return *plain;
}

TEST(BusinessDate, TheBoundaryInstantBeginsTheNewDate) {
  Restaurant moscow = Site("Europe/Moscow");  // UTC+3 all year
  // The rule subtracts the boundary and takes the local date: 04:59:59.999999999 less five hours
  // is the last nanosecond of 9 March, while 05:00 less five hours is midnight on the 10th.
  EXPECT_EQ(DateOf(moscow, At("2024-03-10T04:59:59.999999999+03:00")), "2024-03-09");
  EXPECT_EQ(DateOf(moscow, At("2024-03-10T05:00:00+03:00")), "2024-03-10");
  EXPECT_EQ(DateOf(moscow, At("2024-03-10T23:59:59+03:00")), "2024-03-10");

  auto bounds = moscow.BusinessDayBounds("2024-03-10");
  ASSERT_TRUE(bounds.has_value()) << bounds.error().message();
  // Midnight in Moscow is 21:00Z on 9 March, and five hours more make 02:00Z on the 10th.
  EXPECT_EQ(FormatRFC3339(bounds->Start), "2024-03-10T02:00:00Z");
  EXPECT_EQ(FormatRFC3339(bounds->End), "2024-03-11T02:00:00Z");
  // The range is half-open: Start belongs to the date and End is already the next date, so
  // consecutive days neither overlap nor leave a gap.
  EXPECT_EQ(DateOf(moscow, bounds->Start), "2024-03-10");
  EXPECT_EQ(DateOf(moscow, bounds->Start - nanoseconds(1)), "2024-03-09");
  EXPECT_EQ(DateOf(moscow, bounds->End - nanoseconds(1)), "2024-03-10");
  EXPECT_EQ(DateOf(moscow, bounds->End), "2024-03-11");
}

TEST(BusinessDate, RoundTheClockDaysTurnAtLocalMidnight) {
  // Site still sets the boundary to 05:00, so these dates also show that mode "24_7" does not
  // apply it. Midnight on 2 June in Tokyo is 15:00Z on 1 June.
  Restaurant tokyo = Site("Asia/Tokyo", "24_7");
  EXPECT_EQ(DateOf(tokyo, At("2024-06-01T23:59:59.999999999+09:00")), "2024-06-01");
  EXPECT_EQ(DateOf(tokyo, At("2024-06-02T00:00:00+09:00")), "2024-06-02");
  auto bounds = tokyo.BusinessDayBounds("2024-06-02");
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(FormatRFC3339(bounds->Start), "2024-06-01T15:00:00Z");
  EXPECT_EQ(FormatRFC3339(bounds->End), "2024-06-02T15:00:00Z");

  // The record's rule ignores the boundary of a round-the-clock restaurant; the checked rule refuses it.
  Restaurant bad_boundary = Site("Asia/Tokyo", "24_7", "24:00");
  // BusinessDate returns before it parses the boundary in this mode, whereas
  // NormalizeBusinessDayConfig parses it in either mode.
  auto plain = bad_boundary.BusinessDate(At("2024-06-02T00:00:00+09:00"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "2024-06-02");
  EXPECT_TRUE(bad_boundary.BusinessDayBounds("2024-06-02").has_value());
  auto checked = BusinessDateLocal(At("2024-06-02T00:00:00+09:00"), bad_boundary);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "invalid domain operation: business_day_boundary_local_time is out of range");
}

TEST(BusinessDate, BoundaryTextsInBothForms) {
  struct Case {
    std::string boundary;
    std::string normalized;  // empty: refused
    std::string error;       // the checked form's detail
  };
  // Only the outer blanks are trimmed, so " 5 :00" leaves the hour "5 ", which is no integer. The
  // split is at the first colon, so "05:00:00" has the minute text "00:00". "-1:30" parses as a
  // number and fails on range, not as a bad hour.
  const Case cases[] = {
      {"05:00", "05:00", ""},
      {"", "05:00", ""},
      {"   ", "05:00", ""},
      {" 5:7 ", "5:7", ""},
      {"00:00", "00:00", ""},
      {"23:59", "23:59", ""},
      {"0500", "", "business_day_boundary_local_time must use HH:MM"},
      {"ab:00", "", "invalid business_day_boundary_local_time hour"},
      {" 5 :00", "", "invalid business_day_boundary_local_time hour"},
      {"05:00:00", "", "invalid business_day_boundary_local_time minute"},
      {"05:", "", "invalid business_day_boundary_local_time minute"},
      {"24:00", "", "business_day_boundary_local_time is out of range"},
      {"12:60", "", "business_day_boundary_local_time is out of range"},
      {"-1:30", "", "business_day_boundary_local_time is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("boundary \"" + c.boundary + "\"");
    auto config = NormalizeBusinessDayConfig("standard", c.boundary);
    auto plain = Site("UTC", "standard", c.boundary).BusinessDate(At("2024-01-02T12:00:00Z"));
    if (c.normalized.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), "invalid domain operation: " + c.error);
      EXPECT_TRUE(Is(config.error(), kErrInvalidDomainOperation));
      ASSERT_FALSE(plain.has_value());
      // The record's rule has one text for all these faults and does not carry the
      // invalid-operation kind, so callers cannot tell them apart by it.
      EXPECT_EQ(plain.error().message(), "business day boundary is invalid");
      EXPECT_FALSE(Is(plain.error(), kErrInvalidDomainOperation));
    } else {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ(config->Mode, "standard");
      EXPECT_EQ(config->Boundary, c.normalized);
      EXPECT_TRUE(plain.has_value()) << plain.error().message();
    }
  }

  // 5:7 is the offset 05:07.
  Restaurant r = Site("", "standard", "5:7");
  // The blank zone is UTC. Less 5 h 7 min, the first instant is the last nanosecond of 1 January
  // and the second is midnight on the 2nd.
  EXPECT_EQ(DateOf(r, At("2024-01-02T05:06:59.999999999Z")), "2024-01-01");
  EXPECT_EQ(DateOf(r, At("2024-01-02T05:07:00Z")), "2024-01-02");
}

TEST(BusinessDate, ModesOutsideTheTwoCountAsStandardOnlyForTheRecordRule) {
  // At 04:00 the modes give different dates: standard is still on 1 January, "24_7" would be on
  // the 2nd. The result below therefore shows which one an unknown mode falls under.
  Time t = At("2024-01-02T04:00:00Z");
  for (std::string mode : {"Standard", " standard", "weekly"}) {
    SCOPED_TRACE(mode);
    Restaurant r = Site("UTC", mode);
    auto plain = r.BusinessDate(t);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, "2024-01-01");
    auto checked = BusinessDateLocal(t, r);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "invalid domain operation: unsupported business_day_mode");
    EXPECT_TRUE(Is(checked.error(), kErrInvalidDomainOperation));
  }
  // An empty mode is standard in both.
  EXPECT_EQ(DateOf(Site("UTC", ""), t), "2024-01-01");
  auto config = NormalizeBusinessDayConfig("", "");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Mode, "standard");
  EXPECT_EQ(config->Boundary, "05:00");
}

TEST(BusinessDate, BlankZoneIsUTCAndUnknownZonesFailInEachForm) {
  // One second short of the boundary in UTC; a zone an hour ahead would already be on 2 January.
  Time t = At("2024-01-02T04:59:59Z");
  for (std::string zone : {"", "  ", "UTC", " UTC "}) {
    SCOPED_TRACE("zone \"" + zone + "\"");
    EXPECT_EQ(DateOf(Site(zone), t), "2024-01-01");
    auto bounds = Site(zone).BusinessDayBounds("2024-01-02");
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(FormatRFC3339(bounds->Start), "2024-01-02T05:00:00Z");
  }

  Restaurant mars = Site("Mars/Olympus_Mons");
  auto plain = mars.BusinessDate(t);
  ASSERT_FALSE(plain.has_value());
  // The record's rule keeps the loader's text, which names the zone. The checked rule replaces it
  // with a fixed text and adds the invalid-operation kind.
  EXPECT_EQ(plain.error().message(), "restaurant timezone is invalid: unknown time zone Mars/Olympus_Mons");
  EXPECT_FALSE(Is(plain.error(), kErrInvalidDomainOperation));
  auto bounds = mars.BusinessDayBounds("2024-01-02");
  ASSERT_FALSE(bounds.has_value());
  EXPECT_EQ(bounds.error().message(), plain.error().message());
  auto checked = BusinessDateLocal(t, mars);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "invalid domain operation: invalid restaurant timezone");
  EXPECT_TRUE(Is(checked.error(), kErrInvalidDomainOperation));
}

TEST(BusinessDate, BoundsTakeOnlyExistingDatesWrittenInFull) {
  Restaurant r = Site("UTC");
  // The text is not trimmed, so one blank on either side makes it too long. "+024-02-29" has the
  // right length and dashes and is caught only by the digit check. "2024-02-30" and "2023-02-29"
  // are well formed but do not exist.
  for (std::string bad : {"2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", " 2024-02-29", "2024-02-29 ",
                          "2024-2-29", "20240229", "2024/02/29", "", "+024-02-29"}) {
    SCOPED_TRACE("date \"" + bad + "\"");
    auto bounds = r.BusinessDayBounds(bad);
    ASSERT_FALSE(bounds.has_value());
    // Only the prefix is compared, because the reason after it varies with the fault.
    EXPECT_TRUE(bounds.error().message().starts_with("business date must use YYYY-MM-DD: "))
        << bounds.error().message();
  }
  auto leap = r.BusinessDayBounds("2024-02-29");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(FormatRFC3339(leap->Start), "2024-02-29T05:00:00Z");
  EXPECT_EQ(FormatRFC3339(leap->End), "2024-03-01T05:00:00Z");
}

// A date from a query is turned into instants: one whose day lies beyond what an instant holds is
// refused, and the first and last accepted days have bounds even at the far ends of the zones.
TEST(BusinessDate, BoundsOfDatesOutsideTheSupportedYearsAreRefused) {
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    SCOPED_TRACE(zone);
    Restaurant r = Site(zone);
    // 2262-01-01 and 1677-12-31 lie one day beyond each end of the range. A 64-bit count of
    // nanoseconds from 1970 reaches from September 1677 to April 2262, so the accepted years leave
    // room for zone offsets, the boundary and the end of the last day.
    for (std::string outside : {"2424-05-01", "2262-01-01", "1677-12-31", "0001-01-01", "9999-12-31"}) {
      auto bounds = r.BusinessDayBounds(outside);
      ASSERT_FALSE(bounds.has_value()) << outside;
      EXPECT_EQ(bounds.error().message(), "business date must use YYYY-MM-DD: parsing time \"" + outside +
                                              "\": outside the supported range 1678-01-01 to 2261-12-31");
    }
    for (const char* edge : {"1678-01-01", "2261-12-31"}) {
      auto bounds = r.BusinessDayBounds(edge);
      ASSERT_TRUE(bounds.has_value()) << edge << ": " << bounds.error().message();
      // An overflow in the arithmetic could put the end before the start.
      EXPECT_LT(bounds->Start, bounds->End) << edge;
      EXPECT_EQ(DateOf(r, bounds->Start), edge);
    }
  }
}

TEST(BusinessDate, DaylightSavingNightsGiveDaysOfTwentyThreeAndTwentyFiveHours) {
  Restaurant berlin = Site("Europe/Berlin");
  struct Case {
    std::string date, start, end;
    hours length;
  };
  // Each bound is its own local midnight plus five elapsed hours. On 31 March midnight is 23:00Z
  // the day before, giving 04:00Z; the next midnight is 22:00Z, giving 03:00Z, so 23 hours lie
  // between. In October the midnights are 22:00Z and then 23:00Z, which gives 25.
  const Case cases[] = {
      // Clocks go forward at 02:00: the day starts at 06:00 summer time.
      {"2024-03-31", "2024-03-31T04:00:00Z", "2024-04-01T03:00:00Z", hours(23)},
      // Clocks go back at 03:00: the day starts at 04:00 winter time.
      {"2024-10-27", "2024-10-27T03:00:00Z", "2024-10-28T04:00:00Z", hours(25)},
      {"2024-07-01", "2024-07-01T03:00:00Z", "2024-07-02T03:00:00Z", hours(24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    auto bounds = berlin.BusinessDayBounds(c.date);
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(FormatRFC3339(bounds->Start), c.start);
    EXPECT_EQ(FormatRFC3339(bounds->End), c.end);
    EXPECT_EQ(bounds->End - bounds->Start, c.length);
    EXPECT_EQ(DateOf(berlin, bounds->Start), c.date);
    // This holds because BusinessDate takes the offset off the instant before converting to local
    // time. Taking it off the local clock would turn 05:59:59 summer time into 00:59:59, still 31
    // March, and the dates would no longer match the bounds.
    EXPECT_NE(DateOf(berlin, bounds->Start - nanoseconds(1)), c.date);
    EXPECT_EQ(DateOf(berlin, bounds->End - nanoseconds(1)), c.date);
  }
}

TEST(BusinessDate, MidnightsTheClockSkipsOrRepeatsStartAtTheDatesFirstInstant) {
  struct Case {
    std::string zone, date, start, previous_date;
  };
  // A skipped midnight becomes the instant the gap ends: 01:00 at UTC-2 is 03:00Z. A repeated one
  // becomes its first occurrence: 00:00 at UTC-4 is 04:00Z, not the second at 05:00Z.
  const Case cases[] = {
      // 2018-11-04 00:00 did not exist in Sao Paulo: clocks went from 23:59:59 to 01:00.
      {"America/Sao_Paulo", "2018-11-04", "2018-11-04T03:00:00Z", "2018-11-03"},
      // 2023-11-05 00:00 came twice in Havana: clocks went back from 01:00 to 00:00.
      {"America/Havana", "2023-11-05", "2023-11-05T04:00:00Z", "2023-11-04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Mode "24_7" adds no offset, so Start is the resolved midnight itself.
    Restaurant r = Site(c.zone, "24_7");
    auto bounds = r.BusinessDayBounds(c.date);
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(FormatRFC3339(bounds->Start), c.start);
    EXPECT_EQ(DateOf(r, bounds->Start), c.date);
    EXPECT_EQ(DateOf(r, bounds->Start - nanoseconds(1)), c.previous_date);
  }
}

}  // namespace norva::reference::business_day_test
