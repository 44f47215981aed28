#pragma once
// Signature bundles over release manifests: VerifySHA256 accepts a bundle when the platform's release
// process signed the given SHA-256 digest with it. A key-hint bundle names one of the built-in release
// keys and carries an ECDSA P-256 signature of the digest; any other bundle is read as a keyless
// bundle (a short-lived certificate and a transparency-log entry) and checked against the trusted
// root and the exact signer identity.

#include <memory>
#include <string>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/updatetrust/updatetrust.h"

namespace norva::sigstoreverify {

inline constexpr char kErrSignatureInvalidText[] = "RELEASE_SIGNATURE_INVALID";
inline constexpr std::size_t kMaxBundleBytes = 1048576;
inline constexpr std::size_t kMaxTrustedKeysBytes = 16384;

// The trust one verifier checks against; the trusted keys and root are parsed once, on first need,
// and the outcome (a failure too) is kept.
class Verifier {
 public:
  explicit Verifier(updatetrust::Trust trust);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // No error when the bundle signs the 32-byte digest; else "RELEASE_SIGNATURE_INVALID", or the
  // context's own error once it is cancelled.
  Status VerifySHA256(const Context& ctx, std::string_view bundle, std::string_view digest) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// VerifySHA256 of the trust built into this program.
Status VerifySHA256(const Context& ctx, std::string_view bundle, std::string_view digest);

}  // namespace norva::sigstoreverify
