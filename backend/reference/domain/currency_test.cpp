/*
 * Pins the currency rules from the ISO table up to what is printed: which entries reach the
 * catalogue, how a code is normalised on lookup, what a cloud profile must hold and under which
 * JSON names it travels. Most catalogue tests read the process-wide catalogue, while the build
 * test passes a small table of its own to try the rejected shapes. Display resolution runs against
 * a fake reader that records what it was asked.
 */
#include "backend/reference/domain/currency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::reference::currency_test {

using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrInvalidDomainOperation;

// Thirteen codes that the ISO table carries and the catalogue drops. The size check below takes
// them as the whole difference between the two, so a table update that adds another such code
// needs it here as well.
const std::vector<std::string> kNoMinorUnit = {"XAU", "XAG", "XPD", "XPT", "XDR", "XUA", "XSU",
                                               "XBA", "XBB", "XBC", "XBD", "XTS", "XXX"};

TEST(CurrencyCatalog, MinorUnitsAreISOs) {
  ASSERT_TRUE(InitCurrencyCatalog().has_value());
  // Numeric codes are plain integers, so a three-digit ISO code loses its leading zeros: ALL, 008
  // in the standard, is 8 here.
  struct Case {
    std::string code;
    int numeric;
    int minor;
  };
  // The second group is where CLDR-based tables (ICU) give other minor units than ISO 4217.
  const Case cases[] = {
      {"RUB", 643, 2}, {"JPY", 392, 0}, {"KWD", 414, 3}, {"IQD", 368, 3}, {"CLF", 990, 4}, {"EUR", 978, 2},
      {"IRR", 364, 2}, {"LAK", 418, 2}, {"MMK", 104, 2}, {"RSD", 941, 2}, {"SOS", 706, 2}, {"SYP", 760, 2},
      {"YER", 886, 2}, {"ALL", 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto entry = CurrencyProfileByCode(c.code);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->AlphaCode, c.code);
    EXPECT_EQ(entry->NumericCode, c.numeric);
    EXPECT_EQ(entry->MinorUnit, c.minor);
  }
}

TEST(CurrencyCatalog, CodesWithoutAMinorUnitAreLeftOut) {
  std::span<const ISO4217Entry> table = ISO4217Table();
  for (const std::string& code : kNoMinorUnit) {
    SCOPED_TRACE(code);
    // The ISO list carries them; the catalogue rule is what removes them.
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const ISO4217Entry& e) { return e.AlphaCode == code; }));
    EXPECT_FALSE(CurrencyProfileByCode(code).has_value());
    // XAU is asked for as " xau ", yet the message has to quote XAU: the text carries the
    // normalised code, not the input.
    std::string padded = ToLowerASCII(code);
    padded.insert(padded.begin(), ' ');
    padded.push_back(' ');
    auto checked = ValidateCurrencyCode(padded);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "unsupported currency code \"" + code + "\"");
    EXPECT_EQ(checked.error().kind(), nullptr);
  }
  // An entry dropped for another reason, or two entries sharing one alpha code and so one map key,
  // would make the left side smaller.
  EXPECT_EQ(CurrencyCatalog().size() + kNoMinorUnit.size(), table.size());
}

TEST(CurrencyCatalog, CodesAreTrimmedAndUpperCased) {
  auto rub = ValidateCurrencyCode(" rub ");
  ASSERT_TRUE(rub.has_value());
  EXPECT_EQ(*rub, "RUB");
  auto jpy = CurrencyProfileByCode("\tjPy");
  ASSERT_TRUE(jpy.has_value());
  EXPECT_EQ(jpy->AlphaCode, "JPY");
  auto unknown = ValidateCurrencyCode(" abc");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unsupported currency code \"ABC\"");
}

TEST(CurrencyCatalog, BuildKeepsOnlyUsableEntries) {
  // AB and ABCD break the length rule, ZZA the positive numeric code, ZZB and ZZC the 0..4 range
  // from above and below. ZZD sits on the upper limit of 4 and stays, so two of the eight entries
  // remain.
  const ISO4217Entry table[] = {
      {" eur ", 978, 2},  // kept as EUR
      {"xau", 959, 0},    // excluded after upper-casing
      {"AB", 1, 2},       {"ABCD", 2, 2}, {"ZZA", 0, 2}, {"ZZB", 3, 5}, {"ZZC", 4, -1}, {"ZZD", 5, 4},
  };
  CurrencyCatalogMap catalog = BuildCurrencyCatalog(table);
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.at("EUR").AlphaCode, "EUR");
  EXPECT_EQ(catalog.at("EUR").NumericCode, 978);
  EXPECT_EQ(catalog.at("ZZD").MinorUnit, 4);
  EXPECT_TRUE(BuildCurrencyCatalog({}).empty());
}

TEST(CurrencyProfile, ValidateChecksInOrder) {
  CurrencyProfile good{643, "RUB", 2, "Russian Ruble", "₽"};
  ASSERT_TRUE(good.Validate().has_value());
  // Case is left to the table's check.
  CurrencyProfile lower = good;
  lower.AlphaCode = "rub";
  EXPECT_TRUE(lower.Validate().has_value());

  struct Case {
    CurrencyProfile profile;
    std::string error;
  };
  // Rows with several bad fields fix the order of the checks. In the second row every field
  // checked is wrong, yet the alpha code is reported; the third mends just that, and the numeric
  // code comes next. " RU " is four bytes but two once trimmed, and a display name of two spaces
  // counts as missing.
  const Case cases[] = {
      {{643, " RU ", 2, "Ruble", "₽"}, "currency_alpha_code must be ISO 4217 alpha-3"},
      {{0, "RUBL", 9, "", ""}, "currency_alpha_code must be ISO 4217 alpha-3"},
      {{0, "RUB", 9, "", ""}, "currency_code must be positive"},
      {{643, "RUB", 5, "", ""}, "minor_unit must be between 0 and 4"},
      {{643, "RUB", -1, "Ruble", "₽"}, "minor_unit must be between 0 and 4"},
      {{643, "RUB", 2, "  ", "₽"}, "currency display name and symbol are required"},
      {{643, "RUB", 2, "Ruble", ""}, "currency display name and symbol are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Status s = c.profile.Validate();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "invalid domain operation: " + c.error);
    EXPECT_TRUE(Is(s.error(), kErrInvalidDomainOperation));
  }
}

TEST(CurrencyProfile, JSONUsesTheCloudPayloadNames) {
  CurrencyProfile p{643, "RUB", 2, "Russian Ruble", "₽"};
  EXPECT_EQ(json::EncodeText(p, false),
            R"({"currency_code":643,"currency_alpha_code":"RUB","minor_unit":2,"currency_iso_name":"Russian Ruble",)"
            R"("currency_symbol":"₽"})");
  auto back = json::DecodeText<CurrencyProfile>(
      R"({"currency_code":643,"currency_alpha_code":"RUB","minor_unit":2,"currency_iso_name":"Russian Ruble",)"
      R"("currency_symbol":"₽","curr_basic_name":"рубль","show_add":true,"locale":"ru-RU"})");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->CurrBasicName, "рубль");
  EXPECT_TRUE(back->ShowAdd);
  EXPECT_FALSE(back->ShowCurrencyBasicName);
  EXPECT_EQ(back->Locale, "ru-RU");

  EffectiveCurrencyProfile effective{"RUB", "₽", 2, "", ""};
  EXPECT_EQ(json::EncodeText(effective, false), R"({"currency_code":"RUB","symbol":"₽","minor_unit_digits":2})");
}

// Knows one profile, under the exact text KWD, and does no trimming or case folding, so it shows
// what the resolver itself passes on. A set failure wins over the lookup.
class FakeCurrencyReader : public CurrencyReader {
 public:
  Result<std::optional<CurrencyProfile>> GetCurrencyProfile(const Context&, std::string_view code) override {
    asked.emplace_back(code);
    if (failure) return Fail(*failure);
    if (code == "KWD") return CurrencyProfile{414, "KWD", 3, "Kuwaiti Dinar", "KD"};
    return std::nullopt;
  }
  std::vector<std::string> asked;
  std::optional<Error> failure;
};

TEST(ResolveCurrencyDisplay, UsesOnlyTheSyncedProfile) {
  Context ctx = Context::Background();
  FakeCurrencyReader reader;
  auto kwd = ResolveCurrencyDisplay(ctx, &reader, "KWD");
  ASSERT_TRUE(kwd.has_value());
  EXPECT_EQ(kwd->MinorUnitDigits, 3);
  EXPECT_EQ(kwd->Symbol, "KD");

  // RUB is in the catalogue but not synced: no fallback.
  for (CurrencyReader* r : {static_cast<CurrencyReader*>(&reader), static_cast<CurrencyReader*>(nullptr)}) {
    // The reader answers nullopt and the null pass has nothing to ask, but both must end in the
    // same error. The null pass adds nothing to asked, hence two entries after three calls.
    auto rub = ResolveCurrencyDisplay(ctx, r, " rub ");
    ASSERT_FALSE(rub.has_value());
    EXPECT_EQ(rub.error().message(), "domain invariant violation: currency profile is not synced for currency \"RUB\"");
    EXPECT_TRUE(Is(rub.error(), kErrDomainInvariantViolation));
  }
  // The reader gets the code as given.
  EXPECT_EQ(reader.asked, (std::vector<std::string>{"KWD", " rub "}));

  // KWD resolved above, so the failure alone changes the result. It comes through with its own
  // text instead of being reported as a profile that is not synced.
  reader.failure = Error::New("disk I/O error");
  auto failed = ResolveCurrencyDisplay(ctx, &reader, "KWD");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "disk I/O error");
}

}  // namespace norva::reference::currency_test
