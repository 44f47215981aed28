#pragma once
// Online copy of an open SQLite database into a file.

#include <string>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlitebackup {

// Copies the main database behind the connection into the destination file, 256 pages per step,
// looking at the context between steps.
Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path);

}  // namespace norva::sqlitebackup
