#include "backend/delivery/domain/delivery.h"

#include <chrono>
#include <set>
#include <string_view>

#include "backend/platform/domainerror/domainerror.h"
#include "common/numbering/numbering.h"
#include "common/platform/base/strings.h"

namespace norva::delivery {

namespace delivery {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The minute of the day of "HH:MM" (two digits each, hour below 24, minute below 60), or -1.
int MinuteOfDay(std::string_view text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return -1;
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour >= 24 || minute >= 60) return -1;
  return hour * 60 + minute;
}

bool ValidInterval(const pricing::domain::ScheduleInterval& interval) {
  if (interval.Weekday < 1 || interval.Weekday > 7) return false;
  const int start = MinuteOfDay(interval.Start);
  const int end = MinuteOfDay(interval.End);
  return start >= 0 && end >= 0 && start != end;
}

// The ISO weekday (1 Monday .. 7 Sunday) of a "YYYY-MM-DD" date, or 0 when the text is no calendar date.
unsigned ISOWeekdayOfDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return 0;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(number(0, 4))},
                                        std::chrono::month{number(5, 2)}, std::chrono::day{number(8, 2)}};
  if (!ymd.ok()) return 0;
  return std::chrono::weekday{std::chrono::sys_days{ymd}}.iso_encoding();
}

}  // namespace delivery

Status CancelReason::ValidateReference() const {
  const bool valid = !delivery::Blank(ID) && !delivery::Blank(Code) && Code.size() <= kMaxCancelReasonCodeBytes &&
                     !delivery::Blank(NameRU) && !delivery::Blank(NameEN) && !delivery::Blank(NameID) &&
                     (StockDisposition == kStockDispositionAsk || StockDisposition == kStockDispositionWriteOff ||
                      StockDisposition == kStockDispositionNoWriteOff) &&
                     SortOrder >= 0;
  if (!valid) return Fail(domainerror::kErrInvalidDomainOperation, "published delivery cancel reason is invalid");
  return Ok();
}

Status NumberBlock::ValidateReference() const {
  const bool valid =
      !delivery::Blank(ID) && !delivery::Blank(RestaurantID) && !delivery::Blank(NodeDeviceID) && FromSeq > 0 &&
      ToSeq >= FromSeq && ConfigRevision > 0 && LowWater >= 0 &&
      (ResetPolicy == kResetPolicyNever || ResetPolicy == kResetPolicyYearly || ResetPolicy == kResetPolicyMonthly) &&
      numbering::ValidateTemplate(Template).has_value() && numbering::SingleSequence(Template).has_value();
  if (!valid) return Fail(domainerror::kErrInvalidDomainOperation, "published delivery number block is invalid");
  return Ok();
}

Status ValidatePublishedOrdering(const pricing::domain::OrderingSettings& settings) {
  auto invalid = [] { return Fail(domainerror::kErrInvalidDomainOperation, "published delivery ordering is invalid"); };
  const std::vector<std::string> no_modes;
  const std::vector<std::string>& modes = settings.FulfillmentModes ? *settings.FulfillmentModes : no_modes;
  if (modes.size() > 2 || settings.Schedule.Intervals.size() > 100 || settings.Schedule.DateExceptions.size() > 100) {
    return invalid();
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (modes[i] != "delivery" && modes[i] != "pickup") return invalid();
    for (std::size_t j = 0; j < i; ++j) {
      if (modes[j] == modes[i]) return invalid();
    }
  }
  if (settings.PickupPreparationMinutes &&
      (*settings.PickupPreparationMinutes < 0 || *settings.PickupPreparationMinutes > 1440)) {
    return invalid();
  }
  for (const auto& interval : settings.Schedule.Intervals) {
    if (!delivery::ValidInterval(interval)) return invalid();
  }
  std::set<std::string_view> dates;
  for (const auto& exception : settings.Schedule.DateExceptions) {
    const unsigned weekday = delivery::ISOWeekdayOfDate(exception.Date);
    if (weekday == 0 || !dates.insert(exception.Date).second) return invalid();
    if (exception.Intervals.size() > 20 || (exception.Closed && !exception.Intervals.empty())) return invalid();
    for (const auto& interval : exception.Intervals) {
      if (!delivery::ValidInterval(interval) || interval.Weekday != static_cast<std::int64_t>(weekday)) {
        return invalid();
      }
    }
  }
  if (settings.OrderingEnabled && (modes.empty() || !settings.PickupPreparationMinutes)) return invalid();
  return settings.AlertSettings.Validate();
}

Result<ReasonDecision> ResolveReasonDecision(const CancelReason* reason, std::string_view code,
                                             std::string_view comment, std::string_view chosen_disposition) {
  using namespace domainerror;
  const std::string_view trimmed_code = TrimSpace(code);
  const std::string_view trimmed_comment = TrimSpace(comment);
  if (trimmed_code.empty()) return Fail(kErrInvalidDomainOperation, "reason_code is required");
  if (reason == nullptr || reason->Code != trimmed_code || !reason->Active) {
    return Fail(kErrInvalidDomainOperation, "reason_code is unknown or inactive");
  }
  if (trimmed_comment.size() > kMaxReasonCommentBytes) {
    return Fail(kErrInvalidDomainOperation, "reason comment is too long");
  }
  if (reason->RequiresComment && trimmed_comment.empty()) {
    return Fail(kErrInvalidDomainOperation, "reason comment is required for this reason");
  }
  ReasonDecision decision{.Code = std::string(trimmed_code), .Comment = std::string(trimmed_comment)};
  if (reason->StockDisposition == kStockDispositionAsk) {
    if (chosen_disposition != kStockDispositionWriteOff && chosen_disposition != kStockDispositionNoWriteOff) {
      return Fail(kErrInvalidDomainOperation, "stock_disposition must be chosen for this reason");
    }
    decision.StockDisposition = std::string(chosen_disposition);
  } else {
    if (!chosen_disposition.empty() && chosen_disposition != reason->StockDisposition) {
      return Fail(kErrInvalidDomainOperation, "stock_disposition is fixed by the reason");
    }
    decision.StockDisposition = reason->StockDisposition;
  }
  return decision;
}

}  // namespace norva::delivery
