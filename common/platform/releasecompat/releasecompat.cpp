/*
 * Builds, checks and carries the identity of a running component: release, product version,
 * component version, source commit and protocol number. CurrentOf joins the recorded build data
 * with what the component passes in, and WriteInfo prints the result as a line of JSON. SetHeaders
 * and ReadHeaders move an identity into and out of a header list, and both rely on Validate, as
 * CurrentOf does for a configured build. CompareVersions orders versions by semantic version
 * precedence. Refusals share one error, so a caller learns that something was invalid but not
 * which check failed.
 */
#include "common/platform/releasecompat/releasecompat.h"

#include <cctype>
#include <ostream>
#include <string>

#include "common/platform/base/strings.h"
#include "common/platform/buildinfo/buildinfo.h"
#include "common/platform/json/codec.h"

#ifndef NORVA_RELEASE_ID_VALUE
// Applies only when the build does not define the macro itself.
#define NORVA_RELEASE_ID_VALUE ""
#endif
#ifndef NORVA_PRODUCT_VERSION_VALUE
#define NORVA_PRODUCT_VERSION_VALUE ""
#endif

namespace norva::releasecompat {

namespace releasecompat_internal {

Error Invalid() { return Error::New(kErrInvalidIdentityText); }

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True for an empty text, so Validate tests the length next to it.
bool AllLowerHex(std::string_view text) {
  for (char c : text) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when strict_numbers.
bool Identifiers(std::string_view text, bool strict_numbers) {
  if (text.empty()) return false;
  for (std::string_view part : Split(text, '.')) {
    if (part.empty()) return false;
    for (char c : part) {
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // may hold.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (strict_numbers && IsDigits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

bool SameName(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// Digit strings without leading zeros compare by length first, then character by character.
int CompareNumbers(std::string_view a, std::string_view b) {
  // "9" is below "10" because it is shorter. Nothing is converted to an integer, so long numbers
  // cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

// The core and the pre-release of a valid version (build metadata dropped).
std::pair<std::string_view, std::string_view> CoreAndPrerelease(std::string_view version) {
  // The build part goes first because it may contain dashes itself: "1.0.0+a-b" has no
  // pre-release.
  version = version.substr(0, version.find('+'));
  const std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return {version, {}};
  return {version.substr(0, dash), version.substr(dash + 1)};
}

}  // namespace releasecompat_internal

using namespace releasecompat_internal;

Build RecordedBuild() {
  const buildinfo::Info info = buildinfo::Current();
  return Build{.ReleaseID = NORVA_RELEASE_ID_VALUE,
               .ProductVersion = NORVA_PRODUCT_VERSION_VALUE,
               .SourceCommit = info.Revision,
               .Modified = info.Modified};
}

// Has three outcomes: a build with neither release ID nor product version comes back unconfigured
// and unchecked, a valid one comes back configured, and the rest fail.
Result<Current> CurrentOf(const Build& build, std::string_view component_version, int protocol) {
  Current current;
  current.identity = Identity{.ReleaseID = build.ReleaseID,
                              .ProductVersion = build.ProductVersion,
                              .ComponentVersion = std::string(component_version),
                              .SourceCommit = build.SourceCommit,
                              .Protocol = protocol};
  if (build.ReleaseID.empty() && build.ProductVersion.empty()) return current;
  current.configured = true;
  // One of the two values is enough to get here, so a half-filled build is an error and not an
  // unconfigured one. A build from modified sources is refused even when its fields are valid.
  if (build.Modified || !Validate(current.identity)) return Fail(Invalid());
  return current;
}

Result<Current> CurrentIdentity(std::string_view component_version, int protocol) {
  return CurrentOf(RecordedBuild(), component_version, protocol);
}

Status WriteInfoOf(std::ostream& out, const Build& build, std::string_view component_version, int protocol) {
  NORVA_TRY(Current current, CurrentOf(build, component_version, protocol));
  // Unlike CurrentOf, printing treats an unconfigured build as an error, and nothing is written
  // then.
  if (!current.configured) return Fail(Invalid());
  const std::string text = json::EncodeText(current.identity) + "\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check brings out a write error that the buffer would otherwise still hide.
  out.flush();
  if (!out) return Fail(Invalid());
  return Ok();
}

Status WriteInfo(std::ostream& out, std::string_view component_version, int protocol) {
  return WriteInfoOf(out, RecordedBuild(), component_version, protocol);
}

// Gives -1, 0 or 1. Build metadata plays no part, so "1.0.0+a" and "1.0.0+b" are equal.
Result<int> CompareVersions(std::string_view a, std::string_view b) {
  // Checking first guarantees the three core numbers indexed below and the absence of leading
  // zeros that CompareNumbers depends on.
  if (a.empty() || a.size() > 128 || b.empty() || b.size() > 128 || !IsSemanticVersion(a) || !IsSemanticVersion(b)) {
    return Fail(Invalid());
  }
  const auto [core_a, pre_a] = CoreAndPrerelease(a);
  const auto [core_b, pre_b] = CoreAndPrerelease(b);
  const std::vector<std::string_view> na = Split(core_a, '.');
  const std::vector<std::string_view> nb = Split(core_b, '.');
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = CompareNumbers(na[i], nb[i]); c != 0) return c;
  }
  if (pre_a.empty() || pre_b.empty()) {
    if (pre_a.empty() && pre_b.empty()) return 0;
    return pre_a.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  const std::vector<std::string_view> ia = Split(pre_a, '.');
  const std::vector<std::string_view> ib = Split(pre_b, '.');
  // The first differing identifier decides. Two numbers compare by value, so "alpha.2" is below
  // "alpha.10"; a number ranks below a word; two words compare character by character.
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    const bool da = IsDigits(ia[i]);
    const bool db = IsDigits(ib[i]);
    int c = 0;
    if (da && db) {
      c = CompareNumbers(ia[i], ib[i]);
    } else if (da != db) {
      c = da ? -1 : 1;
    } else {
      c = ia[i] == ib[i] ? 0 : (ia[i] < ib[i] ? -1 : 1);
    }
    if (c != 0) return c;
  }
  if (ia.size() == ib.size()) return 0;
  // With the shared identifiers equal, the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return ia.size() < ib.size() ? -1 : 1;
}

bool IsLowerUUIDv7(std::string_view text) {
  // The fixed length also keeps the indexes used below in range.
  if (text.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!IsLowerHex(text[i])) return false;
  }
  // Position 14 holds the version digit and position 19 the variant, whose two top bits must be
  // 10, hence 8, 9, a or b.
  const char variant = text[19];
  return text[14] == '7' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// Cuts the build part at the first plus, then the pre-release at the first dash, and expects
// exactly three numbers to remain. "1.2.3-rc.1+build.05" passes, as leading zeros are allowed in
// the build part only.
bool IsSemanticVersion(std::string_view text) {
  std::string_view core = text;
  std::string_view build;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!Identifiers(build, false)) return false;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    if (!Identifiers(core.substr(dash + 1), true)) return false;
    core = core.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = Split(core, '.');
  if (numbers.size() != 3) return false;
  for (std::string_view n : numbers) {
    if (!IsDigits(n) || (n.size() > 1 && n[0] == '0')) return false;
  }
  return true;
}

Status Validate(const Identity& identity) {
  const bool valid = IsLowerUUIDv7(identity.ReleaseID) && identity.SourceCommit.size() == 40 &&
                     AllLowerHex(identity.SourceCommit) && identity.Protocol >= 1 && identity.Protocol <= 65535 &&
                     identity.ProductVersion.size() <= 128 && IsSemanticVersion(identity.ProductVersion) &&
                     identity.ComponentVersion.size() <= 128 && IsSemanticVersion(identity.ComponentVersion);
  if (!valid) return Fail(Invalid());
  return Ok();
}

Status SetHeaders(const Identity& identity, HeaderList& headers) {
  // Validation precedes any change, so on failure the header list is left as it was.
  NORVA_TRY_VOID(Validate(identity));
  // The five names are set, not added: a value the list already had under any of them goes.
  std::erase_if(headers, [](const auto& header) {
    for (const char* name : kIdentityHeaders) {
      if (SameName(header.first, name)) return true;
    }
    return false;
  });
  headers.emplace_back(kHeaderReleaseID, identity.ReleaseID);
  headers.emplace_back(kHeaderProductVersion, identity.ProductVersion);
  headers.emplace_back(kHeaderComponentVersion, identity.ComponentVersion);
  headers.emplace_back(kHeaderSourceCommit, identity.SourceCommit);
  headers.emplace_back(kHeaderExchangeProtocol, std::to_string(identity.Protocol));
  return Ok();
}

Result<Identity> ReadHeaders(const HeaderList& headers) {
  // Filled in the order of kIdentityHeaders, which the fixed indexes below depend on.
  std::string values[5];
  for (int i = 0; i < 5; ++i) {
    int seen = 0;
    for (const auto& [name, value] : headers) {
      if (!SameName(name, kIdentityHeaders[i])) continue;
      ++seen;
      values[i] = value;
    }
    // Each header has to occur exactly once. A repeated one is refused even when both values
    // agree.
    if (seen != 1) return Fail(Invalid());
  }
  const std::string& protocol = values[4];
  // Five digits at most keep stoi from overflowing, and the empty text is refused before its first
  // character is read. A value such as 70000 still passes here and is stopped by Validate.
  if (!IsDigits(protocol) || protocol.size() > 5 || protocol[0] == '0') return Fail(Invalid());
  Identity identity{.ReleaseID = values[0],
                    .ProductVersion = values[1],
                    .ComponentVersion = values[2],
                    .SourceCommit = values[3],
                    .Protocol = std::stoi(protocol)};
  NORVA_TRY_VOID(Validate(identity));
  return identity;
}

// A single identity header in any letter case is enough, which lets a caller tell an incomplete
// set from none at all; ReadHeaders fails for both.
bool HasIdentityHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    for (const char* header : kIdentityHeaders) {
      if (SameName(name, header)) return true;
    }
  }
  return false;
}

}  // namespace norva::releasecompat
