/*
 * Writes a cursor as JSON in base64url text and reads it back, and limits which sync reason codes
 * are shown. Decoding refuses text that is too long, malformed, incomplete or made for another
 * restaurant or order, with one and the same error for all of these. The two directions must agree
 * on the short keys and on the version number.
 */
#include "backend/delivery/domain/sync_diagnostic.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/cryptotext/cryptotext.h"

namespace norva::delivery {

namespace sync_diagnostic {

Error BadCursor() { return Error(domainerror::kErrInvalidDomainOperation); }

}  // namespace sync_diagnostic

std::string EncodeSyncDiagnosticCursor(const SyncDiagnosticCursor& c) {
  // The ordered type keeps the keys as listed, so equal cursors give equal text. A new value for
  // "v" needs the same change in the decoder, which accepts only 1.
  nlohmann::ordered_json j{{"v", 1},
                           {"r", c.RestaurantID},
                           {"o", c.DeliveryOrderID},
                           {"sv", c.SourceOrderVersion},
                           {"ag", c.AssignmentGeneration},
                           {"n", c.TargetNodeID},
                           {"t", c.TenantID},
                           {"s", c.ServerID},
                           {"i", c.IntegrationID}};
  return cryptotext::Base64URLEncode(j.dump());
}

Result<std::optional<SyncDiagnosticCursor>> DecodeSyncDiagnosticCursor(std::string_view text,
                                                                       std::string_view restaurant_id,
                                                                       std::string_view delivery_order_id) {
  using sync_diagnostic::BadCursor;
  // Empty text succeeds with no cursor, which callers must tell apart from an error.
  if (text.empty()) return std::optional<SyncDiagnosticCursor>();
  if (text.size() > kMaxSyncDiagnosticCursor) return Fail(BadCursor());
  auto bytes = cryptotext::Base64URLDecode(text);
  if (!bytes) return Fail(BadCursor());
  // With exceptions turned off, a parse failure yields a discarded value, which the object test
  // below refuses.
  const nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return Fail(BadCursor());
  auto text_of = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return !out.empty();
  };
  // Zero, negative and fractional numbers are refused, as is a number written as a string.
  auto number_of = [&](const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return out > 0;
  };
  SyncDiagnosticCursor c;
  std::int64_t version = 0;
  if (!number_of("v", version) || version != 1 || !text_of("r", c.RestaurantID) ||
      !text_of("o", c.DeliveryOrderID) || !number_of("sv", c.SourceOrderVersion) ||
      !number_of("ag", c.AssignmentGeneration) || !text_of("n", c.TargetNodeID) || !text_of("t", c.TenantID) ||
      !text_of("s", c.ServerID) || !text_of("i", c.IntegrationID)) {
    return Fail(BadCursor());
  }
  // Ties the cursor to the restaurant and order the caller names, so one taken from another order
  // cannot be continued here.
  if (c.RestaurantID != restaurant_id || c.DeliveryOrderID != delivery_order_id) return Fail(BadCursor());
  return std::optional<SyncDiagnosticCursor>(std::move(c));
}

std::string ShownSyncReasonCode(std::string_view stored) {
  static constexpr std::string_view kKnown[] = {"PROVIDER_REJECTED",       "PROVIDER_EDIT_REJECTED",
                                                "PROVIDER_RESPONSE_LOST",  "PROVIDER_RESULT_UNKNOWN",
                                                "PROVIDER_CAPABILITY_UNAVAILABLE", kSyncReasonUnavailable};
  // Only an exact match is shown as stored; any other code, an empty one included, is replaced by
  // kSyncReasonUnavailable.
  if (std::find(std::begin(kKnown), std::end(kKnown), stored) != std::end(kKnown)) return std::string(stored);
  return kSyncReasonUnavailable;
}

}  // namespace norva::delivery
