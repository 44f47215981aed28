#pragma once
// The adapter store's migration files, compiled into the program.

#include "common/platform/embed/embed.h"

namespace norva::adapter::migrations {

// The embedded tree; its folder "sqlite" holds "00001_init.sql" and the files after it.
const embed::FileTree& Tree();

}  // namespace norva::adapter::migrations
