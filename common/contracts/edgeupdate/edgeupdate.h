#pragma once
// Signed update commands and their release evidence. The cloud orders an edge host to update with a
// command signed by the platform's Ed25519 command key; the command travels with the signed release
// frame of its target release, so that the edge checks for itself that the named artifact belongs to
// that release. VerifyRelease reads a release frame and writes the verified release of one component;
// VerifyFrame reads a command frame, verifies command and evidence and writes the verified command.
// Refusals carry no detail: "EDGE_UPDATE_RELEASE_INVALID" and "EDGE_UPDATE_COMMAND_INVALID".

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/contracts/release/manifest.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::edgeupdate {

inline constexpr char kErrReleaseInvalidText[] = "EDGE_UPDATE_RELEASE_INVALID";
inline constexpr char kErrCommandInvalidText[] = "EDGE_UPDATE_COMMAND_INVALID";

inline constexpr std::size_t kMaxReleaseFrameBytes = 3145728;   // 3 MiB
inline constexpr std::size_t kMaxCommandFrameBytes = 3162112;   // 3 MiB + 16 KiB
inline constexpr std::size_t kMaxSignedBytes = 12288;
inline constexpr std::size_t kMaxPayloadBytes = 8192;
inline constexpr std::int64_t kMaxArtifactSizeBytes = 2147483648;  // 2 GiB
inline constexpr std::int64_t kMaxPolicyRevision = 9007199254740991;  // 2^53 - 1

// The component this system updates itself from.
inline constexpr char kEdgeHostUpdate[] = "edge-host-update";

// The platform and architecture of a command's component in the manifest; empty for an unknown one.
struct ComponentPlatform {
  std::string_view Platform;
  std::string_view Architecture;
};
ComponentPlatform PlatformOf(std::string_view component);

struct Command {
  std::int64_t SchemaVersion = 0;
  std::string CommandID;
  std::string DeploymentID;
  std::string NodeDeviceID;
  std::string PreviousReleaseID;
  std::string TargetReleaseID;
  std::string ManifestSHA256;
  std::string Component;
  std::string ArtifactID;
  std::string ArtifactSHA256;
  std::int64_t ArtifactSizeBytes = 0;
  std::int64_t PolicyRevision = 0;
  std::string SigningKeyID;
  Time IssuedAt{};
  Time NotBefore{};
  Time ExpiresAt{};

  // All sixteen validity rules hold.
  bool Valid() const;
  // Applicable at t: from the not-before time up to, not at, the expiry.
  bool CanApply(Time t) const;
  bool MatchesRelease(std::string_view manifest_sha256, const release::ManifestV2& manifest) const;
  bool MatchesArtifact(std::string_view release_id, std::string_view manifest_sha256,
                       const release::ArtifactV2& artifact) const;
};
NORVA_JSON_RECORD(Command, (SchemaVersion, "schema_version"), (CommandID, "command_id"),
                  (DeploymentID, "deployment_id"), (NodeDeviceID, "node_device_id"),
                  (PreviousReleaseID, "previous_release_id"), (TargetReleaseID, "target_release_id"),
                  (ManifestSHA256, "manifest_sha256"), (Component, "component"), (ArtifactID, "artifact_id"),
                  (ArtifactSHA256, "artifact_sha256"), (ArtifactSizeBytes, "artifact_size_bytes"),
                  (PolicyRevision, "policy_revision"), (SigningKeyID, "signing_key_id"), (IssuedAt, "issued_at"),
                  (NotBefore, "not_before"), (ExpiresAt, "expires_at"));

// The signed command: payload and Ed25519 signature, as bytes.
struct Signed {
  std::string Payload;
  std::string Signature;
};
// The "command" member of a command frame, read strictly.
Result<Signed> UnmarshalSigned(std::string_view text);

struct VerifiedUpdateRelease {
  std::int64_t SchemaVersion = 1;
  std::string ReleaseID;
  std::string ProductVersion;
  std::string SourceCommit;
  std::string ManifestSHA256;
  release::ArtifactV2 Artifact;
};
NORVA_JSON_RECORD(VerifiedUpdateRelease, (SchemaVersion, "schema_version"), (ReleaseID, "release_id"),
                  (ProductVersion, "product_version"), (SourceCommit, "source_commit"),
                  (ManifestSHA256, "manifest_sha256"), (Artifact, "artifact"));

struct VerifiedUpdateCommand {
  std::int64_t SchemaVersion = 1;
  edgeupdate::Command Command;
  VerifiedUpdateRelease Release;
};
NORVA_JSON_RECORD(VerifiedUpdateCommand, (SchemaVersion, "schema_version"), (Command, "command"),
                  (Release, "release"));

// Checks a signature bundle over a 32-byte SHA-256 digest.
using SignatureVerifier = std::function<Status(const Context&, std::string_view bundle, std::string_view digest)>;

// The key id of a key: SHA-256 of its raw bytes, lower-case hexadecimal.
std::string KeyID(std::string_view key);

// The built-in command key (32 bytes; empty when the stored text is not exactly 32 bytes of hex) and
// the 32-byte signing-domain prefix.
const std::string& CommandKey();
const std::string& DomainPrefix();

// The command the payload holds when the Ed25519 signature over the domain prefix and the payload
// verifies under the key, the command is valid, signed by that key, for exactly this deployment, node
// and component, and verifiable at the time (issued at most 5 s ahead of it, expiring after it).
Result<Command> Verify(std::string_view key, std::string_view payload, std::string_view signature,
                       std::string_view deployment_id, std::string_view node_device_id, std::string_view component,
                       Time now);

// Reads one release frame from in, verifies it and writes the component's VerifiedUpdateRelease and a
// line feed to out.
Status VerifyRelease(const Context& ctx, std::istream& in, std::ostream& out, std::string_view component,
                     const SignatureVerifier& verifier);
// Reads one command frame from in, verifies it at the time and writes its VerifiedUpdateCommand and a
// line feed to out.
Status VerifyFrame(const Context& ctx, std::istream& in, std::ostream& out, Time now, std::string_view deployment_id,
                   std::string_view node_device_id, std::string_view component, const SignatureVerifier& verifier);

// The verification of a frame held in memory, with the records it wrote.
Result<VerifiedUpdateCommand> VerifyFrameText(const Context& ctx, std::string_view frame, Time now,
                                              std::string_view deployment_id, std::string_view node_device_id,
                                              std::string_view component, const SignatureVerifier& verifier);

}  // namespace norva::edgeupdate
