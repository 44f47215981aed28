#pragma once
// The release manifest of schema version 2: one immutable document naming a platform release, every
// artifact it built (where it lies, its digest, size, signature and bill-of-materials references, its
// source and the migration catalogues it carries), its compatibility promises and its migration
// policy. ParseV2 turns manifest bytes into a checked ManifestV2 or refuses them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::release {

struct ArtifactSource {
  std::string Kind;    // "repository" or "upstream"
  std::string Commit;  // repository sources only
  std::string URI;     // upstream sources only
};
NORVA_JSON_RECORD(ArtifactSource, (Kind, "kind"), (Commit, "commit", kOmitEmpty), (URI, "uri", kOmitEmpty));

struct MigrationEntry {
  std::int64_t Version = 0;
  std::string Name;
  std::string Checksum;
  std::string Policy;
  bool operator==(const MigrationEntry&) const = default;
};
NORVA_JSON_RECORD(MigrationEntry, (Version, "version"), (Name, "name"), (Checksum, "checksum"), (Policy, "policy"));

struct MigrationCatalog {
  std::string MigrationEngine;
  std::string MarkerFormat;
  std::string StorageID;
  std::int64_t MinVersion = 0;
  std::int64_t MaxVersion = 0;
  std::string MigrationPolicy;
  std::vector<MigrationEntry> Migrations;
  bool operator==(const MigrationCatalog&) const = default;
};
NORVA_JSON_RECORD(MigrationCatalog, (MigrationEngine, "migration_engine"), (MarkerFormat, "marker_format"),
                  (StorageID, "storage_id"), (MinVersion, "min_version"), (MaxVersion, "max_version"),
                  (MigrationPolicy, "migration_policy"), (Migrations, "migrations"));

struct ArtifactV2 {
  std::string ArtifactID;
  std::string Component;
  std::string ComponentVersion;
  std::string Platform;
  std::string Architecture;
  std::string MediaType;
  std::string URI;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  std::string SignatureRef;
  std::string SBOMRef;
  std::string SBOMSHA256;
  ArtifactSource Source;
  std::vector<MigrationCatalog> MigrationCatalogs;
  std::int64_t AndroidVersionCode = 0;
  std::string AndroidSignerSHA256;
  std::string AuthenticodeStatus;
};
NORVA_JSON_RECORD(ArtifactV2, (ArtifactID, "artifact_id"), (Component, "component"),
                  (ComponentVersion, "component_version"), (Platform, "platform"), (Architecture, "architecture"),
                  (MediaType, "media_type"), (URI, "uri"), (SHA256, "sha256"), (SizeBytes, "size_bytes"),
                  (SignatureRef, "signature_ref"), (SBOMRef, "sbom_ref"), (SBOMSHA256, "sbom_sha256"),
                  (Source, "source"), (MigrationCatalogs, "migration_catalogs"),
                  (AndroidVersionCode, "android_version_code", kOmitEmpty),
                  (AndroidSignerSHA256, "android_signer_sha256", kOmitEmpty),
                  (AuthenticodeStatus, "authenticode_status", kOmitEmpty));

struct ProtocolRange {
  std::int64_t Minimum = 0;
  std::int64_t Maximum = 0;
};
NORVA_JSON_RECORD(ProtocolRange, (Minimum, "minimum"), (Maximum, "maximum"));

struct CompatibilityV2 {
  std::string MinimumAgentVersion;
  std::string MinimumWindowsServiceVersion;
  std::string MinimumEdgeVersion;
  std::int64_t MinimumSchemaVersion = 0;
  std::vector<std::string> ProtocolVersions;
  std::vector<std::string> RequiredCapabilities;
  ProtocolRange CloudEdgeProtocol;
};
NORVA_JSON_RECORD(CompatibilityV2, (MinimumAgentVersion, "minimum_agent_version"),
                  (MinimumWindowsServiceVersion, "minimum_windows_service_version", kOmitEmpty),
                  (MinimumEdgeVersion, "minimum_edge_version"),
                  (MinimumSchemaVersion, "minimum_schema_version", kOmitEmpty),
                  (ProtocolVersions, "protocol_versions"), (RequiredCapabilities, "required_capabilities"),
                  (CloudEdgeProtocol, "cloud_edge_protocol"));

struct RuntimeIdentity {
  std::string ReleaseID;
  std::string ProductVersion;
  std::string ComponentVersion;
  std::string SourceCommit;
  std::int64_t ProtocolVersion = 0;
};

struct ManifestV2 {
  std::int64_t SchemaVersion = 0;
  std::string ReleaseID;
  std::string ReleaseVersion;
  Time CreatedAt{};
  std::string SourceCommit;
  std::vector<ArtifactV2> Artifacts;
  CompatibilityV2 Compatibility;
  std::string MigrationPolicy;

  // The running site agent is this release's: identity and digest match its one linux/amd64 artifact.
  bool MatchesAgentRuntime(const RuntimeIdentity& identity, std::string_view artifact_sha256) const;
  // The running central service is this release's, with exactly the catalogues it carries.
  bool MatchesCloudRuntime(const RuntimeIdentity& identity, const std::vector<MigrationCatalog>& catalogs) const;
};
NORVA_JSON_RECORD(ManifestV2, (SchemaVersion, "schema_version"), (ReleaseID, "release_id"),
                  (ReleaseVersion, "release_version"), (CreatedAt, "created_at"), (SourceCommit, "source_commit"),
                  (Artifacts, "artifacts"), (Compatibility, "compatibility"), (MigrationPolicy, "migration_policy"));

inline constexpr char kErrBundleInvalidText[] = "release bundle v2 is invalid";
inline constexpr char kSchemaSuffix[] = ": schema";
inline constexpr std::size_t kMaxManifestBytes = 1048576;
inline constexpr int kMaxManifestDepth = 32;

// The error every refusal is, or wraps (schema violations read "release bundle v2 is invalid: schema").
const ErrorKind& ErrBundleInvalid();

// One row of the required artifact table: the artifact every release must carry and the storage ids
// of the catalogues it carries.
struct RequiredArtifact {
  std::string_view Key;  // component/platform/architecture
  std::vector<std::string_view> StorageIDs;
};
const std::vector<RequiredArtifact>& RequiredArtifacts();

// The manifest the bytes hold, or the error; on failure the manifest is empty.
Result<ManifestV2> ParseV2(std::string_view bytes);

}  // namespace norva::release
