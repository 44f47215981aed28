/*
 * Checks the configuration records of printing and picks the template a document prints with. A
 * printer about to be written goes through ValidateForWrite, which runs Validate and then, for a
 * tcp printer, puts the address through IsPrinterHost; that tries IPv4, IPv6 and host name in
 * turn. The checks stop at the first failure, so their order decides which message the caller
 * sees. Nothing here keeps state or changes its arguments: blanks and capitals that a check
 * overlooks stay in the record.
 */
#include "backend/printing/domain/printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/printing/domain/print_job.h"
#include "common/platform/base/strings.h"

namespace norva::printing {

namespace printer {

using domainerror::kErrInvalidDomainOperation;

template <std::size_t N>
bool OneOf(std::int64_t value, const std::array<std::int64_t, N>& allowed) {
  for (std::int64_t a : allowed) {
    if (a == value) return true;
  }
  return false;
}

// The ASCII ranges are spelled out so that the locale plays no part, and the bytes of a UTF-8
// letter outside ASCII fall outside them whether char is signed or not.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The longest host name the resolver takes, without a final dot; the longest label.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;
// A zone id is an interface name (at most 15 characters) or its index.
constexpr std::size_t kMaxZone = 15;

bool IsIPv4(const std::string& text) {
  in_addr v4{};
  // inet_pton answers 1 for a well-formed address and 0 for a malformed one, so "192.168.1" fails
  // here for want of a fourth part.
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool IsIPv6(const std::string& text) {
  // inet_pton is given the part before the zone id. In "fe80::1%eth0" the percent sign is at index
  // 7, so the address is "fe80::1" and the zone "eth0"; without a percent sign, substr takes the
  // whole text.
  const std::size_t percent = text.find('%');
  const std::string address = text.substr(0, percent);
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (percent == std::string::npos) return true;
  const std::string_view zone = std::string_view(text).substr(percent + 1);
  // A percent sign with nothing after it, as in "fe80::1%", is refused, not read as an address
  // without a zone.
  if (zone.empty() || zone.size() > kMaxZone) return false;
  for (char c : zone) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    // After a final dot, start equals the length of the name; substr allows that and gives an
    // empty label, which the next line refuses. "printer.local." fails this way.
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    // The empty test has to come first, because front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A last label of digits only is a mistyped IPv4 address ("10.0.0.300", "192.168.1"), no name; the
  // resolver would even read "192.168.1" as 192.168.0.1.
  for (char c : last) {
    if (!IsDigit(c)) return true;
  }
  return false;
}

}  // namespace printer

bool IsPrinterHost(std::string_view address) {
  const std::string_view trimmed = TrimSpace(address);
  if (trimmed.find('\0') != std::string_view::npos) return false;
  const std::string text(trimmed);  // inet_pton reads a terminated string
  // A malformed IPv4 address still reaches IsHostName, whose rule on the last label refuses it.
  return printer::IsIPv4(text) || printer::IsIPv6(text) || printer::IsHostName(trimmed);
}

Status ValidateForWrite(const Printer& p) {
  NORVA_TRY_VOID(Validate(p));
  // The type is normalized as in Validate, so " TCP " falls under the address rule too. The
  // address of a usb printer is not looked at.
  if (ToLowerASCII(TrimSpace(p.Type)) != kPrinterTypeTCP || IsPrinterHost(p.Address)) return Ok();
  return Fail(printer::kErrInvalidDomainOperation,
              "receipt printer address must be a host name, an IPv4 or an IPv6 address");
}

Status Validate(const Printer& p) {
  using printer::kErrInvalidDomainOperation;
  if (TrimSpace(p.ID).empty() || TrimSpace(p.RestaurantID).empty() || TrimSpace(p.Name).empty()) {
    return Fail(kErrInvalidDomainOperation, "receipt printer id, restaurant_id and name are required");
  }
  const std::string type = ToLowerASCII(TrimSpace(p.Type));
  if (type != kPrinterTypeTCP && type != kPrinterTypeUSB) {
    return Fail(kErrInvalidDomainOperation, "receipt printer type must be tcp or usb");
  }
  if (type == kPrinterTypeTCP) {
    if (TrimSpace(p.Address).empty()) return Fail(kErrInvalidDomainOperation, "tcp receipt printer address is required");
    // A tcp port of 0 or below counts as missing and gets this message; the range message below is
    // left for 65536 and up, or for a usb printer with a port such as -1.
    if (!p.Port || *p.Port <= 0) return Fail(kErrInvalidDomainOperation, "tcp receipt printer port is required");
  }
  // The table keeps every stored port within the TCP range, whatever the printer's type.
  if (p.Port && (*p.Port < kMinPrinterPort || *p.Port > kMaxPrinterPort)) {
    return Fail(kErrInvalidDomainOperation, "receipt printer port must be between 1 and 65535");
  }
  const std::string codepage = ToLowerASCII(TrimSpace(p.Codepage));
  if (!codepage.empty() && codepage != "cp437" && codepage != kCodepageCP866) {
    return Fail(kErrInvalidDomainOperation, "receipt printer codepage must be empty, cp437 or cp866");
  }
  const std::string cut = ToLowerASCII(TrimSpace(p.PaperCutType));
  if (!cut.empty() && cut != kPaperCutPartial && cut != kPaperCutFull) {
    return Fail(kErrInvalidDomainOperation, "receipt printer paper_cut_type must be partial or full");
  }
  // Not the list for templates: 32 and 48 are in both, 42, 56 and 80 only here, 40 and 58 only
  // there.
  if (!printer::OneOf(p.CPL, std::array<std::int64_t, 5>{32, 42, 48, 56, 80})) {
    return Fail(kErrInvalidDomainOperation, "receipt printer cpl must be one of 32, 42, 48, 56, 80");
  }
  if (p.CloudVersion < 0) return Fail(kErrInvalidDomainOperation, "receipt printer cloud_version must be non-negative");
  return Ok();
}

Status Validate(const Template& t) {
  using printer::kErrInvalidDomainOperation;
  if (TrimSpace(t.ID).empty()) return Fail(kErrInvalidDomainOperation, "receipt template id is required");
  // Taken as it stands, neither trimmed nor lower-cased, because ChooseDefaultTemplate compares
  // the type exactly; a stored " report" would not be found for "report".
  const std::string_view type = t.DocumentType;
  if (!IsQueueDocumentType(type) && type != kTemplateAcceptance && type != kTemplateCashInOut) {
    return Fail(kErrInvalidDomainOperation, "unsupported receipt template document_type " + Quote(type));
  }
  if (TrimSpace(t.Name).empty() || TrimSpace(t.Content).empty()) {
    return Fail(kErrInvalidDomainOperation, "receipt template name and content are required");
  }
  if (!printer::OneOf(t.CPL, std::array<std::int64_t, 4>{32, 40, 48, 58})) {
    return Fail(kErrInvalidDomainOperation, "receipt template cpl must be one of 32, 40, 48, 58");
  }
  if (t.Level != 1 && t.Level != 2) return Fail(kErrInvalidDomainOperation, "receipt template level must be 1 or 2");
  return Ok();
}

Result<Template> ChooseDefaultTemplate(const std::vector<Template>& templates, std::string_view restaurant_id,
                                       std::string_view document_type) {
  // One pass is enough: a default of the restaurant returns at once, while these two remember the
  // first candidate of each fallback. They point into the caller's list, and the result is a copy.
  const Template* shared = nullptr;
  const Template* any = nullptr;
  for (const Template& t : templates) {
    if (t.DocumentType != document_type || !t.IsDefault) continue;
    if (t.RestaurantID == restaurant_id) return t;
    if (!shared && TrimSpace(t.RestaurantID).empty()) shared = &t;
    // This may also take a shared template, which does no harm, since shared is tried first after
    // the loop.
    if (!any) any = &t;
  }
  if (shared) return *shared;
  if (any) return *any;
  return Fail(domainerror::kErrDomainInvariantViolation,
              "default receipt template is not available for " + std::string(document_type));
}

Status ValidateForCreate(const PrinterPhysicalBinding& b) {
  using printer::kErrInvalidDomainOperation;
  if (TrimSpace(b.PrinterID).empty() || TrimSpace(b.AdapterKind).empty() || TrimSpace(b.BindingRef).empty()) {
    return Fail(kErrInvalidDomainOperation,
                "printer_id, adapter_kind and binding_ref are required for a physical binding");
  }
  // Compared exactly, unlike a printer's type: "USB" is refused.
  if (b.Transport != kTransportUSB && b.Transport != kTransportWindowsQueue) {
    return Fail(kErrInvalidDomainOperation, std::string("printer_physical_bindings.transport must be ") +
                                                kTransportUSB + " or " + kTransportWindowsQueue);
  }
  // A zero count since the epoch stands for "not set", so the epoch itself cannot be a bound time.
  if (b.BoundAt.time_since_epoch().count() == 0) {
    return Fail(kErrInvalidDomainOperation, "bound_at is required for a physical binding");
  }
  return Ok();
}

}  // namespace norva::printing
