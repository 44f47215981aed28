#pragma once
// JSON forms of the delivery settings records. RestaurantDeliverySettings embeds OrderingSettings,
// which embeds AlertSettings: the embedded records' keys sit at the top level of one object, after
// the embedding record's own keys. Include only in .cpp files (brings in the JSON library).

#include <optional>
#include <string>
#include <string_view>

#include "backend/sales/pricing/domain/delivery_settings.h"
#include "backend/sales/pricing/domain/ordering_settings.h"
#include "common/platform/json/codec.h"

namespace norva::pricing::domain {

NORVA_JSON_RECORD(AlertSettings, (AlertIntakeWaitWarnMinutes, "alert_intake_wait_warn_minutes"),
                  (AlertReleaseLateMinutes, "alert_release_late_minutes"),
                  (AlertPrepareWarnMinutes, "alert_prepare_warn_minutes"),
                  (AlertCourierWaitWarnMinutes, "alert_courier_wait_warn_minutes"),
                  (AlertPickupWaitWarnMinutes, "alert_pickup_wait_warn_minutes"),
                  (AlertHandoverOverdueGraceMinutes, "alert_handover_overdue_grace_minutes"),
                  (PrepOverrideMaxExtraMinutes, "prep_override_max_extra_minutes"),
                  (PrepOverrideMaxDurationMinutes, "prep_override_max_duration_minutes"));

// The own members only; the codecs below add the embedded record's keys.
NORVA_JSON_RECORD(OrderingSettings, (DeliveryAutoAcceptEnabled, "delivery_auto_accept_enabled"),
                  (OrderingEnabled, "ordering_enabled"), (OrderingPaused, "ordering_paused"),
                  (FulfillmentModes, "fulfillment_modes"), (PickupPreparationMinutes, "pickup_preparation_minutes"),
                  (Schedule, "schedule"));
NORVA_JSON_RECORD(RestaurantDeliverySettings, (RestaurantID, "restaurant_id"), (Revision, "revision"),
                  (DeliveryFeeEnabled, "delivery_fee_enabled"),
                  (DeliveryFeePolicyID, "delivery_fee_policy_id", kOmitEmpty),
                  (SplitDiscountsProportionally, "split_discounts_proportionally"));

namespace codec_detail {

// Strict codec of a record whose own field table is followed, in the same JSON object, by the keys
// of one embedded record member.
template <class T, class E, E T::*kEmbedded>
struct EmbeddingCodec {
  static constexpr std::string_view kName = "object";

  static Status Decode(const json::Json& j, T& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_object()) return Fail(json::detail::TypeError(j, path, kName));
    json::Json embedded = json::Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::optional<Status> status;
      std::apply(
          [&](const auto&... field) {
            ((!status && it.key() == field.name
                  ? (status = DecodeMember(it.value(), out.*(field.member), json::detail::Child(path, it.key())), 0)
                  : 0),
             ...);
          },
          json::detail::FieldsOf<T>());
      if (!status) {
        embedded[it.key()] = it.value();  // the embedded record refuses what it does not know either
      } else if (!*status) {
        return *status;
      }
    }
    return json::Codec<E>::Decode(embedded, out.*kEmbedded, path);
  }

  static json::OrderedJson Encode(const T& v) {
    json::OrderedJson obj = json::OrderedJson::object();
    std::apply(
        [&](const auto&... field) {
          (([&] {
             const auto& member = v.*(field.member);
             using M = std::decay_t<decltype(member)>;
             if ((field.flags & json::field_flags::kOmitEmpty) && json::Codec<M>::IsEmpty(member)) return;
             obj[field.name] = json::Codec<M>::Encode(member);
           }()),
           ...);
        },
        json::detail::FieldsOf<T>());
    json::OrderedJson embedded = json::Codec<E>::Encode(v.*kEmbedded);
    for (auto& [key, value] : embedded.items()) obj[key] = std::move(value);
    return obj;
  }

  static bool IsEmpty(const T&) { return false; }

 private:
  template <class M>
  static Status DecodeMember(const json::Json& j, M& member, const std::string& path) {
    return json::Codec<M>::Decode(j, member, path);
  }
};

}  // namespace codec_detail
}  // namespace norva::pricing::domain

namespace norva::json {

template <>
struct Codec<pricing::domain::OrderingSettings>
    : pricing::domain::codec_detail::EmbeddingCodec<pricing::domain::OrderingSettings, pricing::domain::AlertSettings,
                                                    &pricing::domain::OrderingSettings::AlertSettings> {};

template <>
struct Codec<pricing::domain::RestaurantDeliverySettings>
    : pricing::domain::codec_detail::EmbeddingCodec<pricing::domain::RestaurantDeliverySettings,
                                                    pricing::domain::OrderingSettings,
                                                    &pricing::domain::RestaurantDeliverySettings::OrderingSettings> {};

}  // namespace norva::json
