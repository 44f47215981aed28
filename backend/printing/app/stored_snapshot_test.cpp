/*
 * Checks the lenient side of both readers, where unknown keys, nulls and missing members are
 * accepted, and that the embedded reader fails on text that is not a JSON object. Wrong member
 * types inside a precheck snapshot are not exercised here.
 */
#include "backend/printing/app/stored_snapshot.h"

#include <gtest/gtest.h>

namespace norva::printing::app::stored_snapshot_test {

TEST(ReadStoredPrecheckSnapshot, IgnoresOtherKeysAndReadsNullsAsZero) {
  auto s = ReadStoredPrecheckSnapshot(R"({
    "issued_at": "2025-03-05T11:00:00Z", "anything": {"deep": [1, 2]},
    "currency_code": null, "subtotal": null, "total": 18446744073709551,
    "guest_groups": [{"display_label": "Guest 1", "line_ids": ["L1", null]}, null],
    "breakdown": {"lines": [{"order_line_id": "L1", "name": "Tea", "modifiers": null, "extra": true}],
                  "discounts": [{"amount_minor": 5, "reason": null}, {"amount_minor": 6, "reason": "Staff"}],
                  "named_fees": [{"amount_minor": 1, "fee_role": "service", "extracted": null}]}
  })");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->CurrencyCode, "");
  EXPECT_EQ(s->Subtotal, 0);
  // Well below the signed 64-bit limit, so the value must come back exact, without a detour
  // through floating point.
  EXPECT_EQ(s->Total, 18446744073709551);
  // The null group counts as a second, default-filled entry.
  ASSERT_EQ(s->GuestGroups.size(), 2u);
  // The null id keeps its place as an empty string.
  EXPECT_EQ(s->GuestGroups[0].LineIDs, (std::vector<std::string>{"L1", ""}));
  ASSERT_EQ(s->Lines.size(), 1u);
  EXPECT_TRUE(s->Lines[0].Modifiers.empty());
  ASSERT_EQ(s->Discounts.size(), 2u);
  EXPECT_FALSE(s->Discounts[0].Reason.has_value());
  EXPECT_EQ(s->Discounts[1].Reason, std::optional<std::string>("Staff"));
  ASSERT_EQ(s->NamedFees.size(), 1u);
  EXPECT_FALSE(s->NamedFees[0].Extracted);
}

TEST(ReadEmbeddedPrecheckSnapshot, GivesTheEmbeddedDocumentOrNothing) {
  auto embedded = ReadEmbeddedPrecheckSnapshot(R"({"check_id":"c","precheck_snapshot":{"total":5}})");
  ASSERT_TRUE(embedded.has_value());
  EXPECT_EQ(*embedded, R"({"total":5})");
  // Null gives a successful empty result, unlike the two failures below: an array, and text that
  // does not parse.
  auto none = ReadEmbeddedPrecheckSnapshot(R"({"check_id":"c","precheck_snapshot":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(ReadEmbeddedPrecheckSnapshot("[]").has_value());
  EXPECT_FALSE(ReadEmbeddedPrecheckSnapshot("").has_value());
}

}  // namespace norva::printing::app::stored_snapshot_test
