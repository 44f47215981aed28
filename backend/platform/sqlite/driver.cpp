#include "backend/platform/sqlite/driver.h"

#include "common/platform/sqlitebackup/backup.h"

namespace norva::sqlitedriver {

namespace {
class DefaultDriver final : public Driver {
 public:
  Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const override {
    return sqlitebackup::Backup(ctx, conn, destination_path);
  }
  std::string Name() const override { return "sqlite"; }
};
}  // namespace

const Driver& Default() {
  static const DefaultDriver driver;
  return driver;
}

}  // namespace norva::sqlitedriver
