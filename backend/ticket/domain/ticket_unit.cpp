/*
 * Checks a validity mode against the accepted texts and takes the ticket number out of a scanned
 * or typed code.
 */
#include "backend/ticket/domain/ticket_unit.h"

#include "common/platform/base/strings.h"

namespace norva::ticket {

bool ValidityMode::IsValid() const {
  return *this == kValidityCashSession || *this == kValidityBusinessDate || *this == kValidityAbsoluteDate;
}

std::string ParseTicketNumber(std::string_view code) {
  std::string_view trimmed = TrimSpace(code);
  constexpr std::string_view prefix = kQRPayloadPrefix;
  // A text shorter than the prefix, such as "NVT1", comes back whole.
  if (trimmed.size() >= prefix.size() && trimmed.substr(0, prefix.size()) == prefix) {
    return std::string(trimmed.substr(prefix.size()));
  }
  return std::string(trimmed);
}

}  // namespace norva::ticket
