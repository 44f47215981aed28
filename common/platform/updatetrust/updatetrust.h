#pragma once
// The update trust material compiled into the programs: the release keys and trusted root that sign
// release manifests, the keyless signer's identity, the update-command key and signing-domain prefix,
// and the two fixed hosts of presigned artifact downloads. A release build takes them from the folder
// NORVA_UPDATE_TRUST_DIR names; other builds embed a test trust generated in the build tree.

#include <string>
#include <string_view>

namespace norva::updatetrust {

struct Trust {
  std::string TrustedKeys;           // trusted-keys.json
  std::string TrustedRoot;           // trusted-root.json
  std::string SignerIssuer;          // signer-issuer.txt: the exact OpenID Connect issuer
  std::string SignerSubject;         // signer-subject.txt: the exact subject alternative name
  std::string CommandKeyHex;         // command-key.hex: the Ed25519 public key, 64 hexadecimal digits
  std::string DomainPrefixHex;       // domain-prefix.hex: the 32-byte signing-domain prefix
  std::string ArtifactDownloadHost;  // artifact-download-host.txt
  std::string ReleaseBucket;         // release-bucket.txt
};

// The names of the folder's files, in the order of the fields above.
inline constexpr const char* kTrustFiles[] = {"trusted-keys.json",          "trusted-root.json",
                                              "signer-issuer.txt",          "signer-subject.txt",
                                              "command-key.hex",            "domain-prefix.hex",
                                              "artifact-download-host.txt", "release-bucket.txt"};

// The trust of this program (text files trimmed of surrounding white space; the JSON documents as
// they stand).
const Trust& Builtin();

}  // namespace norva::updatetrust
