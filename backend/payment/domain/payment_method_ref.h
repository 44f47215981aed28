#pragma once
// A payment method the cloud publishes for a restaurant, beside the built-in "cash", "card" and
// "other" methods, whose codes it may not take.

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/base/time.h"

namespace norva::payment {

// Codes and kinds of the built-in methods; a published method's kind is one of them.
inline constexpr char kPaymentMethodCash[] = "cash";
inline constexpr char kPaymentMethodCard[] = "card";
inline constexpr char kPaymentMethodOther[] = "other";

struct PaymentMethodRef {
  std::string ID;
  std::string RestaurantID;
  std::string Code;
  std::string Name;
  std::string Kind;  // "cash", "card" or "other"
  bool Enabled = false;
  bool RequiresProvider = false;
  std::string ProviderID;
  std::string AccountingTag;
  bool AffectsCashDrawer = false;
  std::int64_t SortOrder = 0;
  std::int64_t CloudVersion = 0;
  std::optional<Time> SyncedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
};

}  // namespace norva::payment
