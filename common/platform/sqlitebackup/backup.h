#pragma once
// Online copy of an open SQLite database into a file.

#include <functional>
#include <string>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlitebackup {

// Pages copied per step; the context is looked at between steps, so a cancelled caller waits for at
// most one step.
inline constexpr int kPagesPerStep = 256;

// Told after each step that leaves pages to copy: how many are left and how many the database has.
using StepObserver = std::function<void(int remaining_pages, int total_pages)>;

// Copies the main database behind the connection into the destination file, kPagesPerStep pages per
// step, looking at the context between steps. Between two steps the connection goes to the callers
// waiting for it, if any (sqldb::Conn::Yield), so that their statements run during a long copy; what
// they change through it SQLite writes into the copy too, which stays consistent.
// The copy is complete and consistent when this returns, but not yet flushed to the disk: no step
// syncs it, so no step holds the connection longer than its pages take. The caller gives the
// connection back, then flushes the copy (privatefs::SyncToDisk) before it names or reports it.
Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path);
// The same copy, telling the observer about every step before the context is looked at.
Status BackupWithProgress(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path,
                          const StepObserver& observer);

}  // namespace norva::sqlitebackup
