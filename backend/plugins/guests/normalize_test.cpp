// The directory's normalisers: phones, search terms, display names, contacts and addresses.

#include <gtest/gtest.h>

#include "backend/plugins/guests/normalize.h"

namespace norva::guests::normalize_test {

TEST(NormalizePhoneTest, KeepsDigitsOfTheAllowedForms) {
  struct Case {
    std::string in;
    std::string digits;  // empty: invalid
  } cases[] = {
      {"+7 (900) 123-45.67", "79001234567"},
      {"  12345  ", "12345"},
      {"1234", ""},                          // four digits
      {std::string(20, '9'), std::string(20, '9')},
      {std::string(21, '9'), ""},            // 21 digits
      {"7+9001234567", ""},                  // "+" not first
      {"++79001234567", ""},
      {"7900\t1234567", ""},                 // a tab inside
      {"7900abc1234", ""},                   // letters
      {"٧٩٠٠١٢٣٤٥", ""},                     // digits of another script
      {"", ""},
  };
  // An empty expectation stands for "invalid", so each row checks both the flag and that refused
  // input returns no digits.
  for (const Case& c : cases) {
    const phoneDigits got = normalizePhone(c.in);
    EXPECT_EQ(got.valid, !c.digits.empty()) << c.in;
    EXPECT_EQ(got.digits, c.digits) << c.in;
  }
}

TEST(SearchTermTest, PhonesBecomeDigitsAndTextIsLowerCased) {
  // The nine digits lie within 5 to 20, so the query becomes a phone term without plus, brackets
  // or blanks.
  EXPECT_EQ(searchTerm("  +7 (900) 123-45 ").term, "790012345");
  EXPECT_TRUE(searchTerm("+7 (900) 123-45").phone);
  EXPECT_EQ(searchTerm(" ÉLODIE Ärger ").term, "élodie ärger");
  EXPECT_FALSE(searchTerm("Anna").phone);
  EXPECT_EQ(searchTerm("   ").term, "");
  // The term looks the same either way; only the flag shows that four digits are searched as text
  // and not as a phone.
  EXPECT_EQ(searchTerm("1234").term, "1234");
  EXPECT_FALSE(searchTerm("1234").phone);
}

// The Greek word ends in "σ" and not in the final form "ς", because each letter is mapped without
// looking at its neighbours.
TEST(LowerSimpleTest, MapsCodePointByCodePoint) {
  // Simple case mapping: "İ" keeps one code point ("i̇" would be the full mapping), "ß" stays.
  EXPECT_EQ(lowerSimple("ÀÉÎ ΣΑΣ Straße"), "àéî σασ straße");
  EXPECT_EQ(codePointCount(lowerSimple("İ")), 1u);
  EXPECT_EQ(codePointCount("日本語"), 3u);
}

TEST(DisplayNameTest, TrimsCountsCodePointsAndBlankIsAbsent) {
  // The two-byte last letter makes bytes and code points differ, so a limit counted in bytes would
  // refuse this name.
  const std::string two_hundred = std::string(199, 'a') + "ж";  // 200 code points, 201 bytes
  EXPECT_EQ(normalizeDisplayName(two_hundred).value(), two_hundred);
  // With its two spaces and the ideographic space the input has 203 code points. It passes only
  // because trimming, which covers Unicode blanks, comes before counting.
  EXPECT_EQ(normalizeDisplayName("  " + two_hundred + "\u3000").value(), two_hundred);
  auto too_long = normalizeDisplayName(two_hundred + "ж");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "guestsport: invalid guest data: display_name too long");
  // A blank name is not an error: it gives the same absent value as no name at all.
  EXPECT_EQ(normalizeDisplayName("   ").value(), std::nullopt);
  EXPECT_EQ(normalizeDisplayName(std::nullopt).value(), std::nullopt);
}

TEST(ValidateContactTest, RefusesWithTheFirstFailingRule) {
  struct Case {
    std::string kind;
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {"email", " anna@example.org ", ""},
      {"email", "first.last+tag@sub.example.org", ""},
      {"email", "\"quoted local\"@example.org", ""},
      {"email", "anna@[192.0.2.1]", ""},
      {"email", "Anna <anna@example.org>", "email format"},  // display name form
      {"email", "<anna@example.org>", "email format"},
      {"email", "anna@example.org (home)", "email format"},
      {"email", "anna.@example.org", "email format"},
      {"email", "anna@", "email format"},
      {"email", "anna", "email format"},
      {"phone", "+7 900 123-45-67", ""},
      {"phone", "7+900", "phone format"},
      {"Email", "anna@example.org", "contact kind"},
      {"masked_phone", "7900***", "contact kind"},
      {"fax", "", "contact value length"},                  // the length comes before the kind
      {"email", "   ", "contact value length"},
      {"email", std::string(243, 'a') + "@example.org", "contact value length"},  // 255
      {"email", std::string(242, 'a') + "@example.org", ""},                      // 254
  };
  // The expected messages fix the order of the rules: length first, then the kind, whose own
  // format check comes last. "@example.org" has 12 characters, so 243 letters make 255 and 242
  // make 254.
  for (const Case& c : cases) {
    auto got = validateContact(c.kind, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.kind << " " << c.value << ": " << got.error().message();
      // Trimming is the only change made to an accepted value; the phone keeps its plus, spaces
      // and dashes.
      EXPECT_EQ(got->Value, trimText(c.value));
      EXPECT_FALSE(got->Verified);
    } else {
      ASSERT_FALSE(got) << c.kind << " " << c.value;
      EXPECT_EQ(got.error().message(), "guestsport: invalid guest data: " + c.error) << c.value;
      // Callers can test for the error kind, so the wrapped sentinel matters as well as the text.
      EXPECT_TRUE(Is(got.error(), guestsport::kErrInvalidGuestData));
    }
  }
}

TEST(ValidateAddressTest, BoundsTheTrimmedFields) {
  const std::string five_hundred(500, 'x');
  struct Case {
    std::string line, details, comment;
    bool ok;
  } cases[] = {
      {" Main st 1 ", "", "", true},
      {five_hundred, five_hundred, five_hundred, true},
      {"   ", "", "", false},
      {five_hundred + "x", "", "", false},
      {"a", five_hundred + "x", "", false},
      {"a", "", five_hundred + "x", false},
  };
  // Each long row exceeds 500 in one field alone, so every field's limit is tested by itself. The
  // blank line fails the lower limit after trimming.
  for (const Case& c : cases) {
    auto got = validateAddress(c.line, c.details, c.comment);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.line.size() << " " << c.details.size() << " " << c.comment.size();
    if (!got) {
      EXPECT_EQ(got.error().message(), "guestsport: invalid guest data: address length");
    }
  }
  EXPECT_EQ(validateAddress(" Main st 1 ", " flat 2 ", "").value().AddressLine, "Main st 1");
}

}  // namespace norva::guests::normalize_test
