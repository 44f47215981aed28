#pragma once
// The release identity of a build and how it travels in HTTP headers: which release, product and
// component versions and source commit a program is, and which exchange protocol it speaks. A peer
// that names an identity that is not valid, or another protocol, is one this release cannot talk to.
//
// A build carries a release identity only when a release build recorded a release id or a product
// version (the CMake cache values NORVA_RELEASE_ID and NORVA_PRODUCT_VERSION); the source commit and
// the modified flag are the build's own (buildinfo).

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::releasecompat {

inline constexpr char kHeaderReleaseID[] = "X-Norva-Release-ID";
inline constexpr char kHeaderProductVersion[] = "X-Norva-Product-Version";
inline constexpr char kHeaderComponentVersion[] = "X-Norva-Component-Version";
inline constexpr char kHeaderSourceCommit[] = "X-Norva-Source-Commit";
inline constexpr char kHeaderExchangeProtocol[] = "X-Norva-Exchange-Protocol";

// The five headers in the order SetHeaders writes them.
inline constexpr const char* kIdentityHeaders[] = {kHeaderReleaseID, kHeaderProductVersion, kHeaderComponentVersion,
                                                   kHeaderSourceCommit, kHeaderExchangeProtocol};

inline constexpr char kErrInvalidIdentityText[] = "release identity is invalid";

struct Identity {
  std::string ReleaseID;         // a lower-case UUIDv7
  std::string ProductVersion;    // a semantic version of at most 128 characters
  std::string ComponentVersion;  // the same
  std::string SourceCommit;      // 40 lower-case hexadecimal digits
  int Protocol = 0;              // 1 to 65535
};
NORVA_JSON_RECORD(Identity, (ReleaseID, "release_id"), (ProductVersion, "product_version"),
                  (ComponentVersion, "component_version"), (SourceCommit, "source_commit"),
                  (Protocol, "protocol_version"));

// What a build recorded about itself.
struct Build {
  std::string ReleaseID;
  std::string ProductVersion;
  std::string SourceCommit;
  bool Modified = false;
};

// The values recorded in this program.
Build RecordedBuild();

// The identity of a build with the given component version and protocol, and whether the build
// carries one at all (configured is false when it names neither a release id nor a product version;
// the identity is then not checked). A configured identity that is not valid, or a build from a
// modified tree, gives "release identity is invalid".
struct Current {
  Identity identity;
  bool configured = false;
};
Result<Current> CurrentOf(const Build& build, std::string_view component_version, int protocol);
// CurrentOf for this program.
Result<Current> CurrentIdentity(std::string_view component_version, int protocol);

// Writes the identity of the build as one JSON object and a line feed; a build without an identity,
// or with one that CurrentOf refuses, gives "release identity is invalid" and writes nothing.
Status WriteInfoOf(std::ostream& out, const Build& build, std::string_view component_version, int protocol);
// WriteInfoOf for this program.
Status WriteInfo(std::ostream& out, std::string_view component_version, int protocol);

// Semantic-versioning precedence of two valid versions: -1, 0 or 1 (build metadata ignored); an
// invalid version gives "release identity is invalid".
Result<int> CompareVersions(std::string_view a, std::string_view b);

// "release identity is invalid" unless every field holds its form.
Status Validate(const Identity& identity);

// Header lists as a client sends and receives them: every occurrence, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Validates the identity and appends the five headers (the protocol as a decimal number).
Status SetHeaders(const Identity& identity, HeaderList& headers);
// The identity the five headers name: each present exactly once (names compared without regard to
// case), the protocol a decimal number in canonical form, the identity valid; else "release identity
// is invalid".
Result<Identity> ReadHeaders(const HeaderList& headers);
// True when any of the five headers is present.
bool HasIdentityHeaders(const HeaderList& headers);

// Five groups of 8, 4, 4, 4 and 12 lower-case hexadecimal digits joined by "-", the third group
// beginning with "7" and the fourth with "8", "9", "a" or "b".
bool IsLowerUUIDv7(std::string_view text);
// Semantic versioning 2.0: MAJOR.MINOR.PATCH, optional "-" pre-release and "+" build identifiers,
// numeric identifiers without leading zeros.
bool IsSemanticVersion(std::string_view text);

}  // namespace norva::releasecompat
