/*
 * Takes the "sqlite" folder from the embedded migration tree and builds the catalogue from the one
 * file listed for it.
 */
#include "backend/plugins/guests/migrations/catalog.h"

namespace norva::guests::migrations {

const embed::FileTree& GuestsMigrationTree();

const embed::FileTree& Tree() { return GuestsMigrationTree(); }

Result<dbmigrate::Catalog> Catalog() {
  // Static, because LoadCatalog receives a pointer to it.
  static const embed::FileTree folder = Tree().Sub("sqlite");
  return dbmigrate::LoadCatalog(&folder, {{1, "00001_init.sql", "rollback-safe"}});
}

}  // namespace norva::guests::migrations
