/*
 * Checks the delivery settings record on its own and through its JSON form. The first tests change
 * one settings object step by step, so each expectation depends on the assignments before it. The
 * later ones encode and decode whole records, which exercises the two nested embedding codecs: a
 * key unknown to the outer record is passed to the ordering settings and from there to the alert
 * settings, where an unknown key is finally refused.
 */
#include "backend/sales/pricing/domain/delivery_settings.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/pricing/domain/codec.h"
#include "testing/refusal.h"

namespace norva::pricing::domain::delivery_settings_test {

// Walks through the combinations of revision and mode list, since both conditions must hold at
// once.
TEST(RestaurantDeliverySettings, OrderingPublished) {
  RestaurantDeliverySettings settings{.RestaurantID = "r1", .Revision = 0};
  settings.OrderingSettings.FulfillmentModes = std::vector<std::string>{"delivery"};
  // Modes are present here, so revision 0 alone makes the answer false.
  EXPECT_FALSE(settings.OrderingPublished());
  settings.Revision = 3;
  EXPECT_TRUE(settings.OrderingPublished());
  settings.OrderingSettings.FulfillmentModes = std::vector<std::string>{};
  EXPECT_TRUE(settings.OrderingPublished());  // present though empty
  // Reset makes the optional absent, unlike the empty list assigned before; revision 3 no longer
  // suffices.
  settings.OrderingSettings.FulfillmentModes.reset();
  EXPECT_FALSE(settings.OrderingPublished());
}

// Covers both inclusive bounds, one value past each of them, and the order in which failures are
// reported.
TEST(RestaurantDeliverySettings, AlertSettingsRange) {
  RestaurantDeliverySettings settings;
  EXPECT_TRUE(settings.Validate().has_value());  // absent values pass
  auto& alerts = settings.OrderingSettings.AlertSettings;
  // The two values sit exactly on the lower and upper bound, so a strict comparison in the check
  // would fail here.
  alerts.AlertIntakeWaitWarnMinutes = 0;
  alerts.PrepOverrideMaxDurationMinutes = 1440;
  EXPECT_TRUE(settings.Validate().has_value());

  // Two values are now out of range at once. The pickup wait is fifth in the validation table and
  // the maximum duration eighth, so only the pickup wait is named.
  alerts.AlertPickupWaitWarnMinutes = 1441;
  alerts.PrepOverrideMaxDurationMinutes = -1;
  auto refused = settings.Validate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid domain operation: published delivery setting alert_pickup_wait_warn_minutes must be between 0 "
            "and 1440");
  EXPECT_TRUE(Is(refused.error(), domainerror::kErrInvalidDomainOperation));

  // With the earlier offender absent, the check runs on to the -1 that was hidden behind it.
  alerts.AlertPickupWaitWarnMinutes.reset();
  EXPECT_EQ(norva::testkit::RefusalOf(settings.Validate()).message(),
            "invalid domain operation: published delivery setting prep_override_max_duration_minutes must be between "
            "0 and 1440");
}

// Compares the exact text, so renaming, reordering or nesting a key breaks this test, and then
// decodes that text again.
TEST(RestaurantDeliverySettings, JsonKeepsEmbeddedKeysAtTheTopLevel) {
  RestaurantDeliverySettings settings{.RestaurantID = "r1",
                                      .Revision = 2,
                                      .DeliveryFeeEnabled = true,
                                      .DeliveryFeePolicyID = "fee-policy",
                                      .SplitDiscountsProportionally = true};
  settings.OrderingSettings.OrderingEnabled = true;
  settings.OrderingSettings.FulfillmentModes = std::vector<std::string>{"delivery", "pickup"};
  settings.OrderingSettings.PickupPreparationMinutes = 15;
  settings.OrderingSettings.Schedule.Intervals = {{1, "10:00", "22:00"}};
  settings.OrderingSettings.Schedule.DateExceptions = {{"2026-12-31", true, {}}};
  settings.OrderingSettings.AlertSettings.AlertReleaseLateMinutes = 5;
  // Set only to show that it leaves no trace in the text; it has no entry in the JSON field table.
  settings.AppliedAt = Time{} + std::chrono::seconds(1);

  const std::string text = json::EncodeText(settings);
  // Keys follow the embedding order: the record's own, then the ordering settings, then the alert
  // settings. Absent alert minutes are written as null rather than left out, because their fields
  // don't carry the omit-empty flag.
  EXPECT_EQ(text,
            R"({"restaurant_id":"r1","revision":2,"delivery_fee_enabled":true,"delivery_fee_policy_id":"fee-policy",)"
            R"("split_discounts_proportionally":true,"delivery_auto_accept_enabled":false,"ordering_enabled":true,)"
            R"("ordering_paused":false,"fulfillment_modes":["delivery","pickup"],"pickup_preparation_minutes":15,)"
            R"("schedule":{"intervals":[{"weekday":1,"start":"10:00","end":"22:00"}],)"
            R"("date_exceptions":[{"date":"2026-12-31","closed":true,"intervals":[]}]},)"
            R"("alert_intake_wait_warn_minutes":null,"alert_release_late_minutes":5,)"
            R"("alert_prepare_warn_minutes":null,"alert_courier_wait_warn_minutes":null,)"
            R"("alert_pickup_wait_warn_minutes":null,"alert_handover_overdue_grace_minutes":null,)"
            R"("prep_override_max_extra_minutes":null,"prep_override_max_duration_minutes":null})");

  auto decoded = json::DecodeText<RestaurantDeliverySettings>(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The comparison covers every field, so the one value lost in the text has to be cleared before
  // the two records can be equal.
  auto expected = settings;
  expected.AppliedAt.reset();  // never written
  EXPECT_EQ(*decoded, expected);
}

// Absent and null modes must both decode to no list, while an empty array must decode to a present
// one; otherwise published settings could not be told from unpublished ones.
TEST(RestaurantDeliverySettings, JsonDecodingIsStrictAndKeepsAbsentModesApart) {
  auto absent = json::DecodeText<RestaurantDeliverySettings>(R"({"restaurant_id":"r1","revision":3})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->OrderingPublished());
  auto null_modes = json::DecodeText<RestaurantDeliverySettings>(R"({"revision":3,"fulfillment_modes":null})");
  ASSERT_TRUE(null_modes);
  EXPECT_FALSE(null_modes->OrderingPublished());
  // The alert key passes through both embedding levels before it reaches its member, so this also
  // checks the routing of keys.
  auto empty_modes = json::DecodeText<RestaurantDeliverySettings>(
      R"({"revision":3,"fulfillment_modes":[],"alert_prepare_warn_minutes":7})");
  ASSERT_TRUE(empty_modes);
  EXPECT_TRUE(empty_modes->OrderingPublished());
  EXPECT_EQ(empty_modes->OrderingSettings.AlertSettings.AlertPrepareWarnMinutes, 7);

  // The policy ID is the one field in these tables flagged to be omitted when empty, so the key
  // itself must be missing.
  auto without_policy = json::EncodeText(RestaurantDeliverySettings{.RestaurantID = "r1"});
  EXPECT_EQ(without_policy.find("delivery_fee_policy_id"), std::string::npos);

  // Each body breaks one rule: a member that is not part of the JSON form, an embedded record
  // written as a nested object, a fraction or a string where a whole number belongs, and an
  // unknown key deep inside the schedule. Messages are compared in full, including the dotted path
  // of the nested key.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"applied_at":"2026-01-01T00:00:00Z"})", "json: unknown field \"applied_at\""},
      {R"({"ordering_settings":{}})", "json: unknown field \"ordering_settings\""},
      {R"({"alert_release_late_minutes":1.5})",
       "json: cannot unmarshal number into field \"alert_release_late_minutes\" of type int"},
      {R"({"revision":"3"})", "json: cannot unmarshal string into field \"revision\" of type int"},
      {R"({"schedule":{"intervals":[{"weekday":1,"start":"10:00","finish":"12:00"}]}})",
       "json: unknown field \"schedule.intervals.finish\""},
  };
  for (const auto& c : cases) {
    auto r = json::DecodeText<RestaurantDeliverySettings>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
}

}  // namespace norva::pricing::domain::delivery_settings_test
