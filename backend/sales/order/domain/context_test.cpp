/*
 * Exercises the tax context an order carries, from collecting profile ids to cutting out one
 * line's snapshot and decoding the stored document. Contexts are built in memory, encoded to text,
 * and then read back in two ways: by the direct reader, which accepts only the writer's own form,
 * and by the general JSON reader. The general reader is the yardstick. Wherever the direct reader
 * answers it must give the same value, and wherever it declines, DecodeTaxContext must still end
 * where the general reader ends. Values are compared through their re-encoded text, so a field the
 * encoder writes cannot differ unnoticed.
 */
#include "backend/sales/order/domain/context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/platform/json/codec.h"

namespace norva::order::context_test {

TEST(OrderTaxContext, DistinctProfileIDsAreTrimmedAndKeepTheirFirstPlace) {
  // " tp-b" and "tp-b " both trim to tp-b, so the later one is a duplicate. The absent id and the
  // all-blank one drop out, which leaves tp-b ahead of tp-a by first appearance, not by sorting.
  EXPECT_EQ(DistinctProfileIDs({std::string(" tp-b"), std::nullopt, std::string("tp-a"), std::string("tp-b "),
                                std::string("   "), std::string("tp-a")}),
            (std::vector<std::string>{"tp-b", "tp-a"}));
  EXPECT_TRUE(DistinctProfileIDs({}).empty());
}

TEST(OrderTaxContext, LineTaxSnapshots) {
  TaxContext context;
  context.Profiles["tp-vat"] = pricing::TaxProfile{.ID = "tp-vat", .Name = "VAT", .Active = true};
  context.Rules["tp-vat"] = {pricing::TaxRule{.ID = "r-1", .TaxProfileID = "tp-vat", .Name = "VAT 10",
                                              .Kind = "percentage", .Mode = "exclusive", .RateBasisPoints = 1000,
                                              .Active = true}};
  // This profile has no entry under Rules at all, which is what makes its snapshot's rule list
  // null instead of an empty list.
  context.Profiles["tp-bare"] = pricing::TaxProfile{.ID = "tp-bare", .Name = "Bare"};
  const Order frozen{.TaxContextJSON = EncodeTaxContext(context)};
  // An array is valid JSON but not a tax context. Cases that succeed against this order therefore
  // prove that the context was not decoded for them.
  const Order broken{.TaxContextJSON = RawJSON{"[]"}};
  const Order none{};

  struct Case {
    std::string name;
    const Order* order;
    std::optional<std::string> profile;
    bool ok;
    std::string profile_id;  // of the snapshot's profile; "-" for the document {}
    bool rules_null;
  };
  // The two broken-context cases without a usable id must succeed, while the same context with
  // tp-vat must fail. For tp-gone the context decodes but lacks the profile, so the result is an
  // empty profile with null rules, not an error.
  const Case cases[] = {
      {"no profile", &broken, std::nullopt, true, "-", false},
      {"a blank profile is none, the context unread", &broken, std::string("  "), true, "-", false},
      {"the trimmed profile's part", &frozen, std::string(" tp-vat "), true, "tp-vat", false},
      {"a profile without rules", &frozen, std::string("tp-bare"), true, "tp-bare", true},
      {"a profile the context lacks", &frozen, std::string("tp-gone"), true, "", true},
      {"a context that does not decode", &broken, std::string("tp-vat"), false, "", false},
      {"no context at all", &none, std::string("tp-vat"), false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = LineTaxSnapshot(*c.order, c.profile);
    ASSERT_EQ(snapshot.has_value(), c.ok);
    // Both failing cases, the array and the order without a context, must give the same error kind
    // and the same full message.
    if (!c.ok) {
      EXPECT_TRUE(Is(snapshot.error(), domainerror::kErrDomainInvariantViolation));
      EXPECT_EQ(snapshot.error().message(), "domain invariant violation: stored order tax context is invalid");
      continue;
    }
    // "-" has to be handled before parsing for members, because the document {} has neither a
    // profile nor rules to look at. An empty profile_id is a different expectation: a profile
    // object whose id is empty.
    if (c.profile_id == "-") {
      EXPECT_EQ(snapshot->Text, "{}");
      continue;
    }
    auto doc = nlohmann::json::parse(snapshot->Text);
    EXPECT_EQ(doc["profile"]["id"], c.profile_id);
    EXPECT_EQ(doc["rules"].is_null(), c.rules_null);
    if (!c.rules_null) {
      EXPECT_EQ(doc["rules"][0]["rate_basis_points"], 1000);
    }
  }
}

TEST(OrderTaxContext, TheStoredDocumentDecodesBackWhole) {
  TaxContext context;
  // Inserted as b then a, so finding a first in the text shows that the order comes from the map
  // and not from insertion.
  context.Profiles["b"] = pricing::TaxProfile{.ID = "b"};
  context.Profiles["a"] = pricing::TaxProfile{.ID = "a"};
  const RawJSON text = EncodeTaxContext(context);
  // Position 1 is right after the opening brace, which also pins profiles as the first member of
  // the document.
  EXPECT_EQ(text.Text.find(R"("profiles":{"a":)"), 1u);  // keys in byte order
  auto decoded = DecodeTaxContext(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Profiles.size(), 2u);
  EXPECT_EQ(EncodeTaxContext(TaxContext{}).Text, R"({"profiles":{},"rules":{}})");
}

// The texts both readers give for a decoded context (or "error").
std::string Decoded(const Result<TaxContext>& context) { return context ? json::EncodeText(*context) : "error"; }

// Builds a context meant to reach many value shapes at once: set and unset times, flags on and
// off, a negative priority and, through the caller's name, text that may need escaping. The name
// goes into both the tp-vat profile and rule r-1.
TaxContext FullContext(const std::string& name) {
  // The fraction .125 makes the time text carry milliseconds, so the readers are also compared on
  // fractional seconds.
  const Time at = ParseRFC3339("2024-05-01T09:40:00.125Z").value();
  TaxContext context;
  context.Profiles["tp-vat"] = pricing::TaxProfile{.ID = "tp-vat", .Name = name, .Active = true, .CreatedAt = at,
                                                   .UpdatedAt = at};
  context.Profiles["tp-free"] = pricing::TaxProfile{.ID = "tp-free", .Name = "Free", .TaxExempt = true};
  // AmountMinor is the lowest 64-bit value. It is written as a subtraction because
  // 9223372036854775808 does not fit the signed type before the minus sign is applied.
  context.Rules["tp-vat"] = {
      pricing::TaxRule{.ID = "r-1", .TaxProfileID = "tp-vat", .Name = name, .Kind = "percentage",
                       .Mode = "exclusive", .RateBasisPoints = 1000, .CalculationMoment = "before_discounts",
                       .Priority = 1, .Active = true, .CreatedAt = at, .UpdatedAt = at},
      pricing::TaxRule{.ID = "r-2", .TaxProfileID = "tp-vat", .Name = "Fixed", .Kind = "fixed", .Mode = "inclusive",
                       .AmountMinor = -9223372036854775807 - 1, .Compound = true, .Priority = -3}};
  // An empty list that is present, unlike a missing key: the readers have to keep the key with a
  // list of no rules.
  context.Rules["tp-free"] = {};
  return context;
}

// Text in the writer's form is read straight, to exactly what the JSON reader decodes from it; texts
// the writer escapes, and every text in another form, are left to the JSON reader.
TEST(OrderTaxContext, TheDirectReaderReadsTheWritersFormAsTheJSONReaderDoes) {
  // DEL is a plain byte: the writer writes it as it stands and the JSON reader reads it back as itself.
  for (const TaxContext& context : {TaxContext{}, FullContext("VAT 10%"), FullContext(""), FullContext("del \x7f")}) {
    const RawJSON text = EncodeTaxContext(context);
    SCOPED_TRACE(text.Text);
    auto direct = ReadTaxContextText(text.Text);
    ASSERT_TRUE(direct.has_value());
    // Encoding the value again must give the input byte for byte, so nothing was lost or
    // normalised on the way.
    EXPECT_EQ(json::EncodeText(*direct), text.Text);
    EXPECT_EQ(Decoded(*direct), Decoded(json::DecodeText<TaxContext>(text.Text)));
  }
  // These names make the direct reader decline the whole text, even though the rest of it is in
  // the writer's form. DecodeTaxContext must still return the full value through the general
  // reader, and encoding that value must restore the stored text.
  for (const std::string name : {"VAT <10>", "НДС", "the \"best\"", "tab\there"}) {
    const RawJSON text = EncodeTaxContext(FullContext(name));
    SCOPED_TRACE(text.Text);
    EXPECT_FALSE(ReadTaxContextText(text.Text).has_value());
    EXPECT_EQ(Decoded(DecodeTaxContext(text)), Decoded(json::DecodeText<TaxContext>(text.Text)));
    EXPECT_EQ(Decoded(DecodeTaxContext(text)), text.Text);
  }
  const std::string form = EncodeTaxContext(FullContext("VAT")).Text;
  // Swaps the first occurrence of a fragment in a good document, giving a text that differs in
  // just one place. The check on the position reports a fragment that the encoder no longer
  // writes, which would otherwise leave the case without its intended change.
  auto replaced = [&](std::string_view what, std::string_view with) {
    std::string text = form;
    const std::size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return text.replace(at, what.size(), with);
  };
  // A complete, well-formed profile, so that the cases inserting it differ only in their keys:
  // tp-zz ahead of tp-free breaks the ascending order, and a second tp-free repeats a key.
  const std::string free_profile = json::EncodeText(FullContext("VAT").Profiles.at("tp-free"));
  // The variants cover spacing, member order, extra, repeated, null and missing members, other
  // spellings of a number, map key order, time format, an escaped letter, trailing text,
  // truncation and other top-level values. Some remain valid JSON and some do not.
  const std::string others[] = {
      replaced(R"("profiles":)", R"("profiles": )"),
      replaced(R"({"id":"r-1","tax_profile_id":"tp-vat",)", R"({"tax_profile_id":"tp-vat","id":"r-1",)"),
      replaced(R"("id":"r-1",)", R"("id":"r-1","extra":1,)"),
      replaced(R"("id":"r-1",)", R"("id":"r-1","id":"r-9",)"),
      replaced(R"("id":"r-1",)", R"("id":null,)"),
      replaced(R"("id":"r-1",)", ""),
      replaced(R"("priority":1,)", R"("priority":01,)"),
      replaced(R"("priority":1,)", R"("priority":-0,)"),
      replaced(R"("priority":1,)", R"("priority":1.0,)"),
      replaced(R"("priority":1,)", R"("priority":1e0,)"),
      replaced(R"("priority":1,)", R"("priority":99999999999999999999,)"),
      replaced(R"("active":true)", R"("active":1)"),
      replaced(R"("profiles":{"tp-free":)", R"("profiles":{"tp-zz":)" + free_profile + R"(,"tp-free":)"),
      replaced(R"("profiles":{"tp-free":)", R"("profiles":{"tp-free":)" + free_profile + R"(,"tp-free":)"),
      replaced(R"("created_at":"2024-05-01T09:40:00.125Z")", R"("created_at":"2024-05-01 09:40")"),
      replaced(R"("name":"VAT")", R"("name":"V\u0041T")"),
      form + " ",
      form + "{}",
      form.substr(0, form.size() - 1),
      "",
      "[]",
      "null",
  };
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadTaxContextText(text).has_value());
    // The expected outcome is taken from the general reader and not spelled out per case. Both
    // sides become "error" on failure, so the test compares success and value but not the error
    // messages.
    const std::string general = Decoded(json::DecodeText<TaxContext>(text));
    EXPECT_EQ(Decoded(DecodeTaxContext(RawJSON{text})), general);
  }
}

}  // namespace norva::order::context_test
