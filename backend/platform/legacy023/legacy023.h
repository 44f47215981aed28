#pragma once
// The closed transition of one deployment's back-end database, built by the older file-by-file
// migration line and stopped after its file 023, onto the back-end's single-file baseline. Nothing is
// touched unless the files match the operator's digests, the database belongs to the deployment's
// node and cloud, its schema equals the recorded legacy schema object by object and it is at a quiet
// point; the rewrite replays the recorded later steps and the bridge script inside the baseline
// transition's one transaction and proves by table digests that no row changed. The recorded history
// (the profile, with the node id and cloud address) is compiled in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/maintenance.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::legacy023 {

inline constexpr std::string_view kStorageID = "pos-backend";
inline constexpr std::string_view kTransitionID = "orin-vale-pos-legacy023-v1";
inline constexpr std::string_view kLineageID = "orin-vale-crlf-mixed-023";
inline constexpr std::int64_t kMaxDigestRows = 2000000;

// One file of the legacy line.
struct migration {
  std::string Name;
  std::string SHA256;
  std::string SQL;
};

// One schema object.
struct object {
  std::string Type;
  std::string Name;
  std::string Table;
  std::string SQL;
  bool operator==(const object&) const = default;
};

struct profile {
  std::vector<migration> SourceFiles;
  std::vector<dbmigrate::SchemaRequirement> SourceRequirements;
  std::vector<object> SourceSchema;
  std::vector<migration> HistoricalSteps;
  std::string BridgeSQL;
  std::string NodeDeviceID;
  std::string CloudURL;
};

struct digest {
  std::int64_t Rows = 0;
  std::string SHA256;
  bool operator==(const digest&) const = default;
};

// The transition with the operator's digests of the database file and its WAL and the tool's owner
// options for "pos-backend" with a backup folder.
Result<dbmigrate::SQLiteBaselineTransitionResult> Run(const Context& ctx, const std::string& expected_source_sha,
                                                      const std::string& expected_wal_sha,
                                                      const dbmigrate::MigrationOptions& owner);

// The compiled-in profile, decoded (keys it does not define are ignored).
Result<profile> decodeProfile(std::string_view text);
const std::string_view embeddedProfile();

Status verifyFiles(const std::string& db_path, const std::string& expected_db_sha, const std::string& expected_wal_sha);
Status verifyScope(const Context& ctx, sqldb::Runner& db, const profile& p);
Result<dbmigrate::MigrationOptions> sourceOptions(const dbmigrate::MigrationOptions& owner, const profile& p);
Result<std::vector<object>> targetObjects(const Context& ctx);
Result<std::vector<object>> schemaObjects(const Context& ctx, sqldb::Runner& q, bool without_legacy_bookkeeping);
Status verifyObjects(const Context& ctx, sqldb::Runner& q, const std::vector<object>& expected, bool without_legacy_bookkeeping);
Result<std::string> fileHash(const std::string& path);
std::vector<std::string> sqlTokens(std::string_view sql);
Result<digest> tableDigest(const Context& ctx, sqldb::Runner& q, std::string_view table, const std::vector<std::string>& columns);

}  // namespace norva::legacy023
