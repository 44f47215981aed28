#pragma once
// The SQLite driver choice: the registered driver name connections are opened with, and the online
// backup it offers.

#include <string>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlitedriver {

class Driver {
 public:
  virtual ~Driver() = default;
  // An online copy of the live database behind the connection into the file.
  virtual Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const = 0;
  // The registered name of the driver connections are opened with.
  virtual std::string Name() const = 0;
};

// The default driver: name "sqlite", backup through SQLite's online-backup interface.
const Driver& Default();

}  // namespace norva::sqlitedriver
