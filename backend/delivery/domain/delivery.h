#pragma once
// The delivery references the cloud publishes with a restaurant's pricing master data: the reasons an
// operator may give when cancelling a delivery order, the blocks of order numbers a node may spend,
// and the check of the published ordering settings (fulfilment modes, schedule, alert limits).

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/sales/pricing/domain/ordering_settings.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

// Stock dispositions of a cancel reason.
inline constexpr char kStockDispositionAsk[] = "ask";
inline constexpr char kStockDispositionWriteOff[] = "write_off";
inline constexpr char kStockDispositionNoWriteOff[] = "no_write_off";

// The longest cancel reason code, in bytes.
inline constexpr std::size_t kMaxCancelReasonCodeBytes = 64;

struct CancelReason {
  std::string ID;
  std::string Code;
  std::string NameRU;
  std::string NameEN;
  std::string NameID;
  std::string StockDisposition;  // "ask", "write_off" or "no_write_off"
  bool RequiresComment = false;
  bool Active = false;
  std::int64_t SortOrder = 0;

  // Id and code present, the code at most 64 bytes, the three names present, a known stock
  // disposition and a sort order not below 0; otherwise
  // "invalid domain operation: published delivery cancel reason is invalid".
  Status ValidateReference() const;
};
NORVA_JSON_RECORD(CancelReason, (ID, "id"), (Code, "code"), (NameRU, "name_ru"), (NameEN, "name_en"),
                  (NameID, "name_id"), (StockDisposition, "stock_disposition"), (RequiresComment, "requires_comment"),
                  (Active, "active"), (SortOrder, "sort_order"));

// The resolved reason of one cancel or problem command: the trimmed code and comment and the stock
// disposition in force ("write_off" or "no_write_off").
struct ReasonDecision {
  std::string Code;
  std::string Comment;
  std::string StockDisposition;

  bool operator==(const ReasonDecision&) const = default;
};

// The longest reason comment, in bytes.
inline constexpr std::size_t kMaxReasonCommentBytes = 1000;

// Resolves an operator's reason code, comment and chosen disposition against the catalogue reason of
// that code (none when the catalogue has no such reason). Every refusal is the invalid-operation kind:
// "reason_code is required", "reason_code is unknown or inactive", "reason comment is too long",
// "reason comment is required for this reason", "stock_disposition must be chosen for this reason",
// "stock_disposition is fixed by the reason".
Result<ReasonDecision> ResolveReasonDecision(const CancelReason* reason, std::string_view code,
                                             std::string_view comment, std::string_view chosen_disposition);

// Reset policies of a number block.
inline constexpr char kResetPolicyNever[] = "never";
inline constexpr char kResetPolicyYearly[] = "yearly";
inline constexpr char kResetPolicyMonthly[] = "monthly";

struct NumberBlock {
  std::string ID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string PeriodBucket;
  std::int64_t FromSeq = 0;
  std::int64_t ToSeq = 0;
  std::int64_t ConfigRevision = 0;
  std::string Template;
  std::string ResetPolicy;
  std::int64_t LowWater = 0;
  std::int64_t NextSeq = 0;  // the local spending cursor; never published

  bool operator==(const NumberBlock&) const = default;

  // Id, restaurant and node present; 1 <= from <= to; a configuration revision of at least 1; a low
  // water not below 0; a known reset policy; a template holding exactly one {SEQ:N} placeholder with
  // 1 to 9 digits. Otherwise "invalid domain operation: published delivery number block is invalid".
  Status ValidateReference() const;
};

// The published ordering settings: at most two distinct modes of "delivery" and "pickup"; at most
// 100 weekly intervals and 100 date exceptions; pickup preparation minutes within 0..1440 when
// present; every interval a weekday 1..7 with distinct HH:MM start and end; every exception a
// distinct YYYY-MM-DD date of at most 20 intervals, none when closed, each on the date's weekday;
// enabled ordering with a mode and pickup preparation minutes. Refusals are
// "invalid domain operation: published delivery ordering is invalid", then the alert range check's
// "invalid domain operation: published delivery setting <key> must be between 0 and 1440".
Status ValidatePublishedOrdering(const pricing::domain::OrderingSettings& settings);

}  // namespace norva::delivery
