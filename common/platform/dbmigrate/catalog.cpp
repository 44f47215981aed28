/*
 * Builds the checked catalogue of SQL migrations from an embedded folder and presents it to the
 * migration library. LoadCatalog takes version and policy from the caller's declaration for a raw
 * file, and from the file name and comment lines for an annotated one, then hashes, sorts and
 * numbers the entries. A broken rule ends the load with an error, so a Catalog holds at least one
 * entry and versions from 1 without gaps. Info and providerOptions rely on that result, as does
 * code that finds an entry by version - 1.
 */
#include "common/platform/dbmigrate/catalog.h"

#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <set>

#include "common/platform/base/strings.h"

namespace norva::dbmigrate {

namespace catalog_impl {

const std::regex& FileNamePattern() {
  static const std::regex pattern(R"(^([0-9]{5})_[A-Za-z0-9_]+\.sql$)");
  return pattern;
}

bool ValidPolicy(std::string_view p) { return p == kPolicyRollbackSafe || p == kPolicyForwardOnly; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace catalog_impl

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// Sorted by name, independent of the order of the entries, which follows versions.
std::vector<std::string> catalogFS::ReadDir() const {
  std::vector<std::string> names;
  if (entries_ != nullptr) {
    for (const entry& e : *entries_) names.push_back(e.file);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The view points into the entry's body and is valid only while the catalogue's entries stay in
// place.
std::optional<std::string_view> catalogFS::ReadFile(std::string_view name) const {
  if (entries_ == nullptr) return std::nullopt;
  for (const entry& e : *entries_) {
    if (e.file == name) return std::string_view(e.body);
  }
  return std::nullopt;
}

Result<Catalog> LoadCatalog(const embed::FileTree* source, const std::vector<RawMigration>& raw) {
  using namespace catalog_impl;
  if (source == nullptr) return Fail(norva::Error::New("migration source is required"));
  std::set<std::string> declared;
  for (const RawMigration& r : raw) {
    if (r.Version <= 0 || !ValidPolicy(r.Policy)) return Fail(norva::Error::New("invalid raw migration"));
    // Refusing duplicates here lets the count comparison after the loop prove that each declared
    // file was found.
    if (!declared.insert(r.File).second) return Fail(norva::Error::New("duplicate raw migration"));
  }
  std::set<std::string> ticked;
  std::vector<entry> entries;
  for (const std::string& name : source->List("")) {
    if (!EndsWith(name, ".sql")) continue;
    auto bytes = source->Read(name);
    if (!bytes) return Fail(Errorf("open {}: file does not exist", name));
    // Applies to raw and annotated files alike, as it runs before the declaration is looked up.
    if (TrimSpace(*bytes).empty()) return Fail(norva::Error::New("empty migration"));
    entry e;
    e.Name = name;
    e.file = name;
    e.body = std::string(*bytes);
    auto declaration = std::find_if(raw.begin(), raw.end(), [&](const RawMigration& r) { return r.File == name; });
    // A declared file is taken as it is: neither its name pattern nor its comment lines are
    // examined, and its version may differ from the number in its name.
    if (declaration != raw.end()) {
      e.Version = declaration->Version;
      e.Policy = declaration->Policy;
      e.raw = true;
      ticked.insert(name);
    } else {
      std::smatch match;
      if (!std::regex_match(name, match, FileNamePattern())) {
        return Fail(norva::Error::New("migration filename must be NNNNN_name.sql: " + name));
      }
      // The pattern guarantees five digits, so the parse has a value to give. "00000" passes here
      // and fails the numbering check below.
      e.Version = *ParseInt64(match[1].str());
      bool has_up = false;
      std::optional<std::string> policy;
      for (std::string_view line : Split(e.body, '\n')) {
        // Trimming makes indented lines and CRLF endings match. The scan covers the whole body, so
        // a marker counts wherever it stands on its own line.
        line = TrimSpace(line);
        if (line == "-- +goose Up") has_up = true;
        if (line == "-- +goose NO TRANSACTION") e.no_tx = true;
        if (line.starts_with("-- norva-pos: ")) {
          if (policy) return Fail(norva::Error::New("duplicate migration policy"));
          // Whatever follows the prefix is kept exactly; a second space after the colon stays in
          // the policy and makes it invalid.
          policy = std::string(line.substr(std::string_view("-- norva-pos: ").size()));
        }
      }
      if (!has_up || !policy || !ValidPolicy(*policy)) {
        return Fail(norva::Error::New("missing Up or policy: " + name));
      }
      e.Policy = *policy;
    }
    e.Checksum = SHA256Hex(e.body);
    entries.push_back(std::move(e));
  }
  if (ticked.size() != declared.size()) return Fail(norva::Error::New("raw migration is absent"));
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.Version < b.Version; });
  if (entries.empty()) return Fail(norva::Error::New("empty migration catalog"));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // After sorting, one comparison finds gaps, duplicates and a wrong start: 1, 3 fails at i = 1
    // because 3 is not 2, and 1, 1 fails there as well.
    if (entries[i].Version != static_cast<std::int64_t>(i) + 1) {
      return Fail(norva::Error::New("migration versions must be unique and continuous from 1"));
    }
  }
  // Catalog declares copying but no move, so any transfer copies the entries and points source_ at
  // the new object's own vector.
  return Catalog(std::move(entries));
}

MigrationInfo Catalog::Info(std::string_view storage_id) const {
  MigrationInfo info;
  info.MigrationEngine = std::string(kMigrationEngine);
  info.MarkerFormat = std::string(kMarkerFormat);
  info.StorageID = std::string(storage_id);
  info.MinVersion = 1;
  info.MaxVersion = static_cast<std::int64_t>(entries_.size());
  info.MigrationPolicy = "none";
  for (const entry& e : entries_) {
    info.Migrations.push_back(static_cast<const MigrationInfoEntry&>(e));
    // Version 1 does not count towards the overall policy, so a single-file catalogue reports
    // "none". From version 2 on, one forward-only entry decides: a later rollback-safe entry
    // cannot undo it, since that value only replaces "none".
    if (e.Version > 1) {
      if (info.MigrationPolicy == "none") info.MigrationPolicy = std::string(kPolicyRollbackSafe);
      if (e.Policy == kPolicyForwardOnly) info.MigrationPolicy = std::string(kPolicyForwardOnly);
    }
  }
  return info;
}

std::vector<steplib::ProviderOption> Catalog::providerOptions() const {
  std::vector<steplib::ProviderOption> options;
  options.push_back(steplib::WithoutGlobalRegistry());
  std::vector<std::string> excluded;
  for (const entry& e : entries_) {
    if (!e.raw) continue;
    // Copied into the closure, so the function does not depend on the catalogue outliving it.
    std::string body = e.body;
    options.push_back(steplib::WithFuncMigration(steplib::FuncMigration{
        e.Version,
        [body](const Context& ctx, sqldb::Runner& tx) -> Status {
          NORVA_TRY_VOID(tx.ExecContext(ctx, body));
          return Ok();
        },
        [](const Context&, sqldb::Runner&) -> Status { return Ok(); }}));
    // The file is named as excluded because its version is already registered as a function.
    excluded.push_back(e.file);
  }
  options.push_back(steplib::WithExcludedNames(std::move(excluded)));
  return options;
}

}  // namespace norva::dbmigrate
