/*
 * Supplies the stock driver: backups are handed to the sqlitebackup library, and one stateless
 * instance, built on the first call, is returned by reference to every caller.
 */
#include "backend/platform/sqlite/driver.h"

#include "common/platform/sqlitebackup/backup.h"

namespace norva::sqlitedriver {

namespace driver {
class DefaultDriver final : public Driver {
 public:
  Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const override {
    return sqlitebackup::Backup(ctx, conn, destination_path);
  }
  std::string Name() const override { return "sqlite"; }
};
}  // namespace driver

const Driver& Default() {
  static const driver::DefaultDriver driver;
  return driver;
}

}  // namespace norva::sqlitedriver
