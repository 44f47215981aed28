/*
 * Checks a preparation override and tells how many extra minutes it adds at a given moment.
 * ActiveExtra looks at the time window alone and does not call Validate.
 */
#include "backend/delivery/domain/prep_override.h"

#include <chrono>

#include "common/platform/base/strings.h"

namespace norva::deliveryprep {

namespace prep_override {

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace prep_override

Status State::Validate() const {
  using std::chrono::minutes;
  // 15 extra minutes over a span of 30 minutes pass. A span of 30 minutes and 1 second fails the
  // remainder test, and 15 extra minutes over a zero span fail the last comparison.
  const Duration span = ExpiresAt - SetAt;
  const bool valid = !RestaurantID.empty() && !NodeDeviceID.empty() && !ChangeID.empty() && !EmployeeID.empty() &&
                     Version > 0 && ExtraMinutes >= 0 && ExtraMinutes <= kMaxExtraMinutes && SetAt != Time{} &&
                     !TrimUnicodeSpace(Reason).empty() && prep_override::CodePoints(Reason) <= kMaxReasonCodePoints &&
                     span >= Duration::zero() && span <= std::chrono::hours{24} &&
                     span % minutes{1} == Duration::zero() && (span == Duration::zero()) == (ExtraMinutes == 0);
  if (!valid) return Fail(Error::New("invalid delivery preparation state"));
  return Ok();
}

// The end is exclusive, so a state whose two times are equal is never in force.
std::int64_t State::ActiveExtra(Time now) const {
  return SetAt <= now && now < ExpiresAt ? ExtraMinutes : 0;
}

}  // namespace norva::deliveryprep
