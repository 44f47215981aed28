/*
 * Checks update commands and release manifests that arrive as signed JSON, and writes what passes
 * as one line of JSON. A command frame goes through in a fixed order: the command's Ed25519
 * signature over its exact bytes, then its fields, target and times, then the release evidence
 * through the caller's verifier, and last a comparison that ties the two together. A release can
 * also be checked alone by the same path. Rejected input gives one of two fixed errors that do not
 * say which check failed, while a cancelled context is reported with its own error.
 */
#include "common/contracts/edgeupdate/edgeupdate.h"

#include <openssl/evp.h>

#include <istream>
#include <ostream>

#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/platform/json/strict_json.h"
#include "common/platform/releasecompat/releasecompat.h"
#include "common/platform/updatetrust/updatetrust.h"

namespace norva::edgeupdate {

namespace edgeupdate_internal {

using json::StrictValue;
using Kind = json::StrictValue::Kind;

Error ReleaseInvalid() { return Error::New(kErrReleaseInvalidText); }
Error CommandInvalid() { return Error::New(kErrCommandInvalidText); }

// ParseCommand compares the payload's member count with the length of this list, so a key added to
// the payload must be added here too or the payload is refused.
constexpr std::string_view kCommandKeys[] = {
    "schema_version", "command_id",      "deployment_id",     "node_device_id", "previous_release_id",
    "target_release_id", "manifest_sha256", "component",      "artifact_id",    "artifact_sha256",
    "artifact_size_bytes", "policy_revision", "signing_key_id", "issued_at",     "not_before",
    "expires_at"};

// Equal counts plus every distinct key found rule out both extra and repeated members: for two
// keys, an object holding payload_base64 twice has the right count but fails on signature_base64.
bool Exact(const StrictValue& v, std::initializer_list<std::string_view> keys) {
  if (v.kind != Kind::kObject || v.Members.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (v.Find(k) == nullptr) return false;
  }
  return true;
}

// Compares the number's text rather than a converted value; a missing member or the string "1"
// gives false.
bool IsOne(const StrictValue* v) { return v != nullptr && v->kind == Kind::kNumber && v->Text == "1"; }

// Reads the whole stream, at most max bytes (through a limit of one byte more).
std::optional<std::string> ReadLimited(std::istream& in, std::size_t max) {
  std::string data;
  char buffer[65536];
  while (data.size() <= max) {
    // Asking for one byte past max tells a full input from an oversized one. With max 100000 the
    // reads ask for 65536 and then 34465 bytes, and reaching 100001 means too long. The loop
    // condition keeps this subtraction at 1 or more.
    const std::size_t want = std::min(sizeof buffer, max + 1 - data.size());
    in.read(buffer, static_cast<std::streamsize>(want));
    const std::streamsize got = in.gcount();
    if (got > 0) data.append(buffer, static_cast<std::size_t>(got));
    // A short last read sets the fail state although it delivered bytes, so they are appended
    // before this test.
    if (!in) break;
  }
  // End of input is the normal way out and is no failure; an empty stream gives an empty string,
  // not nullopt.
  if (in.bad() || data.size() > max) return std::nullopt;
  return data;
}

// Standard base64 with padding; line breaks are dropped first.
std::optional<std::string> FrameBase64(const StrictValue* v) {
  if (v == nullptr || v->kind != Kind::kString) return std::nullopt;
  std::string text;
  text.reserve(v->Text.size());
  // Only CR and LF are dropped; a space or tab still reaches the decoder. UnmarshalSigned, by
  // contrast, passes its base64 on unchanged.
  for (char c : v->Text) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  return cryptotext::Base64Decode(text);
}

// Gives the context's own error, so callers run it before falling back to a fixed error that would
// hide the cancellation.
Status Cancelled(const Context& ctx) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return Ok();
}

Status WriteLine(std::ostream& out, const std::string& text, const Error& failure) {
  const std::string line = text + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushed before the state is tested, so that an error met while emptying the buffer is reported
  // too.
  out.flush();
  if (!out) return Fail(failure);
  return Ok();
}

// Takes the frame apart, has the verifier check the signature bundle against the manifest's
// digest, and only then parses the manifest and picks the component's artifact. An unset verifier
// fails at once.
Result<VerifiedUpdateRelease> VerifyReleaseText(const Context& ctx, std::string_view frame, std::string_view component,
                                                const SignatureVerifier& verifier) {
  if (!verifier) return Fail(ReleaseInvalid());
  NORVA_TRY_VOID(Cancelled(ctx));
  if (frame.size() > kMaxReleaseFrameBytes) return Fail(ReleaseInvalid());
  Result<StrictValue> v = json::StrictParse(frame, {.MaxBytes = kMaxReleaseFrameBytes, .MaxDepth = 32});
  if (!v || !Exact(*v, {"schema_version", "manifest_base64", "signature_base64"}) ||
      !IsOne(v->Find("schema_version"))) {
    return Fail(ReleaseInvalid());
  }
  std::optional<std::string> manifest = FrameBase64(v->Find("manifest_base64"));
  std::optional<std::string> bundle = FrameBase64(v->Find("signature_base64"));
  if (!manifest || manifest->empty() || manifest->size() > release::kMaxManifestBytes || !bundle || bundle->empty() ||
      bundle->size() > release::kMaxManifestBytes) {
    return Fail(ReleaseInvalid());
  }
  // The digest stays in raw bytes for the verifier and is turned into hex only for the result.
  const std::string digest = cryptotext::SHA256(*manifest);
  if (Status verified = verifier(ctx, *bundle, digest); !verified) {
    // A verifier may fail because the context ended, so that cause is looked for first.
    NORVA_TRY_VOID(Cancelled(ctx));
    return Fail(ReleaseInvalid());
  }
  Result<release::ManifestV2> parsed = release::ParseV2(*manifest);
  if (!parsed) return Fail(ReleaseInvalid());
  const ComponentPlatform platform = PlatformOf(component);
  if (platform.Platform.empty()) return Fail(ReleaseInvalid());
  // Points into parsed, which must outlive it; the artifact is copied into the result below. The
  // first match wins.
  const release::ArtifactV2* selected = nullptr;
  for (const release::ArtifactV2& a : parsed->Artifacts) {
    if (a.Component == component && a.Platform == platform.Platform && a.Architecture == platform.Architecture) {
      selected = &a;
      break;
    }
  }
  if (selected == nullptr) return Fail(ReleaseInvalid());
  VerifiedUpdateRelease out{.SchemaVersion = 1,
                            .ReleaseID = parsed->ReleaseID,
                            .ProductVersion = parsed->ReleaseVersion,
                            .SourceCommit = parsed->SourceCommit,
                            .ManifestSHA256 = cryptotext::LowerHex(digest),
                            .Artifact = *selected};
  NORVA_TRY_VOID(Cancelled(ctx));
  return out;
}

// The payload read strictly into a Command: exactly the sixteen keys, each once, the timestamps in UTC.
std::optional<Command> ParseCommand(std::string_view payload) {
  // The strict pass settles the shape of the object, which the typed decode below is not relied on
  // to do; Valid then checks the values.
  Result<StrictValue> v = json::StrictParse(payload, {.MaxBytes = kMaxPayloadBytes, .MaxDepth = 32});
  if (!v || v->kind != Kind::kObject || v->Members.size() != std::size(kCommandKeys)) return std::nullopt;
  for (std::string_view k : kCommandKeys) {
    if (v->Find(k) == nullptr) return std::nullopt;
  }
  for (std::string_view k : {"issued_at", "not_before", "expires_at"}) {
    const StrictValue* t = v->Find(k);
    // An offset is refused even when it names the same instant: a time ending in +00:00 fails, one
    // ending in Z passes this test.
    if (t->kind != Kind::kString || !t->Text.ends_with('Z')) return std::nullopt;
  }
  Result<Command> command = json::DecodeText<Command>(payload);
  if (!command || !command->Valid()) return std::nullopt;
  return *command;
}

bool VerifyEd25519(std::string_view key, std::string_view message, std::string_view signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // No digest is named because Ed25519 hashes the message itself. Results are compared with 1,
  // since OpenSSL can report errors as negative values that would count as true.
  const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// Bad hex and a wrong length both give an empty string, so callers need only test the size. A size
// of 32 takes 64 hex digits once outer space is trimmed.
std::string DecodedHex(std::string_view text, std::size_t size) {
  std::optional<std::string> bytes = cryptotext::DecodeHex(TrimSpace(text));
  if (!bytes || bytes->size() != size) return {};
  return *bytes;
}

}  // namespace edgeupdate_internal

using namespace edgeupdate_internal;

// An empty Platform means the component is unknown, and callers refuse it. A new component needs
// an entry here before its commands can be valid.
ComponentPlatform PlatformOf(std::string_view component) {
  if (component == "edge-host-update") return {"windows", "amd64"};
  if (component == "mobile-edge-host" || component == "mobile-edge-host-legacy") return {"android", "universal"};
  return {};
}

bool Command::Valid() const {
  using releasecompat::IsLowerUUIDv7;
  if (SchemaVersion != 1) return false;
  if (!IsLowerUUIDv7(CommandID) || !IsLowerUUIDv7(DeploymentID) || !IsLowerUUIDv7(NodeDeviceID) ||
      !IsLowerUUIDv7(PreviousReleaseID) || !IsLowerUUIDv7(TargetReleaseID) || TargetReleaseID == PreviousReleaseID ||
      !IsLowerUUIDv7(ArtifactID)) {
    return false;
  }
  if (!cryptotext::IsLowerHex(ManifestSHA256, 64) || !cryptotext::IsLowerHex(ArtifactSHA256, 64) ||
      !cryptotext::IsLowerHex(SigningKeyID, 64)) {
    return false;
  }
  if (PlatformOf(Component).Platform.empty()) return false;
  if (ArtifactSizeBytes < 1 || ArtifactSizeBytes > kMaxArtifactSizeBytes) return false;
  if (PolicyRevision < 1 || PolicyRevision > kMaxPolicyRevision) return false;
  if (IssuedAt == Time{}) return false;
  // The window must not be empty and may end at most 24 hours after issue: issued at 10:00, an
  // expiry at 10:00 the next day passes and one second later fails.
  return IssuedAt <= NotBefore && NotBefore < ExpiresAt && ExpiresAt - IssuedAt <= std::chrono::hours(24);
}

// The start is included and the expiry is not. Verify does not test NotBefore, so a verified
// command may still be too early to apply.
bool Command::CanApply(Time t) const { return Valid() && t != Time{} && t >= NotBefore && t < ExpiresAt; }

// Hashes are compared as text, and Valid requires lower-case hex in the command, so an upper-case
// manifest_sha256 does not match.
bool Command::MatchesArtifact(std::string_view release_id, std::string_view manifest_sha256,
                              const release::ArtifactV2& artifact) const {
  const ComponentPlatform platform = PlatformOf(Component);
  return Valid() && TargetReleaseID == release_id && ManifestSHA256 == manifest_sha256 &&
         artifact.Component == Component && artifact.Platform == platform.Platform &&
         artifact.Architecture == platform.Architecture && artifact.ArtifactID == ArtifactID &&
         artifact.SHA256 == ArtifactSHA256 && artifact.SizeBytes == ArtifactSizeBytes;
}

bool Command::MatchesRelease(std::string_view manifest_sha256, const release::ManifestV2& manifest) const {
  if (!Valid() || TargetReleaseID != manifest.ReleaseID || manifest_sha256 != ManifestSHA256) return false;
  const ComponentPlatform platform = PlatformOf(Component);
  for (const release::ArtifactV2& a : manifest.Artifacts) {
    if (a.Component == Component && a.Platform == platform.Platform && a.Architecture == platform.Architecture) {
      // The first artifact for the component and platform decides; a later one is not tried even
      // if its ID would match. VerifyReleaseText selects in the same way.
      return MatchesArtifact(manifest.ReleaseID, manifest_sha256, a);
    }
  }
  return false;
}

Result<Signed> UnmarshalSigned(std::string_view text) {
  if (text.empty() || text.size() > kMaxSignedBytes || !IsValidUTF8(text)) return Fail(CommandInvalid());
  Result<StrictValue> v = json::StrictParse(text, {.MaxBytes = kMaxSignedBytes, .MaxDepth = 32});
  if (!v || !Exact(*v, {"payload_base64", "signature_base64"})) return Fail(CommandInvalid());
  const StrictValue* payload = v->Find("payload_base64");
  const StrictValue* signature = v->Find("signature_base64");
  if (payload->kind != Kind::kString || signature->kind != Kind::kString) return Fail(CommandInvalid());
  std::optional<std::string> payload_bytes = cryptotext::CanonicalBase64(payload->Text, kMaxPayloadBytes);
  std::optional<std::string> signature_bytes = cryptotext::CanonicalBase64(signature->Text, 64);
  // The 64 passed above is only an upper limit, so a shorter signature has to be refused here.
  if (!payload_bytes || payload_bytes->empty() || !signature_bytes || signature_bytes->size() != 64) {
    return Fail(CommandInvalid());
  }
  return Signed{std::move(*payload_bytes), std::move(*signature_bytes)};
}

// Hashes the raw key bytes, not their hex text; a command's SigningKeyID must equal this value.
std::string KeyID(std::string_view key) { return cryptotext::SHA256Hex(key); }

// Decoded once, on the first call. If the text does not give 32 bytes the key is empty, and Verify
// refuses it by its size.
const std::string& CommandKey() {
  static const std::string key = DecodedHex(updatetrust::Builtin().CommandKeyHex, 32);
  return key;
}

// Must be 32 bytes, or Verify refuses every command.
const std::string& DomainPrefix() {
  static const std::string prefix = DecodedHex(updatetrust::Builtin().DomainPrefixHex, 32);
  return prefix;
}

Result<Command> Verify(std::string_view key, std::string_view payload, std::string_view signature,
                       std::string_view deployment_id, std::string_view node_device_id, std::string_view component,
                       Time now) {
  if (key.size() != 32 || payload.empty() || payload.size() > kMaxPayloadBytes || signature.size() != 64 ||
      !IsValidUTF8(payload) || DomainPrefix().size() != 32) {
    return Fail(CommandInvalid());
  }
  // The signature covers the prefix followed by the payload: a 500-byte payload is checked as 532
  // bytes. The payload is parsed only after this check passes.
  std::string message = DomainPrefix();
  message.append(payload);
  if (!VerifyEd25519(key, message, signature)) return Fail(CommandInvalid());
  std::optional<Command> command = ParseCommand(payload);
  if (!command || command->SigningKeyID != KeyID(key)) return Fail(CommandInvalid());
  if (command->DeploymentID != deployment_id || command->NodeDeviceID != node_device_id ||
      command->Component != component) {
    return Fail(CommandInvalid());
  }
  // The issuer's clock may run up to 5 seconds ahead: at 12:00:00 a command issued at 12:00:05
  // passes and one issued at 12:00:06 fails. A command is already refused at the instant it
  // expires.
  if (now == Time{} || command->IssuedAt > now + std::chrono::seconds(5) || !(now < command->ExpiresAt)) {
    return Fail(CommandInvalid());
  }
  return *command;
}

Status VerifyRelease(const Context& ctx, std::istream& in, std::ostream& out, std::string_view component,
                     const SignatureVerifier& verifier) {
  // Tested before the read, so a call that cannot succeed takes nothing from the stream.
  if (!verifier) return Fail(ReleaseInvalid());
  NORVA_TRY_VOID(Cancelled(ctx));
  std::optional<std::string> frame = ReadLimited(in, kMaxReleaseFrameBytes);
  if (!frame) return Fail(ReleaseInvalid());
  NORVA_TRY(VerifiedUpdateRelease verified, VerifyReleaseText(ctx, *frame, component, verifier));
  return WriteLine(out, json::EncodeText(verified), ReleaseInvalid());
}

Result<VerifiedUpdateCommand> VerifyFrameText(const Context& ctx, std::string_view frame, Time now,
                                              std::string_view deployment_id, std::string_view node_device_id,
                                              std::string_view component, const SignatureVerifier& verifier) {
  if (!verifier) return Fail(CommandInvalid());
  NORVA_TRY_VOID(Cancelled(ctx));
  if (frame.size() > kMaxCommandFrameBytes) return Fail(CommandInvalid());
  Result<StrictValue> v = json::StrictParse(frame, {.MaxBytes = kMaxCommandFrameBytes, .MaxDepth = 32});
  if (!v || !Exact(*v, {"schema_version", "command", "release_evidence"}) || !IsOne(v->Find("schema_version"))) {
    return Fail(CommandInvalid());
  }
  const StrictValue* command_value = v->Find("command");
  const StrictValue* evidence = v->Find("release_evidence");
  if (command_value->kind != Kind::kObject || evidence->kind != Kind::kObject) return Fail(CommandInvalid());
  // The nested object's raw text is handed on, so UnmarshalSigned applies its own size limit and
  // key check.
  NORVA_TRY(Signed signed_command, UnmarshalSigned(command_value->Raw));
  NORVA_TRY(Command command, Verify(CommandKey(), signed_command.Payload, signed_command.Signature, deployment_id,
                                    node_device_id, component, now));
  Result<VerifiedUpdateRelease> release = VerifyReleaseText(ctx, evidence->Raw, component, verifier);
  if (!release) {
    // The release error is replaced by the command error below, so a cancellation has to be
    // returned before that.
    NORVA_TRY_VOID(Cancelled(ctx));
    return Fail(CommandInvalid());
  }
  // Both halves can be valid and still not belong together; a command paired with the evidence of
  // another release fails here.
  if (!command.MatchesArtifact(release->ReleaseID, release->ManifestSHA256, release->Artifact)) {
    return Fail(CommandInvalid());
  }
  NORVA_TRY_VOID(Cancelled(ctx));
  return VerifiedUpdateCommand{.SchemaVersion = 1, .Command = std::move(command), .Release = std::move(*release)};
}

Status VerifyFrame(const Context& ctx, std::istream& in, std::ostream& out, Time now, std::string_view deployment_id,
                   std::string_view node_device_id, std::string_view component, const SignatureVerifier& verifier) {
  if (!verifier) return Fail(CommandInvalid());
  NORVA_TRY_VOID(Cancelled(ctx));
  std::optional<std::string> frame = ReadLimited(in, kMaxCommandFrameBytes);
  if (!frame) return Fail(CommandInvalid());
  NORVA_TRY(VerifiedUpdateCommand verified,
            VerifyFrameText(ctx, *frame, now, deployment_id, node_device_id, component, verifier));
  // Reached only after every check has passed, so rejected input writes nothing to out.
  return WriteLine(out, json::EncodeText(verified), CommandInvalid());
}

}  // namespace norva::edgeupdate
