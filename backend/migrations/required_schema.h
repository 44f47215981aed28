#pragma once
// What a migrated back-end database must hold, table by table. The migration runner checks it inside
// every migration step and after every run; the maintenance tool checks the same list.

#include <vector>

#include "common/platform/dbmigrate/schema.h"

namespace norva::migrations {

// A new, independent list on every call.
std::vector<dbmigrate::SchemaRequirement> RequiredSchema();

}  // namespace norva::migrations
