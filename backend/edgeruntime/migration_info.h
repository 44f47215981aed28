#pragma once
// The --migration-info report: the schema migrations the program carries for each of its stores.

#include <ostream>

#include "common/platform/base/result.h"

namespace norva::edgeruntime {

// Writes {"storages": [pos-backend, edge-guests]} and a line break, without opening any database.
// Nothing is written when either catalogue fails to load.
Status WriteMigrationInfo(std::ostream& out);

}  // namespace norva::edgeruntime
