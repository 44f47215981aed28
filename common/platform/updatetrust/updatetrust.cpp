/*
 * Assembles the program's update trust from an embedded file tree: Builtin fills each field
 * through FileText on the first call and returns that same object from then on.
 */
#include "common/platform/updatetrust/updatetrust.h"

#include "common/platform/base/strings.h"
#include "common/platform/embed/embed.h"

namespace norva::updatetrust {

const embed::FileTree& TrustTree();

namespace updatetrust_internal {
std::string FileText(std::string_view name, bool trim) {
  const std::optional<std::string_view> data = TrustTree().Read(name);
  // A missing file gives an empty string, the same result as an empty file.
  if (!data) return {};
  return std::string(trim ? TrimSpace(*data) : *data);
}
}  // namespace updatetrust_internal

const Trust& Builtin() {
  using updatetrust_internal::FileText;
  // A local static is initialised once even when several threads make the first call together.
  static const Trust trust{
      .TrustedKeys = FileText("trusted-keys.json", false),
      .TrustedRoot = FileText("trusted-root.json", false),
      .SignerIssuer = FileText("signer-issuer.txt", true),
      .SignerSubject = FileText("signer-subject.txt", true),
      .CommandKeyHex = FileText("command-key.hex", true),
      .DomainPrefixHex = FileText("domain-prefix.hex", true),
      .ArtifactDownloadHost = FileText("artifact-download-host.txt", true),
      .ReleaseBucket = FileText("release-bucket.txt", true),
  };
  return trust;
}

}  // namespace norva::updatetrust
