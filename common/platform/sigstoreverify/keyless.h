#pragma once
// The keyless path of bundle verification: the legacy single-object bundle of keyless signing (a
// signature, a short-lived signing certificate and one transparency-log entry with its signed entry
// timestamp), checked against the trusted root and the exact signer identity.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norva::sigstoreverify::keyless {

// The parsed trusted root and signer identity.
struct Root;
struct RootDeleter {
  void operator()(Root* root) const;
};
using RootPtr = std::unique_ptr<Root, RootDeleter>;

// The trusted root document with the identity; nothing when the document does not parse.
RootPtr ParseRoot(std::string_view document, std::string_view issuer, std::string_view subject);

// True when the bundle signs the 32-byte digest: the certificate chains to a certificate authority of
// the root at the entry's integrated time and carries at least one valid signed certificate timestamp
// of a listed log, the entry's signed entry timestamp verifies under a listed transparency log (the
// integrated time is then the observer timestamp), the entry's body names exactly this signature,
// certificate and digest, the signature verifies under the certificate's key, and the certificate
// names exactly the issuer and subject alternative name.
bool Verify(const Root& root, std::string_view bundle, std::string_view digest);

}  // namespace norva::sigstoreverify::keyless
