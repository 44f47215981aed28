#include "backend/sales/order/domain/context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace norva::order::context_test {

TEST(OrderTaxContext, DistinctProfileIDsAreTrimmedAndKeepTheirFirstPlace) {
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
  context.Profiles["tp-bare"] = pricing::TaxProfile{.ID = "tp-bare", .Name = "Bare"};
  const Order frozen{.TaxContextJSON = EncodeTaxContext(context)};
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
    if (!c.ok) {
      EXPECT_TRUE(Is(snapshot.error(), domainerror::kErrDomainInvariantViolation));
      EXPECT_EQ(snapshot.error().message(), "domain invariant violation: stored order tax context is invalid");
      continue;
    }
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
  context.Profiles["b"] = pricing::TaxProfile{.ID = "b"};
  context.Profiles["a"] = pricing::TaxProfile{.ID = "a"};
  const RawJSON text = EncodeTaxContext(context);
  EXPECT_EQ(text.Text.find(R"("profiles":{"a":)"), 1u);  // keys in byte order
  auto decoded = DecodeTaxContext(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Profiles.size(), 2u);
  EXPECT_EQ(EncodeTaxContext(TaxContext{}).Text, R"({"profiles":{},"rules":{}})");
}

}  // namespace norva::order::context_test
