#pragma once
// A migration catalogue: the fixed, ordered list of SQL migrations a program carries for one store,
// loaded once from an embedded folder, each file pinned by its SHA-256.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/steplib.h"
#include "common/platform/embed/embed.h"
#include "common/platform/json/record.h"

namespace norva::dbmigrate {

using Policy = std::string;
inline constexpr std::string_view kPolicyRollbackSafe = "rollback-safe";
inline constexpr std::string_view kPolicyForwardOnly = "forward-only";

inline constexpr std::string_view kMigrationEngine = "goose-provider-v1";
inline constexpr std::string_view kMarkerFormat = "norva-pos-db-migrations-v1";

// A caller's declaration of a raw file (plain SQL without annotations) that runs as one unit.
struct RawMigration {
  std::int64_t Version = 0;
  std::string File;
  dbmigrate::Policy Policy;
};

struct MigrationInfoEntry {
  std::int64_t Version = 0;
  std::string Name;
  std::string Checksum;
  dbmigrate::Policy Policy;
  bool operator==(const MigrationInfoEntry&) const = default;
};
NORVA_JSON_RECORD(MigrationInfoEntry, (Version, "version"), (Name, "name"), (Checksum, "checksum"),
                  (Policy, "policy"));

struct MigrationInfo {
  std::string MigrationEngine;
  std::string MarkerFormat;
  std::string StorageID;
  std::int64_t MinVersion = 0;
  std::int64_t MaxVersion = 0;
  std::vector<MigrationInfoEntry> Migrations;
  std::string MigrationPolicy;
};
NORVA_JSON_RECORD(MigrationInfo, (MigrationEngine, "migration_engine"), (MarkerFormat, "marker_format"),
                  (StorageID, "storage_id"), (MinVersion, "min_version"), (MaxVersion, "max_version"),
                  (Migrations, "migrations"), (MigrationPolicy, "migration_policy"));

// One catalogue entry.
struct entry : MigrationInfoEntry {
  std::string file;
  std::string body;  // a private copy of the file's bytes
  bool raw = false;
  bool no_tx = false;
};

// The in-memory file view of a catalogue's entries that the migration library reads.
class catalogFS final : public steplib::Source {
 public:
  catalogFS() = default;
  explicit catalogFS(const std::vector<entry>* entries) : entries_(entries) {}
  std::vector<std::string> ReadDir() const override;
  std::optional<std::string_view> ReadFile(std::string_view name) const override;

 private:
  const std::vector<entry>* entries_ = nullptr;
};

class Catalog {
 public:
  Catalog(const Catalog& other) : entries_(other.entries_), source_(&entries_) {}
  Catalog& operator=(const Catalog& other) {
    entries_ = other.entries_;
    source_ = catalogFS(&entries_);
    return *this;
  }

  // The catalogue's report under a storage id.
  MigrationInfo Info(std::string_view storage_id) const;
  // Ascending by version, versions 1..n: entry i is version i + 1.
  const std::vector<entry>& entries() const { return entries_; }
  const steplib::Source& source() const { return source_; }
  // The library options for this catalogue; the runner appends its own.
  std::vector<steplib::ProviderOption> providerOptions() const;

 private:
  friend Result<Catalog> LoadCatalog(const embed::FileTree* source, const std::vector<RawMigration>& raw);
  explicit Catalog(std::vector<entry> entries) : entries_(std::move(entries)), source_(&entries_) {}
  std::vector<entry> entries_;
  catalogFS source_;
};

// Reads a migration folder once; fails as a whole with a plain error text.
Result<Catalog> LoadCatalog(const embed::FileTree* source, const std::vector<RawMigration>& raw);

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string SHA256Hex(std::string_view bytes);

}  // namespace norva::dbmigrate
