/*
 * Turns Windows device paths, error numbers, PowerShell text and queue names into the adapter's
 * own values, with no system calls. The two binding-reference functions share Sha256Hex and
 * lower-case their input, so both give the same reference for the same device. Apart from the
 * compiled pattern, no state is kept between calls.
 */
#include "adapter/adapter/windows_rules.h"

#include <regex>

#include <openssl/sha.h>

#include "adapter/adapter/errors.h"
#include "common/platform/base/strings.h"

namespace norva::adapter {

namespace windows_rules {

// The vendor and product ids: the first four hex digits after "vid_", then the first after "pid_".
bool MatchIDs(std::string_view lower_segment, std::string& vid, std::string& pid) {
  // The pattern knows lower-case letters only, so callers must fold the segment first. It is
  // compiled once, on first use.
  static const std::regex pattern("vid_([0-9a-f]{4}).*?pid_([0-9a-f]{4})");
  std::cmatch m;
  // The search is given both ends because a string_view need not end in a null byte. Without a
  // match, vid and pid keep their old values.
  if (!std::regex_search(lower_segment.data(), lower_segment.data() + lower_segment.size(), m, pattern)) return false;
  vid = m[1].str();
  pid = m[2].str();
  return true;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    // High half first, then low: the byte 0xED becomes "ed". The 32 bytes give 64 digits.
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace windows_rules

// Folding the instance before hashing makes the reference independent of letter case. The layout
// must stay in step with bindingRefForUSBPath.
std::string usbBindingRef(std::string_view vid, std::string_view pid, std::string_view instance) {
  return "usb:" + ToLowerASCII(vid) + ":" + ToLowerASCII(pid) + ":" +
         windows_rules::Sha256Hex(ToLowerASCII(instance)).substr(0, 16);
}

std::string bindingRefForUSBPath(std::string_view device_path) {
  const std::string lower = ToLowerASCII(device_path);
  auto segments = Split(lower, '#');
  if (segments.size() < 3) return "";
  std::string vid, pid;
  if (!windows_rules::MatchIDs(segments[1], vid, pid)) return "";
  return "usb:" + vid + ":" + pid + ":" + windows_rules::Sha256Hex(segments[2]).substr(0, 16);
}

std::pair<std::string, std::string> displayParts(std::string_view device_path) {
  const std::string lower = ToLowerASCII(device_path);
  auto segments = Split(lower, '#');
  std::string vid, pid;
  // Two segments are enough here, since the instance is not shown: a path that gets no binding
  // reference can still display its ids.
  if (segments.size() >= 2 && windows_rules::MatchIDs(segments[1], vid, pid)) {
    return {"USB", "VID_" + ToUpperASCII(vid) + " PID_" + ToUpperASCII(pid)};
  }
  return {"USB", "Printer"};
}

Error mapWindowsError(std::optional<std::uint32_t> windows_error) {
  if (windows_error) {
    switch (*windows_error) {
      case 5: return Error(ErrAccessDenied);             // ERROR_ACCESS_DENIED
      case 2:                                            // ERROR_FILE_NOT_FOUND
      case 3:                                            // ERROR_PATH_NOT_FOUND
      case 1167:                                         // ERROR_DEVICE_NOT_CONNECTED
      case 1801: return Error(ErrPrinterOffline);        // ERROR_INVALID_PRINTER_NAME
      default: break;
    }
  }
  return Error(ErrIOError);
}

// The tests run in order and the first hit wins, so a text with both "access denied" and "not
// found" counts as access denied.
Error mapPowerShellError(std::string_view output, std::string_view failure) {
  const std::string text = ToLowerASCII(std::string(output) + " " + std::string(failure));
  // The Russian phrases are lower-cased here too: ASCII folding leaves Cyrillic alone, so both
  // spellings of the first letter are looked for.
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  if (has("access is denied") || has("access denied") || has("отказано в доступе") || has("Отказано в доступе")) {
    return Error(ErrAccessDenied);
  }
  if (has("paused")) return Error(ErrQueuePaused);
  if (has("not found") || has("cannot find") || has("не удается найти") || has("Не удается найти")) {
    return Error(ErrPrinterOffline);
  }
  return Error(ErrIOError);
}

Result<std::string> firstUSBPort(std::string_view script_output) {
  // Only the ends are trimmed, so the script has to print a single port: "  USB001\r\n" gives
  // "USB001".
  std::string port(TrimSpace(script_output));
  if (port.empty()) return Fail(ErrPrinterOffline);
  return port;
}

std::string sanitizeQueueName(std::string_view name) {
  std::string kept;
  // Each byte is judged by itself, so the bytes of a non-ASCII letter all fall outside the ranges
  // and vanish.
  for (char c : TrimSpace(name)) {
    const bool ok = c == ' ' || c == '(' || c == ')' || c == '-' || c == '_' || (c >= '0' && c <= '9') ||
                    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ok) kept += c;
  }
  // Spaces are collapsed after the filter because dropped characters can bring spaces together or
  // leave one at the end: "A № B" is first "A  B", then "A B".
  std::string out;
  for (char c : kept) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string queueNameForDevice(std::string_view given, const store::DiscoveredDevice& device) {
  if (auto g = TrimSpace(given); !g.empty()) return std::string(g);
  if (auto q = TrimSpace(device.QueueName); !q.empty()) return std::string(q);
  auto parts = Split(device.BindingRef, ':');
  // "USB:ab:cd:1" gives "USB_AB-CD". A reference of another kind, or an id with no usable
  // character, falls through to the fixed name.
  if (parts.size() >= 3 && ToLowerASCII(parts[0]) == "usb") {
    const std::string vid = sanitizeQueueName(ToUpperASCII(parts[1]));
    const std::string pid = sanitizeQueueName(ToUpperASCII(parts[2]));
    if (!vid.empty() && !pid.empty()) return "USB_" + vid + "-" + pid;
  }
  return "USB_VID-PID";
}

}  // namespace norva::adapter
