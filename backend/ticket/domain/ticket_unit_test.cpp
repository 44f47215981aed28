/*
 * Pins down the text rules of a ticket unit without a database. Codes go through ParseTicketNumber
 * from a table of input and expected number, modes through IsValid, and one unit through the JSON
 * encoder. The near misses matter as much as the matches, since they fix where trimming and case
 * count.
 */
#include "backend/ticket/domain/ticket_unit.h"

#include <gtest/gtest.h>

#include "backend/outbox/envelope_json.h"

namespace norva::ticket::ticket_unit_test {

constexpr char kNumber[] = "0190f3a4-5b6c-7d8e-9f01-23456789abcd";

TEST(ParseTicketNumber, TakesTheNumberOutOfEveryAcceptedForm) {
  const std::string number = kNumber;
  struct Case {
    std::string code;
    std::string want;
  };
  const Case cases[] = {
      {"NVT1:" + number, number},
      {number, number},
      {"  \tNVT1:" + number + " \n", number},
      {"   " + number + "  ", number},
      // The prefix is removed only in its exact case: a lower-case one stays part of the number.
      {"nvt1:" + number, "nvt1:" + number},
      // The remainder is not trimmed again.
      {"NVT1: " + number, " " + number},
      {"NVT1:", ""},
      {"  NVT1:  ", ""},
      {"NVT1", "NVT1"},
      {"", ""},
      {"   ", ""},
  };
  // The code is printed in quotes so that a failing case with blanks at its ends can be
  // recognised.
  for (const Case& c : cases) EXPECT_EQ(ParseTicketNumber(c.code), c.want) << "code \"" << c.code << "\"";
}

TEST(ValidityMode, IsValidOnlyForTheThreeModesExactly) {
  for (const char* mode : {"cash_session", "business_date", "absolute_date"}) {
    EXPECT_TRUE(ValidityMode(mode).IsValid()) << mode;
  }
  // Each text misses by one thing: nothing at all, letter case, a blank before or after, or an
  // unknown word.
  for (const char* mode : {"", "Cash_Session", " business_date", "absolute_date ", "date", "BUSINESS_DATE"}) {
    EXPECT_FALSE(ValidityMode(mode).IsValid()) << "\"" << mode << "\"";
  }
}

TEST(TicketUnit, JsonWritesTheModeAsTextAndLeavesEmptyDateAndSnapshotOut) {
  // The date and the snapshot stay unset, which is what makes kOmitEmpty drop their keys.
  TicketUnit u;
  u.ID = kNumber;
  u.ValidityMode = "cash_session";
  const std::string text = json::EncodeText(u);
  EXPECT_NE(text.find(R"("validity_mode":"cash_session")"), std::string::npos) << text;
  EXPECT_EQ(text.find("validity_date_local"), std::string::npos) << text;
  EXPECT_EQ(text.find("snapshot"), std::string::npos) << text;
}

}  // namespace norva::ticket::ticket_unit_test
