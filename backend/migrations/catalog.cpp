/*
 * Loads the catalogue from the tree's "sqlite" folder, giving in code the policy of the baseline.
 */
#include "backend/migrations/catalog.h"

namespace norva::migrations {

const embed::FileTree& BackendMigrationTree();

const embed::FileTree& Tree() { return BackendMigrationTree(); }

std::vector<dbmigrate::RawMigration> RawMigrations() { return {{1, "00001_init.sql", "rollback-safe"}}; }

Result<dbmigrate::Catalog> Catalog() {
  // Static, so the address handed to LoadCatalog stays valid after the return, and later calls
  // reuse the folder.
  static const embed::FileTree folder = Tree().Sub("sqlite");
  return dbmigrate::LoadCatalog(&folder, RawMigrations());
}

}  // namespace norva::migrations
