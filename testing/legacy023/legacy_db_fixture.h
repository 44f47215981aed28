#pragma once
// The synthetic legacy 023 database of the transition tests: built file by file from the compiled-in
// profile's 23 source files, with the legacy history recorded as the older runner recorded it, the
// test node paired to the profile's cloud, and rows in the carried tables; its WAL is left beside it.

#include <string>

#include "common/platform/base/result.h"

namespace norva::legacy023::testing {

struct LegacyDatabase {
  std::string path;
  std::string db_sha256;   // of the database file
  std::string wal_sha256;  // of its WAL file (the digest of empty input when there is none)
};

// Statements that put rows into the carried tables of the legacy schema (the site, its dining room,
// the paired node, a closed order, a sent outbox row, a finished print job).
std::string SeedSQL();

// Builds the database at path (which must not exist); extra_sql runs after the seed. With keep_wal the
// last changes stay in the WAL file; without, the WAL is checkpointed away.
Result<LegacyDatabase> BuildLegacyDatabase(const std::string& path, const std::string& extra_sql = "",
                                           bool keep_wal = true);

// The digests of the files as they are now.
Result<LegacyDatabase> Digests(const std::string& path);

}  // namespace norva::legacy023::testing
