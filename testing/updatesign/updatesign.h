#pragma once
// The test side of signed updates: a generator of test trust folders (a P-256 release key, an Ed25519
// command key, a signing-domain prefix and the fixed download hosts) and a signer that writes release
// manifests, key-hint bundles, release frames and command frames for such a trust. It is the
// independent reference of the formats: its JSON text is written by its own small writer and its
// signatures by OpenSSL, never by the product's encoders.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::updatesign {

// JSON text of this signer: a string literal, and an object written member by member in the order given.
std::string JsonString(std::string_view text);
class JsonObject {
 public:
  JsonObject& Str(std::string_view key, std::string_view value);
  JsonObject& Int(std::string_view key, std::int64_t value);
  JsonObject& Raw(std::string_view key, std::string_view json_text);
  JsonObject& StrList(std::string_view key, const std::vector<std::string>& values);
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};
std::string JsonArray(const std::vector<std::string>& json_texts);

// Writes a new test trust folder: the eight trust files and, under private/, the signing keys.
Status GenerateTrust(const std::string& dir);

struct TestTrust;
// The trust of a folder GenerateTrust wrote.
Result<std::shared_ptr<const TestTrust>> LoadTrust(const std::string& dir);
// The test trust the build embedded in the programs.
const TestTrust& BuildTrust();
std::string BuildTrustDir();
std::string ReleaseBucket(const TestTrust& trust);
std::string DownloadHost(const TestTrust& trust);
std::string CommandKeyID(const TestTrust& trust);
// Lower-case hexadecimal SHA-256 of the bytes, and of a stream read to its end.
std::string Sha256Hex(std::string_view bytes);
struct FileDigest {
  std::string Sha256Hex;
  std::int64_t Size = 0;
};
FileDigest Sha256OfStream(std::istream& in);

// What a test manifest says about the release and its "edge-host-update" artifact.
struct ManifestSpec {
  std::string ReleaseID = "01890a5d-ac96-7a4b-8cce-b302099a8057";
  std::string ReleaseVersion = "1.4.0";
  std::string SourceCommit = "0123456789abcdef0123456789abcdef01234567";
  std::string ArtifactID = "01890a5d-ac96-7a4b-8cce-b30200000009";  // the edge-host-update artifact
  std::string ArtifactSHA256;  // empty: the digest of TestArtifact()
  std::int64_t ArtifactSize = 0;  // 0: the size of TestArtifact()
};
// The bytes of the default test artifact.
std::string TestArtifact();
// A manifest of the twelve required artifacts that every rule accepts.
std::string ManifestText(const TestTrust& trust, const ManifestSpec& spec);

// A key-hint bundle signing the 32-byte digest with the trust's release key.
std::string KeyHintBundle(const TestTrust& trust, std::string_view digest);
std::string ReleaseFrame(std::string_view manifest, std::string_view bundle);

// How a keyless bundle is made; the defaults give one that every check accepts.
struct KeylessOptions {
  std::string Subject;             // empty: the trust's signer subject
  std::int64_t LogIndex = 42;
  std::int64_t IntegratedTime = 0;  // 0: now; set negative to write 0
  bool ForeignCA = false;           // a certificate authority outside the trusted root
  bool WithSCT = true;
  bool PemCert = true;              // "cert" as base64 of a PEM block, else of the DER bytes
  bool CertPemOfAnotherType = false;
  std::string APIVersion = "0.0.1";
};
// A keyless bundle signing the 32-byte digest: a fresh signing certificate of the trust's certificate
// authority (with an embedded signed certificate timestamp) and a transparency-log entry.
std::string KeylessBundle(const TestTrust& trust, std::string_view digest, const KeylessOptions& options = {});

struct CommandSpec {
  std::string CommandID = "01890a5d-ac96-7a4b-8cce-b3020000c0de";
  std::string DeploymentID;
  std::string NodeDeviceID;
  std::string PreviousReleaseID = "01890a5d-ac96-7a4b-8cce-b30200000001";
  std::string TargetReleaseID;
  std::string ManifestSHA256;
  std::string Component = "edge-host-update";
  std::string ArtifactID;
  std::string ArtifactSHA256;
  std::int64_t ArtifactSize = 0;
  std::int64_t PolicyRevision = 1;
  std::string IssuedAt, NotBefore, ExpiresAt;  // RFC 3339 texts as written
};
// The sixteen keys in their order.
std::string CommandPayload(const TestTrust& trust, const CommandSpec& spec);
// The Ed25519 signature of the domain prefix and the payload (of the bare payload without the prefix).
std::string SignPayload(const TestTrust& trust, std::string_view payload, bool with_prefix = true);
std::string SignedText(std::string_view payload, std::string_view signature);
std::string CommandFrame(std::string_view signed_text, std::string_view release_frame);

// A signed release made from those inputs: the manifest bytes and the release frame.
struct Release {
  ManifestSpec Spec;
  std::string Manifest;
  std::string Frame;
};
Release MakeRelease(const TestTrust& trust, const ManifestSpec& spec = {}, bool keyless = false);
// The command for the release's edge-host-update artifact, issued at the time, valid for the duration.
CommandSpec CommandFor(const Release& release, std::string_view deployment_id, std::string_view node_device_id,
                       Time issued_at, Duration valid_for);
// The whole command frame of a spec.
std::string SignedCommandFrame(const TestTrust& trust, const CommandSpec& spec, std::string_view release_frame);

}  // namespace norva::updatesign
