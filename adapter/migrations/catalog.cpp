/*
 * Hands out the tree behind AdapterMigrationTree() by reference, without copying it.
 */
#include "adapter/migrations/catalog.h"

namespace norva::adapter::migrations {

const embed::FileTree& AdapterMigrationTree();

const embed::FileTree& Tree() { return AdapterMigrationTree(); }

}  // namespace norva::adapter::migrations
