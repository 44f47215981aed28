#include "backend/pos/store/required_schema.h"

namespace norva::posstore {

std::vector<dbmigrate::SchemaRequirement> RequiredSchema() {
  using R = dbmigrate::SchemaRequirement;
  return {
      // The runner's own bookkeeping.
      R{.Table = "goose_db_version", .Columns = {"id", "version_id", "is_applied", "tstamp"}},
      R{.Table = "db_migration_checksums", .Columns = {"version", "checksum_sha256", "policy", "status", "applied_at"}},
      R{.Table = "db_runtime_versions",
        .Columns = {"module_name", "module_version", "schema_version", "checksum_sha256", "status", "applied_at",
                    "updated_at"}},
  };
}

}  // namespace norva::posstore
