/*
 * Checks the delivery operator facts and reports the first group of rules that fails. Validate
 * tests the three identities first and the version, time and text limits second, so a record that
 * breaks both gets the identity error.
 */
#include "backend/delivery/domain/operator_facts.h"

#include <cctype>
#include <string_view>

namespace norva::deliveryfacts {

namespace operator_facts {

// A UUID text of version 7 (either case): 8-4-4-4-12 hexadecimal digits, version digit 7, variant
// 8, 9, a or b.
bool IsUUIDv7(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(s[19])));
  // Index 14 starts the third group and index 19 the fourth, so
  // xxxxxxxx-xxxx-7xxx-8xxx-xxxxxxxxxxxx passes and a 4 at index 14 does not.
  return s[14] == '7' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// UTF-8 continuation bytes (binary 10xxxxxx) are skipped, so a two-byte Cyrillic letter counts as
// one.
std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace operator_facts

Status Facts::Validate() const {
  using operator_facts::CodePoints;
  if (!operator_facts::IsUUIDv7(RestaurantID) || !operator_facts::IsUUIDv7(NodeDeviceID) ||
      !operator_facts::IsUUIDv7(OrderID)) {
    return Fail(Error::New("invalid delivery operator identity"));
  }
  // 9007199254740991: up to here a JSON reader that keeps numbers as doubles still holds every
  // integer exactly.
  constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;
  // The explicit length 3 keeps the NUL in the searched set; without it the view would end after
  // CR and LF.
  const bool valid = Version >= 1 && Version <= kMaxSafeInteger && AcceptedAt != Time{} &&
                     CodePoints(NumberDisplay) <= 200 && CodePoints(NumberShort) <= 80 &&
                     CancelReasonCode.size() <= 64 &&
                     CancelReasonCode.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
                     CodePoints(CancelReasonComment) <= 1000;
  if (!valid) return Fail(Error::New("invalid delivery operator facts"));
  return Ok();
}

}  // namespace norva::deliveryfacts
