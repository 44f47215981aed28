#pragma once
// The guests plugin database's migration catalogue, compiled into the program.

#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/embed/embed.h"

namespace norva::guests::migrations {

// The embedded tree; its folder "sqlite" holds the migration files.
const embed::FileTree& Tree();
// The catalogue of the "sqlite" folder, without opening any database.
Result<dbmigrate::Catalog> Catalog();

}  // namespace norva::guests::migrations
