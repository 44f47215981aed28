/*
 * Reads a release manifest from its bytes and decides whether it is a complete, consistent
 * release, then compares a running program with it. ParseV2 scans the text strictly within size
 * and depth limits, checks the scanned tree against the schema, decodes the same bytes into
 * structs and finally applies the rules that span several fields or artifacts. That order matters,
 * because the later rules rely on shapes the schema has already settled. The table of required
 * artifacts drives the last stage. The runtime matchers work on a manifest in memory and report
 * only yes or no.
 */
#include "common/contracts/release/manifest.h"

#include <map>
#include <set>

#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/platform/json/strict_json.h"
#include "common/platform/releasecompat/releasecompat.h"

namespace norva::release {

namespace manifest {

using json::StrictValue;
using Kind = json::StrictValue::Kind;

constexpr ErrorKind kBundleInvalid{kErrBundleInvalidText};

// Compares plain ASCII ranges, so the outcome does not depend on the process locale or on the sign
// of char.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Alnum(char c) { return Digit(c) || Lower(c) || (c >= 'A' && c <= 'Z'); }

// Takes a non-empty run of characters that pass the test; false when none.
template <class Pred>
bool Run(std::string_view s, std::size_t& i, Pred pred) {
  const std::size_t from = i;
  while (i < s.size() && pred(s[i])) ++i;
  // The index is left behind the run, so callers can go on from there; when nothing matched, it
  // has not moved.
  return i > from;
}

// "^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$"
bool VersionPattern(std::string_view s) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    // The index moves past the dot inside the test itself. For "1.4.0" the dots are taken before
    // the second and third part, none before the first.
    if (part > 0 && (i >= s.size() || s[i++] != '.')) return false;
    if (!Run(s, i, Digit)) return false;
  }
  auto ident = [](char c) { return Alnum(c) || c == '.' || c == '-'; };
  if (i < s.size() && s[i] == '-') {
    ++i;
    // The run takes dots and hyphens but stops at a plus sign: in "1.4.0-rc.1+b7" it takes "rc.1"
    // and leaves "+b7" to the next step. A bare "1.4.0-" is refused.
    if (!Run(s, i, ident)) return false;
  }
  if (i < s.size() && s[i] == '+') {
    ++i;
    if (!Run(s, i, ident)) return false;
  }
  // Anything left over, such as a space or a second plus sign, makes the text invalid.
  return i == s.size();
}

// "^[a-z][a-z0-9]*(-[a-z0-9]+)*$"
bool ComponentPattern(std::string_view s) {
  if (s.empty() || !Lower(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (Lower(s[i]) || Digit(s[i]))) ++i;
  while (i < s.size()) {
    if (s[i++] != '-') return false;
    // Each hyphen needs at least one character after it, so "edge--host" and "edge-" are refused.
    if (!Run(s, i, [](char c) { return Lower(c) || Digit(c); })) return false;
  }
  return true;
}

// "^[a-z][a-z0-9]*$"
bool PlatformPattern(std::string_view s) {
  if (s.empty() || !Lower(s[0])) return false;
  for (char c : s) {
    if (!Lower(c) && !Digit(c)) return false;
  }
  return true;
}

// "^[a-z0-9][a-z0-9_]*$"
bool ArchitecturePattern(std::string_view s) {
  if (s.empty() || s[0] == '_') return false;
  for (char c : s) {
    if (!Lower(c) && !Digit(c) && c != '_') return false;
  }
  return true;
}

// "^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*/[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*$"
bool MediaTypePattern(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  auto part = [](std::string_view p) {
    if (p.empty() || !Alnum(p[0])) return false;
    for (char c : p) {
      if (!Alnum(c) && std::string_view("!#$&^_.+-").find(c) == std::string_view::npos) return false;
    }
    return true;
  };
  return part(s.substr(0, slash)) && part(s.substr(slash + 1));
}

// "^[0-9]{5}_[a-z0-9_]+[.]sql$"
bool MigrationNamePattern(std::string_view s) {
  // The shortest name has 11 characters: five digits, an underscore, one character and ".sql".
  // This also keeps the fixed positions read below within the text.
  if (s.size() < 11) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!Digit(s[i])) return false;
  }
  if (s[5] != '_' || !s.ends_with(".sql")) return false;
  // Ten characters are fixed: six in front and four behind. For "00001_init.sql", 14 long, this
  // takes 4 characters from position 6, which is "init".
  const std::string_view middle = s.substr(6, s.size() - 10);
  if (middle.empty()) return false;
  for (char c : middle) {
    if (!Lower(c) && !Digit(c) && c != '_') return false;
  }
  return true;
}

// "^[a-z][a-z0-9-]*/v[0-9]+$"
bool ProtocolPattern(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || !Lower(s[0])) return false;
  for (char c : s.substr(0, slash)) {
    if (!Lower(c) && !Digit(c) && c != '-') return false;
  }
  std::string_view v = s.substr(slash + 1);
  if (v.size() < 2 || v[0] != 'v') return false;
  for (char c : v.substr(1)) {
    if (!Digit(c)) return false;
  }
  return true;
}

// "^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)*$"
bool CapabilityPattern(std::string_view s) {
  const std::vector<std::string_view> parts = Split(s, '.');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string_view p = parts[k];
    if (p.empty() || !Lower(p[0])) return false;
    for (char c : p) {
      // Underscore and hyphen are allowed only from the second segment on: "release.manifest-x"
      // passes, "release-x.manifest" does not.
      if (!Lower(c) && !Digit(c) && !(k > 0 && (c == '_' || c == '-'))) return false;
    }
  }
  return true;
}

bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The "uri" format: a scheme, ":", then only characters a URI may carry (percent escapes complete).
bool URIFormat(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !Alnum(s[0]) || Digit(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!Alnum(c) && c != '+' && c != '.' && c != '-') return false;
  }
  for (std::size_t i = colon + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both hex digits must lie within the text, so "%4" at the end is refused before anything
      // past the end is read.
      if (i + 2 >= s.size() || !Hex(s[i + 1]) || !Hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!Alnum(c) && std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The "date-time" format of RFC 3339: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or an offset.
bool DateTimeFormat(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    // The bounds check comes first, so the callers may ask for positions a short text does not
    // have.
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!Digit(s[i])) return false;
    }
    return true;
  };
  // Twenty characters is the shortest form, such as "2026-12-16T10:00:00Z". The length is tested
  // before the fixed separators are indexed.
  if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2)) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!digits(11, 2) || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2)) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!Run(s, i, Digit)) return false;
  }
  const std::string_view zone = s.substr(i);
  if (zone != "Z" && zone != "z") {
    // The offset has exactly six characters, such as "+02:00". The digits are looked up in the
    // whole text, hence the positions counted from i.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(i + 1, 2) || zone[3] != ':' ||
        !digits(i + 4, 2)) {
      return false;
    }
  }
  // The steps above check only the shape, where a month 13 would still pass; the parser must
  // accept the value as well.
  return ParseRFC3339(s).has_value();
}

// Schema checks over the scanned value.
bool IsObject(const StrictValue* v, std::initializer_list<std::string_view> required,
              std::initializer_list<std::string_view> optional = {}) {
  // Accepts null, so callers can pass the result of a lookup directly. An unknown key is refused
  // as firmly as a missing one, so a new manifest field must be added to these lists first.
  if (v == nullptr || v->kind != Kind::kObject) return false;
  for (const json::StrictMember& m : v->Members) {
    bool known = false;
    for (std::string_view k : required) known = known || k == m.Key;
    for (std::string_view k : optional) known = known || k == m.Key;
    if (!known) return false;
  }
  for (std::string_view k : required) {
    if (v->Find(k) == nullptr) return false;
  }
  return true;
}

// A string member that passes the test; an absent optional member passes.
template <class Pred>
bool Text(const StrictValue& object, std::string_view key, Pred pred, bool optional = false) {
  const StrictValue* v = object.Find(key);
  if (v == nullptr) return optional;
  // The kind is checked before the text, so the number 5 is not taken for the string "5". An
  // optional member that is present must still pass the test.
  return v->kind == Kind::kString && pred(v->Text);
}

// An integer member (no fraction, no exponent) within the bounds.
bool Integer(const StrictValue& object, std::string_view key, std::int64_t min, std::int64_t max,
             bool optional = false) {
  const StrictValue* v = object.Find(key);
  if (v == nullptr) return optional;
  if (v->kind != Kind::kNumber) return false;
  // The written form counts, not the value: 1.0 and 1e3 are refused although both are whole
  // numbers.
  if (v->Text.find_first_of(".eE") != std::string::npos) return false;
  const std::optional<std::int64_t> n = ParseInt64(v->Text);
  return n && *n >= min && *n <= max;
}

// Null counts as a failure, so after a successful check the caller may follow the pointer. Both
// bounds are inclusive.
bool Array(const StrictValue* v, std::size_t min, std::size_t max) {
  return v != nullptr && v->kind == Kind::kArray && v->Elements.size() >= min && v->Elements.size() <= max;
}

bool IsDigest(std::string_view s) { return cryptotext::IsLowerHex(s, 64); }
bool IsCommit(std::string_view s) { return cryptotext::IsLowerHex(s, 40); }
bool NonEmpty(std::string_view s) { return !s.empty(); }

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

bool IsStorageID(std::string_view s) {
  for (std::string_view id : {"pos-backend", "edge-guests", "windows-printers", "hub-core", "hub-guests", "fleet-control"}) {
    if (s == id) return true;
  }
  return false;
}

bool SchemaCatalog(const StrictValue& c) {
  if (!IsObject(&c, {"migration_engine", "marker_format", "storage_id", "min_version", "max_version",
                     "migration_policy", "migrations"})) {
    return false;
  }
  const StrictValue* migrations = c.Find("migrations");
  if (!Text(c, "migration_engine", [](std::string_view s) { return s == dbmigrate::kMigrationEngine; }) ||
      !Text(c, "marker_format", [](std::string_view s) { return s == dbmigrate::kMarkerFormat; }) ||
      !Text(c, "storage_id", IsStorageID) || !Integer(c, "min_version", 1, kMaxInt64) ||
      !Integer(c, "max_version", 1, kMaxInt64) ||
      !Text(c, "migration_policy",
            [](std::string_view s) {
              // A whole catalogue may have the policy "none"; a single migration below may not.
              return s == "none" || s == "rollback-safe" || s == "forward-only" || s == "restore-required";
            }) ||
      !Array(migrations, 1, 10000)) {
    return false;
  }
  for (const StrictValue& e : migrations->Elements) {
    if (!IsObject(&e, {"version", "name", "checksum", "policy"}) || !Integer(e, "version", 1, kMaxInt64) ||
        !Text(e, "name", MigrationNamePattern) || !Text(e, "checksum", IsDigest) ||
        !Text(e, "policy", [](std::string_view s) {
          return s == "rollback-safe" || s == "forward-only" || s == "restore-required";
        })) {
      return false;
    }
  }
  return true;
}

bool SchemaArtifact(const StrictValue& a) {
  if (!IsObject(&a,
                {"artifact_id", "component", "component_version", "platform", "architecture", "media_type", "uri",
                 "sha256", "size_bytes", "signature_ref", "sbom_ref", "sbom_sha256", "source", "migration_catalogs"},
                {"android_version_code", "android_signer_sha256", "authenticode_status"})) {
    return false;
  }
  // IsObject has just proved that both members exist, so neither pointer is null. Their kinds are
  // still open and are checked before use.
  const StrictValue* source = a.Find("source");
  const StrictValue* catalogs = a.Find("migration_catalogs");
  if (!Text(a, "artifact_id", releasecompat::IsLowerUUIDv7) || !Text(a, "component", ComponentPattern) ||
      !Text(a, "component_version", VersionPattern) || !Text(a, "platform", PlatformPattern) ||
      !Text(a, "architecture", ArchitecturePattern) || !Text(a, "media_type", MediaTypePattern) ||
      !Text(a, "uri", URIFormat) || !Text(a, "sha256", IsDigest) || !Integer(a, "size_bytes", 1, kMaxInt64) ||
      !Text(a, "signature_ref", NonEmpty) || !Text(a, "sbom_ref", NonEmpty) || !Text(a, "sbom_sha256", IsDigest) ||
      !Integer(a, "android_version_code", 1, 2100000000, true) || !Text(a, "android_signer_sha256", IsDigest, true) ||
      !Text(a, "authenticode_status", [](std::string_view s) { return s == "unsigned" || s == "signed"; }, true) ||
      !Array(catalogs, 0, 7)) {
    return false;
  }
  if (!IsObject(source, {"kind"}, {"commit", "uri"})) return false;
  const StrictValue* kind = source->Find("kind");
  if (kind->kind != Kind::kString) return false;
  // The two kinds exclude each other's member: a repository source names a commit and no uri, an
  // upstream source a uri and no commit. BundleRules relies on there being no third kind.
  if (kind->Text == "repository") {
    if (source->Find("uri") != nullptr || !Text(*source, "commit", IsCommit)) return false;
  } else if (kind->Text == "upstream") {
    if (source->Find("commit") != nullptr || !Text(*source, "uri", URIFormat)) return false;
  } else {
    return false;
  }
  for (const StrictValue& c : catalogs->Elements) {
    if (!SchemaCatalog(c)) return false;
  }
  return true;
}

bool SchemaCompatibility(const StrictValue* c) {
  if (!IsObject(c, {"minimum_agent_version", "minimum_edge_version", "protocol_versions", "required_capabilities",
                    "cloud_edge_protocol"},
                {"minimum_windows_service_version", "minimum_schema_version"})) {
    return false;
  }
  if (!Text(*c, "minimum_agent_version", VersionPattern) || !Text(*c, "minimum_edge_version", VersionPattern) ||
      !Text(*c, "minimum_windows_service_version", VersionPattern, true) ||
      !Integer(*c, "minimum_schema_version", 1, kMaxInt64, true)) {
    return false;
  }
  const StrictValue* protocols = c->Find("protocol_versions");
  const StrictValue* capabilities = c->Find("required_capabilities");
  // Each list needs at least one entry and has no upper count of its own; the limit on the
  // manifest's bytes bounds it.
  if (!Array(protocols, 1, SIZE_MAX) || !Array(capabilities, 1, SIZE_MAX)) return false;
  for (const StrictValue& p : protocols->Elements) {
    if (p.kind != Kind::kString || !ProtocolPattern(p.Text)) return false;
  }
  for (const StrictValue& p : capabilities->Elements) {
    if (p.kind != Kind::kString || !CapabilityPattern(p.Text)) return false;
  }
  const StrictValue* range = c->Find("cloud_edge_protocol");
  // Checks each end on its own. That the maximum is not below the minimum is left to BundleRules.
  return IsObject(range, {"minimum", "maximum"}) && Integer(*range, "minimum", 1, 65535) &&
         Integer(*range, "maximum", 1, 65535);
}

// The rules of the schema document (manifest_v2.schema.json beside this file), written out.
bool Schema(const StrictValue& m) {
  if (!IsObject(&m, {"schema_version", "release_id", "release_version", "created_at", "source_commit", "artifacts",
                     "compatibility", "migration_policy"})) {
    return false;
  }
  // May be null when the member is missing, but IsObject has ruled that out. The lower bound of 12
  // equals the number of rows in RequiredArtifacts, so a new row there calls for a change here
  // too.
  const StrictValue* artifacts = m.Find("artifacts");
  if (!Integer(m, "schema_version", 2, 2) || !Text(m, "release_id", releasecompat::IsLowerUUIDv7) ||
      !Text(m, "release_version", VersionPattern) || !Text(m, "created_at", DateTimeFormat) ||
      !Text(m, "source_commit", IsCommit) || !Array(artifacts, 12, 64) ||
      !SchemaCompatibility(m.Find("compatibility")) ||
      !Text(m, "migration_policy", [](std::string_view s) { return s == "forward-only"; })) {
    return false;
  }
  for (const StrictValue& a : artifacts->Elements) {
    if (!SchemaArtifact(a)) return false;
  }
  return true;
}

// A URL cut into its parts: scheme "://" authority path ["?" query] ["#" fragment].
struct URL {
  std::string_view Scheme, Authority, Path;
  bool HasQuery = false, HasFragment = false, HasUser = false;
};

std::optional<URL> ParseURL(std::string_view s) {
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URL u;
  u.Scheme = s.substr(0, sep);
  std::string_view rest = s.substr(sep + 3);
  // The fragment is cut off before the query is looked for, since a question mark behind the hash
  // belongs to the fragment.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    rest = rest.substr(0, q);
  }
  const std::size_t slash = rest.find('/');
  u.Authority = rest.substr(0, slash);
  // Without a slash the whole rest is the authority and the path is empty; the callers that need a
  // path prefix then refuse it.
  u.Path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  u.HasUser = u.Authority.find('@') != std::string_view::npos;
  return u;
}

bool PathIsClean(std::string_view path) {
  for (char c : path) {
    if (c == '\\' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

bool NoDotSegments(std::string_view path, bool allow_empty) {
  // A path with a leading slash yields an empty first segment. A caller must therefore either
  // allow empty segments or drop that slash first.
  for (std::string_view seg : Split(path, '/')) {
    if (seg == "." || seg == "..") return false;
    if (!allow_empty && seg.empty()) return false;
  }
  return true;
}

bool ArtifactURI(const ArtifactV2& a, std::string_view release_id) {
  const std::optional<URL> u = ParseURL(a.URI);
  // Percent signs are refused altogether, so the path checks below see the literal characters;
  // otherwise "%2e%2e" would pass as an ordinary segment.
  if (!u || (u->Scheme != "s3" && u->Scheme != "oci") || u->Authority.empty() || u->HasUser || u->HasQuery ||
      u->HasFragment || a.URI.find('%') != std::string::npos || !PathIsClean(u->Path)) {
    return false;
  }
  // The slash after the release id is part of the prefix, so an id that merely begins with the
  // same characters does not match.
  if (u->Scheme == "s3" && !u->Path.starts_with("/releases/" + std::string(release_id) + "/")) return false;
  if (!NoDotSegments(u->Path, true)) return false;
  // An oci reference has to be pinned to the very digest the artifact states; a tag alone is not
  // enough.
  if (u->Scheme == "oci" && !a.URI.ends_with("@sha256:" + a.SHA256)) return false;
  return true;
}

bool ReferenceURI(std::string_view ref, std::string_view release_id) {
  const std::optional<URL> u = ParseURL(ref);
  if (!u || u->Scheme != "s3" || u->Authority.empty() || u->HasUser || u->HasQuery || u->HasFragment ||
      ref.find('%') != std::string_view::npos || !PathIsClean(u->Path)) {
    return false;
  }
  if (!u->Path.starts_with("/releases/" + std::string(release_id) + "/")) return false;
  // Dropping the leading slash allows the strict form: "releases/x//y" and a trailing slash are
  // refused here, while ArtifactURI tolerates empty segments.
  return NoDotSegments(u->Path.substr(1), false);
}

// Compares only the part before the first slash, so "edge-host-setup/windows/amd64" answers to
// "edge-host-setup". The row lives in a static table and stays valid; null means the component is
// not in the table, which is allowed for additional artifacts.
const RequiredArtifact* RowOfComponent(std::string_view component) {
  for (const RequiredArtifact& row : RequiredArtifacts()) {
    if (row.Key.substr(0, row.Key.find('/')) == component) return &row;
  }
  return nullptr;
}

std::string KeyOf(const ArtifactV2& a) { return a.Component + "/" + a.Platform + "/" + a.Architecture; }

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& s : list) {
    if (s == value) return true;
  }
  return false;
}

bool BundleRules(const ManifestV2& m) {
  if (m.Compatibility.CloudEdgeProtocol.Maximum < m.Compatibility.CloudEdgeProtocol.Minimum) return false;
  if (!Contains(m.Compatibility.ProtocolVersions, "agent/v1") ||
      !Contains(m.Compatibility.RequiredCapabilities, "release.manifest.v2")) {
    return false;
  }
  std::set<std::string> ids, keys;
  // Holds the first catalogue seen for each storage id, as pointers into the manifest, which does
  // not change during the call.
  std::map<std::string, const MigrationCatalog*> catalogs_seen;
  const ArtifactV2* first_android = nullptr;
  for (const ArtifactV2& a : m.Artifacts) {
    // Ids are compared without regard to case. The second set also serves at the end, to find
    // missing required artifacts.
    if (!ids.insert(ToLowerASCII(a.ArtifactID)).second || !keys.insert(KeyOf(a)).second) return false;
    if (!ArtifactURI(a, m.ReleaseID) || !ReferenceURI(a.SignatureRef, m.ReleaseID) ||
        !ReferenceURI(a.SBOMRef, m.ReleaseID)) {
      return false;
    }
    if (a.Source.Kind == "repository") {
      if (a.Source.Commit != m.SourceCommit) return false;
    } else {
      // The schema admits only two kinds, so this is an upstream source. It must be the same oci
      // address as the artifact's own and carry its digest.
      if (a.Source.URI != a.URI || !a.URI.ends_with("@sha256:" + a.SHA256) || !a.URI.starts_with("oci://")) return false;
    }
    const RequiredArtifact* row = RowOfComponent(a.Component);
    // Components in the table must be built from the repository, with hub-db as the exception that
    // must come from upstream. Components outside the table may have either source.
    if (row != nullptr && a.Component != "hub-db" && a.Source.Kind != "repository") return false;
    if (a.Component == "hub-db" && a.Source.Kind != "upstream") return false;
    std::set<std::string> storages;
    for (const MigrationCatalog& c : a.MigrationCatalogs) {
      // The test for emptiness has to come before the next line, which reads the first and last
      // migration.
      if (!storages.insert(c.StorageID).second || c.Migrations.empty()) return false;
      if (c.MinVersion != c.Migrations.front().Version || c.MaxVersion != c.Migrations.back().Version) return false;
      // Artifacts sharing a storage must agree on its catalogue in full. For example, hub-api and
      // hub-stack both carry hub-core, so a migration added to one alone makes the manifest
      // invalid.
      if (auto seen = catalogs_seen.find(c.StorageID); seen != catalogs_seen.end()) {
        const MigrationCatalog& e = *seen->second;
        if (e.MinVersion != c.MinVersion || e.MaxVersion != c.MaxVersion || e.MigrationPolicy != c.MigrationPolicy ||
            e.Migrations != c.Migrations) {
          return false;
        }
      } else {
        catalogs_seen.emplace(c.StorageID, &c);
      }
      std::int64_t previous = 0;
      for (const MigrationEntry& e : c.Migrations) {
        // The five digits of the name must equal the version: "00012_add_index.sql" goes with
        // version 12. The schema has already ensured that the name is long enough.
        const std::optional<std::int64_t> prefix = ParseInt64(std::string_view(e.Name).substr(0, 5));
        // Versions must rise strictly from above zero, but gaps are allowed: 1, 2, 5 passes, while
        // 1, 2, 2 fails. Together with the checks on both ends, this keeps every version between
        // the stated minimum and maximum.
        if (!prefix || *prefix != e.Version || e.Version <= previous) return false;
        previous = e.Version;
      }
    }
    if (row != nullptr) {
      std::set<std::string> wanted(row->StorageIDs.begin(), row->StorageIDs.end());
      // The sets must be equal, so an extra storage is refused like a missing one. A row without
      // storages demands an artifact without catalogues.
      if (wanted != storages) return false;
    }
    if (a.Platform == "android") {
      // On Android both members are mandatory, and the component version has to follow the release
      // version. After decoding, 0 and the empty text stand for an absent member.
      if (a.AndroidVersionCode < 1 || a.AndroidSignerSHA256.empty() || a.ComponentVersion != m.ReleaseVersion) {
        return false;
      }
      // The first Android artifact sets the measure for the others: all of them must have the same
      // version code and the same signer.
      if (first_android == nullptr) {
        first_android = &a;
      } else if (first_android->AndroidVersionCode != a.AndroidVersionCode ||
                 first_android->AndroidSignerSHA256 != a.AndroidSignerSHA256) {
        return false;
      }
    } else if (a.AndroidVersionCode != 0 || !a.AndroidSignerSHA256.empty()) {
      return false;
    }
    // Refuses when both sides are equal: a Windows artifact without a status, or another
    // platform's artifact with one.
    if ((a.Platform == "windows") == a.AuthenticodeStatus.empty()) return false;
  }
  // Runs last because it needs the keys of all artifacts. Extra artifacts do no harm; a single
  // missing row makes the manifest invalid.
  for (const RequiredArtifact& row : RequiredArtifacts()) {
    if (!keys.contains(std::string(row.Key))) return false;
  }
  return true;
}

Error Invalid() { return Error(kBundleInvalid); }

// The one artifact of the component on linux/amd64, or nothing (none, or more than one).
const ArtifactV2* OnlyLinuxArtifact(const ManifestV2& m, std::string_view component) {
  const ArtifactV2* found = nullptr;
  for (const ArtifactV2& a : m.Artifacts) {
    if (a.Component != component || a.Platform != "linux" || a.Architecture != "amd64") continue;
    // A second match gives nothing rather than the first one, so the answer never depends on the
    // order of the artifacts.
    if (found != nullptr) return nullptr;
    found = &a;
  }
  return found;
}

// Catalogues by storage id; nothing when a storage id repeats.
std::optional<std::map<std::string, const MigrationCatalog*>> ByStorage(const std::vector<MigrationCatalog>& list) {
  // The map points into the given list, which must outlive it and stay unchanged.
  std::map<std::string, const MigrationCatalog*> out;
  for (const MigrationCatalog& c : list) {
    if (!out.emplace(c.StorageID, &c).second) return std::nullopt;
  }
  return out;
}

}  // namespace manifest

const ErrorKind& ErrBundleInvalid() { return manifest::kBundleInvalid; }

const std::vector<RequiredArtifact>& RequiredArtifacts() {
  // Keys have the form component/platform/architecture, as KeyOf builds them, and must match it
  // exactly. The storage ids listed here must also be known to IsStorageID, or no manifest could
  // satisfy the row.
  static const std::vector<RequiredArtifact> table = {
      {"hub-api/linux/amd64", {"hub-core", "hub-guests"}},
      {"hub-db-backup/linux/amd64", {}},
      {"hub-web/linux/amd64", {}},
      {"hub-db/linux/amd64", {}},
      {"hub-stack/linux/amd64", {"hub-core", "hub-guests"}},
      {"fleet-api/linux/amd64", {"fleet-control"}},
      {"fleet-web/linux/amd64", {}},
      {"site-agent/linux/amd64", {}},
      {"edge-host-setup/windows/amd64", {"pos-backend", "edge-guests", "windows-printers"}},
      {"edge-host-update/windows/amd64", {"pos-backend", "edge-guests", "windows-printers"}},
      {"mobile-edge-host/android/universal", {"pos-backend", "edge-guests"}},
      {"mobile-edge-host-legacy/android/universal", {"pos-backend", "edge-guests"}},
  };
  return table;
}

Result<ManifestV2> ParseV2(std::string_view bytes) {
  Result<json::StrictValue> scanned =
      json::StrictParse(bytes, json::StrictLimits{.MaxBytes = kMaxManifestBytes, .MaxDepth = kMaxManifestDepth});
  if (!scanned) return Fail(manifest::Invalid());
  // Only this refusal adds a word of detail; the other stages return the plain error kind.
  if (!manifest::Schema(*scanned)) return Fail(Wrap(manifest::kBundleInvalid, "schema"));
  // Decodes the original bytes again instead of the scanned tree, and only once the schema has
  // accepted them.
  Result<ManifestV2> decoded = json::DecodeText<ManifestV2>(bytes);
  if (!decoded) return Fail(manifest::Invalid());
  if (!manifest::BundleRules(*decoded)) return Fail(manifest::Invalid());
  return decoded;
}

bool ManifestV2::MatchesAgentRuntime(const RuntimeIdentity& identity, std::string_view artifact_sha256) const {
  // The agent must speak protocol version 1 exactly; the manifest's cloud-edge range plays no part
  // here, unlike in MatchesCloudRuntime.
  if (identity.ReleaseID != ReleaseID || identity.ProductVersion != ReleaseVersion ||
      identity.SourceCommit != SourceCommit || identity.ProtocolVersion != 1) {
    return false;
  }
  const ArtifactV2* a = manifest::OnlyLinuxArtifact(*this, "site-agent");
  // The null test comes first, as there may be no artifact or more than one. The digest ties the
  // running program to the exact artifact, not merely to its version.
  return a != nullptr && a->SHA256 == artifact_sha256 && a->ComponentVersion == identity.ComponentVersion &&
         a->Source.Kind == "repository" && a->Source.Commit == identity.SourceCommit;
}

bool ManifestV2::MatchesCloudRuntime(const RuntimeIdentity& identity,
                                     const std::vector<MigrationCatalog>& catalogs) const {
  // Both ends of the protocol range are inclusive: with 1 to 3, the versions 1 and 3 match and 4
  // does not.
  if (identity.ReleaseID != ReleaseID || identity.ProductVersion != ReleaseVersion ||
      identity.SourceCommit != SourceCommit || identity.ProtocolVersion < Compatibility.CloudEdgeProtocol.Minimum ||
      identity.ProtocolVersion > Compatibility.CloudEdgeProtocol.Maximum) {
    return false;
  }
  const ArtifactV2* a = manifest::OnlyLinuxArtifact(*this, "hub-api");
  if (a == nullptr || a->ComponentVersion != identity.ComponentVersion || a->Source.Kind != "repository" ||
      a->Source.Commit != identity.SourceCommit || a->MigrationCatalogs.empty()) {
    return false;
  }
  const auto mine = manifest::ByStorage(a->MigrationCatalogs);
  const auto theirs = manifest::ByStorage(catalogs);
  // Equal sizes plus a partner for each entry below mean both sides hold the same storages. The
  // order of the given catalogues does not matter, and a repeated storage id on either side means
  // no match.
  if (!mine || !theirs || mine->size() != theirs->size()) return false;
  for (const auto& [id, c] : *mine) {
    auto other = theirs->find(id);
    if (other == theirs->end() || !(*c == *other->second)) return false;
  }
  return true;
}

}  // namespace norva::release
