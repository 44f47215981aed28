#pragma once
// The back-end database's migration catalogue, compiled into the program.

#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/embed/embed.h"

namespace norva::migrations {

// The embedded tree; its folder "sqlite" holds the migration files.
const embed::FileTree& Tree();
// The files of the catalogue that carry no annotations: the baseline, version 1, "rollback-safe".
std::vector<dbmigrate::RawMigration> RawMigrations();
// The catalogue of the "sqlite" folder, without opening any database.
Result<dbmigrate::Catalog> Catalog();

}  // namespace norva::migrations
