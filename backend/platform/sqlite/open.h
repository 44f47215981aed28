#pragma once
// Opening the back-end's SQLite databases: one pooled connection with the settings the system relies
// on, checked by the runtime gate before anything else may use the handle.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/platform/sqlite/driver.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlite {

// What the gate reads from the open connection.
struct RuntimeReport {
  std::string SQLiteVersion;
  std::string JournalMode;
  std::int64_t Synchronous = 0;
  std::int64_t ForeignKeys = 0;
  std::int64_t BusyTimeoutMS = 0;
};

inline constexpr std::string_view kFunctionalMinimum = "3.37.0";
inline constexpr std::string_view kProductionWALPilotBaseline = "3.51.3";
inline constexpr std::int64_t kRequiredBusyTimeoutMS = 5000;

// Opens the database file at path with the driver (the default driver when null): creates its missing
// folders (0755; an existing folder keeps its bits) and a missing database file readable by the owner
// only (0600, as its -wal and -shm files then are), limits the pool to one connection, sets the busy
// timeout before any statement, then applies WAL, synchronous NORMAL and foreign keys, runs the
// runtime gate and registers the stores' SQL functions (store_support.h).
// Every connection the pool opens later gets the same settings, gate and functions before it is used.
Result<std::shared_ptr<sqldb::Db>> OpenWithDriver(const std::string& path, const sqlitedriver::Driver* driver);

// Reads the library version and the four settings and refuses what the system cannot run on. When
// validation refuses, the error carries the report as its payload (As<RuntimeReport>).
Result<RuntimeReport> EnsureRuntimeGate(const Context& ctx, sqldb::Runner& db);

// The gate's parts, exposed for tests and diagnostics.
Status ConfigureRuntime(const Context& ctx, sqldb::Runner& db);
Result<RuntimeReport> InspectRuntime(const Context& ctx, sqldb::Runner& db);
Status ValidateRuntimeReport(const RuntimeReport& report);
bool MeetsWALPilotBaseline(std::string_view version);
Result<int> CompareSQLiteVersions(std::string_view left, std::string_view right);
Result<std::array<std::int64_t, 3>> ParseSQLiteVersion(std::string_view version);
// The pinned backports sorted as text and joined by "/": 3.44.6/3.50.7.
std::string PinnedBackportsLabel();

}  // namespace norva::sqlite
